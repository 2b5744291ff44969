/*
 * Pins down the small predicates that tell what kind of change a node went through and whether two
 * changes can be combined. Each test builds its changes from two node states, before and after,
 * given as flags, hash, identity and mode, so a row shows directly which part differs. The
 * predicates are tried on single changes and on pairs, and the last test reads changes by their
 * position in a list. Hash and identity vary separately throughout, because several of the rules
 * look at just one of them.
 */
#include "vossel/change/compare.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "change_builder.hpp"
#include "vossel/state/change_records.hpp"

namespace vossel::change {
namespace {

using namespace vossel::state;

constexpr std::uint16_t kFile = node_flags::File;
constexpr std::uint16_t kLink = node_flags::Link;
constexpr std::uint16_t kDir = 0;

NodeAddress address(std::uint8_t hash, std::uint8_t identity) { return test::test_content_address(hash, identity); }

// Node and path default to the same values for both ends of a change, so a row that leaves them
// out describes a node that stayed in place. Pass them only where the node or the path is what the
// test is about.
NodeChangeState side(std::uint16_t flags, std::uint8_t hash, std::uint8_t identity, std::uint16_t mode,
                     NodeId node = 7, const char* path = "a") {
  NodeChangeState s;
  s.flags = flags;
  s.address = address(hash, identity);
  s.mode = mode;
  s.mapping.node = node;
  s.mapping.path = PathValue::from_display(path);
  return s;
}

NodeChange change(std::uint16_t action, NodeChangeState from, NodeChangeState to) {
  return test::make_test_change(action, std::move(from), std::move(to));
}

// Only bit 0 of the mode counts, and only when the identity is unchanged and the result is a file.
// A change that is nothing but the mode bit must also be a Keep with an equal hash, which is why
// the move row and the rewritten row give true, then false.
TEST(ChangeCompareTest, ModeBitOnlyChanges) {
  struct Case {
    const char* what;
    NodeChange change;
    bool mode_changed, mode_only;
  };
  // In the row for higher bits, 0755 & ~1 is 0754. Its bit 0 is clear, as in 0644, so no change of
  // the bit is reported although the modes differ.
  const Case cases[] = {
      {"keep, same file, bit flipped", change(change_action::Keep, side(kFile, 1, 9, 0644), side(kFile, 1, 9, 0645)),
       true, true},
      {"move, same file, bit flipped", change(change_action::Move, side(kFile, 1, 9, 0644), side(kFile, 1, 9, 0645)),
       true, false},
      {"identity differs", change(change_action::Keep, side(kFile, 1, 9, 0644), side(kFile, 1, 8, 0645)), false,
       false},
      {"content rewritten too", change(change_action::Keep, side(kFile, 1, 9, 0644), side(kFile, 2, 9, 0645)), true,
       false},
      {"only higher mode bits", change(change_action::Keep, side(kFile, 1, 9, 0644), side(kFile, 1, 9, 0755 & ~1)),
       false, false},
      {"directory target", change(change_action::Keep, side(kDir, 1, 9, 0), side(kDir, 1, 9, 1)), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mode_bit_changed(c.change), c.mode_changed) << c.what;
    EXPECT_EQ(is_mode_bit_only_change(c.change), c.mode_only) << c.what;
  }
}

TEST(ChangeCompareTest, MergedFileModeAndDivergence) {
  // Starts from mode 0 and sets bit 0, while b_mode goes from 0 to 4 and leaves bit 0 alone.
  // Merging the two shows that the side which flipped the bit decides the whole mode: the result
  // is 1, not 5.
  const NodeChange mode_only = change(change_action::Keep, side(kFile, 1, 9, 0), side(kFile, 1, 9, 1));
  const NodeChange b_mode = change(change_action::Keep, side(kFile, 1, 9, 0), side(kFile, 1, 9, 4));
  const NodeChange content = change(change_action::Keep, side(kFile, 1, 9, 0), side(kFile, 2, 9, 0));
  const NodeChange content_other = change(change_action::Keep, side(kFile, 1, 9, 0), side(kFile, 3, 9, 1));
  // Ends with the same hash as content, 2, but with mode 1 on both ends, so a difference in mode
  // alone must not count as diverging content.
  const NodeChange content_same = change(change_action::Keep, side(kFile, 1, 9, 1), side(kFile, 2, 9, 1));
  const NodeChange other_file = change(change_action::Keep, side(kFile, 1, 8, 0), side(kFile, 2, 8, 1));
  const NodeChange to_directory = change(change_action::Keep, side(kFile, 1, 9, 0), side(kDir, 5, 9, 0));
  const NodeChange link = change(change_action::Keep, side(kLink, 1, 9, 0), side(kLink, 4, 9, 0));

  EXPECT_EQ(merged_file_mode(mode_only, b_mode), std::optional<std::uint16_t>(1));  // a flipped the bit: a wins
  EXPECT_EQ(merged_file_mode(content, b_mode), std::optional<std::uint16_t>(4));    // a only rewrote: b's mode
  EXPECT_FALSE(merged_file_mode(mode_only, other_file));                             // different identities
  // A side that ends as a directory has no file mode to merge, even though the identities agree.
  EXPECT_FALSE(merged_file_mode(to_directory, mode_only));

  struct Case {
    const char* what;
    // These are references to the changes above, which have to outlive the table.
    const NodeChange &a, &b;
    bool diverge;
  };
  // Divergence needs a new hash on both sides and two different results: 2 against 3 diverges, 2
  // against 2 does not, and a side still at hash 1 never rewrote anything. A directory result is
  // left out even with its new hash 5, while a link with hash 4 counts against a file with hash 2.
  const Case cases[] = {
      {"different new hashes", content, content_other, true},
      {"same new hash", content, content_same, false},
      {"one side only changed the mode", content, mode_only, false},
      {"one side ends as a directory", content, to_directory, false},
      {"file against link", content, link, true},
  };
  for (const auto& c : cases) EXPECT_EQ(content_changes_diverge(c.a, c.b), c.diverge) << c.what;
}

// Below means the first path, then a slash, then more. So a/b and a/b/c are below a, but ab only
// shares its first letter, and a path is not below itself.
TEST(ChangeCompareTest, PathStrictlyBelow) {
  struct Case {
    const char *p, *q;
    bool below;
  };
  const Case cases[] = {
      {"a", "a/b", true}, {"a", "ab", false}, {"a", "a", false}, {"a/b", "a", false},
      {"", "/x", true},   {"", "x", false},   {"", "", false},   {"a", "a/b/c", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_strictly_below(PathValue::from_display(c.p), PathValue::from_display(c.q)), c.below)
        << c.p << " / " << c.q;
  }
}

TEST(ChangeCompareTest, KindChangesAndSwaps) {
  struct Case {
    const char* what;
    NodeChange change;
    // Holds the old kind, then the new one. The swap field has just the new kind, and only for a
    // change between file and directory: a file that becomes a link changes kind without being a
    // swap.
    std::optional<std::pair<NodeKind, NodeKind>> kinds;
    std::optional<NodeKind> swap;
  };
  // Flags alone do not make a kind change. The rows with ROOT_NODE before or INVALID_NODE after go
  // from file to directory by their flags, yet both functions must return nothing.
  const Case cases[] = {
      {"file to directory", change(change_action::Keep, side(kFile, 1, 1, 0), side(kDir, 1, 1, 0)),
       std::pair{NodeKind::File, NodeKind::Directory}, NodeKind::Directory},
      {"directory to file", change(change_action::Keep, side(kDir, 1, 1, 0), side(kFile, 1, 1, 0)),
       std::pair{NodeKind::Directory, NodeKind::File}, NodeKind::File},
      {"file to link", change(change_action::Keep, side(kFile, 1, 1, 0), side(kLink, 1, 1, 0)),
       std::pair{NodeKind::File, NodeKind::Link}, std::nullopt},
      {"from node 0", change(change_action::Keep, side(kFile, 1, 1, 0, ROOT_NODE), side(kDir, 1, 1, 0)), std::nullopt,
       std::nullopt},
      {"to invalid node", change(change_action::Keep, side(kFile, 1, 1, 0), side(kDir, 1, 1, 0, INVALID_NODE)),
       std::nullopt, std::nullopt},
      {"same kind", change(change_action::Keep, side(kFile, 1, 1, 0), side(kFile, 2, 1, 0)), std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node_kind_change(c.change), c.kinds) << c.what;
    EXPECT_EQ(file_directory_swap(c.change), c.swap) << c.what;
  }
}

// A move is also marked Modify when the hash or bit 0 of the mode differs. From 0644 to 0654 only
// a higher bit changes, so the flags stay None; from 0644 to 0645 bit 0 is set and Modify appears.
TEST(ChangeCompareTest, MoveChangeFlags) {
  struct Case {
    const char* what;
    std::uint8_t from_hash, to_hash, from_identity, to_identity;
    std::uint16_t from_mode, to_mode, flags;
  };
  const Case cases[] = {
      {"modes differ only above bit 0", 1, 1, 1, 1, 0644, 0654, change_flags::None},
      {"executable bit", 1, 1, 1, 1, 0644, 0645, change_flags::Modify},
      {"content", 1, 2, 1, 1, 0644, 0644, change_flags::Modify},
      {"identity alone plays no part", 1, 1, 1, 2, 0644, 0644, change_flags::None},
  };
  for (const auto& c : cases) {
    const NodeChange moved = make_move_change(side(kFile, c.from_hash, c.from_identity, c.from_mode, 3, "old"),
                                              side(kFile, c.to_hash, c.to_identity, c.to_mode, 3, "new"));
    EXPECT_EQ(moved.action, change_action::Move) << c.what;
    EXPECT_EQ(moved.flags, c.flags) << c.what;
    EXPECT_EQ(path::path_ref_as_str(moved.from.mapping.path), "old") << c.what;
    EXPECT_EQ(path::path_ref_as_str(moved.to.mapping.path), "new") << c.what;
  }
}

// A Keep whose two paths differ has a previous path just as a Move does. An Add has none, even
// though its from side carries the path x and its to side y.
TEST(ChangeCompareTest, PreviousPathFilters) {
  ChangeList changes;
  changes.push_back(change(change_action::Keep, side(kFile, 1, 1, 0, 3, "old"), side(kFile, 1, 1, 0, 3, "new")));
  changes.push_back(change(change_action::Move, side(kFile, 1, 1, 0, 4, "was"), side(kFile, 1, 1, 0, 4, "is")));
  changes.push_back(change(change_action::Keep, side(kFile, 1, 1, 0, 5, "same"), side(kFile, 2, 1, 0, 5, "same")));
  changes.push_back(change(change_action::Add, side(kFile, 0, 0, 0, INVALID_NODE, "x"), side(kFile, 1, 1, 0, 6, "y")));

  // These three arrays run parallel to changes, so a change added above needs an entry in each.
  const bool has[] = {true, true, false, false};
  const bool keep[] = {true, false, false, false};
  const char* text[] = {"old", "was", "", ""};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(change_has_previous_path(changes, i), has[i]) << i;
    EXPECT_EQ(is_keep_with_previous_path(changes, i), keep[i]) << i;
    // This one takes the change itself instead of a list and a position, and answers with empty
    // text where there is no previous path.
    EXPECT_EQ(change_previous_path_text(changes[i]), text[i]) << i;
  }
}

}  // namespace
}  // namespace vossel::change
