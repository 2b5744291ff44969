/*
 * Checks renaming on a real disk through three entry points: a direct rename that also merges
 * folders, a rename that is handed the error of an earlier attempt, and a move of a file by
 * copying it. Each test builds its own temporary folders, runs the call to its end with run_await
 * and then reads the disk, so a right result with wrong files still fails. Refusals are checked
 * from both sides: the call must return an error, and source and target must stay as they were.
 */
#include "vossel/working_copy/fs/os/rename.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "revision_test_support.hpp"

namespace vossel::working_copy::test {
namespace {

// Uses lstat so that a link would give its own number, not that of its target. The struct starts
// zeroed: when lstat fails, the failure is recorded and the test goes on with 0 instead of
// garbage. Inode numbers compare only within one filesystem, so both paths should lie in the same
// TempDir.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}


TEST(OsTryRename, ReplacesAFileInOneStep) {
  TempDir dir;
  write_file(dir / "from", "new");
  write_file(dir / "to", "old");
  // Taken before the rename, because "from" has no inode to ask for afterwards.
  const ino_t moved = inode_of(dir / "from");
  ASSERT_TRUE(run_await(os_try_rename((dir / "from").string(), (dir / "to").string())).has_value());
  EXPECT_EQ(read_file(dir / "to"), "new");
  // The very file moved: no copy, no second name ever existed.
  EXPECT_EQ(inode_of(dir / "to"), moved);
  EXPECT_EQ(tree_listing(dir.path()), std::vector<std::string>{"to"});
}

TEST(OsTryRename, FileAndFolderDoNotMix) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directories(dir / "folder/inner");
  // std::pair deduces both members as const char*, so the two elements have one type and can share
  // the braced list although the literals differ in length.
  for (auto [from, to] : {std::pair{"file", "folder"}, std::pair{"folder", "file"}}) {
    auto moved = run_await(os_try_rename((dir / from).string(), (dir / to).string()));
    ASSERT_FALSE(moved.has_value()) << from;
    // rename(2) itself tells the two directions apart, with EISDIR for a file onto a folder and
    // ENOTDIR for the reverse. Both must come out under this one message.
    EXPECT_EQ(moved.error().display(), "Unable to rename, file/directory mismatch");
  }
  EXPECT_EQ(read_file(dir / "file"), "x");
  EXPECT_TRUE(fs::is_directory(dir / "folder/inner"));
}

// rename(2) refuses a folder as target unless it is empty, so success here means that entries were
// moved one by one. "shared" exists on both sides and has to be entered: b joins c there, while
// "kept" stays where it was.
TEST(OsTryRename, MergesIntoAFolderThatHoldsOtherEntries) {
  TempDir dir;
  fs::create_directories(dir / "from/shared");
  fs::create_directories(dir / "to/shared");
  write_file(dir / "from/a", "a");
  write_file(dir / "from/shared/b", "b");
  write_file(dir / "to/kept", "k");
  write_file(dir / "to/shared/c", "c");
  ASSERT_TRUE(run_await(os_try_rename((dir / "from").string(), (dir / "to").string())).has_value());
  EXPECT_FALSE(fs::exists(dir / "from"));
  EXPECT_EQ(tree_listing(dir / "to"), (std::vector<std::string>{"a", "kept", "shared", "shared/b", "shared/c"}));
  EXPECT_EQ(read_file(dir / "to/shared/b"), "b");
}

// The merge is all or nothing. "free" has no counterpart and could move, yet it must stay because
// "readme" and "sub/x" clash. "sub" is no conflict itself, being a folder on both sides. The two
// folder names differ only in case, so this test needs a filesystem that tells case apart.
TEST(OsTryRename, AMergeNeverReplacesWhatTheTargetHolds) {
  TempDir dir;
  fs::create_directories(dir / "Docs/sub");
  fs::create_directories(dir / "docs/sub");
  write_file(dir / "Docs/free", "moves?");
  write_file(dir / "Docs/readme", "mine");
  write_file(dir / "docs/readme", "theirs");
  write_file(dir / "Docs/sub/x", "mine x");
  write_file(dir / "docs/sub/x", "theirs x");
  const auto before_from = tree_listing(dir / "Docs");
  const auto before_to = tree_listing(dir / "docs");

  auto conflicts = run_await(find_folder_merge_conflicts((dir / "Docs").string(), (dir / "docs").string()));
  ASSERT_TRUE(conflicts.has_value());
  // Conflicts are given relative to the merged folders. Sorting keeps the check independent of the
  // order in which they were found.
  std::sort(conflicts->begin(), conflicts->end());
  EXPECT_EQ(*conflicts, (std::vector<std::string>{"readme", "sub/x"}));

  auto merged = run_await(os_try_rename((dir / "Docs").string(), (dir / "docs").string()));
  ASSERT_FALSE(merged.has_value());
  EXPECT_NE(merged.error().display().find("the target already holds"), std::string::npos);
  EXPECT_NE(merged.error().display().find("readme"), std::string::npos);
  EXPECT_NE(merged.error().display().find("sub/x"), std::string::npos);
  // Nothing moved, nothing lost on either side.
  EXPECT_EQ(tree_listing(dir / "Docs"), before_from);
  EXPECT_EQ(tree_listing(dir / "docs"), before_to);
  EXPECT_EQ(read_file(dir / "docs/readme"), "theirs");
  EXPECT_EQ(read_file(dir / "Docs/readme"), "mine");
}

// rename(2) reports success and does nothing when both names lead to one file, and copying one
// over the other would put the only content at risk. The error handed in must therefore come back
// unchanged, with both names still there.
TEST(OsRenamePath, TwoNamesOfOneFileGiveTheRenamesOwnError) {
  TempDir dir;
  write_file(dir / "one", "only copy");
  fs::create_hard_link(dir / "one", dir / "two");
  const io::IoError first = io::IoError::from_errno(EPERM);
  auto moved = run_await(os_rename_path((dir / "one").string(), (dir / "two").string(), first));
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().is_os(EPERM));
  EXPECT_EQ(read_file(dir / "one"), "only copy");
  EXPECT_EQ(read_file(dir / "two"), "only copy");
}

// EXDEV is passed in as the earlier rename's error, which leads into the copy fallback without a
// second filesystem in the test.
TEST(OsRenamePath, AFailedFileRenameFallsBackToACompleteCopy) {
  TempDir dir;
  write_file(dir / "from", "payload");
  ASSERT_EQ(::chmod((dir / "from").c_str(), 0755), 0);
  write_file(dir / "to", "old");
  auto moved = run_await(os_rename_path((dir / "from").string(), (dir / "to").string(), io::IoError::from_errno(EXDEV)));
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  EXPECT_EQ(read_file(dir / "to"), "payload");
  EXPECT_FALSE(fs::exists(dir / "from"));
  EXPECT_EQ(tree_listing(dir.path()), std::vector<std::string>{"to"}) << "no temporary file is left";
}

TEST(OsMoveFileByCopy, KeepsTheTargetAndTheSourceWhenTheCopyFails) {
  TempDir dir;
  write_file(dir / "to", "old");
  fs::create_directory(dir / "folder_source");
  // A folder cannot be copied as a file: the copy fails before anything is replaced.
  auto moved = run_await(os_move_file_by_copy((dir / "folder_source").string(), (dir / "to").string()));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(read_file(dir / "to"), "old");
  EXPECT_TRUE(fs::is_directory(dir / "folder_source"));
  EXPECT_EQ(tree_listing(dir.path()), (std::vector<std::string>{"folder_source", "to"}));

  // A second move onto the same target must succeed after the failed one, this time replacing the
  // old content.
  write_file(dir / "from", "fresh");
  ASSERT_TRUE(run_await(os_move_file_by_copy((dir / "from").string(), (dir / "to").string())).has_value());
  EXPECT_EQ(read_file(dir / "to"), "fresh");
  EXPECT_FALSE(fs::exists(dir / "from"));
}

// The temporary copy beside the target may not pass the name limit that the
// target's own name keeps.
TEST(OsMoveFileByCopy, MovesToTargetsOfAnyLegalNameLength) {
  // The names are 250 and 255 bytes long, and 255 is the usual limit for one name on Linux. A
  // temporary name built by adding to the target's name would break it: six more bytes are too
  // many for the first, and a single one for the second.
  for (const std::string& name : {std::string(246, 'a') + ".png", std::string(255, 'b')}) {
    SCOPED_TRACE(name.size());
    TempDir dir;
    write_file(dir / "from", "fresh");
    write_file(dir / name, "old");
    auto moved = run_await(os_move_file_by_copy((dir / "from").string(), (dir / name).string()));
    ASSERT_TRUE(moved.has_value()) << moved.error().display();
    EXPECT_EQ(read_file(dir / name), "fresh");
    EXPECT_EQ(tree_listing(dir.path()), std::vector<std::string>{name}) << "no temporary file is left";
  }
}

// Neither "new" nor "new/place" exists, so the missing parent has to be made before the folder can
// arrive.
TEST(OsRenamePath, AFolderMovesEntryByEntryIntoAMissingTarget) {
  TempDir dir;
  fs::create_directories(dir / "from/deep");
  write_file(dir / "from/deep/f", "f");
  auto moved = run_await(
      os_rename_path((dir / "from").string(), (dir / "new/place").string(), io::IoError::from_errno(EXDEV)));
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  EXPECT_EQ(read_file(dir / "new/place/deep/f"), "f");
  EXPECT_FALSE(fs::exists(dir / "from"));
}

TEST(OsTryRename, AFolderNeverMovesIntoItself) {
  // The targets are a missing name, a direct child and a deeper folder, all below the source. The
  // two existing ones could be mistaken for a merge, which would move entries into a folder that
  // is itself being moved.
  for (const char* to : {"a/b/c", "a/b", "a/b/d"}) {
    TempDir dir;
    fs::create_directories(dir / "a/b/d");
    write_file(dir / "a/f", "f");
    auto moved = run_await(os_try_rename((dir / "a").string(), (dir / to).string()));
    ASSERT_FALSE(moved.has_value()) << to;
    EXPECT_TRUE(moved.error().is_os(EINVAL)) << to << ": " << moved.error().display();
    // The listing also shows that the refused move did not create "a/b/c".
    EXPECT_EQ(tree_listing(dir.path()), (std::vector<std::string>{"a", "a/b", "a/b/d", "a/f"})) << to;
  }
}

TEST(OsTryRename, AFolderMergedIntoAnAncestorKeepsWhatLiesOnTheWayDown) {
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> before;  // files below the temporary folder
    const char* refused;              // the entry named in the refusal; null: merged
    std::vector<std::string> after;   // the listing after a merge
  };
  // In the first row the entry p/x/x would have to become p/x, the very folder being emptied, so
  // "x" is refused. In the second, p/y/x/y would land on p/y, which holds the source. The third
  // has no such clash: p/x/f becomes p/f and the emptied p/x goes.
  const Case cases[] = {
      {"p/x", "p", {"p/x/x/keep", "p/x/other"}, "x", {}},
      {"p/y/x", "p", {"p/y/x/y/keep", "p/y/other"}, "y", {}},
      {"p/x", "p", {"p/x/f", "p/g"}, nullptr, {"p", "p/f", "p/g"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& file : c.before) {
      fs::create_directories((dir / file).parent_path());
      write_file(dir / file, file);
    }
    const std::vector<std::string> listed = tree_listing(dir.path());
    auto moved = run_await(os_try_rename((dir / c.from).string(), (dir / c.to).string()));
    if (!c.refused) {
      ASSERT_TRUE(moved.has_value()) << c.from << ": " << moved.error().display();
      EXPECT_EQ(tree_listing(dir.path()), c.after) << c.from;
      continue;
    }
    ASSERT_FALSE(moved.has_value()) << c.from;
    // The refused names are single letters that could turn up anywhere in a message, so each is
    // looked for right behind the fixed words.
    EXPECT_NE(moved.error().display().find(std::string("the target already holds: ") + c.refused), std::string::npos)
        << moved.error().display();
    EXPECT_EQ(tree_listing(dir.path()), listed) << c.from;
  }
}

}  // namespace
}  // namespace vossel::working_copy::test
