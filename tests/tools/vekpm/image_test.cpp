// SPDX-License-Identifier: Apache-2.0
// describe reads the table from the library file and never runs the
// library: files made here from the built module, truncated and patched,
// each get exit 3 and one line saying what is wrong; patched table bytes are
// a mismatch (exit 1) that run refuses to play without --force.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "describe_support.h"
#include "image_fixtures.h"
#include "support/scratch_folder.h"
#include "vekpm/cli/commands.h"
#include "vekpm/image/image.h"
#include "vekpm/scenario/scenario.h"

#ifndef VEK_MODULE_PATH
#error "VEK_MODULE_PATH names the built module"
#endif

namespace {

using namespace describe_support;

// Holds one library file and what the reader found in it. A test calls Load first; With and
// FirstSegment then work on `file`, at offsets mostly taken from `table`. GoogleTest makes a new
// object for each test, so nothing carries over.
class LibraryFile : public ::testing::Test {
 protected:
  // Reads `path` and its table, as describe does.
  void Load(const std::string& path) {
    file = ReadFile(path);
    ASSERT_FALSE(file.empty()) << path;
    vekpm::ImageError error;
    // Besides checking the file, this yields the offsets of the table, its symbol and its
    // relocation, so the tests can patch a real module without knowing how the linker laid it out.
    ASSERT_TRUE(vekpm::ReadImage(file, table, error)) << error.message;
    // The tests patch fields at fixed places in the table and redirect makeInstance, so they need
    // a table of full size whose entry is not null to start from.
    ASSERT_EQ(table.bytes.size(), 632u);
    ASSERT_FALSE(table.makeInstanceNull);
  }

  // Patches a copy, so `file` stays as loaded and each case differs from it by this change alone.
  // `offset` counts from the start of the file; it is not an address in the loaded library.
  std::vector<unsigned char> With(std::uint64_t offset, std::uint64_t value,
                                  unsigned size) const {
    std::vector<unsigned char> bytes = file;
    Patch(bytes, offset, value, size);
    return bytes;
  }

  // Table bytes the reader does not reject, but describe shows as wrong and
  // run refuses.
  void ExpectPatchedTableBytesAreAMismatch(const std::string& name) {
    const std::string path =
        WriteFile(name + "-tag", With(table.tableAt + 0x10, 0x01454C44, 4));
    const Described described = Describe(path);
    EXPECT_EQ(described.exitStatus, vekpm::kExitCheckFailed) << described.err;
    EXPECT_NE(described.out.find("tableTag"), std::string::npos);
    EXPECT_NE(described.out.find("1 field does not hold"), std::string::npos)
        << described.out;
  }

  // The file offset of the first program header of `type` (ELF).
  std::uint64_t FirstSegment(std::uint32_t type) const {
    // In a 64-bit ELF header, the program headers' offset is at 32 and their count at 56. Each
    // header takes 56 bytes and begins with its type.
    const std::uint64_t headers = Read(file, 32, 8);
    for (std::uint64_t i = 0; i < Read(file, 56, 2); ++i) {
      if (Read(file, headers + 56 * i, 4) == type) {
        return headers + 56 * i;
      }
    }
    // An ASSERT macro cannot be used in a function that returns a value, so the failure is
    // recorded and the function still returns.
    ADD_FAILURE() << "no segment of type " << type;
    return 0;
  }
  // Type 1 is PT_LOAD, a segment mapped into memory. Callers add 16 to reach its address and 32 to
  // reach its size in the file.
  std::uint64_t FirstLoadSegment() const { return FirstSegment(1); }

  std::vector<unsigned char> file;
  // Keeps two kinds of position: tableAt, symbolAt and relocationAt are file offsets to patch,
  // while tableOffset and makeInstance are offsets in the loaded library, to be written as values.
  ImageTable table;
};

TEST_F(LibraryFile, TheBuiltModuleIsDescribedFromItsFile) {
  Load(VEK_MODULE_PATH);
  // The library's own symbol table names the creation entry.
  if (table.format == "ELF") {
    EXPECT_NE(table.makeInstanceSymbol.find("MakeInstance"), std::string::npos)
        << table.makeInstanceSymbol;
  }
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
  ASSERT_NE(symbol, 0u);
  ASSERT_NE(relocation, 0u);
  const std::uint64_t info = Read(file, symbol + 4, 1);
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
       With(relocation + 8,
            (Read(file, relocation + 8, 8) & ~0xFFFFFFFFull) | 99, 8),
       "relocation of type 99"},
      {"section-headers-past-the-end", With(40, file.size() - 10, 8),
       "the section headers"},
      {"section-header-size", With(58, 12, 2), "section header entries"},
      {"program-headers-past-the-end", With(32, ~0ull - 8, 8),
       "the program headers"},
      {"not-a-shared-library", With(16, 2, 2), "no shared library"},
      {"no-dynamic-segment", With(FirstSegment(2), 6, 4), "no dynamic segment"},
  };
  AddTruncations(file, cases);
  ExpectEachIsOneLineExit3(cases);
  // The loader refuses these too, though their sections look whole: a
  // check of --strict.
  cases.push_back({"segment-past-the-end",
                   With(FirstLoadSegment() + 32, file.size() * 2, 8),
                   "a loaded segment"});
  cases.push_back({"load-at-the-top",
                   With(FirstLoadSegment() + 16, 0xFFFFFFFFFFFFF000, 8),
                   "does not fit the address space"});
  cases.push_back({"dynamic-at-offset-0", With(FirstSegment(2) + 8, 0, 8),
                   "the dynamic segment's file offset 0x0 is not where"});
  ExpectEachIsOneLineExit3(cases, true);
}

TEST_F(LibraryFile, PatchedElfTableBytesAreAMismatch) {
  Load(VEK_MODULE_PATH);
  ExpectPatchedTableBytesAreAMismatch("elf");
  // Without its relocation (made one of type none, which the loader skips)
  // the slot holds what the linker left there: null here, so no creation
  // entry to call.
  std::vector<unsigned char> bytes = With(table.relocationAt + 8, 0, 8);
  // The slot itself is cleared too, so the result does not depend on what the linker stored there
  // beside the relocation.
  Patch(bytes, table.tableAt + 8, 0, 8);
  const std::string path = WriteFile("elf-no-relocation", bytes);
  const Described described = Describe(path);
  // The file is still readable, so a null entry counts as a failed check, with the table printed,
  // and not as a library error.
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
  // The slot holds a full address: image base plus makeInstance's offset. Taking that offset off
  // leaves the base, and adding the table's gives an address in data. With the PE fixture's
  // numbers, 0x180001000 - 0x1000 + 0x2000 = 0x180002000.
  const std::uint64_t intoData = value - table.makeInstance + table.tableOffset;
  // Offset 0x3C holds the place of the PE signature, and the machine type follows the signature's
  // four bytes. Pointing 0x3C at the file size less 2 leaves two bytes where four are needed. A
  // relocation entry of 0 has type 0, which is padding, so the slot loses its relocation while the
  // block keeps its size.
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
    // What describe says of the file and of makeInstance's relocation.
    const char* file;
    const char* relocation;
  } formats[] = {{"ELF", fixtures::Elf(kVendorCode),
                  "file                 64-bit ELF shared library, x86-64  ",
                  "relocation           R_X86_64_RELATIVE at +0x2008 in "
                  ".data  "},
                 {"PE", fixtures::Pe(kVendorCode),
                  "file                 64-bit PE DLL, x64  ",
                  "relocation           IMAGE_REL_BASED_DIR64 at +0x2008 in "
                  ".data  "}};
  for (const Format& format : formats) {
    SCOPED_TRACE(format.name);
    const Described described = Describe(WriteFile(format.name, format.bytes));
    EXPECT_EQ(described.exitStatus, vekpm::kExitOk) << described.err;
    EXPECT_NE(described.out.find(std::string("(") + format.name + ")"),
              std::string::npos)
        << described.out;
    EXPECT_NE(described.out.find(format.file), std::string::npos)
        << described.out;
    EXPECT_NE(described.out.find(format.relocation), std::string::npos)
        << described.out;
    EXPECT_NE(described.out.find("+0x1000 in .text"), std::string::npos)
        << described.out;
    const Described other = Describe(WriteFile(
        std::string(format.name) + "-vendor", format.name == std::string("ELF")
                                                  ? fixtures::Elf(7)
                                                  : fixtures::Pe(7)));
    EXPECT_EQ(other.exitStatus, vekpm::kExitCheckFailed);
    EXPECT_NE(other.out.find("vendorCode"), std::string::npos);
    std::vector<Case> cases;
    AddTruncations(format.bytes, cases);
    for (Case& c : cases) {
      c.name = std::string(format.name) + "-" + c.name;
    }
    ExpectEachIsOneLineExit3(cases);
  }
}

// makeInstance's slot filled by no relocation holds its linked address,
// which points nowhere once the library is loaded elsewhere.
TEST(BothFormats, AnUnrelocatedMakeInstanceIsAMismatch) {
  std::vector<unsigned char> bytes = fixtures::Elf(kVendorCode);
  Patch(bytes, 0x168, 0, 8);  // the relocation made one of type none
  Patch(bytes, 0x2008, 0x1000, 8);
  const Described described = Describe(WriteFile("unrelocated", bytes));
  EXPECT_EQ(described.exitStatus, vekpm::kExitCheckFailed) << described.err;
  EXPECT_NE(described.out.find("relocation           none  "),
            std::string::npos)
      << described.out;
  EXPECT_NE(described.out.find("1 field does not hold"), std::string::npos)
      << described.out;
}

TEST(RunChecksFirst, ATableThatDoesNotHoldIsRefusedUnlessForced) {
  std::vector<unsigned char> bytes = ReadFile(VEK_MODULE_PATH);
  ImageTable table;
  vekpm::ImageError error;
  ASSERT_TRUE(vekpm::ReadImage(bytes, table, error)) << error.message;
  // The word at 0x18 holds 3 in a table that passes. Only this one changes, so the library itself
  // still works and can play once forced.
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
  // Both cases run the same file and script, so `force` alone accounts for the difference.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.force ? "forced" : "not forced");
    vekpm::CommandOptions options;
    options.vendorCode = kVendorCode;
    options.force = c.force;
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(vekpm::Run(path, &scriptPath, options, in, out, err),
              c.exitStatus);
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
    // Checks both directions: the forced run must show the note, and the refused run must show
    // none, not merely return an error status.
    EXPECT_EQ(out.str().find("== played") != std::string::npos, c.played)
        << out.str();
  }
}

}  // namespace
