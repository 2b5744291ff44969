// The lazily opened storage session of a repository's remote: what a failed
// opening leaves for the requests after it.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "remote_wiring.hpp"
#include "vossel/storage/wake_all_notification.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::client::test {
namespace {

using vossel::testing::run_await;

// A session that accepts every put and copy.
class AcceptingSession final : public session::StorageSession {
 public:
  asio::awaitable<std::expected<session::SessionTransport, session::StorageError>> acquire_session_transport()
      override {
    // The tests in this file drive puts and the status only, so a default-made transport is enough
    // to satisfy the interface.
    co_return session::SessionTransport{};
  }
  asio::awaitable<session::TransportResult<void>> poll_put(session::PutRequest) override {
    // Counting here separates a put that reached the opened session from one that the on-demand
    // session answered by itself.
    ++puts;
    co_return session::TransportResult<void>{};
  }
  asio::awaitable<session::TransportResult<void>> poll_copy(session::CopyRequest) override {
    co_return session::TransportResult<void>{};
  }
  session::ConnectionStatus current_connection_status() const override { return session::ConnectionStatus::Connected; }
  int puts = 0;
};

TEST(OnDemandStorageSession, OnlyASlowDownAtOpeningIsTriedAgain) {
  struct Row {
    const char* name;
    error_set::TransportError first_failure;
    bool second_put_succeeds;
  };
  const Row rows[] = {
      {"slow down", error_set::TransportError::make(error_set::SlowDown{}), true},
      {"not authorized", error_set::TransportError::make(error_set::NotAuthorized{}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The opener holds its own shared references to the counter and the session, so both stay
    // valid for as long as the opener does, while the test can still read them.
    auto opens = std::make_shared<int>(0);
    auto accepting = std::make_shared<AcceptingSession>();
    auto on_demand = detail::on_demand_storage_session(
        "vossel://server.test/repo",
        [opens, accepting, failure = row.first_failure]()
            -> asio::awaitable<grpc::TransportResult<std::shared_ptr<session::StorageSession>>> {
          // The increment comes first: opening one sees 1 and fails, opening two sees 2 and hands
          // over the accepting session. The slow-down row therefore ends at 2 and the other row
          // stays at 1.
          if (++*opens == 1) co_return std::unexpected(failure);
          co_return accepting;
        });
    auto first = run_await(on_demand->poll_put(session::PutRequest{}));
    // Fatal, because reading error() from a result that holds a value is not allowed.
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), row.first_failure.kind());
    auto second = run_await(on_demand->poll_put(session::PutRequest{}));
    EXPECT_EQ(second.has_value(), row.second_put_succeeds);
    if (row.second_put_succeeds) {
      EXPECT_EQ(*opens, 2);
      // One put, not two: the request that failed with the opening is not replayed once a later
      // opening succeeds.
      EXPECT_EQ(accepting->puts, 1);
      EXPECT_EQ(on_demand->current_connection_status(), session::ConnectionStatus::Connected);
    } else {
      // The kept failure answers without another opening.
      EXPECT_EQ(second.error().kind(), row.first_failure.kind());
      EXPECT_EQ(*opens, 1);
      EXPECT_EQ(accepting->puts, 0);
    }
  }
}

// Requests that arrive while the first opening runs wait for it: one
// connection and one session, whose outcome serves them all.
TEST(OnDemandStorageSession, RequestsDuringAnOpeningWaitForIt) {
  struct Row {
    const char* name;
    bool opening_succeeds;
  };
  for (const Row row : {Row{"opened", true}, Row{"refused", false}}) {
    SCOPED_TRACE(row.name);
    // The test drives this context itself, so that three requests can be in flight together while
    // the opening is held halfway.
    asio::io_context ctx;
    auto opens = std::make_shared<int>(0);
    auto released = std::make_shared<bool>(false);
    auto gate = std::make_shared<storage::WakeAllNotification>();
    auto accepting = std::make_shared<AcceptingSession>();
    auto on_demand = detail::on_demand_storage_session(
        "vossel://server.test/repo",
        [=, ok = row.opening_succeeds]()
            -> asio::awaitable<grpc::TransportResult<std::shared_ptr<session::StorageSession>>> {
          ++*opens;
          // Registering before the flag is read means that a release between the check and the
          // wait still finds this waiter.
          auto registration = gate->register_waiter();
          if (!*released) co_await gate->wait(registration);
          if (!ok) co_return std::unexpected(error_set::TransportError::make(error_set::NotAuthorized{}));
          co_return accepting;
        });
    // A request with an error raises the second counter alone, so the refused row ends with 0
    // succeeded and 3 finished.
    int succeeded = 0;
    int finished = 0;
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(ctx, on_demand->poll_put(session::PutRequest{}),
                     [&](std::exception_ptr, session::TransportResult<void> r) {
                       ++finished;
                       if (r) ++succeeded;
                     });
    // Run every request as far as it gets while the opening is held.
    do ctx.restart();
    while (ctx.poll() > 0);
    // Checked while the opening is still held: by now the second and third request have had their
    // chance to start one of their own.
    EXPECT_EQ(*opens, 1);
    *released = true;
    // The flag is set before the wake-up, so an opening that looks at it afterwards does not wait
    // for a notification that has already gone.
    gate->notify_waiters();
    ASSERT_TRUE(vossel::testing::poll_until(ctx, [&] { return finished == 3; }));
    // Asked again after the release, since a woken request could otherwise have begun a new
    // opening, above all in the refused row.
    EXPECT_EQ(*opens, 1);
    EXPECT_EQ(succeeded, row.opening_succeeds ? 3 : 0);
    EXPECT_EQ(accepting->puts, row.opening_succeeds ? 3 : 0);
  }
}

}  // namespace
}  // namespace vossel::client::test
