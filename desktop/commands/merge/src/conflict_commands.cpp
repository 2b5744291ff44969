/*
 * Settles or reopens conflicted paths inside one exclusive, non-cancelable operation of the
 * project. Both commands take the same road: read_common parses the arguments, the repository is
 * resolved, running_operation refuses early, relativize maps the paths, and run_operation executes
 * a body picked by back end. The Git bodies go through git_service or git and leave a short error
 * text in git_failure for the reply; the Vossel bodies hand the engine the whole path list in one
 * call. The merge store is written through GitTakeSide::Store during a Git take_side and through
 * record_paths otherwise, where a failed write is logged and does not fail the command.
 */
#include "tw2/commands/merge/conflict_commands.hpp"

#include <map>
#include <mutex>

#include "merge_internal.hpp"
#include "tw2/dispatch/arg_records.hpp"
#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/git/mark_unresolved.hpp"
#include "tw2/git_service/actions/take_side.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/merge_store/merge_store.hpp"
#include "tw2/operations/helpers.hpp"
#include "tw2/operations/registry.hpp"
#include "tw2/operations/scoped.hpp"
#include "tw2/vcs_analytics/vcs_analytics.hpp"

namespace tw2::commands::merge {
namespace {

namespace store = tw2::merge_store;
namespace fs = std::filesystem;
using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;
using nlohmann::ordered_json;
using operations::CommandError;
using operations::RepoHandle;

// The abort and continue commands log their store warnings under the same target string, so the
// two must stay equal for one log filter to catch both.
constexpr std::string_view kStoreTarget = "tw2_desktop::commands::merge_store";

// The error reply of these commands is a bare JSON string, unlike the type and message object that
// abort_in_progress returns.
std::unexpected<json> fail(std::string text) { return std::unexpected(json(std::move(text))); }


void store_warning(std::string message) { logging::log(logging::Level::Warn, kStoreTarget, message); }

// Holds the arguments as sent: paths and blob keys are still project-relative here and must pass
// through relativize before git, the engine or the store sees them.
struct ConflictArgs {
  std::string project_id;
  std::vector<std::string> paths;
  // Absent means the caller sent no blobs, which is kept apart from an empty map.
  std::optional<std::map<std::string, git::ResolvedBlobs>> blobs;
  // Never an empty string once read_common has returned.
  std::optional<std::string> repo;
  // Stays at Ours for mark_unresolved, which neither reads nor uses it.
  git_service::ConflictSide side = git_service::ConflictSide::Ours;
};

// "Current" or "Incoming", also as {"Current": null}.
std::expected<git_service::ConflictSide, json> read_side(const CommandArgs& a) {
  const json* v = a.get("side");
  if (!v) return std::unexpected(json("command " + std::string(a.command ? a.command->name : "take_side") +
                                      " missing required key side"));
  // Works on a copy because the arguments are const. {"Current": null} is reduced to "Current",
  // while {"Current": 1} or an object with two keys stays as it is and is left to unit_variant to
  // judge.
  json unit = *v;
  if (unit.is_object() && unit.size() == 1 && unit.begin().value().is_null()) unit = unit.begin().key();
  auto variant = dispatch::unit_variant(unit, {"Current", "Incoming"});
  if (!variant) return std::unexpected(dispatch::arg_error(a, "side", variant.error()));
  // The variant is an index into the list passed above, so the order of the names there decides
  // the side: 0 is Current and gives Ours, 1 is Incoming and gives Theirs.
  return *variant == 0 ? git_service::ConflictSide::Ours : git_service::ConflictSide::Theirs;
}

// In the commands' order: "projectId", "paths", "side" (take_side only),
// "blobsByPath", "repo".
std::expected<ConflictArgs, json> read_common(const CommandArgs& a, bool with_side) {
  // The first bad argument ends the reading, so a call with both a bad id and bad paths is
  // answered with the error for the id alone. Moving a read changes which error such a caller
  // sees.
  ConflictArgs out;
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto paths = dispatch::read_string_list(a, "paths");
  if (!paths) return std::unexpected(paths.error());
  if (with_side) {
    auto side = read_side(a);
    if (!side) return std::unexpected(side.error());
    out.side = *side;
  }
  auto blobs = dispatch::read_blobs_by_path(a, "blobsByPath");
  if (!blobs) return std::unexpected(blobs.error());
  // The outer result is the parse, the inner optional is the presence of the key; out.blobs is
  // created only when the key carried a map, even an empty one.
  if (*blobs) {
    out.blobs.emplace();
    for (auto& [path, b] : **blobs)
      (*out.blobs)[path] = git::ResolvedBlobs{std::move(b.base_oid), std::move(b.ours_oid), std::move(b.theirs_oid)};
  }
  auto repo = dispatch::read_opt_string(a, "repo");
  if (!repo) return std::unexpected(repo.error());
  out.project_id = *id;
  out.paths = std::move(*paths);
  out.repo = *repo;
  // An empty repo argument counts as not given, so "" and a missing key resolve the same way.
  if (out.repo && out.repo->empty()) out.repo.reset();
  return out;
}

// The paths and blob keys made repository-relative; the first outside one
// fails before anything changes.
struct Relative {
  std::vector<std::string> paths;
  std::map<std::string, git::ResolvedBlobs> blobs;
  // Lets take_side tell "no blobs sent" from "an empty map sent" after the optional has been
  // flattened into a plain map.
  bool have_blobs = false;
};

// Paths are taken relative to the resolved repository id, not the argument
// as written ("libs\\mid" names libs/mid).
std::expected<Relative, std::string> relativize(const std::string& repo_id, const ConflictArgs& args) {
  // Builds a fresh result and returns it only when every path and key has been mapped, so a caller
  // never gets a half-converted list. Path order and duplicates are kept.
  Relative out;
  for (const auto& p : args.paths) {
    auto rel = operations::repo_relative_path(repo_id, p);
    if (!rel) return std::unexpected(rel.error());
    out.paths.push_back(std::move(*rel));
  }
  if (args.blobs) {
    out.have_blobs = true;
    for (const auto& [k, v] : *args.blobs) {
      auto rel = operations::repo_relative_path(repo_id, k);
      if (!rel) return std::unexpected(rel.error());
      // Should two keys map to the same relative path, the one later in the map's order overwrites
      // the earlier.
      out.blobs[*rel] = v;
    }
  }
  return out;
}


// The Git side of take_side: every settled path is recorded in the
// repository's store at once, under the store's process-wide mutex.
class GitTakeSide final : public git_service::TakeSideEnvironment {
 public:
  // Keeps references to all three arguments, so the object must not outlive them; take_side builds
  // it on the stack of the operation body, where they are still alive.
  GitTakeSide(const vcs::VcsCommandEnv& env, const RepoHandle& repo, const std::vector<std::string>& paths)
      : env_(env), repo_(repo), paths_(paths) {}

  // The id passed in is ignored because the repository was resolved before the operation started.
  // Scope paths are relative to the repository root, and nested_prefix is set only for a nested
  // repository, whose repo_id is not empty.
  git::GitExpected<git_service::TakeSideScope> resolve_scope(std::string_view) override {
    git_service::TakeSideScope scope;
    scope.kind = git_service::ProjectKind::Git;
    scope.folder = repo_.git->root();
    // A borrowed pointer: the handle in repo_ has to stay alive while the scope is in use.
    scope.service = repo_.git.get();
    if (!repo_.repo_id.empty()) scope.nested_prefix = repo_.repo_id;
    return scope;
  }
  // Null when the store cannot be located. Otherwise the pointer is to a member of this object,
  // valid as long as the object is, with its path set anew on each call.
  git_service::MergeStore* merge_store(const fs::path&) override {
    auto located = locate_store_or_warn(env_, repo_);
    if (!located) return nullptr;
    store_.path = *located;
    return &store_;
  }
  // The registry re-read, then the nested repositories the settled paths
  // name refreshed: taking a side of a submodule moves its checkout.
  void after_write(const git_service::TakeSideScope&) override { env_.projects->refresh_scope_repos(repo_, paths_); }

 private:
  // Writes one path per call and takes the mutex each time, so other writers of the same store can
  // get in between two paths but not into the middle of one record.
  struct Store final : git_service::MergeStore {
    fs::path path;
    git::GitExpected<void> store(const std::string& p, const git::ResolvedBlobs& blobs) override {
      auto mutex = store::merge_store_mutex(path);
      std::lock_guard lock(*mutex);
      auto written = store::record_resolved_path(path, p, blobs);
      // A store failure is turned into an Io error and returned to the take-side operation,
      // whereas record_paths below only logs it.
      if (!written) return std::unexpected(tw2::vcs::VcsError(tw2::vcs::vcs_errors::Io{written.error()}));
      return {};
    }
  };
  const vcs::VcsCommandEnv& env_;
  const RepoHandle& repo_;
  const std::vector<std::string>& paths_;
  Store store_;
};

// Per-path record after a Vossel resolution (the back end settles all at once).
template <class Record>
void record_paths(const vcs::VcsCommandEnv& env, const RepoHandle& repo, const std::vector<std::string>& paths,
                  Record record) {
  // Holds the mutex over the whole list and stops at the first failed write. With paths a, b, c
  // and a failure at b, a is recorded, b and c are not, and one warning is logged. Nothing is
  // returned, so callers cannot tell.
  auto located = locate_store_or_warn(env, repo);
  if (!located) return;
  auto mutex = store::merge_store_mutex(*located);
  std::lock_guard lock(*mutex);
  for (const auto& p : paths)
    if (auto written = record(*located, p); !written) {
      store_warning("merge store not written: " + written.error().display());
      return;
    }
}

// Another operation of the project is the refusal before any path is
// looked at; the operation's own start checks again.
std::optional<std::string> running_operation(const vcs::VcsCommandEnv& env, const RepoHandle& repo) {
  // Without operations or a registry there is nothing to ask, so no refusal comes from here.
  if (!env.operations || !env.operations->registry) return std::nullopt;
  auto free = env.operations->registry->check_conflict(repo.project_id, std::nullopt);
  if (free) return std::nullopt;
  return operations::command_error_to_ipc_error(CommandError(std::move(free.error())));
}

// An empty window name means the call came without one, and the operation record then gets no
// window.
std::optional<std::string> window_of(const CommandArgs& a) {
  if (a.window.empty()) return std::nullopt;
  return a.window;
}

// Arguments are parsed before the command log wrapper is entered, so an argument error returns
// without passing through it. Everything after runs inside the wrapper, and the lambdas capture
// locals by reference.
CommandResult take_side(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto args = read_common(a, true);
  if (!args) return std::unexpected(args.error());
  const auto side = &args->side;
  return vcs::with_vcs_command_log("take_side", [&]() -> CommandResult {
    auto repo = vcs::resolve_project_repo(env, args->project_id, args->repo);
    if (!repo) return vcs::reply_plain_error(repo.error());
    if (auto running = running_operation(env, *repo)) return fail(std::move(*running));
    // Done before the operation is started, so one path outside the repository rejects the whole
    // request with no operation record and no analytics event.
    auto rel = relativize(repo->repo_id, *args);
    if (!rel) return fail(rel.error());
    auto record = vcs::scoped_record(*repo, "take_side", "mergeBranch", "Resolve Conflict", window_of(a));
    record.exclusive = true;  // no other operation of the project while the index changes
    record.cancelable = false;
    // Sent once the operation runs and before anything changes, so a
    // resolution that fails part-way, or is refused by the running operation
    // (state still loading, no Vossel side), is still counted.
    auto announce = [&] {
      vcs::record_event(env, vcs_analytics::conflict_resolved_event(repo->is_vossel(),
                                                                    git_service::conflict_side_name(*side),
                                                                    args->paths.size()));
    };
    // A Git failure is replied as its short text; the operation's failure
    // event still carries the converted error.
    std::optional<std::string> git_failure;
    // Only the body differs by back end; record, start and error handling are shared below.
    operations::OperationBody body;
    if (repo->is_vossel()) {
      body = [&](commands::OperationContext&) -> std::expected<ordered_json, CommandError> {
        announce();
        auto side_available = vcs::require_vossel(env);
        if (!side_available) return std::unexpected(CommandError(side_available.error()));
        // The flag is true for Theirs, so Ours is passed as false.
        auto taken = env.vossel->take_side(*repo, rel->paths, *side == git_service::ConflictSide::Theirs);
        if (!taken) return std::unexpected(CommandError(std::move(taken.error())));
        // An empty report gives the reply the same shape as on the Git side, where submodules may
        // really have been updated.
        return commands::submodule_update_report_json(git::SubmoduleUpdateReport{});
      };
    } else {
      body = [&](commands::OperationContext&) -> std::expected<ordered_json, CommandError> {
        announce();
        // Checked inside the body, when the operation is already running, so the refusal also ends
        // the operation as failed.
        if (git_service::state_not_ready(*repo->git)) {
          tw2::vcs::VcsError not_ready(tw2::vcs::vcs_errors::StateNotReady{});
          // The text is taken before the error is moved into the CommandError; the same order is
          // needed wherever git_failure is set.
          git_failure = not_ready.display();
          return std::unexpected(CommandError(std::move(not_ready)));
        }
        GitTakeSide take(env, *repo, rel->paths);
        git_service::TakeSideRequest request;
        request.project_id = args->project_id;
        request.paths = rel->paths;
        request.side = *side;
        // Left unset when the caller sent no blobs, so the operation can tell that from an empty
        // map.
        if (rel->have_blobs) request.blobs_by_path = rel->blobs;
        auto report = git_service::take_side_operation(take, request);
        if (!report) {
          git_failure = report.error().display();
          return std::unexpected(CommandError(std::move(report.error())));
        }
        return commands::submodule_update_report_json(*report);
      };
    }
    auto result = vcs::run_operation(env, std::move(record), body);
    // git_failure is set only by the Git body. A refusal at the start of the operation or a Vossel
    // failure leaves it empty, and the runner's own error text is replied.
    if (!result) return fail(git_failure ? *git_failure : result.error());
    // The engine settles every path at once; the store learns them after it
    // (the Git side records each path as it is settled).
    if (repo->is_vossel())
      record_paths(env, *repo, rel->paths, [&](const fs::path& s, const std::string& p) {
        // A path without blobs from the caller is still recorded as resolved, with all three ids
        // absent.
        auto it = rel->blobs.find(p);
        return store::record_resolved_path(s, p, it == rel->blobs.end() ? git::ResolvedBlobs{} : it->second);
      });
    return *result;
  });
}

// Follows take_side's steps, but reads no side, sends no analytics event and replies null on
// success.
CommandResult mark_unresolved(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto args = read_common(a, false);
  if (!args) return std::unexpected(args.error());
  return vcs::with_vcs_command_log("mark_unresolved", [&]() -> CommandResult {
    auto repo = vcs::resolve_project_repo(env, args->project_id, args->repo);
    if (!repo) return vcs::reply_plain_error(repo.error());
    if (auto running = running_operation(env, *repo)) return fail(std::move(*running));
    auto rel = relativize(repo->repo_id, *args);
    if (!rel) return fail(rel.error());
    auto record = vcs::scoped_record(*repo, "mark_unresolved", "mergeBranch", "Mark Unresolved", window_of(a));
    record.exclusive = true;
    record.cancelable = false;
    std::optional<std::string> git_failure;  // replied as its short text, as in take_side
    operations::OperationBody body;
    if (repo->is_vossel()) {
      body = [&](commands::OperationContext& context) -> std::expected<ordered_json, CommandError> {
        auto side_available = vcs::require_vossel(env);
        if (!side_available) return std::unexpected(CommandError(side_available.error()));
        auto marked = env.vossel->mark_unresolved(*repo, rel->paths, context);
        if (!marked) return std::unexpected(CommandError(std::move(marked.error())));
        // Written inside the body, so the store is updated before the operation counts as
        // finished; a failed engine call returns above and leaves the store alone.
        record_paths(env, *repo, rel->paths, [](const fs::path& s, const std::string& p) {
          return store::record_unresolved_path(s, p);
        });
        return json(nullptr);
      };
    } else {
      body = [&](commands::OperationContext&) -> std::expected<ordered_json, CommandError> {
        auto& service = *repo->git;
        // Sets the short reply text and builds the operation's error in one step, for the failures
        // of this body.
        auto failing = [&](tw2::vcs::VcsError e) {
          git_failure = e.display();
          return std::unexpected(CommandError(std::move(e)));
        };
        if (git_service::state_not_ready(service)) return failing(tw2::vcs::VcsError(tw2::vcs::vcs_errors::StateNotReady{}));
        // Holds the first failure until the paths already done have been recorded; returning from
        // inside the loop would skip that step.
        std::optional<git::GitExpected<void>> failed;
        std::vector<std::string> marked;
        for (const auto& p : rel->paths) {
          std::optional<git::ResolvedBlobs> recorded;
          // The blob ids for this path, if the caller sent them; otherwise
          // git::mark_paths_unresolved gets an empty optional.
          if (auto it = rel->blobs.find(p); it != rel->blobs.end()) recorded = it->second;
          auto done = git::mark_paths_unresolved(service.provider(), service.root(), p, recorded);
          if (!done) {
            failed = std::move(done);
            break;
          }
          // Reached only after success. If the second of three paths fails, this list holds the
          // first alone, and only that one is recorded as unresolved.
          marked.push_back(p);
        }
        // What was put back into conflict is recorded, also when a later path failed.
        record_paths(env, *repo, marked, [](const fs::path& s, const std::string& p) {
          return store::record_unresolved_path(s, p);
        });
        if (failed) return failing(std::move(failed->error()));
        // The cached slices are reloaded before submodules are reconciled. A failed reload fails
        // the command although the paths are already back in conflict and recorded.
        auto reloaded = git_service::reload_state_after_head_change(
            service, {git_service::SliceKind::Changes, git_service::SliceKind::Tree, git_service::SliceKind::RepoInfo});
        if (!reloaded) return failing(std::move(reloaded.error()));
        env.projects->reconcile_submodules_after_write(*repo);
        return json(nullptr);
      };
    }
    auto result = vcs::run_operation(env, std::move(record), body);
    if (!result) return fail(git_failure ? *git_failure : result.error());
    return nullptr;
  });
}

}  // namespace

// Each handler captures its own copy of the shared pointer, so the environment lives at least as
// long as the dispatcher keeps the handler.
void install_conflict_commands(dispatch::Dispatcher& d, std::shared_ptr<vcs::VcsCommandEnv> env) {
  d.set_body("take_side", [env](const CommandArgs& a) { return take_side(*env, a); });
  d.set_body("mark_unresolved", [env](const CommandArgs& a) { return mark_unresolved(*env, a); });
}

}  // namespace tw2::commands::merge
