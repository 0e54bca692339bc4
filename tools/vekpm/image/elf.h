// SPDX-License-Identifier: Apache-2.0
// The 64-bit ELF reader. It finds the table as the dynamic loader does:
// through the program headers, the dynamic segment, its symbol hash table
// and its relocations, and it checks on the way what the loader relies on,
// so that a file it accepts is one the loader can map. Section headers only
// name what was found. Each structure is read once, and every walk is
// bounded by the bytes it covers. Internal to elf*.cpp.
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

// The dynamic tags the reader uses or checks.
enum Tag : std::uint64_t {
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
  kGnuHash = 0x6FFFFEF5,
  kVerneed = 0x6FFFFFFE,
  kVerneedCount = 0x6FFFFFFF,
};

struct Segment {
  std::uint32_t flags = 0;
  std::uint64_t offset = 0;
  std::uint64_t address = 0;
  std::uint64_t fileSize = 0;
  std::uint64_t memorySize = 0;
};

struct Section {
  std::uint32_t nameOffset = 0;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t address = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint64_t entrySize = 0;
};

// A machine's relocation types: the two that store an address in a 64-bit
// slot, and every type the loader applies, with their names (the first, 0,
// does nothing).
struct Machine {
  std::uint16_t id;
  const char* name;
  std::uint32_t absolute;  // symbol + addend
  std::uint32_t relative;  // base + addend
  std::uint32_t types[11];
  const char* typeNames;  // in the order of `types`, separated by spaces

  // "R_X86_64_RELATIVE", or the number of a type the loader does not apply.
  std::string TypeName(std::uint32_t type) const;
};

class Reader {
 public:
  // `strict`: also check what the loader relies on and a reader of the
  // table does not (image.h).
  Reader(const ByteView& file, bool checkStrictly)
      : bytes(file), strict(checkStrictly) {}

  void Read(ImageTable& table);

 private:
  // elf.cpp: the structures the loader maps and reads.
  void ReadHeader();
  void CheckLoad(const Segment& segment, std::uint64_t align) const;
  void ReadSegments();
  const Segment* LoadAt(std::uint64_t address, std::uint64_t size,
                        bool fromFile) const;
  std::uint64_t FileOffset(std::uint64_t address, std::uint64_t size,
                           const char* what) const;
  bool Executable(std::uint64_t address) const;
  void ReadDynamic();
  std::uint64_t Range(Tag address, Tag size, const char* what) const;
  void CheckDynamic();
  void CheckDynamicStrictly() const;
  void ReadSections();
  std::string NameAt(const Section& table, std::uint64_t offset) const;
  std::string SectionNameAt(std::uint64_t address) const;

  // elf_checks.cpp: what the loader walks while it loads.
  void CheckRelocations(std::uint64_t at, std::uint64_t size,
                        const char* what) const;
  void CheckVersionNeeds() const;

  // elf_symbols.cpp: the table's symbol and makeInstance.
  std::uint64_t FindTableSymbol(ImageTable& table) const;
  std::uint64_t LookUpGnu(const std::string& name) const;
  std::uint64_t LookUpSysv(const std::string& name) const;
  bool SymbolIs(std::uint64_t index, const std::string& name) const;
  void ResolveMakeInstance(ImageTable& table, std::uint64_t slot) const;
  std::uint64_t SymbolValue(std::uint64_t index) const;
  void Place(ImageTable& table, std::uint64_t target) const;
  std::string FunctionName(std::uint64_t address) const;

  static constexpr std::uint64_t kNoSymbol = ~std::uint64_t{0};
  // Symbol indexes are 32-bit in a relocation's info.
  static constexpr std::uint64_t kHighestSymbol = 0xFFFFFFFF;

  const ByteView& bytes;
  const bool strict;
  const Machine* machine = nullptr;
  // In address order, as the loader requires them.
  std::vector<Segment> loads;
  Segment dynamic;
  std::uint64_t tags[kTags] = {};
  bool present[kTags] = {};
  std::vector<std::uint64_t> libraryNames;
  std::uint64_t gnuHash = 0;
  bool hasGnuHash = false;
  std::uint64_t verneed = 0;
  std::uint64_t verneedCount = 0;
  bool hasVerneed = false;
  // File offsets of what the dynamic segment names.
  std::uint64_t strings = 0;
  std::uint64_t stringsEnd = 0;
  std::uint64_t symbols = 0;
  std::uint64_t relocations = 0;
  std::vector<Section> sections;
  std::size_t sectionNames = 0;
};

}  // namespace elf
}  // namespace image
}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_IMAGE_ELF_H_
