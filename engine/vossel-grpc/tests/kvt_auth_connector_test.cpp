#include "vossel/grpc/kvt_auth_connector.hpp"

#include <gtest/gtest.h>

#include "environment.pb.h"
#include "host_fixture.hpp"
#include "vossel/auth/kvt_auth.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/testing/env_guard.hpp"

namespace vossel::grpc {
namespace {

// The sign-in seam's channel, taken out of the slot it was installed in.
std::unique_ptr<auth::KvtAuthChannel> seam_channel(const std::string& url, bool tls) {
  install_grpc_kvt_auth_connector();
  auto connector = auth::install_kvt_auth_connector(nullptr);
  auth::install_kvt_auth_connector(connector);
  auto channel = connector(auth::KvtAuthEndpoint{url, tls});
  EXPECT_TRUE(channel) << channel.error();
  return channel ? std::move(*channel) : nullptr;
}

TEST(KvtAuthConnector, UnaryCallsGoOverTheTransportsChannel) {
  testing::HostFixture fixture;
  auto channel = seam_channel("https://127.0.0.1:" + std::to_string(fixture.host.grpcs_port()), true);
  ASSERT_TRUE(channel);
  auto answer = channel->unary("/vossel.environment.v1.EnvironmentService/EnvironmentGet", "",
                               {{"authorization", "Bearer login-token"}});
  ASSERT_TRUE(answer) << answer.error().message;
  ::vossel::environment::v1::EnvironmentGetResponse response;
  ASSERT_TRUE(response.ParseFromString(*answer));
  EXPECT_EQ(response.environment().oidc().issuer(), fixture.host.issuer());
  EXPECT_EQ(testing::calls_of(fixture.host, "EnvironmentGet").at(0).at("authorization"), "Bearer login-token");

  fixture.host.grpc_fault({{"method", "EnvironmentGet"}, {"code", 7}, {"message", "no"}, {"count", 1}});
  auto refused = channel->unary("/vossel.environment.v1.EnvironmentService/EnvironmentGet", "", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 7);
  EXPECT_EQ(refused.error().message, "no");

  // The status details come along: 48 bytes name the missing address.
  fixture.host.grpc_fault({{"method", "EnvironmentGet"}, {"code", 9}, {"message", "gone"},
                           {"details_hex", "01" + std::string(94, '0')}, {"count", 1}});
  auto missing = channel->unary("/vossel.environment.v1.EnvironmentService/EnvironmentGet", "", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(auth::map_remote_status_error(missing.error()).display(),
            "Address not found: 01" + std::string(62, '0') + "-" + std::string(32, '0'));
}

TEST(KvtAuthConnector, AnEndpointThatIsNotReadyFailsTheConnectOrTheCall) {
  // Nothing listens on port 1 of this machine: the connect fails at once.
  install_grpc_kvt_auth_connector();
  auto connector = auth::install_kvt_auth_connector(nullptr);
  auth::install_kvt_auth_connector(connector);
  auto refused = connector(auth::KvtAuthEndpoint{"http://127.0.0.1:1", false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the connection failed");

  // A channel whose server went away after the connect: the call waits for
  // it to be ready, and fails before anything is sent.
  auto fixture = std::make_unique<testing::HostFixture>();
  auto channel = seam_channel("http://127.0.0.1:" + std::to_string(fixture->host.grpc_port()), false);
  ASSERT_TRUE(channel);
  fixture.reset();
  // The first call may still find the old connection and see it drop.
  auto answer = channel->unary("/morrane_kvt.KvtAuthApi/StartAuthSession", "", {});
  ASSERT_FALSE(answer);
  if (answer.error().code == 14) answer = channel->unary("/morrane_kvt.KvtAuthApi/StartAuthSession", "", {});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, 2);
  EXPECT_TRUE(answer.error().message.starts_with("Service was not ready: ")) << answer.error().message;
  EXPECT_EQ(auth::map_remote_status_error(answer.error()).display(), "Disconnected from server");
}

// The authentication service is reached at its own URL's port, whatever
// port the server's gRPC service is told to use.
TEST(KvtAuthConnector, TheEndpointsOwnPortCountsNotTheServersPortSetting) {
  testing::HostFixture fixture;
  vossel::testing::EnvGuard env;
  env.set("VOSSEL_GRPC_PORT", "1");
  auto channel = seam_channel("https://127.0.0.1:" + std::to_string(fixture.host.grpcs_port()), true);
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->unary("/vossel.environment.v1.EnvironmentService/EnvironmentGet", "", {}));

  struct Case {
    const char* url;
    const char* address;
    bool tls;
  } cases[] = {
      {"https://auth.example", "https://auth.example:443", true},
      {"https://auth.example:8443/p", "https://auth.example:8443", true},
      {"http://localhost", "http://localhost:80", false},
      {"http://[::1]:9000", "http://[::1]:9000", false},
  };
  for (const auto& c : cases) {
    auto address = endpoint_address(c.url);
    ASSERT_TRUE(address) << c.url;
    EXPECT_EQ(address->text, c.address);
    EXPECT_EQ(address->tls, c.tls) << c.url;
  }
  for (const char* url : {"zez-auth://auth.example", "https://", "not a url"})
    EXPECT_EQ(endpoint_address(url).error().display(), "remote " + std::string(url) + " is invalid");
}

TEST(KvtAuthConnector, LoopbackEndpointInTheClear) {
  testing::HostFixture fixture;
  auto channel = seam_channel("http://127.0.0.1:" + std::to_string(fixture.host.grpc_port()), false);
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->unary("/vossel.environment.v1.EnvironmentService/EnvironmentGet", "", {}));
}

}  // namespace
}  // namespace vossel::grpc
