// SPDX-License-Identifier: Apache-2.0
// Playing a scenario: every call goes through a view the module handed out,
// every callback arrives at a provider of vekpm's own, and both are traced
// as they happen.
#include <cstdint>
#include <iomanip>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "vek/interfaces.h"
#include "vek/session_service.h"
#include "vekpm/scenario.h"
#include "vekpm/table.h"

namespace vekpm {

namespace {

std::string StatusText(Status status) {
  switch (status) {
    case STATUS_OK:
      return "STATUS_OK";
    case STATUS_INVALID_ARGUMENT:
      return "STATUS_INVALID_ARGUMENT (-101)";
    case STATUS_NOT_FOUND:
      return "STATUS_NOT_FOUND (-702)";
    case STATUS_NO_PROVIDER:
      return "STATUS_NO_PROVIDER (-1)";
    // A script may set or expect a status by number, so values without a name must be printable: 7
    // gives "status 7".
    default:
      return "status " + std::to_string(status);
  }
}

std::string InterfaceText(InterfaceId id) {
  if (id == 0) {
    return "0";
  }
  const std::string code = FourCharacterCode(id);
  // A code whose text holds a backslash is shown as eight hex digits instead.
  return code.find('\\') == std::string::npos ? code : Hex(id, 8);
}

// The result has to fit into a sentence of Expect: {3, 1} gives "3 1", and an empty list reads
// "was told nothing".
std::string States(const std::vector<std::int32_t>& states) {
  if (states.empty()) {
    return "nothing";
  }
  std::string text;
  for (std::int32_t state : states) {
    text += (text.empty() ? "" : " ") + std::to_string(state);
  }
  return text;
}

bool IsExpectation(Op op) {
  return op == Op::kExpectStatus || op == Op::kExpectState ||
         op == Op::kExpectId || op == Op::kExpectTold ||
         op == Op::kExpectQueried || op == Op::kExpectThrew;
}

std::string Times(int count) {
  return count == 1 ? "once" : std::to_string(count) + " times";
}

// The trace: one line per call, with the callbacks it caused indented under
// it as they arrive, then its result.
class Trace {
 public:
  explicit Trace(std::ostream& stream) : out(stream) {}

  // An unfinished call line is ended first, so this text does not land behind it.
  void Line(int line, const std::string& text) {
    Close();
    out << Prefix(line) << text << '\n' << std::flush;
  }

  // The line is left without a newline so that EndCall can add the result to it. The flush shows
  // which call was running even if the process dies inside it.
  void BeginCall(int line, const std::string& call) {
    Close();
    out << Prefix(line) << call << std::flush;
    open = true;
    callbacks = false;
  }

  void Callback(const std::string& text) {
    // The first callback of a call ends the line BeginCall left open. Later ones already start on
    // a fresh line.
    if (open && !callbacks) {
      out << '\n';
    }
    callbacks = true;
    // The indent is 10 spaces at depth 0 and 12 at depth 1, so nested callbacks stand under the
    // one that caused them.
    out << std::string(10 + 2 * static_cast<std::size_t>(depth), ' ') << text
        << '\n'
        << std::flush;
  }

  // Around a call a callback makes into the module: what it causes is
  // indented under the callback.
  void Enter() { ++depth; }
  void Leave() { --depth; }

  void EndCall(const std::string& result) {
    // Without callbacks the result joins the call, as in `V.Release() -> references held: 1`.
    // After callbacks that line is already finished, so the result gets one of its own.
    if (callbacks) {
      out << "        -> " << result << '\n';
    } else {
      out << " -> " << result << '\n';
    }
    out << std::flush;
    open = false;
  }

 private:
  // Both forms fill six columns for line numbers up to 9999: 12 gives "  12  " and 0 gives " end
  // ", which marks the releases made after the script.
  static std::string Prefix(int line) {
    std::ostringstream prefix;
    if (line > 0) {
      prefix << std::setw(4) << line << "  ";
    } else {
      prefix << " end  ";
    }
    return prefix.str();
  }

  void Close() {
    // A call with callbacks needs no newline here, since Callback ends its own lines.
    if (open && !callbacks) {
      out << '\n';
    }
    open = false;
  }

  std::ostream& out;
  // True from BeginCall until EndCall or Close.
  bool open = false;
  // Whether the current call has had a callback, and so whether the output already stands at the
  // start of a line.
  bool callbacks = false;
  int depth = 0;
};

// The exception a provider configured to throw raises.
class ProviderFailure : public std::runtime_error {
 public:
  // A type of its own lets Guarded report "provider-failure" apart from other runtime errors.
  explicit ProviderFailure(const std::string& what)
      : std::runtime_error(what) {}
};

// A provider whose answers the script sets. By default it reports the state
// it was last told, with STATUS_OK, as an obedient driver would.
class ScriptedProvider final : public PowerStateCallback {
 public:
  // The trace is kept by reference and must outlive the provider. Runner declares its trace before
  // its providers, so it is destroyed after them.
  ScriptedProvider(std::string providerName, Trace& output)
      : name(std::move(providerName)), trace(output) {}

  void OnStateChanged(std::int32_t state) override {
    // Recorded before anything can throw, so a notification that ends in an exception still counts
    // for `expect told`.
    lastTold = state;
    told.push_back(state);
    const std::string call =
        name + ".OnStateChanged(" + std::to_string(state) + ")";
    if (callsView != nullptr) {
      trace.Callback(call + " calls " + callsText);
      // What a provider must not do for its own device: the exception the
      // module raises then leaves through this callback.
      std::int32_t read = 0;
      // GetDeviceState may query a provider in turn, and that callback must be traced one level
      // deeper.
      trace.Enter();
      try {
        const Status result = callsView->GetDeviceState(callsClient, &read);
        trace.Callback("-> " + StatusText(result) + ", state " +
                       std::to_string(read));
      } catch (const std::system_error& failure) {
        // The exception is caught just to trace it; the rethrow sends the same object on through
        // the module to Guarded.
        trace.Callback(std::string("-> threw system_error (") + failure.what() +
                       ")");
        // Needed on this path too, because the rethrow skips the Leave after the try block.
        trace.Leave();
        throw;
      }
      trace.Leave();
    }
    // Reached when the client call, if there was one, has returned. A provider set to do both gets
    // a "calls" line and then a "throws" line.
    if (throwOnChange) {
      trace.Callback(call + " throws provider-failure");
      throw ProviderFailure(name + " failed in OnStateChanged");
    }
    // With a client call set, the notification has already been traced above.
    if (callsView == nullptr) {
      trace.Callback(call);
    }
  }

  Status QueryState(std::int32_t* state) override {
    // Counted before the throw, so a failed query shows up in `expect queried`.
    ++queries;
    const std::string call = name + ".QueryState(&state)";
    // Thrown before *state is written, so the module's variable keeps what it had.
    if (throwOnQuery) {
      trace.Callback(call + " throws provider-failure");
      throw ProviderFailure(name + " failed in QueryState");
    }
    *state = reportsTold ? lastTold : reports;
    // The state is written even when the status returned is an error. A provider that reports what
    // it was told answers 0 before its first notification.
    trace.Callback(call + " writes " + std::to_string(*state) + ", returns " +
                   StatusText(status));
    return status;
  }

  std::string Settings() const {
    // With the defaults this reads "reports the state it was told, returns STATUS_OK, throws
    // never".
    return "reports " +
           (reportsTold ? std::string("the state it was told")
                        : std::to_string(reports)) +
           ", returns " + StatusText(status) + ", throws " +
           (throwOnChange && throwOnQuery ? "from both calls"
            : throwOnChange               ? "from OnStateChanged"
            : throwOnQuery                ? "from QueryState"
                                          : "never") +
           (callsView != nullptr
                ? ", calls " + callsText + " from OnStateChanged"
                : "");
  }

  // The client call OnStateChanged makes, if any.
  void Calls(VEKPowerStateServiceClient* view, std::int32_t client,
             std::string text) {
    // A null view switches the call off. The pointer is borrowed without adding a reference, so
    // Release has to reset it when the manager is destroyed.
    callsView = view;
    callsClient = client;
    callsText = std::move(text);
  }

  const std::string name;
  // Chooses lastTold over reports as the answer of QueryState.
  bool reportsTold = true;
  std::int32_t reports = 0;
  Status status = STATUS_OK;
  bool throwOnChange = false;
  bool throwOnQuery = false;

  VEKPowerStateServiceClient* callsView = nullptr;
  std::int32_t callsClient = 0;
  // Serves the trace alone; the call itself uses callsView and callsClient.
  std::string callsText;

  // Survives `expect told`, which empties told but must not change what the provider reports.
  std::int32_t lastTold = 0;
  // Since the script last checked.
  std::vector<std::int32_t> told;
  // Queries since the last `expect queried`, which sets it back to 0.
  int queries = 0;

 private:
  Trace& trace;
};

// Records which interface a view's untyped pointer stands for, and so the type it may be cast to.
// As an argument of FindView, kOther means that any kind will do.
enum class ViewKind { kClient, kProvider, kSystem, kOther };

const char* KindText(ViewKind kind) {
  switch (kind) {
    case ViewKind::kClient:
      return "client view";
    case ViewKind::kProvider:
      return "provider view";
    case ViewKind::kSystem:
      return "system view";
    default:
      return "view of unknown kind";
  }
}

struct View {
  // Owns nothing: Runner counts the references for all views together.
  void* pointer = nullptr;
  ViewKind kind = ViewKind::kOther;
};

// What the last call did, for the expect lines after it.
struct Outcome {
  // Script line of the call, or 0 for a release after the script; the messages of Expect name it.
  int line = 0;
  bool threw = false;
  std::string thrownKind;
  // Stays false when the call threw or returns no status, as Release and GetOverallState do.
  bool hasStatus = false;
  Status status = STATUS_OK;
  // Tells a delivered 0 from no value at all. A registration that threw can still have one, if its
  // id was written first.
  bool hasValue = false;
  std::int32_t value = 0;
};

// Thrown by Expect when the module did something other than the script says. Run turns it into
// kExitCheckFailed, whereas a ScriptError, a mistake in the script itself, gives kExitUsage.
class ExpectationFailed : public std::runtime_error {
 public:
  explicit ExpectationFailed(const std::string& what)
      : std::runtime_error(what) {}
};

// Plays the commands one after another against the module and keeps what links them: providers,
// views and client ids by name, the number of references held, and the outcome of the last call.
// Each module call follows the same path: names are resolved, Begin clears the outcome and opens
// the trace line, Guarded makes the call, and the result is stored for Expect and traced.
class Runner {
 public:
  Runner(const Script& played, VEKSessionService::MakeInstanceFunction entry,
         std::ostream& out)
      : script(played), makeInstance(entry), trace(out), output(out) {}

  int Run(std::ostream& err) {
    // An ExpectationFailed carries no line, so its handler takes line and source from here. It is
    // set before Play and thus not null when that handler runs.
    const Command* current = nullptr;
    int expectations = 0;
    int result = kExitOk;
    try {
      for (const Command& command : script.commands) {
        current = &command;
        Play(command);
        // Counted after Play returns, so a failed expectation is not among those that held.
        expectations += IsExpectation(command.op) ? 1 : 0;
      }
    } catch (const ScriptError& error) {
      err << "vekpm: " << script.name << ":" << error.line() << ": "
          << error.what() << '\n';
      result = kExitUsage;
    } catch (const ExpectationFailed& failure) {
      trace.Line(current->line, current->source + ": FAILED");
      err << "vekpm: " << script.name << ":" << current->line
          << ": expectation failed: " << failure.what() << '\n';
      result = kExitCheckFailed;
    }
    // However the run ended, the references the script still holds go back:
    // the manager must not outlive the providers it may still call.
    GiveBackLeftovers();
    if (result == kExitOk) {
      output << "vekpm: " << script.name << ": played to the end, "
             << expectations
             << (expectations == 1 ? " expectation" : " expectations")
             << " held\n";
    }
    return result;
  }

 private:
  void Play(const Command& command) {
    switch (command.op) {
      case Op::kNote:
        trace.Line(command.line, "== " + command.text);
        break;
      case Op::kProvider:
        ConfigureProvider(command);
        break;
      case Op::kObtain:
        Obtain(command);
        break;
      case Op::kRelease:
        Release(command.line, command.view);
        break;
      case Op::kAttach:
      case Op::kDetach:
        ProviderCall(command);
        break;
      case Op::kRegister:
        RegisterCall(command);
        break;
      case Op::kSet:
      case Op::kClear:
      case Op::kGet:
        ClientCall(command);
        break;
      case Op::kSystem:
      case Op::kOverall:
        SystemCall(command);
        break;
      default:
        // Expect throws when the check fails, so "ok" is traced for checks that held and Run
        // writes the FAILED line for the others.
        Expect(command);
        trace.Line(command.line, command.source + ": ok");
        break;
    }
  }

  // ---- Providers ----

  void ConfigureProvider(const Command& command) {
    // A new name gets an empty slot. A known one gives the existing provider, so a second line
    // changes its settings in place while the module's pointer to it, its told list and its query
    // count stay.
    std::unique_ptr<ScriptedProvider>& slot = providers[command.name];
    if (!slot) {
      slot.reset(new ScriptedProvider(command.name, trace));
    }
    ScriptedProvider& provider = *slot;
    // Settings the line leaves out keep their values: `provider P status OK` does not touch what P
    // reports.
    if (command.setReports) {
      provider.reportsTold = command.reportsTold;
      provider.reports = command.reports;
    }
    if (command.setStatus) {
      provider.status = command.status;
    }
    if (command.setCalls) {
      if (command.callsView.empty()) {
        provider.Calls(nullptr, 0, "");
      } else {
        auto* view = static_cast<VEKPowerStateServiceClient*>(
            FindView(command.line, command.callsView, ViewKind::kClient,
                     "calls")
                .pointer);
        // Resolved once, when this line is played, so the client name must be bound by now and
        // binding it again later does not change the provider's call.
        const std::int32_t id = ClientId(command.line, command.callsClient);
        provider.Calls(view, id,
                       command.callsView + ".GetDeviceState(" +
                           ClientText(command.line, command.callsClient) +
                           ", &state)");
      }
    }
    if (command.throws != Throws::kUnchanged) {
      // One word sets both flags, so `throws query` after `throws change` stops the throwing in
      // OnStateChanged.
      provider.throwOnChange =
          command.throws == Throws::kChange || command.throws == Throws::kBoth;
      provider.throwOnQuery =
          command.throws == Throws::kQuery || command.throws == Throws::kBoth;
    }
    // Printed after the changes, so the line shows the complete settings, including those kept
    // from earlier lines.
    trace.Line(command.line,
               "provider " + command.name + ": " + provider.Settings());
  }

  ScriptedProvider& FindProvider(const std::string& name) {
    // The parser made sure a provider line for it came first.
    return *providers.at(name);
  }

  // ---- Views ----

  void Obtain(const Command& command) {
    // Its address marks a pointer the call did not touch. Starting from null would hide the
    // difference between "null written" and "nothing written".
    static char unwritten;
    void* instance = &unwritten;
    Begin(command.line,
          "MakeInstance(" + InterfaceText(command.interfaceId) + ")");
    Status status = STATUS_OK;
    // A call that threw has already been traced by Guarded; it binds no view and adds no
    // reference.
    if (!Guarded([&] {
          status = makeInstance(nullptr, nullptr, nullptr, nullptr,
                                command.interfaceId, &instance);
        })) {
      return;
    }
    last.hasStatus = true;
    last.status = status;
    std::string result = StatusText(status);
    if (instance == &unwritten) {
      result += ", the view left unwritten";
    } else if (instance == nullptr) {
      result += ", null written";
    } else if (status == STATUS_OK) {
      // A base interface is filed as a client view, so the client commands accept it. Ids not
      // listed here stay kOther, which can be released but fails FindView for typed calls.
      ViewKind kind = ViewKind::kOther;
      if (command.interfaceId == INTERFACE_CLIENT ||
          command.interfaceId == INTERFACE_CLIENT_ALIAS ||
          command.interfaceId == INTERFACE_BASE) {
        kind = ViewKind::kClient;
      } else if (command.interfaceId == INTERFACE_PROVIDER) {
        kind = ViewKind::kProvider;
      } else if (command.interfaceId == INTERFACE_POWER_STATE) {
        kind = ViewKind::kSystem;
      }
      // Obtaining again under a bound name replaces the entry while the count still grows: two
      // obtains of V leave one view and two references, and V must be released twice.
      views[command.view] = View{instance, kind};
      ++references;
      result += ", " + std::string(KindText(kind)) + " " + command.view +
                " (references held: " + std::to_string(references) + ")";
    } else {
      result += ", a view written although the call failed";
    }
    trace.EndCall(result);
  }

  // A wrong name or kind is a mistake in the script and throws ScriptError before the module is
  // called. The reference returned points into views and dies when Release clears the map.
  const View& FindView(int line, const std::string& name, ViewKind kind,
                       const char* operation) {
    const auto found = views.find(name);
    if (found == views.end()) {
      // Reached when the name is not bound now, so an old entry in released does no harm once the
      // name has been obtained again.
      const auto gone = released.find(name);
      if (gone != released.end()) {
        throw ScriptError(line, "view '" + name +
                                    "' is gone: the last reference was given "
                                    "back on line " +
                                    std::to_string(gone->second) +
                                    "; expected a view obtained since");
      }
      throw ScriptError(line, "no view named '" + name +
                                  "'; expected a name bound by an earlier "
                                  "successful obtain");
    }
    if (kind != ViewKind::kOther && found->second.kind != kind) {
      throw ScriptError(line, "'" + name + "' is a " +
                                  KindText(found->second.kind) + "; " +
                                  operation + " needs a " + KindText(kind));
    }
    return found->second;
  }

  // Returns whether Release returned.
  bool Release(int line, const std::string& name) {
    // Any kind of view can give back a reference, because they are counted together and not by
    // name.
    const View view = FindView(line, name, ViewKind::kOther, "release");
    Begin(line, name + ".Release()");
    // After an exception the count is left as it was, and false tells GiveBackLeftovers to stop.
    if (!Guarded([&] { static_cast<VEKBase*>(AsBase(view))->Release(); })) {
      return false;
    }
    --references;
    std::string result = "references held: " + std::to_string(references);
    // With A and B obtained, the first `release A` leaves one reference and both names usable. A
    // second `release A` brings the count to 0, and both names are gone.
    if (references == 0) {
      // The script held every reference: this was the last one, and every
      // view it had now points at a destroyed manager.
      result += ", the manager is destroyed";
      // The line is kept so that FindView can say where a view was lost.
      for (const auto& entry : views) {
        released[entry.first] = line;
      }
      views.clear();
      // A provider attached to a later manager must not call this one.
      for (auto& entry : providers) {
        entry.second->Calls(nullptr, 0, "");
      }
    }
    trace.EndCall(result);
    return true;
  }

  // A void pointer has to be cast back to the type it came from before it is converted to the
  // base. Going straight to VEKBase could give a wrong address when an object has several
  // interfaces as bases.
  static VEKBase* AsBase(const View& view) {
    switch (view.kind) {
      case ViewKind::kClient:
        return static_cast<VEKPowerStateServiceClient*>(view.pointer);
      case ViewKind::kProvider:
        return static_cast<VEKPowerStateServiceProvider*>(view.pointer);
      case ViewKind::kSystem:
        return static_cast<VEKPowerState*>(view.pointer);
      default:
        return static_cast<VEKBase*>(view.pointer);
    }
  }

  void GiveBackLeftovers() {
    // Each round gives back one reference. The first view can serve for all of them, because views
    // stay bound until the count reaches 0: three references under one name take three rounds.
    while (references > 0 && !views.empty()) {
      // Stopping is necessary, since a release that threw leaves the count unchanged and the loop
      // would not end.
      if (!Release(0, views.begin()->first)) {
        return;
      }
    }
  }

  // ---- Calls ----

  void Begin(int line, const std::string& call) {
    // Cleared before the call so that no status or value of an earlier one can satisfy a later
    // expect. Callers resolve names first, so a ScriptError leaves no half-written trace line.
    last = Outcome{};
    last.line = line;
    trace.BeginCall(line, call);
  }

  // Runs one call into the module; an exception that leaves it is traced as
  // the call's outcome. Returns whether the call returned.
  template <class Call>
  bool Guarded(Call&& call) {
    // The handlers go from special to general: the first four types derive from std::exception,
    // whose handler would take them all if it stood first. The kind is the word that `expect threw
    // KIND` is compared with.
    std::string kind;
    std::string what;
    try {
      call();
      return true;
    } catch (const ProviderFailure& failure) {
      kind = "provider-failure";
      what = failure.what();
    } catch (const std::system_error& failure) {
      kind = "system_error";
      what = failure.what();
    } catch (const std::bad_alloc& failure) {
      kind = "bad_alloc";
      what = failure.what();
    } catch (const std::overflow_error& failure) {
      kind = "overflow_error";
      what = failure.what();
    } catch (const std::exception& failure) {
      kind = "exception";
      what = failure.what();
    } catch (...) {
      kind = "unknown";
      what = "an exception of unknown type";
    }
    last.threw = true;
    last.thrownKind = kind;
    // Kept for the messages of Expect and for RegisterCall, which builds its own result line from
    // it.
    thrownWhat = "threw " + kind + " (" + what + ")";
    if (!deferEndOnThrow) {
      trace.EndCall(thrownWhat);
    }
    return false;
  }

  void ProviderCall(const Command& command) {
    auto* view = static_cast<VEKPowerStateServiceProvider*>(
        FindView(command.line, command.view, ViewKind::kProvider,
                 command.op == Op::kAttach ? "attach" : "detach")
            .pointer);
    const std::string key =
        std::to_string(command.keyHigh) + ", " + std::to_string(command.keyLow);
    Status status = STATUS_OK;
    bool returned = false;
    if (command.op == Op::kAttach) {
      // The module gets a borrowed pointer; the provider remains owned by the providers map.
      PowerStateCallback* callback =
          command.name.empty() ? nullptr : &FindProvider(command.name);
      Begin(command.line, command.view + ".AttachProvider(" + key + ", " +
                              (command.name.empty() ? "null" : command.name) +
                              ")");
      returned = Guarded([&] {
        status =
            view->AttachProvider(command.keyHigh, command.keyLow, callback);
      });
    } else {
      Begin(command.line, command.view + ".DetachProvider(" + key + ")");
      returned = Guarded([&] {
        status = view->DetachProvider(command.keyHigh, command.keyLow);
      });
    }
    // After an exception Guarded has already ended the trace line, and the status was not set by
    // the call.
    if (returned) {
      last.hasStatus = true;
      last.status = status;
      trace.EndCall(StatusText(status));
    }
  }

  void RegisterCall(const Command& command) {
    auto* view = static_cast<VEKPowerStateServiceClient*>(
        FindView(command.line, command.view, ViewKind::kClient, "register")
            .pointer);
    // 0 is never handed out, so a change shows that the id was written.
    std::int32_t id = 0;
    const std::string key =
        std::to_string(command.keyHigh) + ", " + std::to_string(command.keyLow);
    Status status = STATUS_OK;
    // Guarded catches what the module throws, so the reset after the two branches is reached on
    // that path too.
    deferEndOnThrow = true;
    bool returned = false;
    if (command.hasValue) {
      Begin(command.line, command.view + ".RegisterWithState(" + key + ", " +
                              std::to_string(command.value) + ", 0, 0, &id)");
      returned = Guarded([&] {
        status = view->RegisterWithState(command.keyHigh, command.keyLow,
                                         command.value, 0, 0, &id);
      });
    } else {
      Begin(command.line, command.view + ".Register(" + key + ", 0, 0, &id)");
      returned = Guarded([&] {
        status = view->Register(command.keyHigh, command.keyLow, 0, 0, &id);
      });
    }
    deferEndOnThrow = false;
    std::string result = returned ? StatusText(status) : thrownWhat;
    if (returned) {
      last.hasStatus = true;
      last.status = status;
    }
    // Looked at even after an exception, because the module may write the id before a provider
    // throws. The result then reads like "threw provider-failure (P failed in OnStateChanged), the
    // id written first: 5 (a)".
    if (id != 0) {
      last.hasValue = true;
      last.value = id;
      result += (returned ? ", id " : ", the id written first: ") +
                std::to_string(id);
      if (!command.name.empty()) {
        // Bound after a throw as well, so that later lines can still use or clear the
        // registration.
        clients[command.name] = id;
        result += " (" + command.name + ")";
      }
    } else if (!command.name.empty()) {
      result += ", no id written: " + command.name + " stays unbound";
    }
    trace.EndCall(result);
  }

  std::int32_t ClientId(int line, const ClientRef& client) {
    // A number in the script is passed on unchecked, so a script can try ids the module did not
    // hand out.
    if (client.name.empty()) {
      return client.id;
    }
    // Names are not removed by clear or by the end of a manager, so a script can go on using an
    // old id and check how the module answers.
    const auto found = clients.find(client.name);
    if (found == clients.end()) {
      throw ScriptError(line, "no client named '" + client.name +
                                  "'; expected a name bound by an earlier "
                                  "register ... as " +
                                  client.name);
    }
    return found->second;
  }

  // Shows the number the module gets and the script's name for it, as in "5 (a)", or just "5" for
  // an id written as a number.
  std::string ClientText(int line, const ClientRef& client) {
    const std::string id = std::to_string(ClientId(line, client));
    return client.name.empty() ? id : id + " (" + client.name + ")";
  }

  void ClientCall(const Command& command) {
    const char* operation = command.op == Op::kSet     ? "set"
                            : command.op == Op::kClear ? "clear"
                                                       : "get";
    auto* view = static_cast<VEKPowerStateServiceClient*>(
        FindView(command.line, command.view, ViewKind::kClient, operation)
            .pointer);
    // Resolved before Begin, so an unbound name fails while the outcome of the previous call is
    // still intact.
    const std::int32_t id = ClientId(command.line, command.client);
    const std::string client = ClientText(command.line, command.client);
    Status status = STATUS_OK;
    std::int32_t state = 0;
    bool returned = false;
    if (command.op == Op::kSet) {
      Begin(command.line, command.view + ".SetRequest(" + client + ", " +
                              std::to_string(command.value) + ")");
      returned = Guarded([&] { status = view->SetRequest(id, command.value); });
    } else if (command.op == Op::kClear) {
      Begin(command.line, command.view + ".ClearRequest(" + client + ")");
      returned = Guarded([&] { status = view->ClearRequest(id); });
    } else {
      Begin(command.line,
            command.view + ".GetDeviceState(" + client + ", &state)");
      returned = Guarded([&] { status = view->GetDeviceState(id, &state); });
    }
    // Without this return, the status set above would be traced and stored as if the call had
    // delivered it.
    if (!returned) {
      return;
    }
    last.hasStatus = true;
    last.status = status;
    std::string result = StatusText(status);
    // A read delivers a state with every status but these two.
    if (command.op == Op::kGet && status != STATUS_NOT_FOUND &&
        status != STATUS_INVALID_ARGUMENT) {
      last.hasValue = true;
      last.value = state;
      result += ", state " + std::to_string(state);
    }
    trace.EndCall(result);
  }

  void SystemCall(const Command& command) {
    auto* view = static_cast<VEKPowerState*>(
        FindView(command.line, command.view, ViewKind::kSystem,
                 command.op == Op::kSystem ? "system" : "overall")
            .pointer);
    if (command.op == Op::kSystem) {
      Status status = STATUS_OK;
      Begin(command.line, command.view + ".SetSystemState(" +
                              std::to_string(command.value) + ")");
      if (Guarded([&] { status = view->SetSystemState(command.value); })) {
        last.hasStatus = true;
        last.status = status;
        trace.EndCall(StatusText(status));
      }
    } else {
      // This call returns the state itself and no status, so the outcome gets a value alone.
      std::int32_t overall = 0;
      Begin(command.line, command.view + ".GetOverallState()");
      if (Guarded([&] { overall = view->GetOverallState(); })) {
        last.hasValue = true;
        last.value = overall;
        trace.EndCall("state " + std::to_string(overall));
      }
    }
  }

  // ---- Expectations ----

  void Expect(const Command& command) {
    // Status, state, id and throw checks read the outcome of the last call, which stays until the
    // next Begin, so several expect lines can examine one call. Told and queried checks read what
    // the provider has collected instead.
    switch (command.op) {
      case Op::kExpectStatus:
        // Tested first because the status still holds its default STATUS_OK after an exception,
        // and `expect status OK` would pass.
        if (last.threw) {
          Fail("expected " + StatusText(command.value) + ", but line " +
               std::to_string(last.line) + " " + thrownWhat);
        }
        if (last.status != command.value) {
          Fail("expected " + StatusText(command.value) + ", got " +
               StatusText(last.status));
        }
        break;
      case Op::kExpectState:
      case Op::kExpectId: {
        // State and id share last.value; the command decides what the message calls it.
        const char* what = command.op == Op::kExpectState ? "state" : "id";
        if (!last.hasValue) {
          Fail(std::string("expected ") + what + " " +
               std::to_string(command.value) + ", but line " +
               std::to_string(last.line) +
               (last.threw
                    ? " " + thrownWhat
                    : " delivered none (" + StatusText(last.status) + ")"));
        }
        if (last.value != command.value) {
          Fail(std::string("expected ") + what + " " +
               std::to_string(command.value) + ", got " +
               std::to_string(last.value));
        }
        break;
      }
      case Op::kExpectTold: {
        ScriptedProvider& provider = FindProvider(command.name);
        // Copied and cleared before the comparison, so the next check starts afresh. Order and
        // repeats count: being told 1 2 2 does not satisfy `told P 1 2`.
        const std::vector<std::int32_t> told = provider.told;
        provider.told.clear();
        if (told != command.states) {
          Fail(command.name + " expected to be told " + States(command.states) +
               " since the last check, was told " + States(told));
        }
        break;
      }
      case Op::kExpectQueried: {
        ScriptedProvider& provider = FindProvider(command.name);
        // Read and set back to 0 before the comparison, which may leave by an exception.
        const int queries = provider.queries;
        provider.queries = 0;
        if (queries != command.value) {
          Fail(command.name + " expected to be queried " +
               Times(command.value) + " since the last check, was queried " +
               Times(queries));
        }
        break;
      }
      default:  // kExpectThrew
        if (!last.threw) {
          Fail("expected line " + std::to_string(last.line) +
               " to throw, but it returned" +
               (last.hasStatus ? " " + StatusText(last.status) : ""));
        }
        // An empty name accepts whatever was thrown; otherwise the word must equal the kind
        // Guarded stored.
        if (!command.name.empty() && command.name != last.thrownKind) {
          Fail("expected it to throw " + command.name + ", but it " +
               thrownWhat);
        }
        break;
    }
  }

  [[noreturn]] static void Fail(const std::string& what) {
    throw ExpectationFailed(what);
  }

  // Held by reference, so the caller's script must outlive the runner.
  const Script& script;
  VEKSessionService::MakeInstanceFunction makeInstance;
  Trace trace;
  std::ostream& output;

  // Entries are not removed while the runner lives, because the module may hold raw pointers to
  // the providers.
  std::map<std::string, std::unique_ptr<ScriptedProvider>> providers;
  std::map<std::string, View> views;
  // Views that went with the last reference, and the line it happened on.
  std::map<std::string, int> released;
  // Client ids by the name given in `register ... as NAME`; a later registration under the same
  // name replaces the id.
  std::map<std::string, std::int32_t> clients;
  // References the script holds on the shared manager.
  int references = 0;

  Outcome last;
  // Meaningful just after a call that threw. Begin does not clear it, so read it when last.threw
  // is set or Guarded returned false.
  std::string thrownWhat;
  // Set while a registration runs: its trace line ends with the id written
  // even when the call threw, so the caller ends it, not Guarded.
  bool deferEndOnThrow = false;
};

}  // namespace

// The trace and the closing line go to out and the messages about failures to err; the result is
// the exit code Run chose.
int RunScript(const Script& script,
              VEKSessionService::MakeInstanceFunction makeInstance,
              std::ostream& out, std::ostream& err) {
  // Providers outlive every call: they belong to the runner, which lives
  // until the last reference has been given back.
  Runner runner(script, makeInstance, out);
  return runner.Run(err);
}

}  // namespace vekpm
