// SPDX-License-Identifier: Apache-2.0
// The table's symbol, found through the dynamic segment's hash table as the
// loader finds it, and makeInstance, resolved through the relocation that
// fills its slot. A walk along a hash chain ends where the chain ends or
// where the loaded bytes do, whichever comes first.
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

#include "vek/session_service.h"
#include "vekpm/image/elf.h"
#include "vekpm/image/table.h"

namespace vekpm {
namespace image {
namespace elf {

namespace {

constexpr std::uint32_t kSectionSymtab = 2;
constexpr std::uint32_t kSectionStrtab = 3;
constexpr unsigned kSymbolObject = 1;
constexpr unsigned kSymbolFunction = 2;

std::uint32_t GnuHash(const std::string& name) {
  std::uint32_t hash = 5381;
  for (const char c : name) {
    hash = hash * 33 + static_cast<unsigned char>(c);
  }
  return hash;
}

std::uint32_t SysvHash(const std::string& name) {
  std::uint32_t hash = 0;
  for (const char c : name) {
    hash = (hash << 4) + static_cast<unsigned char>(c);
    const std::uint32_t high = hash & 0xF0000000;
    hash ^= high >> 24;
    hash &= ~high;
  }
  return hash;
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

}  // namespace

bool Reader::SymbolIs(std::uint64_t index, const std::string& name) const {
  const std::uint64_t at =
      FileOffset(tags[kSymtab] + 24 * index, 24, "a dynamic symbol");
  const std::uint32_t offset = bytes.U32(at, "st_name");
  return offset < tags[kStrSize] &&
         bytes.StringIs(strings + offset, stringsEnd, name);
}

std::uint64_t Reader::LookUpGnu(const std::string& name) const {
  const std::uint64_t at = FileOffset(gnuHash, 16, "the symbol hash table");
  const std::uint32_t buckets = bytes.U32(at, "the symbol hash table");
  const std::uint32_t first = bytes.U32(at + 4, "the symbol hash table");
  const std::uint32_t words = bytes.U32(at + 8, "the symbol hash table");
  const std::uint32_t shift = bytes.U32(at + 12, "the symbol hash table");
  if (buckets == 0 || words == 0 || (words & (words - 1)) != 0) {
    Fail("malformed: a symbol hash table of " + std::to_string(buckets) +
         " buckets and " + std::to_string(words) + " filter words");
  }
  const std::uint64_t bloom = at + 16;
  const std::uint64_t chains = 16 + 8 * std::uint64_t{words} + 4 * buckets;
  FileOffset(gnuHash, chains, "the symbol hash table");
  const std::uint32_t hash = GnuHash(name);
  const std::uint64_t word =
      bytes.U64(bloom + 8 * ((hash / 64) % words), "the symbol filter");
  const std::uint64_t mask = std::uint64_t{1} << (hash % 64) |
                             std::uint64_t{1} << ((hash >> shift) % 64);
  if ((word & mask) != mask) {
    return kNoSymbol;
  }
  const std::uint32_t start = bytes.U32(
      bloom + 8 * std::uint64_t{words} + 4 * (hash % buckets), "a bucket");
  if (start == 0) {
    return kNoSymbol;
  }
  if (start < first) {
    Fail("malformed: a symbol hash bucket names symbol " +
         std::to_string(start) + ", before the hashed ones");
  }
  for (std::uint64_t index = start;; ++index) {
    const std::uint32_t chain = bytes.U32(
        FileOffset(gnuHash + chains + 4 * (index - first), 4, "a hash chain"),
        "a hash chain");
    if ((chain | 1) == (hash | 1) && SymbolIs(index, name)) {
      return index;
    }
    if ((chain & 1) != 0) {
      return kNoSymbol;
    }
  }
}

std::uint64_t Reader::LookUpSysv(const std::string& name) const {
  const std::uint64_t at = FileOffset(tags[kHash], 8, "the symbol hash table");
  const std::uint32_t buckets = bytes.U32(at, "the symbol hash table");
  const std::uint32_t count = bytes.U32(at + 4, "the symbol hash table");
  if (buckets == 0) {
    Fail("malformed: a symbol hash table without buckets");
  }
  FileOffset(tags[kHash], 8 + 4 * (std::uint64_t{buckets} + count),
             "the symbol hash table");
  const std::uint64_t chains = at + 8 + 4 * std::uint64_t{buckets};
  std::uint64_t index =
      bytes.U32(at + 8 + 4 * (SysvHash(name) % buckets), "a bucket");
  // A chain visits each symbol at most once, or it loops.
  for (std::uint64_t step = 0; index != 0; ++step) {
    if (index >= count || step >= count) {
      Fail("malformed: a symbol hash chain leaves the symbol table");
    }
    if (SymbolIs(index, name)) {
      return index;
    }
    index = bytes.U32(chains + 4 * index, "a hash chain");
  }
  return kNoSymbol;
}

std::uint64_t Reader::FindTableSymbol(ImageTable& table) const {
  const std::string name = VEKSessionService::TABLE_SYMBOL_ELF;
  const std::uint64_t index = hasGnuHash ? LookUpGnu(name) : LookUpSysv(name);
  if (index == kNoSymbol) {
    NoTable("the library exports no " + name);
  }
  const std::uint64_t at =
      FileOffset(tags[kSymtab] + 24 * index, 24, "a dynamic symbol");
  table.symbolAt = at;
  const unsigned type = bytes.Read(at + 4, 1, "st_info") & 0xF;
  const std::uint16_t section = bytes.U16(at + 6, "st_shndx");
  const std::uint64_t size = bytes.U64(at + 16, "st_size");
  if (section == 0) {
    Fail(name + " is undefined here: the library imports it");
  }
  if (type != kSymbolObject) {
    Fail(name + " is not a data object (type " + std::to_string(type) + ")");
  }
  if (size != kTableSize) {
    Fail(name + " is " + std::to_string(size) + " bytes, not " +
         std::to_string(kTableSize));
  }
  return bytes.U64(at + 8, "st_value");
}

std::uint64_t Reader::SymbolValue(std::uint64_t index) const {
  const std::uint64_t address = tags[kSymtab] + 24 * index;
  if (index > kHighestSymbol || LoadAt(address, 24, true) == nullptr) {
    Fail("makeInstance's relocation names symbol " + std::to_string(index) +
         ", past the end of the symbol table");
  }
  const std::uint64_t at = FileOffset(address, 24, "a dynamic symbol");
  if (bytes.U16(at + 6, "st_shndx") == 0) {
    Fail("makeInstance is filled from a symbol of another library");
  }
  return bytes.U64(at + 8, "st_value");
}

void Reader::ResolveMakeInstance(ImageTable& table, std::uint64_t slot) const {
  const std::uint64_t count =
      present[kRela] && present[kRelaSize] ? tags[kRelaSize] / 24 : 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = relocations + 24 * i;
    const std::uint64_t info = bytes.U64(at + 8, "r_info");
    const auto type = static_cast<std::uint32_t>(info & 0xFFFFFFFF);
    // A relocation of type none fills nothing.
    if (bytes.U64(at, "r_offset") != slot || type == 0) {
      continue;
    }
    table.relocationAt = at;
    table.relocation = machine->TypeName(type) + " at " +
                       OffsetText(slot, SectionNameAt(slot));
    const std::uint64_t addend = bytes.U64(at + 16, "r_addend");
    std::uint64_t target = 0;
    if (type == machine->relative) {
      target = addend;
    } else if (type == machine->absolute) {
      target = SymbolValue(info >> 32) + addend;
    } else {
      Fail("makeInstance is filled by a relocation of type " +
           machine->TypeName(type) + ", which does not store an address");
    }
    Place(table, target);
    return;
  }
  // No relocation: the slot holds the address as linked, which is null in
  // any table a loader could use.
  table.relocation = "none";
  Place(table, bytes.U64(table.tableAt + 8, "makeInstance"));
}

void Reader::Place(ImageTable& table, std::uint64_t target) const {
  table.makeInstanceNull = target == 0;
  table.makeInstance = target;
  if (target == 0) {
    return;
  }
  table.makeInstanceSection = SectionNameAt(target);
  if (!Executable(target)) {
    Fail("makeInstance (" + OffsetText(target, table.makeInstanceSection) +
         ") points outside the library's executable code");
  }
  table.makeInstanceSymbol = FunctionName(target);
}

// The function at `address` in the library's own symbol table, if it kept
// one; one pass over it.
std::string Reader::FunctionName(std::uint64_t address) const {
  for (const Section& symtab : sections) {
    if (symtab.type != kSectionSymtab) {
      continue;
    }
    if (symtab.entrySize != 24 || symtab.link >= sections.size() ||
        sections[symtab.link].type != kSectionStrtab ||
        !bytes.Holds(symtab.offset, symtab.size)) {
      return "";
    }
    for (std::uint64_t at = symtab.offset;
         at + 24 <= symtab.offset + symtab.size; at += 24) {
      const std::uint64_t value = bytes.U64(at + 8, "st_value");
      const std::uint64_t size = bytes.U64(at + 16, "st_size");
      if ((bytes.Read(at + 4, 1, "st_info") & 0xF) == kSymbolFunction &&
          address >= value && address - value < (size == 0 ? 1 : size)) {
        return Readable(
            NameAt(sections[symtab.link], bytes.U32(at, "st_name")));
      }
    }
    // A library has one symbol table.
    return "";
  }
  return "";
}

}  // namespace elf
}  // namespace image
}  // namespace vekpm
