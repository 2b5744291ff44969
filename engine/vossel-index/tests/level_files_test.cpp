/*
 * Checks how a group's bucket count is kept on disk, using real files in temporary folders. A
 * change of level puts the new buckets under .new names, then writes level.pending with the target
 * count; rolling forward renames the buckets, writes level and removes level.pending. The tests
 * build these states by hand, run one coroutine at a time to its end with run_await, and look at
 * both the returned value and the files left behind. Later tests open whole groups, alone or
 * several together, and tell an absent level from a damaged one by the newest error context.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "index_test_support.hpp"
#include "vossel/index/level_files.hpp"
#include "vossel/index/level_header.hpp"

namespace vossel::index {
namespace {

using testing::run_await;
using namespace test;

// Builds a header as four words, low byte first, the last one zero. The final resize either cuts
// or pads: size 15 drops the last byte, size 20 adds four bytes of 0x55, which the decoder must
// ignore.
std::vector<std::uint8_t> header_bytes(std::uint32_t magic, std::uint32_t version, std::uint32_t count,
                                       std::size_t size = 16) {
  std::vector<std::uint8_t> out;
  put_u32(out, magic);
  put_u32(out, version);
  put_u32(out, count);
  put_u32(out, 0);
  out.resize(size, 0x55);
  return out;
}

// The decoder needs at least 16 bytes and takes the count from the third word.
TEST(LevelHeader, DecodeChecksLengthMagicVersionAndCount) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: decodes to `count`
    std::uint32_t count;
  };
  // Each failing row breaks one thing only, so the expected text does not depend on the order of
  // the checks. The wrong magic is the right one with its bytes reversed, and 48 lies between the
  // valid counts 32 and 64.
  const Case cases[] = {
      {header_bytes(kLevelMagic, 1, 32, 15), "level header file is 15 bytes, expected 16", 0},
      {header_bytes(kLevelMagic, 1, 64, 20), "", 64},
      {header_bytes(0x4C564E4F, 1, 32), "level header file has invalid magic 0x4c564e4f, expected 0x4f4e564c", 0},
      {header_bytes(kLevelMagic, 2, 32), "level header file has unsupported version 2, expected 1", 0},
      {header_bytes(kLevelMagic, 1, 48), "level header file has invalid bucket count 48", 0},
      {header_bytes(kLevelMagic, 1, 0xFFFFFFFF), "level header file has invalid bucket count 4294967295", 0},
  };
  for (const auto& c : cases) {
    auto r = LevelHeader::decode(c.bytes);
    if (c.error.empty()) {
      // The streamed r.error() is evaluated only when the assertion fails, so it is not called on
      // a result that holds a value.
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->bucket_count, c.count);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  const auto encoded = LevelHeader{128}.encode();
  EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin(), encoded.end()), header_bytes(kLevelMagic, 1, 128));
  // Compares with literal text, independent of put_u32: the magic 0x4f4e564c stored low byte first
  // gives 4C 56 4E 4F, which reads LVNO.
  EXPECT_EQ(std::string(encoded.begin(), encoded.begin() + 4), "LVNO");
}

TEST(LevelFiles, WriteReadAndDeleteMarkers) {
  testing::TempDir tmp;
  auto dir = tmp.path();
  // A missing file is a success holding an empty optional, not an error. The outer value() unwraps
  // the result, and what is compared is the optional inside.
  EXPECT_EQ(run_await(read_level_header(dir / "level")).value(), std::nullopt);
  ASSERT_TRUE(run_await(write_level_marker(dir, 32)).has_value());
  ASSERT_TRUE(run_await(write_level_pending(dir, 64)).has_value());
  // The two files hold different counts, so a mix-up of their paths would show up here.
  EXPECT_EQ(run_await(read_level_header(dir / "level")).value(), 32u);
  EXPECT_EQ(run_await(read_level_header(dir / "level.pending")).value(), 64u);
  EXPECT_FALSE(fs::exists(dir / "level.tmp"));
  ASSERT_TRUE(run_await(delete_level_pending(dir)).has_value());
  ASSERT_TRUE(run_await(delete_level_pending(dir)).has_value());  // already gone
  EXPECT_FALSE(fs::exists(dir / "level.pending"));
  // The count 32 is valid, so only the version can make this read fail. The exact match below also
  // shows that no context is added to the decoder's message at this level.
  write_bytes(dir / "level", header_bytes(kLevelMagic, 2, 32));
  auto bad = run_await(read_level_header(dir / "level"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(error_chain_text(bad.error()), "level header file has unsupported version 2, expected 1");
}

// A group moves from 1 bucket to 32 with .new files for buckets 0 to 15 only. Buckets 16 to 31
// have none, and the roll forward must still succeed.
TEST(LevelFiles, RollForwardRenamesTheNewFilesAndSwitchesTheLevel) {
  testing::TempDir tmp;
  auto dir = tmp.path();
  ASSERT_TRUE(run_await(write_level_marker(dir, 1)).has_value());
  write_bytes(dir / "index_00", {1});  // the old level's file, replaced by its .new
  for (std::uint32_t b = 0; b < 16; ++b) write_bytes(new_bucket_path(dir, b), {static_cast<std::uint8_t>(b + 100)});
  // Written after the .new files because its presence is what makes run_level_fan_out act; without
  // it the call returns an empty optional and changes no level.
  ASSERT_TRUE(run_await(write_level_pending(dir, 32)).has_value());

  auto rolled = run_await(run_level_fan_out(dir));
  ASSERT_TRUE(rolled.has_value());
  // The result is the count from level.pending, not the 1 still held by the old marker.
  EXPECT_EQ(*rolled, 32u);
  for (std::uint32_t b = 0; b < 16; ++b) {
    // The value b + 100 differs for each bucket and from the old content, so index_00 must change
    // from 1 to 100.
    EXPECT_EQ(read_bytes(dir / bucket_file_name(b)), std::vector<std::uint8_t>{static_cast<std::uint8_t>(b + 100)});
    EXPECT_FALSE(fs::exists(new_bucket_path(dir, b)));
  }
  EXPECT_FALSE(fs::exists(dir / "level.pending"));
  EXPECT_EQ(run_await(read_level_header(dir / "level")).value(), 32u);
  // Nothing pending any more.
  EXPECT_EQ(run_await(run_level_fan_out(dir)).value(), std::nullopt);
}

TEST(LevelFiles, RollForwardStopsAndKeepsPendingWhenARenameFails) {
  testing::TempDir tmp;
  LogCapture logs;
  auto dir = tmp.path();
  write_bytes(new_bucket_path(dir, 0), {7});
  fs::create_directories(dir / "index_01" / "occupied");  // a rename cannot replace a non-empty folder
  write_bytes(new_bucket_path(dir, 1), {8});
  ASSERT_TRUE(run_await(write_level_pending(dir, 32)).has_value());
  auto rolled = run_await(run_level_fan_out(dir));
  ASSERT_FALSE(rolled.has_value());
  // Keeping level.pending and not writing level lets a later call try again. A level of 32 written
  // now would announce a layout whose bucket 1 is not in place.
  EXPECT_TRUE(fs::exists(dir / "level.pending"));
  EXPECT_FALSE(fs::exists(dir / "level"));
  EXPECT_TRUE(logs.contains(base::kLogError, "Recovery rename "));
  // Once the obstacle is gone the next attempt finishes.
  fs::remove_all(dir / "index_01");
  // The first attempt may already have moved index_00.new, so the retry must accept that a .new
  // file is gone.
  EXPECT_EQ(run_await(run_level_fan_out(dir)).value(), 32u);
  EXPECT_EQ(read_bytes(dir / "index_01"), std::vector<std::uint8_t>{8});
}

TEST(LevelFiles, RemoveStaleFilesKeepsWhatTheCommitWroteAndForeignNames) {
  testing::TempDir tmp;
  auto dir = tmp.path();
  const std::vector<std::string> removed = {"index_3a.new", "index_3a.new.tmp", "level.tmp", "level.pending.tmp",
                                            "index_05.tmp"};
  // Near misses that must survive: an upper-case digit, a single digit, a foreign stem, and
  // finished files without a suffix. Of these, index_3b.new alone has a name that would be
  // removed, and its bit in keep saves it.
  const std::vector<std::string> kept = {"index_3b.new", "index_3A.new", "index_3.new", "other.tmp", "index_3a",
                                         "level", "notes.new"};
  for (const auto& n : removed) write_bytes(dir / n, {1});
  for (const auto& n : kept) write_bytes(dir / n, {1});
  BucketSet keep{};
  keep[0x3b] = true;
  ASSERT_TRUE(run_await(remove_stale_group_files(dir, keep)).has_value());
  for (const auto& n : removed) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
}

TEST(LevelFiles, GroupLevelFromMarkerBucketFilesOrNothing) {
  testing::TempDir tmp;
  // The folder g is not created yet, so the first read covers a group that does not exist.
  auto dir = tmp.path() / "g";
  EXPECT_EQ(run_await(read_group_level(dir)).value(), GroupLevel{});
  fs::create_directories(dir);
  write_bytes(dir / "index_zz", {1});  // any two characters count
  EXPECT_EQ(run_await(read_group_level(dir)).value().kind, GroupLevel::Kind::BucketFilesWithoutMarker);
  // The marker wins over the bucket file that is still in the folder.
  ASSERT_TRUE(run_await(write_level_marker(dir, 64)).has_value());
  EXPECT_EQ(run_await(open_group_level(dir)).value(), (GroupLevel{GroupLevel::Kind::Marker, 64}));
  // Three bytes are too short for a header. The open must fail and not fall back to the kind
  // without a marker, although index_zz is still there.
  write_bytes(dir / "level", {1, 2, 3});
  auto bad = run_await(open_group_level(dir));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(newest_context(bad.error()), "Failed to read level marker for group");
}

TEST(LevelFiles, ListGroupFoldersTakesOnlyLowerCaseHexDirectories) {
  testing::TempDir tmp;
  auto index = tmp.path() / "index";
  for (const char* d : {"00", "a3", "ff", "1g", "ABC", "0A"}) fs::create_directories(index / d);
  // The name 0a is well formed, so only its file type keeps it out. It is distinct from the folder
  // 0A only where file names are case-sensitive.
  write_bytes(index / "0a", {1});  // a file, not a folder
  auto present = run_await(list_group_folders(index));
  ASSERT_TRUE(present.has_value());
  // A count of three together with the three bits below fixes the whole set.
  EXPECT_EQ(std::count(present->begin(), present->end(), true), 3);
  EXPECT_TRUE((*present)[0x00] && (*present)[0xa3] && (*present)[0xff]);
  // A missing index folder is an error here, while a missing group folder reads as an empty group.
  EXPECT_FALSE(run_await(list_group_folders(tmp.path() / "missing")).has_value());
}

TEST(LevelFiles, ListGroupFoldersFollowsLinksToFolders) {
  testing::TempDir tmp;
  auto index = tmp.path() / "index";
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directories(index);
  fs::create_directory_symlink(tmp.path() / "elsewhere", index / "12");
  // The target does not exist. Such a link is left out of the set without failing the listing.
  fs::create_symlink(tmp.path() / "nowhere", index / "34");
  auto present = run_await(list_group_folders(index));
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE((*present)[0x12]);
  EXPECT_FALSE((*present)[0x34]);
}

// Several groups opened together give what each gives alone, in order: a
// pending level rolled forward, a marker, bucket files without a marker, an
// empty or missing folder, and a damaged marker failing only its own group.
TEST(LevelFiles, OpenGroupLevelsGivesEachGroupsOwnOutcome) {
  testing::TempDir tmp;
  const auto dir = [&](const char* name) { return tmp.path() / name; };
  fs::create_directories(dir("pending"));
  ASSERT_TRUE(run_await(write_level_marker(dir("pending"), 1)).has_value());
  // One .new file is enough for a pending level of 32; the other buckets have nothing to rename.
  write_bytes(dir("pending") / "index_00.new", {9});
  ASSERT_TRUE(run_await(write_level_pending(dir("pending"), 32)).has_value());
  fs::create_directories(dir("marker"));
  ASSERT_TRUE(run_await(write_level_marker(dir("marker"), 64)).has_value());
  fs::create_directories(dir("files"));
  write_bytes(dir("files") / "index_07", {1});
  fs::create_directories(dir("empty"));
  fs::create_directories(dir("damaged"));
  write_bytes(dir("damaged") / "level", {1, 2, 3});

  const std::vector<const char*> names{"pending", "marker", "files", "empty", "missing", "damaged"};
  std::vector<fs::path> dirs;
  for (const char* name : names) dirs.push_back(dir(name));
  auto levels = run_await(open_group_levels(dirs));
  // Results are matched to dirs by position, so the size must hold before any indexing.
  ASSERT_EQ(levels.size(), 6u);
  ASSERT_TRUE(levels[0].has_value());
  // 32 comes from level.pending; the old marker said 1. Opening therefore changes the folder, as
  // the next two checks show.
  EXPECT_EQ(*levels[0], (GroupLevel{GroupLevel::Kind::Marker, 32}));
  EXPECT_FALSE(fs::exists(dir("pending") / "level.pending"));
  EXPECT_TRUE(fs::exists(dir("pending") / "index_00"));
  EXPECT_EQ(levels[1].value(), (GroupLevel{GroupLevel::Kind::Marker, 64}));
  EXPECT_EQ(levels[2].value().kind, GroupLevel::Kind::BucketFilesWithoutMarker);
  EXPECT_EQ(levels[3].value(), GroupLevel{});
  EXPECT_EQ(levels[4].value(), GroupLevel{});
  ASSERT_FALSE(levels[5].has_value());
  EXPECT_EQ(newest_context(levels[5].error()), "Failed to read level marker for group");
  // Opened again one at a time (the pending level is settled by now).
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(run_await(open_group_level(dirs[i])).value(), *levels[i]) << names[i];
}

// Odd entries where the level files should be: each group fails or reads
// with the same outcome and frame as a read by path gives it, and the groups
// beside it are not disturbed.
TEST(LevelFiles, OpenGroupLevelsTellsOddEntriesApart) {
  testing::TempDir tmp;
  const auto dir = [&](const char* name) { return tmp.path() / name; };
  fs::create_directories(dir("level-is-folder") / "level");
  fs::create_directories(dir("pending-is-folder") / "level.pending");
  // The group path itself is a file. The expected frame is the one for pending recovery, which
  // shows that this step runs before the marker is read.
  write_bytes(dir("group-is-file"), {1});
  fs::create_directories(dir("long-marker"));
  // A header followed by more than a small read takes.
  write_bytes(dir("long-marker") / "level", header_bytes(kLevelMagic, kLevelVersion, 32, 416));
  // An existing marker of zero bytes is damage and must fail, unlike a missing marker, which gives
  // an empty group.
  fs::create_directories(dir("empty-marker"));
  write_bytes(dir("empty-marker") / "level", {});
  fs::create_directories(dir("marker"));
  ASSERT_TRUE(run_await(write_level_marker(dir("marker"), 64)).has_value());

  struct Case {
    const char* name;
    std::optional<GroupLevel> level;
    const char* frame;
  };
  const std::vector<Case> cases{
      {"level-is-folder", std::nullopt, "Failed to read level marker for group"},
      {"pending-is-folder", std::nullopt, "Failed to recover pending level transition for group"},
      {"group-is-file", std::nullopt, "Failed to recover pending level transition for group"},
      {"long-marker", GroupLevel{GroupLevel::Kind::Marker, 32}, nullptr},
      {"empty-marker", std::nullopt, "Failed to read level marker for group"},
      {"marker", GroupLevel{GroupLevel::Kind::Marker, 64}, nullptr},
  };
  std::vector<fs::path> dirs;
  for (const auto& c : cases) dirs.push_back(dir(c.name));
  auto levels = run_await(open_group_levels(dirs));
  ASSERT_EQ(levels.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].level) {
      ASSERT_TRUE(levels[i].has_value()) << cases[i].name << ": " << levels[i].error().display();
      EXPECT_EQ(*levels[i], *cases[i].level) << cases[i].name;
    } else {
      ASSERT_FALSE(levels[i].has_value()) << cases[i].name;
      EXPECT_EQ(newest_context(levels[i].error()), cases[i].frame) << cases[i].name;
    }
  }
}

// A group an opening did not list: a name that is no folder reads as an
// empty group, as a listing would have told, and every folder reads as
// open_group_level reads it.
TEST(LevelFiles, AnUnlistedGroupThatIsNoFolderReadsAsEmpty) {
  testing::TempDir tmp;
  const auto dir = [&](const char* name) { return tmp.path() / name; };
  write_bytes(dir("group-is-file"), {1});
  fs::create_symlink(dir("group-is-file"), dir("link-to-file"));
  fs::create_symlink(dir("nowhere"), dir("dangling-link"));
  fs::create_directories(dir("level-is-folder") / "level");
  fs::create_directories(dir("marker"));
  ASSERT_TRUE(run_await(write_level_marker(dir("marker"), 64)).has_value());
  // Pending level without a single .new file: the switch from 1 to 32 must still complete.
  fs::create_directories(dir("pending"));
  ASSERT_TRUE(run_await(write_level_marker(dir("pending"), 1)).has_value());
  ASSERT_TRUE(run_await(write_level_pending(dir("pending"), 32)).has_value());

  struct Case {
    const char* name;
    std::optional<GroupLevel> level;  // none: fails with `frame`
    const char* frame;
  };
  const std::vector<Case> cases{
      {"group-is-file", GroupLevel{}, nullptr},
      {"link-to-file", GroupLevel{}, nullptr},
      {"dangling-link", GroupLevel{}, nullptr},
      {"missing", GroupLevel{}, nullptr},
      {"level-is-folder", std::nullopt, "Failed to read level marker for group"},
      {"marker", GroupLevel{GroupLevel::Kind::Marker, 64}, nullptr},
      {"pending", GroupLevel{GroupLevel::Kind::Marker, 32}, nullptr},
  };
  for (const auto& c : cases) {
    // The difference from open_group_levels is group-is-file: there it fails in pending recovery,
    // here it gives an empty GroupLevel. A real folder with a damaged level still fails with the
    // usual frame.
    auto level = run_await(open_unlisted_group_level(dir(c.name)));
    if (c.level) {
      ASSERT_TRUE(level.has_value()) << c.name << ": " << level.error().display();
      EXPECT_EQ(*level, *c.level) << c.name;
    } else {
      ASSERT_FALSE(level.has_value()) << c.name;
      EXPECT_EQ(newest_context(level.error()), c.frame) << c.name;
    }
  }
  // Reading created nothing where there was no folder.
  EXPECT_FALSE(fs::exists(dir("missing")));
  // The file standing in the group's place must not be replaced by a folder either.
  EXPECT_TRUE(fs::is_regular_file(dir("group-is-file")));
  EXPECT_FALSE(fs::exists(dir("pending") / "level.pending"));
}

}  // namespace
}  // namespace vossel::index
