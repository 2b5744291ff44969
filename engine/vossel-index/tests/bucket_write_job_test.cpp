/*
 * Checks the job that writes a bucket as a gathered list of memory pieces, and the publish step
 * that moves finished files into place. Small tables of known entries are written, and the result
 * is compared with bytes put together separately by expected_bytes. Replacement pwritev functions
 * force short and refused writes, and a non-empty folder at the target path makes a rename fail. A
 * job with a temporary file either renames it itself or leaves that to publish_bucket_files.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "index_test_support.hpp"
#include "vossel/index/bucket_write_job.hpp"

namespace vossel::index {
namespace {

using testing::run_await;
using namespace test;

// The layout of the other store's buckets: 80-byte entries, 8 per chunk, and
// index chunks of 32 values.
struct Table80 {
  base::MutableOrder order;
  base::MutableItems items;
};

// Marks entry i in both key and value, so a shifted or swapped entry shows up in a byte
// comparison. The marks are cast to one byte and stay distinct for up to 256 entries.
Table80 table80(std::uint32_t n) {
  Table80 t;
  for (std::uint32_t i = 0; i < n; ++i) {
    t.order.push(i);
    base::MutableItem item{};
    item.first_key[0] = static_cast<std::uint8_t>(i);
    item.value[31] = static_cast<std::uint8_t>(i + 1);
    t.items.push(item);
  }
  return t;
}

// Writes the file order out one value at a time: header, index values, raw entries. It does not
// use the gathered pieces under test, so equal bytes mean the joins between chunks are right.
std::vector<std::uint8_t> expected_bytes(const std::array<std::uint8_t, 16>& header, const Table80& t) {
  std::vector<std::uint8_t> out(header.begin(), header.end());
  for (auto v : t.order) put_u32(out, v);
  for (const auto& item : t.items) {
    auto p = reinterpret_cast<const std::uint8_t*>(&item);
    out.insert(out.end(), p, p + sizeof item);
  }
  return out;
}

TEST(BucketWriteJob, GathersHeaderIndexAndEntryChunksWithoutCopying) {
  const auto t = table80(40);
  const std::array<std::uint8_t, 16> header{3, 0, 0, 0, 0, 0, 0, 0, 40};
  const auto pieces = bucket_pieces(0, header, {}, t.order, t.items);
  std::vector<std::size_t> sizes;
  for (const auto& p : pieces) sizes.push_back(p.iov_len);
  // 40 index values fill one chunk of 32 (128 bytes) and 8 places of the next (32 bytes). 40
  // entries make five chunks of 8 * 80 = 640 bytes. With the header that is 3376 bytes.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 128, 32, 640, 640, 640, 640, 640}));
  EXPECT_EQ(pieces[1].iov_base, static_cast<const void*>(&t.order.get(0)));  // straight from the chunk

  testing::TempDir tmp;
  const auto path = tmp.path() / "index_00";
  auto r = run_await(run_bucket_write_job(BucketWriteTarget{path, path.native() + ".tmp"},
                                    io::FileOpenOptions::create_truncate(), header, t.order, t.items, {}, true));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto bytes = read_bytes(path);
  EXPECT_EQ(bytes.size(), 3376u);
  EXPECT_EQ(bytes, expected_bytes(header, t));
  EXPECT_FALSE(fs::exists(path.native() + ".tmp"));
}

// A global, because short_pwritev is a plain function and cannot capture a counter. The test
// resets it before use.
std::atomic<int> g_calls{0};
// Accepts at most 100 bytes of each call.
ssize_t short_pwritev(int fd, const iovec* pieces, int count, off_t offset) {
  ++g_calls;
  std::vector<iovec> cut;
  std::size_t left = 100;
  // Takes pieces until 100 bytes are used and cuts the last one: on the first call, the 16-byte
  // header and 84 bytes of the first index chunk.
  for (int i = 0; i < count && left > 0; ++i) {
    const std::size_t take = std::min(left, pieces[i].iov_len);
    cut.push_back(iovec{pieces[i].iov_base, take});
    left -= take;
  }
  return ::pwritev(fd, cut.data(), static_cast<int>(cut.size()), offset);
}

// A return of 0 is neither progress nor an errno, so a loop that simply tried again would not end.
ssize_t refusing_pwritev(int, const iovec*, int, off_t) { return 0; }

TEST(BucketWriteJob, ContinuesAfterShortWritesAndRefusesZeroWrites) {
  testing::TempDir tmp;
  const auto t = table80(40);
  const std::array<std::uint8_t, 16> header{7};
  // Builds the remaining pieces afresh from the number of bytes to skip, so a write may stop in
  // the middle of a piece and still be continued.
  PieceSource pieces = [&](std::uint64_t skip) {
    return bucket_pieces(skip, std::span<const std::uint8_t>(header), std::span<const std::uint8_t>(), t.order,
                         t.items);
  };
  const auto path = tmp.path() / "in_place";
  g_calls = 0;
  auto r = write_bucket_pieces(BucketWriteTarget{path, std::nullopt}, io::FileOpenOptions::create_truncate(), 3376,
                               pieces, true, &short_pwritev);
  ASSERT_TRUE(r.has_value());
  // 3376 = 33 * 100 + 76, so 34 calls: nothing is sent twice and no extra call follows the last
  // byte.
  EXPECT_EQ(g_calls.load(), 34);
  EXPECT_EQ(read_bytes(path), expected_bytes(header, t));

  const auto target = tmp.path() / "refused";
  write_bytes(target, {9, 9});
  // Truncation applies to the ".tmp" file, not to the target, so the target's two bytes survive
  // the refused write.
  r = write_bucket_pieces(BucketWriteTarget{target, target.native() + ".tmp"}, io::FileOpenOptions::create_truncate(),
                          3376, pieces, false, &refusing_pwritev);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, io::IoErrorKind::WriteZero);
  EXPECT_EQ(r.error().display(), "file refused further writes");
  EXPECT_FALSE(fs::exists(target.native() + ".tmp"));
  EXPECT_EQ(read_bytes(target), (std::vector<std::uint8_t>{9, 9}));
}

TEST(BucketWriteJob, FailedRenameLeavesNoTemporaryAndTheTargetUnchanged) {
  testing::TempDir tmp;
  const auto t = table80(3);
  const auto target = tmp.path() / "index_01";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be replaced by a file
  // The data can be written here; the rename is what fails, and the job must then delete its
  // ".tmp" file.
  auto r = run_await(run_bucket_write_job(BucketWriteTarget{target, target.native() + ".tmp"},
                                    io::FileOpenOptions::create_truncate(), std::array<std::uint8_t, 16>{}, t.order,
                                    t.items, {}, true));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(target.native() + ".tmp"));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

// An unpublished write leaves only its synced ".tmp" file; the publish
// renames the targets in order and stops at the first that cannot go, its
// ".tmp" file and those after it kept.
TEST(BucketWriteJob, UnpublishedWritesWaitForTheirPublishWhichStopsAtAFailedRename) {
  struct Case {
    const char* name;
    int blocked;  // target whose path is a non-empty folder; -1: none
    // Also the index of the first target left behind, since targets are published in order.
    std::size_t renamed;
  };
  for (const Case& c : std::vector<Case>{{"all", -1, 3}, {"first blocked", 0, 0}, {"last blocked", 2, 2}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    std::vector<BucketWriteTarget> targets;
    for (int i = 0; i < 3; ++i) {
      const auto path = tmp.path() / ("index_0" + std::to_string(i));
      write_bytes(path, {9});
      // The false keeps the job from renaming, so the ".tmp" file stays for publish_bucket_files.
      targets.push_back(BucketWriteTarget{path, path.native() + ".tmp", false});
      const auto t = table80(static_cast<std::uint32_t>(i + 1));
      ASSERT_TRUE(run_await(run_bucket_write_job(targets.back(), io::FileOpenOptions::create_truncate(),
                                                 std::array<std::uint8_t, 16>{}, t.order, t.items, {}, true))
                      .has_value());
      EXPECT_EQ(read_bytes(path), std::vector<std::uint8_t>{9});  // not yet in place
      // Each entry takes 4 bytes of index and 80 of data, so the three files are 100, 184 and 268
      // bytes long.
      EXPECT_EQ(fs::file_size(path.native() + ".tmp"), 16u + (i + 1) * 84u);
    }
    if (c.blocked >= 0) {
      // The old file has to go first, as a folder cannot be created over it.
      fs::remove(targets[c.blocked].path);
      fs::create_directories(targets[c.blocked].path / "inside");
    }
    const PublishedBuckets published = publish_bucket_files(targets);
    EXPECT_EQ(published.renamed, c.renamed);
    EXPECT_EQ(published.error.has_value(), c.blocked >= 0);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const bool moved = i < c.renamed;
      EXPECT_EQ(fs::exists(*targets[i].temp_path), !moved) << i;
      if (moved) {
        EXPECT_EQ(fs::file_size(targets[i].path), 16u + (i + 1) * 84u) << i;
      }
      // The blocked target is now a folder, so its old bytes cannot be compared.
      if (!moved && static_cast<int>(i) != c.blocked) {
        EXPECT_EQ(read_bytes(targets[i].path), std::vector<std::uint8_t>{9});
      }
    }
  }
}

// End of file gets a prefix that names the read, while an OS error passes through with its errno
// still testable.
TEST(BucketReadError, EndOfFileBecomesReadBucketData) {
  const auto eof = io::IoError::fixed(io::IoErrorKind::UnexpectedEof, "file ended before the requested read length");
  EXPECT_EQ(bucket_read_error(eof).display(), "read bucket data: file ended before the requested read length");
  const auto other = io::IoError::from_errno(EACCES);
  EXPECT_TRUE(bucket_read_error(other).is_os(EACCES));
}

}  // namespace
}  // namespace vossel::index
