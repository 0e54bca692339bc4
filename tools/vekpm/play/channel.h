// SPDX-License-Identifier: Apache-2.0
// What run's child hands its parent on their channel, as binary frames: a
// frame is its kind (a byte), its length (4 bytes, little-endian) and its
// body. An event's body holds every field of the event in one order, which
// one function lists for writing and reading alike.
#ifndef VEK_TOOLS_VEKPM_PLAY_CHANNEL_H_
#define VEK_TOOLS_VEKPM_PLAY_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "vekpm/event.h"

namespace vekpm {

enum class Frame : char {
  kLoaded = 'L',  // the library loaded; the play begins
  kEvent = 'V',   // one event
  kError = 'E',   // the one error that ended the child before it played
};

// One frame.
std::string EncodeFrame(Frame kind, const std::string& body);
// An event as a frame's body, and back; false for a body that is none.
std::string EncodeEvent(const Event& event);
bool DecodeEvent(const std::string& body, Event& event);

// Splits the bytes of a channel into frames, as they come. A frame that
// claims more than kLongestFrame bytes is damaged: it is handed on as an
// empty event body, which no event is, and the channel is read no further,
// so that what the parent holds stays bounded whatever the child writes.
class FrameReader {
 public:
  using Handler = std::function<void(Frame kind, const std::string& body)>;
  explicit FrameReader(Handler handler) : onFrame(std::move(handler)) {}
  void Add(const char* data, std::size_t size);
  // Bytes left that make no whole frame (the child ended inside one).
  bool Cut() const { return !pending.empty(); }

  static constexpr std::uint32_t kLongestFrame = 64u << 20;

 private:
  Handler onFrame;
  std::string pending;
  bool damaged = false;
};

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_PLAY_CHANNEL_H_
