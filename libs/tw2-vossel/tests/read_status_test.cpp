/*
 * Tests the status reading on two levels. The sync relation, the engine arguments and the
 * completion of deleted folders are checked on values built by hand. The fixture tests then commit
 * a base in a real repository, change the working copy and check what backend_status reports,
 * which engine calls it starts and how it ends when cancelled.
 */
#include <gtest/gtest.h>

#include <future>

#include "read_fixture.hpp"
#include "tw2/vossel/call_frame_test_hook.hpp"
#include "tw2/vossel/read_status.hpp"
#include "vossel/testing/child_process.hpp"

namespace tw2::vossel::test {
namespace {

// An unavailable remote outranks both ahead flags, and both flags together mean divergence without
// a distance. The flags alone choose the relation; the two numbers only feed the distance.
TEST(SyncRelation, Table) {
  struct Case {
    bool available, local_ahead, remote_ahead;
    std::uint64_t local, remote;
    SyncRelation relation;
    std::uint32_t distance;
  };
  // The distance is the gap in the direction of the relation: local 10 and remote 12 give 2 for
  // RemoteAhead. Numbers that contradict the flag, such as 12 and 10, give 0 and do not wrap
  // around. In the last row 2^32 + 5 does not fit the 32-bit distance, and 5 is left.
  const Case cases[] = {
      {false, true, true, 1, 9, SyncRelation::NoRemote, 0},
      {false, false, true, 1, 9, SyncRelation::NoRemote, 0},
      {true, false, false, 3, 3, SyncRelation::Synchronized, 0},
      {true, false, true, 10, 12, SyncRelation::RemoteAhead, 2},
      {true, false, true, 12, 10, SyncRelation::RemoteAhead, 0},
      {true, true, false, 12, 10, SyncRelation::LocalAhead, 2},
      {true, true, false, 10, 12, SyncRelation::LocalAhead, 0},
      {true, true, true, 10, 12, SyncRelation::Divergent, 0},
      {true, false, true, 0, (1ull << 32) + 5, SyncRelation::RemoteAhead, 5},
  };
  for (const auto& c : cases) {
    const auto [relation, distance] = sync_relation_of(c.available, c.local_ahead, c.remote_ahead, c.local, c.remote);
    EXPECT_EQ(relation, c.relation) << c.local << " " << c.remote;
    EXPECT_EQ(distance, c.distance) << c.local << " " << c.remote;
  }
}

TEST(StatusArguments, StagedAndScanOnly) {
  const auto args = status_arguments(true);
  EXPECT_EQ(args.staged, 1);
  EXPECT_EQ(args.scan, 1);
  // One sum covers five switches: any of them set to 1 would make it nonzero.
  EXPECT_EQ(args.check_dirty + args.reset + args.sync_point + args.revision_only + args.count, 0);
  EXPECT_TRUE(args.paths.empty());
  EXPECT_EQ(status_arguments(false).scan, 0);
}

TEST(FolderExpansion, FilesUnderDeletedFoldersOnce) {
  // A staged deleted folder, a deleted file below it that is already reported, and a changed file
  // outside it.
  std::vector<BackendStatusEntry> entries(3);
  entries[0].path = "gone";
  entries[0].kind = 1;
  entries[0].state = 3;
  entries[0].staged = true;
  entries[1].path = "gone/known.txt";
  entries[1].state = 3;
  entries[2].path = "other.txt";
  entries[2].state = 1;
  const auto folders = conflict_paths_from_status(entries);
  // Only the folder is picked, although gone/known.txt is deleted too. The flag beside the path is
  // true, as is the folder's staged mark.
  ASSERT_EQ(folders, (std::vector<std::pair<std::string, bool>>{{"gone", true}}));
  // The content's type tells the entries apart: a text makes a file, the number set below makes a
  // folder.
  auto file = [](std::string path) {
    DumpEntry e;
    e.path = std::move(path);
    e.content = std::string("addr");
    return e;
  };
  DumpEntry folder;
  folder.path = "gone/sub";
  folder.content = std::uint64_t{1};
  // Each entry tries one rule: known.txt is already listed, gone/sub is a folder, new.txt lies two
  // levels down, gonex/a.txt shares the letters of "gone" but not the folder, and kept.txt lies
  // outside.
  const std::vector<DumpEntry> dump = {file("gone/known.txt"), folder, file("gone/sub/new.txt"), file("gonex/a.txt"),
                                       file("kept.txt")};
  expand_deleted_folders(entries, folders, dump);
  // Three entries plus one: only gone/sub/new.txt was both below the folder and not yet reported.
  ASSERT_EQ(entries.size(), 4u);
  const BackendStatusEntry& added = entries[3];
  EXPECT_EQ(added.path, "gone/sub/new.txt");
  EXPECT_FALSE(added.second_path);
  // The dump carries no staged mark, so the added file has it from its deleted folder.
  EXPECT_TRUE(added.staged);
  EXPECT_FALSE(added.merge);
  EXPECT_FALSE(added.unresolved);
  EXPECT_TRUE(added.dirty);
  EXPECT_EQ(added.kind, 0);
  EXPECT_EQ(added.state, 3);
}

using ReadStatus = EngineRepoFixture;

TEST_F(ReadStatus, ChangedPathsAndTheRevisionRecord) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "a.txt", "one");
  write_file(work / "gone" / "x.txt", "x");
  write_file(work / "gone" / "y.txt", "y");
  const std::string first = commit_all(work, "first");
  write_file(work / "a.txt", "changed");
  write_file(work / "new.txt", "new");
  fs::remove_all(work / "gone");

  auto status = backend_status(context_for(work), true);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->revision, first);
  // Ids are compared as hex text: 64 digits stand for a 32-byte revision, 32 digits for a 16-byte
  // branch id.
  EXPECT_EQ(status->revision.size(), 64u);
  EXPECT_EQ(status->branch.size(), 32u);
  EXPECT_EQ(status->sync_relation, SyncRelation::NoRemote);
  EXPECT_FALSE(status->merge_in_progress);
  // A path that is missing reads as state 0 here, which none of the expected values equals. The
  // map folds duplicates into one, so repeated entries have to be counted on the list itself
  // further down.
  std::map<std::string, std::uint8_t> states;
  for (const auto& e : status->entries) states[e.path] = e.state;
  EXPECT_EQ(states["a.txt"], 1);
  EXPECT_EQ(states["new.txt"], 6);  // added, not staged
  // A folder the engine reports deleted as a whole is completed with its
  // files, once each, as deleted files.
  EXPECT_EQ(states["gone/x.txt"], 3);
  EXPECT_EQ(states["gone/y.txt"], 3);
  std::size_t x_count = 0;
  for (const auto& e : status->entries) x_count += e.path == "gone/x.txt";
  EXPECT_EQ(x_count, 1u);
}

TEST_F(ReadStatus, DumpsTheTreeOnlyForAFolderReportedDeleted) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "a.txt", "one");
  write_file(work / "gone" / "x.txt", "x");
  commit_all(work, "first");
  write_file(work / "a.txt", "changed");
  {
    // This recorder ends with the block, before the second one is made, so each list holds the
    // calls of one status only.
    InstalledLogRecords logs;
    ASSERT_TRUE(backend_status(context_for(work), true));
    EXPECT_EQ(logs.records->started(), (std::vector<std::string>{"status"}));
  }
  fs::remove_all(work / "gone");
  InstalledLogRecords logs;
  ASSERT_TRUE(backend_status(context_for(work), true));
  // The deletion is the only change between the two calls, so it is what makes the dump necessary.
  EXPECT_EQ(logs.records->started(), (std::vector<std::string>{"status", "dump"}));
}

TEST_F(ReadStatus, ScopesLimitTheReportedPaths) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "a.txt", "one");
  write_file(work / "sub" / "b.txt", "two");
  commit_all(work, "first");
  write_file(work / "a.txt", "changed");
  write_file(work / "sub" / "b.txt", "changed");

  // Both files changed, so the missing a.txt shows that the scope filtered it and not that it was
  // clean.
  auto status = backend_status(context_for(work), true, {"sub"});
  ASSERT_TRUE(status) << status.error().display();
  std::vector<std::string> paths;
  for (const auto& e : status->entries) paths.push_back(e.path);
  EXPECT_EQ(paths, std::vector<std::string>{"sub/b.txt"});
}


// A status without a scan writes nothing, so a cancel ends it at once, even
// while the engine still waits for a store that another process holds.
TEST_F(ReadStatus, ACancelledPlainStatusEndsWhileAnotherProcessHoldsTheStore) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "a.txt", "one");
  commit_all(work, "first");

  ::vossel::testing::ChildOptions options;
  options.exe = "/usr/bin/flock";
  // flock takes the exclusive lock and then runs the shell, so the letter r can only appear once
  // the lock is held. The shell then waits in read until its input closes, which keeps the lock
  // for as long as the test wants.
  options.args = {"-x", (work / ".vossel" / "lock").string(), "/bin/sh", "-c", "echo r; read x; exit 0"};
  ::vossel::testing::ChildProcess holder(options);
  ASSERT_EQ(holder.read_char(), 'r');

  BackendReadContext ctx = context_for(work);
  // Cancelling from the started hook hits a call that is already under way; a cancel before the
  // call would test less. The hook and the call below both refer to ctx, so it has to outlive
  // them.
  EngineCallStartedHook previous = install_engine_call_started_hook([&](std::string_view name) {
    if (name == "status") ctx.log_scope.cancel.cancel();
  });
  // A thread of its own lets the test give up after a time limit instead of hanging with the call.
  auto status = std::async(std::launch::async, [&] { return backend_status(ctx, false); });
  // The outcome is kept and checked later: leaving the test here would skip the release of the
  // lock that the call may be waiting for.
  const bool ended = status.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Let the engine through so that the test ends either way.
  holder.close_stdin();
  // Closing the input ends read without a line, and the shell's exit 0 follows whatever read
  // returned.
  EXPECT_EQ(holder.wait(), 0);
  const auto cancelled = status.get();
  install_engine_call_started_hook(std::move(previous));
  EXPECT_TRUE(ended) << "the cancelled status waited for the store";
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<vcs::vcs_errors::Cancelled>());
  // The store serves the next status once it is free.
  auto next = backend_status(context_for(work), false);
  ASSERT_TRUE(next) << next.error().display();
}

}  // namespace
}  // namespace tw2::vossel::test
