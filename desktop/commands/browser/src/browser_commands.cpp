#include "tw2/commands/browser/browser_commands.hpp"

#include <algorithm>
#include <cctype>

#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git_service/repo_state.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/projects/nested_repos.hpp"
#include "tw2/settings/contained_path.hpp"
#include "tw2/vossel_service/browser_drill_down.hpp"
#include "tw2/vossel_service/browser_queries.hpp"
#include "vossel/path/case_fold.hpp"

namespace tw2::commands {
namespace {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

std::unexpected<json> err(std::string text) { return std::unexpected(json(std::move(text))); }

// Full Unicode lower-casing, as names are compared everywhere else.
std::string lower(std::string_view s) { return ::vossel::path::case_fold_text(s); }

bool folder_like(const ordered_json& e) {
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

enum class Containment { Outside, Unfollowable };

// Reads, writes and the status query all follow links, dangling ones too, so
// the place they reach must stay under the root; a loop or an unreadable link
// says nothing of where that place is, and is refused rather than trusted.
std::expected<fs::path, Containment> contain(const fs::path& root, std::string_view relative) {
  fs::path rel(relative);
  if (rel.is_absolute()) return std::unexpected(Containment::Outside);
  fs::path normal = rel.lexically_normal();
  for (const auto& part : normal)
    if (part == "..") return std::unexpected(Containment::Outside);
  fs::path joined = normal.empty() || normal == "." ? root : root / normal;
  const auto real_root = settings::followed_for_write(root);
  const auto real = settings::followed_for_write(joined);
  if (!real_root || !real) return std::unexpected(Containment::Unfollowable);
  if (std::mismatch(real_root->begin(), real_root->end(), real->begin(), real->end()).first != real_root->end())
    return std::unexpected(Containment::Outside);
  return joined;
}

std::string refusal_text(std::string_view relative, Containment why) {
  const std::string shown = dispatch::lossy_text(relative);
  if (why == Containment::Unfollowable) return "path " + shown + " cannot be followed inside the project";
  return "path " + shown + " is outside the project";
}

struct Browser {
  CommandContext& ctx;
  BrowserGitRepos git;
};

// The repository that holds `path`: a registered nested repository when the
// project's registry is known, else the nearest enclosing folder with a
// ".git" entry below the project's root, else the root.
std::expected<Target, std::string> resolve_scope_path(const Browser& b, const std::string& id, std::string path) {
  auto project = b.ctx.registry->get(id);
  if (!project) return std::unexpected(not_open_text(id));
  path = strip_trailing_slashes(std::move(path));
  Target t{project, "", dispatch::lossy_text(path)};
  if (path.empty() || project->kind == ProjectKind::Vossel) return t;
  if (auto contained = contain(project->root, path); !contained)
    return std::unexpected(refusal_text(path, contained.error()));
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
  // A folder with its own ".git" that is no registered repository (an
  // untracked nested one) belongs to the root like any other folder.
  if (b.git.registered) {
    const auto ids = b.git.registered(project->id);
    if (std::find(ids.begin(), ids.end(), path) != ids.end()) {
      t.repo_id = path;
      t.inner_path.clear();
      return t;
    }
    auto held = projects::find_repo_holding_path(ids, path);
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

// The Git service of a project's repository ("" the root), or why there is none.
std::expected<std::shared_ptr<git_service::GitRepoService>, std::string> git_service_of(
    const Browser& b, const OpenProject& project, const std::string& repo_id) {
  if (b.git.service) return b.git.service(project.id, repo_id);
  if (!repo_id.empty() && project.nested_repos)
    if (auto repo = project.nested_repos->resolve_present(project.root, repo_id)) return (*repo)->service;
  return std::unexpected(std::string("tree not loaded"));
}

std::shared_ptr<git_service::GitRepoService> browser_git_service(const Browser& b, const Target& t) {
  if (t.project->kind != ProjectKind::Git) return nullptr;
  auto service = git_service_of(b, *t.project, t.repo_id);
  return service ? *service : nullptr;
}

// Makes sure the target repository's state holds its sparse-checkout state
// before the listing badges entries from it; false when there is no Git
// state to list from. The strict read is used so that a failing query is
// reported rather than stored as "no sparse checkout"; the listing goes on
// either way.
bool prepare_listing_sparse_state(const Browser& b, const Target& t) {
  auto service = browser_git_service(b, t);
  if (!service || git_service::state_not_ready(*service)) return false;
  if (!git_service::is_sparse_loaded(service->state()))
    if (auto loaded = git_service::load_sparse_settings(*service); !loaded)
      logging::log(logging::Level::Warn, "app",
                   "listing " + t.inner_path + ": sparse state unreadable, no sparse badges: " + loaded.error().display());
  return true;
}

std::vector<std::string> registered_repo_ids(const Browser& b, const OpenProject& project) {
  if (b.git.registered) return b.git.registered(project.id);
  std::vector<std::string> ids;
  if (!project.nested_repos) return ids;
  for (const auto& repo : project.nested_repos->all()) ids.push_back(repo->id);
  return ids;
}

// A Git repository's tree (loaded first when its state has none) and the
// working-copy overlay, copied under their read locks. While the tree shows
// a followed branch rather than the working copy, nothing is overlaid.
struct GitListingState {
  git_service::ArenaTree tree;
  std::optional<git_service::ChangesState> overlay;
  bool pinned = false;
};

std::expected<GitListingState, std::string> git_listing_state(git_service::GitRepoService& service) {
  auto& state = service.state();
  if (!git_service::is_tree_loaded(state))
    if (auto loaded = git_service::load_changes_tree(service, vcs::CancellationToken()); !loaded)
      return std::unexpected(loaded.error().display());
  auto tree = git_service::tree(state);
  if (!tree) return std::unexpected(std::string("tree not loaded"));
  GitListingState out{std::move(*tree), std::nullopt, state.try_peek_followed_branch()};
  if (!out.pinned) out.overlay = git_service::changes_state(state);
  return out;
}

std::expected<std::pair<GitListingState, std::shared_ptr<git_service::GitRepoService>>, std::string> git_target_state(
    const Browser& b, const Target& t) {
  auto service = git_service_of(b, *t.project, t.repo_id);
  if (!service) return std::unexpected(service.error());
  if (!*service) return std::unexpected(std::string("tree not loaded"));
  auto state = git_listing_state(**service);
  if (!state) return std::unexpected(state.error());
  return std::pair{std::move(*state), *service};
}

struct Listed {
  std::vector<ordered_json> entries;
  bool pinned = false;  // a Git tree showing a followed branch
};

std::expected<Listed, std::string> list_entries(const Browser& b, const Target& t) {
  if (t.project->kind == ProjectKind::Vossel) {
    if (!t.project->vossel) return std::unexpected(std::string("vossel tree not loaded"));
    auto entries = t.project->vossel->list_folder_entries(t.inner_path);
    if (!entries) return std::unexpected(entries.error().display());
    return Listed{std::move(*entries), false};
  }
  auto git = git_target_state(b, t);
  if (!git) return std::unexpected(git.error());
  Listed out{{}, git->first.pinned};
  const GitListingState& state = git->first;
  for (const auto& node : vossel_service::arena_tree_children_with_changes(state.tree, state.overlay, t.inner_path))
    out.entries.push_back(git_service::tree_node_json(node));
  return out;
}

void finish_entries(const Browser& b, std::vector<ordered_json>& entries, const Target& t, bool pinned) {
  for (auto& e : entries) {
    std::string path = dispatch::lossy_text(e.value("path", std::string()));
    if (!t.repo_id.empty()) path = t.repo_id + "/" + path;
    e["path"] = path;
    e["name"] = dispatch::lossy_text(e.value("name", std::string()));
  }
  mark_registered_submodules(entries, registered_repo_ids(b, *t.project), pinned);
}

CommandResult get_folder_children(const Browser& b, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  auto target = resolve_scope_path(b, *id, *path);
  if (!target) return err(target.error());
  prepare_listing_sparse_state(b, *target);
  auto listed = list_entries(b, *target);
  if (!listed) return err(listed.error());
  sort_browser_entries(listed->entries);
  finish_entries(b, listed->entries, *target, listed->pinned);
  return ordered_json(std::move(listed->entries));
}

CommandResult get_file_entry(const Browser& b, const CommandArgs& a) {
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
  auto target = resolve_scope_path(b, *id, parent);
  if (!target) return err(target.error());
  prepare_listing_sparse_state(b, *target);
  auto listed = list_entries(b, *target);
  if (!listed) return err(listed.error());
  // Names are compared as the listing shows them, so an entry whose name is
  // not UTF-8 is found by the name the page received.
  for (auto& e : listed->entries) {
    if (dispatch::lossy_text(e.value("name", std::string())) != last) continue;
    std::vector<ordered_json> one{e};
    finish_entries(b, one, *target, listed->pinned);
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
  // No name holds a NUL; the status query would stop at it and answer for
  // the path before it.
  if (path->find('\0') != std::string::npos) return false;
  // A path the system cannot follow does not exist for it either.
  auto joined = contain(project->root, *path);
  if (!joined && joined.error() == Containment::Unfollowable) return false;
  if (!joined) return err(refusal_text(*path, joined.error()));
  std::error_code ec;
  const bool present = fs::exists(fs::status(*joined, ec));
  return !ec && present;
}

// The project-relative paths of the registered repositories strictly below
// the target's repository, relative to it, in registry order.
std::vector<std::string> nested_repositories_below(const Browser& b, const Target& t) {
  std::vector<std::string> out;
  for (const auto& repo : registered_repo_ids(b, *t.project)) {
    if (t.repo_id.empty()) out.push_back(repo);
    else if (repo.size() > t.repo_id.size() && repo.starts_with(t.repo_id) && repo[t.repo_id.size()] == '/')
      out.push_back(repo.substr(t.repo_id.size() + 1));
  }
  return out;
}

vossel_service::RepositoryFileListing git_files_of(std::shared_ptr<git_service::GitRepoService> service) {
  return [service = std::move(service)](const vossel_service::BrowserRequest& r)
             -> std::expected<vossel_service::FileListing, std::string> {
    auto state = git_listing_state(*service);
    if (!state) return std::unexpected(state.error());
    return vossel_service::list_repository_files(state->tree, state->overlay, r, true);
  };
}

// The page of a Git project's folder, from the repository that holds it.
std::expected<ordered_json, std::string> git_browser_page(const Browser& b, const Target& t,
                                                  vossel_service::BrowserRequest request) {
  auto git = git_target_state(b, t);
  if (!git) return std::unexpected(git.error());
  auto& [state, service] = *git;
  request.folder = t.inner_path;
  vossel_service::BrowserPage page;
  if (!request.drill_down) {
    page = vossel_service::list_direct_children_page(
        vossel_service::arena_tree_children_with_changes(state.tree, state.overlay, request.folder), request);
  } else {
    std::vector<vossel_service::NestedRepositoryListing> nested;
    if (!state.pinned) {
      for (const auto& path : nested_repositories_below(b, t)) {
        const std::string id = t.repo_id.empty() ? path : t.repo_id + "/" + path;
        auto found = git_service_of(b, *t.project, id);
        vossel_service::NestedRepositoryListing listing{path, {}, {}, false};
        if (found && *found && (*found)->state().try_peek_followed_branch()) listing.left_out = true;
        else if (found && *found) listing.list = git_files_of(*found);
        else listing.resolve_error = found ? std::string("tree not loaded") : found.error();
        nested.push_back(std::move(listing));
      }
    }
    auto listed =
        vossel_service::drill_down_listing(git_files_of(service), std::move(request), std::move(nested), t.repo_id);
    if (!listed) return std::unexpected(listed.error());
    page = std::move(*listed);
  }
  ordered_json out = ordered_json::parse(vossel_service::browser_page_json(page));
  for (const char* key : {"folders", "files"}) {
    std::vector<ordered_json> entries = out[key].get<std::vector<ordered_json>>();
    finish_entries(b, entries, t, state.pinned);
    out[key] = std::move(entries);
  }
  return out;
}

// The pages read the entries first and then the counts, in this order,
// whatever order a back end built the page in.
ordered_json in_page_order(ordered_json page) {
  if (!page.is_object()) return page;
  ordered_json out = ordered_json::object();
  for (const char* key : {"folders", "files", "total_file_count", "total_folder_count", "hidden_file_count",
                          "hidden_folder_count"})
    if (auto it = page.find(key); it != page.end()) out[key] = std::move(*it);
  for (auto& [key, value] : page.items())
    if (!out.contains(key)) out[key] = std::move(value);
  return out;
}

// The browser page of an open project: a Vossel project's from its service,
// a Git project's from the state of the repository holding the folder.
CommandResult get_browser_page(const Browser& b, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto project = b.ctx.registry->get(*id);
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
    return in_page_order(std::move(*page));
  }
  auto target = resolve_scope_path(b, *id, q.path);
  if (!target) return err(target.error());
  vossel_service::BrowserRequest request;
  request.drill_down = q.drill_down;
  request.folder_sort = q.folder_sort_field;
  request.folder_direction = q.folder_sort_direction;
  request.file_sort = q.file_sort_field;
  request.file_direction = q.file_sort_direction;
  request.filter = q.filter_text;
  request.hide_hidden = q.hide_hidden;
  request.offset = q.offset;
  request.limit = q.limit;
  auto page = git_browser_page(b, *target, std::move(request));
  if (!page) return err(page.error());
  return in_page_order(std::move(*page));
}

}  // namespace

std::expected<fs::path, std::string> contain_project_path(const fs::path& root, std::string_view relative) {
  auto contained = contain(root, relative);
  if (!contained) return std::unexpected(refusal_text(relative, contained.error()));
  return *contained;
}

void sort_browser_entries(std::vector<ordered_json>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const ordered_json& x, const ordered_json& y) {
    bool fx = folder_like(x), fy = folder_like(y);
    if (fx != fy) return fx;
    return lower(x.value("name", std::string())) < lower(y.value("name", std::string()));
  });
}

void mark_registered_submodules(std::vector<ordered_json>& entries, const std::vector<std::string>& registered_ids, bool keep) {
  for (auto& e : entries) {
    if (e.value("kind", std::string()) != "Submodule") continue;
    auto path = e.value("path", std::string());
    std::replace(path.begin(), path.end(), '\\', '/');
    e["has_subfolders"] = !keep && std::find(registered_ids.begin(), registered_ids.end(), path) != registered_ids.end();
  }
}

void install_browser_commands(dispatch::Dispatcher& d, CommandContext& ctx, BrowserGitRepos git) {
  auto b = std::make_shared<const Browser>(Browser{ctx, std::move(git)});
  d.set_body("get_folder_children", [b](const CommandArgs& a) { return get_folder_children(*b, a); });
  d.set_body("get_file_entry", [b](const CommandArgs& a) { return get_file_entry(*b, a); });
  d.set_body("path_exists", [&ctx](const CommandArgs& a) { return path_exists(ctx, a); });
  d.set_body("get_browser_page", [b](const CommandArgs& a) { return get_browser_page(*b, a); });
}

}  // namespace tw2::commands
