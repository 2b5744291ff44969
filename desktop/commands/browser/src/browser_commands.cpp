#include "tw2/commands/browser/browser_commands.hpp"

#include <algorithm>
#include <cctype>

#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git_service/repo_state.hpp"
#include "tw2/git_service/sparse_helpers.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/projects/nested_repos.hpp"
#include "vossel/path/case_fold.hpp"

namespace tw2::commands {
namespace {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;
namespace fs = std::filesystem;

std::unexpected<json> err(std::string text) { return std::unexpected(json(std::move(text))); }

// Full Unicode lower-casing, as names are compared everywhere else.
std::string lower(std::string_view s) { return vossel::path::case_fold_text(s); }

bool folder_like(const json& e) {
  auto kind = e.value("kind", std::string());
  return kind == "Directory" || kind == "Submodule";
}

struct Target {
  std::shared_ptr<const OpenProject> project;
  std::string repo_id;     // "" for the root repository
  std::string inner_path;  // inside that repository
};

std::string strip_trailing_slashes(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// The repository that holds `path`: a registered nested repository when the
// project keeps a registry, else the nearest enclosing folder with a ".git"
// entry below the project's root, else the root.
std::expected<Target, std::string> resolve_scope_path(CommandContext& ctx, const std::string& id, std::string path) {
  auto project = ctx.registry->get(id);
  if (!project) return std::unexpected(not_open_text(id));
  path = strip_trailing_slashes(std::move(path));
  Target t{project, "", dispatch::lossy_text(path)};
  if (path.empty() || project->kind == ProjectKind::Vossel) return t;
  if (!contain_project_path(project->root, path)) return std::unexpected("path " + dispatch::lossy_text(path) + " is outside the project");
  if (const auto& nested = project->nested_repos) {
    if (nested->get(path)) {
      t.repo_id = path;
      t.inner_path.clear();
      return t;
    }
    auto held = nested->find_repo_holding_path(path);
    if (!held) return std::unexpected(held.error().display());
    t.repo_id = held->first;
    t.inner_path = dispatch::lossy_text(held->second);
    return t;
  }
  std::string prefix, candidate;
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    candidate = path.substr(0, end);
    std::error_code ec;
    if (fs::exists(project->root / candidate / ".git", ec)) prefix = candidate;
    start = end + 1;
  }
  if (!prefix.empty()) {
    t.repo_id = prefix;
    t.inner_path = path.size() > prefix.size() ? dispatch::lossy_text(path.substr(prefix.size() + 1)) : "";
  }
  return t;
}

// The registered Git repository of the target; null for the root (its
// service is not reachable from the open project) and for Vossel projects.
std::shared_ptr<git_service::GitRepoService> browser_git_service(const Target& t) {
  if (t.project->kind != ProjectKind::Git || !t.project->nested_repos || t.repo_id.empty()) return nullptr;
  auto repo = t.project->nested_repos->resolve_present(t.project->root, t.repo_id);
  return repo ? (*repo)->service : nullptr;
}

// Makes sure the target repository's state holds its sparse-checkout state
// before the listing badges entries from it; false when there is no Git
// state to list from.
bool prepare_listing_sparse_state(const Target& t) {
  auto service = browser_git_service(t);
  if (!service || git_service::state_not_ready(*service)) return false;
  if (!git_service::is_sparse_loaded(service->state())) {
    git_service::load_sparse_state(*service);
    if (!git_service::is_sparse_loaded(service->state()))
      logging::log(logging::Level::Warn, "app",
                   "listing " + t.inner_path + ": sparse state unreadable, no sparse badges: git sparse-checkout failed");
  }
  return true;
}

std::vector<std::string> registered_repo_ids(const Target& t) {
  std::vector<std::string> ids;
  if (!t.project->nested_repos) return ids;
  for (const auto& repo : t.project->nested_repos->all()) ids.push_back(repo->id);
  return ids;
}

std::expected<std::vector<json>, std::string> list_entries(const Target& t) {
  if (t.project->kind == ProjectKind::Vossel) {
    if (!t.project->vossel) return std::unexpected(std::string("vossel tree not loaded"));
    auto entries = t.project->vossel->list_folder_entries(t.inner_path);
    if (!entries) return std::unexpected(entries.error().display());
    return *entries;
  }
  // The Git side keeps the loaded file tree in its repository state; an entry
  // without a loaded tree has nothing to list yet.
  return std::unexpected(std::string("tree not loaded"));
}

void finish_entries(std::vector<json>& entries, const Target& t) {
  for (auto& e : entries) {
    std::string path = dispatch::lossy_text(e.value("path", std::string()));
    if (!t.repo_id.empty()) path = t.repo_id + "/" + path;
    e["path"] = path;
    e["name"] = dispatch::lossy_text(e.value("name", std::string()));
  }
  // No lazily loaded Git state is kept in this build, so nothing is kept.
  mark_registered_submodules(entries, registered_repo_ids(t), false);
}

CommandResult get_folder_children(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  auto target = resolve_scope_path(ctx, *id, *path);
  if (!target) return err(target.error());
  prepare_listing_sparse_state(*target);
  auto entries = list_entries(*target);
  if (!entries) return err(entries.error());
  sort_browser_entries(*entries);
  finish_entries(*entries, *target);
  return json(std::move(*entries));
}

CommandResult get_file_entry(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  // Trailing separators and "." parts name no entry of their own: "a/b/"
  // and "a/b/." are the entry "b" of "a".
  std::string trimmed = *path;
  for (;;) {
    if (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
    else if (trimmed.ends_with("/.")) trimmed.resize(trimmed.size() - 2);
    else break;
  }
  fs::path p(trimmed);
  std::string parent = p.has_parent_path() ? p.parent_path().string() : "";
  std::string last = p.filename().string();
  if (last == ".." || last == ".") last.clear();
  last = dispatch::lossy_text(last);
  auto target = resolve_scope_path(ctx, *id, parent);
  if (!target) return err(target.error());
  prepare_listing_sparse_state(*target);
  auto entries = list_entries(*target);
  if (!entries) return err(entries.error());
  for (auto& e : *entries) {
    if (e.value("name", std::string()) != last) continue;
    std::vector<json> one{e};
    finish_entries(one, *target);
    return one.front();
  }
  return nullptr;
}

CommandResult path_exists(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  auto project = ctx.registry->get(*id);
  if (!project) return err(not_open_text(*id));
  auto joined = contain_project_path(project->root, *path);
  if (!joined) return err(joined.error());
  std::error_code ec;
  const bool present = fs::exists(fs::status(*joined, ec));
  return !ec && present;
}

// The browser page of an open project: a Vossel project's from its service,
// any other from the tree the open project holds.
CommandResult get_browser_page(CommandContext& ctx, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto project = ctx.registry->get(*id);
  if (!project) return err(not_open_text(*id));
  command_helpers::BrowserQuery q;
  auto text = [&](std::string_view key) { return a.get(key)->get<std::string>(); };
  q.path = text("path");
  q.drill_down = a.get("drillDown")->get<bool>();
  q.folder_sort_field = text("folderSortField");
  q.folder_sort_direction = text("folderSortDirection");
  q.file_sort_field = text("fileSortField");
  q.file_sort_direction = text("fileSortDirection");
  q.filter_text = text("filterText");
  q.hide_hidden = a.get("hideHidden")->get<bool>();
  q.offset = a.get("offset")->get<std::uint64_t>();
  q.limit = a.get("limit")->get<std::uint64_t>();
  if (project->kind == ProjectKind::Vossel) {
    if (!project->vossel) return err("vossel tree not loaded");
    auto page = project->vossel->browse_page(q);
    if (!page) return err(page.error().display());
    return std::move(*page);
  }
  if (!project->browser_tree) return err("the project's tree is not loaded");
  auto page = command_helpers::browse_page(*project->browser_tree, q);
  if (!page) return err(page.error());
  return command_helpers::browser_page_json(*page);
}

}  // namespace

std::expected<fs::path, std::string> contain_project_path(const fs::path& root, std::string_view relative) {
  auto outside = [&] { return std::unexpected("path " + dispatch::lossy_text(relative) + " is outside the project"); };
  fs::path rel(relative);
  if (rel.is_absolute()) return outside();
  fs::path normal = rel.lexically_normal();
  for (const auto& part : normal)
    if (part == "..") return outside();
  fs::path joined = normal.empty() || normal == "." ? root : root / normal;
  // Links are followed by the status query: the resolved place must stay inside.
  std::error_code ec;
  auto real_root = fs::weakly_canonical(root, ec);
  if (ec) return joined;
  auto real = fs::weakly_canonical(joined, ec);
  if (ec) return joined;
  auto r = real.lexically_relative(real_root);
  if (r.empty() || *r.begin() == "..") return outside();
  return joined;
}

void sort_browser_entries(std::vector<json>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const json& x, const json& y) {
    bool fx = folder_like(x), fy = folder_like(y);
    if (fx != fy) return fx;
    return lower(x.value("name", std::string())) < lower(y.value("name", std::string()));
  });
}

void mark_registered_submodules(std::vector<json>& entries, const std::vector<std::string>& registered_ids, bool keep) {
  for (auto& e : entries) {
    if (e.value("kind", std::string()) != "Submodule") continue;
    auto path = e.value("path", std::string());
    std::replace(path.begin(), path.end(), '\\', '/');
    e["has_subfolders"] = !keep && std::find(registered_ids.begin(), registered_ids.end(), path) != registered_ids.end();
  }
}

void install_browser_commands(dispatch::Dispatcher& d, CommandContext& ctx) {
  d.set_body("get_folder_children", [&ctx](const CommandArgs& a) { return get_folder_children(ctx, a); });
  d.set_body("get_file_entry", [&ctx](const CommandArgs& a) { return get_file_entry(ctx, a); });
  d.set_body("path_exists", [&ctx](const CommandArgs& a) { return path_exists(ctx, a); });
  d.set_body("get_browser_page", [&ctx](const CommandArgs& a) { return get_browser_page(ctx, a); });
}

}  // namespace tw2::commands
