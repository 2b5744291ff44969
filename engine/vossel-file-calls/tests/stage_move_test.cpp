/*
 * Runs the move call against a real working tree and checks what the staged tree records. Each
 * test commits a small tree and, where a move should succeed, renames the path on disk first,
 * since the call records a move already made. Results are then read back through the node flags,
 * the staged anchor, the sent events or the log. The table test covers the ordinary outcomes; the
 * tests after it cover refusals, the logged parent, staged work from an older revision, dry runs
 * and a repository without a working tree.
 */
#include <gtest/gtest.h>

#include "stage_tree_fixture.hpp"
#include "vossel/file_calls/stage_layers.hpp"
#include "vossel/file_calls/stage_move.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::file::test {
namespace {

namespace nf = state::node_flags;

struct MoveCase {
  std::string name;
  std::vector<Spec> committed;
  std::vector<std::string> staged_first;  // paths staged before the move
  std::vector<std::string> staged_moved;  // paths staged after the move on disk, before staging it
  std::string from, to;                   // moved on disk, then staged
  std::map<std::string, std::uint16_t> expect;  // path -> staged action bits it must carry
  std::vector<std::string> gone;                // paths the staged tree must no longer hold
};

// In FolderWithContents the parent "n" is not in the commit, so it must appear as an add, while
// "n/m2" and what lies below it carry the move. A file staged as new and then moved stays an add,
// as no committed path exists for it to have moved from.
std::vector<MoveCase> move_cases() {
  return {
      {"RenameInPlace", {{"a", "1"}, {"keep", "2"}}, {}, {}, "a", "b", {{"b", nf::StagedMove}}, {"a"}},
      {"FolderWithContents",
       {{"m/"}, {"m/f", "c"}, {"m/g/"}, {"m/g/h", "d"}},
       {},
       {},
       "m",
       "n/m2",
       {{"n/m2", nf::StagedMove}, {"n/m2/f", nf::StagedMove}, {"n/m2/g/h", nf::StagedMove}, {"n", nf::StagedAdd}},
       {"m", "m/f"}},
      {"AddedFileStaysAdded", {{"keep", "1"}}, {"x"}, {}, "x", "y", {{"y", nf::StagedAdd}}, {"x"}},
      {"DeletedFileComesBack", {{"a", "1"}, {"keep", "2"}}, {}, {"a"}, "a", "b", {{"b", nf::StagedMove}}, {"a"}},
      {"DeletedFolderKeepsItsContents",
       {{"m/"}, {"m/f", "c"}, {"m/g/"}, {"m/g/h", "d"}, {"keep", "k"}},
       {},
       {"m"},
       "m",
       "n",
       {{"n", nf::StagedMove}, {"n/f", nf::StagedMove}, {"n/g", nf::StagedMove}, {"n/g/h", nf::StagedMove}},
       {"m", "m/f"}},
  };
}

class StageMoveTable : public StageTreeFixture, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(StageMoveTable, NodeMovesWithItsContents) {
  const MoveCase& c = GetParam();
  commit(c.committed);
  if (!c.staged_first.empty()) {
    for (const auto& p : c.staged_first) scan::test::put(work / p, "new " + p);
    ASSERT_EQ(stage_paths(c.staged_first).code, 0);
  }
  // A rename does not create missing parents: "n/m2" needs "n" first. For a target at the top,
  // such as "b", the parent is the working tree itself and nothing is created.
  fs::create_directories((work / c.to).parent_path());
  fs::rename(work / c.from, work / c.to);
  // The source has left the disk by now, so staging its old path records a delete, which the move
  // must then turn into a move.
  if (!c.staged_moved.empty()) {
    ASSERT_EQ(stage_paths(c.staged_moved).code, 0);
  }
  const CallResult result = move(c.from, c.to);
  ASSERT_EQ(result.code, 0) << result.message;
  for (const auto& [path, bits] : c.expect) {
    const auto flags = staged_flags(path);
    ASSERT_TRUE(flags) << c.name << " " << path;
    // Only the listed bits are compared, so a node may carry further flags. The next check still
    // rules out a full delete mark.
    EXPECT_EQ(*flags & bits, bits) << c.name << " " << path;
    EXPECT_NE(*flags & nf::StagedDelete, nf::StagedDelete) << c.name << " " << path;
  }
  for (const auto& path : c.gone) EXPECT_FALSE(staged_flags(path)) << c.name << " " << path;

  std::optional<state::Hash32> stored;
  // A later event overwrites an earlier one, so the anchor is compared with the last state
  // reported as stored.
  for (const auto& e : call.events())
    if (auto p = e.payload_as<stage::StagedStateStoredEvent>()) stored = p->staged_state;
  ASSERT_TRUE(stored);
  EXPECT_EQ(staged_anchor(), stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, StageMoveTable, ::testing::ValuesIn(move_cases()),
                         [](const auto& info) { return info.param.name; });

// Nothing is renamed here, so both paths still stand on disk with their own kinds. The final check
// shows that none of the three refusals left a staged anchor.
TEST_F(StageTreeFixture, MoveRefusesKindMismatchAndMissingTarget) {
  commit({{"a", "1"}, {"d/"}, {"d/x", "2"}});
  EXPECT_EQ(move("a", "d").message, "Cannot move a file to a directory");
  EXPECT_EQ(move("d", "a").message, "Cannot move a directory to a file");
  const CallResult missing = move("a", "zz");
  EXPECT_EQ(missing.code, -1);
  EXPECT_EQ(missing.message, "Path zz does not exist in repository ");
  EXPECT_EQ(staged_anchor(), std::nullopt);
}

// The new parent is named by its place in the working tree; the root is the
// working tree itself, not the working tree with a '/' after it.
TEST_F(StageTreeFixture, MoveLogsTheNewParentAtItsPlaceInTheWorkingTree) {
  commit({{"d/"}, {"d/a", "1"}, {"b", "2"}});
  struct Case {
    std::string from, to, line;
  };
  const std::vector<Case> cases{
      {"d/a", "a", "New parent node path: / (" + work.string() + ")"},
      {"b", "d/b", "New parent node path: d/ (" + (work / "d").string() + ")"},
  };
  for (const Case& c : cases) {
    fs::rename(work / c.from, work / c.to);
    // Created anew in each round and after the rename, so it holds the lines of this move alone; a
    // missing or repeated parent line fails the comparison.
    vossel::testing::LogCapture logs(base::kLogInfo, kFileStageLogTarget);
    ASSERT_EQ(move(c.from, c.to).code, 0) << c.from;
    std::vector<std::string> parents;
    for (const auto& line : logs.lines())
      if (line.message.starts_with("New parent node path: ")) parents.push_back(line.message);
    EXPECT_EQ(parents, std::vector<std::string>{c.line}) << c.from;
  }
}

// Staged work begun on an older revision is carried onto the current one
// before the move is recorded in it: kept as it was, the staged tree would
// lack what the newer revision added and the next commit would drop it.
TEST_F(StageTreeFixture, AMoveCarriesStagedWorkOfAnOlderRevision) {
  commit({{"a", "1"}, {"keep", "k"}});
  scan::test::put(work / "keep", "changed");
  ASSERT_EQ(stage_paths({"keep"}).code, 0);
  commit({{"a", "1"}, {"keep", "k"}, {"added", "n"}});
  // The second commit lists "keep" with its old content, so the edit is written again to make the
  // disk differ from the new revision.
  scan::test::put(work / "keep", "changed");
  fs::rename(work / "a", work / "b");
  ASSERT_EQ(move("a", "b").code, 0);
  // The carried change of "keep" waits to be staged again.
  const struct {
    std::string path;
    std::uint16_t bits;
  } expected[] = {{"b", nf::StagedMove}, {"keep", nf::DirtyModify}, {"added", 0}};
  for (const auto& e : expected) {
    const auto flags = staged_flags(e.path);
    ASSERT_TRUE(flags) << e.path;
    // For "added" the bits are 0 and this holds for whatever flags it has; that entry checks only
    // that the node exists and is not marked deleted.
    EXPECT_EQ(*flags & e.bits, e.bits) << e.path;
    EXPECT_NE(*flags & nf::StagedDelete, nf::StagedDelete) << e.path;
  }
  EXPECT_FALSE(staged_flags("a"));
}

TEST_F(StageTreeFixture, DryRunMoveSendsEventsButStoresNoAnchor) {
  commit({{"a", "1"}});
  fs::rename(work / "a", work / "b");
  // Switched on for the move alone, so the commit before it is a real one.
  call.context->dry_run = true;
  ASSERT_EQ(move("a", "b").code, 0);
  call.context->dry_run = false;
  bool tally = false, stored = false;
  for (const auto& e : call.events()) {
    tally = tally || e.payload_as<stage::StageTallyEvent>() != nullptr;
    stored = stored || e.payload_as<stage::StagedStateStoredEvent>() != nullptr;
  }
  EXPECT_TRUE(tally);
  EXPECT_TRUE(stored);
  EXPECT_EQ(staged_anchor(), std::nullopt);
}

TEST_F(StageTreeFixture, AMoveWithoutAWorkingTreeFailsBeforeLookingAtThePaths) {
  commit({{"a", "1"}});
  fs::rename(work / "a", work / "b");
  const auto failure = with_repository<std::string>([&](repository::SharedRepository repo) -> asio::awaitable<std::string> {
    // The path is cleared on a copy, leaving the repository that was handed in with its own.
    auto rootless = std::make_shared<repository::Repository>(*repo);
    rootless->working_tree.clear();
    auto moved = co_await stage_move_in_repository(rootless, (work / "a").string(), (work / "b").string());
    // An unexpected success comes back as "moved", which fails the text comparison below.
    co_return moved ? std::string("moved") : moved.error().display();
  });
  EXPECT_EQ(failure, "repository context has no working-tree path");
  EXPECT_EQ(staged_anchor(), std::nullopt);
}

}  // namespace
}  // namespace vossel::file::test
