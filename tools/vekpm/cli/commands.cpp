// SPDX-License-Identifier: Apache-2.0
// describe and run: the library file read and its table checked, the
// script read and parsed; run then plays it in a child (play/child.cpp).
#include "vekpm/cli/commands.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vekpm/cli/commands_internal.h"
#include "vekpm/event.h"
#include "vekpm/image/image.h"
#include "vekpm/image/table.h"
#include "vekpm/play/process.h"
#include "vekpm/record/source.h"
#include "vekpm/render/render.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {

namespace {

// Library files larger than this are refused unread: a module is a few
// hundred kilobytes, and the reader holds the whole file.
constexpr std::uintmax_t kLargestLibrary = std::uintmax_t{512} << 20;

#if defined(_WIN32)
constexpr const char* kNativeFormat = "PE";
constexpr const char* kOtherPlatform =
    "an ELF library, which only vekpm on Linux runs";
#else
constexpr const char* kNativeFormat = "ELF";
constexpr const char* kOtherPlatform =
    "a PE DLL, which only vekpm.exe on Windows runs";
#endif

// The offset of a check of what is no table field.
constexpr std::size_t kBesideTable = ~std::size_t{0};

std::vector<FieldCheck> CheckFields(const ImageTable& table,
                                    std::uint32_t vendorCode) {
  TableFacts facts;
  facts.vendorCode = vendorCode;
  facts.makeInstanceNull = table.makeInstanceNull;
  facts.makeInstanceWhere =
      OffsetText(table.makeInstance, table.makeInstanceSection);
  if (!table.makeInstanceSymbol.empty()) {
    facts.makeInstanceWhere += " (" + table.makeInstanceSymbol + ")";
  }
  // What the file says beside the table's bytes comes first and last.
  std::vector<FieldCheck> checks = {
      {kBesideTable, "file", table.file, "a 64-bit shared library", true},
      // A slot no relocation fills holds its address as linked, which no
      // loader moves to where the library is loaded.
      {kBesideTable, "relocation", table.relocation,
       "one that stores makeInstance's address",
       table.makeInstanceNull || table.relocation != "none"}};
  for (FieldCheck& check : CheckTable(table.bytes.data(), facts)) {
    checks.push_back(std::move(check));
  }
  if (table.hasOrdinals) {
    checks.push_back({kBesideTable, "export ordinal 1",
                      table.ordinalOneIsTable ? "the table" : "another export",
                      "the table", table.ordinalOneIsTable});
  }
  return checks;
}

// Emits one field event per check; returns how many do not hold.
int EmitFields(const std::vector<FieldCheck>& checks, EventStream& events) {
  int mismatches = 0;
  for (const FieldCheck& check : checks) {
    Event field;
    field.kind = EventKind::kField;
    field.offset = check.offset == kBesideTable
                       ? -1
                       : static_cast<std::int64_t>(check.offset);
    field.name = check.field;
    field.value = check.holds;
    field.expected = check.mustHold;
    field.verdict = check.ok ? "ok" : "MISMATCH";
    events.Emit(std::move(field));
    mismatches += check.ok ? 0 : 1;
  }
  return mismatches;
}

// The script (standard input `in` for "-", the built-in scenario for none),
// read and parsed into `play`. False with a one-line reason.
bool LoadScript(const std::string* path, std::istream& in, Play& play,
                std::string& error) {
  std::string& text = play.scriptText;
  std::string reason;
  std::error_code failure;
  if (path == nullptr) {
    text = DefaultScenarioText();
  } else if (*path == "-" && !StandardInputIsOpen()) {
    error = "(standard input): cannot read the script (it is closed)";
  } else if (*path == "-") {
    std::ostringstream contents;
    contents << in.rdbuf();
    text = contents.str();
    error = in.bad() ? "(standard input): cannot read the script" : "";
  } else if (std::filesystem::is_directory(*path, failure)) {
    error = *path + ": cannot read the script (a directory)";
  } else if (!ReadWholeFile(*path, kMaxRecordBytes, text, reason)) {
    // A file that fails while it is read (/proc/self/mem) is an error,
    // not an empty script.
    error = *path + ": cannot read the script (" + reason + ")";
  }
  try {
    play.script = error.empty() ? ParseScript(play.scriptName, text) : Script{};
  } catch (const ScriptError& wrong) {
    error = play.scriptName + ":" + std::to_string(wrong.line()) + ": " +
            wrong.what();
  }
  return error.empty();
}

// Everything run checks before anything of the library runs. Returns
// kExitOk, or the exit status of the error it reported.
int Prepare(const CommandOptions& options, Output& output, std::ostream& err,
            Play& play) {
  const std::string& path = play.path;
  std::string error;
  if (!ReadTable(path, play.table, error)) {
    return output.Error(err, error, kExitLibrary);
  }
  if (play.table.format != kNativeFormat) {
    return output.Error(err, path + ": " + kOtherPlatform, kExitLibrary);
  }
  if (play.table.makeInstanceNull) {
    return output.Error(err,
                        path + ": the descriptor table has no creation entry",
                        kExitLibrary);
  }
  const std::vector<FieldCheck> checks =
      CheckFields(play.table, options.vendorCode);
  const auto wrong = std::find_if(checks.begin(), checks.end(),
                                  [](const FieldCheck& c) { return !c.ok; });
  if (options.force || wrong == checks.end()) {
    return kExitOk;
  }
  // JSON readers get the table as describe gives it; the text trace keeps
  // to the one line.
  if (options.json) {
    EmitFields(checks, output.Events());
  }
  return output.Error(
      err,
      path + ": the descriptor table does not hold: " + wrong->field +
          " holds " + wrong->holds + ", must hold " + wrong->mustHold +
          " (--force plays it all the same)",
      kExitCheckFailed);
}

}  // namespace

Output::Output(const CommandOptions& options, std::ostream& out)
    : renderer(options.json ? MakeJsonRenderer(out, options.quiet)
                            : MakeTextRenderer(out, options.quiet)),
      events({renderer.get()}),
      version(options.version) {}

void Output::Start(const char* command, const std::string& library,
                   const std::string& script, const ImageTable* table) {
  Event start;
  start.kind = EventKind::kStart;
  start.tool = "vekpm";
  start.version = version;
  start.command = command;
  start.library = library;
  start.script = script;
  start.format = table != nullptr ? table->format : "";
  start.text = table != nullptr ? table->symbol : "";
  events.Emit(std::move(start));
}

int Output::Error(std::ostream& err, const std::string& message,
                  int exitStatus) {
  const std::string line = Printable(message, std::string::npos);
  // The trace first ends a call line a crash left open, so that the
  // message stands on its own line.
  Event error;
  error.kind = EventKind::kError;
  error.message = line;
  events.Emit(std::move(error));
  err << "vekpm: " << line << '\n';
  return Summary("error", exitStatus);
}

int Output::Summary(const std::string& outcome, int exitStatus) {
  Event summary;
  summary.kind = EventKind::kSummary;
  summary.outcome = outcome;
  summary.exitStatus = exitStatus;
  events.Emit(std::move(summary));
  return exitStatus;
}

bool ReadTable(const std::string& path, ImageTable& table, std::string& error,
               bool strict) {
  // Read with a bound, since a special file may claim no size and never
  // end.
  std::error_code failure;
  const std::filesystem::file_status status =
      std::filesystem::status(path, failure);
  std::string text;
  std::string reason = failure ? failure.message() : "";
  ImageError problem;
  if (failure == std::errc::no_such_file_or_directory ||
      (!failure && !std::filesystem::exists(status))) {
    error = path + ": no such file";
  } else if (!failure && !std::filesystem::is_regular_file(status)) {
    error = path + ": not a regular file";
  } else if (failure || !ReadWholeFile(path, kLargestLibrary, text, reason)) {
    error = path + ": cannot be read (" + reason + ")";
  } else if (ReadImage({text.begin(), text.end()}, table, problem, strict)) {
    return true;
  } else if (problem.kind == ImageError::Kind::kNotALibrary) {
    error = path + ": not a loadable library (" + problem.message + ")";
  } else if (problem.kind == ImageError::Kind::kNoTable) {
    error = path + ": no descriptor table (" + problem.message + ")";
  } else {
    error = path + ": " + problem.message;
  }
  return false;
}

int Describe(const std::string& path, const CommandOptions& options,
             std::ostream& out, std::ostream& err) {
  Output output(options, out);
  ImageTable table;
  std::string error;
  const bool read = ReadTable(path, table, error, options.strict);
  output.Start("describe", path, "", read ? &table : nullptr);
  if (!read) {
    return output.Error(err, error, kExitLibrary);
  }
  const int mismatches =
      EmitFields(CheckFields(table, options.vendorCode), output.Events());
  return mismatches == 0 ? output.Summary("described", kExitOk)
                         : output.Summary("failed", kExitCheckFailed);
}

int Run(const std::string& path, const std::string* scriptPath,
        const CommandOptions& options, std::istream& in, std::ostream& out,
        std::ostream& err) {
  Output output(options, out);
  Play play;
  play.path = path;
  play.scriptName = scriptPath == nullptr ? DefaultScenarioName()
                    : *scriptPath == "-"  ? "(standard input)"
                                          : *scriptPath;
  // A JSON stream always starts with its start event; the text trace names
  // the run only once it plays, so that an error stays one line.
  if (options.json) {
    output.Start("run", path, play.scriptName, nullptr);
  }
  std::string error;
  if (!LoadScript(scriptPath, in, play, error)) {
    return output.Error(err, error, kExitUsage);
  }
  // The table must hold before anything of the library runs.
  const int prepared = Prepare(options, output, err, play);
  if (prepared != kExitOk) {
    return prepared;
  }
  if (!options.json) {
    output.Start("run", path, play.scriptName, nullptr);
  }
  return PlayInChild(play, options, output, err);
}

int RunChildCommand(const std::vector<std::string>& args, std::istream& in,
                    std::ostream& err) {
  if (args.size() != 3) {
    err << "vekpm: " << kChildCommand << " takes LIB and the script's name\n";
    return kExitUsage;
  }
  Play play;
  play.path = args[1];
  play.scriptName = args[2];
  // The script's text comes on standard input.
  const std::string standardInput = "-";
  std::string error;
  const int status = !ReadTable(play.path, play.table, error) ? kExitLibrary
                     : !LoadScript(&standardInput, in, play, error) ? kExitUsage
                                                                    : kExitOk;
  if (status != kExitOk) {
    err << "vekpm: " << error << '\n';
    return status;
  }
  // The events go to the channel the parent gave the child.
  return PlayHere(play, ChildChannel(), err);
}

int Version(const std::string* lib, const std::string& version,
            std::ostream& out, std::ostream& err) {
  ImageTable table;
  std::string error;
  if (lib != nullptr && !ReadTable(*lib, table, error)) {
    err << "vekpm: " << error << '\n';
    return kExitLibrary;
  }
  out << "vekpm " << version << '\n';
  if (lib == nullptr) {
    return kExitOk;
  }
  for (const FieldCheck& check : CheckTable(table.bytes.data(), {})) {
    if (check.field == "friendlyName") {
      out << std::filesystem::path(*lib).filename().string()
          << ": friendlyName " << check.holds << '\n';
    }
  }
  return kExitOk;
}

}  // namespace vekpm
