/*
 * Merges a branch revision into a repository's state and brings the links of the result along. The
 * merge yields one shared state that every later step works on: surviving links are staged into
 * it, pins compared with the merged branch, the outcomes applied, the remaining link merge records
 * written and the state stored. Links that still lack a branch of their own then get one in their
 * repository, and a commit follows unless conflicts or the request hold it back. The outside
 * effects go through the calls in `CarryServices`, and the first failure among the awaited steps
 * ends the run, except where a fallback is named below.
 */
#include "vossel/link/carry_link_pins.hpp"

#include <algorithm>
#include <set>
#include <shared_mutex>

#include "vossel/base/log_sink.hpp"
#include "vossel/link/link_lookup.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/error_set/error_kind.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::link {
namespace {

// Lets a link without a branch of its own (all zero bytes) count as being on the parent's branch,
// so an inherited branch and the same branch written out compare equal.
BranchId effective_branch(const BranchId& branch, const BranchId& parent) {
  return std::all_of(branch.begin(), branch.end(), [](std::uint8_t b) { return b == 0; }) ? parent : branch;
}

// Tells a path that leads to no link from a real failure such as an unreadable state. Two cases
// are recognised by error type, two by the start of the displayed text, so rewording those
// messages changes which errors the caller tolerates.
bool names_no_link(const state::StateErrorSet& error) {
  if (error.is<error_set::NodeNotFound>() || error.is<error_set::LinkNotFound>()) return true;
  const std::string text = error.display();
  return text.starts_with("invalid path: ") || text.starts_with("Path is not a link: ");
}

std::string id_hex(const std::array<std::uint8_t, 16>& id) { return error_set::to_lower_hex(id.data(), id.size()); }

// The state's own address (once stored, the staged state's id). Its reference
// hash would name a staged state's base revision instead.
state::Hash32 own_address(const state::State& state) {
  // The address is copied out while the shared lock is held; the lock is released after the return
  // value is made.
  std::shared_lock table(state.table_lock);
  return state.table.address;
}

}  // namespace

void emit_link_event(std::string_view path, const RepositoryId& repository, const BranchId& branch,
                     const state::Hash32& revision, std::uint32_t flags) {
  LinkEvent event;
  event.path = storage::EventText::copy(path.empty() ? std::string_view("/") : path);
  event.repository = repository;
  event.branch = branch;
  event.revision = revision;
  event.flags = flags;
  storage::emit_engine_event(storage::make_engine_event(kLinkEvent, std::move(event)));
}

// Picks the entries that have no branch and are new compared with `compared`: the entry's path is
// taken from `staged` and looked up in the other state. A link at "lib" to repository A is skipped
// when "lib" links to A there too, and selected when "lib" links to B or is no link.
asio::awaitable<StateResult<std::vector<MergedLinkCandidate>>> select_links_needing_branch(
    const LinkOpener& open_link, state::State& staged, state::State& compared, const state::StoreAccess& access,
    const std::vector<LinkListEntry>& links) {
  std::vector<MergedLinkCandidate> selected;
  for (const LinkListEntry& entry : links) {
    if (std::any_of(entry.branch.begin(), entry.branch.end(), [](std::uint8_t b) { return b != 0; })) continue;
    auto path = co_await state::get_state_node_path(staged, access, entry.local_node);
    if (!path) co_return std::unexpected(std::move(path).error().context("Failed resolving link node path"));
    auto there = co_await find_link_at_path(open_link, compared, access, *path);
    if (!there) co_return std::unexpected(std::move(there).error());
    if (*there && link_node_repository((*there)->node) == entry.link_id) continue;
    auto node = co_await state::read_state_node(staged, access, entry.local_node);
    if (!node) co_return std::unexpected(std::move(node).error().context("Failed deserializing state"));
    selected.push_back(MergedLinkCandidate{std::move(*path), entry, *node});
  }
  co_return selected;
}

// Creates one branch per linked repository and announces it once per link. With three selected
// links, two of them into the same repository, there are two creations and three events.
asio::awaitable<StateResult<void>> create_branches_for_merged_links(const CarryServices& services,
                                                                    const std::vector<LinkListEntry>& links) {
  const auto selected = services.select_links(links);
  if (selected.empty()) co_return StateResult<void>{};
  auto name = co_await services.parent_branch_entry("name");
  if (!name) co_return std::unexpected(std::move(name).error().context("Failed getting branch metadata"));
  // The category is optional: a failed read becomes an empty string, whereas a missing name ends
  // the step.
  auto category_read = co_await services.parent_branch_entry("category");
  const std::string category = category_read ? *category_read : std::string{};

  // `made` keeps pointers into `groups`, so `groups` must stay unchanged and alive until the
  // events are sent. Entries with auto follow disabled are not in any group and so get neither
  // branch nor event.
  const auto groups = group_links_by_repository(selected);
  std::vector<std::pair<LinkBranch, const std::vector<LinkListEntry>*>> made;
  std::optional<state::StateErrorSet> failure;
  for (const auto& group : groups) {
    auto branch = co_await services.create_branch(group.front(), *name, category);
    // The first failure ends the stage: a branch created after it would
    // only be removed again, or left behind when that removal fails.
    if (!branch) {
      failure = std::move(branch).error();
      break;
    }
    made.emplace_back(*branch, &group);
  }
  if (failure) {
    for (const auto& [branch, group] : made) {
      // Branches not marked as created by this run stay in place. A removal that fails is logged,
      // and the loop goes on, so the caller still receives the creation error.
      if (!branch.created) continue;
      auto removed = co_await services.remove_branch(branch);
      if (!removed)
        VOSSEL_LOG(base::kLogWarn, kLinkLogTarget,
                   "Failed to remove branch " + id_hex(branch.branch) + " from linked repository " +
                       id_hex(branch.repository) + ": " + removed.error().display());
    }
    co_return std::unexpected(std::move(*failure).context("creating branches for merged links"));
  }
  // Events wait until every creation has succeeded, so no branch is announced that the rollback
  // above then removes.
  for (const auto& [branch, group] : made)
    for (const LinkListEntry& candidate : selected)
      for (const LinkListEntry& member : *group)
        if (candidate.local_node == member.local_node) {
          services.emit_link_event(candidate, branch);
          break;
        }
  co_return StateResult<void>{};
}

// Returns the commit's hash after a full run, and the merged state's own address when it stops
// earlier because of `no_stage`, `no_commit` or conflicts.
asio::awaitable<StateResult<state::Hash32>> carry_merged_link_pins(const CarryRequest& request,
                                                                   const CarryServices& services) {
  auto merge = co_await services.merge_revision();
  if (!merge) co_return std::unexpected(std::move(merge).error());
  state::SharedState merged = merge->merged;
  const bool conflicts = merge->conflicts;
  // Drops this result's references to the diff endpoint states, which a merge with conflicts
  // opens; the comparison below opens its own headers from the hashes in `core`.
  merge->base.reset();
  merge->source.reset();
  merge->target.reset();
  const state::StoreAccess& access = *request.access;

  auto listed = co_await list_links(*merged, access);
  if (!listed) co_return std::unexpected(std::move(listed).error().context("listing the merged links"));
  std::vector<LinkListEntry> sorted = *listed;
  std::sort(sorted.begin(), sorted.end(), [](const LinkListEntry& a, const LinkListEntry& b) {
    return a.local_node != b.local_node ? a.local_node < b.local_node : a.link_id < b.link_id;
  });

  std::set<NodeId> left_out;
  std::vector<NodeId> staged_links;
  for (const MergedLink& link : request.merged_links) {
    // A link survives when node, repository and effective branch all agree. If the parent is on
    // branch P, a zero branch matches an entry naming P, but an entry naming Q counts as replaced.
    const auto found = std::find_if(sorted.begin(), sorted.end(), [&](const LinkListEntry& e) {
      return e.local_node == link.node_id && e.link_id == link.repository &&
             effective_branch(e.branch, request.parent_branch) == effective_branch(link.branch, request.parent_branch);
    });
    if (found == sorted.end()) {
      VOSSEL_LOG(base::kLogInfo, kMergeLogTarget,
                 "The merge removes or replaces link " + link.path + ", which leaves out the merge of its repository");
      left_out.insert(link.node_id);
      continue;
    }
    auto path = co_await state::get_state_node_path(*merged, access, link.node_id);
    if (!path)
      co_return std::unexpected(
          std::move(path).error().context("Failed resolving link node path").context("resolving link " + link.path));
    // Recorded before the `no_stage` check, so the comparison sees the same links whether or not
    // they are staged.
    staged_links.push_back(link.node_id);
    if (request.no_stage) continue;
    // Staging uses the path the node has in the merged state, which may differ from the requested
    // one if the merge moved it; error texts keep the requested path.
    MergedLink at_path = link;
    at_path.path = *path;
    auto staged = co_await services.stage_link(at_path, merged);
    if (!staged) co_return std::unexpected(std::move(staged).error().context("staging merged link pin for " + link.path));
  }

  // Drops the merge records of links left out above; entries for nodes that `merged_links` does
  // not mention are kept.
  std::vector<LinkMergeStateEntry> kept;
  for (const auto& entry : request.merge_state)
    if (!left_out.contains(entry.node)) kept.push_back(entry);

  auto base = co_await state::open_state_header(access, merge->core.diff_base);
  if (!base) co_return std::unexpected(std::move(base).error().context("deserializing diff base state"));
  auto source = co_await state::open_state_header(access, merge->core.diff_source);
  if (!source) co_return std::unexpected(std::move(source).error().context("deserializing diff source state"));
  // The fields are filled by position, source before base. Both headers have the same type, so
  // swapping them would still compile.
  LinkPinComparison comparison{merged, request.access, *source, *base, staged_links, {}};
  auto outcomes = co_await compare_link_pins_with_merged_branch(services.open_link, comparison);
  if (!outcomes) co_return std::unexpected(std::move(outcomes).error().context("comparing link pins with the merged branch"));

  // Without staging the comparison still runs, so its errors are reported, but its outcomes are
  // not applied.
  if (request.no_stage) co_return own_address(*merged);

  auto applied = co_await services.apply_outcomes(merged, *outcomes);
  if (!applied) co_return std::unexpected(std::move(applied).error().context("carrying link pins from the merged branch"));
  // Has to come before `store_staged`, so that the stored state includes the link merge record.
  if (!kept.empty()) {
    auto stored = co_await store_link_merge_state(*merged, access, kept);
    if (!stored) co_return std::unexpected(std::move(stored).error().context("serializing link merge state"));
  }
  auto stored_state = co_await services.store_staged(merged);
  if (!stored_state) co_return std::unexpected(std::move(stored_state).error());

  // Listed afresh because staging and the applied outcomes may have changed entries since the
  // first listing. Branches are created even when conflicts or `no_commit` prevent the commit.
  auto links = co_await list_links(*merged, access);
  if (!links) co_return std::unexpected(std::move(links).error());
  auto branches = co_await create_branches_for_merged_links(services, *links);
  if (!branches) co_return std::unexpected(std::move(branches).error());

  if (conflicts || request.no_commit) co_return own_address(*merged);

  std::map<std::string, std::string> messages;
  // Each message path is resolved against the final state. A path that no longer names a link
  // loses its message and the commit goes ahead; any other error stops before the commit.
  for (const auto& [path, message] : request.link_messages) {
    auto resolved = co_await resolve_link_at_path(services.open_link, merged, request.access, path);
    if (resolved) {
      messages.emplace(path, message);
      continue;
    }
    if (names_no_link(resolved.error())) {
      VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, "Leaving out the message for link " + path + ", which the merge removes");
      continue;
    }
    co_return std::unexpected(
        std::move(resolved).error().context("resolving link " + path).context("resolving a link message path"));
  }
  auto committed = co_await services.auto_commit(messages);
  if (!committed) co_return std::unexpected(std::move(committed).error().context("auto-committing merge"));
  co_return *committed;
}

}  // namespace vossel::link
