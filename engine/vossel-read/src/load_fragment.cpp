/*
 * Serves one fragment, trying the local store before the peer. load_fragment looks locally, may
 * wait for a local writer and look again, and then goes to the peer through fetch_through_flight;
 * when no peer may be asked, classify_local_outcome turns the local result into the answer. Behind
 * the flight, fetch_from_peer gets and checks the bytes and asks for at most one heal, and
 * cache_fetched_fragment runs before the result is published. LocalKind carries what the local
 * step found through the later choices.
 */
#include "vossel/read/load_fragment.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "vossel/base/cancel_await.hpp"
#include "flight_registry.hpp"
#include "vossel/base/backoff.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/read/fragment_checks.hpp"
#include "vossel/read/pending_puts.hpp"
#include "vossel/read/reads_in_flight.hpp"
#include "vossel/session/transport_errors.hpp"
#include "vossel/storage/error_set_source.hpp"
#include "vossel/storage/integrity_errors.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::read {

using detail::FlightKey;
using detail::FlightOutcome;
using detail::FlightRegistry;

namespace {

constexpr std::uint32_t kLogAlways = 5;  // emitted without the level check

std::string hex_of(const storage::Address& address) { return storage::hex_text(address.hash); }

// Makes a fresh state for each use, so retries spent on the local store do not reduce those left
// for the peer.
base::RetryState retry_state(const SlowDownRetry& policy) {
  return base::RetryState{.current_delay_ms = policy.first_delay_ms,
                          .max_delay_ms = policy.max_delay_ms,
                          .attempt = 0,
                          .max_attempts = policy.max_retries,
                          .jitter = policy.jitter};
}

StorageError address_not_found(const storage::Address& address) {
  error_set::ContentAddress content{address.hash, address.tail};
  return StorageError::make(error_set::AddressNotFound{content});
}

StorageError from_transport(error_set::TransportError error, const storage::Address& address) {
  return session::storage_error_from_transport(std::move(error), address);
}

// What the local step found decides the rest of the load. Found is returned at once, and
// Unsupported ends the load with its error. NotHeld, Failed and Corrupt may wait for a writer and
// then ask the peer. StaleUnsupported skips the writer but may still be replaced from the peer.
enum class LocalKind { Found, NotHeld, Failed, Corrupt, StaleUnsupported, Unsupported };

// `fragment` is set for Found alone. `error` is set for the other kinds, except for NotHeld when
// the store was not consulted.
struct LocalOutcome {
  LocalKind kind = LocalKind::NotHeld;
  std::optional<store::StoredFragment> fragment;
  std::optional<StorageError> error;
};

bool is_damage(const StorageError& error) { return storage::find_content_damage(error) != nullptr; }

// A local failure that shows the stored bytes damaged, as the one integrity
// error every reader reports: it names the address and the store.
StorageError as_damage(StorageError error, const store::ImmutableStorage& store, const storage::Address& address) {
  if (is_damage(error)) return error;
  return storage::content_damage_error<StorageError>(address, store.describe(), error.display());
}

// Errors come back inside the outcome rather than as a failure, so the caller can still turn to
// the peer.
asio::awaitable<LocalOutcome> load_local_fragment(const ReadContext& context, storage::Address address) {
  if (!context.settings.use_local) co_return LocalOutcome{};
  auto store = context.store;
  auto got = co_await store_get_with_retry(std::move(store), context.partition, address, context.retry);
  if (!got) {
    StorageError error = std::move(got).error();
    LocalKind kind = LocalKind::Failed;
    if (error.is<error_set::NotSupported>()) kind = LocalKind::Unsupported;
    else if (error.is<error_set::AddressNotFound>()) kind = LocalKind::NotHeld;
    else if (is_damage(error)) kind = LocalKind::Corrupt;
    co_return LocalOutcome{kind, std::nullopt, std::move(error)};
  }
  // Read now, because the steps below move the fragment away.
  const std::uint32_t served_flags = got->header.flags;
  const bool compressed = storage::is_compressed(got->header);
  std::expected<store::StoredFragment, StorageError> checked;
  if (context.settings.decode) {
    checked = decode_fragment(std::move(*got));
  } else {
    auto sizes = check_fragment_sizes(got->header, got->payload);
    if (sizes) checked = std::move(*got);
    else checked = std::unexpected(std::move(sizes).error());
  }
  // The store hands out what it holds unchecked. A leaf's content or a
  // list's own bytes are checked here, once; a compressed leaf left encoded
  // is checked by whoever decompresses it.
  if (checked && (context.settings.decode || !compressed)) {
    auto content = storage::check_content_address(address, checked->payload, context.store->describe());
    if (!content) checked = std::unexpected(std::move(content).error());
  }
  if (checked) co_return LocalOutcome{LocalKind::Found, std::move(*checked), std::nullopt};
  StorageError error = std::move(checked).error();
  if (error.is<error_set::NotSupported>()) {
    // With both flags set, a copy that cannot be decoded counts as stale and the peer may replace
    // it; with one or neither it is Unsupported and the load ends there.
    const bool stale = (served_flags & storage::kFlagEvictable) != 0 && (served_flags & storage::kFragmentFlagQuarn) != 0;
    co_return LocalOutcome{stale ? LocalKind::StaleUnsupported : LocalKind::Unsupported, std::nullopt,
                           std::move(error)};
  }
  VOSSEL_LOG(base::kLogInfo, kReadLogTarget, "Fragment " + hex_of(address) + " failed to load: " + error.display());
  // Disagreeing sizes, failed decompression and a wrong hash all end here as one kind, which later
  // selects Overwrite for a peer fetch that may cache.
  co_return LocalOutcome{LocalKind::Corrupt, std::nullopt, as_damage(std::move(error), *context.store, address)};
}

LoadResult classify_local_outcome(LocalOutcome outcome, const storage::Address& address, bool report_local_failures) {
  switch (outcome.kind) {
    case LocalKind::Found:
      return std::move(*outcome.fragment);
    case LocalKind::NotHeld:
      return std::unexpected(address_not_found(address));
    case LocalKind::Failed:
      if (report_local_failures) return std::unexpected(std::move(*outcome.error));
      return std::unexpected(address_not_found(address));
    case LocalKind::Corrupt:
      // Damaged bytes never read as absent: a caller that took them for a
      // missing record would go on with an empty tree or no content.
      if (report_local_failures) {
        auto source = std::make_shared<const storage::ErrorSetSource<StorageError>>(std::move(*outcome.error));
        return std::unexpected(
            StorageError::wrap(std::move(source), "loading what the local store holds for " + hex_of(address)));
      }
      return std::unexpected(std::move(*outcome.error));
    case LocalKind::StaleUnsupported:
    case LocalKind::Unsupported:
      return std::unexpected(std::move(*outcome.error));
  }
  return std::unexpected(address_not_found(address));
}

// The fragment as the caller asked for it: decoded with `decode`, else as
// received.
LoadResult deliver(FetchedFragment fetched, bool decode) {
  if (!decode) return store::StoredFragment{fetched.header, std::move(fetched.payload)};
  // The flight key leaves out `decode`, so a joiner that wants content can share a fetch whose
  // leader skipped both decoding and hashing. `decoded` is empty then, and the last line does the
  // work.
  if (fetched.decoded) return std::move(*fetched.decoded);
  return decode_fragment(store::StoredFragment{fetched.header, std::move(fetched.payload)});
}

// Keeps a fetched fragment in the local store as `mode` says. Only bytes whose
// hash matches the address enter the store, whatever the caller's check was.
asio::awaitable<void> cache_fetched_fragment(std::shared_ptr<store::ImmutableStorage> store,
                                             storage::Partition partition, storage::Address address,
                                             const FetchedFragment& fetched, CacheMode mode) {
  if (mode == CacheMode::None) co_return;
  if (mode == CacheMode::OnlyMarked && (fetched.header.flags & storage::kFlagCacheMarked) == 0) co_return;
  // Unset when the fetch ran with skip_hash_check. The reader accepts such bytes, but they need
  // their hash checked before they are stored.
  if (!fetched.hash_verified) {
    store::StoredFragment as_received{fetched.header, fetched.payload};
    auto verified = verify_fragment_hash(as_received, address);
    if (!verified) {
      VOSSEL_LOG(base::kLogWarn, kReadLogTarget,
                 "Fragment " + hex_of(address) + " not cached: " + verified.error().display());
      co_return;
    }
  }
  // A copy, since the caller still delivers `fetched` afterwards. These are the bytes as received,
  // so a compressed leaf is handed to the store compressed.
  std::optional<std::vector<std::uint8_t>> payload(fetched.payload);
  const bool force = mode == CacheMode::Overwrite;
  auto put = co_await store->put_fragment(partition, address, fetched.header, std::move(payload), force);
  (void)put;  // a failed cache costs a later refetch, not this read
}

// Keeps the transport beside the result, so a heal request goes out over the one that delivered
// the damaged bytes. It is null when none could be acquired, and then the result is an error.
struct PeerCall {
  std::shared_ptr<session::StorageTransport> transport;
  std::expected<session::RemoteFragment, StorageError> result;
};

// One get through the session; acquiring the transport counts as part of it.
asio::awaitable<PeerCall> peer_get_once(const ReadContext& context, const storage::Address& address) {
  auto session = context.peer;
  auto acquired = co_await session->acquire_session_transport();
  if (!acquired) co_return PeerCall{nullptr, std::unexpected(std::move(acquired).error())};
  auto transport = acquired->transport;
  const std::uint32_t value = acquired->session_value;
  session::TransportResult<session::RemoteFragment> got;
  if (context.settings.peer_get_alternate) {
    got = co_await transport->get_second(value, address);
  } else {
    got = co_await transport->get(value, address);
  }
  if (!got) co_return PeerCall{transport, std::unexpected(from_transport(std::move(got).error(), address))};
  co_return PeerCall{transport, std::move(*got)};
}

// Holds the count up for its lifetime, so a fetch whose coroutine is destroyed is counted out too.
// A copy would lower the count a second time, hence none is allowed.
struct FetchCounterGuard {
  FetchCounterGuard() { detail::g_peer_fetches_in_progress.fetch_add(1); }
  ~FetchCounterGuard() { detail::g_peer_fetches_in_progress.fetch_sub(1); }
  FetchCounterGuard(const FetchCounterGuard&) = delete;
  FetchCounterGuard& operator=(const FetchCounterGuard&) = delete;
};

// Makes at most two rounds: get, check, heal, then get and check again. Damage in the second round
// is final, so the loop ends even if the server reports a heal and sends bad bytes again. SlowDown
// is retried inside a round, with a fresh retry state for each.
asio::awaitable<FlightOutcome> fetch_from_peer(const ReadContext& context, storage::Address address) {
  bool heal_attempted = false;
  for (;;) {
    PeerCall call;
    {
      FetchCounterGuard counting;
      base::RetryState retry = retry_state(context.retry);
      for (;;) {
        call = co_await peer_get_once(context, address);
        // SlowDown alone is tried again. Any other failure, a missing fragment included, leaves
        // the loop and is returned below.
        if (call.result || !call.result.error().is<error_set::SlowDown>()) break;
        const bool again = co_await base::wait_retry_backoff(retry);
        if (!again) {
          call.result = std::unexpected(StorageError::make(error_set::SlowDown{}));
          break;
        }
        // A cancelled wait reads as a finished one; the caller that cancelled
        // it must not get another peer get, nor a throw from the next co_await.
        if (vossel::base::was_cancelled(co_await asio::this_coro::cancellation_state)) {
          call.result = std::unexpected(
              StorageError::internal("the caller stopped waiting for the operation").context("peer get failed"));
          break;
        }
      }
    }
    if (!call.result) co_return std::unexpected(std::move(call.result).error());

    FetchedFragment fetched;
    fetched.header = call.result->header;
    fetched.header.flags |= storage::kFlagEvictable;
    fetched.payload = std::move(call.result->payload);
    // Counted before the check, so damaged payloads count too: a fragment of 1000 bytes that is
    // healed and fetched again adds 2000.
    detail::g_bytes_fetched_from_peer.fetch_add(fetched.payload.size());
    auto checked = check_fetched_fragment(std::move(fetched), address, context.settings.decode,
                                          context.settings.skip_hash_check);
    if (checked) co_return std::move(*checked);

    StorageError error = std::move(checked).error();
    if (heal_attempted) {
      base::emit_vossel_log_message(kLogAlways, kReadLogTarget,
                                    "Fragment " + hex_of(address) + " still corrupt after heal: " + error.display());
      co_return std::unexpected(std::move(error));
    }
    VOSSEL_LOG(base::kLogError, kReadLogTarget,
               "Fragment " + hex_of(address) + ": " + error.display() + ". Attempting heal.");
    auto transport = call.transport;
    auto healed = co_await transport->verify(address, true);
    // A failed heal request returns its own transport error; a server that answers but did not
    // heal leaves the original check error to return.
    if (!healed) co_return std::unexpected(from_transport(std::move(healed).error(), address));
    if (!*healed) {
      base::emit_vossel_log_message(kLogAlways, kReadLogTarget, "Server did not heal fragment " + hex_of(address));
      co_return std::unexpected(std::move(error));
    }
    VOSSEL_LOG(base::kLogInfo, kReadLogTarget, "Server healed fragment " + hex_of(address) + ", retrying fetch");
    heal_attempted = true;
  }
}

// Leaves the registry tidy when the leader's coroutine ends without
// completing its flight (cancelled or destroyed): joiners start again.
struct LeaderGuard {
  FlightKey key;
  bool completed = false;
  ~LeaderGuard() {
    if (!completed) FlightRegistry::process().abandon_flight(key);
  }
};

// Receiver count of a joiner, lowered when it leaves.
struct JoinGuard {
  std::shared_ptr<detail::FlightChannel> channel;
  ~JoinGuard() {
    if (channel) channel->receivers.fetch_sub(1);
  }
};

struct JoinWait {
  std::optional<FlightOutcome> value;  // none: the flight ended without one
  bool cancelled = false;
};

asio::awaitable<JoinWait> wait_for_leader(std::shared_ptr<detail::FlightChannel> channel) {
  for (;;) {
    // Registers before it looks at the channel, so a result published between the test and the
    // sleep still wakes it.
    auto registration = channel->published.register_waiter();
    {
      std::lock_guard lk(channel->lock);
      // Tested before `closed`, because complete_flight sets both. The value is copied, since
      // other joiners may still need it.
      if (channel->value) co_return JoinWait{*channel->value, false};
      if (channel->closed) co_return JoinWait{std::nullopt, false};
    }
    const bool woken = co_await channel->published.wait(registration);
    if (!woken) co_return JoinWait{std::nullopt, true};
  }
}

// Gets a fragment from the peer as leader or joiner. A leader fetches, caches and publishes; a
// joiner waits and delivers the shared bytes, caching them itself when the leader's caching does
// not cover it. A flight that ends without a result sends its joiners round the loop, where the
// first to register leads.
asio::awaitable<LoadResult> fetch_through_flight(const ReadContext& context, storage::Address address,
                                                 CacheMode mode) {
  const FetchSettings& settings = context.settings;
  FlightKey key;
  // A store that matches on the hash alone can share fetches between partitions, so the key leaves
  // the partition out. At any other level two partitions get separate flights.
  key.partition_present = context.store->hit_level() != storage::MatchLevel::MatchHash;
  if (key.partition_present) key.partition = context.partition;
  // Part of the key, so that a reader who wants the hash checked never receives a result fetched
  // without the check.
  key.skip_hash_check = settings.skip_hash_check;
  key.no_cache = settings.no_cache;
  key.hash = address.hash;
  const void* identity = context.store.get();
  FlightRegistry& registry = FlightRegistry::process();

  for (;;) {
    detail::Registration reg = registry.register_flight(key, identity, context.partition, address, mode);
    if (reg.leader) {
      LeaderGuard guard{key};
      FlightOutcome outcome = co_await fetch_from_peer(context, address);
      // Only this caller has gone: the guard abandons the flight, and its
      // joiners fetch again rather than share a cancellation not theirs.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (!outcome && vossel::base::was_cancelled(state)) co_return std::unexpected(std::move(outcome).error());
      if (outcome) {
        // From here on joiners can no longer raise the mode; one that asks for more is told to
        // cache for itself.
        const CacheMode taken = registry.take_flight_cache_mode(key);
        auto store = context.store;
        // Caching comes before complete_flight: while the put runs the entry still stands, so new
        // readers with this key join instead of starting another fetch, and once it is gone they
        // may find the bytes locally.
        co_await cache_fetched_fragment(std::move(store), context.partition, address, *outcome, taken);
      }
      // Set first, because complete_flight removes the entry. If the guard then called
      // abandon_flight, it could remove a new leader's entry under the same key.
      guard.completed = true;
      registry.complete_flight(key, outcome);
      if (!outcome) co_return std::unexpected(std::move(outcome).error());
      co_return deliver(std::move(*outcome), settings.decode);
    }

    JoinGuard joined{reg.channel};
    JoinWait waited = co_await wait_for_leader(reg.channel);
    if (waited.cancelled) co_return std::unexpected(StorageError::internal("fragment fetch wait was cancelled"));
    if (!waited.value) continue;  // the leader left without a result: register again
    FlightOutcome outcome = std::move(*waited.value);
    if (!outcome) {
      if (reg.same_request) co_return std::unexpected(std::move(outcome).error());
      // Another partition's or tail's fetch failed; this read may still be served.
      auto local = co_await load_local_fragment(context, address);
      if (local.kind == LocalKind::Found) co_return std::move(*local.fragment);
      // Goes to the peer outside the registry, so no other reader joins this second fetch.
      FlightOutcome own = co_await fetch_from_peer(context, address);
      if (!own) co_return std::unexpected(std::move(own).error());
      auto store = context.store;
      co_await cache_fetched_fragment(std::move(store), context.partition, address, *own, mode);
      co_return deliver(std::move(*own), settings.decode);
    }
    // Holds when the leader used another store, partition or tail, or had fixed a lower mode or
    // None before this reader joined. With OnlyMarked already taken, a reader asking for Cache
    // stores the bytes itself.
    if (!reg.caching_handled) {
      auto store = context.store;
      co_await cache_fetched_fragment(std::move(store), context.partition, address, *outcome, mode);
    }
    co_return deliver(std::move(*outcome), settings.decode);
  }
}

bool is_zero(const storage::Hash32& hash) {
  return std::all_of(hash.begin(), hash.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

asio::awaitable<LoadResult> store_get_with_retry(std::shared_ptr<store::ImmutableStorage> store,
                                                 storage::Partition partition, storage::Address address,
                                                 SlowDownRetry retry) {
  base::RetryState state = retry_state(retry);
  for (;;) {
    auto got = co_await store->get_fragment(partition, address);
    if (got) {
      // A header that promises bytes while none are served is an error, not an empty fragment; an
      // empty payload is accepted only with a size_payload of 0.
      if (got->payload.empty() && got->header.size_payload != 0) {
        auto error = storage::StoreError::internal("store reported a match but served no payload");
        co_return std::unexpected(StorageError(std::move(error)).context("store get failed"));
      }
      co_return std::move(*got);
    }
    storage::StoreError error = std::move(got).error();
    if (error.is<error_set::SlowDown>()) {
      const bool again = co_await base::wait_retry_backoff(state);
      if (!again) co_return std::unexpected(StorageError::make(error_set::SlowDown{}));
      // A cancelled wait reads as a finished one; the caller that cancelled
      // it must not get another get, nor a throw from the next co_await.
      if (vossel::base::was_cancelled(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(
            StorageError::internal("the caller stopped waiting for the operation").context("store get failed"));
      continue;
    }
    // Three kinds of absence become one that names the requested address, so callers can test for
    // AddressNotFound alone.
    if (error.is<error_set::AddressNotFound>() || error.is<error_set::PayloadNotFound>() ||
        error.is<error_set::NotFound>())
      co_return std::unexpected(address_not_found(address));
    co_return std::unexpected(StorageError(std::move(error)).context("store get failed"));
  }
}

namespace {

// Relaxed updates are enough: the number is a plain count, and no other data here is ordered by
// it.
std::atomic<std::uint64_t> g_content_reads_in_flight{0};

// Counts one read in flight for as long as its frame lives, so an abandoned
// read is counted out too.
struct ContentReadInFlight {
  ContentReadInFlight() { g_content_reads_in_flight.fetch_add(1, std::memory_order_relaxed); }
  ~ContentReadInFlight() { g_content_reads_in_flight.fetch_sub(1, std::memory_order_relaxed); }
  ContentReadInFlight(const ContentReadInFlight&) = delete;
  ContentReadInFlight& operator=(const ContentReadInFlight&) = delete;
};

}  // namespace

std::uint64_t content_reads_in_flight() { return g_content_reads_in_flight.load(std::memory_order_relaxed); }

// Takes the context by value: the coroutine's frame then holds it across every wait, and the
// helpers that take it by reference rely on that.
asio::awaitable<LoadResult> load_fragment(ReadContext context, storage::Address address) {
  if (is_zero(address.hash)) co_return store::StoredFragment{};
  const ContentReadInFlight in_flight;
  const FetchSettings& settings = context.settings;

  std::shared_ptr<PendingPutTable> writers;
  std::optional<std::uint64_t> generation;
  if (settings.use_local && !settings.probe_only) {
    writers = installed_pending_put_table();
    // Must be read before the local lookup. Say it is 7, the lookup misses, and the put finishes
    // before wait_for_put is called: nothing is registered by then, but the counter reads 8, and
    // the difference causes a second lookup.
    if (writers) generation = writers->write_generation(address.hash);
  }

  LocalOutcome outcome = co_await load_local_fragment(context, address);
  if (outcome.kind == LocalKind::Found) co_return std::move(*outcome.fragment);

  const bool may_retry = outcome.kind == LocalKind::NotHeld || outcome.kind == LocalKind::Failed ||
                         outcome.kind == LocalKind::Corrupt;
  if (may_retry && generation) {
    const bool waited = co_await writers->wait_for_put(context.store.get(), context.partition, address);
    // A counter belongs to a bucket, so a put of another hash can change it too; that costs a
    // second lookup and nothing else.
    if (waited || writers->write_generation(address.hash) != *generation) {
      outcome = co_await load_local_fragment(context, address);
      if (outcome.kind == LocalKind::Found) co_return std::move(*outcome.fragment);
    }
  }
  // Ends the load before the peer step. StaleUnsupported passes, as the peer may send a usable
  // copy.
  if (outcome.kind == LocalKind::Unsupported) co_return std::unexpected(std::move(*outcome.error));

  if (context.peer && settings.use_peer && !settings.probe_only) {
    CacheMode mode = CacheMode::None;
    if (!settings.no_cache) {
      const bool damaged = outcome.kind == LocalKind::Corrupt || outcome.kind == LocalKind::StaleUnsupported;
      // Damaged or stale local bytes call for Overwrite even when cache_mode is None, so that the
      // bad entry is replaced. no_cache is stronger: the mode then stays None and the entry is
      // left alone.
      mode = damaged ? CacheMode::Overwrite : settings.cache_mode;
    }
    auto fetched = co_await fetch_through_flight(context, address, mode);
    // A peer without the fragment does not make damaged local bytes absent.
    if (!fetched && outcome.kind == LocalKind::Corrupt && outcome.error &&
        (fetched.error().is<error_set::AddressNotFound>() || fetched.error().is<error_set::PayloadNotFound>() ||
         fetched.error().is<error_set::NotFound>()))
      co_return std::unexpected(std::move(*outcome.error));
    co_return fetched;
  }
  // Reached when no peer may be asked. Found has already returned, so the result here is an error.
  co_return classify_local_outcome(std::move(outcome), address, settings.report_local_failures);
}

std::uint64_t peer_fetches_in_progress() { return detail::g_peer_fetches_in_progress.load(); }
std::uint64_t bytes_fetched_from_peer() { return detail::g_bytes_fetched_from_peer.load(); }

}  // namespace vossel::read
