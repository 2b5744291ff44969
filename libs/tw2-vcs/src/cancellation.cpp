#include "tw2/vcs/cancellation.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace tw2::vcs {

// Lock order: a parent's mutex is never held while a child's is taken; cancel()
// collects callbacks under the lock and runs them after releasing it.
struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::uint64_t next_id = 1;                                         // guarded by mutex
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;  // guarded by mutex
  // A child's slot in its parent; released with the child so short-lived
  // children do not pile up callbacks in a long-lived parent.
  CancellationToken::Registration parent_slot;

  void cancel() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lock(mutex);
      if (cancelled.exchange(true)) return;
      run.swap(callbacks);
    }
    for (auto& [id, cb] : run) cb();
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

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex);
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
      if (it->first == id) {
        callbacks.erase(it);
        return;
      }
    }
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
