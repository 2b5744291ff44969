/*
 * Turns lists of granted permissions into a table from command keys to window patterns, then
 * decides single invokes against it. Building expands each grant through the permission manifests
 * and files an entry under every command it opens. Deciding splits the invoked name, lets a denial
 * win, and collects the entries whose patterns fit the calling window or webview. The grant points
 * into the table, so the table must stay alive and unchanged while a grant is in use.
 */
#include "tw2/app_context/command_access.hpp"

namespace tw2::app_context {
namespace {

// Greedy glob with one back-tracking point: linear in practice for the
// table's patterns, which hold at most one "*".
bool glob_match(std::string_view pattern, std::string_view text) {
  // star is the position of the last "*" seen and resume the text position where its run currently
  // ends; npos means there is nothing to go back to.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // The "*" first tries an empty run and grows only when a later character fails to match.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the "*" take one more character and retries the rest. For "tw-window-*" against
      // "tw-window-3" the pattern is used up at text position 10, so the "*" takes the "3" and
      // both end at 11.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Joins a manifest's plugin identifier and a command into the form pages invoke: "core:app" and
// "version" give "plugin:app|version", while "clipboard-manager" keeps its full name.
std::string key_for(const std::string& plugin, const std::string& command) {
  std::string_view short_name = plugin;
  if (short_name.starts_with("core:")) short_name.remove_prefix(5);
  return "plugin:" + std::string(short_name) + "|" + command;
}

struct Grant {
  const char* plugin;
  const char* permission;
  std::optional<std::uint64_t> scope = std::nullopt;
};

// The same key is put on the open_path entry and in command_scopes, which is how the two are
// linked.
constexpr std::uint64_t kOpenPathScope = 1;

}  // namespace

bool LabelPattern::matches(std::string_view label) const { return glob_match(pattern_, label); }

CommandAccessTable build_command_access_table(const std::vector<std::string>& allowed_local_paths) {
  const PermissionManifests manifests = build_permission_manifests();
  CommandAccessTable table;

  auto add_group = [&](const std::vector<std::string>& windows, std::initializer_list<Grant> grants) {
    CommandAccessEntry entry;
    for (const auto& w : windows) entry.windows.emplace_back(w);
    for (const auto& g : grants) {
      // The entry is reused for the whole group, so the scope is set again for each grant;
      // otherwise scope 1 would stay on the grants after open_path.
      entry.scope = g.scope;
      // An unknown plugin or permission yields no commands, so a misspelt grant adds nothing and
      // raises no error.
      for (const auto& [plugin, command] : granted_commands(manifests, g.plugin, g.permission))
        table.allowed[key_for(plugin, command)].push_back(entry);
    }
  };

  // The main window group grants the window queries more than once (the
  // capabilities overlap); identical entries are kept, as the decision
  // selects all of them.
  add_group({"main", "tw-window-*"},
            {{"core", "default"},
             {"dialog", "default"},
             {"drag", "default"},
             {"opener", "default"},
             {"sentry", "default"},
             {"updater", "default"},
             {"window-state", "default"},
             {"clipboard-manager", "allow-read-text"},
             {"clipboard-manager", "allow-write-text"},
             {"notification", "allow-is-permission-granted"},
             {"opener", "allow-open-path", kOpenPathScope},
             {"process", "allow-restart"},
             {"core:webview", "allow-create-webview-window"},
             {"core:window", "allow-close"},
             {"core:window", "allow-create"},
             {"core:window", "allow-minimize"},
             {"core:window", "allow-set-focus"},
             {"core:window", "allow-start-dragging"},
             {"core:window", "allow-start-resize-dragging"},
             {"core:window", "allow-toggle-maximize"},
             {"core:window", "default"},
             {"core:window", "allow-is-decorated"},
             {"core:window", "allow-is-fullscreen"},
             {"core:window", "allow-is-maximized"}});
  // Entries of different groups can share a key: "plugin:window|close" holds one from the main
  // group and one from this group, and the window label decides which applies.
  add_group({"tw-screenshot-*"}, {{"core", "default"},
                                  {"core:window", "allow-close"},
                                  {"core:window", "allow-set-focus"},
                                  {"core:webview", "allow-set-webview-focus"}});
  add_group({"tw-notice-popup"},
            {{"core:event", "allow-listen"}, {"core:event", "allow-unlisten"}, {"sentry", "default"}});

  // open_path may reach only the folders the program hands out (the data
  // folder and the open projects), never every file the user can read.
  PermissionScope open_path;
  // Both lists are present even when empty, so a start without local paths still has an allow
  // list, one with no patterns in it.
  open_path.allow.emplace();
  open_path.deny.emplace();
  for (const auto& p : allowed_local_paths) open_path.allow->push_back({{"path", p}});
  table.command_scopes[kOpenPathScope] = std::move(open_path);
  // This permission opens no commands, so the loop above leaves no trace of its URL patterns; they
  // are copied here. at() throws if the permission is ever renamed in the manifests alone.
  table.global_scopes["opener"] = manifests.at("opener").permissions.at("allow-default-urls").scope;
  return table;
}

std::expected<AccessGrant, std::string> resolve_command_access(const CommandAccessTable& table,
                                                               std::string_view name, std::string_view window,
                                                               std::string_view webview, const InvokeOrigin& origin) {
  auto refused = [&] { return std::unexpected("Command " + std::string(name) + " not allowed by ACL"); };
  AccessGrant grant;
  if (!name.starts_with("plugin:")) {
    // The table has no key for the program's own commands: only its own
    // pages reach the dispatcher.
    if (!origin.local) return refused();
    grant.program_command = true;
    return grant;
  }
  std::string_view rest = name.substr(7);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return refused();
  // "plugin:opener|open_path" gives plugin "opener" and command "open_path".
  grant.plugin = std::string(rest.substr(0, bar));
  grant.command = std::string(rest.substr(bar + 1));

  // Denials are looked up before grants, so a denied command is refused whatever window asks.
  if (auto denied = table.denied.find(std::string(name)); denied != table.denied.end() && !denied->second.empty())
    return refused();
  auto allowed = table.allowed.find(std::string(name));
  if (allowed == table.allowed.end()) return refused();
  for (const auto& entry : allowed->second) {
    // No entry serves remote pages, so a remote origin never matches.
    if (entry.local != origin.local || !origin.local) continue;
    bool matched = false;
    // One fitting pattern in either list is enough. The entries built above list no webviews, so
    // for them the window label decides.
    for (const auto& p : entry.webviews) matched = matched || p.matches(webview);
    for (const auto& p : entry.windows) matched = matched || p.matches(window);
    if (matched) grant.entries.push_back(&entry);
  }
  if (grant.entries.empty()) return refused();
  return grant;
}

}  // namespace tw2::app_context
