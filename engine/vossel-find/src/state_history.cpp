/*
 * Builds the history of a revision line, newest first, from states held locally and then from a
 * listing by the remote. query_state_history follows base_state from one local header to the next
 * and asks the remote only when the local part stops before the line's first revision or a full
 * batch. Listed states are checked against their signature before they enter the batch or the
 * local store. load_next_history_batch extends a line by using its last revision as the next
 * start.
 */
#include "vossel/find/state_history.hpp"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/state/headers.hpp"

namespace vossel::find {

namespace {

// These three errors mean that the state is just not held here; read_local_history_entry passes
// other errors on as failures.
bool absent_locally(const state::StateErrorSet& error) {
  return error.is<error_set::AddressNotFound>() || error.is<error_set::PayloadNotFound>() ||
         error.is<error_set::NotFound>();
}

// What the verified state bytes say; the server's own `number` is not trusted.
std::uint64_t number_of_verified(const service_client::RevisionItem& item) {
  // The parse result is dereferenced unchecked, so verify_listed_revision_state must have accepted
  // the item first, as it has in both callers.
  return state::parse_state_header(item.state)->revision_number;
}

}  // namespace

// The BLAKE3 hash of the whole state has to equal the signature, which ties the bytes to the
// revision identifier. A state of the wrong size is rejected without hashing. The item's other
// fields, such as metadata, are not covered.
bool verify_listed_revision_state(const service_client::RevisionItem& item) {
  if (item.state.size() != state::kStateHeaderSize) return false;
  Hash32 digest{};
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, item.state.data(), item.state.size());
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest == item.signature;
}

std::optional<std::uint64_t> listed_revision_number(const service_client::RevisionItem& item) {
  if (!verify_listed_revision_state(item)) return std::nullopt;
  return number_of_verified(item);
}

// Gives one key per item in the same order; duplicates are kept.
std::vector<state::RecordAddressEntry> collect_listed_metadata_keys(
    std::span<const service_client::RevisionItem> items) {
  std::vector<state::RecordAddressEntry> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(state::RecordAddressEntry{item.metadata, {}});
  return keys;
}

// The first `leading` items have not been verified yet: they are checked here and skipped if they
// fail. The rest are stored unchecked, so the caller must have verified them. With 5 items and
// leading = 2, the first two are checked and the last three go straight to the store.
asio::awaitable<void> store_listed_revision_states(std::span<const service_client::RevisionItem> items,
                                                   const RepositoryHandle& repository, std::size_t leading) {
  const auto local = state::local_store_access(repository.access->store, repository.id);
  for (const auto& item : items) {
    if (leading > 0) {
      --leading;
      if (!verify_listed_revision_state(item)) continue;
    }
    // Content-addressed: the key is the hash of the 320 bytes, the revision
    // identifier. A lost write only costs a later fetch.
    (void)co_await state::store_state_record(*local, item.state);
  }
}

// Has three results: an error for a failed read or a blob that is not a state, an empty entry for
// a revision not held here, or the revision's number paired with its base_state, the next revision
// to visit.
asio::awaitable<BranchResult<std::optional<std::pair<std::uint64_t, Hash32>>>> read_local_history_entry(
    const RepositoryHandle& repository, const Hash32& revision) {
  using Entry = std::optional<std::pair<std::uint64_t, Hash32>>;
  // Only what is held here: the remote part of the line is listed, not
  // fetched state by state.
  const auto local = state::local_store_access(repository.access->store, repository.id);
  std::array<std::uint8_t, state::kStateHeaderSize> bytes{};
  auto read = co_await state::read_immutable_into_buffer(*local, revision, bytes);
  if (!read) {
    if (absent_locally(read.error())) co_return Entry{};
    co_return std::unexpected(BranchError(std::move(read).error()));
  }
  auto header = state::parse_state_header(bytes);
  if (!header || header->magic != state::kStateHeaderMagic)
    co_return std::unexpected(BranchError::internal("the blob is not a revision state"));
  co_return Entry{std::pair{header->revision_number, header->base_state}};
}

// Trouble in reaching or asking the remote does not fail the call: it is put in remote_failure,
// next to whatever the local walk collected. Having no remote is not even recorded there. Only a
// listed state that fails its check turns the whole result into an error.
asio::awaitable<BranchResult<HistoryQueryOutcome>> query_state_history(const RepositoryHandle& repository,
                                                                       const Hash32& start) {
  HistoryQueryOutcome out;
  out.batch.reserve(kLocalHistoryBatch);
  // Names the next revision that is not yet in the batch. A zero base_state marks the end of the
  // line.
  Hash32 current = start;
  while (!state::is_zero_hash(current) && out.batch.size() < kLocalHistoryBatch) {
    auto entry = co_await read_local_history_entry(repository, current);
    if (!entry || !*entry) break;  // the local part ends here, whatever the cause
    out.batch.push_back(HistoryEntry{(*entry)->first, current});
    current = (*entry)->second;
  }
  // The remote is needed only if the walk broke off at an entry it could not read; a finished line
  // or a full batch is returned as it is.
  if (state::is_zero_hash(current) || out.batch.size() >= kLocalHistoryBatch) co_return out;

  auto connection = co_await repository.acquire_remote();
  if (!connection) {
    if (!connection.error().is<error_set::NoRemote>())
      out.remote_failure = BranchError(std::move(connection).error()).context("acquiring remote");
    co_return out;
  }
  auto client = co_await (*connection)->connect_revision_service(repository.id);
  if (!client) {
    out.remote_failure =
        BranchError(std::move(client).error()).context("Failed to connect to remote revision service");
    co_return out;
  }
  VOSSEL_LOG(base::kLogInfo, kFindLogTarget, "Query remote for revision state history");
  auto listed = co_await (*client)->revision_list(service_client::RevisionListRequest::from_revision(current));
  if (!listed) {
    out.remote_failure = BranchError(std::move(listed).error()).context("listing remote revisions");
    co_return out;
  }
  const auto& items = listed->items;
  VOSSEL_LOG(base::kLogInfo, kFindLogTarget, "Got " + std::to_string(items.size()) + " revisions");

  // Items ahead of `current` do not enter the batch. If `current` is not listed at all, leading
  // equals items.size(), the continuation is empty and the batch keeps just its local part.
  const auto first = std::find_if(items.begin(), items.end(),
                                  [&](const service_client::RevisionItem& item) { return item.signature == current; });
  const std::size_t leading = static_cast<std::size_t>(first - items.begin());
  const std::span<const service_client::RevisionItem> continuation(items.data() + leading, items.size() - leading);
  // Checked in full before anything is kept or stored: a listing that lies
  // about one state is not trusted for any.
  for (const auto& item : continuation) {
    if (!verify_listed_revision_state(item))
      co_return std::unexpected(
          BranchError::internal("the remote listed revision " + revision_hex(item.signature) + " without its own state"));
  }
  // kLocalHistoryBatch limits the local walk only, so the listed entries can take the batch beyond
  // it.
  for (const auto& item : continuation) out.batch.push_back(HistoryEntry{number_of_verified(item), item.signature});

  // Metadata is only a prefetch; a walk that needs it reads it again.
  auto metadata_keys = collect_listed_metadata_keys(continuation);
  (void)co_await state::read_immutable_through_cache(state::record_fragment_addresses(metadata_keys), *repository.access,
                                                     true);
  co_await store_listed_revision_states(items, repository, leading);
  co_return out;
}

// Passes on the batch alone: remote_failure is dropped, so a remote that could not be asked shows
// up here as a shorter or empty batch.
asio::awaitable<BranchResult<HistoryBatch>> query_remote_state_history(const RepositoryHandle& repository,
                                                                       const Hash32& start) {
  auto outcome = co_await query_state_history(repository, start);
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  co_return std::move(outcome->batch);
}

asio::awaitable<BranchResult<bool>> load_next_history_batch(const RepositoryHandle& repository, HistoryBatch& line) {
  if (line.empty()) co_return true;
  const Hash32 start = line.back().revision;
  auto batch = co_await query_remote_state_history(repository, start);
  if (!batch) co_return std::unexpected(std::move(batch).error().context("loading the next batch of a history line"));
  auto from = batch->begin();
  if (from != batch->end() && from->revision == start) ++from;
  if (from == batch->end()) co_return true;
  line.insert(line.end(), from, batch->end());
  co_return false;
}

}  // namespace vossel::find
