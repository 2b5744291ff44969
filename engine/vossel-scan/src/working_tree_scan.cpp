#include "vossel/scan/working_tree_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include "claimed_entry.hpp"
#include "scan_support.hpp"
#include "vossel/diff/diff_budget.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/io/io_file.hpp"
#include "vossel/scan/entry_change.hpp"
#include "vossel/scan/scan_add.hpp"
#include "vossel/scan/scan_handlers.hpp"
#include "vossel/state/diff_filter.hpp"
#include "vossel/write/file_compare.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::scan {

namespace {

using namespace detail::nf;

enum class Examined { Continue, Removed, Stop };

std::uint16_t kind_flags_for_filter(bool is_folder) { return is_folder ? 0 : File; }

// The filter at a scan's start entry (a path below the root): whether to go
// on with what the disk holds, handle the node as removed, or stop.
asio::awaitable<StateResult<Examined>> examine_start_entry(ScanEntry& entry, const ScanRun& run) {
  const auto display = path::path_ref_as_str(entry.path);
  const auto key = path::path_entry_as_str(entry.path);
  const auto parent_filter = state::filter_match_node_path(*run.filter, entry.path);
  // A changed or staged node is never held back, yet its position still
  // advances: its children are decided from it.
  auto decide = [&](bool is_folder, std::uint16_t flags) {
    const std::uint16_t mode = (flags & (Dirty | Staged)) != 0
                                   ? static_cast<std::uint16_t>(run.request_flags | filter::kFilterNoIgnoredDecision |
                                                               filter::kFilterNoOutsideDecision)
                                   : run.request_flags;
    return state::advance_filter_state(*run.filter, parent_filter, display, key, is_folder, mode);
  };
  auto node_flags_now = [&](const state::Node& node) -> asio::awaitable<StateResult<std::uint16_t>> {
    auto changed = co_await state::check_node_changed(*entry.a.state, *entry.a.access, *run.reference_cache,
                                                      entry.a.node, node.flags);
    if (!changed) co_return std::unexpected(std::move(changed).error());
    co_return *changed ? static_cast<std::uint16_t>(node.flags | Dirty)
                       : static_cast<std::uint16_t>(node.flags & ~(Dirty | Staged));
  };
  // Taken for no node, an unreadable node would lose its Dirty and Staged
  // marks, and the filter would hold a tracked path back as unchanged.
  auto read = co_await detail::read_node_checked(entry.a);
  if (!read) co_return std::unexpected(std::move(read).error());
  const std::optional<state::Node> node = std::move(*read);
  const bool disk_folder = entry.disk.kind == disk_kind::Directory;
  if (entry.disk.kind == disk_kind::Missing) {
    std::uint16_t flags = 0;
    if (node) {
      auto now = co_await node_flags_now(*node);
      if (!now) co_return std::unexpected(std::move(now).error());
      flags = *now;
    }
    const auto decided = decide(!node || !node->is_file(), flags);
    entry.filter = decided.state;
    if (decided.decision != state::kAdmitted) {
      state::announce_filtered_path(display, decided.decision);
      co_return Examined::Stop;
    }
    co_return Examined::Removed;
  }
  auto decided = decide(disk_folder, entry.flags);
  entry.filter = decided.state;
  if (decided.decision == state::kAdmitted) co_return Examined::Continue;
  std::uint16_t flags = 0;
  if (node) {
    auto now = co_await node_flags_now(*node);
    if (!now) co_return std::unexpected(std::move(now).error());
    flags = *now;
  }
  decided = decide(disk_folder, flags);
  if (decided.decision == state::kAdmitted) {
    entry.filter = decided.state;
    co_return Examined::Continue;
  }
  state::announce_filtered_path(display, decided.decision);
  const auto opposite = decide(!disk_folder, flags);
  if (opposite.decision != state::kAdmitted) co_return Examined::Stop;
  if (node && node->is_file() == disk_folder) {
    // What is removed is the node, of the other kind: its subtree is
    // decided from the position its own kind admitted, not the disk entry's.
    entry.filter = opposite.state;
    co_return Examined::Removed;
  }
  co_return Examined::Stop;
  (void)kind_flags_for_filter;
}

std::string_view relative_below(const ScanEntry& entry, std::string_view text) {
  const std::uint32_t covered = entry.known_ancestor ? entry.known_ancestor->first : 0;
  if (covered >= text.size()) return {};
  text.remove_prefix(covered);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return text;
}

asio::awaitable<StateResult<void>> scan_file_entry(ScanEntry& entry, const SharedScanRun& run, ScanCounters& counters) {
  const auto display = path::path_ref_as_str(entry.path);
  if (writes(entry.mode) && !detail::is_real_node(entry.a.node)) {
    const auto slash = display.rfind('/');
    if (slash != std::string_view::npos && slash > 0) {
      const NodeId start = entry.known_ancestor ? entry.known_ancestor->second : state::ROOT_NODE;
      auto parent = co_await ensure_entry_directory_chain(entry.a, start, relative_below(entry, display.substr(0, slash)));
      if (!parent) co_return std::unexpected(std::move(parent).error());
      entry.parent = *parent;
    }
  }
  // A node that cannot be read is an error, not one that is not there: a
  // missing working node would be added a second time, a missing reference
  // node would record the file as added.
  auto read_working = co_await detail::read_node_checked(entry.a);
  if (!read_working) co_return std::unexpected(std::move(read_working).error());
  auto read_reference = co_await detail::read_node_checked(entry.b);
  if (!read_reference) co_return std::unexpected(std::move(read_reference).error());
  const std::optional<state::Node> working = std::move(*read_working);
  const std::optional<state::Node> reference = std::move(*read_reference);
  if (!working) entry.a.node = state::INVALID_NODE;
  if (working) entry.flags = working->flags;
  if (stages(entry.mode) && working && working->is_file() && !entry.skip_stage_check) {
    auto restored = co_await restore_staged_deleted_node(entry, working->flags, run->merge_hint);
    if (!restored) co_return std::unexpected(std::move(restored).error());
    if (*restored == 3) co_return co_await emit_node_diff_item(entry.a, entry.path, *run, counters, entry.disk);
    if (*restored == 2) co_return StateResult<void>{};
    entry.modified_against_reference = *restored == 1;
  }
  if (writes(entry.mode) && !entry.skip_stage_check && working && working->is_file() && !reference)
    co_return co_await record_added_node(entry, *run, counters);
  EntryChange change;
  change.node_read = working.has_value();
  if (!working) {
    change.code = change_code::NoNode;
  } else if (working->is_file()) {
    auto code = co_await probe_file_code(entry, *run, *working, reference, counters);
    if (!code) co_return std::unexpected(std::move(code).error());
    change.code = *code;
  } else {
    change.code = entry.disk.kind == disk_kind::File ? change_code::FileOverNode : change_code::Unchanged;
  }
  change.entry = entry;
  auto applied = co_await apply_entry_change(change, *run, counters);
  if (!applied) co_return std::unexpected(std::move(applied).error());
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<void>> produce_scan(SharedScanRun run, ScanEntry entry,
                                                std::shared_ptr<ScanTotals> out, state::DiffSender sender) {
  run->sender = std::move(sender);
  auto result = co_await scan_working_tree_into_state(std::move(entry), run);
  // Every task has finished: dropping the run's sender ends the stream.
  run->sender = state::DiffSender{};
  if (!result) co_return std::unexpected(std::move(result).error());
  out->counters = *result;
  for (const auto& [s, node] : run->vanished) out->vanished.push_back(node);
  co_return StateResult<void>{};
}

// Whether a folder on the way from the working tree's root to `at` is a
// symbolic link. Below a link nothing of this tree is on disk: the status of
// `at` would be what the link leads to, which may lie outside the tree.
asio::awaitable<StateResult<bool>> lies_beyond_a_link(const std::filesystem::path& root,
                                                      const std::filesystem::path& at) {
  const std::filesystem::path below = at.lexically_relative(root);
  std::filesystem::path walked = root;
  for (auto part = below.begin(); part != below.end() && std::next(part) != below.end(); ++part) {
    walked /= *part;
    auto status = co_await io::io_driver_symlink_stat(io::default_io_driver(), walked);
    if (!status) {
      if (status.error().is_not_found() || status.error().os_error == ENOTDIR) co_return false;
      co_return std::unexpected(state::internal_error(status.error().display()).context("Failed to list the path"));
    }
    if (status->kind != io::FileKind::Directory) co_return (status->mode & S_IFMT) == S_IFLNK;
  }
  co_return false;
}

}  // namespace

asio::awaitable<TaskResult> scan_working_tree_into_state(ScanEntry entry, SharedScanRun run) {
  ScanCounters counters;
  if (run->working_tree.empty())
    co_return std::unexpected(state::internal_error("repository context has no working-tree path"));
  // The folder's place is checked here; its text is needed only to read its
  // status, which a folder found in its parent's listing already has.
  if (write::path_check_refuses(path::path_ref_as_str(entry.path))) {
    auto refused = directory_text_below_root(run->working_tree, entry.path);
    if (!refused) co_return std::unexpected(std::move(refused).error());
  }
  if (!entry.disk_listed || entry.known_ancestor || entry.disk.kind != disk_kind::Directory) {
    auto place = directory_text_below_root(run->working_tree, entry.path);
    if (!place) co_return std::unexpected(std::move(place).error());
    std::filesystem::path at = std::move(*place);
    auto beyond = co_await lies_beyond_a_link(run->working_tree, at);
    if (!beyond) co_return std::unexpected(std::move(beyond).error());
    if (*beyond) {
      entry.disk = DiskInfo{};
    } else {
      auto status = co_await io::io_driver_symlink_stat(io::default_io_driver(), std::move(at));
      if (!status && !status.error().is_not_found() && status.error().os_error != ENOTDIR)
        co_return std::unexpected(state::internal_error(status.error().display()).context("Failed to list the path"));
      entry.disk = status ? disk_info_of(*status) : DiskInfo{};
    }
  }

  if (entry.known_ancestor) {
    auto examined = co_await examine_start_entry(entry, *run);
    if (!examined) co_return std::unexpected(std::move(examined).error());
    if (*examined == Examined::Stop) co_return counters.snapshot();
    if (*examined == Examined::Removed) {
      auto removed = co_await record_removed_entry(entry, *run, counters);
      if (!removed) co_return std::unexpected(std::move(removed).error());
      co_return counters.snapshot();
    }
  }

  if (entry.disk.kind == disk_kind::Missing) {
    auto removed = co_await record_removed_entry(entry, *run, counters);
    if (!removed) co_return std::unexpected(std::move(removed).error());
    co_return counters.snapshot();
  }
  if (entry.disk.kind != disk_kind::Directory) {
    auto scanned = co_await scan_file_entry(entry, run, counters);
    if (!scanned) co_return std::unexpected(std::move(scanned).error());
    co_return counters.snapshot();
  }

  if (writes(entry.mode) && entry.a.node == state::INVALID_NODE) {
    const auto relative = relative_below(entry, path::path_ref_as_str(entry.path));
    if (!relative.empty()) {
      const NodeId start = entry.known_ancestor ? entry.known_ancestor->second : state::ROOT_NODE;
      auto folder = co_await ensure_entry_directory_chain(entry.a, start, relative);
      if (!folder) co_return std::unexpected(std::move(folder).error());
      entry.a.node = *folder;
    }
  }
  // A folder where the working state holds a file: the file is replaced and
  // the folder scanned as new.
  if (auto working = co_await detail::read_node_lenient(entry.a); working && working->is_file()) {
    EntryChange change;
    change.entry = entry;
    change.node_read = true;
    change.code = change_code::NodeOverOther;
    change.is_folder = true;
    auto replaced = co_await apply_entry_change(change, *run, counters);
    if (!replaced) co_return std::unexpected(std::move(replaced).error());
    entry.a.node = *replaced;
    entry.b.node = state::INVALID_NODE;
    if (!co_await should_descend_into_directory(entry, *run)) co_return counters.snapshot();
  }
  auto stepped = co_await scan_directory_step(entry, run, counters);
  if (!stepped) co_return std::unexpected(std::move(stepped).error());
  co_return counters.snapshot();
}

asio::awaitable<StateResult<void>> scan_directory_step(const ScanEntry& entry, const SharedScanRun& run,
                                                       ScanCounters& counters) {
  auto a_list = co_await list_side_children(entry.a, stages(entry.mode));
  if (!a_list) co_return std::unexpected(std::move(a_list).error());
  sort_side_children(*a_list);
  // A report-only scan against the state it scans (a status refresh) would
  // list the same children twice. A writing scan edits its side A while it
  // runs, so there side B is listed on its own, as before.
  const bool same_side = entry.a.state == entry.b.state && entry.a.access == entry.b.access &&
                         entry.a.node == entry.b.node && !writes(entry.mode);
  StateResult<SideChildList> b_list;
  if (!same_side) {
    b_list = co_await list_side_children(entry.b, false);
    if (!b_list) co_return std::unexpected(std::move(b_list).error());
    sort_side_children(*b_list);
  }
  const SideChildList& b_side = same_side ? *a_list : *b_list;

  JoinSet join(co_await asio::this_coro::executor);
  std::vector<NodeId> results;
  auto compared = co_await diff_state_against_file_system(entry, run, *a_list, b_side, join, counters, results);
  // Every task started for the folder is awaited, whatever happened here.
  auto drained = co_await drain_join_set(join, counters);
  for (NodeId node : results) run->add_vanished(entry.a.state, node);
  if (!compared) co_return compared;
  co_return drained;
}

asio::awaitable<WorkingTreeScanStream> start_working_tree_scan(WorkingTreeScan request) {
  auto run = std::make_shared<ScanRun>();
  run->working_tree = request.working_tree;
  run->filter = request.filter ? request.filter : state::admit_all_filter();
  run->request_flags = request.request_flags;
  run->probe = request.probe;
  run->open_link = request.open_link;
  run->requested_paths = request.requested_paths;
  run->budget = request.budget ? request.budget : diff::diff_task_budget();
  run->merge_hint = state::execution_filter_bypass();

  ScanEntry entry;
  entry.a = request.working;
  entry.b = request.reference;
  entry.path = request.path;
  entry.mode = request.mode;
  entry.options = request.options;
  if (!request.path.is_root()) entry.known_ancestor = std::pair<std::uint32_t, NodeId>{0, state::ROOT_NODE};
  if (auto working = co_await detail::read_node_lenient(entry.a)) entry.flags = working->flags;

  auto produced = std::make_shared<ScanTotals>();
  // Named: g++ 12 destroys capturing temporaries of a co_await expression twice.
  state::StreamProducer producer = [run, entry, produced](state::DiffSender sender) mutable {
    return produce_scan(run, entry, produced, std::move(sender));
  };
  auto stream = co_await state::spawn_state_stream_producer(std::move(producer));
  co_return WorkingTreeScanStream{std::move(stream), std::move(produced)};
}

asio::awaitable<StateResult<ScanReport>> scan_working_tree(WorkingTreeScan request) {
  auto started = co_await start_working_tree_scan(std::move(request));
  auto changes = co_await state::collect_state_diff_stream(started.stream);
  if (!changes) co_return std::unexpected(std::move(changes).error());
  ScanReport report;
  report.changes = std::move(*changes);
  report.counters = started.totals->counters;
  report.vanished = std::move(started.totals->vanished);
  co_return report;
}

}  // namespace vossel::scan
