#include <gtest/gtest.h>

#include <set>

#include "call_context.hpp"
#include "stage_tree_fixture.hpp"
#include "vossel/dirty/dirty_carry.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/file_calls/stage_layers.hpp"
#include "vossel/file_calls/stage_options.hpp"
#include "vossel/repository/instance_files.hpp"
#include "vossel/stage/stage_delete.hpp"
#include "vossel/stage/staging_events.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::file {
namespace {

namespace fs = std::filesystem;
using vossel::testing::TempDir;

std::string message_of(const VosselCallError& record) {
  return record.message.ptr ? std::string(record.message.ptr, record.message.len) : std::string();
}

// A call's record, with its texts copied out and the record freed.
struct CallOutcome {
  std::int32_t code = 0;
  std::string message;
  std::size_t frames = 0;
};

CallOutcome take(VosselCallError record) {
  CallOutcome out{record.code, message_of(record), static_cast<std::size_t>(record.locations.len)};
  error_set::free_error_record(record);
  return out;
}

TEST(StageCallArguments, ListSixteenPathsAndCountMore) {
  VosselFileStageArgs args;
  args.case_change = 2;
  args.scan = 1;
  for (int i = 0; i < 16; ++i) args.paths.push_back("p" + std::to_string(i));
  const std::string sixteen = stage_args_text(args);
  EXPECT_TRUE(sixteen.starts_with("VosselFileStageArgs { paths: [\"p0\", \"p1\", "));
  EXPECT_TRUE(sixteen.ends_with("\"p15\"], case_change: 2, scan: 1 }")) << sixteen;
  args.paths.push_back("p16");
  EXPECT_EQ(stage_args_text(args), "VosselFileStageArgs { paths: [17 items...], case_change: 2, scan: 1 }");
  EXPECT_EQ(stage_move_args_text({"a \"b\"", "c"}), "VosselFileStageMoveArgs { from_path: \"a \\\"b\\\"\", to_path: \"c\" }");
}

TEST(StageCallArguments, CaseChangeNumbersOtherThanOneAndTwoMeanError) {
  for (std::uint32_t n : {0u, 3u, 7u, 0xFFFFFFFFu}) EXPECT_EQ(case_change_from_number(n), kCaseChangeError) << n;
  EXPECT_EQ(case_change_from_number(1), kCaseChangeKeep);
  EXPECT_EQ(case_change_from_number(2), kCaseChangeRename);
  StageOptions options;
  options.case_change = kCaseChangeKeep;
  options.scan = 1;
  EXPECT_EQ(stage_options_text(options),
            "StageOptions { case_change: Keep, node_flags: NodeFlags(0x0), file_id: None, no_children: false, "
            "scan: true }");
}

// The kinds a staging call reports through its record, with their codes and
// texts; `Internal` takes the newest context of its trace.
TEST(StageCallRecord, CarriesCodeMessageAndFrames) {
  using error_set::StageError;
  struct Case {
    StageError error;
    std::int32_t code;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({StageError::make(error_set::InvalidArguments{"no paths"}), 3, "invalid arguments: no paths"});
  cases.push_back({StageError::make(error_set::NotAuthenticated{}), 16, "Not authenticated"});
  cases.push_back({StageError::make(error_set::NotAuthorized{}), 17, "Not authorized to access repository"});
  cases.push_back({StageError::make(error_set::LocalModifications{}).context("Failed to stage"), 44,
                   "Local modifications prevent synchronization"});
  cases.push_back({StageError::internal("disk gone").context("Failed to read").context("Failed to stage"), -1,
                   "Failed to stage: disk gone"});
  for (auto& c : cases) {
    stage::StageResult<void> result = std::unexpected(c.error);
    auto record = convert_call_error(result);
    EXPECT_EQ(record.code, c.code);
    EXPECT_EQ(message_of(record), c.message);
    ASSERT_EQ(record.locations.len, c.error.trace().locations.size());
    EXPECT_NE(std::string(record.locations.ptr[0].file), "");
    error_set::free_error_record(record);
  }
  stage::StageResult<void> ok;
  auto record = convert_call_error(ok);
  EXPECT_EQ(record.code, 0);
  EXPECT_EQ(record.message.ptr, nullptr);
  EXPECT_EQ(record.locations.len, 0u);
}

TEST(StageCall, AMissingRepositoryIsCode89AndTheCallStillFinishes) {
  TempDir dir;
  state::test::CallContext call;
  vossel::testing::LogCapture logs(base::kLogInfo, "vossel::util");
  auto outcome = take(call.run(stage(dir / "nowhere", VosselFileStageArgs{{"a"}, 1, 0})));
  EXPECT_EQ(outcome.code, 89);
  EXPECT_EQ(outcome.message, "Repository not found: " + (dir / "nowhere").string());
  EXPECT_GE(outcome.frames, 1u);
  bool executing = false, finished = false;
  for (const auto& line : logs.lines()) {
    executing = executing || line.message.starts_with("Executing command: vossel::file::stage 0.13.1-nightly+");
    finished = finished || (line.message.starts_with("Finished command: vossel::file::stage (") &&
                            line.message.ends_with("s)"));
  }
  EXPECT_TRUE(executing);
  EXPECT_TRUE(finished);
}

// Moves refused before anything is staged: nothing is stored, the call's
// record says why.
TEST(StageMoveCall, RefusesImpossibleMoves) {
  TempDir dir;
  const fs::path w = dir / "w";
  state::test::CallContext call;
  ASSERT_TRUE(call.run(repository::create_repository_instance(w, {{1}, {2}})));
  fs::create_directories(w / "d/e");
  struct Case {
    std::string from, to;
    std::int32_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"d", "d", -1, "Cannot move a path to itself"},
      {"d", "d/e", -1, "Cannot move a path into itself"},
      {"d", "", -1, "Cannot move a path onto the repository root"},
      {"d", "x", -1, "Path d does not exist in repository "},
      {"/elsewhere/f", "x", 4, "invalid path: /elsewhere/f"},
      {".vossel/instance", "x", 4, "invalid path: .vossel/instance"},
  };
  for (const auto& c : cases) {
    const std::string from = c.from.starts_with("/") ? c.from : (w / c.from).string();
    const std::string to = c.to.empty() ? w.string() : (w / c.to).string();
    auto outcome = take(call.run(stage_move(w, {from, to})));
    EXPECT_EQ(outcome.code, c.code) << c.from << " -> " << c.to;
    EXPECT_EQ(outcome.message, c.message) << c.from << " -> " << c.to;
  }
  // Each call announced its one request, and none stored a state.
  std::size_t requests = 0, stored = 0;
  for (const auto& event : call.events()) {
    if (auto count = event.payload_as<stage::StageRequestCountEvent>()) requests += count->paths == 1 ? 1 : 0;
    if (event.payload_as<stage::StagedStateStoredEvent>()) ++stored;
  }
  EXPECT_EQ(requests, cases.size());
  EXPECT_EQ(stored, 0u);
}

using test::StageTreeFixture;

// A folder renamed on disk while a file of another folder was moved into it:
// staging a path in the folder stages the folder's move with what moved
// along with it, not the file's own move.
TEST_F(StageTreeFixture, AMovedFolderLeavesAFileThatMovedInOnItsOwn) {
  namespace nf = state::node_flags;
  commit({{"A/"}, {"A/f", "f"}, {"C/"}, {"C/g", "g"}, {"keep", "k"}});
  fs::rename(work / "A", work / "B");
  fs::rename(work / "C/g", work / "B/g");
  scan::test::put(work / "B/new", "new");
  // Both moves marked dirty, as the working copy's change tracking records them.
  const bool marked = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    auto anchor = co_await repository::load_current_anchor_state(*repo);
    if (!anchor) co_return false;
    state::State& st = *anchor->current;
    const state::StoreAccess& access = *repo->access;
    auto a = co_await state::find_node_by_path(st, access, "A", state::LinkOpener{});
    auto g = co_await state::find_node_by_path(st, access, "C/g", state::LinkOpener{});
    if (!a || !g) co_return false;
    const auto dirty_move = [&](state::NodeId id) {
      return state::mark_node_and_ancestors(
          st, access, state::MarkRequest{id, std::nullopt, state::MarkPart{nf::DirtyMove, true}, std::nullopt});
    };
    if (!co_await state::relocate_node(st, access, a->node, state::ROOT_NODE, "B", state::NodeFlagUpdate::none()) ||
        !co_await dirty_move(a->node) || !co_await dirty::mark_moved_subtree(st, access, a->node, false) ||
        !co_await state::relocate_node(st, access, g->node, a->node, std::nullopt, state::NodeFlagUpdate::none()) ||
        !co_await dirty_move(g->node))
      co_return false;
    state::base_state_on_reference(st, anchor->current_id);
    auto stored = co_await state::store_state(st, access);
    co_return stored && co_await repository::store_staged_anchor(*repo, *stored);
  });
  ASSERT_TRUE(marked);
  ASSERT_EQ(staged_flags("B/g"), nf::DirtyMove);

  const test::CallResult result = stage_paths({"B/new"});
  ASSERT_EQ(result.code, 0) << result.message;
  for (const char* moved : {"B", "B/f"}) {
    const auto flags = staged_flags(moved);
    ASSERT_TRUE(flags) << moved;
    EXPECT_EQ(*flags & nf::StagedMove, nf::StagedMove) << moved;
  }
  const auto added = staged_flags("B/new");
  ASSERT_TRUE(added);
  EXPECT_EQ(*added & nf::StagedAdd, nf::StagedAdd);
  EXPECT_EQ(staged_flags("B/g"), nf::DirtyMove) << "g's own move was not asked for";
}

// The target is decided under its folder's rules: a folder-only rule holds
// back what is moved into that folder.
TEST_F(StageTreeFixture, AMoveIntoAFolderTheRulesIgnoreIsRefused) {
  commit({{"f", "f"}, {"g", "g"}});
  scan::test::put(work / ".vosselignore", "build/\n");
  fs::create_directories(work / "build");
  fs::create_directories(work / "kept");
  fs::rename(work / "f", work / "build/f");
  fs::rename(work / "g", work / "kept/g");
  auto refused = take(call.run(stage_move(work, {(work / "f").string(), (work / "build/f").string()})));
  EXPECT_EQ(refused.code, -1);
  EXPECT_EQ(refused.message, "Ignored path build/f");
  auto moved = take(call.run(stage_move(work, {(work / "g").string(), (work / "kept/g").string()})));
  EXPECT_EQ(moved.code, 0) << moved.message;
}

// A path that fails at once does not keep the paths after it from being
// staged, in the repository or in a layer, even past the bound of running
// tasks; the run reports its error once all are done.
TEST_F(StageTreeFixture, AFailingPathLeavesTheLaterPathsStagedAndIsReported) {
  commit({{"keep", "k"}});
  add_layer();
  scan::test::put(work / "lay/new.txt", "in the layer");
  // A name longer than the file system takes, in a folder of its own so
  // that looking for its spelling is quick: describing it fails. It sorts
  // before the files, so its task is the first one.
  fs::create_directories(work / "a");
  std::vector<std::string> paths{"a/" + std::string(300, 'n')};
  constexpr int kFiles = 3000;  // well past the bound of running tasks
  for (int i = 0; i < kFiles; ++i) {
    std::string name = std::to_string(i);
    name = "f" + std::string(4 - name.size(), '0') + name;
    scan::test::put(work / name, name);
    paths.push_back(name);
  }
  paths.push_back("lay/new.txt");

  const test::CallResult result = stage_paths(paths);
  EXPECT_EQ(result.code, -1);
  EXPECT_TRUE(result.message.starts_with("Failed to describe a path to stage")) << result.message;
  std::set<std::string> staged;
  for (const auto& event : call.events())
    if (auto p = event.payload_as<stage::PathStagedEvent>()) staged.insert(std::string(p->path.view()));
  EXPECT_EQ(staged.size(), kFiles + 1u);
  EXPECT_TRUE(staged.contains("f2999"));
  EXPECT_TRUE(staged.contains("lay/new.txt"));
}

// A repository without a working tree cannot place any path: the run fails
// instead of skipping them all and passing for a success.
TEST_F(StageTreeFixture, ARepositoryWithoutAWorkingTreeFailsToStage) {
  commit({{"keep", "k"}});
  scan::test::put(work / "new", "new");
  const auto failure = with_repository<std::string>([&](repository::SharedRepository repo) -> asio::awaitable<std::string> {
    auto rootless = std::make_shared<repository::Repository>(*repo);
    rootless->working_tree.clear();
    std::vector<std::string> paths{(work / "new").string()};
    auto staged = co_await stage_layer_changes(rootless, rootless->write_token, std::move(paths), StageOptions{});
    std::string out = "staged";
    if (!staged) out = staged.error().display();
    co_return out;
  });
  EXPECT_EQ(failure, "repository context has no working-tree path");
  for (const auto& event : call.events()) EXPECT_EQ(event.payload_as<storage::InvalidPathIgnoredEvent>(), nullptr);
}

}  // namespace
}  // namespace vossel::file
