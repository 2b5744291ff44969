// The sparse-view commands on a Vossel project: the exclusion preflight, and
// exclusion, download and download of everything through the service's
// view-filter actions, with the back end's status, unstage-all and view
// filter change underneath.
//
// The service's rule lines go to the engine exactly as the view filter
// document holds them (the engine's filter parser gives them their meaning:
// a plain path rule leaves the path out, "!" takes it back in).
//
// Set order: a folder sorts before every path below it, so walking the set
// backwards visits folders deepest first.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "run_sync.hpp"
#include "timeline_seam.hpp"
#include "tw2/vossel/change_sync.hpp"
#include "tw2/vossel/change_view_filter.hpp"
#include "tw2/vossel/files_contain.hpp"
#include "tw2/vossel/files_ops.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/view_filter_document.hpp"
#include "tw2/vossel_service/engine_sign_in_queries.hpp"
#include "tw2/vossel_service/view_filter_actions.hpp"
#include "tw2/vossel_service/view_filter_preflight.hpp"

namespace tw2::vossel_bridge {

namespace {

class BridgeViewFilterChange final : public vossel_service::ViewFilterChangeProvider {
 public:
  // `scope`: the operation's cancellation and progress, for the engine's
  // view sync and the file work after it.
  BridgeViewFilterChange(BridgeProjectService& project, vossel::LogScope scope)
      : project_(project), scope_(std::move(scope)) {}

  // The checks run while the operation can still be cancelled: a cancel
  // stops them before the staged state or the filter changes. Their own
  // progress stays off the operation's bar.
  asio::awaitable<std::expected<vossel_service::VosselStatus, vcs::VcsError>> working_copy_status() override {
    const vossel::LogScope scope{scope_.cancel, std::nullopt};
    auto status = co_await project_.provider().provider_status(true, scope);
    co_return status;
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> unstage_all() override {
    const vossel::LogScope scope{scope_.cancel, std::nullopt};
    const auto context = project_.read_context(scope);
    co_return vossel::backend_unstage_all(context);
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> change_view_filter(
      std::vector<vossel_service::ViewFilterRule> rules) override {
    std::vector<vossel::ViewFilterLine> lines;
    lines.reserve(rules.size());
    for (const auto& rule : rules) {
      if (const auto* path = std::get_if<vossel_service::ViewFilterPathRule>(&rule))
        lines.emplace_back(vossel::ViewFilterRawLine{vossel_service::view_filter_rule_line(*path)});
      else
        lines.emplace_back(vossel::ViewFilterRawLine{std::get<vossel_service::ViewFilterRawRule>(rule).text});
    }
    const auto before = left_out_files();
    // The engine's view sync takes the first half of the bar, the files
    // brought in line with it the second.
    vossel::LogScope engine_part = scope_;
    if (scope_.progress) engine_part.progress = vcs::narrowed_progress_sender(*scope_.progress, 0.0f, 0.5f);
    auto changed = vossel::change_view_filter(project_, project_.repository_root(), lines, engine_part);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    co_return bring_in_line(before, rules);
  }

 private:
  // The tree's files and whether each is left out of the working copy now.
  std::vector<std::pair<std::string, bool>> left_out_files() const {
    std::vector<std::pair<std::string, bool>> out;
    const auto& state = project_.service().state();
    const auto absent = state.tree_index();
    state.tree.with_value([&](const vossel_service::ArenaTree& tree) {
      for (const auto& n : tree.nodes)
        if (n.kind == git::TreeNodeKind::File) out.emplace_back(n.path, n.is_sparse || absent->contains(n.path));
    });
    return out;
  }

  // The engine's view sync records the new view and leaves the working copy
  // as it was: the files the new filter leaves out are removed here (links
  // as links, never through a link), and the files it takes back in are
  // written from the working copy's revision. The action checked before
  // that no changed file lies where files go.
  std::expected<void, vcs::VcsError> bring_in_line(const std::vector<std::pair<std::string, bool>>& before,
                                                   const std::vector<vossel_service::ViewFilterRule>& rules) {
    auto compiled = vossel_service::compile_view_filter(rules);
    if (!compiled) return std::unexpected(vossel::view_filter_failure(compiled.error()));
    const auto root = project_.repository_root();
    const vossel::LogScope scope{scope_.cancel, std::nullopt};
    std::set<std::filesystem::path> emptied;
    std::optional<vcs::ProgressSender> files_part;
    if (scope_.progress) files_part = vcs::narrowed_progress_sender(*scope_.progress, 0.5f, 0.5f);
    std::size_t to_do = 0, done = 0;
    for (const auto& [path, was_left_out] : before)
      if (compiled->excludes(path, false) != was_left_out) ++to_do;
    auto report = [&] {
      ++done;
      vcs::try_send_progress(files_part, vcs::progress_updates::Percent{static_cast<std::uint8_t>(done * 100 / to_do)});
    };
    for (const auto& [path, was_left_out] : before) {
      const bool left_out = compiled->excludes(path, false);
      if (left_out == was_left_out) continue;
      if (scope_.cancel.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
      if (left_out) {
        auto target = vossel::contain_in_root(root, path, vossel::ContainUse::Remove);
        if (!target) return std::unexpected(vcs::VcsError::internal("Could not remove " + path + ": " + target.error()));
        std::error_code ec;
        std::filesystem::remove(*target, ec);
        if (ec) return std::unexpected(vcs::VcsError::io(ec, "Could not remove " + path + ": " + ec.message()));
        for (auto folder = target->parent_path(); folder != root && folder.has_relative_path();
             folder = folder.parent_path())
          emptied.insert(folder);
        report();
        continue;
      }
      auto target = vossel::contain_in_root(root, path, vossel::ContainUse::Write);
      if (!target) return std::unexpected(vcs::VcsError::internal("Could not write " + path + ": " + target.error()));
      std::error_code ec;
      if (std::filesystem::symlink_status(*target, ec).type() != std::filesystem::file_type::not_found) {
        report();
        continue;
      }
      std::filesystem::create_directories(target->parent_path(), ec);
      if (ec) return std::unexpected(vcs::VcsError::io(ec, "Could not write " + path + ": " + ec.message()));
      auto written = vossel::backend_file_write(vossel_service::engine_backend_queries(), root,
                                                project_.engine_identity(), "HEAD", path, target->string(), scope);
      if (!written) return std::unexpected(std::move(written.error()));
      report();
    }
    // Deepest first: a folder is removed only once nothing is left in it.
    for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) {
      std::error_code ec;
      if (std::filesystem::is_directory(std::filesystem::symlink_status(*it, ec)) && std::filesystem::is_empty(*it, ec))
        std::filesystem::remove(*it, ec);
    }
    return {};
  }

  BridgeProjectService& project_;
  vossel::LogScope scope_;
};

// The service's actions need the tree; the bridge loads it when the first
// load chain has not (yet) done so.
std::expected<void, vcs::VcsError> ensure_tree(BridgeProjectService& project) {
  if (project.service().state().tree_loaded()) return {};
  return project.load_tree();
}

using Action = std::function<asio::awaitable<std::expected<void, vcs::VcsError>>(vossel_service::ViewFilterContext)>;

// The service's error record is kept: the operation's failure event carries
// its code and user message, and each command picks the reply text itself.
std::expected<void, commands::CommandError> run_view_filter_action(BridgeProjects& projects,
                                                                   const operations::RepoHandle& repo,
                                                                   commands::OperationContext& context,
                                                                   const Action& action) {
  auto project = projects.find(repo.project_id);
  if (!project) return std::unexpected(commands::CommandError(commands::not_open_text(repo.project_id)));
  project->wait_for_first_changes();
  auto work = project->exclusive();
  if (auto tree = ensure_tree(*project); !tree) return std::unexpected(commands::CommandError(std::move(tree.error())));
  BridgeViewFilterChange change(*project, vossel::LogScope{context.token, context.progress});
  vossel_service::EngineSignInQueries queries;
  vossel_service::ViewFilterContext c{project->service(), change, project->loads(), queries, context.progress};
  auto done = run_to_end(action(c));
  if (!done) return std::unexpected(commands::CommandError(std::move(done.error())));
  return {};
}

// The text of a failed view change, for the seams that answer with text.
std::expected<void, std::string> as_text(std::expected<void, commands::CommandError> done) {
  if (done) return {};
  if (auto* text = std::get_if<std::string>(&done.error())) return std::unexpected(std::move(*text));
  return std::unexpected(std::get<vcs::VcsError>(done.error()).display());
}

}  // namespace

std::expected<commands::timeline::SparsePreflightReport, std::string> BridgeTimelineSeam::preflight_sparse(
    const operations::RepoHandle& repo, commands::timeline::SparseActionKind kind,
    const std::vector<std::string>& paths) {
  auto project = projects_->find(repo.project_id);
  if (!project) return std::unexpected(commands::not_open_text(repo.project_id));
  commands::timeline::SparsePreflightReport report;
  // A view filter has no cone form: nothing a change does can break one.
  report.cone_safety = 0;
  if (kind != commands::timeline::SparseActionKind::MakeSparse) {
    report.current_mode = vossel_service::vossel_sparse_state(project->repository_root()).mode == "noncone" ? 2 : 0;
    return report;
  }
  // The findings read the tree and the changes: the changes as the disk
  // holds them now (a change since the last load must count), the tree when
  // it is missing.
  project->wait_for_first_changes();
  {
    auto work = project->exclusive();
    if (auto changes = project->load_changes(true); !changes) return std::unexpected(changes.error().display());
    if (auto tree = ensure_tree(*project); !tree) return std::unexpected(tree.error().display());
  }
  const auto found = vossel_service::preflight_view_filter_exclusion(project->service(), paths);
  report.current_mode = found.state.mode == "noncone" ? 2 : 0;
  report.pending_changes_in_target = found.pending_changes;
  report.protected_paths_in_target = found.protected_paths;
  report.untracked_targets = found.empty_paths;
  report.ignored_in_target = found.ignored_sample;
  return report;
}

std::expected<void, commands::CommandError> BridgeTimelineSeam::make_sparse(const operations::RepoHandle& repo,
                                                                            const std::vector<std::string>& paths,
                                                                            bool clear_ignored,
                                                                            commands::OperationContext& context) {
  return run_view_filter_action(*projects_, repo, context, [&](vossel_service::ViewFilterContext c) {
    return vossel_service::service_view_filter_action(c, paths, clear_ignored);
  });
}

std::expected<void, commands::CommandError> BridgeTimelineSeam::disable_sparse(const operations::RepoHandle& repo,
                                                                               commands::OperationContext& context) {
  return run_view_filter_action(*projects_, repo, context, [](vossel_service::ViewFilterContext c) {
    return vossel_service::download_all_view_filter(c);
  });
}

std::expected<void, commands::CommandError> BridgeTimelineSeam::download(const operations::RepoHandle& repo,
                                                                         const std::vector<std::string>& paths,
                                                                         commands::OperationContext& context) {
  return run_view_filter_action(*projects_, repo, context, [&](vossel_service::ViewFilterContext c) {
    return vossel_service::download_view_filter_paths(c, paths);
  });
}

std::expected<void, std::string> BridgeTimelineSeam::include_dropped(const operations::RepoHandle& repo,
                                                                     const std::vector<std::string>& paths,
                                                                     const std::vector<bool>& is_dir,
                                                                     commands::OperationContext& context) {
  if (paths.size() != is_dir.size()) return std::unexpected(std::string("paths and is_dir must be the same length"));
  auto project = projects_->find(repo.project_id);
  if (!project) return std::unexpected(commands::not_open_text(repo.project_id));
  // Without a filter every dropped item shows already: no wait for the loads.
  // One that cannot be read is the action's to report.
  auto rules = vossel_service::read_view_filter_rules(project->repository_root());
  if (rules && !vossel_service::has_effective_rule(*rules)) return {};
  return as_text(run_view_filter_action(*projects_, repo, context, [&](vossel_service::ViewFilterContext c) {
    return vossel_service::include_dropped_in_view_filter(c, paths, is_dir);
  }));
}

}  // namespace tw2::vossel_bridge
