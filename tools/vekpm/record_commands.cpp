// SPDX-License-Identifier: Apache-2.0
#include "vekpm/record_commands.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "module_library.h"
#include "vek/session_service.h"
#include "vekpm/process.h"
#include "vekpm/record_model.h"
#include "vekpm/scenario.h"

namespace vekpm {

namespace {

// Implements the show, script and timeline commands on a parsed record. RecordCommand checks the
// arguments, reads the input, plays it first if timeline was given a script, and hands the parsed
// Record to ShowRecord, ScriptFromRecord or TimelineSvg. Show and timeline feed the events in
// record order to a ManagerModel, which holds the state reached so far. Script output goes through
// one ScriptWriter, which remembers the names it has already written, so calls must reach it in
// replay order and End() must come last.
std::string Num(std::int64_t value) { return std::to_string(value); }

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return false;
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  text = contents.str();
  return true;
}

// ---- show ------------------------------------------------------------------

void ShowBlock(const Record& record, std::size_t index, int indent,
               bool threads, std::ostream& out) {
  const Event& event = record.events[index];
  // Null for a call the record shows no end of; it is then printed without an outcome.
  const Event* result = record.ResultOf(index);
  std::ostringstream left;
  // The left column is the number padded to 5 and two blanks, so 42 takes 7 characters, plus the
  // thread in brackets when the record has several threads.
  left << std::setw(5) << event.seq << "  ";
  if (threads) {
    left << "[" << event.thread.value_or(1) << "] ";
  }
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  const std::vector<std::size_t>& nested = record.children[index];
  // A call with nothing nested fits on one line with its outcome. One with nested events gets its
  // outcome on a line after them.
  if (nested.empty()) {
    out << left.str() << pad << CallText(event);
    if (result == nullptr) {
      out << '\n';
      return;
    }
    // A callback's outcome on its own line, as vekpm run prints it.
    if (event.kind != EventKind::kCallback || result->threw) {
      out << " -> " << ResultText(event, *result);
    } else if (event.op == "QueryState") {
      // The answer to a QueryState follows without an arrow. Other callbacks that did not throw
      // get no outcome printed.
      out << ' ' << ResultText(event, *result);
    }
    out << '\n';
    return;
  }
  out << left.str() << pad << CallText(event) << '\n';
  for (const std::size_t child : nested) {
    // Other nested kinds open no block of their own; a result is printed by the block of its call.
    if (record.events[child].kind == EventKind::kCall ||
        record.events[child].kind == EventKind::kCallback) {
      ShowBlock(record, child, indent + 4, threads, out);
    }
  }
  if (result != nullptr) {
    // Blanks as wide as the left column keep the arrow lined up under the call's own text.
    out << std::string(left.str().size(), ' ') << pad << "  -> "
        << ResultText(event, *result) << '\n';
  }
}

// ---- script ----------------------------------------------------------------

std::string NameOf(const std::string& view) {
  // Script names are the record's view names without '#': "client#2" becomes "client2". An empty
  // view stays empty, which ScriptWriter::Call uses to tell that a call has no view.
  std::string name;
  for (const char c : view) {
    if (c != '#') {
      name += c;
    }
  }
  return name;
}

// "client#2" gives "client". Without a '#', find returns npos and the whole text is the kind.
std::string KindOfView(const std::string& view) {
  return view.substr(0, view.find('#'));
}

// Four statuses are written by name; any other stays a number, so -5 is written "-5".
std::string ExpectedStatus(std::int32_t status) {
  switch (status) {
    case 0:
      return "OK";
    case -101:
      return "INVALID_ARGUMENT";
    case -702:
      return "NOT_FOUND";
    case -1:
      return "NO_PROVIDER";
    default:
      return Num(status);
  }
}

// The events nested in `index` at any depth, in record order.
void Nested(const Record& record, std::size_t index,
            std::vector<std::size_t>& into) {
  for (const std::size_t child : record.children[index]) {
    into.push_back(child);
    Nested(record, child, into);
  }
}

// Writes script lines for one recorded call at a time. What it keeps between calls says which
// names the script already holds at that point, so skipping or reordering a call changes how later
// ones are written. It refers to the record and the stream without owning them, so both must
// outlive it.
class ScriptWriter {
 public:
  ScriptWriter(const Record& source, std::ostream& sink)
      : record(source), out(sink) {}

  void Call(std::size_t index);
  // Gives back the references that were taken only to bind a view. Call() runs this before the
  // release that destroys the manager, and ScriptFromRecord runs it once more at the end; the list
  // is cleared, so a second run writes nothing.
  void End() {
    for (const std::string& name : extra) {
      out << "release " << name << '\n';
    }
    extra.clear();
  }

 private:
  // An id that a replayed registration returned is written by its name, because the replay may be
  // given another number: 3 becomes "c3" once bound. An id that was not bound, such as an invalid
  // one the host passed, stays a plain number.
  std::string Client(std::int64_t id) const {
    return bound.count(static_cast<std::int32_t>(id)) != 0 ? "c" + Num(id)
                                                           : Num(id);
  }
  // Declares the provider at its first use. Since this can write a whole line, it must be called
  // before the caller starts a line of its own.
  std::string Provider(const std::string& callback) {
    const std::string name = NameOf(callback);
    if (declared.insert(name).second) {
      out << "provider " << name << '\n';
    }
    return name;
  }
  // Writes the obtain line and notes the name, so that later calls on the view do not bind it
  // again. For "client#2" the line is "obtain client2 client".
  void Bind(const std::string& view) {
    const std::string name = NameOf(view);
    views.insert(name);
    out << "obtain " << name << ' ' << KindOfView(view) << '\n';
  }

  const Record& record;
  std::ostream& out;
  std::set<std::int32_t> bound;    // client ids bound to names cN
  std::set<std::string> declared;  // providers declared
  std::set<std::string> views;     // view names obtained while the manager
                                   // lives
  std::vector<std::string> extra;  // references taken only to bind a view
};

// Writes one host call in a fixed order: a binding for an unknown view, the provider settings that
// reproduce the recorded callbacks, the call itself, its expectations, and last the lines that put
// the settings back. The settings must come before the call because the callbacks run inside it.
void ScriptWriter::Call(std::size_t index) {
  const Event& call = record.events[index];
  const Event* result = record.ResultOf(index);
  const std::string& op = call.op;
  const std::string view = NameOf(call.view);
  if (view.size() > 0 && op != "MakeInstance" && op != "AddRef" &&
      views.count(view) == 0) {
    // A view the host reached only by LookupInterface: bound here, its
    // reference given back before the manager goes.
    Bind(call.view);
    extra.push_back(view);
  }
  std::vector<std::size_t> nested;
  Nested(record, index, nested);
  // The providers' answers and failures inside this call.
  std::map<std::string, const Event*> answered;
  // Entries join the name and the callback kind, as in "cb1 query" or "cb1 change", so one
  // provider can throw in both and a repeated throw is written once.
  std::set<std::string> throwing;
  std::map<std::string, std::string> calling;
  bool unreplayable = false;
  for (const std::size_t i : nested) {
    const Event& event = record.events[i];
    const Event* outcome = record.ResultOf(i);
    if (event.kind == EventKind::kCallback) {
      const std::string name = Provider(event.provider);
      if (outcome != nullptr && outcome->threw) {
        throwing.insert(name +
                        (event.op == "QueryState" ? " query" : " change"));
      }
      // One reports line per provider is written for the whole call, so the first answer is the
      // one kept; later answers inside the same call are not written.
      if (event.op == "QueryState" && outcome != nullptr && !outcome->threw &&
          answered.count(name) == 0) {
        answered[name] = outcome;
      }
    } else if (event.kind == EventKind::kCall && event.op == "GetDeviceState" &&
               event.depth == 2) {
      // Depth 2 is a call made straight from a callback of the host's call (host call 0, callback
      // 1). The provider that made it is found by matching the parent number. A provider that made
      // several such calls keeps the last one.
      for (const std::size_t j : nested) {
        if (record.events[j].seq == event.parent) {
          calling[NameOf(record.events[j].provider)] =
              NameOf(event.view) + " " + Client(Arg(event, "clientId"));
        }
      }
    } else if (event.kind == EventKind::kCall) {
      // GetDeviceState from a callback is the one nested call the script can express here.
      // Anything else is left out, with a note in the script.
      unreplayable = true;
    }
  }
  if (unreplayable) {
    out << "# a provider's callback made calls that are not replayed\n";
  }
  // An answer with state 3 and status 0 gives "provider cb1 reports 3 status 0". A missing state
  // is written as "told" and a missing status as 0.
  for (const auto& answer : answered) {
    out << "provider " << answer.first << " reports "
        << (answer.second->state ? Num(*answer.second->state) : "told")
        << " status " << answer.second->status.value_or(0) << '\n';
  }
  for (const std::string& setting : throwing) {
    // Splits the joined entry again: "cb1 query" gives the name "cb1" and the setting "query". The
    // first space is the right one as long as provider names hold none.
    const std::size_t space = setting.find(' ');
    out << "provider " << setting.substr(0, space) << " throws "
        << setting.substr(space + 1) << '\n';
  }
  for (const auto& calls : calling) {
    out << "provider " << calls.first << " calls " << calls.second << '\n';
  }

  std::vector<std::string> expects;
  const bool threw = result != nullptr && result->threw;
  // An exception takes the place of the status. A call whose result is not in the record gets no
  // expectation, as nothing is known of its outcome.
  const auto expectStatus = [&] {
    if (threw) {
      expects.push_back("expect threw");
    } else if (result != nullptr && result->status) {
      expects.push_back("expect status " + ExpectedStatus(*result->status));
    }
  };
  if (op == "MakeInstance") {
    const std::string code = ArgText(call, "interface");
    // Turns the recorded interface code into the kind word of the script, so "PWMC" becomes
    // "client". A code not listed is passed on as it stands.
    const std::string kind = code == "PWMC"   ? "client"
                             : code == "PWMP" ? "provider"
                             : code == "PWMG" ? "system"
                                              : code;
    if (result != nullptr && result->instance) {
      // The name comes from the view that was answered, so later calls on that view lead to the
      // same name.
      const std::string name = NameOf(*result->instance);
      views.insert(name);
      out << "obtain " << name << ' ' << kind << '\n';
    } else {
      // Nothing was obtained, so the line needs a name no view has: the call's number makes it
      // unique, as in "refused12". It is not added to `views`.
      out << "obtain refused" << call.seq << ' ' << kind << '\n';
    }
    expectStatus();
  } else if (op == "Release") {
    // The extra references must go first: while one is held, the host's last release would not
    // destroy the manager in the replay as it did in the record.
    if (result != nullptr && result->destroyed) {
      End();
    }
    out << "release " << view << '\n';
    if (result != nullptr && result->destroyed) {
      // Views and client ids belonged to the manager that is now gone and must be bound anew.
      // Declared providers are kept, since they are not declared a second time.
      views.clear();
      bound.clear();
    }
  } else if (op == "AddRef") {
    // The language adds a reference by obtaining the view again.
    const std::string client = "client" + call.view.substr(call.view.find('#'));
    // Whatever kind the view had, the new reference is obtained as a client with the same number:
    // "provider#2" leads to "client2".
    views.insert(NameOf(client));
    out << "obtain " << NameOf(client) << " client\n";
  } else if (op == "LookupInterface") {
    out << "# " << CallText(call);
    if (result != nullptr) {
      out << " -> " << ResultText(call, *result);
    }
    out << '\n';
    // The lookup itself becomes a script comment, so a view first seen here is obtained separately
    // and listed for release. A view already known needs no second reference.
    if (result != nullptr && result->instance &&
        views.count(NameOf(*result->instance)) == 0 &&
        KindOfView(*result->instance) != "addref") {
      Bind(*result->instance);
      extra.push_back(NameOf(*result->instance));
    }
  } else if (op == "RegisterWithState" || op == "Register") {
    if (ArgIsNull(call, "clientId")) {
      out << "# " << CallText(call) << ": a null id pointer, not replayed\n";
      return;
    }
    out << "register " << view << ' ' << Arg(call, "keyHigh") << ' '
        << Arg(call, "keyLow");
    if (op == "RegisterWithState") {
      out << ' ' << Arg(call, "state");
    }
    // With id 5 the line ends in " as c5", and from then on Client(5) writes "c5". The expectation
    // still checks the recorded number itself.
    if (result != nullptr && result->id) {
      out << " as c" << *result->id;
      bound.insert(*result->id);
      expects.push_back("expect id " + Num(*result->id));
    }
    out << '\n';
    expectStatus();
  } else if (op == "SetRequest") {
    out << "set " << view << ' ' << Client(Arg(call, "clientId")) << ' '
        << Arg(call, "state") << '\n';
    expectStatus();
  } else if (op == "ClearRequest") {
    out << "clear " << view << ' ' << Client(Arg(call, "clientId")) << '\n';
    expectStatus();
  } else if (op == "GetDeviceState") {
    if (ArgIsNull(call, "state")) {
      out << "# " << CallText(call) << ": a null state pointer, not replayed\n";
      return;
    }
    out << "get " << view << ' ' << Client(Arg(call, "clientId")) << '\n';
    expectStatus();
    // The state is expected in addition to the status, but not after an exception.
    if (!threw && result != nullptr && result->state) {
      expects.push_back("expect state " + Num(*result->state));
    }
  } else if (op == "AttachProvider") {
    // Worked out before the attach line is begun, because Provider() may first write a declaration
    // line.
    const std::string provider = ArgIsNull(call, "callback")
                                     ? "null"
                                     : Provider(ArgText(call, "callback"));
    out << "attach " << view << ' ' << Arg(call, "keyHigh") << ' '
        << Arg(call, "keyLow") << ' ' << provider << '\n';
    expectStatus();
  } else if (op == "DetachProvider") {
    out << "detach " << view << ' ' << Arg(call, "keyHigh") << ' '
        << Arg(call, "keyLow") << '\n';
    expectStatus();
  } else if (op == "SetSystemState") {
    out << "system " << view << ' ' << Arg(call, "state") << '\n';
    expectStatus();
  } else if (op == "GetOverallState") {
    out << "overall " << view << '\n';
    // This operation is checked by the state it returns or by its exception; no status is
    // expected.
    if (threw) {
      expects.push_back("expect threw");
    } else if (result != nullptr && result->state) {
      expects.push_back("expect state " + Num(*result->state));
    }
  } else {
    out << "# " << CallText(call) << ": not replayed\n";
    return;
  }
  // What each provider was told and how often it was asked, in this call.
  std::map<std::string, std::vector<std::int64_t>> told;
  // `told` keeps the states in the order they came, so 2 and then 3 give "expect told cb1 2 3",
  // while `queried` just counts.
  std::map<std::string, int> queried;
  for (const std::size_t i : nested) {
    const Event& event = record.events[i];
    if (event.kind == EventKind::kCallback && event.op == "OnStateChanged") {
      told[NameOf(event.provider)].push_back(Arg(event, "state"));
    } else if (event.kind == EventKind::kCallback && event.op == "QueryState") {
      ++queried[NameOf(event.provider)];
    }
  }
  // The expectations were gathered earlier but go out here, after the line of the call they are
  // about.
  for (const std::string& line : expects) {
    out << line << '\n';
  }
  for (const auto& entry : told) {
    out << "expect told " << entry.first;
    for (const std::int64_t state : entry.second) {
      out << ' ' << state;
    }
    out << '\n';
  }
  for (const auto& entry : queried) {
    out << "expect queried " << entry.first << ' ' << entry.second << '\n';
  }
  // The settings were meant for this call alone. Without these lines a later call would meet the
  // same answers, exceptions or nested calls again.
  for (const auto& answer : answered) {
    out << "provider " << answer.first << " reports told status 0\n";
  }
  for (const std::string& setting : throwing) {
    out << "provider " << setting.substr(0, setting.find(' '))
        << " throws none\n";
  }
  for (const auto& calls : calling) {
    out << "provider " << calls.first << " calls none\n";
  }
}

// ---- timeline --------------------------------------------------------------

struct Point {
  // A device's state from time `t` until its next point.
  double t;
  std::int32_t state;
};

// Something drawn at one moment in addition to the state lines. A mark with a device is placed in
// that device's lane; "system" marks run through all lanes.
struct Mark {
  double t;
  std::string kind;  // "system", "attach", "detach", "threw"
  std::string label;
  bool hasDevice = false;
  Device device;
};

// Makes text fit for SVG content and double-quoted attributes. Characters are replaced in a single
// pass, so the '&' of a replacement is not replaced again.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One decimal in fixed notation, so 870 gives "870.0" and a long time in ns does not turn into an
// exponent.
std::string Fixed(double value) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << value;
  return text.str();
}

}  // namespace

void ShowRecord(const Record& record, std::ostream& out) {
  // Threads are counted before anything is printed, so that the thread column is present on all
  // blocks or on none. An event without a thread counts as thread 1.
  std::set<int> threads;
  for (const Event& event : record.events) {
    threads.insert(event.thread.value_or(1));
  }
  const bool many = threads.size() > 1;
  ManagerModel model;
  for (std::size_t i = 0; i < record.events.size(); ++i) {
    const Event& event = record.events[i];
    // The model gets nested events too, not just those printed here, because the state printed at
    // the end depends on them all.
    model.Apply(record, i);
    if (event.kind == EventKind::kStart) {
      out << "vekpm: record by " << event.library << '\n';
    } else if (event.kind == EventKind::kError) {
      out << std::setw(5) << event.seq << "  error: " << event.message << '\n';
    } else if (event.kind == EventKind::kNote) {
      out << std::setw(5) << event.seq << "  == " << event.message << '\n';
    } else if ((event.kind == EventKind::kCall ||
                event.kind == EventKind::kCallback) &&
               event.depth == 0) {
      // Blocks start only at depth 0. ShowBlock reaches the nested calls itself, so starting one
      // for them here would print them twice.
      ShowBlock(record, i, 0, many, out);
    }
  }
  out << "vekpm: the state the record leaves\n";
  model.Print(out);
}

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
      // Example: call 5 has its first callback at 9, and call 7 has none. The keys are 9 and 7, so
      // call 7 is replayed first.
      std::int64_t key = event.seq;
      for (const std::size_t child : record.children[i]) {
        if (record.events[child].kind == EventKind::kCallback) {
          key = record.events[child].seq;
          break;
        }
      }
      calls.emplace_back(key, i);
    }
  }
  std::stable_sort(
      calls.begin(), calls.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  ScriptWriter writer(record, out);
  for (const auto& call : calls) {
    writer.Call(call.second);
  }
  // Needed when the last recorded call did not destroy the manager: the references the writer
  // added are still held then.
  writer.End();
}

// Works in two passes. The first replays the events and collects state points and marks; the
// second draws them, since the scales need the final time and the lowest and highest state.
void TimelineSvg(const Record& record, const std::string& title, bool steps,
                 std::ostream& out) {
  // Each device's effective state after every event that changes it, on a
  // time axis of nanoseconds since the first event or of host calls.
  ManagerModel model;
  std::map<Device, std::vector<Point>, DeviceOrder> series;
  std::vector<Mark> marks;
  double t = 0;
  std::int64_t start = -1;
  double end = 0;
  for (std::size_t i = 0; i < record.events.size(); ++i) {
    const Event& event = record.events[i];
    if (steps) {
      // An outermost call moves time on by 1, and the events after it share that position until
      // the next such call. The first call is therefore at 1, not 0.
      if (event.kind == EventKind::kCall && event.depth == 0) {
        t += 1;
      }
    } else if (event.timeNs != 0) {
      if (start < 0) {
        start = *event.timeNs;
      }
      t = static_cast<double>(*event.timeNs - start);
    }
    end = std::max(end, t);
    model.Apply(record, i);
    // One event can change several devices, so all are compared with their last point. A point is
    // added only for a new device or a changed state, so no series is ever empty.
    for (const auto& device : model.devices) {
      std::vector<Point>& points = series[device.first];
      if (points.empty() || points.back().state != device.second.effective) {
        points.push_back({t, device.second.effective});
      }
    }
    // Marks are made from results, because only there is it known whether the call succeeded or
    // threw. A result without a call has nothing to name it by.
    if (event.kind != EventKind::kResult || record.callOf[i] < 0) {
      continue;
    }
    const Event& call =
        record.events[static_cast<std::size_t>(record.callOf[i])];
    Mark mark{t, "", "", call.device.has_value(),
              call.device.value_or(Device())};
    if (event.threw) {
      mark.kind = "threw";
      mark.label = event.threw->type;
    } else if (call.op == "SetSystemState" && event.status == 0) {
      mark.kind = "system";
      mark.label = "system " + Num(Arg(call, "state"));
    } else if (call.op == "AttachProvider" && event.status == 0) {
      mark.kind = "attach";
      mark.label = ArgText(call, "callback");
    } else if (call.op == "DetachProvider" && event.status == 0) {
      mark.kind = "detach";
    }
    // Results that matched no case above leave the kind empty and get no mark.
    if (!mark.kind.empty()) {
      marks.push_back(mark);
    }
  }
  // x() divides by `end`, which is 0 when nothing moved the time on.
  if (end <= 0) {
    end = 1;
  }
  std::int32_t low = 1;
  std::int32_t high = 1;
  for (const auto& entry : series) {
    for (const Point& point : entry.second) {
      low = std::min(low, point.state);
      high = std::max(high, point.state);
    }
  }
  // The range starts at 1, so the two are equal only when both are 1. Lowering one to 0 keeps yOf
  // from dividing by zero.
  if (low == high) {
    --low;
  }
  const double left = 110;
  const double width = 760;
  const double lane = 56;
  const double top = 48;
  // The state line uses 36 of a lane's 56 units; the rest separates it from the lane's base line
  // and the next lane. Two devices give a total height of 48 + 112 + 36 = 196.
  const double plot = lane - 20;
  const double height =
      top +
      lane * static_cast<double>(std::max<std::size_t>(series.size(), 1)) + 36;
  // Maps 0 to 110 and `end` to 870, so half the time lies at 490.
  const auto x = [&](double time) { return left + width * time / end; };
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\""
      << Fixed(left + width + 30) << "\" height=\"" << Fixed(height)
      << "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  out << "<text x=\"10\" y=\"20\" font-size=\"14\">" << Escaped(title)
      << "</text>\n";
  out << "<text x=\"10\" y=\"36\" fill=\"#555\">effective state per device "
         "(states "
      << low << " to " << high << "), time in " << (steps ? "host calls" : "ns")
      << "; dashed: system state, "
      << "green/grey triangles: attach/detach, red: an exception</text>\n";
  std::map<Device, double, DeviceOrder> laneTop;
  double y = top;
  for (const auto& entry : series) {
    // Kept for the marks, which are drawn after the lanes and must find their device's lane again.
    laneTop[entry.first] = y;
    // SVG y grows downward, so the highest state is on top. For states 1 to 5 in the first lane (y
    // = 48), 5 lies at 52, 3 at 70 and 1 at 88.
    const auto yOf = [&](std::int32_t state) {
      return y + 4 +
             plot * static_cast<double>(high - state) /
                 static_cast<double>(high - low);
    };
    out << "<g class=\"device\" data-device=\"" << DeviceText(entry.first)
        << "\">\n";
    out << "<text x=\"10\" y=\"" << Fixed(y + lane / 2) << "\">device "
        << DeviceText(entry.first) << "</text>\n";
    out << "<line x1=\"" << Fixed(left) << "\" x2=\"" << Fixed(left + width)
        << "\" y1=\"" << Fixed(y + lane - 8) << "\" y2=\""
        << Fixed(y + lane - 8) << "\" stroke=\"#ddd\"/>\n";
    std::string points;
    std::string states;
    double lastY = 0;
    for (std::size_t i = 0; i < entry.second.size(); ++i) {
      const Point& point = entry.second[i];
      const double py = yOf(point.state);
      // A state holds until the next point, so the old height is repeated at the new time first.
      // This draws a level line and then a vertical step instead of a slope.
      if (i > 0) {
        points += Fixed(x(point.t)) + "," + Fixed(lastY) + " ";
        states += " ";
      }
      points += Fixed(x(point.t)) + "," + Fixed(py) + " ";
      states += Num(point.state);
      lastY = py;
    }
    // Carries the last state on to the end of the axis; a device with a single point gets its line
    // from this.
    points += Fixed(x(end)) + "," + Fixed(lastY);
    out << "<polyline class=\"state\" data-states=\"" << states
        << "\" points=\"" << points
        << "\" fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"2\"/>\n";
    for (const Point& point : entry.second) {
      out << "<text x=\"" << Fixed(x(point.t) + 2) << "\" y=\""
          << Fixed(yOf(point.state) - 2) << "\" fill=\"#1f5fbf\">"
          << point.state << "</text>\n";
    }
    out << "</g>\n";
    y += lane;
  }
  // Drawn after the lanes so that marks lie on top of them. By now `y` is the bottom of the last
  // lane, where the system lines end.
  for (const Mark& mark : marks) {
    const double mx = x(mark.t);
    if (mark.kind == "system") {
      out << "<g class=\"mark system\"><line x1=\"" << Fixed(mx) << "\" x2=\""
          << Fixed(mx) << "\" y1=\"" << Fixed(top) << "\" y2=\"" << Fixed(y)
          << "\" stroke=\"#b05000\" stroke-dasharray=\"4 3\"/><text x=\""
          << Fixed(mx + 2) << "\" y=\"" << Fixed(y + 14)
          << "\" fill=\"#b05000\">" << Escaped(mark.label) << "</text></g>\n";
      continue;
    }
    // A mark sits on its lane's base line, 48 below the lane's top. One without a device, or whose
    // device has no lane, goes to the top of the plot.
    const double row = mark.hasDevice && laneTop.count(mark.device) != 0
                           ? laneTop[mark.device] + lane - 8
                           : top;
    if (mark.kind == "threw") {
      out << "<g class=\"mark threw\"><circle cx=\"" << Fixed(mx) << "\" cy=\""
          << Fixed(row) << "\" r=\"5\" fill=\"#d00\"/><text x=\""
          << Fixed(mx + 6) << "\" y=\"" << Fixed(row + 4) << "\" fill=\"#d00\">"
          << Escaped(mark.label) << "</text></g>\n";
    } else {
      // An attach triangle points up (base at row + 6, tip at row - 4); a detach triangle points
      // down with the signs reversed.
      const bool attach = mark.kind == "attach";
      out << "<g class=\"mark " << mark.kind << "\"><polygon points=\""
          << Fixed(mx - 5) << "," << Fixed(row + (attach ? 6 : -6)) << " "
          << Fixed(mx + 5) << "," << Fixed(row + (attach ? 6 : -6)) << " "
          << Fixed(mx) << "," << Fixed(row + (attach ? -4 : 4)) << "\" fill=\""
          << (attach ? "#2a2" : "#888") << "\"/>";
      if (attach) {
        out << "<text x=\"" << Fixed(mx + 6) << "\" y=\"" << Fixed(row + 4)
            << "\" fill=\"#2a2\">" << Escaped(mark.label) << "</text>";
      }
      out << "</g>\n";
    }
  }
  // The time axis lies 20 below the last lane, within the 36 units that the height keeps free
  // there.
  out << "<line x1=\"" << Fixed(left) << "\" x2=\"" << Fixed(left + width)
      << "\" y1=\"" << Fixed(y + 20) << "\" y2=\"" << Fixed(y + 20)
      << "\" stroke=\"#333\"/>\n";
  out << "<text x=\"" << Fixed(left) << "\" y=\"" << Fixed(y + 32)
      << "\">0</text><text x=\"" << Fixed(left + width - 60) << "\" y=\""
      << Fixed(y + 32) << "\">" << Fixed(end) << (steps ? " calls" : " ns")
      << "</text>\n";
  out << "</svg>\n";
}

// Must match RecordCommand, which takes any command other than "show" and "script" for a timeline.
bool IsRecordCommand(const std::string& command) {
  return command == "show" || command == "timeline" || command == "script";
}

namespace {

int Fail(const std::string& message, int status) {
  std::cerr << "vekpm: " << message << '\n';
  return status;
}

// Plays `script` through the trace layer beside `lib`, which records it to
// `recordPath`.
int RecordScript(const std::string& scriptPath, const std::string& text,
                 const std::string& lib, const std::string& recordPath) {
  // A script that does not parse is reported with its line, before the environment is changed or a
  // library is loaded.
  Script script;
  try {
    script = ParseScript(scriptPath, text);
  } catch (const ScriptError& error) {
    return Fail(scriptPath + ":" + Num(error.line()) + ": " + error.what(),
                kExitUsage);
  }
  const std::filesystem::path module(lib);
  // The trace layer is looked for in the module's own folder, with the module's extension: for
  // /opt/a/module.so it is /opt/a/libvekpowermanager-trace.so.
  const std::filesystem::path layer =
      module.parent_path() /
      ("libvekpowermanager-trace" + module.extension().string());
  // Both are set before the layer is loaded, so they are in place whenever it reads them.
  SetEnvironment("VEK_TRACE_MODULE", lib);
  SetEnvironment("VEK_TRACE_FILE", recordPath);
  std::string reason;
  std::unique_ptr<vek_loader::ModuleLibrary> loaded =
      vek_loader::ModuleLibrary::Load(layer.string(), reason);
  if (!loaded) {
    return Fail(
        layer.string() + ": cannot load the trace layer (" + reason + ")",
        kExitLibrary);
  }
  const VEKSessionService::DLLExportTable* table = loaded->Table();
  if (table == nullptr || table->makeInstance == nullptr) {
    return Fail(layer.string() + ": no descriptor table", kExitLibrary);
  }
  // The run's own trace is collected here and dropped, as the caller reads the record file
  // instead. Messages still go to standard error.
  std::ostringstream trace;
  const int status = RunScript(script, table->makeInstance, trace, std::cerr);
  // The layer flushed its record at the last Release, which the run made
  // at its end; the library itself stays loaded (module_library.h).
  return status;
}

}  // namespace

// Expects the command's name in args[0], so `args` must not be empty. Arguments are checked before
// the file is read, and each failure returns through Fail with its exit status.
int RecordCommand(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  std::vector<std::string> positional;
  std::string outPath;
  std::string lib;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // An option needs a value after it, so a final "--out" falls through and is reported as
    // unknown. If an option is repeated, the last value counts.
    if ((args[i] == "--out" || args[i] == "--lib") && i + 1 < args.size()) {
      (args[i] == "--out" ? outPath : lib) = args[i + 1];
      ++i;
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      return Fail("unknown option '" + args[i] + "'", kExitUsage);
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 1) {
    return Fail(command + " needs exactly one " +
                    (command == "timeline" ? "RECORD or SCRIPT" : "RECORD"),
                kExitUsage);
  }
  if (command == "timeline" && outPath.empty()) {
    return Fail("timeline needs --out FILE.svg", kExitUsage);
  }
  const std::string& path = positional[0];
  std::string text;
  if (!ReadFile(path, text)) {
    return Fail(path + ": cannot read (" + std::strerror(errno) + ")",
                kExitUsage);
  }
  bool steps = false;
  // A timeline also accepts a script. It is played to make a record, whose text replaces the
  // script's, and from there on both inputs take the same path.
  if (command == "timeline" && !LooksLikeRecord(text)) {
    if (lib.empty()) {
      return Fail(
          "timeline of a script needs --lib LIB (the module to play "
          "it on)",
          kExitUsage);
    }
    // The temporary record lies beside the output: "a.svg" gives "a.svg.jsonl".
    const std::string recordPath = outPath + ".jsonl";
    const int played = RecordScript(path, text, lib, recordPath);
    if (played != kExitOk) {
      return played;
    }
    if (!ReadFile(recordPath, text)) {
      return Fail(recordPath + ": the run left no record", kExitLibrary);
    }
    std::filesystem::remove(recordPath);
    // For a script that was just played, time is counted in host calls rather than in nanoseconds.
    steps = true;
  }
  Record record;
  try {
    record = ParseRecord(path, text);
  } catch (const RecordError& error) {
    return Fail(error.what(), kExitUsage);
  }
  if (command == "show") {
    ShowRecord(record, std::cout);
  } else if (command == "script") {
    ScriptFromRecord(record, path, std::cout);
  } else {
    std::ofstream svg(outPath, std::ios::binary);
    TimelineSvg(record, std::filesystem::path(path).filename().string(), steps,
                svg);
    // A file that could not be opened is noticed here as well, since the stream stays in its
    // failed state through all the writes.
    if (!svg.flush()) {
      return Fail(outPath + ": cannot write", kExitUsage);
    }
  }
  // Show and script write to standard output, so output that could not be written must turn into a
  // failing exit status.
  return std::cout.flush() ? kExitOk : kExitUsage;
}

}  // namespace vekpm
