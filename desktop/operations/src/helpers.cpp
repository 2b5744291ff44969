#include "tw2/operations/helpers.hpp"

#include <ranges>

#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/projects/nested_repos.hpp"

namespace tw2::operations {

bool resolve_keep_locks(projects::ProjectDatabase* db, const std::string& project_id, std::optional<bool> explicit_flag) {
  if (explicit_flag) return *explicit_flag;
  if (!db) return false;
  auto row = db->get_project_by_id(project_id);
  if (!row || !*row || (*row)->path.empty()) return false;
  std::filesystem::path folder = (*row)->path;
  std::optional<std::filesystem::path> common;
  std::error_code ec;
  if (std::filesystem::exists(folder / ".git", ec)) common = git::resolve_common_git_dir(git::resolve_git_dir(folder));
  return settings::read_effective_keep_locks(folder, common);
}

settings::PullMergeOperation read_user_ini_setting(const std::filesystem::path& folder) {
  auto s = settings::load_project_settings(folder / settings::kUserIniName);
  return s.pull_merge_operation.value_or(settings::PullMergeOperation::rebase_if_possible);
}

namespace {
std::vector<std::string> split_parts(const std::string& text) {
  std::vector<std::string> out;
  for (auto part : text | std::views::split('/')) out.emplace_back(part.begin(), part.end());
  return out;
}
std::string last_part(const std::string& repo_id) {
  auto slash = repo_id.rfind('/');
  return slash == std::string::npos ? repo_id : repo_id.substr(slash + 1);
}
}  // namespace

std::expected<std::string, std::string> repo_relative_path(const std::optional<std::string>& repo_id,
                                                           const std::string& path) {
  if (!repo_id || repo_id->empty()) return path;
  auto outside = [&] { return std::unexpected(path + " is not inside " + last_part(*repo_id)); };
  if (path.empty() || path.front() == '/') return outside();
  // "a//b" and "a/./b" name a/b: empty and "." parts after the first are
  // dropped; a leading "." and any ".." are refused.
  auto given = split_parts(path);
  if (given.front() == ".") return outside();
  std::vector<std::string> parts;
  for (auto& p : given) {
    if (p == "..") return outside();
    if (!p.empty() && p != ".") parts.push_back(std::move(p));
  }
  auto prefix = split_parts(*repo_id);
  if (parts.size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), parts.begin())) return outside();
  std::string rest;
  for (auto i = prefix.size(); i < parts.size(); ++i) rest += (rest.empty() ? "" : "/") + parts[i];
  return rest;
}

std::expected<CommitSelection, std::string> scope_selection_to_repo(const CommitSelection& selection,
                                                                    const std::string& repo_id) {
  if (repo_id.empty()) {
    // The page names changes by plain relative paths; a "/" (which covers
    // every change) or a "." or ".." part would take or miss files the user
    // never picked.
    if (const auto* some = std::get_if<SelectionPaths>(&selection))
      for (const auto& p : some->paths)
        if (auto valid = projects::validate_project_relative_path(p); !valid)
          return std::unexpected(valid.error().display());
    return selection;
  }
  if (const auto* some = std::get_if<SelectionPaths>(&selection)) {
    SelectionPaths out;
    for (const auto& p : some->paths) {
      auto inside = repo_relative_path(repo_id, p);
      if (!inside) return std::unexpected(inside.error());
      out.paths.push_back(std::move(*inside));
    }
    return out;
  }
  const auto& all = std::get<SelectionAll>(selection);
  SelectionAll out{{}, all.filter};
  for (const auto& p : all.excluded)
    if (auto inside = repo_relative_path(repo_id, p)) out.excluded.push_back(std::move(*inside));
  return out;
}

std::vector<RepoPathRecord> prefix_repo_paths(std::vector<RepoPathRecord> records, const std::string& repo_id) {
  for (auto& r : records) r.path = repo_id + "/" + dispatch::lossy_text(r.path);
  return records;
}

bool fetch_error_recorded(FetchStatusStore& store, const std::string& project_id, const std::string& repo_id) {
  std::lock_guard lock(store.mutex);
  auto p = store.projects.find(project_id);
  if (p == store.projects.end()) return false;
  auto r = p->second.find(repo_id);
  return r != p->second.end() && r->second.error.has_value();
}

void record_fetch_success(FetchStatusStore& store, const std::string& project_id, const std::string& repo_id,
                          std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(store.mutex);
  auto& r = store.projects[project_id][repo_id];
  r.error.reset();
  r.flag = false;
  r.last_fetch = at;
}

}  // namespace tw2::operations
