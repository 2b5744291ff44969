/*
 * Checks the tag commands, get_commit_info and get_commit_offset against a working clone and its
 * origin, with git's own answers as the reference. Several cases aim at arguments git could
 * misread: names that begin with a dash, files named like a revision or a range, and a branch that
 * begins with a parenthesis. Failures from git are matched by a part of their text, while refused
 * tag names and commits must give an exact one.
 */
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

TEST_F(VcsCommandTest, TagsAreMadeAndRemovedHereAndOnOrigin) {
  auto head = git_line(clones.mine, {"rev-parse", "HEAD"});
  EXPECT_EQ(h.ok("create_tag", git_args({{"name", "v1"}, {"commitId", head}})), json(nullptr));
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "v1"}), head);
  EXPECT_EQ(git_line(clones.origin, {"rev-parse", "v1"}), head);
  EXPECT_NE(h.error("create_tag", git_args({{"name", "v1"}, {"commitId", head}})).find("already exists"),
            std::string::npos);
  EXPECT_EQ(h.ok("delete_tag", git_args({{"name", "v1"}})), json(nullptr));
  // With --verify, rev-parse fails when the ref does not exist, so the missing value shows that
  // delete_tag removed the tag on origin too.
  EXPECT_FALSE(git_run(clones.origin, {"rev-parse", "--verify", "refs/tags/v1"}).has_value());
  // Git would read --delete and --all as options, so create_tag has to refuse them with its own
  // text.
  const std::pair<json, std::string> refused[] = {
      {{{"name", "--delete"}, {"commitId", head}}, "invalid tag name: --delete"},
      {{{"name", "ok"}, {"commitId", "--all"}}, "invalid commit: --all"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(h.error("create_tag", git_args(args)), text);
  EXPECT_EQ(h.error("delete_tag", git_args({{"name", "-d"}})), "invalid tag name: -d");
  EXPECT_EQ(h.error("delete_tag", {{"projectId", kVosselProject}, {"name", "x"}}), std::string(kGitOnlyText));
}

TEST_F(VcsCommandTest, CommitInformation) {
  auto id = clones.commit(clones.mine, {{"a.txt", "a\n"}}, "Fix lights");
  auto info = h.ok("get_commit_info", git_args({{"rev", "HEAD"}}));
  EXPECT_EQ(info["sha"], id);
  EXPECT_EQ(info["message"], "Fix lights");
  EXPECT_EQ(info["branch"], "main");
  EXPECT_FALSE(info["author"].get<std::string>().empty());
  EXPECT_FALSE(info["date"].get<std::string>().empty());
  // An empty subject and a detached HEAD.
  git_ok(clones.mine, {"checkout", "--detach"});
  git_ok(clones.mine, {"commit", "--allow-empty", "--allow-empty-message", "-m", ""});
  auto empty = git_line(clones.mine, {"rev-parse", "HEAD"});
  auto detached = h.ok("get_commit_info", git_args({{"rev", empty}}));
  EXPECT_EQ(detached["message"], "");
  // No branch contains this commit, so the first seven digits of its id are given as the name.
  EXPECT_EQ(detached["branch"], empty.substr(0, 7)) << "a detached HEAD names no branch";
  EXPECT_NE(h.error("get_commit_info", git_args({{"rev", "nope"}})).find("command failed"), std::string::npos);
  // A subject git cannot re-encode arrives as raw bytes: replaced, not a failure.
  git_ok(clones.mine, {"-c", "i18n.commitEncoding=EUC-JP", "commit", "-q", "--allow-empty", "-m", "x\xff"});
  // The byte ff is not valid UTF-8 and comes back as ef bf bd, the replacement character U+FFFD.
  EXPECT_EQ(h.ok("get_commit_info", git_args({{"rev", "HEAD"}}))["message"], "x\xEF\xBF\xBD");
}

TEST_F(VcsCommandTest, CommitInformationBesideFilesNamedLikeTheRevision) {
  auto first = clones.commit(clones.mine, {{"HEAD", "h"}}, "named HEAD");
  clones.commit(clones.mine, {{first, "id"}}, "named like the first");
  // Both revisions are also file names here, which git refuses as ambiguous unless told which is
  // meant. HEAD must give the second commit and first the one before it.
  const std::pair<std::string, std::string> cases[] = {{"HEAD", "named like the first"}, {first, "named HEAD"}};
  for (const auto& [rev, subject] : cases) {
    auto info = h.ok("get_commit_info", git_args({{"rev", rev}}));
    EXPECT_EQ(info["message"], subject) << rev;
  }
}

// Git's branch listing shows a detached HEAD as an entry in parentheses, so a leading parenthesis
// alone must not rule a name out.
TEST_F(VcsCommandTest, CommitInformationNamesABranchWhoseNameBeginsWithAParenthesis) {
  git_ok(clones.mine, {"checkout", "--detach"});
  auto id = clones.commit(clones.mine, {{"w.txt", "w\n"}}, "wip");
  git_ok(clones.mine, {"branch", "(wip", id});
  // Leaves (wip as the only branch that holds the commit, since main never had it.
  git_ok(clones.mine, {"checkout", "main"});
  EXPECT_EQ(h.ok("get_commit_info", git_args({{"rev", id}}))["branch"], "(wip");
}

TEST_F(VcsCommandTest, CommitOffsetCountsFirstParentCommits) {
  auto base = git_line(clones.mine, {"rev-parse", "HEAD"});
  clones.commit(clones.mine, {{"a.txt", "a\n"}}, "one");
  clones.commit(clones.mine, {{"b.txt", "b\n"}}, "two");
  // The range base..main holds the commits one and two, hence 2; main..main is empty, hence 0.
  EXPECT_EQ(h.ok("get_commit_offset", git_args({{"commitSha", base}, {"branchRef", "main"}})), 2);
  EXPECT_EQ(h.ok("get_commit_offset", git_args({{"commitSha", "main"}, {"branchRef", "main"}})), 0);
  EXPECT_NE(h.error("get_commit_offset", git_args({{"commitSha", "nope"}, {"branchRef", "main"}})).find("command failed"),
            std::string::npos);
}

TEST_F(VcsCommandTest, CommitOffsetBesideAFileNamedLikeTheRange) {
  auto base = git_line(clones.mine, {"rev-parse", "HEAD"});
  // The file carries the exact text of the range, so git could take the argument for a path. One
  // commit lies after base, hence 1.
  clones.commit(clones.mine, {{base + "..main", "x"}}, "named like the range");
  EXPECT_EQ(h.ok("get_commit_offset", git_args({{"commitSha", base}, {"branchRef", "main"}})), 1);
}

// A commit that looks like an option reaches git as the left end of the range,
// and git's refusal is the reply: it is never read as an option (--all would
// give a count).
TEST_F(VcsCommandTest, CommitOffsetOfAnOptionLikeCommitIsGitsFailure) {
  for (const std::string commit : {"-x", "--all"}) {
    const std::string text = h.error("get_commit_offset", git_args({{"commitSha", commit}, {"branchRef", "main"}}));
    EXPECT_EQ(text.rfind("command failed (exit 128): ", 0), 0u) << text;
    EXPECT_NE(text.find(commit + "..main"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tw2::commands::vcs::test
