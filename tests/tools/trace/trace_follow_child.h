// SPDX-License-Identifier: Apache-2.0
// A child process for the follow tests, with pipes to its standard input and
// from its standard output, its standard error left as the test's. The
// pipes' ends the test keeps are not inherited, so that a child's input ends
// when the test closes it, whatever other children run.
#ifndef VEK_TESTS_TRACE_TRACE_FOLLOW_CHILD_H_
#define VEK_TESTS_TRACE_TRACE_FOLLOW_CHILD_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>

#include "windows_api.h"
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace vek_trace_test {

class Child {
 public:
  Child() = default;
  ~Child() {
    CloseInput();
    if (output >= 0) {
      CloseFd(output);
    }
    if (running) {
      Kill();
      Wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    int in[2];
    int from[2];
#if defined(_WIN32)
    if (_pipe(in, 65536, _O_BINARY | _O_NOINHERIT) != 0 ||
        _pipe(from, 65536, _O_BINARY | _O_NOINHERIT) != 0) {
      return false;
    }
    // The child's standard input and output are this process's while it
    // starts; _dup2 makes them inheritable.
    const int savedIn = _dup(0);
    const int savedOut = _dup(1);
    _dup2(in[0], 0);
    _dup2(from[1], 1);
    process = _spawnv(_P_NOWAIT, argv[0], argv.data());
    _dup2(savedIn, 0);
    _dup2(savedOut, 1);
    _close(savedIn);
    _close(savedOut);
    running = process != -1;
#else
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) {
      return false;
    }
    process = fork();
    if (process == 0) {
      dup2(in[0], 0);
      dup2(from[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    running = process > 0;
#endif
    CloseFd(in[0]);
    CloseFd(from[1]);
    input = in[1];
    output = from[0];
    return running;
  }

  void Send(const std::string& text) {
    if (input >= 0) {
#if defined(_WIN32)
      _write(input, text.data(), static_cast<unsigned>(text.size()));
#else
      ssize_t ignored = write(input, text.data(), text.size());
      static_cast<void>(ignored);
#endif
    }
  }
  void CloseInput() {
    if (input >= 0) {
      CloseFd(input);
      input = -1;
    }
  }

  // Reads the child's output into `out` until `enough` holds for it;
  // false if the output ended first.
  bool ReadUntil(const std::function<bool(const std::string&)>& enough) {
    while (!enough(out)) {
      if (!ReadSome()) {
        return false;
      }
    }
    return true;
  }
  void ReadAll() {
    while (ReadSome()) {
    }
  }

  // The exit status; -1 for a child that did not exit by itself.
  int Wait() {
    if (!running) {
      return status;
    }
    running = false;
#if defined(_WIN32)
    int code = 0;
    status = _cwait(&code, process, 0) == -1 ? -1 : code;
#else
    int raw = 0;
    status = waitpid(process, &raw, 0) == process && WIFEXITED(raw)
                 ? WEXITSTATUS(raw)
                 : -1;
#endif
    return status;
  }
  void Kill() {
#if defined(_WIN32)
    TerminateProcess(reinterpret_cast<HANDLE>(process), 137);
#else
    kill(process, SIGKILL);
#endif
  }
#if !defined(_WIN32)
  void Interrupt() { kill(process, SIGINT); }
#endif

  std::string out;

 private:
  bool ReadSome() {
    char buffer[65536];
#if defined(_WIN32)
    const int got = _read(output, buffer, sizeof buffer);
#else
    const ssize_t got = read(output, buffer, sizeof buffer);
#endif
    if (got <= 0) {
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  static void CloseFd(int fd) {
#if defined(_WIN32)
    _close(fd);
#else
    close(fd);
#endif
  }

#if defined(_WIN32)
  std::intptr_t process = -1;
#else
  pid_t process = -1;
#endif
  bool running = false;
  int status = -1;
  int input = -1;
  int output = -1;
};

}  // namespace vek_trace_test

#endif  // VEK_TESTS_TRACE_TRACE_FOLLOW_CHILD_H_
