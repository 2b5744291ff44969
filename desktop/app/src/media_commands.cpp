#include "tw2/desktop/media_commands.hpp"

#include <algorithm>
#include <variant>

#include "tw2/commands/vcs/vcs_projects.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;

// The repository of the open project that holds the path (the root or a
// nested one) and the path inside it, as the project registry finds it.
class OpenProjectResolver : public tw2::git::MediaRepoResolver {
 public:
  explicit OpenProjectResolver(std::shared_ptr<commands::vcs::VcsProjects> repos) : repos_(std::move(repos)) {}
  std::expected<tw2::git::ResolvedMediaRepo, std::string> resolve_repo_for_path(std::string_view project_id,
                                                                               std::string_view rel_path) override {
    const std::string id(project_id);  // the dispatcher's one spelling
    auto held = repos_->resolve_repo_for_path(id, std::string(rel_path));
    if (!held) {
      const auto* text = std::get_if<std::string>(&held.error());
      return std::unexpected(text ? *text : std::get<tw2::vcs::VcsError>(held.error()).display());
    }
    auto& [handle, inner_path] = *held;
    tw2::git::ResolvedMediaRepo repo;
    repo.repo_relative_path = std::move(inner_path);
    if (handle.git) {
      repo.kind = tw2::git::ResolvedMediaRepo::Kind::Git;
      repo.handles = handle.git->provider();
      repo.work_dir = handle.git->root();
      return repo;
    }
    // The folder of the registration the path was resolved in: looked up
    // again, a project closed meanwhile would fail a lookup that succeeded.
    if (!handle.project) return std::unexpected(commands::not_open_text(id));
    repo.kind = tw2::git::ResolvedMediaRepo::Kind::Vossel;
    repo.work_dir = handle.project->root;
    return repo;
  }

 private:
  std::shared_ptr<commands::vcs::VcsProjects> repos_;
};

// A Vossel project's versions through the bridge's reads; the project is
// the open one whose folder the resolver found.
class BridgeMediaBackend : public tw2::git::VosselMediaBackend {
 public:
  BridgeMediaBackend(AppState& state, VosselMediaReads reads) : state_(state), reads_(std::move(reads)) {}

  tw2::git::GitExpected<std::string> content_id_at_revision(const tw2::git::ResolvedMediaRepo& repo,
                                                            std::string_view rev, std::string_view path) override {
    auto id = project_at(repo.work_dir);
    if (!id) return std::unexpected(id.error());
    auto address = reads_.address(*id, std::string(rev), std::string(path));
    if (!address) return std::unexpected(tw2::vcs::VcsError::internal(address.error()));
    return std::move(*address);
  }
  tw2::git::GitExpected<void> write_file_at_revision(const tw2::git::ResolvedMediaRepo& repo, std::string_view rev,
                                                     std::string_view path,
                                                     const std::filesystem::path& destination) override {
    auto id = project_at(repo.work_dir);
    if (!id) return std::unexpected(id.error());
    // The engine writes the file itself: its content never passes through
    // memory here, whatever its size.
    auto written = reads_.write(*id, std::string(rev), std::string(path), destination);
    if (!written) return std::unexpected(tw2::vcs::VcsError::internal(written.error()));
    return {};
  }

 private:
  tw2::git::GitExpected<std::string> project_at(const std::filesystem::path& root) {
    for (const auto& project : state_.projects->all())
      if (project->kind == ProjectKind::Vossel && project->root == root) return project->id;
    return std::unexpected(tw2::vcs::VcsError::internal("no open project holds " + root.string()));
  }

  AppState& state_;
  VosselMediaReads reads_;
};

}  // namespace

void install_media_commands(dispatch::Dispatcher& d, AppState& state,
                            std::shared_ptr<commands::vcs::VcsProjects> repos, std::filesystem::path data_dir,
                            VosselMediaReads vossel) {
  auto resolver = std::make_shared<OpenProjectResolver>(std::move(repos));
  std::shared_ptr<tw2::git::VosselMediaBackend> backend;
  if (vossel.write && vossel.address) backend = std::make_shared<BridgeMediaBackend>(state, std::move(vossel));
  d.set_body("extract_media_at_rev", [&state, resolver, backend, data_dir](const dispatch::CommandArgs& a) -> dispatch::CommandResult {
    tw2::git::MediaContext context{*resolver, data_dir, state.media_locks, backend.get()};
    auto path = tw2::git::extract_media_at_rev(context, a.get("projectId")->get<std::string>(),
                                               a.get("relPath")->get<std::string>(), a.get("rev")->get<std::string>(),
                                               a.get("cachedOnly")->get<bool>());
    if (!path) return std::unexpected(json(path.error()));
    return *path ? json(**path) : json(nullptr);
  });
}

}  // namespace tw2::desktop
