// SPDX-License-Identifier: Apache-2.0
// A child process per platform: fork on POSIX systems, CreateProcess of
// vekpm itself on Windows. The parent reads the child's output as lines
// until it ends, and kills it once its time is up.
#include "vekpm/play/process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "windows_api.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace vekpm {

namespace {

using Clock = std::chrono::steady_clock;

// Where the bytes read from a child go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Add(const char* data, std::size_t size) = 0;
  virtual void Finish() {}
};

// The channel's bytes, as they come.
class Bytes final : public ByteSink {
 public:
  explicit Bytes(const BytesHandler& handler) : onBytes(handler) {}
  void Add(const char* data, std::size_t size) override { onBytes(data, size); }

 private:
  const BytesHandler& onBytes;
};

// Splits what arrives into lines.
class LineSplitter final : public ByteSink {
 public:
  explicit LineSplitter(const LineHandler& handler) : onLine(handler) {}

  void Add(const char* data, std::size_t size) override {
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == '\n') {
        onLine(pending);
        pending.clear();
      } else {
        pending += data[i];
      }
    }
  }

  void Finish() override {
    if (!pending.empty()) {
      onLine(pending);
      pending.clear();
    }
  }

 private:
  const LineHandler& onLine;
  std::string pending;
};

// When a child's time is up; never for 0 seconds.
class Deadline {
 public:
  explicit Deadline(double seconds)
      : limited(seconds > 0),
        at(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds))) {}

  bool Passed() const { return limited && Clock::now() >= at; }

  // What poll waits at most: -1 for ever, else the time left, in slices.
  int PollMilliseconds() const {
    if (!limited) {
      return -1;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now())
            .count();
    return left < 0 ? 0 : left > 1000 ? 1000 : static_cast<int>(left);
  }

 private:
  bool limited;
  Clock::time_point at;
};

// A stream over a C file, for a channel opened on a descriptor or handle.
class FileBuffer final : public std::streambuf {
 public:
  explicit FileBuffer(std::FILE* stream) : file(stream) {}

 protected:
  int overflow(int c) override {
    return c == traits_type::eof() ? 0 : std::fputc(c, file);
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    return static_cast<std::streamsize>(
        std::fwrite(data, 1, static_cast<std::size_t>(size), file));
  }
  int sync() override { return std::fflush(file); }

 private:
  std::FILE* file;
};

std::string TimeoutText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return std::string("was stopped after ") + text + " s (--timeout)";
}

}  // namespace

#if defined(_WIN32)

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

#else

void SetEnvironment(const char* name, const std::string& value) {
  setenv(name, value.c_str(), 1);
}

void UnsetEnvironment(const char* name) { unsetenv(name); }

bool StandardInputIsOpen() { return fcntl(0, F_GETFD) != -1; }

void StandardInputAsBytes() {}

std::string ChildProgram() { return ""; }

namespace {

std::string SignalText(int number) {
  struct Known {
    int number;
    const char* name;
  } const kKnown[] = {
      {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
      {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"},
      {SIGKILL, "SIGKILL"}, {SIGTERM, "SIGTERM"}, {SIGSYS, "SIGSYS"},
      {SIGPIPE, "SIGPIPE"},
  };
  for (const Known& known : kKnown) {
    if (known.number == number) {
      return known.name;
    }
  }
  return "signal " + std::to_string(number);
}

// Runs in the child: its channel is a pipe of its own, its standard output
// and error the other; it never returns.
[[noreturn]] void BeChild(int channel, int output, const ChildBody& body) {
  const int null = open("/dev/null", O_RDONLY);
  if (null >= 0) {
    dup2(null, 0);
  }
  dup2(output, 1);
  dup2(output, 2);
  int status = 2;
  std::FILE* file = fdopen(channel, "w");
  if (file != nullptr) {
    FileBuffer buffer(file);
    std::ostream stream(&buffer);
    try {
      status = body(stream);
    } catch (...) {
      status = 2;
    }
    stream.flush();
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}

// Reads the child's channel and output until both close and it ends, or
// until `deadline`; returns whether the deadline came first. `status` is
// its wait status.
bool ReadUntilEnd(const int (&fds)[2], pid_t child, const Deadline& deadline,
                  ByteSink* const (&lines)[2], int& status) {
  bool open[2] = {true, true};
  for (;;) {
    if (!open[0] && !open[1]) {
      if (waitpid(child, &status, WNOHANG) == child) {
        return false;
      }
      if (deadline.Passed()) {
        return true;
      }
      usleep(2000);
      continue;
    }
    pollfd pollers[2] = {{open[0] ? fds[0] : -1, POLLIN, 0},
                         {open[1] ? fds[1] : -1, POLLIN, 0}};
    const int ready = poll(pollers, 2, deadline.PollMilliseconds());
    if (ready == 0) {
      if (deadline.Passed()) {
        return true;
      }
      continue;
    }
    if (ready < 0) {
      if (errno != EINTR) {
        open[0] = open[1] = false;
      }
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || pollers[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t got = read(fds[i], buffer, sizeof buffer);
      if (got > 0) {
        lines[i]->Add(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open[i] = false;
      }
    }
  }
}

}  // namespace

ChildEnd RunChild(const ChildBody& body, const std::string&,
                  const std::vector<std::string>&, const std::string&,
                  double timeoutSeconds, const BytesHandler& onChannel,
                  const LineHandler& onOutput) {
  ChildEnd end;
  int channel[2];
  int output[2];
  if (pipe(channel) != 0) {
    end.how = std::string("could not start (") + std::strerror(errno) + ")";
    return end;
  }
  if (pipe(output) != 0) {
    end.how = std::string("could not start (") + std::strerror(errno) + ")";
    close(channel[0]);
    close(channel[1]);
    return end;
  }
  // Nothing buffered here may be written twice, by both processes.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    close(output[0]);
    BeChild(channel[1], output[1], body);
  }
  close(channel[1]);
  close(output[1]);
  if (child < 0) {
    close(channel[0]);
    close(output[0]);
    end.how = std::string("could not start (") + std::strerror(errno) + ")";
    return end;
  }
  Bytes channelLines(onChannel);
  LineSplitter outputLines(onOutput);
  const int fds[2] = {channel[0], output[0]};
  ByteSink* const lines[2] = {&channelLines, &outputLines};
  int status = 0;
  const bool timedOut =
      ReadUntilEnd(fds, child, Deadline(timeoutSeconds), lines, status);
  if (timedOut) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  close(channel[0]);
  close(output[0]);
  channelLines.Finish();
  outputLines.Finish();
  if (timedOut) {
    end.how = TimeoutText(timeoutSeconds);
  } else if (WIFEXITED(status)) {
    end.exited = true;
    end.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.how = "ended by " + SignalText(WTERMSIG(status));
  } else {
    end.how = "ended in an unknown way";
  }
  return end;
}

std::ostream& ChildChannel() { return std::cout; }

#endif

}  // namespace vekpm
