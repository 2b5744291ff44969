/*
 * Maps project paths to the downloaded submodules that hold them, with the submodule's path as its
 * id. A rebuild lists the submodules, drops and adds repositories to match, then reports the ids
 * that changed. Lookups hold a shared lock just long enough to copy ids or pointers, and do their
 * matching and disk checks after it. A repository handed out earlier outlives its removal, and its
 * absent flag tells that it has left the registry.
 */
#include "tw2/projects/nested_repos.hpp"

#include <algorithm>

#include "tw2/logging/event.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::projects {

namespace {
// Empty parts are dropped, so a//b/ gives a and b, and an empty id gives no parts.
std::vector<std::string> id_parts(std::string_view id) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= id.size()) {
    auto end = id.find('/', start);
    if (end == std::string_view::npos) end = id.size();
    if (end > start) out.emplace_back(id.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

bool same_parts(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p)
      if (!part.empty()) out.push_back(part);
    return out;
  };
  return parts(a) == parts(b);
}
}  // namespace

vcs::VcsError not_downloaded_error(std::string_view repo_id) {
  return vcs::VcsError(vcs::vcs_errors::NotDownloaded{std::string(vcs::last_path_part(repo_id))});
}

// The empty path passes. A leading slash and the parts . and .. are refused, while a doubled slash
// is let through.
std::expected<void, vcs::VcsError> validate_project_relative_path(std::string_view path) {
  auto refused = [&] { return std::unexpected(vcs::VcsError::internal("Invalid project path: " + std::string(path))); };
  if (path.empty()) return {};
  if (path.front() == '/') return refused();
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (part == "." || part == "..") return refused();
    start = end + 1;
  }
  return {};
}

std::shared_ptr<ProjectRepo> NestedRepoRegistry::get(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = repos_.find(id);
  return it == repos_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ProjectRepo>> NestedRepoRegistry::all() const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<ProjectRepo>> out;
  for (const auto& [id, repo] : repos_) out.push_back(repo);
  return out;
}

// Compares whole parts and wants a strictly shorter prefix. With libs and libs/a registered,
// libs/a/x.txt gives libs/a, libs/a itself gives libs, and library/x gives an empty string. So a
// repository's own id finds its parent.
std::string deepest_repo_holding(const std::vector<std::string>& ids, std::string_view path) {
  const auto parts = id_parts(path);
  std::string best;
  std::size_t best_parts = 0;
  for (const auto& id : ids) {
    const auto prefix = id_parts(id);
    if (prefix.empty() || prefix.size() >= parts.size()) continue;
    if (!std::equal(prefix.begin(), prefix.end(), parts.begin())) continue;
    if (prefix.size() >= best_parts) best = id, best_parts = prefix.size();
  }
  return best;
}

// Returns the repository's id and the path inside it: libs/a/src/x.txt with libs/a registered
// gives libs/a and src/x.txt. With no match the id is empty and the path comes back as it was.
std::expected<std::pair<std::string, std::string>, vcs::VcsError> find_repo_holding_path(
    const std::vector<std::string>& ids, std::string_view path) {
  if (auto valid = validate_project_relative_path(path); !valid) return std::unexpected(valid.error());
  std::string id = deepest_repo_holding(ids, path);
  if (id.empty()) return std::pair{std::string(), std::string(path)};
  const auto parts = id_parts(path);
  std::string rest;
  for (std::size_t i = id_parts(id).size(); i < parts.size(); ++i) rest += (rest.empty() ? "" : "/") + parts[i];
  return std::pair{std::move(id), std::move(rest)};
}

std::vector<std::string> NestedRepoRegistry::ids() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, repo] : repos_) out.push_back(id);
  return out;
}

std::string NestedRepoRegistry::deepest_registered_repo(std::string_view path) const {
  return deepest_repo_holding(ids(), path);
}

std::expected<std::shared_ptr<ProjectRepo>, vcs::VcsError> NestedRepoRegistry::resolve_present(
    const std::filesystem::path& project_root, const std::string& id) const {
  auto repo = get(id);
  if (!repo) return std::unexpected(not_downloaded_error(id));
  // The disk is looked at after the map's lock is released.
  std::filesystem::path folder = project_root;
  for (const auto& part : id_parts(id)) folder /= part;
  std::error_code ec;
  // The flag catches a repository that a rebuild dropped after get() returned it; the disk check
  // catches a folder that went without a rebuild. A .git file counts as well as a .git folder.
  if (repo->absent.load(std::memory_order_acquire) || !std::filesystem::exists(folder / ".git", ec))
    return std::unexpected(not_downloaded_error(id));
  return repo;
}

std::expected<std::pair<std::string, std::string>, vcs::VcsError> NestedRepoRegistry::find_repo_holding_path(
    std::string_view path) const {
  if (auto valid = validate_project_relative_path(path); !valid) return std::unexpected(valid.error());
  // The qualifier is needed, because the member of the same name hides the free function.
  return projects::find_repo_holding_path(ids(), path);
}

// refresh_mutex_ lets one rebuild run at a time and guards the last failure. mutex_ guards the map
// and is taken just for the swap, so lookups go on during the listing.
std::expected<void, vcs::VcsError> NestedRepoRegistry::rebuild(const git_service::GitRepoService& root,
                                                               const OpenService& open_service,
                                                               const Changed& changed) {
  // Set before the wait, so that queued requests share one run. If B and C arrive while A is
  // listing, B takes the flag and lists again; C then finds it cleared and returns B's result.
  refresh_pending_.store(true);
  std::unique_lock refresh(refresh_mutex_);
  // A rebuild that began after this request was made has done its work, and
  // its failure is this request's too.
  if (!refresh_pending_.exchange(false)) {
    if (last_failure_) return std::unexpected(*last_failure_);
    return {};
  }

  std::vector<git::DownloadedSubmoduleRow> rows;
  // A listing that failed says nothing about which repositories went: the
  // registry stays as it is.
  if (auto listed = git::start_downloaded_submodules_listing(root.provider(), root.root(), {}, 0, rows)->run(); !listed) {
    last_failure_ = listed.error();
    return std::unexpected(std::move(listed.error()));
  }
  last_failure_.reset();
  struct Fresh {
    std::string text;
    std::filesystem::path workdir;
    // The service's folder: under the root service's own, so that the paths
    // it reports share the root's prefix even when the project folder was
    // reached through a link.
    std::filesystem::path service_dir;
    std::vector<std::string> candidates;  // the default branch's refs
  };
  std::map<std::string, Fresh> fresh;
  for (const auto& row : rows) {
    std::string text = row.path.generic_string();
    std::replace(text.begin(), text.end(), '\\', '/');
    auto id = vcs::parse_repository_id(text);
    if (!id || id->empty()) {
      logging::log(logging::Level::Warn, "tw2_desktop::repos", "submodule registry: skipping a path that is no repository id",
                   {{"path", text}, {"error", id ? std::string("empty") : id.error().display()}});
      continue;
    }
    std::filesystem::path service_dir = root.root();
    for (const auto& part : id_parts(*id)) service_dir /= part;
    // The canonical workdir is for comparing with the registered one; of two rows with the same id
    // the later wins.
    fresh.insert_or_assign(*id, Fresh{text, canonical_or_same(root.root() / row.path), std::move(service_dir),
                                      git::default_branch_candidates(row.entry.branch)});
  }

  std::vector<std::string> removed, added;
  {
    // One exclusive lock covers both loops, so readers see the old set or the new one, not a mix.
    // open_service runs under it and must not call back into this registry.
    std::unique_lock lock(mutex_);
    for (auto it = repos_.begin(); it != repos_.end();) {
      auto f = fresh.find(it->first);
      // The same id in another folder counts as a new repository: the old one is dropped here and
      // opened again below, and its id is reported twice.
      if (f != fresh.end() && same_parts(f->second.workdir, it->second->workdir)) {
        it->second->service->state().set_upstream_candidates(f->second.candidates);
        ++it;
        continue;
      }
      // Tells those who still hold the pointer that it has left; the release store pairs with the
      // acquire load in resolve_present.
      it->second->absent.store(true, std::memory_order_release);
      removed.push_back(it->first);
      it = repos_.erase(it);
    }
    for (auto& [id, entry] : fresh) {
      if (repos_.contains(id)) continue;
      auto repo = std::make_shared<ProjectRepo>();
      repo->id = id;
      repo->entry_text = entry.text;
      repo->workdir = entry.workdir;
      repo->service = open_service ? open_service(id, entry.service_dir, repo->tree_job_pending)
                                   : std::make_shared<git_service::GitRepoService>(entry.service_dir, root.provider());
      repo->service->state().set_upstream_candidates(entry.candidates);
      repos_[id] = std::move(repo);
      added.push_back(id);
    }
  }
  // Both locks are released before the callbacks, so changed may query the registry or ask for
  // another rebuild.
  refresh.unlock();
  if (!changed) return {};
  for (const auto& id : removed) changed(id);
  for (const auto& id : added) changed(id);
  return {};
}

}  // namespace tw2::projects
