#include "vossel/base/allocator.hpp"

#include <gtest/gtest.h>
#include <mimalloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "child_process_support.hpp"

namespace vossel::base {
namespace {

bool aligned_to(const void* p, std::size_t alignment) { return reinterpret_cast<std::uintptr_t>(p) % alignment == 0; }

TEST(AllocatorChoice, EnvironmentValuesPickBackendAndFlags) {
  struct Case {
    const char* allocator;
    const char* stats;
    AllocatorBackend backend;
    std::uint8_t flags;
  };
  const Case cases[] = {
      {nullptr, nullptr, AllocatorBackend::Mimalloc, 0},
      {"", nullptr, AllocatorBackend::Mimalloc, 0},
      {"system", nullptr, AllocatorBackend::Platform, 0},
      {"system-tracking", nullptr, AllocatorBackend::Platform, kAllocatorTracking},
      {"system,tracking", nullptr, AllocatorBackend::Platform, kAllocatorTracking},
      {"tracking", nullptr, AllocatorBackend::Mimalloc, kAllocatorTracking},
      {"SYSTEM", nullptr, AllocatorBackend::Mimalloc, 0},
      {"System", nullptr, AllocatorBackend::Mimalloc, 0},
      {"mysystemx", nullptr, AllocatorBackend::Platform, 0},
      {"rpmalloc", nullptr, AllocatorBackend::Mimalloc, 0},
      {nullptr, "0", AllocatorBackend::Mimalloc, 0},
      {nullptr, "", AllocatorBackend::Mimalloc, 0},
      {nullptr, "1", AllocatorBackend::Mimalloc, kAllocatorMemoryStats},
      {nullptr, "00", AllocatorBackend::Mimalloc, kAllocatorMemoryStats},
      {nullptr, "no", AllocatorBackend::Mimalloc, kAllocatorMemoryStats},
      {nullptr, "false", AllocatorBackend::Mimalloc, kAllocatorMemoryStats},
      {nullptr, " ", AllocatorBackend::Mimalloc, kAllocatorMemoryStats},
      {"system,tracking", "yes", AllocatorBackend::Platform, kAllocatorTracking | kAllocatorMemoryStats},
  };
  for (const Case& c : cases) {
    const AllocatorChoice choice = choose_allocator(c.allocator, c.stats);
    EXPECT_EQ(choice.backend, c.backend) << (c.allocator ? c.allocator : "(unset)");
    EXPECT_EQ(choice.flags, c.flags) << (c.allocator ? c.allocator : "(unset)") << " / "
                                     << (c.stats ? c.stats : "(unset)");
  }
}

class BackendTest : public ::testing::TestWithParam<AllocatorBackend> {
 protected:
  Allocator& backend() { return GetParam() == AllocatorBackend::Platform ? platform_backend() : mimalloc_backend(); }
};

TEST_P(BackendTest, CountersCountTheOldAndNewBlockAtAReallocation) {
  EngineAllocator allocator(backend(), kAllocatorMemoryStats);
  void* p = allocator.alloc(8, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(allocator.live_bytes(), 100u);
  void* q = allocator.realloc(p, 8, 100, 300);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(allocator.live_bytes(), 300u);
  allocator.dealloc(q, 8, 300);
  EXPECT_EQ(allocator.live_bytes(), 0u);
  EXPECT_EQ(allocator.peak_bytes(), 400u);
}

TEST_P(BackendTest, NullFreeChangesNoCounter) {
  EngineAllocator allocator(backend(), kAllocatorMemoryStats);
  void* p = allocator.alloc(8, 64);
  allocator.dealloc(nullptr, 8, 64);
  EXPECT_EQ(allocator.live_bytes(), 64u);
  allocator.dealloc(p, 8, 64);
  EXPECT_EQ(allocator.live_bytes(), 0u);
}

TEST_P(BackendTest, WithoutStatisticsNothingIsCounted) {
  EngineAllocator allocator(backend(), 0);
  void* p = allocator.alloc_zeroed(16, 1000);
  allocator.dealloc(p, 16, 1000);
  EXPECT_EQ(allocator.live_bytes(), 0u);
  EXPECT_EQ(allocator.peak_bytes(), 0u);
}

TEST_P(BackendTest, AlignmentZeroingAndContentAreKept) {
  EngineAllocator allocator(backend(), kAllocatorMemoryStats);
  for (const std::size_t alignment : {std::size_t{1}, std::size_t{8}, std::size_t{16}, std::size_t{64},
                                      std::size_t{4096}}) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{24}, std::size_t{5000}}) {
      auto* z = static_cast<unsigned char*>(allocator.alloc_zeroed(alignment, size));
      ASSERT_NE(z, nullptr);
      EXPECT_TRUE(aligned_to(z, alignment));
      for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(z[i], 0) << i;
      std::memset(z, 0x5a, size);
      auto* g = static_cast<unsigned char*>(allocator.realloc(z, alignment, size, size * 3));
      ASSERT_NE(g, nullptr);
      EXPECT_TRUE(aligned_to(g, alignment));
      for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(g[i], 0x5a) << i;
      auto* s = static_cast<unsigned char*>(allocator.realloc(g, alignment, size * 3, 1));
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s[0], 0x5a);
      allocator.dealloc(s, alignment, 1);
    }
  }
  EXPECT_EQ(allocator.live_bytes(), 0u);
}

TEST_P(BackendTest, UnsizedPairsBalance) {
  EngineAllocator allocator(backend(), kAllocatorMemoryStats);
  void* p = allocator.alloc_unsized(16, 10);
  void* q = allocator.alloc_unsized(64, 1000);
  EXPECT_GE(allocator.live_bytes(), 1010u);
  allocator.dealloc_unsized(p, 16);
  allocator.dealloc_unsized(q, 64);
  EXPECT_EQ(allocator.live_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendTest,
                         ::testing::Values(AllocatorBackend::Mimalloc, AllocatorBackend::Platform));

TEST(PlatformBackend, AlignmentAboveTwoToThe31GivesNull) {
  EXPECT_EQ(platform_backend().allocate(std::size_t{1} << 32, 64), nullptr);
  EXPECT_EQ(platform_backend().allocate_zeroed(std::size_t{1} << 32, 64), nullptr);
}

TEST(HeapAllocator, KeepsItsOwnStatistics) {
  HeapAllocator heap;
  EXPECT_FALSE(heap.created());
  void* a = heap.allocate(64, 1000);
  void* b = heap.allocate_zeroed(16, 200);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(aligned_to(a, 64));
  EXPECT_TRUE(heap.created());
  EXPECT_GE(heap.allocated_bytes(), 1200u);
  void* c = heap.reallocate(b, 16, 200, 4000);
  ASSERT_NE(c, nullptr);
  EXPECT_GE(heap.allocated_bytes(), 5000u);
  heap.free(a, 64, 1000);
  heap.free(c, 16, 4000);
  EXPECT_EQ(heap.allocated_bytes(), 0u);
  EXPECT_GE(heap.peak_bytes(), 5000u);
  heap.release();
  EXPECT_FALSE(heap.created());
  EXPECT_EQ(heap.peak_bytes(), 0u);
}

TEST(HeapAllocator, FreeWithoutAHeapDoesNothing) {
  HeapAllocator heap;
  void* foreign = mi_malloc(32);
  heap.free(foreign, 16, 32);  // never created: the block is not touched
  EXPECT_FALSE(heap.created());
  EXPECT_EQ(heap.allocated_bytes(), 0u);
  mi_free(foreign);
}

TEST(HeapAllocator, ManyThreadsShareOneHeap) {
  HeapAllocator heap;
  std::vector<std::thread> threads;
  std::vector<void*> blocks(4 * 500);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) blocks[t * 500 + i] = heap.allocate(16, 48);
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  // Freed by other threads than the ones that allocated.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) heap.free(blocks[((t + 1) % 4) * 500 + i], 16, 48);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(heap.allocated_bytes(), 0u);
}

// The report with every run of digits replaced by "N".
std::string shape_of(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i]))) {
      if (out.empty() || out.back() != 'N') out += 'N';
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(MemoryReport, HasTheReportShape) {
  EXPECT_EQ(shape_of(format_memory_statistics()),
            "memory: held N MiB (peak N); mimalloc active N MiB (peak N), mapped N MiB (peak N), committed N MiB, "
            "huge allocations peak N MiB, heaps N; growvec used N MiB of N MiB allocated; node blocks N MiB "
            "allocated");
}

// --- The process-wide choice, in child processes with their own environment ----

// Exit codes of the child roles: 0 = all checks held, else the failing check.
const bool g_stats_child = test::run_child_role("allocator-stats", [] {
  // Expects VOSSEL_MEMORY_STATS to switch statistics on.
  if (!memory_stats_enabled()) return 10;
  void* p = vossel_alloc(8, 100);
  if ((allocator_flags() & kAllocatorMemoryStats) == 0) return 11;
  void* q = vossel_realloc(p, 8, 100, 300);
  if (q == nullptr) return 12;
  vossel_dealloc(q, 8, 300);
  vossel_dealloc(nullptr, 8, 300);
  if (live_bytes() != 0) return 13;
  if (peak_bytes() != 400) return 14;
  return 0;
});

const bool g_no_stats_child = test::run_child_role("allocator-no-stats", [] {
  if (memory_stats_enabled()) return 10;
  void* p = vossel_alloc(8, 100);
  if (allocator_flags() != 0) return 11;
  if (live_bytes() != 0 || peak_bytes() != 0) return 12;
  vossel_dealloc(p, 8, 100);
  return 0;
});

const bool g_system_child = test::run_child_role("allocator-system", [] {
  void* p = vossel_alloc_zeroed(16, 64);
  if (&select_global_allocator().backend() != &platform_backend()) return 10;
  if (&chunk_allocator() != &platform_backend()) return 11;
  if (node_block_allocator() != nullptr) return 12;
  // The environment is read once: changing it later changes nothing.
  ::setenv("VOSSEL_ALLOCATOR", "tracking", 1);
  if (&select_global_allocator().backend() != &platform_backend()) return 13;
  const std::string report = format_memory_statistics();
  if (report.find("heaps 0; growvec used 0 MiB of 0 MiB allocated; node blocks 0 MiB allocated") ==
      std::string::npos) {
    return 14;
  }
  vossel_dealloc(p, 16, 64);
  return 0;
});

const bool g_default_child = test::run_child_role("allocator-default", [] {
  void* p = vossel_alloc(64, 128);
  if (&select_global_allocator().backend() != &mimalloc_backend()) return 10;
  if (reinterpret_cast<std::uintptr_t>(p) % 64 != 0) return 11;
  if (&chunk_allocator() != &chunk_heap()) return 12;
  if (node_block_allocator() != &node_block_heap()) return 13;
  void* block = chunk_allocator().allocate(4096, 1 << 20);
  const std::string report = format_memory_statistics();
  if (report.find("of 1 MiB allocated") == std::string::npos) return 14;
  chunk_allocator().free(block, 4096, 1 << 20);
  vossel_dealloc(p, 64, 128);
  return 0;
});

// The report's figures in the order of its text (see HasTheReportShape).
struct ReportFigures {
  long held = -1, held_peak = -1, active = -1, active_peak = -1, mapped = -1, mapped_peak = -1, committed = -1,
       huge_peak = -1, heaps = -1;
};

ReportFigures figures_of(const std::string& report) {
  std::vector<long> numbers;
  for (std::size_t i = 0; i < report.size();) {
    if (!std::isdigit(static_cast<unsigned char>(report[i]))) {
      ++i;
      continue;
    }
    std::size_t used = 0;
    numbers.push_back(std::stol(report.substr(i), &used));
    i += used;
  }
  ReportFigures f;
  if (numbers.size() != 12) return f;
  f = {numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5], numbers[6], numbers[7], numbers[8]};
  return f;
}

// In a fresh process, so that mimalloc's figures are small and exact to the MiB.
const bool g_report_child = test::run_child_role("allocator-report-figures", [] {
  const ReportFigures before = figures_of(format_memory_statistics());
  if (before.mapped < 0 || before.committed < 0) return 10;
  // Address space reserved without committing it: mapped grows, committed does not.
  constexpr long kReservedMiB = 256;
  if (mi_reserve_os_memory(static_cast<std::size_t>(kReservedMiB) << 20, false, false) != 0) return 11;
  const ReportFigures reserved = figures_of(format_memory_statistics());
  if (reserved.mapped - before.mapped < kReservedMiB - 1) return 12;
  if (reserved.mapped_peak < reserved.mapped) return 13;
  if (reserved.committed - before.committed >= kReservedMiB / 4) return 14;
  // A large block is committed memory.
  void* block = vossel_alloc(16, std::size_t{64} << 20);
  const ReportFigures allocated = figures_of(format_memory_statistics());
  if (allocated.committed - reserved.committed < 63) return 15;
  vossel_dealloc(block, 16, std::size_t{64} << 20);
  // What this mimalloc build does not keep reads 0.
  if (allocated.active != 0 || allocated.active_peak != 0 || allocated.huge_peak != 0 || allocated.heaps != 0)
    return 16;
  return 0;
});

TEST(MemoryReport, MimallocFiguresAreTheReservedAndCommittedMemory) {
  test::TempDir dir;
  test::Child child("allocator-report-figures", {}, dir.path());
  EXPECT_EQ(child.wait(), 0);
}

// An owner made before the allocators' first use is destroyed after them at
// exit; the block it frees then still finds its allocator.
const bool g_free_at_exit_child = test::run_child_role("allocator-free-at-exit", [] {
  struct LateOwner {
    void* block = nullptr;
    void* node = nullptr;
    ~LateOwner() {
      chunk_allocator().free(block, 4096, 1 << 16);
      vossel_dealloc(node, 8, 64);
    }
  };
  static LateOwner owner;
  owner.block = chunk_allocator().allocate(4096, 1 << 16);
  owner.node = vossel_alloc(8, 64);
  std::exit(0);  // unlike the role's own ending, runs the destructors of statics
  return 0;
});

TEST(GlobalAllocator, EnvironmentIsHonouredInAFreshProcess) {
  struct Case {
    const char* role;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"allocator-stats", {"VOSSEL_MEMORY_STATS=00", "VOSSEL_ALLOCATOR="}},
      {"allocator-stats", {"VOSSEL_MEMORY_STATS=no", "VOSSEL_ALLOCATOR=system"}},
      {"allocator-no-stats", {"VOSSEL_MEMORY_STATS=0"}},
      {"allocator-no-stats", {"VOSSEL_MEMORY_STATS="}},
      {"allocator-system", {"VOSSEL_ALLOCATOR=system"}},
      {"allocator-default", {"VOSSEL_ALLOCATOR=SYSTEM"}},
      {"allocator-free-at-exit", {"VOSSEL_ALLOCATOR="}},
      {"allocator-free-at-exit", {"VOSSEL_ALLOCATOR=system"}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    std::vector<std::string> env = c.env;
    // Unset variables inherited from the test's own environment stay unset.
    test::Child child(c.role, env, dir.path());
    EXPECT_EQ(child.wait(), 0) << c.role << " " << c.env[0];
  }
}

}  // namespace
}  // namespace vossel::base

namespace vossel::base {
namespace {

TEST(GlobalAllocator, ProgramOperatorNewGoesThroughTheEngineAllocator) {
  const char* environments[][2] = {
      {"VOSSEL_MEMORY_STATS=1", "VOSSEL_ALLOCATOR="},
      {"VOSSEL_MEMORY_STATS=1", "VOSSEL_ALLOCATOR=system"},
      {"VOSSEL_MEMORY_STATS=1", "VOSSEL_ALLOCATOR=tracking"},
  };
  for (const auto& env : environments) {
    test::TempDir dir;
    test::Child probe(testing::test_program(VOSSEL_GLOBAL_ALLOC_PROBE), nullptr, {env[0], env[1]}, dir.path());
    EXPECT_EQ(probe.wait(), 0) << env[1];
    if (std::string(env[1]).find("tracking") != std::string::npos) {
      // Every operator new of the program became a record.
      EXPECT_TRUE(std::filesystem::exists(dir.path() / "allocations.dmp"));
    }
  }
}

}  // namespace
}  // namespace vossel::base
