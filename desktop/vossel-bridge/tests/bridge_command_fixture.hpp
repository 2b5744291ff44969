#pragma once
// A command layer over one Vossel bridge, as the program installs it: the
// project, version-control and browser commands, with local projects made
// through the commands. A loopback host is started only by the tests that
// ask for a server.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "tw2/commands/browser/browser_commands.hpp"
#include "tw2/commands/projects/project_commands.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/commands/vcs/vcs_commands.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/state_slice.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel_bridge/vossel_bridge.hpp"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace tw2::vossel_bridge::bridge_fixture {

namespace fs = std::filesystem;
using nlohmann::json;

inline void put_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

inline std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The "message" of an error reply's JSON text; the text itself otherwise.
inline std::string message_of(const std::string& error) {
  auto parsed = json::parse(error, nullptr, false);
  if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) return parsed["message"];
  return error;
}

inline json paths_selection(std::vector<std::string> paths) { return {{"mode", "paths"}, {"paths", paths}}; }
inline json all_selection() { return {{"mode", "all"}, {"excluded", json::array()}}; }

class BridgeCommandFixture : public ::testing::Test {
 protected:
  BridgeCommandFixture() {
    env.set("VOSSEL_GLOBAL_PATH", (work / "global").string());
    tw2::vossel::set_machine_offline_for_testing(false);
    h.context.vossel = bridge.backend;
    commands::install_project_commands(h.dispatcher(), h.context);
    commands::install_browser_commands(h.dispatcher(), h.context);
    vcs_env = commands::vcs::make_vcs_command_env(h.context, h.operations, bridge.side);
    commands::vcs::install_vcs_commands(h.dispatcher(), vcs_env);
  }
  ~BridgeCommandFixture() override {
    h.join();
    tw2::vossel::set_machine_offline_for_testing(std::nullopt);
  }

  // Creates and opens a Vossel project; its id.
  std::string create(json args) {
    args["vcs"] = "vossel";
    auto created = h.ok("create_project", args);
    const std::string id = created.value("id", std::string());
    EXPECT_FALSE(id.empty()) << created.dump();
    EXPECT_TRUE(h.call("open_project", {{"projectId", id}}).ok);
    return id;
  }
  std::string create_local(const fs::path& folder) { return create({{"name", folder.filename().string()}, {"path", folder.string()}}); }

  operations::RepoHandle handle_of(const std::string& id) {
    return operations::RepoHandle{commands::ProjectKind::Vossel, nullptr, "", id, "P", nullptr, nullptr};
  }
  // Commits the chosen paths; the new revision's id.
  std::string commit(const std::string& id, const std::string& message, const std::vector<std::string>& paths) {
    h.ok("commit", {{"projectId", id}, {"message", message}, {"selection", paths_selection(paths)}});
    auto history = bridge.side->history_page(handle_of(id), 0, 1);
    EXPECT_TRUE(history && !history->empty());
    if (!history || history->empty()) return {};
    EXPECT_EQ(history->front().commit.message, message);
    return history->front().commit.id;
  }

  // The blob ids the project's loaded file tree gives those of `paths` it
  // holds with one.
  std::map<std::string, std::string> tree_versions(const std::string& id, const std::vector<std::string>& paths) {
    std::map<std::string, std::string> out;
    auto slots = bridge.tree_slots(id);
    EXPECT_TRUE(slots) << "project " << id << " is not open";
    if (!slots) return out;
    EXPECT_TRUE(slots->tree->with_value([&](const git_service::ArenaTree& tree) {
      for (const auto& path : paths)
        if (const auto* node = git_service::arena_tree_lookup_path(tree, path); node && node->blob_id)
          out[path] = *node->blob_id;
    })) << "the tree is not loaded";
    return out;
  }

  ::vossel::testing::TempDir work;
  ::vossel::testing::EnvGuard env;
  VosselBridge bridge = make_vossel_bridge();
  commands::testing::CommandHarness h;
  std::shared_ptr<commands::vcs::VcsCommandEnv> vcs_env;
};

}  // namespace tw2::vossel_bridge::bridge_fixture
