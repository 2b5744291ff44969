/*
 * Checks the permission manifests, one per plugin, and how a permission identifier expands into
 * the commands it grants. The first two tests walk the manifests and compare their totals and
 * optional fields. The last expands identifiers through granted_commands, which returns pairs of
 * plugin and command, because one set can grant commands of several plugins. The totals are exact,
 * so adding or removing a command means updating them.
 */
#include "tw2/app_context/permissions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tw2::app_context {
namespace {

TEST(Permissions, ManifestsHoldEveryCommandWithBothPermissions) {
  auto manifests = build_permission_manifests();
  ASSERT_EQ(manifests.size(), 19u);
  std::size_t commands = 0, permissions = 0, references = 0;
  for (const auto& [plugin, m] : manifests) {
    commands += m.commands.size();
    permissions += m.permissions.size();
    ASSERT_TRUE(m.default_set) << plugin;
    EXPECT_EQ(m.default_set->identifier, "default");
    references += m.default_set->permissions.size();
    EXPECT_TRUE(std::is_sorted(m.commands.begin(), m.commands.end())) << plugin;
    for (const auto& c : m.commands) {
      // Command names use underscores and permission identifiers hyphens, so a command set_focus
      // needs allow-set-focus and deny-set-focus.
      std::string h = c;
      std::replace(h.begin(), h.end(), '_', '-');
      // Asserted before the at() calls below, which would throw on a missing key and lose the
      // message naming the plugin and command.
      ASSERT_TRUE(m.permissions.contains("allow-" + h)) << plugin << " " << c;
      ASSERT_TRUE(m.permissions.contains("deny-" + h)) << plugin << " " << c;
      EXPECT_EQ(m.permissions.at("allow-" + h).allow_commands, std::vector<std::string>{c});
      EXPECT_EQ(m.permissions.at("deny-" + h).deny_commands, std::vector<std::string>{c});
    }
  }
  EXPECT_EQ(commands, 209u);
  // Two permissions for each of the 209 commands make 418; the remaining one is the opener's
  // allow-default-urls, which belongs to no command.
  EXPECT_EQ(permissions, 419u);
  // Counts the names as listed in the default sets, before any of them is expanded into commands.
  EXPECT_EQ(references, 138u);
}

TEST(Permissions, RecordsCarryNoOptionalPartsBeyondTheOpenerScope) {
  for (const auto& [plugin, m] : build_permission_manifests()) {
    EXPECT_TRUE(m.permission_sets.empty()) << plugin;
    EXPECT_FALSE(m.global_scope_schema) << plugin;
    ASSERT_TRUE(m.default_set) << plugin;
    EXPECT_EQ(m.default_set->description, "") << plugin;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description) << plugin << " " << id;
      EXPECT_FALSE(p.platforms) << plugin << " " << id;
      EXPECT_FALSE(p.version) << plugin << " " << id;
      EXPECT_FALSE(p.scope.deny) << plugin << " " << id;
      // Works in both directions: the scope must be there for this one permission and absent from
      // the others.
      EXPECT_EQ(p.scope.allow.has_value(), plugin == "opener" && id == "allow-default-urls") << plugin << " " << id;
    }
  }
  // Takes a copy, since the manifests are a temporary that is gone after this statement and a
  // reference into it would dangle.
  const auto urls = build_permission_manifests().at("opener").permissions.at("allow-default-urls").scope.allow;
  ASSERT_TRUE(urls);
  EXPECT_EQ(nlohmann::ordered_json(*urls).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
}

TEST(Permissions, DefaultSetsGrantWhatTheySay) {
  auto m = build_permission_manifests();
  auto core = granted_commands(m, "core", "default");
  EXPECT_EQ(core.size(), 92u);
  // Expanding "core" yields commands under the names of its parts, such as "core:window", and none
  // under plain "core".
  for (const auto& [plugin, _] : core) EXPECT_TRUE(plugin.starts_with("core:")) << plugin;
  EXPECT_TRUE(granted_commands(m, "clipboard-manager", "default").empty());
  // This permission carries only a URL scope, so holding it grants no command.
  EXPECT_TRUE(granted_commands(m, "opener", "allow-default-urls").empty());
  const auto& urls = m.at("opener").permissions.at("allow-default-urls");
  ASSERT_TRUE(urls.scope.allow);
  EXPECT_EQ(urls.scope.allow->size(), 4u);
  EXPECT_FALSE(urls.scope.deny);

  struct Left {
    const char* plugin;
    const char* command;
  } left_out[] = {{"core:window", "close"}, {"opener", "open_path"}, {"sentry", "event"}};
  // Joins the core default with the plugin's own default, because a command could be granted
  // through either.
  for (const auto& l : left_out) {
    std::set<std::pair<std::string, std::string>> granted;
    for (const auto& g : granted_commands(m, "core", "default")) granted.insert(g);
    for (const auto& g : granted_commands(m, l.plugin, "default")) granted.insert(g);
    EXPECT_FALSE(granted.contains({l.plugin, l.command})) << l.plugin << " " << l.command;
  }
  // The same identifier in several manifests names a different plugin's command each time.
  for (const char* plugin : {"core:image", "core:menu", "core:tray"})
    EXPECT_EQ(granted_commands(m, plugin, "allow-new"), (std::vector<std::pair<std::string, std::string>>{{plugin, "new"}}));
}

}  // namespace
}  // namespace tw2::app_context
