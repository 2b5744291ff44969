#include "vossel/file_calls/stage_paths.hpp"

#include <algorithm>
#include <array>
#include <asio/this_coro.hpp>
#include <chrono>
#include <map>
#include <set>

#include "path_staging.hpp"
#include "stage_log.hpp"
#include "vossel/file_calls/stage_layers.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/path/relativize.hpp"
#include "vossel/stage/dirty_tracking.hpp"
#include "vossel/stage/staging_events.hpp"
#include "vossel/state/child_collections.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/periodic_ticker.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

namespace {

using error_set::StageError;
using stage::StageResult;
namespace nf = state::node_flags;

constexpr std::size_t kResolutionTaskLimit = 1000;
constexpr std::size_t kStagingTaskLimit = 1000;  // waits while more than this many run
constexpr auto kProgressPeriod = std::chrono::milliseconds(500);

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Path order: bytewise with '/' below every other byte, so a folder's
// contents sort right after it, before its siblings that extend its name.
bool path_order_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

std::size_t shared_components(std::string_view a, std::string_view b) {
  const auto ca = components(a);
  const auto cb = components(b);
  std::size_t n = 0;
  while (n < ca.size() && n < cb.size() && ca[n] == cb[n]) ++n;
  return n;
}

std::string join_display(std::string_view base, std::string_view rest) {
  if (base.empty()) return std::string(rest);
  if (rest.empty()) return std::string(base);
  return std::string(base) + "/" + std::string(rest);
}

// The folders staged ahead of the paths, by their on-disk spelling.
struct ResolvedAncestor {
  state::NodeId node = state::INVALID_NODE;
};
using ResolvedAncestors = std::map<std::string, ResolvedAncestor>;

// The deepest recorded folder that `path` lies below (not `path` itself).
std::pair<std::string, state::NodeId> find_deepest_resolved_ancestor(const ResolvedAncestors& map,
                                                                      std::string_view path) {
  std::string_view rest = path;
  while (true) {
    const auto slash = rest.rfind('/');
    if (slash == std::string_view::npos) break;
    rest = rest.substr(0, slash);
    auto it = map.find(std::string(rest));
    if (it != map.end() && !state::is_no_node(it->second.node)) return {it->first, it->second.node};
  }
  return {std::string(), state::ROOT_NODE};
}

// Takes the next finished task; the first error is kept, later ones dropped.
template <class T>
asio::awaitable<bool> take_one(state::TaskGroup<StageResult<T>>& group, std::optional<StageError>& first,
                               std::string_view join_context, std::vector<T>* values = nullptr) {
  auto outcome = co_await group.next();
  if (!outcome) co_return false;
  if (!outcome->has_value()) {
    if (!first) first = StageError::internal("the task ended abnormally").context(join_context);
  } else if (!(*outcome)->has_value()) {
    if (!first) first = std::move(**outcome).error();
  } else if (values != nullptr) {
    values->push_back(std::move(***outcome));
  }
  co_return true;
}

struct StagingTask {
  std::string display;  // repository-relative path, for the ancestor map
  StageResult<StagedPath> result;
};

}  // namespace

std::optional<path::VosselPath> check_requested_stage_path(std::string_view request, std::string_view working_tree) {
  auto relative = path::relativize_path_under_root(working_tree, request, path::RootCaseRule::Exact);
  if (relative) return std::move(*relative);
  storage::emit_engine_event(storage::make_engine_event(storage::EngineEventKind::InvalidPathIgnored,
                                                        storage::InvalidPathIgnoredEvent{storage::EventText::copy(request)}));
  log_stage_info(kFileStageLogTarget, [&] { return "Ignoring invalid path: " + std::string(request); });
  return std::nullopt;
}

LayerPlacement find_layer_of_path(std::string_view path, const std::vector<LayerTarget>& layers) {
  LayerPlacement placement;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string& target = layers[i].config.target_path;
    if (path == target) {
      placement.entries.push_back({i, std::string()});
      placement.in_repository = false;
      return placement;
    }
    if (path.size() > target.size() && path.starts_with(target) && path[target.size()] == '/') {
      placement.entries.push_back({i, std::string(path.substr(target.size() + 1))});
      placement.in_repository = false;
      return placement;
    }
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string& target = layers[i].config.target_path;
    if (path.empty() || (target.size() > path.size() && target.starts_with(path) && target[path.size()] == '/'))
      placement.entries.push_back({i, std::string()});
  }
  return placement;
}

std::vector<std::string> shared_ancestor_prefixes(std::vector<std::string> paths) {
  std::vector<std::string> out;
  if (std::ranges::any_of(paths, [](const std::string& p) { return p.empty(); })) return out;
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return path_order_less(a, b); });
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::size_t previous = i > 0 ? shared_components(paths[i], paths[i - 1]) : 0;
    const std::size_t next = i + 1 < paths.size() ? shared_components(paths[i], paths[i + 1]) : 0;
    const auto parts = components(paths[i]);
    std::string prefix;
    for (std::size_t k = 1; k < parts.size(); ++k) {  // prefixes that end before a '/'
      prefix = join_display(prefix, parts[k - 1]);
      if (k > previous && k <= next) out.push_back(prefix);
    }
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    const auto ca = components(a).size();
    const auto cb = components(b).size();
    return ca != cb ? ca < cb : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> distinct_stage_targets(std::vector<std::string> paths) {
  if (std::ranges::any_of(paths, [](const std::string& p) { return p.empty(); })) return {std::string()};
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return path_order_less(a, b); });
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::vector<std::string> enclosing_target_paths(std::vector<std::string> paths) {
  paths = distinct_stage_targets(std::move(paths));
  std::vector<std::string> out;
  // In path order a folder's contents follow it at once, so a path that
  // holds others is followed by one of them.
  for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
    const std::string& next = paths[i + 1];
    if (!paths[i].empty() && next.size() > paths[i].size() && next.starts_with(paths[i]) && next[paths[i].size()] == '/')
      out.push_back(paths[i]);
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    const auto ca = components(a).size();
    const auto cb = components(b).size();
    return ca != cb ? ca < cb : a < b;
  });
  return out;
}

namespace {

// Folders above the staged paths that the scan marked as moved.
asio::awaitable<StageResult<std::vector<state::NodeId>>> find_moved_directories(state::State& staged,
                                                                                const state::StoreAccess& access,
                                                                                const std::vector<std::string>& targets) {
  constexpr std::string_view kContext = "Failed to read a directory above a staged path";
  std::vector<state::NodeId> moved;
  std::set<state::NodeId> seen;
  for (const std::string& target : targets) {
    auto parts = components(target);
    if (!parts.empty()) parts.pop_back();
    state::NodeId folder = state::ROOT_NODE;
    for (const std::string_view part : parts) {
      auto walk = co_await state::walk_path_components(staged, access, folder, part, false);
      if (!walk) co_return std::unexpected(StageError(std::move(walk).error()).context(kContext));
      if (walk->kind != state::PathWalkOutcome::Kind::Found) break;
      auto node = co_await state::read_state_node(staged, access, walk->node);
      if (!node) co_return std::unexpected(StageError(std::move(node).error()).context(kContext));
      if ((node->flags & (nf::File | nf::Link)) != 0) break;
      if ((node->flags & nf::DirtyMove) == nf::DirtyMove && seen.insert(walk->node).second) moved.push_back(walk->node);
      folder = walk->node;
    }
  }
  co_return moved;
}

// Whether the revision the staged tree was built on holds `child` under
// another parent or name: then it came into the folder by a move of its own,
// which staging the folder must not take along. A node the base does not
// hold (or holds as another kind or file) moved with nothing but the folder.
asio::awaitable<StageResult<bool>> moved_on_its_own(state::State& staged, const state::StoreAccess& access,
                                                    state::ReferenceStateCache& base, state::NodeId child,
                                                    const state::Node& node) {
  constexpr std::string_view kContext = "Failed to read the base revision";
  const std::uint16_t kind = node.is_file() ? nf::File : node.is_link() ? nf::Link : 0;
  std::array<std::uint8_t, 16> identity{};
  std::copy(node.address.begin() + 32, node.address.end(), identity.begin());
  auto found = co_await state::read_matching_node_name(access, base, state::read_state_reference_hash(staged), child,
                                                       kind, identity);
  if (!found) co_return std::unexpected(StageError(std::move(found).error()).context(kContext));
  if (!*found) co_return false;
  if ((*found)->parent != node.parent || (*found)->name_hash != node.name_hash) co_return true;
  auto same_name = co_await state::node_name_equals(staged, access, child, (*found)->name);
  if (!same_name) co_return std::unexpected(StageError(std::move(same_name).error()).context(kContext));
  co_return !*same_name;
}

// A folder whose move the scan found is staged as moved with the
// children that moved along with it.
asio::awaitable<StageResult<void>> stage_moved_directory(state::State& staged, const state::StoreAccess& access,
                                                         state::NodeId directory) {
  using state::MarkPart;
  using state::MarkRequest;
  state::ReferenceStateCache base;
  auto marked = co_await state::mark_node_and_ancestors(
      staged, access, MarkRequest{directory, MarkPart{nf::StagedMove, true}, std::nullopt, std::nullopt});
  if (!marked) co_return std::unexpected(StageError(std::move(marked).error()).context("Failed to stage the move of a directory"));

  std::vector<state::NodeId> queue{directory};
  for (std::size_t at = 0; at < queue.size(); ++at) {
    auto children = co_await state::collect_child_ids(staged, access, queue[at], kNoLinks);
    if (!children) co_return std::unexpected(StageError(std::move(children).error()).context("Failed to read a moved directory's children"));
    for (const state::NodeId child : *children) {
      auto node = co_await state::read_state_node(staged, access, child);
      if (!node) co_return std::unexpected(StageError(std::move(node).error()).context("Failed to read a node of a moved directory"));
      if ((node->flags & 0x118) != nf::DirtyMove) continue;
      auto elsewhere = co_await moved_on_its_own(staged, access, base, child, *node);
      if (!elsewhere) co_return std::unexpected(std::move(elsewhere).error());
      if (*elsewhere) continue;
      if ((node->flags & nf::DirtyBits) == nf::DirtyMove) {
        auto moved = co_await state::mark_node_and_ancestors(
            staged, access, MarkRequest{child, MarkPart{nf::StagedMove, true}, std::nullopt, std::nullopt});
        if (!moved) co_return std::unexpected(StageError(std::move(moved).error()).context("Failed to stage a node moved with its directory"));
        if ((node->flags & (nf::File | nf::Link)) == 0) {
          queue.push_back(child);
        } else {
          auto cleared = co_await state::clear_state_node(staged, access, child, state::ClearMode::ClearDirty);
          if (!cleared) co_return std::unexpected(StageError(std::move(cleared).error()).context("Failed to clear a move its directory stages"));
        }
      } else {
        const auto bits = static_cast<std::uint16_t>(node->flags & nf::DirtyBits & ~0x100);
        auto kept = co_await state::mark_node_and_ancestors(
            staged, access, MarkRequest{child, std::nullopt, MarkPart{bits, true}, std::nullopt});
        if (!kept) co_return std::unexpected(StageError(std::move(kept).error()).context("Failed to keep the change of a moved node"));
      }
    }
  }
  for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
    auto cleared = co_await state::clear_state_node(staged, access, *it, state::ClearMode::RecheckAncestors);
    if (!cleared) co_return std::unexpected(StageError(std::move(cleared).error()).context("Failed to clear a move its directory stages"));
  }
  co_return StageResult<void>{};
}

}  // namespace

asio::awaitable<StageResult<StagePathsOutcome>> stage_paths_in_working_copy(StagePathsRun run) {
  StagePathsOutcome outcome;
  const repository::Repository& repository = *run.repository;
  auto executor = co_await asio::this_coro::executor;

  // 2-4. Checked paths, sorted into the repository and its layers.
  std::vector<std::string> targets;
  std::vector<LayerEntry> layer_entries;
  for (const std::string& request : run.paths) {
    auto working_tree = require_working_tree_path(repository);
    if (!working_tree) co_return std::unexpected(std::move(working_tree).error());
    auto relative = check_requested_stage_path(request, *working_tree);
    if (!relative) continue;
    const std::string text(path::path_ref_as_str(*relative));
    const LayerPlacement placement = find_layer_of_path(text, *run.layers);
    layer_entries.insert(layer_entries.end(), placement.entries.begin(), placement.entries.end());
    if (placement.in_repository) targets.push_back(text);
  }

  // Each path is staged by one task only: two tasks on one path, or on a
  // folder and a path in it, would each find the same new entry missing and
  // each attach a node for it. The root stands for every path.
  targets = distinct_stage_targets(std::move(targets));
  const std::vector<std::string> enclosing = enclosing_target_paths(targets);
  const std::set<std::string> enclosing_set(enclosing.begin(), enclosing.end());

  // 5. Shared ancestors in the disk's spelling.
  std::vector<std::string> prefixes = shared_ancestor_prefixes(targets);
  const std::vector<std::string> requested_prefixes = prefixes;
  if (!prefixes.empty()) {
    auto cased = co_await stage::resolve_prefix_case_on_disk(run.operation, prefixes);
    if (!cased) co_return std::unexpected(std::move(cased).error());
    for (std::size_t i = 0; i < prefixes.size() && i < cased->size(); ++i)
      if ((*cased)[i].on_disk) prefixes[i] = *(*cased)[i].on_disk;
  }

  // The shared folders are spelled as on disk, so the requested folders
  // that hold other paths are compared in that spelling too: a folder asked
  // for in two spellings would else be staged by two tasks at once.
  std::set<std::string> enclosing_on_disk;
  if (!prefixes.empty())
    for (const std::string& path : enclosing)
      enclosing_on_disk.insert((co_await stage::match_path_case_on_disk(run.operation, path)).value_or(path));

  const state::StoreAccess& access = *repository.access;
  // 6-7. Folders the scan found moved, above the staged paths.
  auto root = co_await state::read_state_node(*run.staged, access, state::ROOT_NODE);
  if (!root) co_return std::unexpected(StageError(std::move(root).error()).context("Failed reading the children of the staged tree's root"));
  std::vector<state::NodeId> moved_directories;
  if (!state::is_no_node(root->child)) {
    auto moved = co_await find_moved_directories(*run.staged, access, targets);
    if (!moved) co_return std::unexpected(std::move(moved).error());
    moved_directories = std::move(*moved);
  }

  auto case_cache = std::make_shared<path::PathCaseCache>();
  for (std::size_t i = 0; i < requested_prefixes.size(); ++i) (*case_cache)[requested_prefixes[i]] = prefixes[i];
  auto layer_folders = std::make_shared<std::vector<std::string>>();
  for (const LayerTarget& layer : *run.layers) layer_folders->push_back(layer.config.target_path);
  const PathStagingRun shared{make_staging_repository(repository), run.operation, run.tally, run.touched,
                              run.discards, run.staged, case_cache, std::move(layer_folders)};
  auto root_target = [&](const std::string& path, const ResolvedAncestors& map) {
    auto [prefix, start] = find_deepest_resolved_ancestor(map, path);
    PathStagingTarget target{run.staged, run.repository->access, prefix, start,
                             prefix.empty() ? path : path.substr(prefix.size() + 1)};
    return target;
  };

  // 8. Shared folders, level by level, each from its deepest staged ancestor:
  // a folder only the paths in it asked for is staged alone (its other
  // entries were not asked for); a requested path that holds other requested
  // paths is staged with its contents, as asked, before them.
  struct AncestorStep {
    std::string path;
    bool with_contents = false;
  };
  std::vector<AncestorStep> ancestors;
  for (const std::string& prefix : prefixes)
    if (!enclosing_on_disk.contains(prefix)) ancestors.push_back({prefix, false});
  for (const std::string& path : enclosing) ancestors.push_back({path, true});
  std::stable_sort(ancestors.begin(), ancestors.end(), [](const AncestorStep& a, const AncestorStep& b) {
    return components(a.path).size() < components(b.path).size();
  });
  StageOptions folder_only = run.options;
  folder_only.no_children = true;
  ResolvedAncestors resolved;
  std::size_t at = 0;
  while (at < ancestors.size()) {
    const std::size_t depth = components(ancestors[at].path).size();
    state::TaskGroup<StageResult<StagingTask>> group(executor);
    std::optional<StageError> first;
    std::vector<StagingTask> done;
    for (; at < ancestors.size() && components(ancestors[at].path).size() == depth; ++at) {
      while (group.outstanding() >= kResolutionTaskLimit) co_await take_one(group, first, "Failed to join pre-create task", &done);
      auto target = root_target(ancestors[at].path, resolved);
      ++outcome.requests;
      group.spawn([](PathStagingRun shared, PathStagingTarget target, StageOptions options,
                     std::string display) -> asio::awaitable<StageResult<StagingTask>> {
        auto staged = co_await stage_path_from(shared, std::move(target), options);
        co_return StagingTask{std::move(display), std::move(staged)};
      }(shared, std::move(target), ancestors[at].with_contents ? run.options : folder_only, ancestors[at].path));
    }
    while (co_await take_one(group, first, "Failed to join pre-create task", &done)) {
    }
    if (first) co_return std::unexpected(std::move(*first));
    for (StagingTask& task : done) {
      if (!task.result) co_return std::unexpected(std::move(task.result).error());
      // Only folders of the staged tree itself serve as start nodes; one
      // that led into a linked repository is staged again by each path.
      if (task.result->state == run.staged) resolved[task.display] = ResolvedAncestor{task.result->node};
    }
  }

  // 9-10. The paths, then the paths inside layers, in one bounded set.
  state::TaskGroup<StageResult<StagingTask>> group(executor);
  std::optional<StageError> first;
  // The tally every period while the paths are staged, also while one long
  // task holds the run up; the tally's counters are atomic.
  auto ticker = storage::PeriodicTicker::start(executor, kProgressPeriod, [tally = run.tally] {
    stage::emit_stage_tally(stage::kStageProgressEvent, tally->snapshot());
  });
  auto drain_while = [&](std::size_t limit) -> asio::awaitable<void> {
    while (group.outstanding() > limit) {
      std::vector<StagingTask> finished;
      co_await take_one(group, first, "Failed to join task", &finished);
      for (StagingTask& task : finished)
        if (!task.result && !first) first = std::move(task.result).error();
    }
  };
  auto spawn = [&](PathStagingTarget target, std::string display) {
    ++outcome.requests;
    group.spawn([](PathStagingRun shared, PathStagingTarget target, StageOptions options,
                   std::string display) -> asio::awaitable<StageResult<StagingTask>> {
      auto staged = co_await stage_path_from(shared, std::move(target), options);
      co_return StagingTask{std::move(display), std::move(staged)};
    }(shared, std::move(target), run.options, std::move(display)));
  };
  for (const std::string& path : targets) {
    if (enclosing_set.contains(path)) continue;  // staged with its enclosing folder's contents
    co_await drain_while(kStagingTaskLimit);
    spawn(root_target(path, resolved), path);
  }
  // A layer's paths are staged one after another by one task, in path
  // order: its state has no folders staged ahead, so tasks on paths that
  // share or hold an entry would each attach it. Layers are states of their
  // own and go on side by side. A failed path, here as above, stops none of
  // the others; the first error is given once all are done.
  std::map<std::size_t, std::vector<std::string>> layer_paths;
  for (const LayerEntry& entry : layer_entries) layer_paths[entry.layer].push_back(entry.path);
  for (auto& [index, paths] : layer_paths) {
    const LayerTarget& layer = (*run.layers)[index];
    // The layer list is a file of the working copy, open to any edit: its
    // folder must be a path inside the working tree (not above it, not in the
    // engine's folder) and its source a path of the layer's tree.
    auto source_path = error_set::add_context<StageError>(path::parse_repo_relative_path(layer.config.source_path),
                                                          "Failed to construct layer source path");
    if (!source_path) {
      if (!first) first = std::move(source_path).error();
      continue;
    }
    auto parsed_target = path::parse_repo_relative_path(layer.config.target_path);
    auto target_path = error_set::add_context<StageError>(
        parsed_target ? path::join_repo_path_onto_base(*parsed_target, "")
                      : std::expected<std::string, error_set::PathError>(std::unexpected(std::move(parsed_target).error())),
        "Failed to construct layer target path");
    if (!target_path) {
      if (!first) first = std::move(target_path).error();
      continue;
    }
    const std::string source(path::path_ref_as_str(*source_path));
    const std::string& target = *target_path;
    state::NodeId base = state::ROOT_NODE;
    if (!source.empty()) {
      auto found = co_await state::find_node_by_path(*layer.state, *layer.access, source, kNoLinks);
      if (!found) {
        if (!first) first = StageError(std::move(found).error()).context("Failed to locate layer source base node");
        continue;
      }
      base = found->node;
    }
    std::vector<std::pair<PathStagingTarget, std::string>> sequence;
    for (const std::string& path : distinct_stage_targets(std::move(paths))) {
      log_stage_info(kFileStageLogTarget, [&] {
        return "Staging path in layer " + layer.config.target_path + ": " + layer.config.source_path + " / " + path;
      });
      sequence.emplace_back(PathStagingTarget{layer.state, layer.access, target, base, path}, join_display(target, path));
    }
    co_await drain_while(kStagingTaskLimit);
    outcome.requests += sequence.size();
    group.spawn([](PathStagingRun shared, std::vector<std::pair<PathStagingTarget, std::string>> sequence,
                   StageOptions options) -> asio::awaitable<StageResult<StagingTask>> {
      StagingTask last{std::string(), StagedPath{}};
      std::optional<StagingTask> failed;
      for (auto& [target, display] : sequence) {
        auto staged = co_await stage_path_from(shared, std::move(target), options);
        last = StagingTask{std::move(display), std::move(staged)};
        if (!last.result && !failed) failed = std::move(last);
      }
      co_return failed ? std::move(*failed) : std::move(last);
    }(shared, std::move(sequence), run.options));
  }
  co_await drain_while(0);
  co_await ticker.stop();
  if (first) co_return std::unexpected(std::move(*first));

  // 11. Folders moved as a whole.
  for (const state::NodeId directory : moved_directories) {
    auto staged_move = co_await stage_moved_directory(*run.staged, access, directory);
    if (!staged_move) co_return std::unexpected(std::move(staged_move).error());
  }
  co_return outcome;
}

}  // namespace vossel::file
