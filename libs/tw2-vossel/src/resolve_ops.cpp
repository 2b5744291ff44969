/*
 * Runs the conflict actions of a merge, cherry-pick or revert as engine calls. Each public wrapper
 * made by the macro near the end fixes one kind and one action and passes them to
 * run_conflict_call, which looks up the log name, builds the globals and path list, and gets a
 * closure that starts the matching client function. run_backend_engine_call runs that closure, and
 * the outcome goes through finish_working_copy_op. The spec table is indexed by the numeric values
 * of both enums, so their order and the table's must change together.
 */
#include "tw2/vossel/resolve_ops.hpp"

#include <array>
#include <utility>

#include "tw2/vossel/error_class.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel/store_flush.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/revision.hpp"

namespace tw2::vossel {

namespace {

namespace vc = ::vossel::client;

// Width of each table row; a new ConflictAction needs another column as well as a case in both
// switches.
constexpr std::size_t kActionCount = 5;

// Rows: merge, cherry-pick, revert; columns: the actions in their order.
constexpr std::array<std::array<ConflictCallSpec, kActionCount>, 3> kConflictCallSpecs = {{
    {{{"merge-resolve", 17},
      {"merge-resolve-mine", 18},
      {"merge-resolve-theirs", 19},
      {"merge-unresolve", 15},
      {"merge-abort", 14}}},
    {{{"cherry-pick-resolve", 97},
      {"cherry-pick-resolve-mine", 98},
      {"cherry-pick-resolve-theirs", 99},
      {"cherry-pick-unresolve", 95},
      {"cherry-pick-abort", 94}}},
    {{{"revert-resolve", 104},
      {"revert-resolve-mine", 105},
      {"revert-resolve-theirs", 106},
      {"revert-unresolve", 102},
      {"revert-abort", 101}}},
}};

using PathsCall = vc::VosselCall (*)(vc::VosselGlobals, vc::revision::VosselRevisionPickPathsArgs,
                                     std::optional<vc::VosselEventCallback>);

// Has no branch for Merge: any kind other than CherryPick gets a revert function, so the caller
// must take merges out first. Merge has its own selector because its functions take a different
// argument struct, which makes the pointer types incompatible.
PathsCall pick_paths_call(ConflictOperationKind kind, ConflictAction action) {
  const bool cherry = kind == ConflictOperationKind::CherryPick;
  switch (action) {
    case ConflictAction::Resolve:
      return cherry ? &vc::revision::cherry_pick_resolve : &vc::revision::revert_resolve;
    case ConflictAction::ResolveMine:
      return cherry ? &vc::revision::cherry_pick_resolve_mine : &vc::revision::revert_resolve_mine;
    case ConflictAction::ResolveTheirs:
      return cherry ? &vc::revision::cherry_pick_resolve_theirs : &vc::revision::revert_resolve_theirs;
    case ConflictAction::Unresolve:
      return cherry ? &vc::revision::cherry_pick_unresolve : &vc::revision::revert_unresolve;
    case ConflictAction::Abort:
      break;
  }
  // Reached for Abort, which has no function taking paths. Calling through this null pointer would
  // be undefined behaviour, so conflict_call_starter deals with Abort before it selects a
  // function.
  return nullptr;
}

using MergePathsCall = vc::VosselCall (*)(vc::VosselGlobals, vc::branch::VosselBranchMergePathsArgs,
                                          std::optional<vc::VosselEventCallback>);

MergePathsCall merge_paths_call(ConflictAction action) {
  switch (action) {
    case ConflictAction::Resolve:
      return &vc::branch::merge_resolve;
    case ConflictAction::ResolveMine:
      return &vc::branch::merge_resolve_mine;
    case ConflictAction::ResolveTheirs:
      return &vc::branch::merge_resolve_theirs;
    case ConflictAction::Unresolve:
      return &vc::branch::merge_unresolve;
    case ConflictAction::Abort:
      break;
  }
  return nullptr;
}

// Picks the client function now but calls it only when the returned closure runs with its
// callback. The closures hold globals and paths by value, so they do not depend on the caller's
// variables, and each start passes copies on, leaving the captured values intact.
EngineCallStarter conflict_call_starter(ConflictOperationKind kind, ConflictAction action,
                                        vc::VosselGlobals globals, std::vector<std::string> paths) {
  if (action == ConflictAction::Abort) {
    if (kind == ConflictOperationKind::Merge) {
      return [globals](vc::VosselEventCallback cb) {
        // No link and `ignore_links` clear: the repository's own merge.
        return vc::branch::merge_abort(globals, vc::branch::VosselBranchMergeAbortArgs{}, std::move(cb));
      };
    }
    const bool cherry = kind == ConflictOperationKind::CherryPick;
    return [globals, cherry](vc::VosselEventCallback cb) {
      return cherry ? vc::revision::cherry_pick_abort(globals, {}, std::move(cb))
                    : vc::revision::revert_abort(globals, {}, std::move(cb));
    };
  }
  if (kind == ConflictOperationKind::Merge) {
    return [globals, paths = std::move(paths), call = merge_paths_call(action)](vc::VosselEventCallback cb) {
      return call(globals, vc::branch::VosselBranchMergePathsArgs{paths}, std::move(cb));
    };
  }
  return [globals, paths = std::move(paths), call = pick_paths_call(kind, action)](vc::VosselEventCallback cb) {
    return call(globals, vc::revision::VosselRevisionPickPathsArgs{paths}, std::move(cb));
  };
}

}  // namespace

// Both enum values are used as unchecked indexes. Row 2, column 2, for example, gives
// {"revert-resolve-theirs", 106}.
ConflictCallSpec conflict_call_spec(ConflictOperationKind kind, ConflictAction action) {
  return kConflictCallSpecs[static_cast<std::size_t>(kind)][static_cast<std::size_t>(action)];
}

std::expected<void, vcs::VcsError> run_conflict_call(ConflictOperationKind kind, ConflictAction action,
                                                     const ConflictCallInputs& inputs, const LogScope& log_scope) {
  const ConflictCallSpec spec = conflict_call_spec(kind, action);
  vc::VosselGlobals globals = build_interface_string_args(inputs.repository_root, inputs.identity,
                                                          call_must_run_local_only(inputs.repository_root));
  std::vector<std::string> paths;
  // An abort takes no paths, so inputs.paths is ignored and the list stays empty.
  if (action != ConflictAction::Abort) {
    paths = interface_path_list(inputs.repository_root,
                                std::vector<std::filesystem::path>(inputs.paths.begin(), inputs.paths.end()));
  }
  const EngineCallStarter start = conflict_call_starter(kind, action, std::move(globals), std::move(paths));
  // Only success or failure matters below; the events of a successful call are dropped.
  auto events = run_backend_engine_call(spec.log_name, log_scope, EngineCallEffect::Writes, start);
  // A default-constructed expected<void> means success, so only a failure has to be stored.
  std::expected<void, vcs::VcsError> result;
  if (!events) result = std::unexpected(std::move(events.error()));
  // Runs after a failed call too, and its return value, not `result` itself, is what the caller
  // gets.
  return finish_working_copy_op(inputs.repository_root, std::move(result));
}

// `kind` and `action` are placed after the enum scopes, so pass bare enumerator names such as
// Merge and ResolveMine.
#define TW2_CONFLICT_MEMBER(name, kind, action)                                                  \
  std::expected<void, vcs::VcsError> name(const ConflictCallInputs& in, const LogScope& scope) { \
    return run_conflict_call(ConflictOperationKind::kind, ConflictAction::action, in, scope);    \
  }

// Three kinds times five actions give fifteen wrappers. The names are not uniform:
// backend_merge_unresolve_paths and backend_merge_abort_call have suffixes that their cherry-pick
// and revert counterparts lack.
TW2_CONFLICT_MEMBER(backend_merge_resolve, Merge, Resolve)
TW2_CONFLICT_MEMBER(backend_merge_resolve_mine, Merge, ResolveMine)
TW2_CONFLICT_MEMBER(backend_merge_resolve_theirs, Merge, ResolveTheirs)
TW2_CONFLICT_MEMBER(backend_cherry_pick_resolve, CherryPick, Resolve)
TW2_CONFLICT_MEMBER(backend_cherry_pick_resolve_mine, CherryPick, ResolveMine)
TW2_CONFLICT_MEMBER(backend_cherry_pick_resolve_theirs, CherryPick, ResolveTheirs)
TW2_CONFLICT_MEMBER(backend_revert_resolve, Revert, Resolve)
TW2_CONFLICT_MEMBER(backend_revert_resolve_mine, Revert, ResolveMine)
TW2_CONFLICT_MEMBER(backend_revert_resolve_theirs, Revert, ResolveTheirs)
TW2_CONFLICT_MEMBER(backend_merge_unresolve_paths, Merge, Unresolve)
TW2_CONFLICT_MEMBER(backend_cherry_pick_unresolve, CherryPick, Unresolve)
TW2_CONFLICT_MEMBER(backend_revert_unresolve, Revert, Unresolve)
TW2_CONFLICT_MEMBER(backend_merge_abort_call, Merge, Abort)
TW2_CONFLICT_MEMBER(backend_cherry_pick_abort, CherryPick, Abort)
TW2_CONFLICT_MEMBER(backend_revert_abort, Revert, Abort)

#undef TW2_CONFLICT_MEMBER

}  // namespace tw2::vossel
