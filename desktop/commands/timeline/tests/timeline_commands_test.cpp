/*
 * Sends timeline commands through the test harness's dispatcher to real Git repositories in a
 * temporary folder, and checks the JSON replies and error texts. The shared set-up leaves a clone
 * one commit ahead of its origin and one behind, so that local and remote marks both have
 * something to show. Several tests reach past the dispatcher into the repository service's state
 * and plant a made-up commit there, or clear a slice; the reply then tells whether it was served
 * from the state or read from git. The last test is a table of refusals, which also fixes which of
 * two possible errors is reported.
 */
#include <gtest/gtest.h>

#include "timeline_fixture.hpp"
#include "tw2/command_helpers/command_helpers.hpp"
#include "tw2/git_service/history_slices.hpp"

namespace tw2::commands::timeline::test {
namespace {

// A clone "work" of a bare origin: one commit only on the origin ("remote
// change"), one only in the clone ("local change", tagged v1).
struct TimelinePages : TimelineTest {
  fs::path origin, work, other;
  // Both clones are taken before "remote change" is pushed. The fetch in `work` then moves just
  // its remote-tracking ref and merges nothing, so the two histories stay apart: one commit to
  // pull, one to push, on top of the seed's shared history. A pull here instead of the fetch would
  // break the counts in the snapshot test.
  void SetUp() override {
    auto seed = make_repo(tmp.path() / "seed");
    origin = make_bare_clone(seed, tmp.path() / "origin.git");
    git_ok(tmp.path(), {"clone", "-q", origin.string(), "work"});
    git_ok(tmp.path(), {"clone", "-q", origin.string(), "other"});
    work = tmp.path() / "work";
    other = tmp.path() / "other";
    write_file(other / "remote.txt", "r");
    commit_all(other, "remote change");
    git_ok(other, {"push", "-q", "origin", "HEAD"});
    git_ok(work, {"fetch", "-q"});
    write_file(work / "local.txt", "l");
    commit_all(work, "local change");
    // `-a` makes a tag object with a message of its own; a lightweight tag would have no
    // annotation to report.
    git_ok(work, {"tag", "-a", "v1", "-m", "first release"});
    // Registered under the repository id "", which is why the tests look the service up as
    // `projects[kGitProject][""]`.
    add_repo(work);
  }
  // Matches the whole message, not a part of it. The pointer leads into `list`, so the page must
  // outlive it; nullptr means that no commit has that subject.
  const json* find(const json& list, const std::string& subject) {
    for (const auto& c : list)
      if (c["commit"]["message"] == subject) return &c;
    return nullptr;
  }
};

TEST_F(TimelinePages, ACommitPageMarksLocalAndRemoteCommitsAndCarriesTags) {
  // A missing `skip` or `repo`, an explicit null and an empty `repo` must give the same first page
  // of the root repository.
  for (json extra : {json::object(), json{{"skip", nullptr}, {"repo", nullptr}}, json{{"repo", ""}}}) {
    json page = h.ok("get_timeline_commits", args(extra));
    ASSERT_TRUE(page.is_array());
    const json* local = find(page, "local change");
    const json* remote = find(page, "remote change");
    // Stops here with the whole page printed, since the checks below dereference both pointers.
    ASSERT_TRUE(local && remote) << page.dump();
    EXPECT_TRUE((*local)["is_local_only"]);
    EXPECT_FALSE((*local)["is_remote_only"]);
    EXPECT_TRUE((*remote)["is_remote_only"]);
    EXPECT_FALSE((*remote)["is_server_merge"]);
    ASSERT_EQ((*local)["tags"].size(), 1u);
    EXPECT_EQ((*local)["tags"][0]["name"], "v1");
    EXPECT_EQ((*local)["tags"][0]["is_annotated"], true);
    EXPECT_EQ((*local)["tags"][0]["annotation"], "first release");
    // The record's fields in their order.
    std::vector<std::string> keys;
    for (auto it = local->begin(); it != local->end(); ++it) keys.push_back(it.key());
    // The five are `commit`, `tags` and the three `is_` flags read above; a field added to the
    // record or dropped from it changes this count.
    EXPECT_EQ(keys.size(), 5u);
  }
}

TEST_F(TimelinePages, TheFirstPageComesFromTheStateAndLaterPagesFromGit) {
  // Empty commits are enough to lengthen the history to 55, so that a skip of 50 still finds
  // records.
  for (int i = 0; i < 52; ++i) git_ok(work, {"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i)});
  // A reference into the very service the command will use; a copy of the state would leave the
  // planted commit unseen.
  auto& state = repos->projects[kGitProject][""].git->state();
  // No such commit exists in the repository, so a reply that holds it can have come from nowhere
  // but the state.
  git::TimelineCommit cached;
  cached.commit.id = "cafe";
  cached.commit.message = "from the cache";
  state.history.update_if_changed({cached});
  json first = h.ok("get_timeline_commits", args());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["commit"]["message"], "from the cache");
  // The planted history has a single entry, so five records after a skip of 50 must have been read
  // from git.
  json second = h.ok("get_timeline_commits", args({{"skip", 50}}));
  EXPECT_EQ(second.size(), 5u);  // 52 + local + remote + the seed's commit, less 50
}

TEST_F(TimelinePages, ASectionPageListsItsSideAndMarksIt) {
  json local = h.ok("get_timeline_section", args({{"section", "local"}}));
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]["commit"]["message"], "local change");
  EXPECT_TRUE(local[0]["is_local_only"]);
  json remote = h.ok("get_timeline_section", args({{"section", "remote"}}));
  // The remote section does not end at the commits missing locally: it runs on into shared
  // history, which is why its second entry exists and carries no remote mark. The assertion also
  // guards the `remote[1]` access below.
  ASSERT_GE(remote.size(), 2u);
  EXPECT_EQ(remote[0]["commit"]["message"], "remote change");
  EXPECT_TRUE(remote[0]["is_remote_only"]);
  EXPECT_FALSE(remote[1]["is_remote_only"]);
  // A filter of spaces is no filter; a filter narrows and pages.
  EXPECT_EQ(h.ok("get_timeline_section", args({{"section", "remote"}, {"filter", "   "}})), remote);
  // Matching "remote change" with this text needs both the outer spaces trimmed and the letter
  // case ignored.
  json narrowed = h.ok("get_timeline_section", args({{"section", "remote"}, {"filter", " REMOTE "}}));
  ASSERT_EQ(narrowed.size(), 1u);
  EXPECT_EQ(narrowed[0]["commit"]["message"], "remote change");
  // `skip` counts matches, not commits: the filter leaves one match, and skipping it leaves an
  // empty list although the section itself is longer.
  EXPECT_EQ(h.ok("get_timeline_section", args({{"section", "remote"}, {"filter", "remote"}, {"skip", 1}})),
            json::array());
}

// Blank in the Unicode sense is no filter: the first page comes from the
// cached slice, as without one.
TEST_F(TimelinePages, ABlankFilterLeavesTheFirstSectionPageToTheCache) {
  // The clone's real local section holds "local change", so the planted message tells the cached
  // slice from a fresh read. A blank text wrongly taken as a filter would not return it.
  git::TimelineCommit cached;
  cached.commit.id = "cafe";
  cached.commit.message = "from the cache";
  git_service::TimelineSnapshot slice;
  slice.local_section = {cached};
  repos->projects[kGitProject][""].git->state().timeline.update_if_changed(slice);
  // The later two hold blanks outside ASCII, which a byte-by-byte test for plain spaces would take
  // for filter text.
  for (const char* blank : {"   ", "\xC2\xA0", "\xE3\x80\x80 \t"}) {
    json page = h.ok("get_timeline_section", args({{"section", "local"}, {"filter", blank}}));
    ASSERT_EQ(page.size(), 1u) << page.dump();
    EXPECT_EQ(page[0]["commit"]["message"], "from the cache");
  }
}

// The section argument is read by the timeline's own decoder: its texts,
// the unknown name reported before a value.
TEST_F(TimelinePages, TheSectionIsReadByTheTimelineDecoder) {
  // Three malformed values: an object with a known name, an object with an unknown name, and a
  // text in the wrong letter case.
  for (const json& section : {json{{"remote", 1}}, json{{"other", 1}}, json("Local")}) {
    // The expected text is taken from the decoder itself, so a change of its wording needs no
    // change here. The reply must end with it, after the dispatcher's own prefix. `error()` may be
    // read only once the decoding is known to have failed.
    const auto decoded = command_helpers::decode_timeline_section(section);
    ASSERT_FALSE(decoded) << section;
    const std::string error = h.error("get_timeline_section", args({{"section", section}}));
    EXPECT_TRUE(error.ends_with(": " + decoded.error())) << error;
  }
}

TEST_F(TimelinePages, ABranchWithoutUpstreamHasNoRemoteSection) {
  // A branch started from a local branch gets no upstream by default. The missing remote side is
  // answered with an empty list, not an error.
  git_ok(work, {"checkout", "-q", "-b", "alone"});
  EXPECT_EQ(h.ok("get_timeline_section", args({{"section", "remote"}})), json::array());
}

// Without an upstream the local marks come from what no remote-tracking ref
// reaches, asked of git beside a file named like the tip.
TEST_F(TimelinePages, ABranchWithoutUpstreamMarksItsLocalCommitsBesideAFileNamedHead) {
  git_ok(work, {"checkout", "-q", "-b", "alone"});
  // With a file of this name in the working folder, git calls a bare `HEAD` argument ambiguous
  // between revision and path, unless the command line separates the two with `--`.
  write_file(work / "HEAD", "h");
  commit_all(work, "named HEAD");
  json local = h.ok("get_timeline_section", args({{"section", "local"}, {"filter", "named"}}));
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]["commit"]["message"], "named HEAD");
  EXPECT_TRUE(local[0]["is_local_only"]);
}

TEST_F(TimelinePages, TheSnapshotBundlesTheSectionsPullStateAndStashes) {
  // A plain stash takes changes to tracked files, so the seed's README.md is edited; a new file
  // would be left out and no stash made.
  write_file(work / "README.md", "changed");
  git_ok(work, {"stash", "-q"});
  auto service = repos->projects[kGitProject][""].git;
  json snap = h.ok("get_timeline_snapshot", args());
  std::vector<std::string> keys;
  for (auto it = snap.begin(); it != snap.end(); ++it) keys.push_back(it.key());
  // Sorted so that the comparison does not depend on the order in which the JSON object yields its
  // keys.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"lanes", "local", "parent_lane", "pull_state", "remote", "stashes"}));
  EXPECT_EQ(snap["local"].size(), 1u);
  EXPECT_EQ(snap["pull_state"]["commits_to_pull"], 1);
  EXPECT_EQ(snap["pull_state"]["commits_to_push"], 1);
  ASSERT_EQ(snap["stashes"].size(), 1u);
  // The stored slice is not stored again when nothing changed; a store is
  // announced once, as the history slice.
  std::vector<git_service::SliceKind> heard;
  // The listener writes into `heard` by reference, so the vector must live as long as stores can
  // still be announced.
  service->state().set_listener([&](std::span<const git_service::SliceKind> kinds) {
    heard.insert(heard.end(), kinds.begin(), kinds.end());
  });
  const auto version = service->state().timeline.version();
  // Without the clear, the next snapshot would equal the stored slice, and neither the version nor
  // the listener would move, as the third call below shows.
  service->state().timeline.clear();
  h.ok("get_timeline_snapshot", args());
  const auto after_reload = service->state().timeline.version();
  EXPECT_GT(after_reload, version);
  EXPECT_EQ(heard, std::vector<git_service::SliceKind>{git_service::SliceKind::History});
  h.ok("get_timeline_snapshot", args());
  EXPECT_EQ(service->state().timeline.version(), after_reload);
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(TimelinePages, MergeExpansionAndMergeSource) {
  git_ok(work, {"checkout", "-q", "-b", "feature"});
  write_file(work / "f1.txt", "1");
  commit_all(work, "feature one");
  write_file(work / "f2.txt", "2");
  commit_all(work, "feature two");
  // `-` returns to the branch checked out before, whatever its default name is.
  git_ok(work, {"checkout", "-q", "-"});
  // The base branch has not moved since `feature` left it, so without `--no-ff` git would
  // fast-forward and there would be no merge commit to expand.
  git_ok(work, {"merge", "-q", "--no-ff", "-m", "merge feature", "feature"});
  const std::string merge = git_line(work, {"rev-parse", "HEAD"});
  json merged = h.ok("get_merge_commits", args({{"mergeSha", merge}}));
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0]["commit"]["message"], "feature two");
  // "feature two" was never pushed, yet an expanded merge does not give it the local mark.
  EXPECT_FALSE(merged[0]["is_local_only"]);
  std::string upper = merge;
  // `toupper` is undefined for negative values, hence the step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(h.ok("get_merge_commits", args({{"mergeSha", upper}, {"skip", 1}})).size(), 1u);
  // "g" is no hexadecimal digit. The refusal repeats the argument as given, so an empty one leaves
  // nothing after the colon.
  EXPECT_EQ(h.error("get_merge_commits", args({{"mergeSha", "abcg"}})), "not a commit id: abcg");
  EXPECT_EQ(h.error("get_merge_commits", args({{"mergeSha", ""}})), "not a commit id: ");
  // The first parent, "local change", is a valid commit but no merge. An error is expected from
  // both commands, with its wording left open.
  const std::string plain = git_line(work, {"rev-parse", "HEAD^1"});
  EXPECT_NE(h.error("get_merge_commits", args({{"mergeSha", plain}})), "");

  EXPECT_EQ(h.ok("get_merge_source_branch", args({{"commitSha", merge}})), "feature");
  // The merge message still reads "merge feature" after the deletion, so the null reply shows that
  // the name is not taken from the message.
  git_ok(work, {"branch", "-q", "-D", "feature"});
  EXPECT_EQ(h.ok("get_merge_source_branch", args({{"commitSha", merge}})), nullptr);
  EXPECT_NE(h.error("get_merge_source_branch", args({{"commitSha", plain}})), "");
}

TEST_F(TimelineTest, NoParentBranchGivesNoLanesAndAnEmptyParentLane) {
  add_repo(make_repo(tmp.path() / "solo"));
  // The two commands differ when there is no parent: the lane sets are null, the parent lane is an
  // empty list.
  EXPECT_EQ(h.ok("get_lane_sets", args()), nullptr);
  EXPECT_EQ(h.ok("get_parent_lane", args({{"filter", "x"}})), json::array());
}

TEST_F(TimelinePages, AFeatureBranchHasLanesAgainstItsParent) {
  git_ok(work, {"checkout", "-q", "-b", "topic"});
  write_file(work / "t.txt", "t");
  commit_all(work, "topic work");
  auto service = repos->projects[kGitProject][""].git;
  // The checkout above ran outside the service, so the followed branch is set by hand before the
  // lanes are asked for.
  service->state().set_followed_branch("topic");
  json lanes = h.ok("get_lane_sets", args());
  ASSERT_TRUE(lanes.is_object()) << lanes.dump();
  std::vector<std::string> keys;
  for (auto it = lanes.begin(); it != lanes.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 11u);
  EXPECT_FALSE(lanes["parent_ref"].get<std::string>().empty());
  EXPECT_TRUE(h.ok("get_parent_lane", args({{"skip", 1}})).is_array());
}

TEST_F(TimelineTest, AFreshRepositoryHasAnEmptyTimeline) {
  const fs::path fresh = tmp.path() / "fresh";
  fs::create_directories(fresh);
  // After a bare init, HEAD names a branch without commits, a state in which `git log` fails; the
  // command must still reply with an empty list.
  git_ok(fresh, {"init", "-q"});
  add_repo(fresh);
  EXPECT_EQ(h.ok("get_timeline_commits", args()), json::array());
}

struct Refusal {
  const char* command;
  json extra;
  bool vossel;
  std::string expected;  // the whole text, or its start when it ends with "*"
};

TEST_F(TimelineTest, EachTimelineCommandRefusesWithItsText) {
  repos->add_vossel(kVosselProject);
  const std::string gone = "99999999-2222-4333-8444-555555555555";
  const std::string git_only = "operation not yet supported on Vossel projects";
  const std::string no_seam = "the Vossel back end is not part of this build";
  // Some rows carry two faults and so fix an order. An unknown section on a Vossel project is
  // reported as an invalid argument, not as an unsupported project, and a missing `mergeSha` is
  // likewise named before the project kind.
  const std::vector<Refusal> table = {
      {"get_timeline_commits", {{"projectId", gone}}, false, "project " + gone + " is not open"},
      {"get_timeline_commits", {{"skip", "x"}}, false, "invalid args `skip`*"},
      {"get_timeline_commits", {{"skip", -1}}, false, "invalid args `skip`*"},
      {"get_timeline_commits", {{"repo", 3}}, false, "invalid args `repo`*"},
      {"get_timeline_commits", json::object(), true, no_seam},
      {"get_timeline_snapshot", json::object(), true, git_only},
      {"get_timeline_section", {{"section", "local"}}, true, git_only},
      {"get_timeline_section", {{"section", "middle"}}, true, "invalid args `section`*"},
      {"get_timeline_section", {{"section", 1}}, true, "invalid args `section`*"},
      {"get_merge_commits", json::object(), true, "command get_merge_commits missing required key mergeSha"},
      {"get_lane_sets", json::object(), true, no_seam},
      {"get_merge_source_branch", {{"commitSha", "ab"}}, true, no_seam},
  };
  for (const auto& r : table) {
    json payload = r.extra;
    // A row's own `projectId` wins, which lets the first row name a project that is not open;
    // `vossel` chooses for the others.
    if (!payload.contains("projectId")) payload["projectId"] = r.vossel ? kVosselProject : kGitProject;
    const std::string got = h.error(r.command, payload);
    if (r.expected.ends_with("*"))
      EXPECT_TRUE(got.starts_with(r.expected.substr(0, r.expected.size() - 1))) << r.command << ": " << got;
    else
      EXPECT_EQ(got, r.expected) << r.command;
  }
}

}  // namespace
}  // namespace tw2::commands::timeline::test
