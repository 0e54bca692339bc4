// SPDX-License-Identifier: Apache-2.0
#include "vekpm/record/source.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vekpm {

namespace {

// Reads in blocks through the C library, which reports a read error (as
// /proc/self/mem gives) as an error rather than an exception.
class FileLineSource final : public LineSource {
 public:
  // `head`: bytes already read from the file, read again first.
  FileLineSource(std::FILE* opened, bool owned, const std::string& head = "")
      : file(opened),
        owns(owned),
        buffer(head.begin(), head.end()),
        size(head.size()),
        offset(head.size()) {}
  ~FileLineSource() override {
    if (owns) {
      std::fclose(file);
    }
  }

  Read Next(std::string& line) override {
    line.clear();
    for (;;) {
      if (next == size && !Fill()) {
        if (failed) {
          return Read::kFailed;
        }
        if (offset >= kMaxRecordBytes) {
          return Read::kTooBig;
        }
        return line.empty() ? Read::kEnd : Read::kPartial;
      }
      const char* begin = buffer.data() + next;
      const void* found = std::memchr(begin, '\n', size - next);
      const std::size_t take =
          found == nullptr ? size - next
                           : static_cast<std::size_t>(
                                 static_cast<const char*>(found) - begin);
      if (line.size() + take > kMaxRecordLine) {
        return Read::kTooLong;
      }
      line.append(begin, take);
      next += take;
      if (found != nullptr) {
        ++next;
        return Read::kLine;
      }
    }
  }

  std::uint64_t Offset() const override { return offset - (size - next); }
  std::string Problem() const override { return problem; }

 private:
  bool Fill() {
    if (offset >= kMaxRecordBytes || failed) {
      return false;
    }
    buffer.resize(std::size_t{1} << 16);
    size = std::fread(buffer.data(), 1, buffer.size(), file);
    next = 0;
    offset += size;
    if (size == 0 && std::ferror(file)) {
      failed = true;
      problem = std::strerror(errno);
    }
    return size > 0;
  }

  std::FILE* file;
  bool owns;
  std::vector<char> buffer;
  std::size_t size = 0;
  std::size_t next = 0;
  std::uint64_t offset = 0;
  bool failed = false;
  std::string problem;
};

class StringLineSource final : public LineSource {
 public:
  explicit StringLineSource(std::string contents) : text(std::move(contents)) {}

  Read Next(std::string& line) override {
    if (next >= text.size()) {
      return Read::kEnd;
    }
    const std::size_t end = text.find('\n', next);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    if (stop - next > kMaxRecordLine) {
      return Read::kTooLong;
    }
    line = text.substr(next, stop - next);
    next = end == std::string::npos ? text.size() : end + 1;
    return end == std::string::npos ? Read::kPartial : Read::kLine;
  }

  std::uint64_t Offset() const override { return next; }

 private:
  std::string text;
  std::size_t next = 0;
};

}  // namespace

std::unique_ptr<LineSource> OpenLineSource(const std::string& path,
                                           std::string& reason) {
  if (path == "-") {
    return std::unique_ptr<LineSource>(new FileLineSource(stdin, false));
  }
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
    return nullptr;
  }
  return std::unique_ptr<LineSource>(new FileLineSource(file, true));
}

bool ReadWholeFile(const std::string& path, std::uint64_t limit,
                   std::string& text, std::string& reason) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    reason = std::strerror(errno);
    return false;
  }
  text.clear();
  std::vector<char> block(std::size_t{1} << 16);
  std::size_t got = 0;
  while ((got = std::fread(block.data(), 1, block.size(), file)) > 0) {
    if (text.size() + got > limit) {
      reason = "larger than " + std::to_string(limit) + " bytes";
      std::fclose(file);
      return false;
    }
    text.append(block.data(), got);
  }
  const bool failed = std::ferror(file) != 0;
  if (failed) {
    reason = std::strerror(errno);
  }
  std::fclose(file);
  return !failed;
}

std::unique_ptr<LineSource> TextLineSource(const std::string& text) {
  return std::unique_ptr<LineSource>(new StringLineSource(text));
}

}  // namespace vekpm
