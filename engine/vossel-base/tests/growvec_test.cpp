/*
 * Checks a growable array that stores its elements in fixed-size chunks, mostly by running the
 * same operations on a std::vector and comparing. The shape is checked along with the contents:
 * chunk count, tail (elements in the last chunk) and the process-wide count of bytes held, which
 * has to return to its starting value. Later tests turn the chunks into iovec segments, first as
 * plain lists and then for reading a file straight into a pair of arrays, where the caller repeats
 * the call with the bytes done so far.
 */
#include "vossel/base/growvec.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vossel/base/allocator.hpp"
#include "vossel/base/bucket_table.hpp"
#include "vossel/base/growvec_io.hpp"
#include "vossel/base/record_map.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::base {
namespace {

// The counter is shared by the whole process, so tests take it first and compare differences, not
// absolute values.
std::uint64_t used_bytes() { return growvec_used_bytes().load(std::memory_order_relaxed); }

// Elements of every instance carry a number in their first four bytes and a
// pattern derived from it in the rest, so a misplaced byte shows.
template <class T>
T make(std::uint32_t n) {
  T value;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&value);
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(n * 31 + i);
  // Copies at most sizeof(T) bytes, so an element smaller than four bytes is not overrun. For n =
  // 1 and a larger element, byte 4 keeps the pattern value 31 + 4 = 35.
  std::memcpy(bytes, &n, sizeof n < sizeof(T) ? sizeof n : sizeof(T));
  return value;
}

// Compares raw bytes, so the element types need no equality operator and a wrong byte anywhere in
// the element counts.
template <class T>
bool same(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Walks the array twice, by index and by iterator, since the two may cross chunk borders
// differently. A failed ASSERT leaves only this helper; the calling test goes on.
template <class V>
void expect_matches(const V& vec, const std::vector<typename V::value_type>& model) {
  ASSERT_EQ(vec.length(), model.size());
  for (std::size_t i = 0; i < model.size(); ++i) ASSERT_TRUE(same(vec.get(i), model[i])) << "element " << i;
  std::size_t i = 0;
  // The index has already advanced when the message is built, hence i - 1.
  for (const auto& e : vec) ASSERT_TRUE(same(e, model[i++])) << "iterated element " << i - 1;
  EXPECT_EQ(i, model.size());
  // The chunk invariants: full chunks but the last, whose tail is 1..N.
  const std::size_t n = V::kChunkElements;
  // Rounds up: with N = 4, 9 elements give (9 + 3) / 4 = 3 chunks and a tail of 8 % 4 + 1 = 1,
  // while 8 elements give 2 chunks and a tail of 4, not 0.
  EXPECT_EQ(vec.chunk_count(), (model.size() + n - 1) / n);
  if (model.empty())
    EXPECT_EQ(vec.tail(), 0u);
  else
    EXPECT_EQ(vec.tail(), (model.size() - 1) % n + 1);
}

template <class V>
class GrowVecInstances : public ::testing::Test {};

using Instances = ::testing::Types<MutableOrder, MutableItems, RecordEntries, ImmutableOrder, ImmutableItems,
                                   BucketRecords88, GrowVec<std::uint32_t, 3>>;
// The last instance has 3 elements to a chunk, so index arithmetic that works only for powers of
// two fails there.
TYPED_TEST_SUITE(GrowVecInstances, Instances);

TYPED_TEST(GrowVecInstances, RandomOperationsMatchAPlainVector) {
  using V = TypeParam;
  using T = typename V::value_type;
  // Taken outside the inner block, so the last check runs after the array is destroyed and sees
  // any chunk it failed to return.
  const std::uint64_t before = used_bytes();
  {
    // A fixed seed repeats the same operations on each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    V vec;
    std::vector<T> model;
    std::uint32_t next = 0;
    for (int step = 0; step < 3000; ++step) {
      const unsigned op = rng() % 10;
      // Out of ten draws four push, three insert, two remove and one swaps out, so the array grows
      // by about 0.4 elements a step, to roughly 1200. An empty model always pushes, which keeps
      // the modulo by size below from dividing by zero.
      if (op < 4 || model.empty()) {
        const T value = make<T>(next++);
        vec.push(value);
        model.push_back(value);
      } else if (op < 7) {
        // The + 1 lets the position equal the length, where insert acts as a push.
        const std::size_t at = rng() % (model.size() + 1);
        const T value = make<T>(next++);
        vec.insert(at, value);
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), value);
      } else if (op < 9) {
        const std::size_t at = rng() % model.size();
        vec.remove(at);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        const std::size_t at = rng() % model.size();
        vec.pop_last_into(at);
        model[at] = model.back();
        model.pop_back();
      }
      // A full comparison costs time in proportion to the length, so it runs only every 97 steps
      // and once more at the end.
      if (step % 97 == 0) expect_matches(vec, model);
    }
    expect_matches(vec, model);
    EXPECT_EQ(vec.byte_size(), model.size() * sizeof(T));
    const std::vector<T> flat = vec.to_flat_array();
    ASSERT_EQ(flat.size(), model.size());
    EXPECT_EQ(std::memcmp(flat.data(), model.data(), flat.size() * sizeof(T)), 0);
    // Memory is counted in whole chunks, however few elements the last one holds.
    EXPECT_EQ(used_bytes() - before, vec.chunk_count() * V::kChunkBytes);
    for (std::size_t c = 0; c < vec.chunk_count(); ++c) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&vec.chunk_slot(c, 0)) % V::kAlignment, 0u);
    }
  }
  EXPECT_EQ(used_bytes(), before);
}

TYPED_TEST(GrowVecInstances, InsertingIntoAValueOfItsOwnStaysCorrect) {
  using V = TypeParam;
  using T = typename V::value_type;
  V vec;
  for (std::uint32_t i = 0; i < V::kChunkElements * 2; ++i) vec.push(make<T>(i));
  // A copy, not a reference: after the insert, the slot it came from holds the element before it.
  const T expected = vec.get(V::kChunkElements);
  // The shift overwrites the argument's own slot, so insert has to save the value before moving
  // anything. The array is also full here, so a new chunk is opened in the same call.
  vec.insert(0, vec.get(V::kChunkElements));  // the argument lives in the array
  EXPECT_TRUE(same(vec.get(0), expected));
}

using Small = GrowVec<std::uint32_t, 4>;

std::vector<std::uint32_t> contents(const Small& v) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t e : v) out.push_back(e);
  return out;
}

TEST(GrowVec, PushingAFullChunkThenOneMoreOpensASecondChunk) {
  Small v;
  for (std::uint32_t i = 0; i < 4; ++i) v.push(i);
  EXPECT_EQ(v.chunk_count(), 1u);
  EXPECT_EQ(v.tail(), 4u);
  v.push(4);
  EXPECT_EQ(v.chunk_count(), 2u);
  EXPECT_EQ(v.tail(), 1u);
  EXPECT_EQ(v.length(), 5u);
  // A chunk opened by a push is zeroed past its tail.
  EXPECT_EQ(v.chunk_slot(1, 1), 0u);
  EXPECT_EQ(v.chunk_slot(1, 3), 0u);
}

TEST(GrowVec, WithLengthShapes) {
  const std::uint64_t before = used_bytes();
  struct Case {
    std::uint64_t n;
    std::size_t chunks;
    std::size_t tail;
  };
  // 4 and 8 are the cases to watch: an exact multiple ends in a full chunk with tail 4, not in an
  // extra empty one.
  for (const Case& c : {Case{0, 0, 0}, Case{3, 1, 3}, Case{4, 1, 4}, Case{8, 2, 4}, Case{9, 3, 1}}) {
    Small v = Small::with_length(c.n);
    EXPECT_EQ(v.length(), c.n);
    EXPECT_EQ(v.chunk_count(), c.chunks) << c.n;
    EXPECT_EQ(v.tail(), c.tail) << c.n;
    EXPECT_EQ(used_bytes() - before, c.chunks * Small::kChunkBytes);
    // Skips full last chunks, for whose contents this test claims nothing, and n = 0, where chunks
    // - 1 would wrap around.
    if (c.n % 4 != 0) {
      // A partial last chunk is zeroed.
      for (std::size_t s = 0; s < 4; ++s) EXPECT_EQ(v.chunk_slot(c.chunks - 1, s), 0u);
    }
  }
  EXPECT_EQ(used_bytes(), before);
}

TEST(GrowVec, InsertAtFrontOfAFullChunkCarriesTheLastElementIntoANewChunk) {
  Small v;
  for (std::uint32_t i = 10; i < 14; ++i) v.push(i);
  v.insert(0, 99);
  EXPECT_EQ(v.chunk_count(), 2u);
  EXPECT_EQ(v.chunk_slot(1, 0), 13u);
  EXPECT_EQ(contents(v), (std::vector<std::uint32_t>{99, 10, 11, 12, 13}));
}

TEST(GrowVec, InsertAtEachPosition) {
  // Nine elements lie in chunks of 4, 4 and 1, so the positions cover both chunk borders (4 and 8)
  // and the append position 9.
  for (std::uint32_t at = 0; at <= 9; ++at) {
    Small v;
    std::vector<std::uint32_t> model;
    for (std::uint32_t i = 0; i < 9; ++i) {
      v.push(i);
      model.push_back(i);
    }
    v.insert(at, 100);
    model.insert(model.begin() + at, 100);
    EXPECT_EQ(contents(v), model) << "at " << at;
  }
}

TEST(GrowVec, RemovingTheOnlyElementOfTheLastChunkReleasesIt) {
  const std::uint64_t before = used_bytes();
  Small v;
  for (std::uint32_t i = 0; i < 5; ++i) v.push(i);
  // Element 4 is alone in the second chunk, so the chunk goes with it and the tail returns to a
  // full 4.
  v.remove(4);
  EXPECT_EQ(v.chunk_count(), 1u);
  EXPECT_EQ(v.tail(), 4u);
  EXPECT_EQ(used_bytes() - before, Small::kChunkBytes);

  Small single;
  single.push(7);
  single.remove(0);
  EXPECT_EQ(single.chunk_count(), 0u);
  EXPECT_EQ(single.tail(), 0u);
  EXPECT_TRUE(single.empty());
}

TEST(GrowVec, RemoveClosesTheGapAcrossChunks) {
  Small v;
  for (std::uint32_t i = 0; i < 10; ++i) v.push(i);
  v.remove(1);
  EXPECT_EQ(contents(v), (std::vector<std::uint32_t>{0, 2, 3, 4, 5, 6, 7, 8, 9}));
  // After the first removal index 3 holds the value 4. Eight elements remain, so the third chunk
  // is gone and the second is full.
  v.remove(3);
  EXPECT_EQ(contents(v), (std::vector<std::uint32_t>{0, 2, 3, 5, 6, 7, 8, 9}));
  EXPECT_EQ(v.chunk_count(), 2u);
  EXPECT_EQ(v.tail(), 4u);
}

TEST(GrowVec, PopLastIntoMovesTheLastElement) {
  Small v;
  for (std::uint32_t i = 0; i < 6; ++i) v.push(i);
  // The last value, 5, takes the place of element 1; nothing else shifts, so the order is not
  // kept.
  v.pop_last_into(1);
  EXPECT_EQ(contents(v), (std::vector<std::uint32_t>{0, 5, 2, 3, 4}));
  v.pop_last_into(4);  // the last element itself
  EXPECT_EQ(contents(v), (std::vector<std::uint32_t>{0, 5, 2, 3}));
  EXPECT_EQ(v.chunk_count(), 1u);
}

TEST(GrowVec, SegmentsSkipWholeChunksAndCutTheFirstOneReached) {
  Small v;
  for (std::uint32_t i = 0; i < 10; ++i) v.push(i);  // chunks of 16, 16 and 8 bytes
  // The first argument counts bytes to skip, the second caps the number of segments. Skipping 16
  // drops the first chunk whole.
  auto segs = growvec_segments(Small::kChunkBytes, kMaxIoSegments, v);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].iov_base, &v.chunk_slot(1, 0));
  EXPECT_EQ(segs[0].iov_len, 16u);
  EXPECT_EQ(segs[1].iov_len, 8u);

  // Byte 6 lies inside element 1: the cut goes by bytes, not elements, as a read may stop
  // anywhere. 16 - 6 leaves 10 bytes of the first chunk.
  segs = growvec_segments(6, kMaxIoSegments, v);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].iov_base, reinterpret_cast<const std::uint8_t*>(&v.chunk_slot(0, 0)) + 6);
  EXPECT_EQ(segs[0].iov_len, 10u);

  // Ten elements of 4 bytes make 40, so nothing is left; below, the cap of 2 cuts off the third
  // chunk.
  EXPECT_TRUE(growvec_segments(40, kMaxIoSegments, v).empty());
  EXPECT_EQ(growvec_segments(0, 2, v).size(), 2u);

  // A pair of arrays is one stream: all of the first, then the second.
  Small w;
  w.push(77);
  // The first array has 40 bytes, so skipping 36 leaves its last element, then the 4 bytes of the
  // second array.
  segs = growvec_segments(36, kMaxIoSegments, v, w);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].iov_len, 4u);
  EXPECT_EQ(segs[1].iov_base, &w.chunk_slot(0, 0));
  EXPECT_EQ(segs[1].iov_len, 4u);
}

TEST(GrowVec, SegmentsStopAt1024) {
  // 4400 elements fill 1100 chunks: the cap applies at offset 0, while skipping 1000 chunks of 16
  // bytes leaves 100.
  Small v = Small::with_length(4 * 1100);
  EXPECT_EQ(growvec_segments(0, kMaxIoSegments, v).size(), 1024u);
  EXPECT_EQ(growvec_segments(16 * 1000, kMaxIoSegments, v).size(), 100u);
}

TEST(GrowVec, FillFromBytesCopiesAndConsumes) {
  std::vector<std::uint8_t> source(88 * 40 + 5);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7);
  std::span<const std::uint8_t> rest(source);
  // Advances the span past the 40 * 88 = 3520 bytes it takes, leaving the 5 extra for the next
  // reader.
  auto records = BucketRecords88::fill_from_bytes(rest, 40);
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(rest.size(), 5u);
  EXPECT_EQ(records->length(), 40u);
  EXPECT_EQ(records->chunk_count(), 2u);
  // Record 33 lies in the second chunk, so this covers a copy that continues past a chunk border.
  EXPECT_EQ(std::memcmp(records->get(33).bytes.data(), source.data() + 33 * 88, 88), 0);
  // The partial chunk is zeroed past its tail.
  EXPECT_EQ(records->chunk_slot(1, 8), BucketRecord88{});
}

TEST(GrowVec, FillFromShortBytesFailsAndKeepsNothing) {
  const std::uint64_t before = used_bytes();
  std::vector<std::uint8_t> source(88 * 40 - 1);
  struct Case {
    std::uint64_t n;
  };
  // The source is one byte short of 40 records. For the two largest counts, n * 88 overflows 64
  // bits, so a wrapped product must not pass as a small size.
  for (const Case c : {Case{40}, Case{1000}, Case{~0ull / 2}, Case{~0ull}}) {
    std::span<const std::uint8_t> rest(source);
    auto records = BucketRecords88::fill_from_bytes(rest, c.n);
    ASSERT_FALSE(records.has_value());
    EXPECT_EQ(records.error(), GrowVecError::FillWholeBuffer);
    EXPECT_EQ(growvec_error_message(records.error()), "failed to fill whole buffer");
    // A failed fill still uses up the whole span, which is why each case starts with a new one.
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(used_bytes(), before);
  }
}

TEST(GrowVec, MovedFromArrayIsEmptyAndReleaseReturnsEveryByte) {
  const std::uint64_t before = used_bytes();
  Small a;
  for (std::uint32_t i = 0; i < 9; ++i) a.push(i);
  Small b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(b.length(), 9u);
  Small c;
  c.push(1);
  // The target holds a chunk of its own, which the assignment has to give back: the count below
  // expects the 3 chunks of the 9 elements, not 4.
  c = std::move(b);
  EXPECT_EQ(c.length(), 9u);
  EXPECT_EQ(used_bytes() - before, 3 * Small::kChunkBytes);
  c.release();
  EXPECT_EQ(c.length(), 0u);
  EXPECT_EQ(used_bytes(), before);
}

using GrowVecDeathTest = ::testing::Test;

TEST(GrowVecDeathTest, MisuseEndsTheProcessWithAMessage) {
  // This style runs the binary anew for each death check instead of only forking, which matters
  // once the process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Small v;
  for (std::uint32_t i = 0; i < 3; ++i) v.push(i);
  // Position 3 would still be valid as an append, so 5 is used here, while get and remove already
  // refuse 3.
  EXPECT_DEATH(v.insert(5, 1), "insertion index \\(is 5\\) should be <= len \\(is 3\\)");
  EXPECT_DEATH((void)v.get(3), "index out of bounds: the len is 3 but the index is 3");
  EXPECT_DEATH(v.remove(3), "removal index \\(is 3\\) should be < len \\(is 3\\)");
}

// --- Vectored reads -------------------------------------------------------------

using testing::TempDir;

// Closes the descriptor at scope end. A failed open leaves a negative number, which is kept for
// the caller to check and never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// i * 131 alone repeats every 256 bytes; mixing in i >> 8 tells neighbouring blocks of 256 apart,
// so data shifted by a whole block still shows.
std::vector<std::uint8_t> pattern_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 8));
  return out;
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

using testing::run_await;

TEST(GrowVecRead, APairOfArraysIsFilledFromOneOffsetWithResubmission) {
  TempDir dir;
  const std::size_t count = 40000;  // more than 1024 chunks in the order array
  const std::size_t prefix = 13;
  const std::vector<std::uint8_t> bytes = pattern_bytes(prefix + count * (4 + 80));
  write_bytes(dir.path() / "bucket", bytes);
  Fd fd(::open((dir.path() / "bucket").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);

  // The length is set before reading, because the read only fills chunks that exist and does not
  // grow the arrays.
  MutableOrder order = MutableOrder::with_length(count);
  MutableItems items = MutableItems::with_length(count);
  const std::uint64_t total = order.byte_size() + items.byte_size();
  std::uint64_t done = 0;
  int reads = 0;
  while (done < total) {
    // The prefix stays fixed, while done moves the position in the file and in the arrays
    // together.
    auto n = read_growvecs_at(fd.get(), prefix, done, order, items);
    ASSERT_TRUE(n.has_value()) << n.error();
    // Without this, a read that returns 0 would keep the loop running forever.
    ASSERT_GT(*n, 0u);
    done += *n;
    ++reads;
  }
  EXPECT_GT(reads, 1);  // one call covers at most 1024 chunks
  std::vector<std::uint8_t> got;
  // The largest possible cap yields the segments of both arrays in one list, so the result can be
  // compared as one stream.
  for (const iovec& s : growvec_segments(0, ~std::size_t{0}, order, items)) {
    const auto* p = static_cast<const std::uint8_t*>(s.iov_base);
    got.insert(got.end(), p, p + s.iov_len);
  }
  EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + prefix, bytes.end()));

  // Everything filled: nothing left to read.
  auto none = read_growvecs_at(fd.get(), prefix, total, order, items);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
}

TEST(GrowVecRead, ShortFileAndBadDescriptorAreReported) {
  TempDir dir;
  write_bytes(dir.path() / "short", pattern_bytes(100));
  Fd fd(::open((dir.path() / "short").c_str(), O_RDONLY | O_CLOEXEC));
  MutableOrder order = MutableOrder::with_length(10);
  MutableItems items = MutableItems::with_length(10);
  // The arrays ask for 10 * (4 + 80) = 840 bytes and the file has 100, which fill the 40 bytes of
  // the order array and 60 of the items.
  auto n = read_growvecs_at(fd.get(), 0, 0, order, items);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 100u);  // the caller sees the short count and decides
  // End of file is a success with 0 bytes, not an error, so a caller's loop has to test for it.
  auto at_end = read_growvecs_at(fd.get(), 0, 100, order, items);
  ASSERT_TRUE(at_end.has_value());
  EXPECT_EQ(*at_end, 0u);
  auto bad = read_growvecs_at(-1, 0, 0, order, items);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), EBADF);
}

TEST(GrowVecRead, TheJobRunsOnTheSyscallPool) {
  TempDir dir;
  const std::vector<std::uint8_t> bytes = pattern_bytes(4 * 300 + 96 * 300);
  write_bytes(dir.path() / "bucket", bytes);
  Fd fd(::open((dir.path() / "bucket").c_str(), O_RDONLY | O_CLOEXEC));
  ImmutableOrder order = ImmutableOrder::with_length(300);
  ImmutableItems items = ImmutableItems::with_length(300);
  // The arrays and the descriptor live in this frame, so the job has to be finished before the
  // test returns.
  auto n = run_await(async_read_growvecs_at(*io_pool(), fd.get(), 0, 0, order, items));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, bytes.size());
  // The last item starts at 1200 + 96 * 299 = 29904 and ends at the file's last byte, 30000.
  EXPECT_EQ(std::memcmp(&items.get(299), bytes.data() + 4 * 300 + 96 * 299, 96), 0);
}

}  // namespace
}  // namespace vossel::base
