/*
 * Merges several linked repositories as part of one parent merge, in two phases.
 * prepare_linked_merges builds and verifies a change set for each link; merge_linked_repositories
 * then applies them one by one and stores a checkpoint of the parent after each, so that an
 * interrupted merge can pick up the links already done. LinkedMerges is the shared record: it
 * gathers the new pins, the link merge entries and the conflict flag, first from an earlier run
 * and then from this one. carry_merged_link_pins finally copies that record onto the parent's own
 * staged state.
 */
#include "vossel/merge_start/link_merge_across.hpp"

#include <algorithm>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/link/link_records.hpp"
#include "vossel/merge_start/link_merge_resume.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::merge_start {

namespace {

bool across_is_dry_run() {
  const auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

// The current state as stored, with its base id, the merged links' pins,
// the link merge state and the merge marks, stored and anchored under the
// given contexts.
struct MergeMarkedState {
  // Each string is the error context for one step of store_merge_marked_state, so that a failed
  // checkpoint and a failed conflict state read differently.
  const char* opening;
  const char* staging;  // followed by the link's path
  const char* attaching;
  const char* storing;
  const char* anchoring;
};

// Every call reopens current_id instead of building on the last checkpoint. That is why merges
// must hold all links done so far: their pins are staged again each time, and a link left out
// would show its old pin.
asio::awaitable<MergeResult<Hash32>> store_merge_marked_state(const repository::Repository& repository,
                                                              const Hash32& current_id, const LinkedMerges& merges,
                                                              MergeMarkedState contexts) {
  const state::StoreAccess& access = *repository.access;
  auto opened = co_await state::open_state_header(access, current_id);
  if (!opened) co_return std::unexpected(MergeError(std::move(opened).error()).context(contexts.opening));
  state::State& marked = **opened;
  // Records the state this one was built from, so the checkpoint keeps its way back to the state
  // before the link merges.
  merge::set_base_state_id(marked, current_id);
  for (const MergedLinkPin& link : merges.merged) {
    auto pinned = co_await stage_link_pin(repository, marked, link.link_node, link.path, link.pin);
    if (!pinned) co_return std::unexpected(std::move(pinned).error().context(contexts.staging + link.path));
  }
  auto attached = co_await merge::serialize_link_merge_state(marked, access, merges.merge_state);
  if (!attached) co_return std::unexpected(std::move(attached).error().context(contexts.attaching));
  // The marks are set whatever merges.conflicts says, so a checkpoint with no conflicts counts as
  // a merge in progress too.
  merge::mark_merge_conflicts(marked);
  marked.mark_dirty();
  auto stored = co_await state::store_state(marked, access);
  if (!stored) co_return std::unexpected(MergeError(std::move(stored).error()).context(contexts.storing));
  // Anchoring comes last because it needs the stored id; until then the previous anchor stays in
  // force.
  auto anchored = co_await repository::store_staged_anchor(repository, *stored);
  if (!anchored) co_return std::unexpected(MergeError(std::move(anchored).error()).context(contexts.anchoring));
  co_return *stored;
}

// The links an earlier run merged, with their results. The resumed state
// names the result in the link's pin, or a resolution made since does; a
// checkpoint stored before checkpoints carried the pins leaves the pin as
// it was, and the linked repository's staged anchor holds the result.
asio::awaitable<MergeResult<void>> restore_resumed_links(const repository::Repository& repository,
                                                         state::State& current,
                                                         const std::vector<merge::LinkMergeStateEntry>& resumed,
                                                         const std::vector<RestoredLink>& still_linked,
                                                         LinkedMerges& merges) {
  for (const auto& entry : resumed) {
    // Added before any of the checks below, so an entry that is skipped there is still written to
    // the next checkpoint.
    merges.merge_state.push_back(entry);
    // An entry whose link is gone still keeps that link out of this run.
    const auto restored = std::find_if(still_linked.begin(), still_linked.end(),
                                       [&](const RestoredLink& link) { return link.node == entry.link_node; });
    if (restored == still_linked.end()) continue;
    const auto decoded = state::decode_link_list(entry.link_entry);
    // An entry that decodes to no link has no linked repository to look in, and front() on an
    // empty list would be undefined.
    if (decoded.empty()) continue;
    auto path = co_await state::get_state_node_path(current, *repository.access, entry.link_node);
    if (!path) co_return std::unexpected(MergeError(std::move(path).error()).context("resolving link node path"));
    auto node = co_await state::read_state_node(current, *repository.access, entry.link_node);
    if (!node) co_return std::unexpected(MergeError(std::move(node).error()).context("loading link node"));
    // A pin that differs from the recorded one is taken as the result. If the entry recorded A and
    // the link now has B, B is used as it stands; if the link still has A, or a zero pin, the
    // search goes on in the linked repository's staged anchor.
    if (!state::is_zero_hash(restored->pin) && restored->pin != decoded.front().signature) {
      merges.merged.push_back(MergedLinkPin{*path, *node, restored->pin, entry.link_node});
      continue;
    }
    const auto linked = linked_repository_view(repository, decoded.front().link_id, *path);
    auto result = co_await repository::load_staged_anchor(*linked);
    // A failed load, a missing anchor and a zero id all end here with the same error, since none
    // of them gives a result to pin.
    if (!result || !*result || state::is_zero_hash(**result))
      co_return std::unexpected(MergeError::internal("Failed to find the merge result of the link at " + *path));
    // Nothing since has looked at a checkpoint's linked result: a conflict
    // left there keeps the parent's merge waiting.
    auto opened = co_await state::open_state_header(*linked->access, **result);
    if (!opened)
      co_return std::unexpected(MergeError(std::move(opened).error()).context("deserializing resumed link state"));
    auto conflicted = co_await collect_staged_conflict_paths(linked->access, *opened);
    if (!conflicted)
      co_return std::unexpected(std::move(conflicted).error().context("collecting the resumed link's conflicted paths"));
    // The flag is only ever raised, so a later link without conflicts cannot hide an earlier one
    // that has them.
    merges.conflicts = merges.conflicts || !conflicted->empty();
    merges.merged.push_back(MergedLinkPin{*path, *node, **result, entry.link_node});
  }
  co_return MergeResult<void>{};
}

}  // namespace

// Returns one PreparedLink per link, in the order given, or the first error met. The current state
// is used here to read each link's node.
asio::awaitable<MergeResult<std::vector<PreparedLink>>> prepare_linked_merges(const repository::Repository& parent,
                                                                             const MergeRequest& request,
                                                                             state::State& current,
                                                                             const std::vector<LinkToMerge>& links) {
  MergeRequest inside = request;
  inside.source_revision.reset();
  // The change sets are held until every link is verified, so a refusal in
  // any link comes before the first is applied.
  std::vector<PreparedLink> out;
  out.reserve(links.size());
  for (const LinkToMerge& link : links) {
    auto linked = linked_repository_view(parent, link.entry.link_id, link.path);
    // The opened state is not used further. The step turns an unreadable pin into an error with
    // its own context before a change set is built on it.
    auto pinned = co_await state::open_state_header(*linked->access, link.entry.signature);
    if (!pinned) co_return std::unexpected(MergeError(std::move(pinned).error()).context("deserializing eligible link state"));
    auto node = co_await check_link_mergeable(parent, current, link);
    if (!node) co_return std::unexpected(std::move(node).error());
    auto set = co_await prepare_branch_merge(*linked, inside, link.source_head, link.entry.signature, link.entry.branch);
    if (!set) co_return std::unexpected(std::move(set).error().context("merging link " + link.path));
    // Named: g++ 12 destroys a temporary argument of a co_await twice.
    auto verifying = verify_branch_merge(*linked, inside, *set, VerificationPlace{link.path, node->exposed});
    auto verified = co_await std::move(verifying);
    if (!verified) co_return std::unexpected(std::move(verified).error().context("merging link " + link.path));
    // The set and the exposed path are moved out only now, since the verification above still
    // reads them.
    out.push_back(PreparedLink{link, node->node, std::move(linked), std::move(*set), std::move(node->exposed)});
  }
  co_return out;
}

// The repository, the current state and the lists come by value, so the coroutine keeps them alive
// across its suspensions. The request and current_id are references and must outlive the call.
asio::awaitable<MergeResult<LinkedMerges>> merge_linked_repositories(repository::SharedRepository repository,
                                                                     const MergeRequest& request,
                                                                     state::SharedState current,
                                                                     const Hash32& current_id,
                                                                     std::vector<PreparedLink> links,
                                                                     std::vector<merge::LinkMergeStateEntry> resumed,
                                                                     std::vector<RestoredLink> still_linked) {
  const repository::Repository& parent = *repository;
  const bool dry_run = across_is_dry_run();
  LinkedMerges merges;
  // Earlier results go in first, so that the very first checkpoint of this run already carries
  // them.
  auto restored = co_await restore_resumed_links(parent, *current, resumed, still_linked, merges);
  if (!restored) co_return std::unexpected(std::move(restored).error());

  for (PreparedLink& prepared : links) {
    const LinkToMerge& link = prepared.link;
    // Named: g++ 12 destroys a temporary argument of a co_await twice.
    auto applying = apply_branch_merge(*prepared.linked, request, std::move(prepared.set),
                                       VerificationPlace{link.path, prepared.exposed}, {});
    auto merged = co_await std::move(applying);
    if (!merged) co_return std::unexpected(std::move(merged).error().context("merging link " + link.path));
    merges.conflicts = merges.conflicts || merged->applied.conflicts_remain;
    merges.merged.push_back(MergedLinkPin{link.path, prepared.node, merged->applied.staged_id, link.entry.local_node});
    // A dry run still reports pins and conflicts, but adds no merge entry and stores nothing for
    // the parent.
    if (dry_run) continue;
    merges.merge_state.push_back(link_merge_state_entry_of(link.entry));
    // One checkpoint per link bounds what a failure can lose. With three links, the first
    // checkpoint holds pin 1 and the second pins 1 and 2; if merging the third fails, the parent's
    // anchor names the second checkpoint, and a resume finds two links done.
    auto checkpoint = co_await store_merge_marked_state(
        parent, current_id, merges,
        {"deserializing checkpoint state", "staging checkpoint link pin for ", "serializing checkpoint link merge state",
         "serializing checkpoint state", "storing checkpoint anchor"});
    if (!checkpoint) co_return std::unexpected(std::move(checkpoint).error());
  }

  // Runs even if this call merged no new link, because a conflict can come from a resumed one. The
  // id goes into conflict_state, which is left unset when there is no conflict or the run is dry.
  if (merges.conflicts && !dry_run) {
    auto conflict = co_await store_merge_marked_state(
        parent, current_id, merges,
        {"deserializing checkpoint state", "staging conflict link pin for ", "serializing link merge state",
         "serializing conflict state", "storing conflict anchor"});
    if (!conflict) co_return std::unexpected(std::move(conflict).error());
    merges.conflict_state = *conflict;
  }
  co_return merges;
}

// Changes staged in memory and leaves storing it to the caller. An error partway leaves the pins
// of the earlier links already staged.
asio::awaitable<MergeResult<void>> carry_merged_link_pins(const repository::Repository& repository,
                                                          state::State& staged, const LinkedMerges& merges) {
  for (const MergedLinkPin& link : merges.merged) {
    auto pinned = co_await stage_link_pin(repository, staged, link.link_node, link.path, link.pin);
    if (!pinned) co_return std::unexpected(std::move(pinned).error().context("staging link pin for " + link.path));
  }
  // Without entries there is nothing to attach; the pins staged above remain.
  if (merges.merge_state.empty()) co_return MergeResult<void>{};
  auto attached = co_await merge::serialize_link_merge_state(staged, *repository.access, merges.merge_state);
  if (!attached) co_return std::unexpected(std::move(attached).error().context("serializing link merge state"));
  staged.mark_dirty();
  co_return MergeResult<void>{};
}

}  // namespace vossel::merge_start
