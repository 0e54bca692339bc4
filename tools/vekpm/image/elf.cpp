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

namespace vekpm {
namespace image {
namespace elf {

namespace {

constexpr std::uint16_t kElfTypeShared = 3;
constexpr std::uint64_t kSectionAlloc = 0x2;
constexpr std::uint64_t kSectionExec = 0x4;
constexpr std::uint32_t kSegmentLoad = 1;
constexpr std::uint32_t kSegmentDynamic = 2;
constexpr std::uint32_t kSegmentExec = 0x1;
constexpr std::size_t kLongestName = 120;

const Machine kMachines[] = {
    {62,
     "x86-64",
     {{0, "R_X86_64_NONE"},
      {1, "R_X86_64_64"},
      {8, "R_X86_64_RELATIVE"},
      {5, "R_X86_64_COPY"},
      {6, "R_X86_64_GLOB_DAT"},
      {7, "R_X86_64_JUMP_SLOT"},
      {16, "R_X86_64_DTPMOD64"},
      {17, "R_X86_64_DTPOFF64"},
      {18, "R_X86_64_TPOFF64"},
      {36, "R_X86_64_TLSDESC"},
      {37, "R_X86_64_IRELATIVE"}}},
    {183,
     "AArch64",
     {{0, "R_AARCH64_NONE"},
      {257, "R_AARCH64_ABS64"},
      {1027, "R_AARCH64_RELATIVE"},
      {1024, "R_AARCH64_COPY"},
      {1025, "R_AARCH64_GLOB_DAT"},
      {1026, "R_AARCH64_JUMP_SLOT"},
      {1028, "R_AARCH64_TLS_DTPMOD"},
      {1029, "R_AARCH64_TLS_DTPREL"},
      {1030, "R_AARCH64_TLS_TPREL"},
      {1031, "R_AARCH64_TLSDESC"},
      {1032, "R_AARCH64_IRELATIVE"}}},
};

// The slot of a dynamic tag the reader keeps, or kSlots.
std::size_t SlotOf(std::uint64_t tag) {
  switch (tag) {
    case 0x6FFFFEF5:
      return kGnuHash;
    case 0x6FFFFFFE:
      return kVerneed;
    case 0x6FFFFFFF:
      return kVerneedCount;
    default:
      return tag < kTags ? static_cast<std::size_t>(tag) : kSlots;
  }
}

}  // namespace

std::string Machine::TypeName(std::uint32_t type) const {
  for (const Type& known : types) {
    if (known.number == type) {
      return known.name;
    }
  }
  return std::to_string(type);
}

void Reader::Read(ImageTable& table) {
  const Fields header = ReadHeader();
  ReadSegments(header);
  ReadDynamic();
  ReadSections(header);
  // The loader maps the lowest segment from its page's start.
  table.imageStart = layout.regions.front().address & ~(kPage - 1);
  table.format = "ELF";
  table.file = std::string("64-bit ELF shared library, ") + machine->name;
  table.symbol = VEKSessionService::TABLE_SYMBOL_ELF;
  const std::uint64_t value = FindTableSymbol(table);
  table.tableOffset = value;
  table.tableSection = SectionNameAt(value);
  table.tableAt = FileOffset(value, kTableSize, "the table");
  table.bytes = bytes.Slice(table.tableAt, kTableSize, "the table");
  ResolveMakeInstance(table, value + 8);
}

Fields Reader::ReadHeader() {
  if (bytes.Read(4, 1, "the ELF header") != 2) {
    NotALibrary("a 32-bit ELF file; vekpm reads 64-bit libraries");
  }
  if (bytes.Read(5, 1, "the ELF header") != 1) {
    NotALibrary("a big-endian ELF file; the table is little-endian");
  }
  const Fields header = bytes.At(0, 64, "the ELF header");
  if (header.U16(16) != kElfTypeShared) {
    NotALibrary("an ELF file that is no shared library (type " +
                std::to_string(header.U16(16)) + ")");
  }
  for (const Machine& candidate : kMachines) {
    if (candidate.id == header.U16(18)) {
      machine = &candidate;
    }
  }
  if (machine == nullptr) {
    NotALibrary("an ELF library for machine " + std::to_string(header.U16(18)) +
                ", whose relocations vekpm does not read");
  }
  return header;
}

void Reader::ReadSegments(const Fields& header) {
  const std::uint64_t offset = header.U64(32);
  const std::uint16_t entry = header.U16(54);
  const std::uint16_t count = header.U16(56);
  if (entry != 56) {
    Fail("malformed: program header entries of " + std::to_string(entry) +
         " bytes, not 56");
  }
  bytes.Need(offset, std::uint64_t{entry} * count, "the program headers");
  std::vector<Region>& loads = layout.regions;
  for (std::uint16_t i = 0; i < count; ++i) {
    const Fields h = bytes.At(offset + 56 * i, 56, "a program header");
    const std::uint32_t type = h.U32(0);
    if (type != kSegmentLoad && type != kSegmentDynamic) {
      continue;
    }
    const Region segment{h.U64(16), h.U64(40), h.U64(8),
                         h.U64(32), h.U32(4),  ""};
    if (type == kSegmentDynamic && dynamic.fileSize != 0) {
      Fail("malformed: more than one dynamic segment");
    } else if (type == kSegmentDynamic) {
      dynamic = segment;
    } else {
      if (strict) {
        CheckLoad(segment, h.U64(48));
      }
      loads.push_back(segment);
    }
  }
  if (loads.empty()) {
    NotALibrary("an ELF file with no loaded segment");
  }
  // Without the loader's checks, loads are found by address all the same.
  std::sort(loads.begin(), loads.end(), [](const Region& a, const Region& b) {
    return a.address < b.address;
  });
  if (dynamic.fileSize == 0) {
    NotALibrary("an ELF file with no dynamic segment");
  }
}

bool Reader::Executable(std::uint64_t address) const {
  const Region* segment = layout.At(address, 1, false);
  return segment != nullptr && (segment->flags & kSegmentExec) != 0;
}

// The dynamic array as the loader reads it: from memory at its address.
void Reader::ReadDynamic() {
  const std::uint64_t at =
      FileOffset(dynamic.address, dynamic.fileSize, "the dynamic segment");
  if (strict && at != dynamic.offset) {
    Fail("malformed: the dynamic segment's file offset " +
         HexText(dynamic.offset) + " is not where its address " +
         HexText(dynamic.address) + " is loaded from (" + HexText(at) + ")");
  }
  bool ended = false;
  for (std::uint64_t i = 0; i + 16 <= dynamic.fileSize && !ended; i += 16) {
    const Fields entry = bytes.At(at + i, 16, "a dynamic entry");
    const std::uint64_t tag = entry.U64(0);
    ended = tag == kNull;
    if (tag == kNeeded || tag == kSoname || tag == kRpath || tag == kRunpath) {
      libraryNames.push_back(entry.U64(8));
    } else if (const std::size_t slot = SlotOf(tag); slot < kSlots) {
      tags[slot] = entry.U64(8);
      present[slot] = true;
    }
  }
  if (!ended) {
    Fail("malformed: the dynamic segment has no terminating entry");
  }
  if (!present[kStrtab] || !present[kSymtab] || !present[kStrSize]) {
    Fail("malformed: the dynamic segment names no symbol or string table");
  }
  strings = Range(kStrtab, kStrSize, "the dynamic string table");
  stringsEnd = strings + tags[kStrSize];
  FileOffset(tags[kSymtab], 24, "the dynamic symbol table");
  if (present[kRela]) {
    relocations = Range(kRela, kRelaSize, "the relocations");
  }
  if (!present[kGnuHash] && !present[kHash]) {
    Fail(
        "malformed: the dynamic segment has no symbol hash table, so no "
        "symbol can be looked up");
  }
  if (strict) {
    CheckDynamicStrictly();
  }
}

// An address-and-size pair of the dynamic array, inside the file bytes of
// a loaded segment; returns its file offset.
std::uint64_t Reader::Range(Tag address, Tag size, const char* what) const {
  return FileOffset(tags[address], present[size] ? tags[size] : 0, what);
}

void Reader::ReadSections(const Fields& header) {
  const std::uint64_t offset = header.U64(40);
  const std::uint16_t entry = header.U16(58);
  const std::uint16_t count = header.U16(60);
  if (count == 0) {
    return;
  }
  if (entry < 64) {
    Fail("malformed: section header entries of " + std::to_string(entry) +
         " bytes");
  }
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

// Section headers are not loaded: a malformed one only costs a name.
std::string Reader::NameAt(const Section& names, std::uint64_t offset) const {
  if (offset >= names.size || !bytes.Holds(names.offset, names.size)) {
    return "?";
  }
  try {
    return bytes.String(names.offset + offset, names.offset + names.size,
                        kLongestName, "a name");
  } catch (const Malformed&) {
    return "?";
  }
}

std::string Reader::SectionNameAt(std::uint64_t address) const {
  const Section* found = nullptr;
  for (const Section& section : sections) {
    if ((section.flags & kSectionAlloc) != 0 && address >= section.address &&
        address - section.address < section.size) {
      // The executable section wins over any that overlaps it.
      if (found == nullptr || (section.flags & kSectionExec) != 0) {
        found = &section;
      }
    }
  }
  if (found == nullptr) {
    return "no section";
  }
  return sectionNames < sections.size()
             ? NameAt(sections[sectionNames], found->nameOffset)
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

}  // namespace elf

void ReadElf(const ByteView& bytes, ImageTable& table, bool strict) {
  elf::Reader(bytes, strict).Read(table);
}

}  // namespace image
}  // namespace vekpm
