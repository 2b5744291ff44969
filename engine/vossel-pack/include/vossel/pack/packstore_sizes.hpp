#pragma once
// Size queries over a packstore: what bucket writing records, what bucket
// loading checks after a crash, what the upgrade and the store's lock
// participant ask.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "vossel/pack/packstore_load.hpp"

namespace vossel::pack {

// A packfile id with a byte position: a payload's end, or a packfile's length.
struct PackfileExtent {
  std::uint32_t id = 0;
  std::uint64_t end = 0;
  bool operator==(const PackfileExtent&) const = default;
};

// Sum of every packfile's current length (loading first when needed).
asio::awaitable<PackResult<std::uint64_t>> packstore_total_size(std::shared_ptr<Packstore> packstore);

// The open length of each packfile, in id order. Requires a hold on the list.
std::vector<std::uint32_t> packfile_open_lengths(const std::vector<std::shared_ptr<Packfile>>& packfiles);

// True as soon as one (id, end) lies past what its packfile held when loaded:
// the limit is the packfile's open length, 0 for id 0 or an unknown id.
// Requires a hold on the list.
bool locations_past_packfile_end(std::span<const PackfileExtent> payload_ends,
                                 const std::vector<std::shared_ptr<Packfile>>& packfiles);

// Writable packfiles beyond this count make a bucket write sync instead of
// recording lengths.
inline constexpr std::size_t kMaxPackLengthRecords = 13;

// Why pack-length records could not be collected.
enum class PackLengthRecordsError { TooManyUnsealed, Cancelled };

// The (id, current length capped to 0xFFFFFFFF) of every unsealed packfile in
// id order, for a bucket file's header; the pending marks while the list is
// not loaded. Waits only for packfile locks, never for the disk, and never
// loads. Fails when there are more than `limit` of them. The caller must not
// hold `packfiles_lock`.
asio::awaitable<std::expected<std::vector<PackLength>, PackLengthRecordsError>> collect_pack_length_records(
    std::shared_ptr<Packstore> packstore, std::size_t limit = kMaxPackLengthRecords);

// (id, current length) of every loaded packfile that has unsynced writes and
// is not sealed. Never loads. The caller must not hold `packfiles_lock`.
asio::awaitable<std::vector<PackfileExtent>> collect_open_packfiles(std::shared_ptr<Packstore> packstore);

}  // namespace vossel::pack
