// SPDX-License-Identifier: Apache-2.0
// A child process on Windows: vekpm itself started again with
// CreateProcess, its channel its standard output until it takes it over,
// its output its standard error. The parent reads both until the child
// ends, and ends it once its time is up.
#include "vekpm/play/process.h"

#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "vekpm/play/process_parts.h"
#include "windows_api.h"

namespace vekpm {

using namespace child;  // NOLINT: the parts both platforms share

void SetEnvironment(const char* name, const std::string& value) {
  _putenv_s(name, value.c_str());
}

void UnsetEnvironment(const char* name) { _putenv_s(name, ""); }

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

// Reads what is waiting in `pipe` into `lines`; false once it is closed
// and empty.
bool Drain(HANDLE pipe, ByteSink& lines, bool& read) {
  DWORD available = 0;
  if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) == 0) {
    return false;
  }
  if (available != 0) {
    char buffer[4096];
    DWORD got = 0;
    if (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got != 0) {
      lines.Add(buffer, got);
      read = true;
    }
  }
  return true;
}

// Reads the child's channel and output until it ends, or until `deadline`,
// when it is ended; returns whether the deadline came first.
bool ReadUntilEnd(HANDLE channel, HANDLE output, HANDLE process,
                  const Deadline& deadline, ByteSink& channelLines,
                  ByteSink& outputLines) {
  for (;;) {
    bool read = false;
    const bool open =
        Drain(channel, channelLines, read) | Drain(output, outputLines, read);
    if (read) {
      continue;
    }
    if (!open && WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
      return false;
    }
    if (deadline.Passed()) {
      TerminateProcess(process, 1);
      return true;
    }
    Sleep(2);
  }
}

}  // namespace

ChildEnd RunChild(const ChildBody&, const std::string& program,
                  const std::vector<std::string>& args,
                  const std::string& input, double timeoutSeconds,
                  const BytesHandler& onChannel, const LineHandler& onOutput) {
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
  std::string command = Quoted(program);
  for (const std::string& arg : args) {
    command += " " + Quoted(arg);
  }
  // The channel is the child's standard output until it takes it
  // (ChildChannel); its standard error is its output.
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = channelWrite;
  startup.hStdError = outWrite;
  PROCESS_INFORMATION child{};
  const BOOL started =
      CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child);
  CloseHandle(channelWrite);
  CloseHandle(outWrite);
  CloseHandle(inRead);
  if (!started) {
    CloseHandle(channelRead);
    CloseHandle(outRead);
    CloseHandle(inWrite);
    end.how = "could not start (" + program + " does not run)";
    return end;
  }
  DWORD written = 0;
  WriteFile(inWrite, input.data(), static_cast<DWORD>(input.size()), &written,
            nullptr);
  CloseHandle(inWrite);
  Bytes channelLines(onChannel);
  LineSplitter outputLines(onOutput);
  const bool timedOut =
      ReadUntilEnd(channelRead, outRead, child.hProcess,
                   Deadline(timeoutSeconds), channelLines, outputLines);
  channelLines.Finish();
  outputLines.Finish();
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  CloseHandle(channelRead);
  CloseHandle(outRead);
  if (timedOut) {
    end.how = TimeoutText(timeoutSeconds);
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
  static FileBuffer buffer(channel);
  static std::ostream stream(&buffer);
  return stream;
}

}  // namespace vekpm

#endif
