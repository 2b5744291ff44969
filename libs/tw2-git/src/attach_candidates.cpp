/*
 * Gathers, for one revision, the branches it could be attached to: those pointing at it, remote
 * branches containing it with their distance, all local branches, the remotes' default branches
 * and the branch a superproject's .gitmodules names. collect_attach_candidates starts five parts
 * side by side, each on a detached thread where one can be had, and each part fills its own fields
 * of a shared result. The caller waits until every part is done or one has failed. Only then is
 * the result read, or the failure returned and the remaining git runs told to stop.
 */
#include "tw2/git/attach_candidates.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/path_helpers.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;

// Limits the fallback in containing_remotes, which needs one rev-list run per remote branch; later
// branches are still listed, with kUncountedDistance.
constexpr std::size_t kCountedRemotes = 16;

// Unserialized because the parts run their git commands at the same time.
GitExpected<GitOutput> run_own(const GitRunnerHandles& handles, const fs::path& dir, const vcs::CancellationToken& stop,
                               std::vector<std::string> args, std::initializer_list<std::int32_t> accepted = {}) {
  GitCommand c = git_command_accept_exit_code(new_git_command(handles, dir), accepted);
  c.args = std::move(args);
  c.lock_mode = GitLockMode::Unserialized;
  return run_git_command(std::move(c), stop);
}

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split(text, '\n'))
    if (!trim(line).empty()) out.emplace_back(trim(line));
  return out;
}

using Names = std::pair<std::vector<std::string>, std::vector<std::string>>;

// Returns local names first, remote names second, keeping git's order. The prefixes are 11 and 13
// characters long, so "refs/remotes/origin/main" becomes "origin/main". A remote's "/HEAD" ref is
// left out, as it normally just stands for another branch of the list.
Names split_refs(std::string_view text) {
  Names names;
  for (const std::string& line : trimmed_lines(text)) {
    if (line.starts_with("refs/heads/")) {
      names.first.push_back(line.substr(11));
    } else if (line.starts_with("refs/remotes/") && !line.ends_with("/HEAD")) {
      names.second.push_back(line.substr(13));
    }
  }
  return names;
}

// Asks for names and distances in one run, and when that fails for whatever reason, such as a git
// that lacks the ahead-behind field, lists the names alone and counts each distance separately.
// Only a failure of the second listing is an error.
GitExpected<std::vector<std::pair<std::string, std::uint64_t>>> containing_remotes(const GitRunnerHandles& handles,
                                                                                   const fs::path& dir,
                                                                                   const std::string& rev,
                                                                                   const vcs::CancellationToken& stop) {
  auto direct = run_own(handles, dir, stop,
                        {"for-each-ref", "--format=%(refname) %(ahead-behind:" + rev + ")", "--sort=-committerdate",
                         "--contains=" + rev, "refs/remotes/"});
  std::vector<std::pair<std::string, std::uint64_t>> out;
  if (direct) {
    for (auto line : split(direct->stdout_text, '\n'))
      if (auto pair = parse_remote_ref_line(line)) out.push_back(std::move(*pair));
    return out;
  }
  auto listed = run_own(handles, dir, stop,
                        {"for-each-ref", "--format=%(refname)", "--sort=-committerdate", "--contains=" + rev,
                         "refs/heads/", "refs/remotes/"});
  if (!listed) return std::unexpected(attach_git_error_class(std::move(listed.error())));
  // The listing is sorted by newest commit first, so the distances that get counted are those of
  // the most recently updated branches.
  for (const std::string& remote : split_refs(listed->stdout_text).second) {
    std::uint64_t distance = kUncountedDistance;
    if (out.size() < kCountedRemotes) {
      auto count = run_own(handles, dir, stop, {"rev-list", "--count", rev + "..refs/remotes/" + remote});
      // The number ends in a newline, which parse_u64 would reject, hence the trim. A failed or
      // unreadable count keeps the branch and only leaves its distance unknown.
      if (count) distance = parse_u64(trim(count->stdout_text)).value_or(kUncountedDistance);
    }
    out.emplace_back(remote, distance);
  }
  return out;
}

// Equal as paths: the same non-empty components ("a/b/" names "a/b").
bool same_components(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    // Works on the text alone, without reading the disk: "./a//b/" normalizes to "a/b/", whose
    // empty last component is then skipped, leaving "a" and "b".
    for (const auto& part : p.lexically_normal())
      if (!part.empty() && part != ".") out.push_back(part.string());
    return out;
  };
  return parts(a) == parts(b);
}

// The branch is optional information, so every failure on the way gives nothing instead of an
// error that would end the whole query.
std::optional<std::string> configured_branch(const GitRunnerHandles& handles, const fs::path& dir,
                                             const vcs::CancellationToken& stop) {
  GitCommand query = new_git_command(handles, dir);
  query.args = {"rev-parse", "--show-superproject-working-tree"};
  query.lock_mode = GitLockMode::Unserialized;
  // Bytes: the superproject's folder names need not be UTF-8.
  auto super = run_git_command_bytes(std::move(query), stop);
  // Git prints nothing here when the repository is not a submodule of another one.
  if (!super || trim(super->stdout_bytes).empty()) return std::nullopt;
  std::error_code ec;
  // Both folders are made canonical before they are compared, since lexically_relative looks only
  // at the text and a symbolic link in one of them would give a wrong relative path.
  const fs::path super_path = fs::canonical(std::string(trim(super->stdout_bytes)), ec);
  if (ec) return std::nullopt;
  const fs::path own = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  const fs::path rel = own.lexically_relative(super_path);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  if (!fs::exists(super_path / ".gitmodules", ec)) return std::nullopt;
  // git config exits with 1 when no key matches; accepting that keeps a .gitmodules without
  // submodule entries from being logged as unreadable.
  GitCommand declared = git_command_accept_exit_code(new_git_command(handles, super_path), {1});
  declared.args = {"config", "-f", ".gitmodules", "-z", "--get-regexp", "^submodule\\."};
  declared.lock_mode = GitLockMode::Unserialized;
  // Bytes: another submodule's path or URL need not be UTF-8.
  auto config = run_git_command_bytes(std::move(declared), stop);
  if (!config) {
    if (stop.is_cancelled()) return std::nullopt;  // abandoned: another part failed
    logging::log(logging::Level::Warn, "app", "gitmodules: could not read .gitmodules",
                 {{"error", config.error().display()}});
    return std::nullopt;
  }
  // The first entry with this path decides, even when it names no branch.
  for (const GitmodulesEntry& e : parse_gitmodules_entries(config->stdout_bytes)) {
    if (e.path != rel.string() && !same_components(e.path, rel)) continue;
    if (!e.branch) return std::nullopt;
    const std::string_view branch = trim(*e.branch);
    // In .gitmodules "." stands for the superproject's current branch, so it is no branch name to
    // offer.
    if (branch.empty() || branch == ".") return std::nullopt;
    return std::string(branch);
  }
  return std::nullopt;
}

// What the parts share. Each part fills only its own fields, and the query
// reads them only after every part has finished, so no field needs the lock.
struct Gathering {
  std::mutex mutex;
  std::condition_variable changed;
  // Parts not yet finished; guarded by the mutex, as is the failure.
  int pending = 0;
  std::optional<vcs::VcsError> failure;
  AttachCandidates out;
  vcs::CancellationToken stop;
};

using Part = std::function<GitExpected<void>(const GitRunnerHandles&, const fs::path&, const std::string&,
                                             const vcs::CancellationToken&, AttachCandidates&)>;

}  // namespace

GitExpected<AttachCandidates> collect_attach_candidates(const GitRunnerHandles& handles,
                                                        const std::filesystem::path& work_dir,
                                                        std::string_view revision) {
  // The revision begins a rev-list argument in containing_remotes, where a leading "-" would be
  // read as an option, so the check comes before any part starts.
  if (auto refused = refuse_option_text(revision, "revision"); !refused) return std::unexpected(refused.error());
  const std::string rev(revision);
  const std::vector<Part> parts{
      [](const GitRunnerHandles& h, const fs::path& dir, const std::string& rev, const vcs::CancellationToken& stop,
         AttachCandidates& out) -> GitExpected<void> {
        auto pointed = run_own(h, dir, stop,
                               {"for-each-ref", "--format=%(refname)", "--sort=-committerdate", "--points-at=" + rev,
                                "refs/heads/", "refs/remotes/"});
        if (!pointed) return std::unexpected(attach_git_error_class(std::move(pointed.error())));
        std::tie(out.pointing_local, out.pointing_remote) = split_refs(pointed->stdout_text);
        return {};
      },
      [](const GitRunnerHandles& h, const fs::path& dir, const std::string& rev, const vcs::CancellationToken& stop,
         AttachCandidates& out) -> GitExpected<void> {
        auto contained = containing_remotes(h, dir, rev, stop);
        if (!contained) return std::unexpected(std::move(contained.error()));
        out.containing_remote = std::move(*contained);
        return {};
      },
      [](const GitRunnerHandles& h, const fs::path& dir, const std::string&, const vcs::CancellationToken& stop,
         AttachCandidates& out) -> GitExpected<void> {
        // Stripping two components turns "refs/heads/feature/x" into "feature/x", and unlike the
        // short form it stays the same when a tag shares the name.
        auto local = run_own(h, dir, stop, {"for-each-ref", "--format=%(refname:lstrip=2)", "refs/heads/"});
        if (!local) return std::unexpected(attach_git_error_class(std::move(local.error())));
        out.local_branches = trimmed_lines(local->stdout_text);
        return {};
      },
      [](const GitRunnerHandles& h, const fs::path& dir, const std::string&, const vcs::CancellationToken& stop,
         AttachCandidates& out) -> GitExpected<void> {
        auto listed = run_own(h, dir, stop, {"for-each-ref", "--format=%(refname) %(symref:short)", "refs/remotes/"});
        // Remote defaults are optional too: a failed listing leaves them empty.
        if (!listed) return {};
        for (const std::string& line : trimmed_lines(listed->stdout_text)) {
          const auto space = line.find(' ');
          // A ref that is not symbolic has nothing after the space, and trimming removed that
          // space. "refs/remotes/origin/HEAD origin/main" passes and yields "origin/main".
          if (space == std::string::npos || space + 1 >= line.size()) continue;
          if (std::string_view(line).substr(0, space).ends_with("/HEAD"))
            out.remote_defaults.push_back(line.substr(space + 1));
        }
        return {};
      },
      [](const GitRunnerHandles& h, const fs::path& dir, const std::string&, const vcs::CancellationToken& stop,
         AttachCandidates& out) -> GitExpected<void> {
        out.configured_branch = configured_branch(h, dir, stop);
        return {};
      },
  };

  // The first failure ends the query: the other parts run on in detached
  // threads that keep the shared state alive, and their git runs are stopped.
  auto state = std::make_shared<Gathering>();
  // Set to the full count before the first start; counting up in the loop could let a quick part
  // reach 0 while others had yet to start.
  state->pending = static_cast<int>(parts.size());
  for (const Part& part : parts) {
    // Everything is captured by value because a detached thread can outlive this call and the
    // arguments it was given by reference.
    auto run = [state, handles, dir = work_dir, rev, part] {
      auto done = part(handles, dir, rev, state->stop, state->out);
      // Taken only after the part's git runs, so parts never wait for each other's work. Only the
      // first failure is kept; later ones may merely result from the stop.
      std::lock_guard lock(state->mutex);
      if (!done && !state->failure) state->failure = std::move(done.error());
      --state->pending;
      state->changed.notify_all();
    };
    try {
      std::thread(run).detach();
    } catch (const std::system_error&) {
      // Later parts start only once this one ends. The calling thread does not hold the mutex yet,
      // so the lock inside cannot block on itself.
      run();  // no thread to be had: this part runs here
    }
  }
  std::unique_lock lock(state->mutex);
  // The condition is tested before sleeping, so parts that finished earlier are not missed.
  state->changed.wait(lock, [&] { return state->failure || state->pending == 0; });
  if (state->failure) {
    vcs::VcsError failure = *state->failure;
    lock.unlock();
    state->stop.cancel();
    return std::unexpected(std::move(failure));
  }
  // Seeing pending at 0 under the mutex makes all the parts' writes visible here.
  return state->out;
}

}  // namespace tw2::git
