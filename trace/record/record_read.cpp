// SPDX-License-Identifier: Apache-2.0
#include "record_read.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <queue>
#include <utility>

#include "record_block.h"

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

namespace vek_trace_record {
namespace {

// A record's bytes in memory, or in a file read a block at a time.
class Bytes final : public RecordBytes {
 public:
  Bytes(const char* data, std::size_t length) : memory(data), size(length) {}
  explicit Bytes(const std::string& path)
      : file(path, std::ios::binary | std::ios::ate) {
    size = file ? static_cast<std::uint64_t>(file.tellg()) : 0;
  }
  std::uint64_t Size() const override { return size; }
  bool Read(std::uint64_t offset, char* into, std::size_t count) override {
    if (memory != nullptr) {
      std::memcpy(into, memory + offset, count);
      return true;
    }
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(into, static_cast<std::streamsize>(count));
    return static_cast<std::size_t>(file.gcount()) == count;
  }

  const char* memory = nullptr;
  std::ifstream file;
  std::uint64_t size = 0;
};

// A block read whole: the runs of a thread's events it holds (several
// where a thread that ended handed its window on), each a clock event and
// `count` events from `first` on, how they end (kEnd, kCut or kBroken), and
// where, from the block's first byte.
struct Block {
  struct Run {
    BlockHead head;
    std::size_t first = 0;
    std::size_t count = 0;
  };
  std::vector<Run> runs;
  BlockEvents read;
  BlockEnd end = BlockEnd::kEnd;
  std::size_t stoppedAt = 0;
};

}  // namespace

bool IsBinaryRecord(const char* data, std::size_t size) {
  return size > 0 &&
         std::memcmp(data, kMagic, std::min(size, sizeof kMagic)) == 0;
}

std::unique_ptr<RecordBytes> OpenRecordFile(const std::string& path,
                                            std::string& reason) {
  auto bytes = std::make_unique<Bytes>(path);
  if (!bytes->file) {
    reason = "cannot open it";
    return nullptr;
  }
  return bytes;
}

struct RecordStream::Impl {
  // A run of a thread's events kept: its block, its place among the
  // block's runs, its round and clock reading, the count of the thread's
  // events before it (as its clock event says) and of its own, and of
  // those before it that the record does not hold (overwritten in a
  // bounded record, or in a block that could not be read).
  struct Part {
    std::size_t block = 0;
    std::size_t run = 0;
    std::uint64_t round = 0;
    std::int64_t ticks = 0;
    std::uint64_t before = 0;
    std::size_t events = 0;
    std::uint64_t wrapped = 0;
  };
  // A thread's events: its runs in round order, one read at a time.
  struct Thread {
    std::uint32_t id = 0;
    std::vector<Part> parts;
    std::size_t nextPart = 0;
    std::vector<Event> events;
    std::size_t next = 0;
    std::vector<std::int64_t> open;  // the numbers of its open calls
    // Its last time: a thread's times never run backwards, also where the
    // conversion moves to the next block's clock reading.
    std::int64_t lastNs = std::numeric_limits<std::int64_t>::min();
  };
  // Of each thread's rounds, the copy kept (a block can be there twice).
  using Rounds = std::map<std::uint32_t, std::map<std::uint64_t, Part>>;
  using Head = std::pair<std::int64_t, std::size_t>;  // ticks, thread

  Impl(RecordBytes& from, const Header& header)
      : bytes(from), clock(header), buffer(kBlockBytes) {}

  static std::unique_ptr<Impl> Open(RecordBytes& bytes);
  void Index();
  bool Load(std::size_t index);
  bool Fill(Thread& thread);

  RecordBytes& bytes;
  Clock clock;
  ReadStatus status;
  bool closed = false;
  std::vector<char> buffer;
  Block block;  // the block read last (its room used again)
  std::vector<Thread> threads;
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  std::uint64_t seq = 0;
  std::size_t count = 0;  // the events of the runs kept, and wrapped marks
  // Set by the stream made on a record in memory.
  std::unique_ptr<RecordBytes> owned;
};

std::unique_ptr<RecordStream::Impl> RecordStream::Impl::Open(
    RecordBytes& bytes) {
  Header header{};
  const bool read =
      bytes.Size() >= kHeaderBytes &&
      bytes.Read(0, reinterpret_cast<char*>(&header), sizeof header);
  auto impl = std::make_unique<Impl>(bytes, header);
  if (!read) {
    impl->status.cut = true;
  } else if (header.version != kFormatVersion ||
             header.headerBytes != kHeaderBytes ||
             header.blockBytes != kBlockBytes) {
    impl->status.error = "a trace record of version " +
                         std::to_string(header.version) + ", not " +
                         std::to_string(kFormatVersion);
  } else {
    impl->closed = header.closed == 1;
    impl->Index();
  }
  return impl;
}

// Reads block `index` whole, each run from its clock event on; false where
// it cannot be read. Bytes that end inside an event cut the record where
// it ends inside the block; a whole block is torn there.
bool RecordStream::Impl::Load(std::size_t index) {
  const std::uint64_t start = std::uint64_t{index} * kBlockBytes;
  const auto length = static_cast<std::size_t>(
      std::min<std::uint64_t>(kBlockBytes, bytes.Size() - start));
  if (!bytes.Read(start, buffer.data(), length)) {
    return false;
  }
  block.runs.clear();
  block.read.events.clear();
  block.stoppedAt = index == 0 ? kHeaderBytes : 0;
  Block::Run run;
  const char* data = buffer.data();
  while (ReadBlockHead(data + block.stoppedAt, length - block.stoppedAt,
                       run.head, &block.end)) {
    run.first = block.read.events.size();
    ReadBlockEvents(data, length, block.stoppedAt + run.head.size,
                    run.head.ticks, block.read);
    run.count = block.read.events.size() - run.first;
    block.runs.push_back(run);
    block.stoppedAt = block.read.end;
    block.end = block.read.stop;
    if (block.end != BlockEnd::kClock) {
      break;
    }
  }
  if (block.end == BlockEnd::kCut && length == kBlockBytes) {
    block.end = BlockEnd::kBroken;
  }
  return true;
}

// The first pass: every run's thread, round and clock reading, and how far
// its block reads; of a round that is there twice, the copy with more
// events. Then each thread's runs in round order, with the events its runs
// counted before each that the record does not hold.
void RecordStream::Impl::Index() {
  Rounds rounds;
  for (std::size_t index = 0; std::uint64_t{index} * kBlockBytes < bytes.Size();
       ++index) {
    if (!Load(index)) {
      status.error = "cannot read it";
      return;
    }
    if (block.end == BlockEnd::kCut) {
      status.cut = true;
      status.cutAt = std::uint64_t{index} * kBlockBytes + block.stoppedAt;
    } else if (block.end == BlockEnd::kBroken) {
      ++status.torn;
    }
    for (std::size_t run = 0; run < block.runs.size(); ++run) {
      const BlockHead& head = block.runs[run].head;
      const std::size_t events = block.runs[run].count;
      clock.Add(head.ticks, head.ns);
      Part& kept = rounds[head.thread][head.round];
      if (kept.events == 0 || events > kept.events) {
        kept = Part{index, run, head.round, head.ticks, head.before, events, 0};
      }
    }
  }
  clock.Sort();
  for (auto& thread : rounds) {
    Thread stream;
    stream.id = thread.first;
    std::uint64_t expected = 0;
    for (auto& round : thread.second) {
      Part& part = round.second;
      if (part.before > expected) {
        part.wrapped = part.before - expected;
        ++count;
      }
      expected = part.before + part.events;
      count += part.events;
      stream.parts.push_back(part);
    }
    threads.push_back(std::move(stream));
  }
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (Fill(threads[i])) {
      heads.emplace(threads[i].events[0].timeNs, i);
    }
  }
}

// Reads the thread's next run that holds events (or follows a gap); false
// when none is left.
bool RecordStream::Impl::Fill(Thread& thread) {
  thread.events.clear();
  thread.next = 0;
  while (thread.events.empty() && thread.nextPart < thread.parts.size()) {
    const Part& part = thread.parts[thread.nextPart++];
    if (part.wrapped != 0) {
      Event wrapped;
      wrapped.kind = Kind::kWrapped;
      wrapped.key = part.wrapped;
      wrapped.timeNs = part.ticks;
      thread.events.push_back(std::move(wrapped));
    }
    if (!Load(part.block)) {
      status.error = "cannot read it again";
      return false;
    }
    // The run's events, where the block still holds it.
    if (part.run < block.runs.size() &&
        block.runs[part.run].head.thread == thread.id &&
        block.runs[part.run].head.round == part.round) {
      const auto first =
          block.read.events.begin() +
          static_cast<std::ptrdiff_t>(block.runs[part.run].first);
      thread.events.insert(
          thread.events.end(), std::make_move_iterator(first),
          std::make_move_iterator(
              first + static_cast<std::ptrdiff_t>(block.runs[part.run].count)));
    }
  }
  return !thread.events.empty();
}

RecordStream::RecordStream(RecordBytes& bytes) : impl(Impl::Open(bytes)) {}

RecordStream::RecordStream(const char* data, std::size_t size) {
  auto bytes = std::make_unique<Bytes>(data, size);
  impl = Impl::Open(*bytes);
  impl->owned = std::move(bytes);
}

RecordStream::~RecordStream() = default;

const ReadStatus& RecordStream::Status() const { return impl->status; }
bool RecordStream::Closed() const { return impl->closed; }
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
  PlaceInThread(event, thread.open);
  return true;
}

void PlaceInThread(Event& event, std::vector<std::int64_t>& open) {
  if (event.kind == Kind::kWrapped) {
    // The results of the calls still open may have been overwritten.
    open.clear();
  }
  event.link = open.empty() ? -1 : open.back();
  if (event.kind == Kind::kResult) {
    event.callLost = open.empty();
    if (!open.empty()) {
      open.pop_back();
    }
  }
  event.depth = static_cast<std::uint32_t>(open.size());
  if (event.kind == Kind::kCall || event.kind == Kind::kCallback) {
    open.push_back(static_cast<std::int64_t>(event.seq));
  }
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
  stream.Each(
      [&read](Event& event) { read.events.push_back(std::move(event)); });
  static_cast<ReadStatus&>(read) = stream.Status();
  read.closed = stream.Closed();
  return read;
}

}  // namespace vek_trace_record
