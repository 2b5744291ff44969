#pragma once
// Helpers of the revision tests: the engine-wide test support in this namespace.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "vossel/testing/test_support.hpp"

namespace vossel::revision::test {

namespace fs = std::filesystem;
using vossel::testing::read_file;
using vossel::testing::run_await;
using vossel::testing::TempDir;
using vossel::testing::write_file;

// Every path below `folder`, relative to it, sorted.
inline std::vector<std::string> tree_listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.push_back(fs::relative(entry.path(), folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vossel::revision::test
