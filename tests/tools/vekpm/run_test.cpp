// SPDX-License-Identifier: Apache-2.0
// vekpm run plays in a child process: a library that aborts while loading,
// or a module that aborts, exits or hangs while playing, ends the child
// only. run then prints the trace up to that point and one line naming how
// the child ended and the last event; exit 3 while loading, 1 while playing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "vekpm/cli/commands.h"
#include "vekpm/play/channel.h"
#include "vekpm/record/commands.h"
#include "vekpm/scenario/scenario.h"

namespace {

constexpr std::uint32_t kVendorCode = 0x004B4556;

struct Ran {
  int exitStatus = 0;
  std::string out;
  std::string err;
};

// Runs `script` on `library` as vekpm run does, writing to `out` and `err`.
int RunScript(const std::string& library, const std::string& script, bool json,
              double timeout, std::ostream& out, std::ostream& err) {
  const std::string scriptPath = fixtures::WriteTestFile(
      "run-test.vpm", std::vector<unsigned char>(script.begin(), script.end()));
  vekpm::CommandOptions options;
  options.vendorCode = kVendorCode;
  options.json = json;
  options.timeoutSeconds = timeout;
  std::istringstream in;
  return vekpm::Run(library, &scriptPath, options, in, out, err);
}

Ran RunOn(const std::string& library, const std::string& script, bool json,
          double timeout) {
  std::ostringstream out;
  std::ostringstream err;
  Ran ran;
  ran.exitStatus = RunScript(library, script, json, timeout, out, err);
  ran.out = out.str();
  ran.err = err.str();
  return ran;
}

// True for exactly one line with its newline: the first newline must be the last character. The
// empty check comes first because size() - 1 wraps to npos for empty text, which is also what find
// returns when there is no newline, so empty text would pass.
bool OneLine(const std::string& text) {
  return !text.empty() && text.find('\n') == text.size() - 1;
}

#if defined(VEKPM_FAULTING_LIBRARY) && defined(VEKPM_ABORTING_LIBRARY)

TEST(RunInAChild, ACrashOrHangIsOneLineAndTheTraceUpToIt) {
  const std::string script = "note before\nobtain cli client\nnote after\n";
  struct Case {
    const char* name;
    const char* library;
    const char* fault;
    int exitStatus;
    const char* how;
  } const cases[] = {
      {"abort while loading", VEKPM_ABORTING_LIBRARY, "", vekpm::kExitLibrary,
       "ended by SIGABRT while loading"},
      {"abort while playing", VEKPM_FAULTING_LIBRARY, "abort",
       vekpm::kExitCheckFailed,
       "ended by SIGABRT during the scenario, after call MakeInstance (line "
       "2)"},
      {"exit while playing", VEKPM_FAULTING_LIBRARY, "exit",
       vekpm::kExitCheckFailed,
       "exited with status 42 during the scenario, after call MakeInstance "
       "(line 2)"},
      {"hang while playing", VEKPM_FAULTING_LIBRARY, "hang",
       vekpm::kExitCheckFailed,
       "was stopped after 0.5 s (--timeout) during the scenario, after call "
       "MakeInstance (line 2)"},
      // Statuses a finished play exits with, before the play's summary.
      {"exit 0 while playing", VEKPM_FAULTING_LIBRARY, "exit0",
       vekpm::kExitCheckFailed,
       "exited with status 0 during the scenario, after call MakeInstance"},
      {"exit 1 while playing", VEKPM_FAULTING_LIBRARY, "exit1",
       vekpm::kExitCheckFailed,
       "exited with status 1 during the scenario, after call MakeInstance"},
      {"exit 2 while playing", VEKPM_FAULTING_LIBRARY, "exit2",
       vekpm::kExitCheckFailed,
       "exited with status 2 during the scenario, after call MakeInstance"},
      {"exit 3 while playing", VEKPM_FAULTING_LIBRARY, "exit3",
       vekpm::kExitCheckFailed,
       "exited with status 3 during the scenario, after call MakeInstance"},
      // Both lines it wrote reach the message.
      {"two lines, then abort", VEKPM_FAULTING_LIBRARY, "say-abort",
       vekpm::kExitCheckFailed,
       "ended by SIGABRT during the scenario, after call MakeInstance (line "
       "2) (first line / second line)"},
      {"cut frame, then abort", VEKPM_FAULTING_LIBRARY, "cut",
       vekpm::kExitCheckFailed,
       "ended by SIGABRT during the scenario, after call MakeInstance (line "
       "2), inside an event it did not finish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("VEKPM_TEST_FAULT", c.fault, 1);
    // Only the hang waits for --timeout; the other cases end by themselves,
    // so a slow machine (a sanitizer, wine) cannot turn them into a hang.
    const double timeout = std::string(c.fault) == "hang" ? 0.5 : 60;
    for (const bool json : {false, true}) {
      const Ran ran = RunOn(c.library, script, json, timeout);
      EXPECT_EQ(ran.exitStatus, c.exitStatus);
      EXPECT_TRUE(OneLine(ran.err)) << ran.err;
      EXPECT_NE(ran.err.find(std::string(": the process playing it ") + c.how),
                std::string::npos)
          << ran.err;
      const bool playing = c.exitStatus == vekpm::kExitCheckFailed;
      // The trace up to the fault, and nothing after it.
      EXPECT_EQ(ran.out.find(json ? "\"text\":\"before\"" : "== before") !=
                    std::string::npos,
                playing)
          << ran.out;
      EXPECT_EQ(ran.out.find("after\""), std::string::npos) << ran.out;
      // The call line a fault left open is ended: the message stands alone.
      EXPECT_TRUE(ran.out.empty() || ran.out.back() == '\n') << ran.out;
      EXPECT_EQ(ran.out.find("== after"), std::string::npos) << ran.out;
      if (json) {
        EXPECT_EQ(ran.out.rfind("{\"kind\":\"start\"", 0), 0u) << ran.out;
        EXPECT_NE(ran.out.find("{\"kind\":\"error\""), std::string::npos);
        EXPECT_NE(ran.out.find("\"exit\":" + std::to_string(c.exitStatus)),
                  std::string::npos)
            << ran.out;
      }
    }
  }
  unsetenv("VEKPM_TEST_FAULT");
}

// Standard error that keeps only its last line and counts the lines before
// it: "flood line N", numbered from 0 without a gap.
class LastLine final : public std::streambuf {
 public:
  std::string last;
  unsigned long floodLines = 0;
  bool inOrder = true;

 protected:
  int overflow(int c) override {
    if (c == '\n') {
      if (seen) {
        inOrder = inOrder && last == "flood line " + std::to_string(floodLines);
        ++floodLines;
      }
      seen = true;
      last = line;
      line.clear();
    } else if (c != traits_type::eof()) {
      line += static_cast<char>(c);
    }
    return 0;
  }

 private:
  std::string line;
  bool seen = false;
};

// A module that writes without end is stopped by --timeout all the same.
// What it wrote reached standard error as it came, in order, but for the
// last lines, which the message quotes: nothing else was held.
TEST(RunInAChild, AChildThatWritesWithoutEndIsStoppedByItsTimeout) {
  setenv("VEKPM_TEST_FAULT", "flood", 1);
  std::ostringstream out;
  LastLine lines;
  std::ostream err(&lines);
  // Long enough that a loaded machine still reaches the scenario first.
  const int status = RunScript(VEKPM_FAULTING_LIBRARY, "obtain c client\n",
                               false, 2, out, err);
  unsetenv("VEKPM_TEST_FAULT");
  EXPECT_EQ(status, vekpm::kExitCheckFailed);
  // The message is the last line; every line before it is the module's.
  EXPECT_TRUE(lines.inOrder);
  const std::string n = std::to_string(lines.floodLines);
  EXPECT_NE(lines.last.find(": the process playing it was stopped after 2 s "
                            "(--timeout) during the scenario, after call "
                            "MakeInstance (line 1) (flood line " +
                            n + " / flood line "),
            std::string::npos)
      << lines.last;
}

// Standard output and error in one terminal: the message that the child
// crashed starts a line of its own, after the call line it left open.
TEST(RunInAChild, TheCrashMessageStandsOnItsOwnLine) {
  setenv("VEKPM_TEST_FAULT", "abort", 1);
  std::ostringstream both;
  RunScript(VEKPM_FAULTING_LIBRARY, "obtain c client\n", false, 5, both, both);
  unsetenv("VEKPM_TEST_FAULT");
  EXPECT_NE(both.str().find("MakeInstance(PWMC)\nvekpm: "), std::string::npos)
      << both.str();
}

// A module that answers STATUS_OK and hands out null breaks its contract:
// the play fails there (exit 1) and says so; the script is not to blame.
TEST(RunInAChild, AViewHandedOutAsNullWithOkIsTheModulesFault) {
  setenv("VEKPM_TEST_FAULT", "null", 1);
  const Ran ran = RunOn(VEKPM_FAULTING_LIBRARY,
                        "obtain cli client\nexpect status OK\nregister cli 1 "
                        "1 0 as a\n",
                        false, 5);
  unsetenv("VEKPM_TEST_FAULT");
  EXPECT_EQ(ran.exitStatus, vekpm::kExitCheckFailed) << ran.err;
  EXPECT_TRUE(OneLine(ran.err)) << ran.err;
  EXPECT_NE(ran.err.find("run-test.vpm:3: view 'cli' is null: MakeInstance on "
                         "line 1 returned STATUS_OK and wrote null"),
            std::string::npos)
      << ran.err;
}

// What the module writes, ended or not, to standard output or error never
// mixes with the events: they come on a channel of their own.
TEST(RunInAChild, WhatTheModuleWritesStaysApartFromTheEvents) {
  setenv("VEKPM_TEST_FAULT", "say", 1);
  const Ran ran = RunOn(VEKPM_FAULTING_LIBRARY,
                        "obtain cli client\nexpect status INVALID_ARGUMENT\n"
                        "note after\n",
                        false, 5);
  unsetenv("VEKPM_TEST_FAULT");
  EXPECT_EQ(ran.exitStatus, vekpm::kExitOk) << ran.err;
  EXPECT_NE(ran.out.find("== after"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("played to the end, 1 expectation held"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.err.find("said on standard output"), std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find("said on standard error"), std::string::npos)
      << ran.err;
}

TEST(RunInAChild, AModuleThatReturnsEndsAsBefore) {
  unsetenv("VEKPM_TEST_FAULT");
  const Ran ran =
      RunOn(VEKPM_FAULTING_LIBRARY,
            "obtain cli client\nexpect status INVALID_ARGUMENT\n", false, 5);
  EXPECT_EQ(ran.exitStatus, vekpm::kExitOk) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_NE(ran.out.find("played to the end, 1 expectation held"),
            std::string::npos)
      << ran.out;
}

#endif

#if !defined(_WIN32)

// A script's timeline is played through the trace layer: the variables that
// point the layer at the module and at its record are set in the child that
// plays, and vekpm's own environment is left as it was.
TEST(RunInAChild, ATimelineSetsTheTraceVariablesInTheChildOnly) {
  const char* const names[] = {"VEK_TRACE_MODULE", "VEK_TRACE_FILE"};
  std::optional<std::string> before[2];
  for (int i = 0; i < 2; ++i) {
    if (const char* value = std::getenv(names[i])) {
      before[i] = value;
    }
  }
  const std::string text = "obtain sys system\nsystem sys 2\n";
  const std::string script = fixtures::WriteTestFile(
      "timeline-test.vpm",
      std::vector<unsigned char>(text.begin(), text.end()));
  vekpm::RecordOptions options;
  options.lib = VEK_TRACE_REAL;
  options.out = script + ".svg";
  EXPECT_EQ(vekpm::RecordCommand("timeline", script, options), vekpm::kExitOk);
  for (int i = 0; i < 2; ++i) {
    const char* after = std::getenv(names[i]);
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt,
              before[i])
        << names[i];
  }
  // The timeline holds the calls the layer recorded in the child.
  std::ifstream drawn(options.out);
  const std::string svg((std::istreambuf_iterator<char>(drawn)),
                        std::istreambuf_iterator<char>());
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find(">system 2<"), std::string::npos) << svg;
  drawn.close();
  std::remove(options.out.c_str());
}

#endif

// A body on the child's channel that a crash or a stray write damaged is
// never read past or short of its bytes: whatever one byte is set to, the
// body is refused or every byte of it is a field of the event read.
TEST(RunInAChild, ADamagedChannelBodyIsNoOtherEvent) {
  vekpm::Event event;
  event.kind = vekpm::EventKind::kCall;
  event.line = 4;
  event.view = "cli";
  event.args = {{"keyHigh", vekpm::Value::Integer(-3)},
                {"callback", vekpm::Value::Text("p")}};
  event.settings = {{"reports", vekpm::Value::Null()}};
  event.threw = vekpm::Thrown{"std::exception", "exception", "x"};
  const std::string body = vekpm::EncodeEvent(event);
  for (std::size_t at = 0; at < body.size(); ++at) {
    for (const int byte : {0x00, 0x01, 0x7F, 0xFF}) {
      std::string damaged = body;
      damaged[at] = static_cast<char>(byte);
      vekpm::Event read;
      if (vekpm::DecodeEvent(damaged, read)) {
        EXPECT_EQ(vekpm::EncodeEvent(read).size(), damaged.size())
            << "byte " << at << " set to " << byte;
      }
    }
  }
  // A count of settings beyond the bytes left is refused, even where the
  // rest of the body would read as an event without them.
  vekpm::Event none = event;
  none.settings.clear();
  const std::string bare = vekpm::EncodeEvent(none);
  const std::size_t count =
      std::mismatch(bare.begin(), bare.end(), body.begin()).first -
      bare.begin();
  std::string claimed = bare;
  claimed.replace(count, 4, 4, '\xFF');
  vekpm::Event read;
  EXPECT_FALSE(vekpm::DecodeEvent(claimed, read));
}

// A frame that claims more than the longest a child sends is refused at
// once, as a body no event is, and nothing after it is read or held.
TEST(RunInAChild, AFrameClaimingTooManyBytesIsRefusedAtOnce) {
  std::vector<std::string> bodies;
  vekpm::FrameReader frames([&bodies](vekpm::Frame, const std::string& body) {
    bodies.push_back(body);
  });
  const std::string whole = vekpm::EncodeFrame(vekpm::Frame::kLoaded, "");
  const std::uint32_t claimed = vekpm::FrameReader::kLongestFrame + 1;
  std::string header = "V";
  for (int i = 0; i < 4; ++i) {
    header += static_cast<char>((claimed >> (8 * i)) & 0xFF);
  }
  for (const std::string& bytes : {whole, header, whole, std::string(9, 'x')}) {
    frames.Add(bytes.data(), bytes.size());
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], "");
  vekpm::Event event;
  EXPECT_FALSE(vekpm::DecodeEvent(bodies[1], event));
  EXPECT_FALSE(frames.Cut());
  // Just within the bound, the frame is awaited.
  vekpm::FrameReader waiting([](vekpm::Frame, const std::string&) {
    ADD_FAILURE() << "a frame before its bytes came";
  });
  header[1] = header[2] = header[3] = header[4] = 0;
  header[4] = static_cast<char>(vekpm::FrameReader::kLongestFrame >> 24);
  waiting.Add(header.data(), header.size());
  EXPECT_TRUE(waiting.Cut());
}

// A failed expectation still reaches standard error from the child.
TEST(RunInAChild, TheChildsMessagesReachStandardError) {
  const Ran ran =
      RunOn(VEK_MODULE_PATH, "obtain cli client\nexpect status NOT_FOUND\n",
            false, 0);
  EXPECT_EQ(ran.exitStatus, vekpm::kExitCheckFailed);
  EXPECT_TRUE(OneLine(ran.err)) << ran.err;
  EXPECT_NE(ran.err.find("run-test.vpm:2: expectation failed"),
            std::string::npos)
      << ran.err;
}

}  // namespace
