/*
 * Checks how a connection hands out one revision client per repository. `connect_revision_service`
 * needs an established transport and returns the cached client or builds one through the supplied
 * callbacks. `Transport` supplies those callbacks with fakes, counts the calls and can make either
 * step fail.
 */
#include "vossel/history/revision_connection.hpp"

#include <gtest/gtest.h>

#include "vossel/service_client/testing/fake_revision_service.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::history {
namespace {

using service_client::testing::FakeRevisionService;

constexpr RepositoryId kFirst{1};
constexpr RepositoryId kSecond{2};

template <class T>
T run(asio::awaitable<T> aw) {
  return vossel::testing::run_await(std::move(aw));
}

// A transport whose factory hands out a new fake per build and counts them.
struct Transport {
  // Counts attempts, failed ones included, whereas `built_for` lists only the builds that
  // succeeded.
  int builds = 0;
  int unregisters = 0;
  std::optional<TransportError> establish_failure;
  std::optional<TransportError> build_failure;
  std::vector<RepositoryId> built_for;
  std::string seen_address;

  // The callbacks keep `this`, so the `Transport` has to outlive the connection; the tests declare
  // it first. They read the failure fields when called, which lets a test clear a failure after
  // the connection exists.
  std::shared_ptr<RevisionServiceConnection> connection() {
    RevisionConnectionParts parts;
    parts.endpoint.address = "revisions.example:443";
    parts.established = [this]() -> asio::awaitable<TransportResult<void>> {
      if (establish_failure) co_return std::unexpected(*establish_failure);
      co_return TransportResult<void>{};
    };
    parts.make_client = [this](const RepositoryId& repository, const RevisionEndpoint& endpoint)
        -> asio::awaitable<TransportResult<std::shared_ptr<RevisionServiceClient>>> {
      ++builds;
      seen_address = endpoint.address;
      if (build_failure) co_return std::unexpected(*build_failure);
      built_for.push_back(repository);
      co_return std::static_pointer_cast<RevisionServiceClient>(std::make_shared<FakeRevisionService>());
    };
    parts.unregister = [this] { ++unregisters; };
    return std::make_shared<RevisionServiceConnection>(std::move(parts));
  }
};

// Three calls for two repositories make two builds: the repeated one gets the same client pointer
// back.
TEST(RevisionConnection, OneClientAndOneBuildPerRepository) {
  Transport transport;
  auto connection = transport.connection();
  auto first = run(connection->connect_revision_service(kFirst));
  auto again = run(connection->connect_revision_service(kFirst));
  auto second = run(connection->connect_revision_service(kSecond));
  ASSERT_TRUE(first.has_value() && again.has_value() && second.has_value());
  EXPECT_EQ(first->get(), again->get());
  EXPECT_NE(first->get(), second->get());
  EXPECT_EQ(transport.built_for, (std::vector<RepositoryId>{kFirst, kSecond}));
  EXPECT_EQ(transport.seen_address, "revisions.example:443");
}

// Both calls report the failure, yet unregistering happens once for the two of them, and no client
// is built on a transport that never came up.
TEST(RevisionConnection, FailedEstablishmentUnregistersOnceAndBuildsNothing) {
  Transport transport;
  transport.establish_failure = TransportError::make(error_set::Disconnected{});
  auto connection = transport.connection();
  for (int i = 0; i < 2; ++i) {
    auto client = run(connection->connect_revision_service(kFirst));
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(client.error().is<error_set::Disconnected>());
  }
  EXPECT_EQ(transport.unregisters, 1);
  EXPECT_EQ(transport.builds, 0);
}

// A failed build leaves no entry behind, so the next call builds again, giving two builds. It does
// not cost the connection its registration either.
TEST(RevisionConnection, FailedBuildIsReturnedAndNotCached) {
  Transport transport;
  transport.build_failure = TransportError::make(error_set::NotAuthenticated{});
  auto connection = transport.connection();
  auto failed = run(connection->connect_revision_service(kFirst));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<error_set::NotAuthenticated>());
  transport.build_failure.reset();
  auto built = run(connection->connect_revision_service(kFirst));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(transport.builds, 2);
  EXPECT_EQ(transport.unregisters, 0);
}

// Inserting returns the client it displaced, or null for a repository without one. The later
// connect gets `b` with no build, so inserted clients are served just like built ones.
TEST(RevisionConnection, CacheInsertReturnsTheReplacedClient) {
  Transport transport;
  auto connection = transport.connection();
  auto a = std::make_shared<FakeRevisionService>();
  auto b = std::make_shared<FakeRevisionService>();
  EXPECT_EQ(connection->client_cache_insert(kFirst, a), nullptr);
  EXPECT_EQ(connection->client_cache_insert(kFirst, b).get(), a.get());
  auto cached = run(connection->connect_revision_service(kFirst));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->get(), b.get());
  EXPECT_EQ(transport.builds, 0);
}

}  // namespace
}  // namespace vossel::history
