// SPDX-License-Identifier: Apache-2.0
// The smallest library files vekpm describe accepts, written byte by byte:
// a 64-bit ELF shared library and an x64 PE DLL, each with a descriptor
// table that holds, whose makeInstance a relocation points into executable
// code. They let every platform's build read both formats.
#ifndef VEK_TESTS_VEKPM_IMAGE_FIXTURES_H_
#define VEK_TESTS_VEKPM_IMAGE_FIXTURES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#define VEKPM_TEST_PID _getpid()
#else
#include <unistd.h>
#define VEKPM_TEST_PID getpid()
#endif

namespace fixtures {

// A folder of this process's own in the temporary folder (tests run in
// parallel processes), removed with everything in it when the process ends.
class TestFolder {
 public:
  static const std::filesystem::path& Path() {
    static const TestFolder folder;
    return folder.path;
  }

 private:
  TestFolder()
      : path(std::filesystem::temp_directory_path() /
             ("vekpm-test-" + std::to_string(VEKPM_TEST_PID))) {
    std::filesystem::create_directories(path);
  }
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }

  std::filesystem::path path;
};

// Writes `bytes` to `name` in the test folder; returns its path.
inline std::string WriteTestFile(const std::string& name,
                                 const std::vector<unsigned char>& bytes) {
  const std::filesystem::path path = TestFolder::Path() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

class Writer {
 public:
  explicit Writer(std::size_t size) : bytes(size, 0) {}

  void Put(std::size_t offset, std::uint64_t value, unsigned size) {
    for (unsigned i = 0; i < size; ++i) {
      bytes.at(offset + i) = static_cast<unsigned char>(value >> (8 * i));
    }
  }
  void Text(std::size_t offset, const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bytes.at(offset + i) = static_cast<unsigned char>(text[i]);
    }
  }

  std::vector<unsigned char> bytes;
};

// A table that holds, at `at`; makeInstance's slot is left to the caller.
inline void Table(Writer& out, std::size_t at, std::uint32_t vendorCode) {
  const std::uint32_t words[] = {
      0x02454C44, 0x80000000, 3,          0,          0x47474D50, 1, 0,
      201,        vendorCode, 0x434D5750, 0x504D5750, 0x474D5750, 0};
  for (std::size_t i = 0; i < sizeof words / sizeof words[0]; ++i) {
    out.Put(at + 0x10 + 4 * i, words[i], 4);
  }
  const std::string name = "Power Manager";
  for (std::size_t i = 0; i < name.size(); ++i) {
    out.Put(at + 0x44 + 2 * i, static_cast<unsigned char>(name[i]), 2);
  }
}

// ELF: headers, the dynamic segment and code in one read-execute segment at
// 0, the table alone in a read-write segment at 0x2000, the section headers
// last. The dynamic segment names the symbols, their hash table and the
// relocation, as a loader finds them.
constexpr std::size_t kElfProgramHeaders = 64;
constexpr std::size_t kElfDynamic = 0x200;
constexpr std::size_t kElfHash = 0x1C0;
inline std::vector<unsigned char> Elf(std::uint32_t vendorCode) {
  const std::string names = std::string(
      "\0.dynsym\0.dynstr\0.rela.dyn\0.text\0.data\0.shstrtab\0", 50);
  Writer out(0x2278 + 7 * 64);
  out.Text(0,
           "\x7F"
           "ELF");
  out.Put(4, 2, 1);  // 64-bit
  out.Put(5, 1, 1);  // little-endian
  out.Put(6, 1, 1);
  out.Put(16, 3, 2);   // a shared library
  out.Put(18, 62, 2);  // x86-64
  out.Put(20, 1, 4);
  out.Put(32, 64, 8);      // program headers
  out.Put(40, 0x2278, 8);  // section headers
  out.Put(52, 64, 2);
  out.Put(54, 56, 2);
  out.Put(56, 3, 2);
  out.Put(58, 64, 2);
  out.Put(60, 7, 2);
  out.Put(62, 6, 2);
  struct Segment {
    std::uint32_t type, flags;
    std::uint64_t offset, size, align;
  } segments[] = {{1, 5, 0, 0x1010, 0x1000},
                  {1, 6, 0x2000, 632, 0x1000},
                  {2, 6, kElfDynamic, 9 * 16, 8}};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t at = kElfProgramHeaders + 56 * i;
    out.Put(at, segments[i].type, 4);
    out.Put(at + 4, segments[i].flags, 4);
    out.Put(at + 8, segments[i].offset, 8);
    out.Put(at + 16, segments[i].offset, 8);
    out.Put(at + 24, segments[i].offset, 8);
    out.Put(at + 32, segments[i].size, 8);
    out.Put(at + 40, segments[i].size, 8);
    out.Put(at + 48, segments[i].align, 8);
  }
  // The dynamic array: symbols, strings, their hash table, the relocation.
  const std::uint64_t dynamic[][2] = {{4, kElfHash}, {5, 0x140}, {6, 0x100},
                                      {10, 19},      {11, 24},   {7, 0x160},
                                      {8, 24},       {9, 24},    {0, 0}};
  for (std::size_t i = 0; i < 9; ++i) {
    out.Put(kElfDynamic + 16 * i, dynamic[i][0], 8);
    out.Put(kElfDynamic + 16 * i + 8, dynamic[i][1], 8);
  }
  // One bucket, whose chain holds the table's symbol alone.
  out.Put(kElfHash, 1, 4);
  out.Put(kElfHash + 4, 2, 4);
  out.Put(kElfHash + 8, 1, 4);
  // .dynsym: the null symbol, then the table: a global data object.
  out.Put(0x100 + 24 + 0, 1, 4);
  out.Put(0x100 + 24 + 4, 0x11, 1);
  out.Put(0x100 + 24 + 6, 5, 2);
  out.Put(0x100 + 24 + 8, 0x2000, 8);
  out.Put(0x100 + 24 + 16, 632, 8);
  out.Text(0x141, "VEKDLLExportTable");
  // .rela.dyn: makeInstance = base + 0x1000.
  out.Put(0x160, 0x2008, 8);
  out.Put(0x168, 8, 8);  // R_X86_64_RELATIVE
  out.Put(0x170, 0x1000, 8);
  out.Text(0x180, names);
  for (std::size_t i = 0; i < 16; ++i) {
    out.Put(0x1000 + i, 0xC3, 1);
  }
  Table(out, 0x2000, vendorCode);
  struct Section {
    std::uint32_t name, type;
    std::uint64_t flags, offset, size;
    std::uint32_t link;
    std::uint64_t entrySize;
  } sections[] = {
      {0, 0, 0, 0, 0, 0, 0},
      {1, 11, 2, 0x100, 48, 2, 24},           // .dynsym
      {9, 3, 2, 0x140, 19, 0, 0},             // .dynstr
      {17, 4, 2, 0x160, 24, 1, 24},           // .rela.dyn
      {27, 1, 6, 0x1000, 16, 0, 0},           // .text
      {33, 1, 3, 0x2000, 632, 0, 0},          // .data
      {39, 3, 0, 0x180, names.size(), 0, 0},  // .shstrtab
  };
  for (std::size_t i = 0; i < 7; ++i) {
    const std::size_t at = 0x2278 + 64 * i;
    const Section& s = sections[i];
    out.Put(at, s.name, 4);
    out.Put(at + 4, s.type, 4);
    out.Put(at + 8, s.flags, 8);
    out.Put(at + 16, (s.flags & 2) != 0 ? s.offset : 0, 8);
    out.Put(at + 24, s.offset, 8);
    out.Put(at + 32, s.size, 8);
    out.Put(at + 40, s.link, 4);
    out.Put(at + 56, s.entrySize, 8);
  }
  return out.bytes;
}

// PE: .text at RVA 0x1000, .data at 0x2000 with the table and the export
// directory, .reloc at 0x3000 with the one DIR64 relocation of makeInstance.
inline std::vector<unsigned char> Pe(std::uint32_t vendorCode) {
  const std::uint64_t imageBase = 0x180000000;
  Writer out(0xA00);
  out.Text(0, "MZ");
  out.Put(0x3C, 0x40, 4);
  out.Text(0x40, std::string("PE\0\0", 4));
  out.Put(0x44, 0x8664, 2);
  out.Put(0x46, 3, 2);
  out.Put(0x54, 0xF0, 2);
  out.Put(0x56, 0x2022, 2);
  const std::size_t optional = 0x58;
  out.Put(optional, 0x20B, 2);
  out.Put(optional + 24, imageBase, 8);
  out.Put(optional + 108, 16, 4);
  out.Put(optional + 112, 0x2280, 4);  // exports
  out.Put(optional + 116, 0x80, 4);
  out.Put(optional + 112 + 5 * 8, 0x3000, 4);  // base relocations
  out.Put(optional + 116 + 5 * 8, 12, 4);
  struct Section {
    const char* name;
    std::uint32_t address, rawOffset, size, flags;
  } sections[] = {{".text", 0x1000, 0x200, 0x200, 0x60000020},
                  {".data", 0x2000, 0x400, 0x400, 0xC0000040},
                  {".reloc", 0x3000, 0x800, 0x200, 0x42000040}};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t at = optional + 0xF0 + 40 * i;
    out.Text(at, sections[i].name);
    out.Put(at + 8, sections[i].size, 4);
    out.Put(at + 12, sections[i].address, 4);
    out.Put(at + 16, sections[i].size, 4);
    out.Put(at + 20, sections[i].rawOffset, 4);
    out.Put(at + 36, sections[i].flags, 4);
  }
  for (std::size_t i = 0; i < 16; ++i) {
    out.Put(0x200 + i, 0xC3, 1);
  }
  const std::size_t data = 0x400;  // RVA 0x2000
  Table(out, data, vendorCode);
  out.Put(data + 8, imageBase + 0x1000, 8);
  const std::size_t exports = data + 0x280;
  out.Put(exports + 16, 1, 4);  // ordinal base
  out.Put(exports + 20, 1, 4);
  out.Put(exports + 24, 1, 4);
  out.Put(exports + 28, 0x22B0, 4);
  out.Put(exports + 32, 0x22B4, 4);
  out.Put(exports + 36, 0x22B8, 4);
  out.Put(data + 0x2B0, 0x2000, 4);
  out.Put(data + 0x2B4, 0x22C0, 4);
  out.Put(data + 0x2B8, 0, 2);
  out.Text(data + 0x2C0,
           "?VEKDLLExportTable@@3UDLLExportTable@VEKSessionService@@A");
  out.Put(0x800, 0x2000, 4);
  out.Put(0x804, 12, 4);
  out.Put(0x808, 10 << 12 | 0x008, 2);
  return out.bytes;
}

// The ELF fixture with 65,535 section headers, nearly all dynamic symbol
// tables spanning the whole file: a reader that walked each would read the
// file tens of thousands of times.
inline std::vector<unsigned char> ElfWithManySymbolTables(
    std::uint32_t vendorCode) {
  std::vector<unsigned char> base = Elf(vendorCode);
  const std::size_t headers = 0x2278;
  const std::size_t count = 0xFFFF;
  Writer out(headers + 64 * count);
  std::copy(base.begin(), base.end(), out.bytes.begin());
  out.Put(60, count, 2);
  const std::size_t size = out.bytes.size() / 24 * 24;
  for (std::size_t i = 7; i < count; ++i) {
    const std::size_t at = headers + 64 * i;
    out.Put(at, 1, 4);
    out.Put(at + 4, 11, 4);  // SHT_DYNSYM
    out.Put(at + 8, 2, 8);
    out.Put(at + 32, size, 8);
    out.Put(at + 40, 2, 4);
    out.Put(at + 56, 24, 8);
  }
  return out.bytes;
}

// A PE file with 65,535 sections and a million export names, the section
// holding the exports last: a reader that scanned the sections for each
// name, or read each name, would take minutes.
inline std::vector<unsigned char> PeWithManyNames(std::uint32_t vendorCode) {
  const std::uint64_t imageBase = 0x180000000;
  const std::uint32_t sections = 0xFFFF;
  const std::uint32_t names = 1000000;
  const std::uint32_t text = 0x1000 * (sections - 1);  // RVA of .text
  const std::uint32_t data = 0x10000000;               // RVA of .data
  const std::size_t textAt = 0x281000;
  const std::size_t dataAt = textAt + 0x200;
  const std::size_t nameTable = 0x400;
  const std::size_t ordinalTable = nameTable + 4 * std::size_t{names};
  const std::size_t relocations = ordinalTable + 2 * std::size_t{names};
  const std::size_t dataSize = relocations + 0x80;
  Writer out(dataAt + dataSize);
  out.Text(0, "MZ");
  out.Put(0x3C, 0x40, 4);
  out.Text(0x40, std::string("PE\0\0", 4));
  out.Put(0x44, 0x8664, 2);
  out.Put(0x46, sections, 2);
  out.Put(0x54, 0xF0, 2);
  out.Put(0x56, 0x2022, 2);
  const std::size_t optional = 0x58;
  out.Put(optional, 0x20B, 2);
  out.Put(optional + 24, imageBase, 8);
  out.Put(optional + 108, 16, 4);
  out.Put(optional + 112, data + 0x280, 4);  // exports
  out.Put(optional + 116, 0x40, 4);
  out.Put(optional + 112 + 5 * 8, data + relocations, 4);
  out.Put(optional + 116 + 5 * 8, 12, 4);
  for (std::uint32_t i = 0; i < sections; ++i) {
    const std::size_t at = optional + 0xF0 + 40 * std::size_t{i};
    const bool isText = i == sections - 2;
    const bool isData = i == sections - 1;
    out.Text(at, isText ? ".text" : isData ? ".data" : ".s");
    out.Put(at + 8, isText ? 0x200 : isData ? dataSize : 0x10, 4);
    out.Put(at + 12, isText ? text : isData ? data : 0x1000 * (i + 1), 4);
    out.Put(at + 16, isText ? 0x200 : isData ? dataSize : 0, 4);
    out.Put(at + 20, isText ? textAt : isData ? dataAt : 0, 4);
    out.Put(at + 36, isText ? 0x60000020 : 0xC0000040, 4);
  }
  out.Put(textAt, 0xC3, 1);
  Table(out, dataAt, vendorCode);
  out.Put(dataAt + 8, imageBase + text, 8);
  const std::size_t exports = dataAt + 0x280;
  out.Put(exports + 16, 1, 4);
  out.Put(exports + 20, 1, 4);
  out.Put(exports + 24, names, 4);
  out.Put(exports + 28, data + 0x2B0, 4);
  out.Put(exports + 32, data + nameTable, 4);
  out.Put(exports + 36, data + ordinalTable, 4);
  out.Put(dataAt + 0x2B0, data, 4);
  out.Text(dataAt + 0x2B8, "!");
  out.Text(dataAt + 0x2C0,
           "?VEKDLLExportTable@@3UDLLExportTable@VEKSessionService@@A");
  // Sorted: every name but the last is "!", which sorts before the table's.
  for (std::uint32_t i = 0; i < names; ++i) {
    out.Put(dataAt + nameTable + 4 * std::size_t{i},
            data + (i + 1 < names ? 0x2B8 : 0x2C0), 4);
  }
  out.Put(dataAt + relocations, data, 4);
  out.Put(dataAt + relocations + 4, 12, 4);
  out.Put(dataAt + relocations + 8, 10 << 12 | 0x008, 2);
  return out.bytes;
}

}  // namespace fixtures

#endif  // VEK_TESTS_VEKPM_IMAGE_FIXTURES_H_
