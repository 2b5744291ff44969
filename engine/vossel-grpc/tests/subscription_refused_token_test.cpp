// A subscription whose request cannot carry a valid token (a token that is
// not a header value, or none left after a failed sign-in) fails before
// anything reaches the server: the stream is never opened without its token.

#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "storage_fixture.hpp"
#include "vossel/grpc/notification_client.hpp"

namespace vossel::grpc {
namespace subscription_refused_token_test {

using vossel::testing::run_await;

ObtainAuthorization gives_token(std::string token) {
  return [token]() -> asio::awaitable<TransportResult<Authorization>> { co_return Authorization{"m", token, {}}; };
}

ObtainAuthorization fails_sign_in() {
  return []() -> asio::awaitable<TransportResult<Authorization>> {
    co_return std::unexpected(TransportError::make(error_set::NotAuthenticated{}));
  };
}

struct TokenCase {
  const char* name;
  ObtainAuthorization obtain;
  int refused_with;
};

TEST(SubscriptionToken, WithoutAValidTokenNothingIsSent) {
  testing::HostFixture fixture;
  storage::Id16 repository{};
  repository[0] = 0x6d;
  const std::vector<TokenCase> cases{
      {"line_break", gives_token("bad\ntoken"), 9},  // FAILED_PRECONDITION "failed to parse metadata value"
      {"failed_sign_in", fails_sign_in(), 16},
  };
  auto client_of = [&](const std::string& service, ObtainAuthorization obtain) {
    auto client = run_await(connect_notification_client(
        ServiceClientOptions{fixture.host.grpcs_url(), repository, "server", service, true, std::move(obtain)}));
    EXPECT_TRUE(client) << client.error().display();
    return client ? *client : nullptr;
  };
  for (const auto& c : cases) {
    auto refused = client_of(std::string("notification-") + c.name, c.obtain);
    ASSERT_TRUE(refused) << c.name;
    auto stream = run_await(refused->subscribe(repository));
    ASSERT_FALSE(stream) << c.name;
    EXPECT_EQ(stream.error().code, c.refused_with) << c.name << ": " << stream.error().message;
  }
  // On the same connection, after the refused ones: the host sees this one only.
  auto good = client_of("notification", gives_token("good"));
  ASSERT_TRUE(good);
  auto stream = run_await(good->subscribe(repository));
  ASSERT_TRUE(stream) << stream.error().message;
  const auto calls = testing::calls_of(fixture.host, "Subscribe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("authorization"), "Bearer good");
}

}  // namespace subscription_refused_token_test
}  // namespace vossel::grpc
