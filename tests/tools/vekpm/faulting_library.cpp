// SPDX-License-Identifier: Apache-2.0
// A library with a table that holds, whose creation entry fails the way
// VEKPM_TEST_FAULT says: "abort" kills the process, "exit" ends it with
// status 42 and "exitN" with status N, "hang" never returns, "say-abort"
// writes two lines to standard error, the second unended, and aborts;
// "null" answers STATUS_OK with a null view; "say" writes unended lines to
// standard output and error and returns; "flood" writes lines to standard
// error without end; "cut" writes the start of a frame on the channel to
// its parent and aborts.
// vekpm run must survive each, in one line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_table.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace {

// Whether the parent process holds the pipe `inode` open for writing.
bool ParentWrites(ino_t inode) {
  const std::string folder = "/proc/" + std::to_string(getppid()) + "/fd/";
  for (int fd = 0; fd < 1024; ++fd) {
    const std::string path = folder + std::to_string(fd);
    // The link's mode is the descriptor's access; its target the pipe.
    struct stat link {};
    struct stat target {};
    if (lstat(path.c_str(), &link) == 0 && (link.st_mode & S_IWUSR) != 0 &&
        stat(path.c_str(), &target) == 0 && target.st_ino == inode) {
      return true;
    }
  }
  return false;
}

// The child's channel: a pipe it writes to whose other end only the parent
// holds (the parent closed its own writing end), and that is not its
// standard output. A pipe the test inherited is open for writing in the
// parent as well.
int Channel() {
  struct stat output {};
  fstat(1, &output);
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat pipe {};
    if (fstat(fd, &pipe) == 0 && S_ISFIFO(pipe.st_mode) &&
        pipe.st_ino != output.st_ino &&
        (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY &&
        !ParentWrites(pipe.st_ino)) {
      return fd;
    }
  }
  return -1;
}

void Flood() {
  for (unsigned long line = 0;; ++line) {
    std::fprintf(stderr, "flood line %lu\n", line);
  }
}

// An event frame that claims 100 bytes and holds 3. The parent closes its
// own writing end of the channel only after the fork, so the channel is
// looked for until the parent has: a child scheduled first would find none.
void CutFrame() {
  const char frame[] = {'V', 100, 0, 0, 0, 1, 2, 3};
  int fd = Channel();
  while (fd < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fd = Channel();
  }
  if (write(fd, frame, sizeof frame) == sizeof frame) {
    std::abort();
  }
}

Status Fault(void*, void*, void*, void*, InterfaceId, void** instance) {
  const char* fault = std::getenv("VEKPM_TEST_FAULT");
  if (fault != nullptr && std::strcmp(fault, "abort") == 0) {
    std::abort();
  }
  if (fault != nullptr && std::strcmp(fault, "exit") == 0) {
    std::_Exit(42);
  }
  if (fault != nullptr && std::strncmp(fault, "exit", 4) == 0) {
    std::_Exit(std::atoi(fault + 4));
  }
  if (fault != nullptr && std::strcmp(fault, "say") == 0) {
    // Unended lines on both outputs; the play goes on.
    std::fputs("said on standard output", stdout);
    std::fflush(stdout);
    std::fputs("said on standard error", stderr);
    std::fflush(stderr);
  }
  if (fault != nullptr && std::strcmp(fault, "say-abort") == 0) {
    std::fputs("first line\n", stderr);
    std::fputs("second line", stderr);
    std::fflush(stderr);
    std::abort();
  }
  if (fault != nullptr && std::strcmp(fault, "flood") == 0) {
    Flood();
  }
  if (fault != nullptr && std::strcmp(fault, "cut") == 0) {
    CutFrame();
  }
  while (fault != nullptr && std::strcmp(fault, "hang") == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (instance != nullptr) {
    *instance = nullptr;
  }
  // "null": the entry answers OK and hands out no view.
  return fault != nullptr && std::strcmp(fault, "null") == 0
             ? STATUS_OK
             : STATUS_INVALID_ARGUMENT;
}

}  // namespace

VEKPM_TEST_TABLE(Fault);
