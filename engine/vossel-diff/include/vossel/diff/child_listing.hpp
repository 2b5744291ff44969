#pragma once
// A folder's children as the state diff pairs them: listed once through the
// child walk (which survives concurrent edits: a disturbed walk is cleaned so
// that each child appears once), each with its record, then sorted by name
// hash so that two listings merge in one pass. Staged deletes (both bits of
// 0x90) are listed too (by `list_children_sorted_staged_last` when asked
// for); there a staged delete comes after a live child of the same hash, so
// the live child is the one paired with the other side. Links are not
// followed here: the diff enters a link through the state the link pins.
//
// Plain values; no lock is held when these return.

#include <asio/awaitable.hpp>
#include <vector>

#include "vossel/state/state.hpp"

namespace vossel::diff {

struct ListedChild {
  state::NodeId id = state::INVALID_NODE;
  state::Node node;
};

// Children whose `ext_flags` carry this bit are left out wherever marked
// children are to be left out.
inline constexpr std::uint32_t kMarkedExtFlag = 0x2;

// The listings fill `out` (emptied first, its capacity reused: a diff lists
// thousands of folders in a row).

// Ascending by name hash (unsigned); among equal hashes, children without
// both bits of 0x90 first, otherwise in chain order. Without
// `with_staged_deletes` those children are left out and the rest keeps chain
// order among equal hashes. INVALID gives nothing.
asio::awaitable<state::StateResult<void>> list_children_sorted_staged_last(state::State& state,
                                                                          const state::StoreAccess& access,
                                                                          state::NodeId folder,
                                                                          bool with_staged_deletes,
                                                                          std::vector<ListedChild>& out);

// Ascending by name hash; with `leave_out_marked`, children whose ext_flags
// carry 0x2 are not listed.
asio::awaitable<state::StateResult<void>> list_children_sorted(state::State& state, const state::StoreAccess& access,
                                                              state::NodeId folder, bool leave_out_marked,
                                                              std::vector<ListedChild>& out);

}  // namespace vossel::diff
