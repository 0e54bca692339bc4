// SPDX-License-Identifier: Apache-2.0
// describe reads the table from the library file and never runs the
// library: files made here from the built module, truncated and patched,
// each get exit 3 and one line saying what is wrong; patched table bytes are
// a mismatch (exit 1) that run refuses to play without --force.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "vekpm/commands.h"
#include "vekpm/image.h"
#include "vekpm/scenario.h"

#ifndef VEK_MODULE_PATH
#error "VEK_MODULE_PATH names the built module"
#endif

namespace {

using vekpm::ImageTable;

constexpr std::uint32_t kVendorCode = 0x004B4556;

// A path that cannot be opened gives an empty vector rather than an error, which is why Load
// asserts that the bytes are not empty. Binary mode keeps file offsets equal to vector indexes on
// every platform.
std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

// The running test's name goes in front because several tests use the same case names,
// "truncated-0" among them. There is no current test info outside a running test, so call this
// from a test body or its helpers.
std::string WriteFile(const std::string& name,
                      const std::vector<unsigned char>& bytes) {
  return fixtures::WriteTestFile(
      std::string(
          ::testing::UnitTest::GetInstance()->current_test_info()->name()) +
          "-" + name,
      bytes);
}

// Overwrites `size` bytes in place, lowest byte first, and never grows the file: at() throws past
// the end. Patching 0x14C with size 2 writes 4C 01. Keep `size` to 8 or less, as the shift must
// stay below 64 bits.
void Patch(std::vector<unsigned char>& bytes, std::uint64_t offset,
           std::uint64_t value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) {
    bytes.at(offset + i) = static_cast<unsigned char>(value >> (8 * i));
  }
}

// The inverse of Patch: it starts from the highest byte, so 4C 01 gives 0x01, then 0x01 << 8 |
// 0x4C = 0x14C.
std::uint64_t Read(const std::vector<unsigned char>& bytes,
                   std::uint64_t offset, unsigned size) {
  std::uint64_t value = 0;
  for (unsigned i = size; i > 0; --i) {
    value = value << 8 | bytes.at(offset + i - 1);
  }
  return value;
}

struct Described {
  int exitStatus = 0;
  std::string out;
  std::string err;
};

// Runs the command in this process with string streams in place of the console, so that exit
// status, output and errors can each be checked.
Described Describe(const std::string& path) {
  vekpm::CommandOptions options;
  options.vendorCode = kVendorCode;
  std::ostringstream out;
  std::ostringstream err;
  Described result;
  result.exitStatus = vekpm::Describe(path, options, out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

// A library file with one change, and what describe must say of it.
struct Case {
  // Becomes part of the file name as well as the trace, so it has to be distinct within a test and
  // valid in a path.
  std::string name;
  std::vector<unsigned char> bytes;
  // A substring to look for in the error text. The empty string matches any text, leaving the exit
  // status and the shape of the output to be checked.
  const char* message;
};

void ExpectEachIsOneLineExit3(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Described described = Describe(WriteFile(c.name, c.bytes));
    EXPECT_EQ(described.exitStatus, vekpm::kExitLibrary);
    EXPECT_EQ(described.out, "");
    EXPECT_NE(described.err.find(c.message), std::string::npos)
        << described.err;
    // The first newline must also be the last character: "a\n" passes with 1 == 1, while "a\nb\n"
    // fails with 1 against 3.
    EXPECT_EQ(described.err.find('\n'), described.err.size() - 1)
        << described.err;
  }
}

// Truncations at fixed offsets and at fractions of the file: a library's
// headers name data up to its last byte, so every cut is found.
void AddTruncations(const std::vector<unsigned char>& file,
                    std::vector<Case>& cases) {
  std::vector<std::uint64_t> offsets = {0,  1,   3,   16,   63,
                                        64, 200, 800, 4096, 28000};
  for (int eighth = 1; eighth < 8; ++eighth) {
    offsets.push_back(file.size() * static_cast<unsigned>(eighth) / 8);
  }
  offsets.push_back(file.size() - 1);
  for (const std::uint64_t offset : offsets) {
    // Offsets at or past the end cut nothing off and are dropped, so a small file skips 28000. An
    // empty file yields no case at all, because its size() - 1 wraps to the largest value.
    if (offset < file.size()) {
      // With fewer than two bytes not even the "MZ" of a PE file fits, so the message is known.
      // Longer cuts can fail at different checks, so their wording is left open.
      cases.push_back({"truncated-" + std::to_string(offset),
                       std::vector<unsigned char>(
                           file.begin(),
                           file.begin() + static_cast<std::ptrdiff_t>(offset)),
                       offset < 2 ? "not a loadable library" : ""});
    }
  }
}

// Holds one library's bytes and what ReadImage found in them. Load comes first, since the patches
// take their positions from `table`; With then changes a copy, so each case differs from the
// loaded file by its own patch alone.
class LibraryFile : public ::testing::Test {
 protected:
  // Reads `path` and its table, as describe does.
  void Load(const std::string& path) {
    file = ReadFile(path);
    ASSERT_FALSE(file.empty()) << path;
    vekpm::ImageError error;
    ASSERT_TRUE(vekpm::ReadImage(file, table, error)) << error.message;
    ASSERT_EQ(table.bytes.size(), 632u);
    ASSERT_FALSE(table.makeInstanceNull);
  }

  std::vector<unsigned char> With(std::uint64_t offset, std::uint64_t value,
                                  unsigned size) const {
    std::vector<unsigned char> bytes = file;
    Patch(bytes, offset, value, size);
    return bytes;
  }

  // Table bytes the reader does not reject, but describe shows as wrong and
  // run refuses.
  void ExpectPatchedTableBytesAreAMismatch(const std::string& name) {
    // tableAt is a position in the file, whereas tableOffset is the table's address within the
    // library. Changing four bytes inside the table leaves the file's structure intact, so the
    // result is a failed check and not a library error.
    const std::string path =
        WriteFile(name + "-tag", With(table.tableAt + 0x10, 0x01454C44, 4));
    const Described described = Describe(path);
    EXPECT_EQ(described.exitStatus, vekpm::kExitCheckFailed) << described.err;
    EXPECT_NE(described.out.find("tableTag"), std::string::npos);
    EXPECT_NE(described.out.find("1 field does not hold"), std::string::npos)
        << described.out;
  }

  // The file offset of the first loaded segment's program header (ELF).
  std::uint64_t FirstLoadSegment() const {
    // In a 64-bit ELF header the program headers' offset is at 32 and their count at 56. Each
    // entry is 56 bytes long and begins with its type, where 1 marks a loadable segment.
    const std::uint64_t headers = Read(file, 32, 8);
    for (std::uint64_t i = 0; i < Read(file, 56, 2); ++i) {
      if (Read(file, headers + 56 * i, 4) == 1) {
        return headers + 56 * i;
      }
    }
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded this
    // way and the 0 just satisfies the return type.
    ADD_FAILURE() << "no loaded segment";
    return 0;
  }

  std::vector<unsigned char> file;
  ImageTable table;
};

TEST_F(LibraryFile, TheBuiltModuleIsDescribedFromItsFile) {
  Load(VEK_MODULE_PATH);
  const Described described = Describe(VEK_MODULE_PATH);
  EXPECT_EQ(described.exitStatus, vekpm::kExitOk) << described.err;
  EXPECT_EQ(described.err, "");
  // makeInstance as an offset into the library, the same on every run.
  EXPECT_NE(described.out.find(vekpm::OffsetText(table.makeInstance,
                                                 table.makeInstanceSection)),
            std::string::npos)
      << described.out;
  EXPECT_EQ(described.out, Describe(VEK_MODULE_PATH).out);
}

#if !defined(_WIN32)
TEST_F(LibraryFile, MalformedElfFilesAreOneLineErrors) {
  Load(VEK_MODULE_PATH);
  ASSERT_EQ(table.format, "ELF");
  const std::uint64_t symbol = table.symbolAt;
  const std::uint64_t relocation = table.relocationAt;
  // Zero here would send the patches below into the ELF header instead of the symbol and the
  // relocation.
  ASSERT_NE(symbol, 0u);
  ASSERT_NE(relocation, 0u);
  // The low four bits are the symbol's type and the high four its binding. The symbol-function
  // case replaces the type alone: 0x11, a global object, becomes 0x12, a global function.
  const std::uint64_t info = Read(file, symbol + 4, 1);
  // Symbol patches hit the type at 4, section index at 6, value at 8 and size at 16; relocation
  // patches hit the type in the low half of the word at 8 and the addend at 16. Aiming the addend
  // at tableOffset makes makeInstance point at the table itself, which is data. The program header
  // offset ~0ull - 8 is chosen to wrap: adding one 56-byte entry gives 47, which a plain
  // end-of-file comparison would accept.
  std::vector<Case> cases = {
      {"symbol-size", With(symbol + 16, 631, 8), "is 631 bytes, not 632"},
      {"symbol-function", With(symbol + 4, (info & 0xF0) | 2, 1),
       "is not a data object"},
      {"symbol-undefined", With(symbol + 6, 0, 2), "undefined"},
      {"table-outside-segments", With(symbol + 8, 0x7FFF0000, 8),
       "lies outside every loaded segment"},
      {"make-instance-into-data", With(relocation + 16, table.tableOffset, 8),
       "points outside the library's executable code"},
      {"make-instance-past-the-end", With(relocation + 16, 0x7FFF0000, 8),
       "points outside the library's executable code"},
      {"relocation-type",
       With(relocation + 8, Read(file, relocation + 8, 8) & ~0xFFFFFFFFull | 99,
            8),
       "relocation of type 99"},
      {"section-headers-past-the-end", With(40, file.size() - 10, 8),
       "the section headers"},
      {"section-header-size", With(58, 12, 2), "section header entries"},
      {"program-headers-past-the-end", With(32, ~0ull - 8, 8),
       "the program headers"},
      {"segment-past-the-end",
       With(FirstLoadSegment() + 32, file.size() * 2, 8), "a loaded segment"},
      {"not-a-shared-library", With(16, 2, 2), "no shared library"},
  };
  AddTruncations(file, cases);
  ExpectEachIsOneLineExit3(cases);
}

TEST_F(LibraryFile, PatchedElfTableBytesAreAMismatch) {
  Load(VEK_MODULE_PATH);
  ExpectPatchedTableBytesAreAMismatch("elf");
  // Without its relocation the slot holds what the linker left there: null
  // here, so no creation entry to call.
  std::vector<unsigned char> bytes = With(table.relocationAt, 0, 8);
  // Clearing the relocation's first eight bytes, its target offset, detaches it from the
  // makeInstance slot, which lies 8 bytes into the table. Clearing the slot too makes the null
  // certain whatever was stored there.
  Patch(bytes, table.tableAt + 8, 0, 8);
  const std::string path = WriteFile("elf-no-relocation", bytes);
  const Described described = Describe(path);
  EXPECT_EQ(described.exitStatus, vekpm::kExitCheckFailed);
  EXPECT_NE(described.out.find("makeInstance         null"), std::string::npos)
      << described.out;
}
#endif

#ifdef VEKPM_PE_MODULE
TEST_F(LibraryFile, MalformedPeFilesAreOneLineErrors) {
  Load(VEKPM_PE_MODULE);
  ASSERT_EQ(table.format, "PE");
  EXPECT_TRUE(table.ordinalOneIsTable);
  const std::uint64_t value = Read(file, table.tableAt + 8, 8);
  // The slot holds the preferred image base plus makeInstance's offset, so subtracting that offset
  // leaves the base and adding tableOffset gives the table's address. With base 0x180000000,
  // makeInstance 0x1000 and table 0x3000, 0x180001000 becomes 0x180003000.
  const std::uint64_t intoData = value - table.makeInstance + table.tableOffset;
  // The word at 0x3C locates the PE signature, and the machine type follows its four bytes; 0x14C
  // is 32-bit x86. Placing the header at size() - 2 leaves no room even for the signature. A base
  // relocation entry of zero has the padding type, so the slot no longer counts as relocated.
  std::vector<Case> cases = {
      {"export-outside-sections", With(table.symbolAt, 0x7FFF0000, 4),
       "lies outside every section's data"},
      {"no-base-relocation", With(table.relocationAt, 0, 2),
       "has no base relocation"},
      {"make-instance-into-data", With(table.tableAt + 8, intoData, 8),
       "points outside the library's executable code"},
      {"no-pe-signature", With(Read(file, 0x3C, 4), 0, 4),
       "without a PE header"},
      {"header-past-the-end", With(0x3C, file.size() - 2, 4),
       "truncated or malformed"},
      {"not-x64", With(Read(file, 0x3C, 4) + 4, 0x14C, 2), "for machine"},
  };
  AddTruncations(file, cases);
  ExpectEachIsOneLineExit3(cases);
}

TEST_F(LibraryFile, PatchedPeTableBytesAreAMismatch) {
  Load(VEKPM_PE_MODULE);
  ExpectPatchedTableBytesAreAMismatch("pe");
}
#endif

#if defined(VEKPM_ABORTING_LIBRARY)
// Its initialiser aborts the process: describing it shows it never ran.
TEST(DescribeNeverRuns, ALibraryWhoseInitialiserAbortsIsDescribed) {
  const Described described = Describe(VEKPM_ABORTING_LIBRARY);
  EXPECT_EQ(described.exitStatus, vekpm::kExitOk) << described.err;
  EXPECT_NE(described.out.find("every field holds its value"),
            std::string::npos)
      << described.out;
}
#endif

// Both formats are read on every platform, from files written here.
TEST(BothFormats, AreReadOnEveryPlatform) {
  struct Format {
    const char* name;
    std::vector<unsigned char> bytes;
  } formats[] = {{"ELF", fixtures::Elf(kVendorCode)},
                 {"PE", fixtures::Pe(kVendorCode)}};
  for (const Format& format : formats) {
    SCOPED_TRACE(format.name);
    const Described described = Describe(WriteFile(format.name, format.bytes));
    EXPECT_EQ(described.exitStatus, vekpm::kExitOk) << described.err;
    EXPECT_NE(described.out.find(std::string("(") + format.name + ")"),
              std::string::npos)
        << described.out;
    EXPECT_NE(described.out.find("+0x1000 in .text"), std::string::npos)
        << described.out;
    // The same layout built with code 7 is still well formed, so describe reads it fully and
    // reports a mismatch with kVendorCode, not a library error.
    const Described other = Describe(WriteFile(
        std::string(format.name) + "-vendor", format.name == std::string("ELF")
                                                  ? fixtures::Elf(7)
                                                  : fixtures::Pe(7)));
    EXPECT_EQ(other.exitStatus, vekpm::kExitCheckFailed);
    EXPECT_NE(other.out.find("vendorCode"), std::string::npos);
    std::vector<Case> cases;
    AddTruncations(format.bytes, cases);
    for (Case& c : cases) {
      // Both formats run in one test and share WriteFile's prefix, so the format name keeps their
      // equal truncation offsets apart.
      c.name = std::string(format.name) + "-" + c.name;
    }
    ExpectEachIsOneLineExit3(cases);
  }
}

TEST(RunChecksFirst, ATableThatDoesNotHoldIsRefusedUnlessForced) {
  std::vector<unsigned char> bytes = ReadFile(VEK_MODULE_PATH);
  ImageTable table;
  vekpm::ImageError error;
  ASSERT_TRUE(vekpm::ReadImage(bytes, table, error)) << error.message;
  // The makeInstance slot and its relocation stay as built, so the forced run can still load the
  // library and play the script.
  Patch(bytes, table.tableAt + 0x18, 4, 4);  // hostWord2
  const std::string path = WriteFile(
      std::string("hostword2") + (table.format == "PE" ? ".dll" : ".so"),
      bytes);
  const std::string script = "note played\n";
  const std::string scriptPath = WriteFile(
      "note.vpm", std::vector<unsigned char>(script.begin(), script.end()));
  struct {
    bool force;
    int exitStatus;
    const char* err;
    bool played;
  } cases[] = {
      {false, vekpm::kExitCheckFailed,
       "the descriptor table does not hold: hostWord2 holds 4, must hold 3",
       false},
      {true, vekpm::kExitOk, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.force ? "forced" : "not forced");
    vekpm::CommandOptions options;
    options.vendorCode = kVendorCode;
    options.force = c.force;
    // Left empty, so the note can come from nowhere but the script file.
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(vekpm::Run(path, &scriptPath, options, in, out, err),
              c.exitStatus);
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
    // The refused run must show no played note, which proves that the table is checked before the
    // script starts.
    EXPECT_EQ(out.str().find("== played") != std::string::npos, c.played)
        << out.str();
  }
}

}  // namespace
