/*
 * Works out which fragments a revision adds over its parent, asks through the storage session
 * which of them still have to be sent, and uploads those under a limited number of slots.
 * collect_push_fragments drives that path from reading the two state headers to the closing event,
 * and leaves the sending to upload_push_fragments. The counters tie the upload jobs, the progress
 * ticker and the driver together, so they are atomics kept alive by shared pointers. The start
 * event needs the totals set first, and the ticker is stopped before the closing events.
 * describe_push_failure stands apart and words a failed push for its caller.
 */
#include "vossel/branch_push/push_fragments.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_metadata_load.hpp"
#include "vossel/branch/fragment_upload.hpp"
#include "vossel/find/existing_fragments.hpp"
#include "vossel/find/push_slots.hpp"
#include "vossel/repository/call_cancellation.hpp"
#include "vossel/state/fragment_collection.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/session/counting_permits.hpp"
#include "vossel/session/session_query.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/storage/periodic_ticker.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::branch_push {
namespace {

void fragments_log(const std::string& text) { VOSSEL_LOG(base::kLogInfo, kPushLogTarget, text); }

struct UploadCounters {
  std::shared_ptr<branch::PushUploadProgress> progress = std::make_shared<branch::PushUploadProgress>();
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> held{0};
};

FragmentUploadStartEvent upload_start(const PushTarget& target, const UploadCounters& counters) {
  return FragmentUploadStartEvent{target.repository->id, target.branch, counters.total.load(std::memory_order_relaxed),
                                  counters.held.load(std::memory_order_relaxed)};
}

// Takes the two ids rather than a PushTarget, so the ticker can call it with copies and needs no
// reference to the caller's target. The four loads are separate, so one event may mix counts from
// slightly different moments.
FragmentUploadProgressEvent upload_progress(const RepositoryId& repository, const BranchId& branch,
                                            const UploadCounters& counters) {
  return FragmentUploadProgressEvent{repository,
                                     branch,
                                     counters.progress->fragments.load(std::memory_order_relaxed),
                                     counters.total.load(std::memory_order_relaxed),
                                     counters.progress->uploaded_bytes.load(std::memory_order_relaxed),
                                     counters.progress->loaded_bytes.load(std::memory_order_relaxed)};
}

FragmentUploadEndEvent upload_end(const PushTarget& target, const UploadCounters& counters) {
  return FragmentUploadEndEvent{target.repository->id, target.branch,
                                counters.progress->fragments.load(std::memory_order_relaxed),
                                counters.progress->uploaded_bytes.load(std::memory_order_relaxed)};
}

// One fragment's upload, holding its slot until it ends.
asio::awaitable<branch::PushResult<void>> upload_in_slot(std::shared_ptr<find::PushSlots> slots,
                                                         session::CountingPermits::Permit permit,
                                                         branch::FragmentUploadJob job) {
  // The permit goes back once the upload has ended, with a result or an error, by moving it into a
  // scope that closes at once. The slot is then free before the task's result is handed on.
  auto uploaded = co_await branch::upload_fragment(std::move(job));
  { auto released = std::move(permit); }
  (void)slots;  // outlives the permit
  co_return uploaded;
}

// How many fragment tasks a cancellable push keeps started at once: as many as
// finished in the last second, and never fewer than a few. Started tasks hand
// their bytes to the transport, which sends them whatever the call's cancel
// says; so a cancel stops the sending after about a second's worth of what
// the link carries, while a link kept full stays full.
class UploadWindow {
 public:
  // Without a floor the limit would be 0 before the first task has finished, and the caller's test
  // `outstanding() >= limit()` would hold as 0 >= 0 with no task to wait for.
  static constexpr std::size_t kFloor = 8;
  static constexpr std::chrono::seconds kSpan{1};

  // The steady clock never goes back, so the times stay sorted and limit() can drop old ones from
  // the front alone.
  void finished() { finished_.push_back(Clock::now()); }
  std::size_t limit() {
    const Clock::time_point since = Clock::now() - kSpan;
    while (!finished_.empty() && finished_.front() < since) finished_.pop_front();
    // With 40 tasks finished in the last second the limit is 40; with 3 it is 8.
    return std::max(kFloor, finished_.size());
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::deque<Clock::time_point> finished_;
};

asio::awaitable<BranchResult<void>> upload_push_fragments(const PushTarget& target,
                                                          std::vector<service_client::FragmentAddress> to_upload,
                                                          std::vector<service_client::FragmentAddress> duplicable,
                                                          UploadCounters& counters) {
  const std::size_t total = to_upload.size() + duplicable.size();
  counters.total.store(total, std::memory_order_relaxed);
  // Has to be read before the insert below. With 3 addresses to upload and 2 duplicable ones it is
  // 3, so jobs 0 to 2 are plain uploads and jobs 3 and 4 get `associate` set.
  const std::size_t first_associated = to_upload.size();
  to_upload.insert(to_upload.end(), duplicable.begin(), duplicable.end());
  state::TaskGroup<branch::PushResult<void>> tasks(co_await asio::this_coro::executor);
  std::optional<BranchError> failure;
  // A call nobody can cancel starts every task at once, as many as the slots
  // allow.
  const base::CancelToken cancel = repository::current_call_cancellation();
  UploadWindow window;
  // Books one finished task. An empty outcome means the group had nothing to give. The outer value
  // is missing when the task ended without a result, the inner one when the upload reported an
  // error. The first failure is kept; later ones still count as finished for the window but are
  // otherwise dropped.
  auto take = [&failure, &window](std::optional<state::TaskGroup<branch::PushResult<void>>::Outcome> outcome) {
    if (!outcome) return;
    window.finished();
    if (failure) return;
    if (!outcome->has_value()) {
      failure = make_branch_error_from_text("fragment task panicked");
    } else if (!**outcome) {
      failure = BranchError(std::move(**outcome).error());
    }
  };
  const std::shared_ptr<find::PushSlots> slots = find::push_slots_of_current_context();
  for (std::size_t i = 0; i < to_upload.size(); ++i) {
    const auto& address = to_upload[i];
    if (failure) break;
    while (auto done = tasks.try_next()) take(std::move(done));
    // Each finished task can change the window, so the limit is asked again on every round. With 8
    // tasks started and a limit of 8 this waits for one to end before another may start.
    if (cancel.can_be_cancelled())
      while (!failure && !cancel.is_cancelled() && tasks.outstanding() >= window.limit()) take(co_await tasks.next());
    // The branch head moves only after every fragment arrived: stopping here
    // leaves the server's branch as it was, and what did arrive is not sent
    // again by the next push.
    if (!failure && cancel.is_cancelled())
      failure = make_branch_error_from_text("the push was cancelled before all of its content was uploaded");
    // Taking outcomes above may have set a failure since the check at the top of the loop; without
    // this second check one more fragment would be started for a push that has already failed.
    if (failure) break;
    auto permit = co_await slots->upload.acquire();
    if (!permit.held()) {
      failure = make_branch_error_from_text("upload slots closed");
      break;
    }
    branch::FragmentUploadJob job;
    job.repository = target.repository;
    job.address = address;
    job.progress = counters.progress;
    job.associate = i >= first_associated;
    tasks.spawn(upload_in_slot(slots, std::move(permit), std::move(job)));
  }
  while (tasks.outstanding() > 0) take(co_await tasks.next());
  // The loop leaves by `break` and not by returning, so the tasks already started have ended and
  // given back their slots before the caller sees the error.
  if (failure) co_return std::unexpected(std::move(*failure));
  fragments_log("Pushed " + std::to_string(total) + " fragments");
  co_return BranchResult<void>{};
}

}  // namespace

asio::awaitable<service_client::FragmentQueryResult> SessionFragmentQuery::query_fragments(
    std::span<const service_client::FragmentAddress> batch) {
  co_return co_await session::session_query(*session_, batch);
}

// Makes sure the content of `revision` is on the server, without touching the branch there. Repair
// keeps the fragments that are marked as remote, for the case where the server says it lacks one.
// A dry run still collects, queries and emits the events, and leaves out just the upload.
asio::awaitable<BranchResult<void>> collect_push_fragments(const PushTarget& target, const Hash32& revision,
                                                           CollectionMode mode, bool dry_run) {
  const RepositoryHandle& repository = *target.repository;
  const state::StoreAccess& access = *repository.access;
  auto fresh = co_await state::open_state_header(access, revision);
  if (!fresh) co_return std::unexpected(BranchError(std::move(fresh).error()).context("deserializing revision state"));
  const state::StateHeader header = (*fresh)->header();
  auto base = co_await state::open_state_header(access, header.base_state);
  if (!base) co_return std::unexpected(BranchError(std::move(base).error()).context("deserializing parent state"));
  fragments_log("Calculating new fragments from " + hex32(header.base_state) + " to " + hex32(revision));

  state::FragmentCollectionCounters collection;
  const BranchId branch_id = target.branch;
  const SharedRepository shared = target.repository;
  // A coroutine lambda reads its captures from the closure object and not from its own frame, so
  // this stays a named local until the collection has ended. A record that cannot be loaded is
  // answered as no record, not as an error.
  state::BranchMetadataLookup branch_metadata =
      [shared, branch_id]() -> asio::awaitable<state::StateResult<std::optional<Hash32>>> {
    auto record = co_await branch::load_branch_record(*shared, branch::kBranchMetadataRecord, branch_id);
    if (!record) co_return std::optional<Hash32>();
    co_return std::optional<Hash32>(*record);
  };
  auto fragments = co_await state::collect_state_fragments(
      access, **base, **fresh,
      mode == CollectionMode::Repair ? state::FragmentCollectionMode::KeepAll
                                     : state::FragmentCollectionMode::SkipRemoteMarked,
      collection, branch_metadata);
  if (!fragments) co_return std::unexpected(BranchError(std::move(fragments).error()).context("collecting new fragments"));
  if (!is_zero(header.second_state)) fragments->push_back(state::address_of_hash(header.second_state));

  if (!access.connection)
    co_return std::unexpected(
        BranchError::make(error_set::NotConnected{access.connection_error ? access.connection_error->display()
                                                                          : std::string("no storage session")})
            .context("opening storage session"));
  // Shared with the ticker: a dropped operation stops it without waiting, so
  // a tick still running must not reach into this frame.
  const auto shared_counters = std::make_shared<UploadCounters>();
  UploadCounters& counters = *shared_counters;
  // Named values: g++ 12 mishandles temporaries with destructors inside a
  // co_await expression.
  std::shared_ptr<service_client::FragmentQueryClient> query = std::make_shared<SessionFragmentQuery>(access.connection);
  find::FragmentQueryOptions query_options;
  auto lists = co_await find::query_existing_fragments(query, std::move(*fragments), query_options);
  if (!lists) co_return std::unexpected(std::move(lists).error());
  counters.held.store(lists->held.size(), std::memory_order_relaxed);
  // Both counts must be in place before the start event reads them. In a dry run this is the one
  // store of `total`, as upload_push_fragments is not called.
  counters.total.store(lists->to_upload.size() + lists->duplicable.size(), std::memory_order_relaxed);

  emit_push_event(kUploadStartEvent, std::any(upload_start(target, counters)));
  const PushSwitches switches = PushSwitches::current();
  std::function<void()> tick = [repository_id = repository.id, branch_id, shared_counters] {
    emit_push_event(kUploadProgressEvent, std::any(upload_progress(repository_id, branch_id, *shared_counters)));
  };
  const auto executor = co_await asio::this_coro::executor;
  auto ticker = storage::PeriodicTicker::start(executor, std::chrono::milliseconds(switches.progress_interval_ms),
                                               std::move(tick));
  BranchResult<void> uploaded{};
  if (!dry_run) uploaded = co_await upload_push_fragments(target, std::move(lists->to_upload),
                                                          std::move(lists->duplicable), counters);
  // Stopped whether the upload worked or not, and before the result is looked at, so a failed push
  // does not go on reporting progress.
  co_await ticker.stop();
  if (!uploaded) co_return uploaded;
  // The last tick may have come before the last fragments arrived, so the final counts are
  // reported once more ahead of the end event. A failed upload gets neither event.
  emit_push_event(kUploadProgressEvent, std::any(upload_progress(repository.id, branch_id, counters)));
  emit_push_event(kUploadEndEvent, std::any(upload_end(target, counters)));
  co_return BranchResult<void>{};
}

asio::awaitable<error_set::PushError> describe_push_failure(const PushTarget& target, const BranchError& error) {
  if (target.kind == TargetKind::Repository) co_return error_set::PushError(error);
  const std::string kind = target.kind == TargetKind::Layer ? "layer" : "link";
  // The hex id stands in when the metadata cannot be loaded or holds no name, so looking up the
  // name never hides the error being described.
  std::string name = branch::branch_hex(target.branch);
  auto block = co_await branch::load_branch_metadata(*target.repository, target.branch);
  if (block)
    if (auto read = branch::read_branch_name(*block); read && !read->empty()) name = std::string(*read);
  // Slashes at the ends of a part are cut before joining: "/libs/" and "core" give "libs/core".
  std::string path;
  for (const auto& part : target.path) {
    std::string_view trimmed = part;
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (!path.empty()) path += '/';
    path += trimmed;
  }
  const std::string context = "pushing the " + kind + " at " + path + " (repository " +
                              branch::branch_hex(target.repository->id) + ") to branch " + name;
  const std::string text = error.display();
  // push_branch_line puts this prefix in front of its message when the server refuses a diverged
  // link. The case is recognised by text alone, so the prefix has to stay at the very start of the
  // displayed error.
  if (target.kind == TargetKind::Link && text.starts_with(kRemoteRefusedPrefix))
    co_return error_set::PushError::make(error_set::LinkDivergent{path, name}).context(context);
  co_return error_set::PushError(make_branch_error_from_text("Failed to push the " + kind + " at " + path +
                                                             " (branch " + name + "): " + text)
                                     .context(context));
}

}  // namespace vossel::branch_push
