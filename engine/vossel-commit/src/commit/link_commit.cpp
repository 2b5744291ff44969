/*
 * Commits what is staged behind a link path, then carries the new revision outward through the
 * repositories that nest it. The path is resolved in the top repository's staged and current
 * states, the repository at its far end is committed, and each repository between it and the top
 * is re-pinned and committed, innermost first. These commits share one routine that builds
 * metadata, runs the caller's pipeline and moves the branch latest. Chain entries share their
 * state objects, so a pin written through an entry is present when that state is later committed
 * or stored.
 */
#include "vossel/commit/link_commit.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_records.hpp"
#include "vossel/commit/commit_log.hpp"
#include "vossel/commit/link_commit_working.hpp"
#include "vossel/commit/link_nodes.hpp"
#include "vossel/error_set/commit_errors.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/state/node_hierarchy.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_rewrite.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/revision_parents.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {

using ChainResult = std::expected<std::vector<LinkChainEntry>, error_set::VosselErrorKind>;

std::string link_hex(const state::Hash32& id) { return error_set::to_lower_hex(id.data(), id.size()); }

// Without an execution context the call counts as a real run.
bool call_is_dry_run() {
  auto context = storage::try_current_execution_context();
  return context && context->dry_run;
}

// Keeps paths relative to the top repository: "libs/a" and "src/b" give "libs/a/src/b", while an
// empty prefix adds no leading slash.
std::string join_link_path(const std::string& prefix, std::string_view rest) {
  return prefix.empty() ? std::string(rest) : prefix + "/" + std::string(rest);
}

// The revision a linked repository is on: its branch head, else the pin
// `fallback` (its link in the top repository's current state).
asio::awaitable<std::pair<state::Hash32, state::Hash32>> linked_current(const LinkedRepository& linked,
                                                                       const branch::BranchId& branch,
                                                                       const state::Hash32& fallback) {
  // The pair holds the plain head first, zero if no record was loaded, and then the revision to
  // build on. Callers need both: the swap of the branch latest expects the real head, even where
  // the fallback pin serves as the current revision.
  auto head = co_await branch::load_branch_record(linked.handle, branch::kBranchHeadRecord, branch);
  const state::Hash32 h = head ? *head : state::Hash32{};
  co_return std::pair{h, state::is_zero_hash(h) ? fallback : h};
}

// The staged link nodes of an intermediate repository's state: only the one
// this commit re-pinned is expected; its new pin is already in place, so it
// only needs its delta entry and its staged bits cleared.
LinkNodeCommitter repinned_link_committer(state::SharedState owner, std::shared_ptr<const state::StoreAccess> access,
                                          std::shared_ptr<DeltaBuffer> delta, state::NodeId repinned) {
  // The captures are owning copies, so the state, access and delta outlive this function. The body
  // reads them through the closure, which therefore has to outlive each coroutine it starts.
  return [owner, access, delta, repinned](state::NodeId link,
                                          state::PathValue path) -> asio::awaitable<CommitResult<void>> {
    // Any other staged link would have its own pending change that this commit does not handle, so
    // the commit stops instead of recording it unseen.
    if (link != repinned)
      co_return std::unexpected(CommitError::internal("Staged link node at " + std::string(path::path_ref_as_str(path)) +
                                                      " is not on the committed link path")
                                    .context(kLinkCommitFailed));
    auto block = co_await state::get_state_node_block(*owner, *access, state::block_index_of(link));
    if (!block) co_return std::unexpected(CommitError(std::move(block).error()).context("Failed deserializing state block"));
    // Copied before the staged bits are cleared, so that the delta entry carries the flags as they
    // were staged.
    const state::Node record = state::copy_node_record(**block, state::slot_of(link));
    append_delta_entry(*delta, link, record.flags);
    clear_node_staged_bits(*owner, *block, link);
    co_return CommitResult<void>{};
  };
}

// The pin of `repository` on the current side, found by the repository: the
// current side may nest the path differently.
state::Hash32 current_pin_of(const std::vector<LinkChainEntry>& current, const state::RepositoryId& repository) {
  // Zero means that the current chain has no link to this repository, and callers then depend on
  // the branch head alone.
  const auto found = std::ranges::find(current, repository, &LinkChainEntry::linked);
  return found != current.end() ? found->pinned : state::Hash32{};
}

CommitError no_intermediate_current(const LinkChainEntry& entry) {
  return CommitError::make(error_set::LinkPathNotFound{entry.path})
      .context("Failed to deserialize intermediate link current state");
}

// The inputs of one repository's commit. It is filled by position in commit_through_links, so
// adding or reordering fields means changing both initialisers there. `top` and `linked` are
// borrowed and must outlive the awaited commit; the states, the delta and the exposed folder are
// shared.
struct ChainRevision {
  const repository::SharedRepository* top = nullptr;
  const LinkedRepository* linked = nullptr;
  state::SharedState current;
  state::Hash32 current_id{};
  state::Hash32 head{};  // expected by the branch latest's swap
  state::SharedState staged;
  state::Hash32 staged_id{};  // the address `staged` was opened from
  branch::BranchId branch{};
  std::optional<CommitPacing> pacing;
  LinkNodeCommitter link_nodes;  // with `link_delta`, merged after the pipeline
  std::shared_ptr<DeltaBuffer> link_delta;
  std::shared_ptr<const ExposedFolder> exposed;  // what its link's folder shows
};

// Creates one repository's revision of the chain and stores it as its
// branch's latest (not in a dry run).
asio::awaitable<CommitOutcome<state::Hash32>> commit_chain_revision(const ChainRevision& in,
                                                                    const CommitRequest& request,
                                                                    const CommitSteps& steps) {
  const LinkedRepository& linked = *in.linked;
  const repository::Repository& top = **in.top;
  // Built first, because a failure here ends the commit before the pipeline has run or the branch
  // has moved.
  auto metadata = co_await build_commit_metadata(linked.handle, in.branch, *in.staged, request);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());

  VOSSEL_LOG(base::kLogInfo, kCommitLogTarget,
             "Link-scoped commit: current " + link_hex(in.current_id) + " staged " + link_hex(in.staged_id));
  RevisionInput input;
  input.repository = *in.top;
  input.access = linked.handle.access;
  input.current = in.current;
  input.current_id = in.current_id;
  input.staged = in.staged;
  input.metadata = std::move(*metadata);
  // A copy of the messages in shared ownership, so the input does not depend on the lifetime of
  // the request.
  input.link_messages = std::make_shared<const CommitMessageTable>(request.link_messages);
  input.reference = state::read_state_reference_hash(*in.staged);
  input.branch = in.branch;
  input.pacing = in.pacing;
  input.operation = linked.operation;
  input.link_nodes = in.link_nodes;
  input.filter = linked.filter;
  input.records = linked.records;
  input.exposed = in.exposed;
  // The re-pinned link's delta entry joins the block the pipeline wrote.
  const std::shared_ptr<DeltaBuffer> delta = in.link_delta;
  const std::shared_ptr<const state::StoreAccess> access = linked.handle.access;
  // `steps` is captured by reference, which holds because the pipeline is awaited within this
  // coroutine; delta and access are captured as shared pointers.
  const CommitTreePipeline pipeline = [&steps, delta, access](const CommitTreeInput& tree) -> asio::awaitable<CommitOutcome<void>> {
    // The merge has to follow a successful pipeline, since it adds to the block written there. A
    // failure is passed on and leaves the delta unmerged.
    if (auto done = co_await steps.pipeline(tree); !done) co_return done;
    // The innermost repository has no re-pinned link of its own, so its delta is null and the
    // pipeline's result stands as it is.
    if (!delta) co_return CommitOutcome<void>{};
    co_return co_await merge_link_delta_entries(*access, *tree.staged, *delta);
  };
  // The clock before the files are read: a file saved again within the
  // tick of the time read for it keeps that time.
  const std::optional<std::uint64_t> read_from = co_await clock_before_reading(top);
  auto created = co_await create_commit_revision(input, pipeline);
  if (!created) co_return std::unexpected(std::move(created).error());

  if (!call_is_dry_run()) {
    // in.head is the plain head, possibly zero, and not in.current_id: on a branch without a head
    // the two differ, as current_id is then the pin from the current chain.
    auto latest = co_await branch::store_branch_latest(linked.handle, in.branch, in.head, created->id);
    if (!latest) co_return std::unexpected(CommitError(std::move(latest).error()).context("Failed to store current branch latest"));
  }
  // The times of the files read for it, now that the revision stands.
  co_await store_nested_records(top, *linked.operation, read_from);
  // Reached in a dry run as well, where the id is still returned so that the outer repositories
  // can be worked through with it.
  emit_revision_committed(linked.handle.id, in.branch, *created);
  co_return created->id;
}

// A re-pinned link node: the node and its list entry take the new pin, then
// the node and its ancestors are marked staged (forced); the two steps fail
// apart so that each can be reported in its own words.
asio::awaitable<state::StateResult<void>> repoint(const LinkChainEntry& entry, const state::Hash32& revision) {
  state::LinkTargetUpdate target;
  target.state_address = revision;
  // The list entry keeps its link id, node and branch; only the revision is new.
  const state::LinkListChange change{entry.link.link_id, entry.node, revision, entry.link.branch};
  co_return co_await state::update_link_node_in_place(*entry.owner, *entry.owner_access, entry.node, target, change);
}

asio::awaitable<state::StateResult<void>> mark_staged(const LinkChainEntry& entry) {
  state::MarkRequest request;
  request.node = entry.node;
  // The bit is set for the node here, and the call carries the mark up its ancestors, so a later
  // walk from the root can find the re-pinned link.
  request.staged = state::MarkPart{state::node_flags::StagedModify, true};
  co_return co_await state::mark_node_and_ancestors(*entry.owner, *entry.owner_access, request);
}

}  // namespace

// Walks the path one link at a time and returns one entry per link, outermost first. With links at
// "libs/a" and, inside that repository, at "src/b", the path "libs/a/src/b" consumes 6 characters,
// leaves "src/b", and gives entries with the paths "libs/a" and "libs/a/src/b". The path must end
// exactly on a link. The first entry's owner is the very state passed as `top`, so changes made
// through it reach the caller's state.
asio::awaitable<ChainResult> resolve_nested_links(std::shared_ptr<store::ImmutableStorage> store,
                                                  std::shared_ptr<const state::StoreAccess> access,
                                                  state::SharedState top, const std::string& path) {
  using error_set::VosselErrorKind;
  std::vector<LinkChainEntry> chain;
  // Starts with the top repository, so a nested link that leads back to it is also a cycle.
  std::vector<state::RepositoryId> seen{access->repository_id};
  state::SharedState owner = std::move(top);
  state::NodeId start = state::ROOT_NODE;
  std::string rest = path;
  std::string prefix;
  for (;;) {
    auto walked = co_await state::walk_path_components(*owner, *access, start, rest, true);
    if (!walked) co_return std::unexpected(VosselErrorKind(std::move(walked).error()));
    // An empty path names no link and is refused like a missing node.
    if (rest.empty() || walked->kind == state::PathWalkOutcome::Kind::Missing)
      co_return std::unexpected(VosselErrorKind::make(error_set::NodeNotFound{}));
    // The walk reached the end of the path on a node without meeting a link.
    if (walked->kind == state::PathWalkOutcome::Kind::Found)
      co_return std::unexpected(VosselErrorKind::make(error_set::NotALink{path}));

    LinkChainEntry entry;
    entry.owner_access = access;
    entry.owner = owner;
    entry.node = walked->node;
    // The link address holds the pinned revision first and the linked repository's id directly
    // after it, so the second copy starts where the first one ended.
    std::copy_n(walked->link_address.begin(), entry.pinned.size(), entry.pinned.begin());
    std::copy_n(walked->link_address.begin() + entry.pinned.size(), entry.linked.size(), entry.linked.begin());
    entry.path = join_link_path(prefix, std::string_view(rest).substr(0, walked->consumed));
    // The node supplies only the pin and the repository; the link id and the branch come from the
    // owning state's link list, matched by node.
    auto links = co_await state::get_state_data(*owner, *access);
    if (!links) co_return std::unexpected(VosselErrorKind(std::move(links).error()));
    auto listed = std::find_if(links->begin(), links->end(),
                               [&](const state::StateLink& l) { return l.local_node == entry.node; });
    if (listed == links->end())
      co_return std::unexpected(VosselErrorKind::make(error_set::LinkNotFound{}).context("Failed to find link"));
    entry.link = *listed;
    const std::size_t consumed = walked->consumed;
    const state::NodeId link_start = walked->link_start;
    chain.push_back(std::move(entry));
    // Returns before the depth and cycle checks, which concern crossing a link. The last link is
    // never opened here, so a chain can hold kMaxLinkDepth + 1 entries.
    if (consumed >= rest.size()) co_return chain;

    const LinkChainEntry& last = chain.back();
    // The chain's last entry is the link about to be crossed, not one already crossed.
    if (chain.size() > static_cast<std::size_t>(state::kMaxLinkDepth))
      co_return std::unexpected(VosselErrorKind::internal(kLinkNestingTooDeep));
    // Compares repositories and not revisions, so meeting the same repository again at another pin
    // is refused too.
    if (std::find(seen.begin(), seen.end(), last.linked) != seen.end())
      co_return std::unexpected(VosselErrorKind::internal(kCyclicLinkNesting));
    seen.push_back(last.linked);
    // From here the loop's variables describe the linked repository: its access, its state at the
    // pinned revision, the node to start from, the path so far and what remains of it. They have
    // to change together, or the next walk would read one repository's nodes with another's
    // access.
    access = state::local_store_access(store, last.linked);
    auto opened = co_await state::open_state_header(*access, last.pinned);
    if (!opened) co_return std::unexpected(VosselErrorKind(std::move(opened).error()));
    owner = std::move(*opened);
    // The walk goes on from the node that the link supplied, which need not be the linked
    // repository's root.
    start = link_start;
    prefix = last.path;
    // Skips the slash after the consumed part. The return above ensures consumed < rest.size(), so
    // the offset stays within the string.
    rest = rest.substr(consumed + 1);
  }
}

// Returns the revision made in the repository at the end of the path. The top repository gets no
// revision here: its re-pinned link is left staged for a commit of its own.
asio::awaitable<CommitOutcome<state::Hash32>> commit_through_links(repository::SharedRepository shared,
                                                                   const CommitRequest& request,
                                                                   std::optional<CommitPacing> pacing,
                                                                   const CommitSteps& steps) {
  const repository::Repository& repository = *shared;
  const auto& access = repository.access;
  const auto& store = repository.record->stores.immutable;
  const std::string path = request.link.value_or(std::string());

  // 1-3. The top repository's states; nothing staged ends here, forced or not.
  auto anchor = co_await repository::load_current_anchor_id(repository);
  if (!anchor) co_return std::unexpected(CommitError(std::move(anchor).error()).context("Failed to deserialize current anchor"));
  const state::Hash32 current_id = anchor->anchor;
  auto current = co_await state::open_state_header(*access, current_id);
  if (!current)
    co_return std::unexpected(CommitError(std::move(current).error()).context("Failed to deserialize revision state " + link_hex(current_id)));
  auto staged_anchor = co_await repository::load_staged_anchor(repository);
  if (!staged_anchor || !*staged_anchor || **staged_anchor == current_id)
    co_return std::unexpected(CommitError::make(error_set::NothingStaged{}));
  const state::Hash32 staged_id = **staged_anchor;
  auto staged = co_await state::open_state_header(*access, staged_id);
  if (!staged)
    co_return std::unexpected(CommitError(std::move(staged).error()).context("Failed to deserialize revision state " + link_hex(staged_id)));

  // 4-6. The link in both states; an unchanged pin has nothing to commit.
  auto staged_chain = co_await resolve_nested_links(store, access, *staged, path);
  if (!staged_chain) co_return std::unexpected(error_set::map_staged_link_resolution_error(std::move(staged_chain).error(), path));
  auto current_chain = co_await resolve_nested_links(store, access, *current, path);
  if (!current_chain) co_return std::unexpected(error_set::map_link_resolution_error(std::move(current_chain).error(), path));
  const LinkChainEntry& staged_link = staged_chain->back();
  const LinkChainEntry& current_link = current_chain->back();
  if (staged_link.pinned == current_link.pinned) co_return std::unexpected(CommitError::make(error_set::NothingStaged{}));

  // 7-10. The linked repository's revision.
  auto opened_linked = open_linked_repository(repository, staged_link.linked, staged_link.path);
  if (!opened_linked) co_return std::unexpected(std::move(opened_linked).error());
  const LinkedRepository& linked = *opened_linked;
  // A current link to another repository says nothing about this one.
  const state::Hash32 current_pin = current_link.linked == staged_link.linked ? current_link.pinned : state::Hash32{};
  // The branch head wins over the pin, so a link whose pin lags behind its branch is still
  // committed on top of the branch.
  const auto [head, linked_current_id] = co_await linked_current(linked, staged_link.link.branch, current_pin);
  // Neither a head nor a usable pin exists, so there is no revision to compare the staged state
  // with.
  if (state::is_zero_hash(linked_current_id))
    co_return std::unexpected(CommitError::make(error_set::LinkPathNotFound{path}).context("resolving link at path"));
  auto linked_current_state = co_await state::open_state_header(*linked.handle.access, linked_current_id);
  if (!linked_current_state)
    co_return std::unexpected(CommitError(std::move(linked_current_state).error())
                                  .context("Failed to deserialize revision state " + link_hex(linked_current_id)));
  auto linked_staged = co_await state::open_state_header(*linked.handle.access, staged_link.pinned);
  if (!linked_staged)
    co_return std::unexpected(CommitError(std::move(linked_staged).error())
                                  .context("Failed to deserialize revision state " + link_hex(staged_link.pinned)));
  // The staged state may have been based on an older revision than the branch is on now. With no
  // head the state keeps its recorded base.
  if (!state::is_zero_hash(head) && (*linked_staged)->header().base_state != linked_current_id)
    state::move_state_onto_revision(**linked_staged, linked_current_id);

  // The link's folder may show only one folder of the linked repository.
  auto link_node = co_await state::read_state_node(*staged_link.owner, *staged_link.owner_access, staged_link.node);
  if (!link_node)
    co_return std::unexpected(
        CommitError(std::move(link_node).error()).context("Failed to resolve link node in owning repository"));
  // The child stored in the link node selects the part of the linked repository that its folder
  // shows; the result travels with the innermost revision only.
  auto exposed = co_await exposed_folder_of(**linked_staged, *linked.handle.access, link_node->child, staged_link.path);
  if (!exposed) co_return std::unexpected(std::move(exposed).error());

  // Every intermediate repository needs a current revision; one without is
  // refused before anything is committed.
  for (std::size_t k = 0; k + 1 < staged_chain->size(); ++k) {
    // The loop stops before the last entry, whose repository had its current revision checked
    // above.
    const LinkChainEntry& entry = (*staged_chain)[k];
    // A pin on the current side is enough, as linked_current will later have it to fall back on.
    if (!state::is_zero_hash(current_pin_of(*current_chain, entry.linked))) continue;
    auto opened_intermediate = open_linked_repository(repository, entry.linked, entry.path);
    if (!opened_intermediate) co_return std::unexpected(std::move(opened_intermediate).error());
    // The empty fallback makes both results equal the head, so only the first one matters.
    const auto [intermediate_head, ignored] = co_await linked_current(*opened_intermediate, entry.link.branch, {});
    if (state::is_zero_hash(intermediate_head)) co_return std::unexpected(no_intermediate_current(entry));
  }

  const ChainRevision innermost{&shared, &linked, *linked_current_state, linked_current_id, head, *linked_staged,
                                staged_link.pinned, staged_link.link.branch, pacing, {}, {}, std::move(*exposed)};
  // The first call that can move a branch latest, which is why the refusals that can be known
  // early come before it.
  auto committed = co_await commit_chain_revision(innermost, request, steps);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  const state::Hash32 linked_revision = *committed;

  // 11-12. The chain from the top repository, resolved again now that the
  // linked revision stands; its innermost owner pins that revision.
  auto resolved_chain = co_await resolve_nested_links(store, access, *staged, path);
  if (!resolved_chain)
    co_return std::unexpected(CommitError(std::move(resolved_chain).error()).context("Failed to resolve link chain"));
  const std::vector<LinkChainEntry>& chain = *resolved_chain;
  if (auto pinned = co_await repoint(chain.back(), linked_revision); !pinned)
    co_return std::unexpected(CommitError(std::move(pinned).error()).context("Failed to update link pin"));
  if (auto marked = co_await mark_staged(chain.back()); !marked)
    co_return std::unexpected(CommitError(std::move(marked).error()).context("Failed to update link pin"));

  // 13. Every intermediate repository records the pin below it, innermost first.
  state::Hash32 below = linked_revision;
  // Counts down from the second-last entry and stops after index 0: three links give k = 1, then
  // 0, and a single link gives no round at all.
  for (std::size_t k = chain.size() - 1; k-- > 0;) {
    // `entry` is the link that leads to the repository committed in this round, and `inner` is the
    // link inside that repository which has just been re-pinned.
    const LinkChainEntry& entry = chain[k];
    const LinkChainEntry& inner = chain[k + 1];
    auto opened_intermediate = open_linked_repository(repository, entry.linked, entry.path);
    if (!opened_intermediate) co_return std::unexpected(std::move(opened_intermediate).error());
    const LinkedRepository& intermediate = *opened_intermediate;
    // The current side may nest the path differently: only a link to the
    // same repository gives its current pin, never one at the same position.
    const auto [intermediate_head, intermediate_current_id] =
        co_await linked_current(intermediate, entry.link.branch, current_pin_of(*current_chain, entry.linked));
    if (state::is_zero_hash(intermediate_current_id))
      co_return std::unexpected(no_intermediate_current(entry));
    auto intermediate_current = co_await state::open_state_header(*intermediate.handle.access, intermediate_current_id);
    if (!intermediate_current)
      co_return std::unexpected(CommitError(std::move(intermediate_current).error())
                                    .context("Failed to deserialize intermediate link current state"));
    // The state the chain was resolved through holds the new pin.
    const state::SharedState intermediate_staged = inner.owner;
    // The base must name the revision that this commit builds on. It can differ when the branch
    // has moved since the pinned state was made.
    if (intermediate_staged->header().base_state != intermediate_current_id)
      state::move_state_onto_revision(*intermediate_staged, intermediate_current_id);

    // Only the re-pinned link node is staged there: nothing is read from
    // the working copy, whatever folder its link shows.
    auto delta = std::make_shared<DeltaBuffer>();
    // entry.pinned is the address from which the chain opened this staged state, while the object
    // itself already carries the new inner pin in memory. That pin has to be written before this
    // commit runs.
    const ChainRevision revision{&shared, &intermediate, *intermediate_current, intermediate_current_id,
                                 intermediate_head, intermediate_staged, entry.pinned, entry.link.branch, pacing,
                                 repinned_link_committer(intermediate_staged, intermediate.handle.access, delta, inner.node),
                                 delta, nullptr};
    auto made = co_await commit_chain_revision(revision, request, steps);
    if (!made) co_return std::unexpected(std::move(made).error());
    // The new revision becomes the pin in the owner, which is the next repository to be committed,
    // or the top one after the last round.
    below = *made;
    // The owner's link node takes the pin and is marked staged up to its root.
    if (auto pinned = co_await repoint(entry, below); !pinned)
      co_return std::unexpected(CommitError(std::move(pinned).error()).context("Failed to update intermediate link pin"));
    if (auto marked = co_await mark_staged(entry); !marked)
      co_return std::unexpected(CommitError(std::move(marked).error()).context("Failed to mark intermediate link node staged"));
  }

  // 14. The top repository's staged state now holds the new pin.
  if (!call_is_dry_run()) {
    // *staged owns the outermost link, so the pin and marks set through chain[0] are in it. The
    // state has to be stored first, because the anchor records the address that storing returns. A
    // dry run leaves these changes in memory.
    auto stored = co_await state::store_state(**staged, *access);
    if (!stored) co_return std::unexpected(CommitError(std::move(stored).error()).context("Failed to serialize parent state"));
    auto anchored = co_await repository::store_staged_anchor(repository, *stored);
    if (!anchored) co_return std::unexpected(CommitError(std::move(anchored).error()).context("Failed to store staged anchor"));
  }
  co_return linked_revision;
}

// Starts from the top repository's branch handle and replaces its id and access, so the linked
// repository's data is read from the same immutable store under its own id. The filter and the
// file operation work on the link's folder in the working tree.
CommitOutcome<LinkedRepository> open_linked_repository(const repository::Repository& top,
                                                       const state::RepositoryId& id, const std::string& path) {
  // The path must be the full one from the top, as in LinkChainEntry::path, and not one relative
  // to the repository that owns the link.
  const std::filesystem::path folder = top.working_tree / path;
  auto filter = nested_repository_filter(folder);
  if (!filter) return std::unexpected(std::move(filter).error());
  LinkedRepository out;
  out.handle = branch_handle_of(top);
  out.handle.id = id;
  out.handle.access = state::local_store_access(top.record->stores.immutable, id);
  out.operation = working_copy::FilesystemOperation::native(folder.string(), call_is_dry_run());
  out.filter = std::move(*filter);
  out.records = nested_records_placement(top, path);
  return out;
}

// Packs what a commit of the top repository needs into one shared context, from which the returned
// committer handles the links staged there.
LinkNodeCommitter top_link_node_committer(repository::SharedRepository top, state::SharedState staged,
                                          std::vector<std::uint8_t> metadata,
                                          std::shared_ptr<const CommitMessageTable> messages,
                                          std::shared_ptr<DeltaBuffer> delta,
                                          std::shared_ptr<working_copy::FilesystemOperation> operation) {
  auto context = std::make_shared<LinkCommitContext>();
  context->access = top->access;
  context->staged = std::move(staged);
  context->delta = std::move(delta);
  context->metadata = std::move(metadata);
  context->link_messages = std::move(messages);
  // Read once when the committer is built, whereas the file operation of each linked repository
  // asks again when it is opened.
  context->suppress_side_effects = call_is_dry_run();
  // Holding `top` by shared pointer keeps the repository alive for as long as the committer may
  // still open links.
  context->open_linked = [top, operation](const state::RepositoryId& id,
                                          const std::string& path) -> asio::awaitable<CommitResult<LinkedRepository>> {
    auto linked = open_linked_repository(*top, id, path);
    // Directs the nested records to the operation supplied by the caller instead of leaving the
    // placement's own setting; a link without a records placement is passed on unchanged, as is a
    // failure.
    if (linked && linked->records) linked->records->into = operation;
    co_return linked;
  };
  return make_link_node_committer(std::move(context));
}

}  // namespace vossel::commit
