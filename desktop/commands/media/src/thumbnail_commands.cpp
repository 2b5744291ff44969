#include "tw2/commands/media/thumbnail_commands.hpp"

#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/commands/media/thumbnail_resolution.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::commands::media {
namespace {

using nlohmann::json;
using dispatch::CommandArgs;
using dispatch::CommandResult;

CommandResult request_thumbnails(MediaState& state, const CommandArgs& a) {
  auto project_id = dispatch::read_uuid(a, "projectId");
  if (!project_id) return std::unexpected(project_id.error());
  const json* list = a.get("requests");
  if (!list || !list->is_array()) return std::unexpected(dispatch::arg_error(a, "requests", "expected a sequence"));
  std::vector<PageThumbnailRequest> requests;
  for (const auto& element : *list) {
    auto r = read_page_thumbnail_request(element);
    if (!r) return std::unexpected(dispatch::arg_error(a, "requests", r.error()));
    requests.push_back(std::move(*r));
  }
  auto resolution = dispatch::read_string(a, "resolution");
  if (!resolution) return std::unexpected(resolution.error());
  auto caller = dispatch::read_string(a, "caller");
  if (!caller) return std::unexpected(caller.error());
  const std::uint8_t priority = a.get("priority") ? a.get("priority")->get<std::uint8_t>() : 0;
  auto read_only = dispatch::read_bool(a, "readOnly");
  if (!read_only) return std::unexpected(read_only.error());
  auto channel = dispatch::read_string(a, "channel");
  if (!channel) return std::unexpected(channel.error());

  const auto size = *resolution == "full" ? file_metadata::ThumbnailResolution::high_of(16383)
                                          : file_metadata::ThumbnailResolution::low();
  auto project = state.registry->get(*project_id);
  if (!project) return std::unexpected(json(not_open_text(*project_id)));
  if (!state.previews) return std::unexpected(json(std::string(kNoPreviewsText)));
  const std::vector<std::string> nested =
      state.nested_repositories ? state.nested_repositories(*project) : std::vector<std::string>{};

  ThumbnailBatchContext ctx;
  ctx.project_id = *project_id;
  ctx.cache = state.previews->cache;
  ctx.file_kinds = state.previews->file_kinds;
  ctx.resolution = size;
  ctx.confine_external = [&state](std::string_view path) { return confine_page_path(state, path); };
  ctx.channel = [send = state.send_channel, channel = *channel, window = a.window](const json& message) {
    return send && send(channel, window, message);
  };

  // Placement: revision fetches read the root repository; others go to the
  // deepest nested repository that holds them.
  std::vector<std::pair<std::string, std::string>> placements;
  std::map<std::string, std::vector<std::string>> paths_of;  // repository key -> project-relative paths
  for (const auto& r : requests) {
    auto placed = r.fetch_rev ? std::pair<std::string, std::string>{"", r.rel_path} : split_repo_path(nested, r.rel_path);
    std::string norm = r.rel_path;
    std::replace(norm.begin(), norm.end(), '\\', '/');
    paths_of[placed.first].push_back(norm);
    placements.push_back(std::move(placed));
  }
  for (const auto& [key, paths] : paths_of) {
    RepositoryPreviewContext repo;
    repo.root = key.empty() ? project->root : project->root / key;
    if (project->kind == ProjectKind::Git) repo.git = project->git_handles;
    if (project->kind == ProjectKind::Vossel && state.read_revision_file)
      repo.read_revision = [read = state.read_revision_file, project = *project](const std::string& revision,
                                                                                const std::string& path) {
        return read(project, revision, path);
      };
    if (state.repository_facts) {
      if (auto facts = state.repository_facts(*project, key, paths)) {
        repo.file_versions = std::move(facts->file_versions);
        repo.changed_paths = std::move(facts->changed_paths);
        repo.working_copy_untrusted = facts->working_copy_untrusted;
      }
    }
    ctx.repositories.emplace(key, std::move(repo));
  }

  auto rel_paths = std::make_shared<std::map<std::string, std::string>>();
  for (const auto& r : requests) (*rel_paths)[r.key] = r.rel_path;
  std::vector<file_metadata::ThumbnailRequest> jobs;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto job = resolve_thumbnail_request(ctx, requests[i], placements[i].first, placements[i].second);
    if (job) jobs.push_back(std::move(*job));
  }

  auto& scheduler = *state.previews->scheduler;
  if (jobs.empty()) {
    // An empty batch still supersedes the caller's earlier one.
    scheduler.cancel_thumbnail_label(*caller);
  } else {
    auto done = make_thumbnail_done_callback(rel_paths, ctx.channel, *read_only);
    scheduler.submit_thumbnail_batch(*caller, std::move(jobs), file_metadata::request_priority(priority), done);
  }
  return json(nullptr);
}

}  // namespace

void install_thumbnail_commands(dispatch::Dispatcher& d, std::shared_ptr<MediaState> state) {
  d.set_body("request_thumbnails", [state](const CommandArgs& a) { return request_thumbnails(*state, a); });
}

}  // namespace tw2::commands::media

namespace tw2::commands::media {

std::optional<MediaState::RepositoryFacts> git_repository_facts(const OpenProject& project, const std::string& repo_key,
                                                                const std::vector<std::string>& paths) {
  if (project.kind != ProjectKind::Git || paths.empty()) return std::nullopt;
  const std::filesystem::path root = repo_key.empty() ? project.root : project.root / repo_key;
  // Paths are project-relative; inside a nested repository they lose its prefix.
  std::vector<std::string> inner;
  for (const auto& p : paths) {
    if (repo_key.empty()) inner.push_back(p);
    else if (p.size() > repo_key.size() && p.starts_with(repo_key + "/")) inner.push_back(p.substr(repo_key.size() + 1));
  }
  if (inner.empty()) return std::nullopt;
  auto run = [&](std::initializer_list<std::string_view> args) {
    auto command = git::new_git_command(project.git_handles, root);
    command.add_args(args);
    command.arg("--");
    for (const auto& p : inner) command.arg(":(literal)" + p);
    return git::run_git_command(std::move(command), vcs::CancellationToken());
  };
  auto listed = run({"ls-files", "-s", "-z"});
  auto status = run({"status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames"});
  if (!listed || !status) return std::nullopt;
  const std::string prefix = repo_key.empty() ? "" : repo_key + "/";
  MediaState::RepositoryFacts facts;
  // "<mode> <blob> <stage>\t<path>\0"
  for (std::size_t at = 0; at < listed->stdout_text.size();) {
    auto end = listed->stdout_text.find('\0', at);
    if (end == std::string::npos) end = listed->stdout_text.size();
    std::string_view record(listed->stdout_text.data() + at, end - at);
    auto tab = record.find('\t');
    auto space = record.find(' ');
    if (tab != std::string_view::npos && space != std::string_view::npos) {
      auto blob = record.substr(space + 1, record.find(' ', space + 1) - space - 1);
      facts.file_versions[prefix + std::string(record.substr(tab + 1))] = std::string(blob);
    }
    at = end + 1;
  }
  // "XY <path>\0"
  for (std::size_t at = 0; at < status->stdout_text.size();) {
    auto end = status->stdout_text.find('\0', at);
    if (end == std::string::npos) end = status->stdout_text.size();
    if (end - at > 3) facts.changed_paths.insert(prefix + status->stdout_text.substr(at + 3, end - at - 3));
    at = end + 1;
  }
  return facts;
}

}  // namespace tw2::commands::media
