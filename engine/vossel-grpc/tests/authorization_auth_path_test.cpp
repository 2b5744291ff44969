// The authorization a client's calls carry is shared by the clients of one
// server, service, repository and token store; two calls of one process whose
// execution contexts name different token stores carry their own tokens.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "host_fixture.hpp"
#include "storage_fixture.hpp"
#include "vossel/base/context_settings.hpp"
#include "vossel/grpc/lock_client.hpp"

namespace vossel::grpc {
namespace authorization_auth_path_test {

using vossel::testing::run_await;

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
// The auth path the current "execution context" names; none: it says nothing.
std::optional<std::string>& auth_path_override() {
  static std::optional<std::string> value;
  return value;
}

base::ContextSettingOverride context_override(std::string_view name) {
  std::lock_guard lock(override_mutex());
  if (name != base::kAuthPathSetting || !auth_path_override()) return std::nullopt;
  return base::ContextSettingOverride(std::optional<std::string>(*auth_path_override()));
}

struct AuthPathScope {
  explicit AuthPathScope(std::string path) {
    std::lock_guard lock(override_mutex());
    auth_path_override() = std::move(path);
  }
  ~AuthPathScope() {
    std::lock_guard lock(override_mutex());
    auth_path_override().reset();
  }
};

ObtainAuthorization token_of(std::string token) {
  return [token]() -> asio::awaitable<TransportResult<Authorization>> { co_return Authorization{"m", token, {}}; };
}

TEST(AuthorizationKey, ClientsUnderAnotherAuthPathCarryTheirOwnToken) {
  base::register_execution_context_accessor(&context_override);
  ASSERT_TRUE(base::execution_context_accessor_registered());
  testing::HostFixture fixture;
  storage::Id16 repository{};
  repository[0] = 0x3c;
  auto connect = [&](const std::string& token) {
    auto client = run_await(connect_lock_client(
        ServiceClientOptions{fixture.host.grpcs_url(), repository, "server", "lock", true, token_of(token)}));
    EXPECT_TRUE(client) << client.error().display();
    return client ? *client : nullptr;
  };
  std::shared_ptr<LockServiceClient> first, second, third;
  {
    AuthPathScope scope("/tmp/first-store");
    first = connect("token-first");
  }
  {
    AuthPathScope scope("/tmp/second-store");
    second = connect("token-second");
  }
  {
    AuthPathScope scope("/tmp/first-store");
    third = connect("token-third");  // the first one's key: its token is shared
  }
  ASSERT_TRUE(first && second && third);
  const std::vector<LockResource> none;
  for (auto* client : {&first, &second, &third}) ASSERT_TRUE(run_await((*client)->status(none)));
  const auto calls = testing::calls_of(fixture.host, "Status");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].at("authorization"), "Bearer token-first");
  EXPECT_EQ(calls[1].at("authorization"), "Bearer token-second");
  EXPECT_EQ(calls[2].at("authorization"), "Bearer token-first");
}

}  // namespace authorization_auth_path_test
}  // namespace vossel::grpc
