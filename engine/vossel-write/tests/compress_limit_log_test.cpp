// The compress-task limit announces itself once, when first used.

#include <gtest/gtest.h>

#include "vossel/testing/child_process.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/write/permit_pool.hpp"
#include "vossel/write/put_payload.hpp"

namespace vossel::write {
namespace {

constexpr const char* kRoleVariable = "VOSSEL_WRITE_TEST_CHILD";

// The limit is made once per process, so it is made in a fresh child: exit 0
// when its line came at debug level, 10 + the level when at another one.
const bool kCompressLimitChild = testing::run_child_role(kRoleVariable, "compress-limit", [] {
  testing::LogCapture capture(base::kLogTrace, "vossel_storage::concurrency");
  set_compress_task_count(3);
  if (detail::compress_limit() == nullptr) return 2;
  for (const auto& line : capture.lines())
    if (line.message == "Compress task limit set to 3")
      return line.level == base::kLogDebug ? 0 : 10 + static_cast<int>(line.level);
  return 3;
});

TEST(CompressLimitLogTest, LimitIsLoggedAtDebugLevel) {
  testing::ChildOptions options;
  options.role_variable = kRoleVariable;
  options.role = "compress-limit";
  options.pipes = false;
  testing::ChildProcess child(options);
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace vossel::write
