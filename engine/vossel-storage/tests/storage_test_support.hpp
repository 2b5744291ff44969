#pragma once
// Helpers of the storage tests on top of the engine-wide test support.

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "vossel/testing/test_support.hpp"

namespace vossel::storage::test {

namespace fs = std::filesystem;
using vossel::testing::read_file;
using vossel::testing::run_await;
using vossel::testing::TempDir;
using vossel::testing::write_file;

using vossel::testing::poll_until;

}  // namespace vossel::storage::test
