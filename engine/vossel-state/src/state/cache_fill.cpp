/*
 * Copies immutable fragments that the local store lacks from a remote session into that store. The
 * work runs in rounds: query tasks ask the store what it holds, fetch tasks load the rest, store
 * tasks write it, and, when fragment lists are followed, the children found become the next
 * round's addresses. Queries start fetches and fetches start stores, so a round drains them in
 * that order. The first error is kept and returned at the end, while the other work goes on. The
 * two public entry points differ in where they get the session and the store.
 */
#include "vossel/state/cache_fill.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <optional>
#include <variant>

#include "vossel/base/decimal_text.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/read/fragment_checks.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/state/cache_settings.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/storage/compression.hpp"
#include "vossel/storage/context_carry.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

// The first 32 bytes of an entry are the child's hash; the other 8 are not read here.
constexpr std::size_t kListEntrySize = 40;

// What a query says of one address. kListUnreadable differs from kMissing in that its fetch is
// forced: the local lookup is skipped and the stored copy is to be replaced.
enum : std::uint8_t { kHeldLocally = 0, kMissing = 1, kListUnreadable = 2 };

// The child addresses of a fragment list's plain payload: each whole 40-byte
// entry's hash with the list's own identifier.
void append_list_children(std::span<const std::uint8_t> payload, const storage::Id16& tail,
                          std::vector<storage::Address>& out) {
  // A partial entry at the end is dropped: 100 bytes give children at 0 and 40, and the loop stops
  // at 80 because 120 is past the end.
  for (std::size_t at = 0; at + kListEntrySize <= payload.size(); at += kListEntrySize) {
    storage::Address child;
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), 32, child.hash.begin());
    child.tail = tail;
    out.push_back(child);
  }
}

// A stored fragment list's plain payload (decompressed when stored compressed).
std::optional<std::vector<std::uint8_t>> plain_list_payload(const store::StoredFragment& fragment) {
  // The uncompressed payload is copied, so the caller can still move the fragment into the store
  // afterwards.
  if (!storage::is_compressed(fragment.header)) return fragment.payload;
  auto plain = storage::decompress_fragment(fragment.header, std::as_bytes(std::span(fragment.payload)));
  if (!plain) return std::nullopt;
  const auto bytes = std::as_bytes(std::span(plain->payload));
  std::vector<std::uint8_t> out(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

bool is_list(const storage::Fragment& header) { return (header.flags & storage::kFragmentFlagFragmented) != 0; }

// No fragment is ever stored under the all-zero hash, whatever identifier
// follows it: each such address (they sort first) would only fail its fetch.
void sort_unique_nonzero_addresses(std::vector<storage::Address>& list) {
  // Sorting puts duplicates side by side for unique and the zero hashes in front, so one erase of
  // the prefix removes them. B, 0, A, B becomes 0, A, B and then A, B; a list of zero hashes alone
  // ends up empty.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  const auto first_named = std::find_if(list.begin(), list.end(),
                                        [](const storage::Address& address) { return !is_zero_hash(address.hash); });
  list.erase(list.begin(), first_named);
}

// The answer for one batch: status[i] belongs to batch[i], while children gathers the entries of
// the readable lists that were already held.
struct QueryOutcome {
  std::vector<storage::Address> batch;
  std::vector<std::uint8_t> status;
  std::vector<storage::Address> children;
};

asio::awaitable<StateResult<QueryOutcome>> query_batch(std::shared_ptr<store::ImmutableStorage> store,
                                                       storage::Partition partition,
                                                       std::vector<storage::Address> batch, bool follow) {
  QueryOutcome outcome;
  // Starting from kMissing means that an address the resolve gives no entry for is fetched rather
  // than taken as held.
  outcome.status.assign(batch.size(), kMissing);
  // One resolve for the batch says what is held with its payload.
  auto resolved = co_await store->resolve_addresses(partition, batch);
  // A failed resolve fails the whole batch, so none of its addresses is fetched in this round.
  if (!resolved) co_return std::unexpected(StateErrorSet(std::move(resolved).error()));
  for (std::size_t i = 0; i < batch.size() && i < resolved->size(); ++i) {
    const auto& entry = (*resolved)[i];
    // A match whose payload is absent still counts as missing.
    if (entry.level != storage::MatchLevel::MatchNone && entry.payload_present) outcome.status[i] = kHeldLocally;
  }
  if (follow) {
    // A held fragment list is expanded here; one that cannot be read is
    // fetched again.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (outcome.status[i] != kHeldLocally) continue;
      auto metadata = co_await store->read_metadata(partition, batch[i]);
      if (!metadata) co_return std::unexpected(StateErrorSet(std::move(metadata).error()));
      // The store may have changed since the resolve above, so an address that no longer matches
      // goes back to missing.
      if (metadata->level == storage::MatchLevel::MatchNone) {
        outcome.status[i] = kMissing;
        continue;
      }
      if (!is_list(metadata->header)) {
        outcome.status[i] = kHeldLocally;
        continue;
      }
      // A failed read and a failed decompression end the same way, with no plain payload, and the
      // list is then fetched by force.
      auto raw = co_await read::store_get_with_retry(store, partition, batch[i]);
      std::optional<std::vector<std::uint8_t>> plain;
      if (raw) plain = plain_list_payload(*raw);
      if (!plain) {
        outcome.status[i] = kListUnreadable;
        continue;
      }
      append_list_children(*plain, batch[i].tail, outcome.children);
      outcome.status[i] = kHeldLocally;
    }
  }
  // Moved last, since the loops above still index the batch.
  outcome.batch = std::move(batch);
  co_return outcome;
}

// What a fetch hands on to the store task. The force flag travels with it, so that an unreadable
// list is overwritten and not just looked up again.
struct Fetched {
  storage::Address address;
  bool force = false;
  bool skip_storing = false;
  store::StoredFragment fragment;
  std::uint64_t stored_size = 0;
  std::vector<storage::Address> children;  // of a fragment list
};
struct AlreadyHeld {
  storage::Address address;
};
using FetchOutcome = std::variant<Fetched, AlreadyHeld, StateErrorSet>;

// Loads one fragment from the remote, unless it has turned up locally in the meantime. The permit
// lives in this frame, so it covers the lookup as well as the download and is given back when the
// task ends, on failure too.
asio::awaitable<FetchOutcome> fetch_one(std::shared_ptr<session::CountingPermits> limiter,
                                        std::shared_ptr<store::ImmutableStorage> store, storage::Partition partition,
                                        std::shared_ptr<session::StorageSession> session, storage::Address address,
                                        bool force) {
  std::optional<session::CountingPermits::Permit> permit;
  // A null limiter means that no permit is waited for.
  if (limiter) permit.emplace(co_await limiter->acquire());
  // Another task may have stored the fragment while this one waited for its permit. A forced fetch
  // skips the lookup, which would find the very copy that could not be read.
  if (!force) {
    const bool held = co_await poll_immutable_lookup(*store, partition, address);
    if (held) co_return AlreadyHeld{address};
  }
  read::ReadContext context;
  context.store = store;
  context.partition = partition;
  context.peer = std::move(session);
  context.settings.decode = false;     // the stored form goes into the store as it is
  context.settings.use_local = false;  // checked above, or to be replaced
  context.settings.no_cache = true;    // the store task writes it
  auto loaded = co_await read::load_fragment(std::move(context), address);
  if (!loaded) co_return StateErrorSet(std::move(loaded).error()).context("fetching fragment to cache");
  Fetched fetched;
  fetched.address = address;
  fetched.force = force;
  // Taken before the payload is moved out below; it is the size as stored, not the decompressed
  // size.
  fetched.stored_size = loaded->payload.size();
  // A list is unpacked here while its payload is at hand. If that fails, the fetch fails, and the
  // list is not stored.
  if (is_list(loaded->header)) {
    auto plain = plain_list_payload(*loaded);
    if (!plain) co_return internal_error("failed to decompress fragment list").context("fetching fragment to cache");
    append_list_children(*plain, address.tail, fetched.children);
  }
  fetched.fragment = std::move(*loaded);
  co_return fetched;
}

asio::awaitable<StateResult<void>> store_one(std::shared_ptr<store::ImmutableStorage> store,
                                             storage::Partition partition, storage::Address address,
                                             store::StoredFragment fragment, bool force) {
  auto put = co_await store->put_fragment(partition, address, fragment.header, std::move(fragment.payload), force);
  if (!put) co_return std::unexpected(StateErrorSet(std::move(put).error()));
  co_return StateResult<void>{};
}

// Turns a task's fault text into an error, with a fixed message when the text is empty.
StateErrorSet task_fault_error(const std::string& fault) {
  return internal_error(fault.empty() ? std::string("the task ended abnormally") : fault);
}

}  // namespace

asio::awaitable<bool> poll_immutable_lookup(store::ImmutableStorage& store, storage::Partition partition,
                                            storage::Address address) {
  std::vector<storage::Address> one{address};
  auto resolved = co_await store.resolve_addresses(partition, std::move(one));
  // A failed lookup reads as not held, so the caller goes on to the remote instead of stopping.
  if (!resolved || resolved->empty()) co_return false;
  const auto& entry = resolved->front();
  co_return entry.level != storage::MatchLevel::MatchNone && entry.payload_present;
}

namespace {

StateErrorSet remote_alone_refusal() {
  return StateErrorSet::make(error_set::NotSupported{"caching on a context that reads from the remote alone"});
}

// The connection outcome as the fill takes it: the session, or the refusal
// for no remote or a failed connection.
StateResult<std::shared_ptr<session::StorageSession>> fill_session(std::shared_ptr<session::StorageSession> session,
                                                                   const std::optional<error_set::TransportError>& failure) {
  // A session wins even if a failure is recorded beside it. With neither, the answer is the same
  // as for no remote.
  if (session) return session;
  if (!failure || failure->is<error_set::NoRemote>()) return std::unexpected(StateErrorSet::make(error_set::NoRemote{}));
  return std::unexpected(StateErrorSet(*failure).context("connecting to remote for cache"));
}

// Runs the rounds on an open session. Each round has its own task groups and drains them before
// the next begins, so children are looked up only after their parents' round has finished.
asio::awaitable<StateResult<CacheFillSummary>> fill_through_session(std::vector<storage::Address> addresses,
                                                                    std::shared_ptr<store::ImmutableStorage> store,
                                                                    const storage::Partition partition,
                                                                    std::shared_ptr<session::StorageSession> session,
                                                                    bool follow_fragment_lists) {
  const auto limiter = session->cache_gets_limiter(cache_gets_cap());

  const auto started = std::chrono::steady_clock::now();
  sort_unique_nonzero_addresses(addresses);
  CacheFillSummary summary;
  std::uint64_t fetch_tasks_total = 0;
  std::optional<StateErrorSet> first_error;
  // Later errors are dropped, as the caller gets just one.
  const auto record = [&](StateErrorSet error) {
    if (!first_error) first_error = std::move(error);
  };
  const auto executor = co_await asio::this_coro::executor;
  std::size_t rounds = 0;

  while (!addresses.empty()) {
    // Bounds the walk when lists keep leading to more addresses. An earlier error is kept in
    // preference to this one, and fragments stored so far stay in the store.
    if (rounds == kCacheFillRounds) {
      if (!first_error)
        first_error = internal_error("fragment tree deeper than " + std::to_string(kCacheFillRounds) +
                                     " cache rounds reach");
      break;
    }
    ++rounds;
    // Addresses are unique within a round but not across rounds, so one that comes up again later
    // is counted again.
    summary.examined += addresses.size();
    TaskGroup<StateResult<QueryOutcome>> queries(executor);
    TaskGroup<FetchOutcome> fetches(executor);
    TaskGroup<StateResult<void>> stores(executor);
    std::vector<storage::Address> next_round;
    std::uint64_t round_fetch_tasks = 0;
    while (!addresses.empty()) {
      // Batches are cut from the end, so that shrinking the vector moves no elements. With a batch
      // size of 4, ten addresses would go out as 6 to 9, 2 to 5 and 0 to 1.
      const std::size_t take = std::min(kCacheFillQueryBatch, addresses.size());
      std::vector<storage::Address> batch(addresses.end() - static_cast<std::ptrdiff_t>(take), addresses.end());
      addresses.resize(addresses.size() - take);
      queries.spawn(storage::carry_execution_context(query_batch(store, partition, std::move(batch), follow_fragment_lists)));
    }

    // An empty outcome means that the task itself broke off; a full one may still hold the store's
    // own error.
    const auto handle_store = [&](TaskGroup<StateResult<void>>::Outcome outcome) {
      if (!outcome) {
        record(task_fault_error(outcome.fault).context("storing cached fragment"));
      } else if (!*outcome) {
        record(std::move(*outcome).error().context("storing cached fragment"));
      }
    };
    // Sorts a finished fetch into its three cases and is the one place where store tasks are
    // started.
    const auto handle_fetch = [&](TaskGroup<FetchOutcome>::Outcome outcome) {
      if (!outcome) {
        record(task_fault_error(outcome.fault).context("fetching fragment to cache"));
        return;
      }
      if (auto* fetched = std::get_if<Fetched>(&*outcome)) {
        // Counted on arrival, before it is known whether the store task succeeds.
        summary.fetched_bytes += fetched->stored_size;
        if (follow_fragment_lists)
          next_round.insert(next_round.end(), fetched->children.begin(), fetched->children.end());
        if (fetched->skip_storing) return;
        stores.spawn(storage::carry_execution_context(
            store_one(store, partition, fetched->address, std::move(fetched->fragment), fetched->force)));
      } else if (auto* held = std::get_if<AlreadyHeld>(&*outcome)) {
        ++summary.already_held;
        // The fetch found the fragment held but did not read it. Sending the address through
        // another query lets that step expand it if it is a list.
        if (follow_fragment_lists) next_round.push_back(held->address);
      } else {
        // This error already has its context from the fetch.
        record(std::move(std::get<StateErrorSet>(*outcome)));
      }
    };

    while (queries.outstanding() > 0) {
      auto next = co_await queries.next();
      if (!next) break;
      if (!*next) {
        record(task_fault_error(next->fault).context("querying fragments to cache"));
        continue;
      }
      if (!**next) {
        record(std::move(**next).error().context("querying fragments to cache"));
        continue;
      }
      // The three stars pass through the optional, the task outcome and the query result, each
      // checked above.
      QueryOutcome& queried = ***next;
      next_round.insert(next_round.end(), queried.children.begin(), queried.children.end());
      for (std::size_t i = 0; i < queried.batch.size(); ++i) {
        // Held fragments need no fetch; if they are lists, their children were added just above.
        if (queried.status[i] == kHeldLocally) continue;
        // Counts started tasks, including those that later find the fragment held or fail.
        ++round_fetch_tasks;
        fetches.spawn(storage::carry_execution_context(
            fetch_one(limiter, store, partition, session, queried.batch[i], queried.status[i] == kListUnreadable)));
        while (auto done = fetches.try_next()) handle_fetch(std::move(*done));
        // Checked after each spawn, so fetches exceed the limit by one at most before this loop
        // waits.
        while (fetches.outstanding() > kCacheFillTasksInFlight) {
          auto done = co_await fetches.next();
          if (!done) break;
          handle_fetch(std::move(*done));
        }
        // Store tasks own their payloads, so waiting here limits how many fragments sit in memory
        // ahead of a slow store.
        while (stores.outstanding() > kCacheFillTasksInFlight) {
          auto done = co_await stores.next();
          if (!done) break;
          handle_store(std::move(*done));
        }
      }
    }
    // Must come before the stores are drained, because handling a fetch can start another store.
    while (fetches.outstanding() > 0) {
      auto done = co_await fetches.next();
      if (!done) break;
      handle_fetch(std::move(*done));
      while (stores.outstanding() > kCacheFillTasksInFlight) {
        auto stored = co_await stores.next();
        if (!stored) break;
        handle_store(std::move(*stored));
      }
    }
    // No fetch is left to add stores here, so the group can run empty.
    while (stores.outstanding() > 0) {
      auto done = co_await stores.next();
      if (!done) break;
      handle_store(std::move(*done));
    }
    fetch_tasks_total += round_fetch_tasks;
    // Several lists may share children; without this they would be fetched more than once in a
    // round. An empty result ends the outer loop.
    sort_unique_nonzero_addresses(next_round);
    addresses = std::move(next_round);
  }

  // Cannot go below zero, as each held fragment comes from one counted task: 10 tasks with 3 found
  // held give 7. Failed fetches are still in this number, but then the caller gets the error and
  // not the summary.
  summary.fetched = fetch_tasks_total - summary.already_held;
  if (base::log_enabled(base::kLogDebug)) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    base::emit_vossel_log_message(base::kLogDebug, kImmutableLogTarget,
                                  "Fetched " + std::to_string(summary.fetched) + " / " +
                                      std::to_string(summary.examined) + " immutable fragments in " +
                                      base::fixed_decimal_text(seconds, 3) + "s");
  }
  // Comes after the log line, so a fill that failed in part is logged as well.
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return summary;
}

}  // namespace

// Acquires the repository's connection and fills through it. Both references are used again after
// that wait, so the caller must keep the repository and its id alive until the result is in.
asio::awaitable<StateResult<CacheFillSummary>> read_immutable_through_cache(std::vector<storage::Address> addresses,
                                                                            RepositoryContext& repository,
                                                                            const RepositoryId& repository_id,
                                                                            bool follow_fragment_lists) {
  // Refused before a connection is asked for.
  if (repository.settings().access_mode == 1) co_return std::unexpected(remote_alone_refusal());
  auto connection = co_await repository.acquire_repository_connection();
  std::shared_ptr<session::StorageSession> held;
  std::optional<error_set::TransportError> failure;
  if (connection) {
    held = std::move(*connection);
  } else {
    // Not returned at once: fill_session decides whether this means no remote or a failed
    // connection.
    failure = std::move(connection).error();
  }
  auto session = fill_session(std::move(held), failure);
  if (!session) co_return std::unexpected(std::move(session).error());
  co_return co_await fill_through_session(std::move(addresses), repository.store(), repository_id, std::move(*session),
                                          follow_fragment_lists);
}

// Takes the connection, or the connection error, already held by the access, so nothing is waited
// for before the fill.
asio::awaitable<StateResult<CacheFillSummary>> read_immutable_through_cache(std::vector<storage::Address> addresses,
                                                                            const StoreAccess& access,
                                                                            bool follow_fragment_lists) {
  if (reads_remote_alone(access.read_options)) co_return std::unexpected(remote_alone_refusal());
  auto session = fill_session(access.connection, access.connection_error);
  if (!session) co_return std::unexpected(std::move(session).error());
  co_return co_await fill_through_session(std::move(addresses), access.store, access.repository_id,
                                          std::move(*session), follow_fragment_lists);
}

}  // namespace vossel::state
