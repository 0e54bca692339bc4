// SPDX-License-Identifier: Apache-2.0
// The 64-bit ELF reader. It finds the table as the dynamic loader does:
// through the program headers, the dynamic segment, its symbol hash table
// and the relocation that fills makeInstance. Section headers only name
// what was found. Strictly, it also checks what the loader relies on and a
// reader of the table does not. Each structure is read once, and every walk
// is bounded by the bytes it covers.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vek/session_service.h"
#include "vekpm/image/table.h"
#include "vekpm/image/view.h"

namespace vekpm::image {

namespace {

// The dynamic tags the reader uses.
constexpr std::uint64_t kNull = 0, kNeeded = 1, kPltRelSize = 2, kHash = 4,
                        kStrtab = 5, kSymtab = 6, kRela = 7, kRelaSize = 8,
                        kRelaEntry = 9, kStrSize = 10, kSymEntry = 11,
                        kInit = 12, kFini = 13, kSoname = 14, kRpath = 15,
                        kPltRel = 20, kJmpRel = 23, kInitArray = 25,
                        kFiniArray = 26, kInitArraySize = 27,
                        kFiniArraySize = 28, kRunpath = 29,
                        kGnuHash = 0x6FFFFEF5, kVerneed = 0x6FFFFFFE,
                        kVerneedCount = 0x6FFFFFFF;
constexpr std::uint32_t kLoad = 1, kDynamic = 2;    // segment types
constexpr std::uint32_t kExec = 0x1, kWrite = 0x2;  // segment flags
constexpr std::uint64_t kSectionAlloc = 0x2, kSectionExec = 0x4;
constexpr std::uint32_t kSectionSymtab = 2, kSectionStrtab = 3;
constexpr unsigned kObject = 1, kFunction = 2;  // symbol types

// A machine whose relocations the reader reads: its column in the table
// of types, and the types that store symbol + addend and base + addend.
struct Machine {
  std::uint16_t id;
  const char* name;
  std::size_t column;
  std::uint32_t absolute, relative;
};
const Machine kMachines[] = {{62, "x86-64", 0, 1, 8},
                             {183, "AArch64", 1, 257, 1027}};

// The relocation types each machine's loader applies, by number and name.
const struct {
  std::uint32_t number[2];
  const char* name[2];
} kRelocationTypes[] = {
    {{0, 0}, {"R_X86_64_NONE", "R_AARCH64_NONE"}},
    {{1, 257}, {"R_X86_64_64", "R_AARCH64_ABS64"}},
    {{5, 1024}, {"R_X86_64_COPY", "R_AARCH64_COPY"}},
    {{6, 1025}, {"R_X86_64_GLOB_DAT", "R_AARCH64_GLOB_DAT"}},
    {{7, 1026}, {"R_X86_64_JUMP_SLOT", "R_AARCH64_JUMP_SLOT"}},
    {{8, 1027}, {"R_X86_64_RELATIVE", "R_AARCH64_RELATIVE"}},
    {{16, 1028}, {"R_X86_64_DTPMOD64", "R_AARCH64_TLS_DTPMOD"}},
    {{17, 1029}, {"R_X86_64_DTPOFF64", "R_AARCH64_TLS_DTPREL"}},
    {{18, 1030}, {"R_X86_64_TPOFF64", "R_AARCH64_TLS_TPREL"}},
    {{36, 1031}, {"R_X86_64_TLSDESC", "R_AARCH64_TLSDESC"}},
    {{37, 1032}, {"R_X86_64_IRELATIVE", "R_AARCH64_IRELATIVE"}},
};

struct Section {
  std::uint32_t name, type;  // name: an offset in the section names
  std::uint64_t flags, address, offset, size;
  std::uint32_t link;
  std::uint64_t entrySize;
};

struct Symbol {
  std::uint32_t name;  // in its string table
  unsigned type;
  std::uint16_t section;  // 0: undefined here
  std::uint64_t value, size;
};

struct Relocation {
  std::uint64_t offset;  // the address it writes to
  std::uint32_t type;
  std::uint64_t symbol, addend;
};

class ElfReader {
 public:
  ElfReader(const ByteView& file, bool checkStrictly)
      : bytes(file), strict(checkStrictly) {}

  void Read(ImageTable& table) {
    const Fields header = ReadHeader();
    ReadSegments(header);
    ReadDynamic();
    ReadSections(header);
    // The loader maps the lowest segment from its page's start.
    table.imageStart = loads.regions.front().address & ~(kPage - 1);
    table.format = "ELF";
    table.file = std::string("64-bit ELF shared library, ") + machine->name;
    table.symbol = VEKSessionService::TABLE_SYMBOL_ELF;
    table.tableOffset = FindTableSymbol(table);
    TakeTable(bytes, loads, table);
    ResolveMakeInstance(table);
  }

 private:
  Fields ReadHeader() {
    Require(Kind::kNotALibrary, bytes.Read(4, 1, "the ELF header") == 2,
            "a 32-bit ELF file; vekpm reads 64-bit libraries");
    Require(Kind::kNotALibrary, bytes.Read(5, 1, "the ELF header") == 1,
            "a big-endian ELF file; the table is little-endian");
    const Fields header = bytes.At(0, 64, "the ELF header");
    Require(Kind::kNotALibrary, header.U16(16) == 3,
            "an ELF file that is no shared library (type ", header.U16(16),
            ")");
    for (const Machine& candidate : kMachines) {
      machine = candidate.id == header.U16(18) ? &candidate : machine;
    }
    Require(Kind::kNotALibrary, machine != nullptr,
            "an ELF library for machine ", header.U16(18),
            ", whose relocations vekpm does not read");
    return header;
  }

  void ReadSegments(const Fields& header) {
    const std::uint64_t offset = header.U64(32);
    const std::uint16_t count = header.U16(56);
    Require(header.U16(54) == 56, "malformed: program header entries of ",
            header.U16(54), " bytes, not 56");
    bytes.Need(offset, 56 * std::uint64_t{count}, "the program headers");
    for (std::uint16_t i = 0; i < count; ++i) {
      const Fields h = bytes.At(offset + 56 * i, 56, "a program header");
      const Region segment{h.U64(16), h.U64(40), h.U64(8),
                           h.U64(32), h.U32(4),  ""};
      if (h.U32(0) == kLoad) {
        if (strict) {
          CheckLoad(bytes, loads.regions, segment, h.U64(48));
        }
        loads.regions.push_back(segment);
      } else if (h.U32(0) == kDynamic) {
        Require(dynamic.fileSize == 0,
                "malformed: more than one dynamic segment");
        dynamic = segment;
      }
    }
    std::vector<Region>& regions = loads.regions;
    Require(Kind::kNotALibrary, !regions.empty(),
            "an ELF file with no loaded segment");
    // Without the loader's checks, loads are found by address all the same.
    std::sort(
        regions.begin(), regions.end(),
        [](const Region& a, const Region& b) { return a.address < b.address; });
    Require(Kind::kNotALibrary, dynamic.fileSize != 0,
            "an ELF file with no dynamic segment");
  }

  // The dynamic array as the loader reads it: from memory at its address.
  void ReadDynamic() {
    const std::uint64_t at = loads.FileOffset(dynamic.address, dynamic.fileSize,
                                              "the dynamic segment");
    Require(!strict || at == dynamic.offset,
            "malformed: the dynamic segment's file offset ",
            HexText(dynamic.offset), " is not where its address ",
            HexText(dynamic.address), " is loaded from (", HexText(at), ")");
    bool ended = false;
    for (std::uint64_t i = 0; i + 16 <= dynamic.fileSize && !ended; i += 16) {
      const Fields entry = bytes.At(at + i, 16, "a dynamic entry");
      const std::uint64_t tag = entry.U64(0);
      ended = tag == kNull;
      if (tag == kNeeded || tag == kSoname || tag == kRpath ||
          tag == kRunpath) {
        libraryNames.push_back(entry.U64(8));
      } else {
        tags[tag] = entry.U64(8);
      }
    }
    Require(ended, "malformed: the dynamic segment has no terminating entry");
    Require(Has(kStrtab) && Has(kSymtab) && Has(kStrSize),
            "malformed: the dynamic segment names no symbol or string table");
    strings = Range(kStrtab, kStrSize, "the dynamic string table");
    stringsSize = Tag(kStrSize);
    symbols = Tag(kSymtab);
    loads.FileOffset(symbols, 24, "the dynamic symbol table");
    relocations = Has(kRela) ? Range(kRela, kRelaSize, "the relocations") : 0;
    Require(Has(kGnuHash) || Has(kHash),
            "malformed: the dynamic segment has no symbol hash table, so no "
            "symbol can be looked up");
    if (strict) {
      CheckDynamicStrictly();
    }
  }

  void ReadSections(const Fields& header) {
    const std::uint64_t offset = header.U64(40);
    const std::uint16_t entry = header.U16(58);
    const std::uint16_t count = header.U16(60);
    if (count == 0) {
      return;
    }
    Require(entry >= 64, "malformed: section header entries of ", entry,
            " bytes");
    bytes.Need(offset, std::uint64_t{entry} * count, "the section headers");
    for (std::uint16_t i = 0; i < count; ++i) {
      const Fields s =
          bytes.At(offset + std::uint64_t{entry} * i, 64, "a section header");
      sections.push_back({s.U32(0), s.U32(4), s.U64(8), s.U64(16), s.U64(24),
                          s.U64(32), s.U32(40), s.U64(56)});
    }
    sectionNames = std::min<std::size_t>(header.U16(62), count);
  }

  bool Has(std::uint64_t tag) const { return tags.count(tag) != 0; }
  std::uint64_t Tag(std::uint64_t tag) const {
    const auto found = tags.find(tag);
    return found != tags.end() ? found->second : 0;
  }
  // An address-and-size pair of the dynamic array, as a file offset.
  std::uint64_t Range(std::uint64_t address, std::uint64_t size,
                      const char* what) const {
    return loads.FileOffset(Tag(address), Tag(size), what);
  }
  bool Executable(std::uint64_t address) const {
    const Region* segment = loads.At(address, 1, false);
    return segment != nullptr && (segment->flags & kExec) != 0;
  }

  std::string SectionNameAt(std::uint64_t address) const {
    const Section* found = nullptr;
    for (const Section& s : sections) {
      // The executable section wins over any that overlaps it.
      if ((s.flags & kSectionAlloc) != 0 && address >= s.address &&
          address - s.address < s.size &&
          (found == nullptr || (s.flags & kSectionExec) != 0)) {
        found = &s;
      }
    }
    if (found == nullptr) {
      return "no section";
    }
    return sectionNames < sections.size()
               ? NameAt(sections[sectionNames], found->name)
               : "?";
  }

  // Section headers are not loaded: a malformed one only costs a name.
  std::string NameAt(const Section& names, std::uint64_t offset) const {
    std::string name;
    return offset < names.size && bytes.Holds(names.offset, names.size) &&
                   bytes.Text(names.offset + offset, names.offset + names.size,
                              120, name)
               ? name
               : "?";
  }

  Symbol SymbolAt(std::uint64_t at) const {
    const Fields s = bytes.At(at, 24, "a symbol");
    return {s.U32(0), static_cast<unsigned>(s.Read(4, 1) & 0xF), s.U16(6),
            s.U64(8), s.U64(16)};
  }

  Relocation RelocationAt(std::uint64_t at) const {
    const Fields r = bytes.At(at, 24, "a relocation");
    return {r.U64(0), r.U32(8), r.U64(8) >> 32, r.U64(16)};
  }

  // "R_X86_64_RELATIVE", or the number of a type the loader does not apply.
  std::string TypeName(std::uint32_t type) const {
    for (const auto& known : kRelocationTypes) {
      if (known.number[machine->column] == type) {
        return known.name[machine->column];
      }
    }
    return std::to_string(type);
  }

  // The file offset of a dynamic symbol, and whether its segment holds it
  // (symbol indexes are 32-bit in a relocation's info).
  std::uint64_t DynamicSymbol(std::uint64_t index) const {
    return loads.FileOffset(symbols + 24 * index, 24, "a dynamic symbol");
  }
  bool HoldsSymbol(std::uint64_t index) const {
    return index <= 0xFFFFFFFF &&
           loads.At(symbols + 24 * index, 24, true) != nullptr;
  }
  bool SymbolIs(std::uint64_t index, const std::string& name) const {
    const std::uint32_t offset = SymbolAt(DynamicSymbol(index)).name;
    std::string text;
    return offset < stringsSize &&
           bytes.Text(strings + offset, strings + stringsSize, name.size(),
                      text) &&
           text == name;
  }

  std::uint64_t FindTableSymbol(ImageTable& table) const {
    const std::string& name = table.symbol;
    const auto is = [&](std::uint64_t i) { return SymbolIs(i, name); };
    const std::uint64_t index =
        Has(kGnuHash) ? LookUpGnu(bytes, loads, Tag(kGnuHash), name, is)
                      : LookUpSysv(bytes, loads, Tag(kHash), name, is);
    Require(Kind::kNoTable, index != kNoSymbol, "the library exports no ",
            name);
    table.symbolAt = DynamicSymbol(index);
    const Symbol symbol = SymbolAt(table.symbolAt);
    Require(symbol.section != 0, name,
            " is undefined here: the library imports it");
    Require(symbol.type == kObject, name, " is not a data object (type ",
            symbol.type, ")");
    Require(symbol.size == kTableSize, name, " is ", symbol.size,
            " bytes, not ", kTableSize);
    return symbol.value;
  }

  void ResolveMakeInstance(ImageTable& table) const {
    const std::uint64_t slot = table.tableOffset + 8;
    for (std::uint64_t i = 0; i < Tag(kRelaSize) / 24 && Has(kRela); ++i) {
      const Relocation relocation = RelocationAt(relocations + 24 * i);
      // A relocation of type none fills nothing.
      if (relocation.offset != slot || relocation.type == 0) {
        continue;
      }
      const std::string type = TypeName(relocation.type);
      table.relocationAt = relocations + 24 * i;
      table.relocation = type + " at " + OffsetText(slot, SectionNameAt(slot));
      std::uint64_t target = relocation.addend;
      if (relocation.type == machine->absolute) {
        Require(HoldsSymbol(relocation.symbol),
                "makeInstance's relocation names symbol ", relocation.symbol,
                ", past the end of the symbol table");
        const Symbol symbol = SymbolAt(DynamicSymbol(relocation.symbol));
        Require(symbol.section != 0,
                "makeInstance is filled from a symbol of another library");
        target += symbol.value;
      } else {
        Require(relocation.type == machine->relative,
                "makeInstance is filled by a relocation of type ", type,
                ", which does not store an address");
      }
      return Place(table, target);
    }
    // No relocation: the slot holds the address as linked, which is null in
    // any table a loader could use.
    table.relocation = "none";
    Place(table, bytes.Read(table.tableAt + 8, 8, "makeInstance"));
  }

  void Place(ImageTable& table, std::uint64_t target) const {
    table.makeInstanceNull = target == 0;
    table.makeInstance = target;
    if (target != 0) {
      table.makeInstanceSection = SectionNameAt(target);
      Require(Executable(target), "makeInstance (",
              OffsetText(target, table.makeInstanceSection),
              ") points outside the library's executable code");
      table.makeInstanceSymbol = FunctionName(target);
    }
  }

  // The function at `address` in the library's own symbol table, if it kept
  // one; one pass over it.
  std::string FunctionName(std::uint64_t address) const {
    const auto symtab =
        std::find_if(sections.begin(), sections.end(),
                     [](const Section& s) { return s.type == kSectionSymtab; });
    if (symtab == sections.end() || symtab->entrySize != 24 ||
        symtab->link >= sections.size() ||
        sections[symtab->link].type != kSectionStrtab ||
        !bytes.Holds(symtab->offset, symtab->size)) {
      return "";
    }
    for (std::uint64_t i = 0; i < symtab->size / 24; ++i) {
      const Symbol s = SymbolAt(symtab->offset + 24 * i);
      if (s.type == kFunction && address >= s.value &&
          address - s.value < std::max<std::uint64_t>(s.size, 1)) {
        return Readable(NameAt(sections[symtab->link], s.name));
      }
    }
    return "";
  }

  // --strict: entry sizes, the string table's end, the library names, every
  // relocation, the needed versions, the initialisers.
  void CheckDynamicStrictly() const {
    for (const auto& [tag, what] : {std::pair{kSymEntry, "dynamic symbols"},
                                    std::pair{kRelaEntry, "relocations"}}) {
      Require(!Has(tag) || Tag(tag) == 24, "malformed: ", what, " of ",
              Tag(tag), " bytes, not 24");
    }
    Require(!Has(kPltRel) || Tag(kPltRel) == kRela,
            "malformed: the PLT relocations are not of the RELA kind");
    Require(stringsSize != 0 && bytes.Read(strings + stringsSize - 1, 1,
                                           "the dynamic string table") == 0,
            "malformed: the dynamic string table does not end its last name");
    for (const std::uint64_t name : libraryNames) {
      Require(name < stringsSize, "malformed: a library name at ",
              HexText(name), " past the dynamic string table");
    }
    if (Has(kRela)) {
      CheckRelocations(relocations, Tag(kRelaSize), "a relocation");
    }
    if (Has(kJmpRel)) {
      CheckRelocations(Range(kJmpRel, kPltRelSize, "the PLT relocations"),
                       Tag(kPltRelSize), "a PLT relocation");
    }
    if (Has(kVerneed)) {
      CheckVersionNeeds(bytes, loads, Tag(kVerneed), Tag(kVerneedCount),
                        stringsSize);
    }
    for (const auto& [address, size] :
         {std::pair{kInitArray, kInitArraySize},
          std::pair{kFiniArray, kFiniArraySize}}) {
      if (Has(address)) {
        Range(address, size, "an initialiser array");
      }
    }
    for (const std::uint64_t code : {kInit, kFini}) {
      Require(!Has(code) || Executable(Tag(code)),
              "malformed: an initialiser at ", HexText(Tag(code)),
              " outside the library's executable code");
    }
  }

  // --strict: every relocation writes inside a writable loaded segment, is
  // of a type the loader applies and names a symbol it can read.
  void CheckRelocations(std::uint64_t at, std::uint64_t size,
                        const char* what) const {
    for (std::uint64_t entry = at; entry < at + size / 24 * 24; entry += 24) {
      const Relocation r = RelocationAt(entry);
      const std::string name = TypeName(r.type);
      Require(name != std::to_string(r.type), "malformed: ", what, " of type ",
              name, " at ", HexText(entry), " is one the ", machine->name,
              " loader does not apply");
      const Region* target = loads.At(r.offset, 8, false);
      Require(r.type == 0 || (target != nullptr && (target->flags & kWrite)),
              "malformed: ", what, " (", name, ") at ", HexText(entry),
              " writes to ", HexText(r.offset),
              ", outside every writable loaded segment");
      Require(r.type == 0 || r.symbol == 0 ||
                  (HoldsSymbol(r.symbol) &&
                   SymbolAt(DynamicSymbol(r.symbol)).name < stringsSize),
              "malformed: ", what, " (", name, ") at ", HexText(entry),
              " names symbol ", r.symbol,
              ", which the symbol tables do not hold");
    }
  }

  const ByteView& bytes;
  const bool strict;
  const Machine* machine = nullptr;
  Layout loads{"", "every loaded segment", {}};
  Region dynamic{};
  std::map<std::uint64_t, std::uint64_t> tags;  // of the dynamic array
  std::vector<std::uint64_t> libraryNames;      // string table offsets
  // Where the dynamic segment's string table and relocations lie in the
  // file, and the dynamic symbols' address.
  std::uint64_t strings = 0, stringsSize = 0, relocations = 0, symbols = 0;
  std::vector<Section> sections;
  std::size_t sectionNames = 0;
};

}  // namespace

void ReadElf(const ByteView& bytes, ImageTable& table, bool strict) {
  ElfReader(bytes, strict).Read(table);
}

}  // namespace vekpm::image
