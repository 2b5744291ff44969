#include "tw2/git/unpushed_submodules.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "run_frame.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/in_progress.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

GitExpected<std::string> read(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                              std::vector<std::string> args) {
  GitCommand command = new_git_command(handles, dir);
  command.args = std::move(args);
  command.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(command), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return std::move(out->stdout_text);
}

// Why a commit that no remote-tracking ref holds is unpushed.
UnpushedReason locate_off_remote(const GitRunnerHandles& handles, const std::filesystem::path& sub,
                                 const std::string& commit) {
  auto branch = read(handles, sub,
                     {"for-each-ref", "--count=1", "--format=%(refname)", "--contains", commit, "refs/heads/"});
  if (!branch) return UnpushedReason::Unverifiable;
  return trim(*branch).empty() ? UnpushedReason::NotOnBranch : UnpushedReason::NotOnRemote;
}

// Where the submodule's commit can be found; asked in the submodule itself.
UnpushedReason locate_in_submodule(const GitRunnerHandles& handles, const std::filesystem::path& sub,
                                   const std::string& commit, bool& on_remote) {
  on_remote = false;
  // The id comes from git's own diff output; it is never option-like.
  if (!is_hex_object_id(commit)) return UnpushedReason::Unverifiable;
  auto unpushed = read(handles, sub, {"rev-list", "-n", "1", commit, "--not", "--remotes", "--"});
  if (!unpushed) return UnpushedReason::Unverifiable;
  if (trim(*unpushed).empty()) {
    on_remote = true;
    return UnpushedReason::NotOnRemote;
  }
  return locate_off_remote(handles, sub, commit);
}

// Of `commits` (hex ids), those on no remote-tracking ref of the submodule,
// in one run: a history that moves the pointer thousands of times would
// otherwise start one git per move. Absent when git refuses the list (an id
// it lacks), so that each id is then asked alone as before.
std::optional<std::unordered_set<std::string>> commits_off_remote(const GitRunnerHandles& handles,
                                                                  const std::filesystem::path& sub,
                                                                  const std::vector<std::string>& commits) {
  std::string input;
  for (const auto& c : commits) input.append(c).push_back('\n');
  GitCommand command = new_git_command(handles, sub);
  command.add_args({"rev-list", "--stdin", "--not", "--remotes", "--"});
  command.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command_with_stdin_bytes(std::move(command), vcs::CancellationToken(), std::move(input));
  if (!out) return std::nullopt;
  // The listing holds every commit they reach off the remotes, the asked ones among them.
  std::unordered_set<std::string> listed;
  for (auto line : split(out->stdout_bytes, '\n'))
    if (!trim(line).empty()) listed.emplace(trim(line));
  std::unordered_set<std::string> off;
  for (const auto& c : commits)
    if (listed.contains(c)) off.insert(c);
  return off;
}

}  // namespace

std::vector<GitlinkChange> parse_gitlink_changes(std::string_view output) {
  std::vector<GitlinkChange> changes;
  // Neither part holds a NUL, so path NUL commit names the pair; a search of
  // `changes` instead made many unpushed pointer moves quadratic.
  std::unordered_set<std::string> seen;
  const auto records = split(output, '\0');
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view record = records[i];
    if (record.empty() || record.front() != ':') continue;
    // The path is the next record, whatever this one turns out to be.
    const std::string_view path = i + 1 < records.size() ? records[i + 1] : std::string_view();
    ++i;
    const std::size_t k = record.find_first_not_of(':');
    if (k == std::string_view::npos) continue;
    const auto fields = split_whitespace(record.substr(k));
    if (fields.size() <= 2 * k + 2 || fields[k] != "160000") continue;
    if (k == 1) {
      const char status = fields[2 * k + 2].front();
      if (status != 'A' && status != 'M' && status != 'T') continue;
    }
    if (path.empty()) continue;
    const std::string_view commit = fields[2 * k + 1];
    std::string key;
    key.reserve(path.size() + 1 + commit.size());
    key.append(path).push_back('\0');
    key.append(commit);
    if (!seen.insert(std::move(key)).second) continue;
    changes.push_back(GitlinkChange{std::string(path), std::string(commit)});
  }
  return changes;
}

GitExpected<std::vector<GitlinkChange>> unpushed_gitlink_changes(const GitRunnerHandles& handles,
                                                                 const std::filesystem::path& dir,
                                                                 std::string_view revision) {
  if (auto refused = refuse_option_text(revision, "revision"); !refused) return std::unexpected(refused.error());
  // Refused above when option-like; "--not" must stay a pseudo-option here.
  auto commits = read(handles, dir, {"rev-list", std::string(revision), "--not", "--remotes", "--"});
  if (!commits) return std::unexpected(commits.error());
  if (trim(*commits).empty()) return std::vector<GitlinkChange>{};
  GitCommand diff = new_git_command(handles, dir);
  diff.add_args({"diff-tree", "--stdin", "-c", "-r", "--raw", "-z", "--no-renames", "--ignore-submodules=none",
                 "--root"});
  diff.lock_mode = GitLockMode::Unserialized;
  // As bytes: the commits may name files in any bytes, and one such name must
  // not stop every push.
  auto raw = run_git_command_with_stdin_bytes(std::move(diff), vcs::CancellationToken(), std::move(*commits));
  if (!raw) return std::unexpected(attach_git_error_class(std::move(raw.error())));
  return parse_gitlink_changes(raw->stdout_bytes);
}

GitExpected<std::vector<UnpushedSubmodule>> find_unpushed_submodule_commits(const GitRunnerHandles& handles,
                                                                            const std::filesystem::path& dir,
                                                                            std::string_view revision) {
  if (auto refused = refuse_option_text(revision, "revision"); !refused) return std::unexpected(refused.error());
  const std::string rev(revision);
  // An unreadable .gitmodules must not pass for "no submodules": the push
  // would then publish gitlinks to commits that exist only here.
  auto declared = read_worktree_gitmodules(handles, dir);
  if (!declared) return std::unexpected(std::move(declared.error()));
  if (declared->empty()) {
    if (rev == "HEAD") return std::vector<UnpushedSubmodule>{};
    auto listed = read(handles, dir, {"ls-tree", "-z", "--name-only", "--end-of-options", rev, "--", ".gitmodules"});
    if (!listed) return std::unexpected(listed.error());
    if (listed->empty()) return std::vector<UnpushedSubmodule>{};
  }
  auto found = unpushed_gitlink_changes(handles, dir, rev);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<GitlinkChange> changes = std::move(*found);
  if (changes.empty()) return std::vector<UnpushedSubmodule>{};
  // The tree listing below cannot name such a gitlink; it fails the check
  // rather than let its commit be published unseen.
  if (std::ranges::any_of(changes, [](const GitlinkChange& c) { return !is_valid_utf8(c.path); }))
    return std::unexpected(
        vcs::VcsError::io(std::make_error_code(std::errc::illegal_byte_sequence), detail::kInvalidUtf8));

  std::vector<std::string> paths;
  for (const auto& change : changes) paths.push_back(change.path);
  auto recorded = read_recorded_submodule_commits(handles, dir, rev, paths);
  if (!recorded) return std::unexpected(recorded.error());

  std::unordered_map<std::string, std::vector<std::string>> commits_of;
  for (const auto& change : changes)
    if (is_hex_object_id(change.commit)) commits_of[change.path].push_back(change.commit);
  std::unordered_map<std::string, std::optional<std::unordered_set<std::string>>> off_remote;

  std::vector<UnpushedSubmodule> result;
  for (const auto& change : changes) {
    const bool still_recorded = std::ranges::any_of(*recorded, [&](const auto& r) { return r.first == change.path; });
    const bool listed = std::ranges::any_of(result, [&](const auto& u) { return u.path == change.path; });
    if (!still_recorded || listed) continue;
    const std::filesystem::path sub = dir / change.path;
    if (!marker_exists(sub / ".git")) {
      result.push_back({change.path, change.commit, UnpushedReason::Unverifiable});
      continue;
    }
    if (is_hex_object_id(change.commit)) {
      auto known = off_remote.find(change.path);
      if (known == off_remote.end())
        known = off_remote.emplace(change.path, commits_off_remote(handles, sub, commits_of[change.path])).first;
      if (known->second) {
        if (known->second->contains(change.commit))
          result.push_back({change.path, change.commit, locate_off_remote(handles, sub, change.commit)});
        continue;
      }
    }
    bool on_remote = false;
    const UnpushedReason reason = locate_in_submodule(handles, sub, change.commit, on_remote);
    if (!on_remote) result.push_back({change.path, change.commit, reason});
  }
  return result;
}

}  // namespace tw2::git
