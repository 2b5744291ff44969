#pragma once
// Shared helpers of the index tests: entries with chosen hash bytes, a
// stand-in packstore, a log capture and the file fixtures.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "vossel/base/log_sink.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/index/group.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::index::test {

namespace fs = std::filesystem;

// An entry of group `g` whose hash byte 1 is `b1` and whose further bytes
// encode `serial`, stored at (pack_file, pack_offset) with `size` payload bytes.
inline storage::ImmutableStoreEntry make_entry(std::uint8_t g, std::uint8_t b1, std::uint32_t serial,
                                               std::uint32_t pack_file = 1, std::uint32_t pack_offset = 0,
                                               std::uint32_t size = 10) {
  storage::ImmutableStoreEntry e;
  e.address.hash[0] = g;
  e.address.hash[1] = b1;
  for (int i = 0; i < 4; ++i) e.address.hash[2 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
  e.address.tail[0] = 0x7a;
  e.partition[0] = 0x11;
  e.data.flags = pack_file != 0 ? storage::kFlagPresent : 0;
  e.data.size_payload = size;
  e.data.size_content = size;
  e.data.pack_offset = pack_offset;
  e.data.pack_file = pack_file;
  e.data.last_access = 1700000000;
  return e;
}

// A packstore stand-in whose lengths the test sets.
class FakePackfiles : public GroupPackfiles {
 public:
  std::vector<PackfileLength> opened;
  std::vector<PackfileLength> current;
  int syncs = 0;

  std::expected<std::vector<PackfileLength>, StoreError> open_lengths() const override { return opened; }
  std::vector<PackfileLength> current_lengths() const override { return current; }
  asio::awaitable<std::expected<void, StoreError>> sync_packfiles() override {
    ++syncs;
    co_return std::expected<void, StoreError>();
  }
};

using vossel::testing::LogCapture;

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::vector<std::uint8_t> entry_bytes(const storage::ImmutableStoreEntry& e) {
  std::vector<std::uint8_t> out(96);
  storage::encode_entry(e, std::span<std::uint8_t, 96>(out.data(), 96));
  return out;
}

// A bucket file as an older or current writer lays it out: header, index
// 0..n-1 (entries given in index order), entries, filler or trailing bytes.
inline std::vector<std::uint8_t> bucket_bytes(std::uint32_t version, std::uint32_t word4, std::uint32_t word12,
                                              const std::vector<storage::ImmutableStoreEntry>& entries,
                                              const std::vector<std::uint8_t>& trailing = {}) {
  std::vector<std::uint8_t> out;
  put_u32(out, version);
  put_u32(out, word4);
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  put_u32(out, word12);
  for (std::uint32_t i = 0; i < entries.size(); ++i) put_u32(out, i);
  for (const auto& e : entries) {
    auto bytes = entry_bytes(e);
    if (version <= 3) bytes.resize(88);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  if (version <= 3) out.resize(out.size() + entries.size() * (version == 1 ? 8 : 4), 0xEE);
  out.insert(out.end(), trailing.begin(), trailing.end());
  return out;
}

inline void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  vossel::testing::write_file(p, std::string(bytes.begin(), bytes.end()));
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  auto s = vossel::testing::read_file(p);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Every entry of a bucket table, in index order.
inline std::vector<storage::ImmutableStoreEntry> entries_of(const Bucket& bucket) {
  std::vector<storage::ImmutableStoreEntry> out;
  for (std::uint64_t i = 0; i < bucket.table.order.length(); ++i) out.push_back(entry_at(bucket, i));
  return out;
}

// Inserts `entry` into its bucket of `group` (loading it first) and marks it dirty.
inline asio::awaitable<bool> put_entry(Group& group, storage::ImmutableStoreEntry entry) {
  const std::uint32_t b = bucket_of(entry.address.hash, group.bucket_count.load());
  BucketSlot& slot = group.slot(b);
  auto hold = co_await slot.lock.lock();
  auto loaded = co_await ensure_bucket_loaded(group, b, slot);
  EXPECT_TRUE(loaded.has_value());
  auto found = find_in_bucket(slot.bucket, entry.address, entry.partition, storage::MatchLevel::MatchFull);
  if (found.level == storage::MatchLevel::MatchFull) co_return false;
  insert_into_bucket(slot.bucket, found.insert_at, entry);
  group.set_mark(b, Mark::Dirty);
  co_return true;
}

}  // namespace vossel::index::test
