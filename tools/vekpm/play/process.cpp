// SPDX-License-Identifier: Apache-2.0
// A child process on POSIX systems: a fork, with its channel and its output
// on pipes of their own. The parent reads both until the child ends, and
// kills it once its time is up.
#include "vekpm/play/process.h"

#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "vekpm/play/process_parts.h"

namespace vekpm {

using namespace child;  // NOLINT: the parts both platforms share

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

}  // namespace vekpm

#endif
