// SPDX-License-Identifier: Apache-2.0
// The descriptor table as vekpm describe shows it: every field decoded next
// to the value it must hold, with a verdict per field.
#ifndef VEK_TOOLS_VEKPM_IMAGE_TABLE_H_
#define VEK_TOOLS_VEKPM_IMAGE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vekpm {

constexpr std::size_t kTableSize = 632;

struct FieldCheck {
  std::size_t offset;
  std::string field;
  std::string holds;
  std::string mustHold;
  bool ok;
};

// What the table's bytes alone cannot say.
struct TableFacts {
  // The vendor code this table must carry.
  std::uint32_t vendorCode = 0;
  // makeInstance as resolved from the library file: null, or where in the
  // library's executable code it points ("+0x1a2b0 in .text").
  bool makeInstanceNull = true;
  std::string makeInstanceWhere;
};

// Decodes the 632 bytes of a table, one entry per field; the name and the
// zeros after it are two entries.
std::vector<FieldCheck> CheckTable(const unsigned char* bytes,
                                   const TableFacts& facts);

// The four-character code of `value`, first character in the lowest byte,
// with any byte that is not printable shown as \xNN.
std::string FourCharacterCode(std::uint32_t value);

// 0x-prefixed, upper-case, `digits` wide.
std::string Hex(std::uint64_t value, int digits);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_IMAGE_TABLE_H_
