/*
 * Runs remove_paths_from_unpushed_commits on real repositories in temporary folders and then asks
 * git itself what became of HEAD, the index and the files on disk. The fixture gives a test one
 * commit that origin already has, so whatever the test commits on top is unpushed; the plain tests
 * build repositories without a remote. Two tests put a shell script in place of git to make
 * something happen exactly around update-ref, the command that moves HEAD. Several tests also
 * check that no tw-remove-files folder is left in the git folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "test_support.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/unpushed_rewrite.hpp"

namespace tw2::git::test {
namespace {

// Output of git commands ends in a newline, which has to go before an id is compared or put into
// another command. The result is a string of its own, as the parameter is gone once the function
// returns.
std::string trimmed(std::string s) { return std::string(trim(s)); }

// Looks only at the direct children of ".git" and goes by the start of the name, so any ending
// counts as a leftover.
bool run_folders_left(const fs::path& repo) {
  for (const auto& e : fs::directory_iterator(repo / ".git"))
    if (e.path().filename().string().starts_with("tw-remove-files")) return true;
  return false;
}

class UnpushedRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = make_repo(tmp_ / "r");
    write_file(repo_ / "keep.txt", "v1");
    write_file(repo_ / "secret.bin", "remote");
    pushed_ = commit_all(repo_, "pushed");
    // The clone is taken after the commit, so the fetch below sets origin/main to pushed_. That
    // ref is what separates pushed from unpushed commits here.
    make_bare_clone(repo_, tmp_ / "origin.git");
    git_ok(repo_, {"remote", "add", "origin", (tmp_ / "origin.git").string()});
    git_ok(repo_, {"fetch", "-q", "origin"});
  }
  // Passes a fresh token that nobody cancels; the test about cancelling calls the function
  // directly for that reason.
  GitExpected<RemovalOutcome> remove(std::vector<std::string> paths) {
    return remove_paths_from_unpushed_commits(h_, repo_, paths, vcs::CancellationToken());
  }
  TempDir tmp_;
  fs::path repo_;
  std::string pushed_;
  GitRunnerHandles h_ = new_handles();
};

// Builds five unpushed commits, one for each way a commit can fare: emptied by the removal, partly
// changed, empty from the start, partly changed again, and signed.
TEST_F(UnpushedRewriteTest, DropsRewritesAndLeavesPushedCommitsAlone) {
  write_file(repo_ / "big.bin", "big");
  commit_all(repo_, "only big");
  write_file(repo_ / "keep.txt", "v2");
  write_file(repo_ / "secret.bin", "local secret");
  commit_all(repo_, "keep and secret");
  // This commit changes nothing even before the removal. It must survive, which shows that only
  // commits emptied by the removal are dropped.
  git_ok(repo_, {"commit", "-q", "--allow-empty", "-m", "empty"});
  write_file(repo_ / "big.bin", "bigger");
  write_file(repo_ / "new.txt", "n");
  commit_all(repo_, "big again");
  // A signed commit on top: its signature block goes, its other headers stay.
  const std::string head_text = git_ok(repo_, {"cat-file", "commit", "HEAD"});
  // The first empty line of a commit object ends its headers, so new headers go in just before it.
  const auto blank = head_text.find("\n\n");
  // Taking blank + 1 characters keeps the newline of the last header, and the rest then begins
  // with the empty line. Signature lines after the first start with a space, as git requires of a
  // continued header, and one of them holds nothing else.
  std::string signed_text = head_text.substr(0, blank + 1) + "encoding UTF-8\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n abc\n -----END PGP SIGNATURE-----\n" +
                            head_text.substr(blank + 1);
  // 47 is the 7 characters of "parent " plus a 40-digit id. The copied text names the parent of
  // "big again"; with HEAD put there instead, the new commit sits on top of it with the same tree.
  signed_text.replace(signed_text.find("parent "), 47, "parent " + trimmed(git_ok(repo_, {"rev-parse", "HEAD"})));
  // Searches from the end because the message is the last part of the object; 9 is the length of
  // "big again".
  signed_text.replace(signed_text.rfind("big again"), 9, "signed");
  GitCommand hash = new_git_command(h_, repo_);
  hash.args = {"hash-object", "-t", "commit", "-w", "--stdin"};
  auto hashed = run_git_command_with_stdin(std::move(hash), vcs::CancellationToken(), signed_text);
  ASSERT_TRUE(hashed) << hashed.error().display();
  // Index and files already match, since the signed commit has the tree of the commit below it.
  git_ok(repo_, {"update-ref", "HEAD", trimmed(hashed->stdout_text)});

  auto out = remove({"big.bin", "secret.bin"});
  ASSERT_TRUE(out) << out.error().display();
  // Four commits are rewritten and one is dropped. "only big" held nothing but big.bin and goes;
  // "keep and secret", "empty", "big again" and "signed" stay with new parents.
  EXPECT_EQ(*out, (RemovalOutcome{4, 1}));
  EXPECT_EQ(git_ok(repo_, {"log", "--format=%s", "origin/main..HEAD"}), "signed\nbig again\nempty\nkeep and secret\n");
  // The remote ref and the merge base are both checked: the first shows that origin/main did not
  // move, the second that the new history still grows from the pushed commit itself and not from a
  // copy of it.
  EXPECT_EQ(trimmed(git_ok(repo_, {"rev-parse", "origin/main"})), pushed_);
  EXPECT_EQ(trimmed(git_ok(repo_, {"merge-base", "HEAD", "origin/main"})), pushed_);
  // With a path, log lists the commits that change it, so an empty answer means that no commit
  // reachable from HEAD ever held big.bin.
  EXPECT_EQ(git_ok(repo_, {"log", "--format=%s", "HEAD", "--", "big.bin"}), "");
  // The file was pushed, so it is not deleted: the unpushed change to it disappears and HEAD shows
  // the pushed content again.
  EXPECT_EQ(git_ok(repo_, {"log", "--format=%s", "HEAD", "--", "secret.bin"}), "pushed\n");
  EXPECT_EQ(git_ok(repo_, {"show", "HEAD:secret.bin"}), "remote");
  const std::string top = git_ok(repo_, {"cat-file", "commit", "HEAD"});
  EXPECT_EQ(top.find("gpgsig"), std::string::npos);
  // The signature's own line; " abc" alone could begin a tree or parent id.
  EXPECT_EQ(top.find("\n abc\n"), std::string::npos);
  // Catches the signature line made of a single space, which would stay behind if the removal of
  // the header stopped at a line that looks empty.
  EXPECT_EQ(top.find("\n \n"), std::string::npos);
  EXPECT_NE(top.find("encoding UTF-8\n"), std::string::npos);
  EXPECT_EQ(read_file(repo_ / "big.bin"), "bigger") << "the working tree is never touched";
  EXPECT_EQ(read_file(repo_ / "secret.bin"), "local secret");
  // The file is gone from the index but still on disk, so git now reports it as untracked.
  EXPECT_EQ(git_ok(repo_, {"status", "--porcelain", "--", "big.bin"}), "?? big.bin\n");
  EXPECT_EQ(git_ok(repo_, {"diff", "--cached", "--name-only"}), "") << "nothing staged as a deletion";
  EXPECT_FALSE(run_folders_left(repo_));
}

// Covers an empty path list, a branch with no unpushed commits, and paths that no unpushed commit
// holds. All three succeed with zero counts.
TEST_F(UnpushedRewriteTest, NothingToDoLeavesHeadWhereItIs) {
  EXPECT_EQ(remove({}), (RemovalOutcome{0, 0}));
  EXPECT_EQ(remove({"big.bin"}), (RemovalOutcome{0, 0})) << "no unpushed commits";
  write_file(repo_ / "a.txt", "a");
  const std::string head = commit_all(repo_, "a");
  // As patterns, "*", ":(glob)*" and "a.tx?" would match a.txt, and "-rf" could be read as an
  // option. Zero counts and an unchanged HEAD show that each is taken as a plain file name.
  for (const char* hostile : {"*", ":(glob)*", "-rf", "a.tx?"}) {
    auto out = remove({hostile});
    ASSERT_TRUE(out) << hostile << ": " << out.error().display();
    EXPECT_EQ(*out, (RemovalOutcome{0, 0})) << hostile;
    EXPECT_EQ(trimmed(git_ok(repo_, {"rev-parse", "HEAD"})), head);
  }
  EXPECT_FALSE(run_folders_left(repo_));
}

// The branch gains a commit between the rewrite and the update of HEAD. The call has to fail then,
// because moving HEAD to the rewritten history would lose that commit.
TEST_F(UnpushedRewriteTest, HeadMovedMeanwhileIsNeverOverwritten) {
  write_file(repo_ / "big.bin", "big");
  commit_all(repo_, "big");
  // git, but a commit lands on the branch just before the branch is moved.
  const fs::path wrap = tmp_ / "wrap";
  fs::create_directories(wrap);
  const std::string real = git_config()->git_path.string();
  // On a command containing update-ref the script first commits "meanwhile" with the real git,
  // then falls through to exec and runs the original command unchanged. Other commands go straight
  // to exec.
  write_file(wrap / "git", "#!/bin/sh\ncase \"$*\" in *update-ref*) '" + real + "' -C '" + repo_.string() +
                               "' -c user.name=Other -c user.email=o@x commit -q --allow-empty -m meanwhile;; esac\n"
                               "exec '" + real + "' \"$@\"\n");
  fs::permissions(wrap / "git", fs::perms::owner_all);
  // Works on a copy, so the configuration that git_config() returns keeps the real git path.
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = wrap / "git";
  auto out = remove_paths_from_unpushed_commits(GitRunnerHandles::create(config), repo_, {"big.bin"},
                                                vcs::CancellationToken());
  ASSERT_FALSE(out);
  EXPECT_EQ(git_ok(repo_, {"log", "--format=%s", "origin/main..HEAD"}), "meanwhile\nbig\n")
      << "the commit made meanwhile and the original history stand";
  // The index must be left alone as well: big.bin is still in HEAD, and taking it out would show
  // as a staged deletion.
  EXPECT_EQ(git_ok(repo_, {"ls-files", "big.bin"}), "big.bin\n");
  EXPECT_FALSE(run_folders_left(repo_));
}

// Once HEAD has moved, stopping halfway would leave an index that still lists the removed path.
// The call therefore has to finish and report success in spite of the cancel.
TEST_F(UnpushedRewriteTest, ACancelOnceHeadHasMovedStillTakesThePathsOutOfTheIndex) {
  write_file(repo_ / "big.bin", "big");
  write_file(repo_ / "keep.txt", "v2");
  commit_all(repo_, "big");
  const fs::path ready = tmp_ / "ready", release = tmp_ / "release";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // Opening a FIFO for both reading and writing does not wait for the other end. Close-on-exec
  // matters for release_fd: a child that inherited it would keep a writer open, and the script's
  // cat would never reach the end of its input.
  const int ready_fd = ::open(ready.c_str(), O_RDWR | O_CLOEXEC);
  const int release_fd = ::open(release.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(ready_fd, 0);
  ASSERT_GE(release_fd, 0);
  // git, but held after HEAD has moved until the test has cancelled.
  const fs::path wrap = tmp_ / "wrap";
  fs::create_directories(wrap);
  const std::string real = git_config()->git_path.string();
  // After a successful update-ref the script opens the release FIFO, reports "go", and then reads
  // until the last writer closes. The FIFO is opened before the report because the test closes its
  // own end soon after reading it, and an open for reading with no writer left would block.
  write_file(wrap / "git", "#!/bin/sh\ncase \"$*\" in *update-ref*) '" + real + "' \"$@\" || exit $?; exec 3<'" +
                               release.string() + "'; echo go > '" + ready.string() + "'; cat <&3 >/dev/null; exit 0;; esac\n"
                               "exec '" + real + "' \"$@\"\n");
  fs::permissions(wrap / "git", fs::perms::owner_all);
  auto config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = wrap / "git";
  vcs::CancellationToken cancel;
  // The removal needs its own thread, since this one has to wait for the script and cancel while
  // the call is still running.
  auto removal = std::async(std::launch::async, [&] {
    return remove_paths_from_unpushed_commits(GitRunnerHandles::create(config), repo_, {"big.bin"}, cancel);
  });
  char go[3] = {};
  // Blocks until the script has written "go" and a newline, 3 bytes, which it does only after
  // update-ref succeeded. Cancelling before that point would test a different case.
  const auto got = ::read(ready_fd, go, sizeof go);
  cancel.cancel();
  ::close(release_fd);
  // Waits for the removal before the first assertion that can leave the test, so the thread is
  // finished with the token and the FIFOs by then.
  auto out = removal.get();
  ::close(ready_fd);
  ASSERT_EQ(got, 3) << "HEAD was moved";
  ASSERT_TRUE(out) << out.error().display();
  // The commit also changed keep.txt, so it is rewritten and not dropped.
  EXPECT_EQ(*out, (RemovalOutcome{1, 0}));
  EXPECT_EQ(git_ok(repo_, {"ls-tree", "--name-only", "HEAD"}), "README.md\nkeep.txt\nsecret.bin\n");
  EXPECT_EQ(git_ok(repo_, {"ls-files", "big.bin"}), "") << "the index follows the new HEAD";
  EXPECT_EQ(git_ok(repo_, {"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(read_file(repo_ / "big.bin"), "big");
}

// Without a remote the root commit counts as unpushed. It held only x.bin, so no commit remains
// for HEAD to point to, and the branch is unborn again with an empty index.
TEST(UnpushedRewrite, DroppingEveryCommitDeletesHead) {
  TempDir tmp;
  const fs::path repo = tmp / "solo";
  fs::create_directories(repo);
  git_ok(repo, {"init", "-q", "-b", "main"});
  write_file(repo / "x.bin", "x");
  commit_all(repo, "only x");
  auto out = remove_paths_from_unpushed_commits(new_handles(), repo, {"x.bin"}, vcs::CancellationToken());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, (RemovalOutcome{0, 1}));
  EXPECT_FALSE(git_run(repo, {"rev-parse", "--verify", "-q", "HEAD"}));
  EXPECT_EQ(git_ok(repo, {"ls-files"}), "");
  EXPECT_EQ(read_file(repo / "x.bin"), "x");
}

// The run folder is made in the git folder named by its bytes.
TEST(UnpushedRewrite, AProjectFolderNamedOutsideUtf8) {
  TempDir tmp;
  // The byte E9 on its own is not valid UTF-8, so this folder name survives only if the path is
  // handled as bytes.
  const fs::path repo = make_repo(tmp / "caf\xe9" / "r");
  write_file(repo / "x.bin", "x");
  commit_all(repo, "only x");
  auto out = remove_paths_from_unpushed_commits(new_handles(), repo, {"x.bin"}, vcs::CancellationToken());
  ASSERT_TRUE(out) << out.error().display();
  // With no remote "initial" is unpushed too, but it lies below the first commit holding x.bin and
  // is counted neither as rewritten nor as dropped.
  EXPECT_EQ(*out, (RemovalOutcome{0, 1}));
  EXPECT_EQ(git_ok(repo, {"log", "--format=%s"}), "initial\n");
  EXPECT_EQ(read_file(repo / "x.bin"), "x");
  EXPECT_FALSE(run_folders_left(repo));
}

// A pushed file an unpushed commit changed goes back to its pushed version
// by the bytes that name it.
TEST_F(UnpushedRewriteTest, APathNamedOutsideUtf8GetsItsPushedVersionBack) {
  write_file(repo_ / "caf\xe9.bin", "remote");
  commit_all(repo_, "pushed too");
  // Moves the boundary up: after the push and fetch, origin/main includes the file, so only "local
  // change" is unpushed.
  git_ok(repo_, {"push", "-q", "origin", "HEAD:main"});
  git_ok(repo_, {"fetch", "-q", "origin"});
  write_file(repo_ / "caf\xe9.bin", "local");
  write_file(repo_ / "keep.txt", "v2");
  commit_all(repo_, "local change");
  auto out = remove({"caf\xe9.bin"});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, (RemovalOutcome{1, 0}));
  EXPECT_EQ(git_ok(repo_, {"show", "HEAD:keep.txt"}), "v2");
  // No difference from origin/main means that the pushed version is back; had the file merely been
  // deleted, it would be listed here.
  EXPECT_TRUE(git_ok(repo_, {"diff", "--name-only", "origin/main", "HEAD", "--", "caf\xe9.bin"}).empty());
}

// The paths reach git as a NUL-separated list: "a.txt\0b.txt" would take b.txt
// out too, and only a root commit gets as far as moving HEAD with it.
TEST(UnpushedRewrite, APathHoldingANulIsRefusedBeforeAnythingChanges) {
  TempDir tmp;
  const fs::path repo = tmp / "solo";
  fs::create_directories(repo);
  git_ok(repo, {"init", "-q", "-b", "main"});
  write_file(repo / "a.txt", "a");
  write_file(repo / "b.txt", "b");
  write_file(repo / "c.txt", "c");
  const std::string head = commit_all(repo, "abc");
  // The length 11 is 5 + 1 + 5: without it the string would end at the NUL and be just "a.txt".
  // The valid "c.txt" comes first to show that one bad path refuses the whole request.
  auto out = remove_paths_from_unpushed_commits(new_handles(), repo, {"c.txt", std::string("a.txt\0b.txt", 11)},
                                                vcs::CancellationToken());
  ASSERT_FALSE(out);
  EXPECT_EQ(trimmed(git_ok(repo, {"rev-parse", "HEAD"})), head);
  EXPECT_EQ(git_ok(repo, {"ls-files"}), "a.txt\nb.txt\nc.txt\n");
  EXPECT_FALSE(run_folders_left(repo));
}

TEST_F(UnpushedRewriteTest, AFolderPathLeavesItsFilesIntact) {
  write_file(repo_ / "dir" / "f.txt", "remote");
  commit_all(repo_, "folder");
  git_ok(repo_, {"push", "-q", "origin", "HEAD:main"});
  git_ok(repo_, {"fetch", "-q", "origin"});
  write_file(repo_ / "dir" / "f.txt", "local");
  commit_all(repo_, "local folder change");

  auto out = remove({"dir"});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(git_ok(repo_, {"ls-tree", "-r", "--name-only", "HEAD"}), "README.md\ndir/f.txt\nkeep.txt\nsecret.bin\n");
  EXPECT_EQ(git_ok(repo_, {"show", "HEAD:dir/f.txt"}), "local");
}

}  // namespace
}  // namespace tw2::git::test
