#include "vossel/session/session_query.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "vossel/testing/await.hpp"

namespace vossel::session {
namespace {

using testing::run_await;

storage::Hash32 hash_of(std::uint8_t tag) {
  storage::Hash32 hash{};
  hash.fill(tag);
  return hash;
}

// A remote in this process: its transport answers queries from a table of
// answer bytes per hash (unknown hashes answer 1) and records what it was
// asked; either step can be made to fail.
class RemoteStandIn final : public StorageTransport, public StorageSession {
 public:
  std::map<storage::Hash32, std::uint8_t> answers;
  std::optional<StorageError> resolve_failure;
  std::optional<TransportError> query_failure;
  std::optional<std::vector<std::uint8_t>> fixed_reply;  // sent whatever was asked
  std::vector<std::vector<storage::Address>> asked;
  std::vector<std::uint32_t> asked_with;
  std::shared_ptr<StorageTransport> transport;  // what the session hands out

  asio::awaitable<std::expected<SessionTransport, StorageError>> acquire_session_transport() override {
    if (resolve_failure) co_return std::unexpected(*resolve_failure);
    co_return SessionTransport{transport, 41};
  }
  asio::awaitable<TransportResult<std::vector<std::uint8_t>>> query(
      std::uint32_t session_value, std::span<const storage::Address> addresses) override {
    asked.emplace_back(addresses.begin(), addresses.end());
    asked_with.push_back(session_value);
    if (query_failure) co_return std::unexpected(*query_failure);
    if (fixed_reply) co_return *fixed_reply;
    std::vector<std::uint8_t> reply;
    for (const auto& a : addresses) reply.push_back(answers.contains(a.hash) ? answers.at(a.hash) : 1);
    co_return reply;
  }

  asio::awaitable<TransportResult<RemoteFragment>> get(std::uint32_t, storage::Address) override {
    co_return std::unexpected(TransportError::make(error_set::NotSupported{"get"}));
  }
  asio::awaitable<TransportResult<bool>> verify(storage::Address, bool) override { co_return false; }
  asio::awaitable<TransportResult<void>> put_resolved(std::uint32_t, storage::Address, storage::Fragment,
                                                      std::span<const std::uint8_t>, storage::Hash32) override {
    co_return std::unexpected(TransportError::make(error_set::NotSupported{"put"}));
  }
  asio::awaitable<TransportResult<void>> poll_put(PutRequest) override {
    co_return std::unexpected(TransportError::make(error_set::NotSupported{"put"}));
  }
  asio::awaitable<TransportResult<void>> poll_copy(CopyRequest) override {
    co_return std::unexpected(TransportError::make(error_set::NotSupported{"copy"}));
  }
  ConnectionStatus current_connection_status() const override { return ConnectionStatus::Connected; }
};

class SessionQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { remote->transport = std::shared_ptr<StorageTransport>(remote, remote.get()); }
  void TearDown() override { remote->transport.reset(); }
  // The holders of the transport besides the session's own handle and the
  // test's: a finished query keeps none.
  long extra_holders() const { return remote.use_count() - 2; }

  std::shared_ptr<RemoteStandIn> remote = std::make_shared<RemoteStandIn>();
};

TEST_F(SessionQueryTest, RemoteItemIsHeldNotHeldOrTheFailureIsReturned) {
  remote->answers[hash_of(1)] = 0;
  remote->answers[hash_of(2)] = 3;
  struct Case {
    const char* name;
    std::function<void(RemoteStandIn&)> setup;
    std::uint8_t tag;
    std::optional<bool> held;      // none: the question fails
    const char* failure = nullptr;  // part of the failure's text
  };
  const Case cases[] = {
      {"held", {}, 1, true},
      {"another byte", {}, 2, false},
      {"unknown to the remote", {}, 9, false},
      {"the query fails", [](RemoteStandIn& r) { r.query_failure = TransportError::make(error_set::Disconnected{}); },
       1, std::nullopt},
      {"the session cannot be resolved",
       [](RemoteStandIn& r) { r.resolve_failure = StorageError::make(error_set::Maintenance{}); }, 1, std::nullopt},
      {"an empty reply", [](RemoteStandIn& r) { r.fixed_reply = std::vector<std::uint8_t>{}; }, 1, std::nullopt,
       "wrong size, expected 1 got 0"},
      {"a reply for two", [](RemoteStandIn& r) { r.fixed_reply = std::vector<std::uint8_t>{0, 0}; }, 1, std::nullopt,
       "wrong size, expected 1 got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote->query_failure.reset();
    remote->resolve_failure.reset();
    remote->fixed_reply.reset();
    remote->asked.clear();
    if (c.setup) c.setup(*remote);
    auto answer = run_await(query_remote_item(*remote, hash_of(c.tag)));
    if (c.held) {
      ASSERT_TRUE(answer) << answer.error().display();
      EXPECT_EQ(*answer, *c.held);
    } else {
      ASSERT_FALSE(answer) << "a failed question is no answer";
      if (c.failure) EXPECT_NE(answer.error().display().find(c.failure), std::string::npos) << answer.error().display();
    }
    if (remote->resolve_failure) {
      EXPECT_TRUE(answer.error().is<error_set::Maintenance>()) << answer.error().display();
      EXPECT_TRUE(remote->asked.empty()) << "no query without a transport";
    } else {
      ASSERT_EQ(remote->asked.size(), 1u);
      EXPECT_EQ(remote->asked[0], (std::vector<storage::Address>{{hash_of(c.tag), {}}})) << "asked with a zero tail";
    }
    if (remote->query_failure) EXPECT_TRUE(answer.error().is<error_set::Disconnected>());
    EXPECT_EQ(extra_holders(), 0);
  }
}

TEST_F(SessionQueryTest, AddressesReachTheTransportAsGivenAndTheAnswerComesBackUnread) {
  remote->answers[hash_of(5)] = 0;
  remote->answers[hash_of(6)] = 0xEE;
  const std::vector<storage::Address> addresses{
      {hash_of(6), {}}, {hash_of(5), {}}, {hash_of(6), {}}, {hash_of(7), {}}};
  auto answer = run_await(session_query(*remote, addresses));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, (std::vector<std::uint8_t>{0xEE, 0, 0xEE, 1}));
  ASSERT_EQ(remote->asked.size(), 1u);
  EXPECT_EQ(remote->asked[0], addresses) << "order and repetitions kept";
  EXPECT_EQ(remote->asked_with[0], 41u) << "with the session's value on its transport";

  auto empty = run_await(session_query(*remote, {}));
  ASSERT_TRUE(empty) << "an empty list is the transport's to judge";
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(remote->asked.size(), 2u);
  EXPECT_EQ(extra_holders(), 0);
}

TEST(SessionQuery, ATransportThatCannotAskSaysSo) {
  class Plain final : public StorageTransport {
   public:
    asio::awaitable<TransportResult<RemoteFragment>> get(std::uint32_t, storage::Address) override {
      co_return std::unexpected(TransportError::make(error_set::NotSupported{"get"}));
    }
    asio::awaitable<TransportResult<bool>> verify(storage::Address, bool) override { co_return false; }
    asio::awaitable<TransportResult<void>> put_resolved(std::uint32_t, storage::Address, storage::Fragment,
                                                        std::span<const std::uint8_t>, storage::Hash32) override {
      co_return TransportResult<void>{};
    }
  } plain;
  auto answer = run_await(plain.query(0, {}));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is<error_set::NotSupported>());
}

}  // namespace
}  // namespace vossel::session
