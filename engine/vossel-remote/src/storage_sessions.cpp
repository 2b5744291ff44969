#include "vossel/remote/storage_sessions.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <source_location>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/base/task_error.hpp"

namespace vossel::remote {

namespace {

TransportError session_message(std::string text, std::source_location loc = std::source_location::current()) {
  return TransportError::internal(std::move(text), loc);
}

// The result slot of the parallel opens: the first failure, or every session.
struct OpenRound {
  std::mutex lock;  // guards the members below
  std::vector<std::shared_ptr<const StorageSession>> done;
  std::optional<TransportError> failure;
  std::size_t remaining = 0;
  bool over = false;
  storage::WakeAllNotification finished;
};

}  // namespace

struct StorageSession::Pending {
  std::atomic<std::shared_ptr<const StorageSession>> slot;
  storage::AsyncMutex lock;
  std::optional<TransportError> failure;  // guarded by `lock`
  SessionOpener opener;
};

ConnectedStorage::ConnectedStorage(std::vector<std::shared_ptr<transport::StorageTransport>> transports,
                                   std::shared_ptr<void> connection)
    : transports_(std::move(transports)), connection_(std::move(connection)) {}

bool ConnectedStorage::context_opened(const storage::Id16& context) const {
  std::lock_guard guard(lock_);
  return opened_.contains(context);
}

bool ConnectedStorage::context_refused(const storage::Id16& context) const {
  std::lock_guard guard(lock_);
  return refused_.contains(context);
}

void ConnectedStorage::mark_refused(const storage::Id16& context) {
  std::lock_guard guard(lock_);
  refused_.insert(context);
}

std::shared_ptr<const StorageSession> SessionPool::pick(bool spread) {
  if (sessions.empty()) return nullptr;
  if (!spread) return sessions.front();
  return sessions[next.fetch_add(1) % sessions.size()];
}

std::shared_ptr<const StorageSession> StorageSession::ready(Ready session) {
  std::shared_ptr<StorageSession> s(new StorageSession());
  s->value_ = std::move(session);
  return s;
}

std::shared_ptr<const StorageSession> StorageSession::pooled(std::shared_ptr<SessionPool> pool) {
  std::shared_ptr<StorageSession> s(new StorageSession());
  s->value_ = std::move(pool);
  return s;
}

std::shared_ptr<const StorageSession> StorageSession::pending(SessionOpener opener) {
  std::shared_ptr<StorageSession> s(new StorageSession());
  auto p = std::make_unique<Pending>();
  p->opener = std::move(opener);
  s->value_ = std::move(p);
  return s;
}

StorageSession::~StorageSession() {
  if (auto* r = std::get_if<Ready>(&value_); r != nullptr && r->transport) {
    // The server keeps a session until told; nobody waits for the answer.
    auto close = [](std::shared_ptr<transport::StorageTransport> t, transport::SessionId id) -> asio::awaitable<void> {
      auto ignored = co_await t->close_session(id);
      (void)ignored;
    };
    asio::co_spawn(base::net_runtime_handle().executor(), close(r->transport, r->session_id), asio::detached);
  }
}

asio::awaitable<TransportResult<std::shared_ptr<SessionPool>>> open_storage_sessions(
    std::shared_ptr<ConnectedStorage> storage, storage::Id16 context, std::string session_key) {
  {
    std::lock_guard guard(storage->lock_);
    auto it = storage->registry_.find(context);
    if (it != storage->registry_.end())
      if (auto pool = it->second.lock(); pool && *pool->session_key == session_key) co_return pool;
  }
  auto key = std::make_shared<const std::string>(std::move(session_key));
  auto round = std::make_shared<OpenRound>();
  round->remaining = storage->transports().size();
  auto open_one = [](std::shared_ptr<OpenRound> round, std::shared_ptr<transport::StorageTransport> t,
                     std::shared_ptr<void> connection, std::shared_ptr<const std::string> key,
                     storage::Id16 context) -> asio::awaitable<void> {
    auto id = co_await t->open_session(context, *key);
    std::shared_ptr<const StorageSession> made;
    if (id) made = StorageSession::ready(StorageSession::Ready{t, connection, key, context, *id});
    bool notify = false;
    {
      std::lock_guard guard(round->lock);
      if (!round->over) {
        if (made) {
          round->done.push_back(std::move(made));
        } else {
          round->failure = std::move(id.error());
          round->over = true;
          notify = true;
        }
      }
      if (--round->remaining == 0 && !round->over) {
        round->over = true;
        notify = true;
      }
    }
    // A session opened after the round failed goes out of scope here and closes.
    if (notify) round->finished.notify_waiters();
  };
  auto ex = base::net_runtime_handle().executor();
  for (const auto& t : storage->transports()) {
    asio::co_spawn(ex, open_one(round, t, storage->connection(), key, context), [round](std::exception_ptr e) {
      if (!e) return;
      bool notify = false;
      {
        std::lock_guard guard(round->lock);
        --round->remaining;
        if (!round->over) {
          round->failure = TransportError::wrap(error_set::make_message_error(base::task_error_from(e).message),
                                                "session_start task join");
          round->over = true;
          notify = true;
        }
      }
      if (notify) round->finished.notify_waiters();
    });
  }
  for (;;) {
    auto registration = round->finished.register_waiter();
    {
      std::lock_guard guard(round->lock);
      if (round->over || round->remaining == 0) break;
    }
    const bool woken = co_await round->finished.wait(registration);
    if (!woken) {
      // The caller gave up: the opens still running close what they open,
      // and nothing is kept or registered, so the next open starts afresh.
      std::lock_guard guard(round->lock);
      if (!round->over) {
        round->failure = session_message("session opening cancelled");
        round->over = true;
      }
      break;
    }
  }
  std::vector<std::shared_ptr<const StorageSession>> sessions;
  {
    std::lock_guard guard(round->lock);
    if (round->failure) {
      auto error = *round->failure;
      round->done.clear();  // closes what was opened
      co_return std::unexpected(std::move(error));
    }
    sessions = std::move(round->done);
    round->done.clear();
  }
  auto pool = std::make_shared<SessionPool>();
  pool->all_ready = true;
  for (const auto& s : sessions) pool->all_ready = pool->all_ready && s->as_ready() != nullptr;
  pool->sessions = std::move(sessions);
  pool->session_key = key;
  std::lock_guard guard(storage->lock_);
  storage->opened_.insert(context);
  storage->refused_.erase(context);
  auto& entry = storage->registry_[context];
  if (auto present = entry.lock(); present && *present->session_key == *key) co_return present;
  entry = pool;
  co_return pool;
}

asio::awaitable<TransportResult<std::shared_ptr<const StorageSession>>> resolve_pending_session(
    const StorageSession& session, bool spread) {
  auto& pending = *std::get<std::unique_ptr<StorageSession::Pending>>(session.value_);
  auto fast = [spread](const std::shared_ptr<const StorageSession>& held) -> std::shared_ptr<const StorageSession> {
    if (!held) return nullptr;
    if (held->as_ready()) return held;
    if (auto* pool = held->as_pool(); pool && (*pool)->all_ready) {
      auto chosen = (*pool)->pick(spread);
      if (chosen && chosen->as_ready()) return chosen;
    }
    return nullptr;
  };
  if (auto chosen = fast(pending.slot.load(std::memory_order_acquire))) co_return chosen;
  auto guard = co_await pending.lock.lock();
  if (!guard) co_return std::unexpected(session_message("session opening cancelled"));
  if (auto held = pending.slot.load(std::memory_order_acquire)) co_return held;
  if (pending.failure) co_return std::unexpected(*pending.failure);
  auto opened = co_await pending.opener();
  if (opened) {
    pending.slot.store(*opened, std::memory_order_release);
    co_return *opened;
  }
  // A caller that gave up says nothing about the session: the next one tries again.
  const bool cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (!cancelled && !opened.error().is<error_set::SlowDown>()) pending.failure = opened.error();
  co_return std::unexpected(std::move(opened.error()));
}

asio::awaitable<TransportResult<std::shared_ptr<const StorageSession>>> resolve_storage_session(
    std::shared_ptr<const StorageSession> session, bool spread) {
  std::shared_ptr<const StorageSession> held = session;
  if (!held->as_ready() && !held->as_pool()) {
    auto resolved = co_await resolve_pending_session(*held, spread);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    held = *resolved;
    if (!held->as_ready() && !held->as_pool()) co_return std::unexpected(session_message("nested pending session"));
  }
  if (held->as_ready()) co_return held;
  auto chosen = (*held->as_pool())->pick(spread);
  if (!chosen) co_return std::unexpected(session_message("no session in the pool"));
  if (chosen->as_ready()) co_return chosen;
  if (chosen->as_pool()) co_return std::unexpected(session_message("nested pooled session"));
  auto inner = co_await resolve_pending_session(*chosen, spread);
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  if (!(*inner)->as_ready()) co_return std::unexpected(session_message("nested session"));
  co_return *inner;
}

asio::awaitable<TransportResult<SessionIdentity>> resolve_storage_session_identity(
    std::shared_ptr<const StorageSession> session) {
  auto chosen = co_await resolve_storage_session(std::move(session), false);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  const auto* r = (*chosen)->as_ready();
  co_return SessionIdentity{r->connection, r->context, r->session_key};
}

asio::awaitable<TransportResult<void>> storage_session_put(std::shared_ptr<const StorageSession> session,
                                                           storage::Address address, storage::Fragment header,
                                                           transport::Payload payload) {
  auto chosen = co_await resolve_storage_session(std::move(session), true);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  const auto* r = (*chosen)->as_ready();
  auto t = r->transport;
  co_return co_await t->put(r->session_id, address, header, std::move(payload));
}

asio::awaitable<TransportResult<void>> storage_session_copy(std::shared_ptr<const StorageSession> session,
                                                            storage::Id16 source_partition, storage::Address source,
                                                            storage::Id16 target_context) {
  auto chosen = co_await resolve_storage_session(std::move(session), true);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  const auto* r = (*chosen)->as_ready();
  auto t = r->transport;
  co_return co_await t->copy(r->session_id, source_partition, source, target_context);
}

asio::awaitable<TransportResult<void>> storage_session_put_resolved(std::shared_ptr<const StorageSession> session,
                                                                    transport::ResolvedValue resolved,
                                                                    storage::Address address, storage::Fragment header,
                                                                    transport::Payload payload) {
  auto chosen = co_await resolve_storage_session(std::move(session), true);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  const auto* r = (*chosen)->as_ready();
  auto t = r->transport;
  co_return co_await t->put_resolved(r->session_id, resolved, address, header, std::move(payload));
}

}  // namespace vossel::remote
