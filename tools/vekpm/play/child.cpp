// SPDX-License-Identifier: Apache-2.0
// vekpm run's child process. The child loads the library and plays the
// script; each event crosses to the parent as a binary frame on their
// channel, and the parent renders it. Whatever the loader or the module
// does to the child (a signal, an exit of its own, a hang), the parent is
// left to say so in one line, after the events that arrived.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "module_library.h"
#include "vek/session_service.h"
#include "vekpm/cli/commands_internal.h"
#include "vekpm/event.h"
#include "vekpm/play/channel.h"
#include "vekpm/play/process.h"
#include "vekpm/render/render.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {

namespace {

// Writes each event to the parent as it happens, as a binary frame (the
// channel holds nothing else), so that a crash loses none that were played.
class ChannelSink final : public EventSink {
 public:
  explicit ChannelSink(std::ostream& stream) : out(stream) {}
  void Emit(const Event& event) override {
    out << EncodeFrame(Frame::kEvent, EncodeEvent(event)) << std::flush;
  }

 private:
  std::ostream& out;
};

int ChildError(std::ostream& channel, const std::string& message) {
  channel << EncodeFrame(Frame::kError, message) << std::flush;
  return kExitLibrary;
}

// How many of the child's last lines of standard error a message quotes,
// and the longest line kept whole: a longer one is passed on in pieces.
constexpr std::size_t kQuoted = 3;
constexpr std::size_t kLongest = 4096;

// The child's standard output and error as lines, passed on to `err` as
// they come. The last few are held back, so that a crash or hang quotes
// them in its one line instead; nothing more is kept.
class StrayLines {
 public:
  explicit StrayLines(std::ostream& err) : errors(err) {}

  void Add(const char* data, std::size_t size) {
    const char* const end = data + size;
    while (data != end) {
      const char* newline = std::find(data, end, '\n');
      const std::size_t room = kLongest - partial.size();
      if (static_cast<std::size_t>(newline - data) >= room) {
        newline = data + room;
      }
      partial.append(data, newline);
      data = newline == end || *newline != '\n' ? newline : newline + 1;
      if (newline != end) {
        EndLine();
      }
    }
  }

  // A line of the parent's own, among the child's.
  void Push(std::string line) {
    held.push_back(std::move(line));
    if (held.size() > kQuoted) {
      errors << held.front() << '\n';
      held.pop_front();
    }
  }

  // Ends the line being read: at a newline, at kLongest bytes, and when
  // the child ends. An empty line is none.
  void EndLine() {
    if (!partial.empty() && partial.back() == '\r') {
      partial.pop_back();
    }
    if (!partial.empty()) {
      Push(std::move(partial));
    }
    partial.clear();
  }

  // Passes on the lines held back.
  void Write() {
    for (const std::string& line : held) {
      errors << line << '\n';
    }
    held.clear();
  }

  // The lines held back, for a message: " (first / second)", or "".
  std::string Quoted() const {
    std::string said;
    for (const std::string& line : held) {
      said += (said.empty() ? " (" : " / ") + Printable(line, 200);
    }
    return said.empty() ? said : said + ")";
  }

 private:
  std::ostream& errors;
  std::string partial;
  std::deque<std::string> held;
};

// What the parent knows of the child from its lines.
class ChildReport {
 public:
  ChildReport(Output& output, std::ostream& err)
      : out(output),
        errors(err),
        stray(err),
        frames([this](vekpm::Frame kind, const std::string& body) {
          Frame(kind, body);
        }) {}

  // Bytes of the child's channel, and of its standard output and error.
  void Channel(const char* data, std::size_t size) { frames.Add(data, size); }
  void Written(const char* data, std::size_t size) { stray.Add(data, size); }

  // The child's exit status, or the one line that says how it ended.
  int End(const ChildEnd& end, const std::string& path) {
    stray.EndLine();
    if (!error.empty()) {
      stray.Write();
      return out.Error(errors, error, kExitLibrary);
    }
    if (end.exited && summarised && end.status >= 0 && end.status <= 3) {
      stray.Write();
      return end.status;
    }
    std::string how = end.exited
                          ? "exited with status " + std::to_string(end.status)
                          : end.how;
    std::string message = path + ": the process playing it " + how +
                          (loaded ? " during the scenario" : " while loading");
    if (loaded) {
      message += ", after " + (last.empty() ? "no event" : last);
    }
    if (frames.Cut()) {
      message += ", inside an event it did not finish";
    }
    message += stray.Quoted();
    return out.Error(errors, message, loaded ? kExitCheckFailed : kExitLibrary);
  }

 private:
  void Frame(vekpm::Frame kind, const std::string& body) {
    Event event;
    if (kind == Frame::kLoaded) {
      loaded = true;
    } else if (kind == Frame::kError) {
      error = body;
    } else if (!DecodeEvent(body, event)) {
      stray.Push("an event on the channel that could not be read");
    } else {
      Forward(std::move(event));
    }
  }

  void Forward(Event event) {
    summarised = summarised || event.kind == EventKind::kSummary;
    last =
        std::string(KindName(event.kind)) +
        (event.operation == Operation::kNone
             ? ""
             : " " + (event.view.empty() ? std::string() : event.view + ".") +
                   OperationName(event.operation)) +
        (event.line ? " (line " + std::to_string(*event.line) + ")" : "");
    // The parent numbers the events again (its start event came first), so
    // the references between them follow.
    const std::int64_t childSeq = event.seq;
    for (std::optional<std::int64_t>* link : {&event.of, &event.parent}) {
      if (*link) {
        const auto found = seqs.find(**link);
        *link = found != seqs.end() ? found->second : -1;
      }
    }
    seqs[childSeq] = out.Events().Emit(std::move(event));
  }

  Output& out;
  std::ostream& errors;
  bool loaded = false;
  bool summarised = false;
  std::string error;
  std::string last;
  StrayLines stray;
  std::map<std::int64_t, std::int64_t> seqs;
  FrameReader frames;
};

}  // namespace

int PlayHere(const Play& play, std::ostream& channel, std::ostream& err) {
  const std::string& path = play.path;
  std::string reason;
  // The library stays loaded until the process ends: a manager it built may
  // still be referenced, and providers may still be attached.
  const std::unique_ptr<vek_loader::ModuleLibrary> library =
      vek_loader::ModuleLibrary::Load(path, reason);
  if (!library) {
    return ChildError(channel,
                      path + ": not a loadable library (" + reason + ")");
  }
  const ImageTable& table = play.table;
  const auto* loaded = reinterpret_cast<const unsigned char*>(library->Table());
  const auto* start = static_cast<const unsigned char*>(
      vek_loader::ModuleLibrary::ImageStart(loaded));
  if (loaded == nullptr || start == nullptr ||
      static_cast<std::uint64_t>(loaded - start) !=
          table.tableOffset - table.imageStart) {
    return ChildError(
        channel,
        path + ": the loaded library's table is not the one in its file");
  }
  VEKSessionService::MakeInstanceFunction entry = nullptr;
  std::memcpy(
      &entry,
      loaded + offsetof(VEKSessionService::DLLExportTable, makeInstance),
      sizeof entry);
  // Only the entry the file's relocation names is ever called: it lies in
  // the library's executable code.
  const auto address = reinterpret_cast<std::uintptr_t>(entry);
  if (address < reinterpret_cast<std::uintptr_t>(start) ||
      address - reinterpret_cast<std::uintptr_t>(start) !=
          table.makeInstance - table.imageStart) {
    return ChildError(
        channel, path +
                     ": the loaded table's makeInstance does not point where "
                     "the file's relocation says (" +
                     OffsetText(table.makeInstance, table.makeInstanceSection) +
                     ")");
  }
  channel << EncodeFrame(Frame::kLoaded, "") << std::flush;
  ChannelSink sink(channel);
  EventStream events({&sink});
  return RunScript(play.script, entry, events, err);
}

int PlayInChild(const Play& play, const CommandOptions& options, Output& output,
                std::ostream& err) {
  ChildReport report(output, err);
  const auto onChannel = [&report](const char* data, std::size_t size) {
    report.Channel(data, size);
  };
  const auto onOutput = [&report](const char* data, std::size_t size) {
    report.Written(data, size);
  };
#if defined(_WIN32)
  if (options.childProgram.empty()) {
    // No vekpm program to start (vekpm's own tests): played here.
    std::ostringstream channel;
    std::ostringstream errors;
    ChildEnd end;
    end.exited = true;
    end.status = PlayHere(play, channel, errors);
    const std::string frames = channel.str();
    onChannel(frames.data(), frames.size());
    const std::string written = errors.str();
    onOutput(written.data(), written.size());
    return report.End(end, play.path);
  }
#endif
  ChildSpec child;
  child.body = [&play](std::ostream& channel) {
    return PlayHere(play, channel, std::cerr);
  };
  child.program = options.childProgram;
  child.args = {kChildCommand, play.path, play.scriptName};
  child.input = play.scriptText;
  child.environment = options.childEnvironment;
  child.timeoutSeconds = options.timeoutSeconds;
  return report.End(RunChild(child, onChannel, onOutput), play.path);
}

}  // namespace vekpm
