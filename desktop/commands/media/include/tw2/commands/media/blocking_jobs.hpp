#pragma once
// Blocking work of the media commands on the task runtime's blocking pool
// (MediaState::spawn_blocking): jobs with a join handle, and command bodies
// whose task only hands them over, so that drawing loads, renders, screen
// grabs and the waits for slots and per-key locks never hold a worker of the
// runtime. Without a pool everything runs on the calling thread.

#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tw2/commands/media/media_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands::media {

namespace detail {

template <class T>
struct JobSlot {
  std::mutex mutex;
  std::condition_variable finished;
  std::move_only_function<T()> work;
  bool claimed = false;
  bool done = false;
  std::optional<std::expected<T, std::string>> result;

  // Runs the work unless another thread took it first; an escaping
  // exception becomes the task failure's text.
  void run() {
    std::move_only_function<T()> mine;
    {
      std::lock_guard lock(mutex);
      if (claimed) return;
      claimed = true;
      mine = std::move(work);
    }
    std::expected<T, std::string> outcome = std::unexpected(std::string("the task failed"));
    try {
      if constexpr (std::is_void_v<T>) {
        mine();
        outcome = {};
      } else {
        outcome = mine();
      }
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string("the task failed: ") + e.what());
    } catch (...) {
    }
    mine = nullptr;
    std::lock_guard lock(mutex);
    result = std::move(outcome);
    done = true;
    finished.notify_all();
  }
};

}  // namespace detail

// Runs `job` on the blocking pool, or here when there is none.
void run_blocking(const MediaState& state, std::function<void()> job);

// The handle of one blocking job; `join` waits for its result. A job that no
// pool thread has taken yet when `join` is called runs on the joining thread,
// so a job awaited from the pool itself never waits for a free thread.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::JobSlot<T>> slot) : slot_(std::move(slot)) {}
  // The job's value, or the task failure's text when it threw.
  std::expected<T, std::string> join() {
    slot_->run();
    std::unique_lock lock(slot_->mutex);
    slot_->finished.wait(lock, [&] { return slot_->done; });
    return std::move(*slot_->result);
  }

 private:
  std::shared_ptr<detail::JobSlot<T>> slot_;
};

template <class F>
auto spawn_blocking_job(const MediaState& state, F work) -> JoinHandle<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  auto slot = std::make_shared<detail::JobSlot<T>>();
  slot->work = std::move(work);
  run_blocking(state, [slot] { slot->run(); });
  return JoinHandle<T>(slot);
}

// Installs `body` for `name` so that the command's task hands the whole body
// to the blocking pool and returns; the reply is sent when the body ends
// (an exception's text, as the dispatcher words it, when it throws).
void set_blocking_body(dispatch::Dispatcher& dispatcher, std::string_view name, std::shared_ptr<MediaState> state,
                       dispatch::Body body);

}  // namespace tw2::commands::media
