// SPDX-License-Identifier: Apache-2.0
// The x64 PE reader: the section table, indexed once in address order as
// the loader lays the sections out, the export directory, whose names are
// searched as the loader searches them (by halving, since they are sorted),
// and the base relocation that fills makeInstance.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vek/session_service.h"
#include "vekpm/image/table.h"
#include "vekpm/image/view.h"

namespace vekpm {
namespace image {

namespace {

constexpr std::uint16_t kPeMachineX64 = 0x8664;
constexpr std::uint16_t kPeMagic64 = 0x20B;
constexpr std::uint32_t kSectionExecute = 0x20000000;
constexpr std::uint32_t kSectionCode = 0x00000020;
constexpr unsigned kRelocationDir64 = 10;

struct PeSection {
  std::string name;
  std::uint32_t virtualSize = 0;
  std::uint32_t address = 0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawOffset = 0;
  std::uint32_t flags = 0;

  std::uint64_t Extent() const {
    return virtualSize != 0 ? virtualSize : rawSize;
  }
};

class PeReader {
 public:
  explicit PeReader(const ByteView& file) : bytes(file) {}

  void Read(ImageTable& table) {
    const std::uint64_t optional = ReadHeaders();
    table.format = "PE";
    table.file = "64-bit PE DLL, x64";
    table.symbol = VEKSessionService::TABLE_SYMBOL_PE;
    std::uint32_t exportRva = 0;
    std::uint32_t exportSize = 0;
    Directory(optional, 0, exportRva, exportSize);
    FindExport(table, exportRva, exportSize);
    table.tableSection = SectionOf(table.tableOffset).name;
    table.tableAt = FileOffset(static_cast<std::uint32_t>(table.tableOffset),
                               kTableSize, "the table");
    table.bytes = bytes.Slice(table.tableAt, kTableSize, "the table");
    std::uint32_t relocRva = 0;
    std::uint32_t relocSize = 0;
    Directory(optional, 5, relocRva, relocSize);
    ResolveMakeInstance(table, relocRva, relocSize);
  }

 private:
  // The headers and the section table; returns the optional header's offset.
  std::uint64_t ReadHeaders() {
    const std::uint32_t header = bytes.U32(0x3C, "e_lfanew");
    if (bytes.U32(header, "the PE signature") != 0x00004550) {
      NotALibrary("an MZ file without a PE header");
    }
    const std::uint64_t coff = std::uint64_t{header} + 4;
    bytes.Need(coff, 20, "the COFF header");
    if (bytes.U16(coff, "Machine") != kPeMachineX64) {
      NotALibrary("a PE file for machine " +
                  HexText(bytes.U16(coff, "Machine")) +
                  "; vekpm reads x64 DLLs");
    }
    const std::uint16_t sectionCount = bytes.U16(coff + 2, "NumberOfSections");
    CheckSymbolTable(coff);
    optionalSize = bytes.U16(coff + 16, "SizeOfOptionalHeader");
    const std::uint64_t optional = coff + 20;
    if (optionalSize < 112 ||
        bytes.U16(optional, "the optional header") != kPeMagic64) {
      NotALibrary("a PE file without a 64-bit optional header");
    }
    bytes.Need(optional, optionalSize, "the optional header");
    imageBase = bytes.U64(optional + 24, "ImageBase");
    directories = bytes.U32(optional + 108, "NumberOfRvaAndSizes");
    ReadSections(optional + optionalSize, sectionCount);
    return optional;
  }

  void Directory(std::uint64_t optional, std::uint32_t index,
                 std::uint32_t& rva, std::uint32_t& size) const {
    rva = 0;
    size = 0;
    const std::uint64_t at = optional + 112 + 8 * std::uint64_t{index};
    if (index < directories && at + 8 <= optional + optionalSize) {
      rva = bytes.U32(at, "a data directory");
      size = bytes.U32(at + 4, "a data directory");
    }
  }

  void ReadSections(std::uint64_t table, std::uint16_t count) {
    bytes.Need(table, 40 * std::uint64_t{count}, "the section table");
    sections.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::uint64_t at = table + 40 * std::uint64_t{i};
      PeSection section;
      for (unsigned c = 0; c < 8; ++c) {
        const auto byte = static_cast<char>(bytes.Read(at + c, 1, "Name"));
        if (byte == '\0') break;
        section.name += byte;
      }
      section.virtualSize = bytes.U32(at + 8, "VirtualSize");
      section.address = bytes.U32(at + 12, "VirtualAddress");
      section.rawSize = bytes.U32(at + 16, "SizeOfRawData");
      section.rawOffset = bytes.U32(at + 20, "PointerToRawData");
      section.flags = bytes.U32(at + 36, "Characteristics");
      if (section.rawSize != 0 &&
          !bytes.Holds(section.rawOffset, section.rawSize)) {
        Fail("truncated or malformed: section " + section.name + " (" +
             HexText(section.rawOffset) + ", " +
             std::to_string(section.rawSize) +
             " bytes) ends past the end of the file (" +
             std::to_string(bytes.Size()) + " bytes)");
      }
      // The loader lays sections out in ascending order, apart.
      if (!sections.empty() && section.address < sections.back().address +
                                                     sections.back().Extent()) {
        Fail("malformed: section " + section.name + " at RVA " +
             HexText(section.address) +
             " overlaps or comes before the section it follows");
      }
      sections.push_back(section);
    }
  }

  // The COFF symbols and strings some linkers leave after the sections: the
  // file must hold them whole, as it must hold everything its headers name.
  void CheckSymbolTable(std::uint64_t coff) const {
    const std::uint32_t offset = bytes.U32(coff + 8, "PointerToSymbolTable");
    const std::uint32_t count = bytes.U32(coff + 12, "NumberOfSymbols");
    if (offset == 0) {
      return;
    }
    const std::uint64_t strings = offset + 18 * std::uint64_t{count};
    bytes.Need(offset, 18 * std::uint64_t{count}, "the COFF symbol table");
    bytes.Need(strings, bytes.U32(strings, "the COFF string table"),
               "the COFF string table");
  }

  // The section whose address range holds `rva`, or null.
  const PeSection* SectionAt(std::uint64_t rva) const {
    auto after = std::upper_bound(
        sections.begin(), sections.end(), rva,
        [](std::uint64_t a, const PeSection& s) { return a < s.address; });
    if (after == sections.begin()) {
      return nullptr;
    }
    return &*(after - 1);
  }

  const PeSection& SectionOf(std::uint64_t rva) const {
    static const PeSection kNone{"no section", 0, 0, 0, 0, 0};
    const PeSection* section = SectionAt(rva);
    return section != nullptr && rva - section->address < section->Extent()
               ? *section
               : kNone;
  }

  // The file offset of [rva, rva + size) in a section's file bytes.
  std::uint64_t FileOffset(std::uint32_t rva, std::uint64_t size,
                           const char* what) const {
    const PeSection* section = SectionAt(rva);
    if (section != nullptr && rva - section->address <= section->rawSize &&
        size <= section->rawSize - (rva - section->address)) {
      return std::uint64_t{section->rawOffset} + (rva - section->address);
    }
    Fail(std::string(what) + " (RVA " + HexText(rva) + ", " +
         std::to_string(size) + " bytes) lies outside every section's data");
  }

  // <0, 0, >0 as the export name at `rva` sorts before, as or after `name`;
  // reads at most its length and one more byte.
  int CompareName(std::uint32_t rva, const std::string& name) const {
    const PeSection* section = SectionAt(rva);
    const std::uint64_t at = FileOffset(rva, 1, "an export's name");
    const std::uint64_t end =
        std::uint64_t{section->rawOffset} + section->rawSize;
    for (std::size_t i = 0; i <= name.size(); ++i) {
      if (at + i >= end) {
        Fail("malformed: an export's name at RVA " + HexText(rva) +
             " has no end");
      }
      const auto c =
          static_cast<unsigned char>(bytes.Read(at + i, 1, "an export's name"));
      const auto wanted =
          static_cast<unsigned char>(i < name.size() ? name[i] : '\0');
      if (c != wanted) {
        return c < wanted ? -1 : 1;
      }
      if (c == 0) {
        return 0;
      }
    }
    return 1;
  }

  void FindExport(ImageTable& table, std::uint32_t rva, std::uint32_t size);
  void ResolveMakeInstance(ImageTable& table, std::uint32_t rva,
                           std::uint32_t size);
  bool FindBaseRelocation(ImageTable& table, std::uint32_t rva,
                          std::uint32_t size) const;

  const ByteView& bytes;
  std::uint16_t optionalSize = 0;
  std::uint32_t directories = 0;
  std::uint64_t imageBase = 0;
  // In address order, as the loader requires them.
  std::vector<PeSection> sections;
};

void PeReader::FindExport(ImageTable& table, std::uint32_t rva,
                          std::uint32_t size) {
  const std::string symbol = VEKSessionService::TABLE_SYMBOL_PE;
  if (rva == 0 || size < 40) {
    NoTable("the DLL exports nothing, so no " + symbol);
  }
  const std::uint64_t at = FileOffset(rva, 40, "the export directory");
  const std::uint32_t base = bytes.U32(at + 16, "the ordinal base");
  const std::uint32_t functions = bytes.U32(at + 20, "NumberOfFunctions");
  const std::uint32_t names = bytes.U32(at + 24, "NumberOfNames");
  const std::uint64_t functionTable =
      FileOffset(bytes.U32(at + 28, "AddressOfFunctions"),
                 4 * std::uint64_t{functions}, "the export address table");
  const std::uint64_t nameTable =
      FileOffset(bytes.U32(at + 32, "AddressOfNames"), 4 * std::uint64_t{names},
                 "the export name table");
  const std::uint64_t ordinalTable =
      FileOffset(bytes.U32(at + 36, "AddressOfNameOrdinals"),
                 2 * std::uint64_t{names}, "the export ordinal table");
  // The names are sorted; the loader halves its way to one, and so do we.
  std::uint64_t low = 0;
  std::uint64_t high = names;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    const int order =
        CompareName(bytes.U32(nameTable + 4 * middle, "a name RVA"), symbol);
    if (order < 0) {
      low = middle + 1;
    } else if (order > 0) {
      high = middle;
    } else {
      low = high = middle;
      break;
    }
  }
  if (low >= names ||
      CompareName(bytes.U32(nameTable + 4 * low, "a name RVA"), symbol) != 0) {
    NoTable("the DLL exports no " + symbol);
  }
  const std::uint16_t index =
      bytes.U16(ordinalTable + 2 * low, "an export ordinal");
  if (index >= functions) {
    Fail(symbol + "'s ordinal index " + std::to_string(index) +
         " is past the export address table");
  }
  table.symbolAt = functionTable + 4 * std::uint64_t{index};
  table.tableOffset = bytes.U32(table.symbolAt, "an export address");
  if (table.tableOffset >= rva && table.tableOffset - rva < size) {
    Fail(symbol + " is forwarded to another DLL, not data of this one");
  }
  if ((SectionOf(table.tableOffset).flags & kSectionExecute) != 0) {
    Fail(symbol + " lies in executable code, not in data");
  }
  table.hasOrdinals = true;
  table.ordinalOneIsTable = base <= 1 && 1 - base < functions &&
                            bytes.U32(functionTable + 4 * (1 - base),
                                      "ordinal 1") == table.tableOffset;
}

bool PeReader::FindBaseRelocation(ImageTable& table, std::uint32_t rva,
                                  std::uint32_t size) const {
  if (rva == 0 || size == 0) {
    return false;
  }
  const std::uint64_t slot = table.tableOffset + 8;
  const std::uint64_t start = FileOffset(rva, size, "the base relocations");
  bool relocated = false;
  std::uint64_t at = start;
  while (at + 8 <= start + size && !relocated) {
    const std::uint32_t page = bytes.U32(at, "a relocation block");
    const std::uint32_t blockSize = bytes.U32(at + 4, "a relocation block");
    if (blockSize < 8 || blockSize > start + size - at) {
      Fail("malformed: a base relocation block of " +
           std::to_string(blockSize) + " bytes at " + HexText(at));
    }
    for (std::uint64_t entry = at + 8; entry + 2 <= at + blockSize;
         entry += 2) {
      const std::uint16_t word = bytes.U16(entry, "a relocation");
      if ((word >> 12) == kRelocationDir64 &&
          std::uint64_t{page} + (word & 0xFFF) == slot) {
        table.relocationAt = entry;
        relocated = true;
      }
    }
    at += blockSize;
  }
  return relocated;
}

void PeReader::ResolveMakeInstance(ImageTable& table, std::uint32_t rva,
                                   std::uint32_t size) {
  const std::uint64_t value = bytes.U64(table.tableAt + 8, "makeInstance");
  const bool relocated = FindBaseRelocation(table, rva, size);
  table.relocation =
      relocated ? "IMAGE_REL_BASED_DIR64 at " +
                      OffsetText(table.tableOffset + 8, table.tableSection)
                : "none";
  table.makeInstanceNull = value == 0;
  if (value == 0) {
    return;
  }
  if (!relocated) {
    Fail("makeInstance (" + HexText(value) +
         ") has no base relocation: loaded anywhere but at its preferred "
         "base it would point nowhere");
  }
  if (value < imageBase) {
    Fail("makeInstance (" + HexText(value) + ") lies below the image base " +
         HexText(imageBase));
  }
  table.makeInstance = value - imageBase;
  const PeSection& section = SectionOf(table.makeInstance);
  table.makeInstanceSection = section.name;
  if ((section.flags & (kSectionExecute | kSectionCode)) == 0) {
    Fail("makeInstance (" + OffsetText(table.makeInstance, section.name) +
         ") points outside the library's executable code");
  }
}

}  // namespace

void ReadPe(const ByteView& bytes, ImageTable& table) {
  PeReader(bytes).Read(table);
}

}  // namespace image
}  // namespace vekpm
