/*
 * Checks how a git folder is worked out from .git and commondir files, and how small helpers treat
 * paths, refs, config text and list files, largely through tables of input and expected result.
 * The two resolve functions answer with a path even for odd content, while git_dir_from_files
 * answers with nothing when the question is better put to git. Each test builds its own temporary
 * folders. One of them also sets environment variables for the whole process and has to clear them
 * again.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "test_support.hpp"
#include "vossel/testing/memory_cap.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/path_helpers.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/working_copy_status.hpp"

namespace tw2::git::test {
namespace {

TEST(ResolveGitDir, FolderFileAndFallbacks) {
  TempDir tmp;
  const fs::path wt = tmp / "wt";
  fs::create_directories(wt);
  EXPECT_EQ(resolve_git_dir(wt), wt / ".git");  // nothing there
  fs::create_directories(wt / ".git");
  EXPECT_EQ(resolve_git_dir(wt), wt / ".git");
  // The name must be free before the cases below can write a file there; remove() takes the folder
  // because it is empty.
  fs::remove(wt / ".git");
  struct Case {
    std::string content;
    fs::path expected;
  };
  // Relative targets are joined to the working tree as they stand, so ".." stays in the result.
  // Only the first line counts, and blanks and a carriage return around the target are cut: "   x
  // \r" gives x. An empty target gives the tree itself with a trailing slash, not the .git
  // fallback. The explicit lengths 23 and 11 carry the text past its NUL.
  const Case cases[] = {
      {"gitdir: /repos/main/.git/worktrees/feature\n", "/repos/main/.git/worktrees/feature"},
      {"gitdir: ../.git/modules/lib\n", wt / "../.git/modules/lib"},
      {"gitdir:   x  \r\nmore", wt / "x"},
      {"something else\n", wt / ".git"},
      {"", wt / ".git"},
      {"gitdir: \n", wt / ""},
      {std::string("gitdir: \xFF\n"), wt / ".git"},
      {std::string("gitdir: /repos/main\0/x\n", 23), wt / ".git"},
      {std::string("gitdir: x\0\n", 11), wt / ".git"},
  };
  for (const auto& tc : cases) {
    write_file(wt / ".git", tc.content);
    EXPECT_EQ(resolve_git_dir(wt), tc.expected) << ::testing::PrintToString(tc.content);
  }
}


// A ".git" file far larger than the memory it may use: sparse, it costs no
// space, and its zero bytes are valid UTF-8. Each lookup runs in a child whose
// address space allows 512 MiB more than it holds, so reading the file whole
// fails there; the child reports whether the answer was the expected one.
TEST(ResolveGitDir, AHugeGitFileIsReadWithinBoundedMemory) {
  TempDir tmp;
  const fs::path wt = tmp / "wt";
  fs::create_directories(wt);
  struct Case {
    std::string head;
    std::string tail;  // the file's last bytes, after the zeros
    fs::path expected;
  };
  // The tail decides whether the file is valid UTF-8 to its last byte: E2 82 AC is a complete
  // character, a lone E2 is a cut one and makes the answer fall back. The lookup must therefore
  // check the whole file without holding it in memory.
  const Case cases[] = {
      {"gitdir: /repos/main/.git/worktrees/feature\n", "", "/repos/main/.git/worktrees/feature"},
      {"gitdir: ../.git/modules/lib\n", "\xE2\x82\xAC", wt / "../.git/modules/lib"},
      {"gitdir: /repos/main\n", "\xE2", wt / ".git"},          // not UTF-8 at its very end
      {"something else\n", "", wt / ".git"},
      {"gitdir: /repos/main", "", wt / ".git"},                // the line runs into the zeros
  };
  // 1 GiB, twice the 512 MiB of extra memory the child may use.
  constexpr std::uint64_t kSize = 1ull << 30;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.head);
    write_file(wt / ".git", tc.head);
    // Leaves room for the tail, so that the file is exactly kSize long once it is appended.
    fs::resize_file(wt / ".git", kSize - tc.tail.size());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the child reads the file.
    std::ofstream(wt / ".git", std::ios::binary | std::ios::app) << tc.tail;
    EXPECT_TRUE(
        vossel::testing::holds_within_extra_memory(512ull << 20, [&] { return resolve_git_dir(wt) == tc.expected; }));
  }
}

// A NUL cuts the path short at every system call, so a file joined to the
// result would land on the folder named before the NUL.
TEST(ResolveGitDir, NulInTargetNamesNoOtherFile) {
  TempDir tmp;
  const fs::path wt = tmp / "wt";
  const fs::path victim = tmp / "victim";
  fs::create_directories(wt);
  write_file(victim, "kept");
  write_file(wt / ".git", "gitdir: " + victim.string() + std::string("\0\n", 2));
  std::error_code ec;
  // Had the NUL been kept, the joined path would be cut to the victim, which exists, and the check
  // would see true. The error code overload keeps a failed lookup from throwing.
  EXPECT_FALSE(fs::exists(resolve_git_dir(wt) / "index.lock", ec));

  const fs::path gd = tmp / "gd";
  fs::create_directories(gd);
  write_file(gd / "commondir", victim.string() + std::string("\0\n", 2));
  // The fallback here is the given folder itself, as when there is no commondir file.
  EXPECT_EQ(resolve_common_git_dir(gd), gd);
  EXPECT_FALSE(fs::exists(resolve_common_git_dir(gd) / "packed-refs", ec));
}

// What the files tell agrees with git where they tell anything; the rest is
// left to git.
TEST(GitDirFromFiles, AgreesWithGitOrDefersToIt) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  // Gives the loop below a second kind of folder: the main tree has a .git folder, the linked tree
  // a .git file.
  git_ok(repo, {"worktree", "add", "-q", (tmp / "wt").string()});
  fs::create_directories(repo / "inside");
  auto from_git = [&](const fs::path& dir) {
    std::string out = git_ok(dir, {"rev-parse", "--absolute-git-dir"});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Both sides are made canonical, since the temporary folder may be reached through a symbolic
    // link that git resolves.
    return fs::canonical(out);
  };
  for (const fs::path& dir : {repo, tmp / "wt"}) {
    const auto direct = git_dir_from_files(dir);
    ASSERT_TRUE(direct) << dir;
    EXPECT_EQ(fs::canonical(*direct), from_git(dir)) << dir;
  }

  const fs::path sub = tmp / "sub";
  // An empty folder is enough to count as a target here; nothing in it is looked at.
  fs::create_directories(tmp / "modules" / "lib");
  const struct {
    const char* dot_git;  // the ".git" file's text; nullptr for none
    // Stricter than resolve_git_dir, which still gives a path for an empty target or for text that
    // is no pointer.
    bool told;
  } cases[] = {
      {nullptr, false},  // a folder that holds no ".git" of its own
      {"gitdir: ../modules/lib\n", true},
      {"gitdir: ../modules/missing\n", false},
      {"gitdir: \n", false},
      {"not a git file\n", false},
  };
  for (const auto& c : cases) {
    // Clears the .git file of the case before, so that no case depends on the order of the table.
    fs::remove_all(sub);
    fs::create_directories(sub);
    if (c.dot_git) write_file(sub / ".git", c.dot_git);
    const auto direct = git_dir_from_files(sub);
    EXPECT_EQ(direct.has_value(), c.told) << (c.dot_git ? c.dot_git : "none");
    if (c.told && direct) {
      EXPECT_EQ(fs::canonical(*direct), fs::canonical(tmp / "modules" / "lib"));
    }
  }
  // The folder is inside a repository but has no .git of its own; searching the parents is git's
  // work.
  EXPECT_FALSE(git_dir_from_files(repo / "inside"));
  fs::create_directory_symlink(repo / ".git", tmp / "linked.git");
  fs::create_directories(tmp / "linked");
  fs::create_symlink(tmp / "linked.git", tmp / "linked" / ".git");
  EXPECT_FALSE(git_dir_from_files(tmp / "linked")) << "a link is left to git";

  // These variables change which repository git uses, so the files alone can no longer tell.
  // EXPECT does not leave the loop on failure, so each variable is unset again.
  for (const char* var : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"}) {
    ::setenv(var, (repo / ".git").c_str(), 1);
    EXPECT_FALSE(git_dir_from_files(repo)) << var;
    ::unsetenv(var);
  }
  // With the variables gone the same folder is answered, which shows that they caused the
  // refusals.
  EXPECT_TRUE(git_dir_from_files(repo));
}

TEST(ResolveCommonGitDir, CommondirFile) {
  TempDir tmp;
  const fs::path gd = tmp / "gd";
  fs::create_directories(gd);
  EXPECT_EQ(resolve_common_git_dir(gd), gd);
  write_file(gd / "commondir", "../..\n");
  // The relative text is joined but not normalised; an absolute one, as below, replaces the
  // folder.
  EXPECT_EQ(resolve_common_git_dir(gd), gd / "../..");
  write_file(gd / "commondir", "/abs/common\n");
  EXPECT_EQ(resolve_common_git_dir(gd), "/abs/common");
  write_file(gd / "commondir", "  \n");
  EXPECT_EQ(resolve_common_git_dir(gd), gd);
}

TEST(PathHelpers, SplitThreeFields) {
  EXPECT_FALSE(split_three_fields("aaaa bbbb"));
  // Runs of separators count as one, and anything after the third field is dropped, here "d".
  EXPECT_EQ(split_three_fields(" a\tb  c d "), (std::array<std::string, 3>{"a", "b", "c"}));
  EXPECT_EQ(split_three_fields("a\fb\r\nc"), (std::array<std::string, 3>{"a", "b", "c"}));
  EXPECT_FALSE(split_three_fields("a\vb c")) << "vertical tab separates nothing";
}

TEST(PathHelpers, RemoteRefLines) {
  using R = std::optional<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(parse_remote_ref_line("refs/remotes/origin/main 1700000000"), R({"origin/main", 1700000000}));
  EXPECT_EQ(parse_remote_ref_line("refs/remotes/origin/HEAD 5"), R());
  EXPECT_EQ(parse_remote_ref_line("refs/remotes/origin/main -5"), R());
  // A plus sign is accepted where a minus sign is not.
  EXPECT_EQ(parse_remote_ref_line("refs/remotes/origin/main +5"), R({"origin/main", 5}));
  EXPECT_EQ(parse_remote_ref_line("refs/heads/main 5"), R());
  EXPECT_EQ(parse_remote_ref_line("refs/remotes/origin/main"), R());
  // The number is above 18446744073709551615, the largest 64-bit value, and the line is rejected
  // instead of the time being clamped.
  EXPECT_EQ(parse_remote_ref_line("refs/remotes/origin/main 99999999999999999999"), R());
  EXPECT_EQ(parse_remote_ref_line("refs/remotes/origin/main\f7\r"), R({"origin/main", 7}));
  // Nothing after the prefix still gives a result, with an empty name.
  EXPECT_EQ(parse_remote_ref_line("refs/remotes/ 5"), R({"", 5}));
  // A vertical tab separates nothing, so the line has no second field.
  EXPECT_EQ(parse_remote_ref_line("refs/remotes/origin/main\v7"), R());
}

TEST(PathHelpers, NextTrimmedPath) {
  const std::vector<std::string> entries{"/", "//a/b/", "c"};
  std::size_t pos = 0;
  // The first call passes over "/", which is empty once trimmed, and leaves pos behind "//a/b/".
  // Slashes inside an entry stay.
  EXPECT_EQ(next_trimmed_path(entries, pos), "a/b");
  EXPECT_EQ(next_trimmed_path(entries, pos), "c");
  EXPECT_EQ(next_trimmed_path(entries, pos), std::nullopt);
}

TEST(PathHelpers, PrefixAndPlainPaths) {
  EXPECT_EQ(prefix_paths_with_base("C:\\work\\repo", {"sub\\mod"}), (std::vector<std::string>{"C:/work/repo/sub/mod"}));
  // A "." is accepted between names but not at the start, and doubled or trailing slashes do no
  // harm. ".." is refused even where the path would stay inside.
  const std::pair<const char*, bool> cases[] = {{"a/b", true},  {"a/./b", true}, {"./a", false}, {"a/../b", false},
                                                {"/a", false},  {"", false},     {"a//b/", true}, {".", false}};
  for (const auto& [p, expected] : cases) EXPECT_EQ(is_plain_relative_path(p), expected) << p;
}

TEST(PathHelpers, RemoveListedLines) {
  using V = std::vector<std::string_view>;
  // Lines are compared whole after a trailing carriage return is cut, so "\r\n" is one empty line
  // and removes the empty entry. "a\n\nb" holds the lines "a", "" and "b", which removes both
  // entries.
  const struct {
    V entries;
    std::string_view text;
    V kept;
  } cases[] = {
      {{"a", "b", "c"}, "b\r\nc\r\n", {"a"}},
      {{"a"}, "", {"a"}},
      {{""}, "a\n", {""}},  // a final line feed starts no empty line
      {{""}, "", {""}},
      {{"", "a"}, "a\n\nb", {}},
      {{"", "b"}, "\r\n", {"b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_listed_lines(c.entries, c.text), c.kept) << ::testing::PrintToString(c.text);
}

TEST(ProviderHelpers, SmallRules) {
  EXPECT_TRUE(is_hex_object_id("abcDEF1"));
  EXPECT_FALSE(is_hex_object_id("abc"));
  EXPECT_FALSE(is_hex_object_id("main123"));
  EXPECT_FALSE(is_hex_object_id(""));
  EXPECT_EQ(format_literal_pathspec_line("a[1]*.txt"), ":(literal)a[1]*.txt");
  EXPECT_EQ(format_literal_pathspec_line("libs\\core\\x"), ":(literal)libs/core/x");
  // Backslashes stay here, while format_literal_pathspec_line above turns them into slashes.
  EXPECT_EQ(literal_pathspec("libs\\core\\x[1]"), ":(literal)libs\\core\\x[1]");
  EXPECT_EQ(format_literal_pathspec_line(std::string("odd\xFF")), std::string(":(literal)odd\xFF"));
  // A revert moves the content towards the parent of the reverted commit, so that parent is the
  // other side.
  EXPECT_EQ(in_progress_side_revs(in_progress_ops::Revert{}), (ConflictSideRevs{"HEAD", "REVERT_HEAD~1"}));
  EXPECT_EQ(in_progress_side_revs(in_progress_ops::Stale{}), std::nullopt);
  // Section and key names match in any case, and quotes around a value are removed. The remote of
  // branch "x" must not replace the one of "main".
  auto [remote, merge] = read_branch_upstream(
      "[core]\n\tbare = false\n[Branch \"main\"]\n\tRemote = \"upstream\"\n\tmerge = refs/heads/main\n[branch \"x\"]\n"
      "\tremote = other\n",
      "main");
  EXPECT_EQ(remote, "upstream");
  EXPECT_EQ(merge, "refs/heads/main");
  EXPECT_EQ(read_branch_upstream("[branch \"main\"]\n", "main").first, std::nullopt);
  // The branch name must stand in quotes; without them the section is not taken for this branch.
  EXPECT_EQ(read_branch_upstream("[branch main]\n\tremote = o\n", "main").first, std::nullopt);
}

TEST(ProviderHelpers, ModuleGitDirStaysInsideModules) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  fs::create_directories(repo / ".git" / "modules" / "lib");
  fs::create_directories(tmp / "outside");
  // The link lies inside modules but leads out of it, so checking the name alone would not be
  // enough.
  fs::create_directory_symlink(tmp / "outside", repo / ".git" / "modules" / "escape");
  EXPECT_EQ(submodule_modules_dir(repo, "lib"), fs::canonical(repo / ".git" / "modules" / "lib"));
  // Refused although it would end at the existing lib folder.
  EXPECT_EQ(submodule_modules_dir(repo, "../modules/lib"), std::nullopt);
  EXPECT_EQ(submodule_modules_dir(repo, "escape"), std::nullopt);
  EXPECT_EQ(submodule_modules_dir(repo, "missing"), std::nullopt);
  // This would name the modules folder itself, not a module in it.
  EXPECT_EQ(submodule_modules_dir(repo, "."), std::nullopt);
  EXPECT_EQ(ignored_set_aside_dir(repo), repo / ".git" / "tw-ignored-set-aside");
}

TEST(ProviderHelpers, PathListFileAndBranches) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const fs::path paths[] = {"a.txt", "dir/b c.txt"};
  auto file = write_path_list_file(repo, paths, "list.tmp");
  auto second = write_path_list_file(repo, paths, "list.tmp");
  ASSERT_TRUE(file && second);
  EXPECT_NE(*file, *second) << "each run gets its own file";
  EXPECT_EQ(file->parent_path(), repo / ".git");
  EXPECT_TRUE(file->filename().string().starts_with("list-"));
  EXPECT_EQ(file->extension(), ".tmp");
  // 5 + 1 + 11 + 1 = 18 bytes: each path is followed by a NUL, the last one too, and the space is
  // not escaped.
  EXPECT_EQ(read_file(*file), std::string("a.txt\0dir/b c.txt\0", 18));
  { const PathListFile owned(*second); }
  // The PathListFile owned the file for the length of its block and deleted it on leaving.
  EXPECT_FALSE(fs::exists(*second));
  auto h = new_handles();
  git_ok(repo, {"branch", "feature"});
  const std::string head = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  const std::string found = branch_name_for_rev(h, repo, head, vcs::CancellationToken());
  // Both branches point at the same commit, so either name is right.
  EXPECT_TRUE(found == "feature" || found == "main") << found;
  // No branch is found for this id, so its first seven characters are the answer.
  EXPECT_EQ(branch_name_for_rev(h, repo, "0123456789abcdef", vcs::CancellationToken()), "0123456");
  EXPECT_FALSE(has_unmerged_paths(h, repo));
  // A staged rename's old path is a record of its own; one that begins "u " is no conflict.
  write_file(repo / "u x.txt", "content that is long enough to be found as a rename\n");
  commit_all(repo, "odd name");
  // The content is unchanged by the move, so git can report a rename instead of a deletion and an
  // addition.
  git_ok(repo, {"mv", "u x.txt", "y.txt"});
  EXPECT_FALSE(has_unmerged_paths(h, repo));
}

}  // namespace
}  // namespace tw2::git::test
