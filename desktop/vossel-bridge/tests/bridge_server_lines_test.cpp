// Two copies of one server project both change a file; the second pushes
// first, so the first's push is refused and its sync must merge the two
// lines and report the file in conflict. And a push after the server was
// restarted goes through without restarting the program.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "tw2/commands/merge/conflict_commands.hpp"
#include "tw2/commands/projects/project_commands.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/commands/vcs/vcs_commands.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel_bridge/vossel_bridge.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace tw2::vossel_bridge::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void put_diverged_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string diverged_file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

const json kDivergedAll = {{"mode", "all"}, {"excluded", json::array()}};

class DivergedSync : public ::testing::Test {
 protected:
  DivergedSync() {
    env.set("VOSSEL_GLOBAL_PATH", (work / "global").string());
    tw2::vossel::set_machine_offline_for_testing(false);
    h.context.vossel = bridge.backend;
    commands::install_project_commands(h.dispatcher(), h.context);
    vcs_env = commands::vcs::make_vcs_command_env(h.context, h.operations, bridge.side);
    commands::vcs::install_vcs_commands(h.dispatcher(), vcs_env);
    commands::merge::install_conflict_commands(h.dispatcher(), vcs_env);
  }
  ~DivergedSync() override {
    h.join();
    tw2::vossel::set_machine_offline_for_testing(std::nullopt);
  }
  std::string open(json args) {
    args["vcs"] = "vossel";
    const std::string id = h.ok("create_project", args).value("id", std::string());
    EXPECT_TRUE(h.call("open_project", {{"projectId", id}}).ok);
    return id;
  }

  ::vossel::testing::TempDir work;
  ::vossel::testing::EnvGuard env;
  ::vossel::host::HostProcess host{VOSSEL_HOST_PROGRAM, work / "host"};
  VosselBridge bridge = make_vossel_bridge();
  commands::testing::CommandHarness h;
  std::shared_ptr<commands::vcs::VcsCommandEnv> vcs_env;
};

TEST_F(DivergedSync, ASyncAfterARefusedPushMergesAndReportsTheConflict) {
  const fs::path first = work / "a";
  const std::string a = open({{"name", "A"}, {"path", first.string()}, {"serverUrl", host.grpc_url()}});
  put_diverged_file(first / "notes.txt", "one\n");
  h.ok("commit", {{"projectId", a}, {"message", "first"}, {"selection", kDivergedAll}});
  h.ok("push", {{"projectId", a}});
  auto row = h.context.db->get_project_by_id(a);
  ASSERT_TRUE(row && *row && (*row)->remote_url);

  const fs::path second = work / "b";
  const std::string b = open({{"name", "B"}, {"path", second.string()}, {"remoteUrl", *(*row)->remote_url}});
  put_diverged_file(second / "notes.txt", "b's\n");
  h.ok("commit", {{"projectId", b}, {"message", "b"}, {"selection", kDivergedAll}});
  h.ok("push", {{"projectId", b}});

  put_diverged_file(first / "notes.txt", "a's\n");
  h.ok("commit", {{"projectId", a}, {"message", "a"}, {"selection", kDivergedAll}});
  EXPECT_FALSE(h.call("push", {{"projectId", a}}).ok) << "a push behind the server went through";
  const json synced = h.ok("vossel_sync_working_copy", {{"projectId", a}});
  EXPECT_EQ(synced.value("type", std::string()), "syncedWithConflicts") << synced.dump();
  EXPECT_EQ(synced.value("conflicted", 0), 1) << synced.dump();
  // Both sides are in the file for the person to settle.
  const std::string merged = diverged_file_text(first / "notes.txt");
  EXPECT_NE(merged.find("a's"), std::string::npos) << merged;
  EXPECT_NE(merged.find("b's"), std::string::npos) << merged;
  // The other copy is untouched.
  EXPECT_EQ(diverged_file_text(second / "notes.txt"), "b's\n");

  // "Mine" is this copy's own version, though the sync merged it onto the
  // server's line.
  auto taken = h.call("take_side", {{"projectId", a}, {"paths", {"notes.txt"}}, {"side", "Current"}});
  ASSERT_TRUE(taken.ok) << taken.value.dump();
  EXPECT_EQ(diverged_file_text(first / "notes.txt"), "a's\n");
}

}  // namespace
}  // namespace tw2::vossel_bridge::test

namespace tw2::vossel_bridge::test {
namespace {

class RestartedHost : public ::testing::Test {
 protected:
  RestartedHost() {
    env.set("VOSSEL_GLOBAL_PATH", (work / "global").string());
    tw2::vossel::set_machine_offline_for_testing(false);
    ::vossel::grpc::SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(10),
                                                                  std::chrono::milliseconds(50));
    h.context.vossel = bridge.backend;
    commands::install_project_commands(h.dispatcher(), h.context);
    vcs_env = commands::vcs::make_vcs_command_env(h.context, h.operations, bridge.side);
    commands::vcs::install_vcs_commands(h.dispatcher(), vcs_env);
  }
  ~RestartedHost() override {
    h.join();
    tw2::vossel::set_machine_offline_for_testing(std::nullopt);
  }

  ::vossel::testing::TempDir work;
  ::vossel::testing::EnvGuard env;
  std::optional<::vossel::host::HostProcess> host{std::in_place, VOSSEL_HOST_PROGRAM, work / "host"};
  VosselBridge bridge = make_vossel_bridge();
  commands::testing::CommandHarness h;
  std::shared_ptr<commands::vcs::VcsCommandEnv> vcs_env;
};

TEST_F(RestartedHost, APushAfterTheServerCameBackGoesThrough) {
  const fs::path folder = work / "a";
  const std::string id =
      h.ok("create_project", {{"name", "A"}, {"path", folder.string()}, {"serverUrl", host->grpc_url()}, {"vcs", "vossel"}})
          .value("id", std::string());
  ASSERT_TRUE(h.call("open_project", {{"projectId", id}}).ok);
  put_diverged_file(folder / "notes.txt", "one\n");
  h.ok("commit", {{"projectId", id}, {"message", "first"}, {"selection", kDivergedAll}});
  h.ok("push", {{"projectId", id}});
  put_diverged_file(folder / "notes.txt", "two\n");
  h.ok("commit", {{"projectId", id}, {"message", "second"}, {"selection", kDivergedAll}});
  const auto ports = host->ports();
  host.reset();
  EXPECT_FALSE(h.call("push", {{"projectId", id}}).ok) << "a push without a server went through";
  host.emplace(VOSSEL_HOST_PROGRAM, work / "host", ports);
  auto again = h.call("push", {{"projectId", id}});
  EXPECT_TRUE(again.ok) << again.value.dump();
}

}  // namespace
}  // namespace tw2::vossel_bridge::test
