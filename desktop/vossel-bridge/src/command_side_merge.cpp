// The command side's branch list, merge preview and deletion, and the steps
// of a merge in progress: a side taken, a resolution taken back, the merge
// abandoned or committed.

#include <map>
#include <set>

#include "command_side.hpp"
#include "operations.hpp"
#include "working_copy_status.hpp"
#include "tw2/git/binary_detector.hpp"
#include "tw2/vossel/read_revision.hpp"
#include "run_sync.hpp"
#include "tw2/vossel/change_branch_archive.hpp"
#include "tw2/vossel/read_branch_reload.hpp"
#include "tw2/vossel/resolve_flows.hpp"
#include "tw2/vossel/resolve_merge_commit.hpp"
#include "tw2/vossel_service/branch_lookups.hpp"
#include "tw2/vossel_service/conflict_resolution.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/working_copy_status.hpp"
#include "vossel/text_merge/content_is_text.hpp"
#include "vossel/text_merge/merge_text.hpp"

namespace tw2::vossel_bridge {

namespace {

// The service's side resolution over this project's engine: the scanning
// status and the six resolve members, run under `scope`.
class EngineConflictProvider final : public vossel_service::ConflictProvider {
 public:
  // Holds the project by reference, so it may not outlive the call that made it.
  EngineConflictProvider(BridgeProjectService& project, vossel::LogScope scope)
      : project_(project), scope_(std::move(scope)) {}
  asio::awaitable<std::expected<vossel_service::VosselStatus, vcs::VcsError>> working_copy_status() override {
    co_return co_await project_.loads().operation_status(true, scope_);
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> resolve(vossel_service::ResolveOperation operation,
                                                              std::vector<std::string> paths) override {
    using Op = vossel_service::ResolveOperation;
    using Kind = vossel::ConflictOperationKind;
    // Splits one operation into a kind and a side: CherryPickTheirs gives CherryPick and theirs,
    // hence ResolveTheirs. Revert and mine are what remains when no test matches, so a new
    // operation needs its own place in both expressions.
    const Kind kind = operation == Op::MergeMine || operation == Op::MergeTheirs           ? Kind::Merge
                      : operation == Op::CherryPickMine || operation == Op::CherryPickTheirs ? Kind::CherryPick
                                                                                              : Kind::Revert;
    const bool theirs =
        operation == Op::MergeTheirs || operation == Op::CherryPickTheirs || operation == Op::RevertTheirs;
    const vossel::ConflictCallInputs inputs{project_.repository_root(), project_.engine_identity(), std::move(paths)};
    // A plain call, not an awaited one: the coroutine keeps its thread until the engine has
    // answered.
    co_return vossel::run_conflict_call(
        kind, theirs ? vossel::ConflictAction::ResolveTheirs : vossel::ConflictAction::ResolveMine, inputs,
        scope_);
  }

 private:
  BridgeProjectService& project_;
  vossel::LogScope scope_;
};

// Takes no exclusive work itself; both callers hold it already when they come here.
std::expected<void, vcs::VcsError> take_side_of(BridgeProjectService& project, std::vector<std::string> paths,
                                                bool theirs, vossel::LogScope scope = {}) {
  // A local is enough, because run_to_end finishes the coroutine before this function returns.
  EngineConflictProvider provider(project, std::move(scope));
  return run_to_end(vossel_service::resolve_conflicts_with_side(project.service(), provider, project.loads(),
                                                                std::move(paths), theirs));
}

}  // namespace

BridgeCommandSide::Result<git::ResolvedBlobs> BridgeCommandSide::resolve_conflict(
    const Handle& handle, const std::string& path, const git::ConflictResolution& resolution,
    commands::OperationContext& context) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<git::ResolvedBlobs>();
  // Asked before the exclusive work is taken, so a refusal comes back at once and does not wait
  // for a running operation of the project. The other changing steps below keep the same order.
  if (auto refused = project->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = project->exclusive();
  std::expected<void, vcs::VcsError> done;
  if (resolution.kind == git::ConflictResolution::Kind::Resolved) {
    using Case = vossel::ConflictResolution::Case;
    // The case depends on whether content was given, not on its length: an empty string still
    // counts as content and resolves to an empty file text. Without content the case is Resolved,
    // and the empty text is only a filler.
    const vossel::ConflictResolution chosen{resolution.content ? Case::Content : Case::Resolved,
                                            resolution.content.value_or("")};
    auto& hooks = static_cast<vossel::VosselServiceHooks&>(*project);
    done = vossel::resolve_conflicted_path(hooks, vossel_service::engine_backend_queries(), path, chosen,
                                           log_scope_of(context));
  } else {
    // Anything that is neither Resolved nor Theirs is taken as the own side.
    done = take_side_of(*project, {path}, resolution.kind == git::ConflictResolution::Kind::Theirs,
                        log_scope_of(context));
  }
  if (!done) return std::unexpected(std::move(done.error()));
  // The engine keeps no blob ids of the sides.
  return git::ResolvedBlobs{};
}

BridgeCommandSide::Result<std::vector<git::BranchInfo>> BridgeCommandSide::branches(const Handle& handle) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<std::vector<git::BranchInfo>>();
  // The engine is entered only when the slot must be loaded first.
  std::optional<BridgeProjectService::ExclusiveWork> work;
  // The optional keeps the exclusive work until the function returns, so the load below runs under
  // it. With a loaded slot it stays empty, and the read does not wait for other engine work.
  if (!project->service().state().branches.is_loaded()) work.emplace(project->exclusive());
  return run_to_end(vossel_service::read_or_load_branches(project->service(), project->loads()));
}

BridgeCommandSide::Result<void> BridgeCommandSide::reload_branches(const Handle& handle) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<void>();
  auto work = project->exclusive();
  // Unlike branches(), this does not ask whether the slot is loaded already, and so it always
  // takes the exclusive work.
  return vossel::load_branches(*project, vossel::LogScope{});
}

// Foretells a merge of the source's head into the working copy's revision without starting one.
// Both are compared with their common base; the source's changes give the added, modified and
// deleted counts, and each path changed on both sides is then counted either as to merge or as a
// potential conflict.
BridgeCommandSide::Result<git::MergePreview> BridgeCommandSide::merge_preview(const Handle& handle,
                                                                             const std::string& source) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<git::MergePreview>();
  // Held to the end, so the status, both diffs and all file reads see the project without another
  // exclusive operation in between.
  auto work = project->exclusive();
  auto head = project->resolve_merge_source_head(source);
  if (!head) return std::unexpected(std::move(head.error()));
  // Only the revision is used from this status. The files are read at revisions below, so edits
  // not yet committed do not enter the counts.
  auto status = run_to_end(project->provider().provider_status(false, vossel::LogScope{}));
  if (!status) return std::unexpected(std::move(status.error()));
  auto base = project->merge_base_of_revisions(status->revision, *head);
  if (!base) return std::unexpected(std::move(base.error()));
  git::MergePreview preview;
  // Without a common base there is nothing to compare; the caller gets a preview with its initial
  // counts, not an error.
  if (!*base) return preview;
  const auto context = project->read_context(vossel::LogScope{});
  // Both diffs run from the base towards a side, so "added" means added since the two sides
  // parted.
  auto theirs = vossel::backend_diff(context, **base, *head);
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  auto ours = vossel::backend_diff(context, **base, status->revision);
  if (!ours) return std::unexpected(std::move(ours.error()));
  // A file changed on both sides conflicts when the merge's own three-way
  // text merge of it would not be clean: the count the merge then stops on.
  std::map<std::string, std::uint8_t> source_side, current_side;
  // Status 0 counts as added, 1 as modified and anything higher as deleted. If the source adds a,
  // modifies b and deletes c, each count is 1, whatever the current side did to these paths.
  for (const auto& change : *theirs) {
    source_side.emplace(change.path, change.status);
    if (change.status == 1) ++preview.modified;
    else if (change.status == 0) ++preview.added;
    else ++preview.deleted;
  }
  for (const auto& change : *ours) current_side.emplace(change.path, change.status);
  auto& provider = project->provider();
  auto read = [&](const std::string& rev, const std::string& path) { return run_to_end(provider.provider_read_file_at_revision(rev, path)); };
  // Only paths found on both sides go further. With a, b, c changed by the source and b, c, d by
  // the current side, b and c are examined; a needs no merging, and d is not the source's change.
  for (const auto& [path, their_status] : source_side) {
    auto mine = current_side.find(path);
    if (mine == current_side.end()) continue;
    // Statuses above 1 mean the file no longer exists on that side, so it must not be read there.
    // Gone on one side but changed on the other counts as a potential conflict without looking at
    // any content.
    const bool their_gone = their_status > 1, my_gone = mine->second > 1;
    if (their_gone || my_gone) {
      // Gone on both sides leaves nothing to decide: a clean merge.
      ++(their_gone && my_gone ? preview.to_merge : preview.potential_conflicts);
      continue;
    }
    // A read that fails ends the whole preview with its error, since a count that left the file
    // out would look complete.
    auto their_text = read(*head, path);
    if (!their_text) return std::unexpected(std::move(their_text.error()));
    auto my_text = read(status->revision, path);
    if (!my_text) return std::unexpected(std::move(my_text.error()));
    // Equal content needs no merge. The test stands before the binary one, so the same binary file
    // brought in by both sides counts as clean and not as a conflict.
    if (*their_text == *my_text) {
      ++preview.to_merge;
      continue;
    }
    // The merge takes the local file for text by the engine's own test of
    // its head (UTF-8 only); any other stops the merge as a conflict, however
    // cleanly a text merge would unite the sides.
    const auto mine_bytes = std::span(reinterpret_cast<const std::uint8_t*>(my_text->data()), my_text->size());
    if (git::is_binary_extension(path) ||
        ::vossel::text_merge::bytes_are_text(mine_bytes) != ::vossel::text_merge::ContentText::Text) {
      ++preview.potential_conflicts;
      continue;
    }
    // Stays empty unless both sides modified the file. With status 0 on both sides, the file was
    // added twice and the base has no text of it, so the two versions are merged against nothing.
    std::string base_text;
    if (their_status == 1 && mine->second == 1) {
      auto at_base = read(**base, path);
      if (!at_base) return std::unexpected(std::move(at_base.error()));
      base_text = std::move(*at_base);
    }
    // The order is base, own side, source side. A merge that cannot be done at all counts as a
    // potential conflict, like one that is not clean, and does not end the preview.
    auto merged = ::vossel::text_merge::merge_three_texts(base_text, *my_text, *their_text, false);
    if (merged && merged->clean) ++preview.to_merge;
    else ++preview.potential_conflicts;
  }
  return preview;
}

BridgeCommandSide::Result<std::optional<tw2::vcs::VcsError>> BridgeCommandSide::delete_branch(
    const Handle& handle, const std::string& name) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<std::optional<tw2::vcs::VcsError>>();
  if (auto refused = project->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = project->exclusive();
  // Failure has two levels, and a caller has to look at both: an error means the archive call
  // itself failed, while a returned value may still carry the error the remote side gave.
  auto archived = vossel::backend_branch_archive(*project, name, vossel::LogScope{});
  if (!archived) return std::unexpected(std::move(archived.error()));
  return std::move(archived->remote_error);
}

BridgeCommandSide::Result<void> BridgeCommandSide::take_side(const Handle& handle,
                                                             const std::vector<std::string>& paths, bool theirs) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<void>();
  if (auto refused = project->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = project->exclusive();
  // No operation context reaches this call, so the steps run under a default log scope.
  return take_side_of(*project, paths, theirs);
}

BridgeCommandSide::Result<void> BridgeCommandSide::mark_unresolved(const Handle& handle,
                                                                   const std::vector<std::string>& paths,
                                                                   commands::OperationContext& context) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<void>();
  if (auto refused = project->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = project->exclusive();
  // All paths go in one call, so there is one answer for the whole list and none for a single
  // path.
  return vossel::backend_merge_unresolve(*project, vossel_service::engine_backend_queries(), paths,
                                         log_scope_of(context));
}

// Takes no exclusive work of its own, though it may load from the engine: working_copy_status
// holds that work around this call.
git_service::ProjectWorkingCopyStatus project_working_copy_status(BridgeProjectService& project) {
  // The answer is read from the state's slices; right after a project opens
  // they may not be loaded yet, and an empty state would read as "nothing in
  // progress" over a merge that is. A failed load leaves them as they are.
  // The load scans: what it stores is the changes list the user sees, and an
  // unscanned status would leave out every edit the engine has not seen yet.
  const auto& state = project.service().state();
  // One missing slice is enough to load. The result is dropped on purpose: the answer below is
  // then built from whatever the state holds.
  if (!state.changes.is_loaded() || !state.current_branch.is_loaded()) (void)project.load_changes(true);
  return vossel_service::vossel_working_copy_status(project.service(), project.provider());
}

BridgeCommandSide::Result<git_service::ProjectWorkingCopyStatus> BridgeCommandSide::working_copy_status(
    const Handle& handle) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<git_service::ProjectWorkingCopyStatus>();
  auto work = project->exclusive();
  return project_working_copy_status(*project);
}

BridgeCommandSide::Result<void> BridgeCommandSide::abort_merge(const Handle& handle,
                                                               commands::OperationContext& context) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<void>();
  if (auto refused = project->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = project->exclusive();
  auto outcome = vossel::backend_merge_abort(*project, vossel_service::engine_backend_queries(), log_scope_of(context));
  // The outcome carries the refusal's user text already; the command side
  // hands on the refusal itself, which words it once.
  if (std::holds_alternative<vossel::AbortBlockedOutcome>(outcome))
    return std::unexpected(
        tw2::vcs::VcsError(tw2::vcs::vcs_errors::AbortBlocked{std::string(vossel::kAbortBlockedText)}));
  // Every outcome other than the two tested here is reported as success, so a new kind of failure
  // has to get its own test before the return.
  if (auto* failed = std::get_if<vossel::AbortFailed>(&outcome)) return std::unexpected(std::move(failed->error));
  return {};
}

BridgeCommandSide::Result<std::vector<std::string>> BridgeCommandSide::continue_merge(
    const Handle& handle, commands::OperationContext& context) {
  auto project = projects_->find(handle.project_id);
  if (!project) return unavailable<std::vector<std::string>>();
  if (auto refused = project->refuse_while_snapshot_shown()) return std::unexpected(std::move(*refused));
  auto work = project->exclusive();
  auto committed = vossel::backend_merge_commit(*project, vossel_service::engine_backend_queries(),
                                                log_scope_of(context));
  if (!committed) return std::unexpected(std::move(committed.error()));
  // A commit stopped by conflicts is a value, not an error: the list names the conflicted paths,
  // and an empty list tells the caller that the commit was not stopped by any.
  if (auto* conflicted = std::get_if<vossel::MergeCommitConflicted>(&*committed)) return std::move(conflicted->paths);
  return std::vector<std::string>{};
}

}  // namespace tw2::vossel_bridge
