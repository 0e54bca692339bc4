// SPDX-License-Identifier: Apache-2.0
#include "vekpm/commands.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "vek/session_service.h"
#include "vekpm/event.h"
#include "vekpm/image.h"
#include "vekpm/library.h"
#include "vekpm/record_source.h"
#include "vekpm/render.h"
#include "vekpm/scenario.h"
#include "vekpm/table.h"

namespace vekpm {

namespace {

// Library files larger than this are refused unread: a module is a few
// hundred kilobytes, and the reader holds the whole file.
constexpr std::uintmax_t kLargestLibrary = std::uintmax_t{512} << 20;

// The events of one command, rendered as the options say.
class Output {
 public:
  Output(const CommandOptions& options, std::ostream& out)
      : renderer(options.json ? MakeJsonRenderer(out, options.quiet)
                              : MakeTextRenderer(out, options.quiet)),
        events({renderer.get()}) {}

  EventStream& Events() { return events; }

  void Start(const CommandOptions& options, const char* command,
             const std::string& library, const std::string& script,
             const std::string& format, const std::string& symbol) {
    Event start;
    start.kind = EventKind::kStart;
    start.tool = "vekpm";
    start.version = options.version;
    start.op = command;
    start.library = library;
    start.script = script;
    start.format = format;
    start.text = symbol;
    events.Emit(std::move(start));
  }

  // One line on standard error, and the same as an error event.
  int Error(std::ostream& err, const std::string& message, int exitStatus) {
    const std::string line = Printable(message, std::string::npos);
    err << "vekpm: " << line << '\n';
    Event error;
    error.kind = EventKind::kError;
    error.message = line;
    events.Emit(std::move(error));
    return Summary("error", exitStatus);
  }

  int Summary(const std::string& outcome, int exitStatus,
              const std::string& script = "") {
    Event summary;
    summary.kind = EventKind::kSummary;
    summary.outcome = outcome;
    summary.exitStatus = exitStatus;
    summary.script = script;
    events.Emit(std::move(summary));
    return exitStatus;
  }

 private:
  std::unique_ptr<EventSink> renderer;
  EventStream events;
};

// The library's bytes, or a one-line reason.
bool ReadLibraryFile(const std::string& path, std::vector<unsigned char>& file,
                     std::string& error) {
  std::error_code failure;
  const std::filesystem::file_status status =
      std::filesystem::status(path, failure);
  if (!std::filesystem::exists(status)) {
    error = path + ": no such file";
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    error = path + ": not a regular file";
    return false;
  }
  const std::uintmax_t size = std::filesystem::file_size(path, failure);
  if (failure || size > kLargestLibrary) {
    error = path + ": " +
            (failure ? "cannot be read" : "too large for a module library");
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  file.assign(std::istreambuf_iterator<char>(in),
              std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = path + ": cannot be read";
    return false;
  }
  return true;
}

// The table read from the library file, or a one-line reason.
bool ReadTable(const std::string& path, ImageTable& table, std::string& error) {
  std::vector<unsigned char> file;
  if (!ReadLibraryFile(path, file, error)) {
    return false;
  }
  ImageError problem;
  if (ReadImage(file, table, problem)) {
    return true;
  }
  switch (problem.kind) {
    case ImageError::Kind::kNotALibrary:
      error = path + ": not a loadable library (" + problem.message + ")";
      break;
    case ImageError::Kind::kNoTable:
      error = path + ": no descriptor table (" + problem.message + ")";
      break;
    default:
      error = path + ": " + problem.message;
      break;
  }
  return false;
}

std::vector<FieldCheck> CheckFields(const ImageTable& table,
                                    std::uint32_t vendorCode) {
  TableFacts facts;
  facts.vendorCode = vendorCode;
  facts.makeInstanceNull = table.makeInstanceNull;
  facts.makeInstanceWhere =
      OffsetText(table.makeInstance, table.makeInstanceSection);
  std::vector<FieldCheck> checks = CheckTable(table.bytes.data(), facts);
  if (table.hasOrdinals) {
    checks.push_back({0, "export ordinal 1",
                      table.ordinalOneIsTable ? "the table" : "another export",
                      "the table", table.ordinalOneIsTable});
  }
  return checks;
}

bool ReadScript(const std::string* scriptPath, std::istream& in,
                std::string& name, std::string& text, std::string& error) {
  name = DefaultScenarioName();
  text = DefaultScenarioText();
  if (scriptPath == nullptr) {
    return true;
  }
  std::ostringstream contents;
  if (*scriptPath == "-") {
    name = "(standard input)";
    if (!Library::StandardInputIsOpen()) {
      error = "(standard input): cannot read the script (it is closed)";
      return false;
    }
    contents << in.rdbuf();
    if (in.bad()) {
      error = "(standard input): cannot read the script";
      return false;
    }
  } else {
    name = *scriptPath;
    std::error_code failure;
    if (std::filesystem::is_directory(*scriptPath, failure)) {
      error = *scriptPath + ": cannot read the script (a directory)";
      return false;
    }
    // A file that fails while it is read (/proc/self/mem) is an error,
    // not an empty script.
    std::string reason;
    if (!ReadWholeFile(*scriptPath, kMaxRecordBytes, text, reason)) {
      error = *scriptPath + ": cannot read the script (" + reason + ")";
      return false;
    }
    return true;
  }
  text = contents.str();
  return true;
}

}  // namespace

int Describe(const std::string& path, const CommandOptions& options,
             std::ostream& out, std::ostream& err) {
  Output output(options, out);
  ImageTable table;
  std::string error;
  if (!ReadTable(path, table, error)) {
    output.Start(options, "describe", path, "", "", "");
    return output.Error(err, error, kExitLibrary);
  }
  output.Start(options, "describe", path, "", table.format, table.symbol);
  int mismatches = 0;
  for (const FieldCheck& check : CheckFields(table, options.vendorCode)) {
    Event field;
    field.kind = EventKind::kField;
    const bool isExport = check.field == "export ordinal 1";
    field.offset = isExport ? -1 : static_cast<std::int64_t>(check.offset);
    field.name = check.field;
    field.value = check.holds;
    field.expected = check.mustHold;
    field.verdict = check.ok ? "ok" : "MISMATCH";
    output.Events().Emit(std::move(field));
    mismatches += check.ok ? 0 : 1;
  }
  return mismatches == 0 ? output.Summary("described", kExitOk)
                         : output.Summary("failed", kExitCheckFailed);
}

int Run(const std::string& path, const std::string* scriptPath,
        const CommandOptions& options, std::istream& in, std::ostream& out,
        std::ostream& err) {
  Output output(options, out);
  std::string name;
  std::string text;
  std::string error;
  if (!ReadScript(scriptPath, in, name, text, error)) {
    return output.Error(err, error, kExitUsage);
  }
  Script script;
  try {
    script = ParseScript(name, text);
  } catch (const ScriptError& failure) {
    return output.Error(
        err,
        name + ":" + std::to_string(failure.line()) + ": " + failure.what(),
        kExitUsage);
  }

  // The table must hold before anything of the library runs.
  ImageTable table;
  if (!ReadTable(path, table, error)) {
    return output.Error(err, error, kExitLibrary);
  }
  if (table.makeInstanceNull) {
    return output.Error(err,
                        path + ": the descriptor table has no creation entry",
                        kExitLibrary);
  }
  if (!options.force) {
    for (const FieldCheck& check : CheckFields(table, options.vendorCode)) {
      if (!check.ok) {
        return output.Error(
            err,
            path + ": the descriptor table does not hold: " + check.field +
                " holds " + check.holds + ", must hold " + check.mustHold +
                " (--force plays it all the same)",
            kExitCheckFailed);
      }
    }
  }

  std::string reason;
  const std::unique_ptr<Library> library = Library::Load(path, reason);
  if (!library) {
    return output.Error(err, path + ": not a loadable library (" + reason + ")",
                        kExitLibrary);
  }
  const auto* loaded = static_cast<const unsigned char*>(library->FindTable());
  const auto* start =
      static_cast<const unsigned char*>(Library::ImageStart(loaded));
  if (loaded == nullptr || start == nullptr ||
      static_cast<std::uint64_t>(loaded - start) !=
          table.tableOffset - table.imageStart) {
    return output.Error(err,
                        path +
                            ": the loaded library's table is not the one "
                            "in its file",
                        kExitLibrary);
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
    return output.Error(
        err,
        path +
            ": the loaded table's makeInstance does not "
            "point where the file's relocation says (" +
            OffsetText(table.makeInstance, table.makeInstanceSection) + ")",
        kExitLibrary);
  }
  output.Start(options, "run", path, name, "", "");
  return RunScript(script, entry, output.Events(), err);
}

// Uses CheckTable only to decode the field, so empty facts will do and whether the checks hold is
// ignored. If no check is called "friendlyName", the result is still true and `name` keeps what
// the caller had in it.
bool ReadFriendlyName(const std::string& path, std::string& name,
                      std::string& error) {
  ImageTable table;
  if (!ReadTable(path, table, error)) {
    return false;
  }
  for (const FieldCheck& check : CheckTable(table.bytes.data(), {})) {
    if (check.field == "friendlyName") {
      name = check.holds;
    }
  }
  return true;
}

}  // namespace vekpm
