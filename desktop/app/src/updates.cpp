/*
 * Keeps a downloaded release until someone takes it, and runs the thread that looks for one. The
 * loop checks after a first wait and then at intervals, and ends once it has handed over a release
 * or is told to stop.
 */
#include "tw2/desktop/updates.hpp"

#include "tw2/logging/event.hpp"

namespace tw2::desktop {

void ReadySlot::store(tw2::updater::ReadyRelease release) {
  std::lock_guard lock(mutex_);
  ready_ = std::move(release);
}

std::optional<tw2::updater::ReadyRelease> ReadySlot::take() {
  std::lock_guard lock(mutex_);
  auto out = std::move(ready_);
  // Moving from an optional leaves it engaged, so without the reset a second take would return a
  // hollow release.
  ready_.reset();
  return out;
}

std::optional<std::string> ReadySlot::version() const {
  std::lock_guard lock(mutex_);
  if (!ready_) return std::nullopt;
  return ready_->release.version;
}

UpdateCheckLoop::UpdateCheckLoop(CheckLoopSettings settings, Check check, Ready ready)
    : thread_([this, settings, check = std::move(check), ready = std::move(ready)] { run(settings, check, ready); }) {}

UpdateCheckLoop::~UpdateCheckLoop() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the waiter's test
    // and its sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.request_stop();
  wake_.notify_all();
  thread_.join();
}

void UpdateCheckLoop::run(CheckLoopSettings settings, Check check, Ready ready) {
  bool failure_reported = false;
  auto wait = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // True means the full time passed, false that the loop is stopping.
    return !wake_.wait_for(lock, d, [&] { return stopping_; });
  };
  if (!wait(settings.first_wait)) return;
  for (;;) {
    auto result = check(stop_.get_token());
    if (stop_.stop_requested()) return;
    if (result && *result) return ready(std::move(**result));
    if (result) {
      failure_reported = false;
    } else {
      // Only the first failure in a row warns; a successful check rearms the warning.
      auto level = failure_reported ? tw2::logging::Level::Debug : tw2::logging::Level::Warn;
      failure_reported = true;
      tw2::logging::log(level, "app", "checking for an update failed", {{"error", result.error()}});
    }
    if (!wait(settings.interval)) return;
  }
}

}  // namespace tw2::desktop
