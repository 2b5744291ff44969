// Which way a sign-in through the interface goes at a loopback host that
// offers both its own login service and an identity provider: the call's
// auth mode, and in mode Auto the server's preference; the device flow at
// the identity provider with its events; and a login service that cannot be
// reached.

#include <gtest/gtest.h>

#include <future>

#include "client_fixture.hpp"
#include "host_fixture.hpp"
#include "vossel/auth/base64.hpp"
#include "vossel/auth/discovery.hpp"
#include "vossel/auth/request_tokens.hpp"
#include "vossel/auth/sealing.hpp"
#include "vossel/client/auth.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::client::test {
namespace {

struct SignInPathHost : ClientFixture {
  grpc::testing::HostFixture host;

  SignInPathHost() {
    env.set("VOSSEL_AUTH_PATH", (dir / "auth").string());
    env.set("VOSSEL_AUTH_STORE", std::nullopt);
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vossel-test-bus");
    // The identity provider's answers come over HTTPS signed by the host's CA.
    env.set("VOSSEL_TLS_CA_FILE", host.host.ca_file());
    vossel::auth::forget_cached_sealing_keys();
    vossel::auth::clear_authorization_cache();
    vossel::auth::clear_discovery_cache();
  }
  ~SignInPathHost() override {
    vossel::auth::clear_authorization_cache();
    vossel::auth::forget_cached_sealing_keys();
  }

  Ran sign_in(VosselAuthMode mode) {
    VosselGlobals globals = globals_for("");
    globals.auth_mode = mode;
    return run([&](VosselEventCallback cb) { return auth::sign_in_to_remote(globals, host.host.grpcs_url(), cb); });
  }

  std::size_t provider_token_polls() {
    std::size_t polls = 0;
    for (const auto& r : host.host.record()) polls += r.value("path", std::string()) == "/token";
    return polls;
  }
};

struct SignInSeen {
  std::string address, user_code, identity, display;
  std::size_t pending = 0;
};

SignInSeen sign_in_paths_seen(const Ran& ran) {
  SignInSeen seen;
  for (const auto& e : ran.events) {
    if (auto shown = e.payload_as<auth::VosselSignInAddressEvent>()) {
      seen.address = shown->address;
      seen.user_code = shown->user_code;
    }
    if (auto who = e.payload_as<auth::VosselSignInIdentityEvent>()) {
      seen.identity = who->identity;
      seen.display = who->display;
    }
    seen.pending += e.kind == auth::kSignInPendingEventKind;
  }
  return seen;
}

TEST_F(SignInPathHost, TheModeAndTheServersPreferenceChooseTheLoginServiceOrTheIdentityProvider) {
  struct Case {
    VosselAuthMode mode;
    bool preferred;
    bool at_identity_provider;
  };
  const Case cases[] = {
      {VosselAuthMode::Auto, false, false},
      {VosselAuthMode::Auto, true, true},
      {VosselAuthMode::Oidc, false, true},
      {VosselAuthMode::Grpc, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(static_cast<int>(c.mode)) + (c.preferred ? ", preferred" : ""));
    host.host.grpc_environment({{"oidc_preferred", c.preferred}});
    host.host.identity_reset();
    host.host.identity_device({{"pending", 1}, {"then", "token"}, {"user", "alice"}});
    host.host.clear_record();
    const Ran signed_in = sign_in(c.mode);
    ASSERT_EQ(signed_in.status, 0) << signed_in.message();
    const SignInSeen seen = sign_in_paths_seen(signed_in);
    if (c.at_identity_provider) {
      EXPECT_TRUE(seen.address.starts_with(host.host.issuer() + "/activate")) << seen.address;
      EXPECT_EQ(seen.user_code, "WDJB-MJHT");
      EXPECT_EQ(seen.identity, "alice");
      EXPECT_EQ(seen.display, "User alice");
      EXPECT_EQ(seen.pending, 1u) << "one pending answer before the token";
      EXPECT_EQ(provider_token_polls(), 2u);
    } else {
      EXPECT_NE(seen.address.find("/login/session-"), std::string::npos) << "the login service's page: " << seen.address;
      EXPECT_EQ(seen.identity, "host-user");
      EXPECT_EQ(seen.display, "Host User");
      EXPECT_EQ(provider_token_polls(), 0u);
    }
  }
}

// A host just started, as a person starts it to try the program, has had no
// device plan set: its identity provider still answers the device sign-in.
TEST_F(SignInPathHost, AFreshHostsIdentityProviderSignsInWithoutADevicePlan) {
  const Ran signed_in = sign_in(VosselAuthMode::Oidc);
  ASSERT_EQ(signed_in.status, 0) << signed_in.message();
  const SignInSeen seen = sign_in_paths_seen(signed_in);
  EXPECT_TRUE(seen.address.starts_with(host.host.issuer() + "/activate")) << seen.address;
  EXPECT_EQ(seen.identity, "alice");
  EXPECT_EQ(provider_token_polls(), 1u);
}

// The claims of a bearer value's token; an empty object when it holds none.
nlohmann::json bearer_claims(std::string_view value) {
  if (!value.starts_with("Bearer ")) return nlohmann::json::object();
  value.remove_prefix(7);
  const auto first = value.find('.');
  const auto second = first == std::string_view::npos ? first : value.find('.', first + 1);
  if (second == std::string_view::npos) return nlohmann::json::object();
  const auto payload = vossel::auth::base64url_decode(value.substr(first + 1, second - first - 1));
  if (!payload) return nlohmann::json::object();
  auto claims = nlohmann::json::parse(std::string(payload->begin(), payload->end()), nullptr, false);
  return claims.is_object() ? claims : nlohmann::json::object();
}

// A server that names only its identity provider (no login service of its
// own), with a project on it.
struct ProviderOnlyHost : SignInPathHost {
  fs::path a = dir / "a";

  void SetUp() override { host.host.grpc_environment({{"auth_url", ""}}); }

  void create_project() {
    fs::create_directories(a);
    repository::VosselRepositoryCreateArgs args;
    args.repository_url = host.host.grpcs_url() + "/project";
    const Ran created =
        run([&](VosselEventCallback cb) { return repository::create(globals_for(a.string()), args, cb); });
    ASSERT_EQ(created.status, 0) << created.message();
  }

  // Commits a change and pushes it as `identity`: the claims of the token
  // each of the push's calls carried.
  std::vector<nlohmann::json> push_claims(const std::string& identity) {
    vossel::testing::write_file(a / "a.txt", "alpha " + identity);
    commit_everything(a, "change " + identity);
    const std::size_t before = grpc::testing::calls_of(host.host, "BranchPush").size();
    const Ran pushed = run([&](VosselEventCallback cb) {
      return branch::push(globals_for(a.string(), identity), branch::VosselBranchPushArgs{}, cb);
    });
    EXPECT_EQ(pushed.status, 0) << pushed.message();
    std::vector<nlohmann::json> out;
    const auto pushes = grpc::testing::calls_of(host.host, "BranchPush");
    for (std::size_t at = before; at < pushes.size(); ++at)
      out.push_back(bearer_claims(pushes[at].value("authorization", "")));
    return out;
  }

  std::size_t refresh_grants() {
    std::size_t grants = 0;
    for (const auto& r : host.host.record()) {
      if (r.value("path", std::string()) != "/token") continue;
      for (const auto& pair : r["form"]) grants += pair[0] == "grant_type" && pair[1] == "refresh_token";
    }
    return grants;
  }
};

// After the device sign-in at the provider, the calls carry the tokens of
// that provider for the person signed in, whether the call names them or not.
TEST_F(ProviderOnlyHost, CallsAfterASignInAtTheIdentityProviderCarryItsTokens) {
  host.host.identity_device({{"then", "token"}, {"user", "alice"}});
  const Ran signed_in = sign_in(VosselAuthMode::Auto);
  ASSERT_EQ(signed_in.status, 0) << signed_in.message();
  create_project();
  for (const std::string identity : {"", "alice"}) {
    SCOPED_TRACE("identity '" + identity + "'");
    const auto pushes = push_claims(identity);
    ASSERT_FALSE(pushes.empty());
    for (const auto& claims : pushes) {
      EXPECT_EQ(claims.value("iss", ""), host.host.issuer()) << claims.dump();
      EXPECT_EQ(claims.value("identity", ""), "alice") << claims.dump();
    }
  }
}

// A sign-in whose token has run out is renewed with its refresh token
// before the calls carry the provider's tokens.
TEST_F(ProviderOnlyHost, AnExpiredSignInAtTheIdentityProviderIsRefreshedForTheCalls) {
  host.host.identity_config({{"token_lifetime", -100}});
  host.host.identity_device({{"then", "token"}, {"user", "alice"}});
  const Ran signed_in = sign_in(VosselAuthMode::Auto);
  ASSERT_EQ(signed_in.status, 0) << signed_in.message();
  host.host.identity_config({{"token_lifetime", 3600}});
  host.host.clear_record();
  create_project();
  const auto pushes = push_claims("alice");
  EXPECT_GE(refresh_grants(), 1u);
  ASSERT_FALSE(pushes.empty());
  for (const auto& claims : pushes) EXPECT_EQ(claims.value("iss", ""), host.host.issuer()) << claims.dump();
}

// Whether a server offers a sign-in, and a failure to ask that names its step.
TEST_F(SignInPathHost, AskingWhetherTheServerOffersASignInNamesTheStepThatFailed) {
  EXPECT_EQ(auth::remote_offers_sign_in(host.host.grpcs_url()), true);
  host.host.grpc_environment({{"auth_url", ""}, {"issuer", ""}});
  EXPECT_EQ(auth::remote_offers_sign_in(host.host.grpcs_url()), false);
  host.host.grpc_fault({{"method", "EnvironmentGet"}, {"code", 5}, {"message", "no such environment"}, {"count", -1}});
  struct Case {
    std::string remote, leads_with;
  };
  const Case cases[] = {
      {"vossels://", "parsing remote url: remote vossels:// is invalid"},
      // Nothing listens on port 1 of this machine.
      {"vossels://127.0.0.1:1/r", "fetching environment: "},
      {host.host.grpcs_url(), "getting environment config: "},
  };
  for (const auto& c : cases) {
    const auto asked = auth::remote_offers_sign_in(c.remote);
    ASSERT_FALSE(asked.has_value()) << c.remote;
    EXPECT_TRUE(asked.error().starts_with(c.leads_with)) << c.remote << ": " << asked.error();
  }
}

TEST_F(SignInPathHost, ALoginServiceThatCannotBeReachedFailsTheConnect) {
  // Nothing listens on port 1 of this machine.
  host.host.grpc_environment({{"auth_url", "https://127.0.0.1:1"}});
  const Ran refused = sign_in(VosselAuthMode::Grpc);
  EXPECT_EQ(refused.status, -1);
  EXPECT_EQ(refused.message(), "starting auth session: failed to connect to auth endpoint: the connection failed");
  EXPECT_EQ(sign_in_paths_seen(refused).address, "");
}

TEST_F(SignInPathHost, AnAuthenticationURLThatNamesNoRegisteredSchemeFailsWithTheReason) {
  const std::string available = " (available: [\"zez-auth\", \"https\", \"http\"])";
  const struct {
    std::string auth_url, message;
  } cases[] = {
      {"HTTPS://h/x", "no authentication implementation registered for scheme 'HTTPS'" + available},
      {"ftp://h", "no authentication implementation registered for scheme 'ftp'" + available},
      // The services' own scheme is no sign-in scheme, even at a host that
      // serves its login service there.
      {"grpcs://127.0.0.1:" + std::to_string(host.host.grpcs_port()),
       "no authentication implementation registered for scheme 'grpcs'" + available},
      {"h/x", "invalid auth URL (missing scheme): 'h/x'"},
  };
  for (const auto& c : cases) {
    host.host.grpc_environment({{"auth_url", c.auth_url}});
    const Ran refused = sign_in(VosselAuthMode::Grpc);
    EXPECT_EQ(refused.status, -1) << c.auth_url;
    EXPECT_EQ(refused.message(), "starting auth session: " + c.message);
    EXPECT_EQ(sign_in_paths_seen(refused).address, "") << c.auth_url;
  }
}

TEST_F(SignInPathHost, TheSignInLogsEachStepInOrderAtDebugLevel) {
  host.host.identity_device({{"then", "token"}, {"user", "alice"}});
  vossel::testing::LogCapture log(base::kLogTrace, "vossel_revision::auth::login");
  const Ran signed_in = sign_in(VosselAuthMode::Oidc);
  ASSERT_EQ(signed_in.status, 0) << signed_in.message();
  const std::string issuer = host.host.issuer();
  const std::vector<std::string> expected = {
      "Interactive login with remote " + host.host.grpcs_url(),
      "Server environment config: EnvironmentConfig",
      "Login over the Oidc path",
      "Login on web with auth " + issuer + " no_browser true",
      "ClientState ",
      "Authenticating using " + issuer,
      "Login session opened, valid for ",
      "Auth successful",
  };
  std::size_t next = 0;
  for (const auto& line : log.lines()) {
    if (next < expected.size() && line.message.starts_with(expected[next])) {
      EXPECT_EQ(line.level, base::kLogDebug) << line.message;
      ++next;
    }
  }
  EXPECT_EQ(next, expected.size()) << "missing or out of order: " << (next < expected.size() ? expected[next] : "");
}

TEST_F(SignInPathHost, ACancelledSignInStopsPollingAtItsWait) {
  host.host.identity_device({{"pending", 1000}, {"then", "token"}, {"user", "alice"}});
  host.host.clear_record();
  VosselGlobals globals = globals_for("");
  globals.auth_mode = VosselAuthMode::Oidc;
  auto handle = std::make_shared<std::promise<VosselCall>>();
  std::shared_future<VosselCall> started = handle->get_future().share();
  const Ran cancelled = run([&](VosselEventCallback cb) {
    // The user gives up once the first wait is announced.
    VosselEventCallback giving_up = [cb, started](const VosselEvent& e) {
      cb(e);
      if (e.kind == auth::kSignInPendingEventKind) {
        VosselCall call = started.get();
        call.cancel();
      }
    };
    VosselCall call = auth::sign_in_to_remote(globals, host.host.grpcs_url(), giving_up);
    handle->set_value(call);
    return call;
  });
  EXPECT_EQ(cancelled.status, -1);
  EXPECT_EQ(cancelled.message(), "Login was cancelled");
  EXPECT_EQ(provider_token_polls(), 1u);
  EXPECT_EQ(sign_in_paths_seen(cancelled).identity, "");
}

TEST_F(SignInPathHost, AModeTheServerDoesNotOfferIsRefusedWithItsTrace) {
  host.host.grpc_environment({{"issuer", ""}});
  const Ran refused = sign_in(VosselAuthMode::Oidc);
  EXPECT_EQ(refused.status, -1);
  EXPECT_EQ(refused.message(), "selecting the authentication path: auth mode 'oidc': the server advertises no OIDC issuer");
  const auto& trace = refused.completion().trace;
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back().message, "selecting the authentication path");
}

}  // namespace
}  // namespace vossel::client::test
