/*
 * Stores fragments: the index entry is decided under the bucket's write lock, and payload bytes
 * are appended to a packfile only when that decision asks for them. The index step then runs a
 * second time with the new location, so an entry does not name bytes before they are written. A
 * changed entry marks its bucket dirty and schedules a commit of its group in the background. Each
 * index step also records what it replaced; if a verification of the written bytes fails, that
 * record is used to put the earlier entries back.
 */
#include "vossel/store/store_put.hpp"

#include <chrono>
#include <string>

#include "local_store_helpers.hpp"
#include "gate_guard.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/pack/packfile_read.hpp"
#include "vossel/pack/packstore_append.hpp"
#include "vossel/pack/payload_buffers.hpp"
#include "vossel/storage/compression.hpp"
#include "vossel/storage/content_hash.hpp"
#include "vossel/storage/integrity_errors.hpp"
#include "vossel/store/find_entry.hpp"
#include "vossel/store/group_flush.hpp"
#include "vossel/store/header_checks.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

using namespace file_helpers;

// The limit itself is allowed: a payload of 262144 bytes passes and one of 262145 is refused.
constexpr std::uint32_t kFragmentThreshold = 262144;

using Done = std::expected<void, storage::StoreError>;

// Also carries hash collisions, length mismatches and failed verification, so this error kind does
// not by itself mean that something was too large.
storage::StoreError oversized(std::string message) {
  return storage::StoreError::make(error_set::Oversized{std::move(message)});
}

error_set::ContentAddress content_address(const storage::Address& address) {
  error_set::ContentAddress out;
  out.hash = address.hash;
  out.second = address.tail;
  return out;
}

// Same-hash neighbours of `position` that are live and point elsewhere follow
// the new location, so every key of one content reads the same bytes.
void redirect_same_hash(index::Bucket& bucket, std::uint64_t position, const storage::ImmutableStoreEntry& placed,
                        std::vector<PriorEntry>& priors) {
  // The two walks below stop at the first entry with another hash, so they rely on entries with
  // equal hashes being adjacent in the bucket's order.
  const auto count = bucket.table.order.length();
  auto visit = [&](std::uint64_t p) {
    auto other = index::entry_at(bucket, p);
    if (other.address.hash != placed.address.hash) return false;
    // Returning true steps over the tombstone and goes on; a live entry may lie behind it.
    if (is_tombstone(other.data)) return true;
    if (other.data.pack_file == placed.data.pack_file && other.data.pack_offset == placed.data.pack_offset)
      return true;
    // Recorded before the change, so that undo_index_step can give this key its old location back.
    priors.push_back({other.partition, other.address.tail, other.data});
    auto data = other.data;
    data.pack_offset = placed.data.pack_offset;
    data.pack_file = placed.data.pack_file;
    data.size_payload = placed.data.size_payload;
    // The bits in 0x2303ff go with the bytes and come from the placed entry, as size_payload does;
    // the bits in 0xc0000 belong to the key and stay. With 0x40002 placed and 0x80001 here, the
    // result is 0x80002 plus the present flag.
    data.flags = storage::kFlagPresent | (placed.data.flags & 0x2303ff) | (other.data.flags & 0xc0000);
    index::set_entry_data(bucket, p, data);
    return true;
  };
  // Looks at p - 1, and tests p > 0 first because p is unsigned. From position 4 this visits 3, 2
  // and so on; the second loop visits 5, 6 and so on.
  for (std::uint64_t p = position; p > 0 && visit(p - 1); --p) {
  }
  for (std::uint64_t p = position + 1; p < count && visit(p); ++p) {
  }
}

// Commits one group after a delay. Nobody waits for the result, so failures are logged.
asio::awaitable<void> background_group_commit(std::weak_ptr<LocalImmutableStore> weak, std::uint8_t g,
                                              std::chrono::nanoseconds delay) {
  if (delay.count() != 0) {
    const base::CancelToken never;
    const std::chrono::steady_clock::duration wait = delay;
    co_await base::sleep_for(wait, never);
  }
  // Locked only after the wait: a scheduled commit does not keep the store alive, and does nothing
  // if the store has gone by then.
  auto store = weak.lock();
  if (!store) co_return;
  // Cleared before committing: a change made during the commit schedules
  // another one instead of being left behind.
  store->writer_scheduled(g).store(false, std::memory_order_release);
  auto claim = co_await acquire_store_claim(store, ClaimMode::Shared);
  if (!claim) {
    VOSSEL_LOG(base::kLogError, kStoreLogTarget,
               "Failed to flush group " + std::to_string(g) + ": " + claim.error().display());
    co_return;
  }
  // The write-back of a put is made durable.
  auto committed = co_await commit_group_task(store, g, nullptr, true, false);
  if (!committed)
    VOSSEL_LOG(base::kLogError, kStoreLogTarget,
               "Failed to flush group " + std::to_string(g) + ": " + committed.error().display());
}

}  // namespace

// The order table lists item numbers by position, and the items themselves are kept without gaps,
// so a removal has to repair both. With order 2 4 0 1 3, removing position 0 frees item 2 and
// leaves 4 0 1 3; item 4 moves into place 2, and the order becomes 2 0 1 3.
void remove_from_bucket(index::Bucket& bucket, std::uint64_t position) {
  auto& table = bucket.table;
  const auto item = table.order.get(position);
  // Taken before the pop, while length() - 1 is still the number of the item that will move.
  const auto last = static_cast<std::remove_cvref_t<decltype(item)>>(table.items.length() - 1);
  table.order.remove(position);
  table.items.pop_last_into(item);
  // The removed item was itself the last one, so nothing moved and no position needs changing.
  if (item == last) return;
  // The last item moved into the freed place; its position entry follows it.
  for (std::uint64_t p = 0; p < table.order.length(); ++p) {
    if (table.order.get(p) == last) {
      table.order.get_mut(p) = item;
      break;
    }
  }
}

// Decides and applies one index change while the bucket's write lock is held. Availability says
// whether the caller has no bytes, has bytes not yet written, or has written them at the given
// location. With unwritten bytes that turn out to be needed it returns PayloadNeeded and changes
// nothing; the caller then appends them and calls again. The lock is free in between, so the
// second call makes all its checks afresh. Without force, an entry that gained a location
// meanwhile keeps it, and the new one is not used.
asio::awaitable<std::expected<IndexStep, storage::StoreError>> insert_index_entry(
    LocalStoreRef store, storage::Partition partition, storage::Address address, storage::Fragment header,
    PayloadAvailability availability, std::uint32_t pack_file, std::uint32_t pack_offset, bool force) {
  auto held = co_await lock_bucket_for_write(store, address.hash);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto& group = *held->group;
  auto& bucket = held->slot->bucket;
  // The search can also return a weaker match, where the content is known but under another key.
  // Both kinds are handled below.
  const auto match = index::find_in_bucket(bucket, address, partition, storage::MatchLevel::MatchFull);
  const bool found = match.level != storage::MatchLevel::MatchNone;
  storage::ImmutableStoreEntry previous;
  if (found) previous = index::entry_at(bucket, match.position);
  const auto& f = previous.data;
  const bool full = match.level == storage::MatchLevel::MatchFull;

  IndexStep step;
  // A put without bytes cannot bring a deleted entry back, as there is nothing to serve for it.
  if (full && availability == PayloadAvailability::None && is_tombstone(f))
    co_return std::unexpected(storage::StoreError::make(error_set::AddressNotFound{content_address(address)}));
  // One hash with two content sizes cannot be the same content. A live entry makes this an error;
  // a tombstone may be overwritten.
  if (found && f.size_content != header.size_content) {
    if (!is_tombstone(f))
      co_return std::unexpected(oversized("Hash collision in immutable store for " + hash_hex(address) + " size " +
                                          std::to_string(header.size_content) + ", previous entry has size " +
                                          std::to_string(f.size_content)));
    VOSSEL_LOG(base::kLogError, kStoreLogTarget,
               "Overwriting obliterated fragment for address: " + storage::address_text(address));
  }

  std::uint32_t flags = header.flags;
  std::uint32_t size_payload = header.size_payload;
  bool located = false;
  if (found && !full) {
    // A tombstone's location is not reused: its bytes may be gone.
    if ((!force || availability == PayloadAvailability::None) && f.pack_file != 0 && !is_tombstone(f)) {
      // The content is already stored under another key, so the new entry shares its location and
      // nothing is written. A forced put that brings bytes does not take this path.
      size_payload = f.size_payload;
      pack_offset = f.pack_offset;
      pack_file = f.pack_file;
      // The bits in 0x2303ff describe the existing bytes and have to come along with their
      // location; those in 0x1c0000 are taken from the request.
      flags = (f.flags & 0x2303ff) | (header.flags & 0x1c0000);
      located = true;
    }
  } else if (full) {
    // A tombstone's old location is never served again: new bytes replace it.
    const bool store_payload =
        availability != PayloadAvailability::None && (force || f.pack_file == 0 || is_tombstone(f));
    // The entry keeps its location and at most its flags change. The 0xc0000 bits are replaced by
    // the request's, not merged with them, so a caller that wants an old bit kept has to pass it
    // in.
    if (!store_payload) {
      const std::uint32_t o = (f.pack_file != 0 ? storage::kFlagPresent : 0) | (header.flags & 0xc0000);
      step.data = f;
      // Same flags as stored: the bucket is not marked, so a repeated put causes no write to disk.
      if (o == (f.flags & 0x1c0000)) co_return step;
      step.priors.push_back({previous.partition, previous.address.tail, f});
      step.data.flags = o | (f.flags & 0x2303ff);
      index::set_entry_data(bucket, match.position, step.data);
      group.set_mark(held->number, index::Mark::Dirty);
      step.outcome = IndexOutcome::FlagsChanged;
      co_return step;
    }
  }
  // No existing location could be used. Bytes that are at hand but not yet written are asked for
  // here, before anything in the bucket has changed.
  if (!located) {
    if (availability == PayloadAvailability::Available) {
      step.outcome = IndexOutcome::PayloadNeeded;
      co_return step;
    }
    // With no bytes at all the entry is still recorded, with pack_file 0: known, but without a
    // local payload.
    if (availability == PayloadAvailability::None) pack_file = pack_offset = 0;
  }

  storage::ImmutableStoreEntry placed;
  placed.address = address;
  placed.partition = partition;
  // Present follows from pack_file. The mask drops bit 0x100000 of the incoming flags: 0x1c0003
  // becomes 0xc0003.
  placed.data.flags = (pack_file != 0 ? storage::kFlagPresent : 0) | (flags & 0x2f03ff);
  placed.data.size_payload = size_payload;
  placed.data.size_content = header.size_content;
  placed.data.pack_offset = pack_offset;
  placed.data.pack_file = pack_file;
  placed.data.last_access = unix_seconds_now();
  std::uint64_t position = match.insert_at;
  if (full) {
    // The key is already in the table, so its data is overwritten in place and the order does not
    // change.
    position = match.position;
    step.priors.push_back({partition, address.tail, f});
    index::set_entry_data(bucket, position, placed.data);
  } else {
    // An empty prior records that the key did not exist, which tells undo_index_step to remove it
    // instead of restoring it.
    step.priors.push_back({partition, address.tail, std::nullopt});
    index::insert_into_bucket(bucket, position, placed);
  }
  // Skipped for an entry without bytes, as it would replace the good locations of its neighbours
  // with none.
  if (pack_file != 0) redirect_same_hash(bucket, position, placed, step.priors);
  group.set_mark(held->number, index::Mark::Dirty);
  step.outcome = IndexOutcome::Changed;
  step.data = placed.data;
  co_return step;
}

// Does nothing for a store held in memory, nor for evictable entries when the store does not
// persist them. The bucket's dirty mark is already set by then, so a later flush_store still
// covers the change.
void schedule_group_commit(const LocalStoreRef& store, std::uint8_t g, std::uint32_t new_flags) {
  if (!store->directory()) return;
  if ((new_flags & storage::kFlagEvictable) != 0 && !store->persist_evictable()) return;
  schedule_group_commit_after(store, g, std::chrono::seconds(store->write_back_delay()));
}

void schedule_group_commit_after(const LocalStoreRef& store, std::uint8_t g, std::chrono::nanoseconds delay) {
  // The exchange lets one caller through until the task clears the flag again. Later changes join
  // the commit already waiting, and the delay they ask for is ignored.
  if (store->writer_scheduled(g).exchange(true, std::memory_order_acq_rel)) return;
  std::weak_ptr<LocalImmutableStore> weak = store;
  base::main_runtime_handle().spawn(background_group_commit(std::move(weak), g, delay));
}

namespace {

// Reads the payload at `d` and checks that its content hashes to `hash`.
// The caller is inside the group's payload gate.
asio::awaitable<Done> check_payload_at(const LocalStoreRef& store, std::uint8_t g, const storage::ImmutableData& d,
                                       const storage::Hash32& hash) {
  auto packstore = store->packstore(g);
  auto bytes = co_await pack::read_packfile_payload(std::move(packstore), d.pack_file, d.pack_offset, d.size_payload);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()).context("Read from packstore failed"));
  if ((*bytes)->size() != d.size_payload)
    co_return std::unexpected(storage::StoreError::internal("payload read back has the wrong length"));
  const auto header = d.header();
  std::vector<std::byte> content;
  const auto* data = reinterpret_cast<const std::byte*>((*bytes)->data());
  std::span<const std::byte> view(data, (*bytes)->size());
  // The hash is that of the content, so a payload with any of the bits in 0xfe set is decompressed
  // first.
  if ((header.flags & 0xfe) != 0) {
    auto decoded = storage::decompress_fragment(header, view);
    if (!decoded) co_return std::unexpected(storage::decompression_failure_error(std::move(decoded).error()));
    // Copied out because decoded ends with this block, while view is used after it.
    content.assign(decoded->payload.begin(), decoded->payload.end());
    view = std::span<const std::byte>(content);
  }
  const storage::Hash32 computed = storage::content_hash(view);
  if (computed != hash)
    co_return std::unexpected(storage::StoreError::internal("Hash verification failed " +
                                                           storage::hex_text(computed) + " != " +
                                                           storage::hex_text(hash)));
  co_return Done();
}

}  // namespace

// Looks the entry up again and reads the bytes through the location the index now holds, so it
// tests what a later read would get. The gate is held across both. An entry that another task has
// removed meanwhile counts as a failure.
asio::awaitable<Done> verify_written(LocalStoreRef store, storage::Partition partition, storage::Address address) {
  const std::uint8_t g = index::group_of(address.hash);
  GateGuard gate(store->payload_gate(g));
  auto found = co_await find_entry(store, partition, address, false);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->level != storage::MatchLevel::MatchFull || found->tombstone() || found->data.pack_file == 0)
    co_return std::unexpected(storage::StoreError::internal("written entry is gone"));
  co_return co_await check_payload_at(store, g, found->data, address.hash);
}

// Takes back one index step, for the key itself and for each neighbour it redirected. The earlier
// locations are checked first, inside the payload gate, and the bucket lock is taken only after
// the gate is left, so no payload is read while the bucket is locked.
asio::awaitable<void> undo_index_step(LocalStoreRef store, storage::Address address, std::vector<PriorEntry> priors,
                                      std::uint32_t pack_file, std::uint32_t pack_offset) {
  const std::uint8_t g = index::group_of(address.hash);
  // Compaction checks that nothing points into a packfile and truncates it
  // under the commit lock: holding it here, an earlier location is either
  // still seen by a later compaction or already gone, and then its bytes no
  // longer hash to the address (emptied or refilled packfile).
  auto loaded = co_await store->loaded_group(g);
  if (!loaded) co_return;
  auto commit = co_await index::lock_group_commit(**loaded);
  if (!commit) co_return;
  // Starts with 0 for every prior, so a key that did not exist before stays marked for removal.
  std::vector<char> restorable(priors.size(), 0);
  {
    GateGuard gate(store->payload_gate(g));
    for (std::size_t i = 0; i < priors.size(); ++i) {
      const auto& before = priors[i].before;
      if (!before) continue;
      // Such an entry names no bytes to serve, so there is nothing to check and it can come back
      // as it was.
      if (before->pack_file == 0 || is_tombstone(*before)) {
        restorable[i] = 1;
        continue;
      }
      auto intact = co_await check_payload_at(store, g, *before, address.hash);
      // Bytes that cannot be read count the same as bytes with the wrong hash: the old entry does
      // not come back.
      restorable[i] = intact.has_value();
    }
  }
  auto held = co_await lock_bucket_for_write(store, address.hash);
  if (!held) co_return;
  auto& bucket = held->slot->bucket;
  for (std::size_t i = 0; i < priors.size(); ++i) {
    const auto& prior = priors[i];
    // All priors of a step have the same hash, so tail and partition are enough to name each key.
    storage::Address key{address.hash, prior.tail};
    const auto match = index::find_in_bucket(bucket, key, prior.partition, storage::MatchLevel::MatchFull);
    if (match.level != storage::MatchLevel::MatchFull) continue;
    const auto now = index::entry_at(bucket, match.position).data;
    // Only entries that still point where the step put them are touched. If the step wrote to file
    // 7 and a later put has moved the key to file 9, the later entry stays.
    if (now.pack_file != pack_file || now.pack_offset != pack_offset) continue;  // changed since
    // The dereference depends on the loop above, which sets restorable only for a prior that has a
    // value.
    if (restorable[i])
      index::set_entry_data(bucket, match.position, *prior.before);
    else
      remove_from_bucket(bucket, match.position);  // added by the step, or its bytes are gone
  }
  held->group->set_mark(held->number, index::Mark::Dirty);
}

namespace {

// Runs the whole write: size checks, index step, append if asked for, second index step,
// scheduling and verification. The sizes are checked first, so a refused fragment leaves index and
// packfiles as they were.
asio::awaitable<Done> commit_fragment(LocalStoreRef store, storage::Partition partition, storage::Address address,
                                      storage::Fragment header, std::optional<std::vector<std::uint8_t>> payload,
                                      bool force) {
  if (header.size_payload == 0) co_return std::unexpected(oversized("Invalid payload"));
  if (header.size_payload > kFragmentThreshold)
    co_return std::unexpected(oversized("fragment size_payload " + std::to_string(header.size_payload) +
                                        " exceeds FRAGMENT_SIZE_THRESHOLD " + std::to_string(kFragmentThreshold)));
  if (payload && payload->size() != header.size_payload)
    co_return std::unexpected(oversized("fragment payload length mismatch on store: buffer " +
                                        std::to_string(payload->size()) + " vs size_payload " +
                                        std::to_string(header.size_payload)));
  const auto availability = payload ? PayloadAvailability::Available : PayloadAvailability::None;
  // The location is 0, 0 on this first call, because nothing has been written yet.
  auto step = co_await insert_index_entry(store, partition, address, header, availability, 0, 0, force);
  if (!step) co_return std::unexpected(std::move(step.error()));
  const std::uint8_t g = index::group_of(address.hash);
  if (step->outcome == IndexOutcome::PayloadNeeded) {
    // Held from the append until the index names the new location, since in between no entry
    // points at those bytes. It is left at the end of this block, and verify_written then enters
    // the gate for itself.
    GateGuard gate(store->payload_gate(g));
    auto bytes = pack::share_payload_buffer(std::move(*payload));
    auto packstore = store->packstore(g);
    auto location = co_await pack::append_payload(std::move(packstore), std::move(bytes));
    if (!location)
      co_return std::unexpected(
          std::move(location.error()).context("Failed storing immutable data, packstore write failed"));
    step = co_await insert_index_entry(store, partition, address, header, PayloadAvailability::Written,
                                       location->pack_file, location->pack_offset, force);
    if (!step) co_return std::unexpected(std::move(step.error()));
  }
  if (step->outcome == IndexOutcome::Changed || step->outcome == IndexOutcome::FlagsChanged)
    schedule_group_commit(store, g, step->data.flags);
  // A change of flags alone leaves the bytes as they were and is not verified. An entry that took
  // over an existing location is, although this put wrote nothing.
  if (step->outcome == IndexOutcome::Changed && store->verify_write() && step->data.pack_file != 0 &&
      !is_tombstone(step->data)) {
    auto verified = co_await verify_written(store, partition, address);
    if (!verified) {
      VOSSEL_LOG(base::kLogError, kStoreLogTarget, "Store write verify failed: " + verified.error().display() + "\n");
      // An entry that names bytes which do not hash to its address would
      // serve wrong content; it goes, and the earlier entries come back.
      co_await undo_index_step(store, address, std::move(step->priors), step->data.pack_file,
                               step->data.pack_offset);
      co_return std::unexpected(oversized("Failed to verify written data"));
    }
  }
  co_return Done();
}

// The write half of a put, with the put's own context on a failure.
asio::awaitable<Done> store_found(LocalStoreRef self, storage::Partition partition, storage::Address address,
                                  storage::Fragment header, std::optional<std::vector<std::uint8_t>> payload,
                                  bool force) {
  auto done = co_await commit_fragment(std::move(self), partition, address, header, std::move(payload), force);
  if (!done)
    co_return std::unexpected(
        std::move(done.error()).context("Failed to store in immutable store for put " + hash_hex(address)));
  co_return done;
}

}  // namespace

// Settles the cases that need no write with a lookup of its own, then leaves the rest to
// store_found. The lookup holds no lock past its return, so its answer can be out of date;
// insert_index_entry decides again under the bucket lock.
StoreFuture<void> LocalImmutableStore::put_fragment(storage::Partition partition, storage::Address address,
                                                    storage::Fragment header,
                                                    std::optional<std::vector<std::uint8_t>> payload, bool force) {
  auto self = shared_from_this();
  auto claim = co_await claim_store(self, ClaimMode::Shared);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  // Clears every bit outside the mask, 0x200000 among them: 0x2c0001 becomes 0xc0001.
  if ((header.flags & storage::kFlagServerManagedB) != 0) header.flags &= 0x1f03ff;
  std::optional<std::uint64_t> length;
  if (payload) length = payload->size();
  if (auto checked = check_put_header(header, length); !checked) co_return std::unexpected(std::move(checked.error()));
  // A forced put with bytes writes whatever is stored, so the lookup is skipped; the collision
  // check still happens in insert_index_entry.
  if (force && payload) {
    VOSSEL_LOG(base::kLogInfo, kStoreLogTarget, "Force overwrite fragment in local store");
    co_return co_await store_found(self, partition, address, header, std::move(payload), force);
  }
  auto found = co_await find_entry(self, partition, address, true);
  if (!found)
    co_return std::unexpected(
        std::move(found.error()).context("Failed to find in immutable store for put " + hash_hex(address)));
  const bool full = found->level == storage::MatchLevel::MatchFull;
  if (full && !payload && found->tombstone())
    co_return std::unexpected(storage::StoreError::make(error_set::PayloadNotFound{address.hash}));
  if (found->level != storage::MatchLevel::MatchNone && header.size_content != found->data.size_content) {
    if (!found->tombstone()) co_return std::unexpected(storage::StoreError::internal("Hash collision"));
    VOSSEL_LOG(base::kLogError, kStoreLogTarget,
               "Overwriting obliterated fragment at " + storage::address_text(address));
  }
  if (full) {
    // An existing entry needs work in two cases: it has no local bytes and this put brings them,
    // or the put marks it evictable and it is not yet. Storing the same fragment a second time
    // meets neither and ends here as a success.
    const bool update = (found->data.pack_file == 0 && payload) ||
                        ((header.flags & storage::kFlagEvictable) != 0 &&
                         (found->data.flags & storage::kFlagEvictable) == 0);
    if (!update && !force) co_return Done();
    // Carries the stored evictable flag into the request, because the index step builds the new
    // flags from the request's header.
    header.flags |= found->data.flags & storage::kFlagEvictable;
  }
  co_return co_await store_found(self, partition, address, header, std::move(payload), force);
}

}  // namespace vossel::store
