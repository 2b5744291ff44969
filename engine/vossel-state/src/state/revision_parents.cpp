/*
 * Reads and rewrites the parents recorded in a state's header when the state moves to another
 * revision. Each change runs inside one update_header call, so related fields change together, and
 * sets the dirty flag. The second parent counts only while its flag is set, and the last synced
 * revision occupies the first 32 bytes of reserved_b.
 */
#include "vossel/state/revision_parents.hpp"

#include <algorithm>

namespace vossel::state {

namespace {

Hash32 last_sync_of(const StateHeader& h) {
  Hash32 out{};
  std::copy_n(h.reserved_b.begin(), out.size(), out.begin());
  return out;
}

// Clears the hash and its flag together, since readers decide by the flag. It leaves the dirty
// flag to the caller.
void clear_other_parent_and_last_sync(StateHeader& h) {
  h.second_state = Hash32{};
  h.flags &= ~kStateFlagSecondAddress;
  std::fill_n(h.reserved_b.begin(), sizeof(Hash32), std::uint8_t{0});
}

}  // namespace

Hash32 read_state_last_sync(const State& state) { return last_sync_of(state.header()); }

void set_state_last_sync(State& state, const Hash32& revision) {
  state.update_header([&](StateHeader& h) {
    std::copy(revision.begin(), revision.end(), h.reserved_b.begin());
    h.flags |= kStateFlagDirty;
  });
}

std::optional<Hash32> read_state_other_parent(const State& state) {
  // One copy of the header, so the flag and the hash come from the same moment.
  const StateHeader h = state.header();
  if ((h.flags & kStateFlagSecondAddress) == 0) return std::nullopt;
  return h.second_state;
}

bool state_is_picked_merge(const State& state) { return (state.header().flags & kStateFlagPickedMerge) != 0; }

// Makes revision the base unless it is already the second parent, in which case the base stays.
// When revision is the state's own address, the second parent and last sync are dropped too. The
// own address is read first, so the table lock is not held during the header update.
void move_state_onto_revision(State& state, const Hash32& revision) {
  Hash32 own{};
  {
    std::shared_lock table(state.table_lock);
    own = state.table.address;
  }
  state.update_header([&](StateHeader& h) {
    const bool other_is_revision = (h.flags & kStateFlagSecondAddress) != 0 && h.second_state == revision;
    if (!other_is_revision) h.base_state = revision;
    if (own == revision) clear_other_parent_and_last_sync(h);
    h.flags |= kStateFlagDirty;
  });
}

// A second parent equal to the old latest is replaced by the current base. With base A, second
// parent L1, old latest L1 and new latest L2, the state ends with base L2 and second parent A.
void reparent_staged_state(State& state, const Hash32& old_latest, const Hash32& new_latest) {
  Hash32 own{};
  {
    std::shared_lock table(state.table_lock);
    own = state.table.address;
  }
  state.update_header([&](StateHeader& h) {
    h.flags |= kStateFlagDirty;
    if ((h.flags & kStateFlagSecondAddress) != 0 && h.second_state == old_latest) h.second_state = h.base_state;
    if (own == new_latest) {
      // The state itself is the new latest. With revision number 0 its base is left alone;
      // otherwise it becomes an unnumbered state on top of that revision, without second parent or
      // metadata.
      if (h.revision_number == 0) return;
      h.revision_number = 0;
      // Has to run before the second parent is cleared below, because it still compares it.
      if (!((h.flags & kStateFlagSecondAddress) != 0 && h.second_state == new_latest)) h.base_state = new_latest;
      h.second_state = Hash32{};
      h.flags &= ~kStateFlagSecondAddress;
      h.revision_metadata = Hash32{};
      return;
    }
    h.revision_number = 0;
    h.base_state = new_latest;
  });
}

void rebase_state_onto_revision(State& state, const Hash32& revision) {
  state.update_header([&](StateHeader& h) {
    h.base_state = revision;
    clear_other_parent_and_last_sync(h);
    h.flags |= kStateFlagDirty;
  });
}

}  // namespace vossel::state
