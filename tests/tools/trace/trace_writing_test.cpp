// SPDX-License-Identifier: Apache-2.0
// The layer's writing of the record, watched store by store: a record read
// at any moment of it (or left by a kill at that moment) holds only
// complete events, and a callback's result is never lost to a window begun
// over while it ran.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "record_decode.h"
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

#if !defined(VEK_TRACE_NO_STORE_WATCH)
#include <signal.h>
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

// A provider of device (1, 1) whose every OnStateChanged makes `inner`
// calls through the layer for another device: they fill the window, which
// is begun over inside the callback, whose end is then written.
TEST_F(TraceWriting, ACallbacksResultSurvivesAWindowBegunOverInside) {
  std::size_t callbacks = 0;
  {
    Loaded layer(VEK_TRACE_LAYER);
    auto* client = layer.Obtain<VEKPowerStateServiceClient>();
    auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
    std::int32_t outer = 0;
    std::int32_t other = 0;
    ASSERT_EQ(client->Register(2, 2, 0, 0, &other), STATUS_OK);
    vek_test::RecordingProvider driver;
    driver.told.reserve(4096);
    long inner = 0;
    driver.onChange = [&](std::int32_t) {
      for (long i = 0; i < inner; ++i) {
        // States of one and of three bytes, so that the window's events
        // end at every offset.
        client->SetRequest(other, i % 3 == 0 ? 100000 : 1);
      }
    };
    ASSERT_EQ(provider->AttachProvider(1, 1, &driver), STATUS_OK);
    ASSERT_EQ(client->Register(1, 1, 0, 0, &outer), STATUS_OK);
    // A window holds about 800 of the inner calls: from 780 on, most
    // callbacks end in a window begun over inside them.
    for (inner = 780; inner < 1620; ++inner) {
      client->SetRequest(outer, static_cast<std::int32_t>(inner % 2));
    }
    callbacks = driver.told.size();
    provider->DetachProvider(1, 1);
    provider->Release();
    client->Release();
  }
  const std::string bytes = ReadBytes(folder / "record.vektrace");
  const r::Decoded decoded = r::Decode(bytes.data(), bytes.size());
  EXPECT_EQ(decoded.torn, 0u);
  const std::vector<std::string> lines = RecordLines(folder / "record.vektrace");
  EXPECT_EQ(CountLines(lines, "callback", "OnStateChanged"), callbacks);
  EXPECT_EQ(CountLines(lines, "result", "OnStateChanged"), callbacks);
}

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

// The events of the record's first blocks as they stand in `copy`.
std::vector<std::string> LinesOf(const std::vector<unsigned char>& copy,
                                 r::Decoded& decoded) {
  decoded = r::Decode(reinterpret_cast<const char*>(copy.data()), copy.size());
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end; (end = decoded.jsonLines.find('\n', from)) !=
                        std::string::npos;
       from = end + 1) {
    lines.push_back(decoded.jsonLines.substr(from, end - from));
  }
  return lines;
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
  std::vector<std::string> previous;
  std::size_t reads = 0;
  for (long call = 0; call < round + 20; ++call) {
    const bool watched = call < 30 || call > round - 40;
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
      r::Decoded decoded;
      const std::vector<std::string> lines =
          LinesOf(watching.copies[i], decoded);
      ASSERT_EQ(decoded.torn, 0u) << call << " store " << i;
      ASSERT_LE(previous.size(), lines.size()) << call << " store " << i;
      for (std::size_t line = 0; line < previous.size(); ++line) {
        ASSERT_EQ(lines[line], previous[line]) << call << " store " << i;
      }
      previous = lines;
      ++reads;
    }
  }
  sigaction(SIGSEGV, &oldStore, nullptr);
  sigaction(SIGTRAP, &oldStep, nullptr);
  watch = nullptr;
  EXPECT_GT(reads, 1000u);
  provider->DetachProvider(1, 1);
  provider->Release();
  client->Release();
}
#endif

}  // namespace
}  // namespace vek_trace_test
