#include <gtest/gtest.h>

#include "stage_tree_fixture.hpp"
#include "vossel/file_calls/unstage_call.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/node_marks.hpp"

namespace vossel::unstage::test {
namespace {

namespace nf = state::node_flags;
using file::test::CallResult;
using file::test::Spec;
using file::test::StageTreeFixture;
namespace fs = std::filesystem;

// What else the working copy holds while the move is staged and unstaged.
enum class MoveCompany {
  Alone,
  OtherStaged,     // a new file, staged
  OtherChanged,    // a committed file changed on disk and marked dirty, not staged
  MovedMarked,     // the moved file's old place marked dirty before the move is staged
};

struct UnstageMoveCase {
  std::string name;
  MoveCompany company = MoveCompany::Alone;
  std::vector<std::string> unstaged;  // the paths handed to unstage
  bool move_stays = false;            // the paths do not name the moved node
};

void PrintTo(const UnstageMoveCase& c, std::ostream* out) { *out << c.name; }

std::vector<UnstageMoveCase> unstage_move_cases() {
  return {
      {"Alone", MoveCompany::Alone, {"moved.txt"}},
      {"WithOtherStaged", MoveCompany::OtherStaged, {"moved.txt"}},
      {"WithOtherChanged", MoveCompany::OtherChanged, {"moved.txt"}},
      {"RootWithOtherChanged", MoveCompany::OtherChanged, {""}},
      {"MovedFileMarkedDirty", MoveCompany::MovedMarked, {"moved.txt"}},
      // The source path names no node of the staged tree any more.
      {"SourceSideOnly", MoveCompany::OtherStaged, {"old.txt"}, true},
  };
}

class UnstageMoveFixture : public StageTreeFixture {
 protected:
  CallResult unstage_relative(const std::vector<std::string>& relative) {
    file::VosselFileUnstageArgs args;
    for (const auto& p : relative) args.paths.push_back(p.empty() ? work.string() : (work / p).string());
    return file::test::take_record(call.run(file::unstage(work, std::move(args))));
  }

  // Marks `path` with `bits` in the staged tree (begun on the committed one
  // when nothing is staged), as the working copy's change tracking does.
  void mark_in_staged_tree(const std::string& path, std::uint16_t bits) {
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto anchor = co_await repository::load_current_anchor_state(*repo);
      if (!anchor) co_return false;
      state::SharedState tree = anchor->staged ? anchor->staged : anchor->current;
      auto found = co_await state::find_node_by_path(*tree, *repo->access, path, state::LinkOpener{});
      if (!found) co_return false;
      state::MarkRequest request;
      request.node = found->node;
      request.dirty = state::MarkPart{bits, false};
      if (!co_await state::mark_node_and_ancestors(*tree, *repo->access, request)) co_return false;
      tree->mark_dirty();
      state::base_state_on_reference(*tree, anchor->current_id);
      auto stored = co_await state::store_state(*tree, *repo->access);
      if (!stored) co_return false;
      co_return (co_await repository::store_staged_anchor(*repo, *stored)).has_value();
    });
    ASSERT_TRUE(ok) << path;
  }

  std::string read_working_tree_text(const std::string& path) { return file::test::read_working_tree(work).at(path); }

  // The node at `path` in the tree the next call works on: the staged tree,
  // or the committed one when nothing is staged.
  std::optional<state::Node> working_tree_node(const std::string& path) {
    return with_repository<std::optional<state::Node>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::optional<state::Node>> {
          auto anchor = co_await repository::load_current_anchor_state(*repo);
          if (!anchor) co_return std::nullopt;
          state::SharedState tree = anchor->staged ? anchor->staged : anchor->current;
          auto found = co_await state::find_node_by_path(*tree, *repo->access, path, state::LinkOpener{});
          if (!found) co_return std::nullopt;
          auto node = co_await state::read_state_node(*tree, *repo->access, found->node);
          if (!node || node->is_discarded()) co_return std::nullopt;
          co_return *node;
        });
  }
};

class UnstageMoveTable : public UnstageMoveFixture, public ::testing::WithParamInterface<UnstageMoveCase> {};

TEST_P(UnstageMoveTable, UnstagedMoveIsAPlainWorkingCopyChangeAgain) {
  const UnstageMoveCase& c = GetParam();
  commit({{"old.txt", "moving text"}, {"other.txt", "other"}});
  const auto committed_old = working_tree_node("old.txt");
  ASSERT_TRUE(committed_old);
  if (c.company == MoveCompany::OtherStaged) {
    scan::test::put(work / "new.txt", "new");
    ASSERT_EQ(stage_paths({"new.txt"}).code, 0);
  }
  fs::rename(work / "old.txt", work / "moved.txt");
  if (c.company == MoveCompany::MovedMarked) mark_in_staged_tree("old.txt", nf::DirtyDelete);
  const CallResult staged = move("old.txt", "moved.txt");
  ASSERT_EQ(staged.code, 0) << staged.message;
  if (c.company == MoveCompany::OtherChanged) {
    scan::test::put(work / "other.txt", "other, changed");
    mark_in_staged_tree("other.txt", nf::DirtyModify);
  }
  const auto files_before = file::test::read_working_tree(work);

  const CallResult result = unstage_relative(c.unstaged);
  ASSERT_EQ(result.code, 0) << result.message;
  EXPECT_EQ(file::test::read_working_tree(work), files_before);
  if (c.company == MoveCompany::OtherStaged) {
    const auto other = staged_flags("new.txt");
    ASSERT_TRUE(other);
    EXPECT_EQ(*other & nf::StagedAdd, nf::StagedAdd);
  }
  if (c.company == MoveCompany::OtherChanged) {
    const auto other = staged_flags("other.txt");
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, nf::DirtyModify);
  }
  if (c.move_stays) {
    const auto moved = staged_flags("moved.txt");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved & nf::StagedMove, nf::StagedMove);
    EXPECT_FALSE(working_tree_node("old.txt"));
    return;
  }

  // The node is back where the committed tree has it, as committed.
  const auto old_node = working_tree_node("old.txt");
  ASSERT_TRUE(old_node) << c.name;
  EXPECT_EQ(old_node->flags & nf::Staged, 0) << c.name;
  EXPECT_EQ(old_node->flags & nf::ActionBits, 0) << c.name;
  EXPECT_EQ(old_node->address, committed_old->address) << c.name;
  EXPECT_EQ(old_node->parent, committed_old->parent) << c.name;
  const auto moved_node = working_tree_node("moved.txt");
  if (moved_node) {
    EXPECT_EQ(moved_node->flags & nf::Staged, 0) << c.name;
  }

  // And the move can be staged once more.
  const CallResult again = move("old.txt", "moved.txt");
  ASSERT_EQ(again.code, 0) << c.name << ": " << again.message;
  const auto restaged = staged_flags("moved.txt");
  ASSERT_TRUE(restaged);
  EXPECT_EQ(*restaged & nf::StagedMove, nf::StagedMove);
  EXPECT_FALSE(staged_flags("old.txt"));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnstageMoveTable, ::testing::ValuesIn(unstage_move_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(UnstageMoveFixture, MovedFolderGoesBackWithItsFiles) {
  commit({{"d/"}, {"d/x", "inside"}, {"d/e/"}, {"d/e/y", "deeper"}, {"keep", "k"}});
  scan::test::put(work / "new.txt", "new");
  ASSERT_EQ(stage_paths({"new.txt"}).code, 0);
  fs::rename(work / "d", work / "f");
  ASSERT_EQ(move("d", "f").code, 0);

  const CallResult result = unstage_relative({"f"});
  ASSERT_EQ(result.code, 0) << result.message;
  for (const std::string path : {"d", "d/x", "d/e/y"}) {
    const auto node = working_tree_node(path);
    ASSERT_TRUE(node) << path;
    EXPECT_EQ(node->flags & (nf::Staged | nf::ActionBits), 0) << path;
  }
  EXPECT_FALSE(working_tree_node("f"));
  EXPECT_NE(*staged_flags("new.txt") & nf::Staged, 0);

  const CallResult again = move("d", "f");
  ASSERT_EQ(again.code, 0) << again.message;
  EXPECT_EQ(*staged_flags("f/e/y") & nf::StagedMove, nf::StagedMove);
}

TEST_F(UnstageMoveFixture, RootUnstageReturnsAMoveAcrossFolders) {
  commit({{"a/"}, {"a/old.txt", "moving text"}, {"b/"}, {"b/stay", "s"}, {"keep", "k"}});
  scan::test::put(work / "keep", "keep, changed");
  ASSERT_EQ(stage_paths({"keep"}).code, 0);
  fs::rename(work / "a/old.txt", work / "b/moved.txt");
  ASSERT_EQ(move("a/old.txt", "b/moved.txt").code, 0);
  scan::test::put(work / "new.txt", "new");
  ASSERT_EQ(stage_paths({"new.txt"}).code, 0);

  const CallResult result = unstage_relative({""});
  ASSERT_EQ(result.code, 0) << result.message;
  const auto home = working_tree_node("a/old.txt");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->flags & (nf::Staged | nf::ActionBits), 0);
  EXPECT_FALSE(working_tree_node("b/moved.txt"));
  for (const std::string folder : {"a", "b"}) {
    const auto node = working_tree_node(folder);
    ASSERT_TRUE(node) << folder;
    EXPECT_EQ(node->flags & nf::Staged, 0) << folder;
  }

  const CallResult again = move("a/old.txt", "b/moved.txt");
  ASSERT_EQ(again.code, 0) << again.message;
  EXPECT_EQ(*staged_flags("b/moved.txt") & nf::StagedMove, nf::StagedMove);
  EXPECT_FALSE(staged_flags("a/old.txt"));
}

// A new file staged at the old place after the move: the moved node cannot
// go back, so it stays where it is as a move the working copy made, which a
// commit takes back to the old place while the move is not staged.
TEST_F(UnstageMoveFixture, MoveWhoseOldPlaceIsTakenStaysAWorkingCopyMove) {
  commit({{"old.txt", "moving text"}, {"other.txt", "other"}});
  fs::rename(work / "old.txt", work / "moved.txt");
  ASSERT_EQ(move("old.txt", "moved.txt").code, 0);
  scan::test::put(work / "old.txt", "a new file");
  ASSERT_EQ(stage_paths({"old.txt"}).code, 0);
  ASSERT_EQ(*staged_flags("old.txt") & nf::StagedAdd, nf::StagedAdd);

  const CallResult result = unstage_relative({"moved.txt"});
  ASSERT_EQ(result.code, 0) << result.message;
  EXPECT_EQ(staged_flags("moved.txt"), nf::DirtyMove);
  EXPECT_EQ(*staged_flags("old.txt") & nf::StagedAdd, nf::StagedAdd);
  EXPECT_EQ(read_working_tree_text("old.txt"), "a new file");
}

}  // namespace
}  // namespace vossel::unstage::test
