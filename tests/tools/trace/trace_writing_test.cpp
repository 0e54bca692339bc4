// SPDX-License-Identifier: Apache-2.0
// The layer's writing of the record, watched store by store: a record read
// at any moment of it (or left by a kill at that moment) holds only
// complete events, and a callback's result is never lost to a window begun
// over while it ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "record_format.h"
#include "support/recording_provider.h"
#include "trace_records.h"
#include "trace_support.h"
#include "vek/interfaces.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEK_TRACE_NO_STORE_WATCH 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || !defined(__linux__) || !defined(__x86_64__)
#define VEK_TRACE_NO_STORE_WATCH 1
#endif

#if defined(__linux__)
#include <signal.h>
#include <sys/resource.h>
#endif
#if !defined(VEK_TRACE_NO_STORE_WATCH)
#include <sys/mman.h>
#include <ucontext.h>
#endif

namespace vek_trace_test {
namespace {

namespace r = vek_trace_record;

class TraceWriting : public TraceSafety {
 protected:
  void SetUp() override { TraceTo(folder / "record.vektrace"); }
};

#if defined(__linux__)
// Where the record's file is mapped into this process.
unsigned char* MappedRecord(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(path) != std::string::npos &&
        line.find(" 00000000 ") != std::string::npos) {
      return reinterpret_cast<unsigned char*>(
          std::stoull(line.substr(0, line.find('-')), nullptr, 16));
    }
  }
  return nullptr;
}

std::uint64_t NumberAt(const unsigned char*& at) {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const unsigned char byte = *at++;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      return value;
    }
  }
}

// A window's round, and where its events end (the zero after them).
std::pair<std::uint64_t, std::size_t> WindowState(const unsigned char* block) {
  const unsigned char* at = block + 1;
  NumberAt(at);  // the thread
  const std::uint64_t round = NumberAt(at);
  NumberAt(at);  // the events before
  at += 16;
  while (*at != 0) {
    const unsigned char fields = at[1];
    at += 2;
    if ((fields & r::kFieldManager) != 0) NumberAt(at);
    if ((fields & r::kFieldKey) != 0) NumberAt(at), NumberAt(at);
    if ((fields & r::kFieldProvider) != 0) at += 8;
    if ((fields & r::kFieldViewFlags) != 0) at += 2;
    if ((fields & r::kFieldA0) != 0) NumberAt(at);
    if ((fields & r::kFieldA1) != 0) NumberAt(at);
    if ((fields & r::kFieldTexts) != 0) {
      for (unsigned count = *at++; count != 0; --count) {
        ++at;
        at += NumberAt(at);
      }
    }
    at += std::memcmp(at, "\xff\xff\xff\xff", 4) == 0 ? 12 : 4;
    if ((fields & r::kFieldEnd) != 0) {
      at += r::kEndBytes;
    }
  }
  return {round, static_cast<std::size_t>(at - block)};
}

// A provider whose OnStateChanged makes calls through the layer for
// another device until the window was begun over and its new events end
// exactly where the callback's own event ended: the place its end would
// be written if the window's round were not checked.
TEST_F(TraceWriting, ACallbacksResultSurvivesAWindowBegunOverInside) {
  Loaded layer(VEK_TRACE_LAYER);
  auto* client = layer.Obtain<VEKPowerStateServiceClient>();
  auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
  std::int32_t outer = 0;
  std::int32_t other = 0;
  ASSERT_EQ(client->Register(2, 2, 0, 0, &other), STATUS_OK);
  const unsigned char* window =
      MappedRecord(folder / "record.vektrace") + r::kBlockBytes;
  vek_test::RecordingProvider driver;
  bool met = false;
  driver.onChange = [&](std::int32_t) {
    const auto start = WindowState(window);
    // States of one, two and three bytes: calls of three sizes.
    const std::int32_t kStates[] = {1, 1000, 100000};
    while (WindowState(window).first == start.first) {
      client->SetRequest(other, 1);
    }
    for (;;) {
      const std::size_t next = WindowState(window).second;
      if (next >= start.second) {
        met = next == start.second;
        return;
      }
      const std::size_t before = next;
      client->SetRequest(other, 1);
      // The smallest call's size: in ten of them or more, any gap is
      // made exactly from the three sizes.
      const std::size_t size = WindowState(window).second - before;
      const std::size_t left = start.second - before - size;
      if (left < 12 * size && left >= size) {
        const std::size_t calls = left / size;
        std::size_t extra = left % size;
        for (std::size_t i = 0; i < calls; ++i) {
          const std::size_t add = std::min<std::size_t>(extra, 2);
          extra -= add;
          client->SetRequest(other, kStates[add]);
        }
      }
    }
  };
  ASSERT_EQ(provider->AttachProvider(1, 1, &driver), STATUS_OK);
  ASSERT_EQ(client->Register(1, 1, 0, 0, &outer), STATUS_OK);
  met = false;
  client->SetRequest(outer, -1);
  EXPECT_TRUE(met);
  const std::size_t callbacks = driver.told.size();
  driver.onChange = nullptr;
  provider->DetachProvider(1, 1);
  provider->Release();
  client->Release();
  const std::vector<std::string> lines =
      RecordLines(folder / "record.vektrace");
  EXPECT_EQ(CountLines(lines, "callback", "OnStateChanged"), callbacks);
  EXPECT_EQ(CountLines(lines, "result", "OnStateChanged"), callbacks);
}

// When the file cannot grow (here: past a file size limit at the end of
// its first segment), every call the record kept keeps its result: each
// call keeps room for it, and the calls deepest inside are dropped first.
// Here calls nest 20 deep: the provider of each of ten devices sets the
// next device's request, and the last one's makes calls until the window
// is full.
TEST_F(TraceWriting, EveryCallKeptKeepsItsResultWhenTheFileCannotGrow) {
  constexpr int kDevices = 10;
  {
    Loaded layer(VEK_TRACE_LAYER);
    auto* client = layer.Obtain<VEKPowerStateServiceClient>();
    auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
    std::int32_t ids[kDevices + 1] = {};
    ASSERT_EQ(client->Register(99, 99, 0, 0, &ids[kDevices]), STATUS_OK);
    vek_test::RecordingProvider drivers[kDevices];
    bool nest = false;
    for (int d = 0; d < kDevices; ++d) {
      drivers[d].onChange = [&, d](std::int32_t) {
        for (int i = 0; nest && i < (d + 1 < kDevices ? 1 : 3000); ++i) {
          client->SetRequest(ids[d + 1], i % 2);
        }
      };
      ASSERT_EQ(provider->AttachProvider(d, d, &drivers[d]), STATUS_OK);
      ASSERT_EQ(client->Register(d, d, 0, 0, &ids[d]), STATUS_OK);
    }
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto ignored = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before;
    limit.rlim_cur = r::kSegmentBytes;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // Calls until the window was appended as the first segment's last
    // block: it then starts over, and cannot be appended again.
    const unsigned char* last = MappedRecord(folder / "record.vektrace") +
                                r::kSegmentBytes - r::kBlockBytes;
    for (int i = 0; *last == 0 && i < 1000000; ++i) {
      client->SetRequest(ids[kDevices], i % 3);
    }
    nest = true;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(client->SetRequest(ids[0], i % 2), STATUS_OK);
    }
    nest = false;
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, ignored);
    for (int d = 0; d < kDevices; ++d) {
      provider->DetachProvider(d, d);
    }
    provider->Release();
    client->Release();
  }
  const std::vector<r::Event> events = RecordEvents(folder / "record.vektrace");
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& event) {
    return event.kind == r::Kind::kLost || event.kind == r::Kind::kWrapped;
  }));
  for (const r::Op op : {r::Op::kSetRequest, r::Op::kOnStateChanged}) {
    EXPECT_EQ(CountEvents(events, r::Kind::kResult, op),
              CountEvents(events, r::Kind::kCall, op) +
                  CountEvents(events, r::Kind::kCallback, op))
        << r::OpName(op);
  }
}
#endif

#if !defined(VEK_TRACE_NO_STORE_WATCH)
// Watches every store into a range of pages: each store faults, the
// handler copies what the range held before it (what a kill at that store
// would leave) and lets the store run one instruction, after which the
// pages are guarded again.
struct StoreWatch {
  unsigned char* pages = nullptr;
  std::size_t bytes = 0;
  const unsigned char* copyFrom = nullptr;
  std::size_t copyBytes = 0;
  std::vector<std::vector<unsigned char>> copies;
  std::size_t taken = 0;
};

StoreWatch* watch = nullptr;

void OnStore(int, siginfo_t* info, void* context) {
  auto* at = static_cast<unsigned char*>(info->si_addr);
  if (watch == nullptr || at < watch->pages ||
      at >= watch->pages + watch->bytes) {
    signal(SIGSEGV, SIG_DFL);  // not ours: the fault repeats, unhandled
    return;
  }
  if (watch->taken < watch->copies.size()) {
    std::memcpy(watch->copies[watch->taken++].data(), watch->copyFrom,
                watch->copyBytes);
  }
  mprotect(watch->pages, watch->bytes, PROT_READ | PROT_WRITE);
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] |= 0x100;
}

void OnStep(int, siginfo_t*, void* context) {
  mprotect(watch->pages, watch->bytes, PROT_READ);
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~0x100;
}

// Read at every store of the calls after the window's first beginning over
// and around its second (where the bytes after the window's events are an older
// round's), the record's first blocks hold only complete events, and each
// read's events are the start of the next one's.
TEST_F(TraceWriting, ARecordReadAtAnyStoreHoldsOnlyCompleteEvents) {
  constexpr std::size_t kBlocks = 4;  // the header's, the window, 2 appended
  Loaded layer(VEK_TRACE_LAYER);
  auto* client = layer.Obtain<VEKPowerStateServiceClient>();
  auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
  vek_test::RecordingProvider driver;
  driver.told.reserve(4096);
  std::int32_t id = 0;
  ASSERT_EQ(provider->AttachProvider(1, 1, &driver), STATUS_OK);
  ASSERT_EQ(client->Register(1, 1, 0, 0, &id), STATUS_OK);
  unsigned char* mapped = MappedRecord(folder / "record.vektrace");
  ASSERT_NE(mapped, nullptr);
  StoreWatch watching;
  watching.pages = mapped + r::kBlockBytes;  // the thread's window
  watching.bytes = r::kBlockBytes;
  watching.copyFrom = mapped;
  watching.copyBytes = kBlocks * r::kBlockBytes;
  watching.copies.assign(256, std::vector<unsigned char>(watching.copyBytes));
  watch = &watching;
  struct sigaction store {};
  struct sigaction step {};
  struct sigaction oldStore {};
  struct sigaction oldStep {};
  store.sa_sigaction = &OnStore;
  store.sa_flags = SA_SIGINFO;
  step.sa_sigaction = &OnStep;
  step.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &store, &oldStore);
  sigaction(SIGTRAP, &step, &oldStep);
  // Calls until the window was begun over once (its first round is then
  // appended as the block after it).
  long round = 0;
  while (mapped[2 * r::kBlockBytes] == 0 && round < 100000) {
    client->SetRequest(id, static_cast<std::int32_t>(++round % 5));
  }
  std::vector<r::Event> previous;
  std::size_t reads = 0;
  for (long call = 0; call < round + 20; ++call) {
    const bool watched = call < 12 || call > round - 20;
    if (watched) {
      watching.taken = 0;
      mprotect(watching.pages, watching.bytes, PROT_READ);
    }
    client->SetRequest(id, static_cast<std::int32_t>(call % 5));
    if (!watched) {
      continue;
    }
    mprotect(watching.pages, watching.bytes, PROT_READ | PROT_WRITE);
    ASSERT_LT(watching.taken, watching.copies.size());
    for (std::size_t i = 0; i < watching.taken; ++i) {
      // The events of the record's first blocks as they stand in the copy.
      r::ReadEvents read = r::ReadRecord(
          reinterpret_cast<const char*>(watching.copies[i].data()),
          watching.copies[i].size());
      ASSERT_EQ(read.torn, 0u) << call << " store " << i;
      ASSERT_LE(previous.size(), read.events.size()) << call << " store " << i;
      for (std::size_t e = 0; e < previous.size(); ++e) {
        ASSERT_TRUE(SameEvent(read.events[e], previous[e]))
            << call << " store " << i;
      }
      previous = std::move(read.events);
      ++reads;
    }
  }
  sigaction(SIGSEGV, &oldStore, nullptr);
  sigaction(SIGTRAP, &oldStep, nullptr);
  watch = nullptr;
  EXPECT_GT(reads, 500u);
  provider->DetachProvider(1, 1);
  provider->Release();
  client->Release();
}
#endif

}  // namespace
}  // namespace vek_trace_test
