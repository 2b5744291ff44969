/*
 * Moves payloads from the one old packstore in the store's "pack" folder into a packstore per
 * group, then deletes that folder. The store is claimed and loaded first; groups are then handled
 * one after another, with the buckets of a group running together and each filling its own tally.
 * A bucket's entries are repointed in memory as payloads are copied, and its file is written only
 * if every copy worked. The old folder is deleted only when no bucket reports a failure, so an
 * interrupted or partly failed run can be taken up again.
 */
#include "vossel/pack/packstore_upgrade.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "join_all.hpp"
#include "pack_errors.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/pack/packfile_read.hpp"
#include "vossel/pack/packstore_append.hpp"
#include "vossel/pack/packstore_sizes.hpp"
#include "vossel/pack/remove_store_path.hpp"

namespace vossel::pack {

namespace {

constexpr const char* kLogTarget = "vossel_storage::local::immutable_store";

// Flag bits a repeated hash takes over from the copy it shares, and the ones
// it keeps of its own.
constexpr std::uint32_t kSharedFlagBits = 0x2303FF;
constexpr std::uint32_t kOwnFlagBits = 0xC0000;

// Where the latest copied payload now lives, kept so that following entries with the same hash can
// point to it without another copy.
struct MovedEntry {
  storage::Hash32 hash{};
  std::uint32_t flags = 0;
  std::uint32_t size_payload = 0;
  std::uint32_t pack_offset = 0;
  std::uint32_t pack_file = 0;
};

// A failed metadata call counts as no folder, so the upgrade then ends quietly with its report as
// it stands.
asio::awaitable<bool> is_folder(std::filesystem::path path) {
  auto metadata = co_await io::io_driver_metadata(io::default_io_driver(), std::move(path));
  co_return metadata && metadata->is_dir();
}

// Fixed notation with two decimals: 1.234 seconds gives "1.23".
std::string seconds_text(std::chrono::steady_clock::duration elapsed) {
  char text[64];
  const auto end =
      std::to_chars(text, text + sizeof text, std::chrono::duration<double>(elapsed).count(), std::chars_format::fixed, 2).ptr;
  return std::string(text, end);
}

// Stores the result in the caller's slot, since the joined tasks return nothing. The slot must
// outlive the task.
asio::awaitable<void> tally_bucket(std::shared_ptr<PackstoreUpgradeStore> store, std::uint8_t group,
                                   std::uint32_t bucket, std::shared_ptr<Packstore> old_packstore,
                                   BucketUpgradeTally& out) {
  out = co_await upgrade_bucket_packstores(std::move(store), group, bucket, std::move(old_packstore));
}

}  // namespace

// Copies one bucket's payloads while holding the bucket, so its entries are changed, and if need
// be restored, under the same hold. The tally tells the caller whether the old packstore is still
// needed.
asio::awaitable<BucketUpgradeTally> upgrade_bucket_packstores(std::shared_ptr<PackstoreUpgradeStore> store,
                                                              std::uint8_t group, std::uint32_t bucket,
                                                              std::shared_ptr<Packstore> old_packstore) {
  BucketUpgradeTally tally;
  auto held = co_await store->lock_bucket(group, bucket);
  if (!held) co_return tally;
  auto group_packstore = store->group_packstore(group);

  // A bucket written by an earlier, interrupted run points into the group
  // packstore already; moving it again would copy from the wrong packstore.
  auto total = co_await packstore_total_size(group_packstore);
  // Both conditions are needed. Buckets of one group share the group packstore, so it may already
  // hold a neighbour's payloads while this bucket still points into the old one; only a bucket not
  // loaded from a legacy file is taken as done. It counts as written, so it does not keep the old
  // folder alive.
  if (total && *total > 0 && !held->loaded_from_legacy_file()) {
    VOSSEL_LOG(base::kLogInfo, kLogTarget,
               "Ignore upgrade of packstore for bucket " + std::to_string(group) + " " + std::to_string(bucket) +
                   ", already upgraded");
    tally.skipped = true;
    tally.written = true;
    co_return tally;
  }

  // A bucket with a payload that could not be moved is put back as it was and
  // not written: its file keeps pointing into the old packstore, which stays,
  // so the next opening tries it again and nothing is lost.
  std::vector<std::pair<std::size_t, storage::ImmutableStoreEntry>> originals;
  std::optional<MovedEntry> last_moved;
  for (std::size_t position = 0; position < held->entry_count(); ++position) {
    storage::ImmutableStoreEntry entry = held->entry(position);
    // Saved before any change and for every entry, so that a later failure can undo the whole
    // bucket.
    originals.emplace_back(position, entry);
    storage::ImmutableData& data = entry.data;
    // Such an entry has no packfile to copy from and stays as it is. It also leaves last_moved
    // alone, so equal hashes on either side of it still share a copy.
    if (data.pack_file == 0) continue;
    // Only the latest copy is remembered, so sharing works for equal hashes that follow each
    // other. Hashes A, A, B, A lead to three copies: the first A, B and the last A.
    if (last_moved && entry.address.hash == last_moved->hash) {
      data.pack_offset = last_moved->pack_offset;
      data.pack_file = last_moved->pack_file;
      data.size_payload = last_moved->size_payload;
      // For example, shared flags 0x101 and own flags 0x40003 give 0x101 | 0x40000 = 0x40101, plus
      // kFlagPresent when the shared copy has a packfile. The low bits 0x3 of the entry itself are
      // lost.
      data.flags = (last_moved->flags & kSharedFlagBits) | (data.flags & kOwnFlagBits) |
                   (last_moved->pack_file != 0 ? storage::kFlagPresent : 0);
      held->set_entry(position, entry);
      continue;
    }
    last_moved.reset();

    auto payload = co_await read_packfile_payload(old_packstore, data.pack_file, data.pack_offset, data.size_payload);
    if (!payload) {
      auto error = std::move(payload).error().context("Read from packstore failed");
      VOSSEL_LOG(base::kLogError, kLogTarget, "Failed to read payload from old packstore in upgrade: " + error.display());
      // The loop goes on after a failure, so the tally covers every payload that could not be
      // moved.
      ++tally.failed;
      continue;
    }
    auto location = co_await append_payload(group_packstore, std::move(*payload));
    if (!location) {
      VOSSEL_LOG(base::kLogError, kLogTarget,
                 "Failed to write payload to group packstore in upgrade: " + location.error().display());
      ++tally.failed;
      continue;
    }
    data.pack_file = location->pack_file;
    data.pack_offset = location->pack_offset;
    held->set_entry(position, entry);
    // Recorded after the new location is in place, so repeats point into the group packstore and
    // not the old one.
    last_moved = MovedEntry{entry.address.hash, data.flags, data.size_payload, data.pack_offset, data.pack_file};
    ++tally.moved;
  }
  if (tally.failed != 0) {
    for (const auto& [position, original] : originals) held->set_entry(position, original);
    // The restored entries no longer use the copies already appended, so none of them counts as
    // moved.
    tally.moved = 0;
    co_return tally;
  }
  // Marked while the bucket is still held; the hold is let go before write_bucket runs.
  held->mark_dirty();
  held.reset();
  tally.written = co_await store->write_bucket(group, bucket);
  co_return tally;
}

// Having no store folder or no old pack folder is not an error and gives an untouched report.
// Later failures to claim, load, move or delete are returned as errors.
asio::awaitable<PackResult<PackstoreUpgradeReport>> upgrade_old_packstore(
    std::shared_ptr<PackstoreUpgradeStore> store) {
  PackstoreUpgradeReport report;
  const auto store_dir = store->store_dir();
  if (!store_dir) co_return report;
  const std::filesystem::path old_dir = *store_dir / "pack";
  if (!co_await is_folder(old_dir)) co_return report;

  auto claim = co_await store->claim_exclusive_with_reload();
  if (!claim)
    co_return std::unexpected(std::move(claim).error().context("Failed to claim the store for a packfile upgrade"));
  // Another process may have finished the upgrade while this one waited.
  if (!co_await is_folder(old_dir)) co_return report;
  report.found_old_packstore = true;

  auto loaded = co_await store->load_whole_store();
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  const auto started = std::chrono::steady_clock::now();

  auto old_packstore = new_packstore(*store_dir);
  auto old_total = co_await packstore_total_size(old_packstore);
  // Left for the next opening to try again.
  if (!old_total) co_return report;

  if (*old_total == 0) {
    VOSSEL_LOG(base::kLogInfo, kLogTarget, "Ignore upgrade of packstore, old packstore is empty");
    old_packstore.reset();
    // Nothing is lost if an empty packstore stays behind, so a failed removal shows only in the
    // report.
    report.old_packstore_removed = static_cast<bool>(co_await remove_store_path(old_dir));
    co_return report;
  }

  VOSSEL_LOG(base::kLogError, kLogTarget, "Upgrading old global packfiles to new group packfiles");
  std::uint64_t failed_entries = 0;
  std::uint64_t unwritten_buckets = 0;
  // The counter is wider than the group number because a std::uint8_t would wrap from 255 to 0 and
  // never end the loop.
  for (unsigned group = 0; group < 256; ++group) {
    const std::uint32_t buckets = store->bucket_count(static_cast<std::uint8_t>(group));
    // Sized up front so the references handed to the tasks stay valid; join_all finishes before
    // the vector goes away.
    std::vector<BucketUpgradeTally> tallies(buckets);
    std::vector<asio::awaitable<void>> tasks;
    tasks.reserve(buckets);
    for (std::uint32_t bucket = 0; bucket < buckets; ++bucket)
      tasks.push_back(tally_bucket(store, static_cast<std::uint8_t>(group), bucket, old_packstore, tallies[bucket]));
    co_await detail::join_all(std::move(tasks));
    for (const BucketUpgradeTally& tally : tallies) {
      report.moved += tally.moved;
      failed_entries += tally.failed;
      if (tally.skipped) ++report.skipped_buckets;
      if (!tally.written) ++unwritten_buckets;
    }
  }

  if (failed_entries != 0 || unwritten_buckets != 0) {
    // Payloads that were not moved, or bucket files that still point into the
    // old folder, can only be recovered from it.
    std::string message = "Old packstore kept: " + std::to_string(failed_entries) +
                          " payloads were not moved and " + std::to_string(unwritten_buckets) +
                          " buckets were not written";
    VOSSEL_LOG(base::kLogError, kLogTarget, message);
    co_return std::unexpected(detail::plain_failure(std::move(message)));
  }

  // The bucket tasks have ended with their copies of this pointer, and this one is dropped before
  // the folder is deleted.
  old_packstore.reset();
  auto removed = co_await remove_store_path(old_dir);
  if (!removed)
    co_return std::unexpected(detail::io_failure(removed.error(), "Failed to remove old packstore directory"));
  report.old_packstore_removed = true;
  VOSSEL_LOG(base::kLogError, kLogTarget,
             "Packstore upgraded in " + seconds_text(std::chrono::steady_clock::now() - started) + "s");
  co_return report;
}

}  // namespace vossel::pack
