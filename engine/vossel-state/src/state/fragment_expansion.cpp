#include "vossel/state/fragment_expansion.hpp"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <list>
#include <mutex>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/state/task_group.hpp"

namespace vossel::state {

void FragmentCollectionCounters::Triple::start() {
  const auto now = running.fetch_add(1, std::memory_order_relaxed) + 1;
  started.fetch_add(1, std::memory_order_relaxed);
  auto seen = most_running.load(std::memory_order_relaxed);
  while (seen < now && !most_running.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void FragmentCollectionCounters::Triple::end() { running.fetch_sub(1, std::memory_order_relaxed); }

void sort_unique_addresses(std::vector<FragmentAddress>& addresses) {
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
}

asio::awaitable<session::TransportResult<std::array<std::byte, 16>>> query_remote_fragment_metadata(
    const StoreAccess& access, const FragmentAddress& address) {
  if (!access.connection)
    co_return std::unexpected(access.connection_error ? *access.connection_error
                                                      : error_set::TransportError::make(error_set::NoRemote{}));
  auto transport = co_await access.connection->acquire_session_transport();
  if (!transport) co_return std::unexpected(error_set::TransportError(std::move(transport).error()));
  auto* metadata = dynamic_cast<RemoteFragmentMetadata*>(transport->transport.get());
  if (!metadata)
    co_return std::unexpected(error_set::TransportError::make(error_set::NotSupported{"fragment metadata"}));
  co_return co_await metadata->get_metadata(address);
}

namespace {

using Addresses = StateResult<std::vector<FragmentAddress>>;

// The tasks of one expansion and of every expansion nested in it. Any error
// of a nested expansion fails the outermost one, so the first error met ends
// them all: it is kept here and every running task is cancelled. Each task
// runs on a strand of its own and its cancellation is emitted on that strand,
// so the signal never races with the task's own steps.
// Lock: `lock_` guards `first_error_`, `running_` and the writes of
// `stopped_`; a task's `live` flag is touched on its strand only.
class ExpansionScope {
 public:
  struct Task {
    explicit Task(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    bool live = false;
    std::list<std::shared_ptr<Task>>::iterator position;  // guarded by the scope's lock
  };

  explicit ExpansionScope(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // The executor the strands are made on (never a task's strand, so the
  // tasks of nested expansions run side by side as well).
  const asio::any_io_executor& executor() const { return executor_; }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // Keeps the first error and cancels every running task.
  void fail(StateErrorSet error) {
    std::vector<std::shared_ptr<Task>> cancel;
    {
      std::lock_guard lk(lock_);
      if (!first_error_) first_error_ = std::move(error);
      if (stopped_.load(std::memory_order_relaxed)) return;
      stopped_.store(true, std::memory_order_release);
      cancel.assign(running_.begin(), running_.end());
    }
    for (auto& task : cancel)
      asio::post(task->strand, [task] {
        if (task->live) task->signal.emit(asio::cancellation_type::terminal);
      });
  }
  std::optional<StateErrorSet> first_error() {
    std::lock_guard lk(lock_);
    return first_error_;
  }

  // On the task's strand. False once the scope is stopped: the task does not run.
  bool enter(const std::shared_ptr<Task>& task) {
    {
      std::lock_guard lk(lock_);
      if (stopped_.load(std::memory_order_relaxed)) return false;
      task->position = running_.insert(running_.end(), task);
    }
    task->live = true;
    return true;
  }
  void leave(const std::shared_ptr<Task>& task) {
    task->live = false;
    std::lock_guard lk(lock_);
    running_.erase(task->position);
  }

 private:
  asio::any_io_executor executor_;
  std::atomic<bool> stopped_{false};
  std::mutex lock_;
  std::optional<StateErrorSet> first_error_;
  std::list<std::shared_ptr<Task>> running_;
};

// One read counted for as long as it runs, also when a cancelled step throws.
class CountedRead {
 public:
  explicit CountedRead(FragmentCollectionCounters::Triple& triple) : triple_(triple) { triple_.start(); }
  ~CountedRead() { triple_.end(); }
  CountedRead(const CountedRead&) = delete;
  CountedRead& operator=(const CountedRead&) = delete;

 private:
  FragmentCollectionCounters::Triple& triple_;
};

asio::awaitable<Addresses> expand(const std::shared_ptr<ExpansionScope>& scope, const StoreAccess& access,
                                  std::vector<FragmentAddress> addresses, FragmentCollectionMode mode,
                                  FragmentCollectionCounters& counters, int depth);

asio::awaitable<Addresses> resolve(const std::shared_ptr<ExpansionScope>& scope, const StoreAccess& access,
                                   FragmentCollectionCounters& counters, FragmentAddress address,
                                   FragmentCollectionMode mode, int depth) {
  std::vector<FragmentAddress> out;
  bool keep_self = true;
  bool follow = false;

  std::optional<std::expected<store::MetadataResult, storage::StoreError>> looked_up;
  {
    CountedRead read(counters.resolution);
    looked_up.emplace(co_await access.store->read_metadata(access.repository_id, address));
  }
  if (scope->stopped()) co_return std::unexpected(task_failure());
  auto& local = *looked_up;
  if (!local) co_return std::unexpected(StateErrorSet(std::move(local).error()));

  if (local->level != storage::MatchLevel::MatchNone) {
    const std::uint32_t flags = local->header.flags;
    keep_self = !(mode != FragmentCollectionMode::KeepAll && local->level == storage::MatchLevel::MatchFull &&
                  (flags & kIndexFlagRemotePresent) != 0);
    follow = (flags & kIndexFlagFragmentList) != 0;
  } else if (mode == FragmentCollectionMode::AskRemote) {
    std::optional<session::TransportResult<std::array<std::byte, 16>>> asked;
    {
      // Without a session the query answers at once and reads nothing.
      std::optional<CountedRead> read;
      if (access.connection) read.emplace(counters.resolution);
      asked.emplace(co_await query_remote_fragment_metadata(access, address));
    }
    if (scope->stopped()) co_return std::unexpected(task_failure());
    auto& remote = *asked;
    if (remote) {
      // Only the low byte of the little-endian flags word matters here.
      follow = (std::to_integer<std::uint32_t>((*remote)[0]) & storage::kFragmentFlagFragmented) != 0;
    } else if (!remote.error().is<error_set::AddressNotFound>() && !remote.error().is<error_set::NoRemote>()) {
      // The remote could not be asked: whether the address is a fragment
      // list stays unknown, so it cannot be collected with its fragments.
      co_return std::unexpected(StateErrorSet(std::move(remote).error()));
    }
  }

  if (follow) {
    if (depth >= kMaxFragmentListDepth)
      co_return std::unexpected(internal_error("fragment lists nested deeper than " +
                                               std::to_string(kMaxFragmentListDepth) + " at " +
                                               storage::address_text(address)));
    std::optional<read::LoadResult> loaded;
    {
      CountedRead read(counters.resolution);
      loaded.emplace(co_await read::load_fragment(access.read_context(), address));
    }
    if (scope->stopped()) co_return std::unexpected(task_failure());
    auto& payload = *loaded;
    if (!payload) co_return std::unexpected(StateErrorSet(std::move(payload).error()).context("loading fragment"));
    const auto& bytes = payload->payload;
    std::vector<FragmentAddress> children;
    children.reserve(bytes.size() / kFragmentEntrySize);
    for (std::size_t at = 0; at + kFragmentEntrySize <= bytes.size(); at += kFragmentEntrySize) {
      FragmentAddress child{{}, address.tail};
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 32, child.hash.begin());
      children.push_back(child);
    }
    auto nested = co_await expand(scope, access, std::move(children), mode, counters, depth + 1);
    if (!nested) co_return std::unexpected(std::move(nested).error());
    out = std::move(*nested);
  }
  if (keep_self) out.push_back(address);
  co_return out;
}

// A task of an expansion, on its own strand: cancelled calls (the awaited
// step gets the cancellation) do not throw at the next step, so a nested
// expansion still takes the outcomes of its cancelled tasks before its
// frame, which they borrow, ends.
asio::awaitable<Addresses> run_task(std::shared_ptr<ExpansionScope> scope, std::shared_ptr<ExpansionScope::Task> task,
                                    const StoreAccess& access, FragmentCollectionCounters& counters,
                                    FragmentAddress address, FragmentCollectionMode mode, int depth) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!scope->enter(task)) co_return std::unexpected(task_failure());
  std::optional<Addresses> out;
  std::exception_ptr fault;
  try {
    out.emplace(co_await resolve(scope, access, counters, address, mode, depth));
  } catch (...) {
    fault = std::current_exception();
  }
  scope->leave(task);
  if (fault) std::rethrow_exception(fault);
  co_return std::move(*out);
}

asio::awaitable<Addresses> spawn_task(const std::shared_ptr<ExpansionScope>& scope, const StoreAccess& access,
                                      FragmentCollectionCounters& counters, const FragmentAddress& address,
                                      FragmentCollectionMode mode, int depth) {
  auto task = std::make_shared<ExpansionScope::Task>(scope->executor());
  auto strand = task->strand;
  auto slot = task->signal.slot();
  return asio::co_spawn(strand, run_task(scope, std::move(task), access, counters, address, mode, depth),
                        asio::bind_cancellation_slot(slot, asio::use_awaitable));
}

asio::awaitable<Addresses> expand(const std::shared_ptr<ExpansionScope>& scope, const StoreAccess& access,
                                  std::vector<FragmentAddress> addresses, FragmentCollectionMode mode,
                                  FragmentCollectionCounters& counters, int depth) {
  std::vector<FragmentAddress> out;
  out.reserve(addresses.size());
  std::optional<StateErrorSet> first_error;
  TaskGroup<Addresses> tasks(scope->executor());
  auto take = [&](std::optional<Addresses> outcome) {
    std::optional<StateErrorSet> error;
    if (!outcome) {
      error = task_failure();
    } else if (!*outcome) {
      error = std::move(*outcome).error();
    } else {
      out.insert(out.end(), (*outcome)->begin(), (*outcome)->end());
      return;
    }
    if (!first_error) first_error = *error;
    scope->fail(std::move(*error));
  };
  for (const auto& address : addresses) {
    if (first_error || scope->stopped()) break;
    if (storage::is_zero_hash(address.hash)) continue;
    tasks.spawn(spawn_task(scope, access, counters, address, mode, depth));
    while (tasks.outstanding() >= kMaxExpansionTasks) take(*co_await tasks.next());
  }
  // Cancelled tasks end soon; they borrow `access` and `counters`, so every
  // one is taken before returning.
  while (auto outcome = co_await tasks.next()) take(std::move(*outcome));
  if (first_error) co_return std::unexpected(std::move(*first_error));
  if (scope->stopped()) co_return std::unexpected(task_failure());
  co_return out;
}

// The outermost expansion returns the first error met anywhere below it.
asio::awaitable<Addresses> scoped(asio::awaitable<Addresses> work, std::shared_ptr<ExpansionScope> scope) {
  auto out = co_await std::move(work);
  if (auto error = scope->first_error()) co_return std::unexpected(std::move(*error));
  co_return out;
}

}  // namespace

asio::awaitable<StateResult<std::vector<FragmentAddress>>> expand_fragment_addresses(
    const StoreAccess& access, std::vector<FragmentAddress> addresses, FragmentCollectionMode mode,
    FragmentCollectionCounters& counters) {
  auto scope = std::make_shared<ExpansionScope>(co_await asio::this_coro::executor);
  auto work = expand(scope, access, std::move(addresses), mode, counters, 0);
  co_return co_await scoped(std::move(work), scope);
}

asio::awaitable<StateResult<std::vector<FragmentAddress>>> resolve_fragment_address(
    const StoreAccess& access, FragmentCollectionCounters& counters, const FragmentAddress& address,
    FragmentCollectionMode mode) {
  auto scope = std::make_shared<ExpansionScope>(co_await asio::this_coro::executor);
  auto work = resolve(scope, access, counters, address, mode, 0);
  co_return co_await scoped(std::move(work), scope);
}

}  // namespace vossel::state
