#pragma once
// The parent bookkeeping of a state that is about to become a revision: its
// parent (the revision its changes were made on), its other parent (a merge's
// second parent, with its presence flag), the pick flags a cherry-pick or
// revert leaves, and the last-sync revision (the revision a synchronisation
// put the staged state on; all zero when none). The last-sync revision is
// kept in the first 32 reserved bytes of the stored header, so it survives
// the staged anchor's store and load.
//
// Everything here reads or changes the header under its lock only.

#include "vossel/state/state.hpp"

namespace vossel::state {

// Header flags of a staged state made by a cherry-pick (0x8) or a revert
// (0x10): its other parent is the picked revision, not a merged line.
inline constexpr std::uint32_t kStateFlagPickedMerge = 0x18;

Hash32 read_state_last_sync(const State& state);
// Sets the last-sync revision and marks the state dirty.
void set_state_last_sync(State& state, const Hash32& revision);

// The other parent, or nothing when its presence flag is clear.
std::optional<Hash32> read_state_other_parent(const State& state);
bool state_is_picked_merge(const State& state);

// Puts the state's changes on `revision`: the parent becomes `revision`
// unless the other parent already is it; when the state itself was stored
// at `revision`, its other parent and last-sync revision are cleared too.
// Marks the state dirty.
void move_state_onto_revision(State& state, const Hash32& revision);

// A staged state carried from `old_latest` onto `new_latest` (a branch's
// latest revision moved under it): an other parent that was `old_latest`
// becomes the state's parent; then the revision number becomes 0 and the
// parent `new_latest`. When the state itself was stored at `new_latest`, one
// already numbered 0 keeps its parents, else its other parent and revision
// metadata are cleared too (the parent is kept when the other parent already
// is `new_latest`). Marks the state dirty.
void reparent_staged_state(State& state, const Hash32& old_latest, const Hash32& new_latest);

// A forced commit of changes made on a revision the branch has left: the
// parent becomes `revision`, and the other parent, its presence flag and
// the last-sync revision are cleared. Marks the state dirty.
void rebase_state_onto_revision(State& state, const Hash32& revision);

}  // namespace vossel::state
