// SPDX-License-Identifier: Apache-2.0
// The manager's client table: the device record of every client id.
#ifndef VEK_SRC_POWER_CLIENT_TABLE_H_
#define VEK_SRC_POWER_CLIENT_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/compiler.h"
#include "power/device_record.h"

namespace vek {

// One manager hands its client ids out one after the other, so an id's
// entry sits at its offset from the first id, and holds the record itself:
// resolving a client is an index, not a search. The entries live in chunks
// of 16, 32, 64, ... entries, so entering an id allocates at most one chunk
// and never moves an entry, and the table never copies what it holds.
class ClientTable {
 public:
  ClientTable() = default;
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  // The record of the client id, or null for an id never entered or
  // forgotten.
  DeviceRecord* Find(std::int32_t clientId) const {
    const std::uint32_t index = static_cast<std::uint32_t>(clientId) -
                                static_cast<std::uint32_t>(firstId);
    return index < used ? *Slot(index) : nullptr;
  }
  // Enters an id above every id entered (any id for the first); the ids
  // between find nothing. On std::bad_alloc the table answers as before.
  void Append(std::int32_t clientId, DeviceRecord& record);
  // The id's entry finds nothing from now on; the id stays used.
  void Forget(std::int32_t clientId);
  // Ids entered and not forgotten.
  std::size_t size() const { return held; }

 private:
  static constexpr unsigned kFirstChunkBits = 4;
  // Enough chunks for every non-negative 32-bit id.
  static constexpr unsigned kChunks = 28;

  DeviceRecord** Slot(std::uint32_t index) const {
    const unsigned chunk = FloorLog2((index >> kFirstChunkBits) + 1);
    return &chunks[chunk][index - (((1u << chunk) - 1) << kFirstChunkBits)];
  }

  std::unique_ptr<DeviceRecord*[]> chunks[kChunks];
  std::int32_t firstId = 0;
  std::uint32_t used = 0;
  std::size_t held = 0;
};

}  // namespace vek

#endif  // VEK_SRC_POWER_CLIENT_TABLE_H_
