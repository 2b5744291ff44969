// A server that holds its environment requests must not hold the probes of
// another server: each project's reachability rests on its own server's
// answer.

#include "tw2/vossel_service/engine_sign_in_queries.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "vossel/grpc/channel.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace tw2::vossel_service {
namespace {

using Answer = std::expected<bool, std::string>;

TEST(EngineSignInQueries, AServerIsAnsweredWhileProbesOfAStalledOneWait) {
  ::vossel::testing::TempDir stalled_folder;
  ::vossel::testing::TempDir live_folder;
  std::optional<::vossel::host::HostProcess> stalled{std::in_place, VOSSEL_HOST_PROGRAM, stalled_folder.path()};
  ::vossel::host::HostProcess live(VOSSEL_HOST_PROGRAM, live_folder.path());
  // Each host writes its own test CA: the stalled one is named by its plain
  // port, which needs none. Short reconnects let its held probes end soon
  // once it stops.
  ::vossel::grpc::SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(10),
                                                                std::chrono::milliseconds(50));
  ::vossel::grpc::set_grpc_extra_ca_file(live.ca_file());
  stalled->grpc_fault({{"method", "EnvironmentGet"}, {"code", 0}, {"delay_ms", 120000}, {"count", -1}});

  asio::thread_pool callers(2);
  EngineSignInQueries queries;
  std::vector<std::future<Answer>> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(asio::co_spawn(callers, queries.probe_server_sign_in(stalled->grpc_url()), asio::use_future));
  // The held probes reach the host before the live one is asked (given a
  // while: probes that queue behind one another never all get there).
  const auto reach_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int seen = 0; seen < 3 && std::chrono::steady_clock::now() < reach_by;) {
    seen = 0;
    for (const auto& r : stalled->record()) seen += r.value("method", std::string()) == "EnvironmentGet";
    ASSERT_NE(held.front().wait_for(std::chrono::milliseconds(20)), std::future_status::ready)
        << "a held probe ended before the host held it";
  }

  auto answered = asio::co_spawn(callers, queries.probe_server_sign_in(live.grpcs_url()), asio::use_future);
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the live server's probe waited behind the stalled server's";
  const Answer live_answer = answered.get();
  ASSERT_TRUE(live_answer.has_value()) << live_answer.error();
  EXPECT_TRUE(*live_answer);
  for (auto& f : held) EXPECT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // Stopping the stalled host ends its held probes with a failure.
  stalled.reset();
  for (auto& f : held) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(f.get().has_value());
  }
  callers.join();
  ::vossel::grpc::set_grpc_extra_ca_file({});
  ::vossel::grpc::SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000),
                                                                std::chrono::milliseconds(30000));
}

}  // namespace
}  // namespace tw2::vossel_service
