// SPDX-License-Identifier: Apache-2.0
// The x64 PE reader: the section table, read once in address order as the
// loader lays the sections out, the export directory, whose sorted names
// are searched by halving as the loader searches them, and the base
// relocation that fills makeInstance.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "vek/session_service.h"
#include "vekpm/image/table.h"
#include "vekpm/image/view.h"

namespace vekpm::image {

namespace {

constexpr std::uint32_t kSectionExecute = 0x20000000, kSectionCode = 0x20;
constexpr unsigned kRelocationDir64 = 10;

// A data directory of the optional header: where a structure lies.
struct Directory {
  std::uint32_t rva = 0, size = 0;
};

class PeReader {
 public:
  explicit PeReader(const ByteView& file) : bytes(file) {}

  void Read(ImageTable& table) {
    ReadHeaders();
    table.format = "PE";
    table.file = "64-bit PE DLL, x64";
    table.symbol = VEKSessionService::TABLE_SYMBOL_PE;
    FindExport(table);
    TakeTable(bytes, layout, table);
    ResolveMakeInstance(table);
  }

 private:
  void ReadHeaders() {
    const std::uint64_t header = bytes.Read(0x3C, 4, "e_lfanew");
    Require(Kind::kNotALibrary,
            bytes.Read(header, 4, "the PE signature") == 0x00004550,
            "an MZ file without a PE header");
    const Fields coff = bytes.At(header + 4, 20, "the COFF header");
    Require(Kind::kNotALibrary, coff.U16(0) == 0x8664, "a PE file for machine ",
            HexText(coff.U16(0)), "; vekpm reads x64 DLLs");
    // The COFF symbols and strings some linkers leave after the sections:
    // the file must hold them whole, as it must hold all its headers name.
    const std::uint32_t symbols = coff.U32(8);
    const std::uint64_t strings = symbols + 18 * std::uint64_t{coff.U32(12)};
    if (symbols != 0) {
      bytes.Need(symbols, strings - symbols, "the COFF symbol table");
      bytes.Need(strings, bytes.Read(strings, 4, "the COFF string table"),
                 "the COFF string table");
    }
    const std::uint16_t size = coff.U16(16);
    const std::uint64_t at = header + 24;
    Require(Kind::kNotALibrary,
            size >= 112 && bytes.Read(at, 2, "the optional header") == 0x20B,
            "a PE file without a 64-bit optional header");
    const Fields optional = bytes.At(at, size, "the optional header");
    imageBase = optional.U64(24);
    const auto directory = [&](std::uint32_t index) {
      const std::size_t entry = 112 + 8 * std::size_t{index};
      return index < optional.U32(108) && entry + 8 <= size
                 ? Directory{optional.U32(entry), optional.U32(entry + 4)}
                 : Directory{};
    };
    exports = directory(0);
    baseRelocations = directory(5);
    ReadSections(at + size, coff.U16(2));
  }

  void ReadSections(std::uint64_t table, std::uint16_t count) {
    bytes.Need(table, 40 * std::uint64_t{count}, "the section table");
    std::vector<Region>& sections = layout.regions;
    for (std::uint64_t at = table; at < table + 40 * count; at += 40) {
      const Fields s = bytes.At(at, 40, "a section header");
      const std::uint32_t virtualSize = s.U32(8);
      Region section{s.U32(12), virtualSize != 0 ? virtualSize : s.U32(16),
                     s.U32(20), s.U32(16),
                     s.U32(36), ""};
      // A name of all 8 bytes has no NUL.
      bytes.Text(at, at + 8, 8, section.name);
      if (section.fileSize != 0) {
        bytes.Need(section.offset, section.fileSize, "section " + section.name);
      }
      // The loader lays sections out in ascending order, apart.
      Require(
          sections.empty() || section.address >= sections.back().address +
                                                     sections.back().memorySize,
          "malformed: section ", section.name, " at RVA ",
          HexText(section.address),
          " overlaps or comes before the section it follows");
      sections.push_back(std::move(section));
    }
  }

  // The section that holds `rva` once loaded, or one named "no section".
  const Region& SectionOf(std::uint64_t rva) const {
    static const Region kNone{0, 0, 0, 0, 0, "no section"};
    const Region* section = layout.At(rva, 1, false);
    return section != nullptr ? *section : kNone;
  }

  // <0, 0, >0 as the export name at `rva` sorts before, as or after `name`.
  int CompareName(std::uint32_t rva, const std::string& name) const {
    const std::uint64_t at = layout.FileOffset(rva, 1, "an export's name");
    const Region* section = layout.At(rva, 1, true);
    std::string text;
    Require(
        bytes.Text(at, section->offset + section->fileSize, name.size(), text),
        "malformed: an export's name at RVA ", HexText(rva), " has no end");
    return text.compare(name);
  }

  // The table: the export of its name, whose ordinal 1 it must also be.
  void FindExport(ImageTable& table) const {
    const std::string& symbol = table.symbol;
    Require(Kind::kNoTable, exports.rva != 0 && exports.size >= 40,
            "the DLL exports nothing, so no ", symbol);
    const char* what = "the export directory";
    const Fields directory =
        bytes.At(layout.FileOffset(exports.rva, 40, what), 40, what);
    const std::uint32_t base = directory.U32(16);
    const std::uint32_t functions = directory.U32(20);
    const std::uint32_t names = directory.U32(24);
    const std::uint64_t functionTable =
        layout.FileOffset(directory.U32(28), 4 * std::uint64_t{functions},
                          "the export address table");
    const std::uint64_t nameTable = layout.FileOffset(
        directory.U32(32), 4 * std::uint64_t{names}, "the export name table");
    const std::uint64_t ordinalTable =
        layout.FileOffset(directory.U32(36), 2 * std::uint64_t{names},
                          "the export ordinal table");
    const auto compare = [&](std::uint64_t i) {
      const auto rva = bytes.Read(nameTable + 4 * i, 4, "a name RVA");
      return CompareName(static_cast<std::uint32_t>(rva), symbol);
    };
    std::uint64_t low = 0;
    std::uint64_t high = names;
    while (low < high) {
      const std::uint64_t middle = low + (high - low) / 2;
      if (compare(middle) < 0) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    Require(Kind::kNoTable, low < names && compare(low) == 0,
            "the DLL exports no ", symbol);
    const std::uint64_t index =
        bytes.Read(ordinalTable + 2 * low, 2, "an export ordinal");
    Require(index < functions, symbol, "'s ordinal index ", index,
            " is past the export address table");
    table.symbolAt = functionTable + 4 * index;
    table.tableOffset = bytes.Read(table.symbolAt, 4, "an export address");
    Require(table.tableOffset < exports.rva ||
                table.tableOffset - exports.rva >= exports.size,
            symbol, " is forwarded to another DLL, not data of this one");
    Require((SectionOf(table.tableOffset).flags & kSectionExecute) == 0, symbol,
            " lies in executable code, not in data");
    table.hasOrdinals = true;
    table.ordinalOneIsTable = base <= 1 && 1 - base < functions &&
                              bytes.Read(functionTable + 4 * (1 - base), 4,
                                         "ordinal 1") == table.tableOffset;
  }

  // Whether a DIR64 base relocation fills makeInstance's slot.
  bool FindBaseRelocation(ImageTable& table) const {
    const std::uint32_t size = baseRelocations.size;
    if (baseRelocations.rva == 0 || size == 0) {
      return false;
    }
    const std::uint64_t slot = table.tableOffset + 8;
    const std::uint64_t start =
        layout.FileOffset(baseRelocations.rva, size, "the base relocations");
    bool relocated = false;
    for (std::uint64_t at = start; at + 8 <= start + size && !relocated;) {
      const Fields block = bytes.At(at, 8, "a relocation block");
      const std::uint32_t blockSize = block.U32(4);
      Require(blockSize >= 8 && blockSize <= start + size - at,
              "malformed: a base relocation block of ", blockSize, " bytes at ",
              HexText(at));
      for (std::uint64_t entry = at + 8; entry + 2 <= at + blockSize;
           entry += 2) {
        const std::uint64_t word = bytes.Read(entry, 2, "a relocation");
        if ((word >> 12) == kRelocationDir64 &&
            block.U32(0) + (word & 0xFFF) == slot) {
          table.relocationAt = entry;
          relocated = true;
        }
      }
      at += blockSize;
    }
    return relocated;
  }

  void ResolveMakeInstance(ImageTable& table) const {
    const std::uint64_t value =
        bytes.Read(table.tableAt + 8, 8, "makeInstance");
    const bool relocated = FindBaseRelocation(table);
    table.relocation = relocated
                           ? "IMAGE_REL_BASED_DIR64 at " +
                                 OffsetText(table.tableOffset + 8,
                                            SectionOf(table.tableOffset).name)
                           : "none";
    table.makeInstanceNull = value == 0;
    if (value == 0) {
      return;
    }
    Require(relocated, "makeInstance (", HexText(value),
            ") has no base relocation: loaded anywhere but at "
            "its preferred base it would point nowhere");
    Require(value >= imageBase, "makeInstance (", HexText(value),
            ") lies below the image base ", HexText(imageBase));
    table.makeInstance = value - imageBase;
    const Region& section = SectionOf(table.makeInstance);
    table.makeInstanceSection = section.name;
    Require((section.flags & (kSectionExecute | kSectionCode)) != 0,
            "makeInstance (", OffsetText(table.makeInstance, section.name),
            ") points outside the library's executable code");
  }

  const ByteView& bytes;
  std::uint64_t imageBase = 0;
  Directory exports, baseRelocations;
  Layout layout{"RVA ", "every section's data", {}};
};

}  // namespace

void ReadPe(const ByteView& bytes, ImageTable& table) {
  PeReader(bytes).Read(table);
}

}  // namespace vekpm::image
