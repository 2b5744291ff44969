/*
 * Calls the registered hooks of a repository around pulls, pushes, commits, branch switches and
 * merges. All but the commit step hooks go through one helper that runs them in list order and
 * stops at the first error.
 */
#include "tw2/git_service/hooks.hpp"

namespace tw2::git_service {
namespace {

// The first failing hook ends the run and its error is returned. Hooks before it have already run
// and are not undone, and hooks after it are not called. An empty list succeeds. Entries are
// dereferenced without a check, so the list must hold no null pointers.
template <class Call>
git::GitExpected<void> run_each_hook(const HookList& hooks, Call&& call) {
  for (const auto& hook : hooks)
    if (auto r = call(*hook); !r) return r;
  return {};
}

}  // namespace

git::GitExpected<void> run_before_pull_hooks(const HookList& hooks, const PullHookContext& context) {
  return run_each_hook(hooks, [&](RepoServiceHook& h) { return h.before_pull(context); });
}
git::GitExpected<void> run_after_pull_hooks(const HookList& hooks, const PullHookContext& context) {
  return run_each_hook(hooks, [&](RepoServiceHook& h) { return h.after_pull(context); });
}
// The hook receives the repository root as an argument of its own, taken from the same context
// that is passed along with it.
git::GitExpected<void> run_before_push_hooks(const HookList& hooks, const PushHookContext& context) {
  return run_each_hook(hooks, [&](RepoServiceHook& h) { return h.before_push(context.repo_root, context); });
}
git::GitExpected<void> run_after_push_hooks(const HookList& hooks, const PushHookContext& context) {
  return run_each_hook(hooks, [&](RepoServiceHook& h) { return h.after_push(context); });
}
git::GitExpected<void> run_before_commit_hooks(const HookList& hooks, const std::filesystem::path& work_tree) {
  return run_each_hook(hooks, [&](RepoServiceHook& h) { return h.before_commit(work_tree); });
}
git::GitExpected<void> run_after_commit_hooks(const HookList& hooks, const std::filesystem::path& work_tree,
                                              std::string_view commit_id, const std::vector<std::string>& paths) {
  return run_each_hook(hooks, [&](RepoServiceHook& h) { return h.after_commit(work_tree, commit_id, paths); });
}
// A step hook has no result that is looked at here, so one hook cannot keep the later ones from
// seeing the step or stop the commit by returning an error.
void run_commit_step_hooks(const HookList& hooks, const std::filesystem::path& work_tree, CommitStep step) {
  for (const auto& hook : hooks) hook->at_commit_step(work_tree, step);
}
git::GitExpected<void> run_before_branch_switch_hooks(const HookList& hooks, const BranchSwitchHookContext& context) {
  return run_each_hook(hooks, [&](RepoServiceHook& h) { return h.before_branch_switch(context); });
}
git::GitExpected<void> run_after_branch_switch_hooks(const HookList& hooks, const BranchSwitchHookContext& context) {
  return run_each_hook(hooks, [&](RepoServiceHook& h) { return h.after_branch_switch(context); });
}
git::GitExpected<void> run_after_merge_hooks(const HookList& hooks, const MergeHookContext& context) {
  return run_each_hook(hooks, [&](RepoServiceHook& h) { return h.after_merge(context); });
}

}  // namespace tw2::git_service
