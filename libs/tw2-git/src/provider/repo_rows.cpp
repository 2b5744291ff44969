/*
 * Builds one row for each entry of a project's submodule tree, with its branch, state, push and
 * pull counts and merge flag. read_repo_rows lists the tree, sorts it by path and has read_row
 * fill the rows on worker threads, a few at a time. read_row works mainly from files in the git
 * folder and starts git through the handles just to count commits, once an upstream ref is found.
 * A failed count is logged and the row is still returned, while a failed listing ends the call
 * with its error.
 */
#include "tw2/git/repo_rows.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <variant>

#include "../file_util.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/head_and_paths.hpp"
#include "tw2/git/in_progress.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/ref_files.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;

// Upper bound on the read_row threads alive at once; each may run up to two git commands, one
// after the other.
constexpr std::size_t kRowsAtOnce = 4;

// The flag is true when the ref comes from the branch's own config and false when it is a guess;
// count_against_upstream counts the push side differently for the two.
struct Upstream {
  std::string ref;
  bool configured = false;
};

// A loose ref is a file; a folder of that name only holds longer names
// ("origin/feature/x") and is no ref, nor can packed-refs then list one.
bool upstream_ref_exists(RefLookupContext& refs, const fs::path& git_dir, const std::string& ref) {
  // In a linked worktree the shared refs lie in the common folder, not in the worktree's own, so
  // both are tried and the first hit of any kind decides.
  for (const fs::path& dir : {git_dir, resolve_common_git_dir(git_dir)}) {
    struct stat st {};
    if (::stat((dir / ref).c_str(), &st) == 0) return S_ISREG(st.st_mode);
  }
  return ref_exists_in_git_dir(refs, git_dir, ref);
}

// With remote "origin" and merge "refs/heads/main" the candidate is refs/remotes/origin/main; with
// remote "." it is the local branch refs/heads/main. If the configured ref does not exist, for
// example before a first fetch, the guesses are tried in order.
std::optional<Upstream> find_upstream(const fs::path& git_dir, const std::string& config, const std::string& branch) {
  RefLookupContext refs;
  const auto [remote, merge] = read_branch_upstream(config, branch);
  if (remote && merge) {
    std::string_view short_name = *merge;
    if (short_name.starts_with("refs/heads/")) short_name.remove_prefix(11);
    const std::string candidate = *remote == "." ? "refs/heads/" + std::string(short_name)
                                                 : "refs/remotes/" + *remote + "/" + std::string(short_name);
    if (upstream_ref_exists(refs, git_dir, candidate)) return Upstream{candidate, true};
  }
  for (const std::string& guess : upstream_ref_candidates(branch))
    if (upstream_ref_exists(refs, git_dir, guess)) return Upstream{guess, false};
  return std::nullopt;
}

// The three-dot range with --left-right prints the commits found only in HEAD, then those found
// only in the upstream. An output of 2 and 3 gives 3 to pull and, for a configured upstream, 2 to
// push. After a failed run or unreadable output, counts not yet set keep their earlier values.
void count_against_upstream(const GitRunnerHandles& handles, const fs::path& dir, const Upstream& upstream,
                            RepoRow& row) {
  const std::string shown = path_to_text(dir);
  GitCommand c = new_git_command(handles, dir);
  c.add_args({"rev-list", "--left-right", "--count", "--end-of-options", "HEAD..." + upstream.ref, "--"});
  c.lock_mode = GitLockMode::Unserialized;
  auto counted = run_git_command(std::move(c), vcs::CancellationToken());
  if (!counted) {
    logging::log(logging::Level::Warn, "app", "repository rows: could not count commits against the upstream",
                 {{"path", shown}, {"error", counted.error().display()}});
    return;
  }
  const auto pair = parse_count_pair(counted->stdout_text);
  if (!pair) return;
  row.commits_to_pull = pair->second;
  if (upstream.configured) {
    row.commits_to_push = pair->first;
    return;
  }
  // A guessed upstream says nothing about what a push publishes: count what
  // no remote-tracking ref holds.
  GitCommand publish = new_git_command(handles, dir);
  publish.add_args({"rev-list", "--count", "HEAD", "--not", "--remotes", "--"});
  publish.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(publish), vcs::CancellationToken());
  if (!out) {
    logging::log(logging::Level::Warn, "app", "repository rows: could not count the commits a push would publish",
                 {{"path", shown}, {"error", out.error().display()}});
    return;
  }
  // parse_u32 takes the one leading '+' itself.
  row.commits_to_push = parse_u32(trim(out->stdout_text)).value_or(0);
}

RepoRow read_row(const GitRunnerHandles& handles, const SubmoduleTreeRow& tree_row) {
  RepoRow row;
  row.path = replace_all(tree_row.display_path, "\\", "/");
  row.name = submodule_display_name(tree_row.row.entry.path);
  row.depth = tree_row.depth;
  const SubmoduleDiskState disk = resolve_repository_dirs(tree_row.repo_dir, tree_row.row.entry.path, std::nullopt);
  row.branch = disk.branch;
  row.head = disk.head_commit;
  row.detached = disk.detached;
  row.state = submodule_row_state(tree_row.row, disk);
  // A row in any other state ends here, with has_remote, both counts and merging left as they were
  // constructed.
  if (row.state != SubmoduleRowState::Loaded && row.state != SubmoduleRowState::Sparse) return row;

  const fs::path dir = tree_row.repo_dir / fs::path(tree_row.row.entry.path);
  const fs::path git_dir = resolve_git_dir(dir);
  // A linked worktree's own git folder holds no config: its repository's does.
  const std::string config =
      detail::read_file_bytes(resolve_common_git_dir(git_dir) / "config").value_or(std::string());
  row.has_remote = config_text_has_remote(config);
  if (row.branch)
    if (auto upstream = find_upstream(git_dir, config, *row.branch))
      count_against_upstream(handles, dir, *upstream, row);
  row.merging = !std::holds_alternative<in_progress_ops::None>(detect_in_progress_operation(git_dir, {}));
  return row;
}

}  // namespace

// Looks at section headers only. [remote "origin"] and the dotted [remote.origin] count, with
// "remote" in any letter case; [remote], [remotes "x"] and [remote ""] do not.
bool config_text_has_remote(std::string_view text) {
  for (auto raw : lines(text)) {
    const std::string_view line = trim(raw);
    if (!line.starts_with('[')) continue;
    const auto close = line.find(']');
    // In [remote "origin"] the bracket closes at index 16, so the 15 characters from index 1 are
    // kept. Without a closing bracket the rest of the line is taken.
    const std::string_view header = trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
    // The length test also guards the read of header[6] below.
    if (header.size() < 7 || ascii_lower(header.substr(0, 6)) != "remote") continue;
    const char after = header[6];
    if (after == '.') {
      if (header.size() > 7) return true;  // a name follows the dot
      continue;
    }
    if (after != ' ' && after != '\t') continue;
    std::string_view name = trim(header.substr(7));
    while (name.starts_with('"')) name.remove_prefix(1);
    while (name.ends_with('"')) name.remove_suffix(1);
    if (!name.empty()) return true;
  }
  return false;
}

// Judges the row by the values it holds at the call, so the result must be worked out again after
// relation, has_changes or merging is changed. Rows that are neither loaded nor sparse are never
// flagged.
bool repo_row_needs_attention(const RepoRow& row) {
  if (row.state != SubmoduleRowState::Loaded && row.state != SubmoduleRowState::Sparse) return false;
  const bool moved = row.relation == SubmoduleRelation::Ahead || row.relation == SubmoduleRelation::Behind ||
                     row.relation == SubmoduleRelation::Diverged;
  return moved || row.has_changes || row.merging;
}

GitExpected<std::vector<RepoRow>> read_repo_rows(const GitRunnerHandles& handles, const fs::path& project) {
  std::vector<SubmoduleTreeRow> tree;
  if (auto listed = list_submodule_tree(handles, project, "", 0, tree); !listed)
    return std::unexpected(std::move(listed.error()));
  // Both slash styles compare alike, and entries with equal paths keep their listing order.
  std::stable_sort(tree.begin(), tree.end(), [](const SubmoduleTreeRow& a, const SubmoduleTreeRow& b) {
    return compare_slash_paths(replace_all(a.display_path, "\\", "/"), replace_all(b.display_path, "\\", "/")) < 0;
  });
  std::vector<RepoRow> rows;
  rows.reserve(tree.size());
  for (std::size_t start = 0; start < tree.size(); start += kRowsAtOnce) {
    // The tasks refer to tree and handles, which must stay unchanged while they run. Ten entries
    // run as 4, 4 and 2; results are taken in start order, so rows keep the sorted order whichever
    // task ends first.
    std::vector<std::future<RepoRow>> running;
    for (std::size_t i = start; i < std::min(tree.size(), start + kRowsAtOnce); ++i)
      running.push_back(std::async(std::launch::async, [&, i] { return read_row(handles, tree[i]); }));
    for (auto& f : running) rows.push_back(f.get());
  }
  for (RepoRow& row : rows) row.section = repo_row_needs_attention(row);
  return rows;
}

}  // namespace tw2::git
