/*
 * Checks how a command call is decided from its name, the calling window's label and the origin of
 * the page. The tests share one table and pass it to the resolver, which gives either the matching
 * entries or a refusal message. Names starting with "plugin:" are decided by window here, while a
 * program command passes from any of the tried labels as long as the page is the program's own.
 * Scopes are checked separately, since an entry refers to its scope by number and the lists
 * themselves sit in the table.
 */
#include "tw2/app_context/command_access.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tw2::app_context {
namespace {

// Built on first use and then shared read-only by the tests. The folder pattern given here comes
// back as the opener's path scope in ScopesOfTheOpener.
const CommandAccessTable& table() {
  static const CommandAccessTable t = build_command_access_table({"/data/**"});
  return t;
}

// The refusal quotes the full name as it was called, with the "plugin:" prefix when there is one.
std::string acl(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

TEST(CommandAccess, TableHoldsItsKeysAndEntries) {
  std::size_t entries = 0, main_keys = 0, overlay_keys = 0, popup_keys = 0;
  // Entries are summed, but a key counts at most once per kind of window: a key with three entries
  // for main adds 3 to entries and 1 to main_keys. One key can serve several kinds, so the three
  // key counts add up to more than the number of keys.
  for (const auto& [key, list] : table().allowed) {
    entries += list.size();
    bool main = false, overlay = false, popup = false;
    for (const auto& e : list) {
      // Sorts an entry by its first window pattern alone, so the pattern list must not be empty
      // and a later pattern would go uncounted.
      main = main || e.windows.front().text() == "main";
      overlay = overlay || e.windows.front().text() == "tw-screenshot-*";
      popup = popup || e.windows.front().text() == "tw-notice-popup";
    }
    main_keys += main, overlay_keys += overlay, popup_keys += popup;
  }
  EXPECT_EQ(table().allowed.size(), 123u);
  EXPECT_EQ(entries, 252u);
  // One fewer than the number of keys: plugin:webview|set_webview_focus has no entry for main, and
  // the next test shows it refused there.
  EXPECT_EQ(main_keys, 122u);
  EXPECT_EQ(overlay_keys, 95u);
  EXPECT_EQ(popup_keys, 4u);
  // With no deny entries, the refusals below come from finding no matching allow entry, not from a
  // denial.
  EXPECT_TRUE(table().denied.empty());
}

TEST(CommandAccess, DecisionsByWindow) {
  struct Case {
    std::string name;
    std::string window;
    std::size_t entries;  // 0: refused
  } cases[] = {
      {"plugin:window|create", "main", 1},
      {"plugin:window|create", "tw-window-", 1},
      {"plugin:window|create", "tw-window-settings", 1},
      {"plugin:window|create", "tw-screenshot-0", 0},
      {"plugin:window|create", "tw-notice-popup", 0},
      {"plugin:window|title", "tw-window", 0},
      {"plugin:window|title", "Main", 0},
      {"plugin:event|listen", "Main", 0},
      {"plugin:webview|set_webview_focus", "tw-screenshot-1", 1},
      {"plugin:webview|set_webview_focus", "main", 0},
      {"plugin:event|listen", "tw-notice-popup", 1},
      {"plugin:event|unlisten", "tw-notice-popup", 1},
      {"plugin:sentry|breadcrumb", "tw-notice-popup", 1},
      {"plugin:sentry|envelope", "tw-notice-popup", 1},
      {"plugin:event|emit", "tw-notice-popup", 0},
      {"plugin:window|title", "tw-notice-popup", 0},
      {"plugin:event|emit", "tw-screenshot-0", 1},
      {"plugin:process|restart", "main", 1},
      {"plugin:process|restart", "tw-window-x", 1},
      {"plugin:process|restart", "tw-screenshot-0", 0},
      {"plugin:process|exit", "main", 0},
      {"plugin:app|exit", "main", 0},
      {"plugin:sentry|event", "main", 0},
      {"plugin:clipboard-manager|read_text", "main", 1},
      {"plugin:clipboard-manager|write_image", "main", 0},
      {"plugin:notification|is_permission_granted", "main", 1},
      {"plugin:notification|notify", "main", 0},
      {"plugin:window|hide", "main", 0},
      {"plugin:window|show", "main", 0},
      {"plugin:window|set_title", "main", 0},
      {"plugin:window|set_focus", "main", 1},
      {"plugin:window|is_maximized", "main", 3},
      {"plugin:window|is_decorated", "main", 3},
      {"plugin:window|is_visible", "main", 2},
      {"plugin:window|is_maximized", "tw-screenshot-2", 1},
      {"plugin:opener|open_path", "main", 1},
      {"plugin:opener|open_url", "main", 1},
      {"plugin:opener|open_path", "tw-screenshot-0", 0},
      {"plugin:Window|create", "main", 0},
      {"plugin:window|Create", "main", 0},
      {"plugin:window|create ", "main", 0},
      {"plugin:windowcreate", "main", 0},
      {"plugin:", "main", 0},
  };
  // Names and labels match exactly, so a capital letter or a trailing space is enough for a
  // refusal. Several entries may match one call and all are returned, as with the 3 for
  // is_maximized from main.
  for (const auto& c : cases) {
    auto d = resolve_command_access(table(), c.name, c.window, c.window, {});
    if (c.entries == 0) {
      // Has to stop the test on failure, because error() may be read only when the result holds no
      // value.
      ASSERT_FALSE(d) << c.name << " from " << c.window;
      EXPECT_EQ(d.error(), acl(c.name));
    } else {
      // The streamed d.error() is evaluated only when the assertion fails, so a granted call never
      // reads it.
      ASSERT_TRUE(d) << c.name << " from " << c.window << ": " << d.error();
      EXPECT_FALSE(d->program_command);
      EXPECT_EQ(d->entries.size(), c.entries) << c.name << " from " << c.window;
    }
  }
}

TEST(CommandAccess, ProgramCommandsReachTheDispatcherFromEveryOwnPage) {
  // Includes "Main", which is refused plugin:event|listen above, to show that a program command
  // does not depend on a matching window pattern.
  for (std::string window : {"main", "tw-window-2", "tw-window", "Main", "tw-notice-popup", "tw-screenshot-0", "x"}) {
    auto d = resolve_command_access(table(), "list_projects", window, window, {});
    ASSERT_TRUE(d) << window;
    EXPECT_TRUE(d->program_command);
  }
  // A page from elsewhere reaches nothing, neither the program nor the shell.
  InvokeOrigin remote{false, "https://example.invalid/"};
  // Same command and label as in the loop above, so only the origin can cause this refusal.
  auto program = resolve_command_access(table(), "list_projects", "main", "main", remote);
  ASSERT_FALSE(program);
  EXPECT_EQ(program.error(), acl("list_projects"));
  EXPECT_FALSE(resolve_command_access(table(), "plugin:event|listen", "main", "main", remote));
}

TEST(CommandAccess, ScopesOfTheOpener) {
  auto open_path = resolve_command_access(table(), "plugin:opener|open_path", "main", "main", {});
  ASSERT_TRUE(open_path);
  // The entry holds an optional number, which is the key into command_scopes used on the next
  // line.
  ASSERT_EQ(open_path->entries.front()->scope, 1u);
  const auto& scope = table().command_scopes.at(1);
  ASSERT_TRUE(scope.allow);
  EXPECT_EQ(*scope.allow, (std::vector<nlohmann::ordered_json>{{{"path", "/data/**"}}}));
  // The deny list is present but empty, which is a different state from an absent one.
  EXPECT_TRUE(scope.deny && scope.deny->empty());
  auto open_url = resolve_command_access(table(), "plugin:opener|open_url", "main", "main", {});
  ASSERT_TRUE(open_url);
  // Opening a URL has no scope of its own; its patterns are in the global scopes, keyed by the
  // plugin name without "plugin:".
  EXPECT_FALSE(open_url->entries.front()->scope);
  const auto& urls = table().global_scopes.at("opener");
  ASSERT_TRUE(urls.allow);
  ASSERT_EQ(urls.allow->size(), 4u);
  EXPECT_EQ((*urls.allow)[0].dump(), R"({"url":"mailto:*"})");
  EXPECT_EQ((*urls.allow)[3].dump(), R"({"url":"https://*"})");
}

TEST(CommandAccess, LabelPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {
      {"tw-window-*", "tw-window-", true}, {"tw-window-*", "tw-window-a-b", true},
      {"tw-window-*", "tw-window", false}, {"tw-window-*", "xtw-window-1", false},
      {"main", "main", true},              {"main", "main2", false},
      {"main", "Main", false},             {"a*b*c", "aXbYbc", true},
      {"a*b*c", "aXbYbd", false},          {"*", "", true},
  };
  // A star may stand for nothing, so "tw-window-*" matches "tw-window-", and the pattern must
  // cover the whole label. For "a*b*c" on "aXbYbc" the stars can take "X" and "Yb"; with a final
  // "d" no split works.
  for (const auto& c : cases) EXPECT_EQ(LabelPattern(c.pattern).matches(c.label), c.match) << c.pattern << " " << c.label;
}

}  // namespace
}  // namespace tw2::app_context
