/*
 * Exercises the operations on lists of change records: pairing adds with deletes into moves,
 * inverting, sorting, telling case-only moves, and reading the node that a side names. The helpers
 * build records from a filled side and a side that carries just a path, and `describe` flattens a
 * list to short strings, so that order, action and the Modify flag are compared in one
 * expectation. Pairing, inverting and sorting change the list they are given, so the checks look
 * at that same list afterwards. The last test alone needs a store and a state; the others leave
 * repository and state unset.
 */
#include "vossel/state/node_change.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tree_builder.hpp"

namespace vossel::state {
namespace {

// A side at `path` whose address has content hash byte `hash` and identity byte `identity`.
NodeChangeState side(std::string path, std::uint8_t hash, std::uint8_t identity, std::uint16_t flags = node_flags::File,
                     std::uint16_t mode = 0) {
  NodeChangeState s;
  s.mapping.path = PathValue::from_display(path);
  // The same node id goes into every side built here, so no result can come from ids telling two
  // records apart.
  s.mapping.node = 7;
  s.address[0] = hash;
  s.address[47] = identity;
  s.flags = flags;
  s.mode = mode;
  return s;
}

// The absent side of an add or a delete: it still carries the path, while node, flags, address and
// mode keep their defaults.
NodeChangeState none(std::string path) {
  NodeChangeState s;
  s.mapping.path = PathValue::from_display(path);
  return s;
}

NodeChange add(std::string path, std::uint8_t hash, std::uint8_t identity, std::uint16_t flags = node_flags::File,
               std::uint16_t mode = 0) {
  NodeChange c;
  c.from = none(path);
  c.to = side(path, hash, identity, flags, mode);
  c.action = change_action::Add;
  return c;
}

NodeChange del(std::string path, std::uint8_t hash, std::uint8_t identity, std::uint16_t flags = node_flags::File,
               std::uint16_t mode = 0) {
  NodeChange c;
  c.from = side(path, hash, identity, flags, mode);
  c.to = none(path);
  c.action = change_action::Delete;
  return c;
}

// "M:from>to" for moves, "A:to", "D:from", with "+m" when `Modify` is set.
std::vector<std::string> describe(const ChangeList& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    std::string text;
    const std::string from(path::path_ref_as_str(c.from.mapping.path));
    const std::string to(path::path_ref_as_str(c.to.mapping.path));
    switch (c.action) {
      case change_action::Add: text = "A:" + to; break;
      case change_action::Delete: text = "D:" + from; break;
      case change_action::Move: text = "M:" + from + ">" + to; break;
      case change_action::Copy: text = "C:" + to; break;
      // Any action without a case of its own shows as K, so an unexpected action fails the
      // comparison instead of passing unseen.
      default: text = "K:" + to; break;
    }
    if (c.flags & change_flags::Modify) text += "+m";
    out.push_back(text);
  }
  return out;
}

struct PairingCase {
  const char* name;
  ChangeList input;
  std::vector<std::string> expected;
};

TEST(ChangeLists, PairsAddsAndDeletesByFileIdentity) {
  std::vector<PairingCase> cases;
  cases.push_back({"add and delete of one file", {del("a", 1, 9), add("b", 1, 9)}, {"M:a>b"}});
  // All four records share identity 9, so several pairings are possible; the first delete must go
  // with the first add.
  cases.push_back({"earliest candidates pair in order",
                   {del("a", 1, 9), del("b", 1, 9), add("c", 1, 9), add("d", 1, 9)},
                   {"M:a>c", "M:b>d"}});
  cases.push_back({"add before delete keeps the add's place", {add("c", 1, 9), del("a", 1, 9)}, {"M:a>c"}});
  cases.push_back({"a link never pairs", {del("a", 1, 9, node_flags::Link), add("b", 1, 9)}, {"D:a", "A:b"}});
  // The content hashes agree here, but a zero identity names no file, so equality of zeros must
  // not count as a match.
  cases.push_back({"no identity never pairs", {del("a", 1, 0), add("b", 1, 0)}, {"D:a", "A:b"}});
  // Identity alone decides the pairing: the hash goes from 1 to 2 and the records still become one
  // move, with Modify set for the difference.
  cases.push_back({"changed content hash sets Modify", {del("a", 1, 9), add("b", 2, 9)}, {"M:a>b+m"}});
  cases.push_back({"changed executable bit sets Modify", {del("a", 1, 9, node_flags::File, 0), add("b", 1, 9, node_flags::File, 1)},
                   {"M:a>b+m"}});
  // Equal content but different files: an unrelated add and delete stay apart.
  cases.push_back({"same content, other file", {del("a", 1, 9), add("b", 1, 8)}, {"D:a", "A:b"}});
  cases.push_back({"one record alone", {add("b", 1, 9)}, {"A:b"}});
  cases.push_back({"empty list", {}, {}});
  // The delete of a is at index 1 and the add of b at index 3. The move comes out after y, so it
  // takes the add's place and the delete's entry disappears.
  cases.push_back({"others keep their order",
                   {add("x", 3, 3), del("a", 1, 9), add("y", 4, 4), add("b", 1, 9), del("z", 5, 5)},
                   {"A:x", "A:y", "M:a>b", "D:z"}});
  // Taken by non-const reference because pairing rewrites the input list in place.
  for (auto& c : cases) {
    pair_changes_by_content(c.input);
    EXPECT_EQ(describe(c.input), c.expected) << c.name;
  }
}

TEST(ChangeLists, MoveTakesTheDeletedSide) {
  ChangeList list{del("old/a", 1, 9), add("new/a", 1, 9)};
  // Both sides get the same mode and already have the same hash, so the move has no reason to
  // carry Modify.
  list[0].from.mode = 0x1;
  list[1].to.mode = 0x1;
  pair_changes_by_content(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(path::path_ref_as_str(list[0].from.mapping.path), "old/a");
  EXPECT_EQ(list[0].from.address, list[0].to.address);
  EXPECT_EQ(list[0].flags & change_flags::Modify, 0);
}

TEST(ChangeLists, InvertsLists) {
  NodeChange move = add("z", 1, 1);
  move.action = change_action::Move;
  // `add` left only a path on this side; a move needs a real source, so it is replaced by a full
  // side at w.
  move.from = side("w", 1, 1);
  move.flags = change_flags::Modify | change_flags::Staged;
  ChangeList list{add("x", 1, 2), del("y", 1, 3), move};
  list[0].flags = change_flags::Dirty;
  invert_change_list(list);
  // Inverting reverses the order as well as each record: the move comes first and runs from z back
  // to w, the delete of y becomes an add, and the add of x becomes a delete.
  EXPECT_EQ(describe(list), (std::vector<std::string>{"M:z>w+m", "A:y", "D:x"}));
  // Modify survives the inversion, while the Dirty and Staged flags set above must be gone.
  for (const auto& c : list) EXPECT_EQ(c.flags & ~change_flags::Modify, 0);

  // A conflict whose to side is a staged delete stays a delete.
  NodeChange conflict = del("c", 1, 4);
  conflict.flags = change_flags::Conflict;
  conflict.to.flags = node_flags::StagedDelete;
  invert_node_change(conflict);
  EXPECT_EQ(conflict.action, change_action::Delete);
  // The sides are swapped even though the action stays Delete, so the flags set on the to side are
  // now found on the from side.
  EXPECT_EQ(conflict.from.flags, node_flags::StagedDelete);

  // Twice gives back order and actions, a copy returning as an add.
  NodeChange copy = add("k", 1, 5);
  copy.action = change_action::Copy;
  ChangeList twice{add("p", 1, 6), copy, del("q", 1, 7)};
  invert_change_list(twice);
  invert_change_list(twice);
  EXPECT_EQ(describe(twice), (std::vector<std::string>{"A:p", "A:k", "D:q"}));

  ChangeList empty;
  invert_change_list(empty);
  sort_change_records(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(ChangeLists, SortsByContentPathAndTellsCaseOnlyMoves) {
  ChangeList list{add("b/c", 1, 1), del("b", 1, 2), add("a", 1, 3), add("B", 1, 4)};
  sort_change_records(list);
  // Paths compare by byte value: B (66) sorts before a (97), and b before the longer b/c. The
  // action plays no part, so the delete stands between adds.
  EXPECT_EQ(describe(list), (std::vector<std::string>{"A:B", "A:a", "D:b", "A:b/c"}));

  NodeChange m = add("Readme", 1, 1);
  m.action = change_action::Move;
  m.from = side("README", 1, 1);
  EXPECT_TRUE(is_case_only_move(m));
  m.from = side("other", 1, 1);
  EXPECT_FALSE(is_case_only_move(m));
  // The paths again differ only in letter case, but the answer must be false because the action is
  // not Move.
  m.action = change_action::Add;
  m.from = side("readme", 1, 1);
  EXPECT_FALSE(is_case_only_move(m));
}

TEST(ChangeLists, ReadsTheNodeASideNames) {
  vossel::testing::TempDir dir;
  auto repository = std::make_shared<ChangeRepository>();
  repository->access = local_store_access(test::open_store(dir / "store"), test::kRepository);
  auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  const NodeId file = test::add_test_node(*state, *repository->access, "f", ROOT_NODE, node_flags::File);
  auto at = [&](NodeId node) {
    NodeChangeState s = none("f");
    s.mapping.repository = repository;
    s.mapping.state = state;
    s.mapping.node = node;
    return s;
  };
  NodeChange change;
  // The two sides share repository, state and path and differ only in the node id, so a failure on
  // the from side can come from nothing else.
  change.from = at(INVALID_NODE);
  change.to = at(file);

  auto read = test::run_on_pool(read_change_state_node(change.to));
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_TRUE(read->is_file());
  auto chosen = test::run_on_pool(read_change_side_node(change, ChangeSide::To));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, *read);

  auto invalid = test::run_on_pool(read_change_state_node(change.from));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "Invalid node");
  EXPECT_FALSE(test::run_on_pool(read_change_side_node(change, ChangeSide::From)));
  // Asking for no side is not an error: it yields a default node, unlike the invalid node id
  // above.
  EXPECT_EQ(test::run_on_pool(read_change_side_node(change, ChangeSide::None)), std::optional<Node>(Node{}));
}

}  // namespace
}  // namespace vossel::state
