#include "vossel/base/alloc_stats.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "child_process_support.hpp"
#include "vossel/base/allocator.hpp"

namespace vossel::base {
namespace {

std::vector<AllocationRecord> read_dump(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<AllocationRecord> records;
  for (std::size_t offset = 0; offset + kAllocationEntrySize <= bytes.size(); offset += kAllocationEntrySize) {
    auto record = decode_allocation_entry(std::span(bytes).subspan(offset, kAllocationEntrySize));
    if (!record) break;
    records.push_back(*record);
  }
  return records;
}

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

TEST(AllocationEntry, LayoutIsLittleEndianWithEightFrames) {
  AllocationRecord record;
  record.timestamp_us = 0x0102030405060708ull;
  record.address = 0x1122334455667788ull;
  record.size = kFreeRecordSize;
  record.frames = {0xaa, 0xbb, 0xcc};  // fewer than eight captured
  const auto entry = encode_allocation_entry(record);
  EXPECT_EQ(entry[0], 0x08);
  EXPECT_EQ(entry[7], 0x01);
  EXPECT_EQ(entry[8], 0x88);
  for (int i = 16; i < 24; ++i) EXPECT_EQ(entry[i], 0xff);
  EXPECT_EQ(entry[24], 8);
  for (int i = 25; i < 32; ++i) EXPECT_EQ(entry[i], 0);
  EXPECT_EQ(entry[32], 0xaa);
  EXPECT_EQ(entry[40], 0xbb);
  EXPECT_EQ(entry[48], 0xcc);
  for (std::size_t i = 56; i < kAllocationEntrySize; ++i) EXPECT_EQ(entry[i], 0) << i;
  EXPECT_EQ(decode_allocation_entry(entry), record);
}

TEST(AllocationEntry, DecoderRejectsDamagedEntries) {
  auto entry = encode_allocation_entry(AllocationRecord{});
  EXPECT_FALSE(decode_allocation_entry(std::span(entry).first(95)).has_value());
  std::vector<std::uint8_t> longer(entry.begin(), entry.end());
  longer.push_back(0);
  EXPECT_FALSE(decode_allocation_entry(longer).has_value());
  entry[24] = 7;
  EXPECT_FALSE(decode_allocation_entry(entry).has_value());
}

TEST(StackSample, CapturesReturnAddressesInnermostFirst) {
  const auto frames = capture_stack_sample(0);
  EXPECT_NE(frames[0], 0u);
  // Slots after the first zero stay zero.
  bool seen_zero = false;
  for (const auto f : frames) {
    if (f == 0) seen_zero = true;
    if (seen_zero) {
      EXPECT_EQ(f, 0u);
    }
  }
}

TEST(AllocationTracker, WritesOneEntryPerRecordInProducerOrder) {
  test::TempDir dir;
  const auto dump = dir.path() / "allocations.dmp";
  int a = 0, b = 0, c = 0;
  {
    AllocationTracker tracker(dump, true);
    tracker.record_allocation(kAllocatorTracking, &a, 100);
    tracker.record_reallocation(kAllocatorTracking, &a, &b, 300);
    tracker.record_reallocation(kAllocatorTracking, nullptr, &c, 50);  // from null: allocation only
    tracker.record_reallocation(kAllocatorTracking, &c, nullptr, 0);   // to null: free only
    tracker.record_allocation(kAllocatorMemoryStats, &a, 1);           // statistics alone record nothing
    tracker.record_free(&b);
  }  // closing drains the channel and joins the writer
  const auto records = read_dump(dump);
  EXPECT_EQ(std::filesystem::file_size(dump), records.size() * kAllocationEntrySize);
  ASSERT_EQ(records.size(), 6u);
  const std::pair<const void*, std::uint64_t> expected[] = {
      {&a, 100}, {&a, kFreeRecordSize}, {&b, 300}, {&c, 50}, {&c, kFreeRecordSize}, {&b, kFreeRecordSize}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].address, address_of(expected[i].first)) << i;
    EXPECT_EQ(records[i].size, expected[i].second) << i;
    if (i > 0) {
      EXPECT_GE(records[i].timestamp_us, records[i - 1].timestamp_us);
    }
  }
  // Both halves of a reallocation carry one stack sample.
  EXPECT_EQ(records[1].frames, records[2].frames);
  EXPECT_NE(records[1].frames[0], 0u);
}

TEST(AllocationTracker, NothingIsRecordedInsideARecordOperation) {
  test::TempDir dir;
  const auto dump = dir.path() / "allocations.dmp";
  int a = 0;
  {
    AllocationTracker tracker(dump, true);
    tracking_guard() = 1;  // as if this thread were producing a record
    tracker.record_allocation(kAllocatorTracking, &a, 8);
    tracker.record_free(&a);
    tracker.record_reallocation(kAllocatorTracking, &a, &a, 8);
    tracking_guard() = 0;
    tracker.record_allocation(kAllocatorTracking, &a, 9);
  }
  const auto records = read_dump(dump);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].size, 9u);
  EXPECT_EQ(tracking_guard(), 0);
}

TEST(AllocationTracker, ManyThreadsKeepTheirOwnOrder) {
  test::TempDir dir;
  const auto dump = dir.path() / "allocations.dmp";
  {
    AllocationTracker tracker(dump, true);
    std::vector<std::thread> threads;
    for (std::uint64_t t = 1; t <= 4; ++t) {
      threads.emplace_back([&tracker, t] {
        for (std::uint64_t i = 0; i < 200; ++i) {
          tracker.record_allocation(kAllocatorTracking, reinterpret_cast<void*>(t << 32), i);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  const auto records = read_dump(dump);
  ASSERT_EQ(records.size(), 800u);
  std::uint64_t next[5] = {};
  for (const auto& r : records) {
    const auto t = r.address >> 32;
    ASSERT_GE(t, 1u);
    ASSERT_LE(t, 4u);
    EXPECT_EQ(r.size, next[t]++);
  }
}

TEST(AllocationTracker, UncreatableFileStopsTrackingQuietly) {
  test::TempDir dir;
  const auto dump = dir.path() / "missing" / "allocations.dmp";
  int a = 0;
  {
    AllocationTracker tracker(dump, true);
    for (int i = 0; i < 100; ++i) tracker.record_allocation(kAllocatorTracking, &a, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(dump));
}

TEST(AllocationTracker, WithoutAWriterRecordsAreDropped) {
  test::TempDir dir;
  const auto dump = dir.path() / "allocations.dmp";
  int a = 0;
  {
    AllocationTracker tracker(dump, false);
    tracker.record_allocation(kAllocatorTracking, &a, 1);
    EXPECT_EQ(tracker.entries_written(), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(dump));
}

// Allocates, reallocates and frees through the process-wide entry points with
// tracking on, then waits until the writer has written the four entries.
const bool g_tracking_child = test::run_child_role("alloc-stats-tracking", [] {
  void* a = vossel_alloc(16, 100);
  void* b = vossel_realloc(a, 16, 100, 300);
  if (a == nullptr || b == nullptr) return 10;
  vossel_dealloc(b, 16, 300);
  vossel_dealloc(nullptr, 16, 300);  // no record
  std::printf("%llx %llx\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(a)),
              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(b)));
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  for (;;) {
    const auto size = std::filesystem::file_size(kAllocationDumpFile, ec);
    if (!ec && size == 4 * kAllocationEntrySize) break;  // not the stale 1000-byte file
    if (std::chrono::steady_clock::now() > deadline) return 11;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
});

TEST(AllocationTracking, ProcessWritesAllocationsDmpInItsWorkingDirectory) {
  test::TempDir dir;
  const auto dump = dir.path() / "allocations.dmp";
  {
    // A previous run's file is truncated.
    std::ofstream old(dump, std::ios::binary);
    old << std::string(1000, 'x');
  }
  test::Child child("alloc-stats-tracking", {"VOSSEL_ALLOCATOR=system,tracking"}, dir.path());
  std::string line;
  for (char c; (c = child.read_char(std::chrono::seconds(60))) != '\0' && c != '\n';) line += c;
  ASSERT_EQ(child.wait(), 0);
  unsigned long long a = 0, b = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%llx %llx", &a, &b), 2) << line;
  const auto records = read_dump(dump);
  ASSERT_EQ(std::filesystem::file_size(dump), 4 * kAllocationEntrySize);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].address, a);
  EXPECT_EQ(records[0].size, 100u);
  EXPECT_EQ(records[1].address, a);
  EXPECT_EQ(records[1].size, kFreeRecordSize);
  EXPECT_EQ(records[2].address, b);
  EXPECT_EQ(records[2].size, 300u);
  EXPECT_EQ(records[3].address, b);
  EXPECT_EQ(records[3].size, kFreeRecordSize);
  EXPECT_EQ(records[1].frames, records[2].frames);
}

}  // namespace
}  // namespace vossel::base
