#include "tw2/commands/media/thumbnail_commands.hpp"
#include "tw2/commands/media/blocking_jobs.hpp"

#include <algorithm>
#include <chrono>

#include "tw2/command_helpers/shared_helpers.hpp"
#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/commands/media/thumbnail_resolution.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/changes_state.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::commands::media {
namespace {

using nlohmann::json;
using dispatch::CommandArgs;
using dispatch::CommandResult;
using git_service::ArenaTree;
using git_service::ChangesState;
using git_service::StateSlice;

// A state still loading gets this long to show its change list; the batch
// then goes on with what the state holds.
constexpr auto kStateWait = std::chrono::seconds(15);

std::string with_forward_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The requests placed in one repository: (project-relative path, path inside
// the repository), both with "/".
using PlacedPaths = std::vector<std::pair<std::string, std::string>>;

struct RepositoryFacts {
  std::map<std::string, std::string> blob_ids;  // by project-relative path
  std::map<std::string, std::uint64_t> sizes;   // of those versions, by project-relative path
  std::optional<std::set<std::string>> changed;  // none: the change list is not loaded
  bool untrusted = false;
};

void read_blob_ids(const StateSlice<ArenaTree>& tree, const PlacedPaths& placed, RepositoryFacts& facts,
                   bool with_sizes = false) {
  tree.with_value([&](const ArenaTree& listed) {
    for (const auto& [rel, inner] : placed)
      if (const auto* node = git_service::arena_tree_lookup_path(listed, inner); node && node->blob_id) {
        facts.blob_ids[rel] = *node->blob_id;
        if (with_sizes && node->size) facts.sizes[rel] = *node->size;
      }
  });
}

// The placed paths the change list holds (matched as the file system would,
// whatever their case), as project-relative paths.
void read_changed(const StateSlice<ChangesState>& changes, const PlacedPaths& placed, std::string_view repo_key,
                  RepositoryFacts& facts) {
  changes.with_value([&](const ChangesState& loaded) {
    facts.changed.emplace();
    for (const auto& [rel, inner] : placed)
      if (git_service::arena_tree_lookup_path_folded(loaded.tree, inner))
        facts.changed->insert(vcs::join_with_slash(repo_key, inner));
  });
}

RepositoryFacts git_facts(git_service::GitRepoService& service, const std::string& repo_key, const PlacedPaths& placed) {
  RepositoryFacts facts;
  auto& state = service.state();
  read_blob_ids(state.tree, placed, facts);
  // With conflicts in the working copy, its files stand for no committed version.
  if (auto info = git_service::read_repository_info_record(service)) facts.untrusted = info->has_conflicts;
  bool wait = true;
  // A nested repository's changes are loaded only when something asks.
  if (!repo_key.empty() && !state.changes.is_loaded())
    if (auto loaded = git_service::ensure_changes_state_loaded(service); !loaded) {
      logging::log(logging::Level::Warn, "app",
                   "thumbnails: changes of " + service.root().string() + " unreadable: " + loaded.error().display());
      wait = false;
    }
  if (wait) state.changes.wait_until_loaded(kStateWait);
  read_changed(state.changes, placed, repo_key, facts);
  return facts;
}

RepositoryFacts vossel_facts(const ProjectRepository::StateSlots& slots, const PlacedPaths& placed) {
  RepositoryFacts facts;
  // A Vossel tree's size is its version's content size; a Git tree's, where
  // it has one, is the blob's, which a filtered file (LFS, line ends) does not
  // have on disk.
  if (slots.tree) read_blob_ids(*slots.tree, placed, facts, true);
  if (slots.changes) {
    // The project counts as ready once its change list is loaded.
    slots.changes->wait_until_loaded(kStateWait);
    read_changed(*slots.changes, placed, "", facts);
  }
  return facts;
}

// Without a way to the repositories, each is only its folder.
std::expected<ProjectRepository, std::string> open_repository(const MediaState& state, const OpenProject& project,
                                                              const std::string& repo_key) {
  if (state.open_repository) return state.open_repository(project, repo_key);
  ProjectRepository bare;
  bare.root = repo_key.empty() ? project.root : project.root / repo_key;
  return bare;
}

CommandResult request_thumbnails(MediaState& state, const CommandArgs& a) {
  auto project_id = dispatch::read_uuid(a, "projectId");
  if (!project_id) return std::unexpected(project_id.error());
  auto requests = read_page_thumbnail_requests(a, "requests");
  if (!requests) return std::unexpected(requests.error());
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

  // The root repository must open; a nested one that does not only leaves
  // its requests without a repository (they are answered with that).
  std::map<std::string, ProjectRepository> opened;
  auto root = open_repository(state, *project, "");
  if (!root) return std::unexpected(json(root.error()));
  opened.emplace("", std::move(*root));

  ThumbnailBatchContext ctx;
  ctx.project_id = *project_id;
  ctx.cache = state.previews->cache;
  ctx.file_kinds = state.previews->file_kinds;
  ctx.resolution = size;
  ctx.confine_external = [&state](std::string_view path) { return confine_page_path(state, path); };
  // The answers belong to the page that asked. A reload keeps the window but
  // numbers the new page's channels from one again: a late answer, or the
  // cancelled ones of this batch once the new page's batch replaces it,
  // would reach a handler of the new page that waits for the same key.
  ctx.channel = [send = state.send_channel, page_of = state.page_of, page = a.calling_page(state.page_of),
                 channel = *channel, window = a.window](const json& message) {
    if (page_of && page_of(window) != page) return false;
    return send && send(channel, window, message);
  };

  // Placement: revision fetches read the root repository; others go to the
  // deepest nested repository that holds them.
  std::vector<command_helpers::RootedPath> placements;
  for (const auto& r : *requests) {
    auto placed = r.fetch_rev ? command_helpers::RootedPath{"", r.rel_path}
                              : command_helpers::split_path_by_roots(nested, r.rel_path);
    if (!opened.contains(placed.root))
      if (auto repo = open_repository(state, *project, placed.root)) opened.emplace(placed.root, std::move(*repo));
    placements.push_back(std::move(placed));
  }
  for (auto& [key, repo] : opened) {
    PlacedPaths placed;
    for (std::size_t i = 0; i < requests->size(); ++i)
      if (placements[i].root == key)
        placed.emplace_back(with_forward_slashes((*requests)[i].rel_path),
                            with_forward_slashes(placements[i].relative));
    RepositoryPreviewContext context;
    context.root = repo.root;
    if (repo.git)
      context.git = repo.git->provider();
    else if (project->kind == ProjectKind::Git)
      context.git = project->git_handles;
    if (project->kind == ProjectKind::Vossel && state.read_revision_file)
      context.read_revision = [read = state.read_revision_file, project = *project](const std::string& revision,
                                                                                   const std::string& path) {
        return read(project, revision, path);
      };
    if (!placed.empty() && (repo.git || repo.vossel)) {
      auto facts = repo.git ? git_facts(*repo.git, key, placed) : vossel_facts(*repo.vossel, placed);
      context.file_versions = std::move(facts.blob_ids);
      context.file_sizes = std::move(facts.sizes);
      context.changed_paths = std::move(facts.changed);
      context.working_copy_untrusted = facts.untrusted;
    }
    ctx.repositories.emplace(key, std::move(context));
  }

  auto rel_paths = std::make_shared<std::map<std::string, std::string>>();
  for (const auto& r : *requests) (*rel_paths)[r.key] = r.rel_path;
  std::vector<file_metadata::ThumbnailRequest> jobs;
  for (std::size_t i = 0; i < requests->size(); ++i) {
    auto job = resolve_thumbnail_request(ctx, (*requests)[i], placements[i].root, placements[i].relative);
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
  set_blocking_body(d, "request_thumbnails", state, [state](const CommandArgs& a) { return request_thumbnails(*state, a); });
}

}  // namespace tw2::commands::media
