#include "vossel/grpc/kvt_auth_connector.hpp"

#include <gtest/gtest.h>

#include "environment.pb.h"
#include "host_fixture.hpp"
#include "vossel/auth/kvt_auth.hpp"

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
}

TEST(KvtAuthConnector, LoopbackEndpointInTheClear) {
  testing::HostFixture fixture;
  auto channel = seam_channel("http://127.0.0.1:" + std::to_string(fixture.host.grpc_port()), false);
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->unary("/vossel.environment.v1.EnvironmentService/EnvironmentGet", "", {}));
}

}  // namespace
}  // namespace vossel::grpc
