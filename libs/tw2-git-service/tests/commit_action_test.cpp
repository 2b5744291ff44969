/*
 * Drives the commit action end to end against temporary repositories and judges it mostly by what
 * git itself reports afterwards. A commit passes its guards, an optional size question, staging,
 * git commit and a refresh of the shown state; the tests step in at those points through service
 * hooks, git's own hooks, a wrapper around git or a cancelled token. The recurring rule is that a
 * commit not made leaves the index as it was, while one that was made is reported even if git died
 * afterwards. The last part covers sparse checkouts, first the pattern helpers alone and then
 * commits of files outside the checked-out part.
 */
#include <gtest/gtest.h>

#include <map>

#include "service_fixture.hpp"
#include "tw2/git/output_parsers.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/actions/commit.hpp"
#include "tw2/git_service/actions/sparse_patterns.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service::test {
namespace {

// A broker whose forwarder answers every question with a fixed answer and
// keeps the large-file warnings it was asked.
struct FakeBroker {
  // The forwarder keeps a pointer to this object, so the object must stay in place and outlive the
  // broker's last question. Member initializers run before this body, so the broker already exists
  // here.
  explicit FakeBroker(PromptResponse answer) {
    broker->set_forwarder([this, answer](const PromptEnvelope& envelope) {
      if (const auto* warning = std::get_if<prompts::FileSizeWarning>(&envelope.prompt)) {
        FileSizeWarningPrompt seen{warning->title, warning->description, {},
                                   static_cast<std::uint32_t>(warning->total_count)};
        for (const auto& [path, size] : warning->files) seen.files.push_back({path, size});
        // The lock covers only the recording and is released before the answer is given.
        std::lock_guard lock(mutex);
        asked.push_back(std::move(seen));
      }
      // Answering last means that by the time the waiting commit goes on, the warning is already
      // in the list. Other kinds of question get the same answer but are not recorded.
      broker->respond(envelope.id, answer);
    });
  }
  std::shared_ptr<PromptBroker> broker = std::make_shared<PromptBroker>();
  std::mutex mutex;
  std::vector<FileSizeWarningPrompt> asked;  // guarded by mutex
};

// Gives each test its own repository, service and event recorder. Tests that need several
// independent rounds build further repositories of their own instead of reusing this one.
class CommitActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = make_repo(tmp_.path() / "repo");
    service_ = make_service(repo_, events_);
  }
  // An empty path list is not an empty commit: it asks for everything staged. Tests that need more
  // than a message and paths fill in the request themselves.
  git::GitExpected<CommitOutcome> commit(std::vector<std::string> paths, std::string message = "change") {
    CommitRequest request;
    request.message = std::move(message);
    request.paths = std::move(paths);
    return commit_changes_action(*service_, request);
  }
  std::string head() { return git_line(repo_, {"rev-parse", "HEAD"}); }

  // Declared first and so destroyed last: the folder is removed only after the service working in
  // it is gone.
  TempDir tmp_;
  fs::path repo_;
  std::shared_ptr<PublishedEvents> events_ = std::make_shared<PublishedEvents>();
  std::unique_ptr<GitRepoService> service_;
};

// Follows one commit with a binary file, a text file and a file left out, from the attributes
// written to the event published.
TEST_F(CommitActionTest, RoutesBinaryFilesToLfsAndCommitsOnlyTheSelection) {
  // The length is given because the bytes contain NULs; built from the bare literal, the string
  // would stop at the first one. The count is 8 signature bytes, 2 NULs and the 6 letters of
  // "binary".
  write_file(repo_ / "image.png", std::string("\x89PNG\r\n\x1a\n\0\0binary", 16));
  write_file(repo_ / "notes.txt", "text\n");
  write_file(repo_ / "other.txt", "not selected\n");
  auto outcome = commit({"image.png", "notes.txt"}, "add files");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(head().starts_with(outcome->commit_id));
  EXPECT_GE(outcome->commit_id.size(), 7u);
  EXPECT_EQ(outcome->commit_id, git_line(repo_, {"rev-parse", "--short", "HEAD"})) << "as git abbreviates it";

  const std::string attributes = read_file(repo_ / ".gitattributes");
  EXPECT_NE(attributes.find("*.png filter=lfs diff=lfs merge=lfs -text"), std::string::npos) << attributes;
  EXPECT_NE(attributes.find(".gitattributes merge=union"), std::string::npos) << attributes;
  // The attributes file joins the commit although it was not selected, since without it the
  // committed pointer would not be read as an LFS file. The unselected file stays out.
  EXPECT_EQ(git_line(repo_, {"ls-tree", "--name-only", "HEAD"}), ".gitattributes\nREADME.md\nimage.png\nnotes.txt");
  // The blob in git is the text pointer and not the picture's bytes.
  EXPECT_TRUE(git_ok(repo_, {"cat-file", "-p", "HEAD:image.png"}).starts_with("version https://git-lfs"));
  EXPECT_EQ(git_line(repo_, {"status", "--porcelain"}), "?? other.txt");
  const auto published = events_->take();
  EXPECT_NE(std::find(published.begin(), published.end(), "vcs://state/history"), published.end());
}

// A message git would clean to nothing is refused as git refuses it, but
// before the LFS attributes are written; what git keeps as text commits.
TEST_F(CommitActionTest, ABlankMessageIsRefusedBeforeAnythingIsWritten) {
  write_file(repo_ / "image.png", std::string("\x89PNG\r\n\x1a\n\0\0binary", 16));
  const std::string before = head();
  for (const std::string blank : {"", " ", "\n\n", " \t\r\n "}) {
    auto outcome = commit({"image.png"}, blank);
    ASSERT_FALSE(outcome) << "[" << blank << "]";
    // The refusal has the same shape as a failed git command, with a classification on it, so
    // callers handle it as they handle git's own refusal.
    const auto* failed = outcome.error().get_if<vcs::vcs_errors::CommandFailed>();
    ASSERT_NE(failed, nullptr) << outcome.error().display();
    const auto* kind = dynamic_cast<const git::GitErrorKind*>(failed->classification.get());
    ASSERT_NE(kind, nullptr);
    EXPECT_TRUE(kind->is<git::git_error_kinds::EmptyCommitMessage>()) << "[" << blank << "]";
    // The picture being the only entry shows that no attributes file was written and nothing was
    // staged.
    EXPECT_EQ(git_line(repo_, {"status", "--porcelain"}), "?? image.png") << "[" << blank << "]";
    EXPECT_EQ(head(), before);
  }
  // These two bytes are a no-break space in UTF-8. git's cleanup strips only ASCII whitespace, so
  // to git this message has text.
  auto made = commit({"image.png"}, "\xc2\xa0");
  ASSERT_TRUE(made) << made.error().display();
  // One newline ends the stored message, the other is added by the log command.
  EXPECT_EQ(git_ok(repo_, {"log", "-1", "--format=%B"}), "\xc2\xa0\n\n");
}

// git reads "*.png" letter for letter: a picture named in capitals goes to
// LFS by a pattern of its own, also where pictures went there before.
TEST_F(CommitActionTest, APictureNamedInCapitalsGoesToLfs) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
  write_file(repo_ / "first.png", png);
  // The first commit puts the lower-case pattern in place, so the second cannot count on finding
  // no picture rule at all.
  ASSERT_TRUE(commit({"first.png"}, "lower case"));
  write_file(repo_ / "IMAGE.PNG", png);
  auto outcome = commit({"IMAGE.PNG"}, "capitals");
  ASSERT_TRUE(outcome) << outcome.error().display();
  for (const char* name : {"first.png", "IMAGE.PNG"})
    EXPECT_TRUE(git_ok(repo_, {"cat-file", "-p", std::string("HEAD:") + name}).starts_with("version https://git-lfs"))
        << name;
  // An empty status also shows that the attributes file changed for the second picture went into
  // that commit.
  EXPECT_EQ(git_line(repo_, {"status", "--porcelain"}), "");
}

// A commit of a selection must neither take in what was staged before nor drop it from the index.
TEST_F(CommitActionTest, WorkStagedEarlierOutsideTheSelectionStaysStaged) {
  write_file(repo_ / "staged.txt", "staged before\n");
  git_ok(repo_, {"add", "staged.txt"});
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) {
    many.push_back("f" + std::to_string(i) + ".txt");
    write_file(repo_ / many.back(), "x\n");
  }
  auto outcome = commit(many);
  ASSERT_TRUE(outcome) << outcome.error().display();
  // Empty output means the commit did not touch the file that was staged earlier.
  EXPECT_EQ(git_line(repo_, {"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD", "--", "staged.txt"}), "");
  // The repository's first commit and this one: the 30 files went in together.
  EXPECT_EQ(git_line(repo_, {"rev-list", "--count", "HEAD"}), "2");
  EXPECT_EQ(git_line(repo_, {"ls-tree", "--name-only", "HEAD", "--", "f29.txt"}), "f29.txt");
  EXPECT_EQ(git_line(repo_, {"status", "--porcelain"}), "A  staged.txt");
}

// No selection commits what is staged; an accepted ignore rule then adds
// its ignore file to that commit instead of narrowing it to the file.
TEST_F(CommitActionTest, AnAcceptedIgnoreRuleJoinsACommitOfEverythingStaged) {
  write_file(repo_ / "staged.txt", "staged before\n");
  git_ok(repo_, {"add", "staged.txt"});
  // The paths stay empty here. If the ignore file were added as though it were a selection, the
  // commit would hold that file alone and leave the staged one behind.
  CommitRequest request;
  request.message = "staged work";
  request.accepted_ignore_ids = {"os-dsstore"};
  auto outcome = commit_changes_action(*service_, request);
  ASSERT_TRUE(outcome) << outcome.error().display();
  const std::string committed = git_line(repo_, {"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD"});
  EXPECT_NE(committed.find("staged.txt"), std::string::npos) << committed;
  EXPECT_NE(committed.find(".gitignore"), std::string::npos) << committed;
  EXPECT_EQ(git_line(repo_, {"diff", "--cached", "--name-only"}), "") << "nothing staged is left behind";
}

// Five files around the size limit show which ones are counted, which are listed, and that a
// refusal leaves the repository untouched.
TEST_F(CommitActionTest, SizeWarningGoesThroughTheBrokerAndCancelStopsBeforeStaging) {
  // The warning's text names GitHub, and this remote is where the repository refers to it.
  git_ok(repo_, {"remote", "add", "origin", "https://github.com/example/project.git"});
  auto broker = std::make_shared<FakeBroker>(PromptResponse::Abort);
  service_->set_prompt_broker(broker->broker);
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "big" + std::to_string(i) + ".bin";
    write_file(repo_ / name, "");
    // Sparse files: the size counts, no disk is used.
    fs::resize_file(repo_ / name, i == 4 ? kHostedLfsFileLimit : kHostedLfsFileLimit + 1);
    paths.push_back(name);
  }
  const std::string before = head();
  auto outcome = commit(paths);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is<vcs::vcs_errors::Cancelled>());
  ASSERT_EQ(broker->asked.size(), 1u);
  const auto& prompt = broker->asked.front();
  EXPECT_EQ(prompt.title, "Large files detected");
  EXPECT_EQ(prompt.description, "These files exceed GitHub's 2 GB LFS file size limit and will be rejected.");
  // The fifth file is exactly at the limit and does not count; only a size above it does.
  EXPECT_EQ(prompt.total_count, 4u);
  // The list is cut to three files while the total still counts all four.
  ASSERT_EQ(prompt.files.size(), 3u);
  EXPECT_EQ(prompt.files[0], (PromptFile{"big0.bin", kHostedLfsFileLimit + 1}));
  EXPECT_EQ(head(), before);
  // The question is asked before staging, so an abort has nothing to take back.
  EXPECT_EQ(git_line(repo_, {"diff", "--cached", "--name-only"}), "");
}

// Nobody answers the warning; the commit's own cancel must end the wait.
TEST_F(CommitActionTest, CancellingTheCommitEndsItsSizeWarning) {
  git_ok(repo_, {"remote", "add", "origin", "https://github.com/example/project.git"});
  write_file(repo_ / "big.bin", "");
  fs::resize_file(repo_ / "big.bin", kHostedLfsFileLimit + 1);
  CommitRequest request;
  request.message = "big";
  request.paths = {"big.bin"};
  auto broker = std::make_shared<PromptBroker>();
  // The captured token is a copy that shares its state with the one in the request. Nothing
  // responds to the question, so if the wait did not watch this token, the commit would not
  // return.
  broker->set_forwarder([cancel = request.progress.cancel](const PromptEnvelope&) { cancel.cancel(); });
  service_->set_prompt_broker(broker);
  const std::string before = head();
  auto outcome = commit_changes_action(*service_, request);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is<vcs::vcs_errors::Cancelled>());
  // The cancelled question is also withdrawn from the broker and does not stay behind as pending.
  EXPECT_EQ(broker->pending_count(), 0u);
  EXPECT_EQ(head(), before);
}

// A commit on a detached HEAD would belong to no branch, so it is refused until the request names
// the branch to attach to.
TEST_F(CommitActionTest, DetachedHeadNeedsTheConfirmedBranch) {
  const std::string main_tip = head();
  git_ok(repo_, {"checkout", "--detach", "HEAD"});
  write_file(repo_ / "a.txt", "a\n");
  auto refused = commit({"a.txt"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<vcs::vcs_errors::DetachedHead>());
  // The refusal must not have moved the branch either.
  EXPECT_EQ(git_line(repo_, {"rev-parse", "refs/heads/main"}), main_tip);

  CommitRequest request;
  request.message = "on main";
  request.paths = {"a.txt"};
  request.attach_branch = "main";
  auto outcome = commit_changes_action(*service_, request);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(git_line(repo_, {"symbolic-ref", "--short", "HEAD"}), "main");
  // The new commit sits directly on the old tip of main, so attaching the branch lost nothing and
  // added no extra commit.
  EXPECT_EQ(git_line(repo_, {"rev-parse", "HEAD^"}), main_tip);
}

// The caller's read serves the commit only while nothing was written since:
// a HEAD detached through the same handles afterwards is seen.
TEST_F(CommitActionTest, AWriteAfterTheCallersReadMakesTheCommitReadAgain) {
  write_file(repo_ / "a.txt", "a\n");
  auto read = rescan_changes_with_repo_info(*service_);
  ASSERT_TRUE(read) << read.error().display();
  // Run through the service's own provider, unlike the test helper's git, so the service can tell
  // that something was written after the read.
  git::GitCommand detach = git::new_git_command(service_->provider(), repo_);
  detach.args = {"checkout", "-q", "--detach", "HEAD"};
  ASSERT_TRUE(git::run_git_command(std::move(detach), {}));
  CommitRequest request;
  request.message = "change";
  request.paths = {"a.txt"};
  // This read says HEAD is on main, which is no longer true. A commit that relied on it would miss
  // the detached HEAD.
  request.state_read_at = *read;
  auto refused = commit_changes_action(*service_, request);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<vcs::vcs_errors::DetachedHead>());

  git_ok(repo_, {"checkout", "-q", "main"});
  // The earlier read is out of date, so a new one is taken once main is checked out again; nothing
  // is written between it and the commit.
  read = rescan_changes_with_repo_info(*service_);
  ASSERT_TRUE(read) << read.error().display();
  events_->take();
  request.state_read_at = *read;
  auto made = commit_changes_action(*service_, request);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE(head().starts_with(made->commit_id));
  EXPECT_EQ(git_line(repo_, {"ls-tree", "--name-only", "HEAD"}), "README.md\na.txt");
}

// Takes the repository through states that forbid a commit, each with its own error: unresolved
// conflicts, an unfinished merge, and a state that is still loading.
TEST_F(CommitActionTest, RepositoryStateGuards) {
  git_ok(repo_, {"checkout", "-b", "side"});
  write_file(repo_ / "README.md", "side\n");
  commit_all(repo_, "side");
  git_ok(repo_, {"checkout", "main"});
  write_file(repo_ / "README.md", "main\n");
  commit_all(repo_, "main");
  // Both branches changed the same file, so the merge is expected to fail and leave a conflict in
  // the index.
  EXPECT_FALSE(git_run(repo_, {"merge", "side"}));
  auto conflicted = commit({"README.md"});
  ASSERT_FALSE(conflicted);
  EXPECT_TRUE(conflicted.error().is<vcs::vcs_errors::ConflictsInIndex>());
  write_file(repo_ / "README.md", "resolved\n");
  git_ok(repo_, {"add", "README.md"});
  // Adding the file clears the conflict but does not end the merge, so the next guard answers.
  auto merging = commit({"README.md"});
  ASSERT_FALSE(merging);
  EXPECT_TRUE(merging.error().is<vcs::vcs_errors::MergeInProgress>());

  // The merge is still unfinished here, yet the error is the one for loading: that guard comes
  // before the merge guard.
  service_->state().loading = true;
  auto not_ready = commit({"README.md"});
  ASSERT_FALSE(not_ready);
  EXPECT_TRUE(not_ready.error().is<vcs::vcs_errors::StateNotReady>());
}

TEST_F(CommitActionTest, ANestedRepositoryAloneIsNothingToCommit) {
  make_repo(repo_ / "nested");
  auto outcome = commit({"nested"});
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is<vcs::vcs_errors::NothingToCommit>());
  // A plain add would record the nested repository as a bare commit pointer; the index must hold
  // no such entry.
  EXPECT_EQ(git_line(repo_, {"ls-files", "--stage", "nested"}), "");
}

// Selecting a folder takes its files but not a repository lying in it, which stays untracked
// instead of failing the commit.
TEST_F(CommitActionTest, ANestedRepositoryInsideASelectedFolderIsLeftOut) {
  write_file(repo_ / "dir/file.txt", "f\n");
  make_repo(repo_ / "dir/nested");
  auto outcome = commit({"dir"});
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(git_line(repo_, {"ls-tree", "-r", "--name-only", "HEAD", "dir"}), "dir/file.txt");
  EXPECT_EQ(git_line(repo_, {"status", "--porcelain"}), "?? dir/nested/");
}

// Its bytes name the folder to take back out of the index.
TEST_F(CommitActionTest, ANestedRepositoryNamedOutsideUtf8InsideASelectedFolderIsLeftOut) {
  write_file(repo_ / "dir/file.txt", "f\n");
  make_repo(repo_ / "dir/caf\xe9");
  auto outcome = commit({"dir"});
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(git_line(repo_, {"ls-tree", "-r", "--name-only", "HEAD", "dir"}), "dir/file.txt");
  // 160000 is the mode git gives to a commit pointer, so no listed entry may carry it.
  EXPECT_EQ(git_line(repo_, {"ls-files", "--stage", "dir"}).find("160000"), std::string::npos);
}

// Beside files and a link to it, a selected nested repository is left out;
// the link is committed as the link it is.
TEST_F(CommitActionTest, ANestedRepositoryBesideFilesAndALinkToItIsLeftOut) {
  write_file(repo_ / "a.txt", "a\n");
  make_repo(repo_ / "nested");
  // The link points at a repository but must be judged as a link. Followed to its target, it would
  // be left out together with the nested repository.
  fs::create_directory_symlink("nested", repo_ / "link");
  auto outcome = commit({"a.txt", "nested", "link"});
  ASSERT_TRUE(outcome) << outcome.error().display();
  const std::string listed = git_line(repo_, {"ls-tree", "-r", "--name-only", "HEAD"});
  EXPECT_NE(listed.find("a.txt"), std::string::npos) << listed;
  EXPECT_NE(listed.find("link"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("nested"), std::string::npos) << listed;
  // 120000 is git's mode for a symbolic link.
  EXPECT_EQ(git_line(repo_, {"ls-tree", "HEAD", "--", "link"}).substr(0, 6), "120000");
  EXPECT_EQ(git_line(repo_, {"status", "--porcelain"}), "?? nested/");
}

// A submodule checked out at an older commit than the recorded one is held back when only its
// folder was selected. Otherwise committing the folder would silently move the pointer back.
TEST_F(CommitActionTest, ASubmoduleMovedBackwardsInASelectedFolderKeepsItsPointer) {
  const fs::path lib = make_repo(tmp_.path() / "lib");
  const std::string older = git_line(lib, {"rev-parse", "HEAD"});
  write_file(lib / "more.txt", "more\n");
  const std::string newer = commit_all(lib, "more");
  // git refuses the file transport for submodules by default, so it is allowed for this one
  // command.
  git_ok(repo_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "mods/lib"});
  commit_all(repo_, "add lib");
  // The recorded pointer is the newer commit while the submodule's files are now at the older one,
  // which is the backward move.
  git_ok(repo_ / "mods/lib", {"checkout", "-q", older});
  write_file(repo_ / "mods/notes.txt", "notes\n");
  auto outcome = commit({"mods"});
  ASSERT_TRUE(outcome) << outcome.error().display();
  // Both the commit and the index must keep the newer pointer; an index left at the older one
  // would carry the move into the next commit.
  EXPECT_EQ(git_line(repo_, {"rev-parse", "HEAD:mods/lib"}), newer);
  EXPECT_EQ(git_line(repo_, {"rev-parse", ":mods/lib"}), newer);
  EXPECT_EQ(git_line(repo_, {"ls-tree", "--name-only", "HEAD", "mods/notes.txt"}), "mods/notes.txt");

  // Moved forwards, the pointer goes into the commit.
  git_ok(repo_ / "mods/lib", {"checkout", "-q", newer});
  write_file(lib / "third.txt", "3\n");
  const std::string third = commit_all(lib, "third");
  git_ok(repo_ / "mods/lib", {"fetch", "-q"});
  git_ok(repo_ / "mods/lib", {"checkout", "-q", third});
  write_file(repo_ / "mods/notes.txt", "notes 2\n");
  outcome = commit({"mods"});
  ASSERT_TRUE(outcome) << outcome.error().display();
  // The third commit follows the recorded one, so this time the selected folder brings the pointer
  // along.
  EXPECT_EQ(git_line(repo_, {"rev-parse", "HEAD:mods/lib"}), third);
}

// Unread, the index's pointers cannot tell which submodule must be held
// back: the commit stops instead of taking the moved-back one.
TEST_F(CommitActionTest, AnUnreadSubmodulePointerStopsTheCommit) {
  const fs::path lib = make_repo(tmp_.path() / "lib");
  const std::string older = git_line(lib, {"rev-parse", "HEAD"});
  write_file(lib / "more.txt", "more\n");
  const std::string newer = commit_all(lib, "more");
  git_ok(repo_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "mods/lib"});
  commit_all(repo_, "add lib");
  const std::string head_before = head();
  git_ok(repo_ / "mods/lib", {"checkout", "-q", older});
  write_file(repo_ / "mods/notes.txt", "notes\n");
  const fs::path wrapper = tmp_.path() / "git";
  // The script fails only for the one listing that reads the pointers under the selected folder
  // and hands every other command to the real git. The failure therefore comes from that step
  // alone.
  write_file(wrapper, "#!/bin/sh\ncase \"$*\" in\n  *\"ls-files -s -z -- mods\"*) echo 'fatal: index unreadable' >&2; "
                      "exit 128;;\nesac\nexec '" + git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  // A copy of the configuration is changed, so services made from the common one keep using the
  // real git.
  auto config = std::make_shared<git::GitRunnerConfig>(*git_config());
  config->git_path = wrapper;
  GitRepoService failing(repo_, git::GitRunnerHandles::create(config));
  CommitRequest request;
  request.message = "change";
  request.paths = {"mods"};
  auto outcome = commit_changes_action(failing, request);
  ASSERT_FALSE(outcome) << "committed without knowing which pointer to hold back";
  const auto* failed = outcome.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr) << outcome.error().display();
  // git's own words reach the caller, so the reason for the stop can be shown.
  EXPECT_NE(failed->stderr_text.find("index unreadable"), std::string::npos) << failed->stderr_text;
  EXPECT_EQ(head(), head_before);
  EXPECT_EQ(git_line(repo_, {"rev-parse", ":mods/lib"}), newer);
}

// Once git has made the commit, a hook that fails afterwards cannot turn it into a failed commit.
TEST_F(CommitActionTest, AFailingPostCommitHookKeepsTheCommit) {
  struct Hook : RepoServiceHook {
    std::vector<std::string> seen;
    git::GitExpected<void> after_commit(const fs::path&, std::string_view id) override {
      // The id is noted before the failure is returned, which proves that the hook ran.
      seen.emplace_back(id);
      return std::unexpected(vcs::VcsError::internal("thumbnail failed"));
    }
  };
  auto first = std::make_shared<Hook>();
  auto second = std::make_shared<Hook>();
  service_->add_hook(first);
  service_->add_hook(second);
  write_file(repo_ / "a.txt", "a\n");
  auto outcome = commit({"a.txt"});
  ASSERT_TRUE(outcome) << outcome.error().display();
  // The hook is given the same abbreviated id as the outcome. Its failure ends the round of hooks,
  // so the second one sees nothing.
  EXPECT_EQ(first->seen, std::vector<std::string>{outcome->commit_id});
  EXPECT_TRUE(second->seen.empty());
  EXPECT_EQ(git_line(repo_, {"log", "-1", "--format=%s"}), "change");
}

// A hook asked before the commit can stop it, both for a selection and for a commit of the whole
// index.
TEST_F(CommitActionTest, APreCommitVetoStopsEveryCommit) {
  struct Veto : RepoServiceHook {
    int calls = 0;
    git::GitExpected<void> before_commit(const fs::path&) override {
      ++calls;
      return std::unexpected(vcs::VcsError::internal("not now"));
    }
  };
  const struct {
    const char* name;
    std::vector<std::string> paths;
  } cases[] = {{"selection", {"a.txt"}}, {"whole index", {}}};
  // Each case has its own repository, service and hooks, so the call counts start at zero and the
  // staged file is the same.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path repo = make_repo(tmp.path() / "repo");
    auto service = make_service(repo);
    auto veto = std::make_shared<Veto>();
    auto later = std::make_shared<Veto>();
    service->add_hook(veto);
    service->add_hook(later);
    write_file(repo / "a.txt", "a\n");
    git_ok(repo, {"add", "a.txt"});
    const std::string before = git_line(repo, {"rev-parse", "HEAD"});
    CommitRequest request;
    request.message = "vetoed";
    request.paths = c.paths;
    auto outcome = commit_changes_action(*service, request);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().display().find("not now"), std::string::npos) << outcome.error().display();
    // The first veto settles it: the hook registered after it is not asked.
    EXPECT_EQ(veto->calls, 1);
    EXPECT_EQ(later->calls, 0);
    EXPECT_EQ(git_line(repo, {"rev-parse", "HEAD"}), before);
    EXPECT_EQ(git_line(repo, {"status", "--porcelain"}), "A  a.txt") << "the index as the commit found it";
  }
}

// The tree shown after a commit carries the sizes git itself gives, LFS
// pointers included, whether or not a tree was shown before; the commit's
// new blobs are known to the service without a listing having read them.
TEST_F(CommitActionTest, TheTreeAfterACommitHasGitsSizes) {
  for (const bool shown_before : {true, false}) {
    SCOPED_TRACE(shown_before ? "tree shown before" : "fresh service");
    TempDir tmp;
    const fs::path repo = make_repo(tmp.path() / "repo");
    write_file(repo / "gone.txt", "to be deleted\n");
    write_file(repo / "kept" / "same.txt", "unchanged\n");
    commit_all(repo, "start");
    auto service = make_service(repo);
    // Loading the tree first gives the service the sizes of the files already committed; the fresh
    // service knows none of them.
    if (shown_before) {
      ASSERT_TRUE(reload_state_after_head_change(*service, {SliceKind::Tree}));
    }
    // The picture is 3016 bytes, far larger than an LFS pointer, so the two sizes cannot be
    // confused below.
    write_file(repo / "art" / "image.png", std::string("\x89PNG\r\n\x1a\n\0\0binary", 16) + std::string(3000, 'p'));
    write_file(repo / "five.txt", "12345");
    write_file(repo / "README.md", "longer readme than before\n");
    fs::remove(repo / "gone.txt");
    CommitRequest request;
    request.message = "sizes";
    request.paths = {"art/image.png", "five.txt", "README.md", "gone.txt"};
    // Earlier commands are dropped so that only those of this commit are counted.
    log_capture().clear();
    auto outcome = commit_changes_action(*service, request);
    ASSERT_TRUE(outcome) << outcome.error().display();
    // Sizes are read once, beside git commit, and for a shown tree the
    // listing after it opens no blob.
    std::vector<std::string> size_reads, long_listings;
    for (const auto& e : log_capture().snapshot()) {
      // Only the start record is counted, so a command that logs more than one event still counts
      // once.
      if (e.field("ev") != "start") continue;
      const std::string args = e.field("args");
      if (args.find("\"--batch-check\", \"--buffer\"") != std::string::npos) size_reads.push_back(args);
      if (args.find("ls-tree") != std::string::npos && args.find("\"-l\"") != std::string::npos)
        long_listings.push_back(args);
    }
    // With a tree shown before, one read covers the commit's new blobs. The fresh service needs a
    // second read for the file the commit did not touch.
    EXPECT_EQ(size_reads.size(), shown_before ? 1u : 2u) << "the kept file's size is not known to a fresh service";
    // The message is built only when the check fails, so taking the first element of an empty list
    // does not happen.
    EXPECT_TRUE(long_listings.empty()) << long_listings.front();

    const std::string listing = git_ok(repo, {"ls-tree", "-r", "-l", "-z", "HEAD"});
    std::map<std::string, std::uint64_t> sizes_by_path;
    git::BlobSizes held;
    // The sizes are copied out inside the callback, so the checks below work on a fixed copy.
    service->blob_sizes.read([&](const git::BlobSizes& sizes) { held = sizes; });
    for (std::string_view record : git::split(listing, '\0')) {
      const auto entry = git::parse_ls_tree_long_line(record);
      if (!entry) continue;
      ASSERT_TRUE(entry->size) << entry->path;
      sizes_by_path[entry->path] = *entry->size;
      // The untouched file is checked in the held sizes only when a tree was shown before; for a
      // fresh service the test makes no claim about it.
      if (entry->path != "kept/same.txt" || shown_before) {
        auto it = held.find(entry->object_id);
        ASSERT_NE(it, held.end()) << entry->path;
        EXPECT_EQ(it->second, *entry->size) << entry->path;
      }
    }
    // The five are the attributes file, the readme, the picture, the text file and the untouched
    // one; the deleted file is gone.
    ASSERT_EQ(sizes_by_path.size(), 5u) << listing;
    EXPECT_EQ(sizes_by_path["five.txt"], 5u);
    EXPECT_LT(sizes_by_path["art/image.png"], 200u) << "the pointer's size, not the image's";
    auto tree = service->state().tree.read();
    ASSERT_TRUE(tree);
    for (const auto& [path, size] : sizes_by_path) {
      const TreeNode* node = arena_tree_lookup_path(*tree, path);
      ASSERT_NE(node, nullptr) << path;
      EXPECT_EQ(node->size, size) << path;
    }
    EXPECT_EQ(arena_tree_lookup_path(*tree, "gone.txt"), nullptr);
  }
}

// The commit exists but the view cannot be brought up to date. The error has to say both, or the
// user might commit again.
TEST_F(CommitActionTest, AFailedRefreshAfterTheCommitFailsItAndSaysTheCommitWasMade) {
  struct BreakIndex : RepoServiceHook {
    fs::path repo;
    git::GitExpected<void> after_commit(const fs::path&, std::string_view) override {
      // Runs after git has moved HEAD, so the commit is made and only the refresh that follows
      // meets the unreadable index.
      write_file(repo / ".git/index", "not an index");
      return {};
    }
  };
  auto hook = std::make_shared<BreakIndex>();
  hook->repo = repo_;
  service_->add_hook(hook);
  write_file(repo_ / "a.txt", "a\n");
  const std::string before = head();
  auto outcome = commit({"a.txt"});
  ASSERT_FALSE(outcome) << "a view that could not be refreshed is not a plain success";
  EXPECT_TRUE(outcome.error().user_message().starts_with(
      "The commit was made, but the repository view could not be refreshed: "))
      << outcome.error().user_message();
  EXPECT_NE(head(), before) << "the commit stays";
}

// Cancels a token when the commit reaches one step.
struct CancelTokenAtStep : RepoServiceHook {
  std::optional<CommitStep> at;
  // A default token is a live one. The tests copy it into the request, and both copies share one
  // state, so cancelling here reaches the running commit.
  vcs::CancellationToken token;
  void at_commit_step(const fs::path&, CommitStep step) override {
    // An empty step equals no step, so a hook without one does not cancel.
    if (at == step) token.cancel();
  }
};

// Stopped before git made the commit (cancelled at a step, or git's own
// pre-commit hook refusing): the index holds what it held before, a change
// the user had staged before included, and nothing is left in the git
// folder. Cancelled once git has ended, or git ended by someone else after
// it moved HEAD, the commit stands and is reported with its revision.
TEST_F(CommitActionTest, ACommitStoppedBeforeGitMadeItLeavesTheIndexAsItWas) {
  struct Case {
    const char* name;
    std::optional<CommitStep> cancel_at;
    // For example "pre-commit\nexit 1\n" becomes a file named pre-commit with the script "exit 1";
    // an empty string means no hook.
    const char* git_hook;  // a hook of git's own, "name\nscript"
    bool made;
  };
  const Case cases[] = {
      {"before staging", CommitStep::BeforeStaging, "", false},
      {"staged", CommitStep::Staged, "", false},
      {"before git commit", CommitStep::BeforeGitCommit, "", false},
      {"refused by git's pre-commit hook", std::nullopt, "pre-commit\nexit 1\n", false},
      {"after git commit ended", CommitStep::GitCommitEnded, "", true},
      {"git killed after it made the commit", std::nullopt, "post-commit\nkill -KILL $PPID\n", true},
  };
  // Staged outside every selection, so each stopped case also shows whether the user's own staged
  // work survived.
  write_file(repo_ / "staged.txt", "staged before\n");
  git_ok(repo_, {"add", "staged.txt"});
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(repo_ / "README.md", "edited " + std::to_string(round) + "\n");
    // The counter moves on here, so the request further down names the same file with the count
    // minus one.
    write_file(repo_ / ("new-" + std::to_string(round++) + ".txt"), "new\n");
    const std::string index_before = git_line(repo_, {"ls-files", "--stage"});
    const std::string head_before = head();
    auto hook = std::make_shared<CancelTokenAtStep>();
    hook->at = c.cancel_at;
    const std::string git_hook = c.git_hook;
    const fs::path git_hook_file = repo_ / ".git/hooks" / git_hook.substr(0, git_hook.find('\n'));
    if (!git_hook.empty()) {
      write_file(git_hook_file, "#!/bin/sh\n" + git_hook.substr(git_hook.find('\n') + 1));
      fs::permissions(git_hook_file, fs::perms::owner_all);
    }
    // Hooks from earlier cases stay registered and may fire again, but they cancel only their own
    // tokens, which the new request does not use.
    service_->add_hook(hook);

    CommitRequest request;
    request.message = "change";
    request.paths = {"README.md", "new-" + std::to_string(round - 1) + ".txt"};
    request.progress.cancel = hook->token;
    auto outcome = commit_changes_action(*service_, request);
    // Removed before any assertion, so a hook of git's own cannot reach the next case.
    if (!git_hook.empty()) fs::remove(git_hook_file);
    if (c.made) {
      ASSERT_TRUE(outcome) << outcome.error().display();
      // The old HEAD is the direct parent: one commit was made, and not a second one after git was
      // killed.
      EXPECT_EQ(git_line(repo_, {"rev-parse", "HEAD~1"}), head_before);
      EXPECT_FALSE(outcome->commit_id.empty());
      EXPECT_EQ(outcome->commit_id, git_line(repo_, {"rev-parse", "--short", "HEAD"}));
      // A killed git can leave its lock behind, which would block every later command that writes
      // the index.
      EXPECT_FALSE(fs::exists(repo_ / ".git/index.lock"));
      git_ok(repo_, {"reset", "-q", "HEAD~1"});  // the next case starts from the same HEAD
      // The reset took the commit's changes out of the index and the staged file with them, so the
      // file is staged again for the next case.
      git_ok(repo_, {"add", "staged.txt"});
      continue;
    }
    ASSERT_FALSE(outcome);
    // A cancel is reported as one, while a refusal by git's own hook is reported as a failed
    // command.
    if (c.cancel_at) {
      EXPECT_TRUE(outcome.error().get_if<vcs::vcs_errors::Cancelled>()) << outcome.error().display();
    } else {
      EXPECT_TRUE(outcome.error().get_if<vcs::vcs_errors::CommandFailed>()) << outcome.error().display();
    }
    EXPECT_EQ(head(), head_before);
    // The full listing is compared, with modes and object ids, so a file left staged with other
    // content would show up too.
    EXPECT_EQ(git_line(repo_, {"ls-files", "--stage"}), index_before);
    EXPECT_EQ(git_line(repo_, {"diff", "--cached", "--name-only"}), "staged.txt");
    // The index itself has no dot after its name, so it passes; a lock or a temporary copy of the
    // index would not.
    for (const auto& entry : fs::directory_iterator(repo_ / ".git"))
      EXPECT_FALSE(entry.path().filename().string().starts_with("index.")) << entry.path();
  }
}

// git, killed after it made the commit, stored the message as it cleans it,
// or as a commit-msg hook of its own rewrote it: the commit is still known for
// this one's, also when it took only the selection of what was staged.
TEST_F(CommitActionTest, AGitKilledAfterItMadeTheCommitIsStillKnownForThisOne) {
  const struct {
    const char* name;
    const char* commit_msg_hook;  // "" for none
    const char* message;
    // What the log prints for the stored message, so it ends with one newline more than the
    // message itself.
    const char* stored;
    bool staged_beside;  // a file staged before, outside the selection
  } cases[] = {
      {"cleaned message", "", "\n\n  subject  \t\n\n\n\nbody line \r\n\n", "  subject\n\nbody line\n\n", false},
      {"message rewritten by git's commit-msg hook", "echo 'Change-Id: I0' >> \"$1\"\n", "subject",
       "subject\nChange-Id: I0\n\n", false},
      {"rewritten, with only the selection committed", "echo 'Change-Id: I0' >> \"$1\"\n", "subject",
       "subject\nChange-Id: I0\n\n", true},
  };
  // The post-commit hook runs once HEAD has moved, and its parent process is git. git therefore
  // ends by a signal although the commit exists, and the exit status alone cannot tell.
  write_file(repo_ / ".git/hooks/post-commit", "#!/bin/sh\nkill -KILL $PPID\n");
  fs::permissions(repo_ / ".git/hooks/post-commit", fs::perms::owner_all);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path commit_msg = repo_ / ".git/hooks/commit-msg";
    // Takes away the previous case's hook; removing a file that does not exist is no error here.
    fs::remove(commit_msg);
    if (*c.commit_msg_hook != '\0') {
      write_file(commit_msg, std::string("#!/bin/sh\n") + c.commit_msg_hook);
      fs::permissions(commit_msg, fs::perms::owner_all);
    }
    // With another file staged, the commit's tree differs from the full index, so the commit has
    // to be recognised by the selection it took.
    if (c.staged_beside) {
      write_file(repo_ / "beside.txt", "staged before\n");
      git_ok(repo_, {"add", "beside.txt"});
    }
    write_file(repo_ / "README.md", "edited " + std::to_string(round++) + "\n");
    const std::string before = head();
    auto outcome = commit({"README.md"}, c.message);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(git_line(repo_, {"rev-parse", "HEAD~1"}), before);
    // In the first case the leading blank lines and trailing spaces go and the blank run shrinks
    // to one line, while the two spaces before "subject" stay.
    EXPECT_EQ(git_ok(repo_, {"log", "-1", "--format=%B"}), c.stored);
    EXPECT_EQ(outcome->commit_id, git_line(repo_, {"rev-parse", "--short", "HEAD"}));
    EXPECT_EQ(git_line(repo_, {"diff", "--cached", "--name-only"}), c.staged_beside ? "beside.txt" : "");
  }
}

// The person's own git, run in a terminal beside the program, at one step of
// the program's commit; the commit may be cancelled there too.
struct PersonsGitAtStep : RepoServiceHook {
  fs::path repo;
  CommitStep at = CommitStep::BeforeGitCommit;
  std::vector<std::vector<std::string>> runs;
  bool cancel = false;
  vcs::CancellationToken token;
  void at_commit_step(const fs::path&, CommitStep step) override {
    if (step != at) return;
    // The commands run to their end within the hook call, so the commit is held at this step until
    // the other git has finished.
    for (const auto& run : runs) git_ok(repo, run);
    // Cancelled only after the runs, so the other git's work is already in place when the commit
    // has to clean up.
    if (cancel) token.cancel();
  }
};

// A commit that fails or is cancelled while the person's own git stages or
// commits beside it: what that git did stays, and a commit it made is not
// reported as the program's. Without another git, a refused commit of the
// whole index (which git rewrites as it refreshes) still leaves nothing
// staged.
TEST_F(CommitActionTest, TheOtherGitsWorkSurvivesACommitThatWasNotMade) {
  struct Case {
    const char* name;
    CommitStep at;
    std::vector<std::vector<std::string>> runs;
    bool cancel;
    bool refused_by_git_hook;
    const char* head_subject;  // HEAD's afterwards
    const char* staged;        // against HEAD afterwards
  };
  // The person stages a file that is not in the program's selection, so it can be told apart in
  // the index afterwards.
  const std::vector<std::string> add_mine = {"add", "mine.txt"};
  // Skips the pre-commit hook, which in some cases is set to refuse the program's commit. With no
  // paths given, it also takes whatever the program has staged by then.
  const std::vector<std::string> commit_mine = {"commit", "-q", "--no-verify", "-m", "mine"};
  const Case cases[] = {
      {"no other git, refused by git's pre-commit hook", CommitStep::BeforeGitCommit, {}, false, true, "initial", ""},
      {"the other git stages, then the commit is cancelled", CommitStep::Staged, {add_mine}, true, false, "initial",
       "README.md\nmine.txt\nnew.txt"},
      {"the other git stages, then git's pre-commit hook refuses", CommitStep::BeforeGitCommit, {add_mine}, false,
       true, "initial", "README.md\nmine.txt\nnew.txt"},
      {"the other git commits everything staged first", CommitStep::BeforeGitCommit, {add_mine, commit_mine}, false,
       false, "mine", ""},
      {"the other git commits while the program's git fails", CommitStep::GitCommitEnded, {add_mine, commit_mine},
       false, true, "mine", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path repo = make_repo(tmp.path() / "repo");
    auto service = make_service(repo);
    write_file(repo / "README.md", "edited\n");
    write_file(repo / "new.txt", "new\n");
    write_file(repo / "mine.txt", "the person's\n");
    const fs::path git_hook = repo / ".git/hooks/pre-commit";
    if (c.refused_by_git_hook) {
      write_file(git_hook, "#!/bin/sh\nexit 1\n");
      fs::permissions(git_hook, fs::perms::owner_all);
    }
    auto hook = std::make_shared<PersonsGitAtStep>();
    hook->repo = repo;
    hook->at = c.at;
    hook->runs = c.runs;
    hook->cancel = c.cancel;
    service->add_hook(hook);
    CommitRequest request;
    request.message = "change";
    request.paths = {"README.md", "new.txt"};
    request.progress.cancel = hook->token;

    auto outcome = commit_changes_action(*service, request);
    // HEAD has moved in the cases where the person commits, so a changed HEAD alone must not be
    // taken for the program's success.
    ASSERT_FALSE(outcome) << "reported made as " << outcome->commit_id;
    EXPECT_EQ(git_line(repo, {"log", "-1", "--format=%s"}), c.head_subject);
    // After the other git has staged, putting the old index back would lose that file. The index
    // is left alone, and the program's own two files stay staged beside it.
    EXPECT_EQ(git_line(repo, {"diff", "--cached", "--name-only"}), c.staged);
    EXPECT_EQ(read_file(repo / "mine.txt"), "the person's\n");
    for (const auto& entry : fs::directory_iterator(repo / ".git"))
      EXPECT_FALSE(entry.path().filename().string().starts_with("index.")) << entry.path();
  }
}

// A repository that has no index yet: a cancelled commit leaves none staged.
TEST_F(CommitActionTest, ACancelledCommitInARepositoryWithoutAnIndexStagesNothing) {
  const fs::path fresh = tmp_.path() / "fresh";
  fs::create_directories(fresh);
  git_ok(fresh, {"init", "-q", "-b", "main"});
  write_file(fresh / "first.txt", "first\n");
  // Makes sure that the case starts without an index, so there is no earlier one to put back.
  ASSERT_FALSE(fs::exists(fresh / ".git/index"));
  auto service = make_service(fresh, events_);
  auto hook = std::make_shared<CancelTokenAtStep>();
  // Cancels when the file is already staged, so cleaning up means emptying what the commit itself
  // created.
  hook->at = CommitStep::Staged;
  service->add_hook(hook);
  CommitRequest request;
  request.message = "first";
  request.paths = {"first.txt"};
  request.progress.cancel = hook->token;
  auto outcome = commit_changes_action(*service, request);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().get_if<vcs::vcs_errors::Cancelled>()) << outcome.error().display();
  EXPECT_EQ(git_line(fresh, {"ls-files", "--stage"}), "");
  EXPECT_EQ(git_line(fresh, {"status", "--porcelain"}), "?? first.txt");
}

// Names that git could read as options, patterns or pathspec magic must each select the one file
// they name.
TEST_F(CommitActionTest, HostilePathsSelectOnlyThemselves) {
  const std::vector<std::string> names = {"-rf", "*", ":(glob)*", "line\nbreak", "a,b", "ünïcode"};
  // All the files exist before the first commit. If "*" were expanded when its turn comes, it
  // would take in the names still waiting, and the check on the commit's content would fail.
  for (const auto& name : names) write_file(repo_ / name, name + "\n");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto outcome = commit({name}, "add one");
    ASSERT_TRUE(outcome) << outcome.error().display();
    // With -z names come unquoted and end in NUL, so the name with a line break can be compared as
    // it is and a second name would show.
    EXPECT_EQ(git_ok(repo_, {"diff-tree", "--no-commit-id", "--name-only", "-z", "-r", "HEAD"}), name + '\0');
  }
  EXPECT_EQ(git_line(repo_, {"status", "--porcelain"}), "");
}

// Linux lets a file name hold any bytes: one that is not UTF-8 must not fail
// the status every commit and listing reads.
TEST_F(CommitActionTest, AFileNameThatIsNotUtf8BlocksNoOtherCommit) {
  // The byte e9 is an accented e in Latin-1, but followed by a dot it is not valid UTF-8.
  const std::string latin1 = "caf\xe9.txt";
  write_file(repo_ / latin1, "latin-1 name\n");
  write_file(repo_ / "notes.txt", "text\n");
  auto first = commit({"notes.txt"}, "the other file");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(git_ok(repo_, {"diff-tree", "--no-commit-id", "--name-only", "-z", "-r", "HEAD"}), std::string("notes.txt") + '\0');
  auto status = git::get_working_copy_status(service_->provider(), repo_, vcs::CancellationToken());
  ASSERT_TRUE(status) << status.error().display();
  ASSERT_EQ(status->entries.size(), 1u);
  EXPECT_EQ(status->entries[0].path, latin1) << "as git names it";
  // Both listings have to cope with the name: the changes still contain the file, and the tree is
  // read again as well.
  auto reloaded = reload_state_after_head_change(*service_, {SliceKind::Changes, SliceKind::Tree});
  EXPECT_TRUE(reloaded) << reloaded.error().display();
}

// Staged beforehand, such a name is listed among the index's changes too.
TEST_F(CommitActionTest, AStagedFileNameThatIsNotUtf8BlocksNoOtherCommit) {
  const std::string latin1 = "caf\xe9.txt";
  write_file(repo_ / latin1, "latin-1 name\n");
  // Now the name appears on the index side of the status and has to be kept out of the commit
  // while staying staged.
  git_ok(repo_, {"add", "--", latin1});
  write_file(repo_ / "notes.txt", "text\n");
  auto first = commit({"notes.txt"}, "the other file");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(git_ok(repo_, {"diff-tree", "--no-commit-id", "--name-only", "-z", "-r", "HEAD"}), std::string("notes.txt") + '\0');
  // Quoted by git, as the helper reads text.
  EXPECT_EQ(git_line(repo_, {"-c", "core.quotepath=true", "diff", "--cached", "--name-only"}), "\"caf\\351.txt\"") << "still staged";
}

// Checks the pattern helpers without a repository. Order matters in these lists, because git lets
// the last matching pattern decide.
TEST(SparsePatterns, Helpers) {
  const std::vector<std::string> files = {"a/b/one.txt", "a\\b\\two.txt", "top.txt"};
  // Backslashes count as separators, so both files lead to one "a/b". A file at the top has no
  // folder and adds nothing.
  EXPECT_EQ(sparse_parent_dirs(files), std::vector<std::string>{"a/b"});
  const std::vector<std::string> dir = {"docs"};
  const bool folder[] = {false};
  // The default start takes the files at the top and shuts out every folder; the folder asked for
  // is then let back in.
  EXPECT_EQ(add_sparse_patterns(SparsePatternBase::Default, {}, dir, folder),
            (std::vector<std::string>{"/*", "!/*/", "/docs/"}));
  const std::vector<std::string> base = {"/*", "!/*/", "!/docs/old/", "/keep"};
  // The exclusion below docs is dropped because all of docs is now wanted, while the unrelated
  // pattern stays and the new one goes last.
  EXPECT_EQ(add_sparse_patterns(SparsePatternBase::Given, base, dir, folder),
            (std::vector<std::string>{"/*", "!/*/", "/keep", "/docs/"}));
  const std::vector<std::string> cone = {"a/b", "c"};
  // For "a/b" the files directly in a are let in, its other folders are shut out and b is let back
  // in; "c" needs only its own line.
  EXPECT_EQ(add_sparse_patterns(SparsePatternBase::FromCone, cone, {}, {}),
            (std::vector<std::string>{"/*", "!/*/", "/a/*", "!/a/*/", "/a/b/", "/c/"}));
  git::SparseSettings cone_settings{{"/*", "!/*/", "/a/", "!/a/*/", "/a/b/"}, git::SparseMode::Cone};
  const std::vector<std::string> committed = {"top.txt", "a/in.txt", "a/b/c/deep.txt", "a/z/beside.txt", "x/out.txt"};
  EXPECT_EQ(paths_outside_sparse(cone_settings, committed), (std::vector<std::string>{"a/z/beside.txt", "x/out.txt"}));
  git::SparseSettings patterns{{"/*", "!/*/", "/docs/"}, git::SparseMode::Patterns};
  const std::vector<std::string> mixed = {"top.txt", "docs/a.md", "src/x.cpp"};
  EXPECT_EQ(paths_outside_sparse(patterns, mixed), std::vector<std::string>{"src/x.cpp"});
}

// A folder named like a glob class must not become the class: "/x[1]/" takes
// in "x1" and leaves "x[1]" out.
TEST(SparsePatterns, PathsWithGlobCharactersStayLiteral) {
  // The opening bracket, star, question mark and backslash are escaped, but not the closing
  // bracket. Trailing spaces are escaped too, since git drops plain ones from the end of a
  // pattern.
  EXPECT_EQ(literal_sparse_path("x[1]/a*b?c\\d  "), "x\\[1]/a\\*b\\?c\\\\d\\ \\ ");
  EXPECT_EQ(literal_sparse_path("plain/name"), "plain/name");
  const std::vector<std::string> dir = {"x[1]"};
  const bool folder[] = {false};
  EXPECT_EQ(add_sparse_patterns(SparsePatternBase::Default, {}, dir, folder),
            (std::vector<std::string>{"/*", "!/*/", "/x\\[1]/"}));
  const std::vector<std::string> cone = {"a*/b"};
  // The parent's name is escaped in each pattern built from it, while the stars the helper adds
  // itself stay wildcards.
  EXPECT_EQ(add_sparse_patterns(SparsePatternBase::FromCone, cone, {}, {}),
            (std::vector<std::string>{"/*", "!/*/", "/a\\*/*", "!/a\\*/*/", "/a\\*/b/"}));
  git::SparseSettings settings{{"/*", "!/*/", "/x\\[1]/"}, git::SparseMode::Patterns};
  const std::vector<std::string> files = {"x[1]/a.txt", "x1/b.txt"};
  // The escaped pattern takes in the bracketed folder only; without the escape the answer would be
  // the other file.
  EXPECT_EQ(paths_outside_sparse(settings, files), std::vector<std::string>{"x1/b.txt"});
}

// Repeats the glob rule with git itself: a wrongly built pattern would bring back the folder that
// the sparse checkout has hidden.
TEST_F(CommitActionTest, ACommittedFileInAFolderNamedLikeAGlobIsTakenIn) {
  fs::create_directories(repo_ / "in");
  fs::create_directories(repo_ / "x1");
  write_file(repo_ / "in/a.txt", "a\n");
  write_file(repo_ / "x1/b.txt", "b\n");
  commit_all(repo_, "folders");
  git_ok(repo_, {"sparse-checkout", "set", "--no-cone", "/*", "!/*/", "/in/"});
  // Confirms that the sparse checkout really hid this file, since its absence at the end would
  // otherwise prove nothing.
  ASSERT_FALSE(fs::exists(repo_ / "x1/b.txt"));
  fs::create_directories(repo_ / "x[1]");
  write_file(repo_ / "x[1]/c.txt", "c\n");
  auto outcome = commit({"x[1]/c.txt"});
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(fs::exists(repo_ / "x[1]/c.txt"));
  EXPECT_FALSE(fs::exists(repo_ / "x1/b.txt"));
}

// A file committed outside the cone would vanish from disk at the next sparse update, so its
// folder is added to the cone.
TEST_F(CommitActionTest, CommittedFilesOutsideAConeAreTakenIn) {
  fs::create_directories(repo_ / "in");
  fs::create_directories(repo_ / "out");
  write_file(repo_ / "in/a.txt", "a\n");
  write_file(repo_ / "out/b.txt", "b\n");
  commit_all(repo_, "folders");
  git_ok(repo_, {"sparse-checkout", "set", "--cone", "in"});
  fs::create_directories(repo_ / "out/new");
  write_file(repo_ / "out/new/c.txt", "c\n");
  auto outcome = commit({"out/new/c.txt"});
  ASSERT_TRUE(outcome) << outcome.error().display();
  // Only the folder of the committed file joins the cone; its parent is not added as a folder of
  // its own.
  EXPECT_EQ(git_line(repo_, {"sparse-checkout", "list"}), "in\nout/new");
  EXPECT_TRUE(fs::exists(repo_ / "out/new/c.txt"));
}

// A selected folder stands for the files committed under it.
TEST_F(CommitActionTest, CommittedFoldersOutsideAConeAreTakenIn) {
  fs::create_directories(repo_ / "in");
  write_file(repo_ / "in/a.txt", "a\n");
  commit_all(repo_, "folders");
  git_ok(repo_, {"sparse-checkout", "set", "--cone", "in"});
  struct Case {
    std::vector<std::string> selection;
    std::string file;
    std::string cone;
  };
  // The cases share one repository and build on each other: the second expected cone still lists
  // the folder added by the first.
  const Case cases[] = {
      {{"fresh"}, "fresh/c.txt", "fresh\nin"},
      {{"deep/er"}, "deep/er/d.txt", "deep/er\nfresh\nin"},
  };
  for (const Case& c : cases) {
    fs::create_directories((repo_ / c.file).parent_path());
    write_file(repo_ / c.file, "c\n");
    auto outcome = commit(c.selection);
    ASSERT_TRUE(outcome) << c.file << ": " << outcome.error().display();
    // The selected folder itself is added, not its parent: selecting "deep/er" puts "deep/er" in
    // the cone and not "deep".
    EXPECT_EQ(git_line(repo_, {"sparse-checkout", "list"}), c.cone) << c.file;
    EXPECT_EQ(git_line(repo_, {"ls-tree", "--name-only", "HEAD", "--", c.file}), c.file);
  }
}

}  // namespace
}  // namespace tw2::git_service::test
