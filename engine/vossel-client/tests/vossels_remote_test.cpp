// A working copy whose remote is a "vossels" address of the loopback host:
// its calls reach the services the host's environment advertises, the
// storage over QUIC when the environment names the QUIC storage. What it
// pushes is synchronised into a second copy with a "grpcs" remote, and
// cloned from the "vossels" address.

#include <gtest/gtest.h>

#include <map>

#include "client_fixture.hpp"
#include "host_fixture.hpp"
#include "vossel/auth/base64.hpp"
#include "vossel/auth/request_tokens.hpp"
#include "vossel/auth/sealing.hpp"
#include "vossel/auth/token_store.hpp"
#include "vossel/auth/user_token.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/notification.hpp"
#include "vossel/clone/clone_tree.hpp"
#include "vossel/quic/tls_settings.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::client::test {
namespace {

struct VosselsRemote : ClientFixture {
  grpc::testing::HostFixture host;
  fs::path a = dir / "a";
  fs::path b = dir / "b";

  VosselsRemote() { quic::set_quic_extra_ca_file(host.host.ca_file()); }
  ~VosselsRemote() override {
    // The clone keeps its storage sessions for the process; a QUIC one must
    // not outlive the engine's runtimes into the process's exit.
    clone::clear_storage_session_cache();
    quic::set_quic_extra_ca_file({});
  }

  VosselGlobals online(const fs::path& work) const { return globals_for(work.string(), "tester"); }

  void SetUp() override {
    fs::create_directories(a);
    repository::VosselRepositoryCreateArgs args;
    args.repository_url = host.host.grpcs_url() + "/project";
    const Ran created = run([&](VosselEventCallback cb) { return repository::create(online(a), args, cb); });
    ASSERT_EQ(created.status, 0) << created.message();
    fs::copy(a, b, fs::copy_options::recursive);
    // The first copy knows its server by the "vossels" address of the same
    // port, where the environment service answers.
    const fs::path config = a / ".vossel" / "config.toml";
    std::string text = vossel::testing::read_file(config);
    const std::string grpcs = host.host.grpcs_url();
    const auto at = text.find(grpcs);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, grpcs.size(), "vossels://127.0.0.1:" + std::to_string(host.host.grpcs_port()));
    vossel::testing::write_file(config, text);
  }

  // Commits everything in `a`, pushes it, and syncs `b`: b's copy of a.txt.
  std::string push_and_sync(const std::string& content) {
    vossel::testing::write_file(a / "a.txt", content);
    commit_everything(a, content);
    const Ran pushed = run([&](VosselEventCallback cb) {
      return branch::push(online(a), branch::VosselBranchPushArgs{}, cb);
    });
    EXPECT_EQ(pushed.status, 0) << pushed.message();
    const Ran synced = run([&](VosselEventCallback cb) { return revision::sync(online(b), {}, cb); });
    EXPECT_EQ(synced.status, 0) << synced.message();
    return vossel::testing::read_file(b / "a.txt");
  }

  std::size_t grpc_storage_calls() {
    std::size_t count = 0;
    for (const auto& r : host.host.record())
      if (r.value("service", "") == "vossel.storage.v1.StorageService") ++count;
    return count;
  }
};

TEST_F(VosselsRemote, ItsCallsReachTheServicesTheEnvironmentAdvertises) {
  EXPECT_EQ(push_and_sync("over the advertised gRPC services"), "over the advertised gRPC services");
  EXPECT_EQ(grpc::testing::calls_of(host.host, "BranchPush").size(), 1u);
}

TEST_F(VosselsRemote, ItsStorageGoesOverQuicWhenTheEnvironmentNamesIt) {
  host.host.grpc_environment({{"storage_url", host.host.quic_url()}});
  vossel::testing::write_file(a / "a.txt", "over QUIC");
  commit_everything(a, "over QUIC");
  host.host.clear_record();
  const Ran pushed = run([&](VosselEventCallback cb) {
    return branch::push(online(a), branch::VosselBranchPushArgs{}, cb);
  });
  ASSERT_EQ(pushed.status, 0) << pushed.message();
  EXPECT_EQ(grpc_storage_calls(), 0u) << "the first copy's storage went over QUIC";
  EXPECT_EQ(grpc::testing::calls_of(host.host, "BranchPush").size(), 1u);
  const Ran synced = run([&](VosselEventCallback cb) { return revision::sync(online(b), {}, cb); });
  ASSERT_EQ(synced.status, 0) << synced.message();
  EXPECT_EQ(vossel::testing::read_file(b / "a.txt"), "over QUIC");
}

// Behind a remote that authenticates the server, an advertised endpoint in
// the clear is refused before any call (and its token) goes there.
TEST_F(VosselsRemote, AnAdvertisedEndpointInTheClearIsRefused) {
  host.host.grpc_environment({{"storage_url", host.host.grpc_url()}});
  vossel::testing::write_file(a / "a.txt", "never in the clear");
  commit_everything(a, "refused");
  host.host.clear_record();
  const Ran pushed = run([&](VosselEventCallback cb) {
    return branch::push(online(a), branch::VosselBranchPushArgs{}, cb);
  });
  ASSERT_NE(pushed.status, 0);
  const std::string remote = "vossels://127.0.0.1:" + std::to_string(host.host.grpcs_port());
  EXPECT_NE(pushed.message().find("connecting to the storage endpoint " + host.host.grpc_url() + " advertised by " +
                                  remote + ", which does not authenticate the server"),
            std::string::npos)
      << pushed.message();
  EXPECT_EQ(grpc_storage_calls(), 0u);
  EXPECT_TRUE(grpc::testing::calls_of(host.host, "BranchPush").empty());
  // The refusal is not kept: once the server advertises a secure endpoint,
  // the next push connects.
  host.host.grpc_environment({{"storage_url", host.host.grpcs_url()}});
  const Ran again = run([&](VosselEventCallback cb) {
    return branch::push(online(a), branch::VosselBranchPushArgs{}, cb);
  });
  EXPECT_EQ(again.status, 0) << again.message();
  EXPECT_EQ(grpc::testing::calls_of(host.host, "BranchPush").size(), 1u);
}

// The environment is the first thing asked of the server, and its
// configuration is logged.
TEST_F(VosselsRemote, TheEnvironmentIsAskedFirstAndLogged) {
  vossel::testing::LogCapture logs(base::kLogInfo, "vossel_transport::connection");
  vossel::testing::write_file(a / "a.txt", "after the environment");
  commit_everything(a, "first");
  const Ran pushed = run([&](VosselEventCallback cb) { return branch::push(online(a), branch::VosselBranchPushArgs{}, cb); });
  ASSERT_EQ(pushed.status, 0) << pushed.message();
  const std::string remote = "vossels://127.0.0.1:" + std::to_string(host.host.grpcs_port());
  EXPECT_TRUE(logs.contains("Server environment config from " + remote + ": EnvironmentConfig { endpoint: Endpoint {"));
}

// A server that will not give its environment fails the call with that step
// named, before any other service is tried at a guessed address.
TEST_F(VosselsRemote, AnEnvironmentThatCannotBeReadEndsTheCall) {
  host.host.grpc_fault({{"method", "EnvironmentGet"}, {"code", 12}, {"message", "no environment here"}, {"count", -1}});
  vossel::testing::write_file(a / "a.txt", "refused");
  commit_everything(a, "first");
  host.host.clear_record();
  const Ran pushed = run([&](VosselEventCallback cb) { return branch::push(online(a), branch::VosselBranchPushArgs{}, cb); });
  EXPECT_NE(pushed.status, 0);
  bool named = false;
  for (const auto& frame : pushed.completion().trace) named = named || frame.message == "failed to get environment config";
  EXPECT_TRUE(named) << pushed.message();
  EXPECT_TRUE(grpc::testing::calls_of(host.host, "BranchGet").empty());
  EXPECT_TRUE(grpc::testing::calls_of(host.host, "BranchPush").empty());
  EXPECT_EQ(grpc_storage_calls(), 0u);
}

// The server's environment is asked once for the operations on a remote:
// the next operation connects with what the first one got.
TEST_F(VosselsRemote, TwoOperationsOnOneRemoteAskTheEnvironmentOnce) {
  // Recorded from before the commit: work it starts in the background may be
  // the first to connect, and that one asking counts as the once.
  host.host.clear_record();
  vossel::testing::write_file(a / "a.txt", "first");
  commit_everything(a, "first");
  const Ran first = run([&](VosselEventCallback cb) { return branch::push(online(a), branch::VosselBranchPushArgs{}, cb); });
  ASSERT_EQ(first.status, 0) << first.message();
  vossel::testing::write_file(a / "a.txt", "second");
  commit_everything(a, "second");
  const Ran second = run([&](VosselEventCallback cb) { return branch::push(online(a), branch::VosselBranchPushArgs{}, cb); });
  ASSERT_EQ(second.status, 0) << second.message();
  EXPECT_EQ(grpc::testing::calls_of(host.host, "EnvironmentGet").size(), 1u);
  EXPECT_EQ(grpc::testing::calls_of(host.host, "BranchPush").size(), 2u);
}

// An operation whose auth mode the server does not offer is refused before
// anything else is asked of the server.
TEST_F(VosselsRemote, AnAuthModeTheServerDoesNotOfferRefusesTheOperation) {
  host.host.grpc_environment({{"auth_url", ""}});
  vossel::testing::write_file(a / "a.txt", "refused");
  commit_everything(a, "refused");
  host.host.clear_record();
  VosselGlobals globals = online(a);
  globals.auth_mode = VosselAuthMode::Grpc;
  const Ran pushed = run([&](VosselEventCallback cb) { return branch::push(globals, branch::VosselBranchPushArgs{}, cb); });
  ASSERT_NE(pushed.status, 0);
  EXPECT_NE(pushed.message().find("auth mode 'grpc': the server advertises no gRPC auth service"), std::string::npos)
      << pushed.message();
  EXPECT_TRUE(grpc::testing::calls_of(host.host, "BranchPush").empty());
  EXPECT_EQ(grpc_storage_calls(), 0u);
  // The same server serves the identity provider's mode.
  globals.auth_mode = VosselAuthMode::Oidc;
  const Ran again = run([&](VosselEventCallback cb) { return branch::push(globals, branch::VosselBranchPushArgs{}, cb); });
  EXPECT_EQ(again.status, 0) << again.message();
}

// A refused sign-in is not an outage: the subscribe says so, in the sign-in's
// own kind, rather than passing for offline.
TEST_F(VosselsRemote, ASubscribeWhoseEnvironmentRefusesTheSignInFailsAsSuch) {
  struct Case {
    int grpc_code;
    std::int32_t status;
  };
  for (const Case c : {Case{16, 16}, Case{7, 17}}) {
    host.host.grpc_fault({{"method", "EnvironmentGet"}, {"code", c.grpc_code}, {"message", "who are you"}, {"count", -1}});
    const Ran subscribed = run([&](VosselEventCallback cb) { return notification::subscribe(online(a), {}, cb); });
    EXPECT_EQ(subscribed.status, c.status) << subscribed.message();
    bool named = false;
    for (const auto& frame : subscribed.completion().trace)
      named = named || frame.message == "connecting to remote for notifications";
    EXPECT_TRUE(named) << subscribed.message();
    host.host.grpc_reset();
  }
}

TEST_F(VosselsRemote, ACloneFromAVosselsAddressGetsThePushedFiles) {
  host.host.grpc_environment({{"storage_url", host.host.quic_url()}});
  vossel::testing::write_file(a / "a.txt", "cloned over QUIC");
  commit_everything(a, "for the clone");
  const Ran pushed = run([&](VosselEventCallback cb) {
    return branch::push(online(a), branch::VosselBranchPushArgs{}, cb);
  });
  ASSERT_EQ(pushed.status, 0) << pushed.message();
  const fs::path c = dir / "c";
  const std::string url = "vossels://127.0.0.1:" + std::to_string(host.host.grpcs_port()) + "/project";
  const Ran cloned = run([&](VosselEventCallback cb) {
    return repository::clone(online(c), repository::VosselRepositoryCloneArgs{.repository_url = url}, cb);
  });
  ASSERT_EQ(cloned.status, 0) << cloned.message();
  EXPECT_EQ(vossel::testing::read_file(c / "a.txt"), "cloned over QUIC");
}

// The repository tokens the host's QUIC storage was asked to authorize, in order.
std::vector<std::string> vossels_authorized_tokens(vossel::host::HostProcess& host) {
  std::vector<std::string> out;
  for (const auto& r : host.record())
    if (r.contains("form"))
      for (const auto& kv : r.at("form"))
        if (kv.at(0) == "token" && r.value("service", "") != "vossel.storage.v1.StorageService")
          out.push_back(kv.at(1).get<std::string>());
  return out;
}

// A call naming no identity acts as the one signed in; its refused token is
// forgotten for that one.
TEST_F(VosselsRemote, ARefusedRepositoryTokenIsForgottenAndExchangedAnew) {
  env.set("VOSSEL_AUTH_PATH", (dir / "auth").string());
  env.set("VOSSEL_AUTH_STORE", std::nullopt);
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vossel-test-bus");
  vossel::auth::forget_cached_sealing_keys();
  vossel::auth::clear_authorization_cache();
  const std::string auth_url = "https://127.0.0.1:" + std::to_string(host.host.grpcs_port());
  host.host.grpc_environment({{"storage_url", host.host.quic_url()}, {"auth_url", auth_url}});
  // "tester" signed in at the host's login service: the storage's tokens are
  // exchanged there for the repository.
  const nlohmann::json claims = {{"iss", auth_url}, {"sub", "tester"}, {"identity", "tester"}, {"aud", "vossel"},
                                 {"exp", 32503680000}, {"root_domains", {"127.0.0.1"}}};
  auto b64 = [](const std::string& text) { return vossel::auth::base64url_encode(vossel::auth::as_bytes(text)); };
  const std::string login = b64(R"({"alg":"HS256","typ":"JWT"})") + "." + b64(claims.dump()) + ".c2ln";
  auto record = vossel::auth::build_identity_record({}, auth_url, "tester", login);
  ASSERT_TRUE(record) << record.error().display();
  ASSERT_TRUE(vossel::auth::refresh_and_store_user_token(*record, auth_url, "tester", true));

  int round = 0;
  for (const std::string identity : {"tester", ""}) {
    SCOPED_TRACE("identity '" + identity + "'");
    const VosselGlobals globals = globals_for(a.string(), identity);
    vossel::testing::write_file(a / "a.txt", "first " + std::to_string(++round));
    commit_everything(a, "first");
    host.host.clear_record();
    clone::clear_storage_session_cache();
    const Ran first = run([&](VosselEventCallback cb) { return branch::push(globals, branch::VosselBranchPushArgs{}, cb); });
    ASSERT_EQ(first.status, 0) << first.message();
    const auto before = vossels_authorized_tokens(host.host);
    ASSERT_FALSE(before.empty()) << "the storage asked for a token";
    const std::string refused = before.front();
    ASSERT_NE(refused, login) << "a repository token, not the login token";

    host.host.quic_fault({{"refuse_token", refused}});
    vossel::testing::write_file(a / "a.txt", "second " + std::to_string(round));
    commit_everything(a, "second");
    host.host.clear_record();
    clone::clear_storage_session_cache();
    const Ran second = run([&](VosselEventCallback cb) { return branch::push(globals, branch::VosselBranchPushArgs{}, cb); });
    ASSERT_EQ(second.status, 0) << second.message();
    const auto after = vossels_authorized_tokens(host.host);
    ASSERT_FALSE(after.empty());
    EXPECT_NE(after.back(), refused) << "a fresh exchange after the refusal";
    for (const auto& stored : vossel::auth::open_token_store(true))
      EXPECT_NE(stored.plain_token, refused) << "the refused token left the store (" << stored.server << ")";
  }
}

}  // namespace
}  // namespace vossel::client::test
