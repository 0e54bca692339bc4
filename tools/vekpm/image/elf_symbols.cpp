// SPDX-License-Identifier: Apache-2.0
// The table's symbol, found through the dynamic segment's hash table as the
// loader finds it, and makeInstance, resolved through the relocation that
// fills its slot. A walk along a hash chain ends where the chain ends or
// where the loaded bytes do, whichever comes first.
#include <algorithm>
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

namespace vekpm::image::elf {

namespace {

constexpr std::uint32_t kSectionSymtab = 2;
constexpr std::uint32_t kSectionStrtab = 3;
constexpr unsigned kSymbolObject = 1;
constexpr unsigned kSymbolFunction = 2;
// Symbol indexes are 32-bit in a relocation's info.
constexpr std::uint64_t kHighestSymbol = 0xFFFFFFFF;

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

std::uint64_t Reader::DynamicSymbol(std::uint64_t index) const {
  return FileOffset(tags[kSymtab] + 24 * index, 24, "a dynamic symbol");
}

bool Reader::HoldsSymbol(std::uint64_t index) const {
  return index <= kHighestSymbol &&
         loads.At(tags[kSymtab] + 24 * index, 24, true) != nullptr;
}

bool Reader::SymbolIs(std::uint64_t index, const std::string& name) const {
  const std::uint32_t offset = bytes.U32(DynamicSymbol(index), "st_name");
  std::string text;
  return offset < tags[kStrSize] &&
         bytes.Text(strings + offset, stringsEnd, name.size(), text) &&
         text == name;
}

std::uint64_t Reader::LookUpGnu(const std::string& name) const {
  const char* what = "the symbol hash table";
  const std::uint64_t at = FileOffset(tags[kGnuHash], 16, what);
  const Fields header = bytes.At(at, 16, what);
  const std::uint32_t buckets = header.U32(0);
  const std::uint32_t first = header.U32(4);
  const std::uint32_t words = header.U32(8);
  Require(buckets != 0 && words != 0 && (words & (words - 1)) == 0,
          "malformed: a symbol hash table of " + std::to_string(buckets) +
              " buckets and " + std::to_string(words) + " filter words");
  const std::uint64_t bloom = at + 16;
  const std::uint64_t chains = 16 + 8 * std::uint64_t{words} + 4 * buckets;
  FileOffset(tags[kGnuHash], chains, what);
  const std::uint32_t hash = GnuHash(name);
  const std::uint64_t word =
      bytes.U64(bloom + 8 * ((hash / 64) % words), "the symbol filter");
  // The loader's processor shifts a 32-bit word by the count modulo 32.
  const std::uint32_t shift = header.U32(12) % 32;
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
  Require(start >= first, "malformed: a symbol hash bucket names symbol " +
                              std::to_string(start) +
                              ", before the hashed ones");
  for (std::uint64_t index = start;; ++index) {
    const std::uint64_t link = tags[kGnuHash] + chains + 4 * (index - first);
    const std::uint32_t chain =
        bytes.U32(FileOffset(link, 4, "a hash chain"), "a hash chain");
    if ((chain | 1) == (hash | 1) && SymbolIs(index, name)) {
      return index;
    }
    if ((chain & 1) != 0) {
      return kNoSymbol;
    }
  }
}

std::uint64_t Reader::LookUpSysv(const std::string& name) const {
  const char* what = "the symbol hash table";
  const std::uint64_t at = FileOffset(tags[kHash], 8, what);
  const Fields header = bytes.At(at, 8, what);
  const std::uint32_t buckets = header.U32(0);
  const std::uint32_t count = header.U32(4);
  Require(buckets != 0, "malformed: a symbol hash table without buckets");
  FileOffset(tags[kHash], 8 + 4 * (std::uint64_t{buckets} + count), what);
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
  const std::uint64_t index =
      present[kGnuHash] ? LookUpGnu(name) : LookUpSysv(name);
  Require(index != kNoSymbol, "the library exports no " + name, Kind::kNoTable);
  table.symbolAt = DynamicSymbol(index);
  const Symbol symbol = SymbolAt(table.symbolAt);
  Require(symbol.section != 0,
          name + " is undefined here: the library imports it");
  Require(symbol.type == kSymbolObject, name + " is not a data object (type " +
                                            std::to_string(symbol.type) + ")");
  Require(symbol.size == kTableSize,
          name + " is " + std::to_string(symbol.size) + " bytes, not " +
              std::to_string(kTableSize));
  return symbol.value;
}

void Reader::ResolveMakeInstance(ImageTable& table, std::uint64_t slot) const {
  const std::uint64_t count =
      present[kRela] && present[kRelaSize] ? tags[kRelaSize] / 24 : 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const Relocation relocation = RelocationAt(relocations + 24 * i);
    // A relocation of type none fills nothing.
    if (relocation.offset != slot || relocation.type == 0) {
      continue;
    }
    const std::string type = TypeName(relocation.type);
    table.relocationAt = relocations + 24 * i;
    table.relocation = type + " at " + OffsetText(slot, SectionNameAt(slot));
    std::uint64_t target = relocation.addend;
    if (relocation.type == machine->absolute) {
      Require(HoldsSymbol(relocation.symbol),
              "makeInstance's relocation names symbol " +
                  std::to_string(relocation.symbol) +
                  ", past the end of the symbol table");
      const Symbol symbol = SymbolAt(DynamicSymbol(relocation.symbol));
      Require(symbol.section != 0,
              "makeInstance is filled from a symbol of another library");
      target += symbol.value;
    } else {
      Require(relocation.type == machine->relative,
              "makeInstance is filled by a relocation of type " + type +
                  ", which does not store an address");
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
  Require(Executable(target),
          "makeInstance (" + OffsetText(target, table.makeInstanceSection) +
              ") points outside the library's executable code");
  table.makeInstanceSymbol = FunctionName(target);
}

// The function at `address` in the library's own symbol table, if it kept
// one (a library has one); one pass over it.
std::string Reader::FunctionName(std::uint64_t address) const {
  const auto symtab =
      std::find_if(sections.begin(), sections.end(),
                   [](const Section& s) { return s.type == kSectionSymtab; });
  if (symtab == sections.end() || symtab->entrySize != 24 ||
      symtab->link >= sections.size() ||
      sections[symtab->link].type != kSectionStrtab ||
      !bytes.Holds(symtab->offset, symtab->size)) {
    return "";
  }
  for (std::uint64_t i = 0; i < symtab->size / 24; ++i) {
    const Symbol symbol = SymbolAt(symtab->offset + 24 * i);
    if (symbol.type == kSymbolFunction && address >= symbol.value &&
        address - symbol.value < std::max<std::uint64_t>(symbol.size, 1)) {
      return Readable(NameAt(sections[symtab->link], symbol.name));
    }
  }
  return "";
}

}  // namespace vekpm::image::elf
