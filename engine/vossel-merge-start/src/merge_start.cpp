// The merge start of one repository and the synchronisation's variant.

#include "vossel/repository/branch_handle.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_metadata_load.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/branch_create/link_branch_remote.hpp"
#include "vossel/branch_create/linked_branches.hpp"
#include "vossel/link/carry_link_pins.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/diff/filter_adapter.hpp"
#include "vossel/find/branch_head.hpp"
#include "vossel/find/common_revision.hpp"
#include "vossel/link/link_records.hpp"
#include "vossel/merge_start/link_branch_removal.hpp"
#include "vossel/merge_start/link_merge.hpp"
#include "vossel/merge_start/link_merge_across.hpp"
#include "vossel/merge_start/link_merge_resume.hpp"
#include "vossel/merge_start/link_pin_check.hpp"
#include "vossel/merge_start/link_pin_comparison.hpp"
#include "vossel/merge_start/link_visit.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/merge_start/merge_start.hpp"

#include "vossel/link/link_lookup.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/state/diff_filter.hpp"
#include "vossel/state/dirty_walk.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::merge_start {

namespace {

// Whoever the call acts as, the identity its first repository open settled,
// not the repository's own configured one (which stands in outside a call).
std::string call_identity(const repository::Repository& repository) {
  // The identity settled in the execution context comes first, then the repository's own, then the
  // empty string. A context whose slot is still unset also falls back to the repository's.
  const auto context = storage::try_current_execution_context();
  const std::string own = repository.identity.value_or("");
  return context ? context->identity_slot->get().value_or(own) : own;
}

constexpr const char* kCarryLogTarget = "vossel_revision::merge_carry";

std::string start_hex(std::span<const std::uint8_t> bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

branch::RepositoryHandle handle_of(const repository::Repository& repository,
                                   branch::RepositoryHandle::RemoteConnector connect) {
  return repository::branch_handle_of(repository, std::move(connect));
}

// Outside an execution context this is false, so the merge then stores its results.
bool start_is_dry_run() {
  const auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

// Every per-link message names a link of the current state.
asio::awaitable<MergeResult<void>> validate_link_message_paths(const repository::Repository& repository,
                                                               const state::SharedState& current,
                                                               const std::map<std::string, std::string>& messages) {
  // The keys alone are checked; the message texts play no part. The resolved links are discarded,
  // because the caller needs to know just whether each path could be resolved.
  std::vector<std::string> paths;
  paths.reserve(messages.size());
  for (const auto& [path, message] : messages) paths.push_back(path);
  const state::LinkOpener open_link = state::local_store_link_opener(repository.record->stores.immutable);
  auto resolved = co_await link::resolve_link_message_paths(open_link, current, repository.access, paths);
  if (!resolved) co_return std::unexpected(MergeError(std::move(resolved).error()));
  co_return MergeResult<void>{};
}

}  // namespace

// Settles which revision is merged and computes the three-way change set against target_revision.
// source_head matters only when the request names no revision of its own.
asio::awaitable<MergeResult<MergeChangeSet>> prepare_branch_merge(const repository::Repository& repository,
                                                                  const MergeRequest& request,
                                                                  const Hash32& source_head,
                                                                  const Hash32& target_revision,
                                                                  const BranchId& target_branch) {
  const branch::RepositoryHandle handle = handle_of(repository, request.connect);
  find::MergeRevisionInfo info;
  if (request.source_revision) {
    // Opening the chosen revision serves two ends: an unreadable one fails here, before the diff,
    // and its header supplies the revision number that find_common_branch_revision would otherwise
    // deliver.
    auto chosen = co_await state::open_state_header(*repository.access, *request.source_revision);
    if (!chosen) co_return std::unexpected(MergeError(std::move(chosen).error()).context("deserializing merge revision state"));
    info.merge_revision = *request.source_revision;
    info.merge_revision_number = (*chosen)->header().revision_number;
  } else {
    auto found = co_await find::find_common_branch_revision(source_head, request.source_branch, target_branch, handle);
    if (!found) co_return std::unexpected(MergeError(std::move(found).error()));
    info = *found;
  }
  Diff3Request diff;
  diff.handle = handle;
  diff.source_revision = info.merge_revision;
  diff.target_revision = target_revision;
  diff.source_branch = request.source_branch;
  diff.target_branch = target_branch;
  auto set = co_await run_diff3_merge_step(diff);
  if (!set) co_return std::unexpected(std::move(set).error());
  // The diff request has no part of the revision number, so it is added to the finished set here.
  set->source_revision_number = info.merge_revision_number;
  co_return std::move(*set);
}

// Consumes the change set and hands back the applied result together with the base and source
// revisions, which run_merge_start later needs to compare link pins.
asio::awaitable<MergeResult<BranchMergeOutcome>> apply_branch_merge(const repository::Repository& repository,
                                                                    const MergeRequest& request, MergeChangeSet set,
                                                                    VerificationPlace place,
                                                                    std::vector<std::string> links_merged_apart) {
  MergeApplication application;
  // The caller carries the pins of links merged apart into the state and
  // anchors it then: anchoring it here would replace the last checkpoint
  // with a state naming none of the merged links, which a failed carry
  // would leave behind.
  application.anchor_staged = links_merged_apart.empty();
  // This move must follow the empty() test above. A vector already moved from would read as empty
  // and switch anchoring on for a merge that still has link pins to carry.
  application.links_merged_apart = std::move(links_merged_apart);
  application.place = std::move(place);
  application.repository = &repository;
  application.set = std::move(set);
  application.kind = MergeKind::Merge;
  application.inherit_metadata = request.inherit_metadata;
  // Both hashes are copied out before the application, and the set inside it, is moved into the
  // call.
  const Hash32 base = application.set.base;
  const Hash32 source = application.set.source;
  auto applied = co_await apply_merge_to_repository(std::move(application));
  if (!applied) co_return std::unexpected(std::move(applied).error());
  co_return BranchMergeOutcome{std::move(*applied), base, source};
}

// Builds the same application as apply_branch_merge but leaves anchor_staged at its default. The
// set is taken by const reference and copied, because the caller still has to apply it after the
// check.
asio::awaitable<MergeResult<void>> verify_branch_merge(const repository::Repository& repository,
                                                       const MergeRequest& request, const MergeChangeSet& set,
                                                       VerificationPlace place,
                                                       std::vector<std::string> links_merged_apart) {
  MergeApplication application;
  application.links_merged_apart = std::move(links_merged_apart);
  application.place = std::move(place);
  application.repository = &repository;
  application.set = set;
  application.kind = MergeKind::Merge;
  application.inherit_metadata = request.inherit_metadata;
  // Named: g++ 12 destroys a temporary argument of a co_await twice.
  auto verifying = verify_merge_against_working_copy(std::move(application));
  co_return co_await std::move(verifying);
}

// Prepares and applies in one go, with no links merged apart. The empty list means
// apply_branch_merge asks for the staged state to be anchored.
asio::awaitable<MergeResult<BranchMergeOutcome>> merge_branch_into_state(const repository::Repository& repository,
                                                                         const MergeRequest& request,
                                                                         const Hash32& source_head,
                                                                         const Hash32& target_revision,
                                                                         const BranchId& target_branch,
                                                                         VerificationPlace place) {
  auto prepared = co_await prepare_branch_merge(repository, request, source_head, target_revision, target_branch);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  auto applying = apply_branch_merge(repository, request, std::move(*prepared), std::move(place), {});
  co_return co_await std::move(applying);
}

// Reads the staged anchor from the repository itself instead of relying on a state the caller has
// loaded. A missing or all-zero anchor means nothing is staged and is a success; a staged state
// without a merge in progress passes too.
asio::awaitable<MergeResult<void>> ensure_no_merge_in_progress(const repository::Repository& repository) {
  auto staged = co_await repository::poll_load_staged_anchor(repository);
  if (!staged) co_return std::unexpected(MergeError(std::move(staged).error()));
  if (!*staged || state::is_zero_hash(**staged)) co_return MergeResult<void>{};
  auto opened = co_await state::open_state_header(*repository.access, **staged);
  if (!opened) co_return std::unexpected(MergeError(std::move(opened).error()).context("deserializing staged state"));
  if (merge::is_merge_in_progress(**opened)) co_return std::unexpected(MergeError::internal("A merge is already in progress"));
  co_return MergeResult<void>{};
}

// Records the locally dirty paths together with the two parents of the coming merge. It succeeds
// without storing anything when there is no staged state or no dirty path, and it refuses when a
// node is already staged.
asio::awaitable<MergeResult<void>> save_merge_carry(const repository::Repository& repository,
                                                    const state::SharedState& staged, const Hash32& first_parent,
                                                    const Hash32& second_parent) {
  constexpr const char* kOuter = "storing merge dirty-tracking carry";
  if (!staged) co_return MergeResult<void>{};
  // Staging marks every ancestor of a staged node, so the root's children tell.
  const auto is_staged = [](const state::Node& node) {
    // Comparing with the whole mask demands each bit of Staged; a plain non-zero test would also
    // accept a partial match if the flag spans several bits.
    return (node.flags & state::node_flags::Staged) == state::node_flags::Staged;
  };
  auto any = co_await state::any_child_matches(*staged, *repository.access, state::ROOT_NODE, is_staged);
  if (!any) co_return std::unexpected(MergeError(std::move(any).error()).context("checking staged nodes").context(kOuter));
  if (*any) co_return std::unexpected(MergeError::internal("Cannot merge with staged state").context(kOuter));

  // Carried as a commit would keep them: under the filter, through links.
  state::PathPair root = path::new_vossel_path_buf(256);
  state::DirtyPathList list;
  state::DirtyWalkContext context;
  context.filter = diff::make_state_filter(repository.filter);
  context.open_link = state::local_store_link_opener(repository.record->stores.immutable);
  // Nodes carrying the Staged flag were refused above, so the walk need not skip them.
  const state::DirtyWalkOptions options{.skip_staged = false, .filter_bypass = state::execution_filter_bypass()};
  auto walked =
      co_await state::collect_dirty_paths(*staged, *repository.access, context, root, list, state::ROOT_NODE, options);
  if (!walked)
    co_return std::unexpected(
        MergeError(std::move(walked).error()).context("collecting dirty paths from staged state").context(kOuter));
  // An empty list ends here, so no carry record is written for a clean tree.
  if (list.paths.empty()) co_return MergeResult<void>{};
  merge::MergeCarry carry;
  carry.first_parent = first_parent;
  carry.second_parent = second_parent;
  // The paths are turned into strings of the carry's own, so the record does not depend on the
  // walk's list.
  for (const auto& path : list.paths) carry.dirty_paths.emplace_back(path::path_ref_as_str(path));
  auto stored = co_await merge::store_merge_carry(repository, carry);
  if (!stored) co_return std::unexpected(std::move(stored).error().context(kOuter));
  VOSSEL_LOG(base::kLogInfo, kCarryLogTarget,
             "Stored merge dirty-tracking carry: " + std::to_string(carry.dirty_paths.size()) + " paths, parents " +
                 start_hex(first_parent) + " / " + start_hex(second_parent));
  co_return MergeResult<void>{};
}

namespace {

bool is_zero_id(const BranchId& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// The links the merge brought into the staged state that follow the
// parent's branch need that branch in their linked repositories, or they
// would follow a branch that is not there.
asio::awaitable<MergeResult<void>> create_branches_for_links_added_by_merge(const repository::Repository& repository,
                                                                            const MergeRequest& request,
                                                                            state::State& compared,
                                                                            state::State& staged,
                                                                            const BranchId& parent_branch) {
  const state::StoreAccess& access = *repository.access;
  // A staged state with a zero link list address has no links, which saves reading and comparing
  // them.
  if (state::is_zero_hash(staged.header().link_list)) co_return MergeResult<void>{};
  auto links = co_await link::list_links(staged, access);
  if (!links) co_return std::unexpected(MergeError(std::move(links).error()).context("listing the merged links"));
  const state::LinkOpener open_link = state::local_store_link_opener(repository.record->stores.immutable);
  // The selection sets the staged state against the one before the merge, so links that were there
  // already can be told from those the merge brought in.
  auto selected = co_await link::select_links_needing_branch(open_link, staged, compared, access, *links);
  if (!selected) co_return std::unexpected(MergeError(std::move(selected).error()));
  if (selected->empty()) co_return MergeResult<void>{};

  // The selection is kept in two shapes: the entries drive the branch creation, while the map
  // leads from a link's node back to its path for the event, which is handed an entry without a
  // path.
  std::vector<link::LinkListEntry> entries;
  std::map<state::NodeId, std::string> paths;
  for (const auto& candidate : *selected) {
    entries.push_back(candidate.entry);
    paths.emplace(candidate.entry.local_node, candidate.path);
  }
  const branch::RepositoryHandle parent = handle_of(repository, request.connect);
  const std::string creator = call_identity(repository);
  link::CarryServices services;
  // The selection has been made already, so the argument is ignored and the prepared entries are
  // returned. They are captured by copy, which keeps the callback independent of the local vector.
  services.select_links = [entries](const std::vector<link::LinkListEntry>&) { return entries; };
  // A coroutine lambda keeps its captures in the closure and not in the coroutine frame, so the
  // closure must outlive each call it starts. That holds because services stays in this frame
  // until create_branches_for_merged_links has finished.
  services.parent_branch_entry =
      [parent, parent_branch](const std::string& key) -> asio::awaitable<state::StateResult<std::string>> {
    // The metadata is loaded anew on each call. The category key selects the category, and any
    // other key yields the branch name.
    auto block = co_await branch::load_branch_metadata(parent, parent_branch);
    if (!block) co_return std::unexpected(state::StateErrorSet(std::move(block).error()));
    // The name and the category reads carry their own trace, so a failure
    // tells which entry of the parent's metadata is missing.
    auto text = key == branch::kMetaCategory ? branch::read_branch_category(*block) : branch::read_branch_name(*block);
    if (!text) co_return std::unexpected(state::StateErrorSet(std::move(text).error()));
    co_return std::string(*text);
  };
  services.create_branch = [parent, parent_branch, creator](const link::LinkListEntry& first, const std::string& name,
                                                            const std::string& category)
      -> asio::awaitable<state::StateResult<link::LinkBranch>> {
    branch::LinkBranchRemoteRequest remote;
    remote.linked = branch::linked_repository_handle(parent, first.link_id);
    // A link entry with an all-zero branch has none of its own, so the new branch takes the
    // parent's id. An entry that names a branch keeps that id in the linked repository.
    remote.id = is_zero_id(first.branch) ? parent_branch : first.branch;
    remote.name = name;
    remote.category = category;
    remote.creator = creator;
    // The branch point holds the entry's pinned signature and the entry's own branch, even when
    // that branch is zero and remote.id was taken from the parent.
    remote.stack.push_back(branch::BranchPoint{first.signature, first.branch});
    // Without a connector no connection is attempted. With one, a NoRemote error is tolerated and
    // the creation goes on, while any other connection error ends the call.
    if (remote.linked.connect) {
      auto connection = co_await remote.linked.acquire_remote();
      if (!connection && !connection.error().is<error_set::NoRemote>())
        co_return std::unexpected(
            state::StateErrorSet(std::move(connection).error()).context("Failed to connect to link repository"));
    }
    auto made = co_await branch::create_link_branch_on_server(remote);
    if (!made) co_return std::unexpected(state::StateErrorSet(std::move(made).error()));
    co_return link::LinkBranch{made->created, remote.id, first.link_id, made->signature};
  };
  // The counterpart of create_branch. It rebuilds the linked repository's handle from the
  // repository id in the LinkBranch, so it needs nothing kept from the creating call.
  services.remove_branch = [parent](const link::LinkBranch& made) -> asio::awaitable<state::StateResult<void>> {
    const branch::RepositoryHandle linked = branch::linked_repository_handle(parent, made.repository);
    auto removed = co_await remove_created_link_branch(linked, made.branch);
    if (!removed) co_return std::unexpected(state::StateErrorSet(std::move(removed).error()));
    co_return state::StateResult<void>{};
  };
  // Runs without suspending. A node missing from the map is reported with an empty path instead of
  // losing the event.
  services.emit_link_event = [paths](const link::LinkListEntry& entry, const link::LinkBranch& made) {
    const auto path = paths.find(entry.local_node);
    link::emit_link_event(path != paths.end() ? path->second : std::string(), made.repository, made.branch,
                          made.signature, entry.flags);
  };
  auto created = co_await link::create_branches_for_merged_links(services, entries);
  if (!created) co_return std::unexpected(MergeError(std::move(created).error()));
  co_return MergeResult<void>{};
}

}  // namespace

// Takes the request by mutable reference because it consumes the per-link messages: their texts
// are moved into the commit's table, and the request must not be used for them afterwards.
asio::awaitable<MergeResult<Hash32>> auto_commit_merge(repository::SharedRepository repository, MergeRequest& request) {
  commit::CommitMessageTable links;
  for (auto& [path, message] : request.link_messages) links.emplace(path, std::move(message));
  // The loop left the texts moved from, so the map is emptied rather than left holding valid paths
  // with unspecified messages.
  request.link_messages.clear();
  const std::string identity = call_identity(*repository);
  const commit::CommitSteps steps = commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions));
  auto committed = co_await commit::auto_commit_merge(repository, request.message, std::move(links), identity, steps);
  if (!committed) co_return std::unexpected(MergeError(std::move(committed).error()).context("auto-committing merge"));
  co_return *committed;
}

// Runs a merge from its checks to the optional commit. A single-link merge branches off early.
// Otherwise a carry is saved or an earlier run resumed, the parent's diff is prepared, links are
// checked and merged, and then the parent is applied, pins are carried and branches created. The
// order matters: the checks of the parent and its links come before the first linked repository is
// changed. Conflicts are a successful outcome with conflicts set, not an error.
asio::awaitable<MergeResult<MergeStartOutcome>> run_merge_start(repository::SharedRepository repository,
                                                                MergeRequest request) {
  // Refused before anything is loaded: with links ignored, no linked commit could take the
  // messages.
  if (!request.link_messages.empty() && request.scope == MergeLinkScope::IgnoreLinks)
    co_return std::unexpected(MergeError::make(
        error_set::InvalidArguments{"Per-link messages need a merge that includes linked repositories"}));
  auto anchors = co_await repository::load_current_anchor_state(*repository);
  if (!anchors)
    co_return std::unexpected(MergeError(std::move(anchors).error()).context("deserializing current and staged state"));
  // A failed read is returned, never taken for an empty anchor.
  auto current = co_await repository::poll_load_current_anchor(*repository);
  if (!current) co_return std::unexpected(MergeError(std::move(current).error()).context("loading current anchor"));

  const branch::RepositoryHandle handle = handle_of(*repository, request.connect);
  // An explicit revision also serves as the head, so no branch lookup is made for it. When the
  // lookup yields no head, the value stays all zero and is passed on as such.
  Hash32 source_head{};
  if (request.source_revision)
    source_head = *request.source_revision;
  else if (auto head = co_await find::load_branch_head(handle, request.source_branch))
    source_head = *head;

  if (!request.link_messages.empty()) {
    // The paths are resolved in the current state, even when a staged state exists.
    auto valid = co_await validate_link_message_paths(*repository, anchors->current, request.link_messages);
    if (!valid) co_return std::unexpected(std::move(valid).error().context("validating link message paths"));
  }

  if (request.scope == MergeLinkScope::Link) {
    // The staged state, or the current one when nothing is staged, holds the link.
    const bool use_current = !anchors->staged;
    state::SharedState staged = use_current ? anchors->current : anchors->staged;
    auto free = co_await ensure_no_merge_in_progress(*repository);
    if (!free) co_return std::unexpected(std::move(free).error());
    // The id that goes with the state chosen above. It remains the current revision's id when
    // nothing is staged and is replaced by the staged anchor's below.
    Hash32 staged_id = anchors->current_id;
    if (!use_current) {
      auto named = co_await repository::poll_load_staged_anchor(*repository);
      if (named && *named && !state::is_zero_hash(**named)) staged_id = **named;
    } else {
      // The current state is about to serve as the staged one, so it has to name the revision it
      // came from as its base.
      merge::set_base_state_id(*staged, anchors->current_id);
    }
    LinkVisitRequest visit;
    visit.repository = repository.get();
    // For this scope the visit looks at the staged state when there is one, unlike the visit
    // further down, which uses the current state.
    visit.current = staged;
    visit.source_branch = request.source_branch;
    visit.connect = request.connect;
    auto checked = co_await check_single_link_for_merge(visit, staged, request.link_path);
    if (!checked) co_return std::unexpected(std::move(checked).error());
    // An empty result means there is nothing to merge in this link. The call succeeds with the id
    // it started from and with neither conflicts nor commit set.
    if (!*checked) {
      MergeStartOutcome outcome;
      outcome.id = staged_id;
      co_return outcome;
    }
    LinkMergeStart link_start;
    link_start.repository = repository;
    link_start.staged = std::move(staged);
    // Tells merge_inside_link which case it is in, since the state handed over may be either the
    // current or the staged one.
    link_start.staged_is_current = use_current;
    link_start.current_id = anchors->current_id;
    link_start.staged_id = staged_id;
    link_start.link = std::move(**checked);
    // Named: g++ 12 destroys a temporary argument of a co_await twice.
    auto inside = merge_inside_link(std::move(link_start), request);
    // The link scope ends here, so none of the parent's own merge below runs for it.
    co_return co_await std::move(inside);
  }

  // A staged merge across links that an earlier run left: its resumed links
  // report the conflicts they still hold, and the merge ends there;
  // otherwise it goes on and skips the linked repositories it merged.
  const bool resuming =
      request.scope == MergeLinkScope::AllLinks && anchors->staged && merge::is_merge_in_progress(*anchors->staged);
  if (resuming) {
    auto recorded = co_await merge::read_link_merge_state(*anchors->staged, *repository->access);
    if (!recorded) co_return std::unexpected(std::move(recorded).error().context("deserializing link merge state"));
    // A merge in progress with no link records did not come from a merge across links, so there is
    // nothing to resume and it is refused like any other staged state.
    if (recorded->empty()) co_return std::unexpected(MergeError::internal("Cannot merge with staged state"));
  } else {
    // Parented as the merge's commit will be, or the commit drops the carry:
    // a branch merged with its own line names the merged revision first.
    const bool own_line = request.source_branch == current->branch;
    // Merging branch B into B, with source revision R and current revision C, gives the parents R,
    // C. A different source branch gives C, R.
    const Hash32& first = own_line ? source_head : anchors->current_id;
    const Hash32& second = own_line ? anchors->current_id : source_head;
    // This call comes first and also refuses staged nodes, so ordinary staged changes end the
    // merge here. The check that follows catches a merge in progress whose state has no staged
    // child.
    auto carried = co_await save_merge_carry(*repository, anchors->staged, first, second);
    if (!carried) co_return std::unexpected(std::move(carried).error());
    auto free = co_await ensure_no_merge_in_progress(*repository);
    if (!free) co_return std::unexpected(std::move(free).error());
  }

  // Across links, the links left out for their settings or their remote are
  // reported first, whatever the parent's merge then finds; without links
  // it is the plain merge.
  const bool across_links = request.scope == MergeLinkScope::AllLinks &&
                            !state::is_zero_hash(anchors->current->header().link_list);
  LinkVisitRequest visit;
  visit.repository = repository.get();
  visit.current = anchors->current;
  visit.source_branch = request.source_branch;
  visit.connect = request.connect;
  std::vector<EligibleLink> eligible;
  if (across_links) {
    // Collecting needs just the current state, which is why it can run before the parent's diff.
    // The visit that uses the result has to wait for that diff.
    auto collected = co_await collect_eligible_links(visit);
    if (!collected) co_return std::unexpected(std::move(collected).error());
    eligible = std::move(*collected);
  }

  // What an earlier run left is kept in three shapes: the merge records exclude links from a
  // second merge, the restored links carry node and pin, and the paths tell the parent's check
  // which folders were merged apart. All three stay empty for a fresh merge.
  std::vector<merge::LinkMergeStateEntry> resumed_links;
  std::vector<RestoredLink> restored_links;
  std::vector<std::string> restored_paths;
  if (resuming) {
    auto resumed = co_await resume_link_merge(repository->access, anchors->staged);
    if (!resumed) co_return std::unexpected(std::move(resumed).error());
    if (resumed->merge_state.empty()) co_return std::unexpected(MergeError::internal("Cannot merge with staged state"));
    // The resumed links still hold conflicts, so the call reports the resumed state's id and
    // leaves the parent unmerged.
    if (resumed->ended) {
      MergeStartOutcome outcome;
      outcome.id = resumed->resume_id;
      outcome.conflicts = true;
      co_return outcome;
    }
    resumed_links = std::move(resumed->merge_state);
    for (const StagedLink& link : resumed->staged_links) {
      restored_links.push_back(RestoredLink{link.link_node, link.pin});
      restored_paths.push_back(link.path);
    }
  }

  // The target is the current revision, not the staged state, so a resumed merge computes the
  // parent's change set afresh.
  auto prepared = co_await prepare_branch_merge(*repository, request, source_head, anchors->current_id, current->branch);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  // Has a value only if the linked merges ran and ended without a conflict state. The later steps
  // test it to decide whether there are pins to carry.
  std::optional<LinkedMerges> linked_merges;
  if (across_links) {
    // Derived from the prepared diff and given to the visit, so that it knows which paths the
    // parent's merge removes. This ties the visit to a place after prepare_branch_merge.
    visit.removed_paths = paths_removed_by_merge(*prepared, repository->ids.repository);
    // Links finished by the earlier run are named here so the visit can pass over them.
    for (const auto& entry : resumed_links) visit.already_merged.push_back(entry.link_node);
    auto to_merge = co_await visit_eligible_links(visit, eligible);
    if (!to_merge) co_return std::unexpected(std::move(to_merge).error());
    // Every linked repository's merge is prepared and held against its
    // folder before any is applied.
    auto linked = co_await prepare_linked_merges(*repository, request, *anchors->current, *to_merge);
    if (!linked) co_return std::unexpected(std::move(linked).error());
    // The parent's own merge is held against its working copy too: a
    // refusal there must come before any linked repository is applied and
    // checkpointed. The folders merged apart keep their linked merges.
    std::vector<std::string> apart = restored_paths;
    // Restored and newly merged folders both count as apart. With "libs/a" restored and "libs/b"
    // still to merge, the parent's check is given both.
    for (const auto& link : *to_merge) apart.push_back(link.path);
    auto verifying = verify_branch_merge(*repository, request, *prepared, VerificationPlace{}, std::move(apart));
    auto verified = co_await std::move(verifying);
    if (!verified) co_return std::unexpected(std::move(verified).error());
    // The links left alone must take their new pins without overwriting a
    // local edit: checked before the first linked repository is merged.
    LinkPinCheck pin_check;
    pin_check.repository = repository.get();
    pin_check.current = anchors->current;
    // Points into the prepared set, so the check must be done before that set is moved into
    // apply_branch_merge below.
    pin_check.prepared = &*prepared;
    // The same two groups as in the list of folders above, named here by node instead of path. The
    // links not listed are the ones whose new pins have to be checked.
    for (const auto& entry : resumed_links) pin_check.handled.push_back(entry.link_node);
    for (const auto& link : *to_merge) pin_check.handled.push_back(link.entry.local_node);
    auto pins_checked = co_await check_link_pins_against_working_copy(pin_check);
    if (!pins_checked) co_return std::unexpected(std::move(pins_checked).error());
    // Resumed links alone are reason enough to run this step: with no new link to merge, their
    // earlier results still have to reach the parent.
    if (!linked->empty() || !resumed_links.empty()) {
      // Named: g++ 12 destroys a temporary argument of a co_await twice.
      auto merging = merge_linked_repositories(repository, request, anchors->current, anchors->current_id,
                                               std::move(*linked), resumed_links, restored_links);
      auto merges = co_await std::move(merging);
      if (!merges) co_return std::unexpected(std::move(merges).error());
      // A conflict state ends the call with that state's id before the parent's merge is applied.
      if (merges->conflict_state) {
        MergeStartOutcome outcome;
        outcome.id = *merges->conflict_state;
        outcome.conflicts = true;
        co_return outcome;
      }
      linked_merges = std::move(*merges);
    }
  }

  // The linked repositories merged in their folders keep their merge
  // results: their pins are carried below, whatever the parent's diff says.
  std::vector<std::string> merged_apart;
  // A single path here switches off anchoring in apply_branch_merge. The block that carries the
  // pins then has to store and anchor the state itself.
  if (linked_merges)
    for (const MergedLinkPin& link : linked_merges->merged) merged_apart.push_back(link.path);
  // Named: g++ 12 destroys a temporary argument of a co_await twice.
  auto applying = apply_branch_merge(*repository, request, std::move(*prepared), VerificationPlace{}, std::move(merged_apart));
  auto merged = co_await std::move(applying);
  if (!merged) co_return std::unexpected(std::move(merged).error());
  // The merged linked repositories' results become their links' pins in
  // the parent's merge.
  if (linked_merges && !linked_merges->merged.empty() && !start_is_dry_run()) {
    // Changes the staged state in memory, so it must come before store_state; otherwise the stored
    // state would still name the old pins.
    auto carried_pins = co_await carry_merged_link_pins(*repository, *merged->applied.staged, *linked_merges);
    if (!carried_pins) co_return std::unexpected(std::move(carried_pins).error());
    // Marked before storing, so that the conflict is part of the state the anchor will name.
    if (linked_merges->conflicts) merge::mark_merge_conflicts(*merged->applied.staged);
    auto stored = co_await state::store_state(*merged->applied.staged, *repository->access);
    if (!stored) co_return std::unexpected(MergeError(std::move(stored).error()).context("serializing staged state"));
    // The state is stored first because the anchor needs its id. If carrying or storing fails, the
    // anchor still names the earlier checkpoint.
    auto anchored = co_await repository::store_staged_anchor(*repository, *stored);
    if (!anchored) co_return std::unexpected(MergeError(std::move(anchored).error()).context("storing staged anchor"));
    // The id from apply_branch_merge belongs to the state without the carried pins, so it is
    // replaced by that of the state just stored.
    merged->applied.staged_id = *stored;
    // Either side is enough: a clean parent with a conflicting link gives false || true = true,
    // and the parent's own conflicts are not overwritten by clean links.
    merged->applied.conflicts_remain = merged->applied.conflicts_remain || linked_merges->conflicts;
  }

  // A merge of the branch's own line (the synchronisation's) brings links
  // whose repositories got the branch when they were added to it.
  if (!start_is_dry_run() && request.source_branch != current->branch) {
    // Compares the merged state with the one before the merge. It follows the carrying of pins, so
    // the link entries it reads already hold the merged results.
    auto branches = co_await create_branches_for_links_added_by_merge(*repository, request, *anchors->current,
                                                                      *merged->applied.staged, current->branch);
    if (!branches) co_return std::unexpected(std::move(branches).error());
  }

  // The pins of the merged state's links between the merge's endpoints: the
  // records are not used here, only a conflict of pins or mounts counts. A
  // link merged in its folder owns its pin.
  LinkPinEndpoints endpoints;
  endpoints.access = repository->access;
  endpoints.merged = merged->applied.staged;
  if (linked_merges)
    for (const MergedLinkPin& link : linked_merges->merged) endpoints.excluded.push_back(link.node_id);
  // With an all-zero base there is no state to open, and endpoints.base stays unset for the
  // comparison.
  if (!state::is_zero_hash(merged->base)) {
    auto diff_base = co_await state::open_state_header(*repository->access, merged->base);
    if (!diff_base)
      co_return std::unexpected(MergeError(std::move(diff_base).error()).context("deserializing diff base state"));
    endpoints.base = *diff_base;
  }
  auto diff_source = co_await state::open_state_header(*repository->access, merged->source);
  if (!diff_source)
    co_return std::unexpected(MergeError(std::move(diff_source).error()).context("deserializing diff source state"));
  endpoints.source = *diff_source;
  // Runs in a dry run as well, and a failure here ends the call before the commit although the
  // staged state may already be anchored.
  auto pins = co_await compare_link_pins(endpoints);
  if (!pins) co_return std::unexpected(std::move(pins).error().context("comparing link pins"));

  MergeStartOutcome outcome;
  // Read after the pins were carried, so it names the final staged state.
  outcome.id = merged->applied.staged_id;
  outcome.conflicts = merged->applied.conflicts_remain;
  // In each of these three cases the outcome names the staged state and committed is not set.
  // Conflicts take precedence over the request: a merge that still has them is not committed.
  if (outcome.conflicts || request.no_commit || start_is_dry_run()) co_return outcome;
  // The request has been lent out but not moved from until now, so its message and link messages
  // are intact for the commit.
  auto committed = co_await auto_commit_merge(repository, request);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  // The caller gets the new revision's id in place of the staged state's.
  outcome.id = *committed;
  outcome.committed = true;
  co_return outcome;
}

// Runs the ordinary merge start with links ignored and the revision fixed by the request, so
// neither a branch head nor a common revision is looked up.
asio::awaitable<MergeResult<Hash32>> run_merge_for_sync(const repository::Repository& repository,
                                                        const merge::SyncMergeRequest& request) {
  MergeRequest merge;
  merge.source_branch = request.branch;
  merge.scope = MergeLinkScope::IgnoreLinks;
  merge.source_revision = request.target_revision;
  // run_merge_start wants shared ownership while the caller lends a reference, so a copy of the
  // repository object is shared for the length of the merge.
  auto shared = std::make_shared<repository::Repository>(repository);
  auto started = co_await run_merge_start(std::move(shared), std::move(merge));
  if (!started) co_return std::unexpected(std::move(started).error());
  // Passes on the id alone, which names either the staged state or the new commit, depending on
  // how the merge ended.
  co_return started->id;
}

}  // namespace vossel::merge_start
