/*
 * Builds throwaway repositories whose two branches diverge in a known way and compares what
 * merge_preview reports with exact expected counts. The table-driven tests share one path: build
 * commits a base, a feature side and a main side and leaves main checked out, then the preview of
 * "feature" is compared field by field. In the first test a real merge follows as a second witness
 * for the number of conflicts. Other tests cover what is already staged, names that need quoting
 * or are not UTF-8, and branch or range arguments that look like options. Two tests feed literal
 * text to the trial-merge parser, and the last one covers list_changed_paths.
 */
#include "test_support.hpp"
#include "tw2/git/merge_preview.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git::test {
namespace {

// One branch's changes since the base commit. A path in writes may be new or existing, and its
// content replaces the whole file.
struct Side {
  std::vector<std::pair<std::string, std::string>> writes;
  std::vector<std::string> removes;
  std::vector<std::pair<std::string, std::string>> renames;
};

// Both sides start from the same base commit, so a path named in both is a both-sides change. The
// base files hold a name line and eight numbered lines, long enough for edits at opposite ends to
// merge without touching.
fs::path build(const fs::path& dir, const Side& feature, const Side& main_side) {
  const fs::path repo = make_repo(dir);
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
    write_file(repo / name, std::string(name) + "\n1\n2\n3\n4\n5\n6\n7\n8\n");
  commit_all(repo, "base");
  // Renames run first, then removals, then writes, so a write can address a file by its new name.
  // Writes are left unstaged here and are picked up by commit_all.
  auto apply = [&](const Side& side, std::string_view message) {
    for (const auto& [from, to] : side.renames) git_ok(repo, {"mv", from, to});
    for (const auto& path : side.removes) git_ok(repo, {"rm", "-q", path});
    for (const auto& [path, content] : side.writes) write_file(repo / path, content);
    commit_all(repo, message);
  };
  git_ok(repo, {"checkout", "-q", "-b", "feature"});
  apply(feature, "feature");
  // Going back to main before applying its side makes the histories diverge; otherwise main_side
  // would be stacked on top of feature. It also leaves main as the branch the preview merges into.
  git_ok(repo, {"checkout", "-q", "main"});
  apply(main_side, "main");
  return repo;
}

// The expected values are in the order modified, added, deleted, renamed, to_merge,
// potential_conflicts, staged_paths. The first four describe what the feature branch changed; the
// next two split the paths that both sides touched.
TEST(MergePreview, ConflictsMatchARealMerge) {
  struct Case {
    const char* name;
    Side feature, main_side;
    MergePreview want;
  };
  const std::string a = "a.txt\n1\n2\n3\n4\n5\n6\n7\n8\n";
  // In the first case feature modifies a, b and c and adds n, giving 3 and 1. Both sides rewrite a
  // and b, giving 2 conflicts, while c changes its last line on one side and its second on the
  // other, giving 1 to merge. Identical additions or deletions on both sides also count as to
  // merge. The binary contents pass an explicit length because a plain C string would end at the
  // NUL.
  const Case cases[] = {
      {"two conflicts and one clean both-sides change",
       {{{"a.txt", "theirs"}, {"b.txt", "theirs"}, {"c.txt", "c.txt\n1\n2\n3\n4\n5\n6\n7\nfeature\n"}, {"n.txt", "n"}}, {}, {}},
       {{{"a.txt", "ours"}, {"b.txt", "ours"}, {"c.txt", "c.txt\nmain\n2\n3\n4\n5\n6\n7\n8\n"}}, {}, {}},
       {3, 1, 0, 0, 1, 2, {}}},
      {"delete against modify", {{}, {"d.txt"}, {}}, {{{"d.txt", "changed"}}, {}, {}}, {0, 0, 1, 0, 0, 1, {}}},
      {"a rename is counted, and our change of its old path merges into it",
       {{}, {}, {{"a.txt", "moved.txt"}}}, {{{"a.txt", a + "9\n"}}, {}, {}}, {0, 0, 0, 1, 1, 0, {}}},
      {"added on both sides and a binary file changed on both",
       {{{"new.txt", "feature\n"}, {"b.txt", std::string("feature\0bin", 11)}}, {}, {}},
       {{{"new.txt", "main\n"}, {"b.txt", std::string("main\0bin", 8)}}, {}, {}},
       {1, 1, 0, 0, 0, 2, {}}},
      {"deleted on both sides: merged, no conflict", {{}, {"c.txt"}, {}}, {{}, {"c.txt"}, {}}, {0, 0, 1, 0, 1, 0, {}}},
      {"nothing on the branch", {{{"x.txt", "x"}}, {}, {}}, {{{"x.txt", "x"}}, {}, {}}, {0, 1, 0, 0, 1, 0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path repo = build(tmp / "r", c.feature, c.main_side);
    auto preview = merge_preview(new_handles(), repo, "feature");
    ASSERT_TRUE(preview) << preview.error().display();
    EXPECT_EQ(*preview, c.want);
    // The same merge for real.
    git_run(repo, {"merge", "--no-edit", "feature"});
    // A conflicted merge stops with its unmerged paths still in the index, so their number must
    // equal the predicted one. This has to run after the preview, which needs the branches not yet
    // merged.
    const auto unmerged = list_unmerged_paths(new_handles(), repo);
    EXPECT_EQ(unmerged.size(), preview->potential_conflicts);
  }
}

// Names git would quote, or whose edge spaces a line trim would eat, are
// matched across both sides and the trial merge all the same.
TEST(MergePreview, OddNamesChangedOnBothSides) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const std::string lines = "1\n2\n3\n4\n5\n6\n7\n8\n";
  // Feature will put a line above the eight shared ones and main a line below, so these three
  // merge. The fourth file has a single line that both sides replace, so it conflicts: 4 modified,
  // 3 to merge, 1 conflict.
  const std::vector<std::string> clean{"q\"uote.txt", "edge .txt ", "tab\there.txt"};
  const std::string conflicting = "back\\slash.txt";
  for (const auto& name : clean) write_file(repo / name, lines);
  write_file(repo / conflicting, "base\n");
  commit_all(repo, "base");
  git_ok(repo, {"checkout", "-q", "-b", "feature"});
  for (const auto& name : clean) write_file(repo / name, "feature\n" + lines);
  write_file(repo / conflicting, "theirs\n");
  commit_all(repo, "feature");
  git_ok(repo, {"checkout", "-q", "main"});
  for (const auto& name : clean) write_file(repo / name, lines + "main\n");
  write_file(repo / conflicting, "ours\n");
  commit_all(repo, "main");
  auto preview = merge_preview(new_handles(), repo, "feature");
  ASSERT_TRUE(preview) << preview.error().display();
  EXPECT_EQ(*preview, (MergePreview{4, 0, 0, 0, 3, 1, {}}));
  // The parser must undo git's quoting as well: the escaped quote in the listed path comes back as
  // a bare one, and the message after the blank line is not taken for a path.
  EXPECT_EQ(parse_merge_tree_conflicts("tree\n\"q\\\"uote.txt\"\n\nCONFLICT\n"),
            (std::vector<std::string>{"q\"uote.txt"}));
}

TEST(MergePreview, StagedPathsAndMissingBranches) {
  TempDir tmp;
  const fs::path repo = build(tmp / "r", {{{"x.txt", "x"}}, {}, {}}, {{{"y.txt", "y"}}, {}, {}});
  // A staged deletion and a staged edit must both be listed. The untracked file and the unstaged
  // edit of c.txt must not.
  git_ok(repo, {"rm", "-q", "b.txt"});
  write_file(repo / "a.txt", "staged");
  git_ok(repo, {"add", "a.txt"});
  write_file(repo / "untracked.txt", "u");
  write_file(repo / "c.txt", "unstaged");
  // A branch that does not exist cannot be tried: an error, never "no conflicts".
  EXPECT_FALSE(merge_preview(new_handles(), repo, "no-such-branch"));
  // The first two names would be options if git read them as such, and "main" is the current
  // branch. All three give a preview with the staged paths but zero counts.
  for (std::string branch : {std::string("-D"), "--output=" + (tmp / "x").string(), std::string("main")}) {
    auto preview = merge_preview(new_handles(), repo, branch);
    ASSERT_TRUE(preview) << branch;
    EXPECT_EQ(preview->staged_paths, (std::vector<std::string>{"a.txt", "b.txt"})) << branch;
    EXPECT_EQ(preview->modified + preview->added + preview->potential_conflicts + preview->to_merge, 0u) << branch;
  }
  // Had the second name reached git as an option, its output file would exist now.
  EXPECT_FALSE(fs::exists(tmp / "x"));
}

// A staged submodule pointer is staged work whatever the repository's
// settings hide from diffs.
TEST(MergePreview, StagedSubmodulePointerDespiteIgnoreSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> config;
  };
  const Case cases[] = {
      {"diff setting", {"config", "diff.ignoreSubmodules", "all"}},
      {".gitmodules setting", {"config", "-f", ".gitmodules", "submodule.sub.ignore", "all"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path repo = build(tmp / "r", {{{"x.txt", "x"}}, {}, {}}, {{{"y.txt", "y"}}, {}, {}});
    // The path entry ties the name "sub" to the folder "sub", which the ignore setting in
    // .gitmodules needs to take effect.
    git_ok(repo, {"config", "-f", ".gitmodules", "submodule.sub.path", "sub"});
    git_ok(repo, c.config);
    git_ok(repo, {"add", ".gitmodules"});
    const std::string head = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
    // Mode 160000 marks an index entry as a submodule commit. Writing it directly stages a pointer
    // without a submodule checkout, and any commit id serves, so the repository's own HEAD is
    // used.
    git_ok(repo, {"update-index", "--add", "--cacheinfo", "160000," + head + ",sub"});
    auto preview = merge_preview(new_handles(), repo, "feature");
    ASSERT_TRUE(preview) << preview.error().display();
    EXPECT_EQ(preview->staged_paths, (std::vector<std::string>{".gitmodules", "sub"}));
  }
}

// A name that is no UTF-8 is counted, tried and listed like any other: it
// neither hides the branch's changes nor fails the preview.
TEST(MergePreview, NamesThatAreNoUtf8) {
  struct Case {
    const char* name;
    Side feature, main_side;
    std::vector<std::string> stage;
    MergePreview want;
  };
  // The byte E9 announces a longer UTF-8 sequence, but a dot follows it, so the name cannot be
  // decoded.
  const std::string odd = "caf\xe9.txt";
  const Case cases[] = {
      {"added on the branch", {{{odd, "x\n"}, {"n.txt", "n\n"}}, {}, {}}, {{{"m.txt", "m\n"}}, {}, {}}, {},
       {0, 2, 0, 0, 0, 0, {}}},
      {"conflicting on both sides", {{{odd, "theirs\n"}}, {}, {}}, {{{odd, "ours\n"}}, {}, {}}, {},
       {0, 1, 0, 0, 0, 1, {}}},
      {"staged", {{{"n.txt", "n\n"}}, {}, {}}, {{{"m.txt", "m\n"}}, {}, {}}, {odd}, {0, 1, 0, 0, 0, 0, {odd}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path repo = build(tmp / "r", c.feature, c.main_side);
    // Staging happens after build, so the odd name is in neither branch's commits and may show up
    // only in staged_paths, not in the counts.
    for (const auto& path : c.stage) {
      write_file(repo / path, "staged\n");
      git_ok(repo, {"add", "--", path});
    }
    auto preview = merge_preview(new_handles(), repo, "feature");
    // A failed preview is recorded without leaving the test, so the remaining cases still run; the
    // check below keeps the result from being read when there is none.
    EXPECT_TRUE(preview) << preview.error().display();
    if (preview) {
      EXPECT_EQ(*preview, c.want);
    }
  }
}

TEST(MergePreview, TrialMergeOutput) {
  // The first line is the tree, the paths follow up to a blank line, and the rest is messages.
  // With no paths, or no output at all, the list is empty.
  EXPECT_EQ(parse_merge_tree_conflicts("tree\na\nb\n\nAuto-merging a\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(parse_merge_tree_conflicts("tree\n").empty());
  EXPECT_TRUE(parse_merge_tree_conflicts("").empty());
}

// The paths a range changes come as they are: quotes, line feeds, edge
// spaces and bytes that are no UTF-8 included; an option-like range is refused.
TEST(ChangedPaths, NamesAsTheyAreAndNoOptions) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const std::string base = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  // Listed in byte order, from the space (20) up to FF, because the result is compared as a
  // sequence and git reports paths in that order.
  const std::vector<std::string> names{" edge .txt", "line\nfeed.txt", "q\"uote.txt", "\xff\xfe.bin"};
  for (const auto& name : names) write_file(repo / name, "x\n");
  commit_all(repo, "odd names");
  const auto h = new_handles();
  auto changed = list_changed_paths(h, repo, base + "..HEAD");
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(*changed, names);
  EXPECT_FALSE(list_changed_paths(h, repo, "--output=x"));
  EXPECT_FALSE(fs::exists(repo / "x"));
}

}  // namespace
}  // namespace tw2::git::test
