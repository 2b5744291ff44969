#pragma once
// The ready update and the background check loop.
//
// `ReadySlot`: at most one downloaded, verified release; its mutex is held
// only to store, take or read the version. `UpdateCheckLoop`: waits, checks,
// and on failure or no release waits again; it ends after the first ready
// release or when destroyed (which wakes it, stops a check in flight through
// the check's stop token, and joins it).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "tw2/updater/updater.hpp"

namespace tw2::desktop {

class ReadySlot {
 public:
  void store(tw2::updater::ReadyRelease release);
  std::optional<tw2::updater::ReadyRelease> take();
  std::optional<std::string> version() const;

 private:
  mutable std::mutex mutex_;
  std::optional<tw2::updater::ReadyRelease> ready_;
};

struct CheckLoopSettings {
  std::chrono::milliseconds first_wait{10'000};
  std::chrono::milliseconds interval{14'400'000};
};

class UpdateCheckLoop {
 public:
  // `stop` is requested when the loop is destroyed; the check should end soon
  // after. The result of a stopped check is dropped without a log.
  using Check =
      std::function<std::expected<std::optional<tw2::updater::ReadyRelease>, std::string>(std::stop_token stop)>;
  using Ready = std::function<void(tw2::updater::ReadyRelease)>;
  // Logs "checking for an update failed": a warning for the first failure of
  // a run of failures, debug for the rest; a check without failure re-arms it.
  UpdateCheckLoop(CheckLoopSettings settings, Check check, Ready ready);
  ~UpdateCheckLoop();

 private:
  void run(CheckLoopSettings settings, Check check, Ready ready);
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace tw2::desktop
