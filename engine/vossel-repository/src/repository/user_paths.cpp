/*
 * Turns paths named by a user into paths relative to the working tree, and splits path lists
 * between a repository and the layers mounted in it. Resolving reports and skips a bad path;
 * splitting is plain text matching that touches no files.
 */
#include "vossel/repository/user_paths.hpp"

#include <algorithm>

#include "vossel/base/log_sink.hpp"
#include "vossel/path/relativize.hpp"
#include "vossel/repository/log_label.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::repository {

namespace {

constexpr std::string_view kPathLogTarget = "vossel_revision::path";

void log_path_info(const std::string& message) {
  if (base::log_enabled(base::kLogInfo)) base::emit_vossel_log_message(base::kLogInfo, kPathLogTarget, message);
}

}  // namespace

RepositoryResult<std::vector<path::VosselPath>> resolve_user_paths(const Repository& repository,
                                                                  const std::vector<std::string>& paths) {
  if (repository.working_tree.empty())
    return std::unexpected(RepositoryError::internal("repository context has no working-tree path"));
  const std::string root = repository.working_tree.string();
  std::vector<path::VosselPath> out;
  out.reserve(paths.size());
  for (const auto& request : paths) {
    auto relative = path::relativize_path_under_root(root, request, path::RootCaseRule::Exact);
    // One bad path does not fail the call, so the result can be shorter than paths and its indexes
    // need not match.
    if (!relative) {
      storage::emit_engine_event(storage::make_engine_event(
          storage::EngineEventKind::InvalidPathIgnored,
          storage::InvalidPathIgnoredEvent{storage::EventText::copy(request)}));
      log_path_info("Ignoring invalid path: " + request);
      continue;
    }
    log_path_info("User path [" + request + "] transformed to relative path [" +
                  std::string(path::path_ref_as_str(*relative)) + "] in repository " +
                  repository_log_label(repository.name));
    out.push_back(std::move(*relative));
  }
  return out;
}

// In each layer's list an empty string stands for the whole layer, and an empty list means that no
// path reaches it. The first layer that contains a path takes it.
PathShares partition_paths_by_layer(const std::vector<std::string>& paths, const std::vector<config::Layer>& layers) {
  PathShares out;
  out.layers.resize(layers.size());
  for (const auto& path : paths) {
    bool inside = false;
    for (std::size_t i = 0; i < layers.size() && !inside; ++i) {
      const std::string& target = layers[i].target_path;
      if (path == target) {
        out.layers[i].emplace_back();
        inside = true;
      } else if (path.size() > target.size() && path.starts_with(target) && path[target.size()] == '/') {
        // With target "lib", "lib/a.c" becomes "a.c"; "library" does not match, as the next
        // character must be '/'.
        out.layers[i].push_back(path.substr(target.size() + 1));
        inside = true;
      }
    }
    if (inside) continue;
    out.repository.push_back(path);
    // A path above a layer covers it too: "src" stays with the repository and also selects all of
    // a layer at "src/lib". An empty path selects every layer.
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const std::string& target = layers[i].target_path;
      if (path.empty() || (target.size() > path.size() && target.starts_with(path) && target[path.size()] == '/'))
        out.layers[i].emplace_back();
    }
  }
  for (auto& list : out.layers) {
    // The whole layer makes narrower entries redundant.
    if (std::find(list.begin(), list.end(), std::string()) != list.end()) {
      list.assign(1, std::string());
      continue;
    }
    // Sorting comes first because unique drops only adjacent duplicates.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return out;
}

}  // namespace vossel::repository
