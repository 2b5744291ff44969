#include "tw2/commands/timeline/changed_entries.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>

#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/dispatch/result_records.hpp"
#include "tw2/file_metadata/cache/content_locator.hpp"
#include "tw2/git/tree_records.hpp"
#include "tw2/git_service/sparse_marking.hpp"

namespace tw2::commands::timeline {

using git_service::TreeNode;

std::string last_path_part(std::string_view text) {
  const auto at = text.rfind('/');
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

bool is_listed_change(const TreeNode& node) {
  using Kind = git::TreeNodeKind;
  if (node.kind == Kind::Directory || node.kind == Kind::Symlink) return false;
  if (node.status == git_service::NodeStatus::Conflicted) return false;
  if (node.kind == Kind::File) return true;
  if (!node.submodule)
    return node.status == git_service::NodeStatus::Added || node.status == git_service::NodeStatus::Deleted;
  if (node.submodule->added_or_removed) return true;
  return node.submodule->relation == git::SubmoduleRelation::Behind ||
         node.submodule->relation == git::SubmoduleRelation::Diverged;
}

void apply_cached_labels(file_metadata::MetadataProvider* provider, std::vector<TreeNode>& nodes) {
  if (!provider) return;
  std::vector<file_metadata::ContentLocator> keys;
  for (const TreeNode& n : nodes)
    if (!n.display_name && !n.object_class && n.thumbnail_key)
      if (auto locator = file_metadata::parse_content_locator(*n.thumbnail_key)) keys.push_back(std::move(*locator));
  if (keys.empty()) return;
  auto stored = provider->metadata_batch(keys);
  if (!stored || stored->empty()) return;
  struct Labels {
    std::optional<std::string> display_name, object_class;
  };
  std::map<std::string, Labels> by_key;
  for (const auto& [locator, meta] : *stored) {
    Labels l;
    if (meta.is_object()) {
      if (auto it = meta.find("actor_label"); it != meta.end() && it->is_string()) l.display_name = it->get<std::string>();
      if (auto it = meta.find("object_class"); it != meta.end() && it->is_string()) l.object_class = it->get<std::string>();
    }
    by_key[file_metadata::format_content_locator(locator)] = std::move(l);
  }
  for (TreeNode& n : nodes) {
    if (n.display_name || n.object_class || !n.thumbnail_key) continue;
    // Keys are compared in their canonical text form, so a key written with
    // another spelling of the same locator still finds its labels.
    auto locator = file_metadata::parse_content_locator(*n.thumbnail_key);
    if (!locator) continue;
    auto it = by_key.find(file_metadata::format_content_locator(*locator));
    if (it == by_key.end()) continue;
    n.display_name = it->second.display_name;
    n.object_class = it->second.object_class;
  }
}

namespace {

bool lowered_holds(const std::optional<std::string>& text, const std::string& needle) {
  return text && git_service::unicode_lower(*text).find(needle) != std::string::npos;
}

std::string parent_folder_lower(const std::string& path) {
  const auto at = path.rfind('/');
  if (at == std::string::npos) return {};
  return git_service::unicode_lower(dispatch::lossy_text(path.substr(0, at)));
}

}  // namespace

void sort_tree_nodes(std::vector<TreeNode>& nodes, const std::optional<std::string>& field,
                     const std::optional<std::string>& direction) {
  const bool desc = direction && *direction == "desc";
  const std::string f = field.value_or("name");
  auto ordered = [desc](auto less) {
    return [desc, less](const TreeNode& a, const TreeNode& b) { return desc ? less(b, a) : less(a, b); };
  };
  if (f == "modified") {
    auto time = [](const TreeNode& n) {
      return n.mtime ? static_cast<std::int64_t>(*n.mtime) : std::numeric_limits<std::int64_t>::min();
    };
    std::stable_sort(nodes.begin(), nodes.end(),
                     ordered([&](const TreeNode& a, const TreeNode& b) { return time(a) < time(b); }));
  } else if (f == "location") {
    std::vector<std::pair<std::string, std::size_t>> keyed;
    for (std::size_t i = 0; i < nodes.size(); ++i) keyed.emplace_back(parent_folder_lower(nodes[i].path), i);
    std::stable_sort(keyed.begin(), keyed.end(), [desc](const auto& a, const auto& b) {
      return desc ? b.first < a.first : a.first < b.first;
    });
    std::vector<TreeNode> out;
    out.reserve(nodes.size());
    for (auto& [key, i] : keyed) out.push_back(std::move(nodes[i]));
    nodes = std::move(out);
  } else if (f == "size") {
    std::stable_sort(nodes.begin(), nodes.end(), ordered([](const TreeNode& a, const TreeNode& b) {
                       return a.size.value_or(0) < b.size.value_or(0);
                     }));
  } else {
    struct Key {
      std::string primary, name;
    };
    std::vector<std::pair<Key, std::size_t>> keyed;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      std::string name = git_service::unicode_lower(nodes[i].name);
      std::string primary = nodes[i].display_name ? git_service::unicode_lower(*nodes[i].display_name) : name;
      keyed.push_back({{std::move(primary), std::move(name)}, i});
    }
    auto less = [](const Key& a, const Key& b) {
      if (a.primary != b.primary) return a.primary < b.primary;
      return a.name < b.name;
    };
    std::stable_sort(keyed.begin(), keyed.end(),
                     [&](const auto& a, const auto& b) { return desc ? less(b.first, a.first) : less(a.first, b.first); });
    std::vector<TreeNode> out;
    out.reserve(nodes.size());
    for (auto& [key, i] : keyed) out.push_back(std::move(nodes[i]));
    nodes = std::move(out);
  }
}

std::pair<std::size_t, std::size_t> page_bounds(std::size_t n, std::optional<std::uint64_t> offset,
                                                std::optional<std::uint64_t> limit) {
  const std::uint64_t start = std::min<std::uint64_t>(offset.value_or(0), n);
  const std::uint64_t want = limit.value_or(n);
  const std::uint64_t end = want > std::numeric_limits<std::uint64_t>::max() - start ? n : std::min<std::uint64_t>(n, start + want);
  return {static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

namespace {

// The components of a relative path; none for an absolute path or one with
// "..". Empty and "." parts are dropped, as path comparison does.
std::optional<std::vector<std::string>> plain_components(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    auto next = path.find('/', at);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(at, next - at);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = next + 1;
  }
  return parts;
}

}  // namespace

std::expected<std::string, std::string> folder_in_repository(std::string_view prefix, std::string_view folder) {
  if (prefix.empty() || folder.empty()) return std::string(folder);
  auto outside = [&] { return std::string(folder) + " is not inside " + last_path_part(prefix); };
  const auto repo = plain_components(prefix);
  const auto parts = plain_components(folder);
  if (!repo || !parts) return std::unexpected(outside());
  if (*parts == *repo) return std::string();
  if (parts->size() <= repo->size() || !std::equal(repo->begin(), repo->end(), parts->begin()))
    return std::unexpected(outside());
  std::string rest;
  for (std::size_t i = repo->size(); i < parts->size(); ++i) rest = join_with_slash(rest, (*parts)[i]);
  return dispatch::lossy_text(rest);
}

FolderAggregation aggregate_change_folders(const std::vector<ChangePair>& pairs, std::string_view folder) {
  std::map<std::string, std::map<std::string, std::uint32_t>> counts;
  FolderAggregation out;
  for (const ChangePair& p : pairs) {
    std::string_view rest = p.path;
    if (!folder.empty()) {
      if (rest.size() <= folder.size() || rest.substr(0, folder.size()) != folder || rest[folder.size()] != '/')
        continue;
      rest.remove_prefix(folder.size() + 1);
    }
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      out.files.insert(p.path);
      continue;
    }
    ++counts[join_with_slash(folder, rest.substr(0, slash))][p.status];
  }
  for (auto& [path, by_status] : counts) {
    FolderSummary s;
    s.path = path;
    s.name = last_path_part(path);
    for (const auto& [status, n] : by_status) {
      s.status_counts.push_back({status, n});
      s.file_count += n;
    }
    std::stable_sort(s.status_counts.begin(), s.status_counts.end(),
                     [](const auto& a, const auto& b) { return a.count > b.count; });
    out.folders.push_back(std::move(s));
  }
  return out;
}

namespace {

std::string file_name_of(const std::string& path) { return last_path_part(path); }

std::string folder_of_lower(const std::string& path) {
  const auto at = path.rfind('/');
  return at == std::string::npos ? std::string() : git_service::unicode_lower(path.substr(0, at));
}

}  // namespace

void mark_sparse_entries(const TimelineEnv& env, const operations::RepoHandle& repo,
                         std::vector<git::ChangedFileEntry>& entries) {
  if (entries.empty()) return;
  if (repo.is_vossel()) {
    if (!env.vossel) return;
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.path);
    auto excluded = env.vossel->view_filter_excludes(repo, paths);
    if (!excluded || excluded->size() != entries.size()) return;
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].is_sparse = (*excluded)[i];
    return;
  }
  if (!repo.git) return;
  auto sparse = git_service::sparse_settings(repo.git->state());
  if (!sparse || sparse->mode == git::SparseMode::None) return;
  const auto matcher = git_service::build_sparse_matcher(sparse->mode, sparse->patterns);
  for (auto& e : entries) {
    std::string path = e.path;
    std::replace(path.begin(), path.end(), '\\', '/');
    e.is_sparse = git_service::sparse_path_is_excluded(path, matcher, false);
  }
}

nlohmann::ordered_json page_commit_files(const TimelineEnv& env, const operations::RepoHandle& repo,
                                         std::vector<git::ChangedFileEntry> entries, const CommitFilesQuery& query) {
  dispatch::ChangeSummary summary;
  for (const auto& e : entries) {
    const bool binary_or_sub = e.is_binary || e.is_submodule;
    if (!binary_or_sub) {
      summary.additions += e.additions;
      summary.deletions += e.deletions;
    }
    if (e.status == "added" || e.status == "copied") ++summary.added;
    else if (e.status == "deleted") ++summary.deleted;
    else if (e.status == "renamed") ++summary.renamed;
    else if (e.status == "modified" && (binary_or_sub || (e.additions == 0 && e.deletions == 0))) ++summary.modified;
  }

  std::vector<git::ChangedFileEntry> kept;
  if (query.filter && !query.filter->empty()) {
    const std::string needle = git_service::unicode_lower(*query.filter);
    for (const auto& e : entries)
      if (git_service::unicode_lower(file_name_of(e.path)).find(needle) != std::string::npos ||
          lowered_holds(e.display_name, needle) || lowered_holds(e.object_class, needle))
        kept.push_back(e);
  } else {
    kept = std::move(entries);
  }

  const bool desc = query.sort_direction && *query.sort_direction == "desc";
  const std::string field = query.sort_field.value_or("name");
  std::vector<std::pair<std::pair<std::string, std::string>, std::size_t>> keyed;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& e = kept[i];
    if (field == "location") {
      keyed.push_back({{folder_of_lower(e.path), {}}, i});
    } else if (field == "status") {
      keyed.push_back({{e.status, {}}, i});
    } else {
      std::string name = git_service::unicode_lower(file_name_of(e.path));
      std::string primary = e.display_name ? git_service::unicode_lower(*e.display_name) : name;
      keyed.push_back({{std::move(primary), std::move(name)}, i});
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [desc](const auto& a, const auto& b) { return desc ? b.first < a.first : a.first < b.first; });

  const auto [start, end] = page_bounds(keyed.size(), query.offset, query.limit);
  std::vector<git::ChangedFileEntry> page;
  for (std::size_t i = start; i < end; ++i) page.push_back(std::move(kept[keyed[i].second]));
  mark_sparse_entries(env, repo, page);
  for (auto& e : page) {
    e.path = join_with_slash(repo.repo_id, e.path);
    if (e.old_path) e.old_path = join_with_slash(repo.repo_id, *e.old_path);
  }
  dispatch::CommitFilesPage reply;
  reply.entries = changed_file_entries_json(page);
  reply.total_count = keyed.size();
  reply.summary = summary;
  return dispatch::to_ordered_json(reply);
}

}  // namespace tw2::commands::timeline
