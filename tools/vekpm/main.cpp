// vekpm: loads a built power manager module by path, the way a host does,
// and describes its descriptor table or plays a scenario on it.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "vek/session_service.h"
#include "vekpm/library.h"
#include "vekpm/record_commands.h"
#include "vekpm/scenario.h"
#include "vekpm/table.h"

#ifndef VEKPM_VENDOR_CODE
#error "VEKPM_VENDOR_CODE is the vendor code the module is built with"
#endif
#ifndef VEKPM_VERSION
#error "VEKPM_VERSION is the project version"
#endif

namespace vekpm {
namespace {

const char kUsage[] =
    "usage: vekpm describe LIB [--vendor-code N]\n"
    "       vekpm run LIB [SCRIPT|-]\n"
    "       vekpm show RECORD | vekpm script RECORD\n"
    "       vekpm timeline RECORD|SCRIPT --out FILE.svg [--lib LIB]\n"
    "       vekpm --help | --version\n";

void PrintHelp() {
  std::cout
      << kUsage
      << "\n"
         "Loads the power manager module LIB by path, finds its descriptor "
         "table,\nexported as "
      << Library::TableSymbolName()
      << ", and reaches the module only\nthrough the table and the views it "
         "hands out.\n"
         "\n"
         "  describe  prints every field of the table next to the value it "
         "must\n"
         "            hold, with a verdict per field. --vendor-code sets the\n"
         "            expected vendorCode (default "
      << Hex(VEKPM_VENDOR_CODE, 8)
      << ", this build's).\n"
         "  run       plays SCRIPT (a file, or - for standard input) as "
         "clients,\n"
         "            providers and the system side, tracing every call and "
         "every\n"
         "            callback. Without SCRIPT it plays the typical request.\n"
         "  show      prints a trace layer's RECORD as a trace, then the state "
         "it\n"
         "            leaves.\n"
         "  script    turns RECORD into a scenario that replays its calls in\n"
         "            order, with an expect line for every result.\n"
         "  timeline  draws each device's effective state over time as SVG; "
         "a\n"
         "            SCRIPT is played on LIB through the trace layer first.\n"
         "\n"
      << ScenarioSummary()
      << "\n"
         "Exit status: 0 success; 1 a table field or an expectation does not "
         "hold;\n"
         "2 bad command line or script; 3 the library is missing, unreadable, "
         "not\n"
         "loadable or has no descriptor table.\n";
}

int UsageError(const std::string& message) {
  std::cerr << "vekpm: " << message << '\n' << kUsage;
  return kExitUsage;
}

// The loaded library and its table, or a one-line error on stderr.
struct Loaded {
  std::unique_ptr<Library> library;
  const unsigned char* table = nullptr;
};

bool LoadModule(const std::string& path, Loaded& loaded) {
  std::error_code error;
  const std::filesystem::file_status status =
      std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) {
    std::cerr << "vekpm: " << path << ": no such file\n";
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    std::cerr << "vekpm: " << path << ": not a regular file\n";
    return false;
  }
  if (!std::ifstream(path, std::ios::binary)) {
    std::cerr << "vekpm: " << path << ": cannot be read\n";
    return false;
  }
  std::string reason;
  loaded.library = Library::Load(path, reason);
  if (!loaded.library) {
    std::cerr << "vekpm: " << path << ": not a loadable library (" << reason
              << ")\n";
    return false;
  }
  loaded.table = static_cast<const unsigned char*>(loaded.library->FindTable());
  if (loaded.table == nullptr) {
    std::cerr << "vekpm: " << path << ": no descriptor table (the library "
              << "exports no " << Library::TableSymbolName() << ")\n";
    return false;
  }
  return true;
}

bool ParseVendorCode(const std::string& text, std::uint32_t& value) {
  if (text.empty()) {
    return false;
  }
  std::size_t used = 0;
  try {
    const unsigned long long parsed = std::stoull(text, &used, 0);
    if (used != text.size() || parsed > 0xFFFFFFFFull || text[0] == '-') {
      return false;
    }
    value = static_cast<std::uint32_t>(parsed);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int Describe(const std::string& path, std::uint32_t vendorCode) {
  Loaded loaded;
  if (!LoadModule(path, loaded)) {
    return kExitLibrary;
  }
  unsigned char bytes[kTableSize];
  std::memcpy(bytes, loaded.table, kTableSize);
  TableFacts facts;
  facts.vendorCode = vendorCode;
  VEKSessionService::MakeInstanceFunction entry = nullptr;
  std::memcpy(&entry,
              bytes + offsetof(VEKSessionService::DLLExportTable, makeInstance),
              sizeof entry);
  facts.makeInstanceInLibrary =
      entry != nullptr &&
      Library::SameImage(reinterpret_cast<const void*>(
                             reinterpret_cast<std::uintptr_t>(entry)),
                         loaded.table);
  std::vector<FieldCheck> checks = CheckTable(bytes, facts);
  if (Library::HasOrdinals()) {
    const void* atOrdinal = loaded.library->FindOrdinal(1);
    checks.push_back(
        {0, "export ordinal 1",
         atOrdinal == nullptr ? "none"
         : atOrdinal == loaded.table
             ? "the table"
             : Hex(reinterpret_cast<std::uintptr_t>(atOrdinal), 16),
         "the table", atOrdinal == loaded.table});
  }

  std::size_t holdsWidth = 5;
  std::size_t mustWidth = 9;
  std::size_t fieldWidth = 5;
  for (const FieldCheck& check : checks) {
    holdsWidth = std::max(holdsWidth, check.holds.size());
    mustWidth = std::max(mustWidth, check.mustHold.size());
    fieldWidth = std::max(fieldWidth, check.field.size());
  }
  std::cout << "vekpm: " << path << ": " << Library::TableSymbolName() << ", "
            << kTableSize << " bytes\n";
  std::cout << std::left << "offset  "
            << std::setw(static_cast<int>(fieldWidth)) << "field"
            << "  " << std::setw(static_cast<int>(holdsWidth)) << "holds"
            << "  " << std::setw(static_cast<int>(mustWidth)) << "must hold"
            << "  verdict\n";
  int mismatches = 0;
  for (const FieldCheck& check : checks) {
    const bool isExport = check.field == "export ordinal 1";
    std::cout << std::left << std::setw(8)
              << (isExport ? std::string("-") : Hex(check.offset, 3))
              << std::setw(static_cast<int>(fieldWidth)) << check.field << "  "
              << std::setw(static_cast<int>(holdsWidth)) << check.holds << "  "
              << std::setw(static_cast<int>(mustWidth)) << check.mustHold
              << "  " << (check.ok ? "ok" : "MISMATCH") << '\n';
    mismatches += check.ok ? 0 : 1;
  }
  if (mismatches == 0) {
    std::cout << "vekpm: every field holds its value\n";
    return kExitOk;
  }
  std::cout << "vekpm: " << mismatches
            << (mismatches == 1 ? " field does" : " fields do")
            << " not hold its value\n";
  return kExitCheckFailed;
}

int Run(const std::string& path, const std::string* scriptPath) {
  std::string name = DefaultScenarioName();
  std::string text = DefaultScenarioText();
  if (scriptPath != nullptr) {
    std::ostringstream contents;
    if (*scriptPath == "-") {
      name = "(standard input)";
      contents << std::cin.rdbuf();
    } else {
      name = *scriptPath;
      std::ifstream file(*scriptPath, std::ios::binary);
      if (!file) {
        std::cerr << "vekpm: " << *scriptPath << ": cannot read the script ("
                  << std::strerror(errno) << ")\n";
        return kExitUsage;
      }
      contents << file.rdbuf();
    }
    text = contents.str();
  }
  Script script;
  try {
    script = ParseScript(name, text);
  } catch (const ScriptError& error) {
    std::cerr << "vekpm: " << name << ":" << error.line() << ": "
              << error.what() << '\n';
    return kExitUsage;
  }

  Loaded loaded;
  if (!LoadModule(path, loaded)) {
    return kExitLibrary;
  }
  VEKSessionService::MakeInstanceFunction entry = nullptr;
  std::memcpy(
      &entry,
      loaded.table + offsetof(VEKSessionService::DLLExportTable, makeInstance),
      sizeof entry);
  if (entry == nullptr) {
    std::cerr << "vekpm: " << path
              << ": the descriptor table has no creation entry\n";
    return kExitLibrary;
  }
  std::cout << "vekpm: playing " << name << " on " << path << '\n';
  return RunScript(script, entry, std::cout, std::cerr);
}

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    return UsageError("missing command");
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    PrintHelp();
    return kExitOk;
  }
  if (args[0] == "--version") {
    std::cout << "vekpm " << VEKPM_VERSION << '\n';
    return kExitOk;
  }
  if (args[0] == "describe") {
    std::uint32_t vendorCode = VEKPM_VENDOR_CODE;
    std::vector<std::string> positional;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--vendor-code") {
        if (i + 1 == args.size() || !ParseVendorCode(args[i + 1], vendorCode)) {
          return UsageError("--vendor-code needs an unsigned 32-bit number");
        }
        ++i;
      } else if (args[i].size() > 1 && args[i][0] == '-') {
        return UsageError("unknown option '" + args[i] + "'");
      } else {
        positional.push_back(args[i]);
      }
    }
    if (positional.size() != 1) {
      return UsageError("describe needs exactly one LIB");
    }
    return Describe(positional[0], vendorCode);
  }
  if (args[0] == "run") {
    if (args.size() < 2 || args.size() > 3) {
      return UsageError("run needs LIB and at most one SCRIPT");
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i].size() > 1 && args[i][0] == '-') {
        return UsageError("unknown option '" + args[i] + "'");
      }
    }
    return Run(args[1], args.size() == 3 ? &args[2] : nullptr);
  }
  if (IsRecordCommand(args[0])) {
    return RecordCommand(args);
  }
  return UsageError("unknown command '" + args[0] + "'");
}

}  // namespace
}  // namespace vekpm

int main(int argc, char** argv) {
  try {
    return vekpm::Main(argc, argv);
  } catch (const std::exception& failure) {
    std::cerr << "vekpm: " << failure.what() << '\n';
    return vekpm::kExitUsage;
  }
}
