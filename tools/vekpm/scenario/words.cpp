// SPDX-License-Identifier: Apache-2.0
// The words of the scenario language: numbers, names, interfaces and
// clients, and the language at a glance for --help.
#include <cctype>
#include <cstdint>
#include <string>

#include "vekpm/render/render.h"
#include "vekpm/scenario/line.h"

namespace vekpm {
namespace parse {

bool IsCall(Op op) {
  switch (op) {
    case Op::kObtain:
    case Op::kRelease:
    case Op::kAttach:
    case Op::kDetach:
    case Op::kRegister:
    case Op::kSet:
    case Op::kClear:
    case Op::kGet:
    case Op::kSystem:
    case Op::kOverall:
    case Op::kLookup:
    case Op::kAddRef:
      return true;
    default:
      return false;
  }
}

bool ParseNumber(const std::string& word, std::int32_t& value) {
  if (word.empty()) {
    return false;
  }
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    // Leading zeros are allowed; at most 32 bits after them.
    std::size_t digits = 2;
    while (digits + 1 < word.size() && word[digits] == '0') {
      ++digits;
    }
    if (word.size() - digits > 8) {
      return false;
    }
    std::uint32_t bits = 0;
    for (std::size_t i = digits; i < word.size(); ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(word[i]))) {
        return false;
      }
      const int c = std::tolower(static_cast<unsigned char>(word[i]));
      bits = bits << 4 |
             static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    // Hexadecimal numbers give the 32 bits as they are: 0xFFFFFFFF is -1.
    value = static_cast<std::int32_t>(bits);
    return true;
  }
  std::size_t start = word[0] == '-' || word[0] == '+' ? 1 : 0;
  const std::size_t sign = start;
  while (start + 1 < word.size() && word[start] == '0') {
    ++start;
  }
  if (sign == word.size() || word.size() - start > 10) {
    return false;
  }
  std::int64_t magnitude = 0;
  for (std::size_t i = start; i < word.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(word[i]))) {
      return false;
    }
    magnitude = magnitude * 10 + (word[i] - '0');
  }
  const std::int64_t signedValue = word[0] == '-' ? -magnitude : magnitude;
  if (signedValue < INT32_MIN || signedValue > INT32_MAX) {
    return false;
  }
  value = static_cast<std::int32_t>(signedValue);
  return true;
}

// A word of the script as a message shows it: quoted, escaped and cut.
std::string Quote(const std::string& word) {
  return "'" + Printable(word, 60) + "'";
}

bool IsName(const std::string& word) {
  if (word.empty() || !std::isalpha(static_cast<unsigned char>(word[0]))) {
    return false;
  }
  for (char c : word) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') {
      return false;
    }
  }
  return word != "null" && word != "as";
}

InterfaceId ParseInterface(Line& line) {
  const std::string& word = line.Take("client, provider, system or a code");
  if (word == "client") return INTERFACE_CLIENT;
  if (word == "provider") return INTERFACE_PROVIDER;
  if (word == "system") return INTERFACE_POWER_STATE;
  if (word == "addref") return INTERFACE_ADDREF;
  std::int32_t number = 0;
  if (ParseNumber(word, number)) {
    return static_cast<InterfaceId>(number);
  }
  if (word.size() == 4) {
    return MakeInterfaceId(word[0], word[1], word[2], word[3]);
  }
  line.Fail(Quote(word) +
            " is no interface (client, provider, system, a four-character "
            "code such as PWMT, or a number)");
}

ClientRef ParseClient(Line& line) {
  ClientRef client;
  const std::string& word = line.Take("CLIENT");
  if (ParseNumber(word, client.id)) {
    return client;
  }
  if (!IsName(word)) {
    line.Fail(Quote(word) + " is neither a client name nor a client id");
  }
  client.name = word;
  return client;
}

}  // namespace parse

bool ParseScriptNumber(const std::string& word, std::int32_t& value) {
  return parse::ParseNumber(word, value);
}

const char* ScenarioSummary() {
  return "Scenario language (one command a line, # starts a comment):\n"
         "  obtain VIEW client|provider|system|CODE   MakeInstance\n"
         "  release VIEW                              Release\n"
         "  provider NAME [reports N|told] [status S] [throws "
         "none|change|query|both]\n"
         "                [calls [get] VIEW CLIENT|calls set VIEW CLIENT "
         "STATE|\n"
         "                 calls clear VIEW CLIENT|none]...\n"
         "                                            declare or change a "
         "provider;\n"
         "                                            its calls run in order;\n"
         "                                            `catches` after a call: "
         "it\n"
         "                                            catches what the call "
         "throws\n"
         "  attach VIEW KEYHIGH KEYLOW PROVIDER|null  AttachProvider\n"
         "  detach VIEW KEYHIGH KEYLOW                DetachProvider\n"
         "  register VIEW KEYHIGH KEYLOW [STATE] [reserved R1 R2] [as NAME]\n"
         "                                            RegisterWithState, or "
         "Register without STATE\n"
         "  set VIEW CLIENT STATE                     SetRequest\n"
         "  clear VIEW CLIENT                         ClearRequest\n"
         "  get VIEW CLIENT                           GetDeviceState\n"
         "  system VIEW STATE                         SetSystemState\n"
         "  overall VIEW                              GetOverallState\n"
         "  note TEXT                                 print TEXT in the trace\n"
         "  expect status S | state N | id N          the last call's result\n"
         "  expect told PROVIDER [N...]               states told since the "
         "last check\n"
         "  expect queried PROVIDER N                 QueryState calls since "
         "the last check\n"
         "  expect threw [KIND]                       the last call threw\n"
         "  lookup VIEW CODE [as NAME]                LookupInterface\n"
         "  addref VIEW                               AddRef (a view from "
         "lookup ... addref)\n"
         "  expect instance null|nonnull|VIEW         what lookup or obtain "
         "answered\n"
         "  expect count N                            the count AddRef "
         "returned\n"
         "  obtain null CODE, register ... into null, get VIEW CLIENT into "
         "null\n"
         "                                            pass a null pointer\n";
}

}  // namespace vekpm
