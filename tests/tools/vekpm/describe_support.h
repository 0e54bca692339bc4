// SPDX-License-Identifier: Apache-2.0
// What the tests of describe share: library files written, patched and
// read, and describe run on them in-process.
#ifndef VEK_TESTS_VEKPM_DESCRIBE_SUPPORT_H_
#define VEK_TESTS_VEKPM_DESCRIBE_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "vekpm/cli/commands.h"
#include "vekpm/image/image.h"
#include "vekpm/scenario/scenario.h"

namespace describe_support {

using vekpm::ImageTable;

// Prepares library files and runs describe on them inside the test's own process. A test reads a
// file into bytes, alters them or cuts them short, and collects the results as cases; each case is
// then written out, described and checked for its exit status and its output. File names are built
// from the running test's name, so files can be written only while a test runs.
constexpr std::uint32_t kVendorCode = 0x004B4556;

// A file that cannot be opened gives an empty vector and no error.
inline std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

// The test's name goes in front so that tests using the same case name do not ask for the same
// file name.
inline std::string WriteFile(const std::string& name,
                             const std::vector<unsigned char>& bytes) {
  return fixtures::WriteTestFile(
      std::string(
          ::testing::UnitTest::GetInstance()->current_test_info()->name()) +
          "-" + name,
      bytes);
}

// Writes the low byte first: 0x1234 with size 2 at offset 4 puts 0x34 at 4 and 0x12 at 5. size may
// be at most 8, the width of value; at() throws beyond the end.
inline void Patch(std::vector<unsigned char>& bytes, std::uint64_t offset,
                  std::uint64_t value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) {
    bytes.at(offset + i) = static_cast<unsigned char>(value >> (8 * i));
  }
}

// The inverse of Patch: it starts at the highest byte, so 0x34 0x12 gives 0x12 and then 0x1234.
inline std::uint64_t Read(const std::vector<unsigned char>& bytes,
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
inline Described Describe(const std::string& path, bool strict = false) {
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
  // Looked for anywhere in the error text. The case does not own it, so it must outlive the case,
  // as a literal does.
  const char* message;
};

inline void ExpectEachIsOneLineExit3(const std::vector<Case>& cases,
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
inline void AddTruncations(const std::vector<unsigned char>& file,
                           std::vector<Case>& cases) {
  std::vector<std::uint64_t> offsets = {0,  1,   3,   16,   63,
                                        64, 200, 800, 4096, 28000};
  for (int eighth = 1; eighth < 8; ++eighth) {
    // Multiplying before dividing keeps the fraction: 1000 bytes give 125, 250 and so on up to
    // 875.
    offsets.push_back(file.size() * static_cast<unsigned>(eighth) / 8);
  }
  offsets.push_back(file.size() - 1);
  for (const std::uint64_t offset : offsets) {
    // An offset at or past the end would cut nothing. This also drops the wrapped value that
    // size() - 1 gives for an empty file.
    if (offset < file.size()) {
      cases.push_back({"truncated-" + std::to_string(offset),
                       std::vector<unsigned char>(
                           file.begin(),
                           file.begin() + static_cast<std::ptrdiff_t>(offset)),
                       offset < 2 ? "not a loadable library" : ""});
    }
  }
}

}  // namespace describe_support

#endif  // VEK_TESTS_VEKPM_DESCRIBE_SUPPORT_H_
