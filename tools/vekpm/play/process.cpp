// SPDX-License-Identifier: Apache-2.0
// A child process on POSIX systems: a fork, with its channel and its output
// on pipes of their own. The parent reads both until the child ends, passing
// what it reads on, and kills the child once its time is up.
#include "vekpm/play/process.h"

#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace vekpm {

bool StandardInputIsOpen() { return fcntl(0, F_GETFD) != -1; }

void StandardInputAsBytes() {}

std::string ChildProgram() { return ""; }

std::ostream& ChildChannel() { return std::cout; }

namespace {

using Clock = std::chrono::steady_clock;

// "SIGSEGV", or the number of a signal without a name.
std::string SignalText(int number) {
  const char* name = sigabbrev_np(number);
  return name != nullptr ? std::string("SIG") + name
                         : "signal " + std::to_string(number);
}

// Runs in the child: its channel is a pipe of its own, its standard output
// and error the other; it never returns.
[[noreturn]] void BeChild(int channel, int output, const ChildSpec& child) {
  const int null = open("/dev/null", O_RDONLY);
  if (null >= 0) {
    dup2(null, 0);
  }
  dup2(output, 1);
  dup2(output, 2);
  for (const auto& variable : child.environment) {
    setenv(variable.first.c_str(), variable.second.c_str(), 1);
  }
  int status = 2;
  std::FILE* file = fdopen(channel, "w");
  if (file != nullptr) {
    child::FileBuffer buffer(file);
    std::ostream stream(&buffer);
    try {
      status = child.body(stream);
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
// until `seconds` (0: no limit) have passed; returns whether they did
// first. `status` is its wait status.
bool ReadUntilEnd(const int (&fds)[2], pid_t child, double seconds,
                  const ChildBytes& onChannel, const ChildBytes& onOutput,
                  int& status) {
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(seconds));
  // A closed pipe's descriptor is -1 here, which poll passes over.
  pollfd pollers[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  for (;;) {
    const bool open = pollers[0].fd >= 0 || pollers[1].fd >= 0;
    if (!open && waitpid(child, &status, WNOHANG) == child) {
      return false;
    }
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end -
                                                              Clock::now())
            .count();
    if (seconds > 0 && left <= 0) {
      return true;
    }
    // Woken at least each second to look at the time, and every few
    // milliseconds once the pipes closed before the child ended.
    const int ready =
        poll(pollers, 2,
             !open         ? 2
             : seconds > 0 ? static_cast<int>(std::clamp(left, 0LL, 1000LL))
                           : -1);
    if (ready < 0 && errno != EINTR) {
      pollers[0].fd = pollers[1].fd = -1;
    }
    for (pollfd& poller : pollers) {
      if (ready <= 0 || poller.fd < 0 || poller.revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t got = read(poller.fd, buffer, sizeof buffer);
      const auto size = static_cast<std::size_t>(got);
      if (got > 0) {
        (&poller == pollers ? onChannel : onOutput)(buffer, size);
      } else if (got == 0 || errno != EINTR) {
        poller.fd = -1;
      }
    }
  }
}

}  // namespace

ChildEnd RunChild(const ChildSpec& child, const ChildBytes& onChannel,
                  const ChildBytes& onOutput) {
  ChildEnd end;
  int fds[2][2] = {{-1, -1}, {-1, -1}};
  // Nothing buffered here may be written twice, by both processes.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t pid = pipe(fds[0]) == 0 && pipe(fds[1]) == 0 ? fork() : -1;
  if (pid == 0) {
    close(fds[0][0]);
    close(fds[1][0]);
    BeChild(fds[0][1], fds[1][1], child);
  }
  const int error = errno;
  for (int* pipeEnds : fds) {
    close(pipeEnds[1]);
  }
  const int reads[2] = {fds[0][0], fds[1][0]};
  int status = 0;
  const bool timedOut =
      pid > 0 && ReadUntilEnd(reads, pid, child.timeoutSeconds, onChannel,
                              onOutput, status);
  for (const int fd : reads) {
    close(fd);
  }
  if (pid < 0) {
    end.how = std::string("could not start (") + std::strerror(error) + ")";
  } else if (timedOut) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    end.how = child::TimeoutText(child.timeoutSeconds);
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

}  // namespace vekpm

#endif
