#include "tw2/testing/child_row.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "vossel/testing/signal_storm.hpp"

namespace tw2::testing {
namespace {

// A row's result is its child's, however often signals interrupt the wait
// for that child: the rows end only after a pause, so the wait blocks.
TEST(ChildRow, SignalsChangeNoRowsResult) {
  struct Case {
    const char* name;
    int (*row)();
    std::string result;
  };
  const Case cases[] = {
      {"an exit code",
       [] {
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         return 7;
       },
       "exit code 7"},
      {"a crash",
       [] {
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         ::raise(SIGKILL);
         return 0;
       },
       "crash (signal " + std::to_string(SIGKILL) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vossel::testing::SignalStorm storm;
    storm.wait_until_handled();
    const auto result = exit_code_in_child(c.row, 99);
    EXPECT_EQ(result ? "exit code " + std::to_string(*result) : result.error(), c.result);
  }
}

}  // namespace
}  // namespace tw2::testing
