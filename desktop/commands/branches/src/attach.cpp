/*
 * Finds the local branch that fits a detached HEAD and moves the repository onto it.
 * find_attach_candidate only reads: it collects the facts, the previous branch and its upstream,
 * then tries three rules and returns at the first that fits. attach_branch_action repeats that
 * search, stops if the answer is no longer the requested name, and changes refs inside one service
 * operation. There the order matters: HEAD is resolved first, extra local commits get their own
 * branch, and only then does the branch move and get checked out. The cached state is reloaded
 * last.
 */
#include "tw2/commands/branches/attach.hpp"

#include <algorithm>
#include <charconv>

#include "tw2/git/attach_candidates.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/actions/branch_flow.hpp"
#include "tw2/git_service/service_operation.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::commands::branches {
namespace {

namespace fs = std::filesystem;
using git::GitExpected;

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Turns a remote-tracking name into its local one: "origin/feature/x" gives "feature/x". A name
// without a slash is returned whole.
std::string after_first_slash(const std::string& name) {
  const auto slash = name.find('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A failed git run and a branch without upstream both give nothing, so callers cannot tell them
// apart.
std::optional<std::string> upstream_of(const git::GitRunnerHandles& h, const fs::path& dir, const std::string& branch) {
  auto out = git::run_git_capture_stdout(h, dir, {"for-each-ref", "--format=%(upstream:short)", "refs/heads/" + branch});
  if (!out) return std::nullopt;
  std::string text(git::trim(*out));
  if (text.empty()) return std::nullopt;
  return text;
}

// The full "refs/heads/" name keeps a tag of the same name from being picked, and "^{commit}"
// demands that the ref leads to a commit.
GitExpected<void> verify_branch(const git::GitRunnerHandles& h, const fs::path& dir, const std::string& branch) {
  auto out = git::run_git_capture_stdout(h, dir, {"rev-parse", "--verify", "refs/heads/" + branch + "^{commit}"});
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

GitExpected<std::uint32_t> count_local_only(const git::GitRunnerHandles& h, const fs::path& dir,
                                            const std::string& branch, const std::string& remote) {
  // Counts the commits on the branch that neither HEAD nor the remote branch reaches, which are
  // those the branch would lose by moving to HEAD.
  auto out = git::run_git_capture_stdout(h, dir, {"rev-list", "--count", "refs/heads/" + branch, "--not", "HEAD", remote});
  if (!out) return std::unexpected(std::move(out.error()));
  std::string_view text = git::trim(*out);
  // from_chars does not accept a leading plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text has to be one number: empty output, trailing characters and values beyond 32
  // bits are errors.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return std::unexpected(tw2::vcs::VcsError::internal("rev-list --count gave no number"));
  return n;
}

GitExpected<void> run(const git::GitRunnerHandles& h, const fs::path& dir, std::vector<std::string> args) {
  auto out = git::run_git_capture_stdout(h, dir, std::move(args));
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

}  // namespace

std::optional<std::string> previous_branch_from_reflog(const git::GitRunnerHandles& h, const fs::path& dir,
                                                       const std::vector<std::string>& local_branches) {
  auto out = git::run_git_capture_stdout(h, dir, {"reflog", "show", "--format=%gs", "-n", "500", "HEAD"});
  if (!out) return std::nullopt;
  constexpr std::string_view kPrefix = "checkout: moving from ";
  for (std::string_view line : git::lines(*out)) {
    // The prefix is 22 characters long, so a shorter line cannot match.
    if (line.size() <= 21 || !line.starts_with(kPrefix)) continue;
    std::string_view rest = line.substr(kPrefix.size());
    const auto to = rest.find(" to ");
    if (to == std::string_view::npos) continue;
    std::string name(rest.substr(0, to));
    // "checkout: moving from topic to main" gives "topic". Requiring a local branch passes over
    // commit ids and deleted branches, and the search goes on to older entries.
    if (contains(local_branches, name)) return name;
  }
  return std::nullopt;
}

GitExpected<std::optional<AttachCandidate>> find_attach_candidate(const git::GitRunnerHandles& h, const fs::path& dir) {
  auto facts = git::collect_attach_candidates(h, dir, "HEAD");
  if (!facts) return std::unexpected(std::move(facts.error()));
  const auto previous = previous_branch_from_reflog(h, dir, facts->local_branches);
  const auto upstream = previous ? upstream_of(h, dir, *previous) : std::nullopt;
  std::optional<std::string> configured = facts->configured_branch;
  // In a submodule's configuration "." stands for the superproject's current branch and is no
  // branch name itself.
  if (configured && *configured == ".") configured.reset();

  // Rule 1: a local branch at the commit.
  if (!facts->pointing_local.empty()) {
    auto pick = git_service::pick_preferred_candidate(
        facts->pointing_local, {[&](const std::string& n) { return configured && n == *configured; },
                                [&](const std::string& n) { return previous && n == *previous; }});
    // The branch already points at the commit, so it has no commits of its own to keep.
    return AttachCandidate{*pick, std::nullopt, true, false};
  }
  // Rule 2: a remote-tracking branch at the commit, else the nearest above it.
  std::vector<std::string> remotes =
      facts->pointing_remote.empty() ? git_service::closest_candidates(facts->containing_remote) : facts->pointing_remote;
  if (!remotes.empty()) {
    auto r = *git_service::pick_preferred_candidate(
        remotes, {[&](const std::string& n) { return configured && after_first_slash(n) == *configured; },
                  [&](const std::string& n) { return upstream && n == *upstream; },
                  [&](const std::string& n) { return contains(facts->remote_defaults, n); }});
    AttachCandidate c{after_first_slash(r), r, contains(facts->local_branches, after_first_slash(r)), false};
    if (c.local_exists) {
      // Checked before counting, so that a ref that leads to no commit is reported as such.
      if (auto verified = verify_branch(h, dir, c.name); !verified) return std::unexpected(std::move(verified.error()));
      auto ahead = count_local_only(h, dir, c.name, r);
      if (!ahead) return std::unexpected(std::move(ahead.error()));
      c.has_local_commits = *ahead > 0;
    }
    return c;
  }
  // Rule 3: the previous branch, without upstream, behind the commit.
  if (previous && !upstream) {
    // Exit code 1 is git's answer "not an ancestor" and no failure, so it is accepted. Only 0
    // makes the branch a candidate; a failed probe ends in no candidate, not in an error.
    git::GitCommand probe = git::git_command_accept_exit_code(git::new_git_command(h, dir), {1});
    probe.args = {"merge-base", "--is-ancestor", "refs/heads/" + *previous, "HEAD"};
    auto out = git::run_git_command(std::move(probe), tw2::vcs::CancellationToken());
    if (out && out->exit_code == 0) {
      if (auto verified = verify_branch(h, dir, *previous); !verified)
        return std::unexpected(std::move(verified.error()));
      return AttachCandidate{*previous, std::nullopt, true, false};
    }
  }
  // No fitting branch is a success with an empty value; the caller decides what to tell the user.
  return std::optional<AttachCandidate>{};
}

GitExpected<std::pair<std::string, std::optional<std::string>>> attach_branch_action(
    git_service::GitRepoService& service, const std::string& requested) {
  if (git_service::state_not_ready(service))
    return std::unexpected(tw2::vcs::VcsError(tw2::vcs::vcs_errors::StateNotReady{}));
  const auto& h = service.provider();
  const fs::path& dir = service.root();
  auto found = find_attach_candidate(h, dir);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found)
    return std::unexpected(tw2::vcs::VcsError::internal(
        "No branch fits the commit this repository is on. Create a new branch instead."));
  const AttachCandidate c = **found;
  if (c.name != requested)
    return std::unexpected(
        tw2::vcs::VcsError::internal("The branch to attach is now " + c.name + ", not " + requested + ". Open the menu again."));

  // Set only if a branch for the local commits is made. It lives outside the operation, which
  // itself returns no value.
  std::optional<std::string> kept;
  auto switched = git_service::run_git_service_operation<void>(service, [&]() -> GitExpected<void> {
    // Resolved once before any ref changes, so the later steps all work with the same commit id.
    auto head = git::run_git_capture_stdout(h, dir, {"rev-parse", "--verify", "HEAD^{commit}"});
    if (!head) return std::unexpected(std::move(head.error()));
    const std::string commit(git::trim(*head));
    if (c.has_local_commits) {
      // The local branch's own commits stay reachable on a branch of their own.
      auto branches = git::run_git_capture_stdout(h, dir, {"for-each-ref", "--format=%(refname:short)", "refs/heads/"});
      if (!branches) return std::unexpected(std::move(branches.error()));
      std::vector<std::string> taken;
      for (auto line : git::lines(*branches)) taken.emplace_back(line);
      std::string name = c.name + "-unpushed";
      // If "topic-unpushed" exists, "topic-unpushed-2" is tried next, then 3, until a name is
      // free.
      for (int n = 2; contains(taken, name); ++n) name = c.name + "-unpushed-" + std::to_string(n);
      // Must come before the update-ref below, after which the branch name no longer leads to
      // these commits. "--end-of-options" keeps a name with a leading dash from being read as an
      // option.
      if (auto made = run(h, dir, {"branch", "--end-of-options", name, "refs/heads/" + c.name}); !made) return made;
      kept = name;
    }
    if (c.local_exists) {
      if (auto moved = run(h, dir, {"update-ref", "refs/heads/" + c.name, commit}); !moved) return moved;
    } else {
      if (auto made = run(h, dir, {"branch", "--end-of-options", c.name, commit}); !made) return made;
    }
    if (c.remote)
      if (auto tracked = run(h, dir, {"branch", "--set-upstream-to=" + *c.remote, c.name}); !tracked) return tracked;
    // The branch now points at HEAD's own commit, so this attaches HEAD without changing to
    // another commit. The trailing "--" makes git read the name as a branch and not as a file.
    return run(h, dir, {"checkout", c.name, "--"});
  });
  if (!switched) return std::unexpected(std::move(switched.error()));
  auto reloaded = git_service::reload_state_after_head_change(
      service, {git_service::SliceKind::Branches, git_service::SliceKind::RepoInfo, git_service::SliceKind::Changes,
                git_service::SliceKind::History, git_service::SliceKind::PullState});
  // The branch is already attached at this point; this error concerns the reload alone.
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  return std::pair{c.name, kept};
}

}  // namespace tw2::commands::branches
