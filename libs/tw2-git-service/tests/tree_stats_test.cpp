/*
 * Checks how file sizes and modification times are read from disk into a loaded tree and then
 * announced through a publication target. Each test builds a real repository in a temporary
 * folder, follows its feature branch and passes a target whose callback records the event or
 * throws. The direct refresh is tested first, then the background path that reloads before it
 * refreshes, then the wrapper that lets one refresh run at a time. The last two share an atomic
 * flag with the code under test: a held flag skips the refresh, and a finished one must release
 * it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "service_fixture.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/git_service/tree_stats.hpp"

namespace tw2::git_service::test {
namespace {

TEST(TreeStats, SizesAndTimesComeFromTheDiskAndAreAnnouncedOnce) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  write_file(repo / "dir/a.txt", "12345");
  commit_all(repo, "files");
  git_ok(repo, {"checkout", "-q", "-b", "feature"});
  auto service = make_service(repo);
  std::vector<std::string> emitted;
  StatePublicationTarget target{{[&](const std::string& e, const nlohmann::json&, std::optional<std::string>) {
                                    emitted.push_back(e);
                                  },
                                  {}},
                                 "p",
                                 ""};
  EXPECT_FALSE(refresh_tree_file_stats(*service, target));  // no tree loaded
  // A followed branch leaves sizes out of the listing, so the disk supplies them.
  service->state().set_followed_branch("feature");
  // The reload needs the followed branch set before it. In the other order the listing could
  // already hold sizes, and the refresh below would have nothing to change.
  ASSERT_TRUE(reload_state_after_head_change(*service, {SliceKind::Tree}));
  // Removed after the reload, so the tree still lists a file that the disk no longer has. The
  // refresh has to get past it and still report a change for dir/a.txt.
  fs::remove(repo / "README.md");  // vanished: keeps its old values
  EXPECT_TRUE(refresh_tree_file_stats(*service, target));
  EXPECT_EQ(emitted, (std::vector<std::string>{"vcs://state/tree"}));
  const auto stored = tree(service->state());
  EXPECT_EQ(arena_tree_lookup_path(*stored, "dir/a.txt")->size, 5u);
  EXPECT_TRUE(arena_tree_lookup_path(*stored, "dir/a.txt")->mtime);
  // A folder's size is the sum of what it holds: dir has only the five bytes of a.txt, so both
  // show 5.
  EXPECT_EQ(arena_tree_lookup_path(*stored, "dir")->size, 5u);
  // With the disk unchanged, a second refresh must return false, keep the slice's version and emit
  // nothing. Otherwise each pass would look like a change to whoever watches the version.
  const auto version = service->state().tree.version();
  EXPECT_FALSE(refresh_tree_file_stats(*service, target));
  EXPECT_EQ(service->state().tree.version(), version);
  EXPECT_EQ(emitted.size(), 1u);

  // Two files go in and one result comes out: a path that cannot be read is left out, so results
  // must not be matched to requests by index.
  const auto stats = stat_files_parallel({{repo / "dir/a.txt", "dir/a.txt"}, {repo / "gone", "gone"}});
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].size, 5u);
}

TEST(TreeStats, TheBackgroundRefreshReloadsThenRunsOncePerProject) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  write_file(repo / "dir/a.txt", "12345");
  commit_all(repo, "files");
  git_ok(repo, {"checkout", "-q", "-b", "feature"});
  auto service = make_service(repo);
  service->state().set_followed_branch("feature");
  std::vector<std::string> emitted;
  StatePublicationTarget target{{[&](const std::string& e, const nlohmann::json&, std::optional<std::string>) {
                                    emitted.push_back(e);
                                  },
                                  {}},
                                 "p",
                                 ""};
  std::atomic<bool> running{true};
  // One of the project's refreshes runs already: this one is skipped.
  EXPECT_FALSE(refresh_tree_file_stats_once(*service, target, running));
  // The held flag stops only the stats step. The reload still runs, which is why the slices are
  // loaded although no event arrives.
  background_refresh_repository(*service, target, running);
  EXPECT_TRUE(service->state().changes.is_loaded() && service->state().branches.is_loaded()) << "the slices are reloaded first";
  EXPECT_TRUE(emitted.empty()) << "the stats refresh was skipped";
  running = false;
  background_refresh_repository(*service, target, running);
  EXPECT_FALSE(running) << "the flag is cleared after the refresh";
  EXPECT_EQ(emitted, (std::vector<std::string>{"vcs://state/tree"}));
  EXPECT_EQ(arena_tree_lookup_path(*tree(service->state()), "dir/a.txt")->size, 5u);

  // A reload that fails says so on the error stream and stops.
  fs::remove_all(repo / ".git");
  ::testing::internal::CaptureStderr();
  // The flag starts free, so the failed reload is the only thing that can stop this run, and the
  // flag must still be free afterwards.
  running = false;
  background_refresh_repository(*service, target, running);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("background refresh failed: "), std::string::npos) << err;
  EXPECT_FALSE(running);
}

TEST(TreeStats, ARefreshThatThrowsStillClearsTheProjectFlag) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  write_file(repo / "dir/a.txt", "12345");
  commit_all(repo, "files");
  git_ok(repo, {"checkout", "-q", "-b", "feature"});
  auto service = make_service(repo);
  service->state().set_followed_branch("feature");
  ASSERT_TRUE(reload_state_after_head_change(*service, {SliceKind::Tree}));
  int calls = 0;
  StatePublicationTarget target{{[&](const std::string&, const nlohmann::json&, std::optional<std::string>) {
                                    ++calls;
                                    // Throws from inside the announcement, while the wrapper holds
                                    // the flag.
                                    throw std::runtime_error("window gone");
                                  },
                                  {}},
                                 "p",
                                 ""};
  std::atomic<bool> running{false};
  // Whether the exception reaches the caller is left open here. The call count proves that the
  // announcement was reached, and the flag is checked after it.
  try {
    refresh_tree_file_stats_once(*service, target, running);
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(running) << "a refresh that ends by throwing must not keep later ones out";
  // The callback still throws, so an exception escaping from this call would fail the test. True
  // contrasts with the false returned while the flag was held.
  EXPECT_TRUE(refresh_tree_file_stats_once(*service, target, running));
}

}  // namespace
}  // namespace tw2::git_service::test
