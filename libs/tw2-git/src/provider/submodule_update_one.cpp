/*
 * Brings one submodule's checkout to the commit that the project's index records for it.
 * Preparation resolves the path, compares the submodule's HEAD with the recorded gitlink, refuses
 * when tracked changes or extra commits stand in the way, and fetches the recorded commit if it is
 * absent. Its answer takes one of three forms: an error, an empty optional when there is nothing
 * to move, or the path, which the second function hands on to the actual move.
 */
#include <algorithm>

#include "tw2/git/error_class.hpp"
#include "tw2/git/head_and_paths.hpp"
#include "tw2/git/fetch.hpp"
#include "tw2/git/submodule_management.hpp"
#include "tw2/git/submodule_moves.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

vcs::VcsError refusal(std::string text) { return vcs::VcsError(vcs::vcs_errors::NothingToDo{std::move(text)}); }

}  // namespace

GitExpected<std::optional<std::string>> prepare_submodule_update(const GitRunnerHandles& handles,
                                                                 const std::filesystem::path& repo_dir,
                                                                 std::string_view path, const ProgressRelay& context) {
  auto row = resolve_submodule(handles, repo_dir, path);
  if (!row) return std::unexpected(std::move(row.error()));
  // As git names it: a backslash is part of a name here, not a separator.
  const std::string rel = row->entry.path;
  const std::string name = submodule_display_name(rel);
  const std::filesystem::path dir = repo_dir / rel;
  // A folder without a readable HEAD commit counts as not downloaded.
  const auto head = read_head_commit(handles, dir);
  if (!head) return std::unexpected(refusal(name + " is not downloaded. Connect it in the project settings first."));
  const std::vector<std::string> paths{rel};
  auto index = read_index_gitlinks(handles, repo_dir, paths);
  if (!index) return std::unexpected(std::move(index.error()));
  // The pathspec also matches gitlinks below the path: only the path's own counts.
  const auto own = std::find_if(index->recorded.begin(), index->recorded.end(),
                                [&](const RecordedPointer& p) { return paths_equal(p.first, rel); });
  if (own == index->recorded.end())
    return std::unexpected(refusal("The project records no version of " + name + " to update to."));
  const std::string recorded = own->second;
  // Equal ids end the work before the status check, so local changes in a submodule already at its
  // recorded commit cause no refusal.
  if (*head == recorded) return std::nullopt;

  auto status = status_of_submodule_paths(handles, repo_dir, paths);
  if (!status) return std::unexpected(std::move(status.error()));
  // git's status names the submodule without the trailing "/" that
  // .gitmodules may give its path.
  std::string_view status_key = rel;
  while (status_key.size() > 1 && status_key.back() == '/') status_key.remove_suffix(1);
  if (auto it = status->find(std::string(status_key));
      it != status->end() && it->second.submodule_state && it->second.submodule_state->has_tracked_changes)
    return std::unexpected(submodule_has_local_changes_error(rel));
  // Fetching happens only when the recorded commit is absent locally: first a general fetch, then
  // a request for that one commit, and a last look that decides whether it arrived.
  if (!commit_exists(handles, dir, recorded)) {
    auto fetched = git_fetch_with_progress(handles, dir, FetchOptions{std::nullopt, false, false, true}, context);
    if (!fetched) {
      // A cancel keeps its own error, so the caller can tell it from a failed fetch, which is
      // reported as a missing commit.
      if (fetched.error().is<vcs::vcs_errors::Cancelled>()) return std::unexpected(std::move(fetched.error()));
      return std::unexpected(submodule_commit_missing_error(rel, recorded, true));
    }
    if (auto single = fetch_missing_commit(handles, dir, recorded, true, context); !single)
      return std::unexpected(std::move(single.error()));
    if (!commit_exists(handles, dir, recorded))
      return std::unexpected(submodule_commit_missing_error(rel, recorded, false));
  }
  // Both commits must be present for this test, hence its place after the fetch. With history
  // A-B-C, HEAD at C and B recorded, C is no ancestor of B and the update is refused, as C would
  // drop out of the checkout.
  auto ancestor = is_ancestor(handles, dir, *head, recorded);
  if (!ancestor) return std::unexpected(std::move(ancestor.error()));
  if (!*ancestor)
    return std::unexpected(refusal(name + " has commits that are not part of the recorded version. Merge in " + name +
                                   " first."));
  return rel;
}

GitExpected<SubmoduleUpdateReport> update_one_submodule(const GitRunnerHandles& handles,
                                                        const std::filesystem::path& repo_dir, std::string_view path,
                                                        const ProgressRelay& context) {
  auto target = prepare_submodule_update(handles, repo_dir, path, context);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) return SubmoduleUpdateReport{};
  return move_submodule_to_recorded(handles, repo_dir, **target, context);
}

}  // namespace tw2::git
