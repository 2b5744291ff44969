/*
 * Gathers what is shown about one submodule: its state, its URLs, the two pointers being compared
 * and the commits between them. The path is first resolved to the repository that directly holds
 * the submodule, which may itself be a submodule, and the pointer, index, conflict and status
 * queries then run there with the shorter path. The pointers come from the caller or, in a
 * conflict, from the unmerged index entries. Commit lists are read inside the submodule's own
 * folder, and only when both pointers are known.
 */
#include "tw2/git/submodule_card.hpp"

#include <algorithm>
#include <array>

#include "tw2/git/conflicts.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/head_and_paths.hpp"
#include "tw2/git/in_progress.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/remote_url.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/git/submodule_rows.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;

// One more than shown, so that a full list tells that more exist.
constexpr std::size_t kCommitsShown = 50;

std::string slashed(std::string_view path) { return replace_all(path, "\\", "/"); }

// Runs the range in both directions: `from..to` gives the added commits, `to..from` the removed
// ones. `present` stays false when the lists could not be read, which keeps that case apart from
// two empty lists.
SubmoduleCommitList commits_between(const GitRunnerHandles& handles, const fs::path& dir, const std::string& from,
                                    const std::string& to) {
  SubmoduleCommitList list;
  // The submodule may not have fetched a commit its parent points to, so both are looked up before
  // the log runs.
  if (!has_git_entry(dir) || !commit_exists(handles, dir, from) || !commit_exists(handles, dir, to)) return list;
  auto added = list_submodule_commits(handles, dir, from, to);
  auto removed = list_submodule_commits(handles, dir, to, from);
  if (!added || !removed) return list;
  list.present = true;
  // Must be read before the lists are cut: the log asks for 51 commits, so a size of 51 means
  // there are more than the 50 kept.
  list.truncated = added->size() > kCommitsShown || removed->size() > kCommitsShown;
  if (added->size() > kCommitsShown) added->resize(kCommitsShown);
  if (removed->size() > kCommitsShown) removed->resize(kCommitsShown);
  list.added = std::move(*added);
  list.removed = std::move(*removed);
  return list;
}

}  // namespace

// Expects NUL-separated records of hash, subject, author and Unix seconds, split by the byte 0x1f.
// A record with fewer than four fields, no hash or an unreadable time is skipped, and the others
// are kept. Output that is not UTF-8 is converted first and parsed by a second call, which goes no
// deeper because the converted text is valid.
std::vector<SubmoduleCommitSummary> parse_submodule_commit_records(std::string_view output) {
  // A subject or author in an encoding git could not convert arrives as raw bytes.
  if (!is_valid_utf8(output)) return parse_submodule_commit_records(utf8_lossy(output));
  std::vector<SubmoduleCommitSummary> commits;
  for (std::string_view record : split(output, '\0')) {
    while (record.starts_with('\n')) record.remove_prefix(1);
    const auto fields = split(record, '\x1f');
    if (fields.size() < 4 || trim(fields[0]).empty()) continue;
    const auto seconds = parse_i64(trim(fields[3]));
    if (!seconds) continue;
    commits.push_back({std::string(trim(fields[0])), std::string(fields[1]), std::string(fields[2]), *seconds});
  }
  return commits;
}

// Lists the commits reachable from `b` but not from `a`, at most one more than is shown, so that
// the caller can tell a full list from a cut one.
GitExpected<std::vector<SubmoduleCommitSummary>> list_submodule_commits(const GitRunnerHandles& handles,
                                                                        const fs::path& submodule_dir,
                                                                        std::string_view a, std::string_view b) {
  if (auto refused = refuse_option_text(a, "revision"); !refused) return std::unexpected(refused.error());
  if (auto refused = refuse_option_text(b, "revision"); !refused) return std::unexpected(refused.error());
  GitCommand c = new_git_command(handles, submodule_dir);
  c.add_args({"log", "-z", "--format=%H%x1f%s%x1f%an%x1f%at",
              "--max-count=" + std::to_string(kCommitsShown + 1), "--end-of-options"});
  // The closing "--" makes git read the range as a revision even when a file has the same name.
  c.arg(std::string(a) + ".." + std::string(b)).arg("--");
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command_bytes(std::move(c), vcs::CancellationToken());
  if (!out) {
    logging::log(logging::Level::Warn, "app", "submodule commits: could not list commits",
                 {{"path", path_to_text(submodule_dir)}, {"error", out.error().display()}});
    return std::unexpected(attach_git_error_class(std::move(out.error())));
  }
  return parse_submodule_commit_records(out->stdout_bytes);
}

// Walks down through nested submodules. For "libs/a/vendor/b" with a submodule at "libs/a", the
// first round moves `repo` into "libs/a" and leaves "vendor/b", which the next round looks up
// there. The remaining path shrinks each round, so the loop ends. An empty optional means that no
// submodule has this path.
GitExpected<std::optional<FoundSubmodule>> find_submodule_for_path(const GitRunnerHandles& handles,
                                                                   const fs::path& project, std::string_view path) {
  std::string remaining = slashed(path);
  fs::path repo = project;
  for (;;) {
    auto rows = list_submodules_with_state(handles, repo);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Points into `rows`, so it is valid only until the end of this round.
    const SubmoduleStateRow* outer = nullptr;
    for (const SubmoduleStateRow& row : *rows) {
      const std::string row_path = slashed(row.entry.path);
      if (row_path == remaining) return FoundSubmodule{row, repo, remaining};
      // The added slash keeps "libs/ab/x" from matching a submodule at "libs/a".
      if (remaining.starts_with(row_path + "/")) outer = &row;
    }
    if (!outer) return std::optional<FoundSubmodule>();
    const std::string prefix = slashed(outer->entry.path);
    repo /= fs::path(prefix);
    // Swapping backslashes for slashes keeps the length, so the size of the prefix fits; the extra
    // one skips the slash after it.
    remaining = remaining.substr(prefix.size() + 1);
  }
}

// Errors from the lookup, the index, the unmerged entries or the status end the call. A HEAD
// pointer or URL that cannot be read only leaves its part of the card empty.
GitExpected<SubmoduleCard> read_submodule_card(const GitRunnerHandles& handles, const fs::path& project,
                                               std::string_view path, const std::optional<std::string>& from,
                                               const std::optional<std::string>& to) {
  if (!is_safe_relative_path(path))
    return std::unexpected(
        vcs::VcsError(vcs::vcs_errors::NothingToDo{"Only a submodule inside the project can be changed."}));
  auto found = find_submodule_for_path(handles, project, path);
  if (!found) return std::unexpected(std::move(found.error()));
  FoundSubmodule where;
  // A path with no submodule row still gets a card, with a row built from the path alone and
  // looked up directly in the project.
  if (*found) {
    where = std::move(**found);
  } else {
    where.repo_dir = project;
    where.relative_path = slashed(path);
    where.row.entry.path = where.relative_path;
    where.row.active = true;
    where.row.initialized = has_git_entry(project / fs::path(where.relative_path));
  }
  const fs::path& parent = where.repo_dir;
  const std::string& sub = where.relative_path;
  const fs::path sub_dir = parent / fs::path(sub);
  const std::array<std::string, 1> paths{sub};

  std::optional<std::string> head_pointer;
  if (auto recorded = list_recorded_gitlinks(handles, parent, "HEAD", paths)) {
    // A folder in HEAD lists the gitlinks below it; only one at the path is ours.
    for (const RecordedPointer& pointer : *recorded)
      if (paths_equal(pointer.first, sub)) head_pointer = pointer.second;
  } else {
    logging::log(logging::Level::Warn, "app", "submodule card: could not read the recorded pointer",
                 {{"path", slashed(path)}, {"error", recorded.error().display()}});
  }
  auto index = read_index_gitlinks(handles, parent, paths);
  if (!index) return std::unexpected(std::move(index.error()));
  // Conflicted and recorded paths come from the same index read, so both flags describe one
  // moment.
  const bool conflicted = std::any_of(index->conflicted.begin(), index->conflicted.end(),
                                      [&](const std::string& p) { return paths_equal(p, sub); });
  const bool staged = std::any_of(index->recorded.begin(), index->recorded.end(),
                                  [&](const RecordedPointer& p) { return paths_equal(p.first, sub); });

  SubmoduleCard card;
  card.from = from;
  card.to = to;
  // Pointers given by the caller win: with either one set, the conflict sides are not read.
  if (conflicted && !from && !to) {
    auto unmerged = read_unmerged_gitlinks(handles, parent, sub);
    if (!unmerged) return std::unexpected(std::move(unmerged.error()));
    const fs::path git_dir = resolve_git_dir(parent);
    // In a rebase, stage 2 is the branch being rebased onto and stage 3 the commit being replayed,
    // so the two sides swap compared with a merge.
    const bool rebasing = marker_exists(git_dir / "rebase-merge") || marker_exists(git_dir / "rebase-apply");
    SubmoduleConflictSides sides;
    for (const UnmergedIndexEntry& e : *unmerged) {
      // Mode 160000 marks a gitlink. A side that deleted the submodule or has a file there stays
      // empty, and then no commits are listed below.
      if (e.mode != "160000") continue;
      if (e.stage == (rebasing ? 3 : 2)) sides.ours = e.oid;
      if (e.stage == (rebasing ? 2 : 3)) sides.theirs = e.oid;
    }
    // Copied out before `sides` is moved into the card.
    card.from = sides.ours;
    card.to = sides.theirs;
    card.conflict = std::move(sides);
  }

  auto status = status_of_submodule_paths(handles, parent, paths);
  if (!status) return std::unexpected(std::move(status.error()));
  // The third value is true when just one of HEAD and the index has the gitlink, as after adding a
  // submodule that is not committed yet. A conflict is left out of this.
  SubmoduleInfoRequest request{sub, head_pointer, !conflicted && (staged != head_pointer.has_value()), std::nullopt};
  for (const auto& [entry_path, entry] : *status) {
    if (!paths_equal(entry_path, sub) || !entry.submodule_state) continue;
    const SubmoduleState& s = *entry.submodule_state;
    request.status = SubmoduleStatusFlags{s.commit_changed, s.has_tracked_changes, s.has_untracked_changes};
  }
  card.info = read_one_submodule_info(handles, parent, request);

  // The row built as a fallback holds no URL, so only a row that was found is resolved.
  if (*found) {
    if (auto url = resolve_submodule_url(handles, parent, where.row.entry)) {
      card.web_url = remote_web_url(*url);
      card.url = normalize_remote_url(*url);
    }
  }
  if (card.from && card.to) card.commits = commits_between(handles, sub_dir, *card.from, *card.to);
  // Name and path use the caller's path from the project root, not `sub`, which is relative to the
  // nearest parent repository.
  card.name = submodule_display_name(path);
  card.path = slashed(path);
  card.configured_branch = where.row.entry.branch;
  card.active = where.row.active;
  return card;
}

}  // namespace tw2::git
