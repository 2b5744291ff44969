// Storage sessions opened through the client's remote wiring and let go
// leave nothing behind: a second batch of open, use and release cycles over
// the gRPC storage and over QUIC ends with no more threads or open
// descriptors than the first left (batches of 1,000 cycles at full size
// with VOSSEL_CLIENT_SESSION_CYCLES; fewer in CI).

#include <dirent.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "client_fixture.hpp"
#include "host_fixture.hpp"
#include "remote_wiring.hpp"
#include "vossel/clone/clone_tree.hpp"
#include "vossel/quic/tls_settings.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::client::test {
namespace {

std::size_t cycle_test_entries_of(const char* folder) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(folder)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// The process's threads but those of gRPC's event engine: its pool is the
// process's, not a session's, and grows by several threads while the machine
// is busy (it shrinks again once idle). A session's own threads are counted.
std::size_t cycle_test_threads() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name != "event_engine") ++n;
    }
    ::closedir(d);
  }
  return n;
}

// `count()` once it is at most `limit`, or its last value after 60 s: gRPC
// closes the sockets and ends the threads of a released session on its own
// threads, a moment after the release returns (much later on a loaded
// machine). A leak stays.
template <class Count>
std::size_t cycle_test_settled(Count count, std::size_t limit) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::size_t n = count();
  while (n > limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = count();
  }
  return n;
}

// One cycle: a session of the remote, one query through it, let go.
asio::awaitable<bool> session_cycle(std::string url, state::RepositoryId repository) {
  auto opening = detail::open_remote_storage_session(std::move(url), repository);
  auto opened = co_await std::move(opening);
  if (!opened) co_return false;
  auto transport = co_await (*opened)->acquire_session_transport();
  if (!transport) co_return false;
  std::vector<vossel::storage::Address> addresses(1);
  auto asked = co_await transport->transport->query(transport->session_value, addresses);
  co_return asked.has_value();
}

struct SessionCycles : ClientFixture {
  grpc::testing::HostFixture host;
  SessionCycles() { quic::set_quic_extra_ca_file(host.host.ca_file()); }
  ~SessionCycles() override { quic::set_quic_extra_ca_file({}); }

  bool cycles(const std::string& url, int count) {
    auto context = std::make_shared<vossel::storage::ExecutionContext>();
    asio::thread_pool pool(1);
    state::RepositoryId repository{};
    repository[0] = 7;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i)
      ok = asio::co_spawn(pool, vossel::storage::carry_detail::run_with_context<bool>(context, session_cycle(url, repository)),
                          asio::use_future)
               .get();
    pool.join();
    return ok;
  }
};

TEST_F(SessionCycles, ReleasedSessionsLeaveNoThreadsOrDescriptors) {
  const char* full = std::getenv("VOSSEL_CLIENT_SESSION_CYCLES");
  const int count = full != nullptr ? std::atoi(full) : 60;
  struct Road {
    const char* name;
    std::string url;
    nlohmann::json environment;
  };
  const std::string vossels = "vossels://127.0.0.1:" + std::to_string(host.host.grpcs_port());
  const std::vector<Road> roads = {
      {"gRPC storage", host.host.grpcs_url(), nlohmann::json::object()},
      {"QUIC storage", vossels, {{"storage_url", host.host.quic_url()}}},
  };
  for (const Road& road : roads) {
    host.host.grpc_environment(road.environment);
    // gRPC's and the engine's pools grow to their working size over the
    // first batch; a leak keeps growing with the second.
    ASSERT_TRUE(cycles(road.url, count)) << road.name << ": the pools reach their working size";
    const std::size_t fds = cycle_test_entries_of("/proc/self/fd");
    const std::size_t threads = cycle_test_threads();
    ASSERT_TRUE(cycles(road.url, count)) << road.name;
    EXPECT_LE(cycle_test_settled([] { return cycle_test_entries_of("/proc/self/fd"); }, fds + 2), fds + 2)
        << road.name;
    EXPECT_LE(cycle_test_settled(cycle_test_threads, threads + 2), threads + 2) << road.name;
  }
}

}  // namespace
}  // namespace vossel::client::test
