/*
 * Runs the background connection task against a fake store protocol that records its arguments and
 * fails on request. One table of cases varies the connect result, the session result and the
 * repository identifier, and each case checks which calls were made, with what, and what came
 * back. A fresh fake per case keeps the recorded calls from mixing.
 */
#include "vossel/records/background_connection.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "records_test_support.hpp"

namespace vossel::records {
namespace {

using error_set::Disconnected;
using error_set::NotAuthorized;
using error_set::TransportError;

// Owns its strings, because the views passed to the fake point into the task's request, which is
// released when the task ends.
struct ConnectCall {
  std::optional<std::uint32_t> setting;
  std::string remote_address;
  std::string identity;
  RepositoryId repository;
};

// The handle is kept so a test can check that the session was asked for on the very connection
// that connecting returned.
struct SessionCall {
  std::shared_ptr<StoreConnection> connection;
  std::string repository_path;
  RepositoryId repository;
};

// Records every call; fails connecting or the session when told to.
class FakeProtocol final : public StoreProtocol {
 public:
  bool fail_connect = false;
  bool fail_session = false;
  // One handle for the fake's lifetime, so pointer equality shows that the task passed on and
  // returned this same connection.
  std::shared_ptr<StoreConnection> connection = std::make_shared<StoreConnection>();
  std::vector<ConnectCall> connects;
  std::vector<SessionCall> sessions;

  asio::awaitable<StoreConnectResult> connect_store_protocol(std::optional<std::uint32_t> setting,
                                                             std::string_view remote_address,
                                                             std::string_view identity,
                                                             const RepositoryId& repository) override {
    // Recorded before the failure branch, so a refused connect still counts as one call.
    connects.push_back(ConnectCall{setting, std::string(remote_address), std::string(identity), repository});
    if (fail_connect) co_return std::unexpected(TransportError::make(NotAuthorized{}));
    co_return connection;
  }

  asio::awaitable<StoreSessionResult> poll_acquire_connection_session(const std::shared_ptr<StoreConnection>& conn,
                                                                      std::string_view repository_path,
                                                                      const RepositoryId& repository) override {
    sessions.push_back(SessionCall{conn, std::string(repository_path), repository});
    if (fail_session) co_return std::unexpected(TransportError::make(Disconnected{}));
    co_return StoreSessionResult{};
  }
};

// Only the last byte is non-zero, so a check for all zero that stopped early would skip the
// session and fail the case.
constexpr RepositoryId kRepository{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

BackgroundStorageConnectionRequest request_for(const RepositoryId& id) {
  return BackgroundStorageConnectionRequest{"quic://store.example:4433", "ada", "/work/repo", id};
}

TEST(BackgroundStorageConnection, Outcomes) {
  struct Case {
    const char* name;
    RepositoryId id;
    bool fail_connect;
    bool fail_session;
    bool expect_handle;
    std::size_t expect_sessions;
  };
  const Case cases[] = {
      {"session opened", kRepository, false, false, true, 1},
      {"failed session still yields the handle", kRepository, false, true, true, 1},
      {"all-zero id never asks for a session", RepositoryId{}, false, false, true, 0},
      {"failed connect returns its error", kRepository, true, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto protocol = std::make_shared<FakeProtocol>();
    protocol->fail_connect = c.fail_connect;
    protocol->fail_session = c.fail_session;
    const StoreConnectResult result = test::run_await(run_background_storage_connection(request_for(c.id), protocol));
    ASSERT_EQ(protocol->connects.size(), 1u);
    const ConnectCall& connect = protocol->connects[0];
    EXPECT_FALSE(connect.setting.has_value());
    EXPECT_EQ(connect.remote_address, "quic://store.example:4433");
    EXPECT_EQ(connect.identity, "ada");
    EXPECT_EQ(connect.repository, c.id);
    // Checked before the loop, since with no recorded sessions the loop would check nothing.
    ASSERT_EQ(protocol->sessions.size(), c.expect_sessions);
    for (const SessionCall& session : protocol->sessions) {
      EXPECT_EQ(session.connection, protocol->connection);
      EXPECT_EQ(session.repository_path, "/work/repo");
      EXPECT_EQ(session.repository, c.id);
    }
    // A mismatch must end the test here, before the result is dereferenced or its error read.
    ASSERT_EQ(result.has_value(), c.expect_handle);
    if (c.expect_handle) {
      EXPECT_EQ(*result, protocol->connection);
    } else {
      EXPECT_TRUE(result.error().is<NotAuthorized>());
      EXPECT_EQ(result.error().code(), 17);
    }
  }
}

}  // namespace
}  // namespace vossel::records
