/*
 * Runs the environment query against a real host process and checks both the decoded configuration
 * and the calls the host recorded. Each test starts its own host and connects a client; three of
 * them then change the host's answer or inject a fault before querying, so the setting meets an
 * already connected client. The recorded calls show what the result alone can't: whether
 * credentials were sent and how often a failing call was tried.
 */
#include "vossel/grpc/environment_client.hpp"

#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::grpc {
namespace {

TEST(EnvironmentClient, GivesTheEndpointWithoutAuthorization) {
  testing::HostFixture fixture;
  auto client = vossel::testing::run_await(connect_environment_client(fixture.host.grpcs_url()));
  ASSERT_TRUE(client);
  auto config = vossel::testing::run_await(grpc_environment_get(**client));
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->endpoint.storage_url, fixture.host.grpcs_url());
  EXPECT_EQ(config->config.max_query_batch, 1024u);
  EXPECT_EQ(config->config.compression_mode, 1u);
  ASSERT_TRUE(config->oidc);
  EXPECT_EQ(config->oidc->issuer, fixture.host.issuer());
  EXPECT_FALSE(config->oidc->resource_template);
  const auto calls = testing::calls_of(fixture.host, "EnvironmentGet");
  ASSERT_EQ(calls.size(), 1u);
  // The host's record holds an empty string here when the call carried no authorization.
  EXPECT_EQ(calls[0].at("authorization"), "");
}

TEST(EnvironmentClient, EmptyTextsOnTheWireAreAbsent) {
  testing::HostFixture fixture;
  auto client = vossel::testing::run_await(connect_environment_client(fixture.host.grpcs_url()));
  ASSERT_TRUE(client);
  fixture.host.grpc_environment({{"lock_url", ""}});
  auto config = vossel::testing::run_await(grpc_environment_get(**client));
  ASSERT_TRUE(config);
  // An empty string on the wire must become an absent optional, not a present empty URL; the other
  // URLs and the sign-in block stay as they were.
  EXPECT_FALSE(config->endpoint.lock_url);
  EXPECT_EQ(config->endpoint.revision_url, fixture.host.grpcs_url());
  EXPECT_TRUE(config->oidc);
  fixture.host.grpc_environment({{"issuer", ""}});
  config = vossel::testing::run_await(grpc_environment_get(**client));
  ASSERT_TRUE(config);
  // The issuer decides whether there is a sign-in block at all: an empty one makes the whole
  // optional absent.
  EXPECT_FALSE(config->oidc);
}

TEST(EnvironmentClient, UnavailableWithoutMaintenanceIsRetried) {
  testing::HostFixture fixture;
  // The setter is static, so the short delays apply beyond this client; the last line sets long
  // ones for tests that follow in the same process.
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  auto client = vossel::testing::run_await(connect_environment_client(fixture.host.grpcs_url()));
  ASSERT_TRUE(client);
  // Code 14 is gRPC's UNAVAILABLE. With a count of -1 the fault is still in force at the third
  // call, so no retry can succeed.
  fixture.host.grpc_fault({{"method", "EnvironmentGet"}, {"code", 14}, {"message", ""}, {"count", -1}});
  auto config = vossel::testing::run_await(grpc_environment_get(**client));
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().is<error_set::Disconnected>());
  // One first attempt and two retries, after which the caller gets Disconnected.
  EXPECT_EQ(testing::calls_of(fixture.host, "EnvironmentGet").size(), 3u);
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
}

TEST(EnvironmentClient, MaintenanceInAnyCaseEndsAtOnce) {
  // The line is an error-level one: with the log filter off it is not written.
  for (const std::uint32_t level : {base::kLogError, base::kLogOff}) {
    testing::HostFixture fixture;
    vossel::testing::LogCapture logs(level, "vossel_transport::grpc::environment_client");
    auto client = vossel::testing::run_await(connect_environment_client(fixture.host.grpcs_url()));
    ASSERT_TRUE(client);
    fixture.host.grpc_fault(
        {{"method", "EnvironmentGet"}, {"code", 14}, {"message", "Down for MAINTENANCE"}, {"count", -1}});
    auto config = vossel::testing::run_await(grpc_environment_get(**client));
    ASSERT_FALSE(config);
    // Same code 14 as in the retry test; only the message differs, and its capitals show that the
    // match ignores case. One recorded call instead of three proves there was no retry.
    EXPECT_TRUE(config.error().is<error_set::Maintenance>());
    EXPECT_EQ(testing::calls_of(fixture.host, "EnvironmentGet").size(), 1u);
    // Compares two booleans: the line must be present at error level and must be missing when
    // logging is off.
    EXPECT_EQ(logs.contains(base::kLogError, "Server in maintenance mode: Down for MAINTENANCE"), level == base::kLogError)
        << level;
  }
}

}  // namespace
}  // namespace vossel::grpc
