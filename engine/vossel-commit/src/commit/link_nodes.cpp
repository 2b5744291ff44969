/*
 * Commits the links staged in a state: each link's own repository is committed first, then the
 * link node and the link list of the owning state are pointed at the revision that came out.
 * commit_link_node drives one link, commit_link_repository wraps the linked commit with its write
 * tracker and event, and commit_linked_state runs the pipeline, weaves the history, stores the
 * state and moves the branch. Links inside a linked state go through the same path again with a
 * context of their own, so the work recurses. Node changes are made under the block's exclusive
 * lock, and a block is queued only when it turns from clean to dirty.
 */
#include "vossel/commit/link_nodes.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/commit/commit_log.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/commit/link_self_parent.hpp"
#include "vossel/commit/unstaged.hpp"
#include "vossel/commit/weave.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_hierarchy.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_slots.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/write/write_tracker.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {

using state::NodeId;

constexpr const char* kLinkUnchanged = "Link is unchanged, skipping rehash";

// The same and `Dirty`: what a committed link keeps.
constexpr std::uint16_t kKeptCommittedLinkFlags = 0xF;

// Lets a value through and turns an error into a CommitError that carries `message`, so callers
// can return the error as it comes.
template <class T, class E>
CommitResult<T> link_context(std::expected<T, E>&& result, std::string_view message) {
  return error_set::add_context<CommitError>(std::move(result), message);
}

// An empty side adds no slash: "libs" and "core/x" give "libs/core/x", while "" and "core" give
// "core".
std::string joined_path(const std::string& prefix, std::string_view path) {
  if (prefix.empty()) return std::string(path);
  if (path.empty()) return prefix;
  return prefix + "/" + std::string(path);
}

// Masks the node's flags with `kept`. A discarded node, or one whose flags would not change,
// leaves the block untouched and unqueued.
void keep_node_flags(state::State& state, const state::SharedNodeBlock& block, NodeId node, std::uint16_t kept) {
  // Starts as true so that the path without a change can never look like a turn from clean to
  // dirty.
  bool was_dirty = true;
  bool changed = false;
  {
    std::unique_lock guard(block->lock);
    auto& content = block->content;
    state::Node record = content.image.node(state::slot_of(node));
    if (record.is_discarded()) return;
    const auto flags = static_cast<std::uint16_t>(record.flags & kept);
    if (flags != record.flags) {
      record.flags = flags;
      content.image.set_node(state::slot_of(node), record);
      // Has to be read before touch(), as it tells whether the block was already dirty before this
      // change.
      was_dirty = content.dirty;
      content.touch();
      changed = true;
    }
  }
  // Runs after the guard is gone, so the block's lock is not held while the block is queued.
  if (changed && !was_dirty) state::queue_dirty_node_block(state, block, state::block_index_of(node));
}

// Points the link node at `revision` (the first 32 bytes of its address).
void set_link_node_revision(state::State& state, const state::SharedNodeBlock& block, NodeId node,
                            const state::Hash32& revision) {
  bool was_dirty = true;
  {
    std::unique_lock guard(block->lock);
    auto& content = block->content;
    state::Node record = content.image.node(state::slot_of(node));
    // The comparison and the copy cover only the length of `revision`; the repository id behind it
    // in the address stays as it is. An equal revision returns early and does not dirty the block.
    if (std::equal(revision.begin(), revision.end(), record.address.begin())) return;
    std::copy(revision.begin(), revision.end(), record.address.begin());
    content.image.set_node(state::slot_of(node), record);
    was_dirty = content.dirty;
    content.touch();
  }
  if (!was_dirty) state::queue_dirty_node_block(state, block, state::block_index_of(node));
}

}  // namespace

// Appends the entries gathered in `extra` to the state's stored delta block and writes the joined
// block. `extra` is emptied on the way, even if a later step fails, so a second call would add
// nothing.
asio::awaitable<CommitResult<void>> merge_link_delta_entries(const state::StoreAccess& access, state::State& state,
                                                             DeltaBuffer& extra) {
  std::vector<std::uint8_t> added;
  {
    std::unique_lock guard(extra.lock);
    // The bytes are moved out in a short scope so that the mutex is not held across the co_await
    // calls below.
    added = std::exchange(extra.bytes, {});
  }
  // With nothing to add, the stored block is neither read nor written again.
  if (added.empty()) co_return CommitResult<void>{};
  auto stored = link_context(co_await state::read_delta_block(state, access), "Failed to deserialize delta block");
  if (!stored) co_return std::unexpected(std::move(stored).error());
  // Only whole entries of the stored block; the new ones follow them.
  stored->resize(stored->size() / kDeltaEntrySize * kDeltaEntrySize);
  DeltaBuffer combined;
  combined.bytes = std::move(*stored);
  combined.bytes.insert(combined.bytes.end(), added.begin(), added.end());
  co_return co_await write_commit_delta_block(access, state, combined);
}

// A link to the root gives a successful result that holds a null pointer, so callers must tell "no
// folder" from a failure. For another node the result pairs its path inside the linked state with
// the link's path outside.
asio::awaitable<CommitResult<std::shared_ptr<const ExposedFolder>>> exposed_folder_of(state::State& linked,
                                                                                    const state::StoreAccess& access,
                                                                                    NodeId source,
                                                                                    const std::string& link_path) {
  using Exposed = std::shared_ptr<const ExposedFolder>;
  if (source == state::ROOT_NODE) co_return Exposed{};
  auto path = link_context(co_await state::get_state_node_path(linked, access, source), "Failed resolving link node");
  if (!path) co_return std::unexpected(std::move(path).error());
  co_return std::make_shared<const ExposedFolder>(ExposedFolder{source, std::move(*path), link_path});
}

// Keeps the low four flag bits and drops the rest: 0x35 becomes 0x05.
void clear_node_staged_bits(state::State& state, const state::SharedNodeBlock& block, NodeId node) {
  keep_node_flags(state, block, node, kKeptCommittedLinkFlags);
}

// Keeps the dirty flag if it is set, but does not set it.
void clear_state_status_bits(state::State& state) {
  state.update_header([](state::StateHeader& h) { h.flags &= state::kStateFlagDirty; });
}

void clear_link_merge_state(state::State& state) {
  state.update_header([](state::StateHeader& h) {
    // A state without a recorded link merge is left alone, so its header does not become dirty for
    // nothing.
    if (state::is_zero_hash(h.link_merge_state)) return;
    h.link_merge_state = state::Hash32{};
    h.flags |= state::kStateFlagDirty;
  });
}

// The returned lambda is a coroutine whose `context` lives in the closure, not in the coroutine
// frame. The committer must therefore outlive every awaitable it hands out.
LinkNodeCommitter make_link_node_committer(std::shared_ptr<const LinkCommitContext> context) {
  return [context](NodeId link, state::PathValue path) -> asio::awaitable<CommitResult<void>> {
    // `path` is taken by value and so lives in this frame, which lets commit_link_node hold it by
    // reference while suspended.
    co_return co_await commit_link_node(*context, link, path);
  };
}

// Opens the linked repository at the pinned revision, commits what is staged there, and then
// updates the owning state. Until the result has passed its checks, the owning state's link keeps
// its flags and its revision.
asio::awaitable<CommitResult<void>> commit_link_node(const LinkCommitContext& context, NodeId link,
                                                     const state::PathValue& path) {
  state::State& staged = *context.staged;
  const state::StoreAccess& access = *context.access;
  auto block = link_context(co_await state::get_state_node_block(staged, access, state::block_index_of(link)),
                            "Failed deserializing state block");
  if (!block) co_return std::unexpected(std::move(block).error());
  // A copy, so `record` keeps showing the flags and address from before the commit after the node
  // itself has changed.
  const state::Node record = state::copy_node_record(**block, state::slot_of(link));
  state::Hash32 pinned{};
  state::RepositoryId repository_id{};
  // The address holds two values back to back: the pinned revision first, then the id of the
  // repository it belongs to.
  std::copy_n(record.address.begin(), pinned.size(), pinned.begin());
  std::copy_n(record.address.begin() + pinned.size(), repository_id.size(), repository_id.begin());
  const std::string full_path = joined_path(context.path_prefix, path::path_ref_as_str(path));

  if (!context.open_linked)
    co_return std::unexpected(
        CommitError::internal("Link " + full_path + " cannot be committed without a way to open it").context(kLinkCommitFailed));
  auto repository = link_context(co_await context.open_linked(repository_id, full_path), kLinkCommitFailed);
  if (!repository) co_return std::unexpected(std::move(repository).error());
  const state::StoreAccess& linked_access = *repository->handle.access;
  auto linked = link_context(co_await state::open_state_header(linked_access, pinned), "Failed to deserialize link state");
  if (!linked) co_return std::unexpected(std::move(linked).error());
  const state::StateHeader linked_header = (*linked)->header();

  // A link newly added to a repository that already has history is only recorded: with linked
  // revision number 7, the delta gets its entry, the marks are cleared and the pinned revision
  // stays. At number 0 the link goes on to the full commit below.
  if (holds_all_flags(record.flags, state::node_flags::StagedAdd) && linked_header.revision_number != 0) {
    append_delta_entry(*context.delta, link, record.flags);
    state::clear_node_status_bits(staged, *block, link, state::ClearMarks::All);
    co_return CommitResult<void>{};
  }

  // The owning state's entry for this link: its identifier and branch.
  auto links = link_context(co_await state::get_state_data(staged, access), kLinkCommitFailed);
  if (!links) co_return std::unexpected(std::move(links).error());
  auto entry = std::find_if(links->begin(), links->end(), [&](const state::StateLink& l) { return l.local_node == link; });
  if (entry == links->end())
    co_return std::unexpected(CommitError::make(error_set::LinkNotFound{}).context(kLinkCommitFailed));
  const state::StateLink state_link = *entry;

  // Must be asked before the linked commit, because the answer rests on a header flag that
  // clear_state_status_bits later drops.
  auto self_parent = co_await is_self_parent_link(linked_access, **linked, state_link);
  if (!self_parent) co_return std::unexpected(std::move(self_parent).error());

  // A copy for this link, so replacing its message does not affect the other links that share the
  // context.
  std::vector<std::uint8_t> metadata = context.metadata;
  if (context.link_messages) {
    // The lookup uses the full path including the prefix, so a link inside another link is found
    // by its path from the top. Without an entry the context's message stays.
    if (auto message = context.link_messages->find(full_path); message != context.link_messages->end()) {
      const auto& text = message->second;
      auto replaced = store_handles::replace_metadata_entry(
          metadata, "message", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
          store_handles::MetadataValueType::Text);
      if (!replaced) co_return std::unexpected(CommitError(std::move(replaced).error()).context("Failed to set metadata"));
      metadata = std::move(*replaced);
    }
  }

  LinkRepositoryInput input;
  // Points at a local of this coroutine, which stays alive because the linked commit is awaited
  // below.
  input.repository = &*repository;
  input.linked = *linked;
  input.link = link;
  input.path = full_path;
  input.node_id = record.child;
  input.self_parent = *self_parent;
  input.metadata = std::move(metadata);
  input.branch = state_link.branch;
  input.owner = &context;
  auto exposed = co_await exposed_folder_of(**linked, linked_access, record.child, full_path);
  if (!exposed) co_return std::unexpected(std::move(exposed).error().context(kLinkCommitFailed));
  input.exposed = std::move(*exposed);
  auto result = co_await commit_link_repository(std::move(input));
  if (!result) co_return std::unexpected(std::move(result).error());

  // This check and the node id check come before the owning state is changed, so a failure in
  // either leaves the link pinned to its former revision.
  if (state::is_zero_hash(result->revision)) {
    VOSSEL_LOG(base::kLogError, kCommitLogTarget, kLinkHeadIsZero);
    co_return std::unexpected(CommitError::internal(std::string(kLinkHeadIsZero)).context(kLinkCommitFailed));
  }
  if (base::log_enabled(base::kLogInfo)) {
    VOSSEL_LOG(base::kLogInfo, kCommitLogTarget,
               "Link node revision was " + state::hex_lower(pinned) + " nodeId " + std::to_string(record.child) +
                   ", new revision " + state::hex_lower(result->revision) + " nodeId " +
                   std::to_string(result->node_id));
    if (result->revision == pinned) VOSSEL_LOG(base::kLogInfo, kCommitLogTarget, "Link hash is unchanged");
  }
  if (result->node_id != record.child) {
    VOSSEL_LOG(base::kLogError, kCommitLogTarget, kLinkNodeIdChanged);
    co_return std::unexpected(CommitError::internal(std::string(kLinkNodeIdChanged)).context(kLinkCommitFailed));
  }
  // The delta entry takes the flags from the copied record, so it still shows the staged bits that
  // the next call clears on the node.
  append_delta_entry(*context.delta, link, record.flags);
  clear_node_staged_bits(staged, *block, link);
  set_link_node_revision(staged, *block, link, result->revision);
  // The revision is kept in two places, the node's address and the state's link list, and both
  // have to name the same one.
  auto pinned_list = link_context(co_await state::update_state_link(staged, access, state_link.link_id, link,
                                                                    result->revision, state_link.branch),
                                  kLinkCommitFailed);
  if (!pinned_list) co_return std::unexpected(std::move(pinned_list).error());
  // Only links that produced a revision are counted, not unchanged ones. Relaxed order is enough
  // for a bare counter that publishes no other data.
  if (result->committed && context.progress) context.progress->committed_links.fetch_add(1, std::memory_order_relaxed);
  co_return CommitResult<void>{};
}

namespace {

// A linked repository's commit, from its staged state to its revision; the caller awaits the
// write tracker whatever happens here.
asio::awaitable<CommitResult<LinkRepositoryCommit>> commit_linked_state(const LinkRepositoryInput& in,
                                                                        const state::Hash32& reference,
                                                                        std::shared_ptr<write::WriteTracker> tracker) {
  const LinkedRepository& repository = *in.repository;
  const auto& access = repository.handle.access;
  state::State& linked = *in.linked;
  // Starts out as the unchanged result, with the reference revision and the same node id. The
  // early returns below hand it back as it stands.
  LinkRepositoryCommit out{false, reference, in.node_id};

  auto unstaged = co_await separate_unstaged_changes(linked, *access, reference);
  if (!unstaged) co_return std::unexpected(std::move(unstaged).error());

  // A missing or unreadable head counts as none.
  auto head_record = co_await branch::load_branch_record(repository.handle, branch::kBranchHeadRecord, in.branch);
  // Read before the long work and passed to store_branch_latest at the end as the head this commit
  // started from. The zero hash stands for no head.
  const state::Hash32 head = head_record ? *head_record : state::Hash32{};

  // Staging marks every ancestor of a staged node below the root (the root
  // itself takes no marks), so without a marked child of the root the walk
  // would record nothing: the tree stays as it is.
  auto finding = state::any_child_matches(linked, *access, state::ROOT_NODE,
                                          [](const state::Node& n) { return (n.flags & state::node_flags::Staged) != 0; });
  auto staged_below = link_context(co_await std::move(finding), "Failed deserializing state block");
  if (!staged_below) co_return std::unexpected(std::move(staged_below).error());
  if (!*staged_below) {
    VOSSEL_LOG(base::kLogInfo, kCommitLogTarget, kLinkUnchanged);
    co_return out;
  }

  // Links inside the linked state are committed against it.
  auto inner = std::make_shared<LinkCommitContext>();
  inner->access = access;
  inner->staged = in.linked;
  inner->delta = std::make_shared<DeltaBuffer>();
  inner->metadata = in.metadata;
  // The owner's messages, opener and side-effect switch are passed down, so links nested deeper
  // behave as those at the first level do.
  if (in.owner) {
    inner->link_messages = in.owner->link_messages;
    inner->open_linked = in.owner->open_linked;
    inner->suppress_side_effects = in.owner->suppress_side_effects;
  }
  // Paths of inner links build on this one: a link "ext/z" inside the link "libs/core" becomes
  // "libs/core/ext/z".
  inner->path_prefix = in.path;

  // Declared outside the block because the callback writes it through a reference and it is read
  // after the pipeline has ended.
  bool unchanged = false;
  {
    PipelineInputs pipeline;
    pipeline.access = access;
    pipeline.staged = in.linked;
    pipeline.operation = repository.operation;
    if (repository.filter) pipeline.filter = repository.filter;
    pipeline.records = repository.records;
    pipeline.self_parent = in.self_parent;
    pipeline.tracker = tracker;
    pipeline.suppress_side_effects = inner->suppress_side_effects;
    // The committer shares `inner`, so entries for inner links collect in inner->delta, apart from
    // the buffer the pipeline passes to its callback.
    pipeline.commit_link_node = make_link_node_committer(inner);
    pipeline.commit_deletions = commit_deletions;
    pipeline.exposed = in.exposed;
    // Staged nodes may still change nothing (a file whose content is the
    // committed one): with no entry recorded, the tree stays as it is.
    pipeline.stop_before_rehash = [&unchanged, links = inner->delta](const DeltaBuffer& delta) {
      // Both buffers count: if only an inner link moved, `delta` is empty but `links` holds one
      // entry, and the commit must go on.
      unchanged = delta.entry_count() == 0 && links->entry_count() == 0;
      return unchanged;
    };
    auto ran = co_await fragment_files_and_rehash_tree(std::move(pipeline));
    if (!ran) co_return std::unexpected(std::move(ran).error());
  }
  // Leaves before metadata, state or branch are written, so an unchanged link keeps its reference
  // revision.
  if (unchanged) {
    VOSSEL_LOG(base::kLogInfo, kCommitLogTarget, kLinkUnchanged);
    co_return out;
  }
  // Waits until the pipeline is done, when no inner link can add to the buffer any more, and comes
  // before the state is stored.
  if (auto merged = co_await merge_link_delta_entries(*access, linked, *inner->delta); !merged)
    co_return std::unexpected(std::move(merged).error());

  auto metadata = link_context(co_await state::poll_write_metadata(*access, in.metadata),
                               "Failed to write commit metadata");
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  state::write_locked_record_id(linked, *metadata);

  WeaveOptions weave;
  weave.self_parent = in.self_parent;
  if (auto woven = link_context(co_await weave_branch_history(*access, linked, weave), "Failed to weave branch history");
      !woven)
    co_return std::unexpected(std::move(woven).error());
  // Both clears come before store_state, so the stored revision carries no link merge state and no
  // header flag but the dirty one.
  clear_state_status_bits(linked);
  clear_link_merge_state(linked);

  // Detached slots never reach a stored revision.
  if (auto swept = link_context(co_await state::sweep_detached_nodes(linked, *access), "Failed to free the detached slots");
      !swept)
    co_return std::unexpected(std::move(swept).error());
  auto stored = link_context(co_await state::store_state(linked, *access), "Failed to serialize revision state");
  if (!stored) co_return std::unexpected(std::move(stored).error());

  // A dry run leaves every branch where it was, as the owning commit does.
  if (!(in.owner && in.owner->suppress_side_effects)) {
    // The branch moves only after the state has been stored, so a failure in an earlier step
    // leaves the branch where it was.
    auto latest = link_context(co_await branch::store_branch_latest(repository.handle, in.branch, head, *stored),
                               "Failed to store current branch latest");
    if (!latest) co_return std::unexpected(std::move(latest).error());
  }
  // Reached in a dry run as well, which then reports its new revision although the branch has not
  // moved.
  out.committed = true;
  out.revision = *stored;
  co_return out;
}

}  // namespace

// `input` is taken by value so that it lives in this frame; commit_linked_state refers to it
// across its suspensions.
asio::awaitable<CommitResult<LinkRepositoryCommit>> commit_link_repository(LinkRepositoryInput input) {
  VOSSEL_LOG(base::kLogInfo, kCommitLogTarget,
             "Committing link node " + std::to_string(input.link) + " at " + input.path);
  auto tracker = std::make_shared<write::WriteTracker>();
  // Taken before the commit starts to change the linked state, since it is the revision that stays
  // if nothing changed.
  const state::Hash32 reference = state::read_state_reference_hash(*input.linked);

  // A failure is held in `result` and not returned at once, so that the background writes are
  // awaited on that path too.
  auto result = co_await commit_linked_state(input, reference, tracker);
  // Every background write ends before the link's result is used; an
  // earlier failure is the one reported.
  auto uploads = co_await write::await_all(std::move(tracker));
  if (!result) co_return result;
  if (!uploads) co_return std::unexpected(CommitError(std::move(uploads).error()).context(kBackgroundUploadFailed));

  if (result->committed) {
    // Read after the commit, so the event carries the revision number and parents as the commit
    // left them.
    const state::StateHeader header = input.linked->header();
    storage::RevisionCommittedEvent event;
    event.repository = input.repository->handle.id;
    event.branch = input.branch;
    event.revision = result->revision;
    event.revision_number = header.revision_number;
    event.parent = header.base_state;
    event.other_parent = header.second_state;
    storage::emit_engine_event(storage::make_engine_event(storage::EngineEventKind::RevisionCommitted, event));
  }
  co_return result;
}

}  // namespace vossel::commit
