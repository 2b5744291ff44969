#include "tw2/tools/listen_in_background.hpp"

#include <gtest/gtest.h>

namespace tw2::tools {
namespace {

// A stop that comes at once after the start ends the server every time; a
// plain thread would lose some of these stops and its join would hang.
TEST(ListenInBackground, AStopRightAfterTheStartEndsTheServer) {
  for (int round = 0; round < 300; ++round) {
    httplib::Server server;
    ASSERT_GT(server.bind_to_any_port("127.0.0.1"), 0);
    std::thread thread = listen_in_background(server);
    EXPECT_TRUE(server.is_running());
    server.stop();
    thread.join();
    EXPECT_FALSE(server.is_running());
  }
}

// A listen that cannot run returns at once instead of waiting for a loop
// that never starts.
TEST(ListenInBackground, AServerNeverBoundReturns) {
  httplib::Server server;
  std::thread thread = listen_in_background(server);
  thread.join();
  EXPECT_FALSE(server.is_running());
}

}  // namespace
}  // namespace tw2::tools
