// SPDX-License-Identifier: Apache-2.0
// vekpm run's child process. The child loads the library and plays the
// script; each event crosses to the parent as a binary frame on their
// channel, and the parent renders it. Whatever the loader or the module
// does to the child (a signal, an exit of its own, a hang), the parent is
// left to say so in one line, after the events that arrived.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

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

// How many of the child's last lines of standard error a message quotes.
constexpr std::size_t kQuoted = 3;

// What the parent knows of the child from its lines.
class ChildReport {
 public:
  ChildReport(Output& output, std::ostream& err)
      : out(output),
        errors(err),
        frames([this](vekpm::Frame kind, const std::string& body) {
          Frame(kind, body);
        }) {}

  // Bytes of the child's channel.
  void Channel(const char* data, std::size_t size) { frames.Add(data, size); }

  // The child's exit status, or the one line that says how it ended.
  int End(const ChildEnd& end, const std::string& path) {
    // The lines the child wrote to its standard output or error.
    std::istringstream lines(end.output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (!line.empty()) {
        stray.push_back(line);
      }
    }
    if (!error.empty()) {
      WriteStray();
      return out.Error(errors, error, kExitLibrary);
    }
    if (end.exited && summarised && end.status >= 0 && end.status <= 3) {
      WriteStray();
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
    if (!stray.empty()) {
      // The child's last lines of standard error, each of them.
      std::string said;
      const std::size_t from =
          stray.size() > kQuoted ? stray.size() - kQuoted : 0;
      for (std::size_t i = from; i < stray.size(); ++i) {
        said += (i == from ? "" : " / ") + Printable(stray[i], 200);
      }
      message += " (" + said + ")";
    }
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
      stray.push_back("an event on the channel that could not be read");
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

  void WriteStray() {
    for (const std::string& line : stray) {
      errors << line << '\n';
    }
    stray.clear();
  }

  Output& out;
  std::ostream& errors;
  bool loaded = false;
  bool summarised = false;
  std::string error;
  std::string last;
  std::vector<std::string> stray;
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
    end.output = errors.str();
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
  return report.End(RunChild(child, onChannel), play.path);
}

}  // namespace vekpm
