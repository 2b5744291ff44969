// Folders left empty by the deletions. Only folders outside the
// repository's view are taken here; a folder in view goes with a Delete of
// its own when the change list holds one.

#include <algorithm>
#include <string>
#include <vector>

#include "realize_changes_steps.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/state/realize_progress.hpp"

namespace vossel::realize::detail {
namespace {

bool folder_in_view(const ChangesRealization& run, const state::PathValue& path) {
  if (run.filter == nullptr) return true;
  const filter::FilterPosition parent = filter::filter_match_path(*run.filter, path::vossel_path_value_parent(path));
  return filter::filter_admits_path(*run.filter, parent, path, true, filter::kFilterViewSet, true).decision ==
         filter::kFilterAdmitted;
}

// The ancestors of every deleted path, deepest first, each once. The walk up
// from a path stops where the previous deleted path lies: what is above was
// collected with it.
std::vector<std::string> emptied_candidates(const state::ChangeList& changes) {
  std::vector<std::string> folders;
  std::string_view previous;
  bool have_previous = false;
  for (const state::NodeChange& change : changes) {
    if (change.action != state::change_action::Delete) continue;
    const std::string_view deleted = from_path_text(change);
    for (auto parent = path::vossel_path_parent(deleted); parent && !parent->empty();
         parent = path::vossel_path_parent(*parent)) {
      if (have_previous && (previous == *parent || (previous.starts_with(*parent) &&
                                                    previous.size() > parent->size() && previous[parent->size()] == '/')))
        break;
      folders.emplace_back(*parent);
    }
    previous = deleted;
    have_previous = true;
  }
  std::sort(folders.begin(), folders.end(), std::greater<>());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

}  // namespace

asio::awaitable<void> remove_emptied_parent_directories(const ChangesRealization& run,
                                                        const state::ChangeList& changes) {
  bool removed_any = false;
  for (const std::string& folder : emptied_candidates(changes)) {
    const state::PathValue path = path::vossel_path_value_from_str(folder);
    if (folder_in_view(run, path)) continue;
    if (!co_await working_copy::provider_remove_empty_directory(run.operation, path)) continue;
    run.progress->deletions_total.fetch_add(1, std::memory_order_relaxed);
    run.progress->deletions_realized.fetch_add(1, std::memory_order_relaxed);
    state::emit_path_realized(folder, 0, state::change_action::Delete, false);
    removed_any = true;
  }
  if (removed_any) state::send_realize_progress(*run.progress);
}

}  // namespace vossel::realize::detail
