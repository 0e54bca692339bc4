// SPDX-License-Identifier: Apache-2.0
// The player of one script: its calls (player_calls.cpp), its views and
// references (player_views.cpp) and its expectations (player_expect.cpp).
#ifndef VEK_TOOLS_VEKPM_PLAY_RUNNER_H_
#define VEK_TOOLS_VEKPM_PLAY_RUNNER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vek/interfaces.h"
#include "vek/session_service.h"
#include "vekpm/event.h"
#include "vekpm/play/providers.h"
#include "vekpm/play/tracer.h"
#include "vekpm/play/views.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {
namespace play {

class ExpectationFailed : public std::runtime_error {
 public:
  explicit ExpectationFailed(const std::string& what)
      : std::runtime_error(what) {}
};

// The module broke its contract where the script relies on it (a view
// handed out as null with STATUS_OK): the play stops, as at a failed
// expectation, not as at a script error.
class ModuleFault : public ScriptError {
 public:
  using ScriptError::ScriptError;
};

// A value no out parameter is left at by a module that writes one: the
// smallest 32-bit number the script does not mention. A module writing
// exactly it would read as not written.
std::int32_t Sentinel(const Script& script);

class Runner {
 public:
  Runner(const Script& played, VEKSessionService::MakeInstanceFunction entry,
         EventStream& stream)
      : script(played),
        makeInstance(entry),
        events(stream),
        tracer(stream),
        unwritten(Sentinel(played)) {}

  int Run(std::ostream& err);

 private:
  void Play(const Command& command);

  void ConfigureProvider(const Command& command);

  ScriptedProvider& FindProvider(const std::string& name);

  PowerStateCallback* CallbackFor(const std::string& name, Device device);

  // Binds `name` to a view. Every view is one of the one shared manager, so
  // references held through a name stay with it when it is bound again;
  // a reference-count view has no Release and leaves them to its origin.
  void Bind(const std::string& name, void* pointer, ViewKind kind, int added,
            const std::string& origin);

  Event Call(const Command& command, Operation operation) {
    Event call;
    call.kind = EventKind::kCall;
    call.line = command.line;
    call.operation = operation;
    call.view = command.view;
    return call;
  }

  void Obtain(const Command& command);

  void Lookup(const Command& command);
  void Obtained(const Command& command, bool written, void* instance,
                Event& result);
  void LookedUp(const Command& command, void* answer, Event& result);

  // The name of a bound view that is `pointer` seen as `kind`, if any.
  std::optional<std::string> NameOf(void* pointer, ViewKind kind) const;

  void AddRef(const Command& command);

  const View& FindView(int line, const std::string& name, ViewKind kind,
                       const char* operation);

  // Gives one reference back through `name`; `line` 0 is the end of the
  // run. Returns whether Release returned.
  bool Release(int line, const std::string& name);

  void TakeReferenceFromAnother(const std::string& name);

  static VEKBase* AsBase(const View& view);

  // Each reference still held goes back through the view it was obtained
  // through, in the order the views were bound.
  void GiveBackLeftovers();

  void Begin(Event call) {
    last = Outcome{};
    last.line = call.line.value_or(0);
    tracer.Line(last.line);
    tracer.Begin(std::move(call));
  }

  // Runs one call into the module. Returns whether it returned; an exception
  // that left it ends the call's events, unless `keepOpen`, when the caller
  // ends them with what else it knows.
  template <class Body>
  bool Guarded(Body&& body, bool keepOpen = false) {
    try {
      body();
      return true;
    } catch (...) {
      last.threw = CurrentException();
    }
    if (!keepOpen) {
      tracer.EndThrown(*last.threw);
    }
    return false;
  }

  // One call into the module, as every call player makes it: the call's
  // event, the body making the call, and, when it returns, the result
  // `finish` fills in. An exception ends the call with what it threw.
  template <class Body, class Finish>
  void Traced(Event call, Body&& body, Finish&& finish) {
    Begin(std::move(call));
    if (!Guarded(body)) {
      return;
    }
    Event result;
    finish(result);
    tracer.End(std::move(result));
  }

  // A call that returns a status: the result and what expect status sees.
  template <class Body>
  void TracedStatus(Event call, Body&& body) {
    Status status = STATUS_OK;
    Traced(
        std::move(call), [&] { status = body(); },
        [&](Event& result) { Returned(result, status); });
  }

  void Returned(Event& result, Status status) {
    last.hasStatus = true;
    last.status = status;
    result.status = status;
  }

  std::optional<Device> DeviceOf(std::int32_t id) const;

  void ProviderCall(const Command& command);

  void RegisterCall(const Command& command);

  std::int32_t ClientId(int line, const ClientRef& client);

  void ClientCall(const Command& command);

  void SystemCall(const Command& command);

  std::string ThrownOrNone() const;

  void Expect(const Command& command);

  // expect instance null | nonnull | VIEW
  void ExpectInstance(const Command& command);

  [[noreturn]] static void Fail(const std::string& what);

  const Script& script;
  VEKSessionService::MakeInstanceFunction makeInstance;
  EventStream& events;
  Tracer tracer;
  const std::int32_t unwritten;
  std::map<std::string, std::unique_ptr<ScriptedProvider>> providers;
  std::map<std::pair<std::string, std::pair<std::int32_t, std::int32_t>>,
           std::unique_ptr<DeviceCallback>>
      callbacks;
  std::map<std::string, View> views;
  int bindings = 0;
  // Views that went with the last reference, and the line it happened on.
  std::map<std::string, int> released;
  // Names whose obtain returned STATUS_OK with a null view, by its line.
  std::map<std::string, int> nullViews;
  std::map<std::string, std::int32_t> clients;
  // The device each id handed out was registered for.
  std::map<std::int32_t, Device> devices;
  // References the script holds on the shared manager.
  int references = 0;
  Outcome last;
};

}  // namespace play
}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_PLAY_RUNNER_H_
