/*
 * Answers the timeline commands from the registry of open projects, which is the class's single
 * data member and is shared with its creator. Most calls name their project by a `RepoHandle`;
 * cloning and the sign-in calls take URLs or ids instead. Reads report failure as text in
 * `std::expected` or as an absent optional, while the sparse-view changes and the download return
 * a `CommandError` and take the `OperationContext` of the operation they run in.
 */
#pragma once
// The timeline commands' Vossel seam over the bridge's open projects: the
// timeline pages, lane sets and the parent lane, commit files, a merge's
// source branch and the commits it brought in, the view filter's rules and
// exclusions, the sparse-view preflight and changes (sparse_views.cpp), the
// clone of a repository, the server connection and the changed files' line
// counts. The explicit sign-in goes through the program's sign-in state, so
// `login` answers `commands::timeline::kNoVosselSeamText`.

#include <memory>

#include "bridge_projects.hpp"
#include "tw2/commands/timeline/timeline_env.hpp"

namespace tw2::vossel_bridge {

class BridgeTimelineSeam final : public commands::timeline::VosselCommandSeam {
 public:
  // Takes shared ownership, so the registry lives at least as long as this seam.
  explicit BridgeTimelineSeam(std::shared_ptr<BridgeProjects> projects);

  // With the history loaded, a page at `skip` 0 comes from the stored slot and may be asked from
  // another thread while a commit holds the project's engine work. A page further down walks the
  // engine and waits for that work, so callers must not count on it returning promptly.
  std::expected<std::vector<git::TimelineCommit>, std::string> timeline_page(const operations::RepoHandle& repo,
                                                                             std::uint32_t skip,
                                                                             std::uint32_t limit) override;
  // A branch created from another has lanes, and `parent_ref` then names the branch it came from.
  std::optional<git_service::LaneSets> lane_sets(const operations::RepoHandle& repo) override;
  // Lists what the parent branch has alone, without the commits of the current branch. A null
  // `filter` keeps them all; otherwise matching ignores case beyond ASCII too, so "ébauche" finds
  // "Ébauche du décor". With that single commit in the lane, `skip` 1 gives an empty list, not an
  // error.
  std::expected<std::vector<git::TimelineCommit>, std::string> parent_lane(const operations::RepoHandle& repo,
                                                                           const std::optional<std::string>& filter,
                                                                           std::uint32_t skip,
                                                                           std::uint32_t limit) override;
  // For a merge that brought in one commit, `skip` 0 lists that commit and `skip` 1 gives an empty
  // list. A revision that merged nothing also gives an empty list.
  std::expected<std::vector<git::TimelineCommit>, std::string> merge_commits(const operations::RepoHandle& repo,
                                                                            const std::string& merge,
                                                                            std::uint32_t skip,
                                                                            std::uint32_t limit) override;
  // Has three outcomes: an error, a branch name for a merge, and a successful but empty optional
  // for a revision that is no merge. Test the inner optional as well as the expected.
  std::expected<std::optional<std::string>, std::string> merge_source_branch(const operations::RepoHandle& repo,
                                                                             const std::string& revision) override;
  std::expected<git_service::ArenaTree, std::string> changes_tree(const operations::RepoHandle& repo) override;
  std::expected<std::vector<git::CommitFileChange>, std::string> revision_changes(
      const operations::RepoHandle& repo, const std::string& revision) override;
  std::optional<std::vector<bool>> view_filter_excludes(const operations::RepoHandle& repo,
                                                        const std::vector<std::string>& paths) override;
  std::expected<git::PullStateInfo, std::string> pull_state(const operations::RepoHandle& repo) override;
  std::expected<std::vector<std::string>, std::string> view_filter_rules(const operations::RepoHandle& repo) override;
  std::expected<commands::timeline::SparsePreflightReport, std::string> preflight_sparse(
      const operations::RepoHandle& repo, commands::timeline::SparseActionKind kind,
      const std::vector<std::string>& paths) override;
  // The context belongs to the caller's operation and carries its cancellation token, so it is
  // passed by reference and not created here.
  std::expected<void, commands::CommandError> make_sparse(const operations::RepoHandle& repo,
                                                          const std::vector<std::string>& paths, bool clear_ignored,
                                                          commands::OperationContext& context) override;
  std::expected<void, commands::CommandError> disable_sparse(const operations::RepoHandle& repo,
                                                             commands::OperationContext& context) override;
  // Takes no `RepoHandle`, since the project does not exist locally before the clone.
  std::expected<void, std::string> clone_repo(const std::string& url, const std::string& dest,
                                              const std::string& identity) override;
  bool needs_login(const std::string& remote_url) override;
  std::expected<bool, std::string> login(const std::string& project_id, const std::string& remote_url) override;
  void signed_in(const std::string& project_id) override;

  // Returns a reference to the member; copy the pointer to keep the registry beyond the seam's
  // lifetime.
  const std::shared_ptr<BridgeProjects>& projects() const { return projects_; }
  std::string server_connection(const operations::RepoHandle& repo) override;
  std::expected<void, commands::CommandError> download(const operations::RepoHandle& repo,
                                                       const std::vector<std::string>& paths,
                                                       commands::OperationContext& context) override;
  std::expected<void, std::string> include_dropped(const operations::RepoHandle& repo,
                                                   const std::vector<std::string>& paths,
                                                   const std::vector<bool>& is_dir,
                                                   commands::OperationContext& context) override;
  std::expected<std::vector<git::CommitFileChange>, std::string> changed_line_stats(
      const operations::RepoHandle& repo) override;

 private:
  // The bridge's backend, operations and command side hold this same registry, so a project opened
  // through one is found by the others.
  std::shared_ptr<BridgeProjects> projects_;
};

}  // namespace tw2::vossel_bridge
