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

#include "image_fixtures.h"
#include "support/scratch_folder.h"
#include "vekpm/cli/commands.h"
#include "vekpm/image/image.h"
#include "vekpm/scenario.h"

#ifndef VEK_MODULE_PATH
#error "VEK_MODULE_PATH names the built module"
#endif

namespace {

using vekpm::ImageTable;

constexpr std::uint32_t kVendorCode = 0x004B4556;

std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

std::string WriteFile(const std::string& name,
                      const std::vector<unsigned char>& bytes) {
  return fixtures::WriteTestFile(
      std::string(
          ::testing::UnitTest::GetInstance()->current_test_info()->name()) +
          "-" + name,
      bytes);
}

void Patch(std::vector<unsigned char>& bytes, std::uint64_t offset,
           std::uint64_t value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) {
    bytes.at(offset + i) = static_cast<unsigned char>(value >> (8 * i));
  }
}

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

// describe LIB, or describe --strict LIB.
Described Describe(const std::string& path, bool strict = false) {
  vekpm::CommandOptions options;
  options.vendorCode = kVendorCode;
  options.strict = strict;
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
  std::string name;
  std::vector<unsigned char> bytes;
  const char* message;
};

void ExpectEachIsOneLineExit3(const std::vector<Case>& cases,
                              bool strict = false) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (strict ? " (--strict)" : ""));
    const Described described = Describe(WriteFile(c.name, c.bytes), strict);
    EXPECT_EQ(described.exitStatus, vekpm::kExitLibrary);
    EXPECT_EQ(described.out, "");
    EXPECT_NE(described.err.find(c.message), std::string::npos)
        << described.err;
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
    if (offset < file.size()) {
      cases.push_back({"truncated-" + std::to_string(offset),
                       std::vector<unsigned char>(
                           file.begin(),
                           file.begin() + static_cast<std::ptrdiff_t>(offset)),
                       offset < 2 ? "not a loadable library" : ""});
    }
  }
}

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
    const std::uint64_t headers = Read(file, 32, 8);
    for (std::uint64_t i = 0; i < Read(file, 56, 2); ++i) {
      if (Read(file, headers + 56 * i, 4) == type) {
        return headers + 56 * i;
      }
    }
    ADD_FAILURE() << "no segment of type " << type;
    return 0;
  }
  std::uint64_t FirstLoadSegment() const { return FirstSegment(1); }

  std::vector<unsigned char> file;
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
  const std::uint64_t intoData = value - table.makeInstance + table.tableOffset;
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
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(vekpm::Run(path, &scriptPath, options, in, out, err),
              c.exitStatus);
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
    EXPECT_EQ(out.str().find("== played") != std::string::npos, c.played)
        << out.str();
  }
}

// What the dynamic loader relies on, checked by --strict in a file it would
// refuse: each case patches the ELF fixture, whose sections still look
// whole.
TEST(LoaderChecks, FilesTheLoaderRefusesAreOneLineErrorsWhenStrict) {
  struct Change {
    std::uint64_t offset;
    std::uint64_t value;
    unsigned size;
  };
  struct LoaderCase {
    const char* name;
    std::vector<Change> changes;
    const char* message;
  };
  const std::uint64_t load0 = fixtures::kElfProgramHeaders;
  const std::uint64_t load1 = load0 + 56;
  const std::uint64_t dynamic = load0 + 112;
  const std::uint64_t entries = fixtures::kElfDynamic;
  const std::uint64_t hash = fixtures::kElfHash;
  const LoaderCase cases[] = {
      {"load-at-the-top",
       {{load0 + 16, 0xFFFFFFFFFFFFF000, 8}},
       "does not fit the address space"},
      {"file-bytes-beyond-memory",
       {{load1 + 40, 100, 8}},
       "does not fit the address space"},
      {"load-not-aligned", {{load1 + 16, 0x2010, 8}}, "is not aligned"},
      {"loads-out-of-order",
       {{load0 + 16, 0x3000, 8}},
       "overlaps or comes before"},
      {"program-header-size", {{54, 40, 2}}, "program header entries of 40"},
      {"dynamic-at-offset-0",
       {{dynamic + 8, 0, 8}},
       "the dynamic segment's file offset 0x0 is not where"},
      {"dynamic-outside-the-loads",
       {{dynamic + 16, 0x7000, 8}},
       "the dynamic segment (0x7000"},
      {"no-dynamic-segment", {{dynamic, 6, 4}}, "no dynamic segment"},
      {"dynamic-without-end",
       {{entries + 16 * 8, 30, 8}},
       "has no terminating entry"},
      {"symbol-entry-size",
       {{entries + 16 * 4 + 8, 16, 8}},
       "dynamic symbols of 16 bytes"},
      {"strings-past-their-segment",
       {{entries + 16 * 3 + 8, 0x10000, 8}},
       "the dynamic string table"},
      {"no-hash-table", {{entries, 30, 8}}, "no symbol hash table"},
      {"hash-without-buckets", {{hash, 0, 4}}, "without buckets"},
      {"hash-chain-loops",
       {{0x100 + 24, 0, 4}, {hash + 12 + 4, 1, 4}},
       "a symbol hash chain leaves the symbol table"},
      {"table-in-memory-only",
       {{load1 + 32, 16, 8}},
       "the table (0x2000, 632 bytes) lies outside every loaded segment"},
  };
  std::vector<Case> expected;
  for (const LoaderCase& c : cases) {
    std::vector<unsigned char> bytes = fixtures::Elf(kVendorCode);
    for (const Change& change : c.changes) {
      Patch(bytes, change.offset, change.value, change.size);
    }
    expected.push_back({c.name, bytes, c.message});
  }
  ExpectEachIsOneLineExit3(expected, true);
}

// Without --strict, describe reads what it needs for the table and leaves
// the loader's other rules to the loader; with it, every relocation's type
// is checked and named. A copy relocation, which programs hold, is one the
// loader applies.
TEST(LoaderChecks, OnlyStrictChecksWhatTheTableDoesNotNeed) {
  const std::uint64_t dynamic = fixtures::kElfProgramHeaders + 112;
  const std::uint64_t entries = fixtures::kElfDynamic;
  struct StrictCase {
    const char* name;
    std::uint64_t offset, value;
    std::uint32_t
        relocationType;         // of a second relocation, before makeInstance's
    const char* strictMessage;  // null: --strict describes it too
  };
  const StrictCase cases[] = {
      {"dynamic-at-offset-0", dynamic + 8, 0, 0,
       "the dynamic segment's file offset 0x0 is not where"},
      {"symbol-entry-size", entries + 16 * 4 + 8, 16, 0,
       "dynamic symbols of 16 bytes"},
      {"copy-relocation", 0, 0, 5, nullptr},
      {"unknown-relocation", 0, 0, 99,
       "a relocation of type 99 at 0x300 is one the x86-64 loader does not "
       "apply"},
  };
  for (const StrictCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> bytes = fixtures::Elf(kVendorCode);
    if (c.offset != 0) {
      Patch(bytes, c.offset, c.value, 8);
    }
    if (c.relocationType != 0) {
      // The relocations move to 0x300: one of this type for the table's
      // symbol into the writable segment, then makeInstance's.
      Patch(bytes, entries + 16 * 5 + 8, 0x300, 8);
      Patch(bytes, entries + 16 * 6 + 8, 48, 8);
      Patch(bytes, 0x300, 0x2100, 8);
      Patch(bytes, 0x308, std::uint64_t{1} << 32 | c.relocationType, 8);
      Patch(bytes, 0x318, 0x2008, 8);
      Patch(bytes, 0x320, 8, 8);
      Patch(bytes, 0x328, 0x1000, 8);
    }
    const std::string path = WriteFile(c.name, bytes);
    const Described plain = Describe(path);
    EXPECT_EQ(plain.exitStatus, vekpm::kExitOk) << plain.err;
    EXPECT_NE(plain.out.find("relocation           R_X86_64_RELATIVE at "
                             "+0x2008 in .data"),
              std::string::npos)
        << plain.out;
    const Described strict = Describe(path, true);
    if (c.strictMessage == nullptr) {
      EXPECT_EQ(strict.exitStatus, vekpm::kExitOk) << strict.err;
      EXPECT_EQ(strict.out, plain.out);
    } else {
      EXPECT_EQ(strict.exitStatus, vekpm::kExitLibrary);
      EXPECT_NE(strict.err.find(c.strictMessage), std::string::npos)
          << strict.err;
    }
  }
}

// Work bounded by the file's size: the reader reads each structure once and
// follows the loader's own paths, whatever the headers claim.
TEST(BoundedWork, CraftedFilesAreReadInAFewPassesOverTheirBytes) {
  struct Crafted {
    const char* name;
    std::vector<unsigned char> bytes;
  };
  const Crafted crafted[] = {
      {"ELF with 65,535 dynamic symbol tables over the whole file",
       fixtures::ElfWithManySymbolTables(kVendorCode)},
      {"PE with 65,535 sections and a million export names",
       fixtures::PeWithManyNames(kVendorCode)},
  };
  for (const Crafted& c : crafted) {
    SCOPED_TRACE(c.name);
    ImageTable table;
    vekpm::ImageError error;
    std::uint64_t visited = 0;
    EXPECT_TRUE(vekpm::ReadImage(c.bytes, table, error, true, &visited))
        << error.message;
    EXPECT_GT(c.bytes.size(), 4000000u);
    EXPECT_LE(visited, 2 * c.bytes.size());
    EXPECT_EQ(table.bytes.size(), 632u);
  }
}

// The library side's edges: what cannot be read is exit 3 in one line.
TEST(LibraryEdges, AnUnreadableOrLoopingPathIsOneLineExit3) {
  std::vector<std::pair<std::string, std::string>> paths;
#if !defined(_WIN32)
  if (std::filesystem::exists("/proc/self/mem")) {
    paths.push_back({"/proc/self/mem", "cannot be read"});
  }
  const std::filesystem::path folder = fixtures::TestFolder::Path();
  std::error_code ignored;
  std::filesystem::create_symlink(folder / "loop-b", folder / "loop-a",
                                  ignored);
  std::filesystem::create_symlink(folder / "loop-a", folder / "loop-b",
                                  ignored);
  paths.push_back({(folder / "loop-a").string(), "cannot be read ("});
#endif
  for (const auto& path : paths) {
    SCOPED_TRACE(path.first);
    const Described described = Describe(path.first);
    EXPECT_EQ(described.exitStatus, vekpm::kExitLibrary);
    EXPECT_NE(described.err.find(path.second), std::string::npos)
        << described.err;
    EXPECT_EQ(described.err.find("no such file"), std::string::npos);
    EXPECT_EQ(described.err.find('\n'), described.err.size() - 1)
        << described.err;
  }
}

TEST(LibraryEdges, RunOnTheOtherPlatformsLibraryNamesItsTool) {
#if defined(_WIN32)
  const std::vector<unsigned char> other = fixtures::Elf(kVendorCode);
  const char* tool = "only vekpm on Linux runs";
#else
  const std::vector<unsigned char> other = fixtures::Pe(kVendorCode);
  const char* tool = "only vekpm.exe on Windows runs";
#endif
  const std::string path = WriteFile("other-platform", other);
  vekpm::CommandOptions options;
  options.vendorCode = kVendorCode;
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(vekpm::Run(path, nullptr, options, in, out, err),
            vekpm::kExitLibrary);
  EXPECT_NE(err.str().find(tool), std::string::npos) << err.str();
}

TEST(LibraryEdges, QuietDescribeOfATableThatHoldsIsTheSummaryAlone) {
  vekpm::CommandOptions options;
  options.vendorCode = kVendorCode;
  options.quiet = true;
  std::ostringstream out;
  std::ostringstream err;
  const std::string path = WriteFile("elf", fixtures::Elf(kVendorCode));
  EXPECT_EQ(vekpm::Describe(path, options, out, err), vekpm::kExitOk);
  EXPECT_EQ(out.str(), "vekpm: every field holds its value\n");
  // A file without a .symtab shows the offset alone.
  std::ostringstream full;
  options.quiet = false;
  vekpm::Describe(path, options, full, err);
  EXPECT_NE(full.str().find("+0x1000 in .text  "), std::string::npos)
      << full.str();
}

// JSON readers get the start event first whatever fails, and the table's
// fields when it does not hold.
TEST(LibraryEdges, RunAsJsonStartsWithStartAndShowsTheFieldsThatDoNotHold) {
#if defined(_WIN32)
  const std::string wrong = WriteFile("vendor", fixtures::Pe(7));
#else
  const std::string wrong = WriteFile("vendor", fixtures::Elf(7));
#endif
  const std::string missing =
      (fixtures::TestFolder::Path() / "no-such-library").string();
  struct JsonCase {
    const char* name;
    std::string path;
    int exitStatus;
    bool fields;
  } const cases[] = {
      {"missing", missing, vekpm::kExitLibrary, false},
      {"mismatch", wrong, vekpm::kExitCheckFailed, true},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    vekpm::CommandOptions options;
    options.vendorCode = kVendorCode;
    options.json = true;
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(vekpm::Run(c.path, nullptr, options, in, out, err), c.exitStatus);
    EXPECT_EQ(out.str().rfind("{\"kind\":\"start\",\"seq\":0,", 0), 0u)
        << out.str();
    EXPECT_EQ(out.str().find("\"name\":\"vendorCode\"") != std::string::npos,
              c.fields)
        << out.str();
    EXPECT_NE(out.str().find("{\"kind\":\"error\""), std::string::npos);
  }
}

}  // namespace
