#include "vossel/remote/storage_sessions.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <stdexcept>

#include "vossel/storage/wake_all_notification.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::remote {
namespace {

using vossel::testing::poll_until;
using vossel::testing::run_await;

// A transport that hands out session ids from `base` and records what it did.
class FakeTransport final : public transport::StorageTransport {
 public:
  explicit FakeTransport(transport::SessionId base) : base_(base) {}
  std::optional<TransportError> open_failure;
  bool open_throws = false;
  // While set, an open waits until `held_opens_go` is raised and the
  // notification wakes it.
  std::shared_ptr<storage::WakeAllNotification> hold;
  std::atomic<bool> held_opens_go{false};
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::mutex lock;
  std::vector<transport::SessionId> puts;

  asio::awaitable<TransportResult<transport::SessionId>> open_session(const transport::RepositoryId&,
                                                                      const std::string&) override {
    ++opens;
    if (auto held = hold)
      for (;;) {
        auto registration = held->register_waiter();
        if (held_opens_go.load()) break;
        co_await held->wait(registration);
      }
    if (open_throws) throw std::runtime_error("boom");
    if (open_failure) co_return std::unexpected(*open_failure);
    co_return base_ + static_cast<transport::SessionId>(opens.load());
  }
  asio::awaitable<TransportResult<void>> close_session(transport::SessionId) override {
    ++closes;
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<transport::FragmentWithPayload>> get(transport::SessionId,
                                                                       const storage::Address&) override {
    co_return std::unexpected(TransportError::make(error_set::NotFound{}));
  }
  asio::awaitable<TransportResult<storage::Fragment>> get_metadata(transport::SessionId, const storage::Address&) override {
    co_return std::unexpected(TransportError::make(error_set::NotFound{}));
  }
  asio::awaitable<TransportResult<void>> put(transport::SessionId s, const storage::Address&, storage::Fragment,
                                             transport::Payload) override {
    std::lock_guard guard(lock);
    puts.push_back(s);
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<std::vector<std::uint8_t>>> query(transport::SessionId,
                                                                    std::span<const storage::Address>) override {
    co_return std::vector<std::uint8_t>{};
  }
  asio::awaitable<TransportResult<transport::VerifyOutcome>> verify(transport::SessionId, const storage::Address&,
                                                                   bool) override {
    co_return transport::VerifyOutcome{};
  }
  asio::awaitable<TransportResult<void>> copy(transport::SessionId s, const transport::RepositoryId&,
                                              const storage::Address&, const storage::Id16&) override {
    std::lock_guard guard(lock);
    puts.push_back(s);
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<std::optional<transport::MutableValue>>> mutable_load(transport::SessionId,
                                                                                       const transport::MutableKey&,
                                                                                       std::uint32_t) override {
    co_return std::optional<transport::MutableValue>{};
  }
  asio::awaitable<TransportResult<transport::ResolvedFragment>> get_resolved(transport::SessionId, const storage::Hash32&,
                                                                            const storage::Id16&, std::uint32_t) override {
    co_return std::unexpected(TransportError::make(error_set::NotFound{}));
  }
  asio::awaitable<TransportResult<void>> put_resolved(transport::SessionId, const transport::ResolvedValue&,
                                                      const storage::Address&, storage::Fragment,
                                                      transport::Payload) override {
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<void>> mutable_store(transport::SessionId, const transport::MutableKey&,
                                                       const transport::MutableValue&, std::uint32_t) override {
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<std::optional<transport::MutableValue>>> mutable_cas(
      transport::SessionId, const transport::MutableKey&, const transport::MutableValue&, const transport::MutableValue&,
      std::uint32_t) override {
    co_return std::optional<transport::MutableValue>{};
  }

 private:
  transport::SessionId base_;
};

struct Transports {
  std::vector<std::shared_ptr<FakeTransport>> fakes;
  std::shared_ptr<ConnectedStorage> storage;
  explicit Transports(int n) {
    std::vector<std::shared_ptr<transport::StorageTransport>> ts;
    for (int i = 0; i < n; ++i) {
      fakes.push_back(std::make_shared<FakeTransport>(100 * (i + 1)));
      ts.push_back(fakes.back());
    }
    storage = std::make_shared<ConnectedStorage>(ts);
  }
  int closes() const {
    int n = 0;
    for (const auto& f : fakes) n += f->closes.load();
    return n;
  }
};

storage::Id16 ctx(std::uint8_t n) { return storage::Id16{n}; }

TEST(StorageSessions, APoolOpensOnEveryTransportAndRequestsRotate) {
  Transports s(3);
  auto pool = run_await(open_storage_sessions(s.storage, ctx(1), "key"));
  ASSERT_TRUE(pool) << pool.error().display();
  ASSERT_EQ((*pool)->sessions.size(), 3u);
  EXPECT_TRUE((*pool)->all_ready);
  EXPECT_TRUE(s.storage->context_opened(ctx(1)));
  auto session = StorageSession::pooled(*pool);
  std::vector<transport::SessionId> order;
  for (int i = 0; i < 4; ++i) {
    auto chosen = run_await(resolve_storage_session(session, true));
    ASSERT_TRUE(chosen);
    order.push_back((*chosen)->as_ready()->session_id);
  }
  EXPECT_EQ(order[0], order[3]);
  EXPECT_NE(order[0], order[1]);
  EXPECT_NE(order[1], order[2]);
  auto identity = run_await(resolve_storage_session_identity(session));
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity->session_key, "key");
  EXPECT_EQ(identity->context, ctx(1));
  ASSERT_TRUE(run_await(storage_session_put(session, storage::Address{}, storage::Fragment{}, nullptr)));

  // A live registered pool of the same key is shared; another key opens anew.
  auto again = run_await(open_storage_sessions(s.storage, ctx(1), "key"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *pool);
  auto other = run_await(open_storage_sessions(s.storage, ctx(1), "other"));
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *pool);
  EXPECT_EQ(s.fakes[0]->opens.load(), 2);

  // Released by every holder: the sessions close and the next open is new.
  session.reset();
  pool->reset();
  again->reset();
  other->reset();
  EXPECT_TRUE(poll_until([&] { return s.closes() == 6; }));
  auto fresh = run_await(open_storage_sessions(s.storage, ctx(1), "key"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(s.fakes[0]->opens.load(), 3);
}

TEST(StorageSessions, OneFailedOpenClosesTheOthersAndRegistersNothing) {
  Transports s(4);
  s.fakes[2]->open_failure = TransportError::make(error_set::NotAuthorized{});
  auto pool = run_await(open_storage_sessions(s.storage, ctx(2), "k"));
  ASSERT_FALSE(pool);
  EXPECT_TRUE(pool.error().is<error_set::NotAuthorized>());
  EXPECT_FALSE(s.storage->context_opened(ctx(2)));
  EXPECT_TRUE(poll_until([&] { return s.closes() == 3; }));
}

TEST(StorageSessions, AnOpenTaskThatThrowsFailsWithItsReason) {
  Transports s(3);
  s.fakes[1]->open_throws = true;
  auto pool = run_await(open_storage_sessions(s.storage, ctx(7), "t"));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().display(), "session_start task join: boom");
  EXPECT_FALSE(s.storage->context_opened(ctx(7)));
  EXPECT_TRUE(poll_until([&] { return s.closes() == 2; }));
}

asio::awaitable<void> open_into(std::shared_ptr<ConnectedStorage> storage, storage::Id16 context,
                                std::optional<TransportResult<std::shared_ptr<SessionPool>>>& result) {
  result = co_await open_storage_sessions(std::move(storage), context, "c");
}

TEST(StorageSessions, ACancelledOpenFailsAndRegistersNothing) {
  Transports s(2);
  s.fakes[1]->hold = std::make_shared<storage::WakeAllNotification>();
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<TransportResult<std::shared_ptr<SessionPool>>> result;
  asio::co_spawn(io, open_into(s.storage, ctx(6), result), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // The open waits for the held transport once the other one has opened.
  ASSERT_TRUE(poll_until([&] {
    io.poll();
    return s.fakes[0]->opens.load() == 1 && s.fakes[1]->opens.load() == 1;
  }));
  io.poll();
  ASSERT_FALSE(result);
  signal.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "session opening cancelled");
  EXPECT_FALSE(s.storage->context_opened(ctx(6)));
  EXPECT_TRUE(poll_until([&] { return s.closes() == 1; }));
  // The held open completes after the caller left: its session closes too.
  s.fakes[1]->held_opens_go = true;
  s.fakes[1]->hold->notify_waiters();
  EXPECT_TRUE(poll_until([&] { return s.closes() == 2; }));
  // Nothing was registered: the next open opens on every transport again.
  auto again = run_await(open_storage_sessions(s.storage, ctx(6), "c"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ((*again)->sessions.size(), 2u);
  EXPECT_EQ(s.fakes[0]->opens.load(), 2);
  EXPECT_TRUE(s.storage->context_opened(ctx(6)));
}

asio::awaitable<void> resolve_into(std::shared_ptr<const StorageSession> session,
                                   std::optional<TransportResult<std::shared_ptr<const StorageSession>>>& result) {
  result = co_await resolve_storage_session(std::move(session), true);
}

TEST(StorageSessions, APendingSessionForgetsACancelledOpening) {
  Transports s(1);
  s.fakes[0]->hold = std::make_shared<storage::WakeAllNotification>();
  auto storage = s.storage;
  auto pending = StorageSession::pending([storage]()
                                             -> asio::awaitable<TransportResult<std::shared_ptr<const StorageSession>>> {
    auto pool = co_await open_storage_sessions(storage, ctx(8), "c");
    if (!pool) co_return std::unexpected(pool.error());
    co_return StorageSession::pooled(*pool);
  });
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<TransportResult<std::shared_ptr<const StorageSession>>> result;
  asio::co_spawn(io, resolve_into(pending, result), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  ASSERT_TRUE(poll_until([&] {
    io.poll();
    return s.fakes[0]->opens.load() == 1;
  }));
  signal.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  s.fakes[0]->held_opens_go = true;
  s.fakes[0]->hold->notify_waiters();
  EXPECT_TRUE(poll_until([&] { return s.closes() == 1; }));
  // The next holder opens anew instead of inheriting the cancellation.
  auto chosen = run_await(resolve_storage_session(pending, true));
  ASSERT_TRUE(chosen) << chosen.error().display();
  EXPECT_TRUE((*chosen)->as_ready());
  EXPECT_EQ(s.fakes[0]->opens.load(), 2);
}

TEST(StorageSessions, PendingSessionsRememberFailuresButNotSlowDown) {
  Transports s(1);
  auto calls = std::make_shared<int>(0);
  auto failure = std::make_shared<TransportError>(TransportError::make(error_set::SlowDown{}));
  auto storage = s.storage;
  auto pending = StorageSession::pending([calls, failure, storage]()
                                             -> asio::awaitable<TransportResult<std::shared_ptr<const StorageSession>>> {
    ++*calls;
    if (*calls <= 2) co_return std::unexpected(*failure);
    auto pool = co_await open_storage_sessions(storage, ctx(3), "p");
    if (!pool) co_return std::unexpected(pool.error());
    co_return StorageSession::pooled(*pool);
  });
  EXPECT_FALSE(run_await(resolve_storage_session(pending, true)));
  EXPECT_EQ(*calls, 1);
  // Slow-down is not remembered: the opener runs again.
  *failure = TransportError::make(error_set::Disconnected{});
  auto second = run_await(resolve_storage_session(pending, true));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<error_set::Disconnected>());
  EXPECT_EQ(*calls, 2);
  // Any other failure is: the same error again, without a new attempt.
  auto third = run_await(resolve_storage_session(pending, true));
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().is<error_set::Disconnected>());
  EXPECT_EQ(*calls, 2);

  auto fine = StorageSession::pending([storage]() -> asio::awaitable<TransportResult<std::shared_ptr<const StorageSession>>> {
    auto pool = co_await open_storage_sessions(storage, ctx(4), "p");
    if (!pool) co_return std::unexpected(pool.error());
    co_return StorageSession::pooled(*pool);
  });
  auto chosen = run_await(resolve_storage_session(fine, true));
  ASSERT_TRUE(chosen) << chosen.error().display();
  EXPECT_TRUE((*chosen)->as_ready());
}

TEST(StorageSessions, NestedShapesAreRefused) {
  Transports s(1);
  auto inner = run_await(open_storage_sessions(s.storage, ctx(5), "n"));
  ASSERT_TRUE(inner);
  auto pool_of_pool = std::make_shared<SessionPool>();
  pool_of_pool->sessions.push_back(StorageSession::pooled(*inner));
  pool_of_pool->session_key = std::make_shared<const std::string>("n");
  auto nested = run_await(resolve_storage_session(StorageSession::pooled(pool_of_pool), true));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().display(), "nested pooled session");
  auto inner_pending = StorageSession::pending(
      []() -> asio::awaitable<TransportResult<std::shared_ptr<const StorageSession>>> {
        co_return StorageSession::pending(
            []() -> asio::awaitable<TransportResult<std::shared_ptr<const StorageSession>>> {
              co_return std::unexpected(TransportError::internal("never"));
            });
      });
  auto twice = run_await(resolve_storage_session(inner_pending, true));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "nested pending session");
  // Each error is traced to the place that refused the shape.
  EXPECT_NE(nested.error().trace().locations.front().line, twice.error().trace().locations.front().line);
}

}  // namespace
}  // namespace vossel::remote
