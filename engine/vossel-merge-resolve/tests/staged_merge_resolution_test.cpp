// The resolve calls end to end on real repositories: merges, cherry-picks and
// reverts left with conflicts, each path taken to mine or theirs, checked on
// disk byte for byte, in the stored staged state and in the call's events.

#include "vossel/merge_resolve/staged_merge_resolution.hpp"

#include <gtest/gtest.h>

#include "merge_tree_fixture.hpp"
#include "vossel/file_calls/resolve_call.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"

namespace vossel::merge_resolve::test {
namespace {

constexpr std::uint16_t kPathConflict = nf::StagedMergeConflict;
constexpr std::uint16_t kTakenResolved = nf::StagedMergeResolved;

// dir/q is only on my side and dir/r only on the incoming one, so taking either side has to remove
// one file as well as rewrite dir/p. plain is the same on both and must come through unmarked.
const Tree kCallMine = {{"a", "a mine"}, {"dir/", ""}, {"dir/p", "p mine"}, {"dir/q", "q mine"}, {"plain", "x"}};
const Tree kCallTheirs = {{"a", "a theirs"}, {"dir/", ""}, {"dir/p", "p theirs"}, {"dir/r", "r theirs"},
                          {"plain", "x"}};
const Tree kCallStaged = {{"a", "<<< a >>>"}, {"dir/", ""}, {"dir/p", "<<< p >>>"}, {"dir/q", "q mine"},
                          {"dir/r", "r theirs"}, {"plain", "x"}};
// dir/r is a plain add and not a conflict, which lets the tests see whether naming dir reaches
// staged merges that never conflicted. dir itself carries only the general staged flag.
const Marks kCallMarks = {{"a", kPathConflict},
                          {"dir", nf::Staged},
                          {"dir/p", kPathConflict},
                          {"dir/q", kPathConflict},
                          {"dir/r", nf::StagedMerge | nf::StagedAdd}};

// One value for each pair of operation and side. The merge kinds handed to start_merge are 1 for a
// merge, 2 for a cherry-pick and 3 for a revert, and a form used on another kind is refused.
enum class Form { MergeMine, MergeTheirs, PickMine, PickTheirs, RevertMine, RevertTheirs };

class StagedMergeResolutionTest : public MergeTreeFixture {
 protected:
  // Runs one of the six public calls and turns its error record into a code and a message. Paths
  // are placed under the working tree, except that one starting with a slash is passed as it is,
  // so a test can name a place outside: "dir/p" becomes work/dir/p, "/elsewhere/x" stays. The
  // lambda captures by reference, which holds because call.run finishes before this method
  // returns.
  file::test::CallResult call_form(Form form, const std::vector<std::string>& relative) {
    std::vector<std::string> paths;
    for (const auto& p : relative) paths.push_back(p.starts_with('/') ? p : (work / p).string());
    auto run = [&]() -> asio::awaitable<error_set::VosselCallError> {
      const fs::path root = work;
      switch (form) {
        case Form::MergeMine:
          {
            // Named first: g++ 12 destroys a braced temporary of a co_await twice.
            file::VosselBranchMergeResolveMineArgs args{paths};
            co_return co_await file::merge_resolve_mine(root, std::move(args));
          }
        case Form::MergeTheirs:
          {
            // Named first: g++ 12 destroys a braced temporary of a co_await twice.
            file::VosselBranchMergeResolveTheirsArgs args{paths};
            co_return co_await file::merge_resolve_theirs(root, std::move(args));
          }
        case Form::PickMine:
          {
            // Named first: g++ 12 destroys a braced temporary of a co_await twice.
            file::VosselRevisionResolveArgs args{paths};
            co_return co_await file::cherry_pick_resolve_mine(root, std::move(args));
          }
        case Form::PickTheirs:
          {
            // Named first: g++ 12 destroys a braced temporary of a co_await twice.
            file::VosselRevisionResolveArgs args{paths};
            co_return co_await file::cherry_pick_resolve_theirs(root, std::move(args));
          }
        case Form::RevertMine:
          {
            // Named first: g++ 12 destroys a braced temporary of a co_await twice.
            file::VosselRevisionResolveArgs args{paths};
            co_return co_await file::revert_resolve_mine(root, std::move(args));
          }
        case Form::RevertTheirs:
          {
            // Named first: g++ 12 destroys a braced temporary of a co_await twice.
            file::VosselRevisionResolveArgs args{paths};
            co_return co_await file::revert_resolve_theirs(root, std::move(args));
          }
      }
      // Reached by no enumerator, since each case returns; it gives the coroutine a result on the
      // remaining path.
      co_return error_set::kEmptyErrorRecord;
    };
    return file::test::take_record(call.run(run()));
  }

  // Counts the events of one kind, so whatever else a call reports does not disturb the number.
  std::size_t events_of(storage::EngineEventKind kind) {
    std::size_t n = 0;
    for (const auto& e : call.events())
      if (e.kind == static_cast<std::uint32_t>(kind)) ++n;
    return n;
  }
};

// Runs all three operations against both sides with the same trees, so a difference between the
// calls shows up as a failing case. Disk content is compared as a whole tree, which also catches
// files left behind: dir/q must be gone after theirs, dir/r after mine.
TEST_F(StagedMergeResolutionTest, EachKindAndSideGivesTheSidesFilesAndFlags) {
  struct Case {
    std::uint8_t kind;
    Form form;
    bool theirs;
  } cases[] = {
      {1, Form::MergeTheirs, true}, {1, Form::MergeMine, false}, {2, Form::PickTheirs, true},
      {2, Form::PickMine, false},   {3, Form::RevertTheirs, true}, {3, Form::RevertMine, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form));
    clear_work();
    start_merge(c.kind, kCallMine, kCallTheirs, kCallStaged, kCallMarks, kCallStaged);
    const std::size_t stored_before = events_of(storage::EngineEventKind::StagedStateStored);
    // A file, and a folder standing for the conflicts below it.
    auto result = call_form(c.form, {"a", "dir"});
    ASSERT_EQ(result.code, 0) << result.message;
    const Tree& side = c.theirs ? kCallTheirs : kCallMine;
    // The folder stands for every staged merge below it, the path the merge
    // added without conflict too.
    EXPECT_EQ(disk(), side);
    const std::uint16_t taken = c.theirs ? nf::StagedMergeTheirs : nf::StagedMergeMine;
    // Mine is the revision the merge started from, so taking it records the side and the
    // resolution but no change. Theirs differs from that revision and adds StagedModify.
    EXPECT_EQ(flags_at("a") & 0x7fe0, (kTakenResolved | taken | (c.theirs ? nf::StagedModify : 0)) & 0x7fe0);
    EXPECT_EQ(flags_at("dir/p") & 0x7fe0, (kTakenResolved | taken | (c.theirs ? nf::StagedModify : 0)) & 0x7fe0);
    // The incoming side has no dir/q, so taking theirs stages a delete where the conflict was.
    if (c.theirs) {
      EXPECT_EQ(flags_at("dir/q") & nf::StagedDelete, nf::StagedDelete);
    }
    EXPECT_EQ(flags_at("plain"), 0);
    // Two paths were given, one of them a folder with several files, yet the state is stored once
    // for the whole call.
    EXPECT_EQ(events_of(storage::EngineEventKind::StagedStateStored), stored_before + 1);
  }
}

// A call that resolves nothing must leave anchor and disk as they were, whether it is refused or
// succeeds. The refusals cover no operation in progress and a form that does not fit the kind in
// progress; the successes cover an empty list and paths that cannot be resolved.
TEST_F(StagedMergeResolutionTest, RefusalsAndIgnoredPathsLeaveTheStagedAnchor) {
  struct Case {
    const char* name;
    std::uint8_t kind;  // 0: nothing in progress
    Form form;
    std::vector<std::string> paths;
    const char* message;  // empty: success that stores nothing
  } cases[] = {
      {"no merge", 0, Form::MergeTheirs, {"a"}, "No merge is in progress"},
      {"no cherry-pick", 0, Form::PickTheirs, {"a"}, "No merge is in progress"},
      {"no revert", 0, Form::RevertMine, {"a"}, "No merge is in progress"},
      {"a cherry-pick for a merge", 2, Form::MergeMine, {"a"}, "Invalid merge type"},
      {"a revert for a merge", 3, Form::MergeTheirs, {"a"}, "Invalid merge type"},
      {"another kind", 2, Form::RevertTheirs, {"a"}, "Invalid merge type"},
      {"a merge for a cherry-pick", 1, Form::PickMine, {"a"}, "Invalid merge type"},
      {"empty list", 1, Form::MergeTheirs, {}, ""},
      {"nothing resolvable", 1, Form::MergeTheirs, {"plain", "missing", "/elsewhere/x"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_work();
    // An ordinary commit on a branch, with no merge started on top of it.
    if (c.kind == 0) {
      commit({{"a", "a mine"}});
      on_branch();
    } else {
      start_merge(c.kind, kCallMine, kCallTheirs, kCallStaged, kCallMarks, kCallStaged);
    }
    // Taken after the setup, which itself moves the anchor and writes the disk.
    const auto anchor = staged_anchor();
    const Tree before = disk();
    const std::size_t ignored_before = events_of(storage::EngineEventKind::InvalidPathIgnored);
    auto result = call_form(c.form, c.paths);
    if (*c.message) {
      EXPECT_NE(result.code, 0);
      EXPECT_TRUE(result.message.ends_with(c.message)) << result.message;
    } else {
      EXPECT_EQ(result.code, 0) << result.message;
    }
    EXPECT_EQ(staged_anchor(), anchor);
    EXPECT_EQ(disk(), before);
    // Only the last case lists three paths. Each is ignored with an event of its own: plain is no
    // staged merge, missing is not in the tree, and /elsewhere/x lies outside the working tree.
    if (c.paths.size() == 3) {
      EXPECT_EQ(events_of(storage::EngineEventKind::InvalidPathIgnored), ignored_before + 3);
    }
  }
}

// The dry run still writes the resolved state to the store and reports it, but the staged anchor
// goes on naming the state from before the call.
TEST_F(StagedMergeResolutionTest, ADryRunStoresTheStateButKeepsTheAnchor) {
  start_merge(1, kCallMine, kCallTheirs, kCallStaged, kCallMarks, kCallStaged);
  const auto anchor = staged_anchor();
  call.context->dry_run = true;
  auto result = call_form(Form::MergeTheirs, {"a"});
  call.context->dry_run = false;
  ASSERT_EQ(result.code, 0) << result.message;
  EXPECT_EQ(staged_anchor(), anchor);
  EXPECT_EQ(events_of(storage::EngineEventKind::StagedStateStored), 1u);
}

// dir/p and dir/r are still staged as conflict and add, but on disk they now lead through a link
// to a foreign folder. Resolving them must skip them with an event, because writing there would
// change files outside the working tree.
TEST_F(StagedMergeResolutionTest, AFolderReplacedByALinkOutOfTheTreeIsNeverWrittenThrough) {
  start_merge(1, kCallMine, kCallTheirs, kCallStaged, kCallMarks, kCallStaged);
  // "dir" becomes a link to a folder beside the working tree.
  const fs::path outside = work.parent_path() / (work.filename().string() + "-outside");
  fs::create_directories(outside);
  // It has the name of the conflicted dir/p but its own text. A write through the link would
  // replace that text, and taking theirs for dir/r would add a second file here.
  scan::test::put(outside / "p", "outside p", false);
  // The link can only be created once the real folder is gone.
  fs::remove_all(work / "dir");
  fs::create_directory_symlink(outside, work / "dir");
  const auto anchor = staged_anchor();
  const std::size_t ignored_before = events_of(storage::EngineEventKind::InvalidPathIgnored);
  for (Form form : {Form::MergeTheirs, Form::MergeMine}) {
    auto result = call_form(form, {"dir/p", "dir/r"});
    EXPECT_EQ(result.code, 0) << result.message;
  }
  // Two forms with two paths each make four ignored paths.
  EXPECT_EQ(events_of(storage::EngineEventKind::InvalidPathIgnored), ignored_before + 4);
  // The folder itself given: what it stands for lies beyond the link.
  auto folder = call_form(Form::MergeTheirs, {"dir"});
  // Skipping everything the folder stands for still counts as success, the same as for the single
  // paths.
  EXPECT_EQ(folder.code, 0) << folder.message;
  // Events are counted since the last look: dir/p, dir/q and dir/r.
  EXPECT_EQ(events_of(storage::EngineEventKind::InvalidPathIgnored), 3u);
  // With every path skipped in all three calls, no new staged state takes the anchor's place.
  EXPECT_EQ(staged_anchor(), anchor);
  // The listing shows that no file was added to the outside folder; the comparison after it shows
  // that p kept its text.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"p"});
  EXPECT_EQ(read_disk(outside), (Tree{{"p", "outside p"}}));
  // This removes the link itself and not what it points to, so the outside folder needs a removal
  // of its own.
  fs::remove(work / "dir");
  fs::remove_all(outside);
}

// A repository handle without a working tree cannot place any path: the
// call fails rather than skip them all and report success.
TEST_F(StagedMergeResolutionTest, ARepositoryWithoutAWorkingTreeIsRefused) {
  start_merge(1, kCallMine, kCallTheirs, kCallStaged, kCallMarks, kCallStaged);
  const auto anchor = staged_anchor();
  const std::size_t ignored_before = events_of(storage::EngineEventKind::InvalidPathIgnored);
  // The resolve function is called directly, because the public calls take a root folder and open
  // the repository from it, which leaves no way to hand them one without a working tree.
  const auto result = with_repository<ResolveResult<void>>(
      [&](repository::SharedRepository repo) -> asio::awaitable<ResolveResult<void>> {
        // A copy, so that clearing the path leaves the opened repository as it was. The request
        // points to this copy, which lives in the coroutine until the awaited operation has ended.
        repository::Repository bare = *repo;
        bare.working_tree.clear();
        co_return co_await working_copy::run_filesystem_operation(
            repo->record->provider,
            [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<ResolveResult<void>> {
              StagedMergeResolve request;
              request.repository = &bare;
              request.staging = file::make_staging_repository(bare);
              request.operation = std::move(operation);
              request.paths = {"a"};
              request.side = ResolveSide::Theirs;
              co_return co_await resolve_staged_merge_paths(std::move(request));
            });
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "repository context has no working-tree path");
  // No ignored path is reported: the refusal concerns the whole call and not the path "a".
  EXPECT_EQ(events_of(storage::EngineEventKind::InvalidPathIgnored), ignored_before);
  EXPECT_EQ(staged_anchor(), anchor);
  EXPECT_EQ(disk().at("a"), "<<< a >>>");
}

// A staged anchor that names a state the store does not hold is not taken
// for "nothing staged": the call fails on the state it cannot read.
TEST_F(StagedMergeResolutionTest, AStagedStateThatCannotBeReadFailsTheCall) {
  start_merge(1, kCallMine, kCallTheirs, kCallStaged, kCallMarks, kCallStaged);
  // An id made of one repeated byte, which belongs to none of the states the setup stored. Storing
  // the anchor succeeds all the same, so the failure comes only when the state behind it is read.
  state::Hash32 missing{};
  missing.fill(0x5a);
  ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    co_return (co_await repository::store_staged_anchor(*repo, missing)).has_value();
  }));
  // Called directly again, since the checks below need the error with its chain of contexts, and
  // call_form returns only a code and a message.
  const auto result = with_repository<ResolveResult<void>>(
      [&](repository::SharedRepository repo) -> asio::awaitable<ResolveResult<void>> {
        co_return co_await working_copy::run_filesystem_operation(
            repo->record->provider,
            [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<ResolveResult<void>> {
              StagedMergeResolve request;
              request.repository = repo.get();
              request.staging = file::make_staging_repository(*repo);
              request.operation = std::move(operation);
              request.paths = {(work / "a").string()};
              request.side = ResolveSide::Theirs;
              co_return co_await resolve_staged_merge_paths(std::move(request));
            });
      });
  ASSERT_FALSE(result);
  // The first context places the failure at reading a state, and the absence of the second shows
  // that the anchor itself was read.
  EXPECT_TRUE(vossel::testing::has_context(result.error(), "Failed to deserialize revision state"));
  EXPECT_FALSE(vossel::testing::has_context(result.error(), "Failed to deserialize current revision anchor"));
  // The failed call neither clears nor replaces the anchor, even though it names nothing readable.
  EXPECT_EQ(staged_anchor(), missing);
  EXPECT_EQ(disk().at("a"), "<<< a >>>");
}

// Two paths overlap when they are equal or one is a folder above the other, whichever comes first.
// The match ends at a slash, so lib covers lib/x but not libx, and the empty path stands for the
// root, which covers everything.
TEST(PathsOverlap, WholeComponentsAndTheEmptyPath) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {{"lib", "lib", true},  {"lib/x", "lib", true}, {"lib", "lib/x", true},
               {"libx", "lib", false}, {"", "any", true},     {"a/b", "a/c", false}};
  for (const auto& c : cases) EXPECT_EQ(paths_overlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
}

}  // namespace
}  // namespace vossel::merge_resolve::test
