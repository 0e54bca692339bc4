// SPDX-License-Identifier: Apache-2.0
// vekpm's command line read in-process: what each line asks for, and every
// line of up to three words from the table's own vocabulary either asks
// for something a command takes or is one error line and the usage.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "vekpm/cli/command_line.h"

namespace {

using vekpm::CommandLine;
using vekpm::Request;

// Checks vekpm's command-line parser by calling it directly. Every test goes through one helper,
// which builds a new parser with a fixed vendor code and version for each line, so nothing carries
// over between lines. Two tests compare chosen lines with the request they must produce. The last
// one generates its lines from a word list and checks only what must hold for any line, accepted
// or refused.
constexpr std::uint32_t kBuildCode = 0x004B4556;

struct Parsed {
  bool ok = false;
  Request request;
  std::string err;
};

// The error text is returned on success too, so that a test can check that an accepted line
// printed nothing.
Parsed Parse(const std::vector<std::string>& args) {
  CommandLine commandLine(kBuildCode, "9.9.9");
  Parsed parsed;
  std::ostringstream err;
  parsed.ok = commandLine.Parse(args, parsed.request, err);
  parsed.err = err.str();
  return parsed;
}

TEST(CommandLine, EachLineAsksForWhatItSays) {
  struct Case {
    std::vector<std::string> args;
    Request::Action action;
    std::string command;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {{"run", "L", "-", "--timeout", "5"},
       Request::Action::kCommand,
       "run",
       {"L", "-"}},
      {{"describe", "--", "--quiet"},
       Request::Action::kCommand,
       "describe",
       {"--quiet"}},
      {{"--version", "L"}, Request::Action::kVersion, "", {"L"}},
      {{"--version"}, Request::Action::kVersion, "", {}},
      {{"help", "run"}, Request::Action::kCommandHelp, "run", {"run"}},
      {{"export", "--help"}, Request::Action::kCommandHelp, "export", {}},
      {{"help"}, Request::Action::kOverview, "help", {}},
      {{"--help"}, Request::Action::kOverview, "", {}},
      // A script named as a command is a script.
      {{"run", "L", "show"}, Request::Action::kCommand, "run", {"L", "show"}},
  };
  for (const Case& c : cases) {
    // front() needs at least one word, so an empty line has no place in this table.
    SCOPED_TRACE(c.args.front() + " ... (" + std::to_string(c.args.size()) +
                 " words)");
    const Parsed parsed = Parse(c.args);
    ASSERT_TRUE(parsed.ok) << parsed.err;
    EXPECT_EQ(parsed.request.action, c.action);
    EXPECT_EQ(parsed.request.command, c.command);
    EXPECT_EQ(parsed.request.arguments, c.arguments);
  }
}

TEST(CommandLine, OptionsSetWhatTheySay) {
  // Options stand before and after the library, with values in both spellings: --format=json and
  // --timeout 2.5.
  Parsed run = Parse({"run", "--quiet", "L", "--format=json", "--force",
                      "--vendor-code=010", "--timeout", "2.5"});
  ASSERT_TRUE(run.ok) << run.err;
  EXPECT_TRUE(run.request.options.quiet);
  EXPECT_TRUE(run.request.options.json);
  EXPECT_TRUE(run.request.options.force);
  EXPECT_FALSE(run.request.options.strict);
  // Numbers read as in scripts: 010 is ten.
  EXPECT_EQ(run.request.options.vendorCode, 10u);
  // 2.5 is exact in binary floating point, so plain equality holds.
  EXPECT_EQ(run.request.options.timeoutSeconds, 2.5);
  EXPECT_EQ(run.request.options.version, "9.9.9");

  Parsed describe = Parse({"describe", "L", "--strict"});
  ASSERT_TRUE(describe.ok) << describe.err;
  EXPECT_TRUE(describe.request.options.strict);
  // Without --vendor-code the code given to the parser's constructor stays in force.
  EXPECT_EQ(describe.request.options.vendorCode, kBuildCode);

  Parsed timeline = Parse({"timeline", "R", "--axis", "calls", "--out", "o.svg",
                           "--lib", "M", "--axis=time"});
  ASSERT_TRUE(timeline.ok) << timeline.err;
  // --axis is given twice, first calls and then time: the last one wins.
  EXPECT_EQ(timeline.request.record.axis, vekpm::Axis::kTime);
  EXPECT_EQ(timeline.request.record.out, "o.svg");
  EXPECT_EQ(timeline.request.record.lib, "M");

  Parsed exported = Parse({"export", "R", "--format", "chrome"});
  ASSERT_TRUE(exported.ok) << exported.err;
  EXPECT_TRUE(exported.request.record.chrome);
}

// Every line of up to three words drawn from the commands, their options,
// option values and paths: a request the command can carry out, or one
// line naming the problem, then the usage.
TEST(CommandLine, EveryShortLineIsARequestOrOneErrorLine) {
  const std::vector<std::string> words = {"describe",  "run",
                                          "show",      "timeline",
                                          "export",    "help",
                                          "--help",    "-h",
                                          "--version", "--vendor-code",
                                          "--format",  "json",
                                          "chrome",    "--quiet=1",
                                          "--strict",  "--out",
                                          "--axis",    "--",
                                          "-",         "/tmp/x",
                                          "-1",        "--frob",
                                          "--timeout", "--format=text",
                                          ""};
  std::vector<std::vector<std::string>> lines = {{}};
  for (std::size_t length = 0; length < 3; ++length) {
    // The count is taken before lines are added, so a pass does not walk over its own additions.
    const std::size_t shorter = lines.size();
    for (std::size_t i = 0; i < shorter; ++i) {
      // Only the longest lines so far are extended; extending shorter ones again would repeat
      // lines. The 25 words give 1 + 25 + 625 + 15625 = 16276 lines.
      if (lines[i].size() == length) {
        for (const std::string& word : words) {
          // lines[i] is looked up afresh for each word, because push_back may move the elements
          // and leave a kept reference dangling.
          lines.push_back(lines[i]);
          lines.back().push_back(word);
        }
      }
    }
  }
  std::size_t requests = 0;
  for (const std::vector<std::string>& args : lines) {
    std::string said = "vekpm";
    for (const std::string& word : args) {
      said += " '" + word + "'";
    }
    SCOPED_TRACE(said);
    const Parsed parsed = Parse(args);
    if (!parsed.ok) {
      // rfind from position 0 can match only at the start, so this asks whether the text begins
      // with the prefix.
      EXPECT_EQ(parsed.err.rfind("vekpm: ", 0), 0u) << parsed.err;
      EXPECT_NE(parsed.err.find("\nusage: vekpm "), std::string::npos)
          << parsed.err;
      continue;
    }
    ++requests;
    const Request& request = parsed.request;
    EXPECT_EQ(parsed.err, "");
    if (request.action == Request::Action::kCommand) {
      EXPECT_GE(request.arguments.size(), 1u);
      // run also takes a script after the library; the other commands take one argument.
      EXPECT_LE(request.arguments.size(), request.command == "run" ? 2u : 1u);
    } else if (request.action == Request::Action::kVersion) {
      EXPECT_LE(request.arguments.size(), 1u);
    }
  }
  // Without this the test would pass even if the parser refused every line.
  EXPECT_GT(requests, 0u);
}

}  // namespace
