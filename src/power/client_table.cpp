// SPDX-License-Identifier: Apache-2.0
#include "power/client_table.h"

namespace vek {

void ClientTable::Append(std::int32_t clientId, DeviceRecord& record) {
  if (used == 0) {
    firstId = clientId;
  }
  // Ids taken by registrations that failed before their entry was made
  // leave a gap: each gets an entry that finds nothing. A gap entry made
  // before an allocation fails finds nothing either, so the table still
  // answers as before.
  const std::uint32_t index = static_cast<std::uint32_t>(clientId) -
                              static_cast<std::uint32_t>(firstId);
  while (used <= index) {
    const unsigned chunk = FloorLog2((used >> kFirstChunkBits) + 1);
    if (chunks[chunk] == nullptr) {
      chunks[chunk].reset(
          new DeviceRecord*[std::size_t{1} << (chunk + kFirstChunkBits)]);
    }
    *Slot(used) = nullptr;
    ++used;
  }
  *Slot(index) = &record;
  ++held;
}

void ClientTable::Forget(std::int32_t clientId) {
  *Slot(static_cast<std::uint32_t>(clientId) -
        static_cast<std::uint32_t>(firstId)) = nullptr;
  --held;
}

}  // namespace vek
