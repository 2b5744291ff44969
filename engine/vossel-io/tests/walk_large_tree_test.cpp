// The parallel walk on a tree of 100,000 files: complete counts, stop
// requests and the first-error rule. The tree is built once for the suite.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vossel/io/clone_walk.hpp"
#include "vossel/io/walk.hpp"
#include "vossel/io/walk_measure.hpp"
#include "walk_test_support.hpp"

namespace vossel::io::test {
namespace {

// The shape gives 100 * 10 * 100 = 100,000 files and 100 + 100 * 10 = 1,100 directories. The root
// itself is not part of the directory count.
constexpr int kTop = 100;
constexpr int kSub = 10;
constexpr int kFiles = 100;
// Starting the product from a 64-bit value keeps the whole multiplication in 64 bits.
constexpr std::uint64_t kFileCount = std::uint64_t{kTop} * kSub * kFiles;
constexpr std::uint64_t kDirectoryCount = kTop + kTop * kSub;

// One tree serves all tests of the suite, so a test must leave it as it found it and put its own
// output beside it in the scratch directory.
class LargeTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by a plain static pointer, because the directory must outlive each single fixture
    // object; the suite's teardown deletes it.
    scratch_ = new ScratchDir(fs::temp_directory_path());
    root_ = (scratch_->path() / "tree").native();
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    for (int t = 0; t < kTop; ++t) {
      const std::string top = root_ + "/d" + std::to_string(t);
      ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
      for (int s = 0; s < kSub; ++s) {
        const std::string sub = top + "/s" + std::to_string(s);
        ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
        // Creating the files relative to an open folder spares resolving the full path for each
        // one. O_EXCL makes a name that already exists an error, so the counts above stay exact.
        int dirfd = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirfd, 0);
        for (int f = 0; f < kFiles; ++f) {
          const std::string name = "f" + std::to_string(f);
          int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          ASSERT_GE(fd, 0);
          ::close(fd);
        }
        ::close(dirfd);
      }
    }
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  static ScratchDir* scratch_;
  static std::string root_;
};

ScratchDir* LargeTree::scratch_ = nullptr;
std::string LargeTree::root_;

TEST_F(LargeTree, WalkListsEveryFileAndDirectoryOnce) {
  auto pool = test_pool(8);
  PoolBackedBudget budget(pool);
  WalkTally tally;
  auto result = run_parallel_walk(WalkItem{}, tally_visitor(root_, tally), budget);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(tally.files.load(), kFileCount);
  EXPECT_EQ(tally.directories.load(), kDirectoryCount);
}

TEST_F(LargeTree, MeasureWalkCountsTheWholeTree) {
  MeasureCounters counters;
  const std::atomic<bool> stop{false};
  const WalkFilter all = [](std::string_view, std::string_view, EntryKind) { return 2; };
  auto result = run_measure_walk(WalkItem{}, root_, all, 4096, stop, counters, test_pool(8));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(counters.files.load(), kFileCount);
  EXPECT_EQ(counters.entries.load(), kFileCount + kDirectoryCount);
  // The files are empty, yet each counts as one block of 4096 bytes, as does each directory:
  // 101,100 * 4096 = 414,105,600.
  EXPECT_EQ(counters.bytes.load(), (kFileCount + kDirectoryCount) * 4096);
}

TEST_F(LargeTree, StopRequestEndsTheWalkEarly) {
  MeasureCounters counters;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> offered{0};
  const WalkFilter stopping = [&](std::string_view, std::string_view, EntryKind) {
    // fetch_add returns the value before the addition, so exactly one call, the one for entry
    // number 20,001, sees 20000 and sets the flag, however many threads are filtering.
    if (offered.fetch_add(1) == 20000) stop.store(true);
    return 2;
  };
  auto result = run_measure_walk(WalkItem{}, root_, stopping, 4096, stop, counters, test_pool(8));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, WalkErrorKind::Interrupted);
  EXPECT_EQ(result.error().display(), "the walk was stopped");
  EXPECT_LT(counters.files.load(), kFileCount);
  // No exact number can be expected: directories are among the offered entries, and threads may
  // count a few more files before they notice the flag.
  EXPECT_GE(counters.files.load(), 19000u);
}

TEST_F(LargeTree, FirstRealErrorIsTheResultWhileOtherThreadsStop) {
  auto pool = test_pool(8);
  // The failing directories lie at both levels of the tree, and each round gets a fresh budget,
  // tally and stop flag.
  for (const std::string failing : {"d50/s5", "d99/s9", "d0"}) {
    PoolBackedBudget budget(pool);
    WalkTally tally;
    auto list = tally_visitor(root_, tally);
    std::atomic<bool> stop{false};
    auto result = run_parallel_walk(
        WalkItem{},
        [&](const WalkItem& item, std::vector<WalkItem>& batch) -> WalkResult<void> {
          if (stop.load()) return std::unexpected(WalkError::fixed(WalkErrorKind::Interrupted, "the walk was stopped"));
          if (item.relative_path == failing) {
            // The flag goes up before the real error is returned, so other threads may report
            // their interrupted errors first. The walk must still return the real one.
            stop.store(true);
            return std::unexpected(WalkError::fixed(WalkErrorKind::PermissionDenied, failing + ": denied"));
          }
          return list(item, batch);
        },
        budget);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, WalkErrorKind::PermissionDenied) << failing;
    EXPECT_EQ(result.error().display(), failing + ": denied");
    // The failing directory is never listed, so at least its own files are missing from the tally:
    // 100 for "d50/s5", 1,000 for "d0".
    EXPECT_LT(tally.files.load(), kFileCount);
  }
}

TEST_F(LargeTree, CopyWalkReproducesTheAdmittedPart) {
  // A tenth of the tree keeps the test quick; the rest is filtered out.
  constexpr int kCopiedTop = kTop / 10;
  // For "d7/s3/f1" the first part is "d7", and 7 < 10 admits it. A path without a slash, such as
  // "d42", is taken whole. The path must not be empty, because dropping its first character would
  // then throw.
  auto admitted = [](std::string_view relative) {
    const std::string_view top = relative.substr(0, relative.find('/'));
    return std::stoi(std::string(top.substr(1))) < kCopiedTop;
  };
  const std::string destination = (scratch_->path() / "copy").native();
  ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
  CloneCounters counters;
  CloneContext context;
  context.source_root = root_;
  context.destination_root = destination;
  context.filter = [&](std::string_view, std::string_view relative, EntryKind) { return admitted(relative) ? 2 : 0; };
  context.counters = &counters;
  context.creation_mask = 022;
  // With plain copying asked for, the counter of cloned files has to stay at zero.
  context.method = CloneMethod::Copy;
  auto result = walk_clone_tree(context, WalkItem{}, test_pool(8));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(counters.copied.load(), kFileCount / 10);
  EXPECT_EQ(counters.cloned.load(), 0u);

  // A second walk over the destination checks what is really on disk instead of relying on the
  // copy's own counters. It should find 10,000 files and 10 + 100 = 110 directories.
  auto pool = test_pool(8);
  PoolBackedBudget budget(pool);
  WalkTally tally;
  ASSERT_TRUE(run_parallel_walk(WalkItem{}, tally_visitor(destination, tally), budget).has_value());
  EXPECT_EQ(tally.files.load(), kFileCount / 10);
  EXPECT_EQ(tally.directories.load(), kDirectoryCount / 10);
  // The scratch directory lives on until the suite ends, so the copy is removed here.
  fs::remove_all(destination);
}

}  // namespace
}  // namespace vossel::io::test
