// SPDX-License-Identifier: Apache-2.0
// What describe --strict adds: the loader's own rules, checked in files the
// loader would refuse; work bounded by the file's size; and the library
// side's edges, each one line and exit 3.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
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
