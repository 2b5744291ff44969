// The working-copy status command on a real repository, and the prefixing of
// a nested repository's paths.
#include <gtest/gtest.h>

#include "nested_fixture.hpp"
#include "tw2/commands/merge/working_copy_status.hpp"
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

using Kind = git::WorkingCopyFileStatus::Kind;

class WorkingCopyStatusCommand : public VcsCommandTest {
 protected:
  // Installing the command in the fixture's dispatcher lets the tests call it by name with JSON
  // arguments, so argument reading and the reply's shape are covered too.
  WorkingCopyStatusCommand() { merge::install_working_copy_status_command(h.dispatcher(), env); }
};

TEST_F(WorkingCopyStatusCommand, CleanThenRenamedAndUntracked) {
  auto clean = h.ok("working_copy_status", git_args({{"repo", ""}}));
  // In a clean repository the entries and the conflict metadata are empty containers, while the
  // side revisions are null.
  EXPECT_EQ(clean["entries"], json::array());
  EXPECT_EQ(clean["in_progress"], json({{"type", "None"}}));
  EXPECT_TRUE(clean["conflict_side_revs"].is_null());
  EXPECT_EQ(clean["conflict_metadata"], json::object());
  EXPECT_EQ(clean["branch"], "main");
  // Only the presence of these keys is checked; their values are left open.
  for (const char* key : {"is_detached", "is_unborn", "head_commit", "is_merging", "is_rebasing", "needs_sync"})
    EXPECT_TRUE(clean.contains(key)) << key;

  // `git mv` stages the rename, so it is expected under index_status. new.txt is written but not
  // added, so it is expected under worktree_status.
  git_ok(clones.mine, {"mv", "README.md", "READ.md"});
  write_file(clones.mine / "new.txt", "n\n");
  auto changed = h.ok("working_copy_status", git_args());
  // Entries are found by path, so their order does not matter. The flags are needed because the
  // checks inside the loop would pass unnoticed if neither entry turned up.
  bool renamed = false, untracked = false;
  for (const auto& e : changed["entries"]) {
    if (e["path"] == "READ.md") {
      renamed = true;
      EXPECT_EQ(e["index_status"], json({{"Renamed", {{"from", "README.md"}}}}));
      EXPECT_TRUE(e["submodule_state"].is_null());
    }
    if (e["path"] == "new.txt") {
      untracked = true;
      EXPECT_EQ(e["worktree_status"], "Untracked");
    }
  }
  EXPECT_TRUE(renamed && untracked) << changed.dump();
}

TEST_F(WorkingCopyStatusCommand, AConflictedMergeIsInProgress) {
  // Both clones start from the same a.txt and then change its one line differently, which makes
  // the merge below stop with a conflict.
  clones.commit(clones.mine, {{"a.txt", "base\n"}}, "base");
  git_ok(clones.mine, {"push", "-q", "origin", "main"});
  git_ok(clones.theirs, {"pull", "-q"});
  clones.incoming({{"a.txt", "theirs\n"}}, "theirs");
  clones.commit(clones.mine, {{"a.txt", "mine\n"}}, "mine");
  EXPECT_FALSE(git_run(clones.mine, {"merge", "-q", "origin/main"}));
  auto s = h.ok("working_copy_status", git_args());
  EXPECT_EQ(s["in_progress"]["type"], "Merge");
  EXPECT_EQ(s["in_progress"]["conflict_paths"], json({"a.txt"}));
  EXPECT_TRUE(s["is_merging"].get<bool>());
}

// The first three refusals are matched by a fragment of the message, the last by its whole text.
TEST_F(WorkingCopyStatusCommand, Refusals) {
  EXPECT_NE(h.error("working_copy_status", json::object()).find("missing required key projectId"), std::string::npos);
  // A number where a string belongs is an error that names the key; it is not treated as a missing
  // id.
  EXPECT_NE(h.error("working_copy_status", git_args({{"repo", 3}})).find("repo"), std::string::npos);
  EXPECT_NE(h.error("working_copy_status", {{"projectId", kClosedProject}}).find("is not open"), std::string::npos);
  EXPECT_EQ(h.error("working_copy_status", {{"projectId", kVosselProject}}), vossel_unavailable_text);
}

// Opens one more project, under its own id, whose work tree contains further repositories. The
// command is already installed by the base class constructor.
class NestedWorkingCopyStatus : public WorkingCopyStatusCommand {
 protected:
  static constexpr const char* kNestedProjectId = "33333333-3333-4444-8555-666666666666";
  // `nested` is built in the initializer list, so its work path exists by the time the body opens
  // the project.
  NestedWorkingCopyStatus() : nested(git::test::make_nested_project(clones.tmp.path() / "nested")) {
    open(kNestedProjectId, ProjectKind::Git, nested.work);
  }
  git::test::NestedProject nested;
};

TEST_F(NestedWorkingCopyStatus, PathsArePrefixedWithTheResolvedRepositoryId) {
  // The rename is made inside the inner repository, where the file is plain mid.txt; the libs/mid/
  // in the expected paths can only come from the prefixing.
  git_ok(nested.mid(), {"mv", "mid.txt", "moved.txt"});
  // A backslash in the id counts as "/".
  for (const char* repo : {"libs/mid", "libs\\mid"}) {
    // Names the spelling of the id in a failure message, as both runs share the same checks.
    SCOPED_TRACE(repo);
    auto s = h.ok("working_copy_status", {{"projectId", kNestedProjectId}, {"repo", repo}});
    ASSERT_EQ(s["entries"].size(), 1u) << s.dump();
    // Both spellings must give the same forward-slash prefix, so it cannot be the argument as
    // written.
    EXPECT_EQ(s["entries"][0]["path"], "libs/mid/moved.txt");
    EXPECT_EQ(s["entries"][0]["index_status"], json({{"Renamed", {{"from", "libs/mid/mid.txt"}}}}));
  }
}

TEST(WorkingCopyStatusPrefix, NestedPathsBecomeProjectRelative) {
  git_service::ProjectWorkingCopyStatus s;
  git::WorkingCopyEntry e;
  e.path = "a.txt";
  e.index_status = {Kind::Renamed, "b.txt"};
  e.worktree_status = {Kind::Modified, ""};
  s.entries.push_back(e);
  // The second conflict path is empty on purpose: it stands for the repository's own root and
  // tests how the prefix is joined to nothing.
  s.in_progress = git::in_progress_ops::Rebase{"f", "main", "s", 1, 2, {"x.png", ""}};
  s.conflict_metadata["x.png"] = {};
  s.conflict_side_revs = git::ConflictSideRevs{"o", "t"};
  // An empty prefix must leave the whole status as it was.
  auto same = merge::prefix_status_paths(s, "");
  EXPECT_EQ(same, s);
  auto p = merge::prefix_status_paths(s, "libs/ui");
  EXPECT_EQ(p.entries[0].path, "libs/ui/a.txt");
  EXPECT_EQ(p.entries[0].index_status.from, "libs/ui/b.txt");
  // An entry that is not a rename has an empty `from`, which must stay empty and not turn into
  // "libs/ui".
  EXPECT_EQ(p.entries[0].worktree_status, (git::WorkingCopyFileStatus{Kind::Modified, ""}));
  // "x.png" becomes "libs/ui/x.png", and the empty path becomes "libs/ui" without a trailing
  // slash.
  EXPECT_EQ(std::get<git::in_progress_ops::Rebase>(p.in_progress).conflict_paths,
            (std::vector<std::string>{"libs/ui/x.png", "libs/ui"}));
  EXPECT_TRUE(p.conflict_metadata.contains("libs/ui/x.png"));
  // Side revisions are not paths, so the prefix must not touch them.
  EXPECT_EQ(p.conflict_side_revs, s.conflict_side_revs);
}

TEST(WorkingCopyStatusReply, PathsThatAreNotUtf8GoOutWithAReplacementCharacter) {
  git_service::ProjectWorkingCopyStatus s;
  git::WorkingCopyEntry e;
  // The bytes 0xff and 0xfe never occur in valid UTF-8. One is put into each place that carries a
  // path: the entry, its rename source, the conflict list and a metadata key.
  e.path = "bad\xff.txt";
  e.index_status = {Kind::Renamed, "old\xfe.txt"};
  e.worktree_status = {Kind::Untracked, ""};
  s.entries.push_back(e);
  s.in_progress = git::in_progress_ops::Merge{"f", "main", {"bad\xff.txt"}};
  s.conflict_metadata["bad\xff.txt"] = {};
  auto reply = merge::working_copy_status_reply(s);
  std::string text;
  // A plain dump() throws on a string that is not UTF-8, so the replacement has to be made while
  // the reply is built, before it is dumped.
  ASSERT_NO_THROW(text = reply.dump());
  EXPECT_EQ(reply["entries"][0]["path"], "bad\uFFFD.txt") << text;
  EXPECT_EQ(reply["entries"][0]["index_status"], json({{"Renamed", {{"from", "old\uFFFD.txt"}}}}));
  EXPECT_EQ(reply["in_progress"]["conflict_paths"], json({"bad\uFFFD.txt"}));
  EXPECT_TRUE(reply["conflict_metadata"].contains("bad\uFFFD.txt"));
}

}  // namespace
}  // namespace tw2::commands::vcs::test
