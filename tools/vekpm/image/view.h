// SPDX-License-Identifier: Apache-2.0
// What the ELF and PE readers share: the file's bytes behind one view that
// checks every read against the file's size and counts the bytes it hands
// out, and the one way a reader gives up. Internal to image/*.cpp.
#ifndef VEK_TOOLS_VEKPM_IMAGE_VIEW_H_
#define VEK_TOOLS_VEKPM_IMAGE_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vekpm/image/image.h"

namespace vekpm {
namespace image {

// Thrown by a reader; ReadImage turns it into an ImageError.
struct Malformed {
  ImageError::Kind kind;
  std::string message;
};

[[noreturn]] inline void Fail(const std::string& message) {
  throw Malformed{ImageError::Kind::kMalformed, message};
}

[[noreturn]] inline void NotALibrary(const std::string& message) {
  throw Malformed{ImageError::Kind::kNotALibrary, message};
}

[[noreturn]] inline void NoTable(const std::string& message) {
  throw Malformed{ImageError::Kind::kNoTable, message};
}

// "0x1a2b0".
std::string HexText(std::uint64_t value);

// The file's bytes, read little-endian with every range checked. `visited`
// counts the bytes read, so that tests can hold the work to the file's size.
class ByteView {
 public:
  explicit ByteView(const std::vector<unsigned char>& file) : data(file) {}

  std::uint64_t Size() const { return data.size(); }
  std::uint64_t Visited() const { return visited; }

  // Whether [offset, offset + size) lies in the file, without overflow.
  bool Holds(std::uint64_t offset, std::uint64_t size) const {
    return offset <= data.size() && size <= data.size() - offset;
  }

  // Fails unless [offset, offset + size) lies in the file.
  void Need(std::uint64_t offset, std::uint64_t size, const char* what) const;

  std::uint64_t Read(std::uint64_t offset, unsigned size,
                     const char* what) const;
  std::uint16_t U16(std::uint64_t offset, const char* what) const {
    return static_cast<std::uint16_t>(Read(offset, 2, what));
  }
  std::uint32_t U32(std::uint64_t offset, const char* what) const {
    return static_cast<std::uint32_t>(Read(offset, 4, what));
  }
  std::uint64_t U64(std::uint64_t offset, const char* what) const {
    return Read(offset, 8, what);
  }

  // A NUL-terminated string starting at `offset` that must end before
  // `limit`; at most `longest` bytes are read, and a longer one is cut.
  std::string String(std::uint64_t offset, std::uint64_t limit,
                     std::size_t longest, const char* what) const;

  // Whether the NUL-terminated string at `offset`, ending before `limit`, is
  // `expected`; reads at most its length and one more byte.
  bool StringIs(std::uint64_t offset, std::uint64_t limit,
                const std::string& expected) const;

  std::vector<unsigned char> Slice(std::uint64_t offset, std::uint64_t size,
                                   const char* what) const;

 private:
  const std::vector<unsigned char>& data;
  mutable std::uint64_t visited = 0;
};

// The readers: each fills `table` or throws Malformed.
void ReadElf(const ByteView& bytes, ImageTable& table, bool strict);
void ReadPe(const ByteView& bytes, ImageTable& table);

}  // namespace image
}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_IMAGE_VIEW_H_
