/*
 * Checks a byte buffer for names: how it grows, when it takes and frees storage, and what remains
 * after it is emptied. Buffers given a heap draw from one that counts calls or overwrites freed
 * blocks, so leaks, double frees and late reads show. Buffers without a heap use the engine's
 * allocator, whose counters are checked in a child process started with its own environment.
 */
#include "vossel/base/node_name_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_process_support.hpp"

namespace vossel::base {
namespace {

// Counts what passes through it; serves from the platform allocator.
class CountingHeap : public Allocator {
 public:
  // Only allocate and free are counted. Zeroed allocations and reallocations pass through unseen,
  // so comparing the two counters is meaningful only for storage obtained through allocate.
  int allocations = 0;
  int frees = 0;
  void* allocate(std::size_t alignment, std::size_t size) noexcept override {
    ++allocations;
    return platform_backend().allocate(alignment, size);
  }
  void free(void* address, std::size_t alignment, std::size_t size) noexcept override {
    ++frees;
    platform_backend().free(address, alignment, size);
  }
  void* allocate_zeroed(std::size_t alignment, std::size_t size) noexcept override {
    return platform_backend().allocate_zeroed(alignment, size);
  }
  void* reallocate(void* address, std::size_t alignment, std::size_t old_size, std::size_t new_size) noexcept override {
    return platform_backend().reallocate(address, alignment, old_size, new_size);
  }
  std::size_t usable_size(const void* address) noexcept override { return platform_backend().usable_size(address); }
};

// Overwrites every block it frees, so bytes read after their free show.
class ScribblingHeap final : public CountingHeap {
 public:
  void free(void* address, std::size_t alignment, std::size_t size) noexcept override {
    // Has to happen before the block is handed back, as it may not be touched afterwards. A null
    // address has nothing to overwrite.
    if (address != nullptr) std::memset(address, 0xdd, size);
    CountingHeap::free(address, alignment, size);
  }
};

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t value = 'a') { return std::vector<std::uint8_t>(n, value); }

// Doubling 8 gives 16. One more byte needs 9, so 16 wins; 100 more need 108, so 108 wins.
TEST(NodeNameBuffer, AFullBufferGrowsToTheLargerOfNeededAndDouble) {
  struct Case {
    std::size_t append;
    std::uint64_t capacity;
  } cases[] = {{1, 16}, {100, 108}};
  for (const auto& c : cases) {
    NodeNameBuffer buffer(8);
    buffer.extend(bytes_of(8));
    buffer.extend(bytes_of(c.append, 'b'));
    EXPECT_EQ(buffer.capacity(), c.capacity);
    EXPECT_EQ(buffer.size(), 8 + c.append);
    // Bytes 7 and 8 lie on either side of the join: the old content was moved and the new bytes
    // follow directly.
    EXPECT_EQ(buffer.bytes()[7], 'a');
    EXPECT_EQ(buffer.bytes()[8], 'b');
  }
}

TEST(NodeNameBuffer, CapacityZeroAllocatesNothingUntilTheFirstAppend) {
  CountingHeap heap;
  {
    NodeNameBuffer buffer(0, &heap);
    // An empty append must not count as the first one.
    buffer.extend({});
    EXPECT_EQ(heap.allocations, 0);
    EXPECT_EQ(buffer.capacity(), 0u);
    buffer.extend(bytes_of(3));
    EXPECT_EQ(heap.allocations, 1);
    // Twice zero is zero, so the needed size of 3 decides.
    EXPECT_EQ(buffer.capacity(), 3u);
  }
  // Read after the block ends, so the one free comes from the destructor.
  EXPECT_EQ(heap.frees, 1);
}

TEST(NodeNameBuffer, ReleasingTwiceFreesOnce) {
  CountingHeap heap;
  NodeNameBuffer buffer(4, &heap);
  buffer.release();
  // The first call has to forget the block, otherwise the second would free it again.
  buffer.release();
  EXPECT_EQ(heap.frees, 1);
  EXPECT_EQ(buffer.capacity(), 0u);
}

// Emptying the storage empties the buffer: nothing stays held, no length
// outlives the bytes, and later appends start afresh.
TEST(NodeNameBuffer, ReleaseAndGrowToZeroLeaveAnEmptyReusableBuffer) {
  const struct {
    const char* name;
    // Lambdas without captures convert to plain function pointers, so the table can hold both ways
    // of emptying.
    void (*empty)(NodeNameBuffer&);
  } cases[] = {
      {"release", [](NodeNameBuffer& b) { b.release(); }},
      {"grow to 0", [](NodeNameBuffer& b) { b.grow(0); }},
  };
  for (const auto& c : cases) {
    CountingHeap heap;
    {
      NodeNameBuffer buffer(4, &heap);
      buffer.extend(bytes_of(3));
      c.empty(buffer);
      ASSERT_EQ(buffer.size(), 0u) << c.name;
      ASSERT_EQ(buffer.capacity(), 0u) << c.name;
      // Equal counts at this point mean the block went back at once, not only when the buffer is
      // destroyed.
      EXPECT_EQ(heap.frees, heap.allocations) << c.name;
      buffer.extend(bytes_of(2, 'b'));
      EXPECT_EQ(buffer.size(), 2u) << c.name;
      EXPECT_EQ(buffer.bytes()[0], 'b') << c.name;
    }
    EXPECT_EQ(heap.frees, heap.allocations) << c.name;
  }
}

// The appended bytes may be the buffer's own, which growing frees.
TEST(NodeNameBuffer, AppendingItsOwnBytesCopiesThemBeforeTheOldStorageIsFreed) {
  const struct {
    std::uint64_t capacity;
    std::uint64_t grown;
  } cases[] = {{4, 8}, {16, 16}};
  // With capacity 4 the second append needs 8 bytes and moves to a new block; reading the source
  // after the old one is freed would give 0xdd bytes. With capacity 16 it fits, and source and
  // target share one block.
  for (const auto& c : cases) {
    ScribblingHeap heap;
    NodeNameBuffer buffer(c.capacity, &heap);
    const std::string name = "abcd";
    buffer.extend({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
    buffer.extend(buffer.bytes());
    EXPECT_EQ(buffer.capacity(), c.grown);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()), "abcdabcd") << c.capacity;
  }
}

// Exit codes: 0 = all checks held, else the failing check.
const bool g_process_allocator_child = test::run_child_role("node-names-process-allocator", [] {
  // Without statistics the counters below would prove nothing, so this has an exit code of its
  // own.
  if (!memory_stats_enabled()) return 10;
  const std::uint64_t before = live_bytes();
  NodeNameBuffer buffer(1000);
  if (live_bytes() - before != 1000) return 11;
  buffer.extend(bytes_of(1001));
  // 1001 bytes are needed, but doubling gives 2000. The old 1000 must be gone as well, or the
  // difference would be 3000.
  if (live_bytes() - before != 2000) return 12;
  buffer.release();
  if (live_bytes() != before) return 13;
  return 0;
});

// Without a heap the names are held by the engine's allocator, so its
// held-bytes counters (the memory summary) include them.
TEST(NodeNameBuffer, WithoutAHeapTheEngineAllocatorCountsTheNames) {
  test::TempDir dir;
  for (const char* backend : {"VOSSEL_ALLOCATOR=", "VOSSEL_ALLOCATOR=system"}) {
    // The role name has to match the one registered above. A fresh process is used so that the
    // variables are in place from its start.
    test::Child child("node-names-process-allocator", {"VOSSEL_MEMORY_STATS=1", backend}, dir.path());
    EXPECT_EQ(child.wait(), 0) << backend;
  }
}

// One past the limit is the smallest capacity that must be refused. The process ends with a
// message, so callers get no error to handle.
TEST(NodeNameBufferDeath, ACapacityPastTheLayoutLimitEndsTheProcess) {
  EXPECT_DEATH(
      {
        NodeNameBuffer buffer;
        buffer.grow(kMaxNodeNameCapacity + 1);
      },
      "node name buffer capacity overflows a layout");
}

}  // namespace
}  // namespace vossel::base
