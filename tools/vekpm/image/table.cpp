// SPDX-License-Identifier: Apache-2.0
#include "vekpm/image/table.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace vekpm {

namespace {

using VEKSessionService::DLLExportTable;

static_assert(sizeof(DLLExportTable) == kTableSize, "the table is 632 bytes");

// The table is little-endian whatever the host; read it byte by byte.
std::uint64_t ReadLittleEndian(const unsigned char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i > 0; --i) {
    value = value << 8 | bytes[i - 1];
  }
  return value;
}

std::uint32_t Read32(const unsigned char* table, std::size_t offset) {
  return static_cast<std::uint32_t>(ReadLittleEndian(table + offset, 4));
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A 32-bit word that reads best as a number, or as a number and its code.
std::string Word(std::uint32_t value, bool showCode) {
  std::string text = value < 0x10000 ? std::to_string(value) : Hex(value, 8);
  if (showCode) {
    text += " " + Quoted(FourCharacterCode(value));
  }
  return text;
}

constexpr char16_t kFriendlyName[] = u"Power Manager";
constexpr std::size_t kFriendlyNameUnits =
    sizeof(kFriendlyName) / sizeof(kFriendlyName[0]);  // with the terminator

}  // namespace

std::string Hex(std::uint64_t value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0 && value != 0; --i) {
    text[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return "0x" + text;
}

std::string FourCharacterCode(std::uint32_t value) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const unsigned byte = (value >> (8 * i)) & 0xFF;
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      text += static_cast<char>(byte);
    } else {
      text += "\\x" + Hex(byte, 2).substr(2);
    }
  }
  return text;
}

namespace {

// The name up to its terminator (or the end of the table), then the rest,
// which must be all zero.
void CheckFriendlyName(const unsigned char* table,
                       std::vector<FieldCheck>& checks) {
  const std::size_t nameOffset = offsetof(DLLExportTable, friendlyName);
  std::string name;
  bool nameIsText = true;
  std::size_t units = 0;
  const std::size_t maxUnits = (kTableSize - nameOffset) / 2;
  bool terminated = false;
  for (; units < maxUnits; ++units) {
    const auto unit = static_cast<std::uint32_t>(
        ReadLittleEndian(table + nameOffset + 2 * units, 2));
    if (unit == 0) {
      terminated = true;
      break;
    }
    if (unit >= 0x20 && unit < 0x7F && unit != '"' && unit != '\\') {
      name += static_cast<char>(unit);
    } else {
      name += "\\u" + Hex(unit, 4).substr(2);
      nameIsText = false;
    }
  }
  bool nameOk = terminated && units + 1 == kFriendlyNameUnits && nameIsText;
  for (std::size_t i = 0; nameOk && i < units; ++i) {
    nameOk = static_cast<char16_t>(ReadLittleEndian(table + nameOffset + 2 * i,
                                                    2)) == kFriendlyName[i];
  }
  checks.push_back({nameOffset, "friendlyName",
                    Quoted(name) + (terminated ? " (UTF-16LE)" : ", no end"),
                    "\"Power Manager\" (UTF-16LE)", nameOk});

  const std::size_t restOffset =
      nameOffset + 2 * (terminated ? units + 1 : units);
  std::size_t nonZero = 0;
  for (std::size_t offset = restOffset; offset < kTableSize; ++offset) {
    nonZero += table[offset] != 0 ? 1 : 0;
  }
  const std::size_t restSize = kTableSize - restOffset;
  checks.push_back(
      {restOffset, "friendlyName (rest)",
       nonZero == 0 ? std::to_string(restSize) + " zero bytes"
                    : std::to_string(nonZero) + " of " +
                          std::to_string(restSize) + " bytes not zero",
       "zeros to the end (byte " + std::to_string(kTableSize) + ")",
       nonZero == 0});
}

}  // namespace

std::vector<FieldCheck> CheckTable(const unsigned char* table,
                                   const TableFacts& facts) {
  std::vector<FieldCheck> checks;
  auto word = [&](std::size_t offset, const char* field, std::uint32_t must,
                  bool showCode) {
    const std::uint32_t value = Read32(table, offset);
    checks.push_back({offset, field, Word(value, showCode),
                      Word(must, showCode), value == must});
  };

  const std::uint64_t head =
      ReadLittleEndian(table + offsetof(DLLExportTable, reservedHead), 8);
  checks.push_back({offsetof(DLLExportTable, reservedHead), "reservedHead",
                    head < 0x10000 ? std::to_string(head) : Hex(head, 16), "0",
                    head == 0});

  // The slot's bytes in the file are not the address: the relocation that
  // fills it at load time says where it points.
  checks.push_back({offsetof(DLLExportTable, makeInstance), "makeInstance",
                    facts.makeInstanceNull ? "null" : facts.makeInstanceWhere,
                    "the creation entry, in executable code",
                    !facts.makeInstanceNull});

  word(offsetof(DLLExportTable, tableTag), "tableTag", 0x02454C44, true);
  word(offsetof(DLLExportTable, hostWord1), "hostWord1", 0x80000000, false);
  word(offsetof(DLLExportTable, hostWord2), "hostWord2", 3, false);
  word(offsetof(DLLExportTable, hostWord3), "hostWord3", 0, false);
  word(offsetof(DLLExportTable, moduleCode), "moduleCode", 0x47474D50, true);
  word(offsetof(DLLExportTable, hostWord4), "hostWord4", 1, false);
  word(offsetof(DLLExportTable, hostWord5), "hostWord5", 0, false);
  word(offsetof(DLLExportTable, hostWord6), "hostWord6", 201, false);
  word(offsetof(DLLExportTable, vendorCode), "vendorCode", facts.vendorCode,
       true);

  const InterfaceId served[4] = {INTERFACE_CLIENT, INTERFACE_PROVIDER,
                                 INTERFACE_POWER_STATE, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string field = "interfaceIds[" + std::to_string(i) + "]";
    word(offsetof(DLLExportTable, interfaceIds) + 4 * i, field.c_str(),
         served[i], served[i] != 0);
  }

  CheckFriendlyName(table, checks);
  return checks;
}

}  // namespace vekpm
