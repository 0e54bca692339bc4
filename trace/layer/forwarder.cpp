// SPDX-License-Identifier: Apache-2.0
// The forwarding callbacks and the layer's knowledge of which one the module
// holds for each device, so that each is freed once the module can no
// longer call it. Every step is constant time in the number of devices.
#include <new>

#include "layer.h"

namespace vek_trace {

// The callback's manager, device and host callback are the same in every
// event of it: made into the record's bytes once, outside the module's lock.
Forwarder::Forwarder(TracedManager& owner, PowerStateCallback& host,
                     std::uint64_t key)
    : device(key),
      manager(owner),
      record(owner.Record()),
      target(host),
      fixed(vek_trace_record::Fix(owner.Number(), key,
                                  reinterpret_cast<std::uintptr_t>(&host))) {}

TracedManager::~TracedManager() {
  while (forwarders != nullptr) {
    Forwarder* next = forwarders->next;
    delete forwarders;
    forwarders = next;
  }
}

Forwarder* TracedManager::NewForwarder(PowerStateCallback& host,
                                       std::uint64_t device) {
  auto* forwarder = new (std::nothrow) Forwarder(*this, host, device);
  if (forwarder == nullptr) {
    return nullptr;
  }
  LayerLockGuard guard(books);
  try {
    forwarder->slot = &attached[device];
  } catch (const std::bad_alloc&) {
    delete forwarder;
    return nullptr;
  }
  forwarder->next = forwarders;
  if (forwarders != nullptr) {
    forwarders->previous = forwarder;
  }
  forwarders = forwarder;
  return forwarder;
}

// The module tells a callback the device's state inside the attach that
// attaches it, under the device's lock, before any other attach or detach
// for the device can run: so first calls come in the order in which the
// module attached the callbacks, and the one replaced by this attach can
// never be called again.
void TracedManager::FirstCalled(Forwarder& forwarder) {
  LayerLockGuard guard(books);
  if (forwarder.called.exchange(true)) {
    return;
  }
  Attached& slot = *forwarder.slot;
  Forwarder* const replaced = slot.current;
  slot.current = &forwarder;
  ++slot.firstCalls;
  if (replaced != nullptr && replaced != &forwarder) {
    Free(replaced);
  }
}

// An attach that failed without calling the callback: the module never
// held it.
void TracedManager::NotAttached(Forwarder& forwarder) {
  LayerLockGuard guard(books);
  if (!forwarder.called.load()) {
    Free(&forwarder);
  }
}

std::uint64_t TracedManager::FirstCallsOf(std::uint64_t device) {
  LayerLockGuard guard(books);
  const auto found = attached.find(device);
  return found == attached.end() ? 0 : found->second.firstCalls;
}

// A detach removed whichever callback the module had for the device. When
// no first call came in between, that is the one attached before it;
// otherwise an attach ran beside it, its first call has already dealt with
// the one before, and which of the two the module kept is unknown: nothing
// is freed until the manager goes.
void TracedManager::Detached(std::uint64_t device,
                             std::uint64_t firstCallsBefore) {
  LayerLockGuard guard(books);
  const auto found = attached.find(device);
  if (found != attached.end() && found->second.firstCalls == firstCallsBefore &&
      found->second.current != nullptr) {
    Free(found->second.current);
    found->second.current = nullptr;
  }
}

void TracedManager::Free(Forwarder* forwarder) {
  if (forwarder->slot != nullptr && forwarder->slot->current == forwarder) {
    forwarder->slot->current = nullptr;
  }
  if (forwarder->previous != nullptr) {
    forwarder->previous->next = forwarder->next;
  } else {
    forwarders = forwarder->next;
  }
  if (forwarder->next != nullptr) {
    forwarder->next->previous = forwarder->previous;
  }
  delete forwarder;
}

}  // namespace vek_trace
