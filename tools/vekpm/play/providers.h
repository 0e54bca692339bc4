// SPDX-License-Identifier: Apache-2.0
// The player's events of calls and callbacks as they nest, the providers
// a script declares with the callback attached for each provider and
// device, and the expect lines that check what they did.
#ifndef VEK_TOOLS_VEKPM_PLAY_PROVIDERS_H_
#define VEK_TOOLS_VEKPM_PLAY_PROVIDERS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vek/interfaces.h"
#include "vekpm/event.h"
#include "vekpm/play/views.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {
namespace play {

inline Value Int(std::int64_t number) { return Value::Integer(number); }

// The exception a provider configured to throw raises.
class ProviderFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What left a call: call only inside a catch block.
inline Thrown CurrentException() {
  try {
    throw;
  } catch (const ProviderFailure& failure) {
    return {"vekpm::ProviderFailure", "provider-failure", failure.what()};
  } catch (const std::system_error& failure) {
    return {"std::system_error", "system_error", failure.what()};
  } catch (const std::bad_alloc& failure) {
    return {"std::bad_alloc", "bad_alloc", failure.what()};
  } catch (const std::overflow_error& failure) {
    return {"std::overflow_error", "overflow_error", failure.what()};
  } catch (const std::exception& failure) {
    return {"std::exception", "exception", failure.what()};
  } catch (...) {
    return {"unknown", "unknown", "an exception of unknown type"};
  }
}

// Produces the events of calls and callbacks, nested: each knows its depth
// and the call or callback it happened in.
class Tracer {
 public:
  explicit Tracer(EventStream& stream) : events(stream) {}

  // The script line whose call is being played: callbacks and results carry
  // it too.
  void Line(int line) { current = line; }

  // Emits `call`, runs `body`, and emits `result`, which `body` fills in.
  // What leaves `body` ends the call with it in `result`, and goes on.
  template <class Body>
  void Nested(Event call, Event& result, Body&& body) {
    if (!call.line && current > 0) {
      call.line = current;
    }
    Stacked(call);
    const Operation operation = call.operation;
    open.emplace_back(events.Emit(std::move(call)), operation);
    try {
      body();
    } catch (...) {
      result.threw = CurrentException();
      End(result);
      throw;
    }
    End(result);
  }

 private:
  void Stacked(Event& event) const {
    event.depth = static_cast<int>(open.size());
    if (!open.empty()) {
      event.parent = open.back().first;
    }
  }

  void End(Event& result) {
    result.kind = EventKind::kResult;
    if (current > 0) {
      result.line = current;
    }
    result.of = open.back().first;
    result.operation = open.back().second;
    open.pop_back();
    Stacked(result);
    events.Emit(result);
  }

  EventStream& events;
  std::vector<std::pair<std::int64_t, Operation>> open;
  int current = 0;
};

// The call event of a SetRequest, ClearRequest or GetDeviceState (`op`) for
// client `id`; `state` is its state argument, which ClearRequest has not.
Event RequestEvent(CallsOp op, std::int32_t id, Value state);

// Makes that call through `view`: SetRequest sets `state`, GetDeviceState
// writes to `read`. Returns its status.
Status Request(VEKPowerStateServiceClient& view, CallsOp op, std::int32_t id,
               std::int32_t state, std::int32_t* read);

// A provider whose answers the script sets. By default it reports the state
// it was last told, with STATUS_OK, as an obedient driver would.
struct ScriptedProvider {
  explicit ScriptedProvider(std::string providerName)
      : name(std::move(providerName)) {}

  const std::string name;
  bool reportsTold = true;
  std::int32_t reports = 0;
  Status status = STATUS_OK;
  bool throwOnChange = false;
  bool throwOnQuery = false;

  // provider ... calls ...: the calls OnStateChanged makes, in order, each
  // time it is told a state.
  struct Step {
    CallbackCall call;
    VEKPowerStateServiceClient* view = nullptr;
    std::int32_t client = 0;
    std::optional<Device> device;
  };
  std::vector<Step> calls;

  // Takes what a provider line sets (`steps`: its calls, if it has a calls
  // clause). Returns the settings the provider event shows.
  Fields Configure(const Command& command, std::vector<Step> steps);

  std::int32_t lastTold = 0;
  // Since the script last checked.
  std::vector<std::int32_t> told;
  int queries = 0;
};

// The callback vekpm attaches for one provider and one device: the module
// tells a callback nothing of the device, so each device gets its own, and
// the trace can name it.
class DeviceCallback final : public PowerStateCallback {
 public:
  DeviceCallback(ScriptedProvider& scripted, Device attached, Tracer& output)
      : provider(scripted), device(attached), tracer(output) {}

  void OnStateChanged(std::int32_t state) override;
  Status QueryState(std::int32_t* state) override;

 private:
  // What a provider must not do for its own device: the exception the
  // module raises then leaves through this callback.
  void CallBack(const ScriptedProvider::Step& step);

  ScriptedProvider& provider;
  const Device device;
  Tracer& tracer;
};

// The providers a script declared, by name, and the callbacks attached
// for them.
class Providers {
 public:
  explicit Providers(Tracer& output) : tracer(output) {}

  // The provider `name`, declared now if it was not.
  ScriptedProvider& Declare(const std::string& name);

  // The provider `name`: the parser made sure a provider line for it came
  // before any line that names it.
  ScriptedProvider& At(const std::string& name) { return *declared.at(name); }

  // The callback for provider `name` and `device`, made at its first attach.
  PowerStateCallback* CallbackFor(const std::string& name, Device device);

  // A provider attached to a later manager must not call a destroyed one.
  void StopCalling() {
    for (auto& entry : declared) {
      entry.second->calls.clear();
    }
  }

 private:
  Tracer& tracer;
  std::map<std::string, std::unique_ptr<ScriptedProvider>> declared;
  std::map<std::pair<std::string, std::pair<std::int32_t, std::int32_t>>,
           std::unique_ptr<DeviceCallback>>
      callbacks;
};

class ExpectationFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks the expect line `command` against `last`, the last call's result
// (`answered`: the view an obtain or lookup answered), or against the
// provider it names, whose count since the last check starts again. Throws
// ExpectationFailed when it does not hold.
void Expect(const Command& command, const Event& last, const void* answered,
            const Views& views, Providers& providers);

}  // namespace play
}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_PLAY_PROVIDERS_H_
