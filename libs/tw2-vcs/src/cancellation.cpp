#include "tw2/vcs/cancellation.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tw2::vcs {

// Lock order: a parent's mutex is never held while a child's is taken; cancel()
// takes callbacks one at a time under the lock and runs each after releasing it.
struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable callback_done;
  std::uint64_t next_id = 1;                                         // guarded by mutex
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;  // guarded by mutex
  std::uint64_t running = 0;       // id of the callback cancel() runs now; guarded by mutex
  std::thread::id running_on;      // the thread running it; guarded by mutex
  // A child's slot in its parent; released with the child so short-lived
  // children do not pile up callbacks in a long-lived parent.
  CancellationToken::Registration parent_slot;

  void cancel() {
    std::unique_lock lock(mutex);
    if (cancelled.exchange(true)) return;
    while (!callbacks.empty()) {
      auto callback = std::move(callbacks.front().second);
      running = callbacks.front().first;
      running_on = std::this_thread::get_id();
      callbacks.erase(callbacks.begin());
      lock.unlock();
      callback();
      callback = nullptr;  // what it holds goes before its registration may end
      lock.lock();
      running = 0;
      callback_done.notify_all();
    }
  }

  std::uint64_t add(std::function<void()> cb) {
    {
      std::lock_guard lock(mutex);
      if (!cancelled.load()) {
        callbacks.emplace_back(next_id, std::move(cb));
        return next_id++;
      }
    }
    cb();
    return 0;
  }

  // Once it returns the callback neither runs nor is running, unless it is
  // the caller itself: the owner may then release what the callback uses
  // (a waiting child's wake-up descriptor, say), which a callback still
  // running on the cancelling thread would otherwise use after its release.
  void remove(std::uint64_t id) {
    std::unique_lock lock(mutex);
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
      if (it->first == id) {
        callbacks.erase(it);
        return;
      }
    }
    if (running_on == std::this_thread::get_id()) return;
    callback_done.wait(lock, [&] { return running != id; });
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  std::weak_ptr<State> weak = child;
  child->parent_slot = on_cancel([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  return CancellationToken(std::move(child));
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
  Registration r;
  r.id_ = state_->add(std::move(callback));
  if (r.id_ != 0) r.state_ = state_;
  return r;
}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (auto s = state_.lock(); s && id_ != 0) s->remove(id_);
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancellationToken::Registration::~Registration() {
  if (auto s = state_.lock(); s && id_ != 0) s->remove(id_);
}

}  // namespace tw2::vcs
