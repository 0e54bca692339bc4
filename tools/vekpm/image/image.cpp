// SPDX-License-Identifier: Apache-2.0
// The byte view both readers read through, and the choice of reader. Every
// read goes through ByteView, which checks it against the file's size and
// throws Malformed with what was being read; nothing is mapped and no
// offset from the file is used unchecked.
#include "vekpm/image/image.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vekpm/image/view.h"

namespace vekpm {
namespace image {

std::string HexText(std::uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + text;
}

void ByteView::Need(std::uint64_t offset, std::uint64_t size,
                    const char* what) const {
  if (!Holds(offset, size)) {
    Fail(std::string("truncated or malformed: ") + what + " (" +
         HexText(offset) + ", " + std::to_string(size) +
         " bytes) ends past the end of the file (" +
         std::to_string(data.size()) + " bytes)");
  }
}

std::uint64_t ByteView::Read(std::uint64_t offset, unsigned size,
                             const char* what) const {
  Need(offset, size, what);
  visited += size;
  std::uint64_t value = 0;
  for (unsigned i = size; i > 0; --i) {
    value = value << 8 | data[static_cast<std::size_t>(offset + i - 1)];
  }
  return value;
}

std::string ByteView::String(std::uint64_t offset, std::uint64_t limit,
                             std::size_t longest, const char* what) const {
  if (limit > data.size()) {
    limit = data.size();
  }
  std::string text;
  for (std::uint64_t at = offset; at < limit; ++at) {
    ++visited;
    const char c = static_cast<char>(data[static_cast<std::size_t>(at)]);
    if (c == '\0') {
      return text;
    }
    if (text.size() == longest) {
      return text + "...";
    }
    text += c;
  }
  Fail(std::string("malformed: ") + what + " at " + HexText(offset) +
       " has no end");
}

bool ByteView::StringIs(std::uint64_t offset, std::uint64_t limit,
                        const std::string& expected) const {
  if (limit > data.size()) {
    limit = data.size();
  }
  for (std::size_t i = 0; i <= expected.size(); ++i) {
    if (offset >= limit || i > limit - offset - 1) {
      return false;
    }
    ++visited;
    const char c =
        static_cast<char>(data[static_cast<std::size_t>(offset + i)]);
    if (c != (i < expected.size() ? expected[i] : '\0')) {
      return false;
    }
  }
  return true;
}

std::vector<unsigned char> ByteView::Slice(std::uint64_t offset,
                                           std::uint64_t size,
                                           const char* what) const {
  Need(offset, size, what);
  visited += size;
  const auto first = data.begin() + static_cast<std::ptrdiff_t>(offset);
  return std::vector<unsigned char>(first,
                                    first + static_cast<std::ptrdiff_t>(size));
}

}  // namespace image

std::string OffsetText(std::uint64_t offset, const std::string& section) {
  return "+" + image::HexText(offset) + " in " + section;
}

bool ReadImage(const std::vector<unsigned char>& file, ImageTable& table,
               ImageError& error, bool strict, std::uint64_t* visited) {
  table = ImageTable{};
  const image::ByteView bytes(file);
  bool read = true;
  try {
    if (file.size() >= 4 && file[0] == 0x7F && file[1] == 'E' &&
        file[2] == 'L' && file[3] == 'F') {
      image::ReadElf(bytes, table, strict);
    } else if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') {
      image::ReadPe(bytes, table);
    } else {
      image::NotALibrary("neither an ELF nor a PE file");
    }
  } catch (const image::Malformed& malformed) {
    error.kind = malformed.kind;
    error.message = malformed.message;
    read = false;
  }
  if (visited != nullptr) {
    *visited = bytes.Visited();
  }
  return read;
}

}  // namespace vekpm
