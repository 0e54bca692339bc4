// SPDX-License-Identifier: Apache-2.0
// Records read back: show prints what run printed for the same events, a
// record cut by a crash is read to its last complete line and what is no
// record is refused with its reason, the scenario writer keeps every
// argument a host passed, the timeline and the Trace Event export hold for
// records at the edges, and every command says where events were lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "module_entry.h"
#include "module_library.h"
#include "render_records.h"
#include "vekpm/event.h"
#include "vekpm/record/convert.h"
#include "vekpm/record/record.h"
#include "vekpm/record/source.h"
#include "vekpm/render/record_render.h"
#include "vekpm/render/render.h"
#include "vekpm/scenario/scenario.h"

#ifndef VEK_MODULE_PATH
#error "VEK_MODULE_PATH names the built module"
#endif

namespace {

using vekpm::Event;

// A record as the trace layer writes it: no script lines, exceptions by
// their C++ type only, no references or view kinds.
const char kLayerRecord[] =
    R"({"kind":"start","seq":0,"time_ns":100,"thread":1,"depth":0,"tool":"vekpowermanager-trace","version":"1","library":"layer.so"}
{"kind":"call","seq":1,"time_ns":110,"thread":1,"depth":0,"op":"MakeInstance","args":{"interface":"PWMP"}}
{"kind":"result","seq":2,"time_ns":120,"thread":1,"depth":0,"of":1,"op":"MakeInstance","status":"STATUS_OK","statusValue":0,"instance":"provider#1"}
{"kind":"call","seq":3,"time_ns":130,"thread":1,"depth":0,"op":"AttachProvider","view":"provider#1","args":{"keyHigh":6,"keyLow":6,"callback":"callback#1"},"device":{"keyHigh":6,"keyLow":6}}
{"kind":"callback","seq":4,"time_ns":140,"thread":1,"depth":1,"parent":3,"op":"OnStateChanged","provider":"callback#1","device":{"keyHigh":6,"keyLow":6},"args":{"state":0}}
{"kind":"result","seq":5,"time_ns":150,"thread":1,"depth":1,"parent":3,"of":4,"op":"OnStateChanged","threw":{"type":"vekpm::(anonymous namespace)::ProviderFailure","what":"bad failed in OnStateChanged"}}
{"kind":"result","seq":6,"time_ns":160,"thread":1,"depth":0,"of":3,"op":"AttachProvider","threw":{"type":"vekpm::(anonymous namespace)::ProviderFailure","what":"bad failed in OnStateChanged"}}
{"kind":"call","seq":7,"time_ns":170,"thread":1,"depth":0,"op":"Release","view":"provider#1","args":{}}
{"kind":"result","seq":8,"time_ns":180,"thread":1,"depth":0,"of":7,"op":"Release","count":0,"destroyed":true}
)";

// A sink that keeps a copy of what the stream emits, in order, so that a test can write the same
// events out as JSON Lines after the run is over.
class Recorder final : public vekpm::EventSink {
 public:
  void Emit(const Event& event) override { events.push_back(event); }
  std::vector<Event> events;
};

// `record` through the renderer of `format`.
std::string Render(const std::string& format, const vekpm::Record& record,
                   vekpm::Axis axis = vekpm::Axis::kTime,
                   const std::string& name = "r") {
  // Thread names are switched on by what the record holds, not by the caller: the distinct thread
  // numbers are gathered first, and two or more turn them on.
  vekpm::RenderSettings settings;
  settings.name = name;
  settings.axis = axis;
  std::set<int> threads;
  for (const Event& event : record.events) {
    // An event without a thread counts as thread 1. A record with threads 1 and none gives the set
    // {1} and no names; one with none and 2 gives {1, 2} and names.
    threads.insert(event.thread.value_or(1));
  }
  settings.threads = threads.size() > 1;
  return vekpm_test::RenderRecord(format, record, settings);
}

std::string Show(const vekpm::Record& record) { return Render("text", record); }

// Runs one script against the built module with two sinks on the same stream: the text renderer,
// as run uses it, and the recorder. The recorded events are then written as JSON Lines, parsed and
// shown, and the two texts are compared.
TEST(ShowRecord, PrintsWhatRunPrintedForTheSameEvents) {
  // Declared before the entry, the sinks and the stream, so it is destroyed after them; the entry
  // points into the loaded module and must not be called once the library is gone.
  std::unique_ptr<vek_loader::ModuleLibrary> library;
  const auto makeInstance = LoadModuleEntry(library);
  ASSERT_NE(makeInstance, nullptr);
  std::ostringstream text;
  std::ostringstream err;
  Recorder recorder;
  const auto sink = vekpm::MakeTextRenderer(text, false);
  // The stream is given plain pointers, so both sinks are locals declared above it and outlive it.
  vekpm::EventStream stream({sink.get(), &recorder});
  const char script[] =
      "obtain prov provider\n"
      "obtain cli client\n"
      "provider bad throws change\n"
      "register cli 6 6 0 as c\n"
      "attach prov 6 6 bad\n"
      "expect threw provider-failure\n"
      "provider bad throws none\n"
      "lookup cli addref as counter\n"
      "addref counter\n"
      "get cli c into null\n"
      "register cli 7 7 reserved 1 -2 into null\n";
  // The test emits the start event itself, ahead of RunScript, because the reader refuses a record
  // that has none.
  Event start;
  start.kind = vekpm::EventKind::kStart;
  start.library = "module";
  start.script = "case";
  stream.Emit(start);
  // The provider's exception is expected by the script, so a run in which it is thrown still ends
  // with kExitOk. An assertion, since a script that stopped early would leave little to compare.
  ASSERT_EQ(vekpm::RunScript(vekpm::ParseScript("case", script), makeInstance,
                             stream, err),
            vekpm::kExitOk)
      << err.str();
  std::string lines;
  // One JSON object and one newline for each event is the form the reader takes.
  for (const Event& event : recorder.events) {
    lines += vekpm::ToJsonLine(event) + "\n";
  }
  const std::string shown = Show(vekpm::ParseRecord("record", lines));
  // The same text, then the state the record leaves.
  EXPECT_EQ(shown.substr(0, text.str().size()), text.str());
  // The live text has to be a prefix of the shown one, not equal to it: show goes on with a
  // closing section that run does not print.
  EXPECT_NE(shown.find("vekpm: the state the record leaves\n"),
            std::string::npos);
}

TEST(ShowRecord, WordsALayersRecordAsRunWordsItsOwnEvents) {
  // The layer's record carries less than run's own: its MakeInstance result has no reference count
  // and its exceptions have a type but no kind. The lines below therefore check values that show
  // has to work out, such as "references held: 1" and "provider-failure".
  const std::string shown = Show(vekpm::ParseRecord("layer", kLayerRecord));
  for (const char* line : {
           "vekpm: record by layer.so\n",
           "      MakeInstance(PWMP) -> STATUS_OK, provider view provider#1 "
           "(references held: 1)\n",
           "      provider#1.AttachProvider(6, 6, callback#1)\n"
           "          callback#1@(6,6).OnStateChanged(0) throws "
           "provider-failure\n"
           "        -> threw provider-failure (bad failed in "
           "OnStateChanged)\n",
           "      provider#1.Release() -> references held: 0, the manager is "
           "destroyed\n",
       }) {
    EXPECT_NE(shown.find(line), std::string::npos) << line << "in\n" << shown;
  }
  // The C++ type's qualified name must not reach the reader of the text; it stands for the kind
  // alone.
  EXPECT_EQ(shown.find("anonymous namespace"), std::string::npos) << shown;
}

// One table covers both outcomes. A case that is read is checked for its event count and its
// warning, a refused one for the error's status and text; messages are compared as prefixes, so
// the parts that follow, such as the byte of the cut, are left open.
TEST(ReadRecord, KeepsTheCompleteLinesOfACutRecordAndRefusesWhatIsNone) {
  const std::string good = kLayerRecord;
  const std::string firstTwo =
      good.substr(0, good.find("{\"kind\":\"call\",\"seq\":3"));
  // The status separates two kinds of refusal: kExitLibrary for what is no record at all,
  // kExitUsage for a record with a damaged line. The event count has a meaning where the status is
  // 0. Cutting 30 bytes from nine lines ends inside the ninth, so eight events remain, while
  // losing just the last newline leaves all nine.
  struct Case {
    const char* name;
    std::string text;
    int status;  // 0: read
    const char* message;
    std::size_t events;
  } kCases[] = {
      {"cut", good.substr(0, good.size() - 30), 0,
       "cut: the record ends inside line 9 (at byte ", 8},
      {"whole without a last newline", good.substr(0, good.size() - 1), 0, "",
       9},
      {"empty", "", vekpm::kExitLibrary, "empty: not a record (it is empty)",
       0},
      {"blank", "\n \n", vekpm::kExitLibrary,
       "blank: not a record (no line is an event)", 0},
      {"no start", good.substr(good.find('\n') + 1), vekpm::kExitLibrary,
       "no start: not a record (no start event)", 0},
      {"binary",
       std::string("\x7f"
                   "ELF\x02\x01\n",
                   7),
       vekpm::kExitLibrary,
       "binary: not a record (line 1 is not a JSON object)", 0},
      {"binary that begins as an object", std::string("{}\n\x01\x02", 5),
       vekpm::kExitLibrary,
       "binary that begins as an object: not a record (it holds binary "
       "data, not JSON Lines)",
       0},
      {"cut first line", "{\"kind\":\"sta", vekpm::kExitLibrary,
       "cut first line: not a record (it ends inside its first line)", 0},
      {"long line", std::string(vekpm::kMaxRecordLine + 1, ' '),
       vekpm::kExitLibrary,
       "long line: not a record (line 1 is longer than 1 MiB)", 0},
      {"damaged", firstTwo + "{\"kind\":\"call\"\n" + good, vekpm::kExitUsage,
       "damaged:4: ", 0},
  };
  // The name of the case is also the name given to the reader, which is why each expected message
  // begins with it.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto source = vekpm::TextLineSource(c.text);
    std::string warning;
    try {
      const vekpm::Record record = vekpm::ReadRecord(c.name, *source, warning);
      // Reached when nothing was thrown, so a case that should have been refused fails here with
      // its nonzero status.
      EXPECT_EQ(c.status, 0);
      EXPECT_EQ(record.events.size(), c.events);
      EXPECT_EQ(warning.compare(0, std::string(c.message).size(), c.message), 0)
          << warning;
    } catch (const vekpm::RecordError& error) {
      // The other way round, a case that should have been read arrives with status 0 and fails on
      // the comparison with the error's own status.
      EXPECT_EQ(error.status(), c.status) << error.what();
      EXPECT_EQ(std::string(error.what())
                    .compare(0, std::string(c.message).size(), c.message),
                0)
          << error.what();
    }
  }
}

// A record that contradicts itself is read as far as it makes sense: a
// result of a call already ended, of a later event or of itself is read
// without its call, a call that reuses an open call's number replaces it,
// a parent after its child links nothing, and each kind is said once with
// its count. Every renderer reads what is left.
TEST(ReadRecord, ReadsARecordThatContradictsItselfAndSaysHowOnce) {
  // Positions and numbers agree up to the first call numbered 6, at position 6. The second call
  // with that number is at position 7 and the result numbered 7 at position 8, so the checks below
  // that use positions must not be read as numbers.
  const char record[] =
      R"({"kind":"start","seq":0,"tool":"t","version":"1","library":"l"}
{"kind":"call","seq":1,"depth":0,"op":"MakeInstance","args":{"interface":"PWMC"}}
{"kind":"result","seq":2,"depth":0,"of":1,"op":"MakeInstance","statusValue":0,"instance":"client#1"}
{"kind":"result","seq":3,"depth":0,"of":1,"op":"MakeInstance","statusValue":0,"instance":"client#1"}
{"kind":"result","seq":4,"depth":0,"of":9,"op":"Release","count":0}
{"kind":"result","seq":5,"depth":0,"of":5,"op":"Release","count":0}
{"kind":"call","seq":6,"depth":1,"parent":8,"op":"SetSystemState","view":"client#1","args":{"state":1}}
{"kind":"call","seq":6,"depth":0,"op":"SetSystemState","view":"client#1","args":{"state":2}}
{"kind":"result","seq":7,"depth":0,"of":6,"op":"SetSystemState","statusValue":0}
)";
  const auto source = vekpm::TextLineSource(record);
  std::string warning;
  // The record is read twice, in two ways: here as a stream, with OpenCalls matching results to
  // calls as they pass, and further down by ParseRecord, which links the whole record at once.
  // Both have to reach the same matches.
  vekpm::OpenCalls calls;
  // The pointers are kept to be compared with null after the reading. They are dereferenced inside
  // the callback alone, while the matched call is at hand.
  std::vector<const Event*> ended;
  std::vector<Event> events;
  vekpm::ReadEachEvent("self", *source, warning, [&](Event& event) {
    const Event* call = calls.Add(event);
    ended.push_back(call);
    if (call != nullptr) {
      EXPECT_EQ(call->seq, *event.of);
      // Both matched calls must give 2, for different reasons. MakeInstance has no state, so the
      // value passed as the third argument comes back; of the two calls numbered 6 it must be the
      // later one, with state 2, since the earlier one would give 1.
      EXPECT_EQ(vekpm::Arg(*call, "state", 2), 2);
    }
    events.push_back(event);
  });
  // The warning stays empty although the record contradicts itself: that is reported by
  // Contradictions, while the warning tells of a record that was cut.
  EXPECT_EQ(warning, "");
  ASSERT_EQ(events.size(), 9U);
  // The three results are number 3, whose call 1 was already ended by result 2, number 4, which
  // names a call 9 that never came, and number 5, which names itself. The one reused number is 6.
  EXPECT_EQ(calls.Contradictions("self"),
            (std::vector<std::string>{
                "self: 3 results name no call open before them; read without "
                "their call",
                "self: 1 calls reuse the number of a call still open; the "
                "later one is read"}));
  // Just the results at positions 2 and 8 end a call. The calls themselves, the start event and
  // the three stray results give null.
  for (std::size_t i = 0; i < ended.size(); ++i) {
    EXPECT_EQ(ended[i] != nullptr, i == 2 || i == 8) << i;
  }
  const vekpm::Record linked = vekpm::ParseRecord("self", record);
  // callOf is indexed by position and holds the position of the call, or -1 when there is none:
  // the result at position 2 belongs to the call at position 1.
  EXPECT_EQ(linked.callOf[2], 1);
  EXPECT_EQ(linked.callOf[3], -1);
  EXPECT_EQ(linked.callOf[4], -1);
  EXPECT_EQ(linked.callOf[5], -1);
  // The call at position 6 names parent 8, a number above its own that no event here carries, so
  // it must not be listed as a child of anything.
  for (const auto& children : linked.children) {
    EXPECT_EQ(std::count(children.begin(), children.end(), 6U), 0);
  }
  vekpm::RenderSettings settings;
  settings.name = "self";
  settings.axis = vekpm::Axis::kCalls;
  std::string out;
  for (const char* format : {"text", "vpm", "svg", "chrome"}) {
    // The text, script and trace outputs need only be produced without an exception; the closing
    // tag then shows that the drawing was written to its end.
    out += vekpm_test::RenderRecord(format, linked, settings);
  }
  EXPECT_NE(out.find("</svg>"), std::string::npos);
}

// Every argument a host can pass that the language once dropped.
TEST(ScriptFromRecord, KeepsNullPointersReservedValuesLookupsAndCounts) {
  // Each call here has something a plain script line would not show: a null out pointer, reserved
  // values that are not zero, a null client id, a lookup that gives a view, one that gives null,
  // and a count from AddRef.
  const char record[] =
      R"({"kind":"start","seq":0,"tool":"t","version":"1","library":"l"}
{"kind":"call","seq":1,"depth":0,"op":"MakeInstance","args":{"interface":"PWMC","instance":null}}
{"kind":"result","seq":2,"depth":0,"of":1,"op":"MakeInstance","statusValue":-101}
{"kind":"call","seq":3,"depth":0,"op":"MakeInstance","args":{"interface":"PWMC"}}
{"kind":"result","seq":4,"depth":0,"of":3,"op":"MakeInstance","statusValue":0,"instance":"client#1"}
{"kind":"call","seq":5,"depth":0,"op":"Register","view":"client#1","args":{"keyHigh":1,"keyLow":2,"reserved1":7,"reserved2":-8,"clientId":null},"device":{"keyHigh":1,"keyLow":2}}
{"kind":"result","seq":6,"depth":0,"of":5,"op":"Register","statusValue":-101}
{"kind":"call","seq":7,"depth":0,"op":"GetDeviceState","view":"client#1","args":{"clientId":256,"state":null}}
{"kind":"result","seq":8,"depth":0,"of":7,"op":"GetDeviceState","statusValue":-101}
{"kind":"call","seq":9,"depth":0,"op":"LookupInterface","view":"client#1","args":{"interface":"PWMP"}}
{"kind":"result","seq":10,"depth":0,"of":9,"op":"LookupInterface","instance":"provider#1"}
{"kind":"call","seq":11,"depth":0,"op":"LookupInterface","view":"provider#1","args":{"interface":"PWMA"}}
{"kind":"result","seq":12,"depth":0,"of":11,"op":"LookupInterface","instance":"addref#1"}
{"kind":"call","seq":13,"depth":0,"op":"AddRef","view":"addref#1","args":{}}
{"kind":"result","seq":14,"depth":0,"of":13,"op":"AddRef","count":2}
{"kind":"call","seq":15,"depth":0,"op":"LookupInterface","view":"provider#1","args":{"interface":"PWMX"}}
{"kind":"result","seq":16,"depth":0,"of":15,"op":"LookupInterface","instance":null}
{"kind":"call","seq":17,"depth":0,"op":"Release","view":"provider#1","args":{}}
{"kind":"result","seq":18,"depth":0,"of":17,"op":"Release","count":1}
)";
  const std::string script = Render("vpm", vekpm::ParseRecord("r", record));
  // The failed call with a null instance must come first, with status -101 written as
  // INVALID_ARGUMENT, and then the call that gave client#1, whose name in the script is client1.
  EXPECT_NE(script.find("\nobtain null client\nexpect status "
                        "INVALID_ARGUMENT\nobtain client1 client\n"),
            std::string::npos)
      << script;
  // The newline at both ends of each text makes it match whole lines, so a longer line that merely
  // contains it does not pass. Interfaces the language has a word for are written with it, such as
  // provider for PWMP; PWMX has none and keeps its tag, followed by the null it gave.
  for (const char* line :
       {"\nregister client1 1 2 reserved 7 -8 into null\nexpect status "
        "INVALID_ARGUMENT\n",
        "\nget client1 256 into null\nexpect status INVALID_ARGUMENT\n",
        "\nlookup client1 provider as provider1\nexpect instance provider1\n",
        "\nlookup provider1 addref as addref1\nexpect instance addref1\n",
        "\naddref addref1\nexpect count 2\n",
        "\nlookup provider1 PWMX\nexpect instance null\n",
        "\nrelease provider1\n"}) {
    EXPECT_NE(script.find(line), std::string::npos) << line << "in\n" << script;
  }
  // Nothing invented for the views met by lookup.
  EXPECT_EQ(script.find("obtain provider1"), std::string::npos) << script;
  // The record ends with client#1 still held, and the script must leave it that way instead of
  // adding a release.
  EXPECT_EQ(script.find("release client1"), std::string::npos) << script;
  // The output has to be valid input: the parser must accept the script, though it is not run
  // here.
  EXPECT_NO_THROW(vekpm::ParseScript("replay", script));
}

// Times from both ends of the 64-bit range: the timeline and the export
// subtract them without overflow (the sanitizer legs check), and the export
// closes a call the record lost the result of at the record's end.
TEST(RecordRenderers, ExtremeTimesAndALostResultStayInRange) {
  // From the lowest to the highest 64-bit time is 18446744073709551615 ns, twice what a signed
  // 64-bit difference can hold. The last call begins at the highest time and never gets its
  // result.
  std::string record =
      R"({"kind":"start","seq":0,"time_ns":-9223372036854775808,"tool":"t","version":"1","library":"l"}
{"kind":"call","seq":1,"time_ns":-9223372036854775808,"depth":0,"op":"SetSystemState","view":"system#1","args":{"state":-1}}
{"kind":"result","seq":2,"time_ns":9223372036854775807,"depth":0,"of":1,"op":"SetSystemState","statusValue":0}
{"kind":"call","seq":3,"time_ns":9223372036854775807,"thread":2,"depth":0,"op":"GetOverallState","view":"system#1","args":{}}
)";
  const vekpm::Record parsed = vekpm::ParseRecord("extreme", record);
  for (const vekpm::Axis axis : {vekpm::Axis::kTime, vekpm::Axis::kCalls}) {
    const std::string svg = Render("svg", parsed, axis, "extreme");
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    // The search goes over the whole drawing, including the record's name, so the name passed here
    // must not contain these letters itself.
    EXPECT_EQ(svg.find("nan"), std::string::npos) << svg;
    EXPECT_EQ(svg.find("inf"), std::string::npos) << svg;
  }
  const auto trace = nlohmann::json::parse(Render("chrome", parsed));
  int complete = 0;
  // Fields are read with at, which throws when a key is absent, so an exported event without a
  // phase or a name ends the test.
  for (const auto& event : trace.at("traceEvents")) {
    if (event.at("ph") == "X") {
      ++complete;
      // Times are exported relative to the record, hence never negative, even though the first one
      // recorded is the lowest possible. A length of 0 is allowed, because the unfinished call
      // starts at the very time the record ends.
      EXPECT_GE(event.at("ts").get<double>(), 0);
      EXPECT_GE(event.at("dur").get<double>(), 0);
    }
    if (event.at("name") == "GetOverallState") {
      EXPECT_EQ(event.at("args").at("result"), "no result recorded");
      EXPECT_EQ(event.at("tid"), 2);
    }
  }
  // One complete event is the call with its result, the other the call that was closed for want of
  // one.
  EXPECT_EQ(complete, 2);
}

// The trace layer's word that it could not record some events: said by
// show, a comment in the script, a mark on the timeline, kept as it is by
// the JSON Lines export and an instant event in the Trace Event export. The
// count is beyond 32 bits, so that none of them cuts it.
TEST(RecordRenderers, SayWhereTheLayerCouldNotRecordEvents) {
  // The lost event comes from thread 2 and stands between two calls of thread 1, so the checks can
  // tell both its place and its thread.
  const std::string record =
      R"({"kind":"start","seq":0,"time_ns":100,"thread":1,"depth":0,"tool":"vekpowermanager-trace","version":"1","library":"layer.so"}
{"kind":"call","seq":1,"time_ns":110,"thread":1,"depth":0,"op":"MakeInstance","args":{"interface":"PWMG"}}
{"kind":"result","seq":2,"time_ns":120,"thread":1,"depth":0,"of":1,"op":"MakeInstance","status":"STATUS_OK","statusValue":0,"instance":"system#1"}
{"kind":"lost","seq":3,"time_ns":130,"thread":2,"depth":0,"count":5000000000}
{"kind":"call","seq":4,"time_ns":140,"thread":1,"depth":0,"op":"Release","view":"system#1","args":{}}
{"kind":"result","seq":5,"time_ns":150,"thread":1,"depth":0,"of":4,"op":"Release","count":0,"destroyed":true}
)";
  const vekpm::Record parsed = vekpm::ParseRecord("lost", record);
  ASSERT_EQ(parsed.events.size(), 6U);
  // The same words are looked for in the text, the script, the drawing and the trace. Cut to 32
  // bits the count would read 705032704.
  const std::string said = "5000000000 events were not recorded";

  const std::string shown = Show(parsed);
  EXPECT_NE(shown.find("!! " + said + "\n"), std::string::npos) << shown;

  const std::string script = Render("vpm", parsed);
  // The note must stand exactly between the obtain and the release, where the events are missing.
  // It begins with #, so a replay skips it.
  EXPECT_NE(script.find("\nobtain system1 system\nexpect status OK\n# " + said +
                        " here\nrelease system1\n"),
            std::string::npos)
      << script;
  EXPECT_NO_THROW(vekpm::ParseScript("replay", script));

  const std::string lines = Render("jsonl", parsed);
  const auto lost = nlohmann::json::parse(vekpm::ToJsonLine(parsed.events[3]));
  EXPECT_EQ(lost.at("kind"), "lost");
  EXPECT_EQ(lost.at("count").get<std::int64_t>(), 5000000000);
  EXPECT_EQ(lost.at("thread"), 2);
  // The exported lines are parsed again and compared event by event, which would show a field that
  // is dropped or changed on the way.
  EXPECT_EQ(vekpm::ParseRecord("again", lines).events, parsed.events);

  const std::string svg = Render("svg", parsed);
  EXPECT_NE(svg.find("<g class=\"mark lost\">"), std::string::npos) << svg;
  EXPECT_NE(svg.find("<title>" + said + "</title>"), std::string::npos);

  const std::string chrome = Render("chrome", parsed);
  int instants = 0;
  const auto trace = nlohmann::json::parse(chrome);
  for (const auto& event : trace.at("traceEvents")) {
    // In the Trace Event format "i" is an instant event and the scope "t" ties it to its thread,
    // here 2.
    if (event.at("name") == said) {
      ++instants;
      EXPECT_EQ(event.at("ph"), "i");
      EXPECT_EQ(event.at("s"), "t");
      EXPECT_EQ(event.at("tid"), 2);
      // The format counts in microseconds from the start of the record: 130 - 100 = 30 ns, which
      // is 0.03.
      EXPECT_EQ(event.at("ts").get<double>(), 0.03);
      EXPECT_EQ(event.at("args").at("count").get<std::int64_t>(), 5000000000);
    }
  }
  // The loop would pass without finding the event at all, so the number found is checked as well.
  EXPECT_EQ(instants, 1) << chrome;
}

// Show of a record of two threads names the thread on every line of a call,
// also on the callback lines and results nested in it; nesting deeper than
// the indentation shows is said as a number; the layer's error (why the
// module did not load) is printed where it happened.
TEST(ShowRecord, NamesEachLinesThreadCapsIndentationAndSaysTheLayersError) {
  // Calls 2 and 3 overlap on two threads: the result of thread 2 is printed between the callback
  // of thread 1 and the end of its call, so without the thread on the line a reader could not tell
  // whose result it is.
  std::string record =
      R"x({"kind":"start","seq":0,"time_ns":100,"thread":1,"depth":0,"tool":"vekpowermanager-trace","version":"1","library":"layer.so"}
{"kind":"error","seq":1,"time_ns":101,"thread":1,"depth":0,"message":"cannot load /x/module.so (no such file)"}
{"kind":"call","seq":2,"time_ns":110,"thread":1,"depth":0,"op":"SetSystemState","view":"system#1","args":{"state":-1}}
{"kind":"call","seq":3,"time_ns":111,"thread":2,"depth":0,"op":"GetOverallState","view":"system#1","args":{}}
{"kind":"callback","seq":4,"time_ns":112,"thread":1,"depth":1,"parent":2,"op":"OnStateChanged","provider":"callback#1","device":{"keyHigh":0,"keyLow":1},"args":{"state":-1}}
{"kind":"result","seq":5,"time_ns":113,"thread":1,"depth":1,"parent":2,"of":4,"op":"OnStateChanged"}
{"kind":"result","seq":6,"time_ns":114,"thread":2,"depth":0,"of":3,"op":"GetOverallState","state":1}
{"kind":"result","seq":7,"time_ns":115,"thread":1,"depth":0,"of":2,"op":"SetSystemState","status":"STATUS_OK","statusValue":0}
)x";
  // A callback that calls, 40 deep, on thread 3.
  const int deep = 40;
  // Goes on from the last number of the fixed lines, so that numbers stay unique.
  std::int64_t seq = 8;
  // Numbers of the calls and callbacks still open, outermost first. No results follow, so nothing
  // is taken off, and the last entry is the parent of the next event.
  std::vector<std::int64_t> open;
  for (int depth = 0; depth < deep; ++depth) {
    // Even depths are calls and odd ones callbacks, as a provider's callback makes the next call.
    // The 40 events take depths 0 to 39 and numbers 8 to 47.
    const bool callback = depth % 2 == 1;
    record +=
        R"({"kind":")" + std::string(callback ? "callback" : "call") +
        R"(","seq":)" + std::to_string(seq) +
        R"(,"time_ns":200,"thread":3,"depth":)" + std::to_string(depth) +
        (open.empty() ? "" : R"(,"parent":)" + std::to_string(open.back())) +
        (callback
             ? R"(,"op":"OnStateChanged","provider":"callback#1","device":{"keyHigh":0,"keyLow":2},"args":{"state":0}})"
             : R"(,"op":"SetRequest","view":"client#1","args":{"clientId":256,"state":0}})") +
        "\n";
    open.push_back(seq++);
  }
  const std::string shown = Show(vekpm::ParseRecord("threads", record));
  EXPECT_NE(shown.find("!! the trace layer: cannot load /x/module.so (no "
                       "such file)\n"),
            std::string::npos)
      << shown;
  // The callback line names thread 1 behind the indentation of its nesting, and the result checked
  // next does so at its own indentation.
  EXPECT_NE(shown.find("          [1] callback#1@(0,1).OnStateChanged(-1)\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("        [1] -> STATUS_OK"), std::string::npos) << shown;
  // The event at depth 37 is indented by 42 spaces and says its depth as a number. A longer run of
  // spaces would match here too, so the check for 44 spaces that follows is what holds the limit.
  EXPECT_NE(shown.find(std::string(10 + 32, ' ') + "[depth 37] [3] "),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find(std::string(10 + 34, ' ')), std::string::npos) << shown;
}

// A record nested 100,000 deep, and one whose call names itself as its
// parent, go through every renderer without a crash; a number no field
// holds is refused, not converted.
TEST(RecordRenderers, HostileRecordsAreReadWithoutACrash) {
  // Call 1 names itself as its parent, which a reader that trusted the number would turn into a
  // loop.
  std::string deep =
      R"({"kind":"start","seq":0,"thread":1,"depth":0,"tool":"vekpowermanager-trace","version":"1","library":"layer.so"}
{"kind":"call","seq":1,"thread":1,"depth":0,"parent":1,"op":"GetOverallState","view":"system#1","args":{}}
)";
  const int depth = 100000;
  // Event i gets number i + 2 and the parent i + 1, the event just before it, so each is nested in
  // the last. The first one, i = 0, has no parent, since number 1 is the call that names itself.
  for (int i = 0; i < depth; ++i) {
    const bool callback = i % 2 == 1;
    deep +=
        R"({"kind":")" + std::string(callback ? "callback" : "call") +
        R"(","seq":)" + std::to_string(i + 2) + R"(,"thread":1,"depth":)" +
        std::to_string(i) +
        (i == 0 ? "" : R"(,"parent":)" + std::to_string(i + 1)) +
        (callback
             ? R"(,"op":"OnStateChanged","provider":"callback#1","device":{"keyHigh":0,"keyLow":2},"args":{"state":0}})"
             : R"(,"op":"SetRequest","view":"client#1","args":{"clientId":256,"state":0}})") +
        "\n";
  }
  const vekpm::Record record = vekpm::ParseRecord("deep", deep);
  // Had the call been listed under itself, a walk down the children would come back to it without
  // end.
  EXPECT_TRUE(record.children[1].empty());
  // Allows 200 bytes for each level, 20,000,000 in all. Indentation that grew by a single space
  // with each level would alone need about 5,000,000,000.
  EXPECT_LT(Show(record).size(), std::size_t{200} * depth);
  Render("vpm", record);
  // More trace events than levels means that no nested call or callback was left out, although
  // none of them has a result.
  EXPECT_GT(
      nlohmann::json::parse(Render("chrome", record)).at("traceEvents").size(),
      std::size_t{depth});
  EXPECT_NE(Render("svg", record, vekpm::Axis::kCalls).find("</svg>"),
            std::string::npos);

  // States at the ends of 32 bits draw without overflow.
  const std::string extremes =
      R"({"kind":"start","seq":0,"tool":"t","version":"1","library":"l"}
{"kind":"call","seq":1,"depth":0,"op":"RegisterWithState","view":"client#1","args":{"keyHigh":0,"keyLow":0,"state":-2147483648},"device":{"keyHigh":0,"keyLow":0}}
{"kind":"result","seq":2,"depth":0,"of":1,"op":"RegisterWithState","status":"STATUS_OK","statusValue":0,"id":256}
{"kind":"call","seq":3,"depth":0,"op":"SetRequest","view":"client#1","args":{"clientId":256,"state":2147483647},"device":{"keyHigh":0,"keyLow":0}}
{"kind":"result","seq":4,"depth":0,"of":3,"op":"SetRequest","status":"STATUS_OK","statusValue":0}
)";
  const std::string wide = Render(
      "svg", vekpm::ParseRecord("extremes", extremes), vekpm::Axis::kCalls);
  // The lowest 32-bit state must be drawn with its sign and digits, as it was registered.
  EXPECT_NE(wide.find("data-states=\"-2147483648 1\""), std::string::npos)
      << wide;

  // Converted to 32 bits instead of refused, 4294967296 would become 0 and -2147483649 would
  // become 2147483647, and the call would then name a different device. The other two are beyond
  // 64-bit integers as well.
  for (const char* number : {"1e300", "4294967296", "-2147483649",
                             "1000000000000000000000000000000000000000"}) {
    // The number is put into the JSON without quotes, so the reader meets a valid number that is
    // out of range, not a text.
    const std::string line =
        R"({"kind":"start","seq":0,"tool":"t","version":"1","library":"l"}
{"kind":"call","seq":1,"depth":0,"op":"Register","view":"client#1","args":{},"device":{"keyHigh":)" +
        std::string(number) + R"(,"keyLow":0}}
)";
    // It must be RecordError, the type that readers of records catch; RenderAnyRecord, for one,
    // lets other exceptions through.
    EXPECT_THROW(vekpm::ParseRecord("number", line), vekpm::RecordError)
        << number;
  }
}

// The converter from the trace library's events: a registration whose
// notification threw had written its id, and later calls with that id
// still name the device; texts keep every byte.
TEST(RecordConverter, NamesTheDeviceOfAnIdWrittenByARegistrationThatThrew) {
  namespace tr = vek_trace_record;
  // Builds an event with the fields that the four of this test share: one manager, one client
  // view, one thread. The link is -1 for a call; for a result it is the number of the call it
  // ends. The rest is filled in through back() after each push.
  const auto make = [](std::uint64_t seq, tr::Kind kind, tr::Op op,
                       std::int64_t link) {
    tr::Event event;
    event.seq = seq;
    event.kind = kind;
    event.op = op;
    event.link = link;
    event.manager = 1;
    event.view = tr::View::kClient;
    event.thread = 1;
    return event;
  };
  std::vector<tr::Event> events;
  events.push_back(make(0, tr::Kind::kCall, tr::Op::kRegisterWithState, -1));
  // The registration's call is the one place where the key (6, 6) appears; the later SetRequest
  // carries nothing but an id.
  events.back().key = PackDeviceKey(6, 6);
  events.back().a[0] = -4;
  events.push_back(make(1, tr::Kind::kResult, tr::Op::kRegisterWithState, 0));
  // The flags say which parts of a result are present. This one threw and still has a value, the
  // id 257 in a[1], because the id was written before the notification threw.
  events.back().flags = tr::kFlagThrew | tr::kFlagHasValue | tr::kFlagHasWhat;
  events.back().a[1] = 257;
  events.back().texts[tr::TextField::kThrewType] = "ProviderFailure";
  // The length is given because the text holds a zero byte: without it the string would end after
  // two of its four bytes.
  events.back().texts[tr::TextField::kThrewWhat] =
      std::string("\xff\xfe\0x", 4);
  events.push_back(make(2, tr::Kind::kCall, tr::Op::kSetRequest, -1));
  events.back().a[0] = 257;
  events.push_back(make(3, tr::Kind::kResult, tr::Op::kSetRequest, 2));
  events.back().a[0] = STATUS_NOT_FOUND;
  // The events must pass through one converter in order, since the third one needs what the
  // converter kept from the second.
  vekpm::RecordConverter converter;
  std::vector<Event> converted;
  for (const tr::Event& event : events) {
    converted.push_back(converter.Convert(event));
  }
  // An assertion, because the lines after it dereference the optional.
  ASSERT_TRUE(converted[1].threw);
  EXPECT_EQ(converted[1].threw->kind, "provider-failure");
  EXPECT_EQ(converted[1].threw->what, std::string("\xff\xfe\0x", 4));
  // The id has to survive next to the exception; dropping it would leave the next call without a
  // device.
  EXPECT_EQ(converted[1].id, 257);
  ASSERT_TRUE(converted[2].device);
  // These values come from the registration, found through id 257.
  EXPECT_EQ(converted[2].device->keyHigh, 6);
  EXPECT_EQ(converted[2].device->keyLow, 6);
  // In JSON each byte that is not UTF-8 is the character of its number.
  EXPECT_EQ(nlohmann::json::parse(vekpm::ToJsonLine(converted[1]))
                .at("threw")
                .at("what"),
            std::string("\u00ff\u00fe") + std::string("\0x", 2));
  // The link of the trace event has become the number of the call that the result ends, and its
  // a[0] the status.
  EXPECT_EQ(converted[3].of, 2);
  EXPECT_EQ(converted[3].status, STATUS_NOT_FOUND);
}

// The timeline marks an attach whose notification threw (the provider stays
// attached), counts exceptions too close to draw one by one in a band, and
// puts the exception of a call for no device in the system's row, not on a
// device's lane. A system walk a provider stopped still set the state.
TEST(RecordRenderers, TimelineMarksEveryExceptionWhereItBelongs) {
  // Numbers 3 to 6 are the attach whose callback threw, 7 and 8 the system call that ran out of
  // memory without reaching a provider, 9 to 12 the one that a provider stopped. They lie far
  // apart in time, so each can be drawn by itself.
  std::string record =
      R"({"kind":"start","seq":0,"time_ns":0,"thread":1,"depth":0,"tool":"vekpowermanager-trace","version":"1","library":"layer.so"}
{"kind":"call","seq":1,"time_ns":10,"thread":1,"depth":0,"op":"RegisterWithState","view":"client#1","args":{"keyHigh":6,"keyLow":6,"state":0},"device":{"keyHigh":6,"keyLow":6}}
{"kind":"result","seq":2,"time_ns":20,"thread":1,"depth":0,"of":1,"op":"RegisterWithState","status":"STATUS_OK","statusValue":0,"id":256}
{"kind":"call","seq":3,"time_ns":30,"thread":1,"depth":0,"op":"AttachProvider","view":"provider#1","args":{"keyHigh":6,"keyLow":6,"callback":"callback#1"},"device":{"keyHigh":6,"keyLow":6}}
{"kind":"callback","seq":4,"time_ns":40,"thread":1,"depth":1,"parent":3,"op":"OnStateChanged","provider":"callback#1","device":{"keyHigh":6,"keyLow":6},"args":{"state":0}}
{"kind":"result","seq":5,"time_ns":50,"thread":1,"depth":1,"parent":3,"of":4,"op":"OnStateChanged","threw":{"type":"ProviderFailure","kind":"provider-failure","what":"x"}}
{"kind":"result","seq":6,"time_ns":60,"thread":1,"depth":0,"of":3,"op":"AttachProvider","threw":{"type":"ProviderFailure","kind":"provider-failure","what":"x"}}
{"kind":"call","seq":7,"time_ns":1000000,"thread":1,"depth":0,"op":"SetSystemState","view":"system#1","args":{"state":-1}}
{"kind":"result","seq":8,"time_ns":1000010,"thread":1,"depth":0,"of":7,"op":"SetSystemState","threw":{"type":"std::bad_alloc","kind":"bad_alloc","what":"x"}}
{"kind":"call","seq":9,"time_ns":1500000,"thread":1,"depth":0,"op":"SetSystemState","view":"system#1","args":{"state":-2}}
{"kind":"callback","seq":10,"time_ns":1500001,"thread":1,"depth":1,"parent":9,"op":"OnStateChanged","provider":"callback#1","device":{"keyHigh":6,"keyLow":6},"args":{"state":-2}}
{"kind":"result","seq":11,"time_ns":1500002,"thread":1,"depth":1,"parent":9,"of":10,"op":"OnStateChanged","threw":{"type":"ProviderFailure","kind":"provider-failure","what":"x"}}
{"kind":"result","seq":12,"time_ns":1500003,"thread":1,"depth":0,"of":9,"op":"SetSystemState","threw":{"type":"ProviderFailure","kind":"provider-failure","what":"x"}}
)";
  std::int64_t seq = 13;
  // Adds 822 failing calls, 1 ns apart and each ending at the time it began. They cover 821 ns of
  // a record of 2000821 ns, about 0.04 percent of its width, which leaves no room to draw them
  // singly.
  for (int i = 0; i < 822; ++i) {
    const std::string time = std::to_string(2000000 + i);
    record +=
        R"({"kind":"call","seq":)" + std::to_string(seq) + R"(,"time_ns":)" +
        time +
        R"(,"thread":1,"depth":0,"op":"SetRequest","view":"client#1","args":{"clientId":256,"state":0},"device":{"keyHigh":6,"keyLow":6}}
{"kind":"result","seq":)" +
        std::to_string(seq + 1) + R"(,"time_ns":)" + time +
        R"(,"thread":1,"depth":0,"of":)" + std::to_string(seq) +
        R"(,"op":"SetRequest","threw":{"type":"ProviderFailure","kind":"provider-failure","what":"x"}}
)";
    // Each round writes two events, the call and its result, whose "of" is the lower of the two
    // numbers.
    seq += 2;
  }
  const std::string drawn = Render("svg", vekpm::ParseRecord("marks", record));
  EXPECT_NE(drawn.find("<g class=\"mark attach\">"), std::string::npos)
      << drawn;
  // The exact count shows that the three earlier failing calls were not drawn into the band and
  // that none of the added ones was left out.
  EXPECT_NE(drawn.find("<g class=\"band\" data-count=\"822\">"),
            std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find("822 exceptions"), std::string::npos);
  // A SetSystemState whose provider threw still set the system state; one
  // that ran out of memory did not.
  EXPECT_NE(drawn.find("<g class=\"mark system\">"), std::string::npos);
  // The lane of (6,6) ends at y 56 + 64; the bad_alloc of SetSystemState
  // sits below it.
  const std::size_t threw = drawn.find("<title>bad_alloc</title>");
  // Must stop the test when the title is missing: rfind from npos would search the whole drawing
  // from its end and find the position of some other mark.
  ASSERT_NE(threw, std::string::npos) << drawn;
  // The title follows the shape it belongs to, so the nearest cy before it is that of its own
  // mark.
  const std::size_t cy = drawn.rfind("cy=\"", threw);
  // Skips the four characters of the attribute's name, equals sign and quote; stod stops at the
  // closing quote. In SVG y grows downwards, so a value above 120 lies below the lane.
  EXPECT_GT(std::stod(drawn.substr(cy + 4)), 56.0 + 64.0) << drawn;
}

// Valid UTF-8 of every length stays as it is; a byte of a sequence that is
// overlong, a surrogate, beyond U+10FFFF, cut short or without its lead is
// the character of its number, so that no byte is lost or joined.
TEST(JsonLines, KeepEveryByteOfATextThatIsNotValidUtf8) {
  // Builds the text expected for invalid input, turning each byte from 0x80 up into the two UTF-8
  // bytes of the character with that number. 0xC0 gives C3 80 and 0xAF gives C2 AF, so the input
  // C0 AF is expected back as four bytes.
  const auto latin1 = [](const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
      // Where char is signed, a byte from 0x80 up would be negative and pass as ASCII below, so it
      // is made unsigned first.
      const auto byte = static_cast<unsigned char>(c);
      text += byte < 0x80
                  ? std::string(1, c)
                  : std::string{static_cast<char>(0xC0 | (byte >> 6)),
                                static_cast<char>(0x80 | (byte & 0x3F))};
    }
    return text;
  };
  // The valid cases include the borders U+D7FF and U+10FFFF, and the invalid ones step just past
  // them: ED A0 80 would be the surrogate U+D800, F4 90 80 80 would be U+110000. In E2 28 A1 the
  // middle byte is an ordinary parenthesis, which has to stay as it is between two replaced bytes.
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"a\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xED\x9F\xBF\xF4\x8F\xBF\xBF", true},
      {"\xC0\xAF", false},
      {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF0\x80\x80\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"x\xE2\x82", false},
      {"\x80", false},
      {"\xE2\x28\xA1", false},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json value = c.bytes;
    const std::string line = vekpm::JsonText(value);
    SCOPED_TRACE(line);
    // The library's parser refuses text that is not valid UTF-8, so reading the line back checks
    // both that it is proper JSON and that no byte was lost.
    EXPECT_EQ(nlohmann::json::parse(line).get<std::string>(),
              c.valid ? c.bytes : latin1(c.bytes));
  }
}

}  // namespace
