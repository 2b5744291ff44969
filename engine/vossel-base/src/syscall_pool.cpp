#include "vossel/base/syscall_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include "vossel/error_set/interface_text_utf8.hpp"

namespace vossel::base {

// An idle worker waits on a condition variable of its own rather than on one
// shared by all: with a dozen runtime threads submitting and as many workers
// waking, the shared one's internal lock made submitters sleep in the signal
// itself (a third of the runtime threads' sleeps in a large commit). A
// submitter claims one waiting worker under the pool lock and wakes it after
// releasing the lock; a worker is claimed at most once per wait, so a burst
// sends no wake-up to a worker already woken.
struct IdleWaiter {
  std::mutex lock;  // never held while the pool's lock is taken
  std::condition_variable woken;
  bool signalled = false;  // guarded by `lock`
  bool claimed = false;    // guarded by the pool lock

  void wake() {
    {
      std::lock_guard lk(lock);
      signalled = true;
    }
    woken.notify_one();
  }
  // Takes a wake-up; false when none came within `limit`.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lk(lock);
    if (!woken.wait_for(lk, limit, [&] { return signalled; })) return false;
    signalled = false;
    return true;
  }
  void wait() {
    std::unique_lock lk(lock);
    woken.wait(lk, [&] { return signalled; });
    signalled = false;
  }
};

struct SyscallPool::State {
  explicit State(SyscallPoolOptions o) : options(std::move(o)) {}
  SyscallPoolOptions options;
  mutable std::mutex lock;
  std::condition_variable all_exited;  // signalled when live drops to 0 (close waits on it)
  std::deque<std::shared_ptr<PoolJob>> queue;
  // Waiting workers not yet claimed, the latest last: the most recently
  // active worker is woken first, while its stack and caches are warm.
  std::vector<IdleWaiter*> waiting;
  // Claimed workers that have not yet taken the lock again. Together with
  // `waiting` they are the idle count: a woken worker stops being idle only
  // once it holds the lock.
  std::size_t waking = 0;
  // Waiter records live as long as the pool: a wake-up may still be on its way
  // into a record whose worker has already left.
  std::vector<std::unique_ptr<IdleWaiter>> spare_waiters;
  std::size_t live = 0;
  std::size_t borrowed = 0;
  bool closed = false;

  std::size_t idle() const { return waiting.size() + waking; }

  // Claims the latest waiting worker; the caller wakes it after unlocking.
  IdleWaiter* claim_one() {
    if (waiting.empty()) return nullptr;
    IdleWaiter* w = waiting.back();
    waiting.pop_back();
    w->claimed = true;
    ++waking;
    return w;
  }

  std::vector<IdleWaiter*> claim_all() {
    std::vector<IdleWaiter*> all;
    while (IdleWaiter* w = claim_one()) all.push_back(w);
    return all;
  }
};

namespace {

std::atomic<std::uint64_t> g_io_thread_counter{0};

bool start_pthread(std::string name, std::size_t stack_size, std::function<void()> body) {
  struct Start {
    std::string name;
    std::function<void()> body;
  };
  auto* start = new Start{std::move(name), std::move(body)};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete start;
    return false;
  }
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<Start> s(static_cast<Start*>(arg));
        // Linux limits thread names to 15 bytes; longer names are cut.
        pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
        s->body();
        return nullptr;
      },
      start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return false;
  }
  return true;
}

void worker_loop(std::shared_ptr<SyscallPool> pool, SyscallPool::State& st) {
  std::unique_lock lk(st.lock);
  std::unique_ptr<IdleWaiter> self;
  if (!st.spare_waiters.empty()) {
    self = std::move(st.spare_waiters.back());
    st.spare_waiters.pop_back();
  } else {
    self = std::make_unique<IdleWaiter>();
  }
  for (;;) {
    if (st.live + st.borrowed > st.options.thread_limit || st.closed) break;
    if (!st.queue.empty()) {
      auto job = std::move(st.queue.front());
      st.queue.pop_front();
      lk.unlock();
      job->run();
      job.reset();
      lk.lock();
      continue;
    }
    self->claimed = false;
    st.waiting.push_back(self.get());
    lk.unlock();
    const bool woken = self->wait_for(st.options.idle_timeout);
    lk.lock();
    if (self->claimed) {
      --st.waking;
      // Claimed as the wait ended: the claimer's wake-up is still owed and
      // must be taken before this record waits again.
      if (!woken) {
        lk.unlock();
        self->wait();
        lk.lock();
      }
      continue;
    }
    std::erase(st.waiting, self.get());
    if (st.queue.empty()) break;
  }
  st.spare_waiters.push_back(std::move(self));
  --st.live;
  if (st.live == 0) st.all_exited.notify_all();
  lk.unlock();
  // The pool reference is released last, outside the lock.
  pool.reset();
}

}  // namespace

SyscallPool::SyscallPool(SyscallPoolOptions options)
    : state_(std::make_unique<State>(std::move(options))) {
  if (state_->options.thread_limit == 0) state_->options.thread_limit = 1;
  if (!state_->options.start_thread) state_->options.start_thread = start_pthread;
  if (!state_->options.name_source) {
    state_->options.name_source = [] {
      return "vossel-io-" + std::to_string(g_io_thread_counter.fetch_add(1));
    };
  }
}

SyscallPool::~SyscallPool() = default;

std::shared_ptr<SyscallPool> SyscallPool::create(SyscallPoolOptions options) {
  return std::shared_ptr<SyscallPool>(new SyscallPool(std::move(options)));
}

std::size_t SyscallPool::thread_limit() const noexcept { return state_->options.thread_limit; }

SyscallPoolCounts SyscallPool::counts() const {
  std::lock_guard lk(state_->lock);
  return {state_->live, state_->idle(), state_->borrowed, state_->queue.size(),
          state_->options.thread_limit};
}

void SyscallPool::submit(std::shared_ptr<PoolJob> job) { enqueue(std::move(job), false); }

void SyscallPool::submit_first(std::shared_ptr<PoolJob> job) { enqueue(std::move(job), true); }

void SyscallPool::enqueue(std::shared_ptr<PoolJob> job, bool first) {
  auto& st = *state_;
  std::unique_lock lk(st.lock);
  if (st.closed) {
    lk.unlock();
    return;  // released unrun
  }
  if (first) {
    st.queue.push_front(std::move(job));
  } else {
    st.queue.push_back(std::move(job));
  }
  if (IdleWaiter* w = st.claim_one()) {
    // The wake-up is a system call: made after the lock is released, so other
    // submitters and the woken worker do not queue behind it.
    lk.unlock();
    w->wake();
    return;
  }
  if (st.waking != 0) {
    // A woken worker stops being idle only once it holds the lock again: a
    // burst of submissions goes to the workers already woken, which take jobs
    // until the queue is empty, and starts no thread.
    return;
  }
  if (st.live + st.borrowed < st.options.thread_limit) {
    ++st.live;
    lk.unlock();
    start_workers(1);
  }
}

void SyscallPool::start_workers(std::size_t count) {
  auto& st = *state_;
  for (std::size_t k = 0; k < count; ++k) {
    auto self = shared_from_this();
    State* state = &st;
    bool started = st.options.start_thread(st.options.name_source(), st.options.stack_size,
                                           [self, state]() mutable { worker_loop(std::move(self), *state); });
    if (!started) {
      if (count - k - 1 > 0) {
        std::lock_guard lk(st.lock);
        st.live -= count - k - 1;
        if (st.live == 0) st.all_exited.notify_all();
      }
      recover_failed_start();
      return;
    }
  }
}

void SyscallPool::recover_failed_start() {
  auto& st = *state_;
  std::unique_lock lk(st.lock);
  --st.live;
  if (st.live != 0) return;
  st.all_exited.notify_all();
  if (st.queue.empty()) return;
  // No worker remains: run the oldest job here so that progress is guaranteed.
  auto job = std::move(st.queue.front());
  st.queue.pop_front();
  lk.unlock();
  job->run();
}

std::size_t SyscallPool::borrow_threads(std::size_t wanted) {
  auto& st = *state_;
  std::unique_lock lk(st.lock);
  const std::size_t limit = st.options.thread_limit;
  const std::size_t busy = st.live + st.borrowed - std::min(st.idle(), st.live + st.borrowed);
  const std::size_t free = limit > busy ? limit - busy : 0;
  const std::size_t half = limit / 2 > st.borrowed ? limit / 2 - st.borrowed : 0;
  const std::size_t granted = std::min({wanted, free, half});
  st.borrowed += granted;
  // Idle workers re-check the limit; surplus ones exit.
  if (granted != 0) {
    const std::vector<IdleWaiter*> woken = st.claim_all();
    lk.unlock();
    for (IdleWaiter* w : woken) w->wake();
  }
  return granted;
}

void SyscallPool::return_threads(std::size_t count) {
  auto& st = *state_;
  std::size_t to_start = 0;
  {
    std::lock_guard lk(st.lock);
    st.borrowed -= std::min(count, st.borrowed);
    if (st.closed) return;
    const std::size_t waiting = st.queue.size() > st.idle() ? st.queue.size() - st.idle() : 0;
    const std::size_t used = st.live + st.borrowed;
    const std::size_t room = st.options.thread_limit > used ? st.options.thread_limit - used : 0;
    to_start = std::min(waiting, room);
    st.live += to_start;
  }
  if (to_start != 0) start_workers(to_start);
}

bool SyscallPool::close(std::chrono::milliseconds timeout) {
  auto& st = *state_;
  std::deque<std::shared_ptr<PoolJob>> dropped;
  std::unique_lock lk(st.lock);
  st.closed = true;
  dropped.swap(st.queue);
  for (IdleWaiter* w : st.claim_all()) w->wake();  // each re-checks `closed` and exits
  bool done = st.all_exited.wait_for(lk, timeout, [&] { return st.live == 0; });
  lk.unlock();
  dropped.clear();  // released outside the lock
  return done;
}


struct PoolThreadLoan::Inner {
  std::shared_ptr<SyscallPool> pool;
  mutable std::mutex lock;  // taken before the pool's lock
  std::size_t count = 0;
};

PoolThreadLoan::PoolThreadLoan(std::shared_ptr<SyscallPool> pool)
    : inner_(std::make_unique<Inner>()) {
  inner_->pool = std::move(pool);
}

PoolThreadLoan::~PoolThreadLoan() {
  if (inner_) give_back(held());
}

std::size_t PoolThreadLoan::borrow(std::size_t wanted) {
  std::lock_guard lk(inner_->lock);
  auto granted = inner_->pool->borrow_threads(wanted);
  inner_->count += granted;
  return granted;
}

void PoolThreadLoan::give_back(std::size_t count) {
  std::lock_guard lk(inner_->lock);
  auto returned = std::min(count, inner_->count);
  inner_->count -= returned;
  // Runs even when nothing was returned: waiting jobs may need a worker.
  inner_->pool->return_threads(returned);
}

std::size_t PoolThreadLoan::held() const {
  std::lock_guard lk(inner_->lock);
  return inner_->count;
}

// ---------------------------------------------------------------- sizing

std::optional<std::size_t> available_processors() {
  static std::atomic<std::size_t> cached{0};
  if (auto c = cached.load(std::memory_order_relaxed); c != 0) return c;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t n = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) return std::nullopt;  // a failed query is not cached
  cached.store(n, std::memory_order_relaxed);
  return n;
}

std::size_t default_io_pool_threads_for(std::optional<std::size_t> processors) {
  if (!processors) return 4;
  return std::min<std::size_t>(*processors * 2, 16);
}

std::size_t default_io_pool_threads() { return default_io_pool_threads_for(available_processors()); }

namespace {


// Length of the Unicode white-space character at the front of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : kWide)
    if (s.starts_with(w)) return w.size();
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    auto tail = s.substr(s.size() - len);
    if (leading_space(tail) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (auto n = leading_space(s)) s.remove_prefix(n);
  while (auto n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

constexpr std::string_view kPoolVar = "VOSSEL_IO_POOL_THREADS";
constexpr std::size_t kPoolCeiling = 128;

}  // namespace

IoPoolThreadsSetting parse_io_pool_threads(std::optional<std::string_view> value,
                                           std::size_t default_threads) {
  if (!value || !error_set::is_valid_utf8(*value)) return {default_threads, std::nullopt};
  std::string_view digits = trim_unicode(*value);
  std::string message;
  auto refuse = [&](std::string why) {
    return IoPoolThreadsSetting{default_threads,
                                "vossel-io: " + why + "; using the default pool size instead"};
  };
  if (digits.empty()) {
    message = "cannot parse integer from empty string";
  } else {
    std::string_view body = digits;
    if (body.front() == '+') body.remove_prefix(1);
    std::size_t n = 0;
    // Read left to right, the first offending character deciding: digits that
    // overflow before a stray character are reported as too large.
    enum class Fault { None, Digit, Overflow } fault = body.empty() ? Fault::Digit : Fault::None;
    for (std::size_t i = 0; i < body.size() && fault == Fault::None; ++i) {
      const char ch = body[i];
      if (ch < '0' || ch > '9') {
        fault = Fault::Digit;
      } else if (__builtin_mul_overflow(n, std::size_t{10}, &n) ||
                 __builtin_add_overflow(n, static_cast<std::size_t>(ch - '0'), &n)) {
        fault = Fault::Overflow;
      }
    }
    if (fault == Fault::Digit) {
      message = "invalid digit found in string";
    } else if (fault == Fault::Overflow) {
      message = "number too large to fit in target type";
    } else if (n == 0) {
      return refuse(std::string(kPoolVar) + " must be at least 1; a pool of 0 threads runs nothing");
    } else if (n > kPoolCeiling) {
      return refuse(std::string(kPoolVar) + " of " + std::to_string(n) + " exceeds the " +
                    std::to_string(kPoolCeiling) + "-thread ceiling");
    } else {
      return {n, std::nullopt};
    }
  }
  return refuse("unsupported " + std::string(kPoolVar) + " \"" + std::string(*value) + "\": " +
                message + " (expected a whole number of threads)");
}

std::size_t read_io_pool_threads_env() {
  const char* raw = std::getenv(kPoolVar.data());
  auto setting = parse_io_pool_threads(raw ? std::optional<std::string_view>(raw) : std::nullopt,
                                       default_io_pool_threads());
  if (setting.warning) std::fprintf(stderr, "%s\n", setting.warning->c_str());
  return setting.threads;
}

namespace {
std::mutex g_slot_lock;  // guards g_size_slot
std::optional<std::size_t> g_size_slot;
}  // namespace

bool set_syscall_pool_size_slot(std::size_t threads) {
  std::lock_guard lk(g_slot_lock);
  if (g_size_slot) return false;
  g_size_slot = threads;
  return true;
}

std::optional<std::size_t> syscall_pool_size_slot() {
  std::lock_guard lk(g_slot_lock);
  return g_size_slot;
}

std::shared_ptr<SyscallPool> io_pool() {
  // Never destroyed: detached workers may still hold it while the process exits.
  static auto* pool = new std::shared_ptr<SyscallPool>([] {
    SyscallPoolOptions options;
    auto slot = syscall_pool_size_slot();
    options.thread_limit = slot ? *slot : read_io_pool_threads_env();
    return SyscallPool::create(std::move(options));
  }());
  return *pool;
}

}  // namespace vossel::base
