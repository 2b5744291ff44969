// Closing the last window, quitting once and the final shutdown.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tw2/commands/projects/project_commands.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/logging/event.hpp"
#include "vossel/base/shutdown.hpp"

namespace tw2::desktop {

namespace {

// The one message from the engine thread to the flush thread. Shared by
// both detached threads, so it outlives whichever ends first.
struct QuitChannel {
  std::mutex mutex;
  std::condition_variable cv;
  bool drained = false;
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return cv.wait_until(lock, deadline, [&] { return drained; });
  }
};

}  // namespace

bool DesktopApp::close_requested(const std::string& label) {
  int user_windows = 0;
  for (const auto& l : shell_->labels()) user_windows += is_user_window(l);
  bool last = is_user_window(label) && user_windows < 2;
  save_window_state();
  // No background mode in this build: the last user window quits.
  if (!quitting_.load(std::memory_order_acquire) && !last) return true;
  if (!quit_started_.exchange(true)) start_quit_sequence(label);
  return false;
}

namespace {

// Drains the engine on a thread of its own, which may outlive the program
// object when the drain hangs, so it touches nothing but the channel.
std::shared_ptr<QuitChannel> start_engine_drain(std::function<void()> drain, bool stop_engine) {
  auto channel = std::make_shared<QuitChannel>();
  std::thread([channel, drain = std::move(drain), stop_engine] {
    if (stop_engine) {
      if (drain) {
        drain();
      } else {
        // The engine logs each limit that ran out; false only means it had
        // been shut down already.
        (void)::vossel::base::shutdown_vossel_runtime();
      }
    }
    std::lock_guard lock(channel->mutex);
    channel->drained = true;
    channel->cv.notify_all();
  }).detach();
  return channel;
}

}  // namespace

void DesktopApp::start_quit_sequence(const std::string& closing_label) {
  ++quit_sequences_;
  auto channel = start_engine_drain(quit_settings_.engine_drain, !engine_stopped_.exchange(true));
  auto announce_after = quit_settings_.announce_after;
  auto deadline = std::chrono::steady_clock::now() + quit_settings_.deadline;
  // The loop may end by another road (an update's restart) while the engine
  // drains; the final shutdown then waits through this.
  wait_for_quit_drain_ = [channel, deadline] { return channel->wait_until(deadline); };
  // Outlives the app when the loop ends that way, so it reaches the app only
  // through tasks that run while the app exists.
  std::thread([live = live_, this, channel, closing_label, announce_after, deadline] {
    bool abandoned = false;
    if (!channel->wait_until(std::chrono::steady_clock::now() + announce_after)) {
      post_while_alive(live, [this, closing_label] {
        emit("app://shutdown/flushing", nullptr);
        // A closing window that went meanwhile has nothing left to show.
        if (shell_->has_window(closing_label) &&
            (!shell_->is_visible(closing_label) || shell_->is_minimized(closing_label)))
          show_main_window();
      });
      // One deadline for the whole quit: a drain that hangs is left behind.
      if (!channel->wait_until(deadline)) {
        abandoned = true;
        tw2::logging::log(tw2::logging::Level::Warn, "app", "quitting without waiting any longer for the engine");
      }
    }
    post_while_alive(live, [this, abandoned] {
      if (abandoned) engine_abandoned_.store(true);
      quitting_.store(true, std::memory_order_release);
      for (const auto& label : shell_->labels()) shell_->destroy(label);
    });
  }).detach();
}

void DesktopApp::end_window_work() {
  // The next start shows the projects at once from these.
  tw2::commands::save_open_project_snapshots(options_.data_dir, *state_.projects);
  if (auto registry = state_.background_tasks) {
    auto stopped = asio::co_spawn(runtime_->context(),
                                  tw2::vcs::stop_background_tasks(*registry, quit_settings_.background_stop_limit),
                                  asio::use_future);
    stopped.wait();
  }
  state_.terminals.end_all_terminal_sessions();
}

void DesktopApp::handle_menu_event(const std::string& item_id) {
  if (item_id == "select-all") return emit("menu://select-all", nullptr);
  if (item_id != "quit-tarnwick") return;
  quitting_.store(true, std::memory_order_release);
  auto primary = primary_window(shell_->labels());
  if (!primary) {
    // No window's destruction will run the clean-up: the loop ends now.
    end_window_work();
    return quit();
  }
  save_window_state();  // before the other windows go
  for (const auto& label : shell_->labels())
    if (label != *primary) shell_->destroy(label);
  // The close decision sees `quitting` and starts the quit sequence.
  if (!shell_->close(*primary))
    tw2::logging::log(tw2::logging::Level::Warn, "app", "closing the last window to quit failed");
}

void DesktopApp::run() {
  shell_->run();
  // Every window is gone: no terminal outlives them.
  state_.terminals.end_all_terminal_sessions();
  // Final shutdown: the engine stops here when no quit sequence did it.
  // It has the same deadline as the quit sequence's.
  std::function<bool()> drained = wait_for_quit_drain_;
  if (!quit_started_.exchange(true) && !engine_stopped_.exchange(true)) {
    auto channel = start_engine_drain(quit_settings_.engine_drain, true);
    const auto deadline = std::chrono::steady_clock::now() + quit_settings_.deadline;
    drained = [channel, deadline] { return channel->wait_until(deadline); };
  }
  // Analytics, the update and the process end come after the engine's writes.
  if (drained && !engine_abandoned_.load() && !drained()) {
    engine_abandoned_.store(true);
    tw2::logging::log(tw2::logging::Level::Warn, "app", "quitting without waiting any longer for the engine");
  }
  update_loop_.reset();
  runtime_->stop();
  // Gives up after 2 s by itself; does nothing without a client.
  tw2::telemetry::flush_telemetry(options_.telemetry);
  // A ready update goes in on the way out, without a restart.
  if (auto version = ready_slot_.version(); version && !restart_requested_ && quitting_.load(std::memory_order_acquire)) {
    tw2::logging::log(tw2::logging::Level::Info, "app", "installing the ready update on quit", {{"version", *version}});
    if (auto installed = install_ready_update(false); !installed)
      tw2::logging::log(tw2::logging::Level::Warn, "app", "installing the update on quit failed",
                        {{"version", *version}, {"error", installed.error()}});
  }
}

}  // namespace tw2::desktop
