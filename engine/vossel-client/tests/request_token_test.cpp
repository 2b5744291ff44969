// The token the client's server calls carry, against the loopback host
// told to refuse calls without the signed-in user's token: a call acting as
// an identity without a stored token is refused; the signed-in identity's
// calls carry "Bearer <token>" and go through.

#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "host_fixture.hpp"
#include "vossel/auth/request_tokens.hpp"
#include "vossel/auth/sealing.hpp"
#include "vossel/auth/user_token.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/notification.hpp"

namespace vossel::client::test {
namespace {

constexpr const char* kSignedIn = "host-user";
constexpr const char* kLoginToken = "login-token-of-host-user";

struct RequestToken : ClientFixture {
  grpc::testing::HostFixture host;
  fs::path a = dir / "a";
  std::string auth_url;

  void SetUp() override {
    env.set("VOSSEL_AUTH_PATH", (dir / "auth").string());
    env.set("VOSSEL_AUTH_STORE", std::nullopt);
    // No Secret Service: the sealing key goes to the fallback file.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vossel-test-bus");
    vossel::auth::forget_cached_sealing_keys();
    vossel::auth::clear_authorization_cache();
    auth_url = "https://127.0.0.1:" + std::to_string(host.host.grpcs_port());
    host.host.grpc_environment({{"auth_url", auth_url}});
    // What a sign-in at the host leaves in the token store.
    auto record = vossel::auth::build_identity_record({}, auth_url, kSignedIn, kLoginToken);
    ASSERT_TRUE(record) << record.error().display();
    auto stored = vossel::auth::refresh_and_store_user_token(*record, auth_url, kSignedIn, true);
    ASSERT_TRUE(stored) << stored.error().display();
    host.host.grpc_require_token(kLoginToken);
  }
  void TearDown() override {
    vossel::auth::clear_authorization_cache();
    vossel::auth::forget_cached_sealing_keys();
  }

  VosselGlobals as(const std::string& identity) const { return globals_for(a.string(), identity); }

  Ran push_as(const std::string& identity) {
    return run([&](VosselEventCallback cb) { return branch::push(as(identity), branch::VosselBranchPushArgs{}, cb); });
  }

  std::vector<std::string> pushes_authorization() {
    std::vector<std::string> out;
    for (const auto& call : grpc::testing::calls_of(host.host, "BranchPush")) out.push_back(call.value("authorization", ""));
    return out;
  }
};

TEST_F(RequestToken, OnlyCallsCarryingTheSignedInUsersTokenAreServed) {
  fs::create_directories(a);
  repository::VosselRepositoryCreateArgs args;
  args.repository_url = host.host.grpcs_url() + "/project";
  const Ran refused_create = run([&](VosselEventCallback cb) { return repository::create(as("nobody"), args, cb); });
  EXPECT_EQ(refused_create.status, 16) << refused_create.message();
  fs::remove_all(a);
  fs::create_directories(a);
  const Ran created = run([&](VosselEventCallback cb) { return repository::create(as(kSignedIn), args, cb); });
  ASSERT_EQ(created.status, 0) << created.message();

  vossel::testing::write_file(a / "a.txt", "alpha");
  commit_everything(a, "first");
  const Ran refused = push_as("nobody");
  EXPECT_EQ(refused.status, 16) << refused.message();
  const Ran pushed = push_as(kSignedIn);
  ASSERT_EQ(pushed.status, 0) << pushed.message();
  EXPECT_EQ(pushes_authorization().back(), std::string("Bearer ") + kLoginToken);


  // The notification stream is a server call like the others.
  const Ran refused_stream = run([&](VosselEventCallback cb) {
    return notification::subscribe(as("nobody"), {}, cb);
  });
  EXPECT_EQ(refused_stream.status, 16) << refused_stream.message();
  const Ran subscribed = run([&](VosselEventCallback cb) { return notification::subscribe(as(kSignedIn), {}, cb); });
  ASSERT_EQ(subscribed.status, 0) << subscribed.message();
  const Ran stopped = run([&](VosselEventCallback cb) { return notification::unsubscribe(as(kSignedIn), {}, cb); });
  EXPECT_EQ(stopped.status, 0) << stopped.message();
}

}  // namespace
}  // namespace vossel::client::test
