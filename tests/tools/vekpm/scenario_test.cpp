// SPDX-License-Identifier: Apache-2.0
// vekpm's scenario language: what a script may say, what it is told when it
// says something else, and the trace it prints when it runs on the module.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "module_entry.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"
#include "vekpm/scenario/scenario.h"

#ifndef VEK_MODULE_PATH
#error "VEK_MODULE_PATH names the built module"
#endif

namespace {

using vekpm::Op;
using vekpm::ParseScript;
using vekpm::Script;
using vekpm::ScriptError;

// Each script is parsed on its own and must throw a ScriptError matching its row. The rows also
// show what parsing leaves to the run: "set c a 2147483648" is refused for its number although
// neither c nor a was declared, while "attach p 1 1 ghost" is refused because provider names are
// checked here. A row for an unknown view or client name therefore belongs in
// ErrorsFoundWhileRunningStopAtTheirLine.
TEST(ScenarioParse, ScriptErrorsNameTheLineAndWhatWasExpected) {
  struct Case {
    const char* script;
    int line;
    // A fragment looked for anywhere in what(), so a row can leave out the position and the list
    // of expected words.
    const char* message;
  } kCases[] = {
      {"obtain c client\nfrobnicate c\n", 2, "unknown command 'frobnicate'"},
      {"obtain c\n", 1, "missing client, provider, system or a code"},
      {"obtain c clients\n", 1, "'clients' is no interface"},
      {"obtain 7 client\n", 1, "'7' is not a name for VIEW"},
      {"obtain c client extra\n", 1, "unexpected 'extra'"},
      {"# comment\n\nattach p 1 1 ghost\n", 3, "no provider named 'ghost'"},
      {"attach p 1 x null\n", 1, "'x' is not a 32-bit integer for KEYLOW"},
      {"set c a 2147483648\n", 1, "'2147483648' is not a 32-bit integer"},
      {"set c a 0x100000000\n", 1, "is not a 32-bit integer"},
      {"register c 1 1 0 as\n", 1, "missing NAME after as"},
      {"register c 1 1 0 as null\n", 1, "'null' is not a name"},
      {"provider p reports\n", 1, "missing reports N"},
      {"provider p throws sometimes\n", 1, "'sometimes' is not when"},
      {"provider p colour red\n", 1, "'colour' is not a provider setting"},
      {"provider p calls\n", 1, "missing calls VIEW"},
      {"provider p calls c\n", 1, "missing CLIENT"},
      {"provider p calls clear c\n", 1, "missing CLIENT"},
      {"provider p calls get c x calls set c x\n", 1,
       "missing calls set STATE"},
      {"provider p calls c x calls\n", 1, "missing calls VIEW"},
      {"expect status OK\n", 1, "no call came before"},
      {"obtain c client\nrelease c\nexpect status OK\n", 3,
       "must be a call that returns a status, but line 2 is not"},
      {"obtain c client\nexpect state 1\n", 2, "must be get or overall"},
      {"obtain c client\nget c 256\nexpect id 256\n", 3, "must be register"},
      {"obtain c client\nexpect status FINE\n", 2, "'FINE' is not a status"},
      {"obtain c client\nexpect threw panic\n", 2,
       "'panic' is not an exception kind"},
      {"expect told p 1\n", 1, "no provider named 'p'"},
      {"obtain c client\nexpect nothing\n", 2,
       "'nothing' is nothing expect can check"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    try {
      // Reaching the next statement means the script was accepted. ADD_FAILURE is not fatal, so
      // the remaining rows still run.
      ParseScript("case", c.script);
      ADD_FAILURE() << "parsed";
    } catch (const ScriptError& error) {
      EXPECT_EQ(error.line(), c.line);
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << error.what();
      // Every message says what the line should have held.
      if (std::string(error.what()).find("unknown command") ==
          std::string::npos) {
        EXPECT_NE(std::string(error.what()).find("expected"), std::string::npos)
            << error.what();
      }
    }
  }
}

// Every line of this script holds a command, so commands[n] comes from line n + 1; inserting a
// line shifts all the indexes below.
TEST(ScenarioParse, ArgumentsMeanWhatTheyReadAs) {
  const Script script =
      ParseScript("case",
                  "obtain a PWMT   # a code\n"
                  "obtain b 0\n"
                  "obtain c system\n"
                  "provider p reports -3 status -9 throws both\n"
                  "attach c 0x80000000 0xFFFFFFFF p\n"
                  "attach c -2147483648 +5 null\n"
                  "register a 1 2 as x\n"
                  "register a 1 2 -7\n"
                  "set a x 0\n"
                  "clear a 300\n"
                  "note   words # and a comment\n"
                  "provider p calls a x\n"
                  "provider p calls none\n");
  // Fatal on a mismatch, because the checks below index up to commands[12].
  ASSERT_EQ(script.commands.size(), 13u);
  // An interface can be given as a four-letter code, as a number or as a word; these three lines
  // take one form each. The comment after PWMT is dropped before the line is read.
  EXPECT_EQ(script.commands[0].interfaceId, INTERFACE_CLIENT_ALIAS);
  EXPECT_EQ(script.commands[1].interfaceId, INTERFACE_BASE);
  EXPECT_EQ(script.commands[2].interfaceId, INTERFACE_POWER_STATE);
  const vekpm::Command& provider = script.commands[3];
  EXPECT_TRUE(provider.setReports && !provider.reportsTold);
  EXPECT_EQ(provider.reports, -3);
  EXPECT_EQ(provider.status, -9);
  EXPECT_EQ(provider.throws, vekpm::Throws::kBoth);
  // Hex is taken as a 32-bit pattern, so 0x80000000 becomes INT32_MIN and 0xFFFFFFFF becomes -1.
  // Decimal is taken as a signed value, which is why 2147483648 is an error in the test above.
  EXPECT_EQ(script.commands[4].keyHigh, INT32_MIN);
  EXPECT_EQ(script.commands[4].keyLow, -1);
  EXPECT_EQ(script.commands[4].name, "p");
  EXPECT_EQ(script.commands[5].keyLow, 5);
  // null is stored as an empty name, so it has to stay reserved: "register ... as null" is
  // refused.
  EXPECT_EQ(script.commands[5].name, "");
  // No number follows the keys here, and hasValue records that; a value of 0 alone could not tell
  // this line from one that asks for state 0.
  EXPECT_FALSE(script.commands[6].hasValue);
  EXPECT_EQ(script.commands[6].name, "x");
  EXPECT_TRUE(script.commands[7].hasValue);
  EXPECT_EQ(script.commands[7].value, -7);
  // A client argument is either a name given with as or a plain id. A word that is no number lands
  // in name, as x does here, and 300 lands in id.
  EXPECT_EQ(script.commands[8].client.name, "x");
  EXPECT_EQ(script.commands[9].client.id, 300);
  EXPECT_EQ(script.commands[10].op, Op::kNote);
  // The note loses the blanks around it as well as its trailing comment.
  EXPECT_EQ(script.commands[10].text, "words");
  EXPECT_EQ(script.commands[10].line, 11);
  EXPECT_TRUE(script.commands[11].setCalls);
  ASSERT_EQ(script.commands[11].calls.size(), 1u);
  EXPECT_EQ(script.commands[11].calls[0].view, "a");
  EXPECT_EQ(script.commands[11].callsClient.name, "x");
  // calls none still counts as a setting: setCalls is true while the list is empty, so an empty
  // list must not be read as "calls not mentioned".
  EXPECT_TRUE(script.commands[12].setCalls);
  EXPECT_TRUE(script.commands[12].calls.empty());
}

// The forms a replay of a record needs: the reserved arguments, a provider
// that sets a request from OnStateChanged, hex numbers with leading zeros.
TEST(ScenarioParse, ReplayFormsKeepWhatAHostPassed) {
  const Script script =
      ParseScript("case",
                  "obtain a client\n"
                  "register a 1 2 3 reserved 4 -5 as x\n"
                  "register a 1 2 reserved 0x0000000000000001 0 into null\n"
                  "provider p calls set a x -2\n"
                  "provider q calls get a 300\n");
  ASSERT_EQ(script.commands.size(), 5u);
  // The value stands before reserved, which takes exactly the two numbers after it: 3 is the
  // value, 4 and -5 are the reserved arguments.
  EXPECT_TRUE(script.commands[1].hasValue);
  EXPECT_EQ(script.commands[1].value, 3);
  EXPECT_EQ(script.commands[1].reserved1, 4);
  EXPECT_EQ(script.commands[1].reserved2, -5);
  EXPECT_EQ(script.commands[1].name, "x");
  // With the value left out, reserved directly follows the keys and must not be taken for it, nor
  // may its first number.
  EXPECT_FALSE(script.commands[2].hasValue);
  EXPECT_EQ(script.commands[2].reserved1, 1);
  EXPECT_TRUE(script.commands[2].nullOut);
  ASSERT_EQ(script.commands[3].calls.size(), 1u);
  EXPECT_EQ(script.commands[3].calls[0].op, vekpm::CallsOp::kSet);
  EXPECT_EQ(script.commands[3].calls[0].state, -2);
  EXPECT_EQ(script.commands[3].callsClient.name, "x");
  ASSERT_EQ(script.commands[4].calls.size(), 1u);
  EXPECT_EQ(script.commands[4].calls[0].op, vekpm::CallsOp::kGet);
  EXPECT_EQ(script.commands[4].callsClient.id, 300);
  std::int32_t value = 0;
  // Length is no reason to refuse a number: there are more digits here than 32 bits need, yet the
  // value is only 255. The limit applies to the value, not to the count of digits.
  EXPECT_TRUE(vekpm::ParseScriptNumber("0x000000000000000FF", value));
  EXPECT_EQ(value, 255);
  // The magnitude 2147483648 fits only together with the minus sign, so the sign has to be known
  // before the range is judged.
  EXPECT_TRUE(vekpm::ParseScriptNumber("-0000000000002147483648", value));
  EXPECT_EQ(value, INT32_MIN);
  // One more than 0xFFFFFFFF, the largest 32-bit pattern. The two after it have a prefix or a sign
  // but no digits.
  EXPECT_FALSE(vekpm::ParseScriptNumber("0x100000000", value));
  EXPECT_FALSE(vekpm::ParseScriptNumber("0x", value));
  EXPECT_FALSE(vekpm::ParseScriptNumber("-", value));
  // After set come a view, a client and a state. Here 1 is read as the client, which leaves the
  // state missing.
  EXPECT_THROW(ParseScript("case", "provider p calls set a 1\n"),
               vekpm::ScriptError);
}

// Each calls clause of a provider line adds a call, in the order written;
// callsClient is the first call's client.
TEST(ScenarioParse, CallsClausesMakeAListInOrder) {
  using vekpm::CallsOp;
  const Script script = ParseScript(
      "case",
      "provider p calls a x calls set b 7 -5 calls clear a x calls get b y\n"
      "provider q calls clear a 300\n"
      "provider p calls none\n"
      "provider r calls a x calls none calls set a x 1\n");
  ASSERT_EQ(script.commands.size(), 4u);
  // What each clause should parse to. A client given by name has id 0 and one given by id has an
  // empty name; state stays 0 except for set. The first row also shows that calls without a verb
  // means get.
  struct Case {
    CallsOp op;
    const char* view;
    const char* client;
    std::int32_t id;
    std::int32_t state;
  } kCases[] = {{CallsOp::kGet, "a", "x", 0, 0},
                {CallsOp::kSet, "b", "", 7, -5},
                {CallsOp::kClear, "a", "x", 0, 0},
                {CallsOp::kGet, "b", "y", 0, 0}};
  const auto& calls = script.commands[0].calls;
  // Fatal, since the loop uses the same index for both lists.
  ASSERT_EQ(calls.size(), std::size(kCases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].op, kCases[i].op);
    EXPECT_EQ(calls[i].view, kCases[i].view);
    EXPECT_EQ(calls[i].client.name, kCases[i].client);
    EXPECT_EQ(calls[i].client.id, kCases[i].id);
    EXPECT_EQ(calls[i].state, kCases[i].state);
  }
  EXPECT_TRUE(script.commands[0].setCalls);
  EXPECT_EQ(script.commands[0].callsClient.name, "x");
  ASSERT_EQ(script.commands[1].calls.size(), 1u);
  EXPECT_EQ(script.commands[1].calls[0].op, CallsOp::kClear);
  EXPECT_EQ(script.commands[1].calls[0].client.id, 300);
  EXPECT_TRUE(script.commands[2].setCalls);
  EXPECT_TRUE(script.commands[2].calls.empty());
  // none empties what came before it on the line.
  ASSERT_EQ(script.commands[3].calls.size(), 1u);
  // Of "calls a x calls none calls set a x 1" only the set is left, so a clause after none starts
  // a new list.
  EXPECT_EQ(script.commands[3].calls[0].op, CallsOp::kSet);
  EXPECT_EQ(script.commands[3].calls[0].view, "a");
}

// Only parses the text; nothing is played, so mistakes that show up while running would not be
// caught here.
TEST(ScenarioParse, TheBuiltInScenarioIsValid) {
  EXPECT_NO_THROW(
      ParseScript(vekpm::DefaultScenarioName(), vekpm::DefaultScenarioText()));
}

// Plays scripts on the built module, loaded the way vekpm loads it.
class ScenarioRun : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so Play is never reached with a
  // null entry point.
  void SetUp() override {
    makeInstance = LoadModuleEntry(library);
    ASSERT_NE(makeInstance, nullptr);
  }

  // Clears both streams first, so after several plays in one test they hold the last one's output
  // only. A parse error leaves here as a ScriptError; errors met while running come back as the
  // exit code, with their text in err.
  int Play(const std::string& text) {
    out.str("");
    err.str("");
    return vekpm::RunScript(ParseScript("case", text), makeInstance, out, err);
  }

  // Filled in along with makeInstance and kept as a member, so it outlives every Play of the test.
  std::unique_ptr<vek_loader::ModuleLibrary> library;
  VEKSessionService::MakeInstanceFunction makeInstance = nullptr;
  std::ostringstream out;
  std::ostringstream err;
};

// Compares the whole trace, so spacing and order count too. A status other than OK does not stop a
// script without expect: both the provider's -9 and the refused PWMT are only printed. The refused
// call takes no reference, as the count goes from 2 to 1 at prov.Release(). The view still held at
// the end is released on the "end" line, which brings the count to 0.
TEST_F(ScenarioRun, TraceShowsEachCallbackUnderTheCallThatCausedIt) {
  ASSERT_EQ(Play("obtain prov provider\n"
                 "obtain cli client\n"
                 "provider p reports 1 status -9\n"
                 "attach prov 5 7 p\n"
                 "register cli 5 7 as a\n"
                 "get cli a\n"
                 "obtain bad PWMT\n"
                 "release prov\n"),
            vekpm::kExitOk)
      << err.str();
  EXPECT_EQ(out.str(),
            "   1  MakeInstance(PWMP) -> STATUS_OK, provider view prov "
            "(references held: 1)\n"
            "   2  MakeInstance(PWMC) -> STATUS_OK, client view cli "
            "(references held: 2)\n"
            "   3  provider p: reports 1, returns status -9, throws never\n"
            "   4  prov.AttachProvider(5, 7, p)\n"
            "          p@(5,7).OnStateChanged(0)\n"
            "        -> STATUS_OK\n"
            "   5  cli.Register(5, 7, 0, 0, &id)\n"
            "          p@(5,7).OnStateChanged(0)\n"
            "        -> STATUS_OK, id 256 (a)\n"
            "   6  cli.GetDeviceState(256 (a), &state)\n"
            "          p@(5,7).QueryState(&state) writes 1, returns status -9\n"
            "        -> status -9, state 1\n"
            "   7  MakeInstance(PWMT) -> STATUS_INVALID_ARGUMENT (-101), null "
            "written\n"
            "   8  prov.Release() -> references held: 1\n"
            " end  cli.Release() -> references held: 0, the manager is "
            "destroyed\n"
            "vekpm: case: played to the end, 0 expectations held\n");
  EXPECT_EQ(err.str(), "");
}

// Every script here parses and fails only when played. Misusing a view or client name gives
// kExitUsage; an expectation that does not hold gives kExitCheckFailed and is reported at the line
// of the expect, not of the call it judges. In the told case p is never attached, so the register
// at 1 1 has nobody to tell.
TEST_F(ScenarioRun, ErrorsFoundWhileRunningStopAtTheirLine) {
  struct Case {
    const char* script;
    int exitCode;
    const char* message;
  } kCases[] = {
      {"obtain prov provider\nregister prov 1 1\nnote after\n",
       vekpm::kExitUsage,
       "case:2: 'prov' is a provider view; register needs a client view"},
      {"obtain c client\nrelease c\nget c 256\nnote after\n", vekpm::kExitUsage,
       "case:3: view 'c' is gone: the last reference was given back on "
       "line 2"},
      {"get c 256\nnote after\n", vekpm::kExitUsage,
       "case:1: no view named 'c'"},
      {"obtain c client\nset c who 1\nnote after\n", vekpm::kExitUsage,
       "case:2: no client named 'who'"},
      {"obtain c client\nregister c 1 1 3\nexpect status NOT_FOUND\n"
       "note after\n",
       vekpm::kExitCheckFailed,
       "case:3: expectation failed: expected STATUS_NOT_FOUND (-702), got "
       "STATUS_OK"},
      {"obtain c client\nprovider p\nregister c 1 1 0\nexpect told p 0\n"
       "note after\n",
       vekpm::kExitCheckFailed,
       "case:4: expectation failed: p expected to be told 0 since the last "
       "check, was told nothing"},
      {"obtain c client\nregister c 1 1 0\nexpect threw\nnote after\n",
       vekpm::kExitCheckFailed,
       "case:3: expectation failed: expected line 2 to throw, but it "
       "returned STATUS_OK"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Play(c.script), c.exitCode);
    // One line, starting with the script's name, the line and the problem.
    const std::string error = err.str();
    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(error.rfind(std::string("vekpm: ") + c.message, 0), 0u) << error;
    // The first newline must be the last character. An empty err would satisfy this too, since
    // size() - 1 wraps round to npos; the check before it rules that out.
    EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
    // Each script ends in "note after", so the word in the trace would mean that play went on past
    // the failing line.
    EXPECT_EQ(out.str().find("after"), std::string::npos) << out.str();
  }
}

// The told list is what proves both halves: 0 comes from the attach that threw and -1 from the
// later set, which could not reach p had the attach been undone. The second provider line changes
// the same p and does not clear what it was told, so one check at the end sees both.
TEST_F(ScenarioRun, AThrowingProviderLeavesItsDeviceUsable) {
  // The exception reaches the script; the change and the attach stay made.
  ASSERT_EQ(Play("obtain prov provider\nobtain cli client\n"
                 "provider p throws change\n"
                 "register cli 1 1 0 as a\n"
                 "attach prov 1 1 p\nexpect threw provider-failure\n"
                 "provider p throws none\n"
                 "set cli a -1\nexpect status OK\nexpect told p 0 -1\n"),
            vekpm::kExitOk)
      << err.str() << out.str();
}

}  // namespace
