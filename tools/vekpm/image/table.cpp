// SPDX-License-Identifier: Apache-2.0
#include "vekpm/image/table.h"

#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "vek/interfaces.h"
#include "vek/session_service.h"
#include "vekpm/image/view.h"

namespace vekpm {

namespace {

using VEKSessionService::DLLExportTable;

static_assert(sizeof(DLLExportTable) == kTableSize, "the table is 632 bytes");

// Whether a character stands for itself between quotes.
bool Plain(unsigned c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A 32-bit word that reads best as a number, or as a number and its code.
std::string Word(std::uint32_t value, bool showCode) {
  return (value < 0x10000 ? std::to_string(value) : Hex(value, 8)) +
         (showCode ? " " + Quoted(FourCharacterCode(value)) : "");
}

// The name up to its terminator (or the end of the table), then the rest,
// which must be all zero.
void CheckFriendlyName(const image::Fields& table,
                       std::vector<FieldCheck>& checks) {
  std::size_t rest = offsetof(DLLExportTable, friendlyName);
  std::string name;
  bool terminated = false;
  for (; rest < kTableSize && !terminated; rest += 2) {
    const std::uint16_t unit = table.U16(rest);
    terminated = unit == 0;
    name += terminated    ? ""
            : Plain(unit) ? std::string(1, static_cast<char>(unit))
                          : "\\u" + Hex(unit, 4).substr(2);
  }
  checks.push_back({offsetof(DLLExportTable, friendlyName), "friendlyName",
                    Quoted(name) + (terminated ? " (UTF-16LE)" : ", no end"),
                    "\"Power Manager\" (UTF-16LE)",
                    terminated && name == "Power Manager"});
  std::size_t nonZero = 0;
  for (std::size_t offset = rest; offset < kTableSize; ++offset) {
    nonZero += table.data[offset] != 0 ? 1 : 0;
  }
  const std::string restSize = std::to_string(kTableSize - rest);
  checks.push_back(
      {rest, "friendlyName (rest)",
       nonZero == 0
           ? restSize + " zero bytes"
           : std::to_string(nonZero) + " of " + restSize + " bytes not zero",
       "zeros to the end (byte " + std::to_string(kTableSize) + ")",
       nonZero == 0});
}

}  // namespace

std::string Hex(std::uint64_t value, int digits) {
  std::ostringstream text;
  text << "0x" << std::uppercase << std::hex << std::setfill('0')
       << std::setw(digits) << value;
  return text.str();
}

std::string FourCharacterCode(std::uint32_t value) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const unsigned byte = (value >> (8 * i)) & 0xFF;
    text += Plain(byte) ? std::string(1, static_cast<char>(byte))
                        : "\\x" + Hex(byte, 2).substr(2);
  }
  return text;
}

std::vector<FieldCheck> CheckTable(const unsigned char* bytes,
                                   const TableFacts& facts) {
  const image::Fields table{bytes, kTableSize};
  const std::uint64_t head = table.U64(offsetof(DLLExportTable, reservedHead));
  // The slot's bytes in the file are not the address: the relocation that
  // fills it at load time says where it points.
  std::vector<FieldCheck> checks = {
      {offsetof(DLLExportTable, reservedHead), "reservedHead",
       head < 0x10000 ? std::to_string(head) : Hex(head, 16), "0", head == 0},
      {offsetof(DLLExportTable, makeInstance), "makeInstance",
       facts.makeInstanceNull ? "null" : facts.makeInstanceWhere,
       "the creation entry, in executable code", !facts.makeInstanceNull}};
  const std::size_t ids = offsetof(DLLExportTable, interfaceIds);
  const struct {
    std::size_t offset;
    const char* field;
    std::uint32_t must;
    bool showCode;
  } words[] = {
      {offsetof(DLLExportTable, tableTag), "tableTag", 0x02454C44, true},
      {offsetof(DLLExportTable, hostWord1), "hostWord1", 0x80000000, false},
      {offsetof(DLLExportTable, hostWord2), "hostWord2", 3, false},
      {offsetof(DLLExportTable, hostWord3), "hostWord3", 0, false},
      {offsetof(DLLExportTable, moduleCode), "moduleCode", 0x47474D50, true},
      {offsetof(DLLExportTable, hostWord4), "hostWord4", 1, false},
      {offsetof(DLLExportTable, hostWord5), "hostWord5", 0, false},
      {offsetof(DLLExportTable, hostWord6), "hostWord6", 201, false},
      {offsetof(DLLExportTable, vendorCode), "vendorCode", facts.vendorCode,
       true},
      {ids, "interfaceIds[0]", INTERFACE_CLIENT, true},
      {ids + 4, "interfaceIds[1]", INTERFACE_PROVIDER, true},
      {ids + 8, "interfaceIds[2]", INTERFACE_POWER_STATE, true},
      {ids + 12, "interfaceIds[3]", 0, false},
  };
  for (const auto& word : words) {
    const std::uint32_t value = table.U32(word.offset);
    checks.push_back({word.offset, word.field, Word(value, word.showCode),
                      Word(word.must, word.showCode), value == word.must});
  }
  CheckFriendlyName(table, checks);
  return checks;
}

}  // namespace vekpm
