// SPDX-License-Identifier: Apache-2.0
// The 64-bit ELF reader. It finds the table as the dynamic loader does:
// through the program headers, the dynamic segment, its symbol hash table
// and its relocations. Section headers only name what was found. Each
// structure is read once, and every walk is bounded by the bytes it covers.
// Internal to elf*.cpp: elf.cpp reads the structures the loader maps,
// elf_symbols.cpp finds the table and makeInstance, elf_checks.cpp checks
// what --strict adds.
#ifndef VEK_TOOLS_VEKPM_IMAGE_ELF_H_
#define VEK_TOOLS_VEKPM_IMAGE_ELF_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vekpm/image/image.h"
#include "vekpm/image/view.h"

namespace vekpm {
namespace image {
namespace elf {

// Where the reader keeps the dynamic tags it uses: those below kTags under
// their own number, the three above them after it.
enum Tag : std::size_t {
  kNull = 0,
  kNeeded = 1,
  kPltRelSize = 2,
  kHash = 4,
  kStrtab = 5,
  kSymtab = 6,
  kRela = 7,
  kRelaSize = 8,
  kRelaEntry = 9,
  kStrSize = 10,
  kSymEntry = 11,
  kInit = 12,
  kFini = 13,
  kSoname = 14,
  kRpath = 15,
  kPltRel = 20,
  kJmpRel = 23,
  kInitArray = 25,
  kFiniArray = 26,
  kInitArraySize = 27,
  kFiniArraySize = 28,
  kRunpath = 29,
  kTags = 30,
  kGnuHash = kTags,
  kVerneed,
  kVerneedCount,
  kSlots
};

// A machine's relocation types the loader applies, by number and name: the
// first does nothing, the second stores symbol + addend and the third
// base + addend in a 64-bit slot.
struct Machine {
  std::uint16_t id;
  const char* name;
  struct Type {
    std::uint32_t number;
    const char* name;
  } types[11];

  // "R_X86_64_RELATIVE", or the number of a type the loader does not apply.
  std::string TypeName(std::uint32_t type) const;
};

struct Symbol {
  std::uint32_t name;  // in its string table
  unsigned type;
  std::uint16_t section;  // 0: undefined here
  std::uint64_t value;
  std::uint64_t size;
};

struct Section {
  std::uint32_t nameOffset;
  std::uint32_t type;
  std::uint64_t flags;
  std::uint64_t address;
  std::uint64_t offset;
  std::uint64_t size;
  std::uint32_t link;
  std::uint64_t entrySize;
};

struct Relocation {
  std::uint64_t offset;  // the address it writes to
  std::uint32_t type;
  std::uint64_t symbol;
  std::uint64_t addend;
};

constexpr std::uint64_t kPage = 0x1000;

class Reader {
 public:
  // `strict`: also check what the loader relies on and a reader of the
  // table does not (image.h).
  Reader(const ByteView& file, bool checkStrictly)
      : bytes(file), strict(checkStrictly) {}

  void Read(ImageTable& table);

 private:
  // elf.cpp
  Fields ReadHeader();
  void ReadSegments(const Fields& header);
  std::uint64_t FileOffset(std::uint64_t address, std::uint64_t size,
                           const char* what) const {
    return layout.FileOffset(address, size, what);
  }
  bool Executable(std::uint64_t address) const;
  void ReadDynamic();
  std::uint64_t Range(Tag address, Tag size, const char* what) const;
  void ReadSections(const Fields& header);
  std::string NameAt(const Section& names, std::uint64_t offset) const;
  std::string SectionNameAt(std::uint64_t address) const;
  Symbol SymbolAt(std::uint64_t at) const;
  Relocation RelocationAt(std::uint64_t at) const;

  // elf_symbols.cpp. DynamicSymbol: the file offset of symbol `index` of
  // the dynamic symbol table; HoldsSymbol: whether it lies in its segment.
  std::uint64_t DynamicSymbol(std::uint64_t index) const;
  bool HoldsSymbol(std::uint64_t index) const;
  bool SymbolIs(std::uint64_t index, const std::string& name) const;
  std::uint64_t LookUpGnu(const std::string& name) const;
  std::uint64_t LookUpSysv(const std::string& name) const;
  std::uint64_t FindTableSymbol(ImageTable& table) const;
  void ResolveMakeInstance(ImageTable& table, std::uint64_t slot) const;
  void Place(ImageTable& table, std::uint64_t target) const;
  std::string FunctionName(std::uint64_t address) const;

  // elf_checks.cpp
  void CheckLoad(const Region& segment, std::uint64_t align) const;
  void CheckDynamicStrictly() const;
  void CheckRelocations(std::uint64_t at, std::uint64_t size,
                        const char* what) const;
  void CheckVersionNeeds() const;

  static constexpr std::uint64_t kNoSymbol = ~std::uint64_t{0};
  // Symbol indexes are 32-bit in a relocation's info.
  static constexpr std::uint64_t kHighestSymbol = 0xFFFFFFFF;

  const ByteView& bytes;
  const bool strict;
  const Machine* machine = nullptr;
  // The loaded segments.
  Layout layout{"", "every loaded segment", {}};
  Region dynamic;
  std::uint64_t tags[kSlots] = {};
  bool present[kSlots] = {};
  std::vector<std::uint64_t> libraryNames;
  // File offsets of what the dynamic segment names.
  std::uint64_t strings = 0;
  std::uint64_t stringsEnd = 0;
  std::uint64_t relocations = 0;
  std::vector<Section> sections;
  std::size_t sectionNames = 0;
};

}  // namespace elf
}  // namespace image
}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_IMAGE_ELF_H_
