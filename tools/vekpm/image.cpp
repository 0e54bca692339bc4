// SPDX-License-Identifier: Apache-2.0
// A small reader of the two library formats, just what finding the table
// needs. Every read goes through Bytes, which checks it against the file's
// size and throws Malformed with what was being read; nothing is mapped and
// no offset from the file is used unchecked.
#include "vekpm/image.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vekpm/table.h"

namespace vekpm {

namespace {

// Finds one exported data table in the bytes of a library file and fills an ImageTable with where
// it lies, its raw bytes and what its makeInstance slot will point to once loaded. ReadImage picks
// ElfReader or PeReader from the leading bytes. Each reader checks the headers, collects the
// sections (and for ELF the loaded segments), finds the table's symbol, copies the table and last
// resolves the slot. That order matters, because turning an address into a file offset or a
// section name searches the lists collected before. A failure at any step throws Malformed, which
// ReadImage turns into an ImageError.
struct Malformed {
  ImageError::Kind kind;
  std::string message;
};

// Being noreturn lets value-returning methods such as String and FileOffset end in a call to it
// with no return after it. It reports kMalformed; places that need kNotALibrary or kNoTable throw
// Malformed themselves.
[[noreturn]] void Fail(const std::string& message) {
  throw Malformed{ImageError::Kind::kMalformed, message};
}

// Takes the lowest four bits each round and puts their digit in front, so 0x1F first gives "f",
// then "1f". The do-while runs once even for 0, which yields "0x0" and not a bare "0x".
std::string HexText(std::uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + text;
}

// The file's bytes, read little-endian with every range checked.
class Bytes {
 public:
  // Keeps a reference, not a copy, so the vector must outlive this object and every reader built
  // on it. ReadImage keeps both alive for the whole read.
  explicit Bytes(const std::vector<unsigned char>& file) : data(file) {}

  std::uint64_t Size() const { return data.size(); }

  // Whether [offset, offset + size) lies in the file, without overflow.
  bool Holds(std::uint64_t offset, std::uint64_t size) const {
    // Compares with what is left after offset instead of adding, since offset + size could wrap
    // around for values taken from the file. The first test keeps the subtraction from going below
    // zero. In a 100-byte file, offset 96 with size 8 fails because only 4 bytes are left.
    return offset <= data.size() && size <= data.size() - offset;
  }

  void Need(std::uint64_t offset, std::uint64_t size, const char* what) const {
    if (!Holds(offset, size)) {
      Fail(std::string("truncated or malformed: ") + what + " (" +
           HexText(offset) + ", " + std::to_string(size) +
           " bytes) ends past the end of the file (" +
           std::to_string(data.size()) + " bytes)");
    }
  }

  // Size may be at most 8, or the high bytes would be shifted out of the result.
  std::uint64_t Read(std::uint64_t offset, unsigned size,
                     const char* what) const {
    Need(offset, size, what);
    std::uint64_t value = 0;
    // Goes from the last byte down to the first so that the first ends up lowest: the bytes 34 12
    // give 0x12, then 0x1234. This makes the result independent of the host's own byte order.
    for (unsigned i = size; i > 0; --i) {
      value = value << 8 | data[static_cast<std::size_t>(offset + i - 1)];
    }
    return value;
  }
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
  // `limit`.
  std::string String(std::uint64_t offset, std::uint64_t limit,
                     const char* what) const {
    // Clamping the limit bounds each access below, so callers may pass a limit beyond the file. An
    // offset at or past the limit skips the loop and fails like a string without an end.
    if (limit > data.size()) {
      limit = data.size();
    }
    std::string text;
    for (std::uint64_t at = offset; at < limit; ++at) {
      const char c = static_cast<char>(data[static_cast<std::size_t>(at)]);
      if (c == '\0') {
        return text;
      }
      text += c;
    }
    Fail(std::string("malformed: ") + what + " at " + HexText(offset) +
         " has no end");
  }

  std::vector<unsigned char> Slice(std::uint64_t offset, std::uint64_t size,
                                   const char* what) const {
    // Must come before the iterator arithmetic, which would be undefined past the vector's end.
    // The result is a copy and stays valid after the file's bytes are gone.
    Need(offset, size, what);
    const auto first = data.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::vector<unsigned char>(
        first, first + static_cast<std::ptrdiff_t>(size));
  }

 private:
  const std::vector<unsigned char>& data;
};

// ---- ELF ----

constexpr std::uint16_t kElfTypeShared = 3;
constexpr std::uint32_t kSectionRela = 4;
constexpr std::uint32_t kSectionDynsym = 11;
constexpr std::uint32_t kSectionStrtab = 3;
constexpr std::uint64_t kSectionAlloc = 0x2;
constexpr std::uint64_t kSectionExec = 0x4;
constexpr std::uint32_t kSegmentLoad = 1;
constexpr std::uint32_t kSegmentExec = 0x1;
constexpr unsigned kSymbolObject = 1;

// One section header. The name stays empty until ReadSections has read every header, because the
// names live in a section of their own; link is the index of another section in the same list.
struct ElfSection {
  std::string name;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t address = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint64_t entrySize = 0;
};

// One program header. ReadSegments keeps only those of type kSegmentLoad. The file size bounds
// what can be read from the file, while the memory size, which may be larger, bounds what is
// addressable once loaded.
struct ElfSegment {
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint64_t offset = 0;
  std::uint64_t address = 0;
  std::uint64_t fileSize = 0;
  std::uint64_t memorySize = 0;
};

// The relocation types that store an address in a 64-bit slot, per machine.
struct Machine {
  // Compared with e_machine. A further machine needs a row with both of its relocation types,
  // since ResolveMakeInstance accepts no others.
  std::uint16_t id;
  const char* name;
  std::uint32_t absolute;  // symbol + addend
  std::uint32_t relative;  // base + addend
};
const Machine kElfMachines[] = {
    {62, "x86-64", 1, 8},
    {183, "AArch64", 257, 1027},
};

// Reads one file once: Read appends to the lists below and never clears them, so a second file
// needs a new reader.
class ElfReader {
 public:
  explicit ElfReader(const Bytes& file) : bytes(file) {}

  void Read(ImageTable& table) {
    // Class and byte order are checked first because every later offset and field width assumes a
    // 64-bit little-endian layout. The caller has tested only the first four bytes, so even these
    // reads need their range checks.
    if (bytes.Read(4, 1, "the ELF header") != 2) {
      throw Malformed{ImageError::Kind::kNotALibrary,
                      "a 32-bit ELF file; vekpm reads 64-bit libraries"};
    }
    if (bytes.Read(5, 1, "the ELF header") != 1) {
      throw Malformed{ImageError::Kind::kNotALibrary,
                      "a big-endian ELF file; the table is little-endian"};
    }
    // Checks the whole header at once, so that a file cut short inside it is reported as such and
    // not by whichever field happens to be read first.
    bytes.Need(0, 64, "the ELF header");
    if (bytes.U16(16, "e_type") != kElfTypeShared) {
      throw Malformed{ImageError::Kind::kNotALibrary,
                      "an ELF file that is no shared library (type " +
                          std::to_string(bytes.U16(16, "e_type")) + ")"};
    }
    const std::uint16_t machineId = bytes.U16(18, "e_machine");
    for (const Machine& candidate : kElfMachines) {
      if (candidate.id == machineId) {
        machine = &candidate;
      }
    }
    if (machine == nullptr) {
      throw Malformed{ImageError::Kind::kNotALibrary,
                      "an ELF library for machine " +
                          std::to_string(machineId) +
                          ", whose relocations vekpm does not read"};
    }
    ReadSegments();
    ReadSections();

    // The loader maps the lowest segment from its page's start.
    table.imageStart = lowest & ~std::uint64_t{0xFFF};
    table.format = "ELF";
    table.symbol = kElfTableSymbol;
    std::uint64_t value = 0;
    // Gives the symbol's address as linked, not a file offset. It serves as the table's offset in
    // the image, and FileOffset turns it into the place to copy from.
    FindTableSymbol(table, value);
    table.tableOffset = value;
    table.tableSection = SectionNameAt(value);
    table.tableAt = FileOffset(value, kTableSize, "the table");
    table.bytes = bytes.Slice(table.tableAt, kTableSize, "the table");
    // The makeInstance pointer sits 8 bytes into the table. The slot is passed as an address
    // because relocations name the places they fill by address; tableAt must already be set for
    // the case where no relocation matches.
    ResolveMakeInstance(table, value + 8);
  }

 private:
  void ReadSegments() {
    const std::uint64_t offset = bytes.U64(32, "e_phoff");
    const std::uint16_t entry = bytes.U16(54, "e_phentsize");
    const std::uint16_t count = bytes.U16(56, "e_phnum");
    // 56 bytes cover every field read below. Larger entries are fine, as the loop steps by the
    // size the file states. With no entries at all the stated size does not matter.
    if (count != 0 && entry < 56) {
      Fail("malformed: program header entries of " + std::to_string(entry) +
           " bytes");
    }
    // Widening entry before multiplying keeps the product in 64 bits. Once this passes, offset +
    // entry * i cannot wrap for any i below count.
    bytes.Need(offset, std::uint64_t{entry} * count, "the program headers");
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::uint64_t at = offset + std::uint64_t{entry} * i;
      ElfSegment segment;
      segment.type = bytes.U32(at, "p_type");
      segment.flags = bytes.U32(at + 4, "p_flags");
      segment.offset = bytes.U64(at + 8, "p_offset");
      segment.address = bytes.U64(at + 16, "p_vaddr");
      segment.fileSize = bytes.U64(at + 32, "p_filesz");
      segment.memorySize = bytes.U64(at + 40, "p_memsz");
      if (segment.type == kSegmentLoad) {
        // Checked here for every loaded segment, so FileOffset can return a position inside one
        // without looking at the file's size again.
        if (!bytes.Holds(segment.offset, segment.fileSize)) {
          Fail("truncated or malformed: a loaded segment (" +
               HexText(segment.offset) + ", " +
               std::to_string(segment.fileSize) +
               " bytes) ends past the end of the file (" +
               std::to_string(bytes.Size()) + " bytes)");
        }
        // The empty test makes the first loaded segment set the minimum; comparing with the
        // initial 0 alone would leave it at 0 for a library linked higher up.
        if (segments.empty() || segment.address < lowest) {
          lowest = segment.address;
        }
        segments.push_back(segment);
      }
    }
  }

  void ReadSections() {
    const std::uint64_t offset = bytes.U64(40, "e_shoff");
    const std::uint16_t entry = bytes.U16(58, "e_shentsize");
    const std::uint16_t count = bytes.U16(60, "e_shnum");
    const std::uint16_t names = bytes.U16(62, "e_shstrndx");
    // Symbols and relocations are found through sections alone, so without section headers the
    // search cannot start. This is reported as kNoTable and not as a malformed file.
    if (count == 0) {
      throw Malformed{ImageError::Kind::kNoTable,
                      "no section headers, so no symbol table to find the "
                      "table in"};
    }
    if (entry < 64) {
      Fail("malformed: section header entries of " + std::to_string(entry) +
           " bytes");
    }
    bytes.Need(offset, std::uint64_t{entry} * count, "the section headers");
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::uint64_t at = offset + std::uint64_t{entry} * i;
      ElfSection section;
      section.type = bytes.U32(at + 4, "sh_type");
      section.flags = bytes.U64(at + 8, "sh_flags");
      section.address = bytes.U64(at + 16, "sh_addr");
      section.offset = bytes.U64(at + 24, "sh_offset");
      section.size = bytes.U64(at + 32, "sh_size");
      section.link = bytes.U32(at + 40, "sh_link");
      section.entrySize = bytes.U64(at + 56, "sh_entsize");
      sections.push_back(section);
      // Kept aside because the section that holds the names may come later in the list. An entry
      // is added for each section, so both lists share their indexes.
      nameOffsets.push_back(bytes.U32(at, "sh_name"));
    }
    // Names only serve messages and the reported section, so a missing or out-of-range name table
    // is no error: the names stay empty and SectionNameAt shows "?". A name that starts inside a
    // usable table but has no end still fails the read.
    if (names < sections.size() &&
        bytes.Holds(sections[names].offset, sections[names].size)) {
      const ElfSection& strings = sections[names];
      for (std::size_t i = 0; i < sections.size(); ++i) {
        if (nameOffsets[i] < strings.size) {
          sections[i].name =
              bytes.String(strings.offset + nameOffsets[i],
                           strings.offset + strings.size, "a section name");
        }
      }
    }
  }

  // A section's contents as a table of `entry`-byte records, checked.
  std::uint64_t Records(const ElfSection& section, std::uint64_t entry,
                        const char* what) const {
    // The callers step through records of a fixed size, so any other stated size would make them
    // read fields from the wrong places. The division then drops an incomplete last record: 50
    // bytes of 24-byte records count as 2.
    if (section.entrySize != entry) {
      Fail(std::string("malformed: ") + what + " entries of " +
           std::to_string(section.entrySize) + " bytes, not " +
           std::to_string(entry));
    }
    bytes.Need(section.offset, section.size, what);
    return section.size / entry;
  }

  // Follows the link field to the section it names and checks both index and type. A dynamic
  // symbol table must lead to its strings this way, and a relocation table to its symbols.
  const ElfSection& Linked(const ElfSection& section, std::uint32_t type,
                           const char* what) const {
    if (section.link >= sections.size() ||
        sections[section.link].type != type) {
      Fail(std::string("malformed: ") + what + " links to section " +
           std::to_string(section.link) + ", which is not its table");
    }
    return sections[section.link];
  }

  // Takes the first dynamic symbol with the table's name and stops there: if that one is
  // undefined, of the wrong type or of the wrong size, the read fails and no later match is tried.
  // Value is set only on success.
  void FindTableSymbol(ImageTable& table, std::uint64_t& value) {
    for (const ElfSection& section : sections) {
      if (section.type != kSectionDynsym) {
        continue;
      }
      const ElfSection& strings =
          Linked(section, kSectionStrtab, "the dynamic symbol table");
      bytes.Need(strings.offset, strings.size, "the dynamic string table");
      const std::uint64_t count =
          Records(section, 24, "the dynamic symbol table");
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = section.offset + 24 * i;
        const std::uint32_t name = bytes.U32(at, "st_name");
        // The offset is tested first so that String starts inside the string table. Its limit is
        // that table's end, so a name cannot run on into whatever follows in the file.
        if (name >= strings.size ||
            bytes.String(strings.offset + name, strings.offset + strings.size,
                         "a symbol name") != kElfTableSymbol) {
          continue;
        }
        // The low four bits of st_info hold the symbol's type; the high four hold its binding,
        // which is not looked at.
        const unsigned type = bytes.Read(at + 4, 1, "st_info") & 0xF;
        const std::uint16_t index = bytes.U16(at + 6, "st_shndx");
        const std::uint64_t size = bytes.U64(at + 16, "st_size");
        table.symbolAt = at;
        if (index == 0) {
          Fail(std::string(kElfTableSymbol) +
               " is undefined here: the library imports it");
        }
        if (type != kSymbolObject) {
          Fail(std::string(kElfTableSymbol) + " is not a data object (type " +
               std::to_string(type) + ")");
        }
        if (size != kTableSize) {
          Fail(std::string(kElfTableSymbol) + " is " + std::to_string(size) +
               " bytes, not " + std::to_string(kTableSize));
        }
        value = bytes.U64(at + 8, "st_value");
        return;
      }
    }
    throw Malformed{ImageError::Kind::kNoTable,
                    std::string("the library exports no ") + kElfTableSymbol};
  }

  // The file offset of [address, address + size) in a loaded segment's
  // file bytes.
  std::uint64_t FileOffset(std::uint64_t address, std::uint64_t size,
                           const char* what) const {
    for (const ElfSegment& segment : segments) {
      // The second test keeps the subtraction in the third from wrapping. Only bytes present in
      // the file count, so an address in a segment's zero-filled tail is refused. With a segment
      // at address 0x3000, file offset 0x2000 and 0x500 file bytes, address 0x3010 gives 0x2010.
      if (address >= segment.address &&
          address - segment.address <= segment.fileSize &&
          size <= segment.fileSize - (address - segment.address)) {
        return segment.offset + (address - segment.address);
      }
    }
    Fail(std::string(what) + " (" + HexText(address) + ", " +
         std::to_string(size) + " bytes) lies outside every loaded segment");
  }

  // The list holds loaded segments only, so an address that is never mapped fails here whatever a
  // section claims about it.
  bool Executable(std::uint64_t address) const {
    for (const ElfSegment& segment : segments) {
      if ((segment.flags & kSegmentExec) != 0 && address >= segment.address &&
          address - segment.address < segment.memorySize) {
        return true;
      }
    }
    return false;
  }

  std::string SectionNameAt(std::uint64_t address) const {
    std::string name;
    for (const ElfSection& section : sections) {
      // Only sections that take up memory are considered. Others usually carry address 0 and would
      // seem to contain low addresses.
      if ((section.flags & kSectionAlloc) != 0 && address >= section.address &&
          address - section.address < section.size) {
        // The executable section wins over any that overlaps it.
        if (name.empty() || (section.flags & kSectionExec) != 0) {
          // An unnamed match becomes "?" because an empty name means that nothing has matched yet;
          // left empty, it would come out as "no section".
          name = section.name.empty() ? "?" : section.name;
        }
      }
    }
    return name.empty() ? "no section" : name;
  }

  // The pointer's final value is known only to the loader, so this searches every relocation table
  // for the entry that fills the slot and works out the address relative to the image's base. The
  // first matching entry decides.
  void ResolveMakeInstance(ImageTable& table, std::uint64_t slot) {
    for (const ElfSection& section : sections) {
      if (section.type != kSectionRela) {
        continue;
      }
      const std::uint64_t count = Records(section, 24, "a relocation table");
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = section.offset + 24 * i;
        if (bytes.U64(at, "r_offset") != slot) {
          continue;
        }
        table.relocationAt = at;
        const std::uint64_t info = bytes.U64(at + 8, "r_info");
        // The low half of r_info is the type and the high half the symbol's index:
        // 0x0000000500000101 is type 257 with symbol 5.
        const auto type = static_cast<std::uint32_t>(info & 0xFFFFFFFF);
        const std::uint64_t symbol = info >> 32;
        const std::uint64_t addend = bytes.U64(at + 16, "r_addend");
        std::uint64_t target = 0;
        if (type == machine->relative) {
          target = addend;
        } else if (type == machine->absolute) {
          // The addend is signed in the file but read as unsigned. The sum wraps modulo 2^64, so
          // negative addends still work: 0x1000 plus 0xFFFFFFFFFFFFFFF8 is 0xFF8.
          target = SymbolValue(section, symbol) + addend;
        } else {
          Fail("makeInstance is filled by a relocation of type " +
               std::to_string(type) + ", which does not store an address");
        }
        Place(table, target);
        return;
      }
    }
    // No relocation: the slot holds the address as linked, which is null in
    // any table a loader could use.
    Place(table, bytes.U64(table.tableAt + 8, "makeInstance"));
  }

  // Uses the symbol table that this relocation section links to, since the index means nothing in
  // any other. An undefined symbol is refused because its address is known only when another
  // library is loaded.
  std::uint64_t SymbolValue(const ElfSection& relocations,
                            std::uint64_t index) const {
    const ElfSection& symbols =
        Linked(relocations, kSectionDynsym, "a relocation table");
    const std::uint64_t count = Records(symbols, 24, "the symbol table");
    if (index >= count) {
      Fail("makeInstance's relocation names symbol " + std::to_string(index) +
           ", past the end of the symbol table");
    }
    const std::uint64_t at = symbols.offset + 24 * index;
    if (bytes.U16(at + 6, "st_shndx") == 0) {
      Fail("makeInstance is filled from a symbol of another library");
    }
    return bytes.U64(at + 8, "st_value");
  }

  // Records the target before judging it. Null is an accepted outcome, marked by makeInstanceNull
  // and left without a section name; any other target must lie in an executable segment.
  void Place(ImageTable& table, std::uint64_t target) const {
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
  }

  const Bytes& bytes;
  // Set by Read before anything else is parsed; ResolveMakeInstance uses it without a test.
  const Machine* machine = nullptr;
  // Means something only once segments is not empty.
  std::uint64_t lowest = 0;
  std::vector<ElfSegment> segments;
  std::vector<ElfSection> sections;
  std::vector<std::uint32_t> nameOffsets;
};

// ---- PE ----

constexpr std::uint16_t kPeMachineX64 = 0x8664;
constexpr std::uint16_t kPeMagic64 = 0x20B;
constexpr std::uint32_t kSectionExecute = 0x20000000;
constexpr std::uint32_t kSectionCode = 0x00000020;
constexpr unsigned kRelocationDir64 = 10;

// One section header. Addresses here are RVAs, offsets from the image base, and not full addresses
// as in the table's own pointer.
struct PeSection {
  std::string name;
  std::uint32_t virtualSize = 0;
  std::uint32_t address = 0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawOffset = 0;
  std::uint32_t flags = 0;
};

// Like ElfReader it serves a single Read, because the section list is only ever added to.
class PeReader {
 public:
  explicit PeReader(const Bytes& file) : bytes(file) {}

  void Read(ImageTable& table) {
    const std::uint32_t header = bytes.U32(0x3C, "e_lfanew");
    if (bytes.U32(header, "the PE signature") != 0x00004550) {
      throw Malformed{ImageError::Kind::kNotALibrary,
                      "an MZ file without a PE header"};
    }
    // The COFF header follows the four signature bytes. Widening first keeps a header offset near
    // the 32-bit limit from wrapping.
    const std::uint64_t coff = std::uint64_t{header} + 4;
    bytes.Need(coff, 20, "the COFF header");
    if (bytes.U16(coff, "Machine") != kPeMachineX64) {
      throw Malformed{ImageError::Kind::kNotALibrary,
                      "a PE file for machine " +
                          HexText(bytes.U16(coff, "Machine")) +
                          "; vekpm reads x64 DLLs"};
    }
    const std::uint16_t sectionCount = bytes.U16(coff + 2, "NumberOfSections");
    CheckSymbolTable(coff);
    const std::uint16_t optionalSize =
        bytes.U16(coff + 16, "SizeOfOptionalHeader");
    const std::uint64_t optional = coff + 20;
    // 112 bytes reach just past NumberOfRvaAndSizes, the 4-byte field at 108, so the fixed fields
    // read below are all inside the header. The data directories follow from 112 on.
    if (optionalSize < 112 ||
        bytes.U16(optional, "the optional header") != kPeMagic64) {
      throw Malformed{ImageError::Kind::kNotALibrary,
                      "a PE file without a 64-bit optional header"};
    }
    bytes.Need(optional, optionalSize, "the optional header");
    imageBase = bytes.U64(optional + 24, "ImageBase");
    const std::uint32_t directories =
        bytes.U32(optional + 108, "NumberOfRvaAndSizes");
    auto directory = [&](std::uint32_t index, std::uint32_t& rva,
                         std::uint32_t& size) {
      rva = 0;
      size = 0;
      const std::uint64_t at = optional + 112 + 8 * std::uint64_t{index};
      // A directory exists only if its index is below the stated count and its 8 bytes fit in the
      // optional header. Otherwise rva and size stay 0, which the callers treat as absent. Index
      // 5, for example, lies at 112 + 40 = 152 and needs a header of at least 160 bytes.
      if (index < directories && at + 8 <= optional + optionalSize) {
        rva = bytes.U32(at, "a data directory");
        size = bytes.U32(at + 4, "a data directory");
      }
    };
    const std::uint64_t sectionTable = optional + optionalSize;
    bytes.Need(sectionTable, 40 * std::uint64_t{sectionCount},
               "the section table");
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
      const std::uint64_t at = sectionTable + 40 * std::uint64_t{i};
      PeSection section;
      for (unsigned c = 0; c < 8; ++c) {
        const auto byte = static_cast<char>(bytes.Read(at + c, 1, "Name"));
        // The field is 8 bytes wide and has no terminator when the name fills it, so the loop is
        // bounded by the width as well.
        if (byte == '\0') break;
        section.name += byte;
      }
      section.virtualSize = bytes.U32(at + 8, "VirtualSize");
      section.address = bytes.U32(at + 12, "VirtualAddress");
      section.rawSize = bytes.U32(at + 16, "SizeOfRawData");
      section.rawOffset = bytes.U32(at + 20, "PointerToRawData");
      section.flags = bytes.U32(at + 36, "Characteristics");
      // A section without raw data may carry any raw offset, so only those with data are checked.
      // FileOffset relies on this check for the positions it returns.
      if (section.rawSize != 0 &&
          !bytes.Holds(section.rawOffset, section.rawSize)) {
        Fail("truncated or malformed: section " + section.name + " (" +
             HexText(section.rawOffset) + ", " +
             std::to_string(section.rawSize) +
             " bytes) ends past the end of the file (" +
             std::to_string(bytes.Size()) + " bytes)");
      }
      sections.push_back(section);
    }

    table.format = "PE";
    table.symbol = kPeTableSymbol;
    std::uint32_t exportRva = 0;
    std::uint32_t exportSize = 0;
    directory(0, exportRva, exportSize);
    FindExport(table, exportRva, exportSize);
    table.tableSection = SectionOf(table.tableOffset).name;
    // Nothing is lost in the cast, since tableOffset was set from a 32-bit export address.
    table.tableAt = FileOffset(static_cast<std::uint32_t>(table.tableOffset),
                               kTableSize, "the table");
    table.bytes = bytes.Slice(table.tableAt, kTableSize, "the table");
    std::uint32_t relocRva = 0;
    std::uint32_t relocSize = 0;
    directory(5, relocRva, relocSize);
    ResolveMakeInstance(table, relocRva, relocSize);
  }

 private:
  // The COFF symbols and strings some linkers leave after the sections: the
  // file must hold them whole, as it must hold everything its headers name.
  void CheckSymbolTable(std::uint64_t coff) const {
    const std::uint32_t offset = bytes.U32(coff + 8, "PointerToSymbolTable");
    const std::uint32_t count = bytes.U32(coff + 12, "NumberOfSymbols");
    // A zero offset means that the file has no such symbols.
    if (offset == 0) {
      return;
    }
    const std::uint64_t strings = offset + 18 * std::uint64_t{count};
    bytes.Need(offset, 18 * std::uint64_t{count}, "the COFF symbol table");
    // The strings start right after the last 18-byte symbol, and their first four bytes give the
    // size of the whole string table, those four included.
    bytes.Need(strings, bytes.U32(strings, "the COFF string table"),
               "the COFF string table");
  }

  const PeSection& SectionOf(std::uint64_t rva) const {
    static const PeSection kNone{"no section", 0, 0, 0, 0, 0};
    for (const PeSection& section : sections) {
      // The size in memory decides, with the raw size standing in when it is zero. An RVA in no
      // section gives kNone, whose zero flags pass for neither code nor executable.
      const std::uint32_t extent =
          section.virtualSize != 0 ? section.virtualSize : section.rawSize;
      if (rva >= section.address && rva - section.address < extent) {
        return section;
      }
    }
    return kNone;
  }

  // The file offset of [rva, rva + size) in a section's file bytes.
  std::uint64_t FileOffset(std::uint32_t rva, std::uint64_t size,
                           const char* what) const {
    for (const PeSection& section : sections) {
      // Works from raw sizes, so a range that exists only in memory is refused. The second test
      // again protects the subtraction in the third.
      if (rva >= section.address && rva - section.address <= section.rawSize &&
          size <= section.rawSize - (rva - section.address)) {
        return std::uint64_t{section.rawOffset} + (rva - section.address);
      }
    }
    Fail(std::string(what) + " (RVA " + HexText(rva) + ", " +
         std::to_string(size) + " bytes) lies outside every section's data");
  }

  void FindExport(ImageTable& table, std::uint32_t rva, std::uint32_t size) {
    // 40 bytes are the fixed part of the export directory, enough for all the fields read below.
    if (rva == 0 || size < 40) {
      throw Malformed{
          ImageError::Kind::kNoTable,
          std::string("the DLL exports nothing, so no ") + kPeTableSymbol};
    }
    const std::uint64_t at = FileOffset(rva, 40, "the export directory");
    const std::uint32_t base = bytes.U32(at + 16, "the ordinal base");
    const std::uint32_t functions = bytes.U32(at + 20, "NumberOfFunctions");
    const std::uint32_t names = bytes.U32(at + 24, "NumberOfNames");
    const std::uint64_t functionTable =
        FileOffset(bytes.U32(at + 28, "AddressOfFunctions"),
                   4 * std::uint64_t{functions}, "the export address table");
    const std::uint64_t nameTable =
        FileOffset(bytes.U32(at + 32, "AddressOfNames"),
                   4 * std::uint64_t{names}, "the export name table");
    const std::uint64_t ordinalTable =
        FileOffset(bytes.U32(at + 36, "AddressOfNameOrdinals"),
                   2 * std::uint64_t{names}, "the export ordinal table");
    auto function = [&](std::uint32_t index) {
      // Also records where the entry lies in the file, so the caller gets symbolAt together with
      // the address.
      table.symbolAt = functionTable + 4 * std::uint64_t{index};
      return bytes.U32(table.symbolAt, "an export address");
    };
    const std::size_t nameLength = std::string(kPeTableSymbol).size();
    for (std::uint32_t i = 0; i < names; ++i) {
      const std::uint32_t nameRva = bytes.U32(nameTable + 4 * i, "a name RVA");
      const std::uint64_t nameAt = FileOffset(nameRva, 1, "an export's name");
      if (bytes.String(nameAt, nameAt + nameLength + 1, "an export's name") !=
          kPeTableSymbol) {
        continue;
      }
      // The name's position selects an entry in the ordinal table, and that entry is an index into
      // the address table, without the ordinal base added.
      const std::uint16_t index =
          bytes.U16(ordinalTable + 2 * std::uint64_t{i}, "an export ordinal");
      if (index >= functions) {
        Fail(std::string(kPeTableSymbol) + "'s ordinal index " +
             std::to_string(index) + " is past the export address table");
      }
      table.tableOffset = function(index);
      // An export address inside the export directory itself points to the text of a forwarder and
      // not to code or data. With a directory at 0x5000 of 0x100 bytes, 0x5080 is forwarded and
      // 0x5100 is not.
      if (table.tableOffset >= rva && table.tableOffset - rva < size) {
        Fail(std::string(kPeTableSymbol) +
             " is forwarded to another DLL, not data of this one");
      }
      if ((SectionOf(table.tableOffset).flags & kSectionExecute) != 0) {
        Fail(std::string(kPeTableSymbol) +
             " lies in executable code, not in data");
      }
      table.hasOrdinals = true;
      // Ordinal 1 sits at index 1 - base. Testing base <= 1 first keeps that from wrapping, and
      // the second test keeps the index inside the address table. With base 1 it is entry 0, with
      // base 0 entry 1.
      table.ordinalOneIsTable = base <= 1 && 1 - base < functions &&
                                bytes.U32(functionTable + 4 * (1 - base),
                                          "ordinal 1") == table.tableOffset;
      return;
    }
    throw Malformed{ImageError::Kind::kNoTable,
                    std::string("the DLL exports no ") + kPeTableSymbol};
  }

  void ResolveMakeInstance(ImageTable& table, std::uint32_t rva,
                           std::uint32_t size) {
    // Unlike the ELF case, the file already holds the full address, as if loaded at the preferred
    // image base. The relocations are searched only to confirm that the loader will adjust the
    // slot.
    const std::uint64_t value = bytes.U64(table.tableAt + 8, "makeInstance");
    const std::uint64_t slot = table.tableOffset + 8;
    bool relocated = false;
    if (rva != 0 && size != 0) {
      const std::uint64_t start = FileOffset(rva, size, "the base relocations");
      std::uint64_t at = start;
      while (at + 8 <= start + size && !relocated) {
        const std::uint32_t page = bytes.U32(at, "a relocation block");
        const std::uint32_t blockSize = bytes.U32(at + 4, "a relocation block");
        // A block must cover its own 8-byte header, or a size of 0 would keep the loop at the same
        // place forever. It must also end within the directory, so the inner loop reads nothing
        // past it.
        if (blockSize < 8 || blockSize > start + size - at) {
          Fail("malformed: a base relocation block of " +
               std::to_string(blockSize) + " bytes at " + HexText(at));
        }
        for (std::uint64_t entry = at + 8; entry + 2 <= at + blockSize;
             entry += 2) {
          const std::uint16_t word = bytes.U16(entry, "a relocation");
          // The top four bits are the type and the low twelve an offset within the page. With page
          // 0x3000, the word 0xA008 is type 10 at 0x3008, which matches a table at 0x3000.
          if ((word >> 12) == kRelocationDir64 &&
              std::uint64_t{page} + (word & 0xFFF) == slot) {
            table.relocationAt = entry;
            relocated = true;
          }
        }
        at += blockSize;
      }
    }
    // Tested before relocated, because a null pointer needs no relocation and is reported as null
    // instead of failing.
    table.makeInstanceNull = value == 0;
    if (value == 0) {
      return;
    }
    if (!relocated) {
      Fail("makeInstance (" + HexText(value) +
           ") has no base relocation: loaded anywhere but at its preferred "
           "base it would point nowhere");
    }
    // Keeps the subtraction below from wrapping. For example, 0x180001000 with the base
    // 0x180000000 gives the RVA 0x1000.
    if (value < imageBase) {
      Fail("makeInstance (" + HexText(value) + ") lies below the image base " +
           HexText(imageBase));
    }
    table.makeInstance = value - imageBase;
    const PeSection& section = SectionOf(table.makeInstance);
    table.makeInstanceSection = section.name;
    if ((section.flags & (kSectionExecute | kSectionCode)) == 0) {
      Fail("makeInstance (" + OffsetText(table.makeInstance, section.name) +
           ") points outside the library's executable code");
    }
  }

  const Bytes& bytes;
  std::uint64_t imageBase = 0;
  std::vector<PeSection> sections;
};

}  // namespace

// Shared by both readers' messages: 0x1000 and ".text" give "+0x1000 in .text".
std::string OffsetText(std::uint64_t offset, const std::string& section) {
  return "+" + HexText(offset) + " in " + section;
}

// Clears table first, so nothing from an earlier call survives. On failure it returns false with
// error set, and table may hold the fields filled before the failure; on success error is left as
// it was. Only Malformed is caught, so running out of memory still reaches the caller as an
// exception.
bool ReadImage(const std::vector<unsigned char>& file, ImageTable& table,
               ImageError& error) {
  table = ImageTable{};
  const Bytes bytes(file);
  try {
    // The size is tested before any byte is touched, so empty and very short files fall through to
    // kNotALibrary.
    if (file.size() >= 4 && file[0] == 0x7F && file[1] == 'E' &&
        file[2] == 'L' && file[3] == 'F') {
      ElfReader(bytes).Read(table);
    } else if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') {
      PeReader(bytes).Read(table);
    } else {
      throw Malformed{ImageError::Kind::kNotALibrary,
                      "neither an ELF nor a PE file"};
    }
  } catch (const Malformed& malformed) {
    error.kind = malformed.kind;
    error.message = malformed.message;
    return false;
  }
  return true;
}

}  // namespace vekpm
