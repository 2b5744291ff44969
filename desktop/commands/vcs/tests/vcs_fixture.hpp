#pragma once
// The version-control commands on a dispatcher over real repositories: a
// Git project opened on a temporary clone with its own remote, and a Vossel
// project (whose side this build lacks).

#include <gtest/gtest.h>
#include <unistd.h>

#include "remote_fixture.hpp"
#include "service_fixture.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/commands/vcs/vcs_commands.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"

namespace tw2::commands::vcs::test {

using namespace tw2::git_service::test;  // NOLINT: the shared git fixtures
using nlohmann::json;

inline constexpr const char* kGitProject = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* kVosselProject = "66666666-7777-4888-9999-aaaaaaaaaaaa";
inline constexpr const char* kClosedProject = "99999999-2222-4333-8444-555555555555";

class VcsCommandTest : public ::testing::Test {
 protected:
  VcsCommandTest() {
    env = make_vcs_command_env(h.context, h.operations);
    install_vcs_commands(h.dispatcher(), env);
    open(kGitProject, ProjectKind::Git, clones.mine);
    std::filesystem::create_directories(clones.tmp.path() / "film");
    open(kVosselProject, ProjectKind::Vossel, clones.tmp.path() / "film");
  }
  ~VcsCommandTest() override { h.join(); }

  void open(const std::string& id, ProjectKind kind, const fs::path& root) {
    auto p = std::make_shared<OpenProject>();
    p->id = id;
    p->root = root;
    p->kind = kind;
    p->name = kind == ProjectKind::Git ? "Game" : "Film";
    p->git_handles = new_handles();
    h.context.registry->insert_if_absent(p);
  }

  json git_args(json extra = json::object()) {
    extra["projectId"] = kGitProject;
    return extra;
  }

  // The names of the events sent so far, in order.
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : h.events()) names.push_back(e.name);
    return names;
  }
  std::size_t count_events(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : h.events()) n += e.name == name;
    return n;
  }

  // Waits until the command's work signals on `ready_fd` (a FIFO that a
  // stand-in program it runs writes to) and cancels the operation the command
  // started. The caller closes the release end only once the command has
  // answered: released at once, the work could end before the cancel reaches
  // it on a busy machine, and answer as done.
  void cancel_once_ready(int ready_fd, const char* reached) {
    char byte = 0;
    ASSERT_EQ(::read(ready_fd, &byte, 1), 1) << reached;
    std::string id;
    for (const auto& e : h.events())
      if (e.name == "op:started") id = e.payload.value("id", "");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(h.operations->cancel(id).has_value());
  }

  // Runs `command`, which must be refused because the repository state is
  // still loading from its cache.
  void expect_loading_refusal(const char* command, const json& args) {
    const std::string text = h.error(command, args);
    const auto refused = json::parse(text, nullptr, false);
    ASSERT_TRUE(refused.is_object()) << text;
    EXPECT_EQ(refused.value("category", ""), "state_not_ready") << text;
    EXPECT_EQ(refused.value("message", ""), "Please wait — loading project data");
  }

  TwoClones clones;
  testing::CommandHarness h;
  std::shared_ptr<VcsCommandEnv> env;
};

}  // namespace tw2::commands::vcs::test
