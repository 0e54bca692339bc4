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

using vek_trace_record::kMaxSegments;
using vek_trace_record::kSegmentBytes;

#if defined(_WIN32)

std::string RecordFile::Create(const std::string& path) {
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
  open = true;
  return std::string();
}

unsigned char* RecordFile::MapSegment(std::size_t index) {
  if (!open || index >= kMaxSegments) {
    return nullptr;
  }
  if (views[index] != nullptr) {
    return views[index];
  }
  // A mapping larger than the file extends it.
  const std::uint64_t end = (index + 1) * std::uint64_t{kSegmentBytes};
  HANDLE mapping = CreateFileMappingA(
      static_cast<HANDLE>(file), nullptr, PAGE_READWRITE,
      static_cast<DWORD>(end >> 32), static_cast<DWORD>(end), nullptr);
  if (mapping == nullptr) {
    return nullptr;
  }
  const std::uint64_t offset = index * std::uint64_t{kSegmentBytes};
  void* view =
      MapViewOfFile(mapping, FILE_MAP_WRITE, static_cast<DWORD>(offset >> 32),
                    static_cast<DWORD>(offset), kSegmentBytes);
  if (view == nullptr) {
    CloseHandle(mapping);
    return nullptr;
  }
  mappings[index] = mapping;
  views[index] = static_cast<unsigned char*>(view);
  return views[index];
}

bool RecordFile::Write(std::uint64_t offset, const void* data,
                       std::size_t size) {
  if (!open) {
    return false;
  }
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  return WriteFile(static_cast<HANDLE>(file), data, static_cast<DWORD>(size),
                   &written, &at) != 0 &&
         written == size;
}

void RecordFile::Close(std::uint64_t bytes) {
  if (!open) {
    return;
  }
  for (std::size_t i = 0; i < kMaxSegments; ++i) {
    if (views[i] != nullptr) {
      UnmapViewOfFile(views[i]);
      CloseHandle(static_cast<HANDLE>(mappings[i]));
      views[i] = nullptr;
      mappings[i] = nullptr;
    }
  }
  if (bytes != 0) {
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(bytes);
    if (SetFilePointerEx(static_cast<HANDLE>(file), end, nullptr, FILE_BEGIN)) {
      SetEndOfFile(static_cast<HANDLE>(file));
    }
  }
  CloseHandle(static_cast<HANDLE>(file));
  open = false;
}

#else

std::string RecordFile::Create(const std::string& path) {
  // O_EXCL: never an existing file; O_NOFOLLOW: never through a link.
  const int created =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
             S_IRUSR | S_IWUSR);
  if (created < 0) {
    return std::strerror(errno);
  }
  descriptor = created;
  open = true;
  return std::string();
}

unsigned char* RecordFile::MapSegment(std::size_t index) {
  if (!open || index >= kMaxSegments) {
    return nullptr;
  }
  if (views[index] != nullptr) {
    return views[index];
  }
  const auto offset = static_cast<off_t>(index * kSegmentBytes);
  if (posix_fallocate(descriptor, offset, static_cast<off_t>(kSegmentBytes)) !=
      0) {
    return nullptr;
  }
  // Not populated: each thread faults in the pages of its own blocks, so
  // that threads do not wait for one another's pages.
  void* view = mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED,
                    descriptor, offset);
  if (view == MAP_FAILED) {
    return nullptr;
  }
  views[index] = static_cast<unsigned char*>(view);
  return views[index];
}

bool RecordFile::Write(std::uint64_t offset, const void* data,
                       std::size_t size) {
  if (!open) {
    return false;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size != 0) {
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
  return true;
}

void RecordFile::Close(std::uint64_t bytes) {
  if (!open) {
    return;
  }
  for (unsigned char*& view : views) {
    if (view != nullptr) {
      munmap(view, kSegmentBytes);
      view = nullptr;
    }
  }
  if (bytes != 0 && ftruncate(descriptor, static_cast<off_t>(bytes)) != 0) {
    // The zeros after the last event read as the end of its events.
  }
  ::close(descriptor);
  open = false;
}

#endif

}  // namespace vek_trace
