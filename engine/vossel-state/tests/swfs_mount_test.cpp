#include "vossel/state/swfs_mount.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "state_test_support.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::run_on_pool;

class SwfsMountTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  int updates = 0;
  SwfsMountSteps steps{
      [] { return StateResult<std::shared_ptr<void>>(std::make_shared<int>(1)); },
      [](std::shared_ptr<void> immutable) { return StateResult<std::shared_ptr<void>>(std::move(immutable)); },
      [](const std::filesystem::path&) { return std::shared_ptr<void>(std::make_shared<int>(2)); },
      [this](const SwfsPremountResources&) -> asio::awaitable<StateResult<void>> {
        ++updates;
        co_return StateResult<void>{};
      }};

  SwfsMountRequest request() {
    SwfsMountRequest r;
    r.vfs = config::VfsConfig{config::VfsType::Swfs, std::nullopt, {}};
    r.global_data = dir.path();
    r.instance_id[0] = 0xAB;
    r.mount_name = "work";
    r.mount_path = "\\\\?\\C:\\mount";
    r.write_path = dir / "w";
    r.text_settings[0] = "first";
    r.text_settings[1] = "";
    return r;
  }
  StateResult<SwfsPremountResources> gather(const SwfsMountRequest& r) {
    return run_on_pool(gather_swfs_premount_resources(r, steps));
  }
};

TEST_F(SwfsMountTest, GatheringFillsEveryResourceAndRunsTheUpdateLast) {
  auto gathered = gather(request());
  ASSERT_TRUE(gathered) << gathered.error().debug();
  const auto instance = dir / "external" / ("ab" + std::string(30, '0'));
  EXPECT_EQ(gathered->write_directory, instance / "write");
  EXPECT_EQ(gathered->engine_folder, instance / ".vossel");
  struct stat info{};
  ASSERT_EQ(::stat(gathered->write_directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0777u);
  EXPECT_EQ(std::string(gathered->mount_path.data()), "C:\\mount");
  EXPECT_EQ(std::string(gathered->mount_name.data()), "work");
  ASSERT_TRUE(gathered->text_settings[0]);
  EXPECT_FALSE(gathered->text_settings[1]);
  EXPECT_EQ(updates, 1);
  EXPECT_TRUE(gather(request()));  // the write folder exists already
}

TEST_F(SwfsMountTest, RefusalsCarryTheirTexts) {
  struct Case {
    const char* text;
    std::function<void(SwfsMountRequest&)> change;
  } cases[] = {
      {"Attempting to mount a non-SWFS instance", [](SwfsMountRequest& r) { r.vfs->vfs_type = config::VfsType::Fuse; }},
      {"Attempting to mount a non-SWFS instance", [](SwfsMountRequest& r) { r.vfs.reset(); }},
      {"Missing global data directory", [](SwfsMountRequest& r) { r.global_data.reset(); }},
      {"Unable to stringify mount path", [](SwfsMountRequest& r) { r.mount_path = "bad\xff"; }},
      {"Nul terminating mount name", [](SwfsMountRequest& r) { r.mount_name = std::string("a\0b", 3); }},
      {"Unable to strip prefix off mount path", [](SwfsMountRequest& r) { r.mount_path = "\\\\?\\"; }},
  };
  for (const auto& c : cases) {
    auto r = request();
    c.change(r);
    auto refused = gather(r);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_NE(refused.error().debug().find(c.text), std::string::npos) << refused.error().debug();
  }
  EXPECT_EQ(updates, 0);
}

TEST_F(SwfsMountTest, ANonSwfsInstanceCreatesNothing) {
  auto r = request();
  r.vfs->vfs_type = config::VfsType::None;
  EXPECT_FALSE(gather(r));
  EXPECT_FALSE(std::filesystem::exists(dir / "external"));
}

TEST(SwfsMountWait, OnThisPlatformTheWaitFailsAndLeavesNoEntry) {
  SwfsMountManager manager;
  auto swfs = platform_swfs_api();
  auto failed = await_swfs_mount_ready(manager, *swfs, "/m", SwfsMountHandle{1});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), std::string("Failed waiting for mount to be ready: ") + std::string(kSwfsUnavailable));
  EXPECT_FALSE(manager.contains("/m"));
  EXPECT_EQ(swfs->thaw().error(), kSwfsUnavailable);

  ASSERT_TRUE(manager.add("/m", SwfsMountHandle{2}));
  auto twice = await_swfs_mount_ready(manager, *swfs, "/m", SwfsMountHandle{3});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "Mount double created for path /m");
  EXPECT_TRUE(manager.contains("/m"));
}

}  // namespace
}  // namespace vossel::state
