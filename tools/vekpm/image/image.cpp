// SPDX-License-Identifier: Apache-2.0
// The byte view both readers read through, the layout of what they map,
// and the choice of reader. Every read goes through ByteView, which checks
// it against the file's size and throws an ImageError with what was being
// read; nothing is mapped and no offset from the file is used unchecked.
#include "vekpm/image/image.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vekpm/image/table.h"
#include "vekpm/image/view.h"

namespace vekpm {

namespace image {

std::uint64_t Fields::Read(std::size_t offset, unsigned width) const {
  if (offset > size || width > size - offset) {
    Fail("malformed: a field past the end of its structure");
  }
  std::uint64_t value = 0;
  for (unsigned i = width; i > 0; --i) {
    value = value << 8 | data[offset + i - 1];
  }
  return value;
}

bool ByteView::Text(std::uint64_t offset, std::uint64_t limit,
                    std::size_t longest, std::string& text) const {
  text.clear();
  for (std::uint64_t at = offset; at < std::min(limit, Size()); ++at) {
    ++visited;
    const char c = static_cast<char>(data[static_cast<std::size_t>(at)]);
    if (c == '\0' || text.size() == longest) {
      text += c == '\0' ? "" : "...";
      return true;
    }
    text += c;
  }
  return false;
}

const Region* Layout::At(std::uint64_t address, std::uint64_t size,
                         bool fromFile) const {
  const auto after = std::upper_bound(
      regions.begin(), regions.end(), address,
      [](std::uint64_t a, const Region& r) { return a < r.address; });
  if (after == regions.begin()) {
    return nullptr;
  }
  const Region& region = *(after - 1);
  const std::uint64_t extent = fromFile ? region.fileSize : region.memorySize;
  const std::uint64_t into = address - region.address;
  return into <= extent && size <= extent - into ? &region : nullptr;
}

void TakeTable(const ByteView& bytes, const Layout& layout, ImageTable& table) {
  table.tableAt = layout.FileOffset(table.tableOffset, kTableSize, "the table");
  const Fields found = bytes.At(table.tableAt, kTableSize, "the table");
  table.bytes.assign(found.data, found.data + found.size);
}

}  // namespace image

std::string OffsetText(std::uint64_t offset, const std::string& section) {
  return image::Say("+", image::HexText(offset), " in ", section);
}

bool ReadImage(const std::vector<unsigned char>& file, ImageTable& table,
               ImageError& error, bool strict, std::uint64_t* visited) {
  table = ImageTable{};
  const image::ByteView bytes(file);
  const auto starts = [&](std::string_view magic) {
    return file.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), file.begin());
  };
  bool read = true;
  try {
    if (starts("\x7F"
               "ELF")) {
      image::ReadElf(bytes, table, strict);
    } else if (starts("MZ")) {
      image::ReadPe(bytes, table);
    } else {
      throw ImageError{ImageError::Kind::kNotALibrary,
                       "neither an ELF nor a PE file"};
    }
  } catch (const ImageError& failure) {
    error = failure;
    read = false;
  }
  if (visited != nullptr) {
    *visited = bytes.Visited();
  }
  return read;
}

}  // namespace vekpm
