// SPDX-License-Identifier: Apache-2.0
// What the ELF and PE readers share: the file's bytes behind one view that
// checks every read against the file's size and counts the bytes it reads;
// the parts of a library its loader maps; and the one way a reader gives
// up. Internal to image/*.cpp.
#ifndef VEK_TOOLS_VEKPM_IMAGE_VIEW_H_
#define VEK_TOOLS_VEKPM_IMAGE_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vekpm/image/image.h"

namespace vekpm::image {

using Kind = ImageError::Kind;

// The text of `parts` one after another, numbers in decimal.
template <typename... Parts>
std::string Say(const Parts&... parts) {
  std::ostringstream text;
  (text << ... << parts);
  return text.str();
}

// Gives up on the file with the message `parts`: the readers throw the
// ImageError that ReadImage returns.
template <typename... Parts>
[[noreturn]] void Fail(const Parts&... parts) {
  throw ImageError{Kind::kMalformed, Say(parts...)};
}

// Gives up on the file, as malformed or as `kind`, unless `holds`.
template <typename... Parts>
void Require(Kind kind, bool holds, const Parts&... parts) {
  if (!holds) {
    throw ImageError{kind, Say(parts...)};
  }
}
template <typename... Parts>
void Require(bool holds, const Parts&... parts) {
  Require(Kind::kMalformed, holds, parts...);
}

// A number shown as "0x1a2b0" in a message.
struct HexText {
  explicit HexText(std::uint64_t number) : value(number) {}
  friend std::ostream& operator<<(std::ostream& out, HexText hex) {
    return out << "0x" << std::hex << hex.value << std::dec;
  }
  std::uint64_t value;
};

// Little-endian fields of a structure whose bytes were found whole.
struct Fields {
  std::uint64_t Read(std::size_t offset, unsigned width) const;
  std::uint16_t U16(std::size_t at) const {
    return static_cast<std::uint16_t>(Read(at, 2));
  }
  std::uint32_t U32(std::size_t at) const {
    return static_cast<std::uint32_t>(Read(at, 4));
  }
  std::uint64_t U64(std::size_t at) const { return Read(at, 8); }

  const unsigned char* data;
  std::size_t size;
};

// The file's bytes. Visited() counts the bytes read, so that tests can
// hold the work to the file's size.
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
  void Need(std::uint64_t offset, std::uint64_t size,
            std::string_view what) const {
    Require(Holds(offset, size), "truncated or malformed: ", what, " (",
            HexText(offset), ", ", size, " bytes) ends past the end of the ",
            "file (", data.size(), " bytes)");
  }
  // The `size` bytes at `offset`, which must lie in the file.
  Fields At(std::uint64_t offset, std::size_t size,
            std::string_view what) const {
    Need(offset, size, what);
    visited += size;
    return {data.data() + offset, size};
  }
  std::uint64_t Read(std::uint64_t at, unsigned width,
                     std::string_view what) const {
    return At(at, width, what).Read(0, width);
  }
  // The NUL-terminated text at `offset`, which must end before `limit`: at
  // most `longest` bytes of it, then "..." if it goes on. False if it has
  // no end.
  bool Text(std::uint64_t offset, std::uint64_t limit, std::size_t longest,
            std::string& text) const;

 private:
  const std::vector<unsigned char>& data;
  mutable std::uint64_t visited = 0;
};

// A part of the library its loader maps (an ELF loaded segment, a PE
// section), at an offset into the loaded image.
struct Region {
  std::uint64_t address, memorySize;
  std::uint64_t offset, fileSize;  // of its bytes in the file
  std::uint32_t flags;
  std::string name;  // PE only
};

// The regions in address order, as the loaders lay them out.
struct Layout {
  // The region holding [address, address + size) in its file bytes
  // (`fromFile`) or in its memory; null if none.
  const Region* At(std::uint64_t address, std::uint64_t size,
                   bool fromFile) const;
  // The file offset of [address, address + size) in a region's file bytes,
  // or "WHAT (RVA 0x10, 4 bytes) lies outside every section's data".
  std::uint64_t FileOffset(std::uint64_t address, std::uint64_t size,
                           const char* what) const {
    const Region* region = At(address, size, true);
    Require(region != nullptr, what, " (", addressWord, HexText(address), ", ",
            size, " bytes) lies outside ", everyRegion);
    return region->offset + (address - region->address);
  }

  const char* addressWord;  // "" or "RVA "
  const char* everyRegion;  // "every loaded segment"
  std::vector<Region> regions;
};

// Sets the table's file offset and bytes from its offset in the library.
void TakeTable(const ByteView& bytes, const Layout& layout, ImageTable& table);

// ELF: the page the loader maps by; what --strict checks of a loaded
// segment after those `before` it, and of the chain of needed versions.
constexpr std::uint64_t kPage = 0x1000;
void CheckLoad(const ByteView& bytes, const std::vector<Region>& before,
               const Region& segment, std::uint64_t align);
void CheckVersionNeeds(const ByteView& bytes, const Layout& loads,
                       std::uint64_t address, std::uint64_t count,
                       std::uint64_t stringsSize);
// ELF's symbol lookups: the index of the dynamic symbol `name` by the hash
// table at `address`, or kNoSymbol. `is(index)` says whether a symbol has
// the name.
using SymbolTest = std::function<bool(std::uint64_t index)>;
constexpr std::uint64_t kNoSymbol = ~std::uint64_t{0};
std::uint64_t LookUpGnu(const ByteView& bytes, const Layout& loads,
                        std::uint64_t address, const std::string& name,
                        const SymbolTest& is);
std::uint64_t LookUpSysv(const ByteView& bytes, const Layout& loads,
                         std::uint64_t address, const std::string& name,
                         const SymbolTest& is);
// A C++ name as written in the source, without its parameter list.
std::string Readable(const std::string& name);

// The readers: each fills `table` or throws ImageError.
void ReadElf(const ByteView& bytes, ImageTable& table, bool strict);
void ReadPe(const ByteView& bytes, ImageTable& table);

}  // namespace vekpm::image

#endif  // VEK_TOOLS_VEKPM_IMAGE_VIEW_H_
