// SPDX-License-Identifier: Apache-2.0
// The text trace. A call at the host's level starts a line (printed at once,
// so a call that never returns still shows); the callbacks it causes follow
// indented under it, and its result closes it. A callback's own line is
// held back until its result or a call it makes, so that one line can say
// what it was told and what it answered.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "vekpm/event.h"
#include "vekpm/image/table.h"
#include "vekpm/render/render.h"

namespace vekpm {

namespace {

// The line number a line of the trace starts with; blank for events that
// belong to no script line (records written by another program).
std::string Prefix(const std::optional<int>& line) {
  const std::string number = line ? std::to_string(*line) : "";
  return std::string(4 - std::min<std::size_t>(number.size(), 4), ' ') +
         number + "  ";
}

// Nesting is shown by indentation up to kMaxIndentDepth, and beyond it by
// the depth as a number, so that a line's length does not grow with it.
constexpr int kMaxIndentDepth = 32;

std::string Indent(int depth) {
  const int shown = std::min(depth, kMaxIndentDepth);
  std::string indent(10 + 2 * static_cast<std::size_t>(shown / 2), ' ');
  if (depth > kMaxIndentDepth) {
    indent += "[depth " + std::to_string(depth) + "] ";
  }
  return indent;
}

class TextRenderer final : public EventSink {
 public:
  TextRenderer(std::ostream& stream, bool quietOutput, bool threadTags)
      : out(stream), quiet(quietOutput), threads(threadTags) {}

  bool Good() const override { return !out.fail(); }

  void Emit(const Event& event) override {
    switch (event.kind) {
      case EventKind::kStart:
        Start(event);
        break;
      case EventKind::kCall:
      case EventKind::kCallback:
        Open(event);
        break;
      case EventKind::kResult:
        Close(event);
        break;
      case EventKind::kEnd:
        Print(" end  " + event.view + "." + OperationName(event.operation) +
              "() -> " +
              (event.threw ? ThrownText(*event.threw) : ReferencesText(event)));
        break;
      case EventKind::kNote:
        Print(Prefix(event.line) + "== " + event.text);
        break;
      case EventKind::kProvider:
        Print(Prefix(event.line) + "provider " + event.provider + ": " +
              SettingsText(event.settings));
        break;
      case EventKind::kExpect:
        if (!quiet || !event.held) {
          Line(Prefix(event.line) + event.text +
               (event.held ? ": ok" : ": FAILED"));
        }
        break;
      case EventKind::kField:
        fields.push_back(event);
        break;
      case EventKind::kSummary:
        Summary(event);
        break;
      case EventKind::kLost:
        Print(Prefix(event.line) + "!! " + LostText(event.lostCount));
        break;
      case EventKind::kError:
        // The command says it on standard error, one line: a call line left
        // open by a crash ends first.
        EndOpenLine();
        out << std::flush;
        break;
      default:
        break;
    }
  }

 private:
  struct Frame {
    Event event;
    std::string head;
    // The head is printed and its line not yet ended.
    bool lineOpen = false;
    bool headPrinted = false;
    // A call made inside this frame left by an exception.
    bool childThrew = false;
  };

  void Start(const Event& event) {
    if (event.command == "describe") {
      header = "vekpm: " + event.library + " (" + event.format +
               "): " + event.text + ", " + std::to_string(kTableSize) +
               " bytes";
    } else if (!quiet) {
      // A record written by the trace layer names no script.
      Line(event.script.empty()
               ? "vekpm: record by " + event.library
               : "vekpm: playing " + event.script + " on " + event.library);
    }
  }

  void Print(const std::string& text) {
    if (!quiet) {
      Line(text);
    }
  }

  void Line(const std::string& text) {
    EndOpenLine();
    out << text << '\n' << std::flush;
  }

  void EndOpenLine() {
    if (openLine) {
      out << '\n';
      stacks[*openLine].back().lineOpen = false;
      openLine.reset();
    }
  }

  static int ThreadOf(const Event& event) { return event.thread.value_or(0); }

  void Open(const Event& event) {
    Frame frame;
    frame.event = event;
    frame.head = CallText(event);
    std::vector<Frame>& frames = stacks[ThreadOf(event)];
    if (quiet) {
      frames.push_back(frame);
      return;
    }
    if (!frames.empty() && event.depth > 0) {
      Frame& parent = frames.back();
      EndOpenLine();
      if (event.kind == EventKind::kCall && !parent.headPrinted) {
        // A call a callback makes: on the callback's line.
        out << Nested(parent.event) << parent.head << " calls " << frame.head
            << '\n';
        parent.headPrinted = true;
        frame.headPrinted = true;
      } else if (event.kind == EventKind::kCall) {
        out << Nested(event) << frame.head << '\n';
        frame.headPrinted = true;
      } else {
        FlushPendingHead(parent);
      }
    } else {
      // A call at the host's level, also while another thread's is open.
      EndOpenLine();
      out << Prefix(event.line) << ThreadTag(event) << frame.head;
      frame.lineOpen = true;
      frame.headPrinted = true;
      openLine = ThreadOf(event);
    }
    out << std::flush;
    frames.push_back(frame);
  }

  std::string ThreadTag(const Event& event) const {
    return threads && event.thread ? "[" + std::to_string(*event.thread) + "] "
                                   : std::string();
  }

  // The start of a nested line: its indentation, and in a record of
  // several threads, its thread.
  std::string Nested(const Event& event) const {
    return Indent(event.depth) + ThreadTag(event);
  }

  // A held-back callback line whose callback is now interrupted by another.
  void FlushPendingHead(Frame& parent) {
    if (parent.event.kind == EventKind::kCallback && !parent.headPrinted) {
      out << Nested(parent.event) << parent.head << '\n';
      parent.headPrinted = true;
    }
  }

  void Close(const Event& result) {
    // Normally the innermost frame of its thread; a stream that lost a
    // result still closes the right one.
    std::vector<Frame>& frames = stacks[ThreadOf(result)];
    auto open = frames.end();
    while (open != frames.begin() &&
           (open - 1)->event.seq != result.of.value_or(-1)) {
      --open;
    }
    if (open == frames.begin()) {
      return;
    }
    if (open != frames.end()) {
      EndOpenLine();  // the frames after it are left unended
    }
    const Frame frame = *(open - 1);
    if (frame.lineOpen) {
      openLine.reset();
    }
    frames.erase(open - 1, frames.end());
    if (!frames.empty() && result.threw) {
      frames.back().childThrew = true;
    }
    if (quiet) {
      return;
    }
    if (frame.event.kind == EventKind::kCallback) {
      std::string tail;
      if (result.threw) {
        if (frame.childThrew && frame.headPrinted) {
          return;  // it passed on what the call it made threw
        }
        tail = " throws " + result.threw->kind;
      } else if (frame.headPrinted) {
        return;
      } else if (result.operation == Operation::kQueryState) {
        tail = " writes " + std::to_string(result.state.value_or(0)) +
               ", returns " + StatusText(result.status.value_or(0));
      }
      EndOpenLine();
      out << Nested(frame.event) << frame.head << tail << '\n' << std::flush;
      return;
    }
    if (frame.event.depth > 0) {
      EndOpenLine();
      out << Nested(frame.event) << "-> " << ResultText(result) << '\n'
          << std::flush;
      return;
    }
    if (frame.lineOpen) {
      out << " -> " << ResultText(result) << '\n' << std::flush;
      return;
    }
    // Under its callbacks, or after another thread's call began.
    EndOpenLine();
    out << "        " << ThreadTag(frame.event) << "-> " << ResultText(result)
        << '\n'
        << std::flush;
  }

  void Summary(const Event& event) {
    // A call a crashed child never returned from still has its line open.
    EndOpenLine();
    out << std::flush;
    if (event.outcome == "described" || !fields.empty()) {
      Table();
      return;
    }
    if (event.outcome == "played") {
      Line("vekpm: " + event.script + ": played to the end, " +
           std::to_string(event.expectations) +
           (event.expectations == 1 ? " expectation" : " expectations") +
           " held");
    }
  }

  // describe's table: a row a field, in columns as wide as their texts.
  void Table() {
    std::size_t widths[] = {5, 5, 9};  // field, holds, must hold
    int mismatches = 0;
    for (const Event& field : fields) {
      widths[0] = std::max(widths[0], field.name.size());
      widths[1] = std::max(widths[1], field.value.size());
      widths[2] = std::max(widths[2], field.expected.size());
      mismatches += field.verdict == "ok" ? 0 : 1;
    }
    const auto row = [&](const std::string& offset, const std::string& name,
                         const std::string& value, const std::string& expected,
                         const std::string& verdict) {
      out << std::left << std::setw(8) << offset
          << std::setw(static_cast<int>(widths[0])) << name << "  "
          << std::setw(static_cast<int>(widths[1])) << value << "  "
          << std::setw(static_cast<int>(widths[2])) << expected << "  "
          << verdict << '\n';
    };
    // Quiet and nothing to show: the summary alone, no empty table.
    if (!quiet || mismatches != 0) {
      out << header << '\n';
      row("offset", "field", "holds", "must hold", "verdict");
    }
    for (const Event& field : fields) {
      if (!quiet || field.verdict != "ok") {
        row(field.offset < 0 ? "-" : Hex(field.offset, 3), field.name,
            field.value, field.expected, field.verdict);
      }
    }
    out << (mismatches == 0
                ? std::string("vekpm: every field holds its value")
                : "vekpm: " + std::to_string(mismatches) +
                      (mismatches == 1 ? " field does" : " fields do") +
                      " not hold its value")
        << '\n'
        << std::flush;
    fields.clear();
  }

  std::ostream& out;
  const bool quiet;
  // Calls at the host's level name their thread (a record of several).
  const bool threads;
  // The open calls and callbacks of each thread, the innermost last.
  std::map<int, std::vector<Frame>> stacks;
  // The thread whose innermost frame's line is printed and not yet ended.
  std::optional<int> openLine;
  std::vector<Event> fields;
  std::string header;
};

}  // namespace

std::unique_ptr<EventSink> MakeTextRenderer(std::ostream& out, bool quiet,
                                            bool threads) {
  return std::make_unique<TextRenderer>(out, quiet, threads);
}

}  // namespace vekpm
