// SPDX-License-Identifier: Apache-2.0
// The events a run produces: the JSON Lines form reads back into the same
// events and renders as the text trace did; the trace faults that once lost
// a state, an id of 0, the indentation or a reference; and the commands
// that reach the rest of the interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "module_entry.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"
#include "vekpm/cli/commands.h"
#include "vekpm/event.h"
#include "vekpm/play/channel.h"
#include "vekpm/render/render.h"
#include "vekpm/scenario/scenario.h"

#ifndef VEK_MODULE_PATH
#error "VEK_MODULE_PATH names the built module"
#endif

namespace {

using vekpm::Event;
using vekpm::EventKind;

// Plays scripts against the built module, and against a small client defined here, and checks the
// events they produce. One run sends the same events to a text renderer, a JSON renderer and a
// recorder that keeps copies, so the forms can be compared with each other. Events are also read
// back from JSON, passed through binary frames and rendered again, and must come out unchanged.
// Other tests look for exact passages of the trace, put describe's output through the same reader
// and renderer, or check the messages for faulty JSON and faulty scripts.
class Recorder final : public vekpm::EventSink {
 public:
  void Emit(const Event& event) override { events.push_back(event); }
  std::vector<Event> events;
};

struct Played {
  int exitStatus = 0;
  // The printed text with the number before a bound name replaced by N, for passages that must
  // match whatever ids were handed out.
  std::string text;
  std::string raw;  // the text as printed
  std::string json;
  std::string err;
  std::vector<Event> events;
};

// The stream is given bare pointers to its sinks. They are declared before it and so destroyed
// after it, which keeps the pointers valid for as long as the stream exists.
Played Play(VEKSessionService::MakeInstanceFunction makeInstance,
            const std::string& script) {
  std::ostringstream text;
  std::ostringstream json;
  std::ostringstream err;
  Recorder recorder;
  const auto textSink = vekpm::MakeTextRenderer(text, false);
  const auto jsonSink = vekpm::MakeJsonRenderer(json, false);
  vekpm::EventStream stream({textSink.get(), jsonSink.get(), &recorder});
  Played played;
  // A script that does not parse throws ScriptError here, before anything is played; nothing
  // catches it, so the calling test fails.
  played.exitStatus = vekpm::RunScript(vekpm::ParseScript("case", script),
                                       makeInstance, stream, err);
  // Ids count on across managers in one process: the trace's "256 (a)"
  // reads "N (a)" here.
  played.raw = text.str();
  // Only digits followed by one lower-case word in parentheses match. 256 (a) becomes N (a), while
  // 999 without a name, (-702) and 3 (references held: 3) stay as they are. A script name with a
  // digit or a capital would keep its id in the text.
  played.text = std::regex_replace(
      played.raw, std::regex("[0-9]+ \\(([a-z]+)\\)"), "N ($1)");
  played.json = json.str();
  played.err = err.str();
  played.events = recorder.events;
  return played;
}

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    // The function returned belongs to the library, so the fixture holds the library for as long
    // as a test may call it.
    makeInstance = LoadModuleEntry(library);
    // A fatal failure in SetUp keeps the test body from running, so Run is not reached with a null
    // entry.
    ASSERT_NE(makeInstance, nullptr);
  }

  Played Run(const std::string& script) { return Play(makeInstance, script); }

  std::unique_ptr<vek_loader::ModuleLibrary> library;
  VEKSessionService::MakeInstanceFunction makeInstance = nullptr;
};

// Every kind of line a run prints, callbacks nested two calls deep, an
// exception, a failed expectation and the references given back at the end.
const char kEveryKind[] =
    "note the \"whole\" language\n"
    "obtain prov provider\n"
    "obtain cli client\n"
    "provider other reports -1 status NOT_FOUND\n"
    "attach prov 2 2 other\n"
    "register cli 2 2 as elsewhere\n"
    "provider p calls cli elsewhere\n"
    "attach prov 1 1 p\n"
    "expect status OK\n"
    "register cli 1 1 0 as own\n"
    "provider p calls cli own\n"
    "set cli own -3\n"
    "expect threw system_error\n"
    "provider p calls none throws query\n"
    "get cli own\n"
    "expect threw provider-failure\n"
    "lookup cli addref as counter\n"
    "addref counter\n"
    "expect count 3\n"
    "get cli own into null\n"
    "expect state 1\n";

TEST_F(Events, JsonLinesReadBackIntoTheSameEventsAndTheSameText) {
  const Played played = Run(kEveryKind);
  // The script's last line expects a state after a get into null, which delivers none, so a failed
  // check is the right end for this run.
  ASSERT_EQ(played.exitStatus, vekpm::kExitCheckFailed) << played.err;

  std::istringstream in(played.json);
  std::vector<Event> read;
  vekpm::ReadError error;
  ASSERT_TRUE(vekpm::ReadJsonLines(in, read, error))
      << error.line << ": " << error.message;
  ASSERT_EQ(read.size(), played.events.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(vekpm::ToJsonLine(played.events[i]));
    EXPECT_TRUE(read[i] == played.events[i]) << vekpm::ToJsonLine(read[i]);
    // Sequence numbers start at 0 and match the position in the stream, with no gaps.
    EXPECT_EQ(read[i].seq, static_cast<std::int64_t>(i));
  }

  std::ostringstream again;
  const auto text = vekpm::MakeTextRenderer(again, false);
  for (const Event& event : read) {
    text->Emit(event);
  }
  // Compared with the raw text, because the events carry the real ids and rendering them again
  // prints those, not N.
  EXPECT_EQ(again.str(), played.raw);
}

// run's child hands each event over as a binary frame: every kind of
// event comes back equal, split anywhere; a body cut short is no event.
TEST_F(Events, ChannelFramesCarryEveryEventWhole) {
  const Played played = Run(kEveryKind);
  std::string channel;
  for (const Event& event : played.events) {
    // The frames are joined with nothing between them, so the reader has to find each boundary
    // itself.
    channel +=
        vekpm::EncodeFrame(vekpm::Frame::kEvent, vekpm::EncodeEvent(event));
  }
  std::vector<Event> read;
  // The reader calls this for each completed frame, with the body already freed of its framing.
  vekpm::FrameReader frames(
      [&read](vekpm::Frame kind, const std::string& body) {
        EXPECT_EQ(kind, vekpm::Frame::kEvent);
        Event event;
        EXPECT_TRUE(vekpm::DecodeEvent(body, event));
        read.push_back(event);
      });
  // Pieces of 7 bytes make the cuts fall at varying places in the frames. The last piece may be
  // shorter: 20 bytes arrive as 7, 7 and 6.
  for (std::size_t at = 0; at < channel.size(); at += 7) {
    frames.Add(channel.data() + at,
               std::min<std::size_t>(7, channel.size() - at));
  }
  // The channel ends where its last frame ends, so the reader must not report a cut.
  EXPECT_FALSE(frames.Cut());
  ASSERT_EQ(read.size(), played.events.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_TRUE(read[i] == played.events[i]) << vekpm::ToJsonLine(read[i]);
  }
  // DecodeEvent is given the bare body, without a frame. With one byte missing it must refuse
  // rather than return a partly filled event.
  const std::string body = vekpm::EncodeEvent(played.events.back());
  Event cut;
  EXPECT_FALSE(vekpm::DecodeEvent(body.substr(0, body.size() - 1), cut));
}

TEST(DescribeEvents, JsonLinesRenderAsTheTable) {
  vekpm::CommandOptions options;
  options.vendorCode = 0x12345678;  // one field that does not hold
  std::ostringstream text;
  std::ostringstream err;
  ASSERT_EQ(vekpm::Describe(VEK_MODULE_PATH, options, text, err),
            vekpm::kExitCheckFailed)
      << err.str();
  // The same options are used again with only the format changed, so both outputs describe the
  // same library with the same mismatch.
  options.json = true;
  std::ostringstream json;
  ASSERT_EQ(vekpm::Describe(VEK_MODULE_PATH, options, json, err),
            vekpm::kExitCheckFailed);
  std::istringstream in(json.str());
  std::vector<Event> read;
  vekpm::ReadError error;
  ASSERT_TRUE(vekpm::ReadJsonLines(in, read, error)) << error.message;
  std::ostringstream again;
  const auto renderer = vekpm::MakeTextRenderer(again, false);
  int mismatches = 0;
  for (const Event& event : read) {
    renderer->Emit(event);
    // The comparison adds 1 for a field whose verdict is not ok and 0 for any other event.
    mismatches += event.kind == EventKind::kField && event.verdict != "ok";
  }
  EXPECT_EQ(again.str(), text.str());
  // The vendor code is the one value set wrong, so a second mismatch would mean that another field
  // of the module does not hold.
  EXPECT_EQ(mismatches, 1);
  EXPECT_EQ(read.back().kind, EventKind::kSummary);
  // The summary event carries the same status that Describe returned.
  EXPECT_EQ(read.back().exitStatus, vekpm::kExitCheckFailed);
}

TEST(ReadingJsonLines, ALineThatIsNoEventNamesItsLine) {
  struct Case {
    const char* stream;
    std::size_t line;
    const char* message;
  } kCases[] = {
      {"{\"kind\":\"note\",\"seq\":0,\"text\":\"a\"}\n\n[1]\n", 3,
       "not a JSON object"},
      {"{\"kind\":\"nothing\",\"seq\":0}\n", 1, "no known \"kind\""},
      {"{\"kind\":\"note\"}\n", 1, "no integer \"seq\""},
      {"{\"kind\":\"note\",\n", 1, "parse error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stream);
    std::istringstream in(c.stream);
    std::vector<Event> read;
    vekpm::ReadError error;
    EXPECT_FALSE(vekpm::ReadJsonLines(in, read, error));
    EXPECT_EQ(error.line, c.line);
    EXPECT_NE(error.message.find(c.message), std::string::npos)
        << error.message;
  }
}

TEST_F(Events, JsonLinesCarryTheSchemaFields) {
  const Played played = Run(kEveryKind);
  std::istringstream in(played.json);
  std::vector<nlohmann::json> lines;
  // One event takes one line, so each line must parse as JSON by itself.
  for (std::string line; std::getline(in, line);) {
    lines.push_back(nlohmann::json::parse(line));
  }
  ASSERT_FALSE(lines.empty());
  std::int64_t seq = 0;
  for (const nlohmann::json& line : lines) {
    EXPECT_EQ(line.at("seq").get<std::int64_t>(), seq++);
    EXPECT_TRUE(line.at("kind").is_string());
  }
  // Returns a copy of the first line with this kind and op; a line without an op counts as having
  // an empty one. If there is none, the failure is recorded and an empty object returned, on which
  // the caller's at() then throws and ends the test.
  auto first = [&](const char* kind, const char* op) {
    for (const nlohmann::json& line : lines) {
      if (line.at("kind") == kind && line.value("op", "") == op) {
        return line;
      }
    }
    ADD_FAILURE() << "no " << kind << " " << op;
    return nlohmann::json::object();
  };
  const nlohmann::json attach = first("call", "AttachProvider");
  EXPECT_EQ(attach.at("line"), 5);
  EXPECT_EQ(attach.at("view"), "prov");
  EXPECT_EQ(attach.at("depth"), 0);
  EXPECT_EQ(
      attach.at("args"),
      nlohmann::json::parse(R"({"keyHigh":2,"keyLow":2,"callback":"other"})"));
  EXPECT_EQ(attach.at("device"),
            nlohmann::json::parse(R"({"keyHigh":2,"keyLow":2})"));
  const nlohmann::json told = first("callback", "OnStateChanged");
  EXPECT_EQ(told.at("provider"), "other");
  EXPECT_EQ(told.at("depth"), 1);
  // A callback's parent is the seq of the call during which it came, one level further out.
  EXPECT_EQ(told.at("parent"), attach.at("seq"));
  EXPECT_EQ(told.at("args"), nlohmann::json::parse(R"({"state":0})"));
  const nlohmann::json query = first("result", "QueryState");
  EXPECT_EQ(query.at("status"), "STATUS_NOT_FOUND");
  EXPECT_EQ(query.at("statusValue"), -702);
  // The state is recorded although the status is an error: the script has other report -1 together
  // with NOT_FOUND.
  EXPECT_EQ(query.at("state"), -1);
  const nlohmann::json registered = first("result", "Register");
  // Only a lower bound can be checked, because ids count on from one manager to the next in this
  // process.
  EXPECT_GE(registered.at("id").get<int>(), 256);
  EXPECT_EQ(registered.at("bound"), "elsewhere");
  const nlohmann::json make = first("call", "MakeInstance");
  EXPECT_EQ(make.at("args").at("interface"), "PWMP");
  // MakeInstance is what produces the first view, so its call has none to name.
  EXPECT_FALSE(make.contains("view"));
  const nlohmann::json threw = first("result", "SetRequest");
  EXPECT_EQ(threw.at("threw").at("type"), "std::system_error");
  // A call that threw returned nothing, so threw stands in place of status.
  EXPECT_FALSE(threw.contains("status"));
  // The address of a variable is written as this string, whereas a null pointer becomes a JSON
  // null, which the loop below looks for.
  EXPECT_EQ(first("call", "GetDeviceState").at("args").at("state"), "&state");
  const nlohmann::json summary = lines.back();
  EXPECT_EQ(summary.at("kind"), "summary");
  EXPECT_EQ(summary.at("outcome"), "failed");
  EXPECT_EQ(summary.at("exit"), 1);
  // The stream closes with two fixed lines: end, once the references have been given back, and
  // then summary.
  const nlohmann::json end = lines[lines.size() - 2];
  EXPECT_EQ(end.at("kind"), "end");
  EXPECT_EQ(end.at("destroyed"), true);
  bool failedExpectation = false;
  bool nullArgument = false;
  for (const nlohmann::json& line : lines) {
    // The kind is tested first because at() throws on a missing key and not every line has held.
    // Once set, the flag stays set for the remaining lines.
    failedExpectation =
        failedExpectation || (line.at("kind") == "expect" && !line.at("held") &&
                              line.at("text") == "expect state 1");
    // Each contains() guards the at() behind it, since a call need not have args, nor its args a
    // state.
    nullArgument =
        nullArgument || (line.at("kind") == "call" && line.contains("args") &&
                         line.at("args").contains("state") &&
                         line.at("args").at("state").is_null());
  }
  EXPECT_TRUE(failedExpectation);
  EXPECT_TRUE(nullArgument);
}

TEST_F(Events, TheTraceNamesDevicesAndNestsCallsAsTheyHappened) {
  const Played played = Run(kEveryKind);
  EXPECT_NE(
      played.text.find("   8  prov.AttachProvider(1, 1, p)\n"
                       "          p@(1,1).OnStateChanged(0) calls "
                       "cli.GetDeviceState(N (elsewhere), &state)\n"
                       "            other@(2,2).QueryState(&state) writes -1, "
                       "returns STATUS_NOT_FOUND (-702)\n"
                       "            -> STATUS_NOT_FOUND (-702), state -1\n"
                       "        -> STATUS_OK\n"),
      std::string::npos)
      << played.text;
  // The two obtains hold one reference each and the lookup adds none, so AddRef brings the count
  // to 3.
  EXPECT_NE(played.text.find("  18  counter.AddRef() -> count 3 (references "
                             "held: 3)\n"),
            std::string::npos)
      << played.text;
  // The reference AddRef added goes back through the view it came from.
  EXPECT_NE(played.text.find(" end  prov.Release() -> references held: 2\n"
                             " end  cli.Release() -> references held: 1\n"
                             " end  cli.Release() -> references held: 0, the "
                             "manager is destroyed\n"),
            std::string::npos)
      << played.text;
}

// A provider with several calls makes them all, in order, from each
// OnStateChanged until calls none; the settings list them.
TEST_F(Events, AProviderMakesItsCallsInOrderOnEveryNotification) {
  // The closing expectation lists the states p was told, in order: 0 on attach, 0 when a was
  // registered and 1 when a was set to 2.
  const Played played =
      Run("obtain prov provider\nobtain cli client\nregister cli 2 2 as other\n"
          "provider p calls get cli other calls set cli other -5 "
          "calls clear cli other\n"
          "attach prov 1 1 p\nregister cli 1 1 as a\n"
          "provider p calls none\nset cli a 2\nexpect told p 0 0 1\n");
  ASSERT_EQ(played.exitStatus, vekpm::kExitOk) << played.err << played.text;
  // What GetDeviceState reads differs; the calls after it do not.
  const std::string calls =
      "            cli.SetRequest(N (other), -5)\n"
      "            -> STATUS_OK\n"
      "            cli.ClearRequest(N (other))\n"
      "            -> STATUS_OK\n";
  // No provider is attached at (2,2), hence NO_PROVIDER; no request has been made there yet, so
  // the state read is 0.
  EXPECT_NE(
      played.text.find("   5  prov.AttachProvider(1, 1, p)\n"
                       "          p@(1,1).OnStateChanged(0) calls "
                       "cli.GetDeviceState(N (other), &state)\n"
                       "            -> STATUS_NO_PROVIDER (-1), state 0\n" +
                       calls + "        -> STATUS_OK\n"),
      std::string::npos)
      << played.text;
  // Registering a notifies p again. This time p reads -5, left by the SetRequest of the first
  // round: clearing the request did not put the state back to 0.
  EXPECT_NE(
      played.text.find("   6  cli.Register(1, 1, 0, 0, &id)\n"
                       "          p@(1,1).OnStateChanged(0) calls "
                       "cli.GetDeviceState(N (other), &state)\n"
                       "            -> STATUS_NO_PROVIDER (-1), state -5\n" +
                       calls + "        -> STATUS_OK, id N (a)\n"),
      std::string::npos)
      << played.text;
  // After calls none the notification still arrives, but nothing is nested under it.
  EXPECT_NE(played.text.find("   8  cli.SetRequest(N (a), 2)\n"
                             "          p@(1,1).OnStateChanged(1)\n"
                             "        -> STATUS_OK\n"),
            std::string::npos)
      << played.text;
  EXPECT_NE(played.text.find(
                "throws never, calls cli.GetDeviceState(N (other), &state), "
                "then cli.SetRequest(N (other), -5), then "
                "cli.ClearRequest(N (other)) from OnStateChanged\n"),
            std::string::npos)
      << played.text;
  // The first call's keys have no number; later ones are numbered from 2, as in callsView,
  // calls2View and calls3View.
  EXPECT_NE(played.json.find("\"callsView\":\"cli\",\"callsClient\":"),
            std::string::npos);
  EXPECT_NE(played.json.find("\"calls2View\":\"cli\",\"calls2Op\":"
                             "\"SetRequest\",\"calls2State\":-5,"),
            std::string::npos);
  EXPECT_NE(played.json.find("\"calls3View\":\"cli\",\"calls3Op\":"
                             "\"ClearRequest\",\"calls3Client\":"),
            std::string::npos)
      << played.json;
}

// Faults of the trace that once lost what the module did.
TEST_F(Events, WhatTheModuleWroteReachesTheExpectations) {
  // In the first script p answers with an error yet writes 4, and 4 must reach the expectation;
  // changing only the status afterwards keeps that 4. In the second no provider is asked, so the
  // trace must end at the status with no state.
  struct Case {
    const char* name;
    const char* script;
    // Sought in the text with ids replaced, so it has to say N wherever a bound name follows.
    const char* traced;
  } kCases[] = {
      {"a provider's state whatever its status",
       "obtain prov provider\nobtain cli client\n"
       "provider p reports 4 status NOT_FOUND\nattach prov 1 1 p\n"
       "register cli 1 1 as a\nget cli a\nexpect status NOT_FOUND\n"
       "expect state 4\n"
       "provider p status INVALID_ARGUMENT\nget cli a\n"
       "expect status INVALID_ARGUMENT\nexpect state 4\n",
       "-> STATUS_NOT_FOUND (-702), state 4\n"},
      {"an unknown client delivers no state",
       "obtain cli client\nget cli 999\nexpect status NOT_FOUND\n",
       "cli.GetDeviceState(999, &state) -> STATUS_NOT_FOUND (-702)\n"},
      {"the indentation after a nested call threw",
       "obtain prov provider\nobtain cli client\n"
       "provider q throws query\nattach prov 2 2 q\n"
       "register cli 2 2 as other\n"
       "provider p calls cli other\nattach prov 1 1 p\n"
       "expect threw provider-failure\n"
       "provider p calls none\nset cli other 0\nexpect status OK\n",
       "            -> threw provider-failure (q failed in QueryState)\n"
       "        -> threw provider-failure (q failed in QueryState)\n"
       "   8  expect threw provider-failure: ok\n"
       "   9  provider p: reports the state it was told, returns STATUS_OK, "
       "throws never\n"
       "  10  cli.SetRequest(N (other), 0)\n"
       "          q@(2,2).OnStateChanged(0)\n"
       "        -> STATUS_OK\n"},
      {"null pointers for every out argument",
       "obtain cli client\nregister cli 1 1 into null\n"
       "expect status INVALID_ARGUMENT\n"
       "register cli 1 1 as a\nget cli a into null\n"
       "expect status INVALID_ARGUMENT\n"
       "obtain null client\nexpect status INVALID_ARGUMENT\n",
       "   2  cli.Register(1, 1, 0, 0, null) -> STATUS_INVALID_ARGUMENT "
       "(-101)\n"},
      {"lookup binds the view it answers",
       "obtain cli client\nlookup cli provider as prov\n"
       "expect instance nonnull\nlookup prov PWMT\nexpect instance cli\n"
       "lookup cli 0x12345678\nexpect instance null\n"
       "detach prov 1 1\nexpect status NOT_FOUND\n",
       "   2  cli.LookupInterface(PWMP) -> provider view prov\n"
       "   3  expect instance nonnull: ok\n"
       "   4  prov.LookupInterface(PWMT) -> client view cli\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Played played = Run(c.script);
    // The scripts carry expectations of their own, so each case is checked twice: by what the run
    // concluded and by what the trace shows.
    EXPECT_EQ(played.exitStatus, vekpm::kExitOk) << played.err << played.text;
    EXPECT_NE(played.text.find(c.traced), std::string::npos) << played.text;
  }
}

// A client view of a module that hands out id 0: the trace must say so,
// not "no id written".
class ZeroIdClient final : public VEKPowerStateServiceClient {
 public:
  // Whatever interface is asked for, the answer is this same object.
  void* LookupInterface(InterfaceId) override { return this; }
  // The object has static storage, so giving back a reference must not delete it.
  void Release() override {}
  Status RegisterWithState(std::int32_t, std::int32_t, std::int32_t,
                           std::int32_t, std::int32_t,
                           std::int32_t* clientId) override {
    *clientId = 0;
    return STATUS_OK;
  }
  // Writes through clientId without looking at it, so a script for this client must not register
  // into null.
  Status Register(std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                  std::int32_t* clientId) override {
    *clientId = 0;
    return STATUS_OK;
  }
  Status ClearRequest(std::int32_t) override { return STATUS_OK; }
  Status SetRequest(std::int32_t, std::int32_t) override { return STATUS_OK; }
  Status GetDeviceState(std::int32_t, std::int32_t*) override {
    return STATUS_OK;  // writes nothing
  }
};

// One object serves every MakeZeroIdClient call; it has no fields, so runs cannot affect each
// other.
ZeroIdClient zeroIdClient;

// The signature has to match MakeInstanceFunction, since Play is given its address. The cast comes
// before the conversion to void* so that the pointer stored is that of the interface, the type it
// will be used as.
Status MakeZeroIdClient(void*, void*, void*, void*, InterfaceId,
                        void** instance) {
  *instance = static_cast<VEKPowerStateServiceClient*>(&zeroIdClient);
  return STATUS_OK;
}

TEST(EventsOfAnotherModule, AnIdOfZeroIsReportedAndAStateNotWrittenIsNot) {
  const Played played = Play(&MakeZeroIdClient,
                             "obtain cli client\nregister cli 1 1 as a\n"
                             "expect id 0\nget cli a\nexpect state 0\n");
  // The last expectation has to fail: GetDeviceState wrote nothing, and an unwritten state must
  // not pass for 0.
  EXPECT_EQ(played.exitStatus, vekpm::kExitCheckFailed);
  // The raw text is needed here, because the replacement would turn the 0 into N.
  EXPECT_NE(played.raw.find("-> STATUS_OK, id 0 (a)\n"), std::string::npos)
      << played.raw;
  EXPECT_NE(played.text.find("   3  expect id 0: ok\n"), std::string::npos);
  EXPECT_NE(played.err.find("expected state 0, but line 4 delivered none"),
            std::string::npos)
      << played.err;
}

TEST(ScriptText, MessagesEscapeBytesAndCutLongWords) {
  // The first script starts with a byte-order mark and a valid command, so the error must be about
  // the second line's word. A hex escape takes in every hex digit that follows, so the letter
  // after one here must not be a to f.
  struct Case {
    std::string script;
    const char* shown;
    // Must not occur in the message: the raw control byte in the first case, and in the second a
    // longer run of x than the shortened word keeps.
    const char* hidden;
  } kCases[] = {
      {"\xEF\xBB\xBFobtain c client\nfrob\x01nicate\n", "'frob\\x01nicate'",
       "\x01"},
      {"obtain c " + std::string(100, 'x') + "\n",
       "'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...'",
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shown);
    // The exception is caught by hand because its message is checked; a script that parses reaches
    // ADD_FAILURE and fails.
    try {
      vekpm::ParseScript("case", c.script);
      ADD_FAILURE() << "parsed";
    } catch (const vekpm::ScriptError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(c.shown), std::string::npos) << message;
      EXPECT_EQ(message.find(c.hidden), std::string::npos) << message;
    }
  }
  // The byte-order mark is no part of the first command.
  EXPECT_EQ(
      vekpm::ParseScript("case", "\xEF\xBB\xBFnote hi\n").commands.at(0).text,
      "hi");
}

}  // namespace
