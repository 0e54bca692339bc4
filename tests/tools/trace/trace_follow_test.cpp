// SPDX-License-Identifier: Apache-2.0
// vekpm show --follow and export --follow on a live host: a host recording
// through the layer while vekpm follows its record, every call printed
// while the host still runs, in each thread's order, and the follower
// ending by itself once the host exited; Ctrl-C ends it cleanly. Nothing
// here waits for time to pass: the tests wait on the host's lines, the
// follower's lines and both processes' exits, with a watchdog that ends
// them only if a test hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "trace_follow_child.h"
#include "trace_support.h"

namespace vek_trace_test {
namespace {

// Ends the children if the test takes longer than any run of it should.
class Watchdog {
 public:
  explicit Watchdog(std::vector<Child*> watched)
      : children(std::move(watched)), thread([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(lock);
      done = true;
    }
    wake.notify_all();
    thread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void Watch() {
    std::unique_lock<std::mutex> guard(lock);
    if (!wake.wait_for(guard, std::chrono::minutes(3),
                       [this] { return done; })) {
      ADD_FAILURE() << "the host or the follower hung; both are ended";
      for (Child* child : children) {
        child->Kill();
      }
    }
  }

  std::vector<Child*> children;
  std::mutex lock;
  std::condition_variable wake;
  bool done = false;
  std::thread thread;
};

// Whether `line` is show's or export's line of a SetRequest call; its
// thread and the state it sets.
bool SetRequestLine(const std::string& line, bool show, int& thread,
                    int& state) {
  static const std::regex text(
      R"(\[(\d+)\] client#\d+\.SetRequest\(\d+, (-?\d+)\))");
  static const std::regex json(
      R"x("kind":"call".*"thread":(\d+),.*"op":"SetRequest".*"state":(-?\d+))x");
  std::smatch match;
  if (line.find("SetRequest") == std::string::npos ||
      !std::regex_search(line, match, show ? text : json)) {
    return false;
  }
  thread = std::stoi(match[1]);
  state = std::stoi(match[2]);
  return true;
}

// The SetRequest states each thread's calls set, from show's or export's
// lines, in the order printed.
std::map<int, std::vector<int>> StatesByThread(const std::string& out,
                                               bool show) {
  std::map<int, std::vector<int>> states;
  std::istringstream lines(out);
  int thread = 0;
  int state = 0;
  for (std::string line; std::getline(lines, line);) {
    if (SetRequestLine(line, show, thread, state)) {
      states[thread].push_back(state);
    }
  }
  return states;
}

// Counts the SetRequest calls of the lines of a growing output as they
// complete.
class CallCounter {
 public:
  explicit CallCounter(bool showLines) : show(showLines) {}
  std::size_t operator()(const std::string& out) {
    for (std::size_t end = 0;
         (end = out.find('\n', scanned)) != std::string::npos;
         scanned = end + 1) {
      int thread = 0;
      int state = 0;
      calls += SetRequestLine(out.substr(scanned, end - scanned), show, thread,
                              state)
                   ? 1
                   : 0;
    }
    return calls;
  }

 private:
  const bool show;
  std::size_t scanned = 0;
  std::size_t calls = 0;
};

struct LiveCase {
  const char* name;
  const char* command;
  long calls;    // on each thread
  long threads;  // that make them
  const char* limit;
  // Each thread starts once the one before ended (and may take over its
  // window).
  bool oneAfterAnother;
};

void PrintTo(const LiveCase& live, std::ostream* out) { *out << live.name; }

class TraceFollow : public testing::TestWithParam<LiveCase> {
 protected:
  void SetUp() override {
    SetEnvironment("VEK_TRACE_MODULE", VEK_TRACE_REAL);
    SetEnvironment("VEK_TRACE_FILE", record);
    SetEnvironment("VEK_TRACE_LIMIT", GetParam().limit);
  }
  void TearDown() override { SetEnvironment("VEK_TRACE_LIMIT", ""); }

  // Starts the host and, once its record is there, the follower; lets the
  // host make its calls and reads the follower's lines until every call is
  // printed, while the host still runs.
  void FollowLiveHost(const std::string& command) {
    std::vector<std::string> args = {VEK_TRACE_HOST, VEK_TRACE_LAYER, "live",
                                     std::to_string(GetParam().calls),
                                     std::to_string(GetParam().threads)};
    if (GetParam().oneAfterAnother) {
      args.push_back("after");
    }
    ASSERT_TRUE(host.Start(args));
    ASSERT_TRUE(host.ReadUntil([](const std::string& out) {
      return out.find("ready\n") != std::string::npos;
    })) << host.out;
    ASSERT_TRUE(follower.Start({VEKPM, command, "--follow", record}));
    host.Send("go\n");
    ASSERT_TRUE(host.ReadUntil([](const std::string& out) {
      return out.find("done\n") != std::string::npos;
    })) << host.out;
    const std::size_t expected =
        static_cast<std::size_t>(GetParam().calls * GetParam().threads);
    CallCounter calls(command == "show");
    EXPECT_TRUE(follower.ReadUntil([&](const std::string& out) {
      return calls(out) == expected;
    })) << "the follower ended before it printed every call";
  }

  // The states every thread's calls set, in its order.
  std::vector<int> Expected() const {
    std::vector<int> states;
    for (long i = 0; i < GetParam().calls; ++i) {
      states.push_back(static_cast<int>(i % 7 - 3));
    }
    return states;
  }

  TempFolder folder;
  const std::string record = folder / "live.vektrace";
  Child host;
  Child follower;
};

TEST_P(TraceFollow, PrintsEveryCallWhileTheHostRunsAndEndsAfterIt) {
  const std::string command = GetParam().command;
  const Watchdog watchdog({&host, &follower});
  FollowLiveHost(command);
  host.Send("exit\n");
  EXPECT_EQ(host.Wait(), 0);
  follower.ReadAll();
  EXPECT_EQ(follower.Wait(), 0) << follower.out;

  const bool show = command == "show";
  const std::map<int, std::vector<int>> states =
      StatesByThread(follower.out, show);
  EXPECT_EQ(states.size(), static_cast<std::size_t>(GetParam().threads));
  for (const auto& thread : states) {
    EXPECT_EQ(thread.second, Expected()) << "thread " << thread.first;
  }
  // What the finished record holds, read whole, is what was followed.
  Child whole;
  ASSERT_TRUE(whole.Start({VEKPM, command, record}));
  whole.ReadAll();
  EXPECT_EQ(whole.Wait(), 0);
  EXPECT_EQ(StatesByThread(whole.out, show), states);
  if (show) {
    EXPECT_NE(follower.out.find("vekpm: the state the record leaves"),
              std::string::npos);
  }
  if (GetParam().threads == 1) {
    // One thread calls while the other waits: the order is the record's.
    EXPECT_EQ(follower.out, whole.out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LiveHosts, TraceFollow,
    testing::Values(
        LiveCase{"OneThreadShown", "show", 2000, 1, "", false},
        LiveCase{"FourThreadsShown", "show", 3000, 4, "", false},
        LiveCase{"ThreeThreadsExported", "export", 1500, 3, "", false},
        LiveCase{"ABoundedRecord", "show", 1000, 3, "1M", false},
        LiveCase{"ThreadsOneAfterAnother", "show", 40, 60, "", true},
        LiveCase{"ThreadsOneAfterAnotherBounded", "export", 40, 60, "1M",
                 true}),
    [](const testing::TestParamInfo<LiveCase>& each) {
      return std::string(each.param.name);
    });

#if !defined(_WIN32)
// Ctrl-C while the host runs: what was committed is printed, then the
// state, and the follower exits cleanly.
TEST(TraceFollowInterrupt, SigintPrintsWhatIsCommittedAndExitsCleanly) {
  TempFolder folder;
  const std::string record = folder / "interrupted.vektrace";
  SetEnvironment("VEK_TRACE_MODULE", VEK_TRACE_REAL);
  SetEnvironment("VEK_TRACE_FILE", record);
  Child host;
  Child follower;
  const Watchdog watchdog({&host, &follower});
  ASSERT_TRUE(
      host.Start({VEK_TRACE_HOST, VEK_TRACE_LAYER, "live", "500", "2"}));
  ASSERT_TRUE(host.ReadUntil([](const std::string& out) {
    return out.find("ready\n") != std::string::npos;
  }));
  ASSERT_TRUE(follower.Start({VEKPM, "show", "--follow", record}));
  host.Send("go\n");
  CallCounter calls(true);
  ASSERT_TRUE(follower.ReadUntil(
      [&](const std::string& out) { return calls(out) == 1000; }));
  follower.Interrupt();
  follower.ReadAll();
  EXPECT_EQ(follower.Wait(), 0);
  EXPECT_NE(follower.out.find("vekpm: the state the record leaves"),
            std::string::npos);
  // The host still runs, and ends as it would.
  host.Send("exit\n");
  EXPECT_EQ(host.Wait(), 0);
}
#endif

}  // namespace
}  // namespace vek_trace_test
