/*
 * Compares one disk entry with the working state's child for it and with the reference state's
 * child under the same key. compare_claimed_entry builds the child's scan entry, reads the
 * records, lets a Stage scan restore a node staged for deletion, and then takes one of four ways:
 * changed kind, file, link or folder. Files are settled here without a task, while links and
 * folders to be entered are handed to scan tasks on the caller's join set. The restore step has to
 * come before the file, link and folder branches, because its code decides what they mark and
 * report.
 */
#include "claimed_entry.hpp"

#include <algorithm>
#include <cstring>

#include "scan_support.hpp"
#include "vossel/scan/child_helpers.hpp"
#include "vossel/scan/entry_change.hpp"
#include "vossel/scan/scan_handlers.hpp"
#include "vossel/state/state_errors.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::scan {
namespace {

using namespace detail::nf;

// The binary search needs b_list sorted by ascending name_hash. With hashes 3, 8 and 12, key 8
// finds its entry, while key 9 stops at 12 and gives nothing. A match whose node is not a real one
// also counts as absent.
std::optional<NodeId> reference_child(const SideChildList& b_list, std::uint64_t key) {
  auto it = std::lower_bound(b_list.begin(), b_list.end(), key,
                             [](const state::ChildEntry& e, std::uint64_t k) { return e.name_hash < k; });
  if (it == b_list.end() || it->name_hash != key) return std::nullopt;
  if (!detail::is_real_node(it->node)) return std::nullopt;
  return it->node;
}

}  // namespace

// The cheap tests come first: the kind, then the executable bit, and last the probe, which may
// read the file. A scan without a probe can therefore still settle an entry by the first two, and
// fails only when it gets past them.
asio::awaitable<StateResult<std::uint8_t>> probe_file_code(const ScanEntry& entry, const ScanRun& run,
                                                           const state::Node& working,
                                                           const std::optional<state::Node>& reference,
                                                           ScanCounters& counters) {
  const auto& disk = entry.disk;
  if (disk.kind != disk_kind::File) co_return change_code::NodeOverOther;
  // A value of 2 is unknown and left out of the comparison. Disk 1 against a mode with bit 0 clear
  // is true != false, so the file is Modified without its content being read; disk 0 against the
  // same mode is false != false and goes on to the probe.
  if (disk.executable != 2 && (disk.executable == 1) != ((working.mode & 1) != 0)) co_return change_code::Modified;
  if (!run.probe) co_return std::unexpected(state::internal_error("the scan has no file probe"));
  state_data::FileProbeRequest request;
  request.disk_time = disk.mtime;
  request.disk_size = disk.size;
  request.node = working;
  request.path = entry.path;
  request.same_as_reference =
      reference && std::memcmp(reference->address.data(), working.address.data(), 32) == 0;
  auto outcome = co_await state_data::probe_path_and_refresh_store_records(*run.probe, request);
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  if (state_data::probe_outcome_compared(*outcome)) counters.add(counter::ComparedByContent);
  if (*outcome == state_data::ProbeOutcome::AcceptedByTime) counters.add(counter::AcceptedByTime);
  co_return state_data::probe_outcome_unchanged(*outcome) ? change_code::Unchanged : change_code::Modified;
}

asio::awaitable<StateResult<void>> compare_claimed_entry(const ScanEntry& entry, const SharedScanRun& run,
                                                         const DiskEntry& disk, const PathValue& path,
                                                         const state::FilterState& filter,
                                                         const state::ChildEntry& claimed, const SideChildList& b_list,
                                                         JoinSet& join, ScanCounters& counters) {
  const bool staging = stages(entry.mode);
  ScanEntry child;
  child.a = entry.a;
  child.a.node = claimed.node;
  child.b = entry.b;
  // Stays INVALID unless a reference record is really read below, so after that block a valid
  // child.b.node and a filled `reference` go together.
  child.b.node = state::INVALID_NODE;
  child.path = path;
  child.parent = entry.a.node;
  child.mode = entry.mode;
  child.options = entry.options;
  child.filter = filter;
  child.disk = disk.info;

  std::optional<state::Node> reference;
  if (auto b = reference_child(b_list, disk.key); b && entry.b.state) {
    child.b.node = *b;
    // Only the record: its name is read below, for the folder records that
    // carry it. A failed read is the error, not a node the reference lacks:
    // the entry would be recorded as added.
    auto read_reference = co_await detail::read_node_checked(child.b);
    if (!read_reference) co_return std::unexpected(std::move(read_reference).error());
    reference = std::move(*read_reference);
    if (!reference) child.b.node = state::INVALID_NODE;
  }
  auto read = co_await read_child_with_name(child.a, entry.path, disk.name);
  if (!read) co_return std::unexpected(std::move(read).error());
  // A child with an invalid stored name was logged by the read. It ends here as a success, so that
  // one such name does not fail the folder's scan.
  if (read->skip) co_return StateResult<void>{};
  const state::Node working = read->record;
  const std::optional<PathValue> rename = read->rename_path;
  child.flags = working.flags;
  // Only a folder's scan reads these: a file spares the shared counts that
  // every scan thread would touch.
  if (!working.is_file() || disk.is_directory) {
    child.excluded = entry.excluded;
    child.link_mounts = entry.link_mounts;
  }

  // A link node counts with the folders: it agrees with a directory on disk. A file node agrees
  // with anything that is not a directory, so a symbolic link in a file's place passes here, and
  // probe_file_code gives NodeOverOther if the entry gets that far.
  const bool kinds_agree = working.is_file() ? !disk.is_directory : disk.is_directory;
  std::uint8_t restore = 0;
  if (staging && kinds_agree) {
    // `working` was copied before this call, so marks the restore writes do not show in it.
    auto restored = co_await restore_staged_deleted_node(child, working.flags, run->merge_hint);
    if (!restored) co_return std::unexpected(std::move(restored).error());
    restore = *restored;
  }

  if (!kinds_agree) {
    EntryChange change;
    change.entry = child;
    change.node_read = true;
    change.code = disk.is_directory ? change_code::NodeOverOther : change_code::FileOverNode;
    change.is_folder = disk.is_directory;
    auto replaced = co_await apply_entry_change(change, *run, counters);
    if (!replaced) co_return std::unexpected(std::move(replaced).error());
    if (!disk.is_directory) co_return StateResult<void>{};
    auto place = place_directory_below_root(run->working_tree, path);
    if (!place) co_return std::unexpected(std::move(place).error());
    ScanEntry folder = child;
    // The scan goes on under the node that the replacement gave and without a reference node, so
    // the children have no reference folder to be compared with.
    folder.a.node = *replaced;
    folder.b.node = state::INVALID_NODE;
    folder.flags = 0;
    // The paired mode matches new entries with the reference by name; with no reference node for
    // this folder, plain DiffOnly is used below it.
    if (folder.mode == ScanMode::DiffOnlyPaired) folder.mode = ScanMode::DiffOnly;
    if (!co_await should_descend_into_directory(folder, *run)) co_return StateResult<void>{};
    co_return co_await start_scan_task(std::move(folder), run, join, counters);
  }

  if (working.is_file()) {
    // Code 2 ends a file here with nothing marked or reported. Code 3 was re-staged a moment ago,
    // so its item is sent without probing the content. Codes 0 and 1 go on.
    if (restore == 2) co_return StateResult<void>{};
    if (restore == 3) co_return co_await emit_node_diff_item(child.a, path, *run, counters, disk.info);
    child.modified_against_reference = restore == 1;
    // A writing scan records a file the reference lacks without probing it. The DiffOnly modes go
    // on to the probe, which compares the disk with the working node.
    if (writes(entry.mode) && !reference) co_return co_await record_added_node(child, *run, counters);
    auto code = co_await probe_file_code(child, *run, working, reference, counters);
    if (!code) co_return std::unexpected(std::move(code).error());
    EntryChange change;
    change.entry = std::move(child);
    change.node_read = true;
    change.rename_path = rename;
    change.code = *code;
    auto applied = co_await apply_entry_change(change, *run, counters);
    if (!applied) co_return std::unexpected(std::move(applied).error());
    co_return StateResult<void>{};
  }

  if (working.is_link()) {
    if (restore == 3) {
      if (auto emitted = co_await emit_node_diff_item(child.a, path, *run, counters, disk.info); !emitted)
        co_return emitted;
    }
    std::optional<ScanSide> b_link;
    if (reference && reference->is_link()) b_link = child.b;
    const std::optional<ScanSide> a_link = child.a;
    auto sides = co_await resolve_side_snapshots(a_link, b_link, *run);
    if (!sides) co_return std::unexpected(std::move(sides).error());
    auto mounts = co_await collect_side_link_mounts(*sides, path);
    if (!mounts) co_return std::unexpected(std::move(mounts).error());
    ScanEntry linked = child;
    linked.a = *sides->a;
    // A reference that is not itself a link is not followed. The linked working state then stands
    // in with an INVALID node, which leaves the linked tree without a reference to compare with.
    linked.b = sides->b ? *sides->b : ScanSide{sides->a->state, sides->a->access, state::INVALID_NODE};
    // The parent node belongs to the outer state, and its number would name something else in the
    // linked one.
    linked.parent.reset();
    linked.flags = 0;
    linked.excluded = std::make_shared<const std::vector<PathValue>>(std::move(*mounts));
    co_return co_await start_scan_task(std::move(linked), run, join, counters);
  }

  // A folder that the working state and the disk both hold. A record that
  // names the reference side (a rename, a re-staged folder) gives its own
  // spelling, which may differ from the disk's in letter case.
  PathValue reference_path;
  // With "DOCS" on disk, "Docs" in the working state and "docs" in the reference, `path` ends in
  // "DOCS" and reference_path in "docs". A reference name that is refused falls back to the disk's
  // spelling, and without a reference the path stays empty.
  if (reference && (rename || restore == 1)) {
    auto named = co_await read_child_with_name(child.b, entry.path, disk.name);
    if (!named) co_return std::unexpected(std::move(named).error());
    reference_path = node_path_or_join(named->skip ? std::nullopt : named->rename_path, entry.path, disk.name);
  } else if (reference) {
    reference_path = path;
  }
  const bool new_since_reference = writes(entry.mode) && !reference;
  bool partly = false;
  if (new_since_reference) {
    auto place = place_directory_below_root(run->working_tree, path);
    if (!place) co_return std::unexpected(std::move(place).error());
    // A folder new to the reference that holds a repository of its own is not marked, reported or
    // entered. The test has to precede the recording below, or the folder would already be marked
    // as added.
    if (co_await has_repository_folder(*place)) co_return StateResult<void>{};
    // With no staged bits and a filter that admits the folder only in part, recording it as added
    // is put off: the partial scan started at the end first finds out whether anything was added
    // below it.
    partly = (working.flags & Staged) == 0 && detail::partly_admitted(filter, run->request_flags);
  }
  // Unlike a file, a restored folder still has children to compare: codes 2 and 3 pass over the
  // marks and reports in the next branch but still reach the scan at the end.
  if (restore == 3) {
    if (auto emitted = co_await emit_node_diff_item(child.a, path, *run, counters, disk.info); !emitted)
      co_return emitted;
  } else if (restore != 2) {
    if (new_since_reference) {
      if (!partly) {
        auto recorded = co_await record_new_node_added(child.a, path, entry.mode, entry.node_flags(), *run, counters,
                                                       disk.info);
        if (!recorded) co_return recorded;
      }
    } else if (rename) {
      // With the same address and mode as the reference, the rename is sent as a plain Move; a
      // difference in either adds Modify to that record, so one change covers both.
      const bool differs = reference && (reference->address != working.address || reference->mode != working.mode);
      auto from_side = detail::change_side(child.b, reference_path, *run, reference);
      auto to_side = detail::change_side(child.a, path, *run, working, disk.info.observed());
      auto sent = co_await detail::send_pair(std::move(from_side), std::move(to_side), state::change_action::Move, differs ? state::change_flags::Modify : state::change_flags::None, *run, filter);
      if (!sent) co_return sent;
      counters.add(counter::Changed);
    } else if (restore == 1) {
      // Code 1 arises only in Stage scans, and there a missing reference has taken the first
      // branch, so the reference record is present here.
      auto marked = co_await detail::mark(
          child.a, detail::change_mark(child.a.node, entry.mode, entry.node_flags(), StagedModify, 0x7FE0, DirtyModify));
      if (!marked) co_return marked;
      // Read again after the mark so that the reported working side carries the new flags;
      // `working` still has the old ones.
      auto updated = co_await detail::read_node_checked(child.a);
      if (!updated) co_return std::unexpected(std::move(updated).error());
      auto from_side = detail::change_side(child.b, reference_path, *run, reference);
      auto to_side = detail::change_side(child.a, path, *run, *updated, disk.info.observed());
      auto sent = co_await detail::send_pair(std::move(from_side), std::move(to_side), state::change_action::Keep, state::change_flags::Modify, *run, filter);
      if (!sent) co_return sent;
      counters.add(counter::Changed);
    }
  }
  // The folder is listed on disk under the disk's spelling: a letter-case
  // rename is reported for the folder itself, its children under the new
  // spelling.
  ScanEntry folder = child;
  folder.flags = working.flags;
  folder.disk_listed = true;
  // The reference has a link where the working state has a folder, so the children are compared
  // with the tree behind the link. The link was passed in as b_link, so sides->b is filled once
  // the call succeeds.
  if (reference && reference->is_link()) {
    const std::optional<ScanSide> no_link;
    const std::optional<ScanSide> b_link = child.b;
    auto sides = co_await resolve_side_snapshots(no_link, b_link, *run);
    if (!sides) co_return std::unexpected(std::move(sides).error());
    folder.b = *sides->b;
    folder.excluded = nullptr;
  }
  if (partly) co_return co_await start_partial_scan_task(std::move(folder), run, join, counters);
  co_return co_await start_scan_task(std::move(folder), run, join, counters);
}

}  // namespace vossel::scan
