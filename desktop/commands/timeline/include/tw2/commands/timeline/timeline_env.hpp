#pragma once
// What the timeline, changed-file, commit-file, sparse-view, submodule and
// Vossel-specific commands share: the operations environment (open
// repositories, the operations registry, state-slice events), the metadata
// provider for cached labels, the application data folder, the event sink
// and the one seam through which the Vossel side is reached.
//
// Built once at set-up; its members are not changed afterwards, so any
// command task may read it.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/commands/vossel_auth.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/file_metadata/provider/metadata_provider.hpp"
#include "tw2/git/commit_files.hpp"
#include "tw2/git/history.hpp"
#include "tw2/git/pull_state.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/repo_state.hpp"
#include "tw2/operations/environment.hpp"
#include "tw2/projects/project_database.hpp"

namespace tw2::commands::timeline {

class RepoRowCache;  // submodules.hpp

// "the Vossel back end is not part of this build": every Vossel path of these
// commands while no Vossel side is connected (the submit command reaches the
// Vossel side through the operations environment, which answers the same).
inline constexpr std::string_view kNoVosselSeamText = commands::kNoVosselBackendText;

// The Vossel side of these commands. The Vossel project service is not part
// of this build; it implements this interface when it lands. Every method
// returns the back end's display text on failure, except the view changes
// that say otherwise. Implementations must be thread-safe.
// What a sparse-view action would touch in one repository (paths relative to
// that repository). Cone safety and mode as bytes: 0 "safe", 1
// "already_non_cone", 2 "would_violate"; 0 "disabled", 1 "cone", 2 "noncone".
struct SparsePreflightReport {
  std::uint8_t cone_safety = 0;
  std::uint8_t current_mode = 0;
  std::vector<std::string> pending_changes_in_target, protected_paths_in_target, untracked_targets, ignored_in_target;
};
enum class SparseActionKind { MakeSparse, Download, DisableAll };

class VosselCommandSeam {
 public:
  virtual ~VosselCommandSeam() = default;
  // One page of the viewed branch's timeline.
  virtual std::expected<std::vector<git::TimelineCommit>, std::string> timeline_page(
      const operations::RepoHandle& repo, std::uint32_t skip, std::uint32_t limit) = 0;
  // The lanes of the viewed branch against its parent; none when unknown.
  virtual std::optional<git_service::LaneSets> lane_sets(const operations::RepoHandle& repo) = 0;
  // The parent lane, already filtered and paged.
  virtual std::expected<std::vector<git::TimelineCommit>, std::string> parent_lane(
      const operations::RepoHandle& repo, const std::optional<std::string>& filter, std::uint32_t skip,
      std::uint32_t limit) = 0;
  // The revisions a merge brought in, paged, or the text of a failed read.
  virtual std::expected<std::vector<git::TimelineCommit>, std::string> merge_commits(
      const operations::RepoHandle& repo, const std::string& merge, std::uint32_t skip, std::uint32_t limit) = 0;
  virtual std::expected<std::optional<std::string>, std::string> merge_source_branch(
      const operations::RepoHandle& repo, const std::string& revision) = 0;
  // The working copy's changes tree (loaded when needed).
  virtual std::expected<git_service::ArenaTree, std::string> changes_tree(const operations::RepoHandle& repo) = 0;
  // One revision's changed files: against its parent, or every file of a
  // first revision as added. Combining and caching is the caller's.
  virtual std::expected<std::vector<git::CommitFileChange>, std::string> revision_changes(
      const operations::RepoHandle& repo, const std::string& revision) = 0;
  // Whether the view filter leaves each repository-relative file out; none
  // when the filter cannot be loaded.
  virtual std::optional<std::vector<bool>> view_filter_excludes(const operations::RepoHandle& repo,
                                                                const std::vector<std::string>& paths) = 0;
  // The pull state the service holds, loading the changes (with disk moves
  // reconciled) when it holds none.
  virtual std::expected<git::PullStateInfo, std::string> pull_state(const operations::RepoHandle& repo) = 0;
  // The view filter's rules in filter order, empty when there is no filter
  // or none of them leaves anything out. Error: the project is not open, or
  // "The view filter cannot be read: {}" (the system's message).
  virtual std::expected<std::vector<std::string>, std::string> view_filter_rules(
      const operations::RepoHandle& repo) = 0;
  virtual std::expected<SparsePreflightReport, std::string> preflight_sparse(const operations::RepoHandle& repo,
                                                                           SparseActionKind kind,
                                                                           const std::vector<std::string>& paths) = 0;
  // Takes the paths out of the view filter / brings everything back, with
  // the operation's progress (the branch-view and merge refusals included).
  // These three view changes fail with the back end's error record, not its
  // text: the operation's failure event carries its code and user message.
  virtual std::expected<void, commands::CommandError> make_sparse(const operations::RepoHandle& repo,
                                                                  const std::vector<std::string>& paths,
                                                                  bool clear_ignored,
                                                                  commands::OperationContext& context) = 0;
  virtual std::expected<void, commands::CommandError> disable_sparse(const operations::RepoHandle& repo,
                                                                     commands::OperationContext& context) = 0;
  // The engine's clone of `url` into `dest` (network check and store flush
  // included), its calls run as `identity` (a signed-in user's name makes
  // them carry that user's token; empty: the product's own); the classified
  // error's text.
  virtual std::expected<void, std::string> clone_repo(const std::string& url, const std::string& dest,
                                                      const std::string& identity) = 0;
  // Whether the server of `remote_url` asks for a sign-in the user lacks.
  virtual bool needs_login(const std::string& remote_url) = 0;
  // The explicit interactive sign-in; whether one took place. A sign-in
  // that took place lets one waiting operation of the open project go on.
  virtual std::expected<bool, std::string> login(const std::string& project_id, const std::string& remote_url) = 0;
  // A sign-in took place for the project (through the program's sign-in
  // state): when it is open, one of its operations waiting for a sign-in
  // goes on (or the next one to wait does not wait).
  virtual void signed_in(const std::string& project_id) { (void)project_id; }
  // "unknown", "online" or "offline".
  virtual std::string server_connection(const operations::RepoHandle& repo) = 0;
  // Adds include rules for the paths ("/"-separated) and realises the filter.
  virtual std::expected<void, commands::CommandError> download(const operations::RepoHandle& repo,
                                                               const std::vector<std::string>& paths,
                                                               commands::OperationContext& context) = 0;
  // Includes the dropped items ("/"-separated, one folder flag each) that
  // the view filter leaves out; nothing without a filter (the branch-view,
  // not-ready and merge refusals included).
  virtual std::expected<void, std::string> include_dropped(const operations::RepoHandle& /*repo*/,
                                                           const std::vector<std::string>& /*paths*/,
                                                           const std::vector<bool>& /*is_dir*/,
                                                           commands::OperationContext& /*context*/) {
    return std::unexpected(std::string(kNoVosselSeamText));
  }
  // Added and removed lines of each changed file against the version the
  // working copy was taken from (`path`, `additions`, `deletions`,
  // `is_binary`; repository-relative paths). New files count all their
  // lines as added, deleted ones all as removed.
  virtual std::expected<std::vector<git::CommitFileChange>, std::string> changed_line_stats(
      const operations::RepoHandle& /*repo*/) {
    return std::unexpected(std::string(kNoVosselSeamText));
  }
};

struct TimelineEnv {
  std::shared_ptr<operations::OperationEnv> ops;  // repositories, registry, slice events, data folder
  // Cached labels of content keys; null: no labels.
  std::shared_ptr<file_metadata::MetadataProvider> metadata;
  // Null until the Vossel service connects: Vossel paths reply kNoVosselSeamText.
  std::shared_ptr<VosselCommandSeam> vossel;
  // The project-relative paths of a project's registered nested repositories,
  // in registry order; null: none are registered.
  std::function<std::vector<std::string>(const std::string& project_id)> nested_repos;
  // The project database (the project rows); null: none is open.
  std::shared_ptr<projects::ProjectDatabase> db;
  // The folders of the open projects: write protection is only cleared inside them.
  std::function<std::vector<std::filesystem::path>()> project_roots;
  // The open projects' repository rows, as the last successful row load left them.
  std::shared_ptr<RepoRowCache> row_cache;
  // Sends an event to every window, or to the labelled one only.
  std::function<void(const std::string& event, const nlohmann::json& payload, std::optional<std::string> window)>
      emit;
  // The program's sign-in state: `vossel_needs_login` and `vossel_login` go
  // through it when it is there, through `vossel` otherwise.
  std::shared_ptr<commands::VosselAuthState> vossel_auth;
};

// Installs the bodies of every command of this library.
void install_timeline_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<const TimelineEnv> env);

}  // namespace tw2::commands::timeline
