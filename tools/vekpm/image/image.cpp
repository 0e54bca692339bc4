// SPDX-License-Identifier: Apache-2.0
// The byte view both readers read through, the layout of what they map,
// and the choice of reader. Every read goes through ByteView, which checks
// it against the file's size and throws Malformed with what was being
// read; nothing is mapped and no offset from the file is used unchecked.
#include "vekpm/image/image.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vekpm/image/table.h"
#include "vekpm/image/view.h"

namespace vekpm {

namespace image {

std::string HexText(std::uint64_t value) {
  char text[20];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(value));
  return text;
}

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

void ByteView::Need(std::uint64_t offset, std::uint64_t size,
                    std::string_view what) const {
  if (!Holds(offset, size)) {
    Fail("truncated or malformed: ", what, " (", HexText(offset), ", ", size,
         " bytes) ends past the end of the file (", data.size(), " bytes)");
  }
}

Fields ByteView::At(std::uint64_t offset, std::size_t size,
                    std::string_view what) const {
  Need(offset, size, what);
  visited += size;
  return {data.data() + offset, size};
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

std::uint64_t Layout::FileOffset(std::uint64_t address, std::uint64_t size,
                                 const char* what) const {
  const Region* region = At(address, size, true);
  if (region == nullptr) {
    Fail(what, " (", addressWord, HexText(address), ", ", size,
         " bytes) lies outside ", everyRegion);
  }
  return region->offset + (address - region->address);
}

void TakeTable(const ByteView& bytes, const Layout& layout, ImageTable& table) {
  table.tableAt = layout.FileOffset(table.tableOffset, kTableSize, "the table");
  const Fields found = bytes.At(table.tableAt, kTableSize, "the table");
  table.bytes.assign(found.data, found.data + found.size);
}

}  // namespace image

std::string OffsetText(std::uint64_t offset, const std::string& section) {
  return "+" + image::HexText(offset) + " in " + section;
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
      throw image::Malformed{image::Kind::kNotALibrary,
                             "neither an ELF nor a PE file"};
    }
  } catch (const image::Malformed& malformed) {
    error = {malformed.kind, malformed.message};
    read = false;
  }
  if (visited != nullptr) {
    *visited = bytes.Visited();
  }
  return read;
}

}  // namespace vekpm
