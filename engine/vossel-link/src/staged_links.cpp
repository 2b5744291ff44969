/*
 * Stores the staged state of each changed linked repository and writes the new state id into the
 * link node of its parent. Parents of changed links are added to the work, since a new pin changes
 * their state as well, and the deepest links go first so that a parent is stored after its
 * children's pins are in. Links directly under the root are repinned in root_staged, which is
 * changed in memory but not stored here.
 */
#include "vossel/link/staged_links.hpp"

#include <algorithm>

#include "vossel/base/log_sink.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/store_state.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::link {
namespace {

// One repository can be linked at several nodes, so the id alone does not identify an entry.
bool same_entry(const OpenedLinkedRepository& a, const OpenedLinkedRepository& b) {
  return a.link_id == b.link_id && a.parent == b.parent && a.link_node == b.link_node;
}

// Returns the first match as a pointer into the given vector, valid only while that vector is not
// changed.
const OpenedLinkedRepository* entry_of(const std::vector<OpenedLinkedRepository>& all, const RepositoryId& id) {
  for (const auto& entry : all)
    if (entry.link_id == id) return &entry;
  return nullptr;
}

// Counts the opened links between an entry and the root. With root R linking A, A linking B and B
// linking C, the depths are A 0, B 1 and C 2. The bound by all.size() ends the walk if the parents
// form a loop.
std::size_t nesting_depth(const std::vector<OpenedLinkedRepository>& all, const RepositoryId& root,
                          const OpenedLinkedRepository& entry) {
  std::size_t depth = 0;
  const OpenedLinkedRepository* at = &entry;
  while (depth <= all.size() && at->parent != root) {
    const OpenedLinkedRepository* parent = entry_of(all, at->parent);
    if (parent == nullptr) break;
    ++depth;
    at = parent;
  }
  return depth;
}

}  // namespace

asio::awaitable<StateResult<void>> update_staged_link_nodes(const StagedLinkUpdate& update) {
  const auto& all = update.opened;
  std::vector<OpenedLinkedRepository> work;
  for (const auto& entry : all)
    if (entry.changed) work.push_back(entry);
  if (work.empty()) co_return StateResult<void>{};
  const RepositoryId root = update.root_access->repository_id;
  // Indexed because the body appends to work, which would invalidate iterators. Appended parents
  // are visited too, which brings in the whole chain up to the root.
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (work[i].parent == root) continue;
    const OpenedLinkedRepository* parent = entry_of(all, work[i].parent);
    if (parent == nullptr) continue;
    const bool listed = std::any_of(work.begin(), work.end(), [&](const auto& w) { return same_entry(w, *parent); });
    if (!listed) work.push_back(*parent);
  }
  std::stable_sort(work.begin(), work.end(), [&](const auto& a, const auto& b) {
    return nesting_depth(all, root, a) > nesting_depth(all, root, b);
  });

  for (const OpenedLinkedRepository& entry : work) {
    const OpenedLinkedRepository* parent = entry.parent == root ? nullptr : entry_of(all, entry.parent);
    std::shared_ptr<const state::StoreAccess> parent_access = update.root_access;
    state::SharedState parent_state = update.root_staged;
    if (parent != nullptr) {
      auto opened = co_await update.open_access(entry.parent);
      if (!opened) co_return std::unexpected(std::move(opened).error());
      parent_access = std::move(*opened);
      parent_state = parent->staged;
    }
    auto listed = co_await state::find_state_link(*parent_state, *parent_access, entry.link_id, entry.link_node);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    const state::Hash32 old_hash = listed->signature;
    state::Hash32 link_parent = old_hash;
    // For a link directly under the root, the committed pin wins over the staged one. If C1 is
    // committed and S1 was staged earlier, the new state is based on C1, so repeated staging does
    // not chain onto S1.
    if (parent == nullptr) {
      auto committed = co_await state::find_state_link(*update.root_current, *update.root_access, entry.link_id,
                                                       entry.link_node);
      if (committed) link_parent = committed->signature;
    }
    VOSSEL_LOG(base::kLogDebug, kLinkLogTarget, "Setting link parent to " + state::hex_lower(link_parent));
    auto linked_access = co_await update.open_access(entry.link_id);
    if (!linked_access) co_return std::unexpected(std::move(linked_access).error());
    // Has to come before the store, so that the stored state carries the chosen parent.
    state::base_state_on_reference(*entry.staged, link_parent);
    auto stored = co_await state::store_state(*entry.staged, **linked_access);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    auto repinned = co_await repin_link_node(*parent_state, *parent_access, entry.link_node, entry.link_id, *stored,
                                             listed->branch);
    if (!repinned) co_return repinned;
    VOSSEL_LOG(base::kLogDebug, kLinkLogTarget,
               "Updating link node hash: node=" + std::to_string(entry.link_node) +
                   ", old_hash=" + state::hex_lower(old_hash) + ", new_hash=" + state::hex_lower(*stored));
    // Marks only within the parent's state. The links further up are marked in their own turn,
    // because they are in work as well.
    if (update.mark) {
      state::MarkRequest request;
      request.node = entry.link_node;
      request.staged = state::MarkPart{state::node_flags::Staged, false};
      auto marked = co_await state::mark_node_and_ancestors(*parent_state, *parent_access, request);
      if (!marked) co_return marked;
    }
  }
  co_return StateResult<void>{};
}

}  // namespace vossel::link
