#pragma once
// Helpers of the revision tests: the engine-wide test support in this namespace.

#include <filesystem>

#include "vossel/testing/test_support.hpp"

namespace vossel::revision::test {

namespace fs = std::filesystem;
using vossel::testing::read_file;
using vossel::testing::run_await;
using vossel::testing::TempDir;
using vossel::testing::write_file;

}  // namespace vossel::revision::test
