#pragma once
// Which window may invoke which of the window shell's commands.
//
// Keys are "plugin:<plugin>|<command>", with the core's plugins under their
// short names ("plugin:window|create"). The program's own commands (names
// without "plugin:") are not in the table: from the program's own pages they
// always go on to the dispatcher. Built once with the application context;
// read-only afterwards, so any thread may decide without a lock.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/app_context/permissions.hpp"

namespace tw2::app_context {

// A label pattern: "*" matches any run of characters (also none), every other
// character itself; the whole label must match, case-sensitively.
class LabelPattern {
 public:
  explicit LabelPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  bool matches(std::string_view label) const;
  const std::string& text() const { return pattern_; }
  bool operator==(const LabelPattern&) const = default;

 private:
  std::string pattern_;
};

struct CommandAccessEntry {
  bool local = true;                 // every entry: the program's own pages only
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope;  // key into CommandAccessTable::command_scopes
  bool operator==(const CommandAccessEntry&) const = default;
};

struct CommandAccessTable {
  std::map<std::string, std::vector<CommandAccessEntry>> allowed;
  std::map<std::string, std::vector<CommandAccessEntry>> denied;
  std::map<std::uint64_t, PermissionScope> command_scopes;
  std::map<std::string, PermissionScope> global_scopes;
};

// Where the invoking page comes from.
struct InvokeOrigin {
  bool local = true;  // one of the program's own pages
  std::string url;    // the page's address when not local
};

struct AccessGrant {
  bool program_command = false;  // goes to the program's dispatcher
  std::string plugin;            // shell commands: the plugin identifier ("window", "opener", ...)
  std::string command;           // shell commands: the command name
  std::vector<const CommandAccessEntry*> entries;  // shell commands: never empty, stored order
};

// `allowed_local_paths` narrows command scope 1 (the opener's open_path):
// each value becomes one {"path": <pattern>} object of the allow list.
CommandAccessTable build_command_access_table(const std::vector<std::string>& allowed_local_paths);

// The decision for one invoke. A refusal is the text the page receives:
// "Command <name> not allowed by ACL"; nothing of the command runs then.
std::expected<AccessGrant, std::string> resolve_command_access(const CommandAccessTable& table,
                                                               std::string_view name, std::string_view window,
                                                               std::string_view webview, const InvokeOrigin& origin);

}  // namespace tw2::app_context
