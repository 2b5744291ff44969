#include "tw2/vossel_service/background_loads.hpp"

#include <cstdio>

#include "tw2/git_service/arena_tree.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel/read_branch_reload.hpp"
#include "tw2/vossel_service/parallel_stat.hpp"
#include "tw2/vossel_service/view_filter_document.hpp"

namespace tw2::vossel_service {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> strip_root(const fs::path& root, const fs::path& path) {
  const fs::path normal_root = root.lexically_normal();
  const fs::path normal_path = path.lexically_normal();
  auto [r, p] = std::mismatch(normal_root.begin(), normal_root.end(), normal_path.begin(), normal_path.end());
  // A trailing separator of the root leaves one empty component behind.
  if (r != normal_root.end() && !(std::next(r) == normal_root.end() && r->empty())) return std::nullopt;
  fs::path rest;
  for (; p != normal_path.end(); ++p) rest /= *p;
  return rest.generic_string();
}

struct HeadRecord {
  std::string branch;
  std::uint64_t local_number = 0;
  bool operator==(const HeadRecord&) const = default;
};

std::optional<HeadRecord> read_head_record(const VosselState& state) {
  auto branch = state.current_branch.read();
  if (!branch) return std::nullopt;
  return HeadRecord{branch->id, branch->local_revision_number};
}

std::string rendered_view_text(const fs::path& root) {
  auto rules = read_view_filter_rules(root);
  return rules ? view_filter_text(*rules) : std::string();
}

void write_failure(const FailureWriter& failures, std::string_view prefix, const vcs::VcsError& error) {
  failures(std::string(prefix) + error.display() + "\n");
}

}  // namespace

FailureWriter standard_error_writer() {
  return [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
}

std::optional<std::string> watcher_relative_path(const fs::path& root, const fs::path& path) {
  if (auto r = strip_root(root, path)) return r;
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  if (auto r = strip_root(canonical_root, path)) return r;
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) return std::nullopt;
  return strip_root(canonical_root, parent / path.filename());
}

bool batch_changes_structure(const fs::path& root, const ArenaTree& tree, const WatcherBatch& batch) {
  if (batch.rescan) return true;
  for (const fs::path& path : batch.paths) {
    auto relative = watcher_relative_path(root, path);
    if (!relative) continue;
    std::error_code ec;
    const bool is_dir = fs::is_directory(fs::symlink_status(path, ec)) && !ec;
    const git_service::TreeNode* node = git_service::arena_tree_lookup_path(tree, *relative);
    if (node ? (node->kind == git::TreeNodeKind::Directory) != is_dir : is_dir) return true;
  }
  return false;
}

void run_background_loads(VosselServiceBridge& bridge, const SlicePublisher& publish, const FailureWriter& failures) {
  VosselState& state = bridge.service().state();
  if (auto tree = bridge.reload_tree(); tree) {
    publish(3);
  } else {
    write_failure(failures, "background vossel load_tree failed: ", tree.error());
  }
  if (auto changes = bridge.load_changes(true); changes) {
    publish(1);
    publish(5);
  } else {
    write_failure(failures, "background vossel load_changes failed: ", changes.error());
    return;
  }
  if (auto history = bridge.reload_service_history(); history) {
    publish(0);
  } else {
    write_failure(failures, "background vossel load_history failed: ", history.error());
  }
  if (auto branches = vossel::load_branches(bridge, vossel::LogScope{}); branches) {
    publish(2);
  } else {
    write_failure(failures, "background vossel load_branches failed: ", branches.error());
  }

  std::vector<StatPair> files;
  const bool has_tree = state.tree.with_value([&](const ArenaTree& tree) {
    for (const git_service::TreeNode& n : tree.nodes) {
      if (n.kind != git::TreeNodeKind::File) continue;
      files.push_back({n.path, n.absolute_path.value_or(git::join_absolute_path(state.root().string(), n.path))});
    }
  });
  if (!has_tree) return;
  auto stats = parallel_stat(files);
  if (!stats) return;
  const bool changed = state.tree.modify_if([&](ArenaTree& tree) {
    bool any = false;
    for (const StatResult& s : *stats)
      any |= git_service::arena_tree_set_file_stat(tree, s.relative, s.size, static_cast<std::uint64_t>(s.mtime_ms));
    if (any) git_service::arena_tree_aggregate_folders(tree);
    return any;
  });
  if (changed) publish(3);
}

std::vector<std::uint8_t> refresh_after_fs_events(VosselServiceBridge& bridge, const WatcherBatch& batch,
                                                  const SlicePublisher& publish, const FailureWriter& failures) {
  VosselState& state = bridge.service().state();
  bool structure_changed = false;
  if (!state.checkout_position.is_loaded()) {
    state.tree.with_value(
        [&](const ArenaTree& tree) { structure_changed = batch_changes_structure(state.root(), tree, batch); });
  }
  const bool view_changed = rendered_view_text(state.root()) != state.view_text();
  const auto before = read_head_record(state);

  std::vector<std::uint8_t> slices;
  auto fail = [&](const vcs::VcsError& error) {
    write_failure(failures, "vossel watcher: refresh failed: ", error);
    return std::vector<std::uint8_t>{};
  };
  if (auto changes = bridge.load_changes(true); !changes) return fail(changes.error());
  const auto after = read_head_record(state);
  const bool head_moved = before && (!after || *after != *before);
  slices = {1, 5};
  if (structure_changed || view_changed || head_moved) {
    if (auto tree = bridge.reload_tree(); !tree) return fail(tree.error());
    slices.push_back(3);
    if (view_changed) slices.push_back(6);
  }
  if (head_moved) {
    if (auto history = bridge.reload_service_history(); !history) return fail(history.error());
    if (auto branches = bridge.load_branches_debounced(); !branches)
      logging::log(logging::Level::Warn, "app", "vossel: load_branches after an external head move failed",
                   {{"repo", state.root().string()}, {"error", branches.error().display()}});
    slices.push_back(0);
    slices.push_back(2);
  }
  for (std::uint8_t s : slices) publish(s);
  return slices;
}

}  // namespace tw2::vossel_service
