// SPDX-License-Identifier: Apache-2.0
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "layer.h"

#if defined(_WIN32)
#include <process.h>

#include "windows_api.h"
#else
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/auxv.h>
#endif

namespace vek_trace {

namespace {

// Turns the process's environment into a Settings, and names the record's file and the process
// itself. ReadSettings is the way in; in secure-execution mode it returns before the first
// variable is read. It puts the process id into the record's path but leaves each "%n" there, for
// RecordName to fill in by load. An unset variable and an empty one count as the same, so both
// lead to the default.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Whether the process runs in secure-execution mode.
bool SecureExecution() {
#if defined(__linux__)
  return getauxval(AT_SECURE) != 0;
#else
  return false;
#endif
}

// `pattern` with every "%" `letter` replaced by `text` (never within a
// text it put in); `found` tells whether there was one.
std::string Replaced(std::string pattern, char letter, const std::string& text,
                     bool* found = nullptr) {
  const char mark[] = {'%', letter, '\0'};
  for (std::size_t at = pattern.find(mark); at != std::string::npos;
       at = pattern.find(mark, at + text.size())) {
    // The search resumes after the inserted text, so a text that itself holds the mark is not
    // expanded again and the loop ends.
    pattern.replace(at, 2, text);
    if (found != nullptr) {
      *found = true;
    }
  }
  return pattern;
}

// A size in bytes, with a K, M or G suffix for KiB, MiB or GiB. False for
// anything else, or 0.
bool ParseSize(const std::string& text, std::uint64_t& bytes) {
  std::uint64_t value = 0;
  const char* const end = text.data() + text.size();
  auto [next, error] = std::from_chars(text.data(), end, value);
  unsigned shift = 0;
  // A single character left after the digits is a unit: "64M" gives 64 and a shift of 20, so
  // 67108864 bytes. An unknown unit gives 64, which is refused below.
  if (error == std::errc() && next + 1 == end) {
    const char unit = *next++;
    shift = unit == 'K' || unit == 'k'   ? 10
            : unit == 'M' || unit == 'm' ? 20
            : unit == 'G' || unit == 'g' ? 30
                                         : 64;
  }
  // The test for 64 must stand before the shift, which would otherwise be wider than the type
  // allows. The four extra bits keep an accepted size below 2^60, so the final shift cannot
  // overflow. `bytes` is untouched on failure.
  if (error != std::errc() || next != end || shift == 64 || value == 0 ||
      value > (~std::uint64_t{0} >> (shift + 4))) {
    return false;
  }
  bytes = value << shift;
  return true;
}

}  // namespace

long ProcessId() {
#if defined(_WIN32)
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(getpid());
#endif
}

Settings ReadSettings(const std::string& layerPath,
                      const std::string& moduleFile) {
  Settings settings;
  const std::size_t folder = layerPath.find_last_of("/\\");
  const std::string beside =
      (folder == std::string::npos ? std::string()
                                   : layerPath.substr(0, folder + 1)) +
      moduleFile;
  if (SecureExecution()) {
    // recordPath stays empty, which means no record.
    settings.modulePath = beside;
    return settings;
  }
  const std::string module = Variable("VEK_TRACE_MODULE");
  settings.modulePath =
      vek_loader::ModuleLibrary::AbsolutePath(module.empty() ? beside : module);
  const std::string record = Variable("VEK_TRACE_FILE");
  settings.recordPath =
      Replaced(record.empty() ? "vekpm-trace-%p.vektrace" : record, 'p',
               std::to_string(ProcessId()));
  const std::string limit = Variable("VEK_TRACE_LIMIT");
  // A size that does not parse leaves the record unbounded and says why, rather than stopping the
  // layer.
  if (!limit.empty() && !ParseSize(limit, settings.limit)) {
    settings.limit = 0;
    settings.limitProblem = "VEK_TRACE_LIMIT=" + limit +
                            " is not a size such as 64M; the record is "
                            "not bounded";
  }
  return settings;
}

std::string RecordName(const std::string& pattern, unsigned load) {
  const std::string number = std::to_string(load);
  bool numbered = false;
  std::string name = Replaced(pattern, 'n', number, &numbered);
  if (numbered || load == 0) {
    return name;
  }
  const std::size_t folder = name.find_last_of("/\\");
  const std::size_t base = folder == std::string::npos ? 0 : folder + 1;
  const std::size_t dot = name.find_last_of('.');
  // A dot in a folder's name or at the start of the file's name begins no extension. For load 2,
  // "out/a.vektrace" becomes "out/a.2.vektrace" and "run.d/trace" becomes "run.d/trace.2".
  const std::size_t at =
      dot != std::string::npos && dot > base ? dot : name.size();
  return name.insert(at, "." + number);
}

void ProcessToken(std::uint32_t (&token)[4]) {
  // Zeroed first, so a system call that fails below leaves the zeros that mean no token.
  token[0] = token[1] = token[2] = token[3] = 0;
#if defined(_WIN32)
  // The process id and the process's creation time: a later process with
  // the same id was created later.
  FILETIME created{};
  FILETIME unused[3];
  if (GetProcessTimes(GetCurrentProcess(), &created, &unused[0], &unused[1],
                      &unused[2]) != 0) {
    token[0] = static_cast<std::uint32_t>(GetCurrentProcessId());
    token[1] = created.dwLowDateTime;
    token[2] = created.dwHighDateTime;
    token[3] = 1;
  }
#elif defined(__linux__)
  // The 16 random bytes the kernel gives each program it starts.
  const auto* random =
      reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM));
  if (random != nullptr) {
    std::memcpy(token, random, sizeof token);
  }
#endif
}

}  // namespace vek_trace
