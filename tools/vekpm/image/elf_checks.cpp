// SPDX-License-Identifier: Apache-2.0
// What describe --strict adds: what the loader relies on while it maps an
// ELF library and a reader of the table does not. Loaded segments are
// aligned, in order and inside the address space; entry sizes are the
// ones the loader reads; every relocation writes inside a writable loaded
// segment, is of a type the loader applies and names a symbol it can read;
// the needed versions are a chain the loader can follow; initialisers lie
// in the library. Each walk is bounded by the bytes it covers.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vekpm/image/elf.h"

namespace vekpm::image::elf {

namespace {

constexpr std::uint32_t kSegmentWrite = 0x2;
// User space ends here on every 64-bit platform vekpm reads for.
constexpr std::uint64_t kHighestAddress = std::uint64_t{1} << 47;

}  // namespace

// Checks a loaded segment as the loader maps it, after those before it.
void Reader::CheckLoad(const Region& segment, std::uint64_t align) const {
  const std::string where = "a loaded segment at " + HexText(segment.address);
  bytes.Need(segment.offset, segment.fileSize, "a loaded segment");
  Require(align >= kPage && (align & (align - 1)) == 0 &&
              (segment.address - segment.offset) % align == 0,
          "malformed: " + where + " is not aligned to a page as its file " +
              "offset " + HexText(segment.offset) + " is");
  Require(segment.fileSize <= segment.memorySize &&
              segment.address <= kHighestAddress &&
              segment.memorySize <= kHighestAddress - segment.address,
          "malformed: " + where + " (" + std::to_string(segment.memorySize) +
              " bytes, " + std::to_string(segment.fileSize) +
              " from the file) does not fit the address space");
  const std::vector<Region>& before = loads.regions;
  Require(before.empty() || segment.address >= before.back().address +
                                                   before.back().memorySize,
          "malformed: " + where +
              " overlaps or comes before the segment it follows");
}

// Entry sizes, the string table's end, the library names, every
// relocation, the needed versions, the initialisers.
void Reader::CheckDynamicStrictly() const {
  const std::pair<std::size_t, const char*> entries[] = {
      {kSymEntry, "dynamic symbols"}, {kRelaEntry, "relocations"}};
  for (const auto& [tag, what] : entries) {
    Require(!present[tag] || tags[tag] == 24,
            std::string("malformed: ") + what + " of " +
                std::to_string(tags[tag]) + " bytes, not 24");
  }
  Require(!present[kPltRel] || tags[kPltRel] == kRela,
          "malformed: the PLT relocations are not of the RELA kind");
  Require(
      tags[kStrSize] != 0 &&
          bytes.At(stringsEnd - 1, 1, "the dynamic string table").Read(0, 1) ==
              0,
      "malformed: the dynamic string table does not end its last name");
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
  const std::pair<std::size_t, std::size_t> arrays[] = {
      {kInitArray, kInitArraySize}, {kFiniArray, kFiniArraySize}};
  for (const auto& [address, size] : arrays) {
    if (present[address]) {
      Range(address, size, "an initialiser array");
    }
  }
  for (const std::size_t code : {kInit, kFini}) {
    Require(!present[code] || Executable(tags[code]),
            "malformed: an initialiser at " + HexText(tags[code]) +
                " outside the library's executable code");
  }
}

void Reader::CheckRelocations(std::uint64_t at, std::uint64_t size,
                              const char* what) const {
  for (std::uint64_t entry = at; entry < at + size / 24 * 24; entry += 24) {
    const Relocation relocation = RelocationAt(entry);
    const std::string name = TypeName(relocation.type);
    const auto fail = [&](const std::string& why) {
      Fail(std::string("malformed: ") + what + " (" + name + ") at " +
           HexText(entry) + why);
    };
    if (name == std::to_string(relocation.type)) {
      Fail(std::string("malformed: ") + what + " of type " + name + " at " +
           HexText(entry) + " is one the " + machine->name +
           " loader does not apply");
    }
    if (relocation.type == 0) {
      continue;
    }
    const Region* target = loads.At(relocation.offset, 8, false);
    if (target == nullptr || (target->flags & kSegmentWrite) == 0) {
      fail(" writes to " + HexText(relocation.offset) +
           ", outside every writable loaded segment");
    }
    if (relocation.symbol != 0 &&
        (!HoldsSymbol(relocation.symbol) ||
         SymbolAt(DynamicSymbol(relocation.symbol)).name >= tags[kStrSize])) {
      fail(" names symbol " + std::to_string(relocation.symbol) +
           ", which the symbol tables do not hold");
    }
  }
}

// The loader follows the chain of needed versions, and each entry's chain
// of names, from DT_VERNEED.
void Reader::CheckVersionNeeds() const {
  std::uint64_t address = tags[kVerneed];
  const std::uint64_t count = present[kVerneed] ? tags[kVerneedCount] : 0;
  // Each entry is at least 16 bytes: more steps than that would loop.
  std::uint64_t budget = bytes.Size() / 16 + 1;
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* what = "a needed version";
    const Fields need = bytes.At(FileOffset(address, 16, what), 16, what);
    Require(need.U16(0) == 1 && need.U32(4) < tags[kStrSize],
            "malformed: a needed version at " + HexText(address) +
                " is of version " + std::to_string(need.U16(0)) +
                " or names no file");
    std::uint64_t name = address + need.U32(8);
    for (std::uint16_t j = 0; j < need.U16(2); ++j) {
      what = "a needed version name";
      const Fields aux = bytes.At(FileOffset(name, 16, what), 16, what);
      if (aux.U32(8) >= tags[kStrSize] || --budget == 0) {
        Fail("malformed: a needed version name at " + HexText(name) +
             " lies past the dynamic string table, or the chain loops");
      }
      name += aux.U32(12);
    }
    if (--budget == 0 || (need.U32(12) == 0 && i + 1 < count)) {
      Fail("malformed: the chain of needed versions ends early or loops");
    }
    address += need.U32(12);
  }
}

}  // namespace vekpm::image::elf
