// SPDX-License-Identifier: Apache-2.0
#include "record_file.h"

#include <cerrno>
#include <cstring>

#include "windows_api.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vek_trace {

using vek_trace_record::kSegmentBytes;

namespace {

bool HeaderNames(const vek_trace_record::Header& header,
                 const std::uint32_t (&process)[4]) {
  const std::uint32_t none[4] = {0, 0, 0, 0};
  return std::memcmp(header.magic, vek_trace_record::kMagic,
                     sizeof header.magic) == 0 &&
         std::memcmp(header.process, process, sizeof header.process) == 0 &&
         std::memcmp(process, none, sizeof none) != 0;
}

}  // namespace

#if defined(_WIN32)

std::string RecordFile::Create(const std::string& path) {
  name = path;
  // CREATE_NEW fails for any existing name, a link included.
  HANDLE created =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (created == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS
               ? "File exists"
               : "error " + std::to_string(code);
  }
  file = created;
  return std::string();
}

// Made under its own name: a kill before the header is complete leaves a
// record that reads as a cut one.
std::string RecordFile::Publish() { return std::string(); }

unsigned char* RecordFile::MapSegment(std::size_t index, std::size_t bytes) {
  // A mapping larger than the file extends it. The view keeps the mapping
  // object, whose handle is closed at once.
  const std::uint64_t offset = index * std::uint64_t{kSegmentBytes};
  const std::uint64_t end = offset + bytes;
  HANDLE mapping =
      file == nullptr
          ? nullptr
          : CreateFileMappingA(static_cast<HANDLE>(file), nullptr,
                               PAGE_READWRITE, static_cast<DWORD>(end >> 32),
                               static_cast<DWORD>(end), nullptr);
  if (mapping == nullptr) {
    return nullptr;
  }
  void* view =
      MapViewOfFile(mapping, FILE_MAP_WRITE, static_cast<DWORD>(offset >> 32),
                    static_cast<DWORD>(offset), bytes);
  CloseHandle(mapping);
  views[index] = static_cast<unsigned char*>(view);
  return views[index];
}

bool RecordFile::Write(std::uint64_t offset, const void* data,
                       std::size_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  return file != nullptr &&
         WriteFile(static_cast<HANDLE>(file), data, static_cast<DWORD>(size),
                   &written, &at) != 0 &&
         written == size;
}

void RecordFile::Close(std::uint64_t bytes) {
  if (file == nullptr) {
    return;
  }
  for (std::size_t i = 0; i < vek_trace_record::kMaxSegments; ++i) {
    if (views[i] != nullptr) {
      UnmapViewOfFile(views[i]);
      views[i] = nullptr;
    }
  }
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(bytes);
  if (bytes != 0 &&
      SetFilePointerEx(static_cast<HANDLE>(file), end, nullptr, FILE_BEGIN)) {
    SetEndOfFile(static_cast<HANDLE>(file));
  }
  CloseHandle(static_cast<HANDLE>(file));
  file = nullptr;
}

// A file's length cannot change while it is mapped.
void RecordFile::Cut(std::uint64_t bytes) { Close(bytes); }

bool RecordFile::IsRecordOf(const std::string& path,
                            const std::uint32_t (&process)[4]) {
  HANDLE existing = CreateFileA(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (existing == INVALID_HANDLE_VALUE) {
    return false;
  }
  vek_trace_record::Header header{};
  DWORD read = 0;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool whole =
      GetFileInformationByHandle(existing, &information) != 0 &&
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
      ReadFile(existing, &header, sizeof header, &read, nullptr) != 0 &&
      read == sizeof header;
  CloseHandle(existing);
  return whole && HeaderNames(header, process);
}

#else

std::string RecordFile::Create(const std::string& path) {
  // O_EXCL: never an existing file; O_NOFOLLOW: never through a link.
  // The names first: nothing after the file is made may fail.
  name = path;
  staging = path + ".new";
  descriptor = ::open(staging.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR);
  if (descriptor < 0) {
    staging.clear();
    return std::strerror(errno);
  }
  return std::string();
}

// A hard link fails for any existing name, a link included, and never
// follows one.
std::string RecordFile::Publish() {
  if (descriptor < 0 || staging.empty()) {
    return std::string();
  }
  const bool linked = ::link(staging.c_str(), name.c_str()) == 0;
  const std::string problem = linked ? std::string() : std::strerror(errno);
  ::unlink(staging.c_str());
  staging.clear();
  if (!linked) {
    Close(0);
  }
  return problem;
}

unsigned char* RecordFile::MapSegment(std::size_t index, std::size_t bytes) {
  const auto offset = static_cast<off_t>(index * kSegmentBytes);
  if (descriptor < 0 ||
      posix_fallocate(descriptor, offset, static_cast<off_t>(bytes)) != 0) {
    return nullptr;
  }
  // Not populated: each thread faults in the pages of its own blocks, so
  // that threads do not wait for one another's pages.
  void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED,
                    descriptor, offset);
  if (view == MAP_FAILED) {
    return nullptr;
  }
  sizes[index] = bytes;
  views[index] = static_cast<unsigned char*>(view);
  return views[index];
}

bool RecordFile::Write(std::uint64_t offset, const void* data,
                       std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size != 0 && descriptor >= 0) {
    const ssize_t written =
        pwrite(descriptor, bytes, size, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
    offset += static_cast<std::uint64_t>(written);
  }
  return size == 0;
}

void RecordFile::Close(std::uint64_t bytes) {
  if (descriptor < 0) {
    return;
  }
  for (std::size_t i = 0; i < vek_trace_record::kMaxSegments; ++i) {
    if (views[i] != nullptr) {
      munmap(views[i], sizes[i]);
      views[i] = nullptr;
    }
  }
  Cut(bytes);
  if (!staging.empty()) {
    ::unlink(staging.c_str());
    staging.clear();
  }
  ::close(descriptor);
  descriptor = -1;
}

void RecordFile::Cut(std::uint64_t bytes) {
  if (descriptor >= 0 && bytes != 0 &&
      ftruncate(descriptor, static_cast<off_t>(bytes)) != 0) {
    // The zeros after the last event read as the end of its events.
  }
}

bool RecordFile::IsRecordOf(const std::string& path,
                            const std::uint32_t (&process)[4]) {
  const int existing =
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (existing < 0) {
    return false;
  }
  vek_trace_record::Header header{};
  struct stat status {};
  const bool whole = fstat(existing, &status) == 0 && S_ISREG(status.st_mode) &&
                     pread(existing, &header, sizeof header, 0) ==
                         static_cast<ssize_t>(sizeof header);
  ::close(existing);
  return whole && HeaderNames(header, process);
}

#endif

}  // namespace vek_trace
