/*
 * Compares one folder's listing on disk with the children the working state (side A) records for
 * it, and handles each difference. diff_state_against_file_system drives the work: each disk entry
 * is reduced to a name hash, claims a child of side A by that hash, and is then accepted as
 * unchanged, compared, filtered out or set aside as new. The `seen` array, one byte per side A
 * child, links the phases: whatever is unset after the listing loop goes to handle_unclaimed, and
 * the set-aside entries come last. Both child lists must be in ascending name_hash order, since
 * lookups are binary searches. Side B serves as the reference that decides between marking,
 * reporting and handing a node back through `results`.
 */
#include "vossel/scan/directory_diff.hpp"

#include <algorithm>
#include <span>

#include "claimed_entry.hpp"
#include "inline_file_check.hpp"
#include "scan_support.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/error_set/utf8.hpp"
#include "vossel/io/directory_listing.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/io/io_file.hpp"
#include "vossel/scan/child_helpers.hpp"
#include "vossel/scan/entry_change.hpp"
#include "vossel/scan/filtered_staged_node.hpp"
#include "vossel/scan/removed_folder.hpp"
#include "vossel/scan/scan_handlers.hpp"
#include "vossel/state/diff_filter.hpp"
#include "vossel/state/modified_time_records.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::scan {
namespace {

using namespace detail::nf;

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

// Only `text` is folded to lower case, so `prefix` must already be lower case: a prefix of
// ".Vossel" would match nothing. Bytes outside A to Z are compared as they are.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// What follows a folder name: nothing, or spaces and dots, then nothing or ':'.
bool engine_folder_tail(std::string_view rest) {
  // After ".vossel", the rests "", ". ." and " :x" pass, while "rc" and ".x" fail. Windows drops
  // trailing dots and spaces and reads ':' as the start of a stream name, so such spellings can
  // reach the same folder there.
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '.')) ++i;
  return i == rest.size() || rest[i] == ':';
}

// Half-open index range [lo, hi) of the children whose name_hash equals the key; lo == hi means
// there are none. The list must be sorted by name_hash, or the binary searches give a meaningless
// range. Equal hashes keep their list order, which the callers rely on when they pick the first or
// last of a run.
std::pair<std::size_t, std::size_t> key_run(const SideChildList& list, std::uint64_t key) {
  auto lo = std::lower_bound(list.begin(), list.end(), key,
                             [](const state::ChildEntry& e, std::uint64_t k) { return e.name_hash < k; });
  auto hi = std::upper_bound(lo, list.end(), key,
                             [](std::uint64_t k, const state::ChildEntry& e) { return k < e.name_hash; });
  return {static_cast<std::size_t>(lo - list.begin()), static_cast<std::size_t>(hi - list.begin())};
}

// The child of side A that a disk entry claims (index into the list), if
// any, when no node must be read to tell; none when one must.
std::optional<std::optional<std::size_t>> claim_child_at_once(const SideChildList& list,
                                                               const std::vector<std::uint8_t>& seen,
                                                               std::uint64_t key, bool disambiguate) {
  const auto [lo, hi] = key_run(list, key);
  // Two levels of optional are in play: an engaged outer value holding an empty inner one means
  // "known to claim nothing", while the plain nullopt at the end means "cannot tell without
  // reading nodes".
  if (lo == hi) return std::optional<std::size_t>{};
  // Without disambiguation the last child of the run wins and `seen` is not consulted, so a second
  // disk entry with the same key gets the same index.
  if (!disambiguate) return std::optional<std::size_t>(hi - 1);
  // A lone child can be claimed once. When two disk entries share its key, the second one claims
  // nothing and is treated as a new entry.
  if (hi - lo == 1) return seen[lo] ? std::optional<std::size_t>{} : std::optional<std::size_t>(lo);
  return std::nullopt;
}

// The same, reading the nodes of a shared key when staging must pass over
// staged deletes.
asio::awaitable<StateResult<std::optional<std::size_t>>> claim_child(const ScanEntry& entry, const SideChildList& list,
                                                                      const std::vector<std::uint8_t>& seen,
                                                                      std::uint64_t key, bool disambiguate) {
  // The dereference strips the outer optional only, so a known "no child" is returned as an empty
  // index and does not fall through to the node reads.
  if (auto known = claim_child_at_once(list, seen, key, disambiguate)) co_return *known;
  const auto [lo, hi] = key_run(list, key);
  // Fallback for a run whose unclaimed children are all staged deletes: the first of them is
  // claimed. With children 4, 5 and 6 where 4 is seen and both others carry StagedDelete, the
  // answer is 5; if 6 does not carry it, the answer is 6. When all are seen the result stays
  // empty.
  std::optional<std::size_t> first_unseen;
  for (std::size_t i = lo; i < hi; ++i) {
    if (seen[i]) continue;
    if (!first_unseen) first_unseen = i;
    auto record = co_await state::read_state_node(*entry.a.state, *entry.a.access, list[i].node);
    if (!record) co_return std::unexpected(std::move(record).error());
    if (!detail::carries(record->flags, StagedDelete)) co_return std::optional<std::size_t>(i);
  }
  co_return first_unseen;
}

// Builds the entry for something below `parent`. Both sides keep the parent's state and access but
// lose its node, because the parent's node would otherwise be taken for the child's. Callers fill
// in the nodes they know, and the disk information where they have it.
ScanEntry child_entry(const ScanEntry& parent, PathValue path, const state::FilterState& filter) {
  ScanEntry out;
  out.a = parent.a;
  out.a.node = state::INVALID_NODE;
  out.b = parent.b;
  out.b.node = state::INVALID_NODE;
  out.path = std::move(path);
  out.mode = parent.mode;
  out.options = parent.options;
  out.filter = filter;
  out.excluded = parent.excluded;
  out.link_mounts = parent.link_mounts;
  return out;
}

// A null list counts as empty. Paths are compared by their display text, so a path differing only
// in case does not match.
bool contains_path(const std::shared_ptr<const std::vector<PathValue>>& paths, const PathValue& path) {
  if (!paths) return false;
  const auto display = path::path_ref_as_str(path);
  return std::any_of(paths->begin(), paths->end(),
                     [&](const PathValue& p) { return path::path_ref_as_str(p) == display; });
}

// A disk entry that passed the filter but claimed no child of side A. It is held back until the
// whole folder has been listed and the unclaimed children are dealt with.
struct NewEntry {
  DiskEntry disk;
  state::FilterState filter;
  std::optional<NodeId> paired;  // side B's node, in the paired DiffOnly form
};

// `node` can be set while `paired` is false, so `paired` must be tested before the node is used.
struct Pairing {
  bool paired = false;
  NodeId node = state::INVALID_NODE;
};

// Among side children sharing a key, the one stored under exactly the new
// entry's name. Without one, the first candidate stands for the key, paired
// only when no other new entry shares the key: two spellings on disk cannot
// both be the one node.
asio::awaitable<StateResult<Pairing>> pair_entry_by_exact_name(state::State& state,
                                                               const state::StoreAccess& access,
                                                               std::span<const state::ChildEntry> candidates,
                                                               std::span<const NewEntry> entries, std::size_t index) {
  // Needs at least one candidate, since the fallback takes the front one, and `entries` must be
  // the full run of new entries with this key, since its size decides the fallback. A candidate
  // without a usable name is passed over.
  for (const auto& candidate : candidates) {
    auto name = co_await state::read_node_name(state, access, candidate.node);
    if (!name) co_return std::unexpected(std::move(name).error());
    if (*name && **name == entries[index].disk.name) co_return Pairing{true, candidate.node};
  }
  // With one new entry "Readme" and a candidate stored as "README", the pair holds. With "Readme"
  // and "readme" both new, neither matches exactly and both stay unpaired.
  co_return Pairing{entries.size() == 1, candidates.front().node};
}

// The paired DiffOnly form: each new entry with side B's child of its key;
// runs of more than one on either side go by exact name. Pairings with the
// folder's own node or a node of the other kind are void.
asio::awaitable<StateResult<void>> pair_new_entries(const ScanEntry& entry, const SideChildList& b_list,
                                                    std::vector<NewEntry>& fresh) {
  // Sorting brings equal keys together so the loop below can take them as runs; within a key the
  // listing order stays. The caller later handles the entries in this order too.
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const NewEntry& x, const NewEntry& y) { return x.disk.key < y.disk.key; });
  for (std::size_t start = 0; start < fresh.size();) {
    const std::uint64_t key = fresh[start].disk.key;
    std::size_t end = start + 1;
    while (end < fresh.size() && fresh[end].disk.key == key) ++end;
    const auto [lo, hi] = key_run(b_list, key);
    const std::span<const state::ChildEntry> candidates(b_list.data() + lo, hi - lo);
    const std::span<const NewEntry> entries(fresh.data() + start, end - start);
    // The `lo != hi` test keeps the body from running with no candidates, where front() would be
    // undefined. One entry against one candidate pairs by key alone and reads no names.
    for (std::size_t at = start; lo != hi && at < end; ++at) {
      NewEntry& item = fresh[at];
      Pairing pairing{true, candidates.front().node};
      if (candidates.size() > 1 || entries.size() > 1) {
        auto found = co_await pair_entry_by_exact_name(*entry.b.state, *entry.b.access, candidates, entries,
                                                       at - start);
        if (!found) co_return std::unexpected(std::move(found).error());
        pairing = *found;
      }
      // Skipping leaves `item.paired` empty, and the caller then drops the entry from the list.
      if (!pairing.paired || pairing.node == entry.b.node) continue;
      // The search cannot fail, because the node was taken from these candidates. It is made to
      // reach the flags kept in the child entry, which saves reading the node.
      const auto chosen = std::find_if(candidates.begin(), candidates.end(),
                                       [&](const state::ChildEntry& e) { return e.node == pairing.node; });
      const bool node_is_file = (chosen->flags() & File) != 0;
      // Both sides of the comparison say "is a file": a file node against a directory gives true
      // != false, so the pair is void.
      if (node_is_file != !item.disk.is_directory) continue;
      item.paired = pairing.node;
    }
    start = end;
  }
  co_return StateResult<void>{};
}

// Deals with a child of side A that no disk entry claimed. Depending on mode and reference it is
// left alone, handed back through `results`, marked as deleted, or reported as removed. It runs
// the filter itself, because a child also arrives here when its disk entry was filtered out before
// being marked as seen.
asio::awaitable<StateResult<void>> handle_unclaimed(const ScanEntry& entry, const SharedScanRun& run,
                                                    const state::ChildEntry& child, const SideChildList& b_list,
                                                    ScanCounters& counters, std::vector<NodeId>& results) {
  ScanSide at = entry.a;
  at.node = child.node;
  auto name = co_await state::read_node_name(*at.state, *at.access, child.node);
  if (!name) co_return std::unexpected(std::move(name).error());
  if (!*name) co_return StateResult<void>{};  // an unusable stored name never becomes a path
  auto record = co_await state::read_state_node(*at.state, *at.access, child.node);
  if (!record) co_return std::unexpected(std::move(record).error());
  if (record->is_discarded()) co_return StateResult<void>{};
  const PathValue path = path::new_shared_path_pair(path::vossel_path_join_child(entry.path, **name));
  const auto decided =
      state::advance_filter_state(*run->filter, entry.filter, path::path_ref_as_str(path), path::path_entry_as_str(path),
                                  record->is_directory(), static_cast<std::uint16_t>(run->request_flags & ~0x18));
  // A child the filter rejects is announced as filtered, and no delete is marked or sent for it.
  if (decided.decision != state::kAdmitted) {
    state::announce_filtered_path(path::path_ref_as_str(path), decided.decision);
    // An unstaged add the filter now rules out goes back to the caller,
    // unless something below it is staged.
    if (writes(entry.mode) && (record->flags & 0x58) == state::node_flags::DirtyAdd) {
      auto free = co_await check_filtered_staged_node(*at.state, *at.access, child.node);
      if (!free) co_return std::unexpected(std::move(free).error().context("Failed to check a filtered node"));
      if (*free) results.push_back(child.node);
    }
    co_return StateResult<void>{};
  }
  if (record->is_link()) co_return StateResult<void>{};
  // The delete that staging would record: StagedDelete plus the folder's own flags within the
  // mask. A node already carrying it needs no second mark or report.
  const std::uint16_t removal = static_cast<std::uint16_t>((entry.node_flags() & 0x7FE0) | StagedDelete);
  if (stages(entry.mode) && detail::carries(record->flags, removal)) co_return StateResult<void>{};
  // The reference is consulted by name hash alone; no node is read and kinds are not compared
  // here.
  const auto [lo, hi] = key_run(b_list, child.name_hash);
  const bool in_reference = lo != hi;
  if (record->is_file()) {
    if (writes(entry.mode)) {
      if (!in_reference) {
        // With no counterpart in the reference there is nothing to record a delete against, so the
        // node goes back to the caller unmarked and no Delete change is sent.
        results.push_back(child.node);
        co_return StateResult<void>{};
      }
      auto marked = co_await detail::mark(
          at, detail::change_mark(child.node, entry.mode, entry.node_flags(), StagedDelete, 0x7FE0, DirtyDelete));
      if (!marked) co_return marked;
      // The record was read before the mark. Without this second read the change sent below would
      // carry the old flags.
      record = co_await state::read_state_node(*at.state, *at.access, child.node);
      if (!record) co_return std::unexpected(std::move(record).error());
    }
    // The "after" side of the change has no node and an empty observation, which is how the
    // entry's absence is expressed.
    ScanSide none = entry.a;
    none.node = state::INVALID_NODE;
    auto from_side = detail::change_side(at, path, *run, *record, state::ObservedEntry{});
    auto to_side = detail::change_side(none, path, *run, std::nullopt, state::ObservedEntry{});
    auto sent = co_await detail::send_pair(std::move(from_side), std::move(to_side), state::change_action::Delete, 0, *run, decided.state);
    if (!sent) co_return sent;
    counters.add(counter::Removed);
    co_return StateResult<void>{};
  }
  if (writes(entry.mode) && !in_reference) {
    results.push_back(child.node);
    co_return StateResult<void>{};
  }
  // Folders in modes that do not write come here even without a reference counterpart, so their
  // contents are still walked. The filter state just computed is passed on, since filtering below
  // the folder continues from it.
  RemovedWalk walk{at, *record, path, entry.mode, entry.node_flags(), decided.state};
  auto walked = co_await walk_removed_folder(walk, *run, counters);
  if (!walked) co_return std::unexpected(std::move(walked).error());
  co_return StateResult<void>{};
}

// Files are applied at once; folders may start a scan task on `join`. In writing modes the
// folder's node must exist before its scan starts, because the scan takes it from child.a.node.
asio::awaitable<StateResult<void>> handle_new_entry(const ScanEntry& entry, const SharedScanRun& run,
                                                    const NewEntry& item, JoinSet& join, ScanCounters& counters) {
  const PathValue path = path::new_shared_path_pair(path::vossel_path_join_child(entry.path, item.disk.name));
  ScanEntry child = child_entry(entry, path, item.filter);
  child.disk = item.disk.info;
  child.disk_listed = true;
  if (item.paired) child.b.node = *item.paired;
  if (!item.disk.is_directory) {
    EntryChange change;
    change.entry = std::move(child);
    // Set after the move, on the moved-to entry: `child` must not be used again in this branch.
    change.entry.parent = entry.a.node;
    change.code = change_code::NoNode;
    auto applied = co_await apply_entry_change(change, *run, counters);
    if (!applied) co_return std::unexpected(std::move(applied).error());
    co_return StateResult<void>{};
  }
  // Reached by folders only, as files have already returned. An excluded folder gets neither a
  // node nor a scan.
  if (contains_path(entry.excluded, path)) co_return StateResult<void>{};
  if (entry.link_mounts) {
    for (const auto& mount : *entry.link_mounts) {
      if (path::path_ref_as_str(mount.path) != path::path_ref_as_str(path)) continue;
      if (stages(entry.mode)) co_return StateResult<void>{};
      // Both sides become the mount's own linked side, so the subtree is compared with that rather
      // than with the parent's states. The exclusion and mount lists belong to the outer scan and
      // are cleared. Staging modes stop before this and leave the mount alone.
      ScanEntry linked = child_entry(entry, path, item.filter);
      linked.a = mount.linked;
      linked.b = mount.linked;
      linked.excluded = nullptr;
      linked.link_mounts = nullptr;
      co_return co_await start_scan_task(std::move(linked), run, join, counters);
    }
  }
  auto place = place_directory_below_root(run->working_tree, path);
  if (!place) co_return std::unexpected(std::move(place).error());
  // Checked before any node is attached, so a folder skipped here leaves no trace in the state.
  if (co_await has_repository_folder(*place)) co_return StateResult<void>{};
  if (!writes(entry.mode)) {
    // `child` is passed without a move because the folder's own change, reported next, still needs
    // it.
    if (auto started = co_await start_scan_task(child, run, join, counters); !started) co_return started;
    EntryChange change;
    change.entry = std::move(child);
    change.code = change_code::NoNode;
    change.is_folder = true;
    auto applied = co_await apply_entry_change(change, *run, counters);
    if (!applied) co_return std::unexpected(std::move(applied).error());
    co_return StateResult<void>{};
  }
  state::Node record;
  record.flags = DirtyAdd;
  record.name_hash = item.disk.key;
  // Attached to the parent under the disk name with the hash already computed. The parent is then
  // given a trace mark, and the new node id goes into child.a for the scan below.
  auto added = co_await state::attach_child_node(*entry.a.state, *entry.a.access, entry.a.node, record, item.disk.name);
  if (!added) co_return std::unexpected(std::move(added).error().context("scan add: failed to add new directory node"));
  if (auto marked = co_await detail::mark(entry.a, detail::trace_mark(entry.a.node)); !marked) co_return marked;
  child.a.node = *added;
  const bool partly = detail::partly_admitted(item.filter, run->request_flags);
  // A folder the filter admits only in part is not recorded as added here; the partial scan takes
  // over with the node already in place.
  if (partly) co_return co_await start_partial_scan_task(std::move(child), run, join, counters);
  auto recorded = co_await record_new_node_added(child.a, path, entry.mode, entry.node_flags(), *run, counters,
                                                 item.disk.info);
  if (!recorded) co_return recorded;
  co_return co_await start_scan_task(std::move(child), run, join, counters);
}

}  // namespace

// Lists the children of one side. A side without state or node gives an empty list. A node that is
// itself a file or link gives a list holding just that node, so callers can match it by name hash
// like any child. No sorting is done here.
asio::awaitable<StateResult<SideChildList>> list_side_children(const ScanSide& side, bool include_staged_deleted) {
  if (!side.state || side.node == state::INVALID_NODE) co_return SideChildList{};
  auto record = co_await state::read_state_node(*side.state, *side.access, side.node);
  if (!record) co_return std::unexpected(std::move(record).error());
  if (record->is_file() || record->is_link()) {
    co_return SideChildList{state::ChildEntry{
        record->name_hash, side.node, static_cast<std::uint32_t>(record->flags & state::ChildEntry::kChildEntryFlagMask)}};
  }
  auto listed = co_await state::collect_child_entries(*side.state, *side.access, side.node, include_staged_deleted,
                                                      false, {});
  if (!listed) co_return std::unexpected(std::move(listed).error());
  co_return std::move(listed->entries);
}

// Both branches are stable, so children with equal hashes keep their order, on which the choice
// within a run depends. Up to 64 entries go through an insertion sort in place: hashes 5, 3, 4
// become 3, 5, 4 and then 3, 4, 5. The strict comparison is what keeps equal hashes from swapping.
void sort_side_children(SideChildList& list) {
  if (list.size() > 64) {
    std::stable_sort(list.begin(), list.end(),
                     [](const state::ChildEntry& x, const state::ChildEntry& y) { return x.name_hash < y.name_hash; });
    return;
  }
  for (std::size_t i = 1; i < list.size(); ++i) {
    const state::ChildEntry moving = list[i];
    std::size_t j = i;
    for (; j > 0 && list[j - 1].name_hash > moving.name_hash; --j) list[j] = list[j - 1];
    list[j] = moving;
  }
}

// The match is on the end of the name and is case-sensitive. The caller applies it in staging
// modes only.
bool is_conflict_side_file_name(std::string_view name) {
  return ends_with(name, ".~vosseltemp") || ends_with(name, "~base") || ends_with(name, "~theirs");
}

// Matches the two folder names in any ASCII case, with the tails engine_folder_tail allows, and
// their Windows short-name form. ".VOSSEL." and "vossel~1" match; ".vosselrc", "vossel~" and
// "vossel~1x" do not.
bool is_engine_folder_name(std::string_view name) {
  for (std::string_view folder : {std::string_view(".kvt"), std::string_view(".vossel")}) {
    if (starts_with_ascii_nocase(name, folder)) {
      if (engine_folder_tail(name.substr(folder.size()))) return true;
      // A name beginning with the dotted form starts with '.', so the dotless short form below
      // cannot match it.
      continue;
    }
    const std::string_view stem = folder.substr(1);
    // The length test comes before the index: for the bare name "kvt" there is no character after
    // the stem to read.
    if (!starts_with_ascii_nocase(name, stem) || name.size() <= stem.size() || name[stem.size()] != '~') continue;
    std::size_t i = stem.size() + 1;
    const std::size_t digits = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    // At least one digit must follow the '~'.
    if (i == digits) continue;
    if (engine_folder_tail(name.substr(i))) return true;
  }
  return false;
}

DiskInfo disk_info_of(const io::FileStatus& status) {
  DiskInfo info;
  info.kind = status.kind == io::FileKind::File        ? disk_kind::File
              : status.kind == io::FileKind::Directory ? disk_kind::Directory
                                                       : disk_kind::Other;
  // Octal 0100 is the owner's execute bit: mode 0755 gives 1 and 0644 gives 0. The group and other
  // bits are ignored.
  info.executable = (status.mode & 0100) != 0 ? 1 : 0;
  info.size = status.kind == io::FileKind::File ? status.size : 0;
  // A missing modification time becomes 0, the same value as the Unix epoch itself.
  info.mtime = status.modified ? state::system_time_to_unix_millis(status.modified->seconds, status.modified->nanoseconds)
                               : 0;
  return info;
}

// Has three outcomes: an entry, an empty optional for something the scan passes over, or an error
// that ends the folder's scan. The kind is tested before the name, so an entry of another kind
// with an undecodable name is skipped and does not fail.
StateResult<std::optional<DiskEntry>> convert_directory_entry(std::string_view name, const io::ListedEntry& item) {
  if (!item.has_status || item.status.kind == io::FileKind::Other) return std::optional<DiskEntry>{};
  for (std::size_t i = 0; i < name.size();) {
    if (static_cast<unsigned char>(name[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto sequence = error_set::decode_utf8_at(name, i);
    if (!sequence.valid)
      return std::unexpected(state::internal_error("directory entry name is not UTF-8: " +
                                                   error_set::decode_utf8_lossy(name)));
    i += sequence.length;
  }
  DiskEntry out;
  out.name = name;
  out.info = disk_info_of(item.status);
  out.is_directory = item.status.kind == io::FileKind::Directory;
  // The same hash that child entries store as name_hash; claiming and pairing compare these two
  // values.
  out.key = state::hash_node_name(out.name);
  return std::optional<DiskEntry>(std::move(out));
}

// Runs in a fixed order: list and claim, then unclaimed children, then new entries. Nodes the
// caller must deal with are appended to `results`, and subfolder scans are started on `join`,
// which is not waited on here. The first error returns at once, so changes already applied or sent
// by then stay.
asio::awaitable<StateResult<void>> diff_state_against_file_system(const ScanEntry& entry, const SharedScanRun& run,
                                                                  const SideChildList& a_list,
                                                                  const SideChildList& b_list, JoinSet& join,
                                                                  ScanCounters& counters, std::vector<NodeId>& results) {
  if (run->working_tree.empty()) co_return std::unexpected(state::internal_error("repository context has no working-tree path"));
  auto place = directory_text_below_root(run->working_tree, entry.path);
  if (!place) co_return std::unexpected(std::move(place).error());
  const bool staging = stages(entry.mode);
  // The lease must live as long as this coroutine, since `seen`, the listing and the inline check
  // all work in its buffers.
  FolderBuffersLease lease;
  FolderBuffers& buffers = *lease;
  std::vector<std::uint8_t>& seen = buffers.seen;
  // The buffer is reused between folders, so it is resized and zeroed; a leftover 1 would hide a
  // missing child.
  seen.assign(a_list.size(), 0);
  std::vector<NewEntry> fresh;
  InlineFileCheck inline_check(entry, *run, buffers);
  counters.add(counter::Folders);

  // Listed on this worker: the calls touch only cached folder metadata in
  // the common case, and a hop to the I/O pool per folder cost more than the
  // listing itself.
  const io::DirectoryListing& listing = buffers.listing;
  if (auto listed = io::list_directory_into(*place, buffers.listing); !listed) {
    // A folder removed or replaced since its parent was listed: what is
    // true of it now is that it holds nothing.
    const int code = listed.error().os_error;
    if (!listed.error().is_not_found() && code != ENOTDIR)
      co_return std::unexpected(
          state::internal_error(listed.error().display()).context("Failed to read directory " + *place));
    // With the listing emptied the loop does nothing, and all children in a_list go through the
    // unclaimed pass.
    buffers.listing.clear();
  }
  inline_check.prefetch_records(listing);
  for (std::size_t index = 0; index < listing.entries.size(); ++index) {
    const io::ListedEntry& item = listing.entries[index];
    auto converted = convert_directory_entry(listing.name(item), item);
    if (!converted) co_return std::unexpected(std::move(converted).error().context("Unusable directory entry"));
    if (!*converted) continue;
    DiskEntry& disk = **converted;
    if (is_engine_folder_name(disk.name)) continue;
    if (staging && is_conflict_side_file_name(disk.name)) continue;

    StateResult<std::optional<std::size_t>> claimed;
    // The direct call settles the usual cases without creating a coroutine; claim_child is awaited
    // only when nodes sharing a key have to be read.
    if (auto known = claim_child_at_once(a_list, seen, disk.key, staging)) {
      claimed = *known;
    } else {
      claimed = co_await claim_child(entry, a_list, seen, disk.key, staging);
      if (!claimed) co_return std::unexpected(std::move(claimed).error());
    }

    // Must come before display(), key() and path_value(), which speak of the name set last.
    inline_check.set_name(disk.name, index);
    // Clears bits 0x08 and 0x10 for the first decision. With request flags 0x10 the first pass
    // runs with 0x00 and the second one below with 0x18.
    const auto base_mode = static_cast<std::uint16_t>(run->request_flags & ~0x18);
    auto decided = state::advance_filter_state(*run->filter, entry.filter, inline_check.display(), inline_check.key(),
                                               disk.is_directory, base_mode);
    if (decided.decision == state::kAdmitted && *claimed &&
        inline_check.accepts_unchanged(disk, a_list[**claimed], b_list)) {
      // Needed on this short path too: without it the unclaimed pass would treat an unchanged
      // child as gone from disk.
      seen[**claimed] = 1;
      counters.add(counter::Unchanged);
      counters.add(counter::AcceptedByTime);
      continue;
    }

    const PathValue path = inline_check.path_value();
    const auto display = path::path_ref_as_str(path);
    const auto key = path::path_entry_as_str(path);
    if (decided.decision != state::kAdmitted && *claimed) {
      const auto& child = a_list[**claimed];
      const bool child_is_file = (child.flags() & File) != 0;
      // The second chance is given only when disk and node are of the same kind; a file replaced
      // by a folder keeps the first decision.
      if (child_is_file == !disk.is_directory) {
        auto changed = co_await state::check_node_changed(*entry.a.state, *entry.a.access, *run->reference_cache,
                                                          child.node, child.flags());
        if (!changed) co_return std::unexpected(std::move(changed).error());
        // A walk that asks for 0x10 lets changed nodes through the view
        // set as well; the first decision leaves it out for the others.
        if (*changed)
          decided = state::advance_filter_state(*run->filter, entry.filter, display, key, disk.is_directory,
                                                static_cast<std::uint16_t>(run->request_flags | 0x08));
      }
    }
    // `seen` is not set here, so a child claimed by a filtered entry still goes through
    // handle_unclaimed.
    if (decided.decision != state::kAdmitted) {
      state::announce_filtered_path(display, decided.decision);
      continue;
    }
    if (!*claimed) {
      fresh.push_back({std::move(disk), decided.state, std::nullopt});
      continue;
    }
    seen[**claimed] = 1;
    auto compared = co_await compare_claimed_entry(entry, run, disk, path, decided.state, a_list[**claimed], b_list,
                                                   join, counters);
    if (!compared) co_return compared;
  }

  // Has to wait for the end of the listing, because until then a later disk entry could still
  // claim the child.
  for (std::size_t i = 0; i < a_list.size(); ++i) {
    if (seen[i]) continue;
    auto handled = co_await handle_unclaimed(entry, run, a_list[i], b_list, counters, results);
    if (!handled) co_return handled;
  }

  // The paired form looks only at new entries that have a partner on side B; the rest are dropped
  // without a report.
  if (entry.mode == ScanMode::DiffOnlyPaired) {
    if (auto paired = co_await pair_new_entries(entry, b_list, fresh); !paired) co_return paired;
    std::erase_if(fresh, [](const NewEntry& e) { return !e.paired; });
  }
  for (const auto& item : fresh) {
    auto handled = co_await handle_new_entry(entry, run, item, join, counters);
    if (!handled) co_return handled;
  }
  co_return StateResult<void>{};
}

}  // namespace vossel::scan
