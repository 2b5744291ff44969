#include "tw2/vossel_service/background_loads.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "loads_fixture.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/vossel/clone_engine_entry.hpp"
#include "vossel/client/events.hpp"

namespace tw2::vossel_service::test {
namespace {

using Slices = std::vector<std::uint8_t>;

struct BackgroundLoads : EngineServiceFixture {
  std::shared_ptr<VosselServiceBridge> bridge;
  Slices published;
  std::vector<std::string> failure_lines;
  SlicePublisher publish = [this](std::uint8_t s) { published.push_back(s); };
  FailureWriter failures = [this](std::string_view line) { failure_lines.emplace_back(line); };

  // The engine's branch listing is not in this build; the local store lists
  // one current branch, the server none.
  void install_listing() {
    vossel::install_branch_list_entry([](::vossel::client::VosselGlobals globals, vossel::VosselBranchListArgs,
                                         ::vossel::client::VosselEventCallback cb) {
      if (!globals.remote) {
        ::vossel::client::BranchListEntry e;
        e.id.fill(1);
        e.name = "main";
        e.head.fill(2);
        e.is_current = true;
        cb(::vossel::client::VosselEvent{vossel::kBranchEntryKind, e});
      }
      return vossel::resolved_engine_call(0, {}, cb);
    });
  }
  void TearDown() override { vossel::install_branch_list_entry({}); }

  void SetUp() override {
    EngineServiceFixture::SetUp();
    install_listing();
    RetryEnvironment offline_ok;
    offline_ok.machine_offline = [] { return false; };
    bridge = std::make_shared<VosselServiceBridge>(service, provider, offline_ok);
    write_file(work / "art" / "a.txt", "a");
    write_file(work / "b.txt", "bb");
    commit_all(work, "first");
  }
  Slices refresh(std::vector<std::filesystem::path> paths, bool rescan = false) {
    published.clear();
    return refresh_after_fs_events(*bridge, WatcherBatch{std::move(paths), rescan}, publish, failures);
  }
};

TEST_F(BackgroundLoads, OpenTimeChainPublishesEverySliceAndFillsFileSizes) {
  service->state().loading_from_cache.store(true);
  run_background_loads(*bridge, publish, failures);
  EXPECT_TRUE(failure_lines.empty()) << failure_lines.front();
  EXPECT_EQ(published, (Slices{3, 1, 5, 0, 2, 3}));
  EXPECT_FALSE(service->state().loading_from_cache.load());
  const auto tree = service->state().tree.read();
  const auto* b = git_service::arena_tree_lookup_path(*tree, "b.txt");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->size, 2u);
  EXPECT_TRUE(b->mtime.has_value());
  EXPECT_TRUE(service->state().branches.is_loaded());
}

TEST(BackgroundLoadFailures, FailedChangesLoadEndsTheChainAfterTheTree) {
  tw2::testing::TempDir dir;
  auto service = std::make_shared<VosselService>(std::make_shared<VosselState>(dir.path()), nullptr);
  auto provider = std::make_shared<FakeProvider>();
  provider->status_error = vcs::VcsError::internal("status broke");
  VosselServiceBridge bridge(service, provider);
  Slices published;
  std::vector<std::string> lines;
  run_background_loads(
      bridge, [&](std::uint8_t s) { published.push_back(s); }, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(published, Slices{3}) << "the tree loaded; nothing after the failed changes load";
  EXPECT_EQ(lines, (std::vector<std::string>{"background vossel load_changes failed: status broke\n"}));

  provider->listing_error = vcs::VcsError::internal("listing broke");
  provider->status_error.reset();
  provider->statuses = {VosselStatus{}};
  provider->walks[""] = {};
  published.clear();
  lines.clear();
  run_background_loads(
      bridge, [&](std::uint8_t s) { published.push_back(s); }, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(published, (Slices{1, 5, 0})) << "changes, pull state and history; the branch listing fails";
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "background vossel load_tree failed: listing broke\n");
}

TEST_F(BackgroundLoads, WatcherRefreshPublishesWhatTheBatchWarrants) {
  run_background_loads(*bridge, publish, failures);

  write_file(work / "art" / "a.txt", "edited");
  EXPECT_EQ(refresh({work / "art" / "a.txt"}), (Slices{1, 5})) << "a saved file";

  std::filesystem::create_directories(work / "new_folder");
  EXPECT_EQ(refresh({work / "new_folder"}), (Slices{1, 5, 3})) << "a new folder";

  EXPECT_EQ(refresh({work / "b.txt"}, true), (Slices{1, 5, 3})) << "a rescan";

  std::filesystem::create_directories(work / ".vossel");
  std::ofstream(work / ".vossel" / "view") << "/art\n";
  EXPECT_EQ(refresh({work / ".vossel" / "view"}), (Slices{1, 5, 3, 6})) << "an edited view file";

  commit_all(work, "made outside");
  EXPECT_EQ(refresh({work / "art" / "a.txt"}), (Slices{1, 5, 3, 0, 2})) << "a head moved outside";
  EXPECT_TRUE(failure_lines.empty()) << failure_lines.front();
  EXPECT_EQ(published, (Slices{1, 5, 3, 0, 2}));
}

TEST(WatcherPaths, RelativeFormsAndOutsidePaths) {
  tw2::testing::TempDir dir;
  const auto root = dir.path() / "w";
  std::filesystem::create_directories(root / "sub");
  EXPECT_EQ(watcher_relative_path(root, root / "sub" / "x.txt"), "sub/x.txt");
  EXPECT_EQ(watcher_relative_path(root / "", root / "sub"), "sub");
  EXPECT_EQ(watcher_relative_path(root, dir.path() / "elsewhere" / "gone" / "x"), std::nullopt);
  std::filesystem::create_directory_symlink(root, dir.path() / "link");
  EXPECT_EQ(watcher_relative_path(dir.path() / "link", std::filesystem::canonical(root) / "sub"), "sub");
}

}  // namespace
}  // namespace tw2::vossel_service::test
