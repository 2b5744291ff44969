/*
 * Builds the rows of the submodule list from git's files on disk and from config values that git
 * prints. For each entry build_submodule_list_rows resolves the URL, reads HEAD and the sparse
 * setting through resolve_repository_dirs, and derives the row's state from both the entry and the
 * disk. Up to four entries are worked on at a time, and the rows come back in the order of the
 * entries. The text parsers here start no process and can be used on their own.
 */
#include "tw2/git/submodule_rows.hpp"

#include <cerrno>
#include <future>
#include <system_error>

#include "file_util.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/remote_url.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

constexpr std::size_t kSubmoduleRowsAtOnce = 4;

std::string_view unquote(std::string_view v) {
  v = trim(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

// Scans the whole text and lets the last matching line win, as git does for a single value. The
// section must be passed in lower case, because only the name found in the file is lowered; the
// key may have any case. Unset means no matching line was found, which callers need to tell apart
// from False.
ConfigBool config_text_bool(std::string_view text, std::string_view section, std::string_view key) {
  // Git reads past a UTF-8 byte-order mark (Notepad writes one); kept, it
  // would hide the first section header, "[core]" in most files.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  ConfigBool result = ConfigBool::Unset;
  std::string current;
  for (auto raw : lines(text)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    if (line.starts_with('[')) {
      const auto close = line.find(']');
      // A subsection header such as [core "x"] keeps its quoted part and so does not match "core".
      current = ascii_lower(trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1)));
      // Git also reads "[core] key = value" on one line.
      line = close == std::string_view::npos ? std::string_view() : trim(line.substr(close + 1));
      if (line.empty()) continue;
    }
    if (current != section) continue;
    const auto eq = line.find('=');
    if (ascii_lower(trim(line.substr(0, eq))) != ascii_lower(key)) continue;
    // A key without "=" is git's short form for true, whereas "key =" with nothing after it falls
    // through to False.
    if (eq == std::string_view::npos) {
      result = ConfigBool::True;
      continue;
    }
    std::string_view value = line.substr(eq + 1);
    if (auto cut = value.find_first_of("#;"); cut != std::string_view::npos) value = value.substr(0, cut);
    const std::string lowered = ascii_lower(unquote(value));
    result = lowered == "true" || lowered == "yes" || lowered == "on" || lowered == "1" ? ConfigBool::True
                                                                                        : ConfigBool::False;
  }
  return result;
}

// Gives the branch only for a symbolic HEAD under refs/heads/: "ref: refs/heads/main" loses the 4
// characters of "ref:", is trimmed, then loses the 11 of "refs/heads/" and leaves "main". A commit
// id, another kind of ref or an empty branch name gives none.
std::optional<std::string> parse_head_branch(std::string_view head_text) {
  std::string_view text = trim(head_text);
  if (!text.starts_with("ref:")) return std::nullopt;
  text = trim(text.substr(4));
  if (!text.starts_with("refs/heads/") || text.size() <= 11) return std::nullopt;
  return std::string(text.substr(11));
}

// The order is the preference: for the branch main, first origin/main, then the remote's default
// through origin/HEAD, which is on the list even without a branch.
std::vector<std::string> upstream_ref_candidates(const std::optional<std::string>& branch) {
  std::vector<std::string> refs;
  if (branch) {
    const std::string_view name = trim(*branch);
    if (!name.empty() && name != ".") refs.push_back("refs/remotes/origin/" + *branch);
  }
  refs.emplace_back("refs/remotes/origin/HEAD");
  return refs;
}

// Fills in as much as the disk allows. Without a .git entry only the recorded commit is set, and
// an unreadable HEAD leaves branch and commit empty, which submodule_row_state later turns into
// Error.
SubmoduleDiskState resolve_repository_dirs(const std::filesystem::path& root, std::string_view path,
                                           const std::optional<std::string>& recorded) {
  SubmoduleDiskState state;
  state.recorded = recorded;
  const std::filesystem::path folder = root / std::filesystem::path(path);
  if (!has_git_entry(folder)) return state;
  state.initialized = true;
  const std::filesystem::path git_dir = resolve_git_dir(folder);
  // A linked worktree shares its repository's config; only config.worktree
  // is its own.
  const std::string config =
      detail::read_file_bytes(resolve_common_git_dir(git_dir) / "config").value_or(std::string());
  state.sparse = config_text_bool(config, "core", "sparsecheckout") == ConfigBool::True;
  // Git reads config.worktree only when this extension is on. A value there replaces the shared
  // one in both directions, so an explicit false switches sparse off, while Unset keeps what the
  // shared config said.
  if (config_text_bool(config, "extensions", "worktreeconfig") == ConfigBool::True) {
    const std::string worktree = detail::read_file_bytes(git_dir / "config.worktree").value_or(std::string());
    if (auto own = config_text_bool(worktree, "core", "sparsecheckout"); own != ConfigBool::Unset)
      state.sparse = own == ConfigBool::True;
  }
  auto head = detail::read_file_bytes(git_dir / "HEAD");
  if (!head) {
    const int error = errno;  // left by the failed read
    logging::log(logging::Level::Warn, "app", "submodule info: could not read the HEAD file",
                 {{"path", path_to_text(git_dir / "HEAD")}, {"error", std::system_category().message(error)}});
    return state;
  }
  state.branch = parse_head_branch(*head);
  const std::string_view text = trim(*head);
  // A HEAD that is a ref outside refs/heads/ sets neither branch nor commit; only a bare commit id
  // counts as detached.
  if (!state.branch && !text.empty() && !text.starts_with("ref:")) {
    state.head_commit = std::string(text);
    state.detached = true;
  }
  return state;
}

std::string_view submodule_row_state_text(SubmoduleRowState state) {
  switch (state) {
    case SubmoduleRowState::Loaded: return "loaded";
    case SubmoduleRowState::Sparse: return "sparse";
    case SubmoduleRowState::NotLoaded: return "notLoaded";
    case SubmoduleRowState::Disconnected: return "disconnected";
    case SubmoduleRowState::Error: return "error";
  }
  return "error";
}

// The order of the checks is the precedence: an inactive submodule is Disconnected even when it is
// checked out, and a missing checkout is reported before an unreadable HEAD.
SubmoduleRowState submodule_row_state(const SubmoduleStateRow& row, const SubmoduleDiskState& disk) {
  if (!row.active) return SubmoduleRowState::Disconnected;
  if (!row.initialized) return SubmoduleRowState::NotLoaded;
  if (!disk.branch && !disk.head_commit) return SubmoduleRowState::Error;
  return row.sparse ? SubmoduleRowState::Sparse : SubmoduleRowState::Loaded;
}

std::optional<std::string> read_git_config_value(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                                 std::string_view key) {
  // Exit code 1 means the key is not set and must not be logged as a failure. Callers get none in
  // both cases; only a real failure leaves a warning.
  GitCommand c = git_command_accept_exit_code(new_git_command(handles, dir), {1});
  c.add_args({"config", "--get"});
  c.arg(key);
  c.lock_mode = GitLockMode::Unserialized;
  // Bytes: a value that is no UTF-8 is still the one git uses, never a
  // failed read that would let another URL stand in for it.
  auto out = run_git_command_bytes(std::move(c), vcs::CancellationToken());
  if (!out) {
    logging::log(logging::Level::Warn, "app", "submodule url: could not read the config",
                 {{"path", path_to_text(dir)}, {"key", std::string(key)}, {"error", out.error().display()}});
    return std::nullopt;
  }
  const std::string_view value = trim(out->stdout_bytes);
  // An unset key (exit code 1) prints nothing.
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// Each leading "../" cuts one part off the remote URL, and the separator at the last cut joins
// what is left. From "host:team/app", "../../lib" first cuts at "/" and then at ":", so the result
// is "host:lib" with the colon kept.
std::string resolve_relative_url(std::string_view remote_url, std::string_view relative) {
  std::string base(remote_url);
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  std::string_view rest = relative;
  char sep = '/';
  while (rest.size() > 1) {
    if (rest.starts_with("./")) {
      rest.remove_prefix(2);
    } else if (rest.starts_with("../")) {
      rest.remove_prefix(3);
      const auto cut = base.find_last_of("/\\:");
      if (cut == std::string::npos) {
        // More "../" than the base has parts empties it, and the remaining relative part is
        // returned alone.
        base.clear();
      } else {
        sep = base[cut];
        base.resize(cut);
      }
    } else {
      break;
    }
  }
  return base.empty() ? std::string(rest) : base + sep + std::string(rest);
}

std::optional<std::string> resolve_submodule_url(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                                 const GitmodulesEntry& entry) {
  if (auto own = read_git_config_value(handles, repo_dir, "submodule." + entry.name + ".url")) return own;
  if (!entry.url) return std::nullopt;
  const std::string& url = *entry.url;
  const bool relative = (url.size() > 1 && url.starts_with("./")) || (url.size() > 2 && url.starts_with("../"));
  if (!relative) return url;
  const auto remote = resolve_submodule_fetch_remote(handles, repo_dir);
  if (!remote) return std::nullopt;
  const auto remote_url = read_git_config_value(handles, repo_dir, "remote." + *remote + ".url");
  if (!remote_url) return std::nullopt;
  return resolve_relative_url(*remote_url, url);
}

std::vector<SubmoduleListRow> build_submodule_list_rows(const GitRunnerHandles& handles,
                                                        std::span<const SubmoduleListEntry> entries) {
  auto one = [&](const SubmoduleListEntry& e) {
    SubmoduleListRow row;
    const auto url = resolve_submodule_url(handles, e.repo_dir, e.row.entry);
    const SubmoduleDiskState disk = resolve_repository_dirs(e.repo_dir, e.row.entry.path, e.row.recorded);
    row.state = submodule_row_state(e.row, disk);
    if (row.state == SubmoduleRowState::Error) row.error = "Its current commit cannot be read";
    if (url) {
      // Both forms derive from the URL as resolved, so the web address does not depend on the
      // normalised text.
      row.web_url = remote_web_url(*url);
      row.url = normalize_remote_url(*url);
    }
    row.path = replace_all(e.path, "\\", "/");
    row.name = e.row.entry.name;
    row.depth = e.depth;
    row.branch = disk.branch;
    row.head = disk.head_commit;
    row.detached = disk.detached;
    return row;
  };
  std::vector<SubmoduleListRow> rows;
  // Works in batches: ten entries run as 4, 4 and 2, and a batch starts only after the previous
  // one has finished. Collecting the futures in start order keeps the rows in entry order.
  for (std::size_t start = 0; start < entries.size(); start += kSubmoduleRowsAtOnce) {
    std::vector<std::future<SubmoduleListRow>> running;
    // The tasks hold references to the handles and the entries. Both must outlive the batch, which
    // the get() calls below ensure, and the handles are used from several threads at once.
    for (std::size_t i = start; i < std::min(entries.size(), start + kSubmoduleRowsAtOnce); ++i)
      running.push_back(std::async(std::launch::async, one, std::cref(entries[i])));
    for (auto& f : running) rows.push_back(f.get());
  }
  return rows;
}

}  // namespace tw2::git
