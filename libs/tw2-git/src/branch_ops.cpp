/*
 * Runs git to create, rename, switch and query branches of a working copy. Names from callers are
 * mostly screened by refuse_option_text before they become arguments, so that git cannot take them
 * for options; branch_upstream puts the name behind "refs/heads/" instead. A checkout first turns
 * the name into a CheckoutTarget through ref_exists lookups, then runs git through run_checkout,
 * and switched_despite_hook takes a second look at a failure. No branch state is kept between
 * calls.
 */
#include "tw2/git/branch_ops.hpp"

#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/progress_runner.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

GitExpected<void> run(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                      std::vector<std::string> args) {
  GitCommand c = new_git_command(handles, work_dir);
  c.args = std::move(args);
  // The fresh token is never cancelled, so a run started here goes on until git ends. Its output
  // is dropped: callers learn only success or the classified error.
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return {};
}

// git announces the switch once HEAD has moved, before post-checkout runs.
bool switch_announced(std::string_view text) {
  for (auto line : lines(text)) {
    // Progress output redraws its line with carriage returns, so the announcement can share a line
    // with it: "Updating files: 100%\rSwitched to branch 'x'" must be cut after the last one
    // before the prefixes can match.
    if (const auto cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
    if (line.starts_with("Switched to branch '") || line.starts_with("Switched to a new branch '") ||
        line.starts_with("Already on '") || line.starts_with("HEAD is now at "))
      return true;
  }
  return false;
}

// git gives a checkout the post-checkout hook's exit status, yet the switch
// it announced stands: a failing hook must not make it look undone.
GitExpected<void> switched_despite_hook(GitExpected<void> result) {
  if (result) return result;
  const auto* f = result.error().get_if<vcs::vcs_errors::CommandFailed>();
  // Only a failed command carries the error text to search. Any other error, or a failure with no
  // announcement, is passed on unchanged.
  if (f == nullptr || !switch_announced(f->stderr_text)) return result;
  logging::log(logging::Level::Warn, "app", "checkout: the post-checkout hook failed after the switch",
               {{"error", result.error().display()}});
  return {};
}

// A checkout reported to `progress`: "--progress" makes git report even
// though its standard error is a pipe.
GitExpected<void> run_checkout(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                               std::vector<std::string> args, const ProgressRelay& progress) {
  if (!progress.sender) return switched_despite_hook(run(handles, work_dir, std::move(args)));
  GitCommand c = new_git_command(handles, work_dir);
  // The option goes right after the subcommand, so args must not be empty: {"checkout", "main",
  // "--"} becomes {"checkout", "--progress", "main", "--"}. Placed after "--" it would be read as
  // a path.
  args.insert(args.begin() + 1, "--progress");
  c.args = std::move(args);
  auto out = run_git_with_progress(std::move(c), progress.cancel, progress.sender);
  if (!out) return switched_despite_hook(std::unexpected(attach_git_error_class(std::move(out.error()))));
  return {};
}

GitExpected<void> refuse_all(std::initializer_list<std::string_view> names, std::string_view what) {
  // Stops at the first refused name and returns that refusal.
  for (std::string_view n : names)
    if (auto refused = refuse_option_text(n, what); !refused) return refused;
  return {};
}

}  // namespace

GitExpected<void> create_branch(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                std::string_view name, const std::optional<std::string>& start_point) {
  if (auto r = refuse_all({name}, "branch name"); !r) return r;
  if (start_point)
    if (auto r = refuse_all({*start_point}, "revision"); !r) return r;
  std::vector<std::string> args = {"branch", "--end-of-options", std::string(name)};
  // Without a start point git branches off the current HEAD.
  if (start_point) args.push_back(*start_point);
  return run(handles, work_dir, std::move(args));
}

GitExpected<void> set_branch_upstream(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                      std::string_view branch, std::string_view upstream) {
  if (auto r = refuse_all({branch, upstream}, "branch name"); !r) return r;
  // The upstream is joined to its option with "=", so it stays that option's value; the branch
  // stands alone and needs "--end-of-options" before it.
  return run(handles, work_dir,
             {"branch", "--set-upstream-to=" + std::string(upstream), "--end-of-options", std::string(branch)});
}

std::optional<std::string> branch_upstream(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                           std::string_view branch) {
  const std::string ref = "refs/heads/" + std::string(branch);
  GitCommand c = new_git_command(handles, work_dir);
  // A pattern argument: never an option, since it starts with "refs/". It
  // also matches the branches below it ("team" matches "team/x"), so only the
  // line of the branch itself counts; a ref name holds no space.
  c.args = {"for-each-ref", "--format=%(refname) %(upstream:short)", ref};
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  if (!out) return std::nullopt;
  std::string_view rest = out->stdout_text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The size test comes first because the character right after the ref is read next.
    if (!line.starts_with(ref) || line.size() <= ref.size() || line[ref.size()] != ' ') continue;
    const std::string_view upstream = trim(line.substr(ref.size() + 1));
    // A branch without an upstream prints as "refs/heads/main " with nothing after the space.
    if (upstream.empty()) return std::nullopt;
    return std::string(upstream);
  }
  // No such branch, no upstream and a failed run all give the same empty answer.
  return std::nullopt;
}

bool ref_exists(const GitRunnerHandles& handles, const std::filesystem::path& work_dir, std::string_view ref) {
  if (!refuse_option_text(ref, "ref")) return false;
  GitCommand c = new_git_command(handles, work_dir);
  c.args = {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(ref)};
  c.lock_mode = GitLockMode::Unserialized;
  // Any failed run counts as absent, so false does not prove that the ref is missing.
  return run_git_command(std::move(c), vcs::CancellationToken()).has_value();
}

// Local branches win over remote ones. For "origin/feature/x" the order is: a local branch of that
// full name; then, if the remote ref exists, a local "feature/x"; then Track{"feature/x",
// "origin/feature/x"}, which asks for a new branch.
CheckoutTarget resolve_checkout_target(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                       std::string_view name) {
  namespace t = checkout_targets;
  const std::string n(name);
  if (ref_exists(handles, work_dir, "refs/heads/" + n)) return t::Local{n};
  const auto slash = name.find('/');
  if (slash != std::string_view::npos && ref_exists(handles, work_dir, "refs/remotes/" + n)) {
    // Cut at the first slash, so further slashes stay in the branch name.
    const std::string rest(name.substr(slash + 1));
    if (ref_exists(handles, work_dir, "refs/heads/" + rest)) return t::Local{rest};
    return t::Track{rest, n};
  }
  // This may still be a tag or a commit id, which git can check out.
  return t::Unresolved{n};
}

GitExpected<void> checkout_branch(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                  std::string_view name) {
  return checkout_branch(handles, work_dir, name, ProgressRelay{});
}

GitExpected<void> checkout_branch(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                  std::string_view name, const ProgressRelay& progress) {
  if (auto r = refuse_all({name}, "branch name"); !r) return r;
  const CheckoutTarget target = resolve_checkout_target(handles, work_dir, name);
  if (const auto* track = std::get_if<checkout_targets::Track>(&target)) {
    // The whole name passed the check above, but its tail has not: "origin/-f" would create a
    // branch from "-f".
    if (auto r = refuse_all({track->local}, "branch name"); !r) return r;
    // With "-b" git fails if the local branch has appeared since the lookup, rather than resetting
    // it.
    return run_checkout(handles, work_dir, {"checkout", "-b", track->local, "--track", track->remote_ref, "--"},
                        progress);
  }
  // The trailing "--" keeps a name from being read as a path; git decides
  // what a name that is no branch here means.
  const std::string& plain = std::holds_alternative<checkout_targets::Local>(target)
                                 ? std::get<checkout_targets::Local>(target).name
                                 : std::get<checkout_targets::Unresolved>(target).name;
  // A remote ref's rest can name a local branch such as "-f".
  if (auto r = refuse_all({plain}, "branch name"); !r) return r;
  return run_checkout(handles, work_dir, {"checkout", plain, "--"}, progress);
}

GitExpected<void> rename_branch(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                std::string_view old_name, std::string_view new_name) {
  if (auto r = refuse_all({old_name, new_name}, "branch name"); !r) return r;
  // "-m", unlike "-M", makes git refuse a new name that another branch already has.
  return run(handles, work_dir, {"branch", "-m", "--end-of-options", std::string(old_name), std::string(new_name)});
}

}  // namespace tw2::git
