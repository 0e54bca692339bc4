// SPDX-License-Identifier: Apache-2.0
#include "vekpm/record/commands.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "module_library.h"
#include "record_format.h"
#include "record_read.h"
#include "vek/session_service.h"
#include "vekpm/cli/commands.h"
#include "vekpm/cli/commands_internal.h"
#include "vekpm/play/process.h"
#include "vekpm/record/convert.h"
#include "vekpm/record/model.h"
#include "vekpm/record/source.h"
#include "vekpm/render/render.h"
#include "vekpm/scenario/scenario.h"
#include "vekpm/stats/stats_stream.h"

namespace vekpm {

struct ShowStream::State {
  State(std::ostream& stream, bool threads)
      : out(stream), text(MakeTextRenderer(stream, false, threads)) {}
  std::ostream& out;
  const std::unique_ptr<EventSink> text;
  ManagerModel model;
  // The calls and callbacks not ended yet, by seq.
  std::unordered_map<std::int64_t, Event> open;
};

ShowStream::ShowStream(std::ostream& out, bool threads)
    : state(new State(out, threads)) {}

ShowStream::~ShowStream() = default;

void ShowStream::Add(const Event& event) {
  State& s = *state;
  const auto call = event.kind == EventKind::kResult && event.of
                        ? s.open.find(*event.of)
                        : s.open.end();
  s.model.Apply(event, call != s.open.end() ? &call->second : nullptr);
  if (event.kind == EventKind::kError) {
    // Why the layer could not load the module, as it recorded it.
    s.out << "!! the trace layer: " << event.message << '\n';
  }
  s.text->Emit(event);
  if (call != s.open.end()) {
    s.open.erase(call);
  } else if (event.kind == EventKind::kCall ||
             event.kind == EventKind::kCallback) {
    s.open.emplace(event.seq, event);
  }
}

void ShowStream::Finish() {
  state->out << "vekpm: the state the record leaves\n";
  state->model.Print(state->out);
}

void ShowRecord(const Record& record, std::ostream& out) {
  std::set<int> threads;
  for (const Event& event : record.events) {
    threads.insert(event.thread.value_or(1));
  }
  ShowStream show(out, threads.size() > 1);
  for (const Event& event : record.events) {
    show.Add(event);
  }
  show.Finish();
}

void JsonLinesRecord(const Record& record, std::ostream& out) {
  for (const Event& event : record.events) {
    out << ToJsonLine(event) << '\n';
  }
}

namespace {

constexpr std::uint64_t kMaxScriptBytes = std::uint64_t{64} << 20;

int Fail(const std::string& message, int status) {
  std::cerr << "vekpm: " << message << '\n';
  return status;
}

// A file in the temporary folder, removed when this goes, on every path.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& suffix) {
    static std::atomic<unsigned> counter{0};
    std::error_code error;
    const auto folder = std::filesystem::temp_directory_path(error);
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch();
    path = (folder / ("vekpm-" + std::to_string(stamp.count() % 1000000007) +
                      "-" + std::to_string(counter++) + suffix))
               .string();
  }
  ~TemporaryFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  std::string path;
};

// Whether the file at `path` is to be read as a record rather than played
// as a script: it starts with a JSON object, or it is no text at all (a
// device, a binary file, one that cannot be read), which the record reader
// then refuses with its reason.
bool IsRecordFile(const std::string& path) {
  std::FILE* file = path == "-" ? nullptr : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return true;
  }
  char head[4096];
  const std::size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  for (std::size_t i = 0; i < got; ++i) {
    const auto byte = static_cast<unsigned char>(head[i]);
    if (byte < 0x09 || (byte > 0x0D && byte < 0x20)) {
      return true;
    }
  }
  return got == 0 || LooksLikeRecord(std::string(head, got));
}

// An environment variable set for the child a play starts, and put back
// as it was when this goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* variable, const std::string& value)
      : name(variable) {
    const char* was = std::getenv(variable);
    had = was != nullptr;
    before = had ? was : "";
    SetEnvironment(variable, value);
  }
  ~ScopedEnvironment() {
    if (had) {
      SetEnvironment(name, before);
    } else {
      UnsetEnvironment(name);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name;
  bool had = false;
  std::string before;
};

// Plays the script at `scriptPath` on `lib` through the trace layer beside
// it, which records to `recordPath`: as vekpm run plays it, in a child
// process, so that a crash or an exit of the module ends the child only.
int RecordScript(const std::string& scriptPath, const std::string& lib,
                 const std::string& recordPath) {
  const std::filesystem::path module(lib);
  const std::string layer =
      (module.parent_path() /
       ("libvekpowermanager-trace" + module.extension().string()))
          .string();
  CommandOptions play;
  ImageTable table;
  std::string error;
  if (!ReadTable(layer, table, error)) {
    return Fail(layer + ": cannot load the trace layer (" + error + ")",
                kExitLibrary);
  }
  // The layer carries the project's vendorCode, whatever vekpm expects of
  // the module it is asked about.
  const std::size_t at =
      offsetof(VEKSessionService::DLLExportTable, vendorCode);
  for (std::size_t i = 0; i < 4 && at + i < table.bytes.size(); ++i) {
    play.vendorCode |= std::uint32_t{table.bytes[at + i]} << (8 * i);
  }
  play.quiet = true;
  play.childProgram = ChildProgram();
  const ScopedEnvironment traced("VEK_TRACE_MODULE", lib);
  const ScopedEnvironment recorded("VEK_TRACE_FILE", recordPath);
  std::istringstream in;
  std::ostringstream trace;
  std::ostringstream errors;
  const int status = Run(layer, &scriptPath, play, in, trace, errors);
  if (status != kExitOk) {
    // The run's own one-line message, without its "vekpm: ".
    std::string why = errors.str();
    if (why.compare(0, 7, "vekpm: ") == 0) {
      why.erase(0, 7);
    }
    return Fail("the timeline is not drawn: " + why.substr(0, why.find('\n')),
                status);
  }
  return kExitOk;
}

// Whether the file at `path` starts as the trace layer's binary record.
bool IsBinaryRecordFile(const std::string& path) {
  std::FILE* file = path == "-" ? nullptr : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return false;
  }
  char head[64];
  const std::size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  return got != 0 && vek_trace_record::IsBinaryRecord(head, got);
}

// Writes through `render` to options.out, or to standard output when it is
// empty. The file is written whole or not at all.
template <class Render>
int WriteOut(const std::string& out, Render&& render) {
  if (out.empty()) {
    render(std::cout);
    return std::cout.flush() ? kExitOk : kExitUsage;
  }
  // Written beside it and renamed when whole: as it grows, nothing of it
  // is held in memory.
  const std::string part = out + ".part";
  bool written = false;
  {
    std::ofstream file(part, std::ios::binary);
    render(file);
    written = static_cast<bool>(file.flush());
  }
  std::error_code error;
  if (written) {
    std::filesystem::rename(part, out, error);
  }
  if (!written || error) {
    std::filesystem::remove(part, error);
    return Fail(out + ": cannot write", kExitUsage);
  }
  return kExitOk;
}

// Whether the binary record read into `stream` can be read: a record cut
// inside an event is read to its last whole event, with `warning` saying
// where it ends.
void CheckBinary(const std::string& name, std::size_t size,
                 const vek_trace_record::RecordStream& stream,
                 std::string& warning) {
  const vek_trace_record::ReadStatus& read = stream.Status();
  if (!read.error.empty()) {
    throw RecordError(name + ": not a record (" + read.error + ")",
                      kExitLibrary);
  }
  if (stream.Events() == 0) {
    throw RecordError(
        name + ": not a record (" +
            (read.cut ? "it ends at byte " + std::to_string(size) +
                            ", before its first event"
                      : std::string("it holds no event")) +
            ")",
        kExitLibrary);
  }
  if (read.cut) {
    warning = name + ": the record ends inside an event (at byte " +
              std::to_string(read.cutAt) + "); read the " +
              std::to_string(stream.Events()) + " complete events before it";
  }
}

Record BinaryRecord(const std::string& name, const std::string& data,
                    std::string& warning) {
  vek_trace_record::RecordStream stream(data.data(), data.size());
  CheckBinary(name, data.size(), stream, warning);
  RecordConverter converter;
  std::vector<Event> events;
  events.reserve(stream.Events());
  stream.Each([&](vek_trace_record::Event& event) {
    events.push_back(converter.Convert(event));
  });
  return LinkRecord(std::move(events));
}

// One command's rendering of a record read as a stream: show, export as
// JSON Lines, the timeline or stats. Keeps only the calls still open.
class StreamRenderer {
 public:
  StreamRenderer(const std::string& name, const RecordOptions& options,
                 bool threads, std::ostream& stream)
      : command(name), out(stream) {
    if (command == "show") {
      show.reset(new ShowStream(out, threads));
    } else if (command == "timeline") {
      timeline.reset(new TimelineStream(options.axis));
    } else if (command == "stats") {
      stats.reset(new StatsStream(options, out));
    }
  }

  void Add(const Event& event) {
    if (show) {
      show->Add(event);
      return;
    }
    if (stats) {
      stats->Add(event);
      return;
    }
    if (!timeline) {
      out << ToJsonLine(event) << '\n';
      return;
    }
    const auto call = event.kind == EventKind::kResult && event.of
                          ? open.find(*event.of)
                          : open.end();
    timeline->Add(event, call != open.end() ? &call->second : nullptr);
    if (call != open.end()) {
      open.erase(call);
    } else if (event.kind == EventKind::kCall ||
               event.kind == EventKind::kCallback) {
      open.emplace(event.seq, event);
    }
  }

  // `warning`: what the reading of the record said of it, or "".
  void Finish(const std::string& title, const std::string& warning) {
    if (show) {
      show->Finish();
    } else if (timeline) {
      timeline->Draw(title, out);
    } else if (stats) {
      stats->Finish(warning);
    }
  }

 private:
  const std::string command;
  std::ostream& out;
  std::unique_ptr<ShowStream> show;
  std::unique_ptr<TimelineStream> timeline;
  std::unique_ptr<StatsStream> stats;
  std::unordered_map<std::int64_t, Event> open;
};

std::string Title(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// A binary record file as a stream, read a block at a time: each event
// converted and rendered as it comes, none kept.
int StreamBinary(const std::string& command, const std::string& path,
                 const RecordOptions& options) {
  std::string warning;
  std::string reason;
  const auto bytes = vek_trace_record::OpenRecordFile(path, reason);
  if (!bytes || bytes->Size() > kMaxRecordBytes) {
    throw RecordError(
        path + ": cannot read (" + (bytes ? "larger than 1 GiB" : reason) + ")",
        kExitLibrary);
  }
  vek_trace_record::RecordStream stream(*bytes);
  CheckBinary(path, static_cast<std::size_t>(bytes->Size()), stream, warning);
  if (!warning.empty()) {
    std::cerr << "vekpm: " << warning << '\n';
  }
  RecordConverter converter;
  return WriteOut(options.out, [&](std::ostream& out) {
    StreamRenderer render(command, options, stream.Threads() > 1, out);
    stream.Each([&](vek_trace_record::Event& event) {
      render.Add(converter.Convert(event));
    });
    render.Finish(Title(path), warning);
  });
}

// Whether the JSON Lines record at `path` names more than one thread: a
// first pass that only looks for the threads' numbers.
bool SeveralThreads(const std::string& path) {
  std::string reason;
  const std::unique_ptr<LineSource> source = OpenLineSource(path, reason);
  std::string line;
  std::string first;
  while (source && source->Next(line) == LineSource::Read::kLine) {
    const std::size_t at = line.find("\"thread\":");
    if (at == std::string::npos) {
      continue;
    }
    const std::string thread =
        line.substr(at + 9, line.find_first_of(",}", at) - at - 9);
    if (first.empty()) {
      first = thread;
    } else if (thread != first) {
      return true;
    }
  }
  return false;
}

// A JSON Lines record as a stream.
int StreamText(const std::string& command, const std::string& path,
               const RecordOptions& options) {
  std::string reason;
  const std::unique_ptr<LineSource> source = OpenLineSource(path, reason);
  if (!source) {
    throw RecordError(path + ": " + reason, kExitLibrary);
  }
  const bool threads = command == "show" && SeveralThreads(path);
  std::string warning;
  const int status = WriteOut(options.out, [&](std::ostream& out) {
    StreamRenderer render(command, options, threads, out);
    ReadEachEvent(path, *source, warning,
                  [&](Event& event) { render.Add(event); });
    render.Finish(Title(path), warning);
  });
  if (!warning.empty()) {
    std::cerr << "vekpm: " << warning << '\n';
  }
  return status;
}

// Standard input: a binary record is read whole, text line by line as it
// comes.
Record StandardInput(const std::string& name, std::string& warning) {
  StandardInputAsBytes();
  std::string data(sizeof vek_trace_record::kMagic, '\0');
  data.resize(std::fread(&data[0], 1, data.size(), stdin));
  if (data.empty() ||
      !vek_trace_record::IsBinaryRecord(data.data(), data.size())) {
    const std::unique_ptr<LineSource> source = StandardInputLineSource(data);
    return ReadRecord(name, *source, warning);
  }
  char block[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, stdin)) != 0) {
    if (data.size() + got > kMaxRecordBytes) {
      throw RecordError(name + ": not a record (larger than 1 GiB)",
                        kExitLibrary);
    }
    data.append(block, got);
  }
  if (std::ferror(stdin)) {
    throw RecordError(name + ": cannot read", kExitLibrary);
  }
  return BinaryRecord(name, data, warning);
}

Record Read(const std::string& path, std::string& warning) {
  const std::string name = path == "-" ? "(standard input)" : path;
  if (path == "-") {
    return StandardInput(name, warning);
  }
  if (IsBinaryRecordFile(path)) {
    std::string data;
    std::string reason;
    if (!ReadWholeFile(path, kMaxRecordBytes, data, reason)) {
      throw RecordError(path + ": cannot read (" + reason + ")", kExitLibrary);
    }
    return BinaryRecord(path, data, warning);
  }
  std::string reason;
  const std::unique_ptr<LineSource> source = OpenLineSource(path, reason);
  if (!source) {
    throw RecordError(name + ": " + reason, kExitLibrary);
  }
  return ReadRecord(name, *source, warning);
}

// The record a timeline draws: `path` itself, or the record of playing the
// script at `path` on options.lib.
int TimelineRecord(const std::string& path, const RecordOptions& options,
                   Record& record, Axis& axis, std::string& warning) {
  if (IsRecordFile(path)) {
    record = Read(path, warning);
    return kExitOk;
  }
  std::string text;
  std::string reason;
  if (!ReadWholeFile(path, kMaxScriptBytes, text, reason)) {
    return Fail(path + ": cannot read the script (" + reason + ")", kExitUsage);
  }
  if (options.lib.empty()) {
    return Fail(
        "timeline of a script needs --lib LIB (the module to play it on)",
        kExitUsage);
  }
  const TemporaryFile recorded(".vektrace");
  const int played = RecordScript(path, options.lib, recorded.path);
  if (played != kExitOk) {
    return played;
  }
  record = Read(recorded.path, warning);
  if (axis == Axis::kAuto) {
    axis = Axis::kCalls;
  }
  return kExitOk;
}

int RunCommand(const std::string& command, const std::string& path,
               const RecordOptions& options) {
  std::string warning;
  Record record;
  Axis axis = options.axis;
  const bool streamed =
      command == "show" || command == "stats" ||
      (command == "export" && !options.chrome) ||
      (command == "timeline" && !options.out.empty() && IsRecordFile(path));
  if (streamed && path != "-") {
    RecordOptions streaming = options;
    if (command == "show") {
      streaming.out.clear();
    }
    if (streaming.axis == Axis::kAuto) {
      streaming.axis = Axis::kTime;
    }
    if (IsBinaryRecordFile(path)) {
      return StreamBinary(command, path, streaming);
    }
    return StreamText(command, path, streaming);
  }
  if (command == "timeline") {
    if (options.out.empty()) {
      return Fail("timeline needs --out FILE.svg", kExitUsage);
    }
    const int status = TimelineRecord(path, options, record, axis, warning);
    if (status != kExitOk) {
      return status;
    }
  } else {
    record = Read(path, warning);
  }
  if (!warning.empty()) {
    std::cerr << "vekpm: " << warning << '\n';
  }
  const std::string title = std::filesystem::path(path).filename().string();
  if (command == "show") {
    return WriteOut("", [&](std::ostream& out) { ShowRecord(record, out); });
  }
  if (command == "script") {
    return WriteOut(
        "", [&](std::ostream& out) { ScriptFromRecord(record, path, out); });
  }
  if (command == "stats") {
    return WriteOut("", [&](std::ostream& out) {
      StatsStream stats(options, out);
      for (const Event& event : record.events) {
        stats.Add(event);
      }
      stats.Finish(warning);
    });
  }
  if (command == "timeline") {
    return WriteOut(options.out, [&](std::ostream& out) {
      TimelineSvg(record, title, axis, out);
    });
  }
  return WriteOut(options.out, [&](std::ostream& out) {
    if (options.chrome) {
      ChromeTrace(record, out);
    } else {
      JsonLinesRecord(record, out);
    }
  });
}

}  // namespace

int RecordCommand(const std::string& command, const std::string& path,
                  const RecordOptions& options) {
  try {
    return RunCommand(command, path, options);
  } catch (const RecordError& error) {
    return Fail(error.what(), error.status());
  }
}

}  // namespace vekpm
