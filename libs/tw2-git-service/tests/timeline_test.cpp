/*
 * Checks what the timeline computes from a repository: which commits belong to a branch and which
 * to its parent, which branch is the default, what a ref is compared with, and how commits are
 * paged. Histories are built with real git commands, and commit ids are translated back to short
 * names so that expected sets stay readable. Several tests keep one service while they change the
 * repository under it, so their steps depend on order: each expectation rests on the refs, marker
 * files and upstream candidates left by the steps before. The last test goes through the whole
 * path, from a reload to the published event and the stored snapshot.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "service_fixture.hpp"
#include "tw2/git_service/history_slices.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/git_service/timeline.hpp"

namespace tw2::git_service::test {
namespace {

// Builds histories commit by commit; each commit adds a file named after it.
struct History {
  fs::path repo;
  std::map<std::string, std::string> ids;  // name -> commit id
  void commit(const std::string& name) {
    // A separate file for each commit keeps merges between the branches free of conflicts.
    write_file(repo / (name + ".txt"), name);
    ids[name] = commit_all(repo, name);
  }
  // The new branch starts at the current commit and is checked out at once, so the order of
  // branch, checkout and commit calls in a case decides the shape of its history.
  void branch(const std::string& name) { git_ok(repo, {"checkout", "-q", "-b", name}); }
  void checkout(const std::string& name) { git_ok(repo, {"checkout", "-q", name}); }
  void merge(const std::string& name, std::vector<std::string> sources) {
    // "--no-ff" forces a merge commit even where git could just move the branch forward. Two
    // sources give one commit with three parents.
    std::vector<std::string> args{"merge", "-q", "--no-ff", "-m", name};
    args.insert(args.end(), sources.begin(), sources.end());
    git_ok(repo, args);
    ids[name] = git_line(repo, {"rev-parse", "HEAD"});
  }
  // Ids that are not in the map are dropped, so every commit a case relies on has to be
  // registered. The result is sorted, which makes the order of the walk irrelevant and means
  // expected lists must be written alphabetically.
  std::vector<std::string> names_of(const std::vector<std::string>& list) const {
    std::vector<std::string> out;
    for (const std::string& id : list)
      for (const auto& [name, known] : ids)
        if (known == id) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

struct LaneCase {
  const char* name;
  std::function<void(History&)> build;  // ends on branch "feature"; the parent is "main"
  std::vector<std::string> branch_only, parent_only, parent_merged;
  // Left empty when the branch has not merged its parent.
  std::optional<std::string> walk_base;
  bool behind_only = false;
};

TEST(TimelineLanes, ExpectedLaneSetsOfTypicalHistories) {
  const std::vector<LaneCase> cases = {
      {"linear",
       [](History& h) {
         // B is made before the branches split, so it is common to both and appears in no lane. C
         // and D are the branch's own, and E is still pending from the parent.
         h.commit("B");
         h.branch("feature");
         h.commit("C");
         h.commit("D");
         h.checkout("main");
         h.commit("E");
         h.checkout("feature");
       },
       {"C", "D"}, {"E"}, {}, std::nullopt},
      {"behind only",
       [](History& h) {
         // The branch has no commit of its own: both B and E are pending, and this is the one case
         // that expects behind_only.
         h.branch("feature");
         h.checkout("main");
         h.commit("B");
         h.commit("E");
         h.checkout("feature");
       },
       {}, {"B", "E"}, {}, std::nullopt, true},
      {"two merges of the parent",
       [](History& h) {
         // M1 brings in E and M2 brings in F, so nothing is pending and both count as merged from
         // the parent. The walk base is C, the first parent of M1, the older of the two merges.
         h.branch("feature");
         h.commit("C");
         h.checkout("main");
         h.commit("E");
         h.checkout("feature");
         h.merge("M1", {"main"});
         h.checkout("main");
         h.commit("F");
         h.checkout("feature");
         h.merge("M2", {"main"});
         h.commit("G");
       },
       {"C", "G", "M1", "M2"}, {}, {"E", "F"}, "C"},
      {"octopus",
       [](History& h) {
         // X comes from a third branch, not from the parent, so once merged it counts among the
         // branch's own commits. E arrives through the same merge commit but is sorted under the
         // parent.
         h.branch("b1");
         h.commit("X");
         h.checkout("main");
         h.branch("feature");
         h.commit("C");
         h.checkout("main");
         h.commit("E");
         h.checkout("feature");
         h.merge("O", {"main", "b1"});
       },
       {"C", "O", "X"}, {}, {"E"}, "C"},
      {"criss-cross",
       [](History& h) {
         h.branch("feature");
         h.commit("C");
         h.checkout("main");
         h.commit("E");
         h.checkout("feature");
         h.merge("M1", {"main"});
         h.checkout("main");
         // Merging C by id leaves M1 out of main, so each branch holds a merge the other lacks. C
         // stays with the branch although main contains it by now, E counts as merged, and F and
         // M2 are pending.
         h.merge("M2", {h.ids.at("C")});
         h.commit("F");
         h.checkout("feature");
         h.commit("G");
       },
       {"C", "G", "M1"}, {"F", "M2"}, {"E"}, "C"},
  };
  for (const LaneCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    History h{make_repo(tmp.path() / "repo"), {}};
    // The repository already has a first commit. Naming it A makes it show up in a lane if it is
    // ever put there by mistake.
    h.ids["A"] = git_line(h.repo, {"rev-parse", "HEAD"});
    c.build(h);
    auto service = make_service(h.repo);
    const LaneSets lanes = compute_lane_sets(*service, "feature", "main");
    EXPECT_EQ(h.names_of(lanes.branch_only), c.branch_only);
    EXPECT_EQ(h.names_of(lanes.parent_only), c.parent_only);
    EXPECT_EQ(h.names_of(lanes.parent_merged), c.parent_merged);
    EXPECT_EQ(lanes.pending_count, c.parent_only.size());
    EXPECT_EQ(lanes.behind_only, c.behind_only);
    // The base is translated to its name for the comparison. at(0) throws if the id is not one of
    // the registered commits.
    EXPECT_EQ(lanes.parent_walk_base ? std::optional(h.names_of({*lanes.parent_walk_base}).at(0)) : std::nullopt,
              c.walk_base);
    EXPECT_EQ(lanes.parent_ref, "main");
    EXPECT_FALSE(lanes.truncated);
    EXPECT_FALSE(lanes.branch_id || lanes.parent_id);
    EXPECT_TRUE(lanes.branch_names.empty());
  }
}

TEST(TimelineLanes, MergeWindows) {
  // Over the full list the window takes its start from the last record (p1 of m1) and its end from
  // the first (s3 of m3). The third field of m2 is "in", which is itself in the list, so m2 alone
  // yields no window.
  const std::vector<MergeRecord> merges = {{"m3", "p3", "s3"}, {"m2", "p2", "in"}, {"m1", "p1", "s1"}};
  EXPECT_EQ(find_merge_window(merges, {"m3", "m2", "m1", "in"}), (std::pair<std::string, std::string>{"p1", "s3"}));
  EXPECT_EQ(find_merge_window(merges, {"m2", "in"}), std::nullopt);
  EXPECT_EQ(find_merge_window({}, {"x"}), std::nullopt);
}

TEST(TimelineBranches, ParentAndDefaultBranch) {
  // Only the part after the last slash is kept, so nested branch names are shortened as well as
  // remote ones.
  EXPECT_EQ(short_branch_name("origin/feature/x"), "x");
  EXPECT_EQ(short_branch_name("main"), "main");
  // Both names shorten to "main", and a branch is not its own parent.
  EXPECT_EQ(parent_branch_of("main", "origin/main"), std::nullopt);
  EXPECT_EQ(parent_branch_of("feature", "origin/main"), "origin/main");
  EXPECT_EQ(parent_branch_of(std::nullopt, "main"), std::nullopt);
  EXPECT_EQ(parent_branch_of("feature", std::nullopt), std::nullopt);

  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  auto service = make_service(repo);
  EXPECT_EQ(detect_default_branch(*service), "main");
  git_ok(repo, {"branch", "-m", "main", "topic"});
  // A lone branch with an unfamiliar name is not guessed to be the default.
  EXPECT_EQ(detect_default_branch(*service), std::nullopt);
  git_ok(repo, {"branch", "develop"});
  EXPECT_EQ(detect_default_branch(*service), "develop");
  git_ok(repo, {"update-ref", "refs/remotes/origin/master", "HEAD"});
  // Local develop and master now exist beside origin/master, and the remote one is preferred to
  // both.
  git_ok(repo, {"branch", "master"});
  EXPECT_EQ(detect_default_branch(*service), "origin/master");
  git_ok(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/master"});
  EXPECT_EQ(detect_default_branch(*service), "origin/master");
  // origin's HEAD names the branch where the listing would pick another, in
  // a linked working tree too (its refs live in the common git folder).
  git_ok(repo, {"update-ref", "refs/remotes/origin/develop", "HEAD"});
  git_ok(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/develop"});
  EXPECT_EQ(detect_default_branch(*service), "origin/develop");
  git_ok(repo, {"worktree", "add", "-q", "--detach", (tmp.path() / "linked").string()});
  EXPECT_EQ(detect_default_branch(*make_service(tmp.path() / "linked")), "origin/develop");
  git_ok(repo, {"symbolic-ref", "--delete", "refs/remotes/origin/HEAD"});
  // With origin's HEAD gone, the choice falls back to the listing, where origin/master comes
  // before origin/develop.
  EXPECT_EQ(detect_default_branch(*service), "origin/master");
  git_ok(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/master"});
  // The project setting wins over origin's HEAD.
  write_file(repo / ".tw" / "project.ini", "[git]\ndefault_branch = release\n");
  // No branch called release exists here, so the setting is taken as written and not checked
  // against the refs.
  EXPECT_EQ(detect_default_branch(*service), "release");

  // The detection runs once per state; the parent is cached per followed branch.
  git_ok(repo, {"checkout", "-q", "develop"});
  // The calls above each gave a fresh answer as the repository changed. This one leaves its result
  // in the service's state, where the followed ref and the detected branch can be read.
  const auto parent = timeline_parent_branch(*service, "HEAD");
  EXPECT_EQ(service->state().parent_branch_cache()->followed_branch, "HEAD");
  EXPECT_EQ(service->state().default_branch_detection().stage, DefaultBranchDetection::Stage::Determined);
  EXPECT_EQ(parent, service->state().default_branch_detection().branch);
}

TEST(TimelineBranches, ARefNameThatIsNotUtf8LeavesTheDefaultBranchFound) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  // The bytes 0xFF and 0xFE do not occur in valid UTF-8. One is put in a local name and one in a
  // remote name, so both kinds of ref are covered.
  git_ok(repo, {"branch", "stray-\xff"});
  git_ok(repo, {"update-ref", "refs/remotes/origin/\xfe", "HEAD"});
  EXPECT_EQ(detect_default_branch(*make_service(repo)), "main");
}

TEST(TimelineTags, GroupedByCommitAndSortedByName) {
  std::vector<git::CommitTag> tags(3);
  tags[0].name = "release-2";
  tags[0].oid = "c1";
  tags[1].name = "release-10";
  tags[1].oid = "c1";
  tags[2].name = "v1";
  tags[2].oid = "c2";
  const TagsByCommit grouped = group_tags_by_commit(tags);
  ASSERT_EQ(grouped.at("c1").size(), 2u);
  // Names are compared as text, not by number: "release-10" comes before "release-2" because "1"
  // sorts before "2".
  EXPECT_EQ(grouped.at("c1")[0].name, "release-10");
  EXPECT_EQ(grouped.at("c2")[0].name, "v1");
}

TEST(TimelineUpstreamContext, RebaseCandidatesAndRemoteRefs) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  auto service = make_service(repo);
  TimelineUpstream head = resolve_timeline_upstream(*service, "HEAD");
  EXPECT_EQ(head.local, "HEAD");
  // With no upstream configured the result is still git's own expression for it, marked as not
  // existing.
  EXPECT_EQ(head.upstream, "@{upstream}");
  EXPECT_FALSE(head.upstream_exists);
  EXPECT_FALSE(head.detached);

  git_ok(repo, {"update-ref", "refs/remotes/up/main", "HEAD"});
  // Candidates are tried in order: nope/main has no ref and is passed over, so up/main is chosen.
  service->state().set_upstream_candidates({"nope/main", "up/main"});
  head = resolve_timeline_upstream(*service, "HEAD");
  EXPECT_EQ(head.upstream, "up/main");
  EXPECT_TRUE(head.upstream_exists);

  git_ok(repo, {"update-ref", "refs/remotes/feature/x", "HEAD"});
  const TimelineUpstream branch = resolve_timeline_upstream(*service, "feature/x");
  // The candidates are still set but do not apply here; they serve HEAD, not a branch named
  // explicitly.
  EXPECT_EQ(branch.upstream, "feature/x@{upstream}");
  EXPECT_TRUE(branch.is_remote_ref);

  const fs::path rebase = repo / ".git" / "rebase-merge";
  fs::create_directories(rebase);
  write_file(rebase / "orig-head", "abc\n");
  write_file(rebase / "onto", "  \n");
  EXPECT_EQ(resolve_timeline_upstream(*service, "HEAD").upstream, "up/main");  // an empty onto: no pair
  // With both markers filled, the pair replaces HEAD and the candidates. Line ends are trimmed,
  // and neither "abc" nor "def" names a real commit, so the values are used without being looked
  // up.
  write_file(rebase / "onto", "def\n");
  head = resolve_timeline_upstream(*service, "HEAD");
  EXPECT_EQ(head.local, "abc");
  EXPECT_EQ(head.upstream, "def");
  EXPECT_TRUE(head.upstream_exists);
  // A folder at either marker name reads as no rebase rather than throwing.
  for (const char* marker : {"orig-head", "onto"}) {
    SCOPED_TRACE(marker);
    fs::remove(rebase / marker);
    fs::create_directory(rebase / marker);
    EXPECT_EQ(resolve_timeline_upstream(*service, "HEAD").upstream, "up/main");
    fs::remove(rebase / marker);
    // Turns the marker back into a filled file, so that the next round tests the other one alone.
    write_file(rebase / marker, "abc\n");
  }
  // The markers must go first, or the rebase pair would still decide the result below.
  fs::remove_all(rebase);

  service->state().set_upstream_candidates({});
  git_ok(repo, {"checkout", "-q", "--detach"});
  EXPECT_TRUE(resolve_timeline_upstream(*service, "HEAD").detached);
}

// A folder where a rebase's record should be is no rebase in progress, on
// either side of the pair.
TEST(TimelineUpstreamContext, AFolderInPlaceOfARebaseRecordIsNoRebase) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  auto service = make_service(repo);
  const fs::path rebase = repo / ".git" / "rebase-merge";
  for (const char* folder : {"orig-head", "onto"}) {
    SCOPED_TRACE(folder);
    fs::create_directories(rebase);
    write_file(rebase / "orig-head", "abc\n");
    write_file(rebase / "onto", "def\n");
    fs::remove(rebase / folder);
    fs::create_directories(rebase / folder);
    const TimelineUpstream head = resolve_timeline_upstream(*service, "HEAD");
    // No candidates are set in this test, so an intact fallback means HEAD with its plain upstream
    // expression. A value of "abc" or "def" would show that half of the pair had been used.
    EXPECT_EQ(head.local, "HEAD");
    EXPECT_EQ(head.upstream, "@{upstream}");
    EXPECT_FALSE(head.upstream_exists);
    EXPECT_EQ(refresh_timeline_state(*service, "HEAD").upstream.local, "HEAD");
    fs::remove_all(rebase);
  }
}

TEST(TimelinePages, FilteredPagesScanInSteps) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  // Every thirtieth of the 300 commits matches, from 0 to 270, which makes ten. They lie far
  // apart, so one page of 50 results has to look through many more than 50 commits.
  for (int i = 0; i < 300; ++i)
    git_ok(repo, {"commit", "-q", "--allow-empty", "-m", (i % 30 == 0 ? "Needle " : "hay ") + std::to_string(i)});
  auto service = make_service(repo);
  // The filter has blanks around it and mixed case, and must still match "Needle".
  CommitPageRequest request{"HEAD", 0, 50, "  nEEdle ", false};
  auto page = load_commit_page(*service, request);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->size(), 10u);
  EXPECT_EQ(page->front().message.substr(0, 10), "Needle 270");
  // With a filter, skip counts matches and not commits: 8 of the 10 are passed over and 2 remain.
  // Skipping 20 goes past the end and gives an empty page, not an error.
  request.skip = 8;
  EXPECT_EQ(load_commit_page(*service, request)->size(), 2u);
  request.skip = 20;
  EXPECT_TRUE(load_commit_page(*service, request)->empty());
  request = {"HEAD", 5, 7, "   ", false};  // blanks: no filter
  page = load_commit_page(*service, request);
  ASSERT_EQ(page->size(), 7u);
  // The newest commit is "hay 299", so skipping five plain commits leads to 294.
  EXPECT_EQ(page->front().message, "hay 294");
}

TEST(TimelineSnapshotTest, AFeatureBranchGetsLanesAndAParentLane) {
  TempDir tmp;
  History h{make_repo(tmp.path() / "repo"), {}};
  h.branch("feature");
  h.commit("C");
  h.checkout("main");
  h.commit("E");
  h.checkout("feature");
  // The tag sits on a commit only main has, so it can be seen only if tags are attached to the
  // parent lane as well.
  git_ok(h.repo, {"tag", "v-e", h.ids.at("E")});
  auto events = std::make_shared<PublishedEvents>();
  auto service = make_service(h.repo, events);
  ASSERT_TRUE(reload_state_after_head_change(*service, {SliceKind::History}));
  // take() also empties the list, so the check at the end sees only what the second reload
  // published.
  EXPECT_EQ(events->take(), (std::vector<std::string>{"vcs://state/history"}));
  const auto snapshot = timeline_snapshot(service->state());
  ASSERT_TRUE(snapshot && snapshot->lane_sets);
  EXPECT_EQ(h.names_of(snapshot->lane_sets->branch_only), (std::vector<std::string>{"C"}));
  EXPECT_EQ(snapshot->lane_sets->parent_ref, "main");
  ASSERT_EQ(snapshot->parent_lane.size(), 1u);
  EXPECT_EQ(snapshot->parent_lane[0].commit.id, h.ids.at("E"));
  ASSERT_EQ(snapshot->parent_lane[0].tags.size(), 1u);
  // E is on the local main, so it is not marked as existing only on a remote.
  EXPECT_FALSE(snapshot->parent_lane[0].is_remote_only);
  EXPECT_EQ(current_lane_sets(*service), snapshot->lane_sets);
  // Nothing changed: the history slice stays quiet.
  ASSERT_TRUE(reload_state_after_head_change(*service, {SliceKind::History}));
  EXPECT_TRUE(events->take().empty());
}

}  // namespace
}  // namespace tw2::git_service::test
