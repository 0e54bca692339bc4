// SPDX-License-Identifier: Apache-2.0
// A child process per platform: fork on POSIX systems, CreateProcess of
// vekpm itself on Windows. The parent reads the child's output as lines
// until it ends, and kills it once its time is up.
#include "vekpm/process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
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

// Splits what arrives into lines.
class LineSplitter {
 public:
  explicit LineSplitter(const LineHandler& handler) : onLine(handler) {}

  // `pending` outlives the call, so a line cut between two reads is put together again: "ab\nc"
  // followed by "d\n" gives "ab" and then "cd". An empty line is handed on too, and a carriage
  // return stays in the text.
  void Add(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == '\n') {
        onLine(pending);
        pending.clear();
      } else {
        pending += data[i];
      }
    }
  }

  // Call once after the last Add: it hands on a final line that has no newline, such as what a
  // crashing child left half written. Output that ended in a newline yields no extra empty line.
  void Finish() {
    if (!pending.empty()) {
      onLine(pending);
      pending.clear();
    }
  }

 private:
  // A reference, so the handler must outlive the splitter.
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
    // With 2.5 s left the waits are at most 1000, 1000 and about 500 ms. A time already past gives
    // 0, since a negative number would make poll wait for ever.
    return left < 0 ? 0 : left > 1000 ? 1000 : static_cast<int>(left);
  }

 private:
  bool limited;
  Clock::time_point at;
};

std::string TimeoutText(double seconds) {
  char text[32];
  // %g drops trailing zeros: 10.0 reads "10" and 2.5 reads "2.5".
  std::snprintf(text, sizeof text, "%g", seconds);
  return std::string("was stopped after ") + text + " s (--timeout)";
}

}  // namespace

#if defined(_WIN32)

void SetEnvironment(const char* name, const std::string& value) {
  _putenv_s(name, value.c_str());
}

// In text mode the C runtime would turn CR LF into LF and take a Ctrl-Z as the end of input.
void StandardInputAsBytes() { _setmode(_fileno(stdin), _O_BINARY); }

bool StandardInputIsOpen() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  return input != nullptr && input != INVALID_HANDLE_VALUE;
}

std::string ChildProgram() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A length of MAX_PATH means the path was cut off, so it is answered with an empty string, like
  // a failure.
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
    // Backslashes are special only before a quote, so they are counted until the next character
    // decides. One backslash before a quote becomes three and the quote, which reads back as one
    // of each; before any other character the run is copied unchanged.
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

// Reads the child's lines until it ends, or until `deadline`, when it is
// ended; returns whether the deadline came first.
bool ReadUntilEnd(HANDLE pipe, HANDLE process, const Deadline& deadline,
                  LineSplitter& lines) {
  for (;;) {
    DWORD available = 0;
    // Peeking does not block, whereas ReadFile on an empty pipe would and the deadline could not
    // be checked. It fails once the write ends are closed and what they wrote has been read.
    const bool open =
        PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) != 0;
    if (open && available != 0) {
      char buffer[4096];
      DWORD got = 0;
      if (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got != 0) {
        lines.Add(buffer, got);
        continue;
      }
    }
    // Both are needed: the process may have ended with output still in the pipe, or have closed
    // its output and still be running.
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

ChildEnd RunChild(const std::function<int()>&, const std::string& program,
                  const std::vector<std::string>& args,
                  const std::string& input, double timeoutSeconds,
                  const LineHandler& onLine) {
  ChildEnd end;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr,
         inWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0) ||
      !CreatePipe(&inRead, &inWrite, &inherit, 0)) {
    end.how = "could not start (no pipe)";
    return end;
  }
  // Both pipes were created inheritable, but the parent's ends must stay out of the child. If it
  // held a copy of `inWrite`, its own standard input would never come to an end.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  std::string command = Quoted(program);
  for (const std::string& arg : args) {
    command += " " + Quoted(arg);
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = outWrite;
  PROCESS_INFORMATION child{};
  const BOOL started =
      CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child);
  // The child has its own copies now. While the parent kept `outWrite` open, peeking would go on
  // succeeding after the child ended.
  CloseHandle(outWrite);
  CloseHandle(inRead);
  if (!started) {
    CloseHandle(outRead);
    CloseHandle(inWrite);
    end.how = "could not start (" + program + " does not run)";
    return end;
  }
  DWORD written = 0;
  WriteFile(inWrite, input.data(), static_cast<DWORD>(input.size()), &written,
            nullptr);
  // Closing the write end is what the child sees as end of input.
  CloseHandle(inWrite);
  LineSplitter lines(onLine);
  const bool timedOut =
      ReadUntilEnd(outRead, child.hProcess, Deadline(timeoutSeconds), lines);
  lines.Finish();
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  CloseHandle(outRead);
  // Checked before the code, because TerminateProcess gave the child exit code 1, which would pass
  // for an ordinary exit.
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

#else

void SetEnvironment(const char* name, const std::string& value) {
  setenv(name, value.c_str(), 1);
}

// F_GETFD only asks for the descriptor's flags, so no input is consumed; it fails when descriptor
// 0 is closed.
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

// Runs in the child: its output goes to the pipe, and it never returns.
[[noreturn]] void BeChild(int pipe, const std::function<int()>& body) {
  // The child shares the parent's standard input after fork; reading from it would take input away
  // from the parent.
  const int null = open("/dev/null", O_RDONLY);
  if (null >= 0) {
    dup2(null, 0);
  }
  dup2(pipe, 1);
  dup2(pipe, 2);
  int status = 2;
  try {
    status = body();
  } catch (...) {
    status = 2;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // _exit skips the exit handlers and static destructors copied from the parent, and flushes
  // nothing, hence the flushes before it.
  _exit(status);
}

// Reads the child's lines until it ends, or until `deadline`; returns
// whether the deadline came first. `status` is its wait status.
bool ReadUntilEnd(int fd, pid_t child, const Deadline& deadline,
                  LineSplitter& lines, int& status) {
  for (bool open = true;;) {
    if (!open) {
      // End of output is not yet the end of the child, so from then on it is polled without
      // blocking. Success here also reaps it and fills `status`; after a timeout the caller has to
      // do that.
      if (waitpid(child, &status, WNOHANG) == child) {
        return false;
      }
      if (deadline.Passed()) {
        return true;
      }
      usleep(2000);
      continue;
    }
    pollfd poller{fd, POLLIN, 0};
    const int ready = poll(&poller, 1, deadline.PollMilliseconds());
    if (ready == 0) {
      if (deadline.Passed()) {
        return true;
      }
      continue;
    }
    if (ready < 0) {
      // An interrupted poll is tried again; any other error gives up reading and goes on to wait
      // for the child.
      open = errno == EINTR;
      continue;
    }
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      lines.Add(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      open = false;
    }
  }
}

}  // namespace

ChildEnd RunChild(const std::function<int()>& body, const std::string&,
                  const std::vector<std::string>&, const std::string&,
                  double timeoutSeconds, const LineHandler& onLine) {
  ChildEnd end;
  int fds[2];
  if (pipe(fds) != 0) {
    end.how = std::string("could not start (") + std::strerror(errno) + ")";
    return end;
  }
  // Nothing buffered here may be written twice, by both processes.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    BeChild(fds[1], body);
  }
  // Without this the parent would itself hold a write end, and read would never report the end of
  // output.
  close(fds[1]);
  if (child < 0) {
    close(fds[0]);
    end.how = std::string("could not start (") + std::strerror(errno) + ")";
    return end;
  }
  LineSplitter lines(onLine);
  int status = 0;
  const bool timedOut =
      ReadUntilEnd(fds[0], child, Deadline(timeoutSeconds), lines, status);
  if (timedOut) {
    kill(child, SIGKILL);
    // SIGKILL cannot be caught, so this wait is short; it keeps the child from staying a zombie.
    waitpid(child, &status, 0);
  }
  close(fds[0]);
  lines.Finish();
  // Comes first, since `status` would otherwise be told as "ended by SIGKILL", the parent's own
  // doing.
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

#endif

}  // namespace vekpm
