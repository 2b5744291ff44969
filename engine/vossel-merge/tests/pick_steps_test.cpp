// The conflict steps of reverts and cherry-picks on a real instance: a
// current revision and an in-progress merge's staged state built through the
// state tree and stored in the instance's own stores.

#include "vossel/merge/pick_steps.hpp"

#include <gtest/gtest.h>

#include <map>

#include "stage_tree_fixture.hpp"
#include "vossel/realize/merge_results.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::merge {
namespace {

namespace fs = std::filesystem;
namespace nf = state::node_flags;
using vossel::testing::has_context;

using file::test::kIds;
const BranchId kBranch{0xB1, 0xB2};

constexpr std::uint16_t kConflict = nf::StagedMergeConflict;
// Separate bits, or-ed onto a node's merge mark: a conflict settled by taking theirs adds 0x1000
// and 0x4000. They are plain numbers here, so they have to follow the bits the steps set and
// clear.
constexpr std::uint16_t kResolved = 0x1000, kMine = 0x2000, kTheirs = 0x4000;

using Step = std::function<asio::awaitable<MergeResult<void>>(const repository::Repository&)>;

// What is in progress when a step runs.
enum class InProgress { Nothing, CherryPick, Revert };

// The staging calls' instance fixture: a working tree with its instance,
// calls run with the repository opened as an engine call opens it.
class PickStepsTest : public file::test::StageTreeFixture {
 protected:
  // Id of the revision SetUp stores. start() makes it the base of each staged state, so it has to
  // be set before a merge is started.
  state::Hash32 current_id{};

  // Builds on the base fixture's working tree. The folder dir is made on disk too, because the
  // containment test links to it and moves it; the three files exist only in the state tree.
  void SetUp() override {
    StageTreeFixture::SetUp();
    fs::create_directories(work / "dir");
    // The current revision: dir/{conflict, merged, plain}.
    ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      state::StateHeader header;
      header.revision_number = 1;
      auto current = std::make_shared<state::State>(header, state::Hash32{}, false);
      if (!co_await add_tree(*current, *repo->access, 0, 0)) co_return false;
      auto stored = co_await state::store_state(*current, *repo->access);
      if (!stored) co_return false;
      // The state is stored before the anchor, since the anchor names the id that storing returns.
      current_id = *stored;
      co_return (co_await store_current_anchor_with_branch(*repo, CurrentAnchor{current_id, kBranch})).has_value();
    }));
  }

  // dir/{conflict, merged, plain} with the given marks on the first two.
  static asio::awaitable<bool> add_tree(state::State& st, const state::StoreAccess& access, std::uint16_t conflict,
                                        std::uint16_t merged) {
    // Attaches one node and turns a failure into INVALID_NODE, so callers compare a single value.
    // The tag gives the three files different addresses without storing any content for them.
    auto add = [&](state::NodeId parent, const std::string& name, std::uint16_t flags,
                   std::uint8_t tag) -> asio::awaitable<state::NodeId> {
      state::Node record;
      record.flags = flags;
      record.name_hash = state::hash_node_name(name);
      record.address[0] = tag;
      record.address[40] = tag;
      auto id = co_await state::attach_child_node(st, access, parent, record, name);
      co_return id.value_or(state::INVALID_NODE);
    };
    // The folder is marked Staged only when the conflict file has a mark, so the tree SetUp builds
    // with 0, 0 carries no staging marks.
    const state::NodeId folder = co_await add(state::ROOT_NODE, "dir", conflict ? nf::Staged : 0, 0);
    if (folder == state::INVALID_NODE) co_return false;
    // The chain attaches the files one after another and stops at the first failure.
    const bool ok = co_await add(folder, "conflict", nf::File | conflict, 1) != state::INVALID_NODE &&
                    co_await add(folder, "merged", nf::File | merged, 2) != state::INVALID_NODE &&
                    co_await add(folder, "plain", nf::File, 3) != state::INVALID_NODE;
    co_return ok;
  }

  // Leaves the staged state a pick of `kind` would: a conflict and a path
  // the merge combined itself (with the marks given), the kind in the state
  // header.
  void start(InProgress kind, std::uint16_t conflict = nf::StagedMergeConflict,
             std::uint16_t merged = nf::StagedMerge) {
    // Nothing returns without touching the anchor; a merge staged earlier would stay in progress.
    if (kind == InProgress::Nothing) return;
    ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      // The numbers merge_kind_state_flags takes for the two kinds. Its result is dereferenced
      // unchecked below, so only a kind it knows may be passed.
      const std::uint8_t merge_kind = kind == InProgress::CherryPick ? 2 : 3;
      auto staged = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
      staged->update_header([&](state::StateHeader& h) {
        h.base_state = current_id;
        h.flags |= *realize::merge_kind_state_flags(merge_kind);
      });
      if (!co_await add_tree(*staged, *repo->access, conflict, merged)) co_return false;
      auto stored = co_await state::store_state(*staged, *repo->access);
      if (!stored) co_return false;
      // Naming the stored state in the staged anchor is what puts the merge in progress, hence
      // last. A second start() replaces the anchor, so tests restart with other marks without
      // clearing the first merge.
      co_return (co_await repository::store_staged_anchor(*repo, *stored)).has_value();
    }));
  }

  // The lambda awaits the body itself, so its repo handle outlives the step that borrows *repo.
  MergeResult<void> step(const Step& body) {
    return with_repository<MergeResult<void>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<MergeResult<void>> { co_return co_await body(*repo); });
  }

  // Gives absolute texts: "dir/conflict" becomes the working tree's path followed by dir/conflict.
  std::vector<std::string> in_work(std::initializer_list<const char*> relative) {
    std::vector<std::string> out;
    for (const char* p : relative) out.push_back((work / p).string());
    return out;
  }
};

// What a resolve step handed its resolver.
struct ResolverCall {
  std::vector<std::string> paths;
  MergeSide side = MergeSide::Mine;
  // Whether the resolver got an operation. Keeping just this answer avoids holding the operation
  // alive after the step.
  bool in_operation = false;
};

// Records each call; fails with `failure` when one is given.
struct RecordingResolver {
  // Shared with the resolvers get() returns, so a test can read the calls after its resolver has
  // been copied into a step.
  std::shared_ptr<std::vector<ResolverCall>> calls = std::make_shared<std::vector<ResolverCall>>();
  // Copied when get() is called, so it has to be set before that.
  std::optional<std::string> failure;

  StagedMergeResolver get() const {
    return [calls = calls, failure = failure](const repository::Repository&,
                                              std::shared_ptr<working_copy::FilesystemOperation> operation,
                                              std::vector<std::string> paths,
                                              MergeSide side) -> asio::awaitable<MergeResult<void>> {
      // Recorded before the failure is checked, so a failing resolver leaves its call behind too.
      calls->push_back(ResolverCall{std::move(paths), side, operation != nullptr});
      if (failure) co_return std::unexpected(error_set::MergeError::internal(*failure));
      co_return MergeResult<void>{};
    };
  }
};

// The steps by name, each over the paths it is given.
enum class StepKind { RevertMine, RevertTheirs, CherryPickMine, CherryPickTheirs, CherryPickUnresolve };

// The step with its argument record holding `paths`, named before the
// await: g++ 12 destroys a braced temporary of a co_await expression twice.
template <class Args, class StepCall>
asio::awaitable<MergeResult<void>> with_paths(StepCall call, const repository::Repository& repo,
                                              std::vector<std::string> paths, const StagedMergeResolver& resolve) {
  Args args{std::move(paths)};
  co_return co_await call(repo, std::move(args), resolve);
}

// Captures its arguments by value, because the returned step runs after make_step has ended. They
// are copied again on each run, so one Step can run more than once. Leaving out the resolver
// passes an empty one on to the resolve steps.
Step make_step(StepKind kind, std::vector<std::string> paths, StagedMergeResolver resolve = {}) {
  return [kind, paths, resolve](const repository::Repository& repo) -> asio::awaitable<MergeResult<void>> {
    switch (kind) {
      case StepKind::RevertMine:
        co_return co_await with_paths<VosselRevisionRevertResolveMineArgs>(revert_resolve_mine_step, repo, paths,
                                                                           resolve);
      case StepKind::RevertTheirs:
        co_return co_await with_paths<VosselRevisionRevertResolveTheirsArgs>(revert_resolve_theirs_step, repo, paths,
                                                                             resolve);
      case StepKind::CherryPickMine:
        co_return co_await with_paths<VosselRevisionCherryPickResolveMineArgs>(cherry_pick_resolve_mine_step, repo,
                                                                               paths, resolve);
      case StepKind::CherryPickTheirs:
        co_return co_await with_paths<VosselRevisionCherryPickResolveTheirsArgs>(cherry_pick_resolve_theirs_step,
                                                                                 repo, paths, resolve);
      case StepKind::CherryPickUnresolve:
        {
          // Unresolving takes no resolver, so the captured one is not used in this case.
          VosselRevisionCherryPickUnresolveArgs args{paths};
          co_return co_await cherry_pick_unresolve_step(repo, std::move(args));
        }
    }
    // Reached only by a value outside the enum; without it the coroutine could run off its end
    // with no result.
    co_return MergeResult<void>{};
  };
}

// Runs each step against a merge it does not belong to, or against none, and checks the error, the
// untouched resolver and the unchanged anchor and flags.
TEST_F(PickStepsTest, AStepOnAMergeOfAnotherKindOrOnNoneChangesNothing) {
  struct Case {
    InProgress in_progress;
    StepKind step;
    const char* message;
  } cases[] = {
      {InProgress::CherryPick, StepKind::RevertTheirs, "Invalid merge type"},
      {InProgress::CherryPick, StepKind::RevertMine, "Invalid merge type"},
      {InProgress::Revert, StepKind::CherryPickTheirs, "Invalid merge type"},
      {InProgress::Revert, StepKind::CherryPickUnresolve, "Invalid merge type"},
      {InProgress::Nothing, StepKind::CherryPickTheirs, "No merge is in progress"},
      {InProgress::Nothing, StepKind::RevertMine, "No merge is in progress"},
      {InProgress::Nothing, StepKind::CherryPickUnresolve, "No merge is in progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.in_progress)) + " / " + std::to_string(static_cast<int>(c.step)));
    // For Nothing this changes no anchor, so those cases rely on the earlier ones having zeroed it
    // at the end of their round.
    start(c.in_progress);
    const auto anchor_before = staged_anchor();
    RecordingResolver resolver;
    auto result = step(make_step(c.step, in_work({"dir/conflict"}), resolver.get()));
    ASSERT_FALSE(result);
    // An empty record shows that the merge was checked before the resolver was reached.
    EXPECT_TRUE(resolver.calls->empty());
    // Only the end of the text is compared, so any context put in front of the message does not
    // matter.
    EXPECT_TRUE(result.error().display().ends_with(c.message)) << result.error().display();
    // The resolve steps share resolve_merge_side_step, which adds this context when loading fails.
    // The unresolve step is expected to fail without it.
    const bool resolving = c.step != StepKind::CherryPickUnresolve;
    EXPECT_EQ(has_context(result.error(), "Failed to deserialize revision state"), resolving);
    EXPECT_EQ(staged_anchor(), anchor_before);
    if (c.in_progress != InProgress::Nothing) {
      EXPECT_EQ(staged_flags("dir/conflict"), kConflict);
      // The next case starts from nothing staged.
      ASSERT_TRUE(with_repository<bool>([](repository::SharedRepository repo) -> asio::awaitable<bool> {
        co_return (co_await repository::store_staged_anchor(*repo, state::Hash32{})).has_value();
      }));
    }
  }
}

// A resolve step hands its paths, as given, and its side selector to the
// resolver inside a working-copy operation, and returns what it returns.
TEST_F(PickStepsTest, ResolvingHandsThePathsAndTheSideToTheResolver) {
  // Mine is one selector for both kinds, while theirs has one per kind, so a step that passed the
  // other kind's selector would fail here.
  struct Case {
    InProgress in_progress;
    StepKind step;
    MergeSide side;
  } cases[] = {
      {InProgress::Revert, StepKind::RevertMine, MergeSide::Mine},
      {InProgress::Revert, StepKind::RevertTheirs, MergeSide::RevertTheirs},
      {InProgress::CherryPick, StepKind::CherryPickMine, MergeSide::Mine},
      {InProgress::CherryPick, StepKind::CherryPickTheirs, MergeSide::CherryPickTheirs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    start(c.in_progress);
    // dir/plain has no conflict, yet it is expected to arrive as well: the step does not filter
    // the paths or make them relative.
    const auto paths = in_work({"dir/conflict", "dir/plain"});
    RecordingResolver resolver;
    auto result = step(make_step(c.step, paths, resolver.get()));
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(resolver.calls->size(), 1u);
    EXPECT_EQ(resolver.calls->front().paths, paths);
    EXPECT_EQ(resolver.calls->front().side, c.side);
    EXPECT_TRUE(resolver.calls->front().in_operation);

    // The recording resolver changes nothing, so the same merge is still in progress for this
    // second run.
    RecordingResolver failing;
    failing.failure = "restoring failed";
    auto failed = step(make_step(c.step, paths, failing.get()));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().ends_with("restoring failed")) << failed.error().display();
  }
  // make_step's default resolver is empty, and the step refuses it before loading the merge.
  auto without = step(make_step(StepKind::RevertMine, in_work({"dir/conflict"})));
  EXPECT_FALSE(without);
}

// Starts two merges in turn, one with nothing resolved and one resolved to theirs, and compares
// the flags after unresolving each.
TEST_F(PickStepsTest, UnresolvingReturnsResolvedConflictsOnly) {
  // Paths still in conflict, merged without one or not merged keep their flags.
  start(InProgress::CherryPick);
  // None of the three has a resolution to take back, and that is a success, not an error.
  auto unchanged = step(make_step(StepKind::CherryPickUnresolve, in_work({"dir/conflict", "dir/merged", "dir/plain"})));
  ASSERT_TRUE(unchanged) << unchanged.error().display();
  EXPECT_EQ(staged_flags("dir/conflict"), nf::StagedMergeConflict);
  EXPECT_EQ(staged_flags("dir/merged"), nf::StagedMerge);
  // The expected values leave out nf::File, which add_tree sets on each file, so an unmarked file
  // compares as 0.
  EXPECT_EQ(staged_flags("dir/plain"), std::uint16_t{0});

  // As taking theirs for both left them.
  start(InProgress::CherryPick, kConflict | kResolved | kTheirs, nf::StagedMerge | kTheirs);
  auto back = step(make_step(StepKind::CherryPickUnresolve, in_work({"dir/conflict", "dir/merged"})));
  ASSERT_TRUE(back) << back.error().display();
  // Both added bits are gone: kConflict with 0x1000 and 0x4000 set is back to kConflict alone.
  EXPECT_EQ(staged_flags("dir/conflict"), kConflict);
  // The path the merge settled itself keeps the side it was given.
  EXPECT_EQ(staged_flags("dir/merged"), nf::StagedMerge | kTheirs);
}

// First checks contain_working_tree_path on single texts, then checks that a step skips a path
// which has come to lead out of the tree.
TEST_F(PickStepsTest, TheCallersPathsAreContainedInTheWorkingTree) {
  // A folder beside the tree, reached from inside through a link; and a
  // link that stays inside.
  const fs::path outside = work.parent_path() / (work.filename().string() + "-outside");
  fs::create_directories(outside / "dir");
  fs::create_directory_symlink(outside, work / "out");
  fs::create_directory_symlink(work / "dir", work / "in");
  // An accepted path keeps its spelling: "in/conflict" is not rewritten to the folder the link
  // points to. Refusal goes beyond leaving the tree: "dir/../dir/conflict" would land inside
  // again, and ".vossel/anchors" lies within it.
  struct Case {
    std::string text;
    std::optional<std::string> relative;  // none: refused
  } cases[] = {
      {".", ""},
      {"dir/conflict", "dir/conflict"},
      {(work / "dir" / "conflict").string(), "dir/conflict"},
      {"in/conflict", "in/conflict"},
      {"dir/../dir/conflict", std::nullopt},
      {"../elsewhere", std::nullopt},
      {(work.parent_path() / "elsewhere").string(), std::nullopt},
      {".vossel/anchors", std::nullopt},
      {"out/dir/conflict", std::nullopt},
      {(work / "out" / "dir").string(), std::nullopt},
  };
  ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    // EXPECT and not ASSERT, because a failing ASSERT uses a plain return, which a coroutine may
    // not contain.
    for (const auto& c : cases) EXPECT_EQ(contain_working_tree_path(*repo, c.text), c.relative) << c.text;
    co_return true;
  }));

  // A path the staged state holds, whose folder the user replaced by a link
  // out of the tree, is ignored: its resolution stays.
  start(InProgress::CherryPick, kConflict | kResolved | kTheirs);
  // The folder moves out and a link takes its place, so the unchanged text dir/conflict now leads
  // outside the tree.
  fs::rename(work / "dir", outside / "moved");
  fs::create_directory_symlink(outside / "moved", work / "dir");
  // Has to exist before the step runs, to catch what the step logs.
  vossel::testing::LogCapture log(base::kLogError, "vossel_revision::branch::merge");
  auto through_link = step(make_step(StepKind::CherryPickUnresolve, in_work({"dir/conflict"})));
  // Put back before the assertions, so a failing one leaves nothing behind. The order matters:
  // removing the link deletes only the link and frees the name, and the real folder must return
  // before remove_all deletes everything under outside.
  fs::remove(work / "dir");
  fs::rename(outside / "moved", work / "dir");
  fs::remove(work / "out");
  fs::remove(work / "in");
  fs::remove_all(outside);
  // An ignored path does not fail the step; the log line is what tells of it.
  ASSERT_TRUE(through_link) << through_link.error().display();
  EXPECT_TRUE(log.contains("Ignoring invalid path: " + (work / "dir" / "conflict").string()));
  EXPECT_EQ(staged_flags("dir/conflict"), kConflict | kResolved | kTheirs);
}

// Loads the current anchor from four situations in turn: no source, a legacy file that is too
// short, one that is long enough, and an anchor stored through the repository.
TEST(CurrentAnchor, RecordsFirstThenTheLegacyFileElseMissing) {
  vossel::testing::TempDir dir;
  const fs::path work = dir / "work";
  state::test::CallContext call;
  ASSERT_TRUE(call.run(repository::create_repository_instance(work, kIds)));
  // Takes the token and opens the repository anew each time, so a load sees what is stored and not
  // what an earlier handle held.
  auto load = [&]() {
    return call.run([&]() -> asio::awaitable<MergeResult<CurrentAnchor>> {
      auto token = co_await repository::acquire_repository_write_token(work);
      auto opened = co_await repository::open_repository_for_call(token, work);
      // A writing open migrates the legacy file, and refuses a damaged one.
      if (!opened) co_return std::unexpected(error_set::MergeError(std::move(opened).error()));
      // Read before *opened is moved into the call scope, after which the handle can no longer be
      // used here.
      auto out = co_await merge::poll_load_current_anchor(**opened);
      auto scope = co_await repository::enter_repository_call_scope(std::move(*opened));
      co_return out;
    }());
  };
  const fs::path legacy = repository::find_instance_vossel_directory(work) / "current";

  auto missing = load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "anchor branch is missing");

  // An anchor is 48 bytes, 32 of revision id and then 16 of branch id, so index 0 starts the
  // revision and index 32 the branch.
  std::string bytes(48, '\0');
  bytes[0] = 0x11;
  bytes[32] = 0x22;
  vossel::testing::write_file(legacy, bytes.substr(0, 47));
  EXPECT_FALSE(load());  // one byte short of an anchor
  // Seven bytes too many: the first 48 are used and the rest is ignored.
  vossel::testing::write_file(legacy, bytes + "ignored");
  auto from_file = load();
  ASSERT_TRUE(from_file) << from_file.error().display();
  EXPECT_EQ(from_file->revision[0], 0x11);
  EXPECT_EQ(from_file->branch[0], 0x22);

  // Its bytes differ from those in the legacy file, so the next load shows which source answered:
  // 0x33 for the stored anchor, 0x11 for the file.
  const CurrentAnchor stored{state::Hash32{0x33}, BranchId{0x44, 0x45}};
  ASSERT_TRUE(call.run([&]() -> asio::awaitable<MergeResult<void>> {
    auto token = co_await repository::acquire_repository_write_token(work);
    auto opened = co_await repository::open_repository_for_call(token, work);
    EXPECT_TRUE(opened);
    auto out = co_await store_current_anchor_with_branch(**opened, stored);
    auto scope = co_await repository::enter_repository_call_scope(std::move(*opened));
    co_return out;
  }()));
  auto from_records = load();
  ASSERT_TRUE(from_records) << from_records.error().display();
  EXPECT_EQ(from_records->revision, stored.revision);
  EXPECT_EQ(from_records->branch, stored.branch);
}

}  // namespace
}  // namespace vossel::merge
