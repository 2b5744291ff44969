/*
 * Checks how a repository's remote connection is started. A missing remote is refused at once,
 * while a usable one gives a task that connects in the background and whose result can be awaited.
 * Each test supplies its own connect function, which records the call and returns a FakeRemote or
 * an error, so no network is used.
 */
#include "vossel/interface/remote_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "vossel/base/runtime.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::interface {
namespace {

// A session that exists to be compared by pointer and asked for its compression. Its constructor
// adopts the stated preference, which also reaches process-wide state, so the number passed in
// matters beyond the object.
class FakeRemote final : public session::StorageSession {
 public:
  explicit FakeRemote(std::uint32_t stated) { adopt_server_compression_preference(stated); }
  asio::awaitable<std::expected<session::SessionTransport, session::StorageError>> acquire_session_transport() override {
    co_return std::unexpected(session::StorageError::make(error_set::NoRemote{}));
  }
  asio::awaitable<session::TransportResult<void>> poll_put(session::PutRequest) override {
    co_return session::TransportResult<void>{};
  }
  asio::awaitable<session::TransportResult<void>> poll_copy(session::CopyRequest) override {
    co_return session::TransportResult<void>{};
  }
  session::ConnectionStatus current_connection_status() const override { return session::ConnectionStatus::Connected; }
};

struct NoRemoteCase {
  const char* name;
  bool uses_remote;
  std::optional<std::string> remote;
};

TEST(RemoteConnectionStart, WithoutARemoteFailsWithNoRemoteAndNeverConnects) {
  const NoRemoteCase cases[] = {{"not using its remote", false, "grpcs://127.0.0.1:1"},
                                {"no remote configured", true, std::nullopt},
                                {"empty remote", true, ""}};
  for (const auto& c : cases) {
    // Atomic because connect may run on one of the runtime's threads.
    std::atomic<int> calls{0};
    RemoteConnectionStart start;
    start.uses_remote = c.uses_remote;
    start.remote = c.remote;
    start.connect = [&](RemoteConnectSettings) -> asio::awaitable<session::ConnectResult> {
      calls.fetch_add(1);
      co_return session::ConnectResult(std::make_shared<FakeRemote>(0));
    };
    // The refusal comes from the start call itself, before any task exists. Connect is therefore
    // not called, and no FakeRemote is built that could state a compression of 0 for the process.
    auto task = start_repository_remote_connection(std::move(start));
    ASSERT_FALSE(task) << c.name;
    EXPECT_TRUE(task.error().is<error_set::NoRemote>()) << c.name;
    EXPECT_EQ(calls.load(), 0) << c.name;
  }
}

TEST(RemoteConnectionStart, ReturnsAtOnceAndTheTaskConnectsWithTheSettings) {
  std::atomic<int> calls{0};
  RemoteConnectSettings seen;
  RemoteConnectionStart start;
  start.remote = "grpcs://127.0.0.1:9";
  start.argument = "extra";
  start.repository_path = "/tmp/repo";
  start.timeout_ms = 250;
  // Captures the test's locals by reference, so the task must be awaited before they go out of
  // scope. It also makes the plain struct seen readable without a lock afterwards.
  start.connect = [&](RemoteConnectSettings settings) -> asio::awaitable<session::ConnectResult> {
    calls.fetch_add(1);
    seen = settings;
    co_return session::ConnectResult(std::make_shared<FakeRemote>(4));
  };
  auto task = start_repository_remote_connection(std::move(start));
  ASSERT_TRUE(task);
  auto first = base::main_runtime_handle().block_on(session::await_connect_task(*task));
  // A second wait on the same task must give the same session, not a new connection: the pointers
  // are equal and connect ran once.
  auto second = base::main_runtime_handle().block_on(session::await_connect_task(*task));
  // The outer value says that block_on finished, the inner one that the connection was made.
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(first->value(), second->value());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seen.remote, "grpcs://127.0.0.1:9");
  EXPECT_EQ(seen.argument, std::optional<std::string>("extra"));
  EXPECT_EQ(seen.timeout_ms, std::optional<std::uint32_t>(250));
  EXPECT_EQ(first->value()->preferred_compression(), 4u);
  // The first server's statement holds for the process (no test before this
  // one connects a server stating another mode).
  EXPECT_EQ(session::server_preferred_compression(), 4u);
}

TEST(RemoteConnectionStart, AFailedConnectIsTheTaskResult) {
  RemoteConnectionStart start;
  start.remote = "grpcs://127.0.0.1:9";
  start.connect = [](RemoteConnectSettings) -> asio::awaitable<session::ConnectResult> {
    co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
  };
  auto task = start_repository_remote_connection(std::move(start));
  // A failing connect does not fail the start: the caller still gets a task, and the error appears
  // when it is awaited, with its type kept.
  ASSERT_TRUE(task);
  auto result = base::main_runtime_handle().block_on(session::await_connect_task(*task));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is<error_set::Disconnected>());
}

}  // namespace
}  // namespace vossel::interface
