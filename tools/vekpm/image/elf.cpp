// SPDX-License-Identifier: Apache-2.0
// The ELF structures the loader maps and reads: the header, the program
// headers, the dynamic segment; and the section headers, which only name
// what was found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "vek/session_service.h"
#include "vekpm/image/elf.h"
#include "vekpm/image/table.h"

namespace vekpm {
namespace image {
namespace elf {

namespace {

constexpr std::uint16_t kElfTypeShared = 3;
constexpr std::uint64_t kSectionAlloc = 0x2;
constexpr std::uint64_t kSectionExec = 0x4;
constexpr std::uint32_t kSegmentLoad = 1;
constexpr std::uint32_t kSegmentDynamic = 2;
constexpr std::uint32_t kSegmentExec = 0x1;
// User space ends here on every 64-bit platform vekpm reads for.
constexpr std::uint64_t kHighestAddress = std::uint64_t{1} << 47;
constexpr std::uint64_t kPage = 0x1000;
constexpr std::size_t kLongestName = 120;

const Machine kMachines[] = {
    {62,
     "x86-64",
     1,
     8,
     {0, 1, 5, 6, 7, 8, 16, 17, 18, 36, 37},
     "R_X86_64_NONE R_X86_64_64 R_X86_64_COPY R_X86_64_GLOB_DAT "
     "R_X86_64_JUMP_SLOT R_X86_64_RELATIVE R_X86_64_DTPMOD64 R_X86_64_DTPOFF64 "
     "R_X86_64_TPOFF64 R_X86_64_TLSDESC R_X86_64_IRELATIVE"},
    {183,
     "AArch64",
     257,
     1027,
     {0, 257, 1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031, 1032},
     "R_AARCH64_NONE R_AARCH64_ABS64 R_AARCH64_COPY R_AARCH64_GLOB_DAT "
     "R_AARCH64_JUMP_SLOT R_AARCH64_RELATIVE R_AARCH64_TLS_DTPMOD "
     "R_AARCH64_TLS_DTPREL R_AARCH64_TLS_TPREL R_AARCH64_TLSDESC "
     "R_AARCH64_IRELATIVE"},
};

}  // namespace

std::string Machine::TypeName(std::uint32_t type) const {
  std::istringstream names(typeNames);
  std::string typeName;
  for (const std::uint32_t known : types) {
    names >> typeName;
    if (known == type) {
      return typeName;
    }
  }
  return std::to_string(type);
}

void Reader::Read(ImageTable& table) {
  ReadHeader();
  ReadSegments();
  ReadDynamic();
  ReadSections();
  // The loader maps the lowest segment from its page's start.
  table.imageStart = loads.front().address & ~(kPage - 1);
  table.format = "ELF";
  table.file = std::string("64-bit ELF shared library, ") + machine->name;
  table.symbol = VEKSessionService::TABLE_SYMBOL_ELF;
  const std::uint64_t value = FindTableSymbol(table);
  table.tableOffset = value;
  table.tableSection = SectionNameAt(value);
  table.tableAt = FileOffset(value, kTableSize, "the table");
  table.bytes = bytes.Slice(table.tableAt, kTableSize, "the table");
  ResolveMakeInstance(table, value + 8);
}

void Reader::ReadHeader() {
  if (bytes.Read(4, 1, "the ELF header") != 2) {
    NotALibrary("a 32-bit ELF file; vekpm reads 64-bit libraries");
  }
  if (bytes.Read(5, 1, "the ELF header") != 1) {
    NotALibrary("a big-endian ELF file; the table is little-endian");
  }
  bytes.Need(0, 64, "the ELF header");
  const std::uint16_t type = bytes.U16(16, "e_type");
  if (type != kElfTypeShared) {
    NotALibrary("an ELF file that is no shared library (type " +
                std::to_string(type) + ")");
  }
  const std::uint16_t machineId = bytes.U16(18, "e_machine");
  for (const Machine& candidate : kMachines) {
    if (candidate.id == machineId) {
      machine = &candidate;
    }
  }
  if (machine == nullptr) {
    NotALibrary("an ELF library for machine " + std::to_string(machineId) +
                ", whose relocations vekpm does not read");
  }
}

// Checks a loaded segment as the loader maps it.
void Reader::CheckLoad(const Segment& segment, std::uint64_t align) const {
  const std::string where = "a loaded segment at " + HexText(segment.address);
  if (!bytes.Holds(segment.offset, segment.fileSize)) {
    Fail("truncated or malformed: a loaded segment (" +
         HexText(segment.offset) + ", " + std::to_string(segment.fileSize) +
         " bytes) ends past the end of the file (" +
         std::to_string(bytes.Size()) + " bytes)");
  }
  if (align < kPage || (align & (align - 1)) != 0 ||
      (segment.address - segment.offset) % align != 0) {
    Fail("malformed: " + where + " is not aligned to a page as its file " +
         "offset " + HexText(segment.offset) + " is");
  }
  if (segment.fileSize > segment.memorySize ||
      segment.address > kHighestAddress ||
      segment.memorySize > kHighestAddress - segment.address) {
    Fail("malformed: " + where + " (" + std::to_string(segment.memorySize) +
         " bytes, " + std::to_string(segment.fileSize) +
         " from the file) does not fit the address space");
  }
  if (!loads.empty() &&
      segment.address < loads.back().address + loads.back().memorySize) {
    Fail("malformed: " + where +
         " overlaps or comes before the segment it follows");
  }
}

void Reader::ReadSegments() {
  const std::uint64_t offset = bytes.U64(32, "e_phoff");
  const std::uint16_t entry = bytes.U16(54, "e_phentsize");
  const std::uint16_t count = bytes.U16(56, "e_phnum");
  if (entry != 56) {
    Fail("malformed: program header entries of " + std::to_string(entry) +
         " bytes, not 56");
  }
  bytes.Need(offset, std::uint64_t{entry} * count, "the program headers");
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint64_t at = offset + std::uint64_t{entry} * i;
    const std::uint32_t type = bytes.U32(at, "p_type");
    if (type != kSegmentLoad && type != kSegmentDynamic) {
      continue;
    }
    Segment segment;
    segment.flags = bytes.U32(at + 4, "p_flags");
    segment.offset = bytes.U64(at + 8, "p_offset");
    segment.address = bytes.U64(at + 16, "p_vaddr");
    segment.fileSize = bytes.U64(at + 32, "p_filesz");
    segment.memorySize = bytes.U64(at + 40, "p_memsz");
    if (type == kSegmentLoad) {
      if (strict) {
        CheckLoad(segment, bytes.U64(at + 48, "p_align"));
      }
      loads.push_back(segment);
    } else if (dynamic.fileSize != 0) {
      Fail("malformed: more than one dynamic segment");
    } else {
      dynamic = segment;
    }
  }
  if (loads.empty()) {
    NotALibrary("an ELF file with no loaded segment");
  }
  // Without the loader's checks, loads are found by address all the same.
  std::sort(loads.begin(), loads.end(), [](const Segment& a, const Segment& b) {
    return a.address < b.address;
  });
  if (dynamic.fileSize == 0) {
    NotALibrary("an ELF file with no dynamic segment");
  }
}

// The loaded segment holding [address, address + size) in its file bytes
// (`fromFile`) or in its memory; null if none. Loads are in address order.
const Segment* Reader::LoadAt(std::uint64_t address, std::uint64_t size,
                              bool fromFile) const {
  auto after = std::upper_bound(
      loads.begin(), loads.end(), address,
      [](std::uint64_t a, const Segment& s) { return a < s.address; });
  if (after == loads.begin()) {
    return nullptr;
  }
  const Segment& segment = *(after - 1);
  const std::uint64_t extent = fromFile ? segment.fileSize : segment.memorySize;
  const std::uint64_t into = address - segment.address;
  return into <= extent && size <= extent - into ? &segment : nullptr;
}

// The file offset of [address, address + size) in a loaded segment's
// file bytes.
std::uint64_t Reader::FileOffset(std::uint64_t address, std::uint64_t size,
                                 const char* what) const {
  const Segment* segment = LoadAt(address, size, true);
  if (segment == nullptr) {
    Fail(std::string(what) + " (" + HexText(address) + ", " +
         std::to_string(size) + " bytes) lies outside every loaded segment");
  }
  return segment->offset + (address - segment->address);
}

bool Reader::Executable(std::uint64_t address) const {
  const Segment* segment = LoadAt(address, 1, false);
  return segment != nullptr && (segment->flags & kSegmentExec) != 0;
}

// The dynamic array as the loader reads it: from memory at its address.
void Reader::ReadDynamic() {
  const std::uint64_t at =
      FileOffset(dynamic.address, dynamic.fileSize, "the dynamic segment");
  if (strict && at != dynamic.offset) {
    Fail("malformed: the dynamic segment's file offset " +
         HexText(dynamic.offset) + " is not where its address " +
         HexText(dynamic.address) + " is loaded from (" + HexText(at) + ")");
  }
  bool ended = false;
  for (std::uint64_t i = 0; i + 16 <= dynamic.fileSize && !ended; i += 16) {
    const std::uint64_t tag = bytes.U64(at + i, "a dynamic entry");
    const std::uint64_t value = bytes.U64(at + i + 8, "a dynamic entry");
    ended = tag == kNull;
    if (tag == kNeeded || tag == kSoname || tag == kRpath || tag == kRunpath) {
      libraryNames.push_back(value);
    } else if (tag < kTags) {
      tags[tag] = value;
      present[tag] = true;
    } else if (tag == kGnuHash) {
      gnuHash = value;
      hasGnuHash = true;
    } else if (tag == kVerneed) {
      verneed = value;
      hasVerneed = true;
    } else if (tag == kVerneedCount) {
      verneedCount = value;
    }
  }
  if (!ended) {
    Fail("malformed: the dynamic segment has no terminating entry");
  }
  CheckDynamic();
}

// An address-and-size pair of the dynamic array, inside the file bytes of
// a loaded segment; returns its file offset.
std::uint64_t Reader::Range(Tag address, Tag size, const char* what) const {
  return FileOffset(tags[address], present[size] ? tags[size] : 0, what);
}

// What reading the table needs of the dynamic array.
void Reader::CheckDynamic() {
  if (!present[kStrtab] || !present[kSymtab] || !present[kStrSize]) {
    Fail("malformed: the dynamic segment names no symbol or string table");
  }
  strings = Range(kStrtab, kStrSize, "the dynamic string table");
  stringsEnd = strings + tags[kStrSize];
  symbols = FileOffset(tags[kSymtab], 24, "the dynamic symbol table");
  if (present[kRela]) {
    relocations = Range(kRela, kRelaSize, "the relocations");
  }
  if (!hasGnuHash && !present[kHash]) {
    Fail(
        "malformed: the dynamic segment has no symbol hash table, so no "
        "symbol can be looked up");
  }
  if (strict) {
    CheckDynamicStrictly();
  }
}

// What the loader relies on besides: entry sizes, the string table's end,
// the library names, every relocation, the needed versions, initialisers.
void Reader::CheckDynamicStrictly() const {
  if (present[kSymEntry] && tags[kSymEntry] != 24) {
    Fail("malformed: dynamic symbols of " + std::to_string(tags[kSymEntry]) +
         " bytes, not 24");
  }
  if (present[kRelaEntry] && tags[kRelaEntry] != 24) {
    Fail("malformed: relocations of " + std::to_string(tags[kRelaEntry]) +
         " bytes, not 24");
  }
  if (present[kPltRel] && tags[kPltRel] != kRela) {
    Fail("malformed: the PLT relocations are not of the RELA kind");
  }
  if (tags[kStrSize] == 0 ||
      bytes.Read(stringsEnd - 1, 1, "the dynamic string table") != 0) {
    Fail("malformed: the dynamic string table does not end its last name");
  }
  for (const std::uint64_t name : libraryNames) {
    if (name >= tags[kStrSize]) {
      Fail("malformed: a library name at " + HexText(name) +
           " past the dynamic string table");
    }
  }
  if (present[kRela]) {
    CheckRelocations(relocations, tags[kRelaSize], "a relocation");
  }
  if (present[kJmpRel]) {
    CheckRelocations(Range(kJmpRel, kPltRelSize, "the PLT relocations"),
                     tags[kPltRelSize], "a PLT relocation");
  }
  CheckVersionNeeds();
  const Tag arrays[][2] = {{kInitArray, kInitArraySize},
                           {kFiniArray, kFiniArraySize}};
  for (const auto& array : arrays) {
    if (present[array[0]]) {
      Range(array[0], array[1], "an initialiser array");
    }
  }
  for (const Tag code : {kInit, kFini}) {
    if (present[code] && !Executable(tags[code])) {
      Fail("malformed: an initialiser at " + HexText(tags[code]) +
           " outside the library's executable code");
    }
  }
}

void Reader::ReadSections() {
  const std::uint64_t offset = bytes.U64(40, "e_shoff");
  const std::uint16_t entry = bytes.U16(58, "e_shentsize");
  const std::uint16_t count = bytes.U16(60, "e_shnum");
  const std::uint16_t names = bytes.U16(62, "e_shstrndx");
  if (count == 0) {
    return;
  }
  if (entry < 64) {
    Fail("malformed: section header entries of " + std::to_string(entry) +
         " bytes");
  }
  bytes.Need(offset, std::uint64_t{entry} * count, "the section headers");
  sections.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint64_t at = offset + std::uint64_t{entry} * i;
    Section section;
    section.nameOffset = bytes.U32(at, "sh_name");
    section.type = bytes.U32(at + 4, "sh_type");
    section.flags = bytes.U64(at + 8, "sh_flags");
    section.address = bytes.U64(at + 16, "sh_addr");
    section.offset = bytes.U64(at + 24, "sh_offset");
    section.size = bytes.U64(at + 32, "sh_size");
    section.link = bytes.U32(at + 40, "sh_link");
    section.entrySize = bytes.U64(at + 56, "sh_entsize");
    sections.push_back(section);
  }
  sectionNames = names < count ? names : count;
}

// Section headers are not loaded: a malformed one only costs a name.
std::string Reader::NameAt(const Section& table, std::uint64_t offset) const {
  if (offset >= table.size || !bytes.Holds(table.offset, table.size)) {
    return "?";
  }
  try {
    return bytes.String(table.offset + offset, table.offset + table.size,
                        kLongestName, "a name");
  } catch (const Malformed&) {
    return "?";
  }
}

std::string Reader::SectionNameAt(std::uint64_t address) const {
  const Section* found = nullptr;
  for (const Section& section : sections) {
    if ((section.flags & kSectionAlloc) != 0 && address >= section.address &&
        address - section.address < section.size) {
      // The executable section wins over any that overlaps it.
      if (found == nullptr || (section.flags & kSectionExec) != 0) {
        found = &section;
      }
    }
  }
  if (found == nullptr) {
    return "no section";
  }
  return sectionNames < sections.size()
             ? NameAt(sections[sectionNames], found->nameOffset)
             : "?";
}

}  // namespace elf
}  // namespace image
}  // namespace vekpm

namespace vekpm {
namespace image {

void ReadElf(const ByteView& bytes, ImageTable& table, bool strict) {
  elf::Reader(bytes, strict).Read(table);
}

}  // namespace image
}  // namespace vekpm
