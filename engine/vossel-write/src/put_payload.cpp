#include "vossel/write/put_payload.hpp"

#include <asio/this_coro.hpp>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vossel/write/pending_put_bridge.hpp"
#include "vossel/write/permit_pool.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/pack/payload_buffers.hpp"
#include "vossel/storage/compression.hpp"
#include "vossel/storage/content_hash.hpp"
#include "vossel/storage/integrity_errors.hpp"
#include "vossel/store/header_checks.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::write {

namespace {

using Result = std::expected<FragmentWriteResult, StorageError>;
using storage::MatchLevel;

constexpr std::uint32_t kListFlag = storage::kFragmentFlagFragmented;
constexpr std::uint32_t kEvictableFlag = storage::kFlagEvictable;
constexpr std::uint32_t kPresentFlag = storage::kFlagPresent;

void count(WriteStatistics* stats, WriteCounter counter, std::uint64_t amount = 1) {
  if (stats != nullptr) stats->add(counter, amount);
}

bool is_leaf(const storage::Fragment& header) { return (header.flags & kListFlag) == 0; }

std::optional<StorageError> validate(const FragmentPut& put) {
  const auto& hash = put.address.hash;
  if (storage::is_zero_hash(hash) || put.payload.empty() || put.header.size_payload == 0) {
    return StorageError::internal(storage::kZeroSizeOrHash);
  }
  if (put.header.size_payload > storage::FRAGMENT_SIZE_THRESHOLD) {
    return StorageError::make(error_set::Oversized{"fragment size_payload " + std::to_string(put.header.size_payload) +
                                                   " exceeds FRAGMENT_SIZE_THRESHOLD " +
                                                   std::to_string(storage::FRAGMENT_SIZE_THRESHOLD) +
                                                   " on store_fragment"});
  }
  if (put.payload.size() != put.header.size_payload) {
    return StorageError::internal("store_fragment buffer length mismatch: buffer " +
                                  std::to_string(put.payload.size()) + " vs size_payload " +
                                  std::to_string(put.header.size_payload));
  }
  return std::nullopt;
}

// Nothing to do when the store holds the fragment at full match, with its
// payload unless the payload is not wanted, and the server holds it unless
// the write has no server.
bool needs_no_work(const ResolveAnswer& answer, const FragmentPut& put) {
  return answer.level == MatchLevel::MatchFull && (answer.payload_present || !put.local_payload_wanted) &&
         (answer.evictable || !put.target.session);
}

void count_no_work(WriteStatistics* stats, const storage::Fragment& header) {
  count(stats, WriteCounter::PutsNoWork);
  if (is_leaf(header)) count(stats, WriteCounter::LeafBytesNoWork, header.size_content);
}

void tell_observer(const std::shared_ptr<WriteTracker>& tracker, storage::Fragment header,
                   const FragmentWriteResult& result) {
  if (!tracker || !tracker->observer()) return;
  header.flags |= (result.payload_present ? kPresentFlag : 0) | (result.evictable ? kEvictableFlag : 0);
  tracker->observer()->fragment_stored(header, result.known_locally);
}

// 1 to 4 as the write's own server announced, else as the process's first
// server did (a local-only write, a connection that stated nothing); anything
// else means none was announced and the store's default applies.
storage::CompressionMode write_compression_mode(const session::StorageSession* session) {
  std::uint32_t mode = session != nullptr ? session->preferred_compression() : 0;
  if (mode == 0) mode = session::server_preferred_compression();
  if (mode < 1 || mode > 4) return storage::CompressionMode::NotSpecified;
  return static_cast<storage::CompressionMode>(mode);
}

void log_info(std::string_view text) { base::emit_vossel_log_message(base::kLogInfo, kWriteLogTarget, text); }

asio::awaitable<void> run_tracked_batch(std::shared_ptr<WriteTrackerCore> core, ResolveAnswer answer,
                                        FragmentPut put, InflightLease lease) {
  auto stored = co_await store_put_batch(answer, std::move(put), std::move(lease));
  if (!stored) record_tracked_error(*core, std::move(stored.error()));
}

// The stored form of a fragment the store says it holds, checked against
// its address before it is sent anywhere: nullopt when it cannot serve a
// payload that agrees with its header and address; `damaged` tells that the
// store holds damaged bytes for it. The store serves its bytes unchecked, so
// a plain payload or a list is hashed here as well as a compressed one.
asio::awaitable<std::optional<store::StoredFragment>> read_back_payload(store::ImmutableStorage& store,
                                                                        const storage::Partition& partition,
                                                                        const storage::Address& address,
                                                                        bool& damaged) {
  damaged = false;
  auto got = co_await store.get_fragment(partition, address);
  if (!got) {
    damaged = storage::find_content_damage(got.error()) != nullptr;
    co_return std::nullopt;
  }
  if (got->payload.empty()) co_return std::nullopt;
  if (!store::check_served_sizes(got->header) || !store::check_loaded_length(got->header, got->payload.size())) {
    damaged = true;
    co_return std::nullopt;
  }
  bool intact = false;
  if (storage::is_compressed(got->header)) {
    auto decoded = storage::decompress_fragment(got->header, std::as_bytes(std::span(got->payload)));
    const auto* bytes = decoded ? reinterpret_cast<const std::uint8_t*>(decoded->payload.data()) : nullptr;
    intact = decoded && storage::content_hash(std::span(bytes, decoded->payload.size())) == address.hash;
  } else {
    intact = storage::content_hash(std::span<const std::uint8_t>(got->payload)) == address.hash;
  }
  if (!intact) {
    VOSSEL_LOG(base::kLogError, kWriteLogTarget,
               "Stored payload of " + storage::address_text(address) + " in " + store.describe() +
                   " is damaged; storing it again from the written content");
    damaged = true;
    co_return std::nullopt;
  }
  co_return std::move(*got);
}

}  // namespace

base::RetryState remote_retry_policy() {
  return base::RetryState{.current_delay_ms = 50, .max_delay_ms = 1000, .attempt = 0, .max_attempts = 60,
                          .jitter = 0.5f};
}

asio::awaitable<ResolveAnswer> resolve_one_address(store::ImmutableStorage& store, const storage::Partition& partition,
                                                   const storage::Address& address) {
  std::vector<storage::Address> addresses{address};
  auto resolved = co_await store.resolve_addresses(partition, std::move(addresses));
  ResolveAnswer answer;
  if (!resolved || resolved->empty()) co_return answer;
  const auto& r = resolved->front();
  answer.level = r.level;
  answer.partition = r.partition;
  answer.tail = r.tail;
  answer.payload_present = r.payload_present;
  answer.evictable = r.evictable;
  co_return answer;
}

asio::awaitable<std::expected<FragmentWriteResult, StorageError>> store_put_payload(FragmentPut put) {
  install_pending_put_bridge();
  if (auto invalid = validate(put)) co_return std::unexpected(std::move(*invalid));
  WriteStatistics* stats = put.target.statistics.get();
  count(stats, WriteCounter::PutsRequested);
  if (is_leaf(put.header)) count(stats, WriteCounter::LeafBytesRequested, put.header.size_content);

  const storage::Fragment header = put.header;
  const std::shared_ptr<WriteTracker> tracker = put.target.tracker;
  const std::shared_ptr<store::ImmutableStorage> store = put.target.store;
  if (!store) co_return std::unexpected(StorageError::internal("no store to write fragments into"));
  FragmentWriteResult result{put.address, header.size_content};
  // The store already holds what the put would store: report it as found.
  auto already_stored = [&](const ResolveAnswer& answer) {
    count_no_work(stats, header);
    result.payload_present = answer.payload_present;
    result.evictable = answer.evictable;
    result.known_locally = true;
    tell_observer(tracker, header, result);
    return result;
  };

  if (tracker && !put.resolved_hash) {
    std::shared_ptr<WriteTrackerCore> core = tracker->core();
    auto locked = co_await ensure_tracker_lock(*core, *store);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    auto inserted = insert_inflight_put(store.get(), put.target.partition, put.address);
    if (auto* leader = std::get_if<std::shared_ptr<InflightEntry>>(&inserted)) {
      // Another put of this fragment is under way: check its outcome later.
      auto check = verify_leader_upload(core, store, put.target.partition, put.address, *leader);
      const auto executor = co_await asio::this_coro::executor;
      spawn_tracked_task(core, executor, std::move(check));
      count_no_work(stats, header);
      result.known_locally = true;
      tell_observer(tracker, header, result);
      co_return result;
    }
    InflightLease lease = std::move(std::get<InflightLease>(inserted));
    const ResolveAnswer answer = co_await resolve_one_address(*store, put.target.partition, put.address);
    if (needs_no_work(answer, put)) {
      lease.release();
      co_return already_stored(answer);
    }
    result.known_locally = answer.level != MatchLevel::MatchNone;
    // The task must not keep a tracker handle, or await_all would see it.
    put.target.tracker.reset();
    const bool foreground = put.foreground;
    auto batch = run_tracked_batch(core, answer, std::move(put), std::move(lease));
    if (foreground) {
      co_await std::move(batch);
    } else {
      const auto executor = co_await asio::this_coro::executor;
      spawn_tracked_task(core, executor, std::move(batch));
    }
    tell_observer(tracker, header, result);
    co_return result;
  }

  const ResolveAnswer answer = co_await resolve_one_address(*store, put.target.partition, put.address);
  if (needs_no_work(answer, put)) co_return already_stored(answer);
  result.known_locally = answer.level != MatchLevel::MatchNone;

  std::expected<BatchOutcome, StorageError> batch = BatchOutcome{};
  if (!put.target.session) {
    InflightLease none;
    batch = co_await store_put_batch(answer, std::move(put), std::move(none));
  } else {
    auto inserted = insert_inflight_put(store.get(), put.target.partition, put.address);
    if (auto* lease = std::get_if<InflightLease>(&inserted)) {
      InflightLease held = std::move(*lease);
      batch = co_await store_put_batch(answer, std::move(put), std::move(held));
    } else {
      std::shared_ptr<InflightEntry> leader = std::get<std::shared_ptr<InflightEntry>>(std::move(inserted));
      co_await wait_inflight_release(*leader);
      leader.reset();
      const ResolveAnswer after = co_await resolve_one_address(*store, put.target.partition, put.address);
      const bool server_holds = after.level == MatchLevel::MatchFull && after.evictable;
      const bool held_locally = after.level == MatchLevel::MatchFull && after.payload_present;
      if (put.resolved_hash && !server_holds) {
        InflightLease none;
        batch = co_await store_put_batch(answer, std::move(put), std::move(none));
      } else if (!server_holds && !held_locally) {
        // The leader failed or was dropped: reporting its fragment as stored
        // would leave the write naming content that no store holds.
        InflightLease none;
        batch = co_await store_put_batch(after, std::move(put), std::move(none));
      } else {
        co_return already_stored(after);
      }
    }
  }
  if (!batch) co_return std::unexpected(std::move(batch.error()));
  result.payload_present = batch->payload_present;
  result.evictable = batch->on_server;
  result.resolved_stored = batch->resolved_stored;
  tell_observer(tracker, header, result);
  co_return result;
}

asio::awaitable<std::expected<BatchOutcome, StorageError>> store_put_batch(ResolveAnswer answer, FragmentPut put,
                                                                          InflightLease lease) {
  WriteStatistics* stats = put.target.statistics.get();
  store::ImmutableStorage& store = *put.target.store;
  session::StorageSession* session = put.target.session.get();
  const bool leaf = is_leaf(put.header);
  count(stats, WriteCounter::Batches);
  if (leaf) count(stats, WriteCounter::LeafBytesBatched, put.header.size_content);
  BatchOutcome outcome;
  bool on_server = answer.level == MatchLevel::MatchFull && answer.evictable;
  bool made_durable = false;
  bool throttled = false;

  const bool other_key = answer.level == MatchLevel::MatchHash || answer.level == MatchLevel::MatchPartition;
  const bool has_source_partition =
      std::any_of(answer.partition.begin(), answer.partition.end(), [](std::uint8_t b) { return b != 0; });
  if (!on_server && session != nullptr && other_key && answer.evictable && has_source_partition) {
    const CopyOutcome copied = co_await copy_fragment_to_context(*session, put.address.hash, answer.partition,
                                                                 answer.tail, put.address.tail,
                                                                 put.target.remote_retry);
    if (copied == CopyOutcome::Copied) {
      on_server = true;
      made_durable = true;
      count(stats, WriteCounter::MadeDurable);
      count(stats, WriteCounter::ServerCopies);
    } else if (copied == CopyOutcome::Throttled) {
      throttled = true;
    }
  }

  const bool write_local = !on_server || put.local_payload_wanted;
  bool present_local = answer.payload_present;
  // Damaged local bytes are replaced by the written content, not kept.
  bool local_damaged = false;
  if (write_local && present_local) {
    // The stored form is already compressed as the store keeps it.
    auto stored = co_await read_back_payload(store, put.target.partition, put.address, local_damaged);
    if (stored) {
      put.header = storage::Fragment{(put.header.flags & ~storage::kFragmentCompressionMask) |
                                         (stored->header.flags & storage::kFragmentCompressionMask),
                                     stored->header.size_payload, stored->header.size_content};
      put.payload = std::move(stored->payload);
    } else {
      present_local = false;
    }
  }

  const storage::CompressionMode mode = write_compression_mode(session);
  if (write_local && !present_local && mode != storage::CompressionMode::NoCompression) {
    std::optional<detail::PermitPool::Permit> permit;
    if (auto* limit = detail::compress_limit()) permit.emplace(co_await limit->acquire());
    // The compressed bytes replace the payload in its own buffer; a refusal
    // (lists, incompressible bytes) leaves the payload as it is.
    auto compressed =
        storage::compress_fragment_into(put.header, std::as_bytes(std::span(put.payload)), mode, put.payload);
    permit.reset();
    if (compressed) put.header = *compressed;
  }

  if (write_local) {
    if (leaf) {
      count(stats, WriteCounter::LeavesPrepared);
      count(stats, WriteCounter::LeafPayloadBytesPrepared, put.header.size_payload);
      count(stats, WriteCounter::LeafContentBytesPrepared, put.header.size_content);
    } else {
      count(stats, WriteCounter::ListsPrepared);
      count(stats, WriteCounter::ListPayloadBytesPrepared, put.header.size_payload);
    }
  } else {
    count(stats, WriteCounter::BatchesWithoutLocalPayload);
    if (leaf) count(stats, WriteCounter::LeafBytesWithoutLocalPayload, put.header.size_content);
  }

  if (!on_server && !throttled && session != nullptr) {
    base::RetryState retry = put.target.remote_retry;
    for (;;) {
      session::TransportResult<void> sent;
      if (put.resolved_hash) {
        auto transport = co_await session->acquire_session_transport();
        if (!transport) {
          // A session that asks to slow down while it opens is retried like the put itself.
          if (transport.error().is<error_set::SlowDown>() && co_await base::wait_retry_backoff(retry)) continue;
          break;
        }
        if (!transport->transport) break;
        sent = co_await transport->transport->put_resolved(transport->session_value, put.address, put.header,
                                                          put.payload, *put.resolved_hash);
      } else {
        session::PutRequest request{put.address, put.header, put.payload};
        sent = co_await session->poll_put(request);
      }
      if (sent) {
        on_server = true;
        made_durable = true;
        outcome.resolved_stored = put.resolved_hash.has_value();
        count(stats, WriteCounter::MadeDurable);
        count(stats, WriteCounter::Uploads);
        count(stats, WriteCounter::UploadedBytes, put.header.size_payload);
        break;
      }
      // Only throttling is worth another try; the fragment stays local otherwise.
      if (!sent.error().is<error_set::SlowDown>()) break;
      if (!co_await base::wait_retry_backoff(retry)) break;
      // A cancelled wait reads as a finished one: its caller wants no more
      // uploads, and the fragment stays local as after any refusal.
      if (base::was_cancelled(co_await asio::this_coro::cancellation_state)) break;
    }
  }

  if (!made_durable) {
    if (session == nullptr) {
      count(stats, WriteCounter::BatchesWithoutSession);
    } else {
      count(stats, on_server ? WriteCounter::ServerAlreadyHeld : WriteCounter::NotMadeDurable);
    }
  }

  storage::Fragment local_header = put.header;
  local_header.flags = on_server ? (local_header.flags | kEvictableFlag) : (local_header.flags & kLocalOnlyFlagMask);
  // Known-damaged local bytes would stay served under the address; the
  // written content replaces them even where it is not wanted locally.
  const bool with_payload = !(on_server && !put.local_payload_wanted) || local_damaged;
  if (!with_payload) {
    put.reservation.reset();
    put.payload = io::Bytes{};
  }
  const std::size_t payload_length = put.payload.size();
  // A store that may ask to slow down gets a copy, so the bytes are still
  // here for the repeat; any other takes the put's own buffer.
  const bool hand_over = !store.puts_may_slow_down();
  base::RetryState retry = put.target.remote_retry;
  for (;;) {
    // A kept buffer spares the page faults of a fresh one; the packfile
    // append hands it back.
    std::optional<std::vector<std::uint8_t>> payload;
    if (with_payload && hand_over) {
      payload.emplace(std::move(put.payload));
    } else if (with_payload) {
      payload.emplace(pack::take_payload_buffer());
      payload->assign(put.payload.begin(), put.payload.end());
    }
    auto stored = co_await store.put_fragment(put.target.partition, put.address, local_header, std::move(payload),
                                              local_damaged && with_payload);
    if (stored) break;
    if (stored.error().is<error_set::SlowDown>()) {
      // A handed-over buffer is gone: no repeat without its bytes.
      if (!hand_over && co_await base::wait_retry_backoff(retry)) continue;
      co_return std::unexpected(StorageError::make(error_set::SlowDown{}));
    }
    StorageError error(std::move(stored.error()));
    co_return std::unexpected(std::move(error).context(kStorePutFailed));
  }
  count(stats, WriteCounter::LocalPuts);
  if (with_payload) {
    count(stats, WriteCounter::LocalPutsWithPayload);
    count(stats, WriteCounter::LocalPayloadBytes, payload_length);
  } else {
    count(stats, WriteCounter::LocalPutsEntryOnly);
  }
  put.reservation.reset();
  pack::give_back_payload_buffer(std::move(put.payload));
  lease.release();
  outcome.payload_present = with_payload || present_local;
  outcome.on_server = on_server;
  co_return outcome;
}

asio::awaitable<CopyOutcome> copy_fragment_to_context(session::StorageSession& session, const storage::Hash32& hash,
                                                      const storage::Partition& source_partition,
                                                      const storage::Id16& source_tail,
                                                      const storage::Id16& target_tail, base::RetryState retry) {
  auto describe = [&] {
    return "Copy of " + storage::hex_text(hash) + " into context " + storage::hex_text(target_tail) +
           " from partition " + storage::hex_text(source_partition);
  };
  // Only an answer of the server is worth a line; a session that cannot reach
  // it refuses quietly and the upload is tried instead. A session opened on
  // first use is opened here, so that its failure to open (even a SlowDown)
  // is not taken for the server's answer to the copy.
  if (session.current_connection_status() == session::ConnectionStatus::Disconnected) co_return CopyOutcome::Refused;
  if (!co_await session.acquire_session_transport()) co_return CopyOutcome::Refused;
  for (;;) {
    session::CopyRequest request{hash, source_partition, source_tail, target_tail};
    auto copied = co_await session.poll_copy(request);
    if (copied) co_return CopyOutcome::Copied;
    if (copied.error().is<error_set::SlowDown>()) {
      if (co_await base::wait_retry_backoff(retry)) {
        // A cancelled wait reads as a finished one: taken as throttled, so
        // neither another copy nor an upload in its place is sent.
        if (base::was_cancelled(co_await asio::this_coro::cancellation_state)) co_return CopyOutcome::Throttled;
        continue;
      }
      if (base::log_enabled(base::kLogInfo)) {
        log_info(describe() + " still throttled after " + std::to_string(retry.attempt) + " retries");
      }
      co_return CopyOutcome::Throttled;
    }
    if (base::log_enabled(base::kLogInfo)) log_info(describe() + " refused (" + copied.error().display() + ")");
    co_return CopyOutcome::Refused;
  }
}

}  // namespace vossel::write
