/*
 * Compares the working copy and the staged state for a status run, over the requested paths and
 * the repository's layers. settle_links_and_compute_deltas verifies staged changes and then, if
 * asked, has scan_working_tree_for_status resolve the targets and scan them. Both fan out over
 * task groups and drain them before returning a result or a task's error; findings gather in
 * shared statistics and a collection of touched states. settle_links takes such touched states and
 * writes new pins for the links leading to them, deepest first. Smaller helpers map requested
 * paths to layers, to countable nodes and to a reduced target list.
 */
#include "vossel/status/status_deltas.hpp"

#include <algorithm>

#include "vossel/base/log_sink.hpp"
#include "vossel/dirty/dirty_clear.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/path/reserved_names.hpp"
#include "vossel/state/block_prefetch.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_rewrite.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/status/status_repository.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::status {

namespace {

namespace nf = state::node_flags;

void deltas_log(const std::string& message) {
  if (base::log_enabled(base::kLogInfo)) base::emit_vossel_log_message(base::kLogInfo, kStatusLogTarget, message);
}

// Strips the slashes at the joint so that one separator remains. An empty side adds no separator:
// "" and "src" give "src".
std::string join_repository_paths(std::string_view base, std::string_view rest) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (base.empty()) return std::string(rest);
  if (rest.empty()) return std::string(base);
  return std::string(base) + "/" + std::string(rest);
}

// An empty path is the root and overlaps with everything. The slash test keeps siblings apart:
// "lib" and "lib/x" overlap, "lib" and "lib2" do not.
bool paths_overlap(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a == b) return true;
  auto below = [](std::string_view p, std::string_view dir) {
    return p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/';
  };
  return below(a, b) || below(b, a);
}

std::string parsed_or_empty(std::string_view text) {
  auto parsed = path::parse_repo_relative_path(text);
  return parsed ? std::string(path::path_ref_as_str(*parsed)) : std::string();
}

std::size_t component_count(std::string_view path) {
  return path.empty() ? 0 : static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

// Compares whole components, so "ab/x" and "a/x" share none, while "a/b/x" and "a/b/y" share 2. A
// matching last component counts too.
std::size_t shared_leading_components(std::string_view a, std::string_view b) {
  std::size_t shared = 0;
  while (!a.empty() && !b.empty()) {
    const auto ea = a.find('/'), eb = b.find('/');
    if (a.substr(0, ea) != b.substr(0, eb)) break;
    ++shared;
    if (ea == std::string_view::npos || eb == std::string_view::npos) break;
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
  return shared;
}

// Whether any node of the state's tree carries `flag`; a tree that cannot be
// read counts as carrying it.
asio::awaitable<bool> tree_carries_flag(state::State& state, const state::StoreAccess& access, std::uint16_t flag) {
  // Children are tested as they are listed, so the flags of the root itself play no part. A node
  // that is not a directory is tested but not entered.
  std::vector<state::NodeId> pending{state::ROOT_NODE};
  while (!pending.empty()) {
    const state::NodeId folder = pending.back();
    pending.pop_back();
    auto walk = co_await state::open_child_record_walk(state, access, folder);
    if (!walk) co_return true;
    for (;;) {
      auto child = co_await state::next_child_record(*walk);
      if (!child) co_return true;
      if (!*child) break;
      if (((*child)->node.flags & flag) != 0) co_return true;
      if ((*child)->node.is_directory()) pending.push_back((*child)->id);
    }
  }
  co_return false;
}

template <class T>
using Tasks = state::TaskGroup<StatusResult<T>>;

// Folds one finished task into the run. A task that ended without a value becomes an internal
// error with the join context; a returned error is kept as it is. The first one to arrive wins, so
// with several failures the one reported depends on timing. Values are dropped when no vector is
// given.
template <class T>
void keep_first_status_error(typename Tasks<T>::Outcome outcome, std::string_view join_context,
                             std::optional<StatusError>& first, std::vector<T>* values = nullptr) {
  if (!outcome.has_value()) {
    if (!first) first.emplace(StatusError::internal(outcome.fault).context(join_context));
    return;
  }
  StatusResult<T>& result = *outcome;
  if (!result) {
    if (!first) first.emplace(std::move(result).error());
    return;
  }
  if (values) values->push_back(std::move(*result));
}

struct PositionedScanTarget {
  std::size_t position = 0;
  ScanTargetResolution resolution;
};

// Tasks finish in any order, so the index travels with the result and tells the caller which
// target it belongs to. A walk error, which the resolution merely carries along, fails the task
// here.
asio::awaitable<StatusResult<PositionedScanTarget>> resolve_positioned_scan_target(ScanTargetInputs inputs,
                                                                                   std::size_t position) {
  auto resolution = co_await resolve_scan_target(std::move(inputs));
  if (resolution.walk_error) co_return std::unexpected(std::move(*resolution.walk_error));
  co_return PositionedScanTarget{position, std::move(resolution)};
}

asio::awaitable<StatusResult<PathDeltaTotals>> run_scan_target(PathDeltaRequest request) {
  auto totals = co_await compute_path_deltas_against_filesystem(std::move(request));
  co_return totals;
}

// `layer_scope`: (where the working copy holds the scope, where the layer's
// tree does); none for the repository itself.
asio::awaitable<StatusResult<bool>> run_verification(diff::StateDiffRequest request, DirtyVerification verification,
                                                     std::optional<std::pair<std::string, std::string>> layer_scope) {
  if (layer_scope) {
    auto done = co_await verify_layer_staged_changes(std::move(request), std::move(layer_scope->first),
                                                     std::move(layer_scope->second), std::move(verification));
    if (!done) co_return std::unexpected(std::move(done).error());
    co_return true;
  }
  auto done = co_await verify_staged_changes(std::move(request), std::move(verification));
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return true;
}

}  // namespace

// Maps a requested path into a layer as two paths: the one in the working copy, then the one in
// the layer's own tree. With mount "libs/x" and source "pkg", "libs/x/a.c" gives "libs/x/a.c" and
// "pkg/a.c". A request above or at the mount, or no path, gives the whole mount: "libs/x" and
// "pkg". Disjoint paths give nothing.
std::optional<std::pair<std::string, std::string>> resolve_layer_scope(const LayerStatusEntry& layer,
                                                                       const std::optional<state::PathValue>& path) {
  const std::string mount = parsed_or_empty(layer.config.target_path);
  const std::string requested = path ? std::string(path::path_ref_as_str(*path)) : mount;
  if (!requested.empty() && !paths_overlap(requested, mount)) return std::nullopt;
  std::string inner;
  if (requested.size() > mount.size() && (mount.empty() || (requested.starts_with(mount) && requested[mount.size()] == '/')))
    inner = mount.empty() ? requested : requested.substr(mount.size() + 1);
  return std::pair{join_repository_paths(mount, inner), join_repository_paths(parsed_or_empty(layer.config.source_path), inner)};
}

// Turns a path into a file count or a directory to list. A path that does not resolve counts zero
// files and is no error, while a resolved node that cannot be read is one. The filter position of
// the target keeps its default; the size count fills it in afterwards.
asio::awaitable<StatusResult<CountPathResolution>> resolve_count_path(state::SharedState state,
                                                                      std::shared_ptr<const state::StoreAccess> access,
                                                                      state::PathValue path,
                                                                      const state::LinkOpener& open_link) {
  if (path.is_root()) co_return CountPathResolution(CountTarget{path, state, access, state::ROOT_NODE});
  // A path through a link counts in the linked state, as a count from the
  // root reaches it.
  auto found = co_await state::resolve_path_in_state(*state, *access, path::path_ref_as_str(path), open_link);
  if (!found || state::is_no_node(found->ref.node)) co_return CountPathResolution(DirectCount{0});
  // The node id belongs to the linked state, so state and access must both be switched before the
  // node is read.
  if (found->held.state) {
    state = found->held.state;
    access = found->held.access;
  }
  const state::NodeId id = found->ref.node;
  auto node = co_await state::read_state_node(*state, *access, id);
  if (!node) co_return std::unexpected(StatusError(std::move(node).error()).context("reading count path node"));
  if (node->is_file()) co_return CountPathResolution(DirectCount{1});
  if (node->is_directory()) co_return CountPathResolution(CountTarget{path, state, access, id});
  auto linked = co_await state::open_linked_state(open_link, *node);
  if (!linked) co_return std::unexpected(StatusError(std::move(linked).error()).context("resolving count path link target"));
  co_return CountPathResolution(CountTarget{path, linked->state, linked->access, state::ROOT_NODE});
}

// Writes the new pin of a link whose target was touched or had links of its own repinned. The
// indicator comes from settle_links: 0 means the target carries Dirty marks, 1 means Staged marks
// but no Dirty ones, 2 means neither. With 0 or 1 the target is stored first and the link gets the
// resulting address; with 2 nothing is stored and the link is pinned to the target's reference
// hash.
asio::awaitable<state::StateResult<void>> repin_settled_link(state::State& state, const state::StoreAccess& access,
                                                             const TouchedPair& linked, const state::StateLink& link,
                                                             std::uint8_t indicator) {
  state::State& target = *linked.second;
  state::Hash32 address = state::read_state_reference_hash(target);
  if (indicator != 2) {
    state::base_state_on_reference(target, state::read_state_reference_hash(target));
    auto stored = co_await state::store_state(target, *linked.first);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    // The hash read at the start names the state from before its changes, so the stored address
    // has to replace it.
    address = *stored;
  }
  if (indicator == 0) {
    state::PendingLink pending{link.link_id, link.branch, link.local_node, nullptr};
    auto pinned = co_await state::update_link_pin(state, access, pending, address, nf::Dirty);
    co_return pinned;
  }
  state::LinkTargetUpdate update;
  update.state_address = address;
  const state::LinkListChange change{link.link_id, link.local_node, address, link.branch};
  auto pinned = co_await state::update_link_node_in_place(state, access, link.local_node, update, change);
  co_return pinned;
}

// Repins links of this state that lead, directly or through further links, to a touched state. A
// target's own links are settled before its marks are read and its address is taken, because a
// nested repin changes the target. Pairs that were matched leave touched, and the result tells the
// level above whether it has to repin as well.
asio::awaitable<StatusResult<bool>> settle_links(std::shared_ptr<const state::StoreAccess> access,
                                                 state::SharedState state, std::vector<TouchedPair>& touched,
                                                 std::uint32_t depth, const SettleLinkOpener& open_link,
                                                 const LinkSettleFilter& admit) {
  // Links deeper than this are left as they are, and the level above is told that nothing was
  // repinned.
  if (depth >= kMaxSettleDepth) co_return false;
  auto links = co_await state::get_state_data(*state, *access);
  if (!links) co_return std::unexpected(StatusError(std::move(links).error()).context("listing links to settle"));
  bool repinned = false;
  for (const state::StateLink& link : *links) {
    if (touched.empty()) break;
    if (admit && !admit(link.link_id)) continue;
    auto node = co_await state::read_state_node(*state, *access, link.local_node);
    if (!node) co_return std::unexpected(StatusError(std::move(node).error()).context("reading link node to settle"));
    // A link without the Dirty flag is passed over, together with the links inside its target.
    if ((node->flags & nf::Dirty) == 0) continue;
    std::optional<TouchedPair> pair;
    for (std::size_t i = 0; i < touched.size(); ++i) {
      if (touched[i].first->repository_id != link.link_id) continue;
      // The repository alone is not enough, since links may pin different states of one
      // repository; the reference hash must match the pin too.
      if (state::read_state_reference_hash(*touched[i].second) != link.signature) continue;
      pair = std::move(touched[i]);
      touched[i] = std::move(touched.back());
      touched.pop_back();
      break;
    }
    const bool found = pair.has_value();
    if (!pair) {
      // The target was not touched itself, but a link further down may lead to one that was, so it
      // is opened to look.
      auto opened = co_await open_link(link.link_id, link.signature);
      if (!opened)
        co_return std::unexpected(StatusError(std::move(opened).error()).context("deserializing linked state to settle"));
      pair = TouchedPair{opened->access, opened->state};
    }
    auto nested = co_await settle_links(pair->first, pair->second, touched, depth + 1, open_link, admit);
    if (!nested) co_return std::unexpected(std::move(nested).error());
    // Neither touched nor changed below: the link keeps its pin and nothing is stored.
    if (!found && !*nested) continue;
    std::uint8_t indicator = 2;
    const bool own_marks = co_await tree_carries_flag(*pair->second, *pair->first, nf::Dirty);
    if (own_marks) {
      indicator = 0;
    } else {
      const bool below_marks = co_await tree_carries_flag(*pair->second, *pair->first, nf::Staged);
      if (below_marks) indicator = 1;
    }
    auto pinned = co_await repin_settled_link(*state, *access, *pair, link, indicator);
    if (!pinned) co_return std::unexpected(StatusError(std::move(pinned).error()).context("repinning settled link"));
    repinned = true;
  }
  co_return repinned;
}

std::vector<state::PathValue> reduce_scan_targets(std::vector<state::PathValue> paths) {
  if (paths.empty()) return {};
  // The root covers every other path, so it replaces the whole list.
  for (const auto& p : paths)
    if (p.is_root()) return {path::empty_vossel_path_value()};
  // Sorting puts a folder before the paths below it, so it is already kept when they come up.
  // shared_scan_directories relies on this order as well, because it compares neighbours.
  std::sort(paths.begin(), paths.end(), [](const state::PathValue& a, const state::PathValue& b) {
    return path::path_ref_as_str(a) < path::path_ref_as_str(b);
  });
  std::vector<state::PathValue> out;
  for (auto& p : paths) {
    const std::string_view text = path::path_ref_as_str(p);
    bool covered = false;
    // The kept paths are all checked, not just the last one: "a-b" sorts between "a" and "a/b", as
    // '-' comes before '/'.
    for (const auto& kept : out) {
      const std::string_view k = path::path_ref_as_str(kept);
      covered = covered || text == k || (text.size() > k.size() && text.starts_with(k) && text[k.size()] == '/');
    }
    if (!covered) out.push_back(std::move(p));
  }
  return out;
}

// Finds the folders that lie above two or more untracked targets, parents first. In sorted input
// the targets under one folder are neighbours, so comparing with the one before and the one after
// is enough. For "a/b/x", "a/b/y", "a/c" the neighbours share 2 and 1 components; the first target
// emits "a" and "a/b", the others nothing.
std::vector<std::string> shared_scan_directories(const std::vector<StatusScanTarget>& targets) {
  std::vector<std::string_view> untracked;
  for (const auto& t : targets)
    if (t.untracked) untracked.push_back(path::path_ref_as_str(t.path));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < untracked.size(); ++i) {
    const std::size_t next = i + 1 < untracked.size() ? shared_leading_components(untracked[i], untracked[i + 1]) : 0;
    const std::size_t previous = i > 0 ? shared_leading_components(untracked[i - 1], untracked[i]) : 0;
    const std::string_view path = untracked[i];
    std::size_t components = 0;
    for (std::size_t at = 0; at < path.size(); ++at) {
      if (path[at] != '/') continue;
      ++components;
      // Depths up to previous were already emitted by an earlier target under the same folder, so
      // just the deeper ones shared with the next target are new.
      if (components > previous && components <= next) out.emplace_back(path.substr(0, at));
    }
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    const auto ca = component_count(a), cb = component_count(b);
    return ca != cb ? ca < cb : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// One reserved component anywhere in the path refuses it; the error names the full directory.
StatusResult<void> check_shared_scan_directory(std::string_view directory) {
  std::string_view rest = directory;
  while (!rest.empty()) {
    const auto end = rest.find('/');
    const std::string_view component = rest.substr(0, end);
    if (path::names_reserved_folder(component))
      return std::unexpected(StatusError::make(error_set::InvalidPath{std::string(directory)})
                                 .context("creating a directory shared by untracked paths"));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// Runs the scans and returns the reduced targets with their resolution. An empty path list scans
// nothing, so a caller that wants the whole tree must pass the root.
asio::awaitable<StatusResult<std::vector<StatusScanTarget>>> scan_working_tree_for_status(const PathExamination& run) {
  const repository::Repository& repo = *run.repository;
  std::vector<StatusScanTarget> targets;
  for (auto& p : reduce_scan_targets(run.paths))
    targets.push_back(StatusScanTarget{std::move(p), false, kScanTargetWalk, {}});
  if (targets.empty()) co_return targets;
  auto executor = co_await asio::this_coro::executor;

  // Resolution: where each target stands in the staged state.
  {
    Tasks<PositionedScanTarget> tasks(executor);
    std::optional<StatusError> first;
    std::vector<PositionedScanTarget> resolved;
    constexpr std::string_view kJoin = "Failed to join scan target resolution task";
    const state::LinkOpener open_link = state::local_store_link_opener(repo.record->stores.immutable);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // The root needs no lookup and keeps an empty entry, which the code below takes to mean the
      // root of the staged state.
      if (targets[i].path.is_root()) continue;
      while (tasks.outstanding() >= kStatusFanOutWidth) {
        auto done = co_await tasks.next();
        keep_first_status_error<PositionedScanTarget>(std::move(*done), kJoin, first, &resolved);
      }
      ScanTargetInputs inputs;
      inputs.state = run.staged;
      inputs.access = repo.access;
      inputs.path = targets[i].path;
      inputs.filter = repo.filter;
      inputs.operation = run.operation;
      inputs.open_link = open_link;
      inputs.report_missing = run.report_missing_targets;
      tasks.spawn(resolve_positioned_scan_target(std::move(inputs), i));
      while (auto done = tasks.try_next())
        keep_first_status_error<PositionedScanTarget>(std::move(*done), kJoin, first, &resolved);
    }
    for (;;) {
      auto done = co_await tasks.next();
      if (!done) break;
      keep_first_status_error<PositionedScanTarget>(std::move(*done), kJoin, first, &resolved);
    }
    if (first) co_return std::unexpected(std::move(*first));
    for (PositionedScanTarget& r : resolved) {
      StatusScanTarget& target = targets[r.position];
      target.untracked = r.resolution.untracked;
      target.target_class = r.resolution.target_class;
      target.entry = std::move(r.resolution.entry);
    }
  }

  // The directories several untracked targets share. The scan's state is
  // the stored staged state and a status only reports, so they are checked
  // and counted but not attached: attached, they would be stored with the
  // staged state as staged directories.
  const auto shared = shared_scan_directories(targets);
  std::size_t untracked = 0;
  for (const auto& t : targets) untracked += t.untracked ? 1 : 0;
  deltas_log("Creating " + std::to_string(shared.size()) + " directories shared by " + std::to_string(untracked) +
             " untracked scan targets");
  for (const std::string& directory : shared) {
    auto admitted = check_shared_scan_directory(directory);
    if (!admitted) co_return std::unexpected(std::move(admitted).error());
  }

  // A scan of the whole tree visits every block of the staged state.
  const bool whole_tree = std::any_of(targets.begin(), targets.end(), [](const StatusScanTarget& t) {
    return t.target_class == kScanTargetWalk && t.path.is_root() && !t.entry.state;
  });
  // The result is dropped, so a failed prefetch does not fail the status.
  if (whole_tree) (void)co_await state::prefetch_node_blocks(run.staged, repo.access, kStatusBlockLoadWidth);

  // The working copy below a layer mount is the layer's: the repository's
  // scans leave it out and a scan of the layer's staged state covers it,
  // starting at the mounted node (the layer's root for a mount of its whole
  // tree). A mount at the repository's root would cover everything and is
  // left to the repository's scans (empty entry).
  std::vector<std::string> mount_paths;
  // Stays in step with run.mounts, empty entries included, because the loop over the mounts uses
  // one index for both. A mount path that does not parse becomes empty too and is skipped in the
  // same way.
  if (run.mounts)
    for (const LayerMount& mount : *run.mounts) mount_paths.push_back(parsed_or_empty(mount.mount_path));

  // One scan task per target.
  Tasks<PathDeltaTotals> tasks(executor);
  // The read-only form leaves recorded adds that left the working copy in
  // place.
  auto stale = run.may_write ? std::make_shared<dirty::PendingDiscards>() : nullptr;
  std::optional<StatusError> first;
  constexpr std::string_view kJoin = "Recursion task failed";
  auto filter = status_walk_filter(repo);
  // What every scan task shares: the working copy, its filter and probe.
  auto scan_request = [&] {
    PathDeltaRequest request;
    request.working_tree = repo.working_tree;
    request.filter = filter;
    request.probe = run.probe;
    request.open_link = state::local_store_link_opener(repo.record->stores.immutable);
    request.operation = run.operation;
    request.reporting = PathDeltaReporting{run.statistics, true};
    request.stale = stale;
    return request;
  };
  const state::LinkOpener open_link = state::local_store_link_opener(repo.record->stores.immutable);
  std::vector<std::string> covered;
  for (const std::string& mount : mount_paths)
    if (!mount.empty()) covered.push_back(mount);
  for (const StatusScanTarget& target : targets) {
    // The engine's own folder and paths that are nowhere hold nothing to report.
    if (target.target_class != kScanTargetWalk) continue;
    // Not `>=`: scan tasks may reach the width plus one, unlike resolutions.
    while (tasks.outstanding() > kStatusFanOutWidth) {
      auto done = co_await tasks.next();
      keep_first_status_error<PathDeltaTotals>(std::move(*done), kJoin, first);
    }
    PathDeltaRequest request = scan_request();
    request.state = scan::ScanSide{run.staged, repo.access, state::ROOT_NODE};
    // A resolved target starts at its own node and state, or at INVALID_NODE if it is untracked.
    // The root target has no entry state and keeps the staged root set above.
    if (target.entry.state) {
      request.state = target.entry;
      request.node_resolved = true;
    }
    if (!target.path.is_root()) request.path = target.path;
    request.covered_elsewhere = covered;
    tasks.spawn(run_scan_target(std::move(request)));
    while (auto done = tasks.try_next()) keep_first_status_error<PathDeltaTotals>(std::move(*done), kJoin, first);
  }
  for (std::size_t m = 0; m < mount_paths.size(); ++m) {
    const std::string& mount_path = mount_paths[m];
    if (mount_path.empty()) continue;
    const LayerMount& mount = (*run.mounts)[m];
    // The targets are disjoint after the reduction, so within one mount nothing is scanned twice:
    // either one target lies at or above it, or the targets below it are separate.
    for (const StatusScanTarget& target : targets) {
      const std::string_view requested = path::path_ref_as_str(target.path);
      if (!paths_overlap(requested, mount_path)) continue;
      // A target inside the mount starts at its own node of the layer's tree
      // (none: all of it is new there); one at or above it, at the source.
      std::string scope = mount_path;
      scan::ScanSide side{mount.state, mount.access, mount.source};
      // The overlap test has already ensured a slash after the mount path, so a prefix check is
      // enough. With mount "libs/x" and source "pkg", target "libs/x/src" is looked up as
      // "pkg/src" and reported under "libs/x/src".
      if (requested.size() > mount_path.size() && requested.starts_with(mount_path)) {
        scope = std::string(requested);
        const std::string in_layer =
            join_repository_paths(parsed_or_empty(mount.source_path), requested.substr(mount_path.size() + 1));
        // Through a link of the layer's tree the scan starts in the linked
        // state, as a repository target's does.
        auto found = co_await state::resolve_path_in_state(*mount.state, *mount.access, in_layer, open_link);
        if (found) {
          side.node = found->ref.node;
          // The node was found in a linked state, so the whole side is replaced and not just its
          // node.
          if (found->held.state) side = scan::ScanSide{found->held.state, found->held.access, found->ref.node};
        } else if (found.error().is<error_set::NodeNotFound>()) {
          side.node = state::INVALID_NODE;
        } else {
          // Scan tasks may still be running, so the error is noted here and returned after the
          // drain below.
          if (!first) first.emplace(StatusError(std::move(found).error()).context("resolving scan target"));
          continue;
        }
      }
      while (tasks.outstanding() > kStatusFanOutWidth) {
        auto done = co_await tasks.next();
        keep_first_status_error<PathDeltaTotals>(std::move(*done), kJoin, first);
      }
      PathDeltaRequest request = scan_request();
      request.state = std::move(side);
      request.node_resolved = true;
      request.path = path::vossel_path_value_from_str(scope);
      tasks.spawn(run_scan_target(std::move(request)));
      while (auto done = tasks.try_next()) keep_first_status_error<PathDeltaTotals>(std::move(*done), kJoin, first);
    }
  }
  for (;;) {
    auto done = co_await tasks.next();
    if (!done) break;
    keep_first_status_error<PathDeltaTotals>(std::move(*done), kJoin, first);
  }
  if (first) co_return std::unexpected(std::move(*first));
  // Discards wait until the last scan has ended, as the tasks share the list, and they are not
  // reached if a scan failed. Without may_write there is no list.
  if (stale) {
    for (dirty::PendingDiscard& entry : stale->take_all()) {
      auto discarded = co_await dirty::discard_nodes_clearing_above(*entry.state, *entry.access, std::move(entry.nodes));
      if (!discarded)
        co_return std::unexpected(StatusError(std::move(discarded).error()).context("discarding entries the scans found stale"));
    }
  }
  co_return targets;
}

// Collects and returns the states that verification touched; writing link pins is left to
// settle_links. The flags govern both steps, and the filesystem scan also needs an operation.
asio::awaitable<StatusResult<std::vector<TouchedPair>>> settle_links_and_compute_deltas(PathExamination run) {
  const repository::Repository& repo = *run.repository;
  std::vector<TouchedPair> touched_result;
  auto executor = co_await asio::this_coro::executor;
  const std::vector<state::PathValue> scopes =
      run.paths.empty() ? std::vector<state::PathValue>{path::empty_vossel_path_value()} : run.paths;
  if (run.flags.staged) {
    deltas_log("Calculating deltas against staged revision");
    auto touched = std::make_shared<TouchedStates>();
    DirtyVerification verification;
    verification.statistics = run.statistics;
    verification.touched = touched;
    if (run.flags.verify_dirty) verification.operation = run.operation;
    verification.staged_only = run.flags.scan_all;
    verification.probe = run.probe;
    verification.may_clear = run.may_write;
    Tasks<bool> tasks(executor);
    std::optional<StatusError> first;
    constexpr std::string_view kJoin = "Recursion task failed";
    for (const state::PathValue& scope : scopes) {
      tasks.spawn(run_verification(status_diff_request(repo, run.current, run.staged, scope), verification, std::nullopt));
      for (const LayerStatusEntry& layer : run.layers) {
        auto layer_scope = resolve_layer_scope(layer, scope.is_root() ? std::nullopt : std::optional(scope));
        if (!layer_scope) continue;
        // The diff takes the path in the layer's tree, the second of the pair. The request has to
        // be built before the pair is moved into the task.
        auto request = status_diff_request_through(repo, layer.access, layer.current, layer.staged,
                                                   path::vossel_path_value_from_str(layer_scope->second));
        tasks.spawn(run_verification(std::move(request), verification, std::move(*layer_scope)));
      }
      while (auto done = tasks.try_next()) keep_first_status_error<bool>(std::move(*done), kJoin, first);
    }
    for (;;) {
      auto done = co_await tasks.next();
      if (!done) break;
      keep_first_status_error<bool>(std::move(*done), kJoin, first);
    }
    if (first) co_return std::unexpected(std::move(*first));
    // Taken after the drain, when no task can add to it any more.
    touched_result = touched->take();
  }
  if (run.operation && run.flags.scan_all) {
    deltas_log("Calculating deltas against filesystem for " + std::to_string(scopes.size()) + " paths");
    PathExamination scan = run;
    // An empty path list would scan nothing, so the copy gets the scopes, in which an empty
    // request has become the root.
    scan.paths = scopes;
    auto scanned = co_await scan_working_tree_for_status(scan);
    if (!scanned) co_return std::unexpected(std::move(scanned).error());
  }
  co_return touched_result;
}

}  // namespace vossel::status
