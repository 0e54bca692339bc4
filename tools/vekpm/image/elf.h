// SPDX-License-Identifier: Apache-2.0
// The 64-bit ELF reader. It finds the table as the dynamic loader does:
// through the program headers, the dynamic segment, its symbol hash table
// and its relocations. Section headers only name what was found. Each
// structure is read once, and every walk is bounded by the bytes it covers.
// Internal to elf*.cpp.
#ifndef VEK_TOOLS_VEKPM_IMAGE_ELF_H_
#define VEK_TOOLS_VEKPM_IMAGE_ELF_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vekpm/image/image.h"
#include "vekpm/image/view.h"

namespace vekpm::image::elf {

// The dynamic tags the reader uses: those below kTags are kept under their
// own number, kGnuHash (0x6FFFFEF5), kVerneed (0x6FFFFFFE) and
// kVerneedCount (0x6FFFFFFF) after them.
constexpr std::size_t kNull = 0, kNeeded = 1, kPltRelSize = 2, kHash = 4,
                      kStrtab = 5, kSymtab = 6, kRela = 7, kRelaSize = 8,
                      kRelaEntry = 9, kStrSize = 10, kSymEntry = 11, kInit = 12,
                      kFini = 13, kSoname = 14, kRpath = 15, kPltRel = 20,
                      kJmpRel = 23, kInitArray = 25, kFiniArray = 26,
                      kInitArraySize = 27, kFiniArraySize = 28, kRunpath = 29,
                      kTags = 30, kGnuHash = 30, kVerneed = 31,
                      kVerneedCount = 32, kSlots = 33;

constexpr std::uint64_t kPage = 0x1000;

// A machine whose relocations the reader reads.
struct Machine {
  std::uint16_t id;
  const char* name;
  std::size_t column;      // in the table of relocation types
  std::uint32_t absolute;  // the type that stores symbol + addend
  std::uint32_t relative;  // the type that stores base + addend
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

class Reader {
 public:
  // `strict`: also check what the loader relies on and a reader of the
  // table does not (image.h).
  Reader(const ByteView& file, bool checkStrictly)
      : bytes(file), strict(checkStrictly) {}

  void Read(ImageTable& table);

 private:
  // elf.cpp: the structures the loader maps and reads, and lookups in them.
  Fields ReadHeader();
  void ReadSegments(const Fields& header);
  void ReadDynamic();
  void ReadSections(const Fields& header);
  std::uint64_t FileOffset(std::uint64_t address, std::uint64_t size,
                           const char* what) const {
    return loads.FileOffset(address, size, what);
  }
  // An address-and-size pair of the dynamic array, as a file offset.
  std::uint64_t Range(std::size_t address, std::size_t size,
                      const char* what) const;
  bool Executable(std::uint64_t address) const;
  std::string SectionNameAt(std::uint64_t address) const;
  std::string NameAt(const Section& names, std::uint64_t offset) const;
  Symbol SymbolAt(std::uint64_t at) const;
  Relocation RelocationAt(std::uint64_t at) const;
  // "R_X86_64_RELATIVE", or the number of a type the loader does not apply.
  std::string TypeName(std::uint32_t type) const;

  // elf_symbols.cpp: the table's symbol and makeInstance. DynamicSymbol is
  // the file offset of a dynamic symbol; HoldsSymbol, whether its segment
  // holds it.
  std::uint64_t DynamicSymbol(std::uint64_t index) const;
  bool HoldsSymbol(std::uint64_t index) const;
  bool SymbolIs(std::uint64_t index, const std::string& name) const;
  std::uint64_t LookUpGnu(const std::string& name) const;
  std::uint64_t LookUpSysv(const std::string& name) const;
  std::uint64_t FindTableSymbol(ImageTable& table) const;
  void ResolveMakeInstance(ImageTable& table, std::uint64_t slot) const;
  void Place(ImageTable& table, std::uint64_t target) const;
  std::string FunctionName(std::uint64_t address) const;

  // elf_checks.cpp: what --strict adds.
  void CheckLoad(const Region& segment, std::uint64_t align) const;
  void CheckDynamicStrictly() const;
  void CheckRelocations(std::uint64_t at, std::uint64_t size,
                        const char* what) const;
  void CheckVersionNeeds() const;

  static constexpr std::uint64_t kNoSymbol = ~std::uint64_t{0};

  const ByteView& bytes;
  const bool strict;
  const Machine* machine = nullptr;
  Layout loads{"", "every loaded segment", {}};
  Region dynamic;
  std::uint64_t tags[kSlots] = {};
  bool present[kSlots] = {};
  std::vector<std::uint64_t> libraryNames;
  // File offsets of what the dynamic segment names.
  std::uint64_t strings = 0, stringsEnd = 0, relocations = 0;
  std::vector<Section> sections;
  std::size_t sectionNames = 0;
};

}  // namespace vekpm::image::elf

#endif  // VEK_TOOLS_VEKPM_IMAGE_ELF_H_
