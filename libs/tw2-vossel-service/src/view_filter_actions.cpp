#include "tw2/vossel_service/view_filter_actions.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tw2/git_service/arena_tree.hpp"
#include "tw2/vcs/repo_paths.hpp"
#include "tw2/vossel/change_view_filter.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel_service/view_filter_document.hpp"
#include "tw2/vossel_service/view_filter_rule.hpp"

namespace tw2::vossel_service {

namespace fs = std::filesystem;

namespace {

std::string lower_text(std::string_view text) { return git_service::unicode_lower(text); }

// Behind a command failure: the stopped-exclusion text, the rest from the
// step that failed.
class StoppedExclusion final : public vcs::ErrorClassification {
 public:
  StoppedExclusion(std::string message, std::shared_ptr<const vcs::ErrorClassification> inner)
      : message_(std::move(message)), inner_(std::move(inner)) {}
  std::string debug_text() const override {
    return "StoppedExclusion { inner: " + inner_->debug_text() + ", message: \"" + message_ + "\" }";
  }
  std::string display_text() const override { return message_; }
  std::string_view category() const override { return inner_->category(); }
  bool is_retryable() const override { return inner_->is_retryable(); }
  std::string user_message() const override { return message_; }
  vcs::ErrorDetails details() const override {
    vcs::ErrorDetails d = inner_->details();
    d["note"] = std::string(kStoppedExclusionNote);
    return d;
  }

 private:
  std::string message_;
  std::shared_ptr<const vcs::ErrorClassification> inner_;
};

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

vcs::VcsError stopped_exclusion_error(const vcs::VcsError& failure) {
  const auto* failed = failure.get_if<vcs::vcs_errors::CommandFailed>();
  std::string text =
      trimmed(failed && failed->classification ? failed->classification->user_message() : failure.user_message());
  const bool punctuated = !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
  text += punctuated ? " " : ". ";
  text += kStoppedExclusionNote;
  if (failed && failed->classification) {
    vcs::vcs_errors::CommandFailed rewritten = *failed;
    rewritten.classification = std::make_shared<StoppedExclusion>(text, failed->classification);
    return vcs::VcsError(std::move(rewritten));
  }
  return vcs::VcsError::internal(std::move(text));
}

std::expected<void, vcs::VcsError> refuse_when_viewing_other_branch(const VosselService& service) {
  if (service.state().pinned_revision())
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{
        "You are viewing another branch. Go back to your checked-out branch before changing the view filter."}));
  return {};
}

std::expected<void, vcs::VcsError> ensure_tree_ready(const VosselService& service) {
  if (service.state().loading_from_cache.load() || !service.state().tree_loaded())
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
  return {};
}

// Component rule: `file` is `folder` or lies below it, exactly as written.
bool lies_in_components(std::string_view file, std::string_view folder) {
  if (folder.empty()) return true;
  return file == folder || (file.size() > folder.size() && file.starts_with(folder) && file[folder.size()] == '/');
}

std::vector<std::string> files_under_path(const VosselService& service, const std::string& path) {
  std::vector<std::string> out;
  service.state().tree.with_value([&](const ArenaTree& tree) {
    for (const auto& n : tree.nodes)
      if (n.kind == git::TreeNodeKind::File && lies_in_components(n.path, path)) out.push_back(n.path);
  });
  return out;
}

std::set<std::string> known_files(const VosselService& service) {
  std::set<std::string> known;
  const TreeIndex absent = service.state().tree_index();
  service.state().tree.with_value([&](const ArenaTree& tree) {
    for (const auto& n : tree.nodes)
      if (n.kind == git::TreeNodeKind::File && !(absent && absent->contains(n.path))) known.insert(lower_text(n.path));
  });
  return known;
}

std::vector<std::string> paths_holding_nothing(const VosselService& service, const std::vector<std::string>& paths) {
  std::vector<bool> found(paths.size(), false);
  const TreeIndex absent = service.state().tree_index();
  std::vector<std::string> lowered;
  for (const std::string& p : paths) lowered.push_back(lower_text(p));
  const bool loaded = service.state().tree.with_value([&](const ArenaTree& tree) {
    for (const auto& n : tree.nodes) {
      if (n.kind != git::TreeNodeKind::File || (absent && absent->contains(n.path))) continue;
      const std::string path = lower_text(n.path);
      for (std::size_t i = 0; i < paths.size(); ++i)
        if (!found[i] && lies_in_ignoring_case(path, lowered[i])) found[i] = true;
    }
  });
  std::vector<std::string> empty;
  if (!loaded) return empty;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (!found[i]) empty.push_back(paths[i]);
  return empty;
}

std::vector<vossel::ViewFilterLine> backend_lines(const std::vector<ViewFilterRule>& rules) {
  // The document's own text for every rule, so the back end writes exactly
  // what the document model means.
  std::vector<vossel::ViewFilterLine> lines;
  for (const ViewFilterRule& rule : rules) {
    if (const auto* p = std::get_if<ViewFilterPathRule>(&rule)) {
      lines.emplace_back(vossel::ViewFilterRawLine{view_filter_rule_line(*p)});
    } else {
      lines.emplace_back(vossel::ViewFilterRawLine{std::get<ViewFilterRawRule>(rule).text});
    }
  }
  return lines;
}

std::expected<VosselStatus, vcs::VcsError> refuse_merges(std::expected<VosselStatus, vcs::VcsError> status) {
  if (!status) return status;
  const bool conflicted = std::any_of(status->entries.begin(), status->entries.end(), [](const VosselStatusEntry& e) {
    return e.status == VosselFileStatus::Conflicted;
  });
  if (status->merge_in_progress || conflicted)
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::MergeInProgress{}));
  return status;
}

std::expected<void, vcs::VcsError> unstage_when_staged(VosselServiceBridge& bridge, const VosselStatus& status,
                                                       const vossel::LogScope& scope) {
  const bool staged =
      std::any_of(status.entries.begin(), status.entries.end(), [](const VosselStatusEntry& e) { return e.staged; });
  if (!staged) return {};
  return vossel::backend_unstage_all(vossel::ChangeOpContext{
      bridge.service().root(), read_environment_identity(*bridge.service().environment()), scope});
}

std::expected<void, vcs::VcsError> apply_view_filter_change(VosselServiceBridge& bridge,
                                                            const std::vector<ViewFilterRule>& rules,
                                                            const vossel::LogScope& scope, std::string progress) {
  auto changed = vossel::change_view_filter(bridge, bridge.service().root(), backend_lines(rules), scope, progress);
  if (changed) bridge.service().state().set_stopped_exclusion_paths({});
  auto moves = bridge.load_changes(true);
  auto tree = bridge.reload_tree();
  if (!changed) return std::unexpected(changed.error());
  if (!moves) return moves;
  return tree;
}

std::expected<std::vector<ViewFilterRule>, vcs::VcsError> read_rules(const fs::path& root) {
  auto rules = read_view_filter_rules(root);
  if (!rules) return std::unexpected(vcs::VcsError::io(rules.error()));
  return *rules;
}

// The folder to clean under `relative`, when it lies inside the project and
// is a real folder (not reached through a link).
std::optional<fs::path> contained_folder(const fs::path& root, const std::string& relative) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path at = real_root;
  for (const auto& part : fs::path(relative)) {
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
    at /= part;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return std::nullopt;
  }
  if (!fs::is_directory(fs::symlink_status(at, ec))) return std::nullopt;
  return at;
}

std::expected<void, vcs::VcsError> clear_ignored_files(const VosselService& service,
                                                       const std::vector<std::string>& paths) {
  const std::set<std::string> known = known_files(service);
  std::vector<std::string> ignored;
  for (const std::string& p : paths)
    if (!p.empty() && contained_folder(service.root(), p))
      collect_ignored_files(service.root(), p, known, std::nullopt, ignored);
  for (const std::string& rel : ignored) {
    std::error_code ec;
    // fs::remove takes a link itself, never what it points to.
    fs::remove(service.root() / rel, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(vcs::VcsError::internal("Could not remove the ignored file " + rel + ": " + ec.message()));
  }
  for (const std::string& p : paths)
    if (!p.empty())
      if (auto folder = contained_folder(service.root(), p)) remove_empty_directories(*folder);
  return {};
}

}  // namespace

std::string normalised_request_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!out.empty() && out.front() == '/') out.erase(out.begin());
  return out;
}

bool lies_in_ignoring_case(std::string_view path, std::string_view folder) {
  const std::string p = lower_text(path), f = lower_text(folder);
  return p == f || (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/');
}

SparseState vossel_sparse_state(const fs::path& root) {
  auto rules = read_view_filter_rules(root);
  std::vector<ViewFilterRule> list = rules ? *rules : std::vector<ViewFilterRule>{};
  if (!has_effective_rule(list)) return {"disabled", {}};
  SparseState state{"noncone", {}};
  for (const ViewFilterRule& r : list)
    if (auto pattern = view_filter_rule_pattern(r)) state.patterns.push_back(*pattern);
  return state;
}

std::string sparse_state_json(const SparseState& state) {
  return nlohmann::json{{"mode", state.mode}, {"patterns", state.patterns}}.dump();
}

std::vector<std::string> pending_changes_in_paths(const VosselService& service,
                                                  const std::vector<std::string>& requested,
                                                  const std::vector<std::string>& changed) {
  std::vector<std::string> folders;
  for (const std::string& r : requested) folders.push_back(normalised_request_path(r));
  std::vector<std::string> kept;
  for (const std::string& c : changed)
    if (std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return lies_in_ignoring_case(c, f); }))
      kept.push_back(c);
  const std::vector<std::string> stopped = service.state().stopped_exclusion_paths();
  if (stopped.empty()) return kept;
  std::set<std::string> removed;
  for (const std::string& s : stopped) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(service.root() / s, ec))) removed.insert(lower_text(s));
  }
  std::erase_if(kept, [&](const std::string& p) { return removed.contains(lower_text(p)); });
  return kept;
}

void collect_ignored_files(const fs::path& root, const std::string& relative, const std::set<std::string>& known,
                           std::optional<std::size_t> limit, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(root / relative, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename() < b.path().filename();
  });
  for (const fs::directory_entry& e : entries) {
    if (limit && out.size() >= *limit) return;
    const std::string child = (fs::path(relative) / e.path().filename()).generic_string();
    std::error_code type_error;
    const fs::file_status own = e.symlink_status(type_error);
    if (!type_error && fs::is_directory(own)) {
      collect_ignored_files(root, child, known, limit, out);
      continue;
    }
    if (!known.contains(lower_text(child))) out.push_back(child);
  }
}

void remove_empty_directories(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> children;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_error;
    if (fs::is_directory(it->symlink_status(type_error)) && !type_error) children.push_back(it->path());
  }
  if (ec) return;
  for (const fs::path& child : children) remove_empty_directories(child);
  fs::remove(folder, ec);  // fails, and is ignored, when not empty
}

asio::awaitable<std::expected<void, vcs::VcsError>> service_view_filter_action(VosselServiceBridge& bridge,
                                                                               std::vector<std::string> paths,
                                                                               bool clear_ignored,
                                                                               vossel::LogScope scope) {
  VosselService& service = bridge.service();
  for (std::string& p : paths) p = normalised_request_path(p);
  if (auto r = refuse_when_viewing_other_branch(service); !r) co_return r;
  std::vector<fs::path> requested(paths.begin(), paths.end());
  const auto protected_paths = vcs::protected_project_folder_paths(vcs::SparseActionKind::MakeSparse, requested);
  if (!protected_paths.empty())
    co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::ProtectedPath{protected_paths.front().generic_string()}));
  if (auto r = ensure_tree_ready(service); !r) co_return r;
  const std::vector<std::string> empty = paths_holding_nothing(service, paths);
  if (empty.size() == 1) {
    const std::string& p = empty.front();
    const auto slash = p.find_last_of('/');
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    co_return std::unexpected(vcs::VcsError(
        vcs::vcs_errors::NothingToDo{name + " holds no files of the repository, so there is nothing to exclude."}));
  }
  if (empty.size() > 1)
    co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{
        std::to_string(empty.size()) + " items hold no files of the repository, so there is nothing to exclude."}));

  auto status = refuse_merges(co_await bridge.provider()->provider_status(true, scope));
  if (!status) co_return std::unexpected(status.error());
  std::vector<std::string> changed;
  for (const VosselStatusEntry& e : status->entries)
    if (e.kind != VosselNodeKind::Directory) changed.push_back(e.path);
  const auto pending = pending_changes_in_paths(service, paths, changed);
  if (!pending.empty())
    co_return std::unexpected(vcs::VcsError::internal("Cannot exclude \u2014 " + std::to_string(pending.size()) +
                                                      " file(s) have pending changes. Commit or revert them first."));
  auto rules = read_rules(service.root());
  if (!rules) co_return std::unexpected(rules.error());
  for (const std::string& p : paths) {
    const auto files = files_under_path(service, p);
    if (auto edited = exclude_in_view_filter(*rules, p, files); !edited)
      co_return std::unexpected(vossel::view_filter_failure(edited.error()));
  }
  // Only now that nothing can refuse any more is the staged state emptied.
  if (auto unstaged = unstage_when_staged(bridge, *status, scope); !unstaged) co_return unstaged;

  auto applied = apply_view_filter_change(bridge, *rules, scope, "Removing files from disk\u2026");
  if (!applied) {
    std::vector<std::string> removed;
    service.state().changes.with_value([&](const ChangesState& changes) {
      for (const auto& n : changes.tree.nodes)
        if (n.kind == git::TreeNodeKind::File && std::any_of(paths.begin(), paths.end(), [&](const std::string& f) {
              return lies_in_ignoring_case(n.path, f);
            }))
          removed.push_back(n.path);
    });
    service.state().set_stopped_exclusion_paths(removed);
    if (!service.state().stopped_exclusion_paths().empty())
      co_return std::unexpected(stopped_exclusion_error(applied.error()));
    co_return applied;
  }
  if (clear_ignored) co_return clear_ignored_files(service, paths);
  co_return std::expected<void, vcs::VcsError>{};
}

asio::awaitable<std::expected<void, vcs::VcsError>> service_view_filter_download(VosselServiceBridge& bridge,
                                                                                 std::vector<std::string> paths,
                                                                                 vossel::LogScope scope) {
  VosselService& service = bridge.service();
  for (std::string& p : paths) p = normalised_request_path(p);
  if (auto r = refuse_when_viewing_other_branch(service); !r) co_return r;
  if (auto r = ensure_tree_ready(service); !r) co_return r;
  auto status = refuse_merges(co_await bridge.provider()->provider_status(true, scope));
  if (!status) co_return std::unexpected(status.error());
  auto rules = read_rules(service.root());
  if (!rules) co_return std::unexpected(rules.error());
  for (const std::string& p : paths) {
    const auto files = files_under_path(service, p);
    if (auto edited = include_in_view_filter(*rules, p, files); !edited)
      co_return std::unexpected(vossel::view_filter_failure(edited.error()));
  }
  if (auto unstaged = unstage_when_staged(bridge, *status, scope); !unstaged) co_return unstaged;
  co_return apply_view_filter_change(bridge, *rules, scope, "Downloading files\u2026");
}

asio::awaitable<std::expected<void, vcs::VcsError>> service_view_filter_download_all(VosselServiceBridge& bridge,
                                                                                     vossel::LogScope scope) {
  if (auto r = refuse_when_viewing_other_branch(bridge.service()); !r) co_return r;
  auto status = refuse_merges(co_await bridge.provider()->provider_status(true, scope));
  if (!status) co_return std::unexpected(status.error());
  if (auto unstaged = unstage_when_staged(bridge, *status, scope); !unstaged) co_return unstaged;
  co_return apply_view_filter_change(bridge, {}, scope, "Downloading all files\u2026");
}

ExclusionPreflight preflight_view_filter_exclusion(const VosselService& service,
                                                   const std::vector<std::string>& paths) {
  ExclusionPreflight out;
  std::vector<std::string> normal;
  for (const std::string& p : paths) normal.push_back(normalised_request_path(p));
  out.state = vossel_sparse_state(service.root());
  std::vector<fs::path> requested(normal.begin(), normal.end());
  for (const auto& p : vcs::protected_project_folder_paths(vcs::SparseActionKind::MakeSparse, requested))
    out.protected_paths.push_back(p.generic_string());
  std::vector<std::string> changed;
  service.state().changes.with_value([&](const ChangesState& changes) {
    for (const auto& n : changes.tree.nodes)
      if (n.kind == git::TreeNodeKind::File) changed.push_back(n.path);
  });
  out.pending_changes = pending_changes_in_paths(service, normal, changed);
  out.holding_nothing = paths_holding_nothing(service, normal);
  for (const std::string& p : normal) {
    bool names_file = false;
    const bool found = service.state().tree.with_value([&](const ArenaTree& tree) {
      if (const auto* node = git_service::arena_tree_lookup_path(tree, p))
        names_file = node->kind != git::TreeNodeKind::Directory;
      else
        names_file = !fs::path(p).filename().empty();
    });
    if (!found) names_file = !fs::path(p).filename().empty();
    out.names_file.push_back(names_file);
  }
  const std::set<std::string> known = known_files(service);
  for (const std::string& p : normal)
    if (!p.empty() && contained_folder(service.root(), p))
      collect_ignored_files(service.root(), p, known, 3, out.ignored_sample);
  return out;
}

}  // namespace tw2::vossel_service
