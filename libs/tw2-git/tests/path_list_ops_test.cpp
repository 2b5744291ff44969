/*
 * Runs stage, unstage, checkout and commit on real temporary repositories, then asks git itself
 * what the index, the files and the history hold. The parameterised test goes through the
 * operations in a fixed order, since later steps start from the index and working tree that
 * earlier ones left. Path counts are picked so that the same rules are tried with paths as
 * arguments and through a list file, and .git is searched for leftovers afterwards. Further tests
 * cover commit messages under a person's settings, shortened commit ids and repositories nested in
 * untracked folders.
 */
#include <algorithm>
#include <future>

#include "test_support.hpp"
#include "tw2/git/stage.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git::test {
namespace {

// Expects git output made with -z, where a name holding a line feed stays whole and is not quoted.
// The text "a\0b\0" splits into "a", "b" and an empty last piece, which is dropped. Sorting lets
// the result be compared with names() whatever order git listed the paths in.
std::vector<std::string> nul_separated_list(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> out;
  const std::string text = git_ok(repo, std::move(args));
  for (auto piece : split(text, '\0'))
    if (!piece.empty()) out.emplace_back(piece);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> staged_names(const fs::path& repo) {
  return nul_separated_list(repo, {"diff", "--cached", "--name-only", "-z"});
}

// Looks at direct entries of .git only, and needs .git to be a folder: in a linked worktree it is
// a file, and the iterator would throw.
bool list_files_left(const fs::path& repo) {
  for (const auto& e : fs::directory_iterator(repo / ".git"))
    if (e.path().filename().string().starts_with("tw2_")) return true;
  return false;
}

// Names that mean something else to git or a shell select only themselves.
const std::vector<std::string> kHostileNames = {"*", ":(glob)*", "-rf", "line\nbreak", "a,b", "caf\xC3\xA9", "[ab]", "?"};

// The parameter is the number of paths handed to each operation.
class PathListOpsTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    repo_ = make_repo(tmp_ / "r");
    for (const auto& name : kHostileNames) write_file(repo_ / name, "base " + name);
    // Bait for patterns: read as a glob, "[ab]" matches both files and "?" matches any
    // one-character name. Neither is ever part of paths().
    write_file(repo_ / "a", "innocent");
    write_file(repo_ / "b", "innocent");
    // There are 8 hostile names, so this writes filler8 to filler24, and paths(25) finds each of
    // its files present.
    for (std::size_t i = kHostileNames.size(); i < 25; ++i) write_file(repo_ / ("filler" + std::to_string(i)), "f");
    commit_all(repo_, "base");
  }
  // The hostile names plus fillers up to `count` paths (to cross the list-file threshold).
  std::vector<fs::path> paths(std::size_t count) {
    // The hostile names are never cut: a count below 8 still gives all 8. A count above 25 would
    // name fillers that SetUp did not write.
    std::vector<fs::path> out(kHostileNames.begin(), kHostileNames.end());
    for (std::size_t i = out.size(); i < count; ++i) {
      out.emplace_back("filler" + std::to_string(i));
    }
    return out;
  }
  std::vector<std::string> names(const std::vector<fs::path>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.string());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir tmp_;
  fs::path repo_;
  GitRunnerHandles h_ = new_handles();
};

TEST_P(PathListOpsTest, HostileNamesSelectOnlyThemselves) {
  const auto ps = paths(GetParam());
  for (const auto& p : ps) write_file(repo_ / p, "changed");
  // The file is tracked and now differs from HEAD, so a pattern that matched it would show up in
  // staged_names().
  write_file(repo_ / "a", "changed too");  // "[ab]", "?" and "*" must not pick this up

  ASSERT_TRUE(stage_paths_with_progress(repo_, ps, h_, ProgressRelay{}));
  EXPECT_EQ(staged_names(repo_), names(ps));
  ASSERT_TRUE(unstage_paths(h_, repo_, ps));
  EXPECT_TRUE(staged_names(repo_).empty());

  // The index matches HEAD again after the unstaging, but the files still say "changed"; this step
  // has to bring back their base text.
  ASSERT_TRUE(checkout_paths_from(h_, repo_, "HEAD", ps));
  for (const auto& name : kHostileNames) EXPECT_EQ(read_file(repo_ / name), "base " + name) << name;
  // Holds for both parameters: with 8 paths filler8 was never touched, with 25 it was changed and
  // then restored.
  EXPECT_EQ(read_file(repo_ / "filler8"), "f");
  EXPECT_EQ(read_file(repo_ / "a"), "changed too");

  // The checkout made these files equal to HEAD, so without new content the commit would have
  // nothing to record for them.
  for (const auto& p : ps) write_file(repo_ / p, "committed");
  git_ok(repo_, {"add", "--", "b"});
  // Puts a change in the index for a path outside ps; the commit must neither take it in nor
  // unstage it.
  write_file(repo_ / "b", "staged only");
  git_ok(repo_, {"add", "--", "b"});
  // The message begins with dashes, so it must reach git as a message and not be read as an
  // option.
  auto out = commit_paths(h_, repo_, "--amend is a message", false, ps, vcs::CancellationToken());
  ASSERT_TRUE(out) << out.error().display();
  const std::string full(trim(git_ok(repo_, {"rev-parse", "HEAD"})));
  EXPECT_EQ(shorten_commit_id(h_, repo_, full), trim(git_ok(repo_, {"rev-parse", "--short", "HEAD"})));
  EXPECT_EQ(git_ok(repo_, {"log", "-1", "--format=%s"}), "--amend is a message\n");
  // An empty --format leaves out the commit header, so that names alone are compared.
  EXPECT_EQ(nul_separated_list(repo_, {"show", "--name-only", "-z", "--format=", "HEAD"}), names(ps));
  EXPECT_EQ(staged_names(repo_), (std::vector<std::string>{"b"})) << "--only leaves other staged paths alone";
  EXPECT_FALSE(list_files_left(repo_));

  // Git knows --theirs as a checkout option, so a revision spelled like this must be refused
  // instead of passed on.
  EXPECT_TRUE(checkout_paths_from(h_, repo_, "--theirs", ps).error().is<vcs::vcs_errors::Internal>());
  // With no paths after it, "git checkout HEAD~1" would move HEAD to the parent commit. An empty
  // list must therefore succeed without running that.
  ASSERT_TRUE(checkout_paths_from(h_, repo_, "HEAD~1", {}));
  EXPECT_EQ(trim(git_ok(repo_, {"rev-parse", "HEAD"})), full) << "no path: nothing checked out, HEAD kept";
}

INSTANTIATE_TEST_SUITE_P(ArgumentsAndListFile, PathListOpsTest, ::testing::Values(std::size_t{8}, std::size_t{25}));

// The list file lies in the repository's git folder; a folder name that is
// not UTF-8 must still name it to git.
TEST(PathListOps, AListFileBelowAFolderNamedInOtherBytes) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "caf\xE9");
  // The byte 0xFF occurs in no UTF-8 text. With the 25 names added below, the list holds 26 paths.
  std::vector<fs::path> ps{"name-\xFF"};
  write_file(repo / ps.back(), "f");
  for (int i = 0; i < 25; ++i) {
    ps.emplace_back("f" + std::to_string(i));
    write_file(repo / ps.back(), "f");
  }
  commit_all(repo, "base");
  for (const auto& p : ps) write_file(repo / p, "changed");
  const GitRunnerHandles h = new_handles();
  auto staged = stage_paths_with_progress(repo, ps, h, ProgressRelay{});
  ASSERT_TRUE(staged) << staged.error().display();
  // Quoted by git (core.quotePath), so the listing reads as text.
  const std::string listed = git_ok(repo, {"-c", "core.quotePath=true", "diff", "--cached", "--name-only"});
  EXPECT_EQ(static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n')), ps.size());
  // Git writes the byte as octal: 0xFF is 255, which is 377 in base eight.
  EXPECT_NE(listed.find("\"name-\\377\""), std::string::npos) << listed;
  EXPECT_FALSE(list_files_left(repo));
}

TEST(PathListOps, ConcurrentLongStagingsDoNotClash) {
  TempDir tmp;
  const fs::path a = make_repo(tmp / "r");
  const auto h = new_handles();
  std::vector<fs::path> first, second;
  for (int i = 0; i < 30; ++i) {
    write_file(a / ("x" + std::to_string(i)), "x");
    write_file(a / ("y" + std::to_string(i)), "y");
    first.emplace_back("x" + std::to_string(i));
    second.emplace_back("y" + std::to_string(i));
  }
  // One repository's runs are serialised, but their list files are written
  // before the lock is taken, so both exist at once.
  auto one = std::async(std::launch::async, [&] { return stage_paths_with_progress(a, first, h, ProgressRelay{}); });
  auto two = std::async(std::launch::async, [&] { return stage_paths_with_progress(a, second, h, ProgressRelay{}); });
  // If this fails, the test returns while the second run may still be going. A future from
  // std::async waits in its destructor, so what the lambdas captured by reference outlives both
  // runs.
  ASSERT_TRUE(one.get());
  ASSERT_TRUE(two.get());
  // 30 names from each run; if one run overwrote the other's index, fewer would remain.
  EXPECT_EQ(staged_names(a).size(), 60u);
  EXPECT_FALSE(list_files_left(a));
}

// A lone "HEAD" that git cannot take for the revision (none yet, or a file
// bears its name) still unstages, through a list file too.
TEST(PathListOps, UnstageWhenHeadIsUnbornOrAFileName) {
  struct Case {
    bool unborn;
    std::size_t count;
  };
  for (const auto& c : std::vector<Case>{{true, 3}, {true, 25}, {false, 3}, {false, 25}}) {
    TempDir tmp;
    fs::path repo = tmp / "r";
    if (c.unborn) {
      // A bare init leaves HEAD on a branch without a commit, so there is no revision to reset to.
      git_ok(tmp.path(), {"init", "-q", repo.string()});
    } else {
      repo = make_repo(repo);
      // With this file present, a lone "HEAD" argument could mean the revision or the file, and
      // git refuses to guess.
      write_file(repo / "HEAD", "a file");
      commit_all(repo, "a file named HEAD");
    }
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < c.count; ++i) {
      paths.emplace_back("f" + std::to_string(i));
      write_file(repo / paths.back(), "new");
    }
    git_ok(repo, {"add", "--", "."});
    const auto h = new_handles();
    auto unstaged = unstage_paths(h, repo, paths);
    EXPECT_TRUE(unstaged) << c.unborn << " " << c.count << ": " << (unstaged ? "" : unstaged.error().display());
    EXPECT_TRUE(staged_names(repo).empty()) << c.unborn << " " << c.count;
    EXPECT_FALSE(list_files_left(repo));
  }
}

// A list file separates paths by NUL, so a NUL inside one would select the
// pieces on either side of it: refused before git runs, as on the command line.
TEST(PathListOps, APathHoldingANulSelectsNothing) {
  for (const std::size_t count : {std::size_t{3}, std::size_t{25}}) {
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "r");
    // The length of 3 is needed: built from the bare literal, the string would end at the NUL and
    // name just "a".
    std::vector<fs::path> ps{fs::path(std::string("a\0b", 3))};
    for (std::size_t i = 1; i < count; ++i) {
      ps.emplace_back("f" + std::to_string(i));
      write_file(repo / ps.back(), "f");
    }
    // Both pieces around the NUL exist and get edited, so a split path would visibly restore or
    // stage them.
    write_file(repo / "a", "a");
    write_file(repo / "b", "b");
    commit_all(repo, "base");
    write_file(repo / "a", "edited");
    write_file(repo / "b", "edited");
    const auto h = new_handles();

    EXPECT_FALSE(checkout_paths_from(h, repo, "HEAD", ps)) << count;
    EXPECT_EQ(read_file(repo / "a"), "edited") << count;
    EXPECT_EQ(read_file(repo / "b"), "edited") << count;
    EXPECT_FALSE(stage_paths_with_progress(repo, ps, h, ProgressRelay{})) << count;
    EXPECT_TRUE(staged_names(repo).empty()) << count;
    EXPECT_FALSE(list_files_left(repo)) << count;
  }
}

// The message was typed, not edited in git's editor: a person's cleanup and
// comment-character settings must not take lines out of it.
TEST(PathListOps, CommitKeepsLinesThatStartWithTheCommentCharacter) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> config;
    std::string message;
  };
  // Under "strip", git drops lines that start with the comment character. The first message would
  // end up empty and the commit would be refused; the third case moves the character to ";".
  const std::vector<Case> cases{
      {{{"commit.cleanup", "strip"}}, "#42 fixes the crash"},
      {{{"commit.cleanup", "strip"}}, "Subject\n\n# Heading\nbody\n#tag"},
      {{{"commit.cleanup", "strip"}, {"core.commentChar", ";"}}, "; semicolon first\n\n;body"},
      {{}, "#no settings at all"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "r");
    for (const auto& [key, value] : c.config) git_ok(repo, {"config", key, value});
    write_file(repo / "f", "changed");
    git_ok(repo, {"add", "--", "f"});
    const auto h = new_handles();
    // The path list is empty, so the commit takes what was staged just above.
    auto out = commit_paths(h, repo, c.message, false, {}, vcs::CancellationToken());
    ASSERT_TRUE(out) << c.message << ": " << out.error().display();
    // One line feed ends the stored message, the other is added by git log after %B.
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%B"}), c.message + "\n\n") << c.message;
    EXPECT_TRUE(staged_names(repo).empty()) << c.message;
  }
}

// The message comes as UTF-8: a person's i18n.commitEncoding of Latin-1
// must not label it Latin-1, which other readers would show as "cafÃ©".
TEST(PathListOps, ACommitUnderALatin1CommitEncodingIsStoredAsUtf8) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  git_ok(repo, {"config", "i18n.commitEncoding", "ISO-8859-1"});
  write_file(repo / "f", "changed");
  git_ok(repo, {"add", "--", "f"});
  // The last three bytes encode a character that Latin-1 does not have.
  const std::string message = "caf\xc3\xa9 \xe2\x9c\xa8";
  auto out = commit_paths(new_handles(), repo, message, false, {}, vcs::CancellationToken());
  ASSERT_TRUE(out) << out.error().display();
  // Reads the raw commit object, because git log may convert the message on output and hide how it
  // was stored.
  const std::string object = git_ok(repo, {"cat-file", "commit", "HEAD"});
  EXPECT_EQ(object.find("\nencoding "), std::string::npos) << object;
  EXPECT_TRUE(object.ends_with("\n\n" + message + "\n")) << object;
}

TEST(PathListOps, CommitIdsAndNestedRepositories) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const auto h = new_handles();
  write_file(repo / "c.txt", "c");
  commit_all(repo, "c");
  const std::string head(trim(git_ok(repo, {"rev-parse", "HEAD"})));
  const std::string tree(trim(git_ok(repo, {"rev-parse", "HEAD^{tree}"})));
  const std::string unknown(40, 'e');
  struct Case {
    std::string given, want;
  };
  // What does not name a commit by its id comes back as given, "HEAD" included. "--all" must not
  // reach git as an option.
  for (const auto& c : std::vector<Case>{{head, std::string(trim(git_ok(repo, {"rev-parse", "--short", "HEAD"})))},
                                         {tree, tree},  // names no commit
                                         {unknown, unknown},
                                         {"HEAD", "HEAD"},
                                         {"--all", "--all"},
                                         {"", ""}})
    EXPECT_EQ(shorten_commit_id(h, repo, c.given), c.want) << c.given;
  EXPECT_LT(shorten_commit_id(h, repo, head).size(), head.size());

  git_ok(tmp.path(), {"init", "-q", (repo / "nested").string()});
  write_file(repo / "nested" / "f", "f");
  write_file(repo / "plain" / "f", "f");
  git_ok(tmp.path(), {"init", "-q", (repo / "plain" / "inner").string()});
  write_file(repo / "plain" / "inner" / "g", "g");
  write_file(repo / "file.txt", "x");
  git_ok(tmp.path(), {"init", "-q", (repo / "latin" / "caf\xe9").string()});
  write_file(repo / "latin" / "caf\xe9" / "h", "h");
  write_file(repo / "latin" / "na\xefve.txt", "n");
  struct Listing {
    std::vector<fs::path> given, want;
  };
  // A repository is reported when it is a selected folder or lies below one. Missing paths and an
  // empty list give an empty answer, not an error.
  for (const auto& c : std::vector<Listing>{{{"nested", "file.txt"}, {"nested"}},
                                            {{"plain"}, {"plain/inner"}},  // under a selected folder
                                            {{"latin"}, {"latin/caf\xe9"}},  // names that are no UTF-8
                                            {{"nested/f", "plain/inner/g", "file.txt"}, {}},  // files never are
                                            {{"missing"}, {}},
                                            {{}, {}}}) {
    auto found = untracked_nested_repositories(h, repo, c.given);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, c.want) << (c.given.empty() ? std::string() : c.given.front().string());
  }
}

}  // namespace
}  // namespace tw2::git::test
