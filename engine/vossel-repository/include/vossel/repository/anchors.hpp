#pragma once
// The anchors of an instance: the current anchor (record "anchor-current",
// the state the working copy is on) and the staged anchor (record
// "anchor-staged", the state that holds what is staged), each a 32-byte state
// address in the repository's mutable store under the instance's record key
// (staged_anchor.hpp). All zero, or absent, means none: a fresh instance is
// on the empty state and has nothing staged. The current anchor's branch has
// its own record (anchor_branch.hpp).

#include <asio/awaitable.hpp>

#include "vossel/repository/open_repository.hpp"
#include "vossel/state/state.hpp"

namespace vossel::repository {

inline constexpr const char* kCurrentAnchorRecord = "anchor-current";

struct AnchorState {
  state::SharedState current;
  state::Hash32 current_id{};  // the address `current` was opened from
  state::SharedState staged;   // null: nothing staged apart from the current state
};

// Loads the current anchor and opens its state; then the staged anchor and,
// when it names a state other than the current one, opens that state too.
// Failures carry "Failed to deserialize anchor".
asio::awaitable<state::StateResult<AnchorState>> load_current_anchor_state(const Repository& repository);

// Writes the current anchor (a commit or a sync does; tests build on it).
asio::awaitable<state::StateResult<void>> store_current_anchor(const Repository& repository,
                                                                const state::Hash32& address);

// Writes the staged anchor; store failures carry "failed to store staged anchor".
asio::awaitable<state::StateResult<void>> store_staged_anchor(const Repository& repository,
                                                               const state::Hash32& address);

// The staged anchor's address; none when nothing is staged.
asio::awaitable<state::StateResult<std::optional<state::Hash32>>> load_staged_anchor(const Repository& repository);

}  // namespace vossel::repository
