// SPDX-License-Identifier: Apache-2.0
// The ELF structures the loader maps and reads: the header, the program
// headers, the dynamic segment; and the section headers, which only name
// what was found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vek/session_service.h"
#include "vekpm/image/elf.h"
#include "vekpm/image/table.h"

namespace vekpm::image::elf {

namespace {

constexpr std::uint64_t kSectionAlloc = 0x2;
constexpr std::uint64_t kSectionExec = 0x4;
constexpr std::uint32_t kSegmentLoad = 1;
constexpr std::uint32_t kSegmentDynamic = 2;
constexpr std::uint32_t kSegmentExec = 0x1;
constexpr std::size_t kLongestName = 120;
// The tags after kTags, in their slots' order.
constexpr std::uint64_t kHighTags[] = {0x6FFFFEF5, 0x6FFFFFFE, 0x6FFFFFFF};

const Machine kMachines[] = {{62, "x86-64", 0, 1, 8},
                             {183, "AArch64", 1, 257, 1027}};

// The relocation types each machine's loader applies, by number and name.
const struct {
  std::uint32_t number[2];
  const char* name[2];
} kRelocationTypes[] = {
    {{0, 0}, {"R_X86_64_NONE", "R_AARCH64_NONE"}},
    {{1, 257}, {"R_X86_64_64", "R_AARCH64_ABS64"}},
    {{5, 1024}, {"R_X86_64_COPY", "R_AARCH64_COPY"}},
    {{6, 1025}, {"R_X86_64_GLOB_DAT", "R_AARCH64_GLOB_DAT"}},
    {{7, 1026}, {"R_X86_64_JUMP_SLOT", "R_AARCH64_JUMP_SLOT"}},
    {{8, 1027}, {"R_X86_64_RELATIVE", "R_AARCH64_RELATIVE"}},
    {{16, 1028}, {"R_X86_64_DTPMOD64", "R_AARCH64_TLS_DTPMOD"}},
    {{17, 1029}, {"R_X86_64_DTPOFF64", "R_AARCH64_TLS_DTPREL"}},
    {{18, 1030}, {"R_X86_64_TPOFF64", "R_AARCH64_TLS_TPREL"}},
    {{36, 1031}, {"R_X86_64_TLSDESC", "R_AARCH64_TLSDESC"}},
    {{37, 1032}, {"R_X86_64_IRELATIVE", "R_AARCH64_IRELATIVE"}},
};

// The slot of a dynamic tag the reader keeps; kSlots for any other.
std::size_t SlotOf(std::uint64_t tag) {
  const auto high = std::find(std::begin(kHighTags), std::end(kHighTags), tag);
  return tag < kTags
             ? static_cast<std::size_t>(tag)
             : kTags + static_cast<std::size_t>(high - std::begin(kHighTags));
}

}  // namespace

void Reader::Read(ImageTable& table) {
  const Fields header = ReadHeader();
  ReadSegments(header);
  ReadDynamic();
  ReadSections(header);
  // The loader maps the lowest segment from its page's start.
  table.imageStart = loads.regions.front().address & ~(kPage - 1);
  table.format = "ELF";
  table.file = std::string("64-bit ELF shared library, ") + machine->name;
  table.symbol = VEKSessionService::TABLE_SYMBOL_ELF;
  table.tableOffset = FindTableSymbol(table);
  table.tableSection = SectionNameAt(table.tableOffset);
  table.tableAt = FileOffset(table.tableOffset, kTableSize, "the table");
  table.bytes = bytes.Slice(table.tableAt, kTableSize, "the table");
  ResolveMakeInstance(table, table.tableOffset + 8);
}

Fields Reader::ReadHeader() {
  Require(bytes.At(4, 1, "the ELF header").Read(0, 1) == 2,
          "a 32-bit ELF file; vekpm reads 64-bit libraries",
          Kind::kNotALibrary);
  Require(bytes.At(5, 1, "the ELF header").Read(0, 1) == 1,
          "a big-endian ELF file; the table is little-endian",
          Kind::kNotALibrary);
  const Fields header = bytes.At(0, 64, "the ELF header");
  Require(header.U16(16) == 3,
          "an ELF file that is no shared library (type " +
              std::to_string(header.U16(16)) + ")",
          Kind::kNotALibrary);
  for (const Machine& candidate : kMachines) {
    if (candidate.id == header.U16(18)) {
      machine = &candidate;
    }
  }
  Require(machine != nullptr,
          "an ELF library for machine " + std::to_string(header.U16(18)) +
              ", whose relocations vekpm does not read",
          Kind::kNotALibrary);
  return header;
}

void Reader::ReadSegments(const Fields& header) {
  const std::uint64_t offset = header.U64(32);
  const std::uint16_t count = header.U16(56);
  Require(header.U16(54) == 56, "malformed: program header entries of " +
                                    std::to_string(header.U16(54)) +
                                    " bytes, not 56");
  bytes.Need(offset, 56 * std::uint64_t{count}, "the program headers");
  for (std::uint16_t i = 0; i < count; ++i) {
    const Fields h = bytes.At(offset + 56 * i, 56, "a program header");
    const Region segment{h.U64(16), h.U64(40), h.U64(8),
                         h.U64(32), h.U32(4),  ""};
    if (h.U32(0) == kSegmentLoad) {
      if (strict) {
        CheckLoad(segment, h.U64(48));
      }
      loads.regions.push_back(segment);
    } else if (h.U32(0) == kSegmentDynamic) {
      if (dynamic.fileSize != 0) {
        Fail("malformed: more than one dynamic segment");
      }
      dynamic = segment;
    }
  }
  std::vector<Region>& regions = loads.regions;
  Require(!regions.empty(), "an ELF file with no loaded segment",
          Kind::kNotALibrary);
  // Without the loader's checks, loads are found by address all the same.
  std::sort(
      regions.begin(), regions.end(),
      [](const Region& a, const Region& b) { return a.address < b.address; });
  Require(dynamic.fileSize != 0, "an ELF file with no dynamic segment",
          Kind::kNotALibrary);
}

// The dynamic array as the loader reads it: from memory at its address.
void Reader::ReadDynamic() {
  const std::uint64_t at =
      FileOffset(dynamic.address, dynamic.fileSize, "the dynamic segment");
  Require(!strict || at == dynamic.offset,
          "malformed: the dynamic segment's file offset " +
              HexText(dynamic.offset) + " is not where its address " +
              HexText(dynamic.address) + " is loaded from (" + HexText(at) +
              ")");
  bool ended = false;
  for (std::uint64_t i = 0; i + 16 <= dynamic.fileSize && !ended; i += 16) {
    const Fields entry = bytes.At(at + i, 16, "a dynamic entry");
    const std::uint64_t tag = entry.U64(0);
    const std::size_t slot = SlotOf(tag);
    ended = tag == kNull;
    if (tag == kNeeded || tag == kSoname || tag == kRpath || tag == kRunpath) {
      libraryNames.push_back(entry.U64(8));
    } else if (slot < kSlots) {
      tags[slot] = entry.U64(8);
      present[slot] = true;
    }
  }
  Require(ended, "malformed: the dynamic segment has no terminating entry");
  Require(present[kStrtab] && present[kSymtab] && present[kStrSize],
          "malformed: the dynamic segment names no symbol or string table");
  strings = Range(kStrtab, kStrSize, "the dynamic string table");
  stringsEnd = strings + tags[kStrSize];
  FileOffset(tags[kSymtab], 24, "the dynamic symbol table");
  if (present[kRela]) {
    relocations = Range(kRela, kRelaSize, "the relocations");
  }
  Require(present[kGnuHash] || present[kHash],
          "malformed: the dynamic segment has no symbol hash table, so no "
          "symbol can be looked up");
  if (strict) {
    CheckDynamicStrictly();
  }
}

std::uint64_t Reader::Range(std::size_t address, std::size_t size,
                            const char* what) const {
  return FileOffset(tags[address], present[size] ? tags[size] : 0, what);
}

void Reader::ReadSections(const Fields& header) {
  const std::uint64_t offset = header.U64(40);
  const std::uint16_t entry = header.U16(58);
  const std::uint16_t count = header.U16(60);
  if (count == 0) {
    return;
  }
  Require(entry >= 64, "malformed: section header entries of " +
                           std::to_string(entry) + " bytes");
  bytes.Need(offset, std::uint64_t{entry} * count, "the section headers");
  sections.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    const Fields s =
        bytes.At(offset + std::uint64_t{entry} * i, 64, "a section header");
    sections.push_back({s.U32(0), s.U32(4), s.U64(8), s.U64(16), s.U64(24),
                        s.U64(32), s.U32(40), s.U64(56)});
  }
  sectionNames = std::min<std::size_t>(header.U16(62), count);
}

bool Reader::Executable(std::uint64_t address) const {
  const Region* segment = loads.At(address, 1, false);
  return segment != nullptr && (segment->flags & kSegmentExec) != 0;
}

std::string Reader::SectionNameAt(std::uint64_t address) const {
  const Section* found = nullptr;
  for (const Section& section : sections) {
    // The executable section wins over any that overlaps it.
    if ((section.flags & kSectionAlloc) != 0 && address >= section.address &&
        address - section.address < section.size &&
        (found == nullptr || (section.flags & kSectionExec) != 0)) {
      found = &section;
    }
  }
  if (found == nullptr) {
    return "no section";
  }
  return sectionNames < sections.size()
             ? NameAt(sections[sectionNames], found->name)
             : "?";
}

// Section headers are not loaded: a malformed one only costs a name.
std::string Reader::NameAt(const Section& names, std::uint64_t offset) const {
  if (offset >= names.size || !bytes.Holds(names.offset, names.size)) {
    return "?";
  }
  std::string name;
  const std::uint64_t end = names.offset + names.size;
  return bytes.Text(names.offset + offset, end, kLongestName, name) ? name
                                                                    : "?";
}

Symbol Reader::SymbolAt(std::uint64_t at) const {
  const Fields s = bytes.At(at, 24, "a symbol");
  return {s.U32(0), static_cast<unsigned>(s.Read(4, 1) & 0xF), s.U16(6),
          s.U64(8), s.U64(16)};
}

Relocation Reader::RelocationAt(std::uint64_t at) const {
  const Fields r = bytes.At(at, 24, "a relocation");
  return {r.U64(0), r.U32(8), r.U64(8) >> 32, r.U64(16)};
}

std::string Reader::TypeName(std::uint32_t type) const {
  for (const auto& known : kRelocationTypes) {
    if (known.number[machine->column] == type) {
      return known.name[machine->column];
    }
  }
  return std::to_string(type);
}

}  // namespace vekpm::image::elf

namespace vekpm::image {

void ReadElf(const ByteView& bytes, ImageTable& table, bool strict) {
  elf::Reader(bytes, strict).Read(table);
}

}  // namespace vekpm::image
