#include "tw2/desktop/media_commands.hpp"

#include <algorithm>

namespace tw2::desktop {
namespace {

using nlohmann::json;

// The project's own repository; nested repositories join with the project
// registry's issue.
class OpenProjectResolver : public tw2::git::MediaRepoResolver {
 public:
  explicit OpenProjectResolver(AppState& state) : state_(state) {}
  std::expected<tw2::git::ResolvedMediaRepo, std::string> resolve_repo_for_path(std::string_view project_id,
                                                                               std::string_view rel_path) override {
    std::string id(project_id);  // the dispatcher's one spelling
    auto project = state_.get_open_project(id);
    if (!project) return std::unexpected("project " + id + " is not open");
    tw2::git::ResolvedMediaRepo repo;
    repo.kind = project->kind == ProjectKind::Git ? tw2::git::ResolvedMediaRepo::Kind::Git
                                                  : tw2::git::ResolvedMediaRepo::Kind::Vossel;
    repo.handles = project->git_handles;
    repo.work_dir = project->root;
    repo.repo_relative_path = std::string(rel_path);
    return repo;
  }

 private:
  AppState& state_;
};

}  // namespace

void install_media_commands(dispatch::Dispatcher& d, AppState& state, std::filesystem::path data_dir) {
  auto resolver = std::make_shared<OpenProjectResolver>(state);
  d.set_body("extract_media_at_rev", [&state, resolver, data_dir](const dispatch::CommandArgs& a) -> dispatch::CommandResult {
    tw2::git::MediaContext context{*resolver, data_dir, state.media_locks, nullptr};
    auto path = tw2::git::extract_media_at_rev(context, a.get("projectId")->get<std::string>(),
                                               a.get("relPath")->get<std::string>(), a.get("rev")->get<std::string>(),
                                               a.get("cachedOnly")->get<bool>());
    if (!path) return std::unexpected(json(path.error()));
    return *path ? json(**path) : json(nullptr);
  });
}

}  // namespace tw2::desktop
