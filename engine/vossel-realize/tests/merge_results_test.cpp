// Writing merge results into a real working folder: the sides come from real
// states over a real local store, the local file from disk, and the result is
// staged into a real state.

#include "vossel/realize/merge_results.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "merge_fixture.hpp"
#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::realize {
namespace {

using namespace state;
using working_copy::test::tree_listing;
using vossel::testing::read_file;
using vossel::testing::write_file;
namespace fs = std::filesystem;

// Checked apart from StagedMergeBits in the table of merge kinds: a node staged as a conflict must
// have this bit clear.
constexpr std::uint16_t kMergeResolvedBit = 0x1000;

using MergeResultsTest = test::MergeFixture;
using test::Version;

// Covers three ways the read ends: all sides read, a side path that cannot be placed under the
// working folder, and a side that fails to open or read. The context strings tell the last two
// apart, so they are compared and not just the failure.
TEST_F(MergeResultsTest, TheSidesAreReadOrRefusedBeforeAnyRead) {
  write_file(work() / "b", "base");
  write_file(work() / "m", "mine");
  write_file(work() / "t", "theirs");
  auto operation = working_copy::FilesystemOperation::native(work().string());
  // Side paths are given relative to the operation's root, in base, mine, theirs order, the same
  // order that decides which failure is reported.
  auto read = [&](const char* base, const char* mine, const char* theirs) {
    return call.run(read_merge_sides(operation, PathValue::from_display(base), PathValue::from_display(mine),
                                     PathValue::from_display(theirs)));
  };
  auto sides = read("b", "m", "t");
  ASSERT_TRUE(sides) << sides.error().display();
  EXPECT_EQ(std::string(sides->base.begin(), sides->base.end()), "base");
  EXPECT_EQ(std::string(sides->mine.begin(), sides->mine.end()), "mine");
  EXPECT_EQ(std::string(sides->theirs.begin(), sides->theirs.end()), "theirs");
  // Takes the context of the last location in the error's trace. Both the locations and that
  // context must be present, since neither is checked before it is dereferenced.
  const auto context_of = [](const auto& failed) { return *failed.error().trace().locations.back().context; };
  // "../m" climbs out of the working folder, so it fails while the sides are being named. The base
  // and theirs files exist, which leaves the mine path as the cause.
  auto unplaceable = read("b", "../m", "t");
  ASSERT_FALSE(unplaceable);
  EXPECT_EQ(context_of(unplaceable), "naming the sides of the merge");
  auto unreadable = read("b", "m", "missing");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(context_of(unreadable), "Failed to read a side of the merge");
  EXPECT_TRUE(vossel::testing::has_context(unreadable.error(), "read file: " + (work() / "missing").string()))
      << unreadable.error().display();
  // With several sides unreadable the first in base, mine, theirs order is
  // named: a missing base, not a folder standing at theirs.
  fs::create_directory(work() / "folder");
  // Shows first that reading a folder fails without "(os error 2)", the system's code for a
  // missing file. Only then can that text in the loop below prove that the missing base was
  // reported and not the folder.
  auto folder_only = read("b", "m", "folder");
  ASSERT_FALSE(folder_only);
  EXPECT_EQ(folder_only.error().display().find("(os error 2)"), std::string::npos) << folder_only.error().display();
  // Repeated so that a choice of error that varied from run to run would have eight chances to
  // show.
  for (int round = 0; round < 8; ++round) {
    auto two_unreadable = read("gone", "m", "folder");
    ASSERT_FALSE(two_unreadable);
    const std::string shown = two_unreadable.error().display();
    EXPECT_NE(shown.find("(os error 2)"), std::string::npos) << shown;
  }
}

// The edits lie on different lines: mine changes line one, theirs line three, and "two" between
// them is untouched. The merge can therefore take both and leave no conflict.
TEST_F(MergeResultsTest, ACleanTextMergeWritesTheMergedTextRemovesTheSidesAndStagesItResolved) {
  auto e = text_conflict("one\ntwo\nthree\n", "one\ntwo\nTHREE\n", "ONE\ntwo\nthree\n");
  auto outcome = realize(std::move(e));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(read_file(work() / "a.txt"), "ONE\ntwo\nTHREE\n");
  // The listing holds a.txt alone, so no side file is left once the merge is resolved.
  EXPECT_EQ(tree_listing(work()), std::vector<std::string>{"a.txt"});
  // The outcome's value is the size of the merged text: "ONE\n" is 4 bytes, "two\n" 4 and
  // "THREE\n" 6, together 14.
  EXPECT_EQ(outcome->value, 14u);
  const Node n = staged("a.txt");
  EXPECT_EQ(n.flags & node_flags::StagedMergeBits, node_flags::StagedMergeResolved);
  EXPECT_EQ(progress->merges_resolved.load(), 1u);
  EXPECT_EQ(progress->merges_conflicted.load(), 0u);
  // The mask 0x1E covers bits 1 to 4, the ones a conflict sets in the tests below. Bit 0 is left
  // out of the check.
  EXPECT_EQ(target_flags() & 0x1E, 0u);
}

// Both sides rewrite the same single line, so no merged text can satisfy both. The target's header
// must then record the conflict and also which kind of merge caused it.
TEST_F(MergeResultsTest, OverlappingEditsLeaveMarkersAndTheThreeSideFilesAndFlagTheTargetByMergeKind) {
  const struct {
    // Bits 0x01 and 0x02 are common to the three kinds, and one more bit tells them apart: 0x04
    // for the first (0x07), 0x08 for the second (0x0B) and 0x10 for the third (0x13).
    std::uint8_t kind;
    std::uint32_t bits;
  } kinds[] = {{kMergeKindFirst, 0x07}, {kMergeKindSecond, 0x0B}, {kMergeKindThird, 0x13}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(int(k.kind));
    next_case();
    // next_case() renews the side states but not the target state. Without this reset, bits of an
    // earlier kind could stay in the header: 0x07 and 0x0B together would read 0x0F.
    state->update_header([](StateHeader& h) { h.flags = 0; });
    options.merge_kind = k.kind;
    auto outcome = realize(text_conflict("base line\n", "their line\n", "my line\n"));
    ASSERT_TRUE(outcome) << outcome.error().display();
    const std::string merged = read_file(work() / "a.txt");
    EXPECT_TRUE(merged.starts_with("<<<<<<<")) << merged;
    // Within the markers the local text comes first and the incoming text second. The labels after
    // the markers are not compared.
    EXPECT_NE(merged.find("my line\n=======\ntheir line\n>>>>>>>"), std::string::npos) << merged;
    // The marked-up a.txt no longer equals any one side, so the three originals must be found
    // whole beside it.
    EXPECT_EQ(read_file(work() / "a.txt~mine"), "my line\n");
    EXPECT_EQ(read_file(work() / "a.txt~theirs"), "their line\n");
    EXPECT_EQ(read_file(work() / "a.txt~base"), "base line\n");
    const Node n = staged("a.txt");
    EXPECT_EQ(n.flags & node_flags::StagedMergeBits, node_flags::StagedMergeConflict);
    EXPECT_EQ(n.flags & kMergeResolvedBit, 0);
    EXPECT_EQ(target_flags() & 0x1F, k.bits);
  }
  // The progress object lives for the whole test and next_case() does not reset it, so it adds up
  // one conflict for each of the three kinds.
  EXPECT_EQ(progress->merges_conflicted.load(), 3u);
}

// With no base version, change() marks both sides as an Add and leaves the base's address at its
// default. The merge must still treat this as two versions to compare, not fail for want of a
// base.
TEST_F(MergeResultsTest, WithoutACommonAncestorTheBaseSideIsAnEmptyFile) {
  write_file(work() / "a.txt", "mine\n");
  auto outcome = realize(
      entry("a.txt", std::nullopt, file(incoming_state, "a.txt", "theirs\n"), file(local_state, "a.txt", "mine\n")));
  ASSERT_TRUE(outcome) << outcome.error().display();
  // Asserted before the size is taken, because file_size throws when the file does not exist.
  ASSERT_TRUE(fs::is_regular_file(work() / "a.txt~base"));
  EXPECT_EQ(fs::file_size(work() / "a.txt~base"), 0u);
  // Against an empty base both sides add different text in the same place, so the result is a
  // conflict.
  EXPECT_NE(read_file(work() / "a.txt").find("======="), std::string::npos);
  EXPECT_EQ(progress->merges_conflicted.load(), 1u);
}

// Markers inside an image would ruin it, so the local file stays byte for byte as it was. That
// makes it the mine side itself, and a "~mine" copy would add nothing.
TEST_F(MergeResultsTest, ABinaryConflictKeepsTheLocalFileWithTheirsAndBaseBesideItButNoMine) {
  // The length 16 is passed because the header holds NUL bytes: built from the bare literal, the
  // string would end after the first 8 bytes. The text added at the end is what makes the three
  // versions differ.
  const std::string png_a = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "mine";
  const std::string png_b = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "theirs";
  const std::string png_base = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "base";
  write_file(work() / "img.png", png_a);
  auto outcome = realize(entry("img.png", file(base_state, "img.png", png_base), file(incoming_state, "img.png", png_b),
                               file(local_state, "img.png", png_a)));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(read_file(work() / "img.png"), png_a);
  EXPECT_EQ(read_file(work() / "img.png~theirs"), png_b);
  EXPECT_EQ(read_file(work() / "img.png~base"), png_base);
  EXPECT_FALSE(fs::exists(work() / "img.png~mine"));
  EXPECT_EQ(staged("img.png").flags & node_flags::StagedMergeBits, node_flags::StagedMergeConflict);
  EXPECT_EQ(progress->merges_conflicted.load(), 1u);
}

// The local file reads as text, but a side holds NUL bytes: the text merge
// gives no merged text, and the local file must not be emptied by it.
TEST_F(MergeResultsTest, ATextFileWhoseOtherSideIsBinaryKeepsItsContentAsAnUnresolvedConflict) {
  // The lengths count the NUL inside each literal: 3 + 1 + 4 = 8 bytes for theirs and 2 + 1 + 3 =
  // 6 for the base. The binary side is tried in both places, as either one alone must stop the
  // text merge.
  const struct {
    const char* name;
    std::string base;
    std::string theirs;
  } cases[] = {{"theirs binary", "base\n", std::string("the\0irs\n", 8)},
               {"base binary", std::string("ba\0se\n", 6), "theirs\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    // Opened inside the loop and before the merge runs, so that it catches this case's lines and
    // the count of one is per case.
    vossel::testing::LogCapture log(base::kLogInfo);
    auto outcome = realize(text_conflict(c.base, c.theirs, "mine\n"));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(read_file(work() / "a.txt"), "mine\n");
    // Unlike a conflict whose local file is binary, this one does leave a "~mine" file: the local
    // file started out as text.
    EXPECT_EQ(read_file(work() / "a.txt~mine"), "mine\n");
    EXPECT_EQ(read_file(work() / "a.txt~theirs"), c.theirs);
    EXPECT_EQ(read_file(work() / "a.txt~base"), c.base);
    EXPECT_EQ(staged("a.txt").flags & node_flags::StagedMergeBits, node_flags::StagedMergeConflict);
    EXPECT_EQ(log.count("fallback to binary file conflict"), 1u);
  }
  // Two cases, two conflicts. Neither may count as resolved, although the text merge found no
  // markers to write.
  EXPECT_EQ(progress->merges_conflicted.load(), 2u);
  EXPECT_EQ(progress->merges_resolved.load(), 0u);
}

// A file name the file system takes can be too long for a side file beside
// it: "~theirs" adds seven bytes to a name that may have 255. Git records such
// a conflict without writing anything beside the file; the merge leaves out the
// side files that do not fit, keeps the local file and stages the conflict,
// where failing the entry would end the whole merge (or sync) half written.
TEST_F(MergeResultsTest, SideFilesTooLongForTheFileSystemAreLeftOutAndTheConflictStaysUnresolved) {
  std::string wide;  // 85 three-byte characters: 255 bytes
  for (int i = 0; i < 85; ++i) wide += "\xE6\x97\xA5";
  const std::string binary_mine = std::string("\x89PNG\r\n\x1a\n", 8) + "mine";
  // Names are measured against 255 bytes. The first has 244 + 4 = 248, and "~theirs" brings it to
  // exactly 255. The second has 250, which leaves room for the 5 bytes of "~base" but not for
  // "~theirs" (257). The binary names have 249, where "~base" gives 254 and "~theirs" 256, and
  // 251, where even "~base" gives 256.
  const struct {
    const char* what;
    std::string name;
    std::string base, theirs, mine;
  } cases[] = {
      {"text whose sides all fit", std::string(244, 't') + ".txt", "base\n", "theirs\n", "mine\n"},
      {"text with room for ~base only", std::string(246, 't') + ".txt", "base\n", "theirs\n", "mine\n"},
      {"text of 255 bytes", wide, "base\n", "theirs\n", "mine\n"},
      {"binary with room for ~base only", std::string(249, 'b'), std::string("\x89PNG\r\n\x1a\n", 8) + "base",
       std::string("\x89PNG\r\n\x1a\n", 8) + "theirs", binary_mine},
      {"binary of 251 bytes", std::string(247, 'b') + ".png", std::string("\x89PNG\r\n\x1a\n", 8) + "base",
       std::string("\x89PNG\r\n\x1a\n", 8) + "theirs", binary_mine},
  };
  // Counts along with the loop, since the progress object keeps its total from case to case.
  std::uint64_t conflicted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    next_case();
    vossel::testing::LogCapture log(base::kLogInfo);
    write_file(work() / c.name, c.mine);
    auto outcome = realize(entry(c.name, file(base_state, c.name, c.base), file(incoming_state, c.name, c.theirs),
                                 file(local_state, c.name, c.mine)));
    ASSERT_TRUE(outcome) << outcome.error().display();
    ++conflicted;
    std::vector<std::string> listing{c.name};
    // "~theirs" is the longest of the three suffixes, so if it fits the others do too. This holds
    // only for the 248-byte name, which is a text case; that is why markers are expected in this
    // branch.
    const bool all_fit = c.name.size() + kTheirsSuffix.size() <= 255;
    if (all_fit) {
      EXPECT_NE(read_file(work() / c.name).find("mine\n=======\ntheirs\n"), std::string::npos);
      listing = {c.name, c.name + "~base", c.name + "~mine", c.name + "~theirs"};
    } else {
      // When "~theirs" does not fit, the local file is kept free of markers, for text as well as
      // binary. It then serves as the mine side, so no "~mine" is expected even at 250 bytes,
      // where that name would fit.
      EXPECT_EQ(read_file(work() / c.name), c.mine);
      if (c.name.size() + kBaseSuffix.size() <= 255) listing.push_back(c.name + "~base");
      EXPECT_EQ(log.count("too long for the file system, left out: " + c.name + "~theirs"), 1u);
    }
    // Compares the whole folder in order, so an unexpected extra file fails the case as surely as
    // a missing one.
    EXPECT_EQ(tree_listing(work()), listing);
    EXPECT_EQ(staged(c.name).flags & node_flags::StagedMergeBits, node_flags::StagedMergeConflict);
    EXPECT_EQ(progress->merges_conflicted.load(), conflicted);
  }
}

// The three suffixes are tried one at a time, since a file in the way of any one side must be
// enough to refuse the entry.
TEST_F(MergeResultsTest, AUsersOwnFileNamedLikeASideFileSurvivesAndTheEntryIsRefused) {
  for (std::string_view suffix : {kMineSuffix, kTheirsSuffix, kBaseSuffix}) {
    SCOPED_TRACE(suffix);
    // Empties the folder, so that the file placed for the previous suffix cannot be the one that
    // causes the refusal.
    next_case();
    const fs::path own = work() / ("a.txt" + std::string(suffix));
    write_file(own, "my notes, not a merge side\n");
    auto outcome = realize(text_conflict("base\n", "theirs\n", "mine\n"));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is<error_set::LocalModifications>()) << outcome.error().display();
    EXPECT_EQ(read_file(own), "my notes, not a merge side\n");
    // The refused entry must also leave the local file as it was, with neither markers nor merged
    // text in it.
    EXPECT_EQ(read_file(work() / "a.txt"), "mine\n");
  }
}

// The same "~mine" file would refuse a text conflict. Here the local file is binary, so that name
// is not needed and the entry goes through.
TEST_F(MergeResultsTest, ClearingTheSidesAwayRemovesOnlyWhatTheMergeWrote) {
  // A binary conflict writes no "~mine"; leaving the disk alone clears the
  // sides it wrote, and a user's file under the "~mine" name is not one.
  options.leave_disk_alone = true;
  const std::string bin_mine = std::string("\x89PNG\r\n\x1a\n", 8) + "mine";
  write_file(work() / "img.png", bin_mine);
  write_file(work() / "img.png~mine", "the user's own\n");
  auto outcome = realize(entry("img.png", file(base_state, "img.png", std::string("\x89PNG\r\n\x1a\n", 8) + "base"),
                               file(incoming_state, "img.png", std::string("\x89PNG\r\n\x1a\n", 8) + "theirs"),
                               file(local_state, "img.png", bin_mine)));
  ASSERT_TRUE(outcome) << outcome.error().display();
  // "~theirs" and "~base" are gone, while the user's file remains. Removing all three names
  // without regard to who wrote them would lose it.
  EXPECT_EQ(tree_listing(work()), (std::vector<std::string>{"img.png", "img.png~mine"}));
  EXPECT_EQ(read_file(work() / "img.png~mine"), "the user's own\n");
  EXPECT_EQ(read_file(work() / "img.png"), bin_mine);
}

// Writing or comparing through the link would reach a file outside the working folder. The link
// itself counts as something of the user's in the way, so the entry is refused.
TEST_F(MergeResultsTest, ASymbolicLinkAtASidePathIsRefusedAndItsTargetUntouched) {
  const fs::path outside = dir / "outside.txt";
  write_file(outside, "outside the working copy\n");
  fs::create_symlink(outside, work() / "a.txt~theirs");
  auto outcome = realize(text_conflict("base\n", "theirs\n", "mine\n"));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is<error_set::LocalModifications>()) << outcome.error().display();
  EXPECT_EQ(read_file(outside), "outside the working copy\n");
  // is_symlink looks at the link and not at what it points to, so this shows that the link was not
  // replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(work() / "a.txt~theirs"));
}

// Content decides whose a side file is: these two hold exactly the incoming and base bytes, so
// they do not refuse the entry and are removed with the rest after the clean merge. A merge can
// thus be run again over sides that are still on disk.
TEST_F(MergeResultsTest, ASideFileAlreadyHoldingTheMergesContentIsTakenAsItsOwn) {
  write_file(work() / "a.txt~theirs", "one\ntwo\nTHREE\n");
  write_file(work() / "a.txt~base", "one\ntwo\nthree\n");
  auto outcome = realize(text_conflict("one\ntwo\nthree\n", "one\ntwo\nTHREE\n", "ONE\ntwo\nthree\n"));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(read_file(work() / "a.txt"), "ONE\ntwo\nTHREE\n");
  EXPECT_EQ(tree_listing(work()), std::vector<std::string>{"a.txt"});
}

// The edits would merge cleanly, so the refusal comes from the missing write access alone and not
// from a conflict.
TEST_F(MergeResultsTest, ATextMergeWithoutWriteAccessIsRefusedUnlessItLeavesTheDiskAlone) {
  options.write_access = false;
  auto refused = realize(text_conflict("one\ntwo\nthree\n", "one\ntwo\nTHREE\n", "ONE\ntwo\nthree\n"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::WriteRequired>()) << refused.error().display();
  EXPECT_EQ(read_file(work() / "a.txt"), "ONE\ntwo\nthree\n");

  // New side states are needed as well as an empty folder, because text_conflict() attaches a.txt
  // to each of them again.
  next_case();
  // Write access is still off here. Leaving the disk alone is what lets the same merge through.
  options.leave_disk_alone = true;
  auto alone = realize(text_conflict("one\ntwo\nthree\n", "one\ntwo\nTHREE\n", "ONE\ntwo\nthree\n"));
  ASSERT_TRUE(alone) << alone.error().display();
  EXPECT_EQ(tree_listing(work()), std::vector<std::string>{"a.txt"});
  // The disk keeps the local text while staging records the merge as resolved, so the two differ
  // on purpose in this mode.
  EXPECT_EQ(read_file(work() / "a.txt"), "ONE\ntwo\nthree\n");
  EXPECT_EQ(staged("a.txt").flags & node_flags::StagedMergeBits, node_flags::StagedMergeResolved);
}

// The path is taken from the incoming side without merging, although all three versions differ. No
// x.big is put on disk at the start, so an empty folder at the end shows that nothing was written.
TEST_F(MergeResultsTest, APathTheViewDecidesOnIsStagedFromTheIncomingSideWithoutTouchingTheDisk) {
  filter::RepositoryFilter view;
  view.view = std::move(*filter::parse_path_filter("*.big\n", "view"));
  // Both the options and the target keep a pointer to this local object, so it must stay alive
  // until the last realize() call of the test.
  options.filter = &view;
  // The stage target carries the same filter, as in a merge.
  target.filter = &view;
  // Kept in a variable so that its address can be compared with the staged node's: the staged
  // content must be the incoming one itself.
  const Version theirs = file(incoming_state, "x.big", "incoming big");
  auto outcome = realize(entry("x.big", file(base_state, "x.big", "base"), theirs, file(local_state, "x.big", "mine")));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(tree_listing(work()).empty());
  // "incoming big" is 12 bytes, so the value counts the incoming file's size even though it is not
  // written to disk.
  EXPECT_EQ(outcome->value, 12u);
  const Node n = staged("x.big");
  EXPECT_EQ(n.address, theirs.node.address);
  EXPECT_EQ(n.flags & node_flags::StagedMergeBits, node_flags::StagedMergeTheirs);
  EXPECT_EQ(progress->merges_resolved.load(), 1u);
  EXPECT_EQ(target_flags() & 0x1E, 0u);

  // An incoming delete of such a path is staged as a delete.
  next_case();
  // Puts the node into the target state itself, where the staged delete is looked up afterwards. A
  // new name is used because next_case() does not clear what the first part staged there.
  file(state, "y.big", "mine");
  // With no incoming version, change() turns the base into a Delete on the incoming side, while
  // the local side is still a modification.
  auto deleted = realize(entry("y.big", file(base_state, "y.big", "base"), std::nullopt,
                               file(local_state, "y.big", "mine")));
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_TRUE(tree_listing(work()).empty());
  EXPECT_EQ(staged("y.big").flags & (node_flags::StagedDelete | node_flags::StagedMergeBits),
            node_flags::StagedDelete | node_flags::StagedMergeTheirs);
}

// The incoming side has a file at top/d where the local side has a folder holding f1. One path
// cannot be both, so the local node is kept and marked, and the disk is not touched.
TEST_F(MergeResultsTest, OverlappingPathsStageTheLocalNodeAsAConflictAndWriteNothing) {
  const Version mine = file(local_state, "f1", "local");
  // file() attaches nodes at the top level of a side state, so "d" and "f1" are plain names there.
  // The full paths the merge compares come from change().
  MergeEntry e{change("top/d", std::nullopt, file(incoming_state, "d", "incoming file")),
               change("top/d/f1", std::nullopt, mine)};
  auto outcome = realize(std::move(e));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(tree_listing(work()).empty());
  const Node n = staged("top/d/f1");
  EXPECT_EQ(n.address, mine.node.address);
  // Masked with the conflict flag alone, so this asks only that the flag is set and does not rule
  // out other merge bits.
  EXPECT_EQ(n.flags & node_flags::StagedMergeConflict, node_flags::StagedMergeConflict);
  EXPECT_EQ(target_flags() & 0x1F, 0x07u);
}

// Two separate causes give the same message: a conflict with no valid kind to record in the
// target's header, and an entry that has no node on either side to stage.
TEST_F(MergeResultsTest, InvalidChangeDataIsAnError) {
  // Merge kind 0 with a conflict to stage.
  options.merge_kind = 0;
  auto no_kind = realize(text_conflict("base\n", "theirs\n", "mine\n"));
  ASSERT_FALSE(no_kind);
  EXPECT_EQ(no_kind.error().display(), "Invalid change data");
  // Neither side has a node.
  options.merge_kind = kMergeKindFirst;
  // The valid merge kind is back in place, so the failure can only come from both sides having
  // deleted the file.
  auto deleted = realize(entry("gone.txt", file(base_state, "gone.txt", "x"), std::nullopt, std::nullopt));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().display(), "Invalid change data");
}

// The note is an error line: sent unless logging is off.
TEST_F(MergeResultsTest, NeitherSideHavingANodeLogsAnErrorLineUnlessLoggingIsOff) {
  options.merge_kind = kMergeKindFirst;
  const std::string note = "Unexpected merge conflict of deleted file in both incoming revisions";
  // Each shape of entry, same path and overlapping paths, is run with errors logged and with
  // logging off, since both must log the note and both must obey the level.
  const struct {
    const char* name;
    bool overlapping;
    std::uint32_t max_level;
    std::size_t lines;
  } cases[] = {{"same path", false, base::kLogError, 1},
               {"same path, off", false, base::kLogOff, 0},
               {"overlapping", true, base::kLogError, 1},
               {"overlapping, off", true, base::kLogOff, 0}};
  for (const auto& c : cases) {
    vossel::testing::LogCapture log(c.max_level);
    // The overlapping entry has neither a from nor a to on either side. change() labels such a
    // change an Add, so the missing nodes and not the action must be what is detected.
    auto outcome = realize(c.overlapping ? MergeEntry{change("top/d", std::nullopt, std::nullopt),
                                                      change("top/d/f1", std::nullopt, std::nullopt)}
                                         : entry("gone.txt", file(base_state, "gone.txt", "x"), std::nullopt,
                                                 std::nullopt));
    // Logging off silences the line only; the entry still fails with the same error.
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().display(), "Invalid change data") << c.name;
    EXPECT_EQ(log.count(note), c.lines) << c.name;
  }
}

// Both changes are adds, but at paths that neither match nor contain each other. The incoming file
// is therefore written under its own name and the user is left to choose.
TEST_F(MergeResultsTest, ADivergentMoveWritesTheIncomingFileAtItsOwnPathAndStagesItAsAConflict) {
  const Version theirs = file(incoming_state, "there.txt", "moved by them");
  MergeEntry e{change("there.txt", std::nullopt, theirs),
               change("here.txt", std::nullopt, file(local_state, "here.txt", "x"))};
  auto outcome = realize(std::move(e));
  ASSERT_TRUE(outcome) << outcome.error().display();
  // here.txt exists only as a node in the local state and was not put on disk, so there.txt must
  // be the one file in the folder.
  EXPECT_EQ(tree_listing(work()), std::vector<std::string>{"there.txt"});
  EXPECT_EQ(read_file(work() / "there.txt"), "moved by them");
  EXPECT_EQ(staged("there.txt").flags & node_flags::StagedMergeBits, node_flags::StagedMergeConflict);
  EXPECT_EQ(target_flags() & 0x1F, 0x07u);
}

// Each side has its own base here, which is what lets the merge tell a mode change from a content
// change. Theirs goes from "echo" with mode 0 to "echo" with mode 1, while mine goes from "old" to
// "echo" and stays at mode 0.
TEST_F(MergeResultsTest, SidesOfOneContentKeepTheIncomingExecutableBitWhenThatWasTheirOnlyChange) {
  write_file(work() / "run.sh", "echo\n");
  const Version base = file(base_state, "run.sh", "old\n");
  // Named same.sh because run.sh is already taken in the base state. The entry still calls it
  // run.sh, as the path comes from change() and not from the node.
  const Version base_same = file(base_state, "same.sh", "echo\n");
  // Incoming changed only the mode of a file whose content the local side
  // reached on its own: the incoming mode wins on disk and in staging.
  auto outcome = realize(MergeEntry{change("run.sh", base_same, file(incoming_state, "run.sh", "echo\n", 1)),
                                    change("run.sh", base, file(local_state, "run.sh", "echo\n", 0))});
  ASSERT_TRUE(outcome) << outcome.error().display();
  struct stat st {};
  ASSERT_EQ(::stat((work() / "run.sh").c_str(), &st), 0);
  // Only the owner's execute bit is checked, since the group and other bits can depend on the
  // umask.
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_EQ(read_file(work() / "run.sh"), "echo\n");
  EXPECT_EQ(staged("run.sh").mode, 1);
}

// The entry is the same as in the test above, and the one difference is that run.sh is not written
// to the working folder first.
TEST_F(MergeResultsTest, AModeThatCannotBeSetEndsTheEntryWithTheFileSystemsReason) {
  // Both sides reach one content with different executable bits, but the
  // local file is gone: setting the bit fails and says why.
  const Version base = file(base_state, "run.sh", "old\n");
  const Version base_same = file(base_state, "same.sh", "echo\n");
  auto outcome = realize(MergeEntry{change("run.sh", base_same, file(incoming_state, "run.sh", "echo\n", 1)),
                                    change("run.sh", base, file(local_state, "run.sh", "echo\n", 0))});
  ASSERT_FALSE(outcome);
  // The error carries two contexts, one for the mode and one for the executable bit, and both must
  // name the path so that the failing file can be found.
  EXPECT_TRUE(vossel::testing::has_context(outcome.error(), "Failed to set the mode of run.sh"))
      << outcome.error().display();
  EXPECT_TRUE(vossel::testing::has_context(outcome.error(), "Failed to set the executable bit of run.sh"))
      << outcome.error().display();
}

}  // namespace
}  // namespace vossel::realize
