/*
 * Gets fragments onto the remote during a push and records in the local store that the remote has
 * them. An upload tries up to three routes in order: the server copies content it already holds, a
 * caller-supplied storage write, then loading the payload and sending it. The first route that
 * succeeds ends the job; it counts the fragment before marking the local entry, and a failed mark
 * is only logged. Marking can also run as a batch with a bounded number of tasks, where failures
 * are collected in a report and do not stop the rest.
 */
#include "vossel/branch/fragment_upload.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>

#include "vossel/base/backoff.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/state/immutable_fragments.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::branch {

namespace {

constexpr const char* kPushUploadLogTarget = "vossel_revision::branch::push";

bool names_no_fragment(const FragmentAddress& address) { return address.hash == storage::Hash32{}; }

// The header is taken by value: the flag is OR-ed into a copy, so the caller's header and its
// other flags stay as they were.
asio::awaitable<PushResult<void>> put_on_remote_entry(store::ImmutableStorage& store, const RepositoryId& partition,
                                                     const FragmentAddress& address, storage::Fragment header) {
  header.flags |= kFragmentOnRemoteFlag;
  auto put = co_await store.put_fragment(partition, address, header, std::nullopt, false);
  if (!put) co_return std::unexpected(PushError(std::move(put).error()).context("marking fragment as on the remote"));
  co_return PushResult<void>{};
}

}  // namespace

// Relaxed order is enough because the counters are plain tallies that publish no other data. The
// enclosing counter is raised directly, so the count goes up one level and no further, and byte
// counts are not passed on at all.
void PushUploadProgress::count_fragment() {
  fragments.fetch_add(1, std::memory_order_relaxed);
  if (track_enclosing && enclosing) enclosing->fragments.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<service_client::FragmentQueryResult> query_existing_fragments_on_remote(
    std::shared_ptr<service_client::FragmentQueryClient> client, std::vector<FragmentAddress> fragments) {
  // std::unique drops only neighbouring repeats, so the sort has to come first. {B, A, B} is asked
  // as {A, B}: the caller's positions are not kept.
  std::sort(fragments.begin(), fragments.end());
  fragments.erase(std::unique(fragments.begin(), fragments.end()), fragments.end());
  auto answer = co_await client->query_fragments(fragments);
  co_return answer;
}

asio::awaitable<PushResult<void>> mark_fragment_on_remote(SharedRepository repository, FragmentAddress address) {
  store::ImmutableStorage& store = *repository->access->store;
  auto entry = co_await store.read_metadata(repository->id, address);
  if (!entry) co_return std::unexpected(PushError(std::move(entry).error()).context("reading the fragment's entry"));
  // Anything short of a full match is left unwritten and still reads as success, so the caller
  // cannot tell a skipped address from a marked one.
  if (entry->level != storage::MatchLevel::MatchFull) co_return PushResult<void>{};
  co_return co_await put_on_remote_entry(store, repository->id, address, entry->header);
}

asio::awaitable<MarkingReport> mark_fragments_on_remote(SharedRepository repository,
                                                        std::vector<FragmentAddress> addresses) {
  MarkingReport report;
  auto executor = co_await asio::this_coro::executor;
  state::TaskGroup<PushResult<void>> tasks(executor);
  const auto take = [&report](std::optional<state::TaskGroup<PushResult<void>>::Outcome> outcome) {
    if (!outcome) return;
    // Two layers: the outer value says the task delivered a result, the inner one that the marking
    // worked. Lacking either counts as a failure.
    if (outcome->has_value() && **outcome) return;
    ++report.failed;
    // Later failures are only counted; the error kept is the first one collected from the group.
    if (report.first_failure) return;
    if (!outcome->has_value()) report.first_failure = PushError::internal("Task failed");
    else report.first_failure = std::move(**outcome).error();
  };
  for (const FragmentAddress& address : addresses) {
    if (names_no_fragment(address)) continue;
    // A finished task is collected before the next one is spawned, which keeps the number
    // outstanding within kMarkingTaskLimit.
    if (tasks.outstanding() >= kMarkingTaskLimit) take(co_await tasks.next());
    ++report.attempted;
    tasks.spawn(mark_fragment_on_remote(repository, address));
  }
  while (tasks.outstanding() > 0) take(co_await tasks.next());
  // All tasks are collected by now, so the counts are final. Five addresses, one without a hash
  // and one that fails, give "1 of 4": skipped addresses are not attempts.
  if (report.first_failure)
    VOSSEL_LOG(base::kLogWarn, kPushUploadLogTarget,
               std::to_string(report.failed) + " of " + std::to_string(report.attempted) +
                   " fragments could not be marked as on the remote: " + report.first_failure->display());
  co_return report;
}

namespace {

// The server copies the content it holds for the hash into `address`; false
// when it refuses (the caller uploads instead), an error when the caller
// cancelled during a wait between attempts (nothing is uploaded for it).
asio::awaitable<PushResult<bool>> associate_on_remote(session::StorageSession& session, const RepositoryId& repository,
                                                      const FragmentAddress& address) {
  base::RetryState retry{100, 10'000, 0, 10, 0.5f};
  for (;;) {
    const session::CopyRequest request{address.hash, repository, address.tail, address.tail};
    auto copied = co_await session.poll_copy(request);
    if (copied) co_return true;
    // Only SlowDown is worth another attempt. Any other refusal, or a SlowDown once the backoff
    // allows no more waits, ends in false and so in an upload.
    if (copied.error().is<error_set::SlowDown>()) {
      const bool again = co_await base::wait_retry_backoff(retry);
      // A cancelled wait reads as a finished one; the caller that cancelled
      // it must get neither another copy nor the upload that replaces it.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (again && base::was_cancelled(state))
        co_return std::unexpected(PushError::internal("the caller stopped waiting for the operation")
                                      .context("associating fragment on the remote"));
      if (again) continue;
    }
    VOSSEL_LOG(base::kLogInfo, kPushUploadLogTarget,
               "The server did not duplicate the association of " + storage::address_text(address) +
                   ", uploading it: " + copied.error().display());
    co_return false;
  }
}

// The server holds the fragment by now: a local entry left unmarked only
// keeps its payload from eviction and has the next push ask about it again,
// so it must not fail a push whose content all arrived.
void warn_unmarked(const FragmentAddress& address, const PushError& error) {
  VOSSEL_LOG(base::kLogWarn, kPushUploadLogTarget,
             "The server holds " + storage::address_text(address) + " but it could not be marked as on the remote: " +
                 error.display());
}

// For the routes that never loaded the fragment: the header has to be read from the store again
// before it can be flagged. Nothing is returned, so a failed mark cannot reach the push result.
asio::awaitable<void> mark_uploaded(SharedRepository repository, FragmentAddress address) {
  auto marked = co_await mark_fragment_on_remote(std::move(repository), address);
  if (!marked) warn_unmarked(address, marked.error());
}

}  // namespace

asio::awaitable<PushResult<void>> upload_fragment(FragmentUploadJob job) {
  // The local handle keeps the store reference below valid across every co_await; job.repository
  // has been moved from and must not be used after this.
  const SharedRepository repository = std::move(job.repository);
  store::ImmutableStorage& store = *repository->access->store;
  // Without a connection this route is skipped, not failed: the storage write may still succeed,
  // and only the direct upload insists on a session.
  if (job.associate && repository->access->connection) {
    auto associated = co_await associate_on_remote(*repository->access->connection, repository->id, job.address);
    if (!associated) co_return std::unexpected(std::move(associated).error());
    if (*associated) {
      if (job.progress) job.progress->count_fragment();
      co_await mark_uploaded(repository, job.address);
      co_return PushResult<void>{};
    }
  }
  // Stored and Failed both end the job here; any other outcome falls through to the direct upload.
  if (job.try_storage_write && job.storage_write) {
    StorageWriteReport written = co_await job.storage_write(job.address);
    if (written.outcome == StorageWriteOutcome::Stored) {
      if (job.progress) job.progress->count_fragment();
      co_await mark_uploaded(repository, job.address);
      co_return PushResult<void>{};
    }
    // A step that gave up without saying why has run out of retries against
    // a busy store: the spawner backs off on SlowDown.
    if (written.outcome == StorageWriteOutcome::Failed)
      co_return std::unexpected(written.failure ? std::move(*written.failure)
                                                : PushError::make(error_set::SlowDown{}));
  }

  auto loaded = co_await state::load_raw_fragment(repository->access->store, repository->id, job.address);
  if (!loaded) co_return std::unexpected(PushError(std::move(loaded).error()).context("loading fragment payload"));
  const std::shared_ptr<const store::StoredFragment> fragment = *loaded;
  // Counted as soon as the payload is in memory, whereas uploaded_bytes waits for the put to
  // succeed. A 4096-byte fragment whose put fails adds 4096 loaded bytes, no uploaded bytes and no
  // fragment.
  if (job.progress) job.progress->loaded_bytes.fetch_add(fragment->payload.size(), std::memory_order_relaxed);

  const std::shared_ptr<session::StorageSession> session = repository->access->connection;
  if (!session)
    co_return std::unexpected(
        PushError::make(error_set::NotConnected{repository->access->connection_error
                                                    ? repository->access->connection_error->display()
                                                    : std::string("no storage session")})
            .context("putting fragment to remote"));
  const FragmentAddress address = job.address;
  // The coroutine reads address and fragment from the closure, not from its own frame, so the
  // closure must outlive each awaitable it returns. That is why it is moved into the call below
  // and captures by value.
  state::RemoteStoreAttempt attempt = [address, fragment](session::StorageSession& s)
      -> asio::awaitable<session::TransportResult<void>> {
    // The loaded fragment lends its buffer: a transport that keeps the bytes
    // (a retry, a queued write) holds it instead of a copy. Named: g++ 12 and
    // temporaries of co_await.
    session::PutRequest request{address, fragment->header, fragment->payload,
                                std::shared_ptr<const std::vector<std::uint8_t>>(fragment, &fragment->payload)};
    co_return co_await s.poll_put(std::move(request));
  };
  auto stored = co_await state::store_fragments_to_remote(session, std::move(attempt));
  if (!stored) co_return std::unexpected(PushError(std::move(stored).error()).context("putting fragment to remote"));
  if (job.progress) {
    job.progress->count_fragment();
    job.progress->uploaded_bytes.fetch_add(fragment->payload.size(), std::memory_order_relaxed);
  }
  // The loaded header is at hand, so the entry is written without the metadata read that
  // mark_uploaded needs.
  auto marked = co_await put_on_remote_entry(store, repository->id, job.address, fragment->header);
  if (!marked) warn_unmarked(job.address, marked.error());
  co_return PushResult<void>{};
}

}  // namespace vossel::branch
