/*
 * Moves buckets between disk and memory and gives access to the entries of a loaded one.
 * ensure_bucket_loaded fills a slot on first use through load_bucket, which decodes and repairs
 * the file; the lookup and edit functions then work on the table alone; write_bucket stores it
 * again. The edit functions neither lock nor set a mark, so the caller has to do both for a change
 * to be safe from other users and reach the disk.
 */
#include "vossel/index/bucket_io.hpp"

#include <chrono>
#include <limits>

#include "vossel/base/log_sink.hpp"
#include "vossel/index/bucket_write_job.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::index {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreTarget = "vossel_storage::local::immutable_store";
constexpr std::string_view kDeserialize = "Failed to deserialize storage bucket";

// The time in the name keeps a later corrupt file of the same bucket from replacing one set aside
// earlier.
std::string corrupt_name(const fs::path& path) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return path.native() + ".corrupt-" + std::to_string(millis);
}

}  // namespace

// A missing file gives an empty bucket, and so does a corrupt one after it has been renamed. An
// unsupported version or a failed read or rename is returned as an error instead.
asio::awaitable<std::expected<LoadedBucket, StoreError>> load_bucket(fs::path store_directory, std::uint8_t group,
                                                                     std::uint32_t bucket,
                                                                     std::vector<PackfileLength> packfiles) {
  const fs::path path = bucket_path(store_directory, group, bucket);
  auto driver = io::default_io_driver();
  auto read = co_await io::io_driver_open_and_read_head(driver, path, io::FileOpenOptions::read_only(),
                                                        std::numeric_limits<std::uint64_t>::max());
  if (!read) {
    if (read.error().is_not_found()) co_return LoadedBucket{};
    co_return std::unexpected(io_store_error(read.error(), kDeserialize));
  }
  // The contents are taken out first because the next line drops the file handle while decoding
  // still needs the bytes.
  const io::SharedBytes bytes = std::move(read->head);
  read->file = io::IoFile(nullptr, nullptr);  // close before a rename
  auto decoded = decode_bucket_file(*bytes, path.string());
  if (!decoded) {
    if (decoded.error().problem == BucketFileProblem::Incompatible)
      co_return std::unexpected(with_context(message_error(decoded.error().message), kDeserialize));
    // Set aside rather than removed: the entries stay recoverable by hand.
    const std::string aside = corrupt_name(path);
    VOSSEL_LOG(base::kLogError, kStoreTarget,
               "Resetting corrupt immutable bucket " + path.string() + " after deserialize failure: " +
                   decoded.error().message +
                   ". Bucket lookup state lost; pack file payloads remain until compaction.");
    auto moved = co_await io::io_driver_rename(driver, path, aside);
    // Not found means the name is already free. Any other failure must stop the load: treating the
    // bucket as empty would let the next write replace the file that should have been kept.
    if (!moved && !moved.error().is_not_found())
      co_return std::unexpected(io_store_error(moved.error(), "Failed to set aside corrupt storage bucket"));
    VOSSEL_LOG(base::kLogError, kStoreTarget, "Corrupt immutable bucket " + path.string() + " kept as " + aside);
    co_return LoadedBucket{};
  }
  LoadedBucket out;
  out.repaired = repair_bucket(*decoded, packfiles);
  if (out.repaired != 0)
    VOSSEL_LOG(base::kLogError, kStoreTarget,
               "Cleared " + std::to_string(out.repaired) +
                   " payload locations past the end of their packfile in group " + std::to_string(group) +
                   " bucket " + std::to_string(bucket) +
                   ", as left by a crash; the payloads are stored again when next fetched");
  out.table = std::move(decoded->table);
  co_return out;
}

// After a failure `loaded` stays false, so the next call tries again. The table is replaced after
// several suspension points without looking at `loaded` again, so the caller must keep other users
// off the slot for the whole call.
asio::awaitable<std::expected<void, StoreError>> ensure_bucket_loaded(Group& group, std::uint32_t bucket,
                                                                      BucketSlot& slot) {
  if (slot.bucket.loaded) co_return std::expected<void, StoreError>();
  // A memory-only group has no file, so the table as it stands is already complete.
  if (!group.directory) {
    slot.bucket.loaded = true;
    co_return std::expected<void, StoreError>();
  }
  std::vector<PackfileLength> lengths;
  if (group.packfiles) {
    auto got = group.packfiles->open_lengths();
    if (!got) co_return std::unexpected(with_context(std::move(got.error()), "Failed reading packfile lengths"));
    lengths = std::move(*got);
  }
  auto file_guard = co_await slot.file_mutex.lock();
  if (!file_guard) co_return std::unexpected(message_error("bucket load cancelled"));
  // The group folder is <store>/index/<two hex digits>, so going up twice yields the store
  // directory that bucket_path expects.
  auto loaded = co_await load_bucket(group.directory->parent_path().parent_path(), group.number, bucket,
                                     std::move(lengths));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  slot.bucket.table = std::move(loaded->table);
  slot.bucket.loaded = true;
  // Marks the bucket for writing, so the cleared locations reach the disk; otherwise the file
  // would keep the stale ones.
  if (loaded->repaired != 0) group.set_mark(bucket, Mark::Dirty);
  co_return std::expected<void, StoreError>();
}

BucketMatch find_in_bucket(const Bucket& bucket, const storage::Address& address,
                           const storage::Partition& partition, storage::MatchLevel wanted) {
  const auto stop = wanted == storage::MatchLevel::MatchHash        ? base::StopMode::KeyA
                    : wanted == storage::MatchLevel::MatchPartition ? base::StopMode::KeysAB
                                                                    : base::StopMode::Full;
  const auto found = base::search_immutable_bucket(bucket.table, address.hash, address.tail, partition, stop);
  // The level is cast, not mapped, so the search's level numbers must stay equal to those of
  // storage::MatchLevel.
  return BucketMatch{found.best, found.insert_at, static_cast<storage::MatchLevel>(found.level)};
}

// `position` counts in key order and `order` translates it to an item index: with order {2, 0, 1},
// position 0 reads item 2.
storage::ImmutableStoreEntry entry_at(const Bucket& bucket, std::uint64_t position) {
  return entry_from_item(bucket.table.items.get(bucket.table.order.get(position)));
}

// The keys are kept, so the order stays valid. The whole item is assigned plainly, last_access
// included, so no reader may be swapping that word meanwhile: hold the bucket exclusively.
void set_entry_data(Bucket& bucket, std::uint64_t position, const storage::ImmutableData& data) {
  auto& item = bucket.table.items.get_mut(bucket.table.order.get(position));
  auto entry = entry_from_item(item);
  entry.data = data;
  item = item_from_entry(entry);
}

// `insert_at` has to come from find_in_bucket for this same key, with no insertion in between, or
// the table loses its sort order.
void insert_into_bucket(Bucket& bucket, std::uint64_t insert_at, const storage::ImmutableStoreEntry& entry) {
  base::insert_immutable_bucket(bucket.table, insert_at, item_from_entry(entry));
}

// Each failure sets `cause` on the bucket again, so a caller that cleared the marks beforehand
// does not lose the pending write.
asio::awaitable<std::expected<void, StoreError>> write_bucket(Group& group, std::uint32_t bucket_number,
                                                              const Bucket& bucket, fs::path path, bool sync,
                                                              bool in_place, Mark cause, bool publish) {
  auto fail = [&](StoreError error) {
    group.set_mark(bucket_number, cause);
    return std::unexpected(std::move(error));
  };
  const std::uint64_t n = bucket.table.items.length();
  // Checked before any file is touched, so a table that could not be read back never replaces the
  // bucket on disk.
  if (n != bucket.table.order.length())
    co_return fail(with_context(message_error("Immutable store entry and index count mismatch"),
                                "Failed to serialize storage bucket"));
  std::vector<PackfileLength> current;
  if (group.packfiles) current = group.packfiles->current_lengths();
  auto plan = plan_bucket_header(group.store_version.load(), static_cast<std::uint32_t>(n), current);
  // group.packfiles is not null in this branch: without it `current` is empty, and a plan for an
  // empty list always succeeds.
  if (!plan) {
    // The lengths cannot be recorded, so make every payload durable instead:
    // then no check is needed when the bucket is read.
    auto synced = co_await group.packfiles->sync_packfiles();
    if (!synced) co_return fail(with_context(std::move(synced.error()), "Failed syncing packfiles"));
    plan = synced_bucket_header(group.store_version.load(), static_cast<std::uint32_t>(n));
  }
  // Without `in_place` the data goes to the path plus ".tmp", for example "index_0a.tmp", rather
  // than over the existing file.
  BucketWriteTarget target{path, in_place ? std::nullopt : std::optional<fs::path>(path.native() + ".tmp"), publish};
  auto written = co_await run_bucket_write_job(std::move(target), io::FileOpenOptions::create_truncate(), plan->header,
                                               bucket.table.order, bucket.table.items, std::move(plan->trailing), sync);
  if (!written) co_return fail(io_store_error(written.error()));
  co_return std::expected<void, StoreError>();
}

}  // namespace vossel::index
