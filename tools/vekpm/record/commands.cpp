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
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#if !defined(_WIN32)
#include <stdlib.h>  // mkdtemp
#endif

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

// The temporary folder. On POSIX systems it is TMPDIR, where set and not
// empty, else /tmp: an empty TMPDIR counts as unset, as the C library and
// the shell's tools take it.
std::filesystem::path TemporaryFolder(std::error_code& error) {
#if defined(_WIN32)
  return std::filesystem::temp_directory_path(error);
#else
  const char* set = std::getenv("TMPDIR");
  const std::filesystem::path folder =
      set != nullptr && *set != '\0' ? set : "/tmp";
  if (!std::filesystem::is_directory(folder, error) && !error) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  return folder;
#endif
}

// A folder made new for this vekpm alone in the temporary folder (mode
// 0700 on POSIX systems), removed with what it holds when this goes, on
// every path but a kill. Being new, nobody else's file or link can be at a
// name in it. Without a temporary folder, its path is empty.
class OwnFolder {
 public:
  OwnFolder() {
    std::error_code error;
    const auto parent = TemporaryFolder(error);
    if (error) {
      return;
    }
#if defined(_WIN32)
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch();
    for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
      const auto folder =
          parent / ("vekpm-" + std::to_string(stamp.count() % 1000000007) +
                    "-" + std::to_string(counter++));
      if (std::filesystem::create_directory(folder, error)) {
        path = folder.string();
      }
    }
#else
    std::string pattern = (parent / "vekpm-XXXXXX").string();
    if (mkdtemp(&pattern[0]) != nullptr) {
      path = pattern;
    }
#endif
  }
  ~OwnFolder() {
    std::error_code ignored;
    if (!path.empty()) {
      std::filesystem::remove_all(path, ignored);
    }
  }
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;

  // A name in the folder; empty without one.
  std::string File(const std::string& name) const {
    return path.empty() ? path : (std::filesystem::path(path) / name).string();
  }

  std::string path;
};

// Closes a C library file when it goes.
struct Closer {
  void operator()(std::FILE* file) const { std::fclose(file); }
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

// Writes through `render` to `out`, or to standard output when it is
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

// Whether the binary record in `stream` can be read: a record cut inside
// an event is read to its last whole event, with a warning saying where it
// ends.
void CheckBinary(const std::string& name, std::uint64_t size,
                 const vek_trace_record::RecordStream& stream,
                 std::vector<std::string>& warnings) {
  const vek_trace_record::ReadStatus& read = stream.Status();
  if (!read.error.empty() || stream.Events() == 0) {
    throw RecordError(
        name + ": not a record (" +
            (!read.error.empty() ? read.error
             : read.cut          ? "it ends at byte " + std::to_string(size) +
                              ", before its first event"
                        : std::string("it holds no event")) +
            ")",
        kExitLibrary);
  }
  if (read.cut) {
    warnings.push_back(name + ": the record ends inside an event (at byte " +
                       std::to_string(read.cutAt) + "); read the " +
                       std::to_string(stream.Events()) +
                       " complete events before it");
  }
}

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

// A record's events, handed one at a time to `each` with the call or
// callback a result ends (OpenCalls::Add).
using EachEvent = std::function<void(Event&, const Event*)>;
using EventReader = std::function<void(const EachEvent&)>;

// The record in the file at `path` (`name` in messages), binary or JSON
// Lines: its reader, and whether it has several threads. Either is read a
// block at a time: memory follows a binary record's blocks and threads
// and a JSON Lines record's longest line, not their size.
EventReader OpenRecord(const std::string& format, const std::string& path,
                       const std::string& name, bool& threads,
                       std::vector<std::string>& warnings) {
  std::string reason;
  const std::string head = FileHead(path, 64);
  if (vek_trace_record::IsBinaryRecord(head.data(), head.size())) {
    const std::shared_ptr<vek_trace_record::RecordBytes> file =
        vek_trace_record::OpenRecordFile(path, reason);
    if (!file || file->Size() > kMaxRecordBytes) {
      throw RecordError(name + ": cannot read (" +
                            (file ? "larger than 1 GiB" : reason) + ")",
                        kExitLibrary);
    }
    const auto stream = std::make_shared<vek_trace_record::RecordStream>(*file);
    CheckBinary(name, file->Size(), *stream, warnings);
    threads = stream->Threads() > 1;
    return [file, stream](const EachEvent& each) {
      RecordConverter converter;
      stream->Each([&](vek_trace_record::Event& event) {
        Event converted = converter.Convert(event);
        each(converted, converter.Ended());
      });
    };
  }
  const auto open = [&]() -> std::shared_ptr<LineSource> {
    std::shared_ptr<LineSource> source = OpenLineSource(path, reason);
    if (!source) {
      throw RecordError(name + ": " + reason, kExitLibrary);
    }
    return source;
  };
  threads = format == "text" && SeveralThreads(*open());
  const std::shared_ptr<LineSource> source = open();
  return [name, source, &warnings](const EachEvent& each) {
    std::string warning;
    OpenCalls calls;
    ReadEachEvent(name, *source, warning,
                  [&](Event& event) { each(event, calls.Add(event)); });
    if (!warning.empty()) {
      warnings.push_back(warning);
    }
    for (const std::string& line : calls.Contradictions(name)) {
      warnings.push_back(line);
    }
  };
}

// The record in the file at `path` (`name` in messages), each event handed
// as it is read to the renderer of `format`, writing to `to` (standard
// output if empty).
int RenderFile(const std::string& format, const std::string& path,
               const std::string& name, RenderSettings settings,
               const std::string& to) {
  std::vector<std::string> warnings;
  const EventReader read =
      OpenRecord(format, path, name, settings.threads, warnings);
  const int status = WriteOut(to, [&](std::ostream& out) {
    // Made at the first event: what is no record writes nothing before its
    // message.
    std::unique_ptr<RecordRenderer> renderer;
    const auto made = [&]() -> RecordRenderer& {
      if (!renderer) {
        renderer = MakeRecordRenderer(format, settings, out);
      }
      return *renderer;
    };
    read([&](Event& event, const Event* call) { made().Add(event, call); });
    for (const std::string& warning : warnings) {
      made().Warn(warning);
    }
    made().Finish();
  });
  for (const std::string& warning : warnings) {
    std::cerr << "vekpm: " << warning << '\n';
  }
  return status;
}

// The record at `path`, or standard input for "-": the one reader of
// records. Standard input is copied to a temporary file first, since a
// record is read twice (the threads it names, then its events) and a
// binary one from any place.
int RenderRecord(const std::string& format, const std::string& path,
                 const RenderSettings& settings, const std::string& to) {
  if (path != "-") {
    return RenderFile(format, path, path, settings, to);
  }
  const std::string name = "(standard input)";
  const OwnFolder folder;
  std::string reason = "no temporary folder";
  std::string readFrom;
  const std::unique_ptr<std::FILE, Closer> kept(
      folder.path.empty()
          ? nullptr
          : CopyStandardInput(folder.File("input.record"), readFrom, reason));
  if (!kept) {
    throw RecordError(name + (reason.compare(0, 6, "larger") == 0
                                  ? ": not a record (" + reason + ")"
                                  : ": cannot read (" + reason + ")"),
                      kExitLibrary);
  }
  return RenderFile(format, readFrom, name, settings, to);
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
  const OwnFolder folder;
  const std::string recorded = folder.File("timeline.vektrace");
  if (recorded.empty()) {
    return Fail("the timeline is not drawn: no temporary folder", kExitUsage);
  }
  const int played = RecordScript(path, options.lib, recorded);
  if (played != kExitOk) {
    return played;
  }
  RenderSettings settings;
  settings.name = path;
  settings.axis = options.axis == Axis::kAuto ? Axis::kCalls : options.axis;
  return RenderRecord("svg", recorded, settings, options.out);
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
    // A file that starts with a JSON object, or is no text at all (a
    // device, a binary file, one that cannot be read), is read as a record,
    // which the reader then refuses with its reason; other text is a
    // script.
    const std::string head = FileHead(path, 4096);
    return head.empty() || HoldsBinary(head.data(), head.size()) ||
                   LooksLikeRecord(head)
               ? RenderRecord("svg", path, settings, options.out)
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
