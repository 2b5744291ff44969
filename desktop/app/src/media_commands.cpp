#include "tw2/desktop/media_commands.hpp"

#include <algorithm>
#include <fstream>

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
    auto bytes = reads_.bytes(*id, std::string(rev), std::string(path));
    if (!bytes) return std::unexpected(tw2::vcs::VcsError::internal(bytes.error()));
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    out << *bytes;
    out.close();
    if (!out) return std::unexpected(tw2::vcs::VcsError::internal("could not write " + destination.string()));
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

void install_media_commands(dispatch::Dispatcher& d, AppState& state, std::filesystem::path data_dir,
                            VosselMediaReads vossel) {
  auto resolver = std::make_shared<OpenProjectResolver>(state);
  std::shared_ptr<tw2::git::VosselMediaBackend> backend;
  if (vossel.bytes && vossel.address) backend = std::make_shared<BridgeMediaBackend>(state, std::move(vossel));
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
