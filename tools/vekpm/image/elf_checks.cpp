// SPDX-License-Identifier: Apache-2.0
// What the loader walks while it maps an ELF library, checked before any
// loader sees it: every relocation writes inside a writable loaded segment,
// is of a type the loader applies and names a symbol it can read; the
// versions the library needs are a chain of entries it can follow. Each walk
// is bounded by the bytes it covers.
#include <cstdint>
#include <string>

#include "vekpm/image/elf.h"

namespace vekpm {
namespace image {
namespace elf {

namespace {

constexpr std::uint32_t kSegmentWrite = 0x2;

}  // namespace

void Reader::CheckRelocations(std::uint64_t at, std::uint64_t size,
                              const char* what) const {
  for (std::uint64_t entry = at; entry + 24 <= at + size; entry += 24) {
    const std::uint64_t offset = bytes.U64(entry, "r_offset");
    const std::uint64_t info = bytes.U64(entry + 8, "r_info");
    const auto type = static_cast<std::uint32_t>(info & 0xFFFFFFFF);
    const std::uint64_t symbol = info >> 32;
    const std::string name = machine->TypeName(type);
    if (name == std::to_string(type)) {
      Fail(std::string("malformed: ") + what + " of type " + name + " at " +
           HexText(entry) + " is one the " + machine->name +
           " loader does not apply");
    }
    if (type == 0) {
      continue;
    }
    const Segment* target = LoadAt(offset, 8, false);
    if (target == nullptr || (target->flags & kSegmentWrite) == 0) {
      Fail(std::string("malformed: ") + what + " (" + name + ") at " +
           HexText(entry) + " writes to " + HexText(offset) +
           ", outside every writable loaded segment");
    }
    if (symbol == 0) {
      continue;
    }
    const Segment* entryIn = LoadAt(tags[kSymtab] + 24 * symbol, 24, true);
    if (symbol > kHighestSymbol || entryIn == nullptr ||
        bytes.U32(FileOffset(tags[kSymtab] + 24 * symbol, 24, "a symbol"),
                  "st_name") >= tags[kStrSize]) {
      Fail(std::string("malformed: ") + what + " (" + name + ") at " +
           HexText(entry) + " names symbol " + std::to_string(symbol) +
           ", which the symbol tables do not hold");
    }
  }
}

// The loader follows the chain of needed versions, and each entry's chain
// of names, from DT_VERNEED.
void Reader::CheckVersionNeeds() const {
  if (!hasVerneed) {
    return;
  }
  std::uint64_t address = verneed;
  // Each entry is at least 16 bytes: more steps than that would loop.
  std::uint64_t budget = bytes.Size() / 16 + 1;
  for (std::uint64_t i = 0; i < verneedCount; ++i) {
    const std::uint64_t at = FileOffset(address, 16, "a needed version");
    const std::uint16_t version = bytes.U16(at, "vn_version");
    const std::uint16_t count = bytes.U16(at + 2, "vn_cnt");
    const std::uint32_t file = bytes.U32(at + 4, "vn_file");
    if (version != 1 || file >= tags[kStrSize]) {
      Fail("malformed: a needed version at " + HexText(address) +
           " is of version " + std::to_string(version) + " or names no file");
    }
    std::uint64_t name = address + bytes.U32(at + 8, "vn_aux");
    for (std::uint16_t j = 0; j < count; ++j) {
      const std::uint64_t aux = FileOffset(name, 16, "a needed version name");
      if (bytes.U32(aux + 8, "vna_name") >= tags[kStrSize] || --budget == 0) {
        Fail("malformed: a needed version name at " + HexText(name) +
             " lies past the dynamic string table, or the chain loops");
      }
      name += bytes.U32(aux + 12, "vna_next");
    }
    const std::uint32_t next = bytes.U32(at + 12, "vn_next");
    if (--budget == 0 || (next == 0 && i + 1 < verneedCount)) {
      Fail("malformed: the chain of needed versions ends early or loops");
    }
    address += next;
  }
}

}  // namespace elf
}  // namespace image
}  // namespace vekpm
