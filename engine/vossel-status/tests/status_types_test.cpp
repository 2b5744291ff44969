/*
 * Checks how a node change becomes a path status event, and how change kinds are tallied into a
 * summary. The event tests build a change from an action, two paths and flags, pass it to
 * build_path_status_event and compare the resulting fields, mostly row by row from tables. The
 * last test feeds kinds to count_change_kind and reads the totals back through
 * read_status_statistics.
 */
#include "vossel/status/status_types.hpp"

#include <gtest/gtest.h>

#include "vossel/path/vossel_path.hpp"

namespace vossel::status {
namespace {

namespace cf = state::change_flags;
namespace nf = state::node_flags;

// Leaves the mapping's node and both sides' flags at their defaults; the node kind test relies on
// this and sets them itself.
state::NodeChange change(std::uint16_t action, std::string from, std::string to, std::uint16_t flags = 0) {
  state::NodeChange c;
  c.action = action;
  c.flags = flags;
  c.from.mapping.path = path::vossel_path_value_from_str(from);
  c.to.mapping.path = path::vossel_path_value_from_str(to);
  return c;
}

TEST(StatusPathEvents, PathsKindsAndFlagsAsATable) {
  struct Case {
    state::NodeChange change;
    std::string path;
    std::uint32_t kind;
    std::string old_path;
  };
  // Action 2 reports the from path, the others the to path. Only action 3 fills old_path: action 4
  // from "a" to "b" leaves it empty. Action 5 is reported as kind 0.
  const Case cases[] = {
      {change(2, "gone.txt", ""), "gone.txt", 2, ""},
      {change(3, "old.txt", "new.txt"), "new.txt", 3, "old.txt"},
      {change(3, "", "new.txt"), "new.txt", 3, ""},
      {change(1, "", "added"), "added", 1, ""},
      {change(4, "a", "b"), "b", 4, ""},
      {change(5, "", "grafted"), "grafted", 0, ""},
      {change(0, "m", "m"), "m", 0, ""},
  };
  for (const Case& c : cases) {
    const auto event = build_path_status_event(c.change, 9);
    EXPECT_EQ(event.path.view(), c.path);
    EXPECT_EQ(event.change_kind, c.kind) << c.path;
    EXPECT_EQ(event.old_path.view(), c.old_path) << c.path;
    // An absent old path must be a null pointer, not a pointer to an empty string.
    EXPECT_EQ(event.old_path.data() == nullptr, c.old_path.empty());
    EXPECT_EQ(event.size, 9u);
  }
  const auto root = build_path_status_event(change(0, "", ""), 0);
  EXPECT_EQ(root.path.data(), nullptr);
  EXPECT_EQ(root.path.length(), 0u);
}

TEST(StatusPathEvents, ConflictFlagsAsATable) {
  struct Case {
    std::uint16_t flags;
    bool conflict, unresolved, automerged, mine, theirs, staged, merge, dirty;
  };
  // Every conflict row also sets merge, but only Conflict and ConflictAutomerged count as
  // unresolved.
  const Case cases[] = {
      {cf::ConflictMine, true, false, false, true, false, false, true, false},
      {cf::ConflictTheirs, true, false, false, false, true, false, true, false},
      {cf::Conflict, true, true, false, false, false, false, true, false},
      {cf::ConflictAutomerged, true, true, true, false, false, false, true, false},
      {cf::ConflictResolved, true, false, false, false, false, false, true, false},
      {cf::Staged | cf::Dirty, false, false, false, false, false, true, false, true},
  };
  for (const Case& c : cases) {
    const auto e = build_path_status_event(change(0, "p", "p", c.flags), 0);
    EXPECT_EQ(e.conflict, c.conflict) << c.flags;
    EXPECT_EQ(e.unresolved_conflict, c.unresolved) << c.flags;
    EXPECT_EQ(e.automerged, c.automerged) << c.flags;
    EXPECT_EQ(e.resolved_mine, c.mine) << c.flags;
    EXPECT_EQ(e.resolved_theirs, c.theirs) << c.flags;
    EXPECT_EQ(e.staged, c.staged) << c.flags;
    EXPECT_EQ(e.merge, c.merge) << c.flags;
    EXPECT_EQ(e.dirty, c.dirty) << c.flags;
  }
}

TEST(StatusPathEvents, NodeKindComesFromTheWorkingSideWhenItHasANode) {
  auto c = change(0, "p", "p");
  c.from.flags = nf::File;
  c.to.flags = nf::Link;
  EXPECT_EQ(build_path_status_event(c, 0).node_kind, 1u);  // side B has no node: side A's
  c.to.mapping.node = 7;
  EXPECT_EQ(build_path_status_event(c, 0).node_kind, 2u);
  auto added = change(1, "", "d");
  added.from.flags = nf::File;
  EXPECT_EQ(build_path_status_event(added, 0).node_kind, 0u);  // an add: side B's (a directory)
}

TEST(StatusStatisticsCounters, KindsCountTheirCounterAndTheRestModified) {
  auto s = new_status_statistics();
  // Kinds 0, 5 and 9 make the three modified, kind 1 comes twice, and 2, 3 and 4 once each.
  for (std::uint16_t kind : {0, 1, 2, 3, 4, 5, 9, 1}) count_change_kind(*s, kind);
  EXPECT_EQ(read_status_statistics(*s), (VosselRepositoryStatusSummaryEventData{2, 1, 3, 1, 1, 0, 0}));
}

}  // namespace
}  // namespace vossel::status
