// SPDX-License-Identifier: Apache-2.0
#include "vekpm/record/source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <system_error>

#include "record_read.h"
#include "vekpm/play/process.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vekpm {

namespace {

// The bytes a reader takes at once.
constexpr std::size_t kBlock = std::size_t{1} << 16;

// Hands what `file` holds to `take`, a block at a time, until its end or
// more than `limit` bytes. With `stopAtBinary`, text stops a line's bound
// after the block where a byte no JSON text holds appears (unless the
// bytes start as a binary record). Reads through the C library, which
// reports a read error (as /proc/self/mem gives) as an error rather than
// an exception.
bool ReadAll(std::FILE* file, std::uint64_t limit, bool stopAtBinary,
             const std::function<bool(const char*, std::size_t)>& take,
             std::string& reason) {
  char block[kBlock];
  std::string head;
  std::uint64_t read = 0;
  std::uint64_t stop = std::numeric_limits<std::uint64_t>::max();
  std::size_t got = 0;
  while (read < stop && (got = std::fread(block, 1, sizeof block, file)) != 0) {
    if (read + got > limit) {
      reason = "larger than " + (limit == kMaxRecordBytes
                                     ? std::string("1 GiB")
                                     : std::to_string(limit) + " bytes");
      return false;
    }
    if (!take(block, got)) {
      reason = std::strerror(errno);
      return false;
    }
    read += got;
    head.append(block,
                std::min(got, 64 - std::min<std::size_t>(head.size(), 64)));
    if (stopAtBinary && stop == std::numeric_limits<std::uint64_t>::max() &&
        HoldsBinary(block, got) &&
        !vek_trace_record::IsBinaryRecord(head.data(), head.size())) {
      stop = read + kMaxRecordLine;
    }
  }
  if (std::ferror(file) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

LineSource::LineSource(std::string head, std::FILE* from, bool owned)
    : file(from), owns(owned), buffer(std::move(head)), offset(buffer.size()) {}

LineSource::~LineSource() {
  if (owns) {
    std::fclose(file);
  }
}

LineSource::Read LineSource::Next(std::string& line) {
  line.clear();
  for (;;) {
    if (next == buffer.size() && !Fill()) {
      if (!problem.empty()) {
        return Read::kFailed;
      }
      if (offset >= kMaxRecordBytes) {
        return Read::kTooBig;
      }
      return line.empty() ? Read::kEnd : Read::kPartial;
    }
    const std::size_t found = buffer.find('\n', next);
    const std::size_t take =
        (found == std::string::npos ? buffer.size() : found) - next;
    if (line.size() + take > kMaxRecordLine) {
      return Read::kTooLong;
    }
    line.append(buffer, next, take);
    next += take;
    if (found != std::string::npos) {
      ++next;
      return Read::kLine;
    }
  }
}

bool LineSource::LooksBinary() {
  if (binary ||
      HoldsBinary(buffer.data(), std::min(buffer.size(), next + kBlock))) {
    return true;
  }
  if (file == nullptr) {
    return false;
  }
  std::string ahead(kBlock, '\0');
  ahead.resize(std::fread(&ahead[0], 1, ahead.size(), file));
  return HoldsBinary(ahead.data(), ahead.size());
}

bool LineSource::Fill() {
  if (file == nullptr || offset >= kMaxRecordBytes || !problem.empty()) {
    return false;
  }
  binary = binary || HoldsBinary(buffer.data(), buffer.size());
  buffer.resize(kBlock);
  buffer.resize(std::fread(&buffer[0], 1, buffer.size(), file));
  next = 0;
  offset += buffer.size();
  if (buffer.empty() && std::ferror(file) != 0) {
    problem = std::strerror(errno);
  }
  return !buffer.empty();
}

bool HoldsBinary(const char* data, std::size_t size) {
  return std::any_of(data, data + size, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
  });
}

std::FILE* OpenRecordInput(const std::string& path, std::string& reason) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) {
    reason = error == std::errc::too_many_symbolic_link_levels
                 ? "a loop of symbolic links"
                 : "no such file";
    return nullptr;
  }
  if (std::filesystem::is_directory(status)) {
    reason = "a directory, not a record";
    return nullptr;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    reason = std::string("cannot open (") + std::strerror(errno) + ")";
  }
  return file;
}

std::unique_ptr<LineSource> OpenLineSource(const std::string& path,
                                           std::string& reason) {
  std::FILE* file = path == "-" ? stdin : OpenRecordInput(path, reason);
  return file == nullptr
             ? nullptr
             : std::make_unique<LineSource>(std::string(), file, path != "-");
}

bool ReadWholeFile(const std::string& path, std::uint64_t limit,
                   std::string& text, std::string& reason) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    reason = std::strerror(errno);
    return false;
  }
  text.clear();
  const bool read = ReadAll(
      file, limit, false,
      [&text](const char* data, std::size_t size) {
        text.append(data, size);
        return true;
      },
      reason);
  std::fclose(file);
  return read;
}

std::string FileHead(const std::string& path, std::size_t size) {
  std::FILE* file = path == "-" ? nullptr : std::fopen(path.c_str(), "rb");
  std::string head(size, '\0');
  head.resize(file == nullptr ? 0 : std::fread(&head[0], 1, size, file));
  if (file != nullptr) {
    std::fclose(file);
  }
  return head;
}

std::FILE* CopyStandardInput(const std::string& path, std::string& readFrom,
                             std::string& reason) {
  StandardInputAsBytes();
  readFrom = path;
#if defined(_WIN32)
  // The temporary folder is the user's own.
  std::FILE* file = std::fopen(path.c_str(), "wb");
#else
  // Made new, for this user only: a shared temporary folder may hold a
  // link of another's at the name.
  const int made = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  std::FILE* file = made < 0 ? nullptr : fdopen(made, "wb");
  if (made >= 0 && file == nullptr) {
    close(made);
  }
#if defined(__linux__)
  // Without a name from the start, it goes however vekpm ends (a kill, a
  // closed pipe), and is read again through its descriptor.
  // The folder it lies in is the caller's own and holds nothing else: it
  // goes too.
  if (file != nullptr && unlink(path.c_str()) == 0) {
    readFrom = "/proc/self/fd/" + std::to_string(made);
    rmdir(std::filesystem::path(path).parent_path().c_str());
  }
#endif
#endif
  if (file == nullptr) {
    reason = std::strerror(errno);
    return nullptr;
  }
  const bool copied = ReadAll(
      stdin, kMaxRecordBytes, true,
      [file](const char* data, std::size_t size) {
        return std::fwrite(data, 1, size, file) == size;
      },
      reason);
  if (!copied || std::fflush(file) != 0) {
    reason = reason.empty() ? std::strerror(errno) : reason;
    std::fclose(file);
    return nullptr;
  }
  return file;
}

std::unique_ptr<LineSource> TextLineSource(const std::string& text) {
  return std::make_unique<LineSource>(text, nullptr, false);
}

}  // namespace vekpm
