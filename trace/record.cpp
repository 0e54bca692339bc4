// SPDX-License-Identifier: Apache-2.0
#include "record.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#if defined(_WIN32)
#include <process.h>
#define VEK_TRACE_GETPID _getpid
#else
#include <unistd.h>
#define VEK_TRACE_GETPID getpid
#endif

namespace vek_trace {

vek::ModuleLock traceLock;

namespace {

// Plain data only: a thread-local with a destructor would keep the layer
// from being unloaded.
constexpr int kMaxDepth = 64;
struct Nesting {
  int thread;  // 0 until the thread's first event
  int depth;
  // Entry d holds the sequence number of the event open at depth d, so the innermost one is
  // parents[depth - 1].
  std::int64_t parents[kMaxDepth];
};
// Thread-locals of this kind start zeroed, so a new thread has no number yet and stands at depth
// 0.
thread_local Nesting nesting;

void AppendNumber(std::string& out, std::int64_t value) {
  // The longest int64 takes 20 characters with its sign, so to_chars cannot run out of room and
  // its error code is not looked at.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void AppendEscaped(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    // Where char is signed, a byte above 0x7F would be negative and pass the test for control
    // characters. As unsigned it falls through to the last branch, which copies UTF-8 bytes
    // unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string StatusName(std::int32_t status) {
  switch (status) {
    case 0:
      return "STATUS_OK";
    case -101:
      return "STATUS_INVALID_ARGUMENT";
    case -702:
      return "STATUS_NOT_FOUND";
    case -1:
      return "STATUS_NO_PROVIDER";
    default:
      return std::to_string(status);
  }
}

// The dynamic type of the exception being handled, demangled where the
// compiler's runtime can.
std::string CurrentExceptionType() {
#if defined(__GNUC__)
  // This asks the runtime for the type without rethrowing, so exceptions not derived from
  // std::exception are named too.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    return "unknown";
  }
  int failed = 0;
  char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &failed);
  std::string name =
      failed == 0 && readable != nullptr ? readable : type->name();
  // __cxa_demangle allocates its result with malloc. The name has been copied by now, and freeing
  // null after a failure is harmless.
  std::free(readable);
  return name;
#else
  try {
    throw;
  } catch (const std::exception& error) {
    // typeid on a reference to a polymorphic object yields the type actually thrown, not
    // std::exception.
    return typeid(error).name();
  } catch (...) {
    return "unknown";
  }
#endif
}

}  // namespace

// Puts the comma before each field but the first, so the adders need not know their position. The
// name is not escaped and must hold no quote, backslash or control character.
void Fields::Name(const char* name) {
  if (!body.empty()) {
    body += ',';
  }
  body += '"';
  body += name;
  body += "\":";
}

Fields& Fields::Int(const char* name, std::int64_t value) {
  Name(name);
  AppendNumber(body, value);
  return *this;
}

Fields& Fields::Text(const char* name, const std::string& value) {
  Name(name);
  AppendEscaped(body, value);
  return *this;
}

Fields& Fields::Null(const char* name) {
  Name(name);
  body += "null";
  return *this;
}

Fields& Fields::Bool(const char* name, bool value) {
  Name(name);
  body += value ? "true" : "false";
  return *this;
}

Fields& Fields::Object(const char* name, const Fields& inner) {
  Name(name);
  body += '{';
  body += inner.body;
  body += '}';
  return *this;
}

Fields& Fields::Code(const char* name, std::uint32_t code) {
  std::string text;
  // The lowest byte comes first: 0x44434241 gives "ABCD". With 0x00434241 the fourth byte is 0, so
  // the number 4407873 is written. A space also selects the number. Nothing reaches body until the
  // choice is made.
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
    if (c < 0x21 || c > 0x7E) {
      return Int(name, code);
    }
    text += c;
  }
  return Text(name, text);
}

Fields& Fields::Status(std::int32_t status) {
  Text("status", StatusName(status));
  return Int("statusValue", status);
}

Fields& Fields::Device(std::uint64_t key) {
  // Both halves are shown as signed numbers: the key 0x00000001FFFFFFFF gives keyHigh 1 and keyLow
  // -1.
  return Object("device",
                Fields()
                    .Int("keyHigh", static_cast<std::int32_t>(key >> 32))
                    .Int("keyLow", static_cast<std::int32_t>(key)));
}

Fields& Fields::CurrentException() {
  Fields threw;
  threw.Text("type", CurrentExceptionType());
  try {
    // Rethrowing is the way to reach what(). Outside a handler there would be nothing to rethrow
    // and the program would terminate. The catch-all below keeps other types from escaping,
    // leaving just their type.
    throw;
  } catch (const std::exception& error) {
    threw.Text("what", error.what());
  } catch (...) {
  }
  return Object("threw", threw);
}

Fields& Fields::Merge(const Fields& more) {
  if (!body.empty() && !more.body.empty()) {
    body += ',';
  }
  body += more.body;
  return *this;
}

std::uint64_t DeviceKey(std::int32_t keyHigh, std::int32_t keyLow) {
  // Each half goes through uint32 first to stop sign extension: keyHigh 1 and keyLow -1 give
  // 0x00000001FFFFFFFF, where a sign-extended -1 would overwrite the upper half.
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(keyHigh)) << 32 |
         static_cast<std::uint32_t>(keyLow);
}

void Record::Open() {
  if (opened) {
    return;
  }
  // Set before the attempt, so a file that cannot be opened is not tried again and warns once.
  opened = true;
  const char* chosen = std::getenv("VEK_TRACE_FILE");
  if (chosen != nullptr && *chosen != '\0') {
    path = chosen;
  } else {
    path = "vekpm-trace-" + std::to_string(ProcessId()) + ".jsonl";
  }
  // An existing file is emptied. Binary mode keeps line ends as a single \n on Windows too.
  file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    Fail("cannot open");
    return;
  }
  // Events reach the file in large writes; the last Release and the
  // layer's unloading flush it.
  std::setvbuf(file, nullptr, _IOFBF, 1 << 16);
}

std::int64_t Record::Write(const char* kind, const Fields& fields) {
  if (file == nullptr) {
    return -1;
  }
  if (nesting.thread == 0) {
    // Threads are numbered from 1 in the order of their first recorded event.
    nesting.thread = ++threads;
  }
  const std::int64_t seq = nextSeq++;
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // One buffer for every line, kept at its largest size.
  line.assign("{\"kind\":\"");
  line += kind;
  line += "\",\"seq\":";
  AppendNumber(line, seq);
  line += ",\"time_ns\":";
  AppendNumber(line, now.count());
  line += ",\"thread\":";
  AppendNumber(line, nesting.thread);
  line += ",\"depth\":";
  AppendNumber(line, nesting.depth);
  // Beyond kMaxDepth no parent was stored, so at depth 64 the parent is parents[63] and at 65 the
  // field is left out, while depth stays exact.
  if (nesting.depth > 0 && nesting.depth <= kMaxDepth) {
    line += ",\"parent\":";
    AppendNumber(line, nesting.parents[nesting.depth - 1]);
  }
  if (!fields.text().empty()) {
    line += ',';
    line += fields.text();
  }
  line += "}\n";
  // Success may only mean that the line fits the buffer; a full disk can show up later, in Flush
  // or Close. After a failure seq is still returned, and later calls give -1.
  if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) {
    Fail("cannot write");
  }
  return seq;
}

void Record::Flush() {
  if (file != nullptr && std::fflush(file) != 0) {
    Fail("cannot write");
  }
}

void Record::Close() {
  if (file != nullptr) {
    if (std::fclose(file) != 0) {
      // fclose ends the stream even when it fails, so file must be null before Fail, which would
      // otherwise close it twice.
      file = nullptr;
      Fail("cannot write");
    }
    file = nullptr;
  }
}

void Record::Fail(const char* what) {
  // The warning is built before fclose, which could change errno.
  Warn(std::string(what) + " the record " + path + ": " + std::strerror(errno) +
       "; tracing is off");
  if (file != nullptr) {
    std::fclose(file);
    file = nullptr;
  }
}

Record& TheRecord() {
  static Record record;
  return record;
}

void Enter(std::int64_t seq) {
  // Past the limit only the depth is counted, so every Leave still matches its Enter.
  if (nesting.depth < kMaxDepth) {
    nesting.parents[nesting.depth] = seq;
  }
  ++nesting.depth;
}

void Leave() { --nesting.depth; }

long ProcessId() { return static_cast<long>(VEK_TRACE_GETPID()); }

void Warn(const std::string& message) {
  std::fprintf(stderr, "vekpowermanager-trace: %s\n", message.c_str());
}

}  // namespace vek_trace
