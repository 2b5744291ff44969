// The folders that realized paths land in must exist in the stage target
// before anything is staged below them. A folder a real move puts in place
// is the moved node itself, staged by its own item before anything below it:
// made here ahead of it, it would stand beside the moved one as a second,
// empty folder of the same name, and the paths below would find that one.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "realize_changes_steps.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/path/path_text.hpp"

namespace vossel::realize::detail {

asio::awaitable<RealizeResult<void>> stage_parent_directories(const ChangesRealization& run,
                                                              const state::ChangeList& changes) {
  namespace action = state::change_action;
  std::vector<std::string_view> parents;
  std::set<std::string_view> moved_folders;
  for (const state::NodeChange& change : changes) {
    if (change.action != action::Add && change.action != action::Move && change.action != action::Copy) continue;
    if (change.action == action::Move && !change.from.mapping.path.is_root() &&
        (change.to.flags & state::node_flags::File) == 0)
      moved_folders.insert(path::path_ref_as_str(change.to.mapping.path));
    auto parent = path::vossel_path_parent(path::path_ref_as_str(change.to.mapping.path));
    if (parent && !parent->empty()) parents.push_back(*parent);
  }
  std::sort(parents.begin(), parents.end());

  stage::StagingTally tally;
  const stage::RestoreTarget target{run.stage_target->state, run.stage_target->access, run.stage_target->filter,
                                    run.stage_target->open_link, tally, nullptr};
  state::Node folder;
  folder.flags = staging_flags(run);

  // Walking the sorted parents backwards, a folder's prefixes that overlap
  // the folder visited last and are no longer than it were visited already.
  std::string previous;
  bool have_previous = false;
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    const std::string_view parent = *it;
    bool visiting = false;
    for (std::size_t end = parent.find('/');; end = parent.find('/', end + 1)) {
      const std::string_view prefix = parent.substr(0, end == std::string_view::npos ? parent.size() : end);
      if (moved_folders.contains(prefix)) break;
      if (visiting || !have_previous || !path::vossel_paths_overlap(prefix, previous) ||
          prefix.size() > previous.size()) {
        visiting = true;
        auto staged = error_set::add_context<error_set::RealizeError>(
            co_await stage::restore_path_to_selected_state(target, path::vossel_path_value_from_str(prefix), folder, 0),
            "Failed to stage change");
        if (!staged) co_return std::unexpected(std::move(staged).error());
        previous.assign(prefix);
        have_previous = true;
      }
      if (end == std::string_view::npos) break;
    }
  }
  co_return RealizeResult<void>{};
}

}  // namespace vossel::realize::detail
