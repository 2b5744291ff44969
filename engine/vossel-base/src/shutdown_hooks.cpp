/*
 * Keeps what shutdown needs from the rest of the process: a drain for work in flight, the
 * connection registry, a process reaper and the list of lent buffers. Other code installs or
 * registers these, and shutdown copies or takes them out. The drain, the reaper and the wakers are
 * called with no lock of this code held.
 */
#include "vossel/base/shutdown_hooks.hpp"

#include <atomic>
#include <mutex>

#include "vossel/base/spin_lock.hpp"

namespace vossel::base {

namespace {

std::mutex g_drain_lock;  // guards g_drain
std::function<asio::awaitable<void>()> g_drain;

SpinLock g_connections_lock;  // guards g_connections
std::shared_ptr<ConnectionRegistry> g_connections;

std::mutex g_reaper_lock;  // guards g_reaper
std::function<void()> g_reaper;

SpinLock g_lent_lock;  // guards g_lent; held only to add or to swap the array
std::vector<std::weak_ptr<LentBufferRecord>> g_lent;

}  // namespace

void set_in_flight_drain(std::function<asio::awaitable<void>()> drain) {
  std::lock_guard lk(g_drain_lock);
  g_drain = std::move(drain);
}

asio::awaitable<void> drain_in_flight_work() {
  // This copy lives in the coroutine frame, so the callable outlasts the coroutine it returns even
  // if the hook is replaced meanwhile.
  std::function<asio::awaitable<void>()> drain;
  {
    std::lock_guard lk(g_drain_lock);
    drain = g_drain;
  }
  if (drain) co_await drain();
}

std::shared_ptr<ConnectionRegistry> install_connection_registry(std::shared_ptr<ConnectionRegistry> registry) {
  std::lock_guard lk(g_connections_lock);
  // The first registry wins; callers must use the returned one, which may not be theirs.
  if (!g_connections) g_connections = std::move(registry);
  return g_connections;
}

std::shared_ptr<ConnectionRegistry> connection_registry() {
  std::lock_guard lk(g_connections_lock);
  return g_connections;
}

void with_taken_connection_registry(const std::function<void(std::shared_ptr<ConnectionRegistry>)>& body) {
  // Held for the whole body: no connection registers or unregisters meanwhile.
  std::lock_guard lk(g_connections_lock);
  body(std::exchange(g_connections, nullptr));
}

void set_started_process_reaper(std::function<void()> reap) {
  std::lock_guard lk(g_reaper_lock);
  g_reaper = std::move(reap);
}

void reap_started_processes() {
  std::function<void()> reap;
  {
    std::lock_guard lk(g_reaper_lock);
    reap = g_reaper;
  }
  if (reap) reap();
}

struct LentBufferRecord::WakerSlot {
  std::mutex lock;  // guards waker
  std::function<void()> waker;
};

LentBufferRecord::LentBufferRecord() : slot_(std::make_unique<WakerSlot>()) {}

// Weak pointers to the record have expired by now, so a woken waiter finds its entry gone.
LentBufferRecord::~LentBufferRecord() {
  std::function<void()> waker;
  {
    std::lock_guard lk(slot_->lock);
    waker.swap(slot_->waker);
  }
  if (waker) waker();
}

void LentBufferRecord::set_waker(std::function<void()> waker) {
  // Declared before the guard, so the replaced waker is destroyed after the lock is released.
  std::function<void()> old;
  std::lock_guard lk(slot_->lock);
  old.swap(slot_->waker);
  slot_->waker = std::move(waker);
}

void register_lent_buffer(const std::shared_ptr<LentBufferRecord>& record) {
  std::lock_guard lk(g_lent_lock);
  // Stored weakly: registering does not extend the record's life.
  g_lent.emplace_back(record);
}

std::vector<std::weak_ptr<LentBufferRecord>> take_lent_buffers() {
  std::vector<std::weak_ptr<LentBufferRecord>> taken;
  std::lock_guard lk(g_lent_lock);
  taken.swap(g_lent);
  return taken;
}

}  // namespace vossel::base
