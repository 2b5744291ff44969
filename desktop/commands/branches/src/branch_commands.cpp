/*
 * Answers named branch, merge and worktree requests for projects backed by Git or by Vossel. A
 * handler reads its arguments first and returns the first bad one as the error, then resolves the
 * project and repository and picks the back end. Reads answer from the service state, a fresh list
 * or the engine; changes run inside an operation of the project, so another running operation can
 * refuse them before git is touched. Errors leave as a plain JSON string, or as a JSON object when
 * the error text itself parses as one. The handlers share one environment, which
 * install_branch_commands binds to their names on the dispatcher.
 */
#include "tw2/commands/branches/branch_commands.hpp"

#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/git/branch_ops.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git_service/actions/attach_head.hpp"
#include "tw2/git_service/actions/branch_actions.hpp"
#include "tw2/git_service/actions/push_fetch.hpp"
#include "tw2/git_service/actions/worktree_actions.hpp"
#include "tw2/git/merge_preview.hpp"
#include "tw2/git/worktrees.hpp"
#include "tw2/git_service/service_operation.hpp"
#include "tw2/git_service/submodule_steps.hpp"
#include "tw2/operations/merge_branch_operation.hpp"
#include "tw2/vcs/repo_paths.hpp"
#include "tw2/operations/environment.hpp"
#include "tw2/projects/flows/history_actions.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/operations/checkout_operations.hpp"
#include "tw2/operations/create_branch_operation.hpp"
#include "tw2/operations/registry.hpp"
#include "tw2/projects/flows/branch_rules.hpp"
#include "tw2/vcs_analytics/vcs_analytics.hpp"

namespace tw2::commands::branches {
namespace {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;
using nlohmann::ordered_json;
using operations::CommandError;
using operations::RepoHandle;

// Makes the error a JSON string. A text that itself holds a serialized object stays a string here;
// ipc_error and run_error are the ones that unpack it.
std::unexpected<json> fail(std::string text) { return std::unexpected(json(std::move(text))); }


// A missing value becomes JSON null and the key stays in the reply, so a reader can tell "not
// known" from a key it does not expect. A present zero is kept: an ahead count of 0 yields 0, not
// null.
template <class T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// A request without a window carries an empty string; it becomes nullopt here so that operations
// and prompts don't get "" as a window's name.
std::optional<std::string> window_of(const CommandArgs& a) {
  if (a.window.empty()) return std::nullopt;
  return a.window;
}

// The two arguments that name a repository. repo is kept as it was read and may still be an empty
// string, so callers pass it through non_empty before resolving.
struct RepoArgs {
  std::string project_id;
  std::optional<std::string> repo;
};

// projectId is read before repo, so a request with both wrong is answered with the projectId
// error.
std::expected<RepoArgs, json> read_repo_args(const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto repo = dispatch::read_opt_string(a, "repo");
  if (!repo) return std::unexpected(repo.error());
  return RepoArgs{*id, *repo};
}

// Folds "" into nullopt, so both spellings of "no nested repository" resolve to the project's
// root. A non-empty value such as "libs/mid" passes unchanged.
std::optional<std::string> non_empty(std::optional<std::string> repo) {
  if (repo && repo->empty()) return std::nullopt;
  return repo;
}

// Starts from an explicit array, because a default-constructed JSON value is null: an empty list
// must reach the caller as [] and not as null.
ordered_json branch_list_json(const std::vector<git::BranchInfo>& branches) {
  ordered_json out = ordered_json::array();
  for (const auto& b : branches) out.push_back(branch_info_json(b));
  return out;
}

// Answers from the list the service already holds and loads one only for a nested repository. The
// root without a held list gets [] at once, without waiting for a refresh and without an error.
// Vossel has no such path: the engine is asked, and its failure is the reply.
CommandResult list_branches(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto args = read_repo_args(a);
  if (!args) return std::unexpected(args.error());
  auto repo = vcs::resolve_project_repo(env, args->project_id, non_empty(args->repo));
  if (!repo) return vcs::reply_plain_error(repo.error());
  if (repo->is_vossel()) {
    auto listed = env.vossel->branches(*repo);
    if (!listed) return fail(listed.error().display());
    return branch_list_json(*listed);
  }
  // From here on the project is a Git one, which is when the handle's git member is dereferenced;
  // Vossel has already returned above.
  auto& service = *repo->git;
  if (auto held = service.state().branches.read()) return branch_list_json(*held);
  // The root's list comes with its service's own refresh; a nested
  // repository's is loaded here.
  if (repo->repo_id.empty()) return json::array();
  // This is the service's own refresh, not the command handler of the same name below. It puts the
  // list into the service state rather than returning it, which is why the state is read a second
  // time afterwards.
  if (auto loaded = git_service::refresh_branches(service); !loaded) return fail(loaded.error().display());
  // The value_or covers a state that still holds nothing after a successful load; the reply is
  // then an empty array.
  return branch_list_json(service.state().branches.read().value_or(std::vector<git::BranchInfo>{}));
}

// Reloads the branch list and replies null; the caller gets the new list from list_branches. The
// two back ends differ on failure: a Vossel load error is returned, a Git one is dropped.
CommandResult refresh_branches(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto args = read_repo_args(a);
  if (!args) return std::unexpected(args.error());
  auto repo = vcs::resolve_project_repo(env, args->project_id, non_empty(args->repo));
  if (!repo) return vcs::reply_plain_error(repo.error());
  // The engine's list is the only one a Vossel project has: a failed load is
  // the caller's answer, and nothing is announced.
  if (repo->is_vossel()) {
    if (auto loaded = env.vossel->reload_branches(*repo); !loaded) return fail(loaded.error().display());
    // Announced after the load has succeeded, so a listener that reacts by asking for the list
    // finds the new one. The empty string stands where a nested repository's id would go.
    operations::publish_state_slice(*env.operations, repo->project_id, "", git_service::SliceKind::Branches);
    return nullptr;
  }
  // A failed Git reload is not the caller's concern: the list stays as it was.
  (void)git_service::reload_state_after_head_change(*repo->git, {git_service::SliceKind::Branches});
  return nullptr;
}

// Reads the arguments and leaves the whole switch, with its operation and prompts, to
// checkout_branch_operation. Arguments are read before the command log is entered, so a malformed
// request returns without a log entry for the command.
CommandResult checkout_branch(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto name = dispatch::read_string(a, "name");
  if (!name) return std::unexpected(name.error());
  auto repo = dispatch::read_opt_string(a, "repo");
  if (!repo) return std::unexpected(repo.error());
  return vcs::with_vcs_command_log("checkout_branch", [&]() -> CommandResult {
    // Filled by position, so the order must follow the fields of CheckoutBranchArgs. The lambda
    // captures by reference, which holds because it runs before this function returns.
    operations::CheckoutBranchArgs args{*id, *name, non_empty(*repo), window_of(a)};
    auto result = operations::checkout_branch_operation(*env.operations, args);
    if (!result) return fail(result.error());
    return *result;
  });
}

// Unlike create_branch_here, the name goes on as typed, and the caller chooses the start point and
// whether to switch. checkout is required; startPoint, repo, partOfBase and publish may be left
// out and then travel on as empty optionals, so the operation can tell "not said" from false.
CommandResult create_branch(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto name = dispatch::read_string(a, "name");
  if (!name) return std::unexpected(name.error());
  auto start = dispatch::read_opt_string(a, "startPoint");
  if (!start) return std::unexpected(start.error());
  auto checkout = dispatch::read_bool(a, "checkout");
  if (!checkout) return std::unexpected(checkout.error());
  auto repo = dispatch::read_opt_string(a, "repo");
  if (!repo) return std::unexpected(repo.error());
  auto part_of_base = dispatch::read_opt_bool(a, "partOfBase");
  if (!part_of_base) return std::unexpected(part_of_base.error());
  auto publish = dispatch::read_opt_bool(a, "publish");
  if (!publish) return std::unexpected(publish.error());
  return vcs::with_vcs_command_log("create_branch", [&]() -> CommandResult {
    // Filled by position: partOfBase and publish are both optional booleans side by side, so
    // swapping them would still compile and silently exchange their meaning.
    operations::CreateBranchArgs args{*id, *name, *start, *checkout, non_empty(*repo), *part_of_base, *publish,
                                      window_of(a)};
    auto result = operations::create_branch(*env.operations, args);
    if (!result) return fail(result.error());
    return *result;
  });
}

// Turns a version control error into the reply. The converted text is unpacked when it is a JSON
// object, so the front end can read fields such as category and message; otherwise the text is
// sent as a string.
std::unexpected<json> ipc_error(const tw2::vcs::VcsError& e) {
  auto text = operations::command_error_to_ipc_error(CommandError(e));
  // With false as the third argument the parser returns a discarded value instead of throwing on
  // plain prose. A discarded value is no object, and neither is a text like "42" that parses as a
  // number, so both fall through to the string form.
  if (auto parsed = json::parse(text, nullptr, false); parsed.is_object()) return std::unexpected(parsed);
  return fail(text);
}

// Creates a branch at the current commit and switches to it, after tidying the typed name. The
// checks run in a fixed order that decides which refusal the user sees: name, project, running
// operation, back end. A Vossel project with a busy operation is therefore told about the
// operation, not that it is unsupported.
CommandResult create_branch_here(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto typed = dispatch::read_string(a, "name");
  if (!typed) return std::unexpected(typed.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  return vcs::with_vcs_command_log("create_branch_here", [&]() -> CommandResult {
    // Works on the name before anything is resolved. For example "  origin/new   feature " comes
    // out as "new-feature", while blanks alone or a leading "-" are an error.
    auto name = projects::hyphenate_whitespace_runs(*typed);
    if (!name) return fail(name.error());
    auto repo = vcs::resolve_project_repo(env, *id, non_empty(*repo_arg));
    if (!repo) return vcs::reply_plain_error(repo.error());
    // A running operation is named before the back end is looked at.
    if (env.operations && env.operations->registry)
      if (auto free = env.operations->registry->check_conflict(repo->project_id, std::nullopt); !free)
        return ipc_error(free.error());
    auto git = vcs::require_git(*repo);
    if (!git) return fail(git.error());
    // Registered as an operation of the project, so nothing else of the
    // project starts while the branch is made and checked out.
    auto record = vcs::scoped_record(*repo, "checkout_branch", "gitBranch", "Create Branch", window_of(a));
    // The branch is created and checked out in one step, so the user is given no cancel that could
    // land between the two.
    record.cancelable = false;
    // Lives outside the lambda because run_operation hands back errors as its own text. Whether
    // this is set also tells a failed creation from a refusal to start, in which case the lambda
    // never ran.
    std::optional<std::string> failed;  // the creation's own failure, as its short text
    auto result = vcs::run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
      // nullopt gives no start point and true asks for the checkout.
      auto made = operations::create_branch_action(**git, *name, std::nullopt, true, false, false, false, context);
      if (!made) {
        // The text must be taken before the next line, which moves the error away.
        failed = made.error().display();
        return std::unexpected(CommandError(std::move(made.error())));
      }
      return json(nullptr);
    });
    if (!result) {
      // Checked first, so git's own short message wins over the text run_operation made from the
      // same failure.
      if (failed) return fail(*failed);
      // A refusal because another operation runs is the converted error object.
      if (auto parsed = json::parse(result.error(), nullptr, false); parsed.is_object()) return std::unexpected(parsed);
      return fail(result.error());
    }
    // Reached after success only. The switch may have changed which submodules the repository
    // records, so the project's view of them is brought up to date before the reply.
    env.projects->reconcile_submodules_after_write(*repo);
    return nullptr;
  });
}

// --- deletion and renaming ----------------------------------------------------

// A Vossel branch is one name for the working copy and the server: it is
// deleted here when the working copy has it, and on the server when the
// server has it (a branch only the server has is deleted there alone).
std::expected<projects::BranchDeleteSides, projects::BranchDeleteError> vossel_delete_sides(
    const std::vector<git::BranchInfo>& branches, const std::string& name) {
  // Matches name and side exactly, with case: "Topic" does not find "topic". The two sides are
  // searched apart because a list may hold the same name both as a local and as a server entry.
  auto named = [&](bool remote) {
    return std::find_if(branches.begin(), branches.end(),
                        [&](const git::BranchInfo& b) { return b.is_remote == remote && b.name == name; });
  };
  // The local entry is preferred because its upstream tells about both sides; the server's entry
  // is the fallback when the working copy lacks the branch.
  auto it = named(false);
  if (it == branches.end()) it = named(true);
  if (it == branches.end()) return std::unexpected(projects::branch_delete_errors::NoSuchBranch{name});
  // Local with an upstream gives {true, true}, local without one gives {true, false}, and a branch
  // found only on the server gives {false, true}. At least one side is therefore set in a
  // successful result.
  return projects::BranchDeleteSides{!it->is_remote, it->is_remote || it->upstream.has_value()};
}

// The name to hand to the origin deletion, which drops one leading
// "origin/": a local branch is named on origin by its whole name, so a local
// "origin/x" must not become the remote branch "x".
std::string origin_name(const std::string& name, bool local) { return local ? "origin/" + name : name; }

// A refusal of the runner (another operation) comes back as its error object.
std::unexpected<json> run_error(const std::string& text) {
  // The runner reports its errors as text, so this starts one step later than ipc_error: an object
  // is unpacked, anything else is passed on as a string.
  if (auto parsed = json::parse(text, nullptr, false); parsed.is_object()) return std::unexpected(parsed);
  return fail(text);
}

// Tells the front end where a deletion would take effect, so it can word its question. It changes
// nothing and registers no operation; delete_branch works the sides out again for itself, since
// the branches may have changed in between.
CommandResult get_branch_delete_sides(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto name = dispatch::read_string(a, "name");
  if (!name) return std::unexpected(name.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto repo = vcs::resolve_project_repo(env, *id, non_empty(*repo_arg));
  if (!repo) return vcs::reply_plain_error(repo.error());
  if (repo->is_vossel()) {
    auto list = env.vossel->branches(*repo);
    if (!list) return fail(list.error().display());
    auto sides = vossel_delete_sides(*list, *name);
    if (!sides) return fail(projects::branch_delete_error_text(sides.error()));
    return ordered_json{{"local", sides->local}, {"remote", sides->remote}};
  }
  // Read afresh, so the sides are never decided on a stale list.
  auto list = projects::fresh_branch_list(*repo->git, projects::FlowContext{});
  // A list that cannot be read is a git failure and keeps its error object; a name that the rules
  // refuse, below, is answered with a plain sentence.
  if (!list) return ipc_error(list.error());
  auto sides = projects::branch_delete_sides(*list, *name);
  if (!sides) return fail(projects::branch_delete_error_text(sides.error()));
  return ordered_json{{"local", sides->local}, {"remote", sides->remote}};
}

// Deletes a branch locally and on origin where it exists there. The reply is a success once the
// local step is through: trouble on the server is reported beside it in remoteError, because the
// local deletion is not rolled back.
CommandResult delete_branch(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto name = dispatch::read_string(a, "name");
  if (!name) return std::unexpected(name.error());
  auto force = dispatch::read_bool(a, "force");
  if (!force) return std::unexpected(force.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  return vcs::with_vcs_command_log("delete_branch", [&]() -> CommandResult {
    auto repo = vcs::resolve_project_repo(env, *id, non_empty(*repo_arg));
    if (!repo) return vcs::reply_plain_error(repo.error());
    auto record = vcs::scoped_record(*repo, "delete_branch", "gitBranch", "Delete Branch", std::nullopt);
    // Set before the record is moved into run_operation; a later change to it would have no effect
    // on the operation.
    record.exclusive = true;
    record.cancelable = false;
    auto result = vcs::run_operation(env, std::move(record), [&](OperationContext&) -> std::expected<ordered_json, CommandError> {
      if (repo->is_vossel()) {
        // The engine archives the branch on the server and here at once. The
        // branch list is not consulted first: it may be stale or unloadable
        // while the engine still knows the branch, and the engine's refusal
        // of an unknown name is the reply.
        auto deleted = env.vossel->delete_branch(*repo, *name);
        // Two levels of failure come back. An outer error means that nothing was deleted and ends
        // the command; an inner one means the deletion went through but the server reported a
        // problem, which becomes remoteError.
        if (!deleted) return std::unexpected(CommandError(deleted.error().user_message()));
        ordered_json remote_error = *deleted ? ordered_json((*deleted)->user_message()) : ordered_json(nullptr);
        return ordered_json{{"local", true}, {"remoteError", std::move(remote_error)}};
      }
      auto& service = *repo->git;
      // Read inside the operation and not before it, so the sides are decided on the branches as
      // they are once this operation has its turn.
      auto list = projects::fresh_branch_list(service, projects::FlowContext{});
      if (!list) return std::unexpected(CommandError(std::move(list.error())));
      auto sides = projects::branch_delete_sides(*list, *name);
      if (!sides) return std::unexpected(CommandError(projects::branch_delete_error_text(sides.error())));
      if (sides->local) {
        // The plain deletion is tried first even when force is set. The forced one follows only a
        // "not merged" refusal, so any other obstacle, such as the branch being checked out, is
        // reported and not pushed through.
        auto deleted = git_service::delete_local_branch(service, *name, false);
        if (!deleted && projects::is_branch_not_merged_error(deleted.error())) {
          // The refusal keeps git's classification, so the front end can
          // offer the forced deletion.
          if (!*force)
            return std::unexpected(
                git_service::branch_op_error_to_ipc(git_service::branch_op_errors::NotFullyMerged{*name}));
          deleted = git_service::delete_local_branch(service, *name, true);
        }
        // A failed local deletion ends the command here, before origin is touched; otherwise the
        // server's copy could go while the local branch stayed.
        if (!deleted) return std::unexpected(CommandError(std::move(deleted.error())));
      }
      ordered_json remote_error = nullptr;
      // origin_name evens out the two spellings. Local "topic" becomes "origin/topic" and
      // remote-only "origin/topic" stays as it is, so both delete "topic" on origin. Local
      // "origin/x" becomes "origin/origin/x" and deletes "origin/x", not "x".
      if (sides->remote)
        if (auto gone = git_service::delete_origin_branch(service, origin_name(*name, sides->local)); !gone)
          remote_error = gone.error().user_message();  // the local deletion stays done
      return ordered_json{{"local", sides->local}, {"remoteError", std::move(remote_error)}};
    });
    // Keeps the "not merged" refusal an object, by which the front end recognises that a forced
    // deletion can be offered.
    if (!result) return run_error(result.error());
    return *result;
  });
}

// Renames a local branch and, when asked, moves it on origin as well: rename, push the new name,
// then delete the old one there. A failed push takes the rename back. Failing to delete the old
// name on origin does not fail the command, as the new name is already in place on both sides.
CommandResult rename_branch(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto old_name = dispatch::read_string(a, "oldName");
  if (!old_name) return std::unexpected(old_name.error());
  auto typed = dispatch::read_string(a, "newName");
  if (!typed) return std::unexpected(typed.error());
  auto push = dispatch::read_bool(a, "pushToRemote");
  if (!push) return std::unexpected(push.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto keep_locks = dispatch::read_opt_bool(a, "keepLocks");
  if (!keep_locks) return std::unexpected(keep_locks.error());
  return vcs::with_vcs_command_log("rename_branch", [&]() -> CommandResult {
    auto new_name = projects::hyphenate_whitespace_runs(*typed);
    if (!new_name) return fail(new_name.error());
    auto repo = vcs::resolve_project_repo(env, *id, non_empty(*repo_arg));
    if (!repo) return vcs::reply_plain_error(repo.error());
    // Vossel is refused in either case, but a running operation is named first, the same order as
    // in create_branch_here.
    if (repo->is_vossel()) {
      if (auto free = env.operations->registry->check_conflict(repo->project_id, std::nullopt); !free)
        return ipc_error(free.error());
      return fail("Vossel branches cannot be renamed.");
    }
    auto record = vcs::scoped_record(*repo, "rename_branch", "gitBranch", "Rename Branch", std::nullopt);
    record.cancelable = false;
    auto result = vcs::run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<ordered_json, CommandError> {
      auto& service = *repo->git;
      // Must be read before the rename, while the branch can still be found under its old name
      // together with its upstream. The operation's token is handed on to the read.
      auto list = projects::fresh_branch_list(service, projects::FlowContext{context.token, std::nullopt});
      if (!list) return std::unexpected(CommandError(list.error().display()));
      // Only origin's branch of the old name that the branch tracked is its
      // own to remove; any other upstream leaves origin's branches alone.
      bool had_upstream = false;
      // With "topic" tracking "origin/topic" the flag is set. With "dev" tracking "origin/main" it
      // is not, so a "dev" on origin survives the rename. A branch without an upstream compares
      // unequal as well.
      for (const auto& b : *list)
        if (b.name == *old_name && !b.is_remote && b.upstream == "origin/" + *old_name) had_upstream = true;
      // The rename goes through the service's wrapper and not straight to git, so the service's
      // state is reloaded along with it.
      auto renamed = git_service::run_git_service_operation<void>(service, [&] {
        return git::rename_branch(service.provider(), service.root(), *old_name, *new_name);
      });
      if (!renamed) return std::unexpected(CommandError(renamed.error().display()));
      // Without the push the rename is purely local, and the old name on origin is left as it was.
      if (*push) {
        git_service::ActionContext action;
        action.cancel = context.token;
        git::PushRequest request;
        request.branch = *new_name;
        request.set_upstream = true;
        // Pushed before the old name is deleted, so origin holds the commits under at least one
        // name at every moment.
        auto pushed = git_service::push_action(service, request, action);
        if (!pushed) {
          // The rename only stands together with its push. A failed undo
          // leaves the new name, which the reload shows; a failed reload is
          // the reply, as the front end's list no longer matches the branches.
          auto undone = git_service::run_git_service_operation<void>(service, [&]() -> git::GitExpected<void> {
            (void)git::rename_branch(service.provider(), service.root(), *new_name, *old_name);
            // Reports success whatever the undo gave, so an error in undone can come from the
            // wrapper alone.
            return {};
          });
          // This failure takes the place of the push error, which is then not shown.
          if (!undone) return std::unexpected(CommandError(undone.error().display()));
          // Submodule paths in the error are relative to the repository that was pushed. For
          // repository "libs/mid" the path "deps/leaf" is shown as "libs/mid/deps/leaf", the way
          // the project sees it.
          return std::unexpected(CommandError(
              operations::prefix_unpushed_submodule_paths(repo->repo_id, std::move(pushed.error())).display()));
        }
        // Renamed to its own name, the old name on origin is the branch just pushed.
        if (had_upstream && *new_name != *old_name)
          (void)git_service::delete_origin_branch(service, origin_name(*old_name, true));
      }
      // Replies with the tidied name, since it can differ from what was typed: " better   topic "
      // comes back as "better-topic".
      return json(*new_name);
    });
    if (!result) return run_error(result.error());
    return *result;
  });
}

// --- worktrees ------------------------------------------------------------------

CommandResult remove_worktree(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  // Taken once because both the operation's record and the question need it: the prompt must name
  // the same window as the operation.
  const auto window = window_of(a);
  return vcs::with_vcs_command_log("remove_worktree", [&]() -> CommandResult {
    auto repo = vcs::resolve_project_repo(env, *id, non_empty(*repo_arg));
    if (!repo) return vcs::reply_plain_error(repo.error());
    // Placed before require_git so that the user reads a sentence about worktrees instead of the
    // general "not supported" text.
    if (repo->is_vossel()) return fail("Vossel projects don't use worktrees");
    auto git = vcs::require_git(*repo);
    if (!git) return fail(git.error());
    auto record = vcs::scoped_record(*repo, "remove_worktree", "trash", "Removing worktree", window);
    record.cancelable = false;
    auto result = vcs::run_operation(env, std::move(record), [&](OperationContext&) -> std::expected<ordered_json, CommandError> {
      // Uncommitted or untracked work in the worktree is never lost silently:
      // git refuses the plain removal, and only the user's answer forces it.
      auto removed = git_service::remove_worktree(**git, *path, false);
      // Only the refusal for uncommitted work leads to the question. A locked or unknown worktree
      // keeps its error, since agreeing to lose changes says nothing about those obstacles.
      if (!removed && git::refused_for_uncommitted_work(removed.error())) {
        commands::prompts::Confirm question{"Remove worktree?",
                                            "The worktree at " + *path +
                                                " has changes that are not committed. Removing it deletes them.",
                                            std::string("Remove")};
        // Asked while the operation is still registered. Any answer but Continue, including a
        // prompt nobody answers, leaves removed holding git's first refusal, which is then the
        // reply.
        if (operations::ask_user(*repo, question, window) == commands::PromptResponse::Continue)
          removed = git_service::remove_worktree(**git, *path, true);
      }
      if (!removed) return std::unexpected(CommandError(std::move(removed.error())));
      // Both words are successes: true means git no longer lists the worktree but something of its
      // directory is left.
      return json(*removed ? "leftovers_on_disk" : "complete");
    });
    if (!result) return fail(result.error());
    return *result;
  });
}

// --- merging ------------------------------------------------------------------

CommandResult merge_branch(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto source = dispatch::read_string(a, "source");
  if (!source) return std::unexpected(source.error());
  auto strategy = dispatch::read_string(a, "strategy");
  if (!strategy) return std::unexpected(strategy.error());
  auto repo = dispatch::read_opt_string(a, "repo");
  if (!repo) return std::unexpected(repo.error());
  auto commit_first = dispatch::read_opt_string(a, "commitFirst");
  if (!commit_first) return std::unexpected(commit_first.error());
  auto remove = dispatch::read_opt_string(a, "removeWorktree");
  if (!remove) return std::unexpected(remove.error());
  const auto window = window_of(a);
  return vcs::with_vcs_command_log("merge_branch", [&]() -> CommandResult {
    // Set field by field, as the operation does the work and the checks. The strategy is passed on
    // unchecked, so an unknown one such as "squash" is refused there. repo is folded by non_empty,
    // while commitFirst and removeWorktree keep an empty string as it is.
    operations::MergeBranchArgs args;
    args.project_id = *id;
    args.source = *source;
    args.strategy = *strategy;
    args.repo = non_empty(*repo);
    args.commit_first = *commit_first;
    args.remove_worktree = *remove;
    args.window = window;
    const std::string project_id = *id;
    const auto repo_id = args.repo;
    // A plain pointer to the environment, which has to outlive the callback; ids and window are
    // copied instead, so the callback does not lean on this function's locals.
    const vcs::VcsCommandEnv* e = &env;
    // A worktree holding uncommitted work goes only with the user's consent.
    args.confirm_force = [e, project_id, repo_id, window](const std::string& path) {
      // Resolved anew when the question comes up, since the callback holds no handle of its own. A
      // project that can no longer be resolved counts as "no", so nothing is forced.
      auto handle = vcs::resolve_project_repo(*e, project_id, repo_id);
      if (!handle) return false;
      commands::prompts::Confirm question{"Remove worktree?",
                                          "The worktree at " + path +
                                              " has changes that are not committed. Removing it deletes them.",
                                          std::string("Remove")};
      return operations::ask_user(*handle, question, window) == commands::PromptResponse::Continue;
    };
    auto result = operations::merge_branch(*env.operations, args);
    if (!result) return fail(result.error());
    return *result;
  });
}

// Counts what a merge of source would change and where it may conflict, without merging and
// without registering an operation. It can thus be asked while another operation runs.
CommandResult get_merge_preview(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto source = dispatch::read_string(a, "source");
  if (!source) return std::unexpected(source.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  return vcs::with_vcs_command_log("get_merge_preview", [&]() -> CommandResult {
    auto repo = vcs::resolve_project_repo(env, *id, non_empty(*repo_arg));
    if (!repo) return vcs::reply_plain_error(repo.error());
    // Keeps the converted error as a string, even if that string is a serialized object; ipc_error
    // would unpack it.
    auto as_text = [](tw2::vcs::VcsError e) { return fail(operations::command_error_to_ipc_error(CommandError(std::move(e)))); };
    // A source git would read as an option can be tried by no merge: an
    // all-zero preview would promise a merge without conflicts.
    if (auto named = git::refuse_option_text(*source, "branch name"); !named) return as_text(std::move(named.error()));
    // The type is spelled out so that either back end can assign its result or its error; the
    // empty preview is a placeholder that both branches below overwrite.
    std::expected<git::MergePreview, tw2::vcs::VcsError> preview = git::MergePreview{};
    if (repo->is_vossel()) {
      preview = env.vossel->merge_preview(*repo, *source);
    } else {
      auto& service = *repo->git;
      // Refused before the source is resolved or git is asked, so no preview is given while the
      // repository's state is still loading.
      if (git_service::state_not_ready(service)) return as_text(tw2::vcs::vcs_errors::StateNotReady{});
      const std::string target = git_service::resolve_merge_source(service, *source);
      preview = git::merge_preview(service.provider(), service.root(), target);
    }
    if (!preview) return as_text(std::move(preview.error()));
    ordered_json staged = ordered_json::array();
    // Staged paths are given relative to the project, not the repository: "a.txt" stays "a.txt" in
    // the root and becomes "libs/mid/a.txt" in the nested repository "libs/mid".
    for (const auto& p : preview->staged_paths)
      staged.push_back(repo->repo_id.empty() ? dispatch::lossy_text(p)
                                             : tw2::vcs::join_with_slash(repo->repo_id, dispatch::lossy_text(p)));
    return ordered_json{{"modified", preview->modified}, {"added", preview->added}, {"deleted", preview->deleted},
                {"renamed", preview->renamed},   {"to_merge", preview->to_merge},
                {"potential_conflicts", preview->potential_conflicts}, {"staged_paths", std::move(staged)}};
  });
}

// --- attach and detach ------------------------------------------------------------

CommandResult list_attach_candidates(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto args = read_repo_args(a);
  if (!args) return std::unexpected(args.error());
  auto repo = vcs::resolve_project_repo(env, args->project_id, non_empty(args->repo));
  if (!repo) return vcs::reply_plain_error(repo.error());
  auto git = vcs::require_git(*repo);
  if (!git) return fail(git.error());
  // Looks for the one branch that fits the commit HEAD is on. Finding none is a success with an
  // empty optional, which becomes "branch": null below; an error means that the search itself
  // failed.
  auto found = git_service::pick_attach_target((*git)->provider(), (*git)->root());
  if (!found) return ipc_error(found.error());
  return ordered_json{{"branch", *found ? ordered_json((*found)->branch) : ordered_json(nullptr)}};
}

// Puts a detached HEAD back on a branch. The branch named by the caller comes from an earlier
// list_attach_candidates and may be out of date; it is checked again inside the operation, and a
// choice that no longer fits is refused.
CommandResult attach_branch(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto branch = dispatch::read_string(a, "branch");
  if (!branch) return std::unexpected(branch.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  return vcs::with_vcs_command_log("attach_branch", [&]() -> CommandResult {
    auto repo = vcs::resolve_project_repo(env, *id, non_empty(*repo_arg));
    if (!repo) return vcs::reply_plain_error(repo.error());
    auto git = vcs::require_git(*repo);
    if (!git) return fail(git.error());
    (*git)->state().set_followed_branch(std::nullopt);  // as a switch does: the branch is about to change
    auto record = vcs::scoped_record(*repo, "checkout_branch", "gitBranch", "Attach Branch", window_of(a));
    record.cancelable = false;
    auto result = vcs::run_operation(env, std::move(record), [&](OperationContext&) -> std::expected<ordered_json, CommandError> {
      auto attached = git_service::attach_head_to_branch(**git, *branch);
      if (!attached) return std::unexpected(CommandError(std::move(attached.error())));
      // keptAside names the branch that now holds commits the attached one had for itself, for
      // example "dev-unpushed-2" when "dev-unpushed" was taken. It is null when nothing had to be
      // set aside.
      return ordered_json{{"branch", attached->branch}, {"keptAside", opt(attached->backup_branch)}};
    });
    // The early return keeps the submodule update and the switch event below to attaches that
    // succeeded.
    if (!result) return run_error(result.error());
    env.projects->reconcile_submodules_after_write(*repo);
    vcs::record_event(env, vcs_analytics::VcsAnalyticsEvent{repo->is_vossel() ? "vossel_branch_switched"
                                                                              : "git_branch_switched"});
    return *result;
  });
}

// Leaves the current branch while staying on its commit. It follows the same steps as
// attach_branch and shares its operation kind, "checkout_branch", but replies null and records no
// switch event.
CommandResult detach_branch(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto args = read_repo_args(a);
  if (!args) return std::unexpected(args.error());
  return vcs::with_vcs_command_log("detach_branch", [&]() -> CommandResult {
    auto repo = vcs::resolve_project_repo(env, args->project_id, non_empty(args->repo));
    if (!repo) return vcs::reply_plain_error(repo.error());
    auto git = vcs::require_git(*repo);
    if (!git) return fail(git.error());
    (*git)->state().set_followed_branch(std::nullopt);  // as a switch does: the branch is about to change
    auto record = vcs::scoped_record(*repo, "checkout_branch", "noBranch", "Detach Branch", window_of(a));
    record.cancelable = false;
    auto result = vcs::run_operation(env, std::move(record), [&](OperationContext&) -> std::expected<ordered_json, CommandError> {
      auto detached = git_service::detach_head(**git);
      if (!detached) return std::unexpected(CommandError(std::move(detached.error())));
      return json(nullptr);
    });
    if (!result) return run_error(result.error());
    // Done after the operation has succeeded, as in attach_branch, so a refused detach leaves the
    // project's submodules alone.
    env.projects->reconcile_submodules_after_write(*repo);
    return nullptr;
  });
}

}  // namespace

// Writes the same 14 keys for every branch of either back end, with null where a value is unknown,
// so the front end can rely on their presence. ordered_json keeps them in the order written here.
ordered_json branch_info_json(const git::BranchInfo& b) {
  return {{"name", b.name},
          {"is_current", b.is_current},
          {"is_remote", b.is_remote},
          {"upstream", opt(b.upstream)},
          {"ahead", opt(b.ahead)},
          {"behind", opt(b.behind)},
          {"last_commit_date", opt(b.last_commit_date)},
          {"last_commit_email", opt(b.last_commit_email)},
          {"last_commit_name", opt(b.last_commit_name)},
          {"is_merged_to_current", b.is_merged_to_current},
          {"id", opt(b.id)},
          {"head", opt(b.head)},
          {"out_of_sync", opt(b.out_of_sync)},
          {"worktree_path", opt(b.worktree_path)}};
}

// Binds each handler to its command name. The closures share ownership of env, so it lives as long
// as the dispatcher holds one of them, which the handlers need as they take it by reference. It is
// dereferenced on each call, so a back end replaced in the environment later is used by the next
// command.
void install_branch_commands(dispatch::Dispatcher& d, std::shared_ptr<vcs::VcsCommandEnv> env) {
  d.set_body("list_branches", [env](const CommandArgs& a) { return list_branches(*env, a); });
  d.set_body("refresh_branches", [env](const CommandArgs& a) { return refresh_branches(*env, a); });
  d.set_body("checkout_branch", [env](const CommandArgs& a) { return checkout_branch(*env, a); });
  d.set_body("create_branch", [env](const CommandArgs& a) { return create_branch(*env, a); });
  d.set_body("create_branch_here", [env](const CommandArgs& a) { return create_branch_here(*env, a); });
  d.set_body("get_branch_delete_sides", [env](const CommandArgs& a) { return get_branch_delete_sides(*env, a); });
  d.set_body("delete_branch", [env](const CommandArgs& a) { return delete_branch(*env, a); });
  d.set_body("rename_branch", [env](const CommandArgs& a) { return rename_branch(*env, a); });
  d.set_body("remove_worktree", [env](const CommandArgs& a) { return remove_worktree(*env, a); });
  d.set_body("merge_branch", [env](const CommandArgs& a) { return merge_branch(*env, a); });
  d.set_body("get_merge_preview", [env](const CommandArgs& a) { return get_merge_preview(*env, a); });
  d.set_body("list_attach_candidates", [env](const CommandArgs& a) { return list_attach_candidates(*env, a); });
  d.set_body("attach_branch", [env](const CommandArgs& a) { return attach_branch(*env, a); });
  d.set_body("detach_branch", [env](const CommandArgs& a) { return detach_branch(*env, a); });
}

}  // namespace tw2::commands::branches
