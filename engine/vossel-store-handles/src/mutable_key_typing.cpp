/*
 * Walks the local mutable store and, where it can tell what an untyped entry is, writes that kind
 * into byte 2 of its key. type_bucket copies a bucket's untyped entries out under the lock,
 * classifies them with the lock released, then locks again for apply_kinds, which looks each one
 * up afresh because it may have changed meanwhile. Classification starts from the entry's value:
 * if the local store or the remote holds an item under it, the item's content decides, otherwise
 * the value is tried as a 16-byte ID.
 */
#include "vossel/store_handles/mutable_key_typing.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "vossel/base/log_sink.hpp"
#include "vossel/mutable_store/bucket_files.hpp"
#include "vossel/session/session_query.hpp"
#include "vossel/state/fragment_expansion.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/staged_anchor.hpp"
#include "vossel/store_handles/metadata_values.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store_handles {
namespace {

constexpr std::size_t kKindByte = 2;  // where typed stores keep an entry's kind

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

std::string hex(std::span<const std::uint8_t> bytes) { return storage::hex_text(bytes); }

void log_line(const std::string& text) { VOSSEL_LOG(base::kLogInfo, kMutableTypingLogTarget, text); }

void log_found(const Key32& key, std::string_view what) {
  VOSSEL_LOG(base::kLogInfo, kMutableTypingLogTarget, "Mutable key " + hex(key) + " found to be " + std::string(what));
}

// One fitting key is enough. parent has to be 16 bytes, category valid UTF-8 and protect a
// one-byte Bool, so a blob with nothing but a 4-byte parent does not count.
bool names_branch_metadata(std::span<const std::uint8_t> blob) {
  return find_metadata_value(blob, "stack").has_value() || read_metadata_id16(blob, "parent").has_value() ||
         find_metadata_value(blob, "branch-point").has_value() || read_metadata_text(blob, "category").has_value() ||
         read_metadata_bool(blob, "protect").has_value();
}

bool names_repository_metadata(std::span<const std::uint8_t> blob) {
  return read_metadata_id16(blob, "default-branch").has_value() ||
         read_metadata_text(blob, "description").has_value();
}

// Whether `records` holds `key` untyped or under `typed` (the walk may have
// typed the record already, or it was written typed).
asio::awaitable<bool> record_exists(mutable_store::MutableStorage& records, const state::RepositoryId& repository,
                                    const Key32& key, MutableKeyKind typed) {
  for (const auto kind : {MutableKeyKind::Untyped, typed}) {
    // A lookup that yields no value counts as absent, whatever the reason.
    auto found = co_await records.get(repository, key, static_cast<std::uint32_t>(kind));
    if (found) co_return true;
  }
  co_return false;
}

asio::awaitable<bool> local_store_holds(const state::StoreAccess& access, const Value32& value) {
  auto found = co_await access.store->read_metadata(access.repository_id, storage::Address{value, {}});
  // A failed read and MatchNone both mean not held; any other match level counts as held.
  co_return found && found->level != storage::MatchLevel::MatchNone;
}

DataStoreError cancelled_walk() { return DataStoreError::internal("the typing walk was cancelled"); }

// Copy of one table item that stays usable after the bucket lock is released. value is compared
// later to confirm that the item is still the one that was classified.
struct UntypedEntry {
  mutable_store::Partition16 partition{};
  Key32 key{};
  Value32 value{};
  MutableKeyKind kind = MutableKeyKind::Untyped;
};

// Gives the classified entries their kind under the bucket's lock. Returns
// whether anything changed.
bool apply_kinds(base::MutableBucketTable& table, const std::vector<UntypedEntry>& entries) {
  bool changed = false;
  for (const auto& entry : entries) {
    if (entry.kind == MutableKeyKind::Untyped) continue;
    const auto found = base::search_mutable_bucket(table, entry.key, entry.partition);
    if (!found.found || found.value != entry.value) continue;  // changed while it was classified
    Key32 typed = entry.key;
    typed[kKindByte] = static_cast<std::uint8_t>(entry.kind);
    // If the typed key is already present, the untyped item is left alone, so the rewrite does not
    // produce two items with the same key and partition.
    if (base::search_mutable_bucket(table, typed, entry.partition).found) continue;
    // position indexes table.order, which gives the item number; the item is re-keyed where it
    // lies.
    table.items.get_mut(table.order.get(found.position)).first_key = typed;
    changed = true;
  }
  if (!changed) return false;
  // Back into key order; a stable sort keeps equal entries in their order.
  std::vector<base::ItemNumber> order(table.order.length());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = table.order.get(i);
  // Byte 2 takes part in the comparison, so a re-keyed item can belong elsewhere: a key starting
  // 0A 0B 00 that gets a kind byte of 3 now sorts after one starting 0A 0B 01. Only item numbers
  // are sorted; the items stay in place.
  std::ranges::stable_sort(order, [&table](base::ItemNumber a, base::ItemNumber b) {
    const auto& x = table.items.get(a);
    const auto& y = table.items.get(b);
    return std::tie(x.first_key, x.second_key) < std::tie(y.first_key, y.second_key);
  });
  for (std::size_t i = 0; i < order.size(); ++i) table.order.get_mut(i) = order[i];
  return true;
}

// type_bucket holds the slot's lock for both of its calls. A store without a directory, or a
// bucket already loaded, succeeds at once.
asio::awaitable<std::expected<void, DataStoreError>> load_if_needed(mutable_store::LocalMutableStore& store,
                                                                    mutable_store::MutableGroup& group,
                                                                    std::uint32_t b, mutable_store::MutableBucketSlot& slot) {
  if (!store.directory() || slot.bucket.loaded.load()) co_return std::expected<void, DataStoreError>();
  auto loaded = co_await mutable_store::load_mutable_bucket(group, b, slot, store.fail_on_corrupt());
  if (!loaded) co_return std::unexpected(std::move(loaded.error()).context("Failed to deserialize mutable store bucket"));
  co_return std::expected<void, DataStoreError>();
}

asio::awaitable<std::expected<void, DataStoreError>> type_bucket(mutable_store::LocalMutableStore& store,
                                                                 mutable_store::MutableGroup& group, std::uint32_t b,
                                                                 const state::StoreAccess& access) {
  auto& slot = group.slot(b);
  std::vector<UntypedEntry> entries;
  {
    // The braces end the first locked stretch before classification starts. entries holds copies,
    // so nothing refers to the table afterwards.
    auto guard = co_await slot.lock.lock();
    if (!guard) co_return std::unexpected(cancelled_walk());
    auto loaded = co_await load_if_needed(store, group, b, slot);
    if (!loaded) co_return loaded;
    for (const auto& item : slot.bucket.table.items) {
      if (item.first_key[kKindByte] == 0) entries.push_back({item.second_key, item.first_key, item.value});
    }
  }
  if (entries.empty()) co_return std::expected<void, DataStoreError>();

  // Classified without the bucket's lock: the lookups go through the store
  // and may need this very bucket.
  for (auto& entry : entries) {
    auto kind = co_await classify_mutable_entry(access, store, entry.key, entry.value);
    // Kinds are applied only once the whole list is classified, so an error here leaves this
    // bucket's keys as they were.
    if (!kind) co_return std::unexpected(std::move(kind.error()));
    entry.kind = *kind;
  }

  auto guard = co_await slot.lock.lock();
  if (!guard) co_return std::unexpected(cancelled_walk());
  // The lock was let go in between, so the loaded flag is tested again before the table is
  // touched.
  auto loaded = co_await load_if_needed(store, group, b, slot);
  if (!loaded) co_return loaded;
  // apply_kinds stands first so that a store without a directory is typed too; the dirty flag
  // needs both a change and a directory. Release ordering makes the table changes visible to a
  // thread that reads the flag with acquire.
  if (apply_kinds(slot.bucket.table, entries) && store.directory()) {
    group.dirty[b].store(1, std::memory_order_release);
  }
  co_return std::expected<void, DataStoreError>();
}

}  // namespace

asio::awaitable<std::expected<bool, error_set::StorageError>> query_remote_item(const state::StoreAccess& access,
                                                                               const state::Hash32& hash) {
  if (!access.connection) {
    // Having no remote is an answer, namely not held. A connection that failed for another reason
    // is an error, so that an unreachable remote is not taken for a missing item.
    if (!access.connection_error || access.connection_error->is<error_set::NoRemote>()) co_return false;
    co_return std::unexpected(*access.connection_error);
  }
  co_return co_await session::query_remote_item(*access.connection, hash);
}

asio::awaitable<MutableKeyKind> classify_immutable_value_entry(const state::StoreAccess& access, const Key32& key,
                                                               const Value32& value) {
  // Metadata is tried first, and branch keys before repository keys, so a blob with both stack and
  // description is branch metadata. A failed read is not reported: it falls through to the state
  // header test and, failing that, to Untyped.
  auto blob = co_await state::read_metadata_blob(access, value);
  if (blob) {
    if (names_branch_metadata(*blob)) {
      log_found(key, "branch metadata");
      co_return MutableKeyKind::BranchMetadata;
    }
    if (names_repository_metadata(*blob)) {
      log_found(key, "repository metadata");
      co_return MutableKeyKind::RepositoryMetadata;
    }
  }
  std::array<std::uint8_t, state::kStateHeaderSize> header{};
  auto read = co_await state::read_immutable_into_buffer(access, value, header);
  // The header must have been read, must decode, and must not have all zeros in its first 32
  // bytes.
  if (read && state::decode_state_header(header).has_value() && !all_zero(std::span(header).first(32))) {
    log_found(key, "branch latest pointer");
    co_return MutableKeyKind::BranchLatestPointer;
  }
  log_found(key, "immutable untyped: " + hex(value));
  co_return MutableKeyKind::Untyped;
}

asio::awaitable<MutableKeyKind> classify_plain_value_entry(mutable_store::MutableStorage& records,
                                                           const state::RepositoryId& repository, const Key32& key,
                                                           const Value32& value) {
  const std::span<const std::uint8_t> bytes(value);
  // The position of the non-zero bytes sorts the value. Nothing from byte 8 on is Untyped at once,
  // and something from byte 16 on is too long for an ID. What is left, such as a value whose last
  // non-zero byte is byte 12, has its first 16 bytes tried as an ID.
  if (all_zero(bytes.subspan(8))) co_return MutableKeyKind::Untyped;
  if (!all_zero(bytes.subspan(16))) {
    log_found(key, "non-immutable untyped: " + hex(value));
    co_return MutableKeyKind::Untyped;
  }
  branch::BranchId id{};
  std::ranges::copy(bytes.first(16), id.begin());
  log_line("Lookup branch metadata for " + hex(id));
  // An ID is accepted only if a record for it exists, so its metadata key is derived and looked
  // up. Branches go first: an ID with both kinds of record becomes BranchId.
  const auto branch_key = branch::derive_branch_record_key(branch::kBranchMetadataRecord, repository, id);
  if (co_await record_exists(records, repository, branch_key.hash, MutableKeyKind::BranchMetadata)) {
    log_found(key, "branch name -> ID: " + hex(id));
    co_return MutableKeyKind::BranchId;
  }
  const auto repository_key = state::instance_record_key("repository-metadata", id);
  if (co_await record_exists(records, repository, repository_key, MutableKeyKind::RepositoryMetadata)) {
    log_found(key, "repository name -> ID: " + hex(id));
    co_return MutableKeyKind::RepositoryId;
  }
  log_found(key, "non-immutable untyped: " + hex(value));
  co_return MutableKeyKind::Untyped;
}

asio::awaitable<std::expected<MutableKeyKind, DataStoreError>> classify_mutable_entry(
    const state::StoreAccess& access, mutable_store::MutableStorage& records, const Key32& key, const Value32& value) {
  // Asking the local store first spares a remote query for items held here.
  if (co_await local_store_holds(access, value)) co_return co_await classify_immutable_value_entry(access, key, value);
  // Values with only zeros from byte 16 on, the shape of a 16-byte ID, go to the plain test
  // without a remote query.
  if (!all_zero(std::span(value).subspan(16))) {
    auto held = co_await query_remote_item(access, value);
    if (!held) {
      // Without the remote's answer the right classifier cannot be chosen, so the error goes up
      // and ends the walk.
      co_return std::unexpected(
          DataStoreError(std::move(held.error())).context("asking the remote whether it holds a mutable entry's item"));
    }
    if (*held) co_return co_await classify_immutable_value_entry(access, key, value);
  }
  co_return co_await classify_plain_value_entry(records, access.repository_id, key, value);
}

// Takes one bucket at a time and stops at the first error. Buckets typed by then keep their kinds,
// and a later run picks up items whose kind byte is still 0, including those found Untyped before.
// store and access are borrowed and must outlive the coroutine.
asio::awaitable<std::expected<void, DataStoreError>> classify_mutable_entries(mutable_store::LocalMutableStore& store,
                                                                             const state::StoreAccess& access) {
  for (std::size_t g = 0; g < mutable_store::kGroupCount; ++g) {
    auto loaded = co_await store.loaded_group(static_cast<std::uint8_t>(g));
    if (!loaded) co_return std::unexpected(DataStoreError(std::move(loaded.error())).context("opening a mutable store group to type its entries"));
    auto& group = **loaded;
    // Shared, so the group cannot fan out (and move entries between
    // buckets) while its buckets are typed.
    auto fan_out = co_await group.fan_out_lock.lock_shared();
    if (!fan_out) co_return std::unexpected(cancelled_walk());
    // Read after the shared lock is taken, so the count holds for the whole loop.
    const auto buckets = group.bucket_count.load();
    for (std::uint32_t b = 0; b < buckets; ++b) {
      auto typed = co_await type_bucket(store, group, b, access);
      if (!typed) co_return typed;
    }
  }
  co_return std::expected<void, DataStoreError>();
}

}  // namespace vossel::store_handles
