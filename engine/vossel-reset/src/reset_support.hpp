#pragma once
// Helpers the reset's steps share.

#include <asio/awaitable.hpp>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "vossel/reset/reset_context.hpp"
#include "vossel/state/state_errors.hpp"

namespace vossel::reset {

// Sorts `items`: insertion sort for up to 20 (the usual directory), a stable
// merge sort above.
template <class T, class Less>
void sort_small_or_merge(std::vector<T>& items, Less less) {
  if (items.size() <= 20) {
    for (std::size_t i = 1; i < items.size(); ++i)
      for (std::size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
    return;
  }
  std::stable_sort(items.begin(), items.end(), less);
}

// Keeps the first failure of a task set: a task that ended abnormally (no
// outcome) becomes `Internal` with `abnormal_text`; later failures are dropped.
inline void keep_first_failure(std::optional<error_set::FileResetError>& first,
                               std::optional<ResetResult<void>> outcome, std::string_view abnormal_text) {
  if (first) return;
  if (!outcome) {
    first = error_set::FileResetError::internal(std::string(abnormal_text));
  } else if (!*outcome) {
    first = std::move(*outcome).error();
  }
}

// Whether `path` is `ancestor` or lies below it, comparing case-folded
// components.
bool key_at_or_below(const path::VosselPath& path, const path::VosselPath& ancestor);

// The link mount paths of the walk's repository and the layers' mount paths.
std::vector<path::VosselPath> all_mount_paths(const WalkInputs& inputs);

// The stored name of `node` in `state`.
asio::awaitable<state::StateResult<std::string>> read_node_name(state::State& state, const state::StoreAccess& access,
                                                                 state::NodeId node);

// The working state's node with the target's id `id`: none when the working
// state never had that slot or the node was discarded. A block that cannot
// be read is an error, never "no node".
asio::awaitable<ResetResult<std::optional<state::Node>>> read_working_node(const WalkInputs& inputs, state::NodeId id);

// Whether any node of `s` still carries a dirty or staged mark. Marks go up
// to the root's children, never onto the root itself, so those tell.
asio::awaitable<state::StateResult<bool>> holds_dirty_or_staged(state::State& s, const state::StoreAccess& access);

// A failure of a store read: login failures keep their kind with
// `login_context`, anything else gets `other_context`.
error_set::FileResetError store_read_failure(state::StateErrorSet error, std::string_view login_context,
                                             std::string_view other_context);

}  // namespace vossel::reset
