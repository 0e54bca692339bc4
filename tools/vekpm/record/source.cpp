// SPDX-License-Identifier: Apache-2.0
#include "vekpm/record/source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "record_read.h"
#include "vekpm/play/process.h"

namespace vekpm {

namespace {

// The bytes a reader takes at once.
constexpr std::size_t kBlock = std::size_t{1} << 16;

// Appends what `file` holds to `text`, a block at a time, until its end,
// `stop` bytes, or more than `limit`. Reads through the C library, which
// reports a read error (as /proc/self/mem gives) as an error rather than
// an exception.
bool ReadAll(std::FILE* file, std::uint64_t limit, bool stopAtBinary,
             std::string& text, std::string& reason) {
  char block[kBlock];
  std::size_t got = 0;
  std::size_t stop = std::string::npos;
  while (text.size() < stop &&
         (got = std::fread(block, 1, sizeof block, file)) != 0) {
    if (text.size() + got > limit) {
      reason = "larger than " + (limit == kMaxRecordBytes
                                     ? std::string("1 GiB")
                                     : std::to_string(limit) + " bytes");
      return false;
    }
    text.append(block, got);
    if (stopAtBinary && stop == std::string::npos && HoldsBinary(block, got) &&
        !vek_trace_record::IsBinaryRecord(text.data(), text.size())) {
      stop = text.size() + kMaxRecordLine;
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
  const bool read = ReadAll(file, limit, false, text, reason);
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

bool ReadStandardInput(std::string& data, std::string& reason) {
  StandardInputAsBytes();
  return ReadAll(stdin, kMaxRecordBytes, true, data, reason);
}

std::unique_ptr<LineSource> TextLineSource(const std::string& text) {
  return std::make_unique<LineSource>(text, nullptr, false);
}

}  // namespace vekpm
