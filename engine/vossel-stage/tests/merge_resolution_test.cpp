// Settling staged merge paths on a real state over a real local store.

#include "vossel/stage/merge_resolution.hpp"

#include <gtest/gtest.h>

#include "edit_fixture.hpp"

namespace vossel::stage {
namespace {

using namespace state;
using state::test::EditFixture;
namespace nf = node_flags;

// Both constants include the File bit because set_flags() replaces the whole flags word and the
// checks compare it whole.
constexpr std::uint16_t kConflict = nf::File | nf::StagedMergeConflict;
constexpr std::uint16_t kAutoMerged = nf::File | nf::StagedMerge;

class MergeResolutionTest : public EditFixture {
 protected:
  // dir/{conflict, merged, plain}, lib (a link); stored and reopened, so the
  // edits below start from clean blocks.
  void SetUp() override {
    dir = add(ROOT_NODE, "dir", false, nf::Staged);
    conflict = add(dir, "conflict", true, nf::StagedMergeConflict, identity(1));
    merged = add(dir, "merged", true, nf::StagedMerge, identity(2));
    plain = add(dir, "plain", true, 0, identity(3));
    add(ROOT_NODE, "lib", false, nf::Link, identity(4));
    // The ids taken above stay valid after the reopen, and the tests go on using them.
    reopen(store());
  }
  void reopen(const Hash32& address) { state = run(open_state_header(*access, address)).value(); }
  // Overwrites every flag, the File bit included, without the conditions that the edit under test
  // applies.
  void set_flags(NodeId id, std::uint16_t flags) {
    poke(id, [flags](Node& n) { n.flags = flags; });
  }

  NodeId dir = 0, conflict = 0, merged = 0, plain = 0;
};

TEST_F(MergeResolutionTest, EachPathGetsTheSidesMarksOrIsLeftAlone) {
  // Side 0 sets 0x2000 and sides 1 to 3 set 0x4000; 0x1000 is added only for a conflict. Choosing
  // again drops the earlier side: 0x1000 | 0x2000 with side 3 becomes 0x1000 | 0x4000. Choosing
  // side 2 when 0x1000 | 0x4000 is already set gives the same flags, which is reported as
  // Unchanged.
  struct Case {
    const char* path;
    std::uint16_t before;  // the flags the node at `path` starts with (conflict, merged or plain)
    std::uint8_t side;
    StagedMergeEdit edit;
    std::uint16_t after;
  } cases[] = {
      {"dir/conflict", kConflict, 0, StagedMergeEdit::Changed, kConflict | 0x1000 | 0x2000},
      {"dir/conflict", kConflict, 2, StagedMergeEdit::Changed, kConflict | 0x1000 | 0x4000},
      {"dir/conflict", kConflict, 3, StagedMergeEdit::Changed, kConflict | 0x1000 | 0x4000},
      // A resolution can be changed to the other side.
      {"dir/conflict", kConflict | 0x1000 | 0x2000, 3, StagedMergeEdit::Changed, kConflict | 0x1000 | 0x4000},
      {"dir/conflict", kConflict | 0x1000 | 0x4000, 2, StagedMergeEdit::Unchanged, kConflict | 0x1000 | 0x4000},
      // A path the merge combined on its own takes the side, without a conflict to resolve.
      {"dir/merged", kAutoMerged, 0, StagedMergeEdit::Changed, kAutoMerged | 0x2000},
      {"DIR/Merged", kAutoMerged, 1, StagedMergeEdit::Changed, kAutoMerged | 0x4000},
      {"dir/plain", nf::File, 0, StagedMergeEdit::NotStagedMerge, nf::File},
      {"dir/plain", nf::File | nf::StagedModify, 3, StagedMergeEdit::NotStagedMerge, nf::File | nf::StagedModify},
      {"dir/missing", 0, 0, StagedMergeEdit::NotStagedMerge, 0},
      {"dir/conflict/below", kConflict, 0, StagedMergeEdit::NotStagedMerge, kConflict},
      {"", 0, 0, StagedMergeEdit::NotStagedMerge, 0},
      {"lib/inner", 0, 0, StagedMergeEdit::InsideLink, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " side " + std::to_string(c.side));
    // The path lookup ignores case, so "DIR/Merged" has to lead to the same node as "dir/merged".
    const std::string folded = [&] {
      std::string s = c.path;
      for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return s;
    }();
    // The prefix test also takes "dir/conflict/below", which has no node: its row checks that the
    // conflict file above it keeps its flags.
    const NodeId target = folded.starts_with("dir/conflict") ? conflict
                          : folded == "dir/merged"           ? merged
                          : folded == "dir/plain"            ? plain
                                                             : INVALID_NODE;
    // All rows share one state, so each one first puts back its own starting flags.
    if (target != INVALID_NODE) set_flags(target, c.before);
    auto edit = run(edit_staged_merge_path(*state, *access, c.path, [&](std::uint16_t flags) {
      return std::optional<std::uint16_t>(merge_flags_resolved_with(flags, c.side));
    }));
    ASSERT_TRUE(edit) << edit.error().display();
    EXPECT_EQ(*edit, c.edit);
    // Rows without a node to compare, such as "lib/inner", are checked by the outcome alone.
    if (target != INVALID_NODE) {
      EXPECT_EQ(node(target).flags, c.after);
    }
  }
}

TEST(MergeFlags, UnresolvingTakesBackOnlyAResolvedConflict) {
  // Taking back clears the resolved bit together with the side bit, leaving just kConflict. An
  // empty result means there is nothing to take back, which includes an automatic merge with a
  // side chosen.
  struct Case {
    std::uint16_t before;
    std::optional<std::uint16_t> after;
  } cases[] = {
      {kConflict | kMergeResolvedBit | kMergeMineBit, kConflict},
      {kConflict | kMergeResolvedBit | kMergeTheirsBit, kConflict},
      {kConflict, std::nullopt},                       // never resolved
      {kAutoMerged | kMergeTheirsBit, std::nullopt},   // no conflict to return to
      {nf::File, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_flags_unresolved(c.before), c.after) << c.before;
}

TEST_F(MergeResolutionTest, ADiscardedNodeIsNeverMarked) {
  // The conflict bits stay set beside Discarded, so the node would qualify but for that one bit.
  set_flags(conflict, kConflict | nf::Discarded);
  auto edit = run(edit_staged_merge_path(*state, *access, "dir/conflict", [](std::uint16_t flags) {
    return std::optional<std::uint16_t>(merge_flags_resolved_with(flags, 0));
  }));
  ASSERT_TRUE(edit) << edit.error().display();
  EXPECT_EQ(*edit, StagedMergeEdit::NotStagedMerge);
  EXPECT_EQ(node(conflict).flags, kConflict | nf::Discarded);
}

}  // namespace
}  // namespace vossel::stage
