/*
 * Checks the walk that adds up blocks, files and entries, and the search that collects the
 * directories a predicate accepts. The measuring tests hand in a filter, a stop flag and counters,
 * and read the counters once the walk has returned. Totals are worked out by hand from a small
 * tree. Some calls pass a pool and others a null one, and the walk has to work with either.
 */
#include "vossel/io/walk_measure.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "walk_test_support.hpp"

namespace vossel::io::test {
namespace {

TEST(MeasureWalk, FileBlocksRoundUpToWholeBlocks) {
  // The last row tests the top of the range: (2^63 - 1) / 2^20 is 2^43 - 1, and one more block
  // makes 2^43 * 2^20 = 2^63. That fits an unsigned 64-bit number but not a signed one.
  constexpr auto kMaxSize = std::numeric_limits<std::int64_t>::max();
  // Sizes round up, so 4097 bytes take two blocks, 8192. Even an empty file counts as one block,
  // and a negative size is treated like an empty file.
  struct Case {
    std::int64_t size;
    std::uint64_t block;
    std::uint64_t bytes;
  } cases[] = {
      {0, 4096, 4096},  {1, 4096, 4096}, {4096, 4096, 4096}, {4097, 4096, 8192}, {-7, 4096, 4096},
      {10, 1, 10},      {5, 0, 5},  // a block size of 0 counts as 1
      {kMaxSize, 1u << 20, (static_cast<std::uint64_t>(kMaxSize) / (1u << 20) + 1) * (1u << 20)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(measured_file_bytes(c.size, c.block), c.bytes) << c.size << " / " << c.block;
  }
}

// The sizes sit at the edges of the block rule: zero bytes, and one byte more than 4096. A fifo at
// each level shows that such entries are ignored below the root as well.
struct SmallTree {
  TempDir dir;
  SmallTree() {
    write_file(dir / "empty", "");
    write_file(dir / "big", std::string(4097, 'b'));
    fs::create_symlink("big", dir / "link");
    fs::create_directory(dir / "sub");
    write_file(dir / "sub" / "small", std::string(10, 's'));
    ::mkfifo((dir / "fifo").c_str(), 0600);
    ::mkfifo((dir / "sub" / "fifo").c_str(), 0600);
  }
};

TEST(MeasureWalk, CountsBlocksFilesAndEntries) {
  SmallTree tree;
  MeasureCounters counters;
  const std::atomic<bool> stop{false};
  const WalkFilter all = [](std::string_view, std::string_view, EntryKind) { return 2; };
  auto result = run_measure_walk(WalkItem{}, tree.dir.path().native(), all, 4096, stop, counters, test_pool(8));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // empty 4096 + big 8192 + link 4096 + sub 4096 + small 4096; fifos count nothing.
  EXPECT_EQ(counters.bytes.load(), 24576u);
  // Only "empty", "big" and "small" are files. The link and the folder raise just the entry count,
  // to 5.
  EXPECT_EQ(counters.files.load(), 3u);
  EXPECT_EQ(counters.entries.load(), 5u);
}

TEST(MeasureWalk, FilterKeepsEntriesOut) {
  SmallTree tree;
  MeasureCounters counters;
  const std::atomic<bool> stop{false};
  // The filter refuses only "sub" itself, but "small" disappears with it because the folder is not
  // entered: 24576 - 4096 - 4096 = 16384.
  const WalkFilter no_sub = [](std::string_view, std::string_view rel, EntryKind) { return rel == "sub" ? 0 : 1; };
  ASSERT_TRUE(run_measure_walk(WalkItem{}, tree.dir.path().native(), no_sub, 4096, stop, counters, nullptr));
  EXPECT_EQ(counters.bytes.load(), 16384u);
  EXPECT_EQ(counters.files.load(), 2u);
}

TEST(MeasureWalk, StopFlagEndsTheWalkAsStopped) {
  SmallTree tree;
  MeasureCounters counters;
  // Set before the walk starts, so not even one entry may be counted.
  const std::atomic<bool> stop{true};
  const WalkFilter all = [](std::string_view, std::string_view, EntryKind) { return 2; };
  auto result = run_measure_walk(WalkItem{}, tree.dir.path().native(), all, 4096, stop, counters, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, WalkErrorKind::Interrupted);
  EXPECT_EQ(result.error().display(), "the walk was stopped");
  EXPECT_EQ(counters.entries.load(), 0u);
}

TEST(MeasureWalk, MissingRootIsAnErrorWithItsPath) {
  TempDir dir;
  MeasureCounters counters;
  const std::atomic<bool> stop{false};
  const WalkFilter all = [](std::string_view, std::string_view, EntryKind) { return 2; };
  const std::string root = (dir / "nothing").native();
  auto result = run_measure_walk(WalkItem{}, root, all, 4096, stop, counters, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, WalkErrorKind::NotFound);
  EXPECT_TRUE(result.error().display().starts_with(root + ": ")) << result.error().display();
}

TEST(NestedDirectorySearch, ReportsMatchesWithoutDescendingIntoThem) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b" / ".vossel");
  fs::create_directories(dir / "a" / "b" / "x" / ".kvt");  // inside a match: never reached
  fs::create_directories(dir / "c" / ".kvt");
  fs::create_directories(dir / "d" / "e" / "f");
  write_file(dir / "d" / "file", "x");
  const std::atomic<bool> stop{false};
  std::atomic<int> asked_about_files{0};
  auto predicate = [&](std::string_view source_path, std::string_view relative) {
    // The predicate may run on several pool threads at once, hence the atomic. It would count
    // "d/file" if the search offered files as well as directories.
    if (fs::is_regular_file(std::string(source_path))) asked_about_files.fetch_add(1);
    // There are two ways to match: by the directory's own name, as for "c/.kvt", or by what it
    // contains, as for "a/b", where the parent is reported and not the ".vossel" inside.
    return fs::path(std::string(relative)).filename() == ".kvt" ||
           fs::is_directory(std::string(source_path) + "/.vossel");
  };
  auto found = run_nested_directory_search(WalkItem{}, dir.path().native(), predicate, stop, test_pool(8));
  ASSERT_TRUE(found.has_value()) << found.error().display();
  // With several threads the matches arrive in no fixed order.
  std::sort(found->begin(), found->end());
  EXPECT_EQ(*found, (std::vector<std::string>{(dir / "a" / "b").native(), (dir / "c" / ".kvt").native()}));
  EXPECT_EQ(asked_about_files.load(), 0);
}

}  // namespace
}  // namespace vossel::io::test
