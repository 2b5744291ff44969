// The process-wide file limiter is created once per process, so what its
// creation does is seen in a child process of its own (re-run, not forked:
// the parent's limiter may already exist).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "vossel/testing/log_capture.hpp"
#include "vossel/write/permit_pool.hpp"

namespace vossel::write {
namespace {

class FileLimitProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The first use logs the count in use at the debug level, once; the count is
// the ceiling a call set below the computed one.
TEST_F(FileLimitProcess, CreationLogsTheCountInUse) {
  EXPECT_EXIT(
      {
        testing::LogCapture logs(base::kLogTrace, "vossel_storage::concurrency");
        set_file_read_limit_ceiling(7);
        const std::uint64_t permits = detail::file_limit().available();
        detail::file_limit();
        const auto lines = logs.lines();
        const bool ok = permits == 7 && lines.size() == 1 && lines[0].level == base::kLogDebug &&
                        lines[0].message == "File parallel count limit set to 7";
        for (const auto& line : lines) std::fprintf(stderr, "%u %s\n", line.level, line.message.c_str());
        std::fprintf(stderr, "permits %llu\n", static_cast<unsigned long long>(permits));
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vossel::write
