/*
 * Reads one submodule's state straight from the files in its git directory, without starting git.
 * read_submodule_status_row finds that directory, takes the sparse setting from the config files
 * and then the branch or commit from HEAD. Missing pieces leave the row's fields at their defaults
 * instead of failing the call.
 */
#include "tw2/git/submodule_status_row.hpp"

#include <system_error>

#include "../file_util.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Accepts git's boolean words in any case, with or without quotes, and an empty value as false.
// Other text gives none, so the caller can tell "not a boolean" from false.
std::optional<bool> parse_bool_value(std::string_view value) {
  value = trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  for (std::string_view yes : {"true", "yes", "on", "1"})
    if (ascii_iequal(value, yes)) return true;
  for (std::string_view no : {"false", "no", "off", "0", ""})
    if (ascii_iequal(value, no)) return false;
  return std::nullopt;
}

std::optional<bool> config_file_bool(const std::filesystem::path& file, std::string_view section,
                                     std::string_view key) {
  const auto text = detail::read_file_bytes(file);
  if (!text) return std::nullopt;
  return git_config_text_bool(*text, section, key);
}

}  // namespace

// Section and key match in any case, and the last readable value wins. None means that no matching
// line held a boolean.
std::optional<bool> git_config_text_bool(std::string_view text, std::string_view section, std::string_view key) {
  std::optional<bool> value;
  bool in_section = false;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = trim(text.substr(0, eol));
    // Cuts the line off before anything can skip it, so each continue below still makes progress.
    // A last line without a newline leaves the text empty and ends the loop.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      if (close == std::string_view::npos) {
        in_section = false;
        continue;
      }
      // "[core]" matches; "[core \"sub\"]" is a subsection and does not.
      in_section = ascii_iequal(trim(line.substr(1, close - 1)), section);
      // What follows the bracket is handled as a line of its own, so "[core] sparseCheckout =
      // true" sets the value.
      line = trim(line.substr(close + 1));
      if (line.empty()) continue;
    }
    if (!in_section) continue;
    const auto eq = line.find('=');
    const std::string_view name = trim(line.substr(0, eq));
    if (!ascii_iequal(name, key)) continue;
    if (eq == std::string_view::npos) {
      value = true;
      continue;
    }
    std::string_view rhs = line.substr(eq + 1);
    if (const auto comment = rhs.find_first_of("#;"); comment != std::string_view::npos) rhs = rhs.substr(0, comment);
    // An unreadable value leaves an earlier one in place: "true" followed by "maybe" still yields
    // true.
    if (auto parsed = parse_bool_value(rhs)) value = parsed;
  }
  return value;
}

SubmoduleStatusRow read_submodule_status_row(const std::filesystem::path& superproject,
                                             std::string_view relative_path,
                                             const std::optional<std::string>& recorded) {
  SubmoduleStatusRow row;
  row.recorded = recorded;
  const std::filesystem::path folder = superproject / std::filesystem::path(std::string(relative_path));
  std::error_code ec;
  // symlink_status does not follow a link, and an error gives a status that exists() treats as
  // absent, so a folder that cannot be examined reads as not initialised instead of throwing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder / ".git", ec))) return row;
  row.initialized = true;

  const std::filesystem::path git_dir = resolve_git_dir(folder);
  row.sparse = config_file_bool(git_dir / "config", "core", "sparseCheckout").value_or(false);
  if (config_file_bool(git_dir / "config", "extensions", "worktreeConfig").value_or(false)) {
    // Only a value that is present overrides; config.worktree without the key keeps the setting
    // read from config.
    if (auto own = config_file_bool(git_dir / "config.worktree", "core", "sparseCheckout")) row.sparse = *own;
  }

  const auto head = detail::read_file_bytes(git_dir / "HEAD");
  if (!head) {
    logging::log(logging::Level::Warn, "app", "submodule info: could not read the HEAD file",
                 {{"path", folder.string()}});
    return row;
  }
  const std::string_view text = trim(*head);
  if (text.starts_with("ref:")) {
    std::string_view ref = trim(text.substr(4));
    // A ref outside refs/heads/ keeps its full name as the branch, so the two kinds stay
    // distinguishable: "refs/heads/main" becomes "main", "refs/bisect/x" stays whole.
    if (ref.starts_with("refs/heads/")) ref.remove_prefix(11);
    row.branch = std::string(ref);
  } else if (!text.empty()) {
    row.head = std::string(text);
    row.detached = true;
  }
  return row;
}

}  // namespace tw2::git
