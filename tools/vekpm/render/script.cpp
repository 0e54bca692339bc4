// SPDX-License-Identifier: Apache-2.0
// The scenario writer: a record turned into a script that makes the same
// calls with the same arguments, in the module's order, with expect lines
// for every result and provider settings that give the same answers.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vek/interfaces.h"
#include "vekpm/render/record_render.h"
#include "vekpm/render/render.h"

namespace vekpm {

namespace {

std::string Num(std::int64_t value) { return std::to_string(value); }

// "client#2" -> "client2": a name the script language accepts.
std::string NameOf(std::string view) {
  view.erase(std::remove(view.begin(), view.end(), '#'), view.end());
  return view;
}

// The interface word of obtain and lookup for a recorded interface code.
std::string InterfaceWord(const std::string& code) {
  static const std::map<std::string, std::string> kWords = {
      {"PWMC", "client"},
      {"PWMP", "provider"},
      {"PWMG", "system"},
      {"PWMA", "addref"},
      {"", "0"}};
  const auto word = kWords.find(code);
  return word != kWords.end() ? word->second : code;
}

// A call a provider made from OnStateChanged; `caught`: it threw and the
// callback returned.
struct CalledBack {
  std::string view;
  std::int64_t client;
  Operation op;
  std::int64_t state;
  bool threw = false;
};

// The calls of one provider's last notification that made any: a provider
// makes the same calls on each notification.
struct Calls {
  std::int64_t from = -1;  // the callback's seq
  bool returned = false;   // it returned rather than threw
  std::vector<CalledBack> made;
};

// A call at the host's level and what the providers did inside it: the
// settings that make a scripted provider do the same. Or, with `lost`, the
// trace layer's word that it could not record events there.
struct Top {
  Event call;
  std::optional<Event> result;
  std::string lost;
  // Where it goes in the module's order: its first callback, else itself.
  std::int64_t key = 0;
  bool keyed = false;
  std::vector<std::string> providers;  // met, in order
  std::map<std::string, std::pair<std::optional<std::int32_t>, std::int32_t>>
      answered;  // QueryState's state and status
  std::set<std::pair<std::string, std::string>> throwing;  // name, when
  std::map<std::string, Calls> calling;
  std::map<std::string, std::vector<std::int64_t>> told;
  std::map<std::string, int> queried;
  bool unreplayable = false;
};

// An open call or callback inside a top.
struct Frame {
  std::int64_t seq;
  bool callback;
  Operation op;
  std::string provider;  // a callback's; a called-back call's caller
  bool childThrew = false;
  std::int64_t from = -1;  // a called-back call: its place in Calls
  std::size_t index = 0;
};

struct Thread {
  std::unique_ptr<Top> top;
  std::vector<Frame> frames;  // frames[0] is the top's call
};

// Calls that ended wait at most this many for an earlier call still open,
// so that a call that never returns cannot make memory grow.
constexpr std::size_t kMaxWaiting = 1 << 16;

class ScriptRenderer final : public RecordRenderer {
 public:
  ScriptRenderer(const std::string& name, std::ostream& sink) : out(sink) {
    out << "# Replays the calls recorded in " << name
        << ", in recorded order, on one thread.\n";
  }

  void Add(const Event& event, const Event*) override;
  void Finish() override {
    for (auto& thread : threads) {
      Close(thread.second);
    }
    Flush(true);
  }

 private:
  void Nested(Thread& thread, const Event& event);
  void Ended(Thread& thread, const Event& result);
  void Close(Thread& thread) {
    if (thread.top) {
      places.erase(places.find(thread.top->key));
      ready.emplace(std::make_pair(thread.top->key, count++),
                    std::move(thread.top));
    }
    thread.frames.clear();
  }
  // Writes the tops that ended, in the module's order, while no open call
  // may still come before them.
  void Flush(bool all) {
    const std::int64_t before = all || places.empty()
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : *places.begin();
    while (!ready.empty() && (all || ready.begin()->first.first < before ||
                              ready.size() > kMaxWaiting)) {
      Write(*ready.begin()->second);
      ready.erase(ready.begin());
    }
  }
  void Write(const Top& top);
  void SetUp(const Top& top);
  void CheckAndReset(const Top& top, const std::vector<std::string>& expects);
  bool Line(const Event& call, const Event* result,
            std::vector<std::string>& expects);
  void Register(const Event& call, const Event* result,
                std::vector<std::string>& expects);
  void Lookup(const Event& call, const Event* result,
              std::vector<std::string>& expects);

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

  std::ostream& out;
  std::map<int, Thread> threads;
  std::multiset<std::int64_t> places;  // the keys of the tops still open
  std::map<std::pair<std::int64_t, std::uint64_t>, std::unique_ptr<Top>> ready;
  std::uint64_t count = 0;
  std::set<std::int32_t> bound;    // client ids bound to names cN
  std::set<std::string> declared;  // providers declared
  std::set<std::string> views;     // view names bound while the manager
                                   // lives
};

void ScriptRenderer::Add(const Event& event, const Event*) {
  Thread& thread = threads[event.thread.value_or(0)];
  if (event.kind == EventKind::kLost) {
    auto lost = std::make_unique<Top>();
    lost->lost = LostText(event.lostCount);
    lost->call.seq = event.seq;
    ready.emplace(std::make_pair(event.seq, count++), std::move(lost));
  } else if (event.kind == EventKind::kCall && event.depth == 0) {
    // A thread's next call: one it left open never returned.
    Close(thread);
    thread.top = std::make_unique<Top>();
    thread.top->call = event;
    thread.top->key = event.seq;
    places.insert(event.seq);
    thread.frames.push_back({event.seq, false, event.operation, ""});
  } else if (event.kind == EventKind::kCall ||
             event.kind == EventKind::kCallback) {
    Nested(thread, event);
  } else if (event.kind == EventKind::kResult && event.of) {
    Ended(thread, event);
  }
  Flush(false);
}

void ScriptRenderer::Nested(Thread& thread, const Event& event) {
  std::size_t at = thread.frames.size();
  while (at > 0 && thread.frames[at - 1].seq != event.parent) {
    --at;
  }
  if (at == 0) {
    return;  // in no call of the host's that is open
  }
  Top& top = *thread.top;
  const Frame parent = thread.frames[at - 1];
  Frame frame{event.seq, event.kind == EventKind::kCallback, event.operation,
              NameOf(event.provider)};
  if (frame.callback) {
    if (at == 1 && !top.keyed) {
      places.erase(places.find(top.key));
      places.insert(event.seq);
      top.key = event.seq;
      top.keyed = true;
    }
    top.providers.push_back(event.provider);
    if (event.operation == Operation::kQueryState) {
      ++top.queried[frame.provider];
    } else {
      top.told[frame.provider].push_back(Arg(event, "state"));
    }
  } else if (parent.callback && event.depth == 2 &&
             (event.operation == Operation::kGetDeviceState ||
              event.operation == Operation::kSetRequest ||
              event.operation == Operation::kClearRequest)) {
    Calls& calls = top.calling[parent.provider];
    if (calls.from != parent.seq) {
      calls = Calls{parent.seq, false, {}};
    }
    calls.made.push_back({NameOf(event.view), Arg(event, "clientId"),
                          event.operation, Arg(event, "state")});
    frame.provider = parent.provider;
    frame.from = parent.seq;
    frame.index = calls.made.size() - 1;
  } else {
    top.unreplayable = true;
  }
  thread.frames.push_back(frame);
}

void ScriptRenderer::Ended(Thread& thread, const Event& result) {
  std::size_t at = thread.frames.size();
  while (at > 0 && thread.frames[at - 1].seq != *result.of) {
    --at;
  }
  if (at == 0) {
    return;
  }
  const Frame frame = thread.frames[at - 1];
  thread.frames.resize(at - 1);
  if (at == 1) {
    thread.top->result = result;
    Close(thread);
    return;
  }
  Top& top = *thread.top;
  const bool threw = result.threw.has_value();
  if (threw) {
    thread.frames.back().childThrew = true;
  }
  if (frame.callback) {
    const bool query = frame.op == Operation::kQueryState;
    // One that threw only what a call it made threw passed that on.
    if (threw && !frame.childThrew) {
      top.throwing.emplace(frame.provider, query ? "query" : "change");
    }
    if (query && !threw) {
      top.answered.emplace(
          frame.provider,
          std::make_pair(result.state, result.status.value_or(0)));
    }
  }
  // The calls a callback made: whether it caught what they threw.
  const auto calls = top.calling.find(frame.provider);
  if (calls == top.calling.end()) {
    return;
  }
  if (frame.callback && calls->second.from == frame.seq) {
    calls->second.returned = !threw;
  } else if (!frame.callback && calls->second.from == frame.from &&
             frame.index < calls->second.made.size()) {
    calls->second.made[frame.index].threw = threw;
  }
}

void ScriptRenderer::Write(const Top& top) {
  if (!top.lost.empty()) {
    // What the layer could not record cannot be replayed.
    out << "# " << top.lost << " here\n";
    return;
  }
  for (const std::string& provider : top.providers) {
    Provider(provider);
  }
  SetUp(top);
  std::vector<std::string> expects;
  if (!Line(top.call, top.result ? &*top.result : nullptr, expects)) {
    out << "# " << CallText(top.call) << ": not replayed\n";
    return;
  }
  CheckAndReset(top, expects);
}

void ScriptRenderer::SetUp(const Top& top) {
  if (top.unreplayable) {
    out << "# a provider's callback made calls that are not replayed\n";
  }
  for (const auto& answer : top.answered) {
    out << "provider " << answer.first << " reports "
        << (answer.second.first ? Num(*answer.second.first) : "told")
        << " status " << answer.second.second << '\n';
  }
  for (const auto& setting : top.throwing) {
    out << "provider " << setting.first << " throws " << setting.second << '\n';
  }
  for (const auto& calls : top.calling) {
    out << "provider " << calls.first;
    for (const CalledBack& call : calls.second.made) {
      const std::string target = call.view + " " + Client(call.client);
      out << " calls "
          << (call.op == Operation::kSetRequest
                  ? "set " + target + " " + Num(call.state)
              : call.op == Operation::kClearRequest ? "clear " + target
                                                    : target)
          << (call.threw && calls.second.returned ? " catches" : "");
    }
    out << '\n';
  }
}

void ScriptRenderer::CheckAndReset(const Top& top,
                                   const std::vector<std::string>& expects) {
  for (const std::string& line : expects) {
    out << line << '\n';
  }
  for (const auto& entry : top.told) {
    out << "expect told " << entry.first;
    for (const std::int64_t state : entry.second) {
      out << ' ' << state;
    }
    out << '\n';
  }
  for (const auto& entry : top.queried) {
    out << "expect queried " << entry.first << ' ' << entry.second << '\n';
  }
  for (const auto& answer : top.answered) {
    out << "provider " << answer.first << " reports told status 0\n";
  }
  for (const auto& setting : top.throwing) {
    out << "provider " << setting.first << " throws none\n";
  }
  for (const auto& calls : top.calling) {
    out << "provider " << calls.first << " calls none\n";
  }
}

// The expect line on a result's status: "expect status NOT_FOUND" (or the
// number), or that it threw.
void ExpectStatus(const Event* result, std::vector<std::string>& expects) {
  if (result != nullptr && result->threw) {
    expects.push_back("expect threw");
  } else if (result != nullptr && result->status) {
    const char* name = StatusName(*result->status);
    expects.push_back("expect status " + (name != nullptr
                                              ? std::string(name).substr(7)
                                              : Num(*result->status)));
  }
}

void ScriptRenderer::Register(const Event& call, const Event* result,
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

void ScriptRenderer::Lookup(const Event& call, const Event* result,
                            std::vector<std::string>& expects) {
  out << "lookup " << NameOf(call.view) << ' '
      << InterfaceWord(ArgText(call, "interface"));
  if (result == nullptr || result->threw) {
    out << '\n';
    ExpectStatus(result, expects);
  } else if (!result->instance) {
    out << '\n';
    expects.push_back("expect instance null");
  } else {
    const std::string name = NameOf(*result->instance);
    out << (views.insert(name).second ? " as " + name : "") << '\n';
    expects.push_back("expect instance " + name);
  }
}

// The call's own line and the expect lines on its result; false for a call
// the language cannot make.
bool ScriptRenderer::Line(const Event& call, const Event* result,
                          std::vector<std::string>& expects) {
  const Operation op = call.operation;
  const std::string view = NameOf(call.view);
  const bool threw = result != nullptr && result->threw;
  const std::string device =
      " " + Num(Arg(call, "keyHigh")) + " " + Num(Arg(call, "keyLow"));
  const std::string client = " " + Client(Arg(call, "clientId"));
  // What a result's state or count says, where it has one.
  const auto expect = [&](const char* what, const std::optional<int>& value) {
    if (!threw && value) {
      expects.push_back(std::string("expect ") + what + " " + Num(*value));
    }
  };
  if (op == Operation::kMakeInstance) {
    const std::string kind = InterfaceWord(ArgText(call, "interface"));
    if (ArgIsNull(call, "instance")) {
      out << "obtain null " << kind << '\n';
    } else if (result != nullptr && result->instance) {
      views.insert(NameOf(*result->instance));
      out << "obtain " << NameOf(*result->instance) << ' ' << kind << '\n';
    } else {
      out << "obtain refused" << call.seq << ' ' << kind << '\n';
    }
  } else if (op == Operation::kLookupInterface) {
    Lookup(call, result, expects);
    return true;
  } else if (op == Operation::kRelease) {
    out << "release " << view << '\n';
    if (result != nullptr && result->destroyed) {
      views.clear();
      bound.clear();
    }
    return true;
  } else if (op == Operation::kAddRef) {
    out << "addref " << view << '\n';
    expect("count", result != nullptr ? result->count : std::nullopt);
    return true;
  } else if (op == Operation::kRegisterWithState ||
             op == Operation::kRegister) {
    Register(call, result, expects);
    return true;
  } else if (op == Operation::kSetRequest) {
    out << "set " << view << client << ' ' << Arg(call, "state") << '\n';
  } else if (op == Operation::kClearRequest) {
    out << "clear " << view << client << '\n';
  } else if (op == Operation::kGetDeviceState) {
    out << "get " << view << client
        << (ArgIsNull(call, "state") ? " into null" : "") << '\n';
  } else if (op == Operation::kAttachProvider) {
    // Declared before the line that names it.
    const std::string provider = ArgIsNull(call, "callback")
                                     ? "null"
                                     : Provider(ArgText(call, "callback"));
    out << "attach " << view << device << ' ' << provider << '\n';
  } else if (op == Operation::kDetachProvider) {
    out << "detach " << view << device << '\n';
  } else if (op == Operation::kSetSystemState) {
    out << "system " << view << ' ' << Arg(call, "state") << '\n';
  } else if (op == Operation::kGetOverallState) {
    out << "overall " << view << '\n';
    if (threw) {
      expects.push_back("expect threw");
    }
    expect("state", result != nullptr ? result->state : std::nullopt);
    return true;
  } else {
    return false;
  }
  ExpectStatus(result, expects);
  if (op == Operation::kGetDeviceState) {
    expect("state", result != nullptr ? result->state : std::nullopt);
  }
  return true;
}

}  // namespace

std::unique_ptr<RecordRenderer> MakeScriptRenderer(const std::string& name,
                                                   std::ostream& out) {
  return std::make_unique<ScriptRenderer>(name, out);
}

}  // namespace vekpm
