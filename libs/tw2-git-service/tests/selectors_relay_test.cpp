/*
 * Checks the rules that pick paths out of working copy entries and git output, then the relay that
 * turns git progress updates into items on a channel. The selector cases feed hand-built entries
 * or literal text; just the nested repository checks touch the disk, through a temporary folder.
 * The relay case sends updates through the context it gets from report_git_progress and drains the
 * channel to see what arrived, and in which order.
 */
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw2/git_service/progress_relay.hpp"
#include "tw2/git_service/status_selectors.hpp"

namespace tw2::git_service::test {
namespace {

using K = git::WorkingCopyFileStatus::Kind;

git::WorkingCopyEntry wc_entry(std::string path, K i, K w) {
  git::WorkingCopyEntry e;
  e.path = std::move(path);
  e.index_status.kind = i;
  e.worktree_status.kind = w;
  return e;
}

TEST(StatusSelectors, RulesOverTheStatus) {
  // An empty selection selects nothing, not everything, so even a staged deletion does not count.
  EXPECT_FALSE(staged_in_selection(wc_entry("x", K::Deleted, K::Unchanged), {}));
  EXPECT_TRUE(staged_in_selection(wc_entry("a/b/c.txt", K::Modified, K::Unchanged), {"a/b"}));
  // A selected folder matches whole path components: a/bc/c.txt starts with the text a/b but does
  // not lie in that folder.
  EXPECT_FALSE(staged_in_selection(wc_entry("a/bc/c.txt", K::Modified, K::Unchanged), {"a/b"}));
  // Partly staged means a change on both sides. Conflicted and untracked entries are left out, and
  // the byte 0xFF comes back as U+FFFD (EF BF BD).
  EXPECT_EQ(partly_staged_paths({wc_entry("p", K::Modified, K::Deleted), wc_entry("c", K::Conflicted, K::Modified),
                                 wc_entry("u", K::Untracked, K::Untracked), wc_entry("bad\xff", K::Added, K::Modified)}),
            (std::vector<std::string>{"p", "bad\xEF\xBF\xBD"}));
  TempDir tmp;
  fs::create_directories(tmp.path() / "nested" / ".git");
  fs::create_directories(tmp.path() / "lib");
  // The path needs its trailing slash to be reported: lib/ has no .git, and nested without the
  // slash is left out although the folder holds one.
  EXPECT_EQ(untracked_nested_repositories(tmp.path(), {wc_entry("nested/", K::Untracked, K::Untracked),
                                                       wc_entry("lib/", K::Untracked, K::Untracked),
                                                       wc_entry("nested", K::Untracked, K::Untracked)}),
            (std::vector<std::string>{"nested/"}));
  EXPECT_FALSE(holds_git_dir(tmp.path(), ""));
}

TEST(StatusSelectors, RulesOverGitOutput) {
  // The length is passed because a NUL ends each record and would end a plain C string too. Mode
  // 160000 marks a gitlink, so the blob gives no path.
  EXPECT_EQ(gitlink_paths(std::string("160000 commit abc\tmodules/art\0" "100644 blob def\tREADME\0", 50)),
            (std::vector<std::string>{"modules/art"}));
  EXPECT_EQ(remote_head_target("refs/remotes/origin/HEAD origin/main\nrefs/remotes/origin/main \n"), "origin/main");
  EXPECT_EQ(remote_head_target("refs/remotes/origin/main \n"), std::nullopt);
  EXPECT_EQ(nonempty_trimmed_lines(" a \n\n b\r\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(exclude_pathspecs({"x y"}), (std::vector<std::string>{":(exclude,literal)x y"}));
  EXPECT_EQ(normalised_paths({"a\\b"}), (std::vector<std::string>{"a/b"}));
  const auto matcher = build_sparse_matcher(git::SparseMode::Cone, {"art"});
  // The backslash counts as a separator for matching, yet the excluded path comes back in its
  // original spelling.
  EXPECT_EQ(sparse_excluded_paths({{"art\\a.png", false}, {"code\\b.cpp", false}}, matcher),
            (std::vector<std::pair<std::string, bool>>{{"code\\b.cpp", false}}));
}

TEST(ProgressRelay, PercentagesLandInTheReservedRange) {
  EXPECT_EQ(map_progress_percent(50, 0.0F, 0.9F), 45);
  EXPECT_EQ(map_progress_percent(100, 0.0F, 0.9F), 90);
  EXPECT_EQ(map_progress_percent(0, 0.0F, 0.9F), 0);
  // The last argument is a span, not an end: 50 + 80 * 1.0 = 130, capped at 100.
  EXPECT_EQ(map_progress_percent(80, 0.5F, 1.0F), 100);
  // 12.5 rounds up to 13.
  EXPECT_EQ(map_progress_percent(0, 0.125F, 0.01F), 13);

  auto sink = std::make_shared<GitProgressItemChannel>();
  const ActionContext context = report_git_progress({sink, 0.0F, 0.5F}, vcs::CancellationToken());
  git::try_send_progress(context.progress, git::ProgressUpdate::message("Cloning"));
  git::try_send_progress(context.progress, git::ProgressUpdate::percentage(40));
  // A percentage that falls back is relayed too: with a span of 0.5, 40 and 30 arrive as 20 and
  // 15.
  git::try_send_progress(context.progress, git::ProgressUpdate::percentage(30));
  // This kind of update leaves no item on the channel.
  git::try_send_progress(context.progress, git::ProgressUpdate{git::ProgressUpdate::Kind::Cancelable, {}, 0, true});
  EXPECT_EQ(sink->drain(), (std::vector<GitProgressItem>{progress_items::Message{"Cloning"}, progress_items::Percent{20},
                                                         progress_items::Percent{15}}));
  // Without a sink everything is dropped quietly.
  const ActionContext silent = report_git_progress({}, vcs::CancellationToken());
  git::try_send_progress(silent.progress, git::ProgressUpdate::percentage(10));
  // A full channel drops.
  auto tiny = std::make_shared<GitProgressItemChannel>(1);
  send_progress_text(tiny, "a");
  send_progress_text(tiny, "b");
  EXPECT_EQ(tiny->drain().size(), 1u);
}

}  // namespace
}  // namespace tw2::git_service::test
