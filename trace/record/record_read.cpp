// SPDX-License-Identifier: Apache-2.0
#include "record_read.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <queue>
#include <utility>

#include "record_block.h"

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

namespace vek_trace_record {
namespace {

class MemoryBytes final : public RecordBytes {
 public:
  MemoryBytes(const char* begin, std::size_t length)
      : data(begin), size(length) {}
  std::uint64_t Size() const override { return size; }
  bool Read(std::uint64_t offset, char* into, std::size_t count) override {
    std::memcpy(into, data + offset, count);
    return true;
  }

 private:
  const char* data;
  std::size_t size;
};

class FileBytes final : public RecordBytes {
 public:
  explicit FileBytes(const std::string& path)
      : file(path, std::ios::binary | std::ios::ate) {
    size = file ? static_cast<std::uint64_t>(file.tellg()) : 0;
  }
  bool Good() const { return static_cast<bool>(file); }
  std::uint64_t Size() const override { return size; }
  bool Read(std::uint64_t offset, char* into, std::size_t count) override {
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(into, static_cast<std::streamsize>(count));
    return static_cast<std::size_t>(file.gcount()) == count;
  }

 private:
  std::ifstream file;
  std::uint64_t size = 0;
};

}  // namespace

std::unique_ptr<RecordBytes> OpenRecordFile(const std::string& path,
                                            std::string& reason) {
  auto bytes = std::make_unique<FileBytes>(path);
  if (!bytes->Good()) {
    reason = "cannot open it";
    return nullptr;
  }
  return bytes;
}

struct RecordStream::Impl {
  // A thread's events: its blocks in round order, one read at a time.
  struct Thread {
    std::uint32_t id = 0;
    std::vector<std::size_t> blocks;
    std::size_t nextBlock = 0;
    std::vector<Event> events;
    std::size_t next = 0;
    std::vector<std::int64_t> open;  // the numbers of its open calls
    // Its last time: a thread's times never run backwards, also where the
    // conversion moves to the next block's clock reading.
    std::int64_t lastNs = std::numeric_limits<std::int64_t>::min();
  };
  using Head = std::pair<std::int64_t, std::size_t>;  // ticks, thread

  Impl(RecordBytes& from, const Header& header)
      : bytes(from), clock(header), buffer(kBlockBytes) {}

  void Index();
  bool Fill(Thread& thread);
  std::size_t BlockSize(std::size_t index) const {
    const std::uint64_t start = std::uint64_t{index} * kBlockBytes;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(kBlockBytes, bytes.Size() - start));
  }

  RecordBytes& bytes;
  Clock clock;
  ReadStatus status;
  std::vector<unsigned char> buffer;
  std::vector<Thread> threads;
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  std::uint64_t seq = 0;
  std::size_t count = 0;  // the events of the blocks kept
  // Set by the stream made on a record in memory.
  std::unique_ptr<RecordBytes> owned;
};

// The first pass: every block's thread, round and clock reading, and how
// far it reads; of a block that is there twice, the copy with more events.
void RecordStream::Impl::Index() {
  struct Kept {
    std::size_t block = 0;
    std::size_t events = 0;
  };
  std::map<std::uint32_t, std::map<std::uint64_t, Kept>> rounds;
  std::vector<Event> events;
  const std::uint64_t size = bytes.Size();
  for (std::size_t index = 0; std::uint64_t{index} * kBlockBytes < size;
       ++index) {
    const std::size_t length = BlockSize(index);
    const std::uint64_t start = std::uint64_t{index} * kBlockBytes;
    if (!bytes.Read(start, reinterpret_cast<char*>(buffer.data()), length)) {
      status.error = "cannot read it";
      return;
    }
    events.clear();
    const Block block = ReadBlock(buffer.data(), length, index, events);
    if (block.end == BlockEnd::kCut) {
      status.cut = true;
      status.cutAt = start + block.stoppedAt;
    } else if (block.end == BlockEnd::kBroken) {
      ++status.torn;
    }
    if (!block.clocked) {
      continue;  // no clock event: an empty block
    }
    clock.Add(block.ticks, block.ns);
    Kept& kept = rounds[block.thread][block.round];
    if (kept.events == 0 || events.size() > kept.events) {
      kept = {index, events.size()};
    }
  }
  clock.Sort();
  for (const auto& thread : rounds) {
    Thread stream;
    stream.id = thread.first;
    for (const auto& round : thread.second) {
      stream.blocks.push_back(round.second.block);
      count += round.second.events;
    }
    if (!stream.blocks.empty()) {
      threads.push_back(std::move(stream));
    }
  }
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (Fill(threads[i])) {
      heads.emplace(threads[i].events[0].timeNs, i);
    }
  }
}

// Reads the thread's next block that holds events; false when none is left.
bool RecordStream::Impl::Fill(Thread& thread) {
  thread.events.clear();
  thread.next = 0;
  while (thread.events.empty() && thread.nextBlock < thread.blocks.size()) {
    const std::size_t index = thread.blocks[thread.nextBlock++];
    const std::size_t length = BlockSize(index);
    if (!bytes.Read(std::uint64_t{index} * kBlockBytes,
                    reinterpret_cast<char*>(buffer.data()), length)) {
      status.error = "cannot read it again";
      return false;
    }
    ReadBlock(buffer.data(), length, index, thread.events);
  }
  return !thread.events.empty();
}

RecordStream::RecordStream(RecordBytes& bytes) { Open(bytes); }

RecordStream::RecordStream(const char* data, std::size_t size) {
  auto bytes = std::make_unique<MemoryBytes>(data, size);
  Open(*bytes);
  impl->owned = std::move(bytes);
}

void RecordStream::Open(RecordBytes& bytes) {
  Header header{};
  const bool read =
      bytes.Size() >= kHeaderBytes &&
      bytes.Read(0, reinterpret_cast<char*>(&header), sizeof header);
  impl = std::make_unique<Impl>(bytes, header);
  if (!read) {
    impl->status.cut = true;
  } else if (header.version != kFormatVersion ||
             header.headerBytes != kHeaderBytes ||
             header.blockBytes != kBlockBytes) {
    impl->status.error = "a trace record of version " +
                         std::to_string(header.version) + ", not " +
                         std::to_string(kFormatVersion);
  } else {
    impl->Index();
  }
}

RecordStream::~RecordStream() = default;

const ReadStatus& RecordStream::Status() const { return impl->status; }
std::size_t RecordStream::Threads() const { return impl->threads.size(); }
std::size_t RecordStream::Events() const { return impl->count; }

void RecordStream::Each(const std::function<void(Event&)>& each) {
  Event event;
  while (Next(event)) {
    each(event);
  }
}

// The threads' events in the order of their times (a thread's own events
// keep their order), each with its number, depth and link worked out from
// its thread's nesting of calls.
bool RecordStream::Next(Event& event) {
  if (impl->heads.empty()) {
    return false;
  }
  const std::size_t index = impl->heads.top().second;
  impl->heads.pop();
  Impl::Thread& thread = impl->threads[index];
  event = std::move(thread.events[thread.next++]);
  if (thread.next < thread.events.size() || impl->Fill(thread)) {
    impl->heads.emplace(thread.events[thread.next].timeNs, index);
  }
  event.thread = thread.id;
  event.seq = impl->seq++;
  event.timeNs = std::max(impl->clock.Ns(event.timeNs), thread.lastNs);
  thread.lastNs = event.timeNs;
  std::vector<std::int64_t>& open = thread.open;
  event.link = open.empty() ? -1 : open.back();
  if (event.kind == Kind::kResult && !open.empty()) {
    open.pop_back();
  }
  event.depth = static_cast<std::uint32_t>(open.size());
  if (event.kind == Kind::kCall || event.kind == Kind::kCallback) {
    open.push_back(static_cast<std::int64_t>(event.seq));
  }
  return true;
}

std::string DemangledType(const std::string& name) {
#if defined(__GNUC__)
  int failed = 0;
  char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &failed);
  std::string result = failed == 0 && readable != nullptr ? readable : name;
  std::free(readable);
  return result;
#else
  return name;
#endif
}

ReadEvents ReadRecord(const char* data, std::size_t size) {
  RecordStream stream(data, size);
  ReadEvents read;
  Event event;
  while (stream.Next(event)) {
    read.events.push_back(std::move(event));
  }
  static_cast<ReadStatus&>(read) = stream.Status();
  return read;
}

}  // namespace vek_trace_record
