// SPDX-License-Identifier: Apache-2.0
// Two of the checks describe --strict adds on ELF, on what the loader
// walks before the dynamic array: the loaded segments, and the chain of
// needed versions. Each walk is bounded by the bytes it covers.
#include <cstdint>
#include <string>
#include <vector>

#include "vekpm/image/view.h"

namespace vekpm::image {

namespace {

// User space ends here on every 64-bit platform vekpm reads for.
constexpr std::uint64_t kHighestAddress = std::uint64_t{1} << 47;

}  // namespace

void CheckLoad(const ByteView& bytes, const std::vector<Region>& before,
               const Region& segment, std::uint64_t align) {
  const std::string where =
      Say("a loaded segment at ", HexText(segment.address));
  bytes.Need(segment.offset, segment.fileSize, "a loaded segment");
  Require(align >= kPage && (align & (align - 1)) == 0 &&
              (segment.address - segment.offset) % align == 0,
          "malformed: ", where, " is not aligned to a page as its file ",
          "offset ", HexText(segment.offset), " is");
  Require(segment.fileSize <= segment.memorySize &&
              segment.address <= kHighestAddress &&
              segment.memorySize <= kHighestAddress - segment.address,
          "malformed: ", where, " (", segment.memorySize, " bytes, ",
          segment.fileSize, " from the file) does not fit the address space");
  Require(before.empty() || segment.address >= before.back().address +
                                                   before.back().memorySize,
          "malformed: ", where,
          " overlaps or comes before the segment it follows");
}

void CheckVersionNeeds(const ByteView& bytes, const Layout& loads,
                       std::uint64_t address, std::uint64_t count,
                       std::uint64_t stringsSize) {
  // Each entry is at least 16 bytes: more steps than that would loop.
  std::uint64_t budget = bytes.Size() / 16 + 1;
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* what = "a needed version";
    const Fields need = bytes.At(loads.FileOffset(address, 16, what), 16, what);
    Require(need.U16(0) == 1 && need.U32(4) < stringsSize,
            "malformed: a needed version at ", HexText(address),
            " is of version ", need.U16(0), " or names no file");
    std::uint64_t name = address + need.U32(8);
    for (std::uint16_t j = 0; j < need.U16(2); ++j) {
      what = "a needed version name";
      const Fields aux = bytes.At(loads.FileOffset(name, 16, what), 16, what);
      Require(aux.U32(8) < stringsSize && --budget != 0,
              "malformed: a needed version name at ", HexText(name),
              " lies past the dynamic string table, or the chain loops");
      name += aux.U32(12);
    }
    Require(--budget != 0 && (need.U32(12) != 0 || i + 1 == count),
            "malformed: the chain of needed versions ends early or loops");
    address += need.U32(12);
  }
}

}  // namespace vekpm::image
