/*
 * Checks the workspace commands through a fresh harness per test: the empty lists and their id
 * check, the choice and order of a slot's contributions, and the sidebar entries a harness starts
 * with.
 */
#include "tw2/commands/workspace/workspace_commands.hpp"

#include <gtest/gtest.h>

#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands {
namespace {

using nlohmann::json;

TEST(WorkspaceCommands, ListsAreEmptyAndIdsAreChecked) {
  testing::CommandHarness h;
  install_workspace_commands(h.dispatcher(), h.context);
  for (auto name : {"list_workspace_settings_projects", "list_workspace_settings_members", "list_workspace_settings_roles"}) {
    EXPECT_EQ(h.ok(name, {{"workspaceId", vcs::new_uuid_v4()}}), json::array()) << name;
    // The id is checked although the answer never depends on it, and the message carries the name
    // of the command that was called.
    EXPECT_EQ(h.error(name, {{"workspaceId", "abc"}}),
              std::string("invalid args `workspaceId` for command `") + name +
                  "`: UUID parsing failed: invalid length: expected length 32 for simple format, found 3");
  }
}

TEST(WorkspaceCommands, ContributionsOfASlotInOrder) {
  testing::CommandHarness h;
  // This replaces the harness's own contributions. "Side" differs from "side" only in case and has
  // the lowest order, so a match that ignored case would put c first. b and d tie at 0 and must
  // stay in this sequence, after a at -1.
  h.context.contributions = {{"side", "b", "B", "CompB", std::nullopt, 0},
                             {"side", "a", "A", "CompA", "x/y", -1},
                             {"Side", "c", "C", "CompC", std::nullopt, -5},
                             {"side", "d", "D", "CompD", std::nullopt, 0}};
  install_workspace_commands(h.dispatcher(), h.context);
  auto list = h.ok("get_contributions", {{"slot", "side"}});
  std::vector<std::string> ids;
  for (auto& c : list) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_TRUE(list[1]["path"].is_null());
  EXPECT_EQ(list[0]["path"], "x/y");
  // A slot that nothing matches gives an empty array, not an error.
  EXPECT_EQ(h.ok("get_contributions", {{"slot", "none"}}), json::array());
}

TEST(WorkspaceCommands, TheSidebarHoldsTheBuiltInPiecesInOrder) {
  testing::CommandHarness h;
  install_workspace_commands(h.dispatcher(), h.context);
  // The context is left as the harness made it, so this pins the default entries, their orders 0,
  // 10 and 100 included.
  EXPECT_EQ(h.ok("get_contributions", {{"slot", "sidebar"}}), json::parse(R"([
    {"slot":"sidebar","id":"core.timeline","label":"Timeline","component":"Timeline","order":0,"path":"/timeline"},
    {"slot":"sidebar","id":"core.locked_files","label":"Locked Files","component":"LockedFiles","order":10,
     "path":"/locked-files"},
    {"slot":"sidebar","id":"core.settings","label":"Project Settings","component":"ProjectSettings","order":100,
     "path":"/settings"}])"));
}

}  // namespace
}  // namespace tw2::commands
