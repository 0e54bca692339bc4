// SPDX-License-Identifier: Apache-2.0
// A folder of the test's own in the system's temporary folder (TMPDIR, or
// TEMP on Windows), removed with everything in it when the object goes, so
// that no run leaves files behind.
#ifndef VEK_TESTS_SUPPORT_SCRATCH_FOLDER_H_
#define VEK_TESTS_SUPPORT_SCRATCH_FOLDER_H_

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vek_test {

class ScratchFolder {
 public:
  // Creates vek-test-NNNNNNNN under the temporary folder; the random name
  // keeps parallel test processes and build trees apart.
  ScratchFolder() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path candidate =
          base / ("vek-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) {
        folder = candidate;
        return;
      }
    }
    throw std::runtime_error("cannot create a scratch folder in " +
                             base.string());
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // The path of `name` inside the folder.
  std::string Path(const std::string& name) const {
    return (folder / name).string();
  }

 private:
  std::filesystem::path folder;
};

}  // namespace vek_test

#endif  // VEK_TESTS_SUPPORT_SCRATCH_FOLDER_H_
