#include <gtest/gtest.h>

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
  ASSERT_TRUE(reload_state_after_head_change(*service, {SliceKind::Tree}));
  fs::remove(repo / "README.md");  // vanished: keeps its old values
  EXPECT_TRUE(refresh_tree_file_stats(*service, target));
  EXPECT_EQ(emitted, (std::vector<std::string>{"vcs://state/tree"}));
  const auto stored = tree(service->state());
  EXPECT_EQ(arena_tree_lookup_path(*stored, "dir/a.txt")->size, 5u);
  EXPECT_TRUE(arena_tree_lookup_path(*stored, "dir/a.txt")->mtime);
  EXPECT_EQ(arena_tree_lookup_path(*stored, "dir")->size, 5u);
  const auto version = service->state().tree.version();
  EXPECT_FALSE(refresh_tree_file_stats(*service, target));
  EXPECT_EQ(service->state().tree.version(), version);
  EXPECT_EQ(emitted.size(), 1u);

  const auto stats = stat_files_parallel({{repo / "dir/a.txt", "dir/a.txt"}, {repo / "gone", "gone"}});
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].size, 5u);
}

}  // namespace
}  // namespace tw2::git_service::test
