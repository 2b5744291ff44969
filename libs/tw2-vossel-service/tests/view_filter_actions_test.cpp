#include "tw2/vossel_service/view_filter_actions.hpp"

#include <gtest/gtest.h>

#include "loads_fixture.hpp"
#include "tw2/vossel_service/changes_load.hpp"
#include "tw2/vossel_service/tree_load.hpp"

namespace tw2::vossel_service::test {
namespace {

namespace fs = std::filesystem;

TEST(ViewFilterRules, PathsAndPendingChanges) {
  EXPECT_EQ(normalised_request_path("\\Art\\maps//"), "Art/maps");
  EXPECT_TRUE(lies_in_ignoring_case("Art/a.png", "art"));
  EXPECT_FALSE(lies_in_ignoring_case("Artwork/x.png", "Art"));
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  EXPECT_EQ(pending_changes_in_paths(service, {"art/"}, {"Art/a.png", "b.txt"}),
            (std::vector<std::string>{"Art/a.png"}))
      << "a trailing slash still finds the modified file";
  service.state().set_stopped_exclusion_paths({"Art/a.png"});
  EXPECT_TRUE(pending_changes_in_paths(service, {"art"}, {"Art/a.png"}).empty()) << "removed by a stopped exclusion";
}

TEST(ViewFilterCleanUp, NeverLeavesTheProjectOrFollowsLinks) {
  tw2::testing::TempDir dir;
  const fs::path root = dir.path() / "w";
  fs::create_directories(root / "art" / "empty");
  fs::create_directories(dir.path() / "outside");
  std::ofstream(dir.path() / "outside" / "keep.txt") << "x";
  std::ofstream(root / "art" / "ignored.tmp") << "x";
  std::ofstream(root / "art" / "known.txt") << "x";
  fs::create_directory_symlink(dir.path() / "outside", root / "art" / "link");
  std::vector<std::string> found;
  collect_ignored_files(root, "art", {"art/known.txt"}, std::nullopt, found);
  EXPECT_EQ(found, (std::vector<std::string>{"art/ignored.tmp", "art/link"}))
      << "the link is a file entry, not a folder";
  std::vector<std::string> sample;
  for (int i = 0; i < 5; ++i) std::ofstream(root / "art" / ("z" + std::to_string(i))) << "x";
  collect_ignored_files(root, "art", {}, 3, sample);
  EXPECT_EQ(sample.size(), 3u);
  remove_empty_directories(root / "art");
  EXPECT_FALSE(fs::exists(root / "art" / "empty"));
  EXPECT_TRUE(fs::exists(root / "art"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep.txt"));
}

struct ViewFilterEngine : EngineServiceFixture {
  std::shared_ptr<VosselServiceBridge> bridge;
  void SetUp() override {
    EngineServiceFixture::SetUp();
    bridge = std::make_shared<VosselServiceBridge>(service, provider);
    write_file(work / "art" / "a.png", "png");
    write_file(work / "art" / "b.png", "png2");
    write_file(work / "keep.txt", "keep");
    commit_all(work, "first");
    ASSERT_TRUE(bridge->reload_tree().has_value());
    ASSERT_TRUE(bridge->load_changes(true).has_value());
  }
  std::expected<void, vcs::VcsError> exclude(std::vector<std::string> paths, bool clear = false) {
    return run_to_end(service_view_filter_action(*bridge, std::move(paths), clear, {}));
  }
};

TEST_F(ViewFilterEngine, RefusalsComeBeforeAnythingChanges) {
  write_file(work / "art" / "a.png", "modified");
  write_file(work / "staged.txt", "new");
  ASSERT_EQ(run([&](::vossel::client::VosselEventCallback cb) {
              return ::vossel::client::file::stage(
                  local_globals(work),
                  ::vossel::client::file::VosselFileStageArgs{{(work / "staged.txt").string()}, 1, 1}, cb);
            }).first,
            0);
  auto r = exclude({"art/"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Cannot exclude \u2014 1 file(s) have pending changes. Commit or revert them first.");
  auto status = run_to_end(provider->provider_status(true, {}));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(std::any_of(status->entries.begin(), status->entries.end(), [](const VosselStatusEntry& e) {
    return e.path == "staged.txt" && e.staged;
  })) << "a refused exclusion leaves the staged state alone";

  EXPECT_EQ(exclude({"nothing/"}).error().display(),
            "nothing holds no files of the repository, so there is nothing to exclude.");
  EXPECT_EQ(exclude({"x", "y"}).error().display(),
            "2 items hold no files of the repository, so there is nothing to exclude.");
  EXPECT_TRUE(exclude({".tw/settings"}).error().is<vcs::vcs_errors::ProtectedPath>());
  service->state().checkout_position.update_if_changed(CheckoutPosition{"other", "rev"});
  EXPECT_TRUE(exclude({"art"}).error().is<vcs::vcs_errors::NothingToDo>());
  service->state().checkout_position.clear();
  service->state().loading_from_cache.store(true);
  EXPECT_TRUE(exclude({"art"}).error().is<vcs::vcs_errors::StateNotReady>());
  EXPECT_EQ(vossel_sparse_state(work), (SparseState{"disabled", {}}));
}

TEST_F(ViewFilterEngine, ExcludeThenDownloadAll) {
  auto r = exclude({"art"});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const SparseState state = vossel_sparse_state(work);
  EXPECT_EQ(state.mode, "noncone");
  EXPECT_FALSE(state.patterns.empty());
  // Whether the engine's sync removes the files is the engine's business; the
  // reloaded tree marks the excluded folder.
  const auto tree = service->state().tree.read();
  ASSERT_TRUE(tree.has_value());
  const auto* art = git_service::arena_tree_lookup_path(*tree, "art");
  ASSERT_NE(art, nullptr);
  EXPECT_TRUE(art->is_sparse);
  EXPECT_TRUE(fs::exists(work / "keep.txt"));
  EXPECT_EQ(sparse_state_json(SparseState{"disabled", {}}), R"({"mode":"disabled","patterns":[]})");

  auto all = run_to_end(service_view_filter_download_all(*bridge, {}));
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_EQ(vossel_sparse_state(work).mode, "disabled");
}

}  // namespace
}  // namespace tw2::vossel_service::test
