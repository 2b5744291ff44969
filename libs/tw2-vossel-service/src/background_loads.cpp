#include "tw2/vossel_service/background_loads.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "tw2/git/tree_records.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel_service/view_filter_document.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

constexpr std::chrono::milliseconds kBranchLoadSpacing{750};

void write_error_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
}

asio::thread_pool& background_stat_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

struct HeadRecord {
  std::string branch_id;
  std::uint64_t local_revision_number = 0;
  bool operator==(const HeadRecord&) const = default;
};

std::optional<HeadRecord> head_record(const VosselState& state) {
  auto branch = state.current_branch.read();
  if (!branch) return std::nullopt;
  return HeadRecord{branch->id, branch->local_revision_number};
}

// `path` relative to `root`: by the stored root, then the canonical root,
// then with the parent folder canonicalised; none when none works.
std::optional<std::string> relative_to_root(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto strip = [](const std::filesystem::path& base, const std::filesystem::path& p) -> std::optional<std::string> {
    auto [b, q] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
    if (b != base.end()) return std::nullopt;
    std::filesystem::path rest;
    for (; q != p.end(); ++q) rest /= *q;
    return rest.generic_string();
  };
  if (auto r = strip(root, path)) return r;
  std::error_code ec;
  const auto canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  if (auto r = strip(canonical_root, path)) return r;
  const auto parent = std::filesystem::canonical(path.parent_path(), ec);
  if (ec) return std::nullopt;
  return strip(canonical_root, parent / path.filename());
}

bool is_directory_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool structure_changed(const VosselState& state, const WatcherBatch& batch) {
  if (state.checkout_position.is_loaded()) return false;
  bool changed = false;
  state.tree.with_value([&](const ArenaTree& tree) {
    if (batch.rescan) {
      changed = true;
      return;
    }
    for (const std::filesystem::path& p : batch.paths) {
      auto relative = relative_to_root(state.root(), p);
      if (!relative) continue;
      const bool on_disk_dir = is_directory_no_follow(p);
      const git_service::TreeNode* node = git_service::arena_tree_lookup_path(tree, *relative);
      if (node ? ((node->kind == git::TreeNodeKind::Directory) != on_disk_dir) : on_disk_dir) {
        changed = true;
        return;
      }
    }
  });
  return changed;
}

std::string rendered_view_text(const std::filesystem::path& root) {
  auto rules = read_view_filter_rules(root);
  return rules ? view_filter_text(*rules) : std::string();
}

asio::awaitable<void> fill_tree_sizes(VosselService& service, const SlicePublisher& publish) {
  VosselState& state = service.state();
  std::vector<std::pair<std::string, std::string>> files;
  const std::string root = service.root().native();
  const bool present = state.tree.with_value([&](const ArenaTree& tree) {
    for (const git_service::TreeNode& n : tree.nodes)
      if (n.kind == git::TreeNodeKind::File)
        files.emplace_back(n.path, n.absolute_path.value_or(git::join_absolute_path(root, n.path)));
  });
  if (!present) co_return;
  std::vector<StatResult> stats;
  try {
    auto run = [&]() -> asio::awaitable<std::vector<StatResult>> { co_return parallel_stat(files); };
    auto done = co_await asio::co_spawn(background_stat_pool(), run(), asio::use_awaitable);
    stats = std::move(done);
  } catch (const std::exception&) {
    co_return;
  }
  const bool changed = state.tree.modify_if([&](ArenaTree& tree) {
    bool any = false;
    for (const StatResult& s : stats)
      if (s.mtime_ms >= 0 &&
          git_service::arena_tree_set_file_stat(tree, s.path, s.size, static_cast<std::uint64_t>(s.mtime_ms)))
        any = true;
    if (any) git_service::arena_tree_aggregate_folders(tree);
    return any;
  });
  if (changed) publish(SliceKind::Tree);
}

}  // namespace

asio::awaitable<std::expected<void, vcs::VcsError>> load_branch_list(VosselService& service,
                                                                     VosselLoadProviders& providers) {
  auto listed = co_await providers.branch_infos();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  service.state().branches.update_if_changed(std::move(*listed));
  co_return std::expected<void, vcs::VcsError>{};
}

asio::awaitable<std::expected<void, vcs::VcsError>> BranchLoadGate::load_branches(VosselService& service,
                                                                                  VosselLoadProviders& providers) {
  {
    std::lock_guard lock(mutex_);
    if (finished_ && std::chrono::steady_clock::now() - *finished_ < kBranchLoadSpacing)
      co_return std::expected<void, vcs::VcsError>{};
  }
  auto loaded = co_await load_branch_list(service, providers);
  std::lock_guard lock(mutex_);
  finished_ = std::chrono::steady_clock::now();
  co_return loaded;
}

asio::awaitable<void> run_background_loads(std::shared_ptr<VosselService> service,
                                           std::shared_ptr<VosselLoadProviders> providers, SlicePublisher publish) {
  auto tree = co_await load_tree(*service, *providers);
  if (tree)
    publish(SliceKind::Tree);
  else
    write_error_line("background vossel load_tree failed: " + tree.error().display());
  auto changes = co_await vossel_service::load_changes(*service, *providers, true);
  if (!changes) {
    write_error_line("background vossel load_changes failed: " + changes.error().display());
    co_return;
  }
  publish(SliceKind::Changes);
  publish(SliceKind::PullState);
  auto history = co_await load_history(*service, *providers);
  if (history)
    publish(SliceKind::History);
  else
    write_error_line("background vossel load_history failed: " + history.error().display());
  auto branches = co_await load_branch_list(*service, *providers);
  if (branches)
    publish(SliceKind::Branches);
  else
    write_error_line("background vossel load_branches failed: " + branches.error().display());
  co_await fill_tree_sizes(*service, publish);
}

asio::awaitable<void> refresh_after_fs_events(std::shared_ptr<VosselService> service,
                                              std::shared_ptr<VosselLoadProviders> providers,
                                              std::shared_ptr<BranchLoadGate> gate, WatcherBatch batch,
                                              SlicePublisher publish) {
  VosselState& state = service->state();
  const bool structure = structure_changed(state, batch);
  const bool view = rendered_view_text(service->root()) != state.view_text();
  const auto before = head_record(state);
  std::vector<SliceKind> slices{SliceKind::Changes, SliceKind::PullState};
  auto fail = [](const vcs::VcsError& e) { write_error_line("vossel watcher: refresh failed: " + e.display()); };

  auto changes = co_await vossel_service::load_changes(*service, *providers, true);
  if (!changes) {
    fail(changes.error());
    co_return;
  }
  const auto after = head_record(state);
  const bool head_moved = before && (!after || *after != *before);
  if (structure || view || head_moved) {
    auto tree = co_await load_tree(*service, *providers);
    if (!tree) {
      fail(tree.error());
      co_return;
    }
    slices.push_back(SliceKind::Tree);
    if (view) slices.push_back(SliceKind::Sparse);
  }
  if (head_moved) {
    auto history = co_await load_history(*service, *providers);
    if (!history) {
      fail(history.error());
      co_return;
    }
    auto branches = co_await gate->load_branches(*service, *providers);
    if (!branches)
      logging::log(logging::Level::Warn, "app", "vossel: load_branches after an external head move failed",
                   {{"repo", service->root().string()}, {"error", branches.error().display()}});
    slices.push_back(SliceKind::History);
    slices.push_back(SliceKind::Branches);
  }
  for (SliceKind s : slices) publish(s);
}

}  // namespace tw2::vossel_service
