// The token the client's server calls carry, against the loopback host
// told to refuse calls without the signed-in user's token: a call acting as
// an identity without a stored token is refused; the signed-in identity's
// calls carry "Bearer <token>" and go through. The sign-in through the
// interface stores the token the host's login service issued, and the
// following calls carry it.

#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "host_fixture.hpp"
#include "vossel/auth/request_tokens.hpp"
#include "vossel/auth/sealing.hpp"
#include "vossel/auth/token_store.hpp"
#include "vossel/auth/user_token.hpp"
#include "vossel/client/auth.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/lock.hpp"
#include "vossel/client/notification.hpp"

namespace vossel::client::test {
namespace {

constexpr const char* kSignedIn = "host-user";
constexpr const char* kLoginToken = "login-token-of-host-user";

// A token store of the test's own, and a host.
struct TokenStoreHost : ClientFixture {
  grpc::testing::HostFixture host;
  fs::path a = dir / "a";

  TokenStoreHost() {
    env.set("VOSSEL_AUTH_PATH", (dir / "auth").string());
    env.set("VOSSEL_AUTH_STORE", std::nullopt);
    // No Secret Service: the sealing key goes to the fallback file.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vossel-test-bus");
    vossel::auth::forget_cached_sealing_keys();
    vossel::auth::clear_authorization_cache();
  }
  ~TokenStoreHost() override {
    vossel::auth::clear_authorization_cache();
    vossel::auth::forget_cached_sealing_keys();
  }

  VosselGlobals as(const std::string& identity) const { return globals_for(a.string(), identity); }

  Ran create_as(const std::string& identity) {
    fs::remove_all(a);
    fs::create_directories(a);
    repository::VosselRepositoryCreateArgs args;
    args.repository_url = host.host.grpcs_url() + "/project";
    return run([&](VosselEventCallback cb) { return repository::create(as(identity), args, cb); });
  }

  Ran push_as(const std::string& identity) {
    return run([&](VosselEventCallback cb) { return branch::push(as(identity), branch::VosselBranchPushArgs{}, cb); });
  }

  std::vector<std::string> pushes_authorization() {
    std::vector<std::string> out;
    for (const auto& call : grpc::testing::calls_of(host.host, "BranchPush")) out.push_back(call.value("authorization", ""));
    return out;
  }
};

struct RequestToken : TokenStoreHost {
  std::string auth_url;

  void SetUp() override {
    auth_url = "https://127.0.0.1:" + std::to_string(host.host.grpcs_port());
    host.host.grpc_environment({{"auth_url", auth_url}});
    // What a sign-in at the host leaves in the token store.
    auto record = vossel::auth::build_identity_record({}, auth_url, kSignedIn, kLoginToken);
    ASSERT_TRUE(record) << record.error().display();
    auto stored = vossel::auth::refresh_and_store_user_token(*record, auth_url, kSignedIn, true);
    ASSERT_TRUE(stored) << stored.error().display();
    host.host.grpc_require_token(kLoginToken);
  }
};

TEST_F(RequestToken, OnlyCallsCarryingTheSignedInUsersTokenAreServed) {
  const Ran refused_create = create_as("nobody");
  EXPECT_EQ(refused_create.status, 16) << refused_create.message();
  const Ran created = create_as(kSignedIn);
  ASSERT_EQ(created.status, 0) << created.message();

  vossel::testing::write_file(a / "a.txt", "alpha");
  commit_everything(a, "first");
  const Ran refused = push_as("nobody");
  EXPECT_EQ(refused.status, 16) << refused.message();
  const Ran pushed = push_as(kSignedIn);
  ASSERT_EQ(pushed.status, 0) << pushed.message();
  // The push carries the repository's token, which the host's login service
  // gave in exchange for the signed-in user's login token.
  const std::string sent = pushes_authorization().back();
  EXPECT_TRUE(sent.starts_with("Bearer ey")) << sent;
  std::vector<std::string> exchanged_with;
  for (const auto& call : grpc::testing::calls_of(host.host, "ExchangeUserTokenForMultiresourceToken"))
    exchanged_with.push_back(grpc::testing::metadata_of(call, "authorization"));
  EXPECT_EQ(exchanged_with, std::vector<std::string>{std::string("Bearer ") + kLoginToken})
      << "one exchange; the later calls find its token in the cache";


  // The notification stream is a server call like the others.
  const Ran refused_stream = run([&](VosselEventCallback cb) {
    return notification::subscribe(as("nobody"), {}, cb);
  });
  EXPECT_EQ(refused_stream.status, 16) << refused_stream.message();
  // The loop's first event may follow the call's completion: not run().
  EventLog loop;
  VosselCall subscribed = notification::subscribe(as(kSignedIn), {}, loop.callback());
  ASSERT_TRUE(subscribed.wait_for(std::chrono::minutes(2)));
  ASSERT_EQ(subscribed.wait(), 0);
  const Ran stopped = run([&](VosselEventCallback cb) { return notification::unsubscribe(as(kSignedIn), {}, cb); });
  EXPECT_EQ(stopped.status, 0) << stopped.message();
}

TEST_F(RequestToken, CredentialsTheCallerSuppliesGoBeforeTheTokenStore) {
  // "guest" has nothing stored; what its caller supplies is what is sent: for
  // a call without a repository its identity token (an access token stands
  // only for a repository's token).
  VosselGlobals supplied = as("guest");
  supplied.supplied_credential_1 = kLoginToken;
  fs::remove_all(a);
  fs::create_directories(a);
  repository::VosselRepositoryCreateArgs args;
  args.repository_url = host.host.grpcs_url() + "/project";
  const Ran created = run([&](VosselEventCallback cb) { return repository::create(supplied, args, cb); });
  ASSERT_EQ(created.status, 0) << created.message();
  vossel::testing::write_file(a / "a.txt", "alpha");
  commit_everything(a, "first");

  struct Case {
    std::string identity_token, access_token;
    std::int32_t status;
  };
  const Case cases[] = {
      {"", kLoginToken, 0},                // the access token alone
      {kLoginToken, "", 0},                // an identity token, sent when no exchange answers
      {"", "not-the-token", 16},           // supplied and refused: the store is not asked
      {"", "", 16},                        // nothing supplied, nothing stored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity_token + "|" + c.access_token);
    VosselGlobals globals = as("guest");
    globals.supplied_credential_1 = c.identity_token;
    globals.supplied_credential_2 = c.access_token;
    const Ran pushed = run([&](VosselEventCallback cb) { return branch::push(globals, branch::VosselBranchPushArgs{}, cb); });
    EXPECT_EQ(pushed.status, c.status) << pushed.message();
    if (c.status == 0) {
      EXPECT_EQ(pushes_authorization().back(), std::string("Bearer ") + kLoginToken);
    }
  }
}

TEST_F(RequestToken, ARepositoryTokenTheRevisionServiceRefusesIsForgottenAndExchangedAnew) {
  ASSERT_EQ(create_as(kSignedIn).status, 0);
  vossel::testing::write_file(a / "a.txt", "alpha");
  commit_everything(a, "first");
  ASSERT_EQ(push_as(kSignedIn).status, 0) << "the repository's token is exchanged and kept";
  auto exchanges = [&] { return grpc::testing::calls_of(host.host, "ExchangeUserTokenForMultiresourceToken").size(); };
  struct Case {
    int code;  // the server's refusal of the push
    std::int32_t status;
    std::string text;
  };
  const Case cases[] = {
      {16, 16, "Not authenticated"},
      {7, -1, "Not authorized to access repository"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    vossel::testing::write_file(a / "a.txt", "round " + std::to_string(++round));
    commit_everything(a, "round " + std::to_string(round));
    const std::size_t exchanged = exchanges();
    const std::string sent = pushes_authorization().back();

    host.host.grpc_fault({{"method", "BranchPush"}, {"code", c.code}, {"message", "token revoked"}});
    const Ran refused = push_as(kSignedIn);
    EXPECT_NE(refused.status, 0);
    if (c.status >= 0) {
      EXPECT_EQ(refused.status, c.status);
    }
    EXPECT_NE(refused.message().find(c.text), std::string::npos) << refused.message();
    const std::string refused_token = pushes_authorization().back();
    ASSERT_TRUE(refused_token.starts_with("Bearer ey")) << refused_token;
    EXPECT_EQ(refused_token, sent) << "the token kept from the push before";
    for (const auto& stored : vossel::auth::open_token_store(true))
      EXPECT_NE("Bearer " + stored.plain_token, refused_token) << "the refused token left the store (" << stored.server
                                                               << ")";

    const Ran pushed = push_as(kSignedIn);
    ASSERT_EQ(pushed.status, 0) << pushed.message();
    EXPECT_NE(pushes_authorization().back(), refused_token) << "the push after the refusal carries another token";
    EXPECT_TRUE(pushes_authorization().back().starts_with("Bearer ey"));
    EXPECT_EQ(exchanges(), exchanged + 1) << "one fresh exchange, kept for the later calls";
  }
}

// A call naming no identity acts as the one picked from the store; a token
// the server refuses is forgotten for that identity as well.
TEST_F(RequestToken, ARefusedTokenOfAPickedIdentityIsForgotten) {
  ASSERT_EQ(create_as("").status, 0);
  vossel::testing::write_file(a / "a.txt", "alpha");
  commit_everything(a, "first");
  ASSERT_EQ(push_as("").status, 0);
  vossel::testing::write_file(a / "a.txt", "beta");
  commit_everything(a, "second");
  const std::string sent = pushes_authorization().back();
  host.host.grpc_fault({{"method", "BranchPush"}, {"code", 16}, {"message", "token revoked"}});
  const Ran refused = push_as("");
  EXPECT_EQ(refused.status, 16) << refused.message();
  ASSERT_EQ(pushes_authorization().back(), sent);
  for (const auto& stored : vossel::auth::open_token_store(true))
    EXPECT_NE("Bearer " + stored.plain_token, sent) << "the refused token left the store (" << stored.server << ")";
  const Ran pushed = push_as("");
  ASSERT_EQ(pushed.status, 0) << pushed.message();
  EXPECT_NE(pushes_authorization().back(), sent) << "the push after the refusal carries another token";
}

// The same for the storage (a stream), lock and notification services: the
// refused call fails, the token leaves the cache and the store, and the next
// call of that service carries a newly exchanged one.
TEST_F(RequestToken, ARepositoryTokenAnyServiceRefusesIsForgottenAndExchangedAnew) {
  ASSERT_EQ(create_as(kSignedIn).status, 0);
  vossel::testing::write_file(a / "a.txt", "alpha");
  commit_everything(a, "first");
  ASSERT_EQ(push_as(kSignedIn).status, 0);
  auto exchanges = [&] { return grpc::testing::calls_of(host.host, "ExchangeUserTokenForMultiresourceToken").size(); };
  auto last_token_of = [&](const std::string& method) {
    const auto calls = grpc::testing::calls_of(host.host, method);
    return calls.empty() ? std::string() : calls.back().value("authorization", "");
  };
  int round = 0;
  const std::function<Ran()> commit_and_push = [&] {
    vossel::testing::write_file(a / "a.txt", "round " + std::to_string(++round));
    commit_everything(a, "round " + std::to_string(round));
    return push_as(kSignedIn);
  };
  const std::function<Ran()> take_lock = [&] {
    const Ran locked = run([&](VosselEventCallback cb) {
      return lock::lock(as(kSignedIn), lock::VosselLockArgs{{"a.txt"}}, cb);
    });
    if (locked.status == 0) {
      EXPECT_EQ(run([&](VosselEventCallback cb) {
                  return lock::unlock(as(kSignedIn), lock::VosselUnlockArgs{{"a.txt"}}, cb);
                }).status,
                0);
    }
    return locked;
  };
  const std::function<Ran()> subscribe = [&] {
    EventLog loop;
    VosselCall subscribed = notification::subscribe(as(kSignedIn), {}, loop.callback());
    EXPECT_TRUE(subscribed.wait_for(std::chrono::minutes(2)));
    Ran out{subscribed.wait(), loop.take()};
    if (out.status == 0) {
      EXPECT_EQ(run([&](VosselEventCallback cb) { return notification::unsubscribe(as(kSignedIn), {}, cb); }).status, 0);
    }
    return out;
  };
  struct Case {
    std::string method;  // the call the host refuses once
    const std::function<Ran()>* action;
  };
  const Case cases[] = {
      {"Put", &commit_and_push},
      {"Lock", &take_lock},
      {"Subscribe", &subscribe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_EQ((*c.action)().status, 0) << "the service's token is exchanged and kept";
    const std::size_t exchanged = exchanges();
    const std::string sent = last_token_of(c.method);
    ASSERT_TRUE(sent.starts_with("Bearer ey")) << sent;

    const std::size_t calls_before = grpc::testing::calls_of(host.host, c.method).size();
    host.host.grpc_fault({{"method", c.method}, {"code", 16}, {"message", "token revoked"}});
    const Ran refused = (*c.action)();
    EXPECT_NE(refused.status, 0);
    // The refused call is the first one after the fault; the failing action
    // may open another stream with a fresh token before it ends.
    const auto calls = grpc::testing::calls_of(host.host, c.method);
    ASSERT_GT(calls.size(), calls_before);
    EXPECT_EQ(calls[calls_before].value("authorization", ""), sent) << "the refused call carried the kept token";
    for (const auto& stored : vossel::auth::open_token_store(true))
      EXPECT_NE("Bearer " + stored.plain_token, sent) << "the refused token left the store (" << stored.server << ")";

    const Ran again = (*c.action)();
    ASSERT_EQ(again.status, 0) << again.message();
    EXPECT_NE(last_token_of(c.method), sent) << "the call after the refusal carries another token";
    EXPECT_TRUE(last_token_of(c.method).starts_with("Bearer ey"));
    EXPECT_EQ(exchanges(), exchanged + 1) << "one fresh exchange";
  }
}

TEST_F(TokenStoreHost, ASignInThroughTheInterfaceStoresTheTokenTheCallsThenCarry) {
  ASSERT_EQ(create_as(kSignedIn).status, 0) << "the host requires no token yet";
  vossel::testing::write_file(a / "a.txt", "alpha");
  commit_everything(a, "first");
  host.host.grpc_require_issued_token();
  const Ran before = push_as(kSignedIn);
  EXPECT_EQ(before.status, 16) << "nothing is stored yet: " << before.message();

  const Ran signed_in = run([&](VosselEventCallback cb) {
    return auth::sign_in_to_remote(globals_for(""), host.host.grpcs_url(), cb);
  });
  ASSERT_EQ(signed_in.status, 0) << signed_in.message();
  std::string address, identity;
  for (const auto& e : signed_in.events) {
    if (auto shown = e.payload_as<auth::VosselSignInAddressEvent>()) address = shown->address;
    if (auto established = e.payload_as<auth::VosselSignInIdentityEvent>()) identity = established->identity;
  }
  EXPECT_FALSE(address.empty()) << "event 7 names the address to open";
  EXPECT_EQ(identity, kSignedIn);
  EXPECT_EQ(auth::current_identity_for_remote(globals_for(""), "https://127.0.0.1", 0), std::optional<std::string>(kSignedIn));

  // The clients the refused push left behind are not reused with their
  // empty token: the push right after the sign-in carries it.
  EXPECT_EQ(push_as("nobody").status, 16);
  const Ran pushed = push_as(kSignedIn);
  ASSERT_EQ(pushed.status, 0) << pushed.message();
  const std::string sent = pushes_authorization().back();
  EXPECT_TRUE(sent.starts_with("Bearer ey")) << "the issued JWT";
  for (const auto& e : signed_in.events)
    if (auto shown = e.payload_as<auth::VosselSignInAddressEvent>()) {
      EXPECT_EQ(shown->address.find(sent.substr(7)), std::string::npos) << "no event carries the token";
    }
}

TEST_F(TokenStoreHost, ASignInToAServerWithoutAuthenticationIsRefused) {
  // Neither an authentication service nor an identity provider.
  host.host.grpc_environment({{"auth_url", ""}, {"issuer", ""}});
  const Ran refused = run([&](VosselEventCallback cb) {
    return auth::sign_in_to_remote(globals_for(""), host.host.grpcs_url(), cb);
  });
  EXPECT_EQ(refused.status, -1);
  EXPECT_EQ(refused.message(), "selecting the authentication path: No authentication configured on server");
  const auto& trace = refused.completion().trace;
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back().message, "selecting the authentication path");
}

}  // namespace
}  // namespace vossel::client::test
