#pragma once
// Loading a bucket from its file, searching and inserting in memory, and
// writing it back.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include <asio/awaitable.hpp>

#include "vossel/index/bucket_file.hpp"
#include "vossel/index/group.hpp"
#include "vossel/index/index_error.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::index {

struct LoadedBucket {
  base::ImmutableBucketTable table;
  std::uint64_t repaired = 0;  // entries whose payload location was cleared
};

// Reads the bucket file of (group, bucket) under `store_directory`. A missing
// file is an empty bucket. A damaged file is logged at error level and set
// aside under "<name>.corrupt-<unix milliseconds>" (its entries can be
// recovered by hand); the bucket is then empty. A file of a newer format is
// an error and stays untouched. Entries past the open length of their
// packfile (`packfiles`: every packfile of the group) lose their location.
// Errors carry "Failed to deserialize storage bucket" or "Failed to set aside
// corrupt storage bucket".
asio::awaitable<std::expected<LoadedBucket, StoreError>> load_bucket(std::filesystem::path store_directory,
                                                                     std::uint8_t group, std::uint32_t bucket,
                                                                     std::vector<PackfileLength> packfiles);

// Loads the bucket of `slot` unless it is loaded; a repair sets its dirty
// mark. The caller holds the slot's lock exclusively. A memory-only group's
// buckets start loaded and empty.
asio::awaitable<std::expected<void, StoreError>> ensure_bucket_loaded(Group& group, std::uint32_t bucket,
                                                                      BucketSlot& slot);

struct BucketMatch {
  std::uint64_t position = 0;   // the best match's index position (valid when level > MatchNone)
  std::uint64_t insert_at = 0;  // where the key belongs in the index
  storage::MatchLevel level = storage::MatchLevel::MatchNone;
};

// Bisection over the index; `wanted` MatchHash / MatchPartition stop at the
// first entry matching that far, otherwise a full match is looked for.
BucketMatch find_in_bucket(const Bucket& bucket, const storage::Address& address,
                           const storage::Partition& partition, storage::MatchLevel wanted);
// The entry at index position `position` (< entry count).
storage::ImmutableStoreEntry entry_at(const Bucket& bucket, std::uint64_t position);
// Replaces the data of the entry at index position `position`.
void set_entry_data(Bucket& bucket, std::uint64_t position, const storage::ImmutableData& data);
// Appends `entry` and puts its position at `insert_at` of the index.
void insert_into_bucket(Bucket& bucket, std::uint64_t insert_at, const storage::ImmutableStoreEntry& entry);

// Writes `bucket` to `path` (in place, or via path + ".tmp" and a rename),
// recording the group's unsealed packfile lengths in its header; when they
// cannot be recorded (more than 13, or ids past 2^24) every packfile is
// synced first ("Failed syncing packfiles"). On failure the `cause` mark is
// set again so a later flush retries. The caller holds the slot's lock and
// its file mutex, and cleared the mark. Without `publish` the replace form
// leaves the synced ".tmp" file for publish_bucket_files.
asio::awaitable<std::expected<void, StoreError>> write_bucket(Group& group, std::uint32_t bucket_number,
                                                              const Bucket& bucket, std::filesystem::path path,
                                                              bool sync, bool in_place, Mark cause,
                                                              bool publish = true);

}  // namespace vossel::index
