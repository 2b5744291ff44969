#include "tw2/desktop/single_instance.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <fstream>
#include <vossel/testing/test_support.hpp>

namespace tw2::desktop {
namespace {

TEST(SingleInstance, ASecondStartHandsItsArgumentsOver) {
  vossel::testing::TempDir dir;
  auto socket = dir / "run/instance.sock";
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> received;
  auto first = SingleInstance::acquire(socket, {"tw2-desktop"}, [&](std::vector<std::string> args) {
    std::lock_guard lock(m);
    received.push_back(std::move(args));
    cv.notify_all();
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->handed_over);
  ASSERT_TRUE(first->guard);
  EXPECT_EQ(std::filesystem::status(dir / "run").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  for (auto args : {std::vector<std::string>{"tw2-desktop", "--minimized"}, std::vector<std::string>{"tw2-desktop"}}) {
    auto second = SingleInstance::acquire(socket, args, {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over);
    EXPECT_FALSE(second->guard);
  }
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return received.size() == 2; });
  EXPECT_EQ(received[0], (std::vector<std::string>{"tw2-desktop", "--minimized"}));
  EXPECT_EQ(received[1], (std::vector<std::string>{"tw2-desktop"}));
}

// A connection that never finishes its message does not hold the guard open.
TEST(SingleInstance, AConnectionThatNeverFinishesDoesNotHoldTheGuard) {
  vossel::testing::TempDir dir;
  const auto socket = dir / "run/instance.sock";
  auto first = SingleInstance::acquire(socket, {"tw2-desktop"}, {});
  ASSERT_TRUE(first) << first.error();
  const int held = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(held, "tw2", 3, MSG_NOSIGNAL), 3);
  auto closed = std::async(std::launch::async, [&] { first->guard.reset(); });
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the guard waited on the sender";
  ::close(held);
  closed.wait();
}

TEST(SingleInstance, AStaleSocketFromACrashedRunIsReplaced) {
  vossel::testing::TempDir dir;
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  std::ofstream(dir / "run/instance.sock") << "";
  auto first = SingleInstance::acquire(dir / "run/instance.sock", {"tw2-desktop"}, {});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->guard);
}

TEST(SingleInstance, AFolderOthersCanWriteIsRefused) {
  vossel::testing::TempDir dir;
  std::filesystem::create_directories(dir / "shared");
  std::filesystem::permissions(dir / "shared", std::filesystem::perms::all);
  EXPECT_FALSE(SingleInstance::acquire(dir / "shared/instance.sock", {"tw2-desktop"}, {}));
}

}  // namespace
}  // namespace tw2::desktop
