#pragma once
// The client side of the thumbnail render workers: a small pool of
// long-lived `tw-thumb-worker` processes that take one JSON request line on
// their standard input and answer one JSON line on their standard output
// (the first line a worker writes holds "\"ready\":true").
//
// Thread-safe: render() is called from several scheduler threads at once and
// blocks its caller. Lock order: `idle_mutex_` is a leaf; it is held to pop,
// push or sweep the idle list (the sweep stops expired workers under it),
// never while a request runs. The live count and the request ids are atomic.
// A request that took a worker owns it alone until it puts it back or stops it.
// Each worker has a private folder of the pool's as its TMPDIR, removed with
// everything in it once the worker has been reaped, a killed one included.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

struct WorkerPoolLimits {
  std::uint32_t max_workers = 2;
  std::chrono::milliseconds ready_timeout{30'000};
  std::uint32_t max_requests = 200;              // a worker is stopped after this many
  std::uint64_t max_footprint = 1'200'000'000;   // bytes; a reply above it retires the worker
  std::chrono::milliseconds idle_limit{90'000};  // the reaper stops workers idle longer
  std::chrono::milliseconds reaper_period{60'000};
  std::chrono::milliseconds busy_poll{15};
};

class ThumbnailWorkerPool {
 public:
  // A pool over the worker executable, with its reaper thread running.
  // Errors: the text of a reaper thread that could not be started (the
  // caller then goes without a pool; nothing else is left behind).
  static std::expected<std::shared_ptr<ThumbnailWorkerPool>, std::string> create(std::filesystem::path worker,
                                                                                 WorkerPoolLimits limits = {});
  ThumbnailWorkerPool(const ThumbnailWorkerPool&) = delete;
  ThumbnailWorkerPool& operator=(const ThumbnailWorkerPool&) = delete;
  // Stops the reaper and every idle worker. Requests still running must have
  // ended (the pool is shared by the requests that use it).
  ~ThumbnailWorkerPool();

  // Renders one request: `request` with "id" added after the caller's keys.
  // Success: the worker answered "ok" true and a file exists at `output`.
  // Errors (failed() texts): "worker spawn: <system text>" (also for the
  // worker's folder), "worker not
  // ready: <line>", "thumbnail workers busy past deadline", "worker protocol
  // error: <parser text>", "worker reply id mismatch", "worker reported ok
  // but produced no file", "worker: the request holds a path that is not
  // UTF-8" (no worker asked), "worker: <error>" or "worker: render failed";
  // crashed() (no answer) for a missing ready line or reply in time, the end
  // of the worker's output, a read error or a failed write.
  std::expected<void, ExtractError> render(nlohmann::ordered_json request, const std::filesystem::path& output,
                                           std::chrono::seconds timeout);

  // One sweep of the reaper: stops every idle worker last used longer than
  // the idle limit before `now`; the others keep their order.
  void reap_idle_workers(std::chrono::steady_clock::time_point now);

  std::uint32_t live_count() const { return live_.load(); }
  std::size_t idle_count() const;
  const std::filesystem::path& worker() const { return worker_; }

  struct Worker;  // one worker process and its pipes (defined in the source)

 private:
  ThumbnailWorkerPool(std::filesystem::path worker, WorkerPoolLimits limits);
  std::expected<std::unique_ptr<Worker>, ExtractError> take_worker(std::chrono::steady_clock::time_point deadline);
  std::expected<std::unique_ptr<Worker>, ExtractError> start_worker();
  void release_worker(std::unique_ptr<Worker> worker);
  void retire(std::unique_ptr<Worker> worker);
  void reaper_loop();

  std::filesystem::path worker_;
  WorkerPoolLimits limits_;
  mutable std::mutex idle_mutex_;
  std::vector<std::unique_ptr<Worker>> idle_;  // guarded by idle_mutex_; most recent last
  std::atomic<std::uint32_t> live_{0};
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex reaper_mutex_;  // guards stopping_; a leaf
  std::condition_variable reaper_wake_;
  bool stopping_ = false;
  std::thread reaper_;
};

}  // namespace tw2::file_metadata
