// SPDX-License-Identifier: Apache-2.0
#include "vekpm/record/follow.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <queue>

#include "vekpm/record/record.h"
#include "vekpm/record/source.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {

namespace {

using vek_trace_record::BlockHead;
using vek_trace_record::kBlockBytes;
using vek_trace_record::kHeaderBytes;

// Where a block's events start in the file: the first block's after the
// header.
std::uint64_t BlockStart(std::size_t index) {
  return std::uint64_t{index} * kBlockBytes + (index == 0 ? kHeaderBytes : 0);
}

bool Seek(std::FILE* file, std::uint64_t offset) {
#if defined(_WIN32)
  return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
#else
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

bool SameHead(const BlockHead& a, const BlockHead& b) {
  return a.thread == b.thread && a.round == b.round && a.before == b.before &&
         a.ticks == b.ticks && a.ns == b.ns;
}

// Gaps of this many blocks that did not change end the search for new ones,
// beside two for each thread (the blocks handed out at one time), up to
// kMostQuietBlocks: threads that ended hand out none.
constexpr std::size_t kQuietBlocks = 64;
constexpr std::size_t kMostQuietBlocks = 4096;

}  // namespace

RecordFollower::RecordFollower(const std::string& path) : name(path) {
  std::string reason;
  file = OpenRecordInput(path, reason);
  if (file == nullptr) {
    throw RecordError(path + ": " + reason, kExitLibrary);
  }
  // Every read goes to the file: it changes under the reader.
  std::setvbuf(file, nullptr, _IONBF, 0);
  char bytes[kHeaderBytes] = {};
  const std::size_t got = std::fread(bytes, 1, sizeof bytes, file);
  // The header alone, read as a record: its version checked.
  const vek_trace_record::RecordStream read(bytes, got);
  const bool binary = got == sizeof bytes &&
                      vek_trace_record::IsBinaryRecord(bytes, sizeof bytes);
  if (!binary || !read.Status().error.empty()) {
    std::fclose(file);
    throw RecordError(
        path + (binary ? ": not a record (" + read.Status().error + ")"
                       : ": not a record the trace layer is writing (--follow "
                         "reads its binary record)"),
        kExitLibrary);
  }
  std::memcpy(&header, bytes, sizeof header);
  clock = vek_trace_record::Clock(header);
}

RecordFollower::~RecordFollower() { std::fclose(file); }

std::size_t RecordFollower::BlocksInFile() {
#if defined(_WIN32)
  const bool found = _fseeki64(file, 0, SEEK_END) == 0;
  const long long size = found ? _ftelli64(file) : 0;
#else
  const bool found = fseeko(file, 0, SEEK_END) == 0;
  const off_t size = found ? ftello(file) : 0;
#endif
  fileSize = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  return static_cast<std::size_t>((fileSize + kBlockBytes - 1) / kBlockBytes);
}

// At most `most` bytes of the block's events, fewer where the file ends.
bool RecordFollower::ReadBlock(std::size_t index, std::size_t most,
                               std::string& bytes) {
  const std::uint64_t start = BlockStart(index);
  const std::uint64_t end =
      std::min<std::uint64_t>(std::uint64_t{index + 1} * kBlockBytes, fileSize);
  bytes.clear();
  if (end <= start || !Seek(file, start)) {
    return false;
  }
  bytes.resize(
      static_cast<std::size_t>(std::min<std::uint64_t>(end - start, most)));
  bytes.resize(std::fread(&bytes[0], 1, bytes.size(), file));
  return !bytes.empty();
}

bool RecordFollower::ReadHead(std::size_t index, BlockHead& head) {
  std::string bytes;
  return ReadBlock(index, vek_trace_record::kMaxClockBytes, bytes) &&
         vek_trace_record::ReadBlockHead(bytes.data(), bytes.size(), head);
}

std::uint64_t RecordFollower::ProcessId() {
  // The start event comes first in its thread's first round: the blocks are
  // read for it, and it is also seen as it is handed out.
  if (processId != 0) {
    return processId;
  }
  Scan(false);
  for (const auto& holder : holders) {
    const Run* run = Copy(holder.first);
    if (holder.first.second == 0 && run != nullptr && !run->events.empty() &&
        run->events[0].kind == vek_trace_record::Kind::kStart) {
      processId = run->events[0].key;
    }
  }
  return processId;
}

bool RecordFollower::Closed() {
  std::uint32_t closed = 0;
  return Seek(file, offsetof(vek_trace_record::Header, closed)) &&
         std::fread(&closed, sizeof closed, 1, file) == 1 && closed == 1;
}

void RecordFollower::Read(bool last, const Each& each) {
  Scan(last);
  Fresh fresh;
  Collect(last, fresh);
  if (searchAll) {
    // A thread's next round is not where the blocks read so far put it.
    Scan(last);
    Collect(last, fresh);
  }
  if (clockMoved) {
    clock.Sort();
    clockMoved = false;
  }
  Merge(fresh, each);
}

// Reads the blocks watched and the new ones, all in the order of their
// place in the file.
void RecordFollower::Scan(bool last) {
  const std::size_t count = BlocksInFile();
  blocks.resize(std::max(blocks.size(), count));
  for (std::size_t index = count; index < blocks.size(); ++index) {
    Forget(index);  // the file was cut
    watched.erase(index);
  }
  // The watched blocks first: a thread's window before any copy of it
  // further on, which may be new.
  const std::set<std::size_t> order(watched.begin(),
                                    watched.lower_bound(count));
  for (const std::size_t index : order) {
    Look(index, last);
  }
  // The blocks after the last that changed, round to the file's start: a
  // gap of blocks that did not change ends them.
  std::vector<std::size_t> scanned;
  const bool all = last || searchAll;
  searchAll = false;
  const std::size_t quiet =
      std::min(kQuietBlocks + 2 * threads.size(), kMostQuietBlocks);
  std::size_t unchanged = 0;
  std::size_t lastChanged = count;
  for (std::size_t n = 0; n < count && (all || unchanged < quiet); ++n) {
    const std::size_t index = (scanFrom + n) % count;
    if (order.count(index) != 0) {
      continue;
    }
    scanned.push_back(index);
    if (Look(index, last)) {
      unchanged = 0;
      lastChanged = index;
    } else {
      ++unchanged;
    }
  }
  if (lastChanged != count) {
    scanFrom = (lastChanged + 1) % count;
    // The empty blocks before it were handed out and are not written yet.
    for (const std::size_t index : scanned) {
      if (index == lastChanged) {
        break;
      }
      if (blocks[index].runs.empty()) {
        watched.insert(index);
      }
    }
  }
}

// Reads block `index` again; true when it changed.
bool RecordFollower::Look(std::size_t index, bool last) {
  BlockHead head;
  if (!ReadHead(index, head)) {
    const bool was = !blocks[index].runs.empty();
    Forget(index);
    return was;
  }
  const bool changed =
      blocks[index].runs.empty() || !SameHead(blocks[index].runs[0].head, head);
  if (changed) {
    Forget(index);
    Run run;
    run.head = head;
    run.start = head.size;
    blocks[index].runs.push_back(std::move(run));
    Hold(index, head);
  } else if (blocks[index].done) {
    return false;
  }
  // A copy further on than its first run's lowest one may be half written:
  // it is read once it is the lowest (the lower one was begun over, after
  // this one was written).
  const BlockHead& first = blocks[index].runs[0].head;
  if (last || *holders[Key(first.thread, first.round)].begin() == index) {
    ReadRuns(index, last);
  }
  if (blocks[index].done) {
    watched.erase(index);
  } else {
    watched.insert(index);
  }
  return changed;
}

void RecordFollower::Forget(std::size_t index) {
  for (const Run& run : blocks[index].runs) {
    const auto holder = holders.find(Key(run.head.thread, run.head.round));
    if (holder != holders.end()) {
      holder->second.erase(index);
      if (holder->second.empty()) {
        holders.erase(holder);
      }
    }
  }
  blocks[index] = Block();
}

// Counts the run whose clock event is `head` among the block's.
void RecordFollower::Hold(std::size_t index, const BlockHead& head) {
  holders[Key(head.thread, head.round)].insert(index);
  clock.Add(head.ticks, head.ns);
  clockMoved = true;
  Thread& thread = threads[head.thread];
  thread.newest = std::max(thread.newest, head.round);
}

// Reads the block's runs, then its first
// clock event again: where the block was begun over meanwhile, what was
// read is dropped and the block is read afresh next time.
void RecordFollower::ReadRuns(std::size_t index, bool last) {
  // A run is complete where a later round of its thread was seen before
  // the block is read: its window moved on (and a copy's write ended).
  std::vector<Run> runs = blocks[index].runs;
  for (Run& run : runs) {
    run.complete = last || run.followed ||
                   run.head.round < threads[run.head.thread].newest;
  }
  std::string bytes;
  if (!ReadBlock(index, kBlockBytes, bytes)) {
    return;
  }
  std::vector<BlockHead> added;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ReadRun(runs[i], bytes);
    // Another thread's run after the last one: its thread ended (its last
    // callback too) and handed the window on.
    BlockHead next;
    const std::size_t reached = runs[i].end;
    if (i + 1 == runs.size() &&
        vek_trace_record::ReadBlockHead(bytes.data() + reached,
                                        bytes.size() - reached, next)) {
      runs[i].followed = true;
      next.size += reached;
      Run run;
      run.head = next;
      run.start = next.size;
      runs.push_back(std::move(run));
      added.push_back(next);
    }
  }
  BlockHead now;
  if (!last &&
      (!ReadHead(index, now) || !SameHead(now, blocks[index].runs[0].head))) {
    Forget(index);
    return;
  }
  for (const BlockHead& head : added) {
    Hold(index, head);
  }
  bool done = true;
  for (Run& run : runs) {
    run.complete = run.complete || run.followed || last;
    done = done && run.complete;
  }
  blocks[index].runs = std::move(runs);
  blocks[index].done = done;
}

// Reads the run's events from its clock event on: a window's grow, and an
// end written in place since the last read is there now. Events once read
// stay: a read that meets fewer (the block being begun over, which the
// read of its clock event after it finds) keeps them.
void RecordFollower::ReadRun(Run& run, const std::string& bytes) {
  vek_trace_record::BlockEvents got = vek_trace_record::ReadBlockEvents(
      bytes.data(), bytes.size(), run.start, run.head.ticks);
  run.read = true;
  run.end = std::max(run.end, got.end);
  if (got.events.size() >= run.events.size()) {
    run.events = std::move(got.events);
  }
}

// The copy of a round that is read: the one with the most events, of those
// the lowest.
RecordFollower::Run* RecordFollower::Copy(const Key& key) {
  const auto holder = holders.find(key);
  Run* best = nullptr;
  if (holder == holders.end()) {
    return nullptr;
  }
  for (const std::size_t index : holder->second) {
    for (Run& run : blocks[index].runs) {
      if (run.read && run.head.thread == key.first &&
          run.head.round == key.second &&
          (best == nullptr || run.events.size() > best->events.size())) {
        best = &run;
      }
    }
  }
  return best;
}

// Moves the thread past a round the record does not hold (overwritten in a
// bounded record) to the next it holds, once the whole file was read for
// it.
bool RecordFollower::NextRound(std::uint32_t id, Thread& thread, bool last) {
  const auto next = holders.lower_bound(Key(id, thread.round + 1));
  if (next == holders.end() || next->first.first != id) {
    return false;
  }
  if (!last && !thread.searched) {
    searchAll = true;
    thread.searched = true;
    return false;
  }
  thread.round = next->first.second;
  thread.handed = 0;
  thread.begun = false;
  thread.searched = false;
  return true;
}

void RecordFollower::Collect(bool last, Fresh& out) {
  for (auto& each : threads) {
    const std::uint32_t id = each.first;
    Thread& thread = each.second;
    for (;;) {
      Run* copy = Copy(Key(id, thread.round));
      if (copy == nullptr) {
        if (!NextRound(id, thread, last)) {
          break;
        }
        continue;
      }
      std::vector<vek_trace_record::Event>& events = out[id];
      if (!thread.begun) {
        thread.begun = true;
        // Events its blocks counted that the record no longer holds.
        if (copy->head.before > thread.counted) {
          vek_trace_record::Event wrapped;
          wrapped.kind = vek_trace_record::Kind::kWrapped;
          wrapped.key = copy->head.before - thread.counted;
          wrapped.timeNs = copy->head.ticks;
          events.push_back(std::move(wrapped));
        }
        thread.counted = copy->head.before;
      }
      for (; thread.handed < copy->events.size(); ++thread.handed) {
        // Each event is handed out once: it moves.
        events.push_back(std::move(copy->events[thread.handed]));
        ++thread.counted;
      }
      if (!copy->complete) {
        break;
      }
      // The round is complete: on to the next, its events let go.
      for (const std::size_t index : holders[Key(id, thread.round)]) {
        for (Run& run : blocks[index].runs) {
          if (run.head.thread == id && run.head.round == thread.round) {
            std::vector<vek_trace_record::Event>().swap(run.events);
          }
        }
      }
      ++thread.round;
      thread.handed = 0;
      thread.begun = false;
    }
  }
}

// Hands out the new events of all threads merged by time, each thread's in
// its order, numbered and placed among their thread's calls.
void RecordFollower::Merge(Fresh& in, const Each& each) {
  using Head = std::pair<std::int64_t, std::uint32_t>;  // time, thread
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  std::map<std::uint32_t, std::size_t> next;
  for (const auto& thread : in) {
    if (!thread.second.empty()) {
      heads.emplace(thread.second.front().timeNs, thread.first);
    }
  }
  while (!heads.empty()) {
    const std::uint32_t id = heads.top().second;
    heads.pop();
    std::vector<vek_trace_record::Event>& events = in[id];
    std::size_t& at = next[id];
    vek_trace_record::Event event = std::move(events[at]);
    if (++at < events.size()) {
      heads.emplace(events[at].timeNs, id);
    }
    Thread& thread = threads[id];
    event.thread = id;
    event.seq = seq++;
    event.timeNs = std::max(clock.Ns(event.timeNs), thread.lastNs);
    thread.lastNs = event.timeNs;
    vek_trace_record::PlaceInThread(event, thread.open);
    if (event.kind == vek_trace_record::Kind::kStart && processId == 0) {
      processId = event.key;
    }
    each(event);
  }
}

}  // namespace vekpm
