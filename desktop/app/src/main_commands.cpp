/*
 * Registers the bodies of two dispatcher commands: one makes a repository show a chosen branch,
 * the other finishes a merge once it is resolved. Both first turn the project id and optional
 * repository into a handle, then split by kind: a Vossel project goes through the function slots
 * of the environment, a git one through git_service. Failures travel as plain strings and become
 * JSON only where a body returns. Both bodies share one constant copy of the environment, while
 * the application state is held by reference and must outlive the dispatcher's use of it.
 */
#include "tw2/desktop/main_commands.hpp"

#include <algorithm>

#include "tw2/git/branches.hpp"
#include "tw2/git_service/actions/continue_in_progress.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/operations/environment.hpp"
#include "tw2/operations/scoped.hpp"
#include "tw2/vossel_bridge/vossel_bridge.hpp"

namespace tw2::desktop {
namespace {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;

// The text becomes a JSON string and is not parsed, so a message that looks like JSON stays a
// message.
std::unexpected<json> error(std::string text) { return std::unexpected(json(std::move(text))); }

// A missing key, a null and a value of another type all give nullopt: a wrongly typed argument
// counts as not given.
std::optional<std::string> optional_text(const CommandArgs& a, std::string_view key) {
  const json* v = a.get(key);
  return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
}

// Precondition: projectId is present and a string, since nothing is checked here.
std::string project_id(const CommandArgs& a) { return a.get("projectId")->get<std::string>(); }

// The text of an error as the two commands answer it: a Vossel failure's
// own words ("No network connection"), without the command-failure frame.
std::string answer_text(const tw2::vcs::VcsError& e) { return e.user_message(); }
// A plain string is already the sentence to show; otherwise the overload above words the VcsError.
// A third alternative in the variant would make std::get throw, so it would need a branch of its
// own.
std::string answer_text(const operations::CommandError& e) {
  if (const auto* text = std::get_if<std::string>(&e)) return *text;
  return answer_text(std::get<tw2::vcs::VcsError>(e));
}

// A missing environment or repository registry is answered as a project that is not open. Once
// this succeeds, env.operations is known to be set, and the code that takes a handle relies on
// that.
std::expected<operations::RepoHandle, std::string> resolve_repo(const MainCommandEnv& env, const std::string& id,
                                                              const std::optional<std::string>& repo) {
  if (!env.operations || !env.operations->repos) return std::unexpected(tw2::commands::not_open_text(id));
  auto handle = env.operations->repos->resolve_project_repo(id, repo);
  if (!handle) return std::unexpected(answer_text(handle.error()));
  return std::move(*handle);
}

// Copies only id, name and kind; whatever else OpenProject holds keeps its default.
OpenProject scope_of(const operations::RepoHandle& handle) {
  OpenProject p;
  p.id = handle.project_id;
  p.name = handle.project_name;
  p.kind = handle.kind;
  return p;
}

// The slice comes as a bare number and is cast unchecked, so the sender's values must match
// SliceKind.
void publish_slice(const MainCommandEnv& env, const operations::RepoHandle& handle, std::uint8_t slice) {
  operations::publish_state_slice(*env.operations, handle.project_id, handle.repo_id,
                                  static_cast<tw2::git_service::SliceKind>(slice));
}

// The finalisation's entry in the operations registry: begun when the back
// end asks for it, ended by the command with the back end's answer (or, when
// the command unwinds before that, removed as abandoned).
struct FinalizeEntry {
  std::shared_ptr<operations::OperationRegistry> registry;
  tw2::commands::OperationRecord record;
  // Empty until the registry accepts the operation, so there is nothing to close if the back end
  // never asks for an entry.
  std::optional<std::string> id;
  bool ended = false;
  ~FinalizeEntry() {
    if (id && !ended) registry->remove_abandoned(*id);
  }
};

// The back end decides whether an operation is needed: it gets a callback that begins one, and its
// answer then closes the entry as finished or failed.
std::expected<bool, std::string> finalize_vossel(const MainCommandEnv& env, const operations::RepoHandle& handle) {
  if (!env.vossel || !env.vossel->finalize_if_resolved)
    return std::unexpected(dispatch::Dispatcher::not_available_text("finalize_if_resolved"));
  // Shared by this function, the callback and the token the callback returns; the destructor waits
  // for the last of them.
  auto entry = std::make_shared<FinalizeEntry>();
  entry->registry = env.operations->registry;
  entry->record = operations::new_scoped_operation(scope_of(handle), handle.repo_id, "finalize_if_resolved",
                                                   "mergeBranch", "Finish Merge");
  entry->record.auto_open = false;  // a short step; the page shows its result
  vossel_bridge::VosselBridge::RegisterOperation register_entry =
      [entry]() -> std::expected<std::shared_ptr<void>, std::string> {
    auto started = entry->registry->begin(entry->record);
    if (!started) {
      // The registry words its refusal for the page; the command answers the sentence.
      auto clash = entry->registry->check_conflict(*entry->record.project_id, std::nullopt);
      // The second check serves only the wording. If it finds no conflict, for instance because
      // the other operation has just ended, the registry's own text is used.
      return std::unexpected(clash ? started.error() : answer_text(clash.error()));
    }
    entry->id = (*started)->id;
    // The aliasing constructor shares ownership of the entry but stores a null pointer: the token
    // keeps the entry alive, yet tests as false.
    return std::shared_ptr<void>(entry, nullptr);
  };
  auto done = env.vossel->finalize_if_resolved(handle.project_id, register_entry);
  if (entry->id) {
    if (done) entry->registry->finish(*entry->id);
    else entry->registry->fail(*entry->id, operations::command_error_to_ipc_error(operations::CommandError(done.error())));
    // Set only after finish or fail returns, so an exception from either still leaves the
    // destructor to remove the entry.
    entry->ended = true;
  }
  if (!done) return std::unexpected(answer_text(done.error()));
  return *done;
}

}  // namespace

void install_main_commands(dispatch::Dispatcher& d, AppState& state, MainCommandEnv env) {
  auto shared = std::make_shared<const MainCommandEnv>(std::move(env));
  d.set_body("set_viewed_branch", [&state, shared](const CommandArgs& a) -> CommandResult {
    const MainCommandEnv& env = *shared;
    const std::string id = project_id(a);
    auto branch = optional_text(a, "branch");
    auto repo = optional_text(a, "repo");
    auto handle = resolve_repo(env, id, repo);
    if (!handle) return error(handle.error());
    if (handle->is_vossel()) {
      if (!env.vossel || !env.vossel->set_viewed_branch)
        return error(dispatch::Dispatcher::not_available_text("set_viewed_branch"));
      // The callback refers to locals of this body, so it may be called only until
      // set_viewed_branch returns.
      auto shown = env.vossel->set_viewed_branch(id, branch, [&](std::uint8_t slice) { publish_slice(env, *handle, slice); });
      if (!shown) return error(answer_text(shown.error()));
      return nullptr;
    }
    // Without a branch there is no name to check, and nullopt is passed on as the choice.
    if (branch) {
      auto branches = tw2::git::list_git_branches(handle->git->provider(), handle->git->root());
      if (!branches) return error(answer_text(branches.error()));
      bool known = std::any_of(branches->begin(), branches->end(), [&](const auto& b) { return b.name == *branch; });
      if (!known) return error("branch `" + *branch + "` not found");
    }
    // The history and the tree are read from the followed branch: the views
    // show the branch only once the state is reloaded from it.
    handle->git->state().set_followed_branch(branch);
    // Moves the branch away, so this has to stay its last use.
    state.set_viewed_branch(id, repo, std::move(branch));
    using tw2::git_service::SliceKind;
    auto reloaded = tw2::git_service::reload_state_after_head_change(
        *handle->git, {SliceKind::Changes, SliceKind::History, SliceKind::Tree, SliceKind::PullState, SliceKind::Branches});
    if (!reloaded) return error(answer_text(reloaded.error()));
    return nullptr;
  });
  d.set_body("finalize_if_resolved", [shared](const CommandArgs& a) -> CommandResult {
    const MainCommandEnv& env = *shared;
    auto handle = resolve_repo(env, project_id(a), optional_text(a, "repo"));
    if (!handle) return error(handle.error());
    // Asked before either back end is touched, so a running operation stops the command with
    // nothing changed.
    if (auto free = operations::ensure_no_running_operation(*env.operations->registry, scope_of(*handle)); !free)
      return error(answer_text(free.error()));
    std::expected<bool, std::string> done = false;
    std::optional<std::string> warning;
    if (handle->is_vossel()) {
      done = finalize_vossel(env, *handle);
    } else {
      auto finished = tw2::git_service::finalize_if_resolved(*handle->git);
      if (!finished) return error(answer_text(finished.error()));
      warning = std::move(finished->warning);
      done = finished->value;
    }
    if (!done) return error(done.error());
    // Runs only if something was finalised, and before the warning is answered, so a warning does
    // not skip it.
    if (*done) env.operations->repos->reconcile_submodules_after_write(*handle);
    // The git step stands, but submodules left behind or a stale view are
    // no plain success.
    if (warning) return error(*warning);
    return *done;
  });
}

}  // namespace tw2::desktop
