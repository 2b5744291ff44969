#include "tw2/vossel_service/background_loads.hpp"

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tw2/git_service/arena_tree.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::vossel_service {
namespace {

namespace fs = std::filesystem;

// A working copy whose listing is what is on disk, with a status the test sets.
class DiskProviders : public VosselLoadProviders {
 public:
  explicit DiskProviders(fs::path root) : root_(std::move(root)) {}
  VosselStatus next_status;
  bool fail_listing = false, fail_status = false, fail_branches = false;

  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool) override {
    if (fail_status) co_return std::unexpected(vcs::VcsError::internal("status failed"));
    co_return next_status;
  }
  asio::awaitable<std::expected<std::vector<RecordedFile>, vcs::VcsError>> dump() override {
    co_return std::vector<RecordedFile>{};
  }
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> hash(std::vector<std::string>) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(std::optional<std::string>) override {
    if (fail_listing) co_return std::unexpected(vcs::VcsError::internal("dump failed"));
    std::vector<vossel::DumpEntry> out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root_).generic_string();
      if (rel.starts_with(".vossel")) continue;
      if (it->is_directory())
        out.push_back({rel, std::uint64_t{0}, 0, 0, 0, 0, 0});
      else
        out.push_back({rel, std::string(64, 'c'), 0, 0, 0, 0, 1});
    }
    co_return out;
  }
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> history(
      std::optional<std::string>, std::map<std::string, std::string>, std::uint32_t) override {
    co_return std::vector<VosselRevisionEntry>{};
  }
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> branch_list() override {
    co_return std::vector<VosselBranchSummary>{};
  }
  asio::awaitable<std::expected<std::vector<git::BranchInfo>, vcs::VcsError>> branch_infos() override {
    if (fail_branches) co_return std::unexpected(vcs::VcsError::internal("branch list failed"));
    git::BranchInfo main_branch;
    main_branch.name = "main";
    co_return std::vector<git::BranchInfo>{main_branch};
  }

 private:
  fs::path root_;
};

class BackgroundLoads : public ::testing::Test {
 protected:
  tw2::testing::TempDir dir;
  std::shared_ptr<VosselService> service = std::make_shared<VosselService>(std::make_shared<VosselState>(dir.path()), nullptr);
  std::shared_ptr<DiskProviders> providers = std::make_shared<DiskProviders>(dir.path());
  std::shared_ptr<BranchLoadGate> gate = std::make_shared<BranchLoadGate>();
  std::vector<SliceKind> published;
  SlicePublisher publisher() {
    return [this](SliceKind k) { published.push_back(k); };
  }
  void file(const std::string& path, const std::string& content = "x") {
    fs::create_directories((dir.path() / path).parent_path());
    std::ofstream(dir.path() / path) << content;
  }
  std::string run_background() {
    ::testing::internal::CaptureStderr();
    asio::io_context io;
    auto f = asio::co_spawn(io, run_background_loads(service, providers, publisher()), asio::use_future);
    io.run();
    f.get();
    return ::testing::internal::GetCapturedStderr();
  }
  std::string refresh(WatcherBatch batch) {
    published.clear();
    ::testing::internal::CaptureStderr();
    asio::io_context io;
    auto f = asio::co_spawn(io, refresh_after_fs_events(service, providers, gate, std::move(batch), publisher()),
                            asio::use_future);
    io.run();
    f.get();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(BackgroundLoads, LoadsEverySliceThenTheFileSizes) {
  file("art/a.png", "12345");
  EXPECT_EQ(run_background(), "");
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Tree, SliceKind::Changes, SliceKind::PullState,
                                               SliceKind::History, SliceKind::Branches, SliceKind::Tree}));
  auto tree = service->state().tree.read();
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(git_service::arena_tree_lookup_path(*tree, "art/a.png")->size, 5u);
  EXPECT_TRUE(git_service::arena_tree_lookup_path(*tree, "art/a.png")->mtime.has_value());
}

TEST_F(BackgroundLoads, FailuresGoToStandardErrorAndTheRestFollowsTheTable) {
  providers->fail_listing = true;
  providers->fail_branches = true;
  const std::string err = run_background();
  EXPECT_NE(err.find("background vossel load_tree failed: dump failed\n"), std::string::npos) << err;
  EXPECT_NE(err.find("background vossel load_branches failed: branch list failed\n"), std::string::npos) << err;
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Changes, SliceKind::PullState, SliceKind::History}));

  published.clear();
  providers->fail_listing = false;
  providers->fail_status = true;
  EXPECT_NE(run_background().find("background vossel load_changes failed: status failed\n"), std::string::npos);
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Tree}));
}

TEST_F(BackgroundLoads, WatcherRefreshPublishesWhatTheBatchWarrants) {
  file("art/a.png");
  run_background();
  // A saved file inside a known folder.
  file("art/a.png", "changed");
  EXPECT_EQ(refresh({{dir.path() / "art" / "a.png"}, false}), "");
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Changes, SliceKind::PullState}));
  // A new folder.
  fs::create_directories(dir.path() / "music");
  refresh({{dir.path() / "music"}, false});
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Changes, SliceKind::PullState, SliceKind::Tree}));
  // The rescan flag.
  refresh({{}, true});
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Changes, SliceKind::PullState, SliceKind::Tree}));
  // The view file.
  fs::create_directories(dir.path() / ".vossel");
  std::ofstream(dir.path() / ".vossel" / "view") << "/art\n";
  refresh({{dir.path() / ".vossel" / "view"}, false});
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Changes, SliceKind::PullState, SliceKind::Tree,
                                               SliceKind::Sparse}));
  // A path outside the working copy whose parent does not exist is ignored.
  refresh({{"/nonexistent-folder-h53/x"}, false});
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Changes, SliceKind::PullState}));
}

TEST_F(BackgroundLoads, AHeadMovedOutsideReloadsHistoryAndBranches) {
  providers->next_status.branch_id = std::string(32, 'b');
  providers->next_status.local_revision_number = 4;
  run_background();
  providers->next_status.local_revision_number = 5;
  providers->fail_branches = true;
  EXPECT_EQ(refresh({{}, false}), "");
  EXPECT_EQ(published, (std::vector<SliceKind>{SliceKind::Changes, SliceKind::PullState, SliceKind::Tree,
                                               SliceKind::History, SliceKind::Branches}));
  providers->fail_status = true;
  EXPECT_NE(refresh({{}, false}).find("vossel watcher: refresh failed: status failed\n"), std::string::npos);
  EXPECT_TRUE(published.empty());
}

}  // namespace
}  // namespace tw2::vossel_service
