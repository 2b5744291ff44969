#include "vossel/remote/remote_protocol.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "vossel/host/host_process.hpp"
#include "vossel/quic/tls_settings.hpp"
#include "vossel/remote/connect_checks.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::remote {
namespace {

using vossel::testing::run_await;

TEST(RemoteAddress, ResolvesSchemesToProtocols) {
  auto bare = resolve_remote_address("store.example:7000");
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(bare->text, "vossels://store.example:7000");
  EXPECT_EQ(bare->scheme, "vossels");
  EXPECT_EQ(bare->port, 7000);
  auto quic = resolve_remote_address("kvt://a");
  auto grpc = resolve_remote_address("grpcs://a");
  ASSERT_TRUE(quic && grpc);
  EXPECT_EQ(quic->protocol, bare->protocol);
  EXPECT_NE(grpc->protocol, bare->protocol);

  auto none = resolve_remote_address("");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<error_set::NoRemote>());
  auto file = resolve_remote_address("file:///tmp/x");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().display(), "remote file:///tmp/x is invalid: protocol file was not recognized");
  auto broken = resolve_remote_address("vossels://[::1");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().display().find("remote vossels://[::1 is invalid"), std::string::npos);
}

// A refused address reaches the page and the logs: its password or token
// does not come along.
TEST(RemoteAddress, ARefusalNamesTheAddressWithoutItsUserInformation) {
  struct Case { const char* remote; const char* error; };
  const Case cases[] = {
      {"ftp://user:s3cret@host/x", "remote ftp://host/x is invalid: protocol ftp was not recognized"},
      {"vossels://user:s3cret@[::1", "remote vossels://[::1 is invalid: the address is not a valid URL"},
      {"user:s3cret@[::1", "remote vossels://[::1 is invalid: the address is not a valid URL"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_remote_address(c.remote);
    ASSERT_FALSE(resolved) << c.remote;
    EXPECT_EQ(resolved.error().display(), c.error);
  }
  // The connection itself still carries what was given.
  auto kept = resolve_remote_address("grpcs://user:s3cret@store.example:7000/r");
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->text, "grpcs://user:s3cret@store.example:7000/r");
}

// The registry is filled once per process, so the test runs in a fresh one
// where nothing was looked up before the registration.
TEST(RemoteAddress, AProtocolRegisteredBeforeTheFirstLookupStaysInPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        class Replacement final : public RemoteProtocol {
         public:
          asio::awaitable<TransportResult<std::shared_ptr<transport::StorageTransport>>> connect_storage(
              StorageConnectRequest) const override {
            co_return std::unexpected(TransportError::internal("replacement"));
          }
        };
        auto replacement = std::make_shared<const Replacement>();
        register_remote_protocol("grpcs", replacement);
        auto replaced = resolve_remote_address("grpcs://a");
        auto kept = resolve_remote_address("grpc://a");
        const bool ok = replaced && replaced->protocol == replacement && kept && kept->protocol != replacement;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RemoteAddress, AnAuthenticatingRemoteAcceptsOnlyAuthenticatingEndpoints) {
  grpc::Endpoint e;
  e.storage_url = "grpc://other:1";
  EXPECT_TRUE(check_advertised_endpoints("grpc://main:1", "grpc", e));
  auto refused = check_advertised_endpoints("grpcs://main:1", "grpcs", e);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "connecting to the storage endpoint grpc://other:1 advertised by grpcs://main:1, which does not "
            "authenticate the server");
  e.storage_url = "grpcs://main:1";
  e.lock_url = "grpcs://main:1";
  e.revision_url = "";
  EXPECT_TRUE(check_advertised_endpoints("grpcs://main:1", "grpcs", e));
  e.notification_url = "not a url";
  auto unparsable = check_advertised_endpoints("grpcs://main:1", "grpcs", e);
  ASSERT_FALSE(unparsable);
  EXPECT_NE(unparsable.error().display().find("the notification endpoint not a url"), std::string::npos);
}

TEST(RemoteAddress, AuthenticationPathFollowsModeAndOffer) {
  grpc::EnvironmentConfig both;
  both.endpoint.auth_url = "https://auth.example";
  both.oidc = grpc::Oidc{};
  both.oidc->issuer = "https://id.example";
  struct Case {
    AuthMode mode;
    bool preferred;
    AuthenticationPath::Kind kind;
  } cases[] = {{AuthMode::Auto, false, AuthenticationPath::Kind::Grpc},
               {AuthMode::Auto, true, AuthenticationPath::Kind::Oidc},
               {AuthMode::Grpc, true, AuthenticationPath::Kind::Grpc},
               {AuthMode::Oidc, false, AuthenticationPath::Kind::Oidc}};
  for (const auto& c : cases) {
    both.oidc->preferred = c.preferred;
    auto path = select_authentication_path(c.mode, both);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->kind, c.kind);
  }
  EXPECT_EQ(select_authentication_path(AuthMode::Oidc, both)->name, "oidc+https://id.example");
  grpc::EnvironmentConfig grpc_only;
  grpc_only.endpoint.auth_url = "https://auth.example";
  auto no_oidc = select_authentication_path(AuthMode::Oidc, grpc_only);
  ASSERT_FALSE(no_oidc);
  EXPECT_EQ(no_oidc.error().display(), "selecting the authentication path: auth mode 'oidc': the server advertises no OIDC issuer");
  grpc::EnvironmentConfig oidc_only;
  oidc_only.oidc = grpc::Oidc{};
  auto no_grpc = select_authentication_path(AuthMode::Grpc, oidc_only);
  ASSERT_FALSE(no_grpc);
  EXPECT_EQ(no_grpc.error().display(), "selecting the authentication path: auth mode 'grpc': the server advertises no gRPC auth service");
  auto nothing = select_authentication_path(AuthMode::Auto, grpc::EnvironmentConfig{});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->kind, AuthenticationPath::Kind::None);
}

TEST(RemoteAddress, TheStorageProtocolOfVosselRemotesIsQuic) {
  vossel::testing::TempDir folder;
  vossel::host::HostProcess host(VOSSEL_HOST_PROGRAM, folder.path());
  quic::set_quic_extra_ca_file(host.ca_file());
  auto resolved = resolve_remote_address(host.quic_url(true));
  ASSERT_TRUE(resolved);
  StorageConnectRequest request;
  request.address = resolved->text;
  auto storage = run_await(resolved->protocol->connect_storage(std::move(request)));
  ASSERT_TRUE(storage) << storage.error().display();
  auto session = run_await((*storage)->open_session(storage::Id16{1}, "r"));
  ASSERT_TRUE(session) << session.error().display();
  bool identified = false;
  for (const auto& r : host.record()) identified = identified || r.value("method", "") == "client_identify";
  EXPECT_TRUE(identified);
  quic::set_quic_extra_ca_file({});
}

}  // namespace
}  // namespace vossel::remote
