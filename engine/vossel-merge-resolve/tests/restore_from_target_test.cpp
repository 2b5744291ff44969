// Restoring a conflicted folder to one side on a real repository: the
// working copy ends byte for byte equal to the side, the staged tree follows
// it, and local work below the folder refuses the restore untouched.

#include "vossel/merge_resolve/restore_from_target.hpp"

#include <gtest/gtest.h>

#include "merge_tree_fixture.hpp"
#include "state_test_support.hpp"
#include "vossel/state/modified_time_table.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::merge_resolve::test {
namespace {

constexpr std::uint16_t kMergeConflict = nf::StagedMergeConflict;
constexpr std::uint16_t kTheirsResolved = nf::StagedMergeResolved | nf::StagedMergeTheirs;

const Tree kMine = {{"dir/", ""}, {"dir/a", "a mine"}, {"dir/b", "b mine"}, {"dir/same", "s"}, {"keep", "k"}};
const Tree kTheirs = {{"dir/", ""}, {"dir/a", "a theirs"}, {"dir/c", "c theirs"}, {"dir/sub/", ""},
                      {"dir/same", "s"}, {"dir/sub/d", "d theirs"}, {"keep", "k"}};
// The merge kept the local folder but wrote its own text into dir/a.
const Tree kStaged = {{"dir/", ""}, {"dir/a", "a merged"}, {"dir/b", "b mine"}, {"dir/same", "s"}, {"keep", "k"}};
const Marks kMarks = {{"dir", kMergeConflict}, {"dir/a", nf::StagedMerge}};

class RestoreFromTargetTest : public MergeTreeFixture {
 protected:
  std::optional<state::Hash32> staged_anchor_id;

  // Restores `path` to the incoming side and stores the staged state. With
  // `refusal`, the staged tree is read through an access whose local
  // store holds none of it and whose remote refuses the sign-in.
  ResolveResult<void> restore(const std::string& path,
                              std::optional<error_set::TransportError> refusal = std::nullopt) {
    return with_repository<ResolveResult<void>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<ResolveResult<void>> {
          auto anchors = co_await repository::load_current_anchor_state(*repo);
          EXPECT_TRUE(anchors && anchors->staged);
          TargetRestore run;
          run.repository = file::make_staging_repository(*repo);
          run.staged = anchors->staged;
          if (refusal) {
            auto refusing = std::make_shared<state::StoreAccess>(*run.repository->access);
            refusing->store = vossel::state::test::open_store(dir / "empty-store");
            refusing->connection = nullptr;
            refusing->connection_error = *refusal;
            auto staging = std::make_shared<stage::StagingRepository>(*run.repository);
            staging->access = refusing;
            run.repository = staging;
            run.staged = (co_await state::open_state_header(*repo->access, *staged_anchor_id)).value();
          }
          run.base = anchors->current;
          run.target = (co_await state::open_state_header(*repo->access, theirs_id)).value();
          run.tally = std::make_shared<stage::StagingTally>();
          run.touched = std::make_shared<stage::TouchedSet>();
          auto found = co_await state::find_node_by_path(*run.target, *repo->access, path, {});
          EXPECT_TRUE(found);
          if (!found) co_return std::unexpected(error_set::StageError(std::move(found).error()));
          stage::StageOptions options;
          options.case_change = 1;
          options.node_flags = kTheirsResolved;
          auto out = co_await working_copy::run_filesystem_operation(
              repo->record->provider,
              [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<ResolveResult<void>> {
                run.operation = std::move(operation);
                co_return co_await restore_path_from_target_state(run, path, found->node, options);
              });
          if (!out || refusal) co_return out;
          auto stored = co_await state::store_state(*run.staged, *repo->access);
          EXPECT_TRUE(stored);
          EXPECT_TRUE(co_await repository::store_staged_anchor(*repo, *stored));
          co_return out;
        });
  }
};

TEST_F(RestoreFromTargetTest, TheFolderBecomesTheSidesByteForByteAndIsStagedSo) {
  start_merge(1, kMine, kTheirs, kStaged, kMarks, kStaged);
  scan::test::put(work / "dir/a~theirs", "a theirs", false);  // the merge's side file
  auto done = restore("dir");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(disk(), kTheirs);
  struct Expect {
    const char* path;
    std::uint16_t flags;
  } expected[] = {
      {"dir", kMergeConflict | kTheirsResolved},
      {"dir/a", nf::StagedMerge | nf::StagedModify},
      {"dir/c", nf::StagedMerge | nf::StagedAdd},
      {"dir/sub", nf::StagedMerge | nf::StagedAdd},
      {"dir/sub/d", nf::StagedMerge | nf::StagedAdd},
      {"keep", 0},
  };
  for (const auto& e : expected) EXPECT_EQ(flags_at(e.path), e.flags) << e.path;
  EXPECT_EQ(flags_at("dir/b") & nf::StagedDelete, nf::StagedDelete);
}

// A file the restore removes loses its modified-time record, on disk too;
// the files it keeps keep theirs.
TEST_F(RestoreFromTargetTest, AFileTheRestoreRemovesLosesItsModifiedTimeRecord) {
  start_merge(1, kMine, kTheirs, kStaged, kMarks, kStaged);
  const auto records = with_repository<std::filesystem::path>(
      [&](repository::SharedRepository repo) -> asio::awaitable<std::filesystem::path> {
        EXPECT_TRUE(repo->modified_time_table);
        repo->modified_time_table->record_modified_times(std::vector<state::ModifiedTimeRecord>{
            {state::modified_time_cache_key("dir/b"), 1234}, {state::modified_time_cache_key("keep"), 1234}});
        repo->modified_time_table->write_modified_time_records();
        co_return repo->access_guard->canonical_folder / "records";
      });
  auto done = restore("dir");
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_EQ(disk(), kTheirs);
  state::ModifiedTimeTable on_disk(records);
  EXPECT_EQ(on_disk.get_modified_time(state::modified_time_cache_key("dir/b")).value, std::nullopt);
  EXPECT_EQ(on_disk.get_modified_time(state::modified_time_cache_key("keep")).value, std::optional<std::uint64_t>(1234));
}

// What the side holds comes back even where the staged tree already agrees
// with it but the disk lost it.
TEST_F(RestoreFromTargetTest, AnEntryMissingOnDiskIsWrittenBack) {
  const char* cases[] = {"dir/same", "dir/a", "dir/b", "dir"};
  for (const char* removed : cases) {
    SCOPED_TRACE(removed);
    clear_work();
    start_merge(1, kMine, kTheirs, kStaged, kMarks, kStaged);
    std::filesystem::remove_all(work / removed);
    auto done = restore("dir");
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(disk(), kTheirs);
  }
}

// A side's file whose name only ends like a merge's side file is staged as
// staging would stage it.
TEST_F(RestoreFromTargetTest, ASidesFileNamedLikeASideFileIsStagedAsStagingWould) {
  const Tree theirs = {{"dir/", ""}, {"dir/a", "a theirs"}, {"dir/notes~mine", "n"}, {"keep", "k"}};
  start_merge(1, kMine, theirs, kStaged, kMarks, kStaged);
  auto done = restore("dir");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(disk(), theirs);
  EXPECT_EQ(flags_at("dir/notes~mine"), nf::StagedMerge | nf::StagedAdd);
}

TEST_F(RestoreFromTargetTest, LocalWorkBelowTheFolderRefusesAndStaysUntouched) {
  struct Case {
    const char* name;
    const char* path;  // written on disk before the restore
    const char* content;
  } cases[] = {
      {"untracked file", "dir/notes.txt", "my notes"},
      {"untracked folder", "dir/mine/x", "x"},
      {"edited file the merge did not write", "dir/b", "b edited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_work();
    start_merge(1, kMine, kTheirs, kStaged, kMarks, kStaged);
    scan::test::put(work / c.path, c.content, false);
    const Tree before = disk();
    const auto anchor = staged_anchor();
    auto done = restore("dir");
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is<error_set::LocalModifications>()) << done.error().display();
    EXPECT_EQ(disk(), before);
    EXPECT_EQ(staged_anchor(), anchor);
    EXPECT_EQ(flags_at("dir"), kMergeConflict);
  }
}

// A staged tree that cannot be read (for want of a sign-in, or of a
// connection) says so; taken for absent, every entry below the folder would
// pass for the user's work.
TEST_F(RestoreFromTargetTest, AStagedTreeThatCannotBeReadFailsWithTheReadsError) {
  struct Case {
    const char* name;
    error_set::TransportError refusal;
    bool signed_out;  // else disconnected
  } cases[] = {
      {"sign-in refused", error_set::TransportError::make(error_set::NotAuthenticated{}), true},
      {"disconnected", error_set::TransportError::make(error_set::Disconnected{}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_work();
    start_merge(1, kMine, kTheirs, kStaged, kMarks, kStaged);
    staged_anchor_id = staged_anchor();
    ASSERT_TRUE(staged_anchor_id);
    const Tree before = disk();
    auto done = restore("dir", c.refusal);
    ASSERT_FALSE(done);
    if (c.signed_out) {
      EXPECT_TRUE(done.error().is<error_set::NotAuthenticated>()) << done.error().display();
    } else {
      EXPECT_TRUE(done.error().is<error_set::Disconnected>()) << done.error().display();
    }
    EXPECT_NE(done.error().debug().find("Failed to resolve node path in state"), std::string::npos)
        << done.error().debug();
    EXPECT_EQ(disk(), before);
  }
}

}  // namespace
}  // namespace vossel::merge_resolve::test
