/*
 * Feeds the parser for git's porcelain v2 status with hand-built records and with output of real
 * git runs, and checks the entries and branch facts it returns. The records are NUL-terminated, as
 * -z prints them, so paths arrive unquoted and a rename spreads over two records. The hand-built
 * cases pin damaged and rare records that are hard to provoke, while the real repositories show
 * that git writes what the parser expects. upstream_resolves_per_status then draws its answer from
 * the parsed headers alone.
 */
#include "test_support.hpp"
#include "tw2/git/status.hpp"

namespace tw2::git::test {
namespace {

using K = WorkingCopyFileStatus::Kind;
using namespace std::string_literals;

// Ends every record with a NUL, the last one included. Adding '\0' as a character matters, since a
// "\0" literal would add nothing.
std::string records(std::initializer_list<std::string> rs) {
  std::string out;
  for (const auto& r : rs) out += r + '\0';
  return out;
}

const std::string kZeros(40, '0');
const std::string kOid = "1111111111111111111111111111111111111111";

TEST(ParsePorcelainV2Status, EmptyOutput) {
  const WorkingCopyStatus s = parse_porcelain_v2_status("");
  EXPECT_TRUE(s.entries.empty());
  EXPECT_FALSE(s.head_oid);
  EXPECT_FALSE(s.branch);
  EXPECT_FALSE(s.is_detached);
  EXPECT_FALSE(s.is_unborn);
}

TEST(ParsePorcelainV2Status, Headers) {
  // "(initial)" stands where an object id would be when the branch has no commit yet: it sets
  // is_unborn and must not be stored as an id.
  auto s = parse_porcelain_v2_status(records({"# branch.oid (initial)", "# branch.head main"}));
  EXPECT_TRUE(s.is_unborn);
  EXPECT_FALSE(s.head_oid);
  EXPECT_EQ(s.branch, "main");
  s = parse_porcelain_v2_status(
      records({"# branch.oid " + kOid, "# branch.head (detached)", "# branch.upstream origin/x", "# branch.ab +1 -2"}));
  EXPECT_TRUE(s.is_detached);
  // "(detached)" is a marker and not a branch name, so the branch stays empty while the commit id
  // is still read.
  EXPECT_FALSE(s.branch);
  EXPECT_EQ(s.head_oid, kOid);
}

TEST(ParsePorcelainV2Status, UpstreamRecordsTellWhetherItResolves) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    // Empty means the status output cannot tell, which differs from a definite false.
    std::optional<bool> resolves;
  };
  const std::string oid = "# branch.oid " + kOid;
  // The deciding record is branch.ab. git prints it when it can compare both commits, so an
  // upstream without it is gone. On an unborn branch there is nothing to compare, so its absence
  // proves nothing and the answer stays open; with no upstream named at all the answer is false
  // again.
  const Case cases[] = {
      {"read without --branch", {}, std::nullopt},
      {"no upstream configured", {oid, "# branch.head main"}, false},
      {"upstream present", {oid, "# branch.head main", "# branch.upstream origin/main", "# branch.ab +1 -0"}, true},
      {"upstream gone", {oid, "# branch.head main", "# branch.upstream origin/main"}, false},
      {"detached HEAD", {oid, "# branch.head (detached)"}, false},
      {"unborn branch with an upstream", {"# branch.oid (initial)", "# branch.head x", "# branch.upstream origin/x"},
       std::nullopt},
      {"unborn branch without one", {"# branch.oid (initial)", "# branch.head x"}, false},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const auto& h : c.headers) text += h + '\0';
    // Adds an ordinary entry to each case, so the case without headers is still a status with
    // content rather than an empty text.
    text += "? untracked" + std::string(1, '\0');
    EXPECT_EQ(upstream_resolves_per_status(parse_porcelain_v2_status(text)), c.resolves) << c.name;
  }
  // Counts of zero still prove that the upstream exists; what matters is that the record is there.
  const auto s = parse_porcelain_v2_status(
      records({oid, "# branch.head main", "# branch.upstream origin/main", "# branch.ab +0 -0"}));
  EXPECT_EQ(s.upstream, "origin/main");
  EXPECT_TRUE(s.upstream_present);
}

TEST(ParsePorcelainV2Status, HandWrittenRecords) {
  // Twelve records give nine entries: "before.txt" is used up as the source of the rename, the
  // "seven" record lacks one object id, and the "x" record has an unknown type. Skipping the last
  // two must not disturb the records after them.
  const std::string text = records({
      "1 .M N... 100644 100644 100644 " + kOid + " " + kOid + " dir/with blanks.txt",
      "1 A. N... 000000 100644 100644 " + kZeros + " " + kOid + " new\tline\nname",
      "1 T. N... 120000 100644 100644 " + kOid + " " + kOid + " typechange",
      "2 R. N... 100644 100644 100644 " + kOid + " " + kOid + " R100 after.txt",
      "before.txt",
      "u AA N... 100644 100644 100644 100644 " + kOid + " " + kOid + " " + kOid + " both.txt",
      "1 .M S.M. 160000 160000 160000 " + kOid + " " + kOid + " sub",
      "1 .M N... 100644 100644 100644 " + kOid + " seven",
      "? untracked file",
      "! ignored.log",
      "x unknown",
      "2 .C N... 100644 100644 100644 " + kOid + " " + kOid + " C75 copy.txt",
  });
  const auto s = parse_porcelain_v2_status(text);
  ASSERT_EQ(s.entries.size(), 9u);
  EXPECT_EQ(s.entries[0], (WorkingCopyEntry{{K::Unchanged, ""}, {K::Modified, ""}, "dir/with blanks.txt", kOid, std::nullopt}));
  // The path is whatever follows the fixed number of fields, so blanks, tabs and newlines in it
  // are kept.
  EXPECT_EQ(s.entries[1].path, "new\tline\nname");
  EXPECT_FALSE(s.entries[1].head_object_id);
  EXPECT_EQ(s.entries[2].index_status.kind, K::Unchanged);
  // The entry carries the new name, and the old one sits in the index status, because "R." puts
  // the rename on the index side.
  EXPECT_EQ(s.entries[3], (WorkingCopyEntry{{K::Renamed, "before.txt"}, {K::Unchanged, ""}, "after.txt", kOid, std::nullopt}));
  // An unmerged record marks both sides as conflicted whatever its two letters say, here "AA", and
  // gives no HEAD id.
  EXPECT_EQ(s.entries[4], (WorkingCopyEntry{{K::Conflicted, ""}, {K::Conflicted, ""}, "both.txt", std::nullopt, std::nullopt}));
  // The flags follow the letters' positions after the S: "S.M." has a dot, an M and a dot, which
  // gives false, true, false.
  EXPECT_EQ(s.entries[5].submodule_state, (SubmoduleState{false, true, false}));
  EXPECT_EQ(s.entries[6], (WorkingCopyEntry{{K::Untracked, ""}, {K::Untracked, ""}, "untracked file", std::nullopt, std::nullopt}));
  EXPECT_EQ(s.entries[7].index_status.kind, K::Ignored);
  // The last record is a copy without a following source record.
  EXPECT_EQ(s.entries[8].worktree_status, (WorkingCopyFileStatus{K::Copied, ""}));
}

TEST(ParsePorcelainV2Status, SubmoduleFieldAndCodes) {
  EXPECT_FALSE(parse_submodule_state("N..."));
  // One character short of the four expected, so it is rejected rather than read in part.
  EXPECT_FALSE(parse_submodule_state("S.M"));
  EXPECT_EQ(parse_submodule_state("SCMU"), (SubmoduleState{true, true, true}));
  EXPECT_EQ(file_status_from_code('u').kind, K::Conflicted);
  // A letter the parser does not know counts as unchanged instead of failing the whole status.
  EXPECT_EQ(file_status_from_code('X').kind, K::Unchanged);
}

// Output captured from the machine's git over a working copy with every kind
// of entry.
TEST(ParsePorcelainV2Status, RealGitOutput) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "tracked.txt", "one\n");
  write_file(repo / "gone.txt", "bye\n");
  write_file(repo / "old name.txt", "rename me\n");
  write_file(repo / ".gitignore", "*.log\n");
  commit_all(repo, "base");
  write_file(repo / "tracked.txt", "two\n");
  fs::remove(repo / "gone.txt");
  git_ok(repo, {"mv", "old name.txt", "n\xC3\xA9w name.txt"});
  write_file(repo / "caf\xC3\xA9 \"q\".txt", "untracked\n");
  write_file(repo / "debug.log", "ignored\n");
  // --ignored and --untracked-files=all are needed for debug.log and the untracked file to be
  // listed, and --branch for the headers.
  const std::string out = git_ok(repo, {"-c", "core.quotepath=false", "status", "--porcelain=v2", "-z",
                                        "--untracked-files=all", "--ignored", "--branch"});
  const auto s = parse_porcelain_v2_status(out);
  EXPECT_EQ(s.branch, "main");
  ASSERT_TRUE(s.head_oid);
  EXPECT_EQ(s.head_oid->size(), 40u);
  // Returns a pointer into s.entries, valid as long as s is unchanged, or null when no entry has
  // that path. The ASSERT_NE before each use keeps a missing entry from being dereferenced.
  auto find = [&](std::string_view path) -> const WorkingCopyEntry* {
    for (const auto& e : s.entries)
      if (e.path == path) return &e;
    return nullptr;
  };
  ASSERT_NE(find("tracked.txt"), nullptr);
  EXPECT_EQ(find("tracked.txt")->worktree_status.kind, K::Modified);
  EXPECT_TRUE(find("tracked.txt")->head_object_id);
  ASSERT_NE(find("gone.txt"), nullptr);
  EXPECT_EQ(find("gone.txt")->worktree_status.kind, K::Deleted);
  ASSERT_NE(find("n\xC3\xA9w name.txt"), nullptr);
  EXPECT_EQ(find("n\xC3\xA9w name.txt")->index_status, (WorkingCopyFileStatus{K::Renamed, "old name.txt"}));
  ASSERT_NE(find("caf\xC3\xA9 \"q\".txt"), nullptr);
  EXPECT_EQ(find("caf\xC3\xA9 \"q\".txt")->index_status.kind, K::Untracked);
  ASSERT_NE(find("debug.log"), nullptr);
  EXPECT_EQ(find("debug.log")->worktree_status.kind, K::Ignored);
  // The old name lives on as the source of the rename and must not turn up as an entry of its own.
  EXPECT_EQ(find("old name.txt"), nullptr);

  // Unborn branch, then detached head.
  const fs::path empty = tmp / "empty";
  fs::create_directories(empty);
  // No commit is made here, so "trunk" is a branch name without a commit behind it.
  git_ok(empty, {"init", "-q", "-b", "trunk"});
  auto unborn = parse_porcelain_v2_status(git_ok(empty, {"status", "--porcelain=v2", "-z", "--branch"}));
  EXPECT_TRUE(unborn.is_unborn);
  EXPECT_EQ(unborn.branch, "trunk");
  git_ok(repo, {"stash", "-u", "-q"});
  git_ok(repo, {"checkout", "-q", "--detach", "HEAD"});
  auto detached = parse_porcelain_v2_status(git_ok(repo, {"status", "--porcelain=v2", "-z", "--branch"}));
  EXPECT_TRUE(detached.is_detached);
  EXPECT_FALSE(detached.branch);
  EXPECT_TRUE(detached.head_oid);
}

TEST(ParsePorcelainV2Status, RealConflictsOfEachKind) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "both_modified.txt", "base\n");
  write_file(repo / "deleted_by_them.txt", "base\n");
  write_file(repo / "deleted_by_us.txt", "base\n");
  commit_all(repo, "base");
  git_ok(repo, {"checkout", "-q", "-b", "other"});
  write_file(repo / "both_modified.txt", "theirs\n");
  fs::remove(repo / "deleted_by_them.txt");
  write_file(repo / "deleted_by_us.txt", "theirs\n");
  write_file(repo / "both_added.txt", "theirs\n");
  commit_all(repo, "other");
  // Going back to main restores the three base files and removes both_added.txt, so the edits
  // below start from the common commit and collide with those on "other".
  git_ok(repo, {"checkout", "-q", "main"});
  write_file(repo / "both_modified.txt", "ours\n");
  write_file(repo / "deleted_by_them.txt", "ours\n");
  fs::remove(repo / "deleted_by_us.txt");
  write_file(repo / "both_added.txt", "ours\n");
  commit_all(repo, "ours");
  // The merge has to stop with conflicts; if it succeeded, the status would hold no unmerged
  // records to read.
  EXPECT_FALSE(git_run(repo, {"merge", "other"}));
  const auto s = parse_porcelain_v2_status(git_ok(repo, {"status", "--porcelain=v2", "-z", "--branch"}));
  std::vector<std::string> conflicted;
  for (const auto& e : s.entries)
    if (e.index_status.kind == K::Conflicted && e.worktree_status.kind == K::Conflicted) conflicted.push_back(e.path);
  // Sorting makes the comparison independent of the order in which git lists the conflicts.
  std::sort(conflicted.begin(), conflicted.end());
  EXPECT_EQ(conflicted, (std::vector<std::string>{"both_added.txt", "both_modified.txt", "deleted_by_them.txt",
                                                  "deleted_by_us.txt"}));
}

}  // namespace
}  // namespace tw2::git::test
