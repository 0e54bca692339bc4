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
  // A run of a thread's events kept: its block, its place among the
  // block's runs, and the count of the thread's events before it that the
  // record does not hold (overwritten in a bounded record, or in a block
  // that could not be read).
  struct Part {
    std::size_t block = 0;
    std::size_t run = 0;
    std::uint64_t round = 0;
    std::uint64_t wrapped = 0;
    std::int64_t ticks = 0;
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
  // Of a thread's round, the copy kept (a block can be there twice).
  struct Kept {
    Part part;
    std::uint64_t before = 0;
    std::size_t events = 0;
  };
  using Rounds = std::map<std::uint64_t, Kept>;
  using Head = std::pair<std::int64_t, std::size_t>;  // ticks, thread

  Impl(RecordBytes& from, const Header& header)
      : bytes(from), clock(header), buffer(kBlockBytes) {}

  void Index();
  bool Note(std::size_t index, std::map<std::uint32_t, Rounds>& rounds);
  void Order(const std::map<std::uint32_t, Rounds>& rounds);
  bool Fill(Thread& thread);
  std::size_t BlockSize(std::size_t index) const {
    const std::uint64_t start = std::uint64_t{index} * kBlockBytes;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(kBlockBytes, bytes.Size() - start));
  }

  RecordBytes& bytes;
  Clock clock;
  ReadStatus status;
  bool closed = false;
  std::vector<unsigned char> buffer;
  std::vector<Event> scratch;  // the events of a block read in the index
  std::vector<Thread> threads;
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  std::uint64_t seq = 0;
  std::size_t count = 0;  // the events of the runs kept, and wrapped marks
  // Set by the stream made on a record in memory.
  std::unique_ptr<RecordBytes> owned;
};

// The first pass: every run's thread, round and clock reading, and how far
// its block reads; of a round that is there twice, the copy with more
// events.
void RecordStream::Impl::Index() {
  std::map<std::uint32_t, Rounds> rounds;
  for (std::size_t index = 0; std::uint64_t{index} * kBlockBytes < bytes.Size();
       ++index) {
    if (!Note(index, rounds)) {
      status.error = "cannot read it";
      return;
    }
  }
  std::vector<Event>().swap(scratch);
  clock.Sort();
  Order(rounds);
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (Fill(threads[i])) {
      heads.emplace(threads[i].events[0].timeNs, i);
    }
  }
}

// Reads block `index` and notes its runs in `rounds`; false where it
// cannot be read.
bool RecordStream::Impl::Note(std::size_t index,
                              std::map<std::uint32_t, Rounds>& rounds) {
  const std::size_t length = BlockSize(index);
  const std::uint64_t start = std::uint64_t{index} * kBlockBytes;
  if (!bytes.Read(start, reinterpret_cast<char*>(buffer.data()), length)) {
    return false;
  }
  scratch.clear();
  const Block block = ReadBlock(buffer.data(), length, index, scratch);
  if (block.end == BlockEnd::kCut) {
    status.cut = true;
    status.cutAt = start + block.stoppedAt;
  } else if (block.end == BlockEnd::kBroken) {
    ++status.torn;
  }
  for (std::size_t run = 0; run < block.runs.size(); ++run) {
    const BlockHead& head = block.runs[run].head;
    const std::size_t events = block.runs[run].count;
    clock.Add(head.ticks, head.ns);
    Kept& kept = rounds[head.thread][head.round];
    if (kept.events == 0 || events > kept.events) {
      kept.part = Part{index, run, head.round, 0, head.ticks};
      kept.before = head.before;
      kept.events = events;
    }
  }
  return true;
}

// Each thread's runs in round order, with the events its runs counted
// before each that the record does not hold.
void RecordStream::Impl::Order(const std::map<std::uint32_t, Rounds>& rounds) {
  for (const auto& thread : rounds) {
    Thread stream;
    stream.id = thread.first;
    std::uint64_t expected = 0;
    for (const auto& round : thread.second) {
      const Kept& kept = round.second;
      Part part = kept.part;
      if (kept.before > expected) {
        part.wrapped = kept.before - expected;
        ++count;
      }
      expected = kept.before + kept.events;
      count += kept.events;
      stream.parts.push_back(part);
    }
    threads.push_back(std::move(stream));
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
    const std::size_t length = BlockSize(part.block);
    if (!bytes.Read(std::uint64_t{part.block} * kBlockBytes,
                    reinterpret_cast<char*>(buffer.data()), length)) {
      status.error = "cannot read it again";
      return false;
    }
    // The block's events, of which the run's are kept.
    const std::size_t from = thread.events.size();
    const Block block =
        ReadBlock(buffer.data(), length, part.block, thread.events);
    const bool same = part.run < block.runs.size() &&
                      block.runs[part.run].head.thread == thread.id &&
                      block.runs[part.run].head.round == part.round;
    const std::size_t first = same ? block.runs[part.run].first : from;
    const std::size_t last = same ? first + block.runs[part.run].count : from;
    thread.events.erase(
        thread.events.begin() + static_cast<std::ptrdiff_t>(last),
        thread.events.end());
    thread.events.erase(
        thread.events.begin() + static_cast<std::ptrdiff_t>(from),
        thread.events.begin() + static_cast<std::ptrdiff_t>(first));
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
    impl->closed = header.closed == 1;
    impl->Index();
  }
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
  Event event;
  while (stream.Next(event)) {
    read.events.push_back(std::move(event));
  }
  static_cast<ReadStatus&>(read) = stream.Status();
  read.closed = stream.Closed();
  return read;
}

}  // namespace vek_trace_record
