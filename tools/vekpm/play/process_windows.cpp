// SPDX-License-Identifier: Apache-2.0
// A child process on Windows: vekpm itself started again with
// CreateProcess, its channel its standard output until it takes it over,
// its output its standard error. The parent reads both until the child
// ends, passing what it reads on, and ends the child once its time is up.
#include "vekpm/play/process.h"

#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstring>
#include <map>

#include "windows_api.h"

namespace vekpm {

void StandardInputAsBytes() { _setmode(_fileno(stdin), _O_BINARY); }

bool StandardInputIsOpen() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  return input != nullptr && input != INVALID_HANDLE_VALUE;
}

std::string ChildProgram() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return length == 0 || length == MAX_PATH ? std::string()
                                           : std::string(path, length);
}

namespace {

// One argument quoted as the C runtime splits a command line.
std::string Quoted(const std::string& arg) {
  std::string text = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    text += c;
  }
  text.append(2 * backslashes, '\\');
  return text + "\"";
}

std::string ExitText(DWORD code) {
  struct Known {
    DWORD code;
    const char* name;
  } const kKnown[] = {
      {0xC0000005, "access violation"},
      {0xC000001D, "illegal instruction"},
      {0xC0000096, "privileged instruction"},
      {0xC0000094, "division by zero"},
      {0xC00000FD, "stack overflow"},
      {0xC0000374, "heap corruption"},
      {0xC0000409, "stack buffer overrun"},
      {0x80000003, "breakpoint"},
      {0x80000004, "single step"},
      {0xC0000135, "a DLL not found"},
      {0xC0000142, "a DLL failed to start"},
  };
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  for (const Known& known : kKnown) {
    if (known.code == code) {
      return std::string(known.name) + " (" + hex + ")";
    }
  }
  return std::string("status ") + hex;
}

// The child's environment: this process's with `set` put over it, by
// names that differ in case or not at all, in the sorted order Windows
// keeps.
std::string EnvironmentBlock(
    const std::vector<std::pair<std::string, std::string>>& set) {
  struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const {
      return _stricmp(a.c_str(), b.c_str()) < 0;
    }
  };
  std::map<std::string, std::string, NoCase> variables;
  char* const strings = GetEnvironmentStringsA();
  for (const char* at = strings; at != nullptr && *at != '\0';
       at += std::strlen(at) + 1) {
    // A name may start with '=' (the current folder of a drive, "=C:").
    const char* equals = std::strchr(at + 1, '=');
    if (equals != nullptr) {
      variables[std::string(at, equals)] = equals + 1;
    }
  }
  FreeEnvironmentStringsA(strings);
  for (const auto& variable : set) {
    variables.erase(variable.first);
    variables.emplace(variable.first, variable.second);
  }
  std::string block;
  for (const auto& variable : variables) {
    block += variable.first + "=" + variable.second + '\0';
  }
  return block + '\0';
}

// Reads the child's channel and output until it ends, or until `seconds`
// (0: no limit) have passed, when it is ended; returns whether they did.
bool ReadUntilEnd(HANDLE channel, HANDLE output, HANDLE process, double seconds,
                  const ChildBytes& onChannel, const ChildBytes& onOutput) {
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds));
  for (;;) {
    bool open = false;
    bool read = false;
    for (const HANDLE pipe : {channel, output}) {
      DWORD available = 0;
      if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) == 0) {
        continue;  // closed and empty
      }
      open = true;
      char buffer[4096];
      DWORD got = 0;
      if (available == 0 ||
          !ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) {
        continue;
      }
      read = true;
      (pipe == channel ? onChannel : onOutput)(buffer, got);
    }
    if (!open && WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
      return false;
    }
    if (seconds > 0 && std::chrono::steady_clock::now() >= deadline) {
      TerminateProcess(process, 1);
      return true;
    }
    if (!read) {
      Sleep(2);
    }
  }
}

}  // namespace

ChildEnd RunChild(const ChildSpec& child, const ChildBytes& onChannel,
                  const ChildBytes& onOutput) {
  ChildEnd end;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE channelRead = nullptr, channelWrite = nullptr, outRead = nullptr,
         outWrite = nullptr, inRead = nullptr, inWrite = nullptr;
  if (!CreatePipe(&channelRead, &channelWrite, &inherit, 0) ||
      !CreatePipe(&outRead, &outWrite, &inherit, 0) ||
      !CreatePipe(&inRead, &inWrite, &inherit, 0)) {
    end.how = "could not start (no pipe)";
    return end;
  }
  SetHandleInformation(channelRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  std::string command = Quoted(child.program);
  for (const std::string& arg : child.args) {
    command += " " + Quoted(arg);
  }
  std::string environment =
      child.environment.empty() ? "" : EnvironmentBlock(child.environment);
  // The channel is the child's standard output until it takes it
  // (ChildChannel); its standard error is its output.
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = channelWrite;
  startup.hStdError = outWrite;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessA(
      child.program.c_str(), &command[0], nullptr, nullptr, TRUE,
      CREATE_NO_WINDOW, environment.empty() ? nullptr : &environment[0],
      nullptr, &startup, &process);
  CloseHandle(channelWrite);
  CloseHandle(outWrite);
  CloseHandle(inRead);
  if (started) {
    DWORD written = 0;
    WriteFile(inWrite, child.input.data(),
              static_cast<DWORD>(child.input.size()), &written, nullptr);
  }
  CloseHandle(inWrite);
  const bool timedOut =
      started && ReadUntilEnd(channelRead, outRead, process.hProcess,
                              child.timeoutSeconds, onChannel, onOutput);
  CloseHandle(channelRead);
  CloseHandle(outRead);
  if (!started) {
    end.how = "could not start (" + child.program + " does not run)";
    return end;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  if (timedOut) {
    end.how = child::TimeoutText(child.timeoutSeconds);
  } else if (code <= 255) {
    end.exited = true;
    end.status = static_cast<int>(code);
  } else {
    end.how = "ended by " + ExitText(code);
  }
  return end;
}

std::ostream& ChildChannel() {
  static std::FILE* const channel = [] {
    std::fflush(stdout);
    const int fd = _dup(_fileno(stdout));
    _setmode(fd, _O_BINARY);
    // What the module writes to standard output goes to standard error.
    _dup2(_fileno(stderr), _fileno(stdout));
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    return _fdopen(fd, "wb");
  }();
  static child::FileBuffer buffer(channel);
  static std::ostream stream(&buffer);
  return stream;
}

}  // namespace vekpm

#endif
