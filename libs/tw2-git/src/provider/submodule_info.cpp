/*
 * Gathers, for each submodule of a work tree, what is checked out there and how that commit stands
 * against the recorded one. read_submodule_info shares a list of requests among a few threads, and
 * each request runs through read_one_submodule_info, which reads HEAD, the sparse setting and the
 * commit counts in that order. A step that fails leaves its fields at their defaults instead of
 * failing the whole read. read_submodule_status_from_files is the narrower way in: it copies a
 * resolved disk state and compares no commits.
 */
#include "tw2/git/submodule_info.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tw2/git/branches.hpp"
#include "tw2/git/config_queries.hpp"
#include "tw2/git/head_and_paths.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/git/submodule_rows.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

constexpr std::size_t kReadsAtOnce = 4;

// The pieces are views into path, so the text must outlive the result. Empty and "." pieces are
// dropped: "./libs//a/" and "libs/a" both give {"libs", "a"}, while ".." stays a piece.
std::vector<std::string_view> key_components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (auto piece : split(path, '/'))
    if (!piece.empty() && piece != ".") parts.push_back(piece);
  return parts;
}

}  // namespace

std::string_view submodule_relation_text(SubmoduleRelation relation) {
  switch (relation) {
    case SubmoduleRelation::Same: return "same";
    case SubmoduleRelation::Ahead: return "ahead";
    case SubmoduleRelation::Behind: return "behind";
    case SubmoduleRelation::Diverged: return "diverged";
    case SubmoduleRelation::Unknown: return "unknown";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from a number.
  return "unknown";
}

// Tries each relation through submodule_relation_text, so the spellings live in one place; a new
// enumerator has to join this list too, or its text will not parse back. The match is exact:
// "Same" gives nullopt.
std::optional<SubmoduleRelation> parse_submodule_relation(std::string_view text) {
  for (auto r : {SubmoduleRelation::Same, SubmoduleRelation::Ahead, SubmoduleRelation::Behind,
                 SubmoduleRelation::Diverged, SubmoduleRelation::Unknown})
    if (submodule_relation_text(r) == text) return r;
  return std::nullopt;
}

// The relation, the ahead and behind counts and the status flags keep their defaults here.
SubmoduleInfo read_submodule_status_from_files(const std::filesystem::path& root, std::string_view path,
                                               const std::optional<std::string>& recorded) {
  const SubmoduleDiskState disk = resolve_repository_dirs(root, path, recorded);
  SubmoduleInfo info;
  info.recorded = disk.recorded;
  info.initialized = disk.initialized;
  info.sparse = disk.sparse;
  info.branch = disk.branch;
  info.detached = disk.detached;
  info.head = disk.head_commit;
  return info;
}

// Compares piece by piece so that a folder's contents sort right after it. As plain text "a-b"
// comes before "a/b", because '-' is lower than '/'; here {"a", "b"} comes before {"a-b"}. Paths
// that differ only in empty or "." pieces are equivalent.
bool ComponentPathLess::operator()(const std::string& a, const std::string& b) const {
  return key_components(a) < key_components(b);
}

SubmoduleInfo read_one_submodule_info(const GitRunnerHandles& handles, const std::filesystem::path& work_tree,
                                      const SubmoduleInfoRequest& request) {
  SubmoduleInfo info;
  info.recorded = request.recorded;
  info.added_or_removed = request.added_or_removed;
  if (request.status) {
    info.new_commits = request.status->new_commits;
    info.modified = request.status->modified;
    info.untracked = request.status->untracked;
  }
  const std::filesystem::path full = work_tree / request.path;
  if (!has_git_entry(full)) return info;
  info.initialized = true;
  const std::string shown = path_to_text(full);

  // The files answer as git would in nearly every checkout; git is asked
  // only when they cannot (a refresh reads many submodules, and a process
  // per submodule is most of its cost).
  if (auto direct = read_head_commit_direct(full)) {
    info.head = std::move(direct->commit);
    info.branch = std::move(direct->branch);
    info.detached = !info.branch;
  } else {
    GitCommand head = new_git_command(handles, full);
    head.add_args({"rev-parse", "HEAD", "--symbolic-full-name", "HEAD"});
    head.lock_mode = GitLockMode::Unserialized;
    if (auto out = run_git_command(std::move(head), vcs::CancellationToken())) {
      const auto got = lines(out->stdout_text);
      if (!got.empty() && !trim(got[0]).empty()) info.head = std::string(trim(got[0]));
      const std::string_view ref = got.size() > 1 ? trim(got[1]) : std::string_view();
      // The second output line is the full ref: "refs/heads/main" gives "main" once its
      // 11-character prefix is cut. On a detached HEAD git prints "HEAD" there, which fails the
      // test.
      if (ref.size() >= 11 && ref.starts_with("refs/heads/")) {
        info.branch = std::string(ref.substr(11));
      } else {
        info.detached = info.head.has_value();
      }
    } else {
      logging::log(logging::Level::Warn, "app", "submodule info: could not read HEAD",
                   {{"path", shown}, {"error", out.error().display()}});
    }
  }
  info.sparse = read_bool_config_single_flight(handles, full, "core.sparseCheckout");

  // With either commit missing there is nothing to compare, so the relation keeps its default.
  if (!info.recorded || !info.head) return info;
  if (*info.recorded == *info.head) {
    info.relation = SubmoduleRelation::Same;
    return info;
  }
  GitCommand count = new_git_command(handles, full);
  count.add_args({"rev-list", "--left-right", "--count", "--end-of-options"});
  // Three dots select the commits on one side only. The left count is what the recorded commit has
  // and HEAD lacks, hence behind; the right count is ahead. A pair of 2 and 5 means behind 2,
  // ahead 5: Diverged.
  count.arg(*info.recorded + "...HEAD").arg("--");
  count.lock_mode = GitLockMode::Unserialized;
  auto counted = run_git_command(std::move(count), vcs::CancellationToken());
  if (!counted) {
    logging::log(logging::Level::Warn, "app", "submodule info: could not count commits against the recorded pointer",
                 {{"path", shown}, {"error", counted.error().display()}});
    return info;
  }
  auto pair = parse_count_pair(counted->stdout_text);
  if (!pair) return info;
  info.behind = pair->first;
  info.ahead = pair->second;
  if (info.ahead == 0 && info.behind == 0) {
    info.relation = SubmoduleRelation::Same;
  } else if (info.behind == 0) {
    info.relation = SubmoduleRelation::Ahead;
  } else if (info.ahead == 0) {
    info.relation = SubmoduleRelation::Behind;
  } else {
    info.relation = SubmoduleRelation::Diverged;
  }
  return info;
}

SubmoduleInfoMap read_submodule_info(const GitRunnerHandles& handles, const std::filesystem::path& work_tree,
                                     std::span<const SubmoduleInfoRequest> requests) {
  // At most four reads in flight; a finished one starts the next at once.
  std::vector<SubmoduleInfo> infos(requests.size());
  // Each increment hands an index to one worker, and a worker writes only that slot of infos, so
  // the results need no lock.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < requests.size(); i = next++)
      infos[i] = read_one_submodule_info(handles, work_tree, requests[i]);
  };
  {
    // The inner block matters: the jthreads join at its end, before infos is moved from below.
    std::vector<std::jthread> workers;
    // Counts from 1 because the calling thread works too: 10 requests start three threads, one
    // request or none starts no thread.
    for (std::size_t w = 1; w < std::min(requests.size(), kReadsAtOnce); ++w) workers.emplace_back(worker);
    worker();
  }
  SubmoduleInfoMap result;
  // Runs in request order, so of two requests with the same path the later one wins.
  for (std::size_t i = 0; i < requests.size(); ++i) result.insert_or_assign(requests[i].path, std::move(infos[i]));
  return result;
}

}  // namespace tw2::git
