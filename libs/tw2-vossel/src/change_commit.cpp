/*
 * Turns a list of chosen paths into one new revision by emptying the staged state, staging just
 * those paths and their recorded moves, and committing. The entry point first turns away empty,
 * cancelled or conflicted requests, runs the commit hooks and settles the ignore block, all before
 * the staged state is touched. The rebuild and the commit then run under the service's operation
 * guard. The selection noted from the first status read is staged again if that part stops before
 * a revision exists, and the `committed` flag tells the two cases apart. The after-commit work
 * runs last, once the guard is released.
 */
#include "tw2/vossel/change_commit.hpp"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "change_support.hpp"
#include "tw2/ignore/ignore_block.hpp"
#include "tw2/vcs/progress.hpp"
#include "tw2/ignore/ignore_writer.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel/change_stage.hpp"
#include "tw2/vossel/change_sync.hpp"
#include "tw2/vossel/commit_stats.hpp"
#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_status.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel/store_flush.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/error_set/utf8.hpp"

namespace tw2::vossel {

namespace client = ::vossel::client;
namespace fs = std::filesystem;

namespace {

struct CommitPathHash {
  std::size_t operator()(const fs::path& path) const { return fs::hash_value(path); }
};

vcs::VcsError commit_cancelled() { return vcs::vcs_errors::Cancelled{}; }

// What was staged before the step emptied the staged state.
struct StagedSelection {
  std::vector<fs::path> plain;
  std::vector<std::pair<fs::path, fs::path>> moves;  // source, destination
};

// Only staged entries are kept. One with a non-empty second path counts as a move, and the pair is
// turned round to the order backend_stage_move takes: path "b.txt" with second path "a.txt"
// becomes {"a.txt", "b.txt"}.
StagedSelection staged_selection_of(const BackendStatus& status) {
  StagedSelection selection;
  for (const auto& entry : status.entries) {
    if (!entry.staged) continue;
    if (entry.second_path && !entry.second_path->empty()) {
      selection.moves.emplace_back(fs::path(*entry.second_path), fs::path(entry.path));
    } else {
      selection.plain.emplace_back(entry.path);
    }
  }
  return selection;
}

// Puts the staged state back to `selection` after the step stopped between
// emptying it and committing. Runs under a scope nothing cancels; its own
// failures are logged, the step's failure stands.
void restage_previous_selection(const fs::path& root, const std::string& identity, const StagedSelection& selection) {
  // The request's own token may be the very reason the step stopped; under it these calls would be
  // cancelled as well.
  const ChangeOpContext quiet{root, identity, uncancellable_scope()};
  auto report = [](const vcs::VcsError& error) {
    logging::log(logging::Level::Warn, "app", "vossel: could not stage the previous selection again",
                 {{"error", error.display()}});
  };
  // The stopped step may have staged part of its own list, so that goes first. If it cannot be
  // cleared, nothing is staged on top, which would mix the two selections.
  if (auto emptied = backend_unstage_all(quiet); !emptied) {
    report(emptied.error());
    return;
  }
  if (!selection.plain.empty()) {
    if (auto staged = backend_stage(root, identity, selection.plain, quiet.log_scope); !staged) report(staged.error());
  }
  // Each move is its own call, and a failed one is logged without keeping the remaining moves from
  // being staged.
  for (const auto& [from, to] : selection.moves) {
    if (auto moved = backend_stage_move(root, identity, from, to, quiet.log_scope); !moved) report(moved.error());
  }
}

// The three phases' scopes, each reporting into its range of the
// handed-down progress.
struct CommitPhases {
  LogScope unstage;
  LogScope staging;
  LogScope commit;
};

CommitPhases commit_phases(const CommitChangesRequest& request) {
  const LogScope& whole = request.progress;
  // With no progress sender there is nothing to narrow, so the three phases share the caller's
  // scope. The cancellation token is the same in both cases.
  if (!whole.progress) return {whole, whole, whole};
  auto part = [&](float start, float span) {
    return LogScope{whole.cancel, vcs::narrowed_progress_sender(*whole.progress, start, span)};
  };
  // The arguments are start and span, so the ranges join up: unstaging fills 0 to 0.05, staging
  // 0.05 to 0.80 and the commit 0.80 to 1.0. Changing one span means moving the starts after it.
  return {part(0.0f, 0.05f), part(0.05f, 0.75f), part(0.80f, 0.20f)};
}

// Chooses between two engine entries: without metadata the plain commit, otherwise the one that
// takes the pairs as parallel arrays, where index i of keys, values and formats describes one
// pair. It answers the raw call result; flushing is left to the caller, which needs to tell a
// failed commit from a failed flush.
std::expected<std::vector<client::VosselEvent>, vcs::VcsError> run_commit_call(
    client::VosselGlobals globals, const std::string& message,
    const std::vector<std::pair<std::string, std::string>>& metadata, const LogScope& log_scope) {
  std::expected<std::vector<client::VosselEvent>, vcs::VcsError> events;
  if (metadata.empty()) {
    client::revision::VosselRevisionCommitArgs args;
    args.message = message;
    events = run_change_engine_call("commit", log_scope, [&](client::VosselEventCallback callback) {
      return client::revision::commit(globals, args, std::move(callback));
    });
  } else {
    InterfaceMetadataArrays arrays = build_interface_metadata_arrays(metadata);
    client::revision::VosselRevisionCommitWithMetadataArgs args;
    args.message = message;
    args.keys = std::move(arrays.keys);
    args.values = std::move(arrays.values);
    args.formats = std::move(arrays.value_types);
    events = run_change_engine_call("commit", log_scope, [&](client::VosselEventCallback callback) {
      return client::revision::commit_with_metadata(globals, args, std::move(callback));
    });
  }
  return events;
}

// Goes by the displayed wording, so it holds only as long as display() includes
// kNameCaseMismatchText.
bool is_name_case_mismatch(const vcs::VcsError& error) {
  return error.display().find(kNameCaseMismatchText) != std::string::npos;
}

// The stage-move with its online rerun.
std::expected<void, vcs::VcsError> stage_move_with_rerun(const fs::path& root, const std::string& identity,
                                                         const fs::path& from, const fs::path& to,
                                                         const LogScope& log_scope) {
  auto moved = backend_stage_move(root, identity, from, to, log_scope);
  // The rerun needs both a local-only override of true and an error that should_retry_online
  // accepts. In the other cases the first result stands, so a caller that did not force local-only
  // work gets no second attempt here.
  if (moved || current_local_only_override() != true) return moved;
  if (!should_retry_online(root, moved.error())) return moved;
  return backend_stage_move_online(root, identity, from, to, log_scope);
}

// From emptying the staged state to the new revision;
// `committed` is set once the commit call succeeded.
std::expected<std::string, vcs::VcsError> rebuild_and_commit(VosselServiceHooks& service,
                                                             const CommitChangesRequest& request,
                                                             const std::vector<std::string>& commit_list,
                                                             const CommitPhases& phases, bool& committed) {
  const fs::path root = service.repository_root();
  const vcs::CancellationToken& cancel = request.progress.cancel;
  const std::string engine_identity = service.engine_identity();

  // Emptying first keeps paths staged earlier but missing from the commit list out of the
  // revision. From here on, a return with `committed` still false makes the caller stage the
  // previous selection again.
  if (auto emptied = backend_unstage_all(ChangeOpContext{root, engine_identity, phases.unstage}); !emptied) {
    return std::unexpected(std::move(emptied.error()));
  }
  if (cancel.is_cancelled()) return std::unexpected(commit_cancelled());

  const CommitListSplit split = split_commit_list(commit_list, service.recorded_disk_moves());
  if (cancel.is_cancelled()) return std::unexpected(commit_cancelled());
  if (!split.plain.empty()) {
    if (auto staged = backend_stage(root, engine_identity, split.plain, phases.staging); !staged) {
      return std::unexpected(std::move(staged.error()));
    }
  }
  // Moves go to the engine one at a time, so a cancellation is looked for before each and a long
  // list can stop between two of them.
  for (const auto& [from, to] : split.moves) {
    if (cancel.is_cancelled()) return std::unexpected(commit_cancelled());
    auto moved = stage_move_with_rerun(root, engine_identity, from, to, phases.staging);
    // On a case mismatch the destination is staged by itself and the same move is then tried once
    // more. There is no loop: a second failure of whatever kind ends the commit.
    if (!moved && is_name_case_mismatch(moved.error())) {
      if (auto alone = backend_stage(root, engine_identity, {to}, phases.staging); !alone) {
        return std::unexpected(std::move(alone.error()));
      }
      moved = stage_move_with_rerun(root, engine_identity, from, to, phases.staging);
    }
    if (!moved) return std::unexpected(std::move(moved.error()));
  }
  if (cancel.is_cancelled()) return std::unexpected(commit_cancelled());

  // Staging can succeed and still leave nothing staged, so the status is read again and at least
  // one staged entry is required before the commit call. Otherwise the answer is NothingToCommit
  // and no revision is attempted.
  auto scanned = backend_status(BackendReadContext{root, engine_identity, LogScope{cancel, request.progress.progress}}, true);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  bool any_staged = false;
  for (const auto& entry : scanned->entries) any_staged = any_staged || entry.staged;
  if (!any_staged) return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToCommit{}));
  if (cancel.is_cancelled()) return std::unexpected(commit_cancelled());

  const std::string user_name = service.user_name();
  const std::optional<std::string> application_user = service.application_user();
  // Unicode spaces count too: a name pasted with a no-break space around it
  // is the same user, and one of only such spaces is none.
  const std::string trimmed_user =
      application_user ? std::string(::vossel::error_set::trim_white_space(*application_user)) : std::string();
  // Stays empty when there is no application user, or one of white space only, and run_commit_call
  // then takes the plain commit entry.
  std::vector<std::pair<std::string, std::string>> first_metadata;
  if (!trimmed_user.empty()) first_metadata.emplace_back(kTarnwickUserKey, trimmed_user);
  // The point of no return: a cancellation from here on would report a
  // revision the engine still makes as not made (and the selection would be
  // staged again on top of it), so the commit call and its online retry
  // run to their end.
  const LogScope commit_scope{vcs::CancellationToken(), phases.commit.progress};
  // The rerun and `committed` go by the commit call's own result: a store
  // flush that fails after a made revision must neither run the commit again
  // nor have the previous selection staged on top of the revision.
  auto events = run_commit_call(build_interface_string_args(root, user_name, true), request.message,
                                first_metadata, commit_scope);
  // The first attempt runs with the local-only flag set and user_name as identity. Its failed
  // result is still handed to finish_working_copy_op before the rerun, and that answer is dropped
  // because the rerun's result replaces it.
  if (!events && should_retry_online(root, events.error())) {
    (void)finish_working_copy_op(root, std::move(events));
    // The rerun passes engine_identity in the globals instead of user_name, so the user's name
    // travels as the created-by and committed-by entries.
    std::vector<std::pair<std::string, std::string>> metadata{{std::string(kCreatedByKey), user_name},
                                                              {std::string(kCommittedByKey), user_name}};
    if (!trimmed_user.empty()) metadata.emplace_back(kTarnwickUserKey, trimmed_user);
    // The globals are built inside the lambda so that call_must_run_local_only is asked while the
    // server is allowed; built outside, they would carry the decision from before.
    events = run_with_server_allowed([&] {
      return run_commit_call(build_interface_string_args(root, engine_identity, call_must_run_local_only(root)),
                             request.message, metadata, commit_scope);
    });
  }
  committed = events.has_value();
  events = finish_working_copy_op(root, std::move(events));
  if (!events) return std::unexpected(std::move(events.error()));
  return commit_revision_from_events(*events, read_repository_id(root));
}

}  // namespace

// Sorts the list into moves and plain paths. With b.txt recorded as moved from a.txt, the list
// {a.txt, b.txt, c.txt} gives the move a.txt to b.txt and the plain path c.txt. A listed source
// whose destination is not listed stays plain, so {a.txt} alone gives the plain path a.txt.
CommitListSplit split_commit_list(const std::vector<std::string>& commit_list,
                                  const std::map<fs::path, fs::path>& recorded_moves) {
  // Keyed by the normalised form so that "a//b" and "a/b" meet, as a
  // component-wise comparison would have them.
  std::unordered_map<std::string, const fs::path*> sources_by_destination;
  for (const auto& [destination, source] : recorded_moves) {
    // The map holds pointers into recorded_moves, which has to stay alive and unchanged until the
    // split is done. If two destinations share a normalised key, emplace keeps the first.
    sources_by_destination.emplace(normalised_path_key(destination), &source);
  }
  CommitListSplit split;
  std::unordered_set<std::string> sources;
  for (const auto& text : commit_list) {
    auto found = sources_by_destination.find(normalised_path_key(fs::path(text)));
    if (found == sources_by_destination.end()) continue;
    split.moves.emplace_back(*found->second, fs::path(text));
    sources.insert(normalised_path_key(*found->second));
  }
  // A second pass is needed because a source may be listed ahead of its destination; the set of
  // sources is complete only after the first pass.
  for (const auto& text : commit_list) {
    const std::string key = normalised_path_key(fs::path(text));
    if (sources_by_destination.contains(key) || sources.contains(key)) continue;
    split.plain.emplace_back(text);
  }
  return split;
}

std::expected<std::string, vcs::VcsError> vossel_backend_commit_changes(VosselServiceHooks& service,
                                                                        const CommitChangesRequest& request) {
  if (request.paths.empty()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToCommit{}));
  const vcs::CancellationToken& cancel = request.progress.cancel;
  if (cancel.is_cancelled()) return std::unexpected(commit_cancelled());
  const fs::path root = service.repository_root();

  auto before = backend_status(BackendReadContext{root, service.engine_identity(), LogScope{cancel, request.progress.progress}}, false);
  if (!before) return std::unexpected(std::move(before.error()));
  // An open merge or a single conflicted entry refuses the commit while the staged state is still
  // as the user left it.
  bool conflicted = before->merge_in_progress;
  for (const auto& entry : before->entries) conflicted = conflicted || entry.state == kConflictedStateCode;
  if (conflicted) return std::unexpected(vcs::VcsError(vcs::vcs_errors::MergeInProgress{}));
  const StagedSelection previous = staged_selection_of(*before);

  const CommitHookContext hook_context{root, request.message};
  // The first hook that fails ends the commit with its error, and later hooks do not run. Nothing
  // has been unstaged yet, so there is no selection to put back.
  for (const auto& hook : service.commit_hooks()) {
    if (auto ran = hook->before_commit(hook_context); !ran) return std::unexpected(std::move(ran.error()));
  }
  if (cancel.is_cancelled()) return std::unexpected(commit_cancelled());

  const CommitPhases phases = commit_phases(request);
  // The list answered here replaces request.paths from now on, for staging as well as for the
  // after-commit work.
  auto commit_list = ignore::apply_ignore_block(root, ignore::ignore_writer_for(vcs::VcsKind::Vossel), request.paths,
                                                request.ignore_accept, request.ignore_decline);
  if (!commit_list) return std::unexpected(vcs::VcsError::internal(commit_list.error().message()));
  if (cancel.is_cancelled()) return std::unexpected(commit_cancelled());

  std::expected<std::string, vcs::VcsError> revision;
  {
    // The guard also covers putting the selection back, and this block ends before the
    // after-commit work, which therefore runs without it.
    std::unique_ptr<OperationGuard> guard = service.operation_guard();
    bool committed = false;
    revision = rebuild_and_commit(service, request, *commit_list, phases, committed);
    // A failure with `committed` set, such as a flush that failed after the commit call, skips the
    // restaging but is still returned as an error below.
    if (!revision && !committed) {
      restage_previous_selection(root, service.engine_identity(), previous);
    }
  }
  if (!revision) return revision;

  // The revision already exists here, so an error from this work does not mean that nothing was
  // committed. The request's own cancel token applies again.
  auto after = service.run_after_commit_work(hook_context, *revision, *commit_list,
                                             LogScope{cancel, request.progress.progress});
  if (!after) return std::unexpected(std::move(after.error()));
  return revision;
}

}  // namespace tw2::vossel
