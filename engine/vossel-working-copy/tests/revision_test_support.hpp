#pragma once
// Helpers of the revision tests: the engine-wide test support in this namespace.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "vossel/testing/test_support.hpp"

namespace vossel::working_copy::test {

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

// The permission bits of `path` itself (links not followed).
inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace vossel::working_copy::test
