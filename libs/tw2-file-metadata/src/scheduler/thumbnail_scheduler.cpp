/*
 * Runs thumbnail jobs on a pool of worker threads and reports each result to those waiting for it.
 * queue_ is a heap of jobs ordered by priority, while pending_ maps a job key to its waiters, so
 * that equal requests share one run. Where both are locked, queue_mutex_ is taken before
 * pending_mutex_. Jobs and callbacks run with neither lock held, so a callback may submit or
 * cancel work itself. The object must be owned by a shared_ptr, because workers take a strong
 * reference to it while they serve a job.
 */
#include "tw2/file_metadata/scheduler/thumbnail_scheduler.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>

#include "tw2/file_metadata/scheduler/external_actor.hpp"

namespace tw2::file_metadata {

std::size_t ThumbnailJobKeyHash::operator()(const ThumbnailJobKey& key) const {
  std::size_t h = std::hash<std::string>{}(key.source_kind);
  // The mix depends on order, so the same text in two different fields doesn't cancel out as it
  // would with a plain xor.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(key.source_identity));
  mix(std::hash<std::string>{}(key.resolution));
  mix(key.project_file ? std::hash<std::string>{}(*key.project_file) : 0x51ed27);
  return h;
}

// Two requests with equal keys become one job, so whatever changes the picture has to be in the
// key. The low and high resolutions of a file are two jobs. Label, priority, source and extension
// aren't part of it: the request that created the job supplies those.
ThumbnailJobKey make_job_key(const ThumbnailRequest& request) {
  ThumbnailJobKey key;
  const auto& l = request.locator;
  if (l.kind == ContentLocator::Kind::working_copy) {
    key.source_kind = "working_copy";
    key.source_identity = l.first + ":" + l.second;
  } else {
    key.source_kind = "blob_id";
    key.source_identity = l.first;
  }
  key.resolution = request.resolution.name();
  if (request.project_file)
    key.project_file = project_id_text(request.project_file->project) + ":" + request.project_file->rel_path;
  return key;
}

// Higher results are served first. 1 becomes 2 and 2 becomes 3, while any other argument, 0 or 7
// for instance, becomes 1.
std::uint8_t request_priority(std::uint8_t argument) {
  if (argument == 1) return 2;
  if (argument == 2) return 3;
  return 1;
}

ThumbnailCompletion promotion_completion(std::function<void(const ContentLocator&)> on_picture) {
  return std::make_shared<std::function<void(const ThumbnailJobResult&)>>(
      [on_picture = std::move(on_picture)](const ThumbnailJobResult& result) {
        // A cancelled job, one without a picture or one whose locator text doesn't parse is
        // dropped without calling on_picture.
        if (result.cancelled || !result.picture_path) return;
        if (auto locator = parse_content_locator(result.locator)) on_picture(*locator);
      });
}

namespace {
// With this order the standard heap functions keep the highest priority at the front. Jobs of
// equal priority have no guaranteed order among themselves.
bool lower_priority(const auto& a, const auto& b) { return a.priority < b.priority; }

// The scheduler a worker thread saw destroyed (or shut down) on itself; that
// worker's loop ends without touching it again.
thread_local const void* t_ended_on_this_worker = nullptr;

// One requester's failing callback must not cost the others their answer, nor
// end the worker (or the submitter) it runs on.
void call_waiter(const ThumbnailCompletion& callback, const ThumbnailJobResult& result) {
  if (!callback || !*callback) return;
  try {
    (*callback)(result);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thumbnail callback failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "thumbnail callback failed\n");
  }
}
}  // namespace

std::shared_ptr<ThumbnailScheduler> ThumbnailScheduler::create(std::shared_ptr<MetadataProvider> provider,
                                                               unsigned workers) {
  if (workers == 0) {
    // The processors this process may run on, not all that are online: under
    // an affinity or container limit more workers would only contend.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // If the call fails, workers stays 0 and the next fallback applies. hardware_concurrency may
    // also return 0 when the count is unknown, which leaves the fixed 4.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) workers = static_cast<unsigned>(CPU_COUNT(&allowed));
    if (workers == 0) workers = std::thread::hardware_concurrency();
    if (workers == 0) workers = 4;
  }
  return std::shared_ptr<ThumbnailScheduler>(new ThumbnailScheduler(std::move(provider), workers));
}

ThumbnailScheduler::ThumbnailScheduler(std::shared_ptr<MetadataProvider> provider, unsigned workers)
    : provider_(std::move(provider)), worker_count_(workers) {}

ThumbnailScheduler::~ThumbnailScheduler() { shutdown(); }

// Only the first call creates threads; the exchange lets later or concurrent calls return at once,
// without waiting for the first to finish.
std::expected<void, std::string> ThumbnailScheduler::start_thumbnail_workers() {
  if (started_.exchange(true)) return {};
  // Holds the scheduler alive while the threads are being created, since they capture a bare
  // `this`.
  auto self = weak_from_this().lock();
  if (!self) return std::unexpected("scheduler dropped before workers started");
  std::lock_guard lock(threads_mutex_);
  for (unsigned i = 0; i < worker_count_; ++i) threads_.emplace_back([this] { run_thumbnail_scheduler(); });
  return {};
}

// May be called again, as the destructor does after an explicit call: the thread list is then
// already empty. Jobs still in the queue aren't started, but one that is running is finished
// before its thread can be joined.
void ThumbnailScheduler::shutdown() {
  {
    // stopping_ is set under the mutex the workers wait with. Otherwise a worker could test it,
    // miss the notification and then sleep for good.
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    // Taking the threads out lets the joins below run without threads_mutex_.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) {
      // A worker gets here when it drops the last reference to the scheduler or when a callback
      // calls shutdown. A thread can't join itself, so it is detached and told through the
      // thread-local mark to leave its loop.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
        t_ended_on_this_worker = this;
      } else
        t.join();
    }
}

std::size_t ThumbnailScheduler::queued_jobs() {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

// Replaces what the label asked for before. After [A, B], submitting [B, C] cancels the old
// waiters for A and B and then queues B and C afresh. An empty batch changes nothing;
// cancel_thumbnail_label is the way to clear a label.
void ThumbnailScheduler::submit_thumbnail_batch(const std::string& label, std::vector<ThumbnailRequest> requests,
                                                std::uint8_t priority, ThumbnailCompletion completion) {
  if (requests.empty()) return;
  replace_label(label, &requests, priority, completion);
}

// Adds to the label's earlier requests instead of replacing them, and moves its queued jobs to the
// new priority.
void ThumbnailScheduler::push_thumbnail_jobs(const std::string& label, std::vector<ThumbnailRequest> requests,
                                             std::uint8_t priority, ThumbnailCompletion completion) {
  if (requests.empty()) return;
  (void)start_thumbnail_workers();
  const std::uint64_t batch = ++batch_counter_;
  {
    std::lock_guard queue_lock(queue_mutex_);
    std::lock_guard pending_lock(pending_mutex_);
    for (auto& request : requests) push_thumbnail_job(label, std::move(request), priority, completion, batch);
    reprioritize_thumbnail_jobs(label, priority);
  }
  wake_.notify_all();
}

// The caller holds both mutexes, and queue_ must be a valid heap on entry, as push_heap relies on
// it. A request repeated within a batch gives one job with two waiters, so the completion is
// called twice.
void ThumbnailScheduler::push_thumbnail_job(const std::string& label, ThumbnailRequest request, std::uint8_t priority,
                                            const ThumbnailCompletion& completion, std::uint64_t batch) {
  auto key = make_job_key(request);
  if (auto it = pending_.find(key); it != pending_.end()) {
    // The queued or running job answers this waiter too.
    it->second.waiters.push_back({label, completion, request.locator_text});
    return;
  }
  // Has to come before the push into queue_, which moves the request and leaves its locator_text
  // unspecified.
  pending_.emplace(key, Pending{{Waiter{label, completion, request.locator_text}}, request.locator_text, batch});
  queue_.push_back(Job{std::move(request), label, batch, priority});
  std::push_heap(queue_.begin(), queue_.end(), lower_priority<Job, Job>);
}

// Matches the label that created the job. A job this label merely joined keeps the priority its
// creator gave it.
void ThumbnailScheduler::reprioritize_thumbnail_jobs(const std::string& label, std::uint8_t priority) {
  bool changed = false;
  for (auto& job : queue_)
    if (job.label == label && job.priority != priority) {
      job.priority = priority;
      changed = true;
    }
  // Changing priorities in place breaks the heap order, so the heap is rebuilt, once for all the
  // changes.
  if (changed) std::make_heap(queue_.begin(), queue_.end(), lower_priority<Job, Job>);
}

void ThumbnailScheduler::cancel_thumbnail_label(const std::string& label) {
  replace_label(label, nullptr, 0, nullptr);
}

void ThumbnailScheduler::replace_label(const std::string& label, std::vector<ThumbnailRequest>* requests,
                                       std::uint8_t priority, const ThumbnailCompletion& completion) {
  (void)start_thumbnail_workers();
  const std::uint64_t batch = ++batch_counter_;
  // The callbacks are gathered here and called after the locks are released. A callback that
  // submitted more work would otherwise lock a mutex its own thread already holds.
  std::vector<Removed> removed;
  auto take_label = [&](Pending& entry) {
    // Keeps the other labels' waiters in the order they joined.
    auto keep = std::stable_partition(entry.waiters.begin(), entry.waiters.end(),
                                      [&](const Waiter& w) { return w.label != label; });
    for (auto it = keep; it != entry.waiters.end(); ++it) removed.push_back({it->locator_text, std::move(it->callback)});
    entry.waiters.erase(keep, entry.waiters.end());
  };
  {
    std::lock_guard queue_lock(queue_mutex_);
    std::lock_guard pending_lock(pending_mutex_);
    std::vector<Job> kept;
    kept.reserve(queue_.size());
    for (auto& job : queue_) {
      if (job.label != label) {
        kept.push_back(std::move(job));
        continue;
      }
      auto it = pending_.find(make_job_key(job.request));
      // No entry means that nobody waits for this job any more, so it is dropped from the queue.
      if (it == pending_.end()) continue;
      take_label(it->second);
      // Another label has joined this job, so it stays queued for that one.
      if (!it->second.waiters.empty()) {
        kept.push_back(std::move(job));
      } else {
        pending_.erase(it);
      }
    }
    queue_ = std::move(kept);
    // Removing jobs may have broken the heap order, and the push_heap calls below need it intact.
    std::make_heap(queue_.begin(), queue_.end(), lower_priority<Job, Job>);
    // The pass over the queue reached only queued jobs this label created. This one also takes its
    // waiters from jobs already running and from jobs other labels created.
    for (auto it = pending_.begin(); it != pending_.end();) {
      take_label(it->second);
      it = it->second.waiters.empty() ? pending_.erase(it) : std::next(it);
    }
    if (requests)
      for (auto& request : *requests) push_thumbnail_job(label, std::move(request), priority, completion, batch);
  }
  wake_.notify_all();
  // The new jobs are already queued, so a fresh result may reach its callback before an old
  // request hears of its cancellation.
  for (auto& r : removed) {
    ThumbnailJobResult cancelled;
    cancelled.locator = r.locator_text;
    cancelled.cancelled = true;
    call_waiter(r.callback, cancelled);
  }
}

// By the time serve_next_job returns, the scheduler may have been destroyed on this thread. The
// test therefore compares only the address and reads no member.
void ThumbnailScheduler::run_thumbnail_scheduler() {
  while (serve_next_job())
    if (t_ended_on_this_worker == this) return;
}

// Returns false when the worker should end, and true after a job, even if that job failed or had
// nobody left to answer.
bool ThumbnailScheduler::serve_next_job() {
  // Declared first, so released after the job and its waiters: whatever they
  // hold may be the scheduler's last other owner.
  std::shared_ptr<ThumbnailScheduler> self;
  Job job;
  {
    std::unique_lock lock(queue_mutex_);
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping takes precedence over jobs still in the queue.
    if (stopping_) return false;
    std::pop_heap(queue_.begin(), queue_.end(), lower_priority<Job, Job>);
    job = std::move(queue_.back());
    queue_.pop_back();
  }
  self = weak_from_this().lock();
  if (!self) return false;  // being destroyed on another thread, which joins this one
  // The pending entry stays in place while the job runs, so equal requests arriving meanwhile join
  // it and are answered below.
  const auto key = make_job_key(job.request);
  ThumbnailJobResult result = run_job(job);
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(pending_mutex_);
    // The batch number shows whether the entry still belongs to this run. If the label was
    // replaced while the job ran, the same key may now stand for a newer job; that entry is left
    // for the newer job to answer.
    if (auto it = pending_.find(key); it != pending_.end() && it->second.batch == job.batch) {
      result.locator = it->second.locator_text;
      waiters = std::move(it->second.waiters);
      pending_.erase(it);
    }
  }
  for (auto& w : waiters) {
    // Waiters sharing a job may have named the source differently, so each gets its own locator
    // text back.
    result.locator = w.locator_text;
    call_waiter(w.callback, result);
  }
  return true;
}

namespace {
std::optional<std::vector<std::uint8_t>> read_picture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace

// Never throws for a failing provider call: the failure becomes result.error. It uses up
// request.source, so a job can be run only once.
ThumbnailJobResult ThumbnailScheduler::run_job(Job& job) {
  auto& request = job.request;
  ThumbnailJobResult result;
  result.no_source = request.no_source;
  const auto started = std::chrono::steady_clock::now();
  // resolve_thumbnail then still receives something it can call, which reports "unsupported"
  // instead of being an empty function.
  if (request.no_source || !request.source)
    request.source = []() -> std::expected<std::vector<std::uint8_t>, ExtractError> {
      return std::unexpected(ExtractError::unsupported());
    };
  try {
    bool answered = false;
    if (request.project_file) {
      auto chosen = provider_->read_current_override_image(*request.project_file, request.resolution);
      // A failed override lookup is treated like a missing one, and the normal path below is
      // taken. When there is an override, missing metadata doesn't stop it from being the answer.
      if (chosen && *chosen) {
        result.picture_path = (*chosen)->string();
        auto metadata = provider_->metadata_batch({request.locator});
        if (metadata) {
          if (auto it = metadata->find(request.locator); it != metadata->end()) result.metadata = it->second;
        }
        answered = true;
      }
    }
    if (!answered) {
      auto resolved = provider_->resolve_thumbnail(request.locator, request.resolution, std::move(request.source),
                                                   request.extension, request.abs_path);
      if (resolved) {
        result.picture_path = resolved->picture_path;
        result.metadata = resolved->metadata;
        result.generated = resolved->made_now;
      } else {
        result.error = resolved.error().text();
      }
    }
  } catch (const std::exception& e) {
    // Starts from a blank result, so that a picture path or metadata set before the exception
    // doesn't go out together with an error.
    result = ThumbnailJobResult{};
    result.no_source = request.no_source;
    result.error = std::string("thumbnail task failed: ") + e.what();
  } catch (...) {
    result = ThumbnailJobResult{};
    result.no_source = request.no_source;
    result.error = "thumbnail task failed: unknown failure";
  }
  // The time covers the override check and the resolve, not the two follow-up steps below.
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

  try {
    if (!result.error && result.metadata && request.abs_path && request.rel_path &&
        request.rel_path->find("__ExternalActors__") != std::string::npos) {
      // The project folder is the absolute path less its relative part.
      std::filesystem::path folder = *request.abs_path;
      const std::string rel = *request.rel_path;
      // "/p/Demo/Content/x.gasset" less "Content/x.gasset" leaves "/p/Demo/". If the two paths
      // don't fit together, the file's own folder is used.
      if (request.abs_path->size() > rel.size() && request.abs_path->ends_with(rel))
        folder = request.abs_path->substr(0, request.abs_path->size() - rel.size());
      else
        folder = folder.parent_path();
      if (auto picture = resolve_external_actor_thumbnail(folder, rel, *result.metadata, request.locator,
                                                          request.resolution, *provider_))
        result.picture_path = *picture;
    }
  } catch (...) {
    // A mesh lookup that fails leaves the result as it was.
  }
  try {
    // Comes after the mesh lookup so that the low render is filled from the final picture. It is
    // written only when the provider answers that none is cached; a failed query writes nothing.
    if (request.resolution.high && result.picture_path) {
      auto has = provider_->has_cached_render({request.locator}, ThumbnailResolution::low());
      if (has && !has->empty() && !has->front()) {
        if (auto bytes = read_picture(*result.picture_path))
          (void)provider_->set_render_override(request.locator, ThumbnailResolution::low(), *bytes, std::nullopt);
      }
    }
  } catch (...) {
    // The small render is only a by-product of this job.
  }
  return result;
}

}  // namespace tw2::file_metadata
