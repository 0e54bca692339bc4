// SPDX-License-Identifier: Apache-2.0
// A binary record followed while the trace layer writes it (show --follow,
// export --follow). Each read takes only what changed: the blocks of the
// threads' windows, the blocks appended since, and a stretch of blocks
// after the last that changed (where a bounded record's ring moves on). A
// thread's events are handed out in its order, each once, as their header
// bytes commit them; the events new at one read are merged by time as the
// reader of a finished record merges them.
//
// Which copy of a thread's round is read: in an unbounded record, a full
// window is appended as a new block (a copy further on in the file) before
// the window is begun over, and a ring moves the window to another block.
// A round's lowest copy is its window, or an appended copy complete before
// the window moved on, since blocks are read in the order of their place
// in the file at each read; a copy further on may be half written, and is
// read once a later round of its thread was seen at an earlier read.
#ifndef VEK_TOOLS_VEKPM_RECORD_FOLLOW_H_
#define VEK_TOOLS_VEKPM_RECORD_FOLLOW_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "record_block.h"
#include "record_format.h"
#include "record_read.h"

namespace vekpm {

class RecordFollower {
 public:
  // Opens the record at `path`; throws RecordError where it is none.
  explicit RecordFollower(const std::string& path);
  ~RecordFollower();
  RecordFollower(const RecordFollower&) = delete;
  RecordFollower& operator=(const RecordFollower&) = delete;

  using Each = std::function<void(vek_trace_record::Event&)>;
  // Reads what the record holds now and hands out its new events. With
  // `last` (no process writes the record any more), every event it holds.
  void Read(bool last, const Each& each);

  const vek_trace_record::Header& Header() const { return header; }
  // The recording process's id, from its start event; 0 before it is
  // written.
  std::uint64_t ProcessId();
  // Whether the recording process marked the record closed.
  bool Closed();
  std::size_t Threads() const { return threads.size(); }

 private:
  // The events of one thread in a block, from its clock event on: a block
  // holds one such run, or several where a thread that ended handed its
  // window on to one that started.
  struct Run {
    vek_trace_record::BlockHead head;
    std::size_t start = 0;  // where its events start in the block
    // Whether its events were read, and whether no event can join them.
    bool read = false;
    bool complete = false;
    bool followed = false;  // another run starts after it
    std::vector<vek_trace_record::Event> events;
    std::size_t end = 0;  // where its events read end
  };
  // What a block of the file held when last read: its runs, the first
  // naming the block (a block begun over has another first clock event).
  struct Block {
    bool done = false;  // every run complete: the block is read for good
    std::vector<Run> runs;
  };
  struct Thread {
    std::uint64_t round = 0;    // the round whose events it hands out next
    std::size_t handed = 0;     // of that round's events, those handed out
    std::uint64_t counted = 0;  // its events accounted for, as they count
    std::uint64_t newest = 0;   // its newest round seen
    bool searched = false;      // the whole file was read for its next round
    bool begun = false;         // its round's start was accounted for
    std::vector<std::int64_t> open;
    std::int64_t lastNs = std::numeric_limits<std::int64_t>::min();
  };
  using Key = std::pair<std::uint32_t, std::uint64_t>;  // thread, round
  // The events new at a read, by thread.
  using Fresh = std::map<std::uint32_t, std::vector<vek_trace_record::Event>>;

  std::size_t BlocksInFile();
  bool ReadBlock(std::size_t index, std::size_t most, std::string& bytes);
  bool ReadHead(std::size_t index, vek_trace_record::BlockHead& head);
  void Scan(bool last);
  bool Look(std::size_t index, bool last);
  void ReadRuns(std::size_t index, bool last);
  void ReadRun(Run& run, const std::string& bytes);
  void Hold(std::size_t index, const vek_trace_record::BlockHead& head);
  void Forget(std::size_t index);
  void Collect(bool last, Fresh& out);
  Run* Copy(const Key& key);
  bool NextRound(std::uint32_t id, Thread& thread, bool last);
  void Merge(Fresh& in, const Each& each);

  std::FILE* file = nullptr;
  std::string name;
  vek_trace_record::Header header{};
  vek_trace_record::Clock clock{vek_trace_record::Header{}};
  bool clockMoved = false;
  std::uint64_t fileSize = 0;
  std::vector<Block> blocks;
  // The blocks read at every read: windows, copies not yet complete, and
  // blocks found empty before one that was not.
  std::set<std::size_t> watched;
  std::size_t scanFrom = 0;
  bool searchAll = false;
  std::map<Key, std::set<std::size_t>> holders;
  std::map<std::uint32_t, Thread> threads;
  std::uint64_t seq = 0;
  std::uint64_t processId = 0;
};

struct RecordOptions;

// show --follow and export --follow of the record at `path`: its events as
// they are committed, until the recording process ended and every event is
// handed out, or until SIGINT. Returns the exit status.
int FollowRecord(const std::string& command, const std::string& path,
                 const RecordOptions& options);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RECORD_FOLLOW_H_
