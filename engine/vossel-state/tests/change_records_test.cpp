/*
 * Pins down which paths a change record reports and how records, flags, actions and observed
 * entries are rendered as debug text. The path checks run on bare sides with just a path and a
 * node id. The renderings are compared as whole strings, so a change in a name, a separator or the
 * field order fails here. The last test stores a real state first, because the rendering includes
 * the address the state was stored at.
 */
#include <gtest/gtest.h>

#include <string>

#include "change_builder.hpp"
#include "state_test_support.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::state {
namespace {

NodeChangeState at(std::string path, NodeId node) {
  NodeChangeState s;
  s.mapping.path = PathValue::from_display(path);
  s.mapping.node = node;
  return s;
}

NodeChange change(std::uint16_t action, NodeChangeState from, NodeChangeState to) {
  return test::make_test_change(action, std::move(from), std::move(to));
}

// Gives a missing path its own text, so that it can't be confused with a path that is present but
// empty.
std::string text(const std::optional<PathValue>& p) { return p ? std::string(path::path_ref_as_str(*p)) : "<none>"; }

TEST(ChangeRecords, CurrentAndPreviousPathsFollowTheSideRules) {
  struct Case {
    const char* what;
    NodeChange change;
    std::string current;
    std::string previous;
  };
  // A delete reports its from path and no previous one, even when both sides are filled. For the
  // others, a previous path needs a from side with a node that is neither the root nor invalid, a
  // path that isn't empty, and text that differs from the to side; the comparison is case
  // sensitive, so B to b counts.
  const Case cases[] = {
      {"delete reports its from path", change(change_action::Delete, at("old", 5), at("new", 6)), "old", "<none>"},
      {"move", change(change_action::Move, at("a/x", 5), at("b/x", 5)), "b/x", "a/x"},
      {"from side at the root never has an old path", change(change_action::Move, at("a", 0), at("b", 5)), "b",
       "<none>"},
      {"from side without a node", change(change_action::Move, at("a", INVALID_NODE), at("b", 5)), "b", "<none>"},
      {"empty from path", change(change_action::Add, at("", 5), at("b", 5)), "b", "<none>"},
      {"same text is no move", change(change_action::Keep, at("b", 5), at("b", 5)), "b", "<none>"},
      {"letter case alone moves", change(change_action::Move, at("B", 5), at("b", 5)), "b", "B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path::path_ref_as_str(change_current_path(c.change)), c.current) << c.what;
    EXPECT_EQ(text(change_previous_path(c.change)), c.previous) << c.what;
  }
}

TEST(ChangeRecords, FlagRenderingsNameCoveringFlagsInTableOrder) {
  // Bits without a name are printed as one hex rest: 0x802 is Merge at 0x002 and leaves 0x800.
  // Zero prints as 0x0, not as an empty list.
  const std::pair<std::uint16_t, const char*> change_cases[] = {
      {0xE, "Flags(Merge | Conflict | ConflictResolved)"},
      {0x802, "Flags(Merge | 0x800)"},
      {0x0, "Flags(0x0)"},
      {0x181, "Flags(Modify | Staged | Dirty)"},
      {0x46, "Flags(Merge | Conflict | ConflictTheirs)"},
  };
  for (const auto& [value, expected] : change_cases) EXPECT_EQ(change_flags_debug(value), expected);
  // StagedAdd contains the Staged bits, so both names appear, and File comes first although it is
  // written last in the expression.
  EXPECT_EQ(node_flags_debug(node_flags::StagedAdd | node_flags::File), "NodeFlags(File | Staged | StagedAdd)");
  EXPECT_EQ(node_flags_debug(0), "NodeFlags(0x0)");
}

TEST(ChangeRecords, ObservedEntriesRenderTheirVariant) {
  // The number after the kind is the executable state: 2 renders as None and 1 as Some(true). Size
  // and mtime follow it.
  const std::pair<std::optional<ObservedEntry>, const char*> cases[] = {
      {std::nullopt, "None"},
      {ObservedEntry{ObservedEntry::Kind::NotExist}, "Some(NotExist)"},
      {ObservedEntry{ObservedEntry::Kind::Directory}, "Some(Directory)"},
      {ObservedEntry{ObservedEntry::Kind::File, 2, 10, 99}, "Some(File { executable: None, size: 10, mtime: 99 })"},
      {ObservedEntry{ObservedEntry::Kind::File, 1, 0, 1}, "Some(File { executable: Some(true), size: 0, mtime: 1 })"},
  };
  for (const auto& [observed, expected] : cases) EXPECT_EQ(observed_entry_debug(observed), expected);
}

// A stored state, so the rendering shows the address it was stored at.
TEST(ChangeRecords, ChangeRenderingNamesEveryFieldInOrder) {
  vossel::testing::TempDir dir;
  auto access = local_store_access(test::open_store(dir / "store"), test::kRepository);
  auto state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  const Hash32 address = test::run_on_pool(store_state(*state, *access)).value();
  auto repository = std::make_shared<ChangeRepository>(ChangeRepository{access});

  const NodeMapping root = root_node_mapping(repository, state);
  EXPECT_EQ(root.node, ROOT_NODE);
  EXPECT_TRUE(root.path.is_root());
  EXPECT_EQ(root.state, state);

  // The from side is left untouched, so the expected text also fixes how defaults render: None for
  // repository and state, an empty path and node 4294967295.
  NodeChange c;
  c.action = change_action::Add;
  c.flags = change_flags::Modify;
  c.to.mapping = {repository, state, PathValue::from_display("Dir/F.txt"), 9};
  c.to.flags = node_flags::File;
  c.to.mode = 1;
  c.to.address[0] = 0xAB;
  c.to.address[47] = 0x01;
  c.to.observed = ObservedEntry{ObservedEntry::Kind::Directory};

  // An address prints as 32 hash bytes (64 digits), a dash, then 16 identity bytes (32 digits).
  // Byte 0 gives the leading ab and byte 47 the closing 01.
  const std::string hash = "ab" + std::string(62, '0');
  const std::string identity = std::string(30, '0') + "01";
  const std::string zero_address = std::string(64, '0') + "-" + std::string(32, '0');
  const std::string expected =
      "NodeChange { action: Add, flags: Flags(Modify), from: NodeChangeState { mapping: NodeMapping { repository: "
      "None, state: None, path: , node: 4294967295 }, observed: None, flags: NodeFlags(0x0), address: " +
      zero_address +
      ", mode: 0 }, to: NodeChangeState { mapping: NodeMapping { repository: " + hex_lower(test::kRepository) +
      ", state: " + hex_lower(address) + ", path: Dir/F.txt, node: 9 }, observed: Some(Directory), flags: " +
      "NodeFlags(File), address: " + hash + "-" + identity + ", mode: 1 } }";
  EXPECT_EQ(node_change_debug(c), expected);
  EXPECT_EQ(change_pair_debug(c, c), "[" + expected + ", " + expected + "]");
  EXPECT_EQ(change_action_debug(change_action::Graft), "Graft");
}

}  // namespace
}  // namespace vossel::state
