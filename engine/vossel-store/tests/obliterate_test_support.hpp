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
#include "vossel/index/bucket_io.hpp"
#include "vossel/store/find_entry.hpp"

namespace vossel::store::test {

// Captures every log line while alive. Lock: `mutex()` guards `lines()`.
class LogCapture {
 public:
  LogCapture() {
    {
      std::lock_guard lk(mutex());
      lines().clear();
    }
    previous_level_ = base::max_log_level();
    base::set_max_log_level(base::kLogInfo);
    previous_ = base::install_vossel_log_sink(&sink);
  }
  ~LogCapture() {
    base::install_vossel_log_sink(previous_);
    base::set_max_log_level(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Index of the first line containing `text`, or -1.
  static int find(const std::string& text) {
    std::lock_guard lk(mutex());
    for (std::size_t i = 0; i < lines().size(); ++i)
      if (lines()[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  static bool has(const std::string& text) { return find(text) >= 0; }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void sink(std::uint32_t level, const char*, std::size_t, const char* message, std::size_t length) {
    std::lock_guard lk(mutex());
    lines().push_back(std::to_string(level) + " " + std::string(message, length));
  }

  base::VosselLogSink previous_ = nullptr;
  std::uint32_t previous_level_ = base::kLogOff;
};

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
  auto put = testing::run(store->put_fragment(partition, address, header, std::move(payload), false));
  return put ? std::string() : put.error().display();
}

// The payload stored for (partition, address), or nothing when absent.
inline std::optional<std::vector<std::uint8_t>> read_back(const LocalStoreRef& store, storage::Partition partition,
                                                          storage::Address address) {
  auto got = testing::run(store->get_fragment(partition, address));
  if (!got) return std::nullopt;
  return got->payload;
}

// Applies `edit` to the data of the entry stored at (partition, address).
template <class Edit>
bool edit_entry(const LocalStoreRef& store, storage::Partition partition, storage::Address address, Edit edit) {
  return testing::run([](LocalStoreRef s, storage::Partition p, storage::Address a, Edit e) -> asio::awaitable<bool> {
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
