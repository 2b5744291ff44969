/*
 * Runs the conflict steps of a cherry-pick or a revert as calls of the client library. Each public
 * function fills one PickOperation with its span, service number, merge kind and step and passes
 * it to start_paths or start_abort, which prepare the log text and hand over to start_pick. There
 * the paths are made absolute and a call is started whose body opens the repository in the writing
 * form. run_pick_step then chooses the merge function by the step and turns its result into the
 * call's outcome. Nothing is kept here between calls: what a step finds and leaves behind is in
 * the repository.
 */
#include <asio/awaitable.hpp>

#include "client_frame.hpp"
#include "debug_text.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/file_calls/conflict_resolution.hpp"
#include "vossel/file_calls/resolve_call.hpp"
#include "vossel/merge/merge_services.hpp"
#include "vossel/merge/pick_steps.hpp"
#include "vossel/merge_start/merge_abort.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::revision {
namespace {

namespace fs = std::filesystem;
using detail::CallPlan;
using detail::Outcome;
using merge::MergeType;
using RepoOutcome = vossel::repository::CallOutcome;
using vossel::repository::SharedRepository;

// What a call does to the staged pick. Mine and theirs are steps of their own, apart from Resolve,
// because they go through the side step, which needs a merge side and adds a context to its error.
enum class PickStep : std::uint8_t { ResolveMine, ResolveTheirs, Resolve, Unresolve, Abort };

// The fixed description of one public call, copied into the closures of its body. The text members
// are views, so they must point at strings that outlive the asynchronous call; the literals passed
// below do.
struct PickOperation {
  std::string_view span;
  std::uint32_t service;
  // Goes to the engine function of every step as the expected kind, and for theirs it also decides
  // the merge side.
  MergeType kind;
  PickStep step;
  std::string_view side_context;  // mine and theirs only
  std::string_view record;        // the argument record's name in the call's log line
};

// Every step compares the merge kinds itself ("No merge is in progress" or
// "Invalid merge type"), before anything changes. Mine and theirs do it
// inside their side step, under their contexts; resolve, unresolve and
// abort after their own first steps (an unreadable current state is
// reported as such; an unreadable staged anchor counts as none when
// aborting).
asio::awaitable<RepoOutcome> run_pick_step(SharedRepository repository, PickOperation operation,
                                           std::vector<std::string> paths) {
  const merge::StagedMergeResolver resolver = vossel::file::staged_merge_resolver();
  merge::MergeResult<void> done;
  switch (operation.step) {
    case PickStep::ResolveMine:
    case PickStep::ResolveTheirs: {
      const bool mine = operation.step == PickStep::ResolveMine;
      // Mine is the same side for both kinds, theirs is not: ResolveTheirs with CherryPick gives
      // CherryPickTheirs, and with Revert gives RevertTheirs. Any other kind would fall to
      // RevertTheirs too, so callers must pass one of these two.
      const merge::MergeSide side =
          mine ? merge::MergeSide::Mine
               : (operation.kind == MergeType::CherryPick ? merge::MergeSide::CherryPickTheirs
                                                          : merge::MergeSide::RevertTheirs);
      // No paths is the whole working copy: the restore itself takes an empty
      // list as nothing to do, and a success that settled nothing would leave
      // every conflict in place.
      if (paths.empty()) paths.emplace_back(".");
      done = co_await merge::resolve_merge_side_step(*repository, std::move(paths), operation.kind, side, resolver);
      // Returns here instead of through the shared end of the function, because just these two
      // steps wrap the error, for example in "resolving cherry-pick with mine".
      if (!done) co_return vossel::repository::outcome_of_error(std::move(done).error().context(operation.side_context));
      co_return RepoOutcome{};
    }
    case PickStep::Resolve:
      // An empty path list is passed on as it is; the "." above is put in for mine and theirs
      // alone.
      done = co_await vossel::file::resolve_merge_conflicts(*repository, std::move(paths), operation.kind);
      break;
    case PickStep::Unresolve:
      // The paths stay in this coroutine's frame, so they live until the awaited step has
      // finished.
      done = co_await merge::unresolve_merge_conflicts(*repository, paths, operation.kind);
      break;
    case PickStep::Abort: {
      // The merge engine's abort writes the state from before the pick back
      // into the working copy; dropping the staged state alone would leave
      // the pick's files behind as local edits.
      const auto kind = static_cast<merge::MergeKind>(static_cast<std::uint8_t>(operation.kind));
      // The kind was carried from MergeType to MergeKind by its number, so both enums must give
      // cherry-pick and revert the same values.
      done = co_await vossel::merge_start::discard_merge_state_for_pick(*repository, kind);
      break;
    }
  }
  // Reached by resolve, unresolve and abort; their errors go out without a side context.
  co_return vossel::repository::outcome_of(done);
}

// The common way into a call for the path steps and the abort. The debug text is copied twice,
// into the plan and into the body, because the repository call takes it as well.
VosselCall start_pick(PickOperation operation, VosselGlobals globals, std::vector<std::string> given, std::any record,
                      std::string debug, std::optional<VosselEventCallback> callback) {
  CallPlan plan{operation.span, operation.service, detail::Road::Repository, true, false, std::move(record), debug};
  std::vector<std::string> paths;
  // Has to happen before the globals are moved into start_call, since relative paths are read
  // against the caller's working directory. An empty list stays empty here; run_pick_step decides
  // what that means.
  for (const auto& path : given) paths.push_back(detail::absolute_call_path(path, globals.working_directory).string());
  detail::CallBody body = [operation, paths = std::move(paths), debug](fs::path absolute) -> asio::awaitable<Outcome> {
    // Copies the operation and paths once more, so that the inner function owns what it needs
    // after it is moved into the repository call.
    vossel::repository::CallBody frame_body = [operation, paths](SharedRepository repository) {
      return run_pick_step(std::move(repository), operation, paths);
    };
    auto outcome = co_await vossel::repository::run_repository_call(
        operation.span, std::move(absolute), vossel::repository::CallForm::Writing, debug, std::move(frame_body));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

// The log text shows the paths as the caller gave them, before start_pick makes them absolute.
VosselCall start_paths(PickOperation operation, VosselGlobals globals, VosselRevisionPickPathsArgs args,
                       std::optional<VosselEventCallback> callback) {
  std::string debug = detail::RecordText(std::string(operation.record)).texts("paths", args.paths).done();
  // Copied ahead of the call below: the record is moved into the std::any there, and function
  // arguments are evaluated in no fixed order, so reading args.paths beside that move could find
  // it emptied.
  auto paths = args.paths;
  return start_pick(operation, std::move(globals), std::move(paths), std::any(std::move(args)), std::move(debug),
                    std::move(callback));
}

// An abort concerns the whole pick, so it hands over an empty path list, which the abort step does
// not look at.
VosselCall start_abort(PickOperation operation, VosselGlobals globals, VosselRevisionPickAbortArgs args,
                       std::optional<VosselEventCallback> callback) {
  std::string debug(operation.record);
  return start_pick(operation, std::move(globals), {}, std::any(args), std::move(debug), std::move(callback));
}

}  // namespace

// Names the record shared by the path calls. The text of a started call comes from start_paths
// instead, which uses the name of the single operation.
std::string VosselRevisionPickPathsArgs::debug() const {
  return detail::RecordText("VosselRevisionPickPathsArgs").texts("paths", paths).done();
}

std::string VosselRevisionPickAbortArgs::debug() const { return "VosselRevisionPickAbortArgs"; }

VosselCall cherry_pick_resolve_mine(VosselGlobals globals, VosselRevisionCherryPickResolveMineArgs args,
                                    std::optional<VosselEventCallback> callback) {
  // The operation is filled by position: span, service number, kind, step, side context, record
  // name. A member inserted in the middle of PickOperation would shift the values in all of these
  // calls.
  return start_paths({"vossel::revision::cherry_pick_resolve_mine", 98, MergeType::CherryPick, PickStep::ResolveMine,
                      "resolving cherry-pick with mine", "VosselRevisionCherryPickResolveMineArgs"},
                     std::move(globals), std::move(args), std::move(callback));
}

VosselCall cherry_pick_resolve_theirs(VosselGlobals globals, VosselRevisionCherryPickResolveTheirsArgs args,
                                      std::optional<VosselEventCallback> callback) {
  return start_paths({"vossel::revision::cherry_pick_resolve_theirs", 99, MergeType::CherryPick,
                      PickStep::ResolveTheirs, "resolving cherry-pick with theirs", "VosselRevisionCherryPickResolveTheirsArgs"},
                     std::move(globals), std::move(args), std::move(callback));
}

VosselCall cherry_pick_resolve(VosselGlobals globals, VosselRevisionCherryPickResolveArgs args,
                               std::optional<VosselEventCallback> callback) {
  return start_paths({"vossel::revision::cherry_pick_resolve", 97, MergeType::CherryPick, PickStep::Resolve, "", "VosselRevisionCherryPickResolveArgs"},
                     std::move(globals), std::move(args), std::move(callback));
}

VosselCall cherry_pick_unresolve(VosselGlobals globals, VosselRevisionCherryPickUnresolveArgs args,
                                 std::optional<VosselEventCallback> callback) {
  return start_paths({"vossel::revision::cherry_pick_unresolve", 95, MergeType::CherryPick, PickStep::Unresolve, "", "VosselRevisionCherryPickUnresolveArgs"},
                     std::move(globals), std::move(args), std::move(callback));
}

VosselCall cherry_pick_abort(VosselGlobals globals, VosselRevisionCherryPickAbortArgs args,
                             std::optional<VosselEventCallback> callback) {
  return start_abort({"vossel::revision::cherry_pick_abort", 94, MergeType::CherryPick, PickStep::Abort, "", "VosselRevisionCherryPickAbortArgs"},
                     std::move(globals), args, std::move(callback));
}

VosselCall revert_resolve_mine(VosselGlobals globals, VosselRevisionRevertResolveMineArgs args,
                               std::optional<VosselEventCallback> callback) {
  return start_paths({"vossel::revision::revert_resolve_mine", 105, MergeType::Revert, PickStep::ResolveMine,
                      "resolving revert with mine", "VosselRevisionRevertResolveMineArgs"},
                     std::move(globals), std::move(args), std::move(callback));
}

VosselCall revert_resolve_theirs(VosselGlobals globals, VosselRevisionRevertResolveTheirsArgs args,
                                 std::optional<VosselEventCallback> callback) {
  // Traced through run_pick_step, this gives MergeSide::RevertTheirs, and a failure carries
  // "resolving revert with theirs".
  return start_paths({"vossel::revision::revert_resolve_theirs", 106, MergeType::Revert, PickStep::ResolveTheirs,
                      "resolving revert with theirs", "VosselRevisionRevertResolveTheirsArgs"},
                     std::move(globals), std::move(args), std::move(callback));
}

VosselCall revert_resolve(VosselGlobals globals, VosselRevisionRevertResolveArgs args,
                          std::optional<VosselEventCallback> callback) {
  return start_paths({"vossel::revision::revert_resolve", 104, MergeType::Revert, PickStep::Resolve, "", "VosselRevisionRevertResolveArgs"},
                     std::move(globals), std::move(args), std::move(callback));
}

VosselCall revert_unresolve(VosselGlobals globals, VosselRevisionRevertUnresolveArgs args,
                            std::optional<VosselEventCallback> callback) {
  return start_paths({"vossel::revision::revert_unresolve", 102, MergeType::Revert, PickStep::Unresolve, "", "VosselRevisionRevertUnresolveArgs"},
                     std::move(globals), std::move(args), std::move(callback));
}

VosselCall revert_abort(VosselGlobals globals, VosselRevisionRevertAbortArgs args,
                        std::optional<VosselEventCallback> callback) {
  return start_abort({"vossel::revision::revert_abort", 101, MergeType::Revert, PickStep::Abort, "", "VosselRevisionRevertAbortArgs"},
                     std::move(globals), args, std::move(callback));
}

}  // namespace vossel::client::revision
