/*
 * Checks the history page and the timeline sections that the service derives from git. The first
 * test fills the history state by hand in a folder without a repository, so an answer can come
 * from that state alone. The second makes a branch and its upstream diverge by one commit each,
 * reloads the history slice and reads both sections from the timeline snapshot.
 */
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw2/git_service/history_slices.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service::test {
namespace {

TEST(HistorySlices, FirstPageComesFromTheStateWithoutGit) {
  TempDir tmp;
  auto service = make_service(tmp.path());  // no repository: any git run fails
  std::vector<git::TimelineCommit> stored(30);
  // The ids are the positions "0" to "29", so a first page of 10 has to end with "9".
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i].commit.id = std::to_string(i);
  service->state().history.update_if_changed(stored);
  auto page = load_history_page(*service, 0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 10u);
  EXPECT_EQ(page->back().commit.id, "9");
  // The state holds 30 entries, enough for this page too, but only the page at offset 0 is served
  // from it; this one runs git and fails.
  EXPECT_FALSE(load_history_page(*service, 10, 10));
}

TEST(HistorySlices, TimelineSectionsOfABranchAheadAndBehind) {
  TempDir tmp;
  const fs::path seed = make_repo(tmp.path() / "seed");
  const fs::path origin = make_bare_clone(seed, tmp.path() / "origin.git");
  git_ok(tmp.path(), {"clone", "-q", origin.string(), (tmp.path() / "repo").string()});
  git_ok(tmp.path(), {"clone", "-q", origin.string(), (tmp.path() / "other").string()});
  const fs::path repo = tmp.path() / "repo", other = tmp.path() / "other";
  write_file(other / "theirs.txt", "t");
  const std::string theirs = commit_all(other, "theirs");
  git_ok(other, {"push", "-q", "origin", "main"});
  // Fetching moves origin/main but not the local main, so the commit below leaves the branch one
  // ahead and one behind.
  git_ok(repo, {"fetch", "-q"});
  write_file(repo / "mine.txt", "m");
  const std::string mine = commit_all(repo, "mine");
  git_ok(repo, {"tag", "v1"});

  auto events = std::make_shared<PublishedEvents>();
  auto service = make_service(repo, events);
  const git::TimelineRefs refs = compute_timeline_refs(*service);
  EXPECT_EQ(refs.local_ref, "HEAD");
  EXPECT_TRUE(refs.upstream_exists);
  EXPECT_FALSE(refs.local_is_remote_branch);

  // One placeholder entry makes the history loaded, so that the reload has something to empty.
  service->state().history.update_if_changed({git::TimelineCommit{}});
  ASSERT_TRUE(reload_state_after_head_change(*service, {SliceKind::History}));
  EXPECT_EQ(events->take(), (std::vector<std::string>{"vcs://state/history"}));
  EXPECT_FALSE(service->state().history.is_loaded());  // emptied for the view to reload
  auto snapshot = service->state().timeline.read();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->local_section.size(), 1u);
  EXPECT_EQ(snapshot->local_section[0].commit.id, mine);
  EXPECT_TRUE(snapshot->local_section[0].is_local_only);
  ASSERT_EQ(snapshot->local_section[0].tags.size(), 1u);
  EXPECT_EQ(snapshot->local_section[0].tags[0].name, "v1");
  ASSERT_FALSE(snapshot->remote_section.empty());
  EXPECT_EQ(snapshot->remote_section[0].commit.id, theirs);
  EXPECT_TRUE(snapshot->remote_section[0].is_remote_only);
  EXPECT_FALSE(snapshot->lane_sets);

  // The history page marks both sides as git sees them.
  auto page = load_history_page(*service, 0, 10);
  ASSERT_TRUE(page) << page.error().display();
  // The three are "mine", "theirs" and the commit both sides share.
  EXPECT_EQ(page->size(), 3u);
  // The three dots count commits reachable from just one side, here one on each, which leaves the
  // shared commit out.
  EXPECT_EQ(git_line(repo, {"rev-list", "--count", "HEAD...@{upstream}"}), "2");
}

}  // namespace
}  // namespace tw2::git_service::test
