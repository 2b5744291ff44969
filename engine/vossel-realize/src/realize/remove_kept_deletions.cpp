// Folders the deletion phase had to keep because a move's source was still
// in them: once the moves are done they may be empty.

#include <algorithm>
#include <string>

#include "realize_changes_steps.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"

namespace vossel::realize::detail {

asio::awaitable<void> remove_kept_deletions(const ChangesRealization& run, const state::ChangeList& changes,
                                            const state::ChangeList& kept) {
  state::ChangeList moves;
  for (const state::NodeChange& change : changes)
    if (!state::move_source_path(change).empty()) moves.push_back(change);
  if (moves.empty()) co_return;
  // The order has to agree with the text comparison in the search below, which lets each deletion
  // find its moves without a full scan.
  std::sort(moves.begin(), moves.end(), state::move_source_less);

  for (const state::NodeChange& deletion : kept) {
    const state::PathValue& path = deletion.from.mapping.path;
    // The closing slash keeps siblings out: for a/b the prefix a/b/ matches a/b/c but not a/bc.
    const std::string prefix = std::string(path::path_ref_as_str(path)) + "/";
    auto first = std::lower_bound(moves.begin(), moves.end(), prefix, [](const state::NodeChange& c, const std::string& text) {
      return state::move_source_path(c) < text;
    });
    // The search gives the first source not below the prefix; if that one does not start with it,
    // none does, and the folder was not kept for a move.
    if (first == moves.end() || !state::move_source_path(*first).starts_with(prefix)) continue;
    bool gone = static_cast<bool>(co_await working_copy::provider_remove_path(run.operation, path));
    if (!gone) gone = co_await remove_case_variant_entries(run, path, moves);
    // Reported only when one of the two removals worked; a folder that stays is not an error.
    if (gone) state::emit_path_realized(path::path_ref_as_str(path), 0, state::change_action::Delete, false);
  }
}

}  // namespace vossel::realize::detail
