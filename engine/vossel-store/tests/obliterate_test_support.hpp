#pragma once
// Helpers of the upkeep tests (obliteration, eviction, verification): log
// capture, puts of content-addressed payloads, and direct edits of entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "store_ops_support.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/store/find_entry.hpp"

namespace vossel::store::test {

using vossel::testing::LogCapture;

inline storage::Partition partition_of(std::uint8_t v) {
  storage::Partition p{};
  p[0] = v;
  return p;
}

// The real address of `payload` (its BLAKE3 hash) with tail byte `tail`.
inline storage::Address content_address(const std::vector<std::uint8_t>& payload, std::uint8_t tail = 0x7a) {
  storage::Address a;
  a.hash = blake3_of(payload);
  a.tail[0] = tail;
  return a;
}

// Puts `payload` uncompressed under (partition, address); the error text, or
// empty on success.
inline std::string put_plain(const LocalStoreRef& store, storage::Partition partition, storage::Address address,
                             std::vector<std::uint8_t> payload, std::uint32_t extra_flags = 0) {
  auto header = plain_header(payload.size());
  header.flags |= extra_flags;
  auto put = testing::run_await(store->put_fragment(partition, address, header, std::move(payload), false));
  return put ? std::string() : put.error().display();
}

// The payload stored for (partition, address), or nothing when absent.
inline std::optional<std::vector<std::uint8_t>> read_back(const LocalStoreRef& store, storage::Partition partition,
                                                          storage::Address address) {
  auto got = testing::run_await(store->get_fragment(partition, address));
  if (!got) return std::nullopt;
  return got->payload;
}

// Applies `edit` to the data of the entry stored at (partition, address).
template <class Edit>
bool edit_entry(const LocalStoreRef& store, storage::Partition partition, storage::Address address, Edit edit) {
  return testing::run_await([](LocalStoreRef s, storage::Partition p, storage::Address a, Edit e) -> asio::awaitable<bool> {
    auto held = co_await lock_bucket_for_write(s, a.hash);
    if (!held) co_return false;
    auto& bucket = held->slot->bucket;
    const auto match = index::find_in_bucket(bucket, a, p, storage::MatchLevel::MatchFull);
    if (match.level != storage::MatchLevel::MatchFull) co_return false;
    auto data = index::entry_at(bucket, match.position).data;
    e(data);
    index::set_entry_data(bucket, match.position, data);
    co_return true;
  }(store, partition, address, edit));
}

// The entry's data at a full match, or nothing.
inline std::optional<storage::ImmutableData> entry_data(const LocalStoreRef& store, storage::Partition partition,
                                                        storage::Address address) {
  std::optional<storage::ImmutableData> out;
  const bool found = edit_entry(store, partition, address, [&](storage::ImmutableData& d) { out = d; });
  return found ? out : std::nullopt;
}

// The packfile of group `g` numbered `id` under the store root.
inline std::filesystem::path packfile_path(const std::filesystem::path& root, std::uint8_t g, std::uint32_t id) {
  const char* digits = "0123456789abcdef";
  std::string name{digits[g >> 4], digits[g & 15]};
  return root / "immutable" / "index" / name / "pack" / std::to_string(id);
}

}  // namespace vossel::store::test
