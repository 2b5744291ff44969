// Two working copies of one project on the loopback server: the second one's
// project tasks keep a real notification subscription, and a push from the
// first reaches them as a server notification that moves the second's remote
// head and reloads its history, without a reload by hand; a server that stops
// answering ends the stream, and once it answers again the subscription is
// made anew.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <stdexcept>

#include "support_log_records.hpp"
#include "tw2/vossel/change_commit.hpp"
#include "tw2/vossel/change_push.hpp"
#include "tw2/vossel/clone_operations.hpp"
#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel_service/project_opener.hpp"
#include "vossel/client/storage.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/temp_dir.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace tw2::vossel_service::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vossel::support_test::SupportLogRecord;
using vossel::support_test::SupportLogScope;

OpenedVosselService open_road_project(const fs::path& root) {
  VosselServiceOpening opening;
  opening.root = root;
  opening.environment = new_engine_globals_with_product();
  asio::io_context io;
  auto f = asio::co_spawn(io, open_vossel_service(std::move(opening)), asio::use_future);
  io.run();
  auto opened = f.get();
  if (!opened) throw std::runtime_error("the project did not open: " + opened.error());
  return std::move(*opened);
}

void write_road_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct NotificationHostRoad : ::testing::Test {
  ::vossel::testing::TempDir dir;
  ::vossel::testing::EnvGuard env;
  ::vossel::testing::TempDir host_folder;
  ::vossel::host::HostProcess host{VOSSEL_HOST_PROGRAM, host_folder.path()};
  SupportLogScope logs;

  NotificationHostRoad() {
    env.set("VOSSEL_GLOBAL_PATH", (dir / "global").string());
    ::vossel::grpc::set_grpc_extra_ca_file(host.ca_file());
  }
  ~NotificationHostRoad() override {
    ::vossel::client::storage::close_all_storage_handles();
    ::vossel::grpc::set_grpc_extra_ca_file({});
  }

  bool wait_message(const std::string& message, const std::string& field, const std::string& value) {
    return logs.wait_until(
        [&](const std::vector<SupportLogRecord>& records) {
          for (const auto& r : records)
            if (r.text("message") == message && (field.empty() || r.text(field).starts_with(value))) return true;
          return false;
        },
        60s);
  }
};

TEST_F(NotificationHostRoad, APushFromOneCopyReachesTheOthersStateThroughTheSubscription) {
  ASSERT_TRUE(logs.installed());
  if (vossel::is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const fs::path first = dir / "first";
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x60 + i);
  const std::string url = host.grpcs_url() + "/road";
  auto made = vossel::backend_create_on_server(std::string(vossel::kProductIdentity), first, url, id, {});
  ASSERT_TRUE(made) << made.error().display();
  auto first_project = open_road_project(first);
  VosselService& pusher = *first_project.service;
  auto submit = [&](const std::string& message, std::vector<std::string> paths) {
    vossel::CommitChangesRequest request;
    request.message = message;
    request.paths = std::move(paths);
    return vossel::run_vossel_backend_op([&] { return vossel::vossel_backend_commit_changes(pusher, request); });
  };
  write_road_file(first / "a.txt", "one");
  ASSERT_TRUE(submit("first", {"a.txt"}).has_value());
  ASSERT_TRUE(vossel::push_and_refresh(pusher, vossel::PushRequest{}).has_value());

  const fs::path second = dir / "second";
  auto cloned = vossel::backend_clone(second, url, std::nullopt, std::string(vossel::kProductIdentity), {});
  ASSERT_TRUE(cloned) << cloned.error().display();
  auto second_project = open_road_project(second);
  VosselProjectTasks tasks(second_project, {});
  tasks.start_background_loads();
  NotificationLoopTiming timing;
  timing.probe = 200ms;
  tasks.start_notifications({}, timing);
  ASSERT_TRUE(wait_message("vossel-notify: event", "kind", "subscription_start"))
      << "the subscription runs against the server";

  write_road_file(first / "a.txt", "two");
  auto revision = submit("second", {"a.txt"});
  ASSERT_TRUE(revision) << revision.error().display();
  auto pushed = vossel::push_and_refresh(pusher, vossel::PushRequest{});
  ASSERT_TRUE(pushed) << pushed.error().display();

  ASSERT_TRUE(wait_message("vossel-notify: event", "kind", "branch_pushed"));
  ASSERT_TRUE(logs.wait_until(
      [](const std::vector<SupportLogRecord>& records) {
        bool pushed_seen = false;
        for (const auto& r : records) {
          if (r.text("message") == "vossel-notify: event" && r.text("kind").starts_with("branch_pushed"))
            pushed_seen = true;
          if (pushed_seen && r.text("message") == "vossel-notify: refresh fired") return true;
        }
        return false;
      },
      60s));
  const auto heads = second_project.service->state().read_remote_heads();
  bool head_moved = false;
  for (const auto& [branch, head] : heads) head_moved = head_moved || head == *revision;
  EXPECT_TRUE(head_moved) << "the pushed revision is the second copy's remote head";
  EXPECT_EQ(second_project.service->connection_state(), ConnectionState::Online);

  host.grpc_fault({{"method", "EnvironmentGet"}, {"code", 14}, {"message", "down"}, {"count", -1}});
  ASSERT_TRUE(wait_message("vossel-notify: the server stopped answering", "", ""));
  EXPECT_EQ(second_project.service->connection_state(), ConnectionState::Offline);
  host.grpc_reset();
  ASSERT_TRUE(wait_message("vossel-notify: woken by the server answering again, reconnecting now", "", ""));
  ASSERT_TRUE(logs.wait_until(
      [](const std::vector<SupportLogRecord>& records) {
        int starts = 0;
        for (const auto& r : records)
          if (r.text("message") == "vossel-notify: event" && r.text("kind") == "subscription_start") ++starts;
        return starts >= 2;
      },
      60s))
      << "subscribed again once the server answers";
  EXPECT_EQ(second_project.service->connection_state(), ConnectionState::Online);
  tasks.stop();
}

// Closing the project while the loop's reload after the subscription's start
// waits on a server that stopped answering in the middle of the call (the
// host holds every branch listing): the stop cancels the waiting engine call
// instead of waiting it out, and the loop ends.
TEST_F(NotificationHostRoad, ClosingWhileAReloadWaitsOnAServerThatStoppedAnsweringCancelsThatCall) {
  ASSERT_TRUE(logs.installed());
  if (vossel::is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const fs::path first = dir / "first";
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x70 + i);
  const std::string url = host.grpcs_url() + "/held";
  auto made = vossel::backend_create_on_server(std::string(vossel::kProductIdentity), first, url, id, {});
  ASSERT_TRUE(made) << made.error().display();
  const fs::path second = dir / "second";
  auto cloned = vossel::backend_clone(second, url, std::nullopt, std::string(vossel::kProductIdentity), {});
  ASSERT_TRUE(cloned) << cloned.error().display();
  auto project = open_road_project(second);

  host.grpc_fault({{"method", "BranchList"}, {"code", 0}, {"delay_ms", 600000}, {"count", -1}});
  const std::size_t before = logs.records().size();
  std::string held_id;
  auto tasks = std::make_unique<VosselProjectTasks>(project, SlicePublisher{});
  tasks->start_notifications();
  ASSERT_TRUE(logs.wait_until(
      [&](const std::vector<SupportLogRecord>& records) {
        for (std::size_t i = before; i < records.size(); ++i)
          if (records[i].text("ev") == "start" && records[i].text("cmd") == "branch-list-remote") {
            held_id = records[i].text("id");
            return true;
          }
        return false;
      },
      60s))
      << "the reload after the subscription's start lists the server's branches";

  tasks.reset();  // stops and waits for the tasks
  std::string outcome;
  for (const auto& r : logs.records())
    if (r.text("ev") == "end" && r.text("id") == held_id) outcome = r.text("outcome");
  EXPECT_EQ(outcome, "cancelled") << "the held listing was cancelled, not waited out";
  // The held call ends once the host is gone.
  host.stop();
}

// A history walk that is not offline first asks the server for its
// environment. When the server holds that answer, closing the project (which
// cancels the server listing) leaves the walk, a load, to its end; abandoning
// the closing, as a stop does past its grace, cancels it instead of waiting
// out the engine's reconnects (minutes for a server that is gone).
TEST_F(NotificationHostRoad, AHistoryWalkWaitingOnTheServerEndsWhenTheClosingIsAbandoned) {
  ASSERT_TRUE(logs.installed());
  if (vossel::is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  const fs::path root = dir / "walked";
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x90 + i);
  auto made = vossel::backend_create_on_server(std::string(vossel::kProductIdentity), root, host.grpcs_url() + "/walked",
                                               id, {});
  ASSERT_TRUE(made) << made.error().display();
  auto closing = std::make_shared<ProjectClosing>();
  // Shared with the runner, which a walk that never ends leaves behind.
  auto provider = std::make_shared<EngineProvider>(root, new_engine_globals_with_product(), closing);
  auto io = std::make_shared<asio::io_context>();

  // Every answer the walk could wait on is held, so it waits wherever it asks.
  for (const char* method : {"EnvironmentGet", "RepositoryGet", "BranchGet", "BranchList", "RevisionList"})
    host.grpc_fault({{"method", method}, {"code", 0}, {"delay_ms", 600000}, {"count", -1}});
  const std::size_t before = logs.records().size();
  auto walked = asio::co_spawn(*io, provider->provider_history(WalkRequest{}), asio::use_future);
  std::thread runner([io, provider] { io->run(); });
  const bool started = logs.wait_until(
      [&](const std::vector<SupportLogRecord>& records) {
        for (std::size_t i = before; i < records.size(); ++i)
          if (records[i].text("ev") == "start" && records[i].text("cmd") == "history") return true;
        return false;
      },
      60s);
  closing->close();
  const bool held = started && walked.wait_for(2s) == std::future_status::timeout;
  closing->abandon();
  const bool ended = walked.wait_for(30s) == std::future_status::ready;
  if (ended) {
    runner.join();
  } else {
    runner.detach();
  }
  ASSERT_TRUE(started) << "the walk started";
  EXPECT_TRUE(held) << "closing leaves the walk waiting on a held server answer";
  ASSERT_TRUE(ended) << "abandoning the closing ended the walk";
  auto result = walked.get();
  ASSERT_FALSE(result) << "a cancelled walk gives no entries";
  EXPECT_TRUE(result.error().is<vcs::vcs_errors::Cancelled>()) << result.error().display();
}

}  // namespace
}  // namespace tw2::vossel_service::test
