/*
 * Puts HEAD on the branch that best fits its current commit, creating that branch or moving it
 * there first where needed. pick_attach_target only reads and decides, in three stages of which
 * the first to yield a branch wins; apply_attach carries the decision out. attach_head_to_branch
 * picks afresh, compares the result with the name the caller expects, and changes refs only under
 * the action guard. The tip read while picking travels in the target, so that the later move can
 * notice a branch that has changed in between.
 */
#include "tw2/git_service/actions/attach_head.hpp"

#include <algorithm>

#include "tw2/git/attach_candidates.hpp"
#include "tw2/git/branch_ops.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {
namespace {

using git::GitExpected;
using Predicate = std::function<bool(const std::string&)>;

constexpr std::string_view kMovingFrom = "checkout: moving from ";

// An absent value gives a predicate that accepts nothing, so callers can list it without checking
// first.
Predicate equals(const std::optional<std::string>& value) {
  return [value](const std::string& name) { return value.has_value() && name == *value; };
}

// Cuts at the first slash only: "origin/feature/x" gives "feature/x".
std::string after_first_slash(const std::string& name) {
  const auto slash = name.find('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The argument starts with "refs/heads/", so git never reads it as an option.
GitExpected<std::string> resolve_tip(const git::GitRunnerHandles& handles, const std::filesystem::path& dir,
                                     const std::string& branch) {
  // With --verify git prints one object id or fails, and ^{commit} accepts only a ref that leads
  // to a commit.
  auto out = git::run_git_capture_stdout(handles, dir,
                                         {"rev-parse", "--verify", "refs/heads/" + branch + "^{commit}"});
  if (!out) return std::unexpected(out.error());
  return std::string(git::trim(*out));
}

bool contains(std::span<const std::string> list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// The order of the predicates outranks that of the candidates: for candidates {a, b} and
// predicates {is b, is a}, b wins. When no predicate accepts, the first candidate is returned, so
// only an empty list gives nothing.
std::optional<std::string> first_matching_candidate(std::span<const std::string> candidates,
                                                    std::span<const Predicate> predicates) {
  if (candidates.empty()) return std::nullopt;
  for (const auto& accepts : predicates)
    for (const auto& candidate : candidates)
      if (accepts(candidate)) return candidate;
  return candidates.front();
}

// Keeps all names that share the smallest distance, in input order: (x, 3), (y, 1), (z, 1) gives y
// and z.
std::vector<std::string> nearest_candidates(std::span<const std::pair<std::string, std::uint64_t>> pairs) {
  std::vector<std::string> names;
  if (pairs.empty()) return names;
  std::uint64_t best = pairs.front().second;
  for (const auto& pair : pairs) best = std::min(best, pair.second);
  for (const auto& [name, distance] : pairs)
    if (distance == best) names.push_back(name);
  return names;
}

// Git lists the reflog newest first, so the first hit is the local branch left most recently.
// Entries that left a detached commit or a branch since deleted are passed over, because their
// names are not in `local`.
std::optional<std::string> previous_branch_from_reflog(std::string_view reflog, std::span<const std::string> local) {
  for (std::string_view line : git::lines(reflog)) {
    line = git::trim(line);
    if (!line.starts_with(kMovingFrom)) continue;
    std::string_view rest = line.substr(kMovingFrom.size());
    // A branch name cannot contain a space, so the first " to " ends it: "checkout: moving from
    // dev to 1a2b3c" gives "dev".
    if (const auto to = rest.find(" to "); to != std::string_view::npos) rest = rest.substr(0, to);
    const std::string name(rest);
    if (contains(local, name)) return name;
  }
  return std::nullopt;
}

GitExpected<std::optional<AttachTarget>> pick_attach_target(const git::GitRunnerHandles& handles,
                                                            const std::filesystem::path& dir) {
  auto facts = git::collect_attach_candidates(handles, dir, "HEAD");
  if (!facts) return std::unexpected(facts.error());
  std::optional<std::string> previous;
  // The trailing "--" keeps a working-tree file named HEAD from making the
  // revision ambiguous. Read as bytes: commit subjects keep the bytes they
  // were written with, and one that is not UTF-8 must not hide the rest.
  git::GitCommand reflog = git::new_git_command(handles, dir);
  reflog.args = {"reflog", "show", "--format=%gs", "-n", "500", "HEAD", "--"};
  // A failed reflog run is not an error: `previous` stays empty, which drops one preference and
  // rules out stage C.
  if (auto out = git::run_git_command_bytes(std::move(reflog), vcs::CancellationToken()))
    previous = previous_branch_from_reflog(out->stdout_bytes, facts->local_branches);
  std::optional<std::string> previous_upstream;
  if (previous) previous_upstream = git::branch_upstream(handles, dir, *previous);

  // A: a local branch already at HEAD.
  const Predicate local_predicates[] = {equals(facts->configured_branch), equals(previous)};
  if (auto branch = first_matching_candidate(facts->pointing_local, local_predicates))
    return AttachTarget{*branch, attach_kinds::AtHead{}};

  // B: a remote branch at HEAD, else the nearest one containing it.
  const auto configured = facts->configured_branch;
  const auto defaults = facts->remote_defaults;
  // In falling priority: the remote branch named like the configured one, the upstream of the
  // previous branch, a remote's default branch.
  const Predicate remote_predicates[] = {
      [configured](const std::string& r) { return configured && after_first_slash(r) == *configured; },
      equals(previous_upstream),
      [defaults](const std::string& r) { return contains(defaults, r); }};
  std::optional<std::string> remote;
  if (!facts->pointing_remote.empty()) {
    remote = first_matching_candidate(facts->pointing_remote, remote_predicates);
  } else {
    // Distance matters only when no remote branch sits at HEAD itself. An empty list leaves
    // `remote` empty, and stage C gets its turn.
    const auto nearest = nearest_candidates(facts->containing_remote);
    remote = first_matching_candidate(nearest, remote_predicates);
  }
  if (remote) {
    const std::string local = after_first_slash(*remote);
    if (!contains(facts->local_branches, local))
      return AttachTarget{local, attach_kinds::CreateTracking{*remote}};
    auto tip = resolve_tip(handles, dir, local);
    if (!tip) return std::unexpected(tip.error());
    // "--": a working-tree path such as origin/main would make R ambiguous.
    auto count = git::run_git_capture_stdout(
        handles, dir, {"rev-list", "--count", "refs/heads/" + local, "--not", "HEAD", *remote, "--"});
    if (!count) return std::unexpected(count.error());
    // Counts the commits of the local branch that neither HEAD nor the remote branch reaches. With
    // two such commits the count is 2 and has_unique_commits is true, which makes apply_attach
    // keep them under a backup branch before the move.
    const auto unique = git::parse_u32(git::trim(*count));
    if (!unique) return std::unexpected(vcs::VcsError::internal("rev-list --count gave no number"));
    return AttachTarget{local, attach_kinds::MoveExisting{*tip, *remote, *unique != 0}};
  }

  // C: the previous branch, when it has no upstream and HEAD is ahead of it.
  if (previous && !previous_upstream) {
    // An ancestor of HEAD moves forward without leaving commits behind, hence no unique commits
    // below. A failed check counts as "no" and the branch is left alone.
    auto ancestor = git::is_ancestor_commit(handles, dir, "refs/heads/" + *previous, "HEAD");
    if (ancestor && *ancestor) {
      auto tip = resolve_tip(handles, dir, *previous);
      if (!tip) return std::unexpected(tip.error());
      return AttachTarget{*previous, attach_kinds::MoveExisting{*tip, std::nullopt, false}};
    }
  }
  // An empty target is a success meaning that no branch fits, distinct from a failed git run.
  return std::optional<AttachTarget>{};
}

namespace {

// Returns the name of the backup branch, if one was made. An AtHead target matches neither case
// and goes straight to the checkout. The backup must come before the move, which takes the old tip
// away from the branch.
GitExpected<std::optional<std::string>> apply_attach(const git::GitRunnerHandles& handles,
                                                     const std::filesystem::path& dir, const AttachTarget& target) {
  std::optional<std::string> backup;
  if (const auto* create = std::get_if<attach_kinds::CreateTracking>(&target.kind)) {
    // Starts at HEAD, not at the remote ref, which may be ahead when it was chosen as the nearest
    // branch containing HEAD.
    if (auto r = git::create_branch(handles, dir, target.branch, std::string("HEAD")); !r)
      return std::unexpected(r.error());
    if (auto r = git::set_branch_upstream(handles, dir, target.branch, create->remote_ref); !r)
      return std::unexpected(r.error());
  } else if (const auto* move = std::get_if<attach_kinds::MoveExisting>(&target.kind)) {
    if (move->has_unique_commits) {
      auto listing =
          git::run_git_capture_stdout(handles, dir, {"for-each-ref", "--format=%(refname:lstrip=2)", "refs/heads/"});
      if (!listing) return std::unexpected(listing.error());
      std::vector<std::string> names;
      for (std::string_view line : git::lines(*listing))
        if (!git::trim(line).empty()) names.emplace_back(git::trim(line));
      const std::string base = target.branch + "-unpushed";
      std::string name = base;
      // For "dev" the names tried are "dev-unpushed", "dev-unpushed-2", "dev-unpushed-3" and so
      // on, until one is free.
      for (int n = 2; contains(names, name); ++n) name = base + "-" + std::to_string(n);
      if (auto r = git::create_branch(handles, dir, name, move->tip); !r) return std::unexpected(r.error());
      backup = name;
    }
    auto head = git::run_git_capture_stdout(handles, dir, {"rev-parse", "--verify", "HEAD^{commit}"});
    if (!head) return std::unexpected(head.error());
    // Moves the branch only while it still points at the tip the choice saw.
    auto moved = git::run_git_capture_stdout(
        handles, dir, {"update-ref", "refs/heads/" + target.branch, std::string(git::trim(*head)), move->tip});
    if (!moved) return std::unexpected(moved.error());
    // An upstream the branch already has is kept; a stage C target carries no remote ref, so none
    // is set.
    if (move->remote_ref && !git::branch_upstream(handles, dir, target.branch))
      if (auto r = git::set_branch_upstream(handles, dir, target.branch, *move->remote_ref); !r)
        return std::unexpected(r.error());
  }
  // The branch now points at HEAD's own commit, so the checkout changes which ref HEAD follows,
  // not the commit.
  if (auto r = git::checkout_branch(handles, dir, target.branch); !r) return std::unexpected(r.error());
  return backup;
}

}  // namespace

GitExpected<AttachOutcome> attach_head_to_branch(GitRepoService& service, std::string_view expected_branch) {
  if (state_not_ready(service)) return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
  auto target = pick_attach_target(service.provider(), service.root());
  if (!target) return std::unexpected(target.error());
  if (!*target)
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{
        "No branch fits the commit this repository is on. Create a new branch instead."}));
  // The caller's choice rests on an earlier pick, and refs or the reflog may have changed since.
  // Refusing here leaves the repository untouched.
  if ((*target)->branch != expected_branch)
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{
        "The branch to attach is now " + (*target)->branch + ", not " + std::string(expected_branch) +
        ". Open the menu again."}));
  ActionGuard guard = acquire_action_guard(service);
  auto backup = apply_attach(service.provider(), service.root(), **target);
  // Released before the reload, so another action can start while the slices are being read.
  guard.release();
  if (!backup) return std::unexpected(backup.error());
  // By now the branch is checked out, so an error from here concerns the refresh alone.
  if (auto reloaded = reload_state_after_head_change(
          service, {SliceKind::Branches, SliceKind::RepoInfo, SliceKind::Changes, SliceKind::History,
                    SliceKind::PullState});
      !reloaded)
    return std::unexpected(reloaded.error());
  return AttachOutcome{(*target)->branch, *backup};
}

}  // namespace tw2::git_service
