// SPDX-License-Identifier: Apache-2.0
// The dynamic segment's symbol hash tables, walked as the loader walks
// them, and the C++ names of the library's own symbols. A walk along a hash
// chain ends where the chain ends or where the loaded bytes do, whichever
// comes first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#if defined(__has_include)
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define VEKPM_DEMANGLE 1
#endif
#endif

#include "vekpm/image/view.h"

namespace vekpm::image {

std::uint64_t LookUpGnu(const ByteView& bytes, const Layout& loads,
                        std::uint64_t address, const std::string& name,
                        const SymbolTest& is) {
  const char* what = "the symbol hash table";
  const std::uint64_t at = loads.FileOffset(address, 16, what);
  const Fields header = bytes.At(at, 16, what);
  const std::uint32_t buckets = header.U32(0), first = header.U32(4),
                      words = header.U32(8);
  Require(buckets != 0 && words != 0 && (words & (words - 1)) == 0,
          "malformed: a symbol hash table of ", buckets, " buckets and ", words,
          " filter words");
  const std::uint64_t chains = 16 + 8 * std::uint64_t{words} + 4 * buckets;
  loads.FileOffset(address, chains, what);
  std::uint32_t hash = 5381;
  for (const char c : name) {
    hash = hash * 33 + static_cast<unsigned char>(c);
  }
  const std::uint64_t word =
      bytes.Read(at + 16 + 8 * ((hash / 64) % words), 8, "the symbol filter");
  // The loader's processor shifts a 32-bit word by the count modulo 32.
  const std::uint32_t shift = header.U32(12) % 32;
  const std::uint64_t mask = std::uint64_t{1} << (hash % 64) |
                             std::uint64_t{1} << ((hash >> shift) % 64);
  const std::uint64_t start =
      (word & mask) != mask ? 0
                            : bytes.Read(at + 16 + 8 * std::uint64_t{words} +
                                             4 * (hash % buckets),
                                         4, "a bucket");
  Require(start == 0 || start >= first,
          "malformed: a symbol hash bucket names symbol ", start,
          ", before the hashed ones");
  for (std::uint64_t index = start; index != 0; ++index) {
    const std::uint64_t link = address + chains + 4 * (index - first);
    const std::uint64_t chain = bytes.Read(
        loads.FileOffset(link, 4, "a hash chain"), 4, "a hash chain");
    if ((chain | 1) == (hash | 1) && is(index)) {
      return index;
    }
    if ((chain & 1) != 0) {
      break;
    }
  }
  return kNoSymbol;
}

std::uint64_t LookUpSysv(const ByteView& bytes, const Layout& loads,
                         std::uint64_t address, const std::string& name,
                         const SymbolTest& is) {
  const char* what = "the symbol hash table";
  const std::uint64_t at = loads.FileOffset(address, 8, what);
  const Fields header = bytes.At(at, 8, what);
  const std::uint32_t buckets = header.U32(0), count = header.U32(4);
  Require(buckets != 0, "malformed: a symbol hash table without buckets");
  loads.FileOffset(address, 8 + 4 * (std::uint64_t{buckets} + count), what);
  std::uint32_t hash = 0;
  for (const char c : name) {
    hash = (hash << 4) + static_cast<unsigned char>(c);
    hash = (hash ^ (hash & 0xF0000000) >> 24) & 0x0FFFFFFF;
  }
  const std::uint64_t chains = at + 8 + 4 * std::uint64_t{buckets};
  std::uint64_t index =
      bytes.Read(at + 8 + 4 * (hash % buckets), 4, "a bucket");
  // A chain visits each symbol at most once, or it loops.
  for (std::uint64_t step = 0; index != 0; ++step) {
    if (index >= count || step >= count) {
      Fail("malformed: a symbol hash chain leaves the symbol table");
    }
    if (is(index)) {
      return index;
    }
    index = bytes.Read(chains + 4 * index, 4, "a hash chain");
  }
  return kNoSymbol;
}

// A C++ name as written in the source, without its parameter list:
// "vek::(anonymous namespace)::MakeInstance".
std::string Readable(const std::string& name) {
#if defined(VEKPM_DEMANGLE)
  int status = 0;
  char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (plain == nullptr) {
    return name;
  }
  std::string text = plain;
  std::free(plain);
  int depth = 0;
  for (std::size_t i = text.size(); i > 0; --i) {
    depth += text[i - 1] == ')' ? 1 : text[i - 1] == '(' ? -1 : 0;
    if (depth == 0) {
      return text.back() == ')' ? text.substr(0, i - 1) : text;
    }
  }
  return text;
#else
  return name;
#endif
}

}  // namespace vekpm::image
