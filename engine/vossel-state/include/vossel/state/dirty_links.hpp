#pragma once
// Flushing dirty links: when marking working-copy paths dirty reaches into
// a link (a nested repository's state), the linked state is marked and the
// link recorded as pending in the marking's `DirtyTrackingContext`. The
// flush stores every linked state that became dirty, based on its
// reference, and re-pins the link node (and its link list entry) in the
// parent state to the new address; nested links go innermost first, so a
// parent's pin always names a stored state.
//
// Locks: the context's list lock is held only to take the list. The header
// lock is taken with no other lock held; `base_state_on_reference` reads the
// state's address under the table lock first, then changes every header
// field in one hold of the header lock, so no reader sees half a rebase.

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "vossel/state/node_rewrite.hpp"
#include "vossel/state/state.hpp"

namespace vossel::state {

struct DirtyTrackingContext;

// A link met while marking.
struct PendingLink {
  std::array<std::uint8_t, 16> link_id{};  // the link's identity in the link list
  std::array<std::uint8_t, 16> branch{};
  NodeId link_node = INVALID_NODE;
  std::shared_ptr<DirtyTrackingContext> nested;  // the linked state's context, or none
};

struct DirtyTrackingContext {
  SharedState state;
  std::shared_ptr<const StoreAccess> access;
  bool write_access = false;

  void add_pending(PendingLink link) {
    std::lock_guard guard(list_lock);
    pending.push_back(std::move(link));
  }
  std::vector<PendingLink> take_pending() {
    std::lock_guard guard(list_lock);
    return std::exchange(pending, {});
  }

 private:
  std::mutex list_lock;
  std::vector<PendingLink> pending;  // guarded by list_lock
};

// Stores each pending linked state that is dirty and re-pins its link node.
// The first failure ends the flush ("Failed to update link pin" on a store
// or pin error); links flushed before it stay flushed. A context without
// write access is refused ("dirty requires write access") when it has
// pending links.
asio::awaitable<StateResult<void>> flush_dirty_links(DirtyTrackingContext& context);

// Makes `state` an uncommitted state based on `reference`: a committed
// revision's own state (address = reference) loses its revision number,
// second state address and revision metadata; any other loses its revision
// number. Either is then based on `reference`, unless its second state
// address already names it. Never fails.
void base_state_on_reference(State& state, const Hash32& reference);

// Points link node `link_node` and its list entry at `address`, then marks
// the node: bits within 0x7FF0 as a forced staged mark, else `Dirty` forced.
asio::awaitable<StateResult<void>> update_link_pin(State& state, const StoreAccess& access, const PendingLink& link,
                                                   const Hash32& address, std::uint16_t bits);

}  // namespace vossel::state
