/*
 * Carries changes made inside linked states up into the states that link to them.
 * flush_dirty_links works from the innermost link outwards: it stores each dirty linked state,
 * then writes the resulting address into the link node of the state above and marks that node
 * dirty. That write can make the outer state dirty in turn, so the order of inner flush, dirty
 * check, store and pin must stay as it is.
 */
#include "vossel/state/dirty_links.hpp"

#include "vossel/state/node_marks.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

void base_state_on_reference(State& state, const Hash32& reference) {
  Hash32 address;
  {
    std::shared_lock table(state.table_lock);
    address = state.table.address;
  }
  state.update_header([&](StateHeader& h) {
    const bool second_is_reference = (h.flags & kStateFlagSecondAddress) != 0 && h.second_state == reference;
    // The table still has the reference's address. A revision number of 0 then means nothing is
    // left to reset, and the header is not marked dirty; otherwise the revision fields and the
    // second address are cleared together.
    if (address == reference) {
      if (h.revision_number == 0) return;
      h.revision_number = 0;
      if (!second_is_reference) h.base_state = reference;
      h.second_state = Hash32{};
      h.flags &= ~kStateFlagSecondAddress;
      h.revision_metadata = Hash32{};
      h.flags |= kStateFlagDirty;
      return;
    }
    if (h.revision_number != 0) {
      h.revision_number = 0;
      h.flags |= kStateFlagDirty;
    }
    if (!second_is_reference) {
      h.base_state = reference;
      h.flags |= kStateFlagDirty;
    }
  });
}

asio::awaitable<StateResult<void>> update_link_pin(State& state, const StoreAccess& access, const PendingLink& link,
                                                   const Hash32& address, std::uint16_t bits) {
  LinkTargetUpdate target;
  target.state_address = address;
  LinkListChange change{link.link_id, link.link_node, address, link.branch};
  if (auto updated = co_await update_link_node_in_place(state, access, link.link_node, target, change); !updated)
    co_return updated;
  MarkRequest request;
  request.node = link.link_node;
  // One bit within 0x7FF0 is enough to choose the staged part, and the bits outside that mask are
  // then dropped. For example, 0x0018 is passed on as 0x0010.
  if ((bits & 0x7FF0) != 0)
    request.staged = MarkPart{static_cast<std::uint16_t>(bits & 0x7FF0), true};
  else
    request.dirty = MarkPart{static_cast<std::uint16_t>(bits & node_flags::Dirty), true};
  co_return co_await mark_node_and_ancestors(state, access, request);
}

asio::awaitable<StateResult<void>> flush_dirty_links(DirtyTrackingContext& context) {
  const std::vector<PendingLink> links = context.take_pending();
  if (links.empty()) co_return StateResult<void>{};
  if (!context.write_access) co_return std::unexpected(internal_error("dirty requires write access"));
  for (const PendingLink& link : links) {
    if (!link.nested) continue;
    // The linked state's own links come first, because pinning them may be what makes it dirty.
    // Testing dirty() before this call would miss such a state.
    if (auto inner = co_await flush_dirty_links(*link.nested); !inner) co_return inner;
    State& linked = *link.nested->state;
    if (!linked.dirty()) continue;
    base_state_on_reference(linked, read_state_reference_hash(linked));
    auto stored = co_await store_state(linked, *link.nested->access);
    if (!stored) co_return std::unexpected(std::move(stored).error().context("Failed to update link pin"));
    if (auto pinned = co_await update_link_pin(*context.state, *context.access, link, *stored, node_flags::Dirty);
        !pinned)
      co_return std::unexpected(std::move(pinned).error().context("Failed to update link pin"));
  }
  co_return StateResult<void>{};
}

}  // namespace vossel::state
