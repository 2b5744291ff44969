/*
 * Builds throwaway repositories with submodules and compares what two kinds of reader report about
 * a checkout. read_submodule_info and read_one_submodule_info count HEAD against a recorded
 * commit, while read_submodule_status_from_files fills the same SubmoduleInfo but leaves the
 * relation Unknown. Each test makes a library repository first, adds it to a superproject, then
 * moves HEAD or changes settings between reads. The log capture is shared state, so it is cleared
 * right before a read whose warnings are checked.
 */
#include "nested_fixture.hpp"
#include "tw2/git/submodule_info.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git::test {
namespace {

TEST(SubmoduleInfoTest, RelationsBranchesAndMissingFolders) {
  const TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  const std::string base = git_text(lib, {"rev-parse", "HEAD"});
  const fs::path super = make_repo(tmp / "super");
  git_ok(super, {"submodule", "add", "-q", lib.string(), "a"});
  git_ok(super, {"submodule", "add", "-q", lib.string(), "b"});
  commit_all(super, "subs");
  // a: two commits ahead on main; b: detached one behind the recorded commit.
  for (int i = 0; i < 2; ++i) {
    write_file(super / "a" / ("n" + std::to_string(i)), "x");
    commit_all(super / "a", "ahead");
  }
  write_file(super / "b" / "n", "x");
  // The commit is made before b goes back to base, so its object stays in b's store and can still
  // be counted against later.
  const std::string b_new = commit_all(super / "b", "new");
  git_ok(super / "b", {"checkout", "-q", "--detach", base});

  // The first boolean of a request ends up in added_or_removed. The status flags are, in order,
  // new commits, modified and untracked.
  const std::vector<SubmoduleInfoRequest> requests{
      {"a", base, false, SubmoduleStatusFlags{true, false, true}},
      {"b", b_new, false, std::nullopt},
      {"b/", base, true, std::nullopt},  // the same key: replaces the record above
      {"missing", base, false, std::nullopt},
      {"a", std::nullopt, false, std::nullopt},
  };
  // The fifth request names "a" again without a recorded commit and would replace the first one's
  // result, so it is kept for a separate read. The four passed here give three keys, because "b/"
  // and "b" share one.
  const auto map = read_submodule_info(new_handles(), super, std::span(requests).first(4));
  ASSERT_EQ(map.size(), 3u);
  const SubmoduleInfo& a = map.at("a");
  EXPECT_EQ(a.relation, SubmoduleRelation::Ahead);
  EXPECT_EQ(a.ahead, 2u);
  EXPECT_EQ(a.branch, "main");
  EXPECT_FALSE(a.detached);
  EXPECT_TRUE(a.new_commits && a.untracked && !a.modified);
  const SubmoduleInfo& b = map.at("b");
  EXPECT_EQ(b.relation, SubmoduleRelation::Same);  // "b/" recorded the base
  EXPECT_TRUE(b.detached);
  EXPECT_TRUE(b.added_or_removed);
  // A folder that does not exist still gets a record: the recorded commit is copied in and all
  // other fields keep their defaults.
  SubmoduleInfo missing;
  missing.recorded = base;
  EXPECT_EQ(map.at("missing"), missing);

  // HEAD of b is base and the recorded commit is its child b_new, so HEAD has nothing of its own
  // and lacks one commit.
  const auto behind = read_one_submodule_info(new_handles(), super, {"b", b_new, false, std::nullopt});
  EXPECT_EQ(behind.relation, SubmoduleRelation::Behind);
  EXPECT_EQ(behind.behind, 1u);
  EXPECT_EQ(read_one_submodule_info(new_handles(), super, requests[4]).relation, SubmoduleRelation::Unknown);
  // Diverged: a commit on each side.
  write_file(super / "b" / "other", "y");
  // HEAD is detached at base, so this commit becomes a sibling of b_new: each side then has one
  // commit the other lacks.
  commit_all(super / "b", "other side");
  const auto diverged = read_one_submodule_info(new_handles(), super, {"b", b_new, false, std::nullopt});
  EXPECT_EQ(diverged.relation, SubmoduleRelation::Diverged);
  EXPECT_EQ(diverged.ahead, 1u);
  EXPECT_EQ(diverged.behind, 1u);
  EXPECT_EQ(submodule_relation_text(SubmoduleRelation::Diverged), "diverged");
}

TEST(SubmoduleInfoTest, FromFilesReadsBranchDetachedSparseAndMissingCheckouts) {
  TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  write_file(lib / "docs" / "a.txt", "a");
  const std::string lib_head = commit_all(lib, "docs");
  const fs::path super = make_repo(tmp / "super");
  git_ok(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", "file://" + lib.string(), "libs/lib"});
  commit_all(super, "add lib");
  const std::string recorded = lib_head;

  SubmoduleInfo row = read_submodule_status_from_files(super, "libs/lib", recorded);
  EXPECT_TRUE(row.initialized);
  EXPECT_EQ(row.recorded, recorded);
  EXPECT_EQ(row.branch, "main");
  EXPECT_FALSE(row.detached);
  // On a branch the HEAD file holds a ref name and no commit id, so head stays empty here and is
  // filled after the detach below.
  EXPECT_FALSE(row.head);
  EXPECT_FALSE(row.sparse);
  EXPECT_EQ(row.relation, SubmoduleRelation::Unknown);

  git_ok(super / "libs" / "lib", {"checkout", "-q", "--detach"});
  git_ok(super / "libs" / "lib", {"sparse-checkout", "set", "--cone", "docs"});
  row = read_submodule_status_from_files(super, "libs/lib", std::nullopt);
  EXPECT_TRUE(row.detached);
  EXPECT_EQ(row.head, lib_head);
  EXPECT_FALSE(row.branch);
  EXPECT_TRUE(row.sparse);
  EXPECT_FALSE(row.recorded);

  // A declared submodule that was never checked out.
  row = read_submodule_status_from_files(super, "libs/absent", recorded);
  EXPECT_FALSE(row.initialized);
  EXPECT_EQ(row.recorded, recorded);

  // An unreadable HEAD leaves the HEAD fields empty and is logged.
  const fs::path module_dir = super / ".git" / "modules" / "libs" / "lib";
  // The submodule's git directory lives under the superproject's .git/modules, so moving HEAD
  // there leaves the checkout folder and its .git file in place. That is why initialized stays
  // true.
  fs::rename(module_dir / "HEAD", module_dir / "HEAD.aside");
  log_capture().clear();
  row = read_submodule_status_from_files(super, "libs/lib", recorded);
  EXPECT_TRUE(row.initialized);
  EXPECT_FALSE(row.head || row.branch || row.detached);
  bool logged = false;
  for (const auto& e : log_capture().snapshot())
    logged = logged || e.field("message") == "submodule info: could not read the HEAD file";
  EXPECT_TRUE(logged);
}

// A linked worktree reads its sparse setting where git keeps it: the
// repository's config enables per-worktree settings, config.worktree holds it.
TEST(SubmoduleInfoTest, FromFilesSparseOfEachCheckoutShape) {
  TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  write_file(lib / "docs" / "a.txt", "a");
  commit_all(lib, "docs");
  const fs::path super = make_repo(tmp / "super");
  git_ok(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", "file://" + lib.string(), "libs/lib"});
  git_ok(lib, {"worktree", "add", "-q", "-b", "topic", (super / "linked").string()});
  const struct {
    const char* path;
    const char* branch;
  } cases[] = {{"libs/lib", "main"}, {"linked", "topic"}};
  // The two checkouts belong to separate repositories, so turning sparse checkout on in the first
  // does not affect the "not sparse" check of the second.
  for (const auto& c : cases) {
    EXPECT_FALSE(read_submodule_status_from_files(super, c.path, std::nullopt).sparse) << c.path;
    git_ok(super / c.path, {"sparse-checkout", "set", "--cone", "docs"});
    const SubmoduleInfo row = read_submodule_status_from_files(super, c.path, std::nullopt);
    EXPECT_TRUE(row.initialized) << c.path;
    EXPECT_EQ(row.branch, c.branch) << c.path;
    EXPECT_TRUE(row.sparse) << c.path;
  }
}

// A failed git run leaves its fields as they were and logs the step's warning.
TEST(SubmoduleInfoTest, UnbornHeadAndUncountableRecordedCommit) {
  const TempDir tmp;
  const fs::path lib = make_repo(tmp / "lib");
  const std::string base = git_text(lib, {"rev-parse", "HEAD"});
  const fs::path super = make_repo(tmp / "super");
  git_ok(super, {"submodule", "add", "-q", lib.string(), "a"});
  commit_all(super, "subs");
  // Matches the path as well as the message, so a warning about another checkout does not count.
  // It reads the log when called, hence after the query.
  auto warned = [&](std::string_view message) {
    for (const auto& e : log_capture().snapshot())
      if (e.field("message") == message && e.field("path") == path_to_text(super / "a")) return true;
    return false;
  };
  struct Case {
    std::vector<std::string> checkout;
    std::string recorded;
    std::string warning;
    bool has_head;
  };
  // The order matters: the first case leaves "a" on a branch without commits, and the second
  // returns it to main. There HEAD is readable, but forty f's name no commit, so the count is the
  // step that fails.
  const Case cases[] = {
      {{"checkout", "-q", "--orphan", "fresh"}, base, "submodule info: could not read HEAD", false},
      {{"checkout", "-q", "main"},
       std::string(40, 'f'),
       "submodule info: could not count commits against the recorded pointer",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    git_ok(super / "a", c.checkout);
    log_capture().clear();
    const SubmoduleInfo info = read_one_submodule_info(new_handles(), super, {"a", c.recorded, false, std::nullopt});
    EXPECT_TRUE(info.initialized);
    EXPECT_EQ(info.head.has_value(), c.has_head);
    EXPECT_FALSE(info.detached);
    EXPECT_EQ(info.relation, SubmoduleRelation::Unknown);
    // Both counters are unsigned, so a zero sum proves that each is zero.
    EXPECT_EQ(info.ahead + info.behind, 0u);
    EXPECT_TRUE(warned(c.warning));
  }
}

}  // namespace
}  // namespace tw2::git::test
