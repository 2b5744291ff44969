#pragma once
// Helpers of the I/O tests on top of the engine-wide test support.

#include <filesystem>
#include <string>

#include "vossel/base/syscall_pool.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::io::test {

namespace fs = std::filesystem;
using vossel::testing::read_file;
using vossel::testing::run_await;
using vossel::testing::TempDir;
using vossel::testing::write_file;

inline SharedBytes bytes_of(const std::string& s) {
  return std::make_shared<const Bytes>(s.begin(), s.end());
}

inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// No job is queued and every live worker is idle.
inline bool pool_drained(const base::SyscallPool& pool) {
  const base::SyscallPoolCounts counts = pool.counts();
  return counts.queued == 0 && counts.idle == counts.live;
}

}  // namespace vossel::io::test
