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
#include "vekpm/record/follow.h"
#include "vekpm/record/model.h"
#include "vekpm/record/source.h"
#include "vekpm/render/record_render.h"
#include "vekpm/render/render.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {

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
  play.childEnvironment = {{"VEK_TRACE_MODULE", lib},
                           {"VEK_TRACE_FILE", recordPath}};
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
  std::error_code error;
  try {
    std::ofstream file(part, std::ios::binary);
    render(file);
    written = static_cast<bool>(file.flush());
  } catch (...) {
    std::filesystem::remove(part, error);
    throw;
  }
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

// Hands each event to `renderer` with the call or callback a result ends:
// the one place that keeps the calls still open.
class Feeder {
 public:
  explicit Feeder(RecordRenderer& to) : renderer(to) {}
  void Add(const Event& event) {
    const auto call = event.kind == EventKind::kResult && event.of
                          ? open.find(*event.of)
                          : open.end();
    renderer.Add(event, call != open.end() ? &call->second : nullptr);
    if (call != open.end()) {
      open.erase(call);
    } else if (event.kind == EventKind::kCall ||
               event.kind == EventKind::kCallback) {
      open.emplace(event.seq, event);
    }
  }

 private:
  RecordRenderer& renderer;
  std::unordered_map<std::int64_t, Event> open;
};

// Whether the JSON Lines in `source` name more than one thread: a first
// pass that only looks for the threads' numbers.
bool SeveralThreads(LineSource& source) {
  std::string line;
  std::string first;
  while (source.Next(line) == LineSource::Read::kLine) {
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

// Standard input whole, at most kMaxRecordBytes. Text is read up to the
// block where a byte no JSON text holds appears, and a line's bound after
// it: the line reader refuses it there, so that an endless stream of binary
// data ends in bounded time.
std::string StandardInputBytes(const std::string& name) {
  StandardInputAsBytes();
  std::string data;
  char block[1 << 16];
  std::size_t got = 0;
  std::size_t stop = std::string::npos;
  while (data.size() < stop &&
         (got = std::fread(block, 1, sizeof block, stdin)) != 0) {
    if (data.size() + got > kMaxRecordBytes) {
      throw RecordError(name + ": not a record (larger than 1 GiB)",
                        kExitLibrary);
    }
    data.append(block, got);
    if (stop == std::string::npos && HoldsBinary(block, got) &&
        !vek_trace_record::IsBinaryRecord(data.data(), data.size())) {
      stop = data.size() + kMaxRecordLine;
    }
  }
  if (std::ferror(stdin)) {
    throw RecordError(name + ": cannot read", kExitLibrary);
  }
  return data;
}

// The record at `path` ("-": standard input), binary or JSON Lines, each
// event handed as it is read to the renderer of `format`, writing to `to`
// (standard output if empty). The one reader of records.
int RenderRecord(const std::string& format, const std::string& path,
                 RenderSettings settings, const std::string& to) {
  const std::string name = path == "-" ? "(standard input)" : path;
  std::string data;
  std::string reason;
  // A binary record file is read a block at a time: memory follows its
  // blocks and threads, not its size.
  std::unique_ptr<vek_trace_record::RecordBytes> file;
  if (path == "-") {
    data = StandardInputBytes(name);
  } else if (IsBinaryRecordFile(path)) {
    file = vek_trace_record::OpenRecordFile(path, reason);
    if (!file || file->Size() > kMaxRecordBytes) {
      throw RecordError(path + ": cannot read (" +
                            (file ? "larger than 1 GiB" : reason) + ")",
                        kExitLibrary);
    }
  }
  std::string warning;
  if (file || vek_trace_record::IsBinaryRecord(data.data(), data.size())) {
    const auto stream =
        file ? std::make_unique<vek_trace_record::RecordStream>(*file)
             : std::make_unique<vek_trace_record::RecordStream>(data.data(),
                                                                data.size());
    CheckBinary(name,
                static_cast<std::size_t>(file ? file->Size() : data.size()),
                *stream, warning);
    if (!warning.empty()) {
      std::cerr << "vekpm: " << warning << '\n';
    }
    settings.threads = stream->Threads() > 1;
    RecordConverter converter;
    return WriteOut(to, [&](std::ostream& out) {
      const auto renderer = MakeRecordRenderer(format, settings, out);
      Feeder feeder(*renderer);
      stream->Each([&](vek_trace_record::Event& event) {
        feeder.Add(converter.Convert(event));
      });
      if (!warning.empty()) {
        renderer->Warn(warning);
      }
      renderer->Finish();
    });
  }
  const auto open = [&]() {
    std::unique_ptr<LineSource> source =
        path == "-" ? TextLineSource(data) : OpenLineSource(path, reason);
    if (!source) {
      throw RecordError(name + ": " + reason, kExitLibrary);
    }
    return source;
  };
  settings.threads = format == "text" && SeveralThreads(*open());
  const std::unique_ptr<LineSource> source = open();
  const int status = WriteOut(to, [&](std::ostream& out) {
    const auto renderer = MakeRecordRenderer(format, settings, out);
    Feeder feeder(*renderer);
    ReadEachEvent(name, *source, warning,
                  [&](Event& event) { feeder.Add(event); });
    if (!warning.empty()) {
      renderer->Warn(warning);
    }
    renderer->Finish();
  });
  if (!warning.empty()) {
    std::cerr << "vekpm: " << warning << '\n';
  }
  return status;
}

// The timeline of the script at `path`: played on options.lib, its record
// drawn.
int ScriptTimeline(const std::string& path, const RecordOptions& options) {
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
  RenderSettings settings;
  settings.name = path;
  settings.axis = options.axis == Axis::kAuto ? Axis::kCalls : options.axis;
  return RenderRecord("svg", recorded.path, settings, options.out);
}

int RunCommand(const std::string& command, const std::string& path,
               const RecordOptions& options) {
  if (options.follow) {
    if (path == "-" || options.chrome) {
      return Fail(
          "--follow reads a record's file (not standard input) into the "
          "trace or JSON Lines (not --format chrome)",
          kExitUsage);
    }
    return FollowRecord(command, path, options);
  }
  RenderSettings settings;
  settings.name = path;
  settings.axis = options.axis == Axis::kAuto ? Axis::kTime : options.axis;
  if (command == "timeline") {
    if (options.out.empty()) {
      return Fail("timeline needs --out FILE.svg", kExitUsage);
    }
    return IsRecordFile(path) ? RenderRecord("svg", path, settings, options.out)
                              : ScriptTimeline(path, options);
  }
  if (command == "stats") {
    settings.stats = options.stats;
    return RenderRecord("stats-" + options.statsFormat, path, settings, "");
  }
  if (command == "show" || command == "script") {
    return RenderRecord(command == "show" ? "text" : "vpm", path, settings, "");
  }
  return RenderRecord(options.chrome ? "chrome" : "jsonl", path, settings,
                      options.out);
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
