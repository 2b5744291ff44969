/*
 * Checks how stashes are listed, created, shown, applied and dropped, first on listing text
 * written by hand and then by running git in a temporary repository. A fixture test starts from a
 * fresh repository with two committed files, edits the working copy, stashes it with push_stash
 * and compares what the stash calls report with plain git commands and the files on disk. Stashes
 * are addressed by index, 0 being the newest, while an object id keeps naming the same stash.
 * Several tests use names or messages that git would quote or re-encode, since paths must come
 * back byte for byte.
 */
#include "tw2/git/stash.hpp"

#include <unistd.h>

#include <algorithm>

#include "test_support.hpp"
#include "tw2/git/error_class.hpp"

namespace tw2::git::test {
namespace {

namespace so = stash_outcomes;

TEST(ParseStashList, SubjectsSelectorsAndFields) {
  // Builds one listing line: five fields with a NUL between them and a newline at the end. The NUL
  // is made with std::string(1, '\0') because a "\0" literal would be appended as an empty C
  // string.
  auto line = [](std::string sel, std::string subject, std::string at, std::string parents) {
    return sel + std::string(1, '\0') + subject + std::string(1, '\0') + "s" + std::string(1, '\0') + at +
           std::string(1, '\0') + parents + "\n";
  };
  // The lines vary one field at a time: a signed index, a time that is no number, a subject
  // without a branch prefix, blanks around the time, a selector without a number and one without
  // its closing brace. The last two must be dropped without costing the lines before them.
  const std::string out = line("stash@{0}", "On main: my work", "17", "p1 p2") +
                          line("stash@{+1}", "WIP on main: abc1234 Fix", "x", "") +
                          line("stash@{2}", "autostash", "-3", "p") + line("stash@{5}", "On b: c", " 42\t", "q") +
                          line("stash@{x}", "On a: b", "1", "p") +
                          line("stash@{3", "On a: b", "1", "p") + "stash@{4}\0short\n\n";
  const auto entries = parse_stash_list(out);
  ASSERT_EQ(entries.size(), 4u);
  // "On main: my work" splits into the branch "main" and the message "my work", and of the parents
  // "p1 p2" the first is kept.
  EXPECT_EQ(entries[0], (StashEntry{0, "my work", "main", "p1", 17}));
  // A time that cannot be read becomes 0 and missing parents become an empty string, so the entry
  // itself survives. The "WIP on" prefix is cut off like "On", which leaves the commit id in the
  // message.
  EXPECT_EQ(entries[1], (StashEntry{1, "abc1234 Fix", "main", "", 0}));
  EXPECT_EQ(entries[2], (StashEntry{2, "autostash", std::nullopt, "p", -3}));
  // The index comes from the selector and not from the position in the list: this is the fourth
  // entry but its index is 5.
  EXPECT_EQ(entries[3], (StashEntry{5, "c", "b", "q", 42})) << "the time is read without surrounding blanks";
}

// GoogleTest builds a new fixture object for each test, so stashes and config settings made in one
// repository do not reach the next test.
class StashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = make_repo(tmp_ / "r");
    write_file(repo_ / "a.txt", "a\n");
    write_file(repo_ / "b.txt", "b\n");
    // The subject "Fix scene" is part of the default stash message that later tests expect, so
    // changing it here breaks them.
    commit_all(repo_, "Fix scene");
  }
  // Names the paths whose index entry differs from HEAD, one per line, so a test can tell staged
  // changes from edits that are just in the working copy.
  std::string staged() { return git_ok(repo_, {"diff", "--cached", "--name-only"}); }
  TempDir tmp_;
  fs::path repo_;
  GitRunnerHandles h_ = new_handles();
};

TEST_F(StashTest, PushKeepsStagingAndListsWithDefaultMessage) {
  write_file(repo_ / "a.txt", "a staged\n");
  git_ok(repo_, {"add", "a.txt"});
  write_file(repo_ / "b.txt", "b changed\n");
  write_file(repo_ / "new.txt", "untracked\n");
  write_file(repo_ / "q\"uote\nd.txt", "untracked too\n");
  // The empty path list stashes the whole working copy and the missing message asks for the
  // default one. The two flags are, in order, whether untracked files are included and whether the
  // index is kept.
  ASSERT_TRUE(push_stash(h_, repo_, {}, std::nullopt, true, true));
  EXPECT_EQ(staged(), "a.txt\n") << "keep_index keeps what was staged";
  EXPECT_EQ(read_file(repo_ / "b.txt"), "b\n");
  EXPECT_FALSE(fs::exists(repo_ / "new.txt"));

  auto list = list_stashes(h_, repo_);
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].message, "Stash on main/Fix scene");
  EXPECT_EQ((*list)[0].branch, "main");
  // rev-parse ends its output with a newline; substr keeps the 40 hex digits of the id.
  EXPECT_EQ((*list)[0].parent_sha, git_ok(repo_, {"rev-parse", "HEAD"}).substr(0, 40));

  auto top = stash_top_oid(h_, repo_);
  // There are two layers to test: the call may fail, and a repository without stashes gives a
  // successful but empty optional. After this line **top is the id itself.
  ASSERT_TRUE(top && *top);
  EXPECT_EQ(find_stash_index(h_, repo_, **top).value(), std::optional<std::uint32_t>(0));

  auto files = show_stash_files(h_, repo_, 0);
  ASSERT_TRUE(files) << files.error().display();
  // a.txt is listed although its staged change also stayed in the index: keep_index does not take
  // the change out of the stash. The untracked files are counted separately.
  ASSERT_EQ(files->changes.size(), 2u);
  EXPECT_EQ(files->changes[0].path, "a.txt");
  EXPECT_EQ(files->changes[1].path, "b.txt");
  EXPECT_EQ(files->changes[1].additions, 1u);
  EXPECT_EQ(files->changes[1].deletions, 1u);
  // The name with a quote and a newline must arrive as it is on disk, neither in git's quoted form
  // nor cut in two at the newline.
  EXPECT_EQ(files->untracked, (std::vector<std::string>{"new.txt", "q\"uote\nd.txt"}));

  // keep_index left a.txt modified, so the working copy is put back to HEAD before the pop brings
  // the stashed changes in.
  git_ok(repo_, {"reset", "-q", "--hard"});
  auto popped = pop_stash(h_, repo_, 0);
  ASSERT_TRUE(popped) << popped.error().display();
  EXPECT_EQ(*popped, StashApplyOutcome(so::Applied{}));
  EXPECT_EQ(read_file(repo_ / "b.txt"), "b changed\n");
  EXPECT_EQ(read_file(repo_ / "new.txt"), "untracked\n");
  EXPECT_EQ(stash_top_oid(h_, repo_).value(), std::nullopt);
  // The id read before the pop no longer belongs to a listed stash. That is a successful lookup
  // without a result, not an error.
  EXPECT_EQ(find_stash_index(h_, repo_, **top).value(), std::nullopt);
}

// A stashed change to a file whose name holds a tab, and a rename onto a
// name with a quote, keep their paths and line counts.
TEST_F(StashTest, ShowKeepsNamesGitWouldQuote) {
  write_file(repo_ / "t\tab.txt", "1\n");
  commit_all(repo_, "tab name");
  write_file(repo_ / "t\tab.txt", "1\n2\n3\n");
  // git mv stages the rename, and the content is unchanged, so git can pair the old and the new
  // name.
  git_ok(repo_, {"mv", "a.txt", "q\"a.txt"});
  ASSERT_TRUE(push_stash(h_, repo_, {}, std::nullopt, false, false));
  auto files = show_stash_files(h_, repo_, 0);
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->changes.size(), 2u);
  EXPECT_EQ(files->changes[0].path, "q\"a.txt");
  EXPECT_EQ(files->changes[0].status, CommitFileChange::Status::Renamed);
  EXPECT_EQ(files->changes[0].old_path, "a.txt");
  EXPECT_EQ(files->changes[1].path, "t\tab.txt");
  // The file grew from one line to three, hence two additions; a count looked up under a quoted
  // form of the name would be lost.
  EXPECT_EQ(files->changes[1].additions, 2u);
  EXPECT_TRUE(files->untracked.empty());
}

// A user who has git show a stash's untracked files with its changes still
// gets each untracked file once, among the untracked ones.
TEST_F(StashTest, ShowListsUntrackedFilesOnceWhateverTheUsersStashConfig) {
  // With this setting git stash show would add new.txt to the ordinary diff, where it would appear
  // as a second change beside b.txt.
  git_ok(repo_, {"config", "stash.showIncludeUntracked", "true"});
  write_file(repo_ / "b.txt", "b changed\n");
  write_file(repo_ / "new.txt", "untracked\n");
  ASSERT_TRUE(push_stash(h_, repo_, {}, std::nullopt, true, false));
  auto files = show_stash_files(h_, repo_, 0);
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->changes.size(), 1u);
  EXPECT_EQ(files->changes[0].path, "b.txt");
  EXPECT_EQ(files->untracked, (std::vector<std::string>{"new.txt"}));
}

TEST_F(StashTest, PathLimitedStashLeavesOtherStagedChanges) {
  write_file(repo_ / "a.txt", "a staged\n");
  git_ok(repo_, {"add", "a.txt"});
  write_file(repo_ / "b.txt", "b changed\n");
  // On a detached HEAD there is no branch to name, so the default message checked below says
  // "HEAD" where it otherwise has the branch.
  git_ok(repo_, {"checkout", "-q", "--detach"});
  ASSERT_TRUE(push_stash(h_, repo_, {"b.txt"}, std::nullopt, false, false));
  // keep_index is false here, yet a.txt stays staged because it is outside the chosen paths.
  EXPECT_EQ(staged(), "a.txt\n");
  EXPECT_EQ(read_file(repo_ / "b.txt"), "b\n");
  auto list = list_stashes(h_, repo_);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].message, "Stash on HEAD/Fix scene");

  auto files = show_stash_files(h_, repo_, 0);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->untracked.empty());
  // Taking a path out of the stash leaves the stash in place, which is why it still has to be
  // dropped two lines further down.
  ASSERT_TRUE(checkout_stash_paths(h_, repo_, 0, {"b.txt"}));
  EXPECT_EQ(read_file(repo_ / "b.txt"), "b changed\n");
  ASSERT_TRUE(drop_stash(h_, repo_, 0));
  EXPECT_TRUE(list_stashes(h_, repo_)->empty());
  // Dropping index 0 of an empty list is reported as a failure, unlike the listing above, which
  // succeeds with no entries.
  EXPECT_FALSE(drop_stash(h_, repo_, 0));
}

TEST_F(StashTest, ApplyWithConflictsAndRefusedApply) {
  write_file(repo_ / "a.txt", "stashed\n");
  ASSERT_TRUE(push_stash(h_, repo_, {}, std::string("mine"), false, false));
  // Both sides now change the one line of a.txt that was "a" when the stash was made, so the
  // three-way merge cannot settle it.
  write_file(repo_ / "a.txt", "committed meanwhile\n");
  commit_all(repo_, "meanwhile");
  auto conflicted = apply_stash(h_, repo_, 0);
  // A conflict counts as a successful call: the stash was applied, and the outcome carries the
  // conflicted paths and the branch name. Callers must look at the outcome and not just at
  // success.
  ASSERT_TRUE(conflicted) << conflicted.error().display();
  EXPECT_EQ(*conflicted, StashApplyOutcome(so::Conflicts{{"a.txt"}, "main"}));

  // Local changes in the way: git refuses and applies nothing.
  git_ok(repo_, {"reset", "-q", "--hard"});
  write_file(repo_ / "a.txt", "local edit\n");
  auto refused = apply_stash(h_, repo_, 0);
  ASSERT_FALSE(refused);
  const auto* f = refused.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->exit_code, 1);
  EXPECT_EQ(read_file(repo_ / "a.txt"), "local edit\n");
  // Applying does not remove a stash, neither after conflicts nor after a refusal, so it can be
  // tried again.
  EXPECT_EQ(list_stashes(h_, repo_)->size(), 1u);
}

// git's text and the classification of its standard error reach the caller
// whole, also when no rule recognises the failure.
TEST_F(StashTest, UnrecognisedApplyFailureKeepsGitsTextAndClass) {
  write_file(repo_ / "a.txt", "stashed\n");
  ASSERT_TRUE(push_stash(h_, repo_, {}, std::string("mine"), false, false));
  const fs::path bin = tmp_ / "bin";
  fs::create_directories(bin);
  write_file(bin / "git", "#!/bin/sh\ncase \" $* \" in *\" stash apply \"*)\n"
                          "  printf 'hint: first\\nerror: the stash went sideways\\n' >&2; exit 1;;\nesac\nexec '" +
                              git_config()->git_path.string() + "' \"$@\"\n");
  // The script must be executable, or starting it would fail before it could print its error.
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The configuration is copied before its path is changed, so that other tests sharing
  // git_config() keep running the real git.
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = bin / "git";
  auto failed = apply_stash(GitRunnerHandles::create(config), repo_, 0);
  ASSERT_FALSE(failed);
  const auto* f = failed.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->exit_code, 1);
  // The error holds both lines of standard error, hint included, while the user message further
  // down picks the line that starts with "error:".
  EXPECT_EQ(f->stderr_text, "hint: first\nerror: the stash went sideways\n");
  const auto* kind = dynamic_cast<const GitErrorKind*>(f->classification.get());
  ASSERT_NE(kind, nullptr);
  EXPECT_TRUE(kind->is<git_error_kinds::Unknown>());
  EXPECT_EQ(kind->user_message(), "error: the stash went sideways");
}


// A name that is not UTF-8 (a Latin-1 file from an old archive) leaves the
// other files of the stash readable: its bytes come back as git gave them.
TEST_F(StashTest, ShowKeepsNamesThatAreNotUtf8) {
  // The byte E9 before a dot and EF before "v" start UTF-8 sequences that are never completed. The
  // file system has to accept such names, as the usual Linux ones do.
  const std::string tracked = "caf\xe9.txt", untracked = "na\xefve.txt";
  write_file(repo_ / tracked, "1\n");
  commit_all(repo_, "latin-1 name");
  write_file(repo_ / tracked, "1\n2\n");
  write_file(repo_ / untracked, "u\n");
  ASSERT_TRUE(push_stash(h_, repo_, {}, std::nullopt, true, false));
  auto files = show_stash_files(h_, repo_, 0);
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->changes.size(), 1u);
  EXPECT_EQ(files->changes[0].path, tracked);
  EXPECT_EQ(files->changes[0].additions, 1u);
  EXPECT_EQ(files->untracked, (std::vector<std::string>{untracked}));
}

// A selection naming files that are not UTF-8 stashes exactly those files.
TEST_F(StashTest, PushOfSelectedPathsNamedOutsideUtf8) {
  const std::string tracked = "caf\xe9.txt", other = "na\xefve.txt";
  write_file(repo_ / tracked, "1\n");
  write_file(repo_ / other, "o\n");
  commit_all(repo_, "latin-1 names");
  write_file(repo_ / tracked, "1\n2\n");
  write_file(repo_ / other, "o\np\n");
  // The name is passed as fs::path, which on POSIX holds the bytes unchanged; converting it to
  // UTF-8 on the way to git would select a file that does not exist.
  auto pushed = push_stash(h_, repo_, {fs::path(tracked)}, "selected", false, false);
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_EQ(read_file(repo_ / tracked), "1\n");
  EXPECT_EQ(read_file(repo_ / other), "o\np\n") << "a file outside the selection stays as it was";
  auto files = show_stash_files(h_, repo_, 0);
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->changes.size(), 1u);
  EXPECT_EQ(files->changes[0].path, tracked);
}

// The default message names the last commit by its subject even when that
// subject is no UTF-8 (an old commit without an encoding header), its bytes
// replaced so the stash's own report stays readable.
TEST_F(StashTest, DefaultMessageKeepsASubjectThatIsNotUtf8) {
  // git commit would convert the bytes; an imported history keeps them.
  const std::string subject = "Caf\xe9 lights";
  const std::string tree = git_ok(repo_, {"rev-parse", "HEAD^{tree}"}).substr(0, 40);
  const std::string parent = git_ok(repo_, {"rev-parse", "HEAD"}).substr(0, 40);
  // A commit object is plain text: headers, an empty line, then the message. Reusing HEAD's tree
  // keeps the index and files in step with the new commit, so that a.txt is the one change to
  // stash.
  write_file(tmp_ / "commit", "tree " + tree + "\nparent " + parent + "\nauthor A <a@b> 1 +0000\ncommitter A <a@b> 1 +0000\n\n" +
                                  subject + "\n");
  const std::string id = git_ok(repo_, {"hash-object", "-t", "commit", "-w", (tmp_ / "commit").string()}).substr(0, 40);
  // HEAD points at main, so this moves the branch itself and the default message still finds
  // "main".
  git_ok(repo_, {"update-ref", "HEAD", id});
  write_file(repo_ / "a.txt", "a2\n");
  ASSERT_TRUE(push_stash(h_, repo_, {}, std::nullopt, false, false));
  // The reflog subject is git's own "On main: " followed by the default message. The lone byte E9
  // has become EF BF BD, the UTF-8 form of the replacement character U+FFFD.
  EXPECT_EQ(git_ok(repo_, {"log", "-g", "-1", "--format=%gs", "refs/stash"}), "On main: Stash on main/Caf\xEF\xBF\xBD lights\n");
}

// With no path git would check out the stash commit itself and detach HEAD.
// A stash message is written as UTF-8 whatever the person's commit
// encoding, and lists as it was given.
TEST_F(StashTest, AMessageUnderALatin1CommitEncodingIsStoredAsUtf8) {
  git_ok(repo_, {"config", "i18n.commitEncoding", "ISO-8859-1"});
  write_file(repo_ / "a.txt", "changed\n");
  // The second character has no Latin-1 form, so a message converted to the configured encoding
  // could not come back whole.
  const std::string message = "caf\xc3\xa9 \xe2\x9c\xa8";
  ASSERT_TRUE(push_stash(h_, repo_, {}, message, false, false));
  const std::string object = git_ok(repo_, {"cat-file", "commit", "stash@{0}"});
  // git marks a commit in another encoding with such a header line; without it readers take the
  // message as UTF-8. The leading newline limits the match to the start of a line.
  EXPECT_EQ(object.find("\nencoding "), std::string::npos) << object;
  auto list = list_stashes(h_, repo_);
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].message, message);
}

TEST_F(StashTest, CheckoutOfNoPathsLeavesHeadAndFilesAlone) {
  write_file(repo_ / "a.txt", "a stashed\n");
  ASSERT_TRUE(push_stash(h_, repo_, {}, std::nullopt, false, false));
  write_file(repo_ / "b.txt", "b local\n");
  ASSERT_TRUE(checkout_stash_paths(h_, repo_, 0, {}));
  // symbolic-ref fails when HEAD is detached, so this proves that the branch is still checked out.
  EXPECT_EQ(git_ok(repo_, {"symbolic-ref", "--short", "HEAD"}), "main\n");
  // The stashed text of a.txt must not appear: an empty selection means no files, not the whole
  // stash.
  EXPECT_EQ(read_file(repo_ / "a.txt"), "a\n");
  EXPECT_EQ(read_file(repo_ / "b.txt"), "b local\n");
}

// A selection whose names together pass the system's limit on a command
// line: git is still started, and takes every chosen file out of the stash.
TEST_F(StashTest, CheckoutOfMoreNamesThanACommandLineHoldsTakesThemAll) {
  // 240 characters leave room for the number added below, as common file systems allow 255 bytes
  // in a name.
  const std::string stem(240, 'n');
  const auto limit = static_cast<std::size_t>(::sysconf(_SC_ARG_MAX));
  // The extra one makes the names pass the limit. With a limit of 2097152 bytes, 2097152 / 240
  // gives 8738, and 8739 names of at least 240 bytes come to 2097360 or more.
  const std::size_t count = limit / stem.size() + 1;
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < count; ++i) paths.emplace_back(stem + std::to_string(i));
  for (const auto& p : paths) write_file(repo_ / p, "base\n");
  commit_all(repo_, "many");
  for (const auto& p : paths) write_file(repo_ / p, "stashed\n");
  ASSERT_TRUE(push_stash(h_, repo_, {}, std::nullopt, false, false));
  auto done = checkout_stash_paths(h_, repo_, 0, paths);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_file(repo_ / paths.front()), "stashed\n");
  EXPECT_EQ(read_file(repo_ / paths.back()), "stashed\n");
  const std::string staged_names = staged();
  // A checkout from a stash also updates the index, so each path taken shows up as one staged
  // line. Counting them catches a selection that was cut short between the first and last file.
  EXPECT_EQ(static_cast<std::size_t>(std::count(staged_names.begin(), staged_names.end(), '\n')), count);
  for (const auto& entry : fs::directory_iterator(repo_ / ".git"))
    EXPECT_EQ(entry.path().filename().string().find("tw2_"), std::string::npos) << "the list file is removed";
}

}  // namespace
}  // namespace tw2::git::test
