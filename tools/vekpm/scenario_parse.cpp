// SPDX-License-Identifier: Apache-2.0
// Reading a scenario: every line is checked before anything runs, so a
// script with a mistake on line 20 does not half-run.
#include <cctype>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vekpm/render.h"
#include "vekpm/scenario.h"

namespace vekpm {

namespace {

// Turns the text of a scenario into a list of commands without running any of them, and throws
// ScriptError with the line number at the first mistake. ParseScript cuts a line into words, finds
// the command's row in kSyntax, and hands the words to a Line, a cursor from which the switch
// takes them left to right into a Command. The row also supplies the usage text of the errors.
// Lines are not independent: the providers declared so far and the last call are carried along, so
// attach and expect depend on what stands above them.
struct Syntax {
  const char* command;
  Op op;
  const char* arguments;
};

// One row for each command word; ParseScript searches it by the first word and lists it in this
// order when the word is unknown. All forms of expect share the kExpectStatus row, and the parser
// replaces that op once it has read what is to be checked.
const Syntax kSyntax[] = {
    {"obtain", Op::kObtain, "VIEW|null client|provider|system|CODE"},
    {"lookup", Op::kLookup,
     "VIEW client|provider|system|addref|CODE [as NAME]"},
    {"addref", Op::kAddRef, "VIEW"},
    {"release", Op::kRelease, "VIEW"},
    {"provider", Op::kProvider,
     "NAME [reports N|told] [status S] [throws none|change|query|both] "
     "[calls [get] VIEW CLIENT|calls set VIEW CLIENT STATE|none]"},
    {"attach", Op::kAttach, "VIEW KEYHIGH KEYLOW PROVIDER|null"},
    {"detach", Op::kDetach, "VIEW KEYHIGH KEYLOW"},
    {"register", Op::kRegister,
     "VIEW KEYHIGH KEYLOW [STATE] [reserved R1 R2] [as NAME|into null]"},
    {"set", Op::kSet, "VIEW CLIENT STATE"},
    {"clear", Op::kClear, "VIEW CLIENT"},
    {"get", Op::kGet, "VIEW CLIENT [into null]"},
    {"system", Op::kSystem, "VIEW STATE"},
    {"overall", Op::kOverall, "VIEW"},
    {"note", Op::kNote, "TEXT"},
    {"expect", Op::kExpectStatus,
     "status S | state N | id N | told PROVIDER [N...] | queried PROVIDER N "
     "| threw [KIND] | instance null|nonnull|VIEW | count N"},
};

// The KIND words that expect threw accepts, matched letter for letter. The error message in
// ParseScript spells out the same list, so a new kind has to go into both.
const char* const kThrownKinds[] = {"provider-failure", "system_error",
                                    "bad_alloc",        "overflow_error",
                                    "exception",        "unknown"};

// Decides which commands count as "the last call" for a later expect. Declaring a provider, a note
// and the expects themselves are not calls, so they may stand between a call and the check of its
// result.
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

// Writes value only when it returns true. ParseClient relies on this: it passes the client's id
// directly and goes on to read the word as a name after a false.
bool ParseNumber(const std::string& word, std::int32_t& value) {
  if (word.empty()) {
    return false;
  }
  // A sign and the 0x prefix do not combine: "-0x10" takes the decimal path below and fails at the
  // x. A bare "0x" is too short for this branch and fails there as well.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    // Leading zeros are allowed; at most 32 bits after them.
    std::size_t digits = 2;
    // Stops before the final digit, so "0x0" still has one digit to read. "0x000000001" is
    // accepted because one digit remains after its zeros.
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
      // Shifts the earlier digits up by four bits and adds the new one: 0xfF gives 15, then 15 *
      // 16 + 15 = 255. The letter arithmetic needs the tolower above.
      bits = bits << 4 |
             static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    // Hexadecimal numbers give the 32 bits as they are: 0xFFFFFFFF is -1.
    value = static_cast<std::int32_t>(bits);
    return true;
  }
  // start moves past the leading zeros while sign keeps the place just after the sign, which is
  // what shows below that a word is nothing but a sign.
  std::size_t start = word[0] == '-' || word[0] == '+' ? 1 : 0;
  const std::size_t sign = start;
  while (start + 1 < word.size() && word[start] == '0') {
    ++start;
  }
  // The largest 32-bit magnitudes have ten digits, so a longer number is out of range anyway. The
  // limit also keeps the sum below from overflowing its 64 bits, whatever the length of the word.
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
  // Checked after the sign is applied because the range is not symmetric: -2147483648 passes and
  // 2147483648 does not.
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

// Requiring a letter first keeps names apart from numbers, which lets ParseClient accept either in
// one place. null and as are refused because the grammar uses them where a name may stand; other
// keywords, such as into or told, are still valid names.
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

// The words of one line, taken from the left with what each must be.
class Line {
 public:
  Line(int lineNumber, const Syntax& lineSyntax,
       std::vector<std::string> lineWords)
      : number(lineNumber), syntax(lineSyntax), words(std::move(lineWords)) {}

  // Adds the command's whole usage to the problem. Since it never returns, the parse functions can
  // end in a call to it without a return value.
  [[noreturn]] void Fail(const std::string& problem) const {
    throw ScriptError(number, problem + "; expected: " + syntax.command + " " +
                                  syntax.arguments);
  }

  bool More() const { return next < words.size(); }
  // Needs a word to be left, as it does not check; callers test More() first.
  const std::string& Peek() const { return words[next]; }

  // The reference points into words, which does not change after construction, so it stays valid
  // as long as the Line does, also across further calls to Take.
  const std::string& Take(const char* what) {
    if (!More()) {
      Fail(std::string("missing ") + what);
    }
    return words[next++];
  }

  std::string Name(const char* what) {
    const std::string& word = Take(what);
    if (!IsName(word)) {
      Fail(Quote(word) + " is not a name for " + what +
           " (a letter, then letters, digits, _ or -)");
    }
    return word;
  }

  std::int32_t Number(const char* what) {
    const std::string& word = Take(what);
    std::int32_t value = 0;
    if (!ParseNumber(word, value)) {
      Fail(Quote(word) + " is not a 32-bit integer for " + what);
    }
    return value;
  }

  // Tries a number first, so a status without a name here can still be written. The STATUS_ prefix
  // is optional: STATUS_NOT_FOUND and NOT_FOUND give the same value.
  Status StatusValue() {
    std::string word = Take("status S");
    std::int32_t value = 0;
    if (ParseNumber(word, value)) {
      return value;
    }
    if (word.compare(0, 7, "STATUS_") == 0) {
      word.erase(0, 7);
    }
    if (word == "OK") return STATUS_OK;
    if (word == "INVALID_ARGUMENT") return STATUS_INVALID_ARGUMENT;
    if (word == "NOT_FOUND") return STATUS_NOT_FOUND;
    if (word == "NO_PROVIDER") return STATUS_NO_PROVIDER;
    Fail(Quote(word) +
         " is not a status (OK, INVALID_ARGUMENT, NOT_FOUND, NO_PROVIDER or "
         "a number)");
  }

  // For note, whose text is free: it marks the words as used so that End does not reject them.
  void TakeRest() { next = words.size(); }

  // Rejects words left over once a command has taken what it understands, so that extra arguments
  // are reported instead of ignored.
  void End() const {
    if (More()) {
      Fail("unexpected " + Quote(words[next]));
    }
  }

 private:
  int number;
  const Syntax& syntax;
  std::vector<std::string> words;
  // Index of the next word to take; words[0] is the command itself, hence the start at 1.
  std::size_t next = 1;
};

// The order of the attempts matters. A four-character word that reads as a number is a number:
// "1234" is 1234 and "0x1F" is 31, and neither becomes a character code.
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

// Fills either id or name. Only the spelling of a name is checked here, not whether an earlier
// line bound it.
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

// Strips a comment: '#' at the start of a line or after white space.
std::string WithoutComment(const std::string& raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '#' &&
        (i == 0 || std::isspace(static_cast<unsigned char>(raw[i - 1])))) {
      return raw.substr(0, i);
    }
  }
  return raw;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) {
    return "";
  }
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Reads both words of `into null` and records them in nullOut.
void TakeIntoNull(Line& line, Command& command) {
  line.Take("into");
  const std::string& target = line.Take("null after into");
  if (target != "null") {
    line.Fail(Quote(target) + " after into is not null");
  }
  command.nullOut = true;
}

// register's tail: `as NAME` binds the id written; `into null` passes a
// null pointer for it.
void TakeAsOrIntoNull(Line& line, Command& command) {
  // The tail is optional; without it neither name nor nullOut is touched.
  if (!line.More()) {
    return;
  }
  if (line.Peek() == "into") {
    TakeIntoNull(line, command);
    return;
  }
  line.Take("as");
  command.name = line.Name("NAME after as");
}

}  // namespace

Script ParseScript(const std::string& name, const std::string& text) {
  Script script;
  script.name = name;
  std::set<std::string> providers;
  // The last call before the current line, for what an expect can check.
  Op lastCall = Op::kNote;
  // 0 stands for no call yet, which cannot clash with a real line because numbering starts at 1.
  // needCall picks its message by it.
  int lastCallLine = 0;

  // A byte-order mark some editors put before the first line.
  const bool bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  // Left in place, the mark would stick to the first word of the script and make its command
  // unknown.
  std::istringstream lines(bom ? text.substr(3) : text);
  std::string raw;
  int number = 0;
  while (std::getline(lines, raw)) {
    // Counted before blank and comment lines are skipped, so the numbers in messages match those
    // of an editor.
    ++number;
    // The comment goes first, so that the blanks in front of it are trimmed too: "  get v c  #
    // why" becomes "get v c".
    const std::string source = Trim(WithoutComment(raw));
    std::istringstream split(source);
    std::vector<std::string> words;
    for (std::string word; split >> word;) {
      words.push_back(word);
    }
    if (words.empty()) {
      continue;
    }
    const Syntax* syntax = nullptr;
    for (const Syntax& candidate : kSyntax) {
      if (words[0] == candidate.command) {
        syntax = &candidate;
      }
    }
    if (syntax == nullptr) {
      // Built from the same table as the search, so the list cannot miss a command.
      std::string known;
      for (const Syntax& candidate : kSyntax) {
        known += known.empty() ? "" : ", ";
        known += candidate.command;
      }
      throw ScriptError(number, "unknown command " + Quote(words[0]) +
                                    "; expected one of: " + known);
    }

    Command command;
    command.line = number;
    command.op = syntax->op;
    command.source = source;
    Line line(number, *syntax, words);
    switch (syntax->op) {
      case Op::kNote:
        // Takes the text from source, not from the split words, to keep the spacing inside it:
        // "note a  b" prints both blanks. source is trimmed and starts with the command, so
        // dropping four characters removes exactly "note".
        command.text = Trim(source.substr(4));
        line.TakeRest();
        break;
      case Op::kObtain:
        // Has to be tested before Name, which refuses null.
        if (line.More() && line.Peek() == "null") {
          line.Take("null");
          command.nullOut = true;
        } else {
          command.view = line.Name("VIEW");
        }
        command.interfaceId = ParseInterface(line);
        break;
      case Op::kLookup:
        command.view = line.Name("VIEW");
        command.interfaceId = ParseInterface(line);
        if (line.More()) {
          line.Take("as");
          command.name = line.Name("NAME after as");
        }
        break;
      case Op::kRelease:
      case Op::kAddRef:
      case Op::kOverall:
        command.view = line.Name("VIEW");
        break;
      case Op::kProvider:
        command.name = line.Name("NAME");
        // Settings may come in any order. Each one takes its own arguments, which leaves the
        // cursor on the next setting or at the end of the line.
        while (line.More()) {
          const std::string setting = line.Take("a setting");
          if (setting == "reports") {
            // The set flags tell a setting that was written from one that was left out, which a
            // value alone might not show.
            command.setReports = true;
            if (line.More() && line.Peek() == "told") {
              line.Take("told");
              command.reportsTold = true;
            } else {
              command.reports = line.Number("reports N");
            }
          } else if (setting == "status") {
            command.setStatus = true;
            command.status = line.StatusValue();
          } else if (setting == "throws") {
            const std::string& when =
                line.Take("throws none|change|query|both");
            if (when == "none") {
              command.throws = Throws::kNone;
            } else if (when == "change") {
              command.throws = Throws::kChange;
            } else if (when == "query") {
              command.throws = Throws::kQuery;
            } else if (when == "both") {
              command.throws = Throws::kBoth;
            } else {
              line.Fail(Quote(when) + " is not when a provider throws");
            }
          } else if (setting == "calls") {
            command.setCalls = true;
            // Leaves callsView alone, so setCalls without a view is the form that `calls none`
            // takes.
            if (line.More() && line.Peek() == "none") {
              line.Take("none");
            } else {
              // get and set right after calls are read as keywords although both are valid names.
              // A view called get therefore needs the long form, `calls get get CLIENT`.
              if (line.More() &&
                  (line.Peek() == "get" || line.Peek() == "set")) {
                command.callsSet = line.Take("get|set") == "set";
              }
              command.callsView = line.Name("calls VIEW");
              command.callsClient = ParseClient(line);
              if (command.callsSet) {
                command.callsState = line.Number("calls set STATE");
              }
            }
          } else {
            line.Fail(Quote(setting) + " is not a provider setting");
          }
        }
        // Remembered for the later attach and expect lines. Naming the same provider again changes
        // nothing in the set, so a script may repeat the command to alter a provider.
        providers.insert(command.name);
        break;
      case Op::kAttach:
        command.view = line.Name("VIEW");
        command.keyHigh = line.Number("KEYHIGH");
        command.keyLow = line.Number("KEYLOW");
        if (line.More() && line.Peek() == "null") {
          line.Take("null");
        } else {
          command.name = line.Name("PROVIDER");
          // Caught here, a misspelt or later declared provider stops the script before any command
          // has run.
          if (providers.count(command.name) == 0) {
            line.Fail("no provider named '" + command.name +
                      "' on an earlier line (declare it with provider " +
                      command.name + ")");
          }
        }
        break;
      case Op::kDetach:
        command.view = line.Name("VIEW");
        command.keyHigh = line.Number("KEYHIGH");
        command.keyLow = line.Number("KEYLOW");
        break;
      case Op::kRegister:
        command.view = line.Name("VIEW");
        command.keyHigh = line.Number("KEYHIGH");
        command.keyLow = line.Number("KEYLOW");
        // STATE is recognised by what it is not: a word other than these three must be a number. A
        // misspelt keyword is therefore reported as a bad STATE.
        if (line.More() && line.Peek() != "as" && line.Peek() != "into" &&
            line.Peek() != "reserved") {
          // Keeps an explicit STATE of 0 apart from no STATE; the summary below names a different
          // call for each.
          command.hasValue = true;
          command.value = line.Number("STATE");
        }
        if (line.More() && line.Peek() == "reserved") {
          line.Take("reserved");
          command.reserved1 = line.Number("R1");
          command.reserved2 = line.Number("R2");
        }
        TakeAsOrIntoNull(line, command);
        break;
      case Op::kSet:
        command.view = line.Name("VIEW");
        command.client = ParseClient(line);
        command.value = line.Number("STATE");
        break;
      case Op::kClear:
        command.view = line.Name("VIEW");
        command.client = ParseClient(line);
        break;
      case Op::kGet:
        command.view = line.Name("VIEW");
        command.client = ParseClient(line);
        if (line.More()) {
          TakeIntoNull(line, command);
        }
        break;
      case Op::kSystem:
        command.view = line.Name("VIEW");
        command.value = line.Number("STATE");
        break;
      // Among the ops in kSyntax, just the one for expect gets here. A command added to the table
      // without a case of its own would be parsed as an expect.
      default: {
        const std::string& what = line.Take(
            "status, state, id, told, queried, threw, instance or "
            "count");
        // Stops the script when the last call cannot have the result that is checked, and names
        // the line of that call. The checks of told and queried skip it, as they look at a
        // provider and not at a call's result.
        auto needCall = [&](bool fits, const char* calls) {
          if (!fits) {
            line.Fail("expect " + what + " checks the last call, which must " +
                      "be " + calls +
                      (lastCallLine == 0
                           ? std::string(", but no call came before")
                           : ", but line " + std::to_string(lastCallLine) +
                                 " is not"));
          }
        };
        if (what == "status") {
          command.op = Op::kExpectStatus;
          // These four are calls, but release, overall, lookup and addref have no status to check.
          needCall(IsCall(lastCall) && lastCall != Op::kRelease &&
                       lastCall != Op::kOverall && lastCall != Op::kLookup &&
                       lastCall != Op::kAddRef,
                   "a call that returns a status");
          command.value = line.StatusValue();
        } else if (what == "state") {
          command.op = Op::kExpectState;
          needCall(lastCall == Op::kGet || lastCall == Op::kOverall,
                   "get or overall");
          command.value = line.Number("state N");
        } else if (what == "id") {
          command.op = Op::kExpectId;
          needCall(lastCall == Op::kRegister, "register");
          command.value = line.Number("id N");
        } else if (what == "told" || what == "queried") {
          command.op = what == "told" ? Op::kExpectTold : Op::kExpectQueried;
          command.name = line.Name("PROVIDER");
          if (providers.count(command.name) == 0) {
            line.Fail("no provider named '" + command.name +
                      "' on an earlier line");
          }
          if (command.op == Op::kExpectTold) {
            // The list may be empty: `expect told PROVIDER` alone leaves states without an entry.
            while (line.More()) {
              command.states.push_back(line.Number("a told state"));
            }
          } else {
            command.value = line.Number("queried PROVIDER N");
          }
        } else if (what == "instance") {
          command.op = Op::kExpectInstance;
          needCall(lastCall == Op::kLookup || lastCall == Op::kObtain,
                   "lookup or obtain");
          command.name = line.Take("null, nonnull or VIEW");
          // null needs its own test because IsName refuses it. The three forms share the name
          // field as plain text.
          if (command.name != "null" && command.name != "nonnull" &&
              !IsName(command.name)) {
            line.Fail(Quote(command.name) +
                      " is neither null, nonnull nor a view name");
          }
        } else if (what == "count") {
          command.op = Op::kExpectCount;
          needCall(lastCall == Op::kAddRef, "addref");
          command.value = line.Number("count N");
        } else if (what == "threw") {
          command.op = Op::kExpectThrew;
          needCall(IsCall(lastCall), "a call");
          // KIND is optional; without it name is left unset.
          if (line.More()) {
            command.name = line.Take("KIND");
            bool known = false;
            for (const char* kind : kThrownKinds) {
              known = known || command.name == kind;
            }
            if (!known) {
              line.Fail(Quote(command.name) +
                        " is not an exception kind (provider-failure, "
                        "system_error, bad_alloc, overflow_error, exception, "
                        "unknown)");
            }
          }
        } else {
          line.Fail(Quote(what) + " is nothing expect can check");
        }
        break;
      }
    }
    line.End();
    if (IsCall(command.op)) {
      lastCall = command.op;
      lastCallLine = number;
    }
    script.commands.push_back(std::move(command));
  }
  return script;
}

bool ParseScriptNumber(const std::string& word, std::int32_t& value) {
  return ParseNumber(word, value);
}

// Help text kept by hand apart from kSyntax, so a change to a command's arguments has to be made
// in both.
const char* ScenarioSummary() {
  return "Scenario language (one command a line, # starts a comment):\n"
         "  obtain VIEW client|provider|system|CODE   MakeInstance\n"
         "  release VIEW                              Release\n"
         "  provider NAME [reports N|told] [status S] [throws "
         "none|change|query|both]\n"
         "                [calls [get] VIEW CLIENT|calls set VIEW CLIENT "
         "STATE|none]\n"
         "                                            declare or change a "
         "provider\n"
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
