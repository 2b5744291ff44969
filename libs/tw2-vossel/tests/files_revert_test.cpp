/*
 * Runs revert_paths against a real repository on disk, with the engine's unstage and file-info
 * calls swapped for lambdas where a test has to choose their answer. The fixture commits a small
 * tree, a test then changes the working folder, and the result is judged by the files left on
 * disk, the arguments the lambdas kept and the calls the service received. A request is written as
 * paths to unstage, new paths to delete, paths to restore and the revision to restore from, and
 * the steps run in that order. After a successful revert with work to do, the service has reloaded
 * and published once; after a failure it has not reloaded, and no guard stays alive.
 */
#include "tw2/vossel/files_revert.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "resolve_fixture.hpp"
#include "tw2/vcs/locked_working_file.hpp"
#include "tw2/vossel/commit_stats.hpp"
#include "vossel/client/events.hpp"

namespace tw2::vossel::resolve_test {
namespace {

using files_engine::FileEngineCalls;
using files_engine::FileInfoEvent;
using files_engine::VosselFileInfoArgs;
using files_engine::VosselFileUnstageArgs;

// The engine's event 80 record for `path`.
FileInfoEvent file_info_of(const std::string& path, bool is_file, std::uint16_t mode) {
  FileInfoEvent info;
  info.path = ::vossel::storage::EventText::copy(path);
  info.is_file = is_file;
  info.mode = mode;
  return info;
}

// The mark is bit 0x1 of the mode on a record that is a file: 0x3 counts and 0x2 does not, so a
// non-zero mode is not enough. Folders with 0x1 are passed over, and so is a record sent under
// kind 79. The events carry both files_engine::FileInfoEvent and ::vossel::client::FileInfoEvent,
// and "bin/run" is found through the second.
TEST(ExecutablePaths, FilesWithTheExecutableMarkInEitherRecord) {
  ::vossel::client::FileInfoEvent engine_file;
  engine_file.path = ::vossel::storage::EventText::copy("bin/run");
  engine_file.is_file = true;
  engine_file.mode = 0x1;
  ::vossel::client::FileInfoEvent engine_folder = engine_file;
  engine_folder.path = ::vossel::storage::EventText::copy("bin");
  engine_folder.is_file = false;
  const std::vector<vc::VosselEvent> events = {
      {files_engine::kFileInfoEventKind, file_info_of("tool.sh", true, 0x3)},
      {files_engine::kFileInfoEventKind, file_info_of("plain.txt", true, 0x2)},
      {files_engine::kFileInfoEventKind, file_info_of("folder", false, 0x1)},
      {files_engine::kFileInfoEventKind, engine_file},
      {files_engine::kFileInfoEventKind, engine_folder},
      {79, file_info_of("other-kind", true, 0x1)},
  };
  // The set starts with an entry no event mentions, so a function that cleared or replaced the set
  // would lose "kept" and fail the comparison.
  std::set<std::string> executables = {"kept"};
  paths_of_kind80_events(executables, events);
  EXPECT_EQ(executables, (std::set<std::string>{"kept", "tool.sh", "bin/run"})) << "extended in place";
}

// Serves both to change the bits and to mask them. Comparing the masked permissions with none, or
// with the whole mask, shows that owner, group and others were all changed, not just one of them.
constexpr fs::perms kExecBits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

// Fixture with one commit holding tool.sh, a.txt and dir/sub/c.txt. Tests read the disk through
// `work`, and the service, the recorded arguments and the engine calls through the members below.
class RevertFiles : public ConflictRepository {
 protected:
  RecordingService service{work};
  std::string revision;
  // Stands beyond the reach of a revert. Tests place links to it inside `work` and then check that
  // keep.txt still reads "keep\n".
  fs::path outside = fs::path(dir.path()) / "outside";
  std::vector<VosselFileUnstageArgs> unstaged;
  std::vector<VosselFileInfoArgs> described;
  // Starts as the client interface's own calls. unstage_answers and info_answers replace one entry
  // each, so a test that installs neither reaches the real engine for both.
  FileEngineCalls calls = files_engine::client_file_calls();

  // The base fixture has to come first, because it prepares the repository that the files, the
  // stage and the commit below need.
  void SetUp() override {
    ConflictRepository::SetUp();
    fs::create_directories(outside);
    ::vossel::testing::write_file(outside / "keep.txt", "keep\n");
    fs::create_directories(work / "dir/sub");
    ::vossel::testing::write_file(work / "tool.sh", "#!/bin/sh\n");
    ::vossel::testing::write_file(work / "dir/sub/c.txt", "c\n");
    ::vossel::testing::write_file(work / "a.txt", "a\n");
    run_ok("stage", [&](vc::VosselEventCallback cb) {
      return vc::file::stage(local_globals(), vc::file::VosselFileStageArgs{{work.string()}, 1, 0}, cb);
    });
    const auto events = run_ok("commit", [&](vc::VosselEventCallback cb) {
      return vc::revision::commit(local_globals(), vc::revision::VosselRevisionCommitArgs{.message = "base"}, cb);
    });
    // A commit without a revision in its events becomes an empty string here, which the length
    // check then stops before a test can run with it. A usable revision has 64 characters.
    revision = commit_revision_from_events(events, std::nullopt).value_or("");
    ASSERT_EQ(revision.size(), 64u);
    // The stage and commit above left their own call records. Clearing them lets a test read the
    // list as the work of its revert alone.
    records->clear();
  }

  // An unstage that succeeds (or fails with `status`), recording its records.
  void unstage_answers(std::int32_t status) {
    // The status is captured by value because the lambda runs after this method has returned. The
    // arguments are stored before the answer is given, so a refused call is recorded too.
    calls.unstage = [this, status](vc::VosselGlobals, VosselFileUnstageArgs args, vc::VosselEventCallback cb) {
      unstaged.push_back(args);
      return files_engine::resolved_call(status, "unstage refused", cb);
    };
  }
  // A file-info call that describes `executables` as executable files.
  void info_answers(std::vector<std::string> executables) {
    // Sends the file records first and the completion last, as a caller collecting events needs
    // them. Each answer also holds a folder record with mode 1, which must not be mistaken for an
    // executable file.
    calls.info = [this, executables](vc::VosselGlobals, VosselFileInfoArgs args, vc::VosselEventCallback cb) {
      described.push_back(args);
      for (const auto& path : executables) cb(vc::VosselEvent{files_engine::kFileInfoEventKind, file_info_of(path, true, 1)});
      cb(vc::VosselEvent{files_engine::kFileInfoEventKind, file_info_of("not-a-file", false, 1)});
      return files_engine::resolved_call(0, "", cb);
    };
  }
  // Takes `scope` and `calls` as they are at this moment, so a test must install its lambdas or
  // progress sender before calling it.
  std::expected<void, vcs::VcsError> revert(RevertRequest request) {
    return revert_paths(service, queries, request, scope, calls);
  }
  // The changes are scanned before the state is reloaded, and both slices go out in a single
  // publish. A failing ASSERT leaves just this helper, which is enough to keep published[0] from
  // being read on an empty list.
  void expect_reloaded_and_published() {
    EXPECT_EQ(service.calls, (std::vector<std::string>{"load_changes(scan)", "reload_state"}));
    ASSERT_EQ(service.published.size(), 1u);
    EXPECT_EQ(service.published[0], (std::vector<StateSlice>{StateSlice::Changes, StateSlice::Tree}));
    EXPECT_EQ(service.live_guards, 0);
  }
};

// An empty request succeeds without taking a guard, calling the engine or publishing, so callers
// need not filter it out first.
TEST_F(RevertFiles, NothingToDoDoesNothing) {
  ASSERT_TRUE(revert({}));
  EXPECT_EQ(service.guards_taken, 0);
  EXPECT_TRUE(service.calls.empty());
  EXPECT_TRUE(service.published.empty());
  EXPECT_TRUE(records->all().empty());
}

// The request also lists a path to unstage and one to delete. That new.txt survives and no unstage
// is recorded shows the revision is checked ahead of those steps, so a revert that cannot finish
// does not start.
TEST_F(RevertFiles, RestoringWithoutARevisionFailsBeforeAnythingHappens) {
  unstage_answers(0);
  ::vossel::testing::write_file(work / "new.txt", "new\n");
  for (const std::string& none : {std::string(), std::string(64, '0')}) {
    const auto failed = revert({{"a.txt"}, {"new.txt"}, {"a.txt"}, none});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "revert: repository has no current revision");
  }
  EXPECT_TRUE(fs::exists(work / "new.txt"));
  EXPECT_TRUE(unstaged.empty());
  EXPECT_EQ(service.guards_taken, 0);
}

// With nothing to restore, the revision is not consulted and the same kind of value that fails
// above is accepted.
TEST_F(RevertFiles, OnlyUnstagingNeedsNoRevision) {
  unstage_answers(0);
  ASSERT_TRUE(revert({{"a.txt", "/elsewhere/b.txt"}, {}, {}, std::string(64, '0')}));
  ASSERT_EQ(unstaged.size(), 1u);
  // A relative path is joined to the working folder, while an absolute one is passed on unchanged
  // even if it lies elsewhere.
  EXPECT_EQ(unstaged[0].paths, (std::vector<std::string>{(work / "a.txt").string(), "/elsewhere/b.txt"}));
  // The store flush follows the unstage as three engine calls of its own: open, flush, close.
  EXPECT_EQ(records->all(), (std::vector<std::string>{"unstage", "storage-open", "storage-flush", "storage-close"}));
  expect_reloaded_and_published();
}

// new.txt still being there shows that deletion waits for the unstage to succeed. The engine's
// text must reach the caller, and the guard is released on this path as well.
TEST_F(RevertFiles, AFailedUnstageEndsTheRevert) {
  unstage_answers(5);
  ::vossel::testing::write_file(work / "new.txt", "new\n");
  const auto failed = revert({{"a.txt"}, {"new.txt"}, {}, revision});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("unstage refused"), std::string::npos);
  EXPECT_TRUE(fs::exists(work / "new.txt"));
  EXPECT_TRUE(service.calls.empty());
  EXPECT_EQ(service.live_guards, 0);
}

// Folder, content and links are listed together, with the folder ahead of what is in it, and
// gone.txt was never there. Neither the overlap nor the missing entry is an error.
TEST_F(RevertFiles, NewFilesAreDeletedAndLinksGoWithoutTheirTargets) {
  ::vossel::testing::write_file(work / "n1.txt", "n\n");
  fs::create_directories(work / "nd");
  ::vossel::testing::write_file(work / "nd/x.txt", "x\n");
  fs::create_directory_symlink(outside, work / "nd/inner-link");
  fs::create_directory_symlink(outside, work / "top-link");
  ASSERT_TRUE(revert({{}, {"nd", "n1.txt", "nd/x.txt", "nd/inner-link", "top-link", "gone.txt"}, {}, ""}));
  EXPECT_FALSE(fs::exists(work / "n1.txt"));
  // symlink_status looks at the entry itself. A plain exists would follow a link and could answer
  // for its target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work / "nd")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(work / "top-link")));
  EXPECT_EQ(::vossel::testing::read_file(outside / "keep.txt"), "keep\n");
  EXPECT_EQ(read("a.txt"), "a\n");
  expect_reloaded_and_published();
}

// A new folder goes whole only when everything in it is listed: a file the
// changes never showed (or one the user kept) keeps it, with what is listed
// in it gone.
TEST_F(RevertFiles, ANewFolderHoldingAnUnlistedFileKeepsThatFile) {
  // nd/sub is listed but secret.env inside it is not, so both folders above that file have to
  // stay. In `other` the unlisted entry is an empty folder, which holds nothing to lose and does
  // not keep its parent.
  fs::create_directories(work / "nd/sub");
  ::vossel::testing::write_file(work / "nd/x.txt", "x\n");
  ::vossel::testing::write_file(work / "nd/sub/secret.env", "keep\n");
  fs::create_directories(work / "other/empty");
  ::vossel::testing::write_file(work / "other/y.txt", "y\n");
  ASSERT_TRUE(revert({{}, {"nd", "nd/sub", "nd/x.txt", "other", "other/y.txt"}, {}, ""}));
  EXPECT_FALSE(fs::exists(work / "nd/x.txt"));
  EXPECT_EQ(read("nd/sub/secret.env"), "keep\n");
  EXPECT_FALSE(fs::exists(work / "other"));
  expect_reloaded_and_published();
}

TEST_F(RevertFiles, ADeleteOutsideTheProjectIsRefused) {
  // "escape/keep.txt" looks like a path inside the project, and its text alone does not show that
  // it leads out. It is the case that needs the link to be taken into account.
  fs::create_directory_symlink(outside, work / "escape");
  // Three of these reach keep.txt: by climbing up, by an absolute path and through the link. The
  // last two name the working folder itself, which a delete must not accept either.
  for (const std::string& path : {std::string("../outside/keep.txt"), (outside / "keep.txt").string(),
                                 std::string("escape/keep.txt"), std::string("."), std::string("")}) {
    const auto refused = revert({{}, {path}, {}, ""});
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(refused.error().display().starts_with("revert: could not delete " + path + ": "))
        << refused.error().display();
    // Checked after each refusal, so a guard leaked by one path is reported with that path and not
    // at the end.
    EXPECT_EQ(service.live_guards, 0);
  }
  EXPECT_EQ(::vossel::testing::read_file(outside / "keep.txt"), "keep\n");
  // a.txt would be gone had "." or the empty path been taken as a request to delete the working
  // folder.
  EXPECT_TRUE(fs::exists(work / "a.txt"));
  EXPECT_TRUE(service.calls.empty());
}

TEST_F(RevertFiles, AWriteOverARunningProgramIsClassifiedAsLocked) {
  // A program file that runs cannot be opened for writing (ETXTBSY), also
  // for a privileged user.
  fs::copy_file("/bin/sleep", work / "held");
  // The program has to be part of a commit, since the restore below takes its content from
  // held_revision and not from the fixture's first commit.
  run_ok("stage", [&](vc::VosselEventCallback cb) {
    return vc::file::stage(local_globals(), vc::file::VosselFileStageArgs{{(work / "held").string()}, 1, 0}, cb);
  });
  const auto events = run_ok("commit", [&](vc::VosselEventCallback cb) {
    return vc::revision::commit(local_globals(), vc::revision::VosselRevisionCommitArgs{.message = "held"}, cb);
  });
  const std::string held_revision = commit_revision_from_events(events, std::nullopt).value_or("");
  info_answers({});
  const std::string program = (work / "held").string();
  // posix_spawn wants pointers to non-const char and a closing null pointer. `program` owns the
  // text and must outlive the call. The argument lets the child sleep for 30 seconds, so it is
  // still running when the revert tries to write.
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // The result is kept and not checked yet: a failing ASSERT returns from the test at once, so the
  // child is killed and reaped first and cannot be left running.
  const auto refused = revert({{}, {}, {"held"}, held_revision});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(refused);
  const auto* failed = refused.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr) << refused.error().display();
  EXPECT_TRUE(failed->stderr_text.starts_with("revert: write held: ")) << failed->stderr_text;
  // The failure arose while writing the file and has no engine status to report, so the exit code
  // is -1.
  EXPECT_EQ(failed->exit_code, -1);
  // The reason travels as the error's classification. The pointer cast gives null for another kind
  // of classification, which the next check reports.
  const auto* locked = dynamic_cast<const vcs::LockedWorkingFile*>(failed->classification.get());
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->kind, vcs::LockedFileKind::Unwritable);
  EXPECT_EQ(locked->path, std::optional<std::string>("held"));
  EXPECT_EQ(service.live_guards, 0);
  EXPECT_TRUE(service.calls.empty());
}

// Does a different kind of damage to each committed file: a.txt has new content and added
// executable bits, tool.sh has lost its bits, and c.txt is gone with its folders. As the file-info
// answer names just tool.sh as executable, a.txt must lose its bits while tool.sh gets them back.
TEST_F(RevertFiles, CommittedContentAndExecutableBitsAreWrittenBack) {
  info_answers({"tool.sh"});
  ::vossel::testing::write_file(work / "a.txt", "edited\n");
  fs::permissions(work / "a.txt", kExecBits, fs::perm_options::add);
  fs::permissions(work / "tool.sh", kExecBits, fs::perm_options::remove);
  fs::remove_all(work / "dir");
  ASSERT_TRUE(revert({{}, {}, {"a.txt", "tool.sh", "dir/sub/c.txt"}, revision}));
  EXPECT_EQ(read("a.txt"), "a\n");
  EXPECT_EQ(read("dir/sub/c.txt"), "c\n") << "the missing folder is made again";
  EXPECT_EQ(fs::status(work / "a.txt").permissions() & kExecBits, fs::perms::none);
  EXPECT_EQ(fs::status(work / "tool.sh").permissions() & kExecBits, kExecBits);
  // One file-info call covers the whole request. Its paths are absolute and keep the request's
  // order, so a.txt comes first.
  ASSERT_EQ(described.size(), 1u);
  EXPECT_EQ(described[0].revision, revision);
  EXPECT_EQ(described[0].paths.front(), (work / "a.txt").string());
  EXPECT_EQ(described[0].local, 0);
  EXPECT_EQ(described[0].filtered, 0);
  const auto commands = records->operations();
  ASSERT_FALSE(commands.empty());
  // The modes are asked for before anything is written, and then each of the three files has its
  // own file-write.
  EXPECT_EQ(commands.front(), "file-info");
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "file-write"), 3);
  expect_reloaded_and_published();
}

TEST_F(RevertFiles, TheClientsFileModesRestoreAPlainFile) {
  // The client interface's own file-info call describes the committed file.
  calls = files_engine::client_file_calls();
  ::vossel::testing::write_file(work / "a.txt", "edited\n");
  ASSERT_TRUE(revert({{}, {}, {"a.txt"}, revision}));
  EXPECT_EQ(read("a.txt"), "a\n");
  EXPECT_TRUE(records->warnings().empty());
}

// On POSIX a backslash is an ordinary character in a name. The content is looked up as
// dir/sub/c.txt, but the result is one file directly in `work` whose name contains the
// backslashes. The executable mark is matched against the listed spelling, which is why the bits
// are set on it.
TEST_F(RevertFiles, ABackslashPathIsReadWithSlashesAndWrittenAsListed) {
  info_answers({"dir\\sub\\c.txt"});
  ASSERT_TRUE(revert({{}, {}, {"dir\\sub\\c.txt"}, revision}));
  EXPECT_EQ(read("dir\\sub\\c.txt"), "c\n");
  EXPECT_EQ(fs::status(work / "dir\\sub\\c.txt").permissions() & kExecBits, kExecBits);
}

// The path is not in the revision. The revert stops without leaving an empty or partial file
// behind, and without a reload.
TEST_F(RevertFiles, AContentReadFailureEndsTheRevert) {
  info_answers({});
  const auto failed = revert({{}, {}, {"no-such-file.txt"}, revision});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(service.calls.empty());
  EXPECT_FALSE(fs::exists(work / "no-such-file.txt"));
  EXPECT_EQ(service.live_guards, 0);
}

// One path goes through a linked folder and the other is a link itself; both lead to `outside`.
// The message has to name the path as it was listed, and the file behind the link must keep its
// content.
TEST_F(RevertFiles, ARestoreOutsideTheProjectIsRefused) {
  info_answers({});
  fs::create_directory_symlink(outside, work / "escape");
  fs::create_symlink(outside / "keep.txt", work / "link.txt");
  for (const std::string& path : {std::string("escape/a.txt"), std::string("link.txt")}) {
    const auto refused = revert({{}, {}, {path}, revision});
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(refused.error().display().starts_with("revert: write " + path + ": ")) << refused.error().display();
  }
  EXPECT_EQ(::vossel::testing::read_file(outside / "keep.txt"), "keep\n");
}

// The engine keeps no symbolic links: one standing where a committed file or
// its folder belongs is that file deleted. The restore puts the file and a
// real folder in its place and leaves what the link pointed at alone.
TEST_F(RevertFiles, ALinkWhereACommittedFileOrItsFolderBelongsIsReplaced) {
  info_answers({});
  ::vossel::testing::write_file(work / "kept.txt", "kept, not committed\n");
  fs::remove(work / "a.txt");
  // The target is relative, so the link points at kept.txt beside it, inside the project.
  fs::create_symlink("kept.txt", work / "a.txt");
  // Copies the layout of dir, so that dir/sub/c.txt resolves to an existing file through the link.
  // Writing through it would then succeed unnoticed and turn "mine\n" into "c\n", which the checks
  // at the end would catch.
  fs::create_directories(work / "elsewhere/sub");
  ::vossel::testing::write_file(work / "elsewhere/sub/c.txt", "mine\n");
  fs::remove_all(work / "dir");
  fs::create_directory_symlink("elsewhere", work / "dir");
  ASSERT_TRUE(revert({{}, {}, {"a.txt", "dir/sub/c.txt"}, revision}));
  // Asks about the entry itself: a link to a regular file would pass a plain is_regular_file,
  // although nothing had been replaced.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work / "a.txt")));
  EXPECT_EQ(read("a.txt"), "a\n");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(work / "dir")));
  EXPECT_EQ(read("dir/sub/c.txt"), "c\n");
  EXPECT_EQ(read("kept.txt"), "kept, not committed\n");
  EXPECT_EQ(read("elsewhere/sub/c.txt"), "mine\n");
  expect_reloaded_and_published();
}

TEST_F(RevertFiles, ProgressNamesEachStepThenTheWorkspaceUpdate) {
  unstage_answers(0);
  info_answers({});
  auto channel = vcs::make_progress_channel(progress_io.get_executor());
  // The sender must be in the scope before the revert starts, or the updates of the first steps
  // would be missed.
  scope.progress = channel.sender;
  ::vossel::testing::write_file(work / "n1.txt", "n\n");
  ASSERT_TRUE(revert({{"a.txt"}, {"n1.txt"}, {"a.txt"}, revision}));
  std::vector<std::string> seen;
  // The revert has returned by now, so taking what is queued without waiting is enough, and the
  // loop ends when the queue is empty.
  while (auto update = channel.receiver.try_receive()) {
    if (const auto* text = std::get_if<vcs::progress_updates::Message>(&*update)) seen.push_back(text->text);
    // Cancelable updates are turned into text so that their place among the messages can be
    // checked in the same list.
    if (const auto* flag = std::get_if<vcs::progress_updates::Cancelable>(&*update)) {
      seen.push_back(flag->value ? "cancelable" : "not cancelable");
    }
  }
  // Matching is exact: the step messages end in three dots, while the workspace update ends in the
  // single ellipsis character.
  const std::vector<std::string> expected{"Unstaging...", "Deleting new files...", "Restoring files...",
                                          "not cancelable", "Updating workspace\u2026"};
  // Each search starts where the previous text was found. Other updates may stand in between, but
  // an expected text that came too early is not found again and fails.
  auto at = seen.begin();
  for (const auto& want : expected) {
    at = std::find(at, seen.end(), want);
    ASSERT_NE(at, seen.end()) << "missing or out of order: " << want;
  }
}

}  // namespace
}  // namespace tw2::vossel::resolve_test
