// A subscription the server ends at once: with OK, whether or not response
// headers came first, it is an open stream that yields nothing and ends; with
// a failure status before any event, the subscribe fails with that status.
// The outcome's log line is the caller's to write, once.

#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "storage_fixture.hpp"
#include "vossel/grpc/notification_client.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::grpc {
namespace subscription_end_test {

using vossel::testing::run_await;

struct EndCase {
  const char* name;
  int code;
  bool end_ok;
  bool no_headers;
  int refused_with;  // 0: the subscribe opens a stream
};

class SubscriptionEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(SubscriptionEnds, AsTheServerEndedIt) {
  const auto& c = GetParam();
  testing::HostFixture fixture;
  storage::Id16 repository{};
  repository[0] = 0x7e;
  auto client = run_await(connect_notification_client(
      ServiceClientOptions{fixture.host.grpcs_url(), repository, "server", "notification", false, {}}));
  ASSERT_TRUE(client) << client.error().display();
  fixture.host.grpc_fault({{"method", "Subscribe"},
                           {"code", c.code},
                           {"message", "gone"},
                           {"drop_after", 0},
                           {"end_ok", c.end_ok},
                           {"no_headers", c.no_headers}});
  vossel::testing::LogCapture logs(base::kLogInfo);
  auto stream = run_await((*client)->subscribe(repository));
  EXPECT_EQ(logs.count("Subscription to stream"), 0u);
  if (c.refused_with != 0) {
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().code, c.refused_with);
    EXPECT_EQ(stream.error().message, "gone");
    return;
  }
  ASSERT_TRUE(stream) << stream.error().code << " " << stream.error().message;
  EXPECT_FALSE(run_await((*stream)->next())) << "no item, only the end";
  EXPECT_EQ(testing::calls_of(fixture.host, "Subscribe").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SubscriptionEnds,
                         ::testing::Values(EndCase{"ok_after_headers", 0, true, false, 0},
                                           EndCase{"ok_without_headers", 0, true, true, 0},
                                           EndCase{"failure_without_headers", 13, false, true, 13}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace subscription_end_test
}  // namespace vossel::grpc
