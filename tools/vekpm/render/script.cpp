// SPDX-License-Identifier: Apache-2.0
// The scenario writer: a record turned into a script that makes the same
// calls with the same arguments, in the module's order, with expect lines
// for every result and provider settings that give the same answers.
#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vek/interfaces.h"
#include "vekpm/render/record_render.h"
#include "vekpm/render/render.h"
#include "vekpm/render/words.h"

namespace vekpm {

namespace {

std::string Num(std::int64_t value) { return std::to_string(value); }

// "client#2" -> "client2": a name the script language accepts.
std::string NameOf(const std::string& view) {
  std::string name;
  for (const char c : view) {
    if (c != '#') {
      name += c;
    }
  }
  return name;
}

// A status as an expect line writes it: "NOT_FOUND", or the number.
std::string ExpectedStatus(std::int32_t status) {
  const char* name = StatusName(status);
  return name != nullptr ? std::string(name).substr(7) : Num(status);
}

// The interface word of obtain and lookup for a recorded interface code.
std::string InterfaceWord(const std::string& code) {
  if (code == "PWMC") return "client";
  if (code == "PWMP") return "provider";
  if (code == "PWMG") return "system";
  if (code == "PWMA") return "addref";
  return code.empty() ? "0" : code;
}

// The events nested in `index` at any depth, in record order.
void Nested(const Record& record, std::size_t index,
            std::vector<std::size_t>& into) {
  // Depth first without recursion: a record may nest as deep as it likes.
  std::vector<std::size_t> pending(record.children[index].rbegin(),
                                   record.children[index].rend());
  while (!pending.empty()) {
    const std::size_t child = pending.back();
    pending.pop_back();
    into.push_back(child);
    pending.insert(pending.end(), record.children[child].rbegin(),
                   record.children[child].rend());
  }
}

// What the providers did inside one call: the settings that make a
// scripted provider do the same.
struct ProviderAnswers {
  std::map<std::string, const Event*> answered;  // QueryState results
  std::set<std::string> throwing;                // "name change|query"
  // name -> its calls from one OnStateChanged, in order: "VIEW CLIENT",
  // "set VIEW CLIENT STATE", "clear VIEW CLIENT".
  std::map<std::string, std::vector<std::string>> calling;
  std::map<std::string, std::vector<std::int64_t>> told;
  std::map<std::string, int> queried;
  bool unreplayable = false;
};

class ScriptWriter {
 public:
  ScriptWriter(const Record& source, std::ostream& sink)
      : record(source), out(sink) {}

  void Call(std::size_t index);

 private:
  std::string Client(std::int64_t id) const {
    return bound.count(static_cast<std::int32_t>(id)) != 0 ? "c" + Num(id)
                                                           : Num(id);
  }
  std::string Provider(const std::string& callback) {
    const std::string name = NameOf(callback);
    if (declared.insert(name).second) {
      out << "provider " << name << '\n';
    }
    return name;
  }
  ProviderAnswers Answers(const std::vector<std::size_t>& nested);
  void CalledBack(const std::vector<std::size_t>& nested, std::size_t index,
                  ProviderAnswers& answers,
                  std::map<std::string, std::int64_t>& from);
  // Whether the callback at `index` threw only what a call it made threw.
  bool PassedOn(std::size_t index) const {
    for (const std::size_t child : record.children[index]) {
      const Event* outcome = record.ResultOf(child);
      if (record.events[child].kind == EventKind::kCall && outcome != nullptr &&
          outcome->threw) {
        return true;
      }
    }
    return false;
  }
  void SetUp(const ProviderAnswers& answers);
  void CheckAndReset(const ProviderAnswers& answers,
                     const std::vector<std::string>& expects);
  // The call's own line and the expect lines on its result; false for a
  // call the language cannot make.
  bool Line(const Event& call, const Event* result,
            std::vector<std::string>& expects);
  void Obtain(const Event& call, const Event* result,
              std::vector<std::string>& expects);
  void Lookup(const Event& call, const Event* result,
              std::vector<std::string>& expects);
  void Register(const Event& call, const Event* result,
                std::vector<std::string>& expects);

  const Record& record;
  std::ostream& out;
  std::set<std::int32_t> bound;    // client ids bound to names cN
  std::set<std::string> declared;  // providers declared
  std::set<std::string> views;     // view names bound while the manager
                                   // lives
};

// A call a provider made from its callback: added to that provider's calls.
// The provider makes the same calls on each notification, so those of its
// last notification that made any are the ones replayed.
void ScriptWriter::CalledBack(const std::vector<std::size_t>& nested,
                              std::size_t index, ProviderAnswers& answers,
                              std::map<std::string, std::int64_t>& from) {
  const Event& event = record.events[index];
  const Event* outcome = record.ResultOf(index);
  for (const std::size_t j : nested) {
    if (record.events[j].seq != event.parent) {
      continue;
    }
    const std::string name = NameOf(record.events[j].provider);
    std::vector<std::string>& calls = answers.calling[name];
    if (from.count(name) == 0 || from[name] != record.events[j].seq) {
      calls.clear();
      from[name] = record.events[j].seq;
    }
    const std::string target =
        NameOf(event.view) + " " + Client(Arg(event, "clientId"));
    // A call that threw inside a callback that returned: the provider
    // caught what it threw.
    const Event* callback = record.ResultOf(j);
    const bool caught = outcome != nullptr && outcome->threw &&
                        callback != nullptr && !callback->threw;
    calls.push_back((event.operation == Operation::kSetRequest
                         ? "set " + target + " " + Num(Arg(event, "state"))
                     : event.operation == Operation::kClearRequest
                         ? "clear " + target
                         : target) +
                    (caught ? " catches" : ""));
  }
}

ProviderAnswers ScriptWriter::Answers(const std::vector<std::size_t>& nested) {
  ProviderAnswers answers;
  // Provider -> the callback whose calls answers.calling holds.
  std::map<std::string, std::int64_t> from;
  for (const std::size_t i : nested) {
    const Event& event = record.events[i];
    const Event* outcome = record.ResultOf(i);
    if (event.kind == EventKind::kCallback) {
      const std::string name = Provider(event.provider);
      const bool query = event.operation == Operation::kQueryState;
      if (outcome != nullptr && outcome->threw && !PassedOn(i)) {
        answers.throwing.insert(name + (query ? " query" : " change"));
      }
      if (query && outcome != nullptr && !outcome->threw &&
          answers.answered.count(name) == 0) {
        answers.answered[name] = outcome;
      }
      if (query) {
        ++answers.queried[name];
      } else {
        answers.told[name].push_back(Arg(event, "state"));
      }
    } else if (event.kind == EventKind::kCall && event.depth == 2 &&
               (event.operation == Operation::kGetDeviceState ||
                event.operation == Operation::kSetRequest ||
                event.operation == Operation::kClearRequest)) {
      CalledBack(nested, i, answers, from);
    } else if (event.kind == EventKind::kCall) {
      answers.unreplayable = true;
    }
  }
  return answers;
}

void ScriptWriter::SetUp(const ProviderAnswers& answers) {
  if (answers.unreplayable) {
    out << "# a provider's callback made calls that are not replayed\n";
  }
  for (const auto& answer : answers.answered) {
    out << "provider " << answer.first << " reports "
        << (answer.second->state ? Num(*answer.second->state) : "told")
        << " status " << answer.second->status.value_or(0) << '\n';
  }
  for (const std::string& setting : answers.throwing) {
    const std::size_t space = setting.find(' ');
    out << "provider " << setting.substr(0, space) << " throws "
        << setting.substr(space + 1) << '\n';
  }
  for (const auto& calls : answers.calling) {
    out << "provider " << calls.first;
    for (const std::string& call : calls.second) {
      out << " calls " << call;
    }
    out << '\n';
  }
}

void ScriptWriter::CheckAndReset(const ProviderAnswers& answers,
                                 const std::vector<std::string>& expects) {
  for (const std::string& line : expects) {
    out << line << '\n';
  }
  for (const auto& entry : answers.told) {
    out << "expect told " << entry.first;
    for (const std::int64_t state : entry.second) {
      out << ' ' << state;
    }
    out << '\n';
  }
  for (const auto& entry : answers.queried) {
    out << "expect queried " << entry.first << ' ' << entry.second << '\n';
  }
  for (const auto& answer : answers.answered) {
    out << "provider " << answer.first << " reports told status 0\n";
  }
  for (const std::string& setting : answers.throwing) {
    out << "provider " << setting.substr(0, setting.find(' '))
        << " throws none\n";
  }
  for (const auto& calls : answers.calling) {
    out << "provider " << calls.first << " calls none\n";
  }
}

void ScriptWriter::Call(std::size_t index) {
  const Event& call = record.events[index];
  const Event* result = record.ResultOf(index);
  std::vector<std::size_t> nested;
  Nested(record, index, nested);
  const ProviderAnswers answers = Answers(nested);
  SetUp(answers);
  std::vector<std::string> expects;
  if (!Line(call, result, expects)) {
    out << "# " << CallText(call) << ": not replayed\n";
    return;
  }
  CheckAndReset(answers, expects);
}

void ExpectStatus(const Event* result, std::vector<std::string>& expects) {
  if (result != nullptr && result->threw) {
    expects.push_back("expect threw");
  } else if (result != nullptr && result->status) {
    expects.push_back("expect status " + ExpectedStatus(*result->status));
  }
}

void ScriptWriter::Obtain(const Event& call, const Event* result,
                          std::vector<std::string>& expects) {
  const std::string kind = InterfaceWord(ArgText(call, "interface"));
  if (ArgIsNull(call, "instance")) {
    out << "obtain null " << kind << '\n';
  } else if (result != nullptr && result->instance) {
    const std::string name = NameOf(*result->instance);
    views.insert(name);
    out << "obtain " << name << ' ' << kind << '\n';
  } else {
    out << "obtain refused" << call.seq << ' ' << kind << '\n';
  }
  ExpectStatus(result, expects);
}

void ScriptWriter::Lookup(const Event& call, const Event* result,
                          std::vector<std::string>& expects) {
  out << "lookup " << NameOf(call.view) << ' '
      << InterfaceWord(ArgText(call, "interface"));
  if (result == nullptr || result->threw) {
    out << '\n';
    ExpectStatus(result, expects);
    return;
  }
  if (!result->instance) {
    out << '\n';
    expects.push_back("expect instance null");
    return;
  }
  const std::string name = NameOf(*result->instance);
  if (views.insert(name).second) {
    out << " as " << name;
  }
  out << '\n';
  expects.push_back("expect instance " + name);
}

void ScriptWriter::Register(const Event& call, const Event* result,
                            std::vector<std::string>& expects) {
  out << "register " << NameOf(call.view) << ' ' << Arg(call, "keyHigh") << ' '
      << Arg(call, "keyLow");
  if (call.operation == Operation::kRegisterWithState) {
    out << ' ' << Arg(call, "state");
  }
  const std::int64_t reserved1 = Arg(call, "reserved1");
  const std::int64_t reserved2 = Arg(call, "reserved2");
  if (reserved1 != 0 || reserved2 != 0) {
    out << " reserved " << reserved1 << ' ' << reserved2;
  }
  if (ArgIsNull(call, "clientId")) {
    out << " into null";
  } else if (result != nullptr && result->id) {
    out << " as c" << *result->id;
    bound.insert(*result->id);
    expects.push_back("expect id " + Num(*result->id));
  }
  out << '\n';
  ExpectStatus(result, expects);
}

bool ScriptWriter::Line(const Event& call, const Event* result,
                        std::vector<std::string>& expects) {
  const Operation op = call.operation;
  const std::string view = NameOf(call.view);
  const bool threw = result != nullptr && result->threw;
  if (op == Operation::kMakeInstance) {
    Obtain(call, result, expects);
  } else if (op == Operation::kLookupInterface) {
    Lookup(call, result, expects);
  } else if (op == Operation::kRelease) {
    out << "release " << view << '\n';
    if (result != nullptr && result->destroyed) {
      views.clear();
      bound.clear();
    }
  } else if (op == Operation::kAddRef) {
    out << "addref " << view << '\n';
    if (!threw && result != nullptr && result->count) {
      expects.push_back("expect count " + Num(*result->count));
    }
  } else if (op == Operation::kRegisterWithState ||
             op == Operation::kRegister) {
    Register(call, result, expects);
  } else if (op == Operation::kSetRequest) {
    out << "set " << view << ' ' << Client(Arg(call, "clientId")) << ' '
        << Arg(call, "state") << '\n';
    ExpectStatus(result, expects);
  } else if (op == Operation::kClearRequest) {
    out << "clear " << view << ' ' << Client(Arg(call, "clientId")) << '\n';
    ExpectStatus(result, expects);
  } else if (op == Operation::kGetDeviceState) {
    out << "get " << view << ' ' << Client(Arg(call, "clientId"))
        << (ArgIsNull(call, "state") ? " into null" : "") << '\n';
    ExpectStatus(result, expects);
    if (!threw && result != nullptr && result->state) {
      expects.push_back("expect state " + Num(*result->state));
    }
  } else if (op == Operation::kAttachProvider) {
    const std::string provider = ArgIsNull(call, "callback")
                                     ? "null"
                                     : Provider(ArgText(call, "callback"));
    out << "attach " << view << ' ' << Arg(call, "keyHigh") << ' '
        << Arg(call, "keyLow") << ' ' << provider << '\n';
    ExpectStatus(result, expects);
  } else if (op == Operation::kDetachProvider) {
    out << "detach " << view << ' ' << Arg(call, "keyHigh") << ' '
        << Arg(call, "keyLow") << '\n';
    ExpectStatus(result, expects);
  } else if (op == Operation::kSetSystemState) {
    out << "system " << view << ' ' << Arg(call, "state") << '\n';
    ExpectStatus(result, expects);
  } else if (op == Operation::kGetOverallState) {
    out << "overall " << view << '\n';
    if (threw) {
      expects.push_back("expect threw");
    } else if (result != nullptr && result->state) {
      expects.push_back("expect state " + Num(*result->state));
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

void ScriptFromRecord(const Record& record, const std::string& name,
                      std::ostream& out) {
  out << "# Replays the calls recorded in " << name
      << ", in recorded order, on one thread.\n";
  // The module runs one operation at a time, under its manager lock, and
  // calls providers inside it: a call's first callback places it in the
  // module's order exactly. A call without callbacks keeps its own place.
  std::vector<std::pair<std::int64_t, std::size_t>> calls;
  for (std::size_t i = 0; i < record.events.size(); ++i) {
    const Event& event = record.events[i];
    if (event.kind == EventKind::kCall && event.depth == 0) {
      std::int64_t key = event.seq;
      for (const std::size_t child : record.children[i]) {
        if (record.events[child].kind == EventKind::kCallback) {
          key = record.events[child].seq;
          break;
        }
      }
      calls.emplace_back(key, i);
    } else if (event.kind == EventKind::kLost) {
      calls.emplace_back(event.seq, i);
    }
  }
  std::stable_sort(
      calls.begin(), calls.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  ScriptWriter writer(record, out);
  for (const auto& call : calls) {
    const Event& event = record.events[call.second];
    if (event.kind == EventKind::kLost) {
      // What the layer could not record cannot be replayed.
      out << "# " << LostText(event.lostCount) << " here\n";
    } else {
      writer.Call(call.second);
    }
  }
}

}  // namespace vekpm
