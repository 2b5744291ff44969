/*
 * Runs the move pass on small hand-built change lists and compares what is left of them as text.
 * The fixture builds changes on a source tree and a target tree; run() hands the lists to
 * run_move_pass, waits for it on a pool, then renders the changes, conflicts, target-only changes
 * and replaced paths. The changes of the latest run stay in last_changes, so a test can look at
 * mappings the text does not show. The tests cover moves on either side, pairs that disagree on
 * file or folder, and input where nothing moved.
 */
#include "vossel/change/move_pass.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "change_builder.hpp"
#include "tree_builder.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/change_records.hpp"

namespace vossel::change::move_pass_test {
namespace {

using namespace vossel::state;

constexpr std::uint16_t kFile = node_flags::File;
// A folder is marked by the absence of the File flag, so zero is enough.
constexpr std::uint16_t kDir = 0;

// Puts a change into one string: action, current path, the previous path if there is one, and the
// first address byte, which is the hash given to side(). A file moved from a to b with hash 1
// reads "Move b <- a @1".
std::string render(const NodeChange& c) {
  std::string out = change_action_debug(c.action) + " " + std::string(path::path_ref_as_str(change_current_path(c)));
  if (auto previous = change_previous_path(c)) out += " <- " + std::string(path::path_ref_as_str(*previous));
  // A delete has no content on its to side and a folder has no File flag, so neither gets the @
  // part: "Delete b" and "Move assets <- Assets" are complete.
  if (c.action != change_action::Delete && (c.to.flags & kFile)) out += " @" + std::to_string(c.to.address[0]);
  return out;
}

// Changes of the source side name nodes of `source_tree`, those of the target
// side nodes of `target_tree`; both hold a file and a folder.
class MovePassTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir_;
  // Members are initialised in the order they are declared, and each group uses the ones above it:
  // directory, store access, repository, trees, then the nodes added to those trees. Reordering
  // them would read members that are not yet built.
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir_ / "store"), test::kRepository);
  SharedChangeRepository repository = std::make_shared<ChangeRepository>(ChangeRepository{access});
  SharedState source_tree = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  SharedState target_tree = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  NodeId file = test::add_test_node(*source_tree, *access, "a", ROOT_NODE, kFile, NodeAddress{});
  NodeId folder = test::add_test_node(*source_tree, *access, "Assets", ROOT_NODE, kDir, NodeAddress{});
  NodeId target_file = test::add_test_node(*target_tree, *access, "a", ROOT_NODE, kFile, NodeAddress{});

  NodeChangeState side(const SharedState& state, const char* path, NodeId node, std::uint16_t flags, std::uint8_t hash,
                       std::uint8_t identity, std::uint16_t mode = 0) const {
    return test::make_test_side(repository, state, path, node, flags, hash, identity, mode);
  }
  // A side without a node still carries a path, which is how a delete or an addition names its
  // place on the empty side.
  NodeChangeState none(const SharedState& state, const char* path) const {
    return side(state, path, INVALID_NODE, 0, 0, 0);
  }
  // A file change of the source: from `from` (hash `h0`) to `to` (hash `h1`).
  NodeChange src(std::uint16_t action, const char* from, std::uint8_t h0, const char* to, std::uint8_t h1,
                 std::uint16_t mode = 0) const {
    // For a delete the to side has no node, so h1 is ignored. Both sides of other changes share
    // node and identity 9, so the file counts as the same one before and after.
    return test::make_test_change(
        action, side(source_tree, from, file, kFile, h0, 9),
        action == change_action::Delete ? none(source_tree, to) : side(source_tree, to, file, kFile, h1, 9, mode));
  }
  NodeChange tgt(std::uint16_t action, const char* from, std::uint8_t h0, const char* to, std::uint8_t h1,
                 std::uint16_t mode = 0) const {
    // There is no delete branch here: the to side has a node whatever the action, so use this only
    // for changes that leave the file in place or move it.
    return test::make_test_change(action, side(target_tree, from, target_file, kFile, h0, 9),
                                  side(target_tree, to, target_file, kFile, h1, 9, mode));
  }

  struct Outcome {
    std::vector<std::string> changes, conflicts, target_only, replaced;
  };
  // The fields are filled by position in the tables: changes, target moves, target-only changes,
  // conflicts. Outcome has another order, with conflicts second, so the second braces of an input
  // and of its expected result mean different things.
  struct Input {
    ChangeList changes;
    ChangeList target_moves;
    ChangeList target_only;
    ConflictList conflicts;
  };
  // Takes the input by value because the pass edits the lists in place; the tables stay unchanged
  // and can be const.
  Outcome run(Input in, bool force = false) {
    ChangeList case_moves;
    PathKindSwapList no_swaps;
    std::vector<PathValue> replaced;
    // The lists are handed over by reference, so the results are read back from in and replaced
    // after the pass has finished.
    MovePassLists lists{in.changes, in.conflicts, in.target_only, in.target_moves,
                        case_moves, no_swaps,     no_swaps,       replaced};
    auto done = test::run_on_pool(run_move_pass(lists, force));
    EXPECT_TRUE(done) << done.error().display();
    Outcome out;
    for (const auto& c : in.changes) out.changes.push_back(render(c));
    for (const auto& p : in.conflicts) out.conflicts.push_back(render(p.source) + " | " + render(p.target));
    for (const auto& c : in.target_only) out.target_only.push_back(render(c));
    for (const auto& p : replaced) out.replaced.emplace_back(path::path_ref_as_str(p));
    // Must come after the rendering loop, since the move empties in.changes.
    last_changes = std::move(in.changes);
    return out;
  }
  ChangeList last_changes;
};

using V = std::vector<std::string>;
constexpr auto Keep = change_action::Keep;
constexpr auto Move = change_action::Move;
constexpr auto Delete = change_action::Delete;
constexpr auto Add = change_action::Add;

TEST_F(MovePassTest, MovesOfBothSides) {
  NodeChange folder_case_move = test::make_test_change(Move, side(source_tree, "Assets", folder, kDir, 0, 0),
                                                       side(source_tree, "assets", folder, kDir, 0, 0));
  NodeChange target_addition = test::make_test_change(Add, none(target_tree, "Assets/new.png"),
                                                      side(target_tree, "Assets/new.png", target_file, kFile, 5, 7));
  // This reuses the target's file node; the kDir flags on both sides are what make the change a
  // folder move.
  NodeChange target_folder_case_move = test::make_test_change(Move, side(target_tree, "Docs", target_file, kDir, 0, 0),
                                                              side(target_tree, "docs", target_file, kDir, 0, 0));
  struct Case {
    const char* what;
    Input in;
    Outcome expected;
    const char* from_state_path = nullptr;  // where the first change now starts, in the target
  };
  // Each row gives the lists before and after the pass. In the edit row, the source changed a from
  // hash 1 to 2 and the target moved a to b; the result "Keep b @2" has no arrow because the
  // change now starts and ends at b.
  const Case cases[] = {
      {"both moved the file to different places: conflict",
       {{src(Move, "a", 1, "b", 1)}, {tgt(Move, "a", 1, "c", 1)}, {}, {}},
       {{}, {"Move b <- a @1 | Move c <- a @1"}, {}, {}}},
      {"both moved it unchanged, as keeps: the source starts from the target's node",
       {{src(Keep, "a", 1, "b", 1)}, {tgt(Keep, "a", 1, "c", 1)}, {}, {}},
       {{"Keep b <- c @1"}, {}, {}, {}},
       "c"},
      {"both moved it to the same place: nothing left to do",
       {{src(Move, "a", 1, "b", 1)}, {tgt(Move, "a", 1, "b", 1)}, {}, {}},
       {{}, {}, {}, {}}},
      {"both moved it to one place in two letter cases: conflict",
       {{src(Move, "a", 1, "B", 1)}, {tgt(Move, "a", 1, "b", 1)}, {}, {}},
       {{}, {"Move B <- a @1 | Move b <- a @1"}, {}, {}}},
      {"the target moved the file the source edited: the edit follows it",
       {{src(Keep, "a", 1, "a", 2)}, {tgt(Move, "a", 1, "b", 1)}, {}, {}},
       {{"Keep b @2"}, {}, {}, {}},
       "b"},
      {"the target moved the file the source deleted: conflict at the new place",
       {{src(Delete, "a", 1, "a", 0)}, {tgt(Move, "a", 1, "b", 1)}, {}, {}},
       {{}, {"Delete b | Move b <- a @1"}, {}, {}}},
      {"the target only flipped the mode while moving: the deletion follows",
       {{src(Delete, "a", 1, "a", 0)}, {tgt(Keep, "a", 1, "b", 1, 1)}, {}, {}},
       {{"Delete b"}, {}, {}, {}}},
      {"the source moved it unchanged, the target moved and rewrote it: dropped",
       {{src(Keep, "a", 1, "x", 1)}, {tgt(Move, "a", 1, "b", 3)}, {}, {}},
       {{}, {}, {}, {}}},
      {"the source changed a folder's case: target additions below it are matched",
       {{folder_case_move}, {}, {target_addition}, {}},
       {{"Move assets <- Assets"}, {}, {}, {}}},
      {"the target changed a folder's case: source changes are respelled",
       {{src(Keep, "Docs/x.txt", 1, "Docs/x.txt", 2)}, {target_folder_case_move}, {}, {}},
       {{"Keep docs/x.txt @2"}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    const Outcome out = run(c.in);
    EXPECT_EQ(out.changes, c.expected.changes) << c.what;
    EXPECT_EQ(out.conflicts, c.expected.conflicts) << c.what;
    EXPECT_EQ(out.target_only, c.expected.target_only) << c.what;
    EXPECT_EQ(out.replaced, c.expected.replaced) << c.what;
    // The list can be empty only if the comparison above has already failed; the check keeps that
    // failure from turning into an out-of-range read.
    if (c.from_state_path && !last_changes.empty()) {
      // Compares pointers: the from side must have been switched to the target's own state object,
      // not merely given its path.
      EXPECT_EQ(last_changes[0].from.mapping.state, target_tree) << c.what;
      EXPECT_EQ(path::path_ref_as_str(last_changes[0].from.mapping.path), c.from_state_path) << c.what;
    }
  }
}

TEST_F(MovePassTest, KindDisagreementsBecomeReplacedPaths) {
  // A file on the source side against a folder on the target side; a move
  // elsewhere makes the pass run at all.
  ConflictPair pair{src(Keep, "p", 1, "p", 2),
                    test::make_test_change(Keep, side(target_tree, "p", target_file, kFile, 1, 9),
                                           side(target_tree, "p", target_file, kDir, 0, 0))};
  // Both sides are files here, so q must not show up among the replaced paths, although its
  // contents differ.
  ConflictPair same_kind{src(Keep, "q", 1, "q", 2), tgt(Keep, "q", 1, "q", 3)};
  // The move of x has no counterpart on the target and comes out as it went in; its job is to get
  // the pass past the early exit shown in the next test.
  const Outcome out = run({{src(Move, "x", 1, "y", 1)}, {}, {}, {pair, same_kind}});
  EXPECT_EQ(out.replaced, V{"p"});
  EXPECT_EQ(out.changes, V{"Move y <- x @1"});
}

TEST_F(MovePassTest, NothingMovedLeavesTheListsAlone) {
  // The same file-against-folder pair as in the previous test. There it yields the replaced path
  // p; here, without a move, it must yield nothing.
  ConflictPair pair{src(Keep, "p", 1, "p", 2),
                    test::make_test_change(Keep, side(target_tree, "p", target_file, kFile, 1, 9),
                                           side(target_tree, "p", target_file, kDir, 0, 0))};
  // b stands before a on purpose, so that any sorting by path would show in the result.
  const Outcome out = run({{src(Keep, "b", 1, "b", 2), src(Keep, "a", 1, "a", 2)}, {}, {}, {pair}});
  EXPECT_EQ(out.changes, (V{"Keep b @2", "Keep a @2"}));  // not even sorted
  EXPECT_TRUE(out.replaced.empty());
}

}  // namespace
}  // namespace vossel::change::move_pass_test
