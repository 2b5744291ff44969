#pragma once
// The one queue that turns thumbnail and metadata requests into work. Batches
// arrive under a requester label; one job exists per distinct request key,
// however many requesters wait for it; jobs run by priority (larger first)
// on a fixed number of worker threads; every waiter is called back exactly
// once, with the result or as cancelled.
//
// Locks: the job queue's before the pending map's, never the other way; the
// workers hold one of them at a time. Callbacks run outside every lock, on the
// submitter's thread (cancelled waiters) or a worker's (results).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/file_metadata/cache/content_locator.hpp"
#include "tw2/file_metadata/provider/metadata_provider.hpp"

namespace tw2::file_metadata {

struct ThumbnailRequest {
  ContentLocator locator;
  std::string locator_text;  // as the submitter wrote it
  std::string extension;
  std::optional<std::string> rel_path;  // in the project
  std::optional<std::string> abs_path;  // on disk
  std::optional<FileThumbnailRef> project_file;
  ThumbnailResolution resolution;
  ContentSource source;
  // Answer only from the cache or a chosen thumbnail: the source is replaced
  // by one that fails with "unsupported format".
  bool no_source = false;
};

struct ThumbnailJobResult {
  std::string locator;
  std::optional<std::string> picture_path;
  std::optional<std::string> error;
  std::optional<nlohmann::json> metadata;
  std::uint64_t elapsed_ms = 0;
  bool cancelled = false;
  bool no_source = false;
  // The job rendered the picture itself (not read from the cache or taken
  // from a chosen thumbnail).
  bool generated = false;
};

// The completion function of a batch, shared by all its waiters.
using ThumbnailCompletion = std::shared_ptr<std::function<void(const ThumbnailJobResult&)>>;

struct ThumbnailJobKey {
  std::string source_kind;      // "blob_id" or "working_copy"
  std::string source_identity;  // revision or blob id; fingerprint ":" path
  std::string resolution;       // "low" or "high_{n}"
  std::optional<std::string> project_file;  // "{project id}:{relative path}"
  bool operator==(const ThumbnailJobKey&) const = default;
};
struct ThumbnailJobKeyHash {
  std::size_t operator()(const ThumbnailJobKey& key) const;
};
ThumbnailJobKey make_job_key(const ThumbnailRequest& request);

// The priority of a front-end request from its "priority" argument: 1 gives
// 2, 2 gives 3, anything else 1.
std::uint8_t request_priority(std::uint8_t argument);

// The completion of the promotion submitters: calls `on_picture` with the
// result's locator parsed back, for results that are not cancelled and have
// a picture.
ThumbnailCompletion promotion_completion(std::function<void(const ContentLocator&)> on_picture);

class ThumbnailScheduler : public std::enable_shared_from_this<ThumbnailScheduler> {
 public:
  // `workers` 0 means one per online processor (4 when that is unknown).
  static std::shared_ptr<ThumbnailScheduler> create(std::shared_ptr<MetadataProvider> provider, unsigned workers = 0);
  ~ThumbnailScheduler();

  unsigned worker_count() const { return worker_count_; }

  // Starts the workers once; later calls return at once.
  std::expected<void, std::string> start_thumbnail_workers();
  // Replaces the label's queued work by this batch; an empty batch does
  // nothing at all.
  void submit_thumbnail_batch(const std::string& label, std::vector<ThumbnailRequest> requests, std::uint8_t priority,
                              ThumbnailCompletion completion);
  // Adds this batch to the label's work and drops none of it: a request whose
  // key is queued or running waits for that job, and every queued job of the
  // label takes `priority`. For submitters that share a label and must each
  // see their own jobs end. An empty batch does nothing at all.
  void push_thumbnail_jobs(const std::string& label, std::vector<ThumbnailRequest> requests, std::uint8_t priority,
                           ThumbnailCompletion completion);
  // Drops the label's waiters (called back as cancelled) and its jobs that
  // nobody else waits for.
  void cancel_thumbnail_label(const std::string& label);

  // Stops the workers after their current jobs and joins them; queued jobs
  // stay unanswered. For an orderly end of tests and tools. On a worker (the
  // last owner was released there) it ends that worker after its job.
  void shutdown();

  std::size_t queued_jobs();

 private:
  struct Job {
    ThumbnailRequest request;
    std::string label;
    std::uint64_t batch = 0;
    std::uint8_t priority = 0;
  };
  // Requests of one job (same content, resolution and project file) may
  // name it apart ("ver:{id}|a.png", "blob:{id}"): each is answered under
  // its own locator.
  struct Waiter {
    std::string label;
    ThumbnailCompletion callback;
    std::string locator_text;
  };
  struct Pending {
    std::vector<Waiter> waiters;
    std::string locator_text;
    std::uint64_t batch = 0;
  };
  struct Removed {
    std::string locator_text;
    ThumbnailCompletion callback;
  };

  ThumbnailScheduler(std::shared_ptr<MetadataProvider> provider, unsigned workers);
  void replace_label(const std::string& label, std::vector<ThumbnailRequest>* requests, std::uint8_t priority,
                     const ThumbnailCompletion& completion);
  // Both under the queue's and the pending map's locks.
  void push_thumbnail_job(const std::string& label, ThumbnailRequest request, std::uint8_t priority,
                          const ThumbnailCompletion& completion, std::uint64_t batch);
  void reprioritize_thumbnail_jobs(const std::string& label, std::uint8_t priority);
  void run_thumbnail_scheduler();
  // One job from the queue to its waiters; false once the worker is to end.
  bool serve_next_job();
  ThumbnailJobResult run_job(Job& job);

  std::shared_ptr<MetadataProvider> provider_;
  unsigned worker_count_;
  std::mutex queue_mutex_;  // first
  std::vector<Job> queue_;  // max-heap by priority
  std::mutex pending_mutex_;  // second
  std::unordered_map<ThumbnailJobKey, Pending, ThumbnailJobKeyHash> pending_;
  std::condition_variable wake_;  // waited on with queue_mutex_
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> batch_counter_{0};
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace tw2::file_metadata
