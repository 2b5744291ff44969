// Marking the conflicts of a merge in progress resolved by hand.

#include "vossel/file_calls/conflict_resolution.hpp"

#include <any>
#include <map>
#include <optional>

#include "path_staging.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/link/link_repin.hpp"
#include "vossel/merge/merge_state_model.hpp"
#include "vossel/merge_resolve/link_resolution.hpp"
#include "vossel/merge_resolve/merge_links.hpp"
#include "vossel/merge_resolve/merge_walk.hpp"
#include "vossel/merge_resolve/tree_containment.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/log_label.hpp"
#include "vossel/stage/merge_resolution.hpp"
#include "vossel/stage/stage_path.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/util/conflict_markers.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

namespace {

using error_set::MergeError;
using merge::MergeResult;
namespace nf = state::node_flags;

constexpr const char* kResolveLogTarget = "vossel_revision::branch::merge";
// The marker check logs under its own target, so its lines can be filtered apart from those that
// log_error and log_info write.
constexpr const char* kMarkerLogTarget = "vossel_revision::fs::filesystem_provider";

void log_error(const std::string& message) { VOSSEL_LOG(base::kLogError, kResolveLogTarget, message); }
void log_info(const std::string& message) { VOSSEL_LOG(base::kLogInfo, kResolveLogTarget, message); }

// True only when the whole mask is set, which matters for masks of several bits: flags 0b0110
// against bits 0b0011 leave 0b0010, so the answer is false although one bit matches. An empty mask
// matches everything.
bool all_bits(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }

// Joins without a stray slash when either side is the root: "libs/x" and "a.txt" give
// "libs/x/a.txt", while "" and "a.txt" give "a.txt".
std::string join_below(const std::string& base, const std::string& rest) {
  if (base.empty()) return rest;
  if (rest.empty()) return base;
  return base + "/" + rest;
}

// A linked repository's staged state, read once per call.
struct LinkedResolveState {
  std::shared_ptr<const state::StoreAccess> access;
  state::SharedState state;
  state::RepositoryId repository{};
  state::StateLink link;        // its entry in the parent's link list
  state::Node link_record;      // the link node in the parent
  std::string mount;            // the link node's path in the parent
  std::string source;           // where the link's content starts in the linked state
};

// One conflict to settle. For a link mounted at "libs/x" whose content starts at "src" in the
// linked state, `path` is "src/a.txt" and `disk_path` is "libs/x/a.txt"; for an entry of the
// repository itself the two are equal. `link_node` is the key into ResolveRun::linked and stays
// INVALID_NODE when `linked` is false.
struct ConflictEntry {
  bool linked = false;
  state::NodeId link_node = state::INVALID_NODE;
  state::NodeId node = state::INVALID_NODE;
  std::string path;       // in the state that holds the node
  std::string disk_path;  // below the working-tree root
};

// What the working file says about an entry: Markers refuses the whole call, Missing makes
// resolve_entry stage the entry from the working tree, and Clean leaves the decision to the node's
// flags.
enum class MarkerAnswer : std::uint8_t { Markers, Clean, Missing };

// State shared by all steps of one call. The collecting steps fill `entries` and `linked`, the
// checks only read them, and the resolving steps edit the states in place. `operation` and
// `staging` are set only once the filesystem operation has started, and `containment` must be
// filled before check_entry dereferences it.
struct ResolveRun {
  const repository::Repository* repository = nullptr;
  state::SharedState staged;
  merge::MergeType kind = merge::MergeType::Merge;
  std::shared_ptr<merge_resolve::MergeLinkContext> context;
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  PathStagingRun staging;
  std::map<state::NodeId, LinkedResolveState> linked;
  std::vector<ConflictEntry> entries;
  std::optional<merge_resolve::TreeContainment> containment;
};

// The conflicts below `node` of `state` (itself when it is a file), and the
// links the walk met on its way.
asio::awaitable<MergeResult<merge_resolve::MergeWalkResult>> conflicts_below(
    std::shared_ptr<const state::StoreAccess> access, state::SharedState state, state::NodeId node, std::string path) {
  auto record = co_await state::read_state_node(*state, *access, node);
  if (!record) co_return std::unexpected(MergeError(std::move(record).error()).context("deserializing block"));
  merge_resolve::MergeWalkResult out;
  if (record->is_file()) {
    // A file is taken without a look at its flags. check_entry tests them later and logs and skips
    // a file that is no staged merge conflict, so naming such a file does not fail the call.
    out.paths.push_back(std::move(path));
    co_return out;
  }
  merge_resolve::MergeWalk walk;
  walk.access = access;
  walk.state = state;
  // A conflicted folder with no conflict below it (a file against a folder)
  // is settled as itself.
  walk.directory_stands_for_itself = true;
  auto walked = co_await merge_resolve::collect_staged_merge_entries(walk, node, path);
  if (!walked)
    co_return std::unexpected(
        MergeError(std::move(walked).error()).context("collecting the conflicted paths below a directory"));
  out.links = std::move(walked->links);
  // The walk gives every staged-merge file; only the conflicts count here.
  for (auto& below : walked->paths) {
    // The walk hands back paths only, so each is looked up again to get at its node and flags.
    // kNoLinks stands where collect_path passes a link opener: these paths belong to `state`
    // itself.
    auto found = co_await state::find_node_by_path(*state, *access, below, kNoLinks);
    // A state that cannot be read must fail the call: passing the path over
    // would report success with its conflict left in place.
    if (!found && !found.error().is<error_set::NodeNotFound>())
      co_return std::unexpected(MergeError(std::move(found).error()).context("deserializing block"));
    if (!found || found->node == state::ROOT_NODE || found->node == state::INVALID_NODE) continue;
    auto flags = co_await state::read_state_node(*state, *access, found->node);
    if (!flags) co_return std::unexpected(MergeError(std::move(flags).error()).context("deserializing block"));
    if (all_bits(flags->flags, nf::StagedMergeConflict)) out.paths.push_back(std::move(below));
  }
  co_return out;
}

// The linked state behind link node `row`, opened once per call.
asio::awaitable<MergeResult<LinkedResolveState*>> linked_state_of(ResolveRun& run, const state::StateLink& row,
                                                                  const std::string& mount) {
  // Keyed by the link node in the parent, so several paths below one link edit the same in-memory
  // state and it is stored once. The returned pointer stays valid while other links are added,
  // because std::map does not move its elements.
  if (auto it = run.linked.find(row.local_node); it != run.linked.end()) co_return &it->second;
  const repository::Repository& repository = *run.repository;
  auto record = co_await state::read_state_node(*run.staged, *repository.access, row.local_node);
  if (!record) co_return std::unexpected(MergeError(std::move(record).error()).context("reading the link node"));
  LinkedResolveState linked;
  state::Hash32 pin{};
  // A link node's address holds two values back to back: bytes 0 to 31 are the pinned state's hash
  // and bytes 32 to 47 the linked repository's id.
  std::copy_n(record->address.begin(), 32, pin.begin());
  std::copy_n(record->address.begin() + 32, 16, linked.repository.begin());
  const state::LinkOpener open = state::local_store_link_opener(repository.record->stores.immutable);
  auto opened = co_await open(linked.repository, pin);
  if (!opened) co_return std::unexpected(MergeError(std::move(opened).error()).context("deserializing link state"));
  linked.access = opened->access;
  linked.state = opened->state;
  linked.link = row;
  linked.link_record = *record;
  linked.mount = mount;
  // The link node's child is a node id in the linked state, not in the parent, so its path is read
  // from the linked state with that state's own store access.
  auto source = co_await state::get_state_node_path(*linked.state, *linked.access, record->child);
  if (!source) co_return std::unexpected(MergeError(std::move(source).error()).context("resolving link mount path"));
  linked.source = std::move(*source);
  auto [it, inserted] = run.linked.emplace(row.local_node, std::move(linked));
  co_return &it->second;
}

// The entries inside the linked repository that holds `path` (below the
// working-tree root).
asio::awaitable<MergeResult<void>> collect_link_conflict_entries(ResolveRun& run, const std::string& path) {
  const state::StoreAccess& access = *run.repository->access;
  auto links = co_await merge_resolve::read_merge_links(*run.staged, access);
  if (!links) co_return std::unexpected(MergeError(std::move(links).error()).context("listing the links of the merge"));
  // Points into `links`, which must stay alive and unchanged until the function is done with the
  // row.
  const state::StateLink* holder = nullptr;
  std::string holder_mount;
  for (const state::StateLink& link : *links) {
    auto mount = co_await state::get_state_node_path(*run.staged, access, link.local_node);
    if (!mount) co_return std::unexpected(MergeError(std::move(mount).error()).context("resolving link mount path"));
    // The deepest mount wins when links are nested. For "a/b/c" both "a" and "a/b" hold the path,
    // and as both are prefixes of it the longer one is the nearer holder. The links may therefore
    // come in any order.
    if (merge_resolve::path_below_mount(path, *mount) && (!holder || mount->size() >= holder_mount.size())) {
      holder = &link;
      holder_mount = std::move(*mount);
    }
  }
  if (!holder) {
    log_info("Ignoring " + path + ", no link holds it");
    co_return MergeResult<void>{};
  }
  // A link without the merged flag is passed over with a log line and counts as success, so one
  // such link does not stop the other paths of the call.
  if ((holder->flags & merge_resolve::kLinkMergedFlag) == 0) {
    log_info("Ignoring " + path + ", the link holding it is not merged");
    co_return MergeResult<void>{};
  }
  // The answer has three forms: an error when the check itself failed, a message when the mount is
  // in conflict, and nothing when it is not. The first two fail the call, and this happens before
  // the linked state is opened.
  auto mount_conflict = co_await merge_resolve::check_link_mount_conflict(
      *run.staged, access, holder_mount, holder->local_node, run.context->abort_command);
  if (!mount_conflict) co_return std::unexpected(MergeError(std::move(mount_conflict).error()));
  if (*mount_conflict)
    co_return std::unexpected(MergeError::internal(**mount_conflict).context("checking the link mount"));
  auto linked = co_await linked_state_of(run, *holder, holder_mount);
  if (!linked) co_return std::unexpected(std::move(linked).error());
  LinkedResolveState& state = **linked;

  // Translates from the working tree into the linked state: with mount "libs/x" and source "src",
  // "libs/x/a.txt" leaves "a.txt" and becomes "src/a.txt". The dereference relies on `holder`
  // having been chosen only where path_below_mount gave a value.
  const std::string inner = join_below(state.source, *merge_resolve::path_below_mount(path, holder_mount));
  auto found = co_await state::find_node_by_path(*state.state, *state.access, inner, kNoLinks);
  // Only a path that is not there is ignored; a state that cannot be read fails.
  if (!found && !found.error().is<error_set::NodeNotFound>())
    co_return std::unexpected(MergeError(std::move(found).error()));
  if (!found || found->node == state::INVALID_NODE) {
    log_error("Ignoring invalid path, does not exist in staged state: " + path);
    co_return MergeResult<void>{};
  }
  auto below = co_await conflicts_below(state.access, state.state, found->node, inner);
  if (!below) co_return std::unexpected(std::move(below).error());
  for (auto& entry : below->paths) {
    // The way back from the linked state to the disk: "src/a.txt" below source "src" leaves
    // "a.txt", which the push below joins to the mount as "libs/x/a.txt".
    auto rest = merge_resolve::path_below_mount(entry, state.source);
    if (!rest) co_return std::unexpected(MergeError::internal("A resolved path lies outside its tree"));
    // Here a path that is not found is an error too, unlike the lookup of `inner` above:
    // conflicts_below has just returned this path from the same state.
    auto node = co_await state::find_node_by_path(*state.state, *state.access, entry, kNoLinks);
    if (!node) co_return std::unexpected(MergeError(std::move(node).error()).context("deserializing block"));
    run.entries.push_back(ConflictEntry{true, holder->local_node, node->node, entry, join_below(holder_mount, *rest)});
  }
  co_return MergeResult<void>{};
}

// Whether the working file still holds conflict markers. An unreadable file
// counts as clean.
asio::awaitable<MarkerAnswer> check_conflict_markers(const repository::Repository& repository,
                                                     const std::string& path) {
  // A path that cannot be joined to the working tree is answered as Clean, the same as a failed
  // scan, and leaves only an info line in the log.
  auto joined = path::join_repo_path_onto_base(state::PathValue::from_display(path), repository.working_tree.string());
  if (!joined) {
    VOSSEL_LOG(base::kLogInfo, kMarkerLogTarget, "Conflict check cannot read " + path + ": " + joined.error().display());
    co_return MarkerAnswer::Clean;
  }
  auto scan = co_await util::scan_file_for_conflict_markers(std::filesystem::path(*joined));
  if (!scan) {
    VOSSEL_LOG(base::kLogInfo, kMarkerLogTarget, "Conflict check cannot read " + path + ": " + scan.error().display());
    co_return MarkerAnswer::Clean;
  }
  switch (*scan) {
    case util::ConflictMarkerScan::MarkersPresent:
      co_return MarkerAnswer::Markers;
    // A missing file is kept apart from an unreadable one because it means something: the user
    // settled the conflict by deleting the file, and resolve_entry stages that deletion.
    case util::ConflictMarkerScan::FileMissing:
      co_return MarkerAnswer::Missing;
    default:
      co_return MarkerAnswer::Clean;
  }
}

// Stages `entry` from the working tree as a merge result; with `clean_up`,
// the directories above it that are gone from the working tree are staged
// as deletions too.
asio::awaitable<MergeResult<void>> stage_resolved_path(ResolveRun& run, const ConflictEntry& entry, bool clean_up) {
  PathStagingTarget target;
  if (entry.linked) {
    // `at` throws for an unknown key. It finds the link because check_entry has already refused an
    // entry whose link was not read, and nothing is removed from the map.
    LinkedResolveState& linked = run.linked.at(entry.link_node);
    auto rest = merge_resolve::path_below_mount(entry.path, linked.source);
    if (!rest) co_return std::unexpected(MergeError::internal("A resolved path lies outside its tree"));
    target.state = linked.state;
    target.access = linked.access;
    // For a link, the disk location and the node location are given separately: `prefix` is the
    // mount below the working tree, `start` the node where the link's content begins, and `path`
    // is relative to both. With mount "libs/x" and source "src", the entry "src/a.txt" gets the
    // path "a.txt".
    target.prefix = linked.mount;
    target.start = linked.link_record.child;
    target.path = *rest;
  } else {
    target.state = run.staged;
    target.access = run.repository->access;
    target.path = entry.path;
  }
  StageOptions options;
  // The node stays a merge result, settled.
  options.node_flags = nf::StagedMergeResolved;
  const std::string below_prefix = target.path;
  // The staging call consumes its target, so it gets a copy; `target` is still needed as the
  // pattern for the parent directories below.
  PathStagingTarget first = target;
  auto staged = co_await stage_path_from(run.staging, std::move(first), options);
  if (!staged)
    co_return std::unexpected(
        MergeError(std::move(staged).error()).context("staging the resolved file from the working tree"));
  if (!clean_up) co_return MergeResult<void>{};

  std::string parent = below_prefix;
  // Climbs from the file's folder towards the root: "a/b/c.txt" gives "a/b", then "a", then stops
  // as no slash is left, so the root itself is never staged as deleted. The first directory that
  // still exists on disk also ends the climb, since its own parents must then exist as well.
  for (;;) {
    const auto slash = parent.rfind('/');
    if (slash == std::string::npos) break;
    parent.resize(slash);
    const std::string on_disk = join_below(target.prefix, parent);
    if (co_await stage::path_exists_in_any_case(run.operation, on_disk)) break;
    PathStagingTarget directory = target;
    directory.path = parent;
    // Fresh options are used here, so the StagedMergeResolved flag requested for the file is not
    // requested for the directories.
    auto removed = co_await stage_path_from(run.staging, std::move(directory), StageOptions{});
    if (!removed)
      co_return std::unexpected(MergeError(std::move(removed).error())
                                    .context("staging the deletion of the directories a deletion empties"));
  }
  co_return MergeResult<void>{};
}

// What the entry's checks found: none when it is skipped.
struct CheckedEntry {
  const ConflictEntry* entry = nullptr;
  state::SharedState state;
  std::shared_ptr<const state::StoreAccess> access;
  state::Node node;
  MarkerAnswer answer = MarkerAnswer::Clean;
};

// Empty means the entry is skipped and the call goes on. A file with markers is not skipped: it
// comes back with the answer Markers, so the caller can refuse the whole call. Nothing is changed
// here, which lets all entries be checked before the first one is resolved.
asio::awaitable<MergeResult<std::optional<CheckedEntry>>> check_entry(ResolveRun& run, const ConflictEntry& entry) {
  using Checked = std::optional<CheckedEntry>;
  CheckedEntry out;
  out.entry = &entry;
  out.state = run.staged;
  out.access = run.repository->access;
  if (entry.linked) {
    auto it = run.linked.find(entry.link_node);
    if (it == run.linked.end()) co_return std::unexpected(MergeError::internal("A resolved link was not read"));
    out.state = it->second.state;
    out.access = it->second.access;
  }
  auto node = co_await state::read_state_node(*out.state, *out.access, entry.node);
  if (!node) co_return std::unexpected(MergeError(std::move(node).error()).context("deserializing block"));
  out.node = *node;
  // The flags are tested before the disk is touched, so an entry that is no merge conflict is
  // dropped without its file being read.
  if (!all_bits(node->flags, nf::StagedMerge)) {
    log_error("Ignoring invalid path, node is not a staged merge: " + entry.disk_path);
    co_return Checked{};
  }
  if (!all_bits(node->flags, nf::StagedMergeConflict)) {
    log_error("Ignoring invalid path, node is not a staged merge conflict: " + entry.disk_path);
    co_return Checked{};
  }
  // The caller's path was held to the tree, but what a folder stands for was
  // not: below a folder that links elsewhere, the marker check and the
  // restaging would read what lies outside and stage it as the merge result.
  if (!run.containment->entry_stays(entry.disk_path)) {
    merge::emit_ignored_path(entry.disk_path);
    log_error("Ignoring invalid path: " + entry.disk_path);
    co_return Checked{};
  }
  out.answer = co_await check_conflict_markers(*run.repository, entry.disk_path);
  // Every file with markers gets its own log line, while the error the call returns names only the
  // first.
  if (out.answer == MarkerAnswer::Markers)
    log_error("Cannot resolve path with conflict markers still present: " + entry.disk_path);
  co_return Checked{std::move(out)};
}

asio::awaitable<MergeResult<void>> resolve_entry(ResolveRun& run, const CheckedEntry& checked) {
  const ConflictEntry& entry = *checked.entry;
  // Only these two cases are staged again: the node says deleted, or the file is gone from disk.
  // Otherwise the working file's content is not read into the staged state here, and only the
  // node's flags change below.
  if (all_bits(checked.node.flags, nf::StagedDelete) || checked.answer == MarkerAnswer::Missing) {
    // Emptied parent directories are staged as deleted only when the file is missing and the entry
    // belongs to the repository itself, not to a link.
    auto staged = co_await stage_resolved_path(run, entry, checked.answer == MarkerAnswer::Missing && !entry.linked);
    if (!staged) co_return staged;
  }
  // Yields new flags only for a node that carries the full conflict mask, and nothing for others.
  // The resolved bits are added with an OR, so the bits already set stay as they are.
  const stage::StagedMergeRewrite resolve = [](std::uint16_t flags) -> std::optional<std::uint16_t> {
    if (!all_bits(flags, nf::StagedMergeConflict)) return std::nullopt;
    return static_cast<std::uint16_t>(flags | nf::StagedMergeResolved);
  };
  auto edit = co_await stage::edit_staged_merge_path(*checked.state, *checked.access, entry.path, resolve);
  if (!edit) co_return std::unexpected(MergeError(std::move(edit).error()));
  // Needed only for the log line. The node is looked up again by path, because the staging and the
  // edit above may have changed it; if that lookup fails, the flags from the check are logged and
  // the call does not fail.
  std::uint16_t flags = checked.node.flags;
  if (auto found = co_await state::find_node_by_path(*checked.state, *checked.access, entry.path, kNoLinks);
      found && found->node != state::INVALID_NODE) {
    if (auto after = co_await state::read_state_node(*checked.state, *checked.access, found->node))
      flags = after->flags;
  }
  log_info("Resolved " + entry.disk_path + ", node flags " + std::to_string(flags));
  // Sent as each entry is settled in memory, before any state is stored. The event that marks the
  // whole run as finished follows only after the staged anchor has been written.
  storage::emit_engine_event(storage::EngineEvent{merge::resolved_path_event_kind(run.kind),
                                                  std::any(merge::MergePathEventData{entry.disk_path})});
  co_return MergeResult<void>{};
}

asio::awaitable<MergeResult<void>> collect_path(ResolveRun& run, const std::string& text) {
  const repository::Repository& repository = *run.repository;
  if (repository.working_tree.empty())
    co_return std::unexpected(MergeError::internal("repository context has no working-tree path"));
  // Paths that lie outside the working tree are reported and skipped, so the remaining paths of
  // the call are still handled.
  auto relative = merge::contain_working_tree_path(repository, text);
  if (!relative) {
    merge::emit_ignored_path(text);
    log_error("Ignoring invalid path: " + text);
    co_return MergeResult<void>{};
  }
  log_info("User path [" + text + "] transformed to relative path [" + *relative + "] in repository " +
           repository::repository_log_label(repository.name));
  // With an opener the lookup can pass through a link, which is how a path inside a linked
  // repository is recognised: the node found then carries another repository's id than this one.
  const state::LinkOpener open_link = state::local_store_link_opener(repository.record->stores.immutable);
  auto found = co_await state::find_node_by_path(*run.staged, *repository.access, *relative, open_link);
  if (!found && !found.error().is<error_set::NodeNotFound>())
    co_return std::unexpected(MergeError(std::move(found).error()));
  if (!found || found->node == state::INVALID_NODE) {
    merge::emit_ignored_path(text);
    log_error("Ignoring invalid path, does not exist in staged state: " + text);
    co_return MergeResult<void>{};
  }
  // The node found belongs to the linked state, so its id means nothing in run.staged. The link
  // branch starts again from the relative path and finds the holding link itself.
  if (found->repository != repository.id()) co_return co_await collect_link_conflict_entries(run, *relative);
  auto below = co_await conflicts_below(repository.access, run.staged, found->node, *relative);
  if (!below) co_return std::unexpected(std::move(below).error());
  for (auto& path : below->paths) {
    auto node = co_await state::find_node_by_path(*run.staged, *repository.access, path, kNoLinks);
    if (!node) co_return std::unexpected(MergeError(std::move(node).error()).context("deserializing block"));
    run.entries.push_back(ConflictEntry{false, state::INVALID_NODE, node->node, path, path});
  }
  // Links met below the requested folder are handled as if the user had named them, so resolving a
  // parent folder also settles the conflicts inside its merged links.
  for (auto& link : below->links) {
    auto inside = co_await collect_link_conflict_entries(run, link.path);
    if (!inside) co_return inside;
  }
  co_return MergeResult<void>{};
}

// Stores each linked state the call changed and pins its link to it.
asio::awaitable<MergeResult<void>> store_linked_states(ResolveRun& run) {
  const state::StoreAccess& access = *run.repository->access;
  // Every linked state that was opened is stored and pinned, including one in which no entry was
  // settled. The order matters: the pin needs the hash that storing gives, and pinning edits
  // run.staged, so the caller must store run.staged afterwards.
  for (auto& [node, linked] : run.linked) {
    auto stored = co_await state::store_state(*linked.state, *linked.access);
    if (!stored) co_return std::unexpected(MergeError(std::move(stored).error()).context("serializing link state"));
    // The link node is read again instead of using the copy in `link_record`, so that the new pin
    // keeps the flags the node has now.
    auto current = co_await state::read_state_node(*run.staged, access, node);
    if (!current) co_return std::unexpected(MergeError(std::move(current).error()).context("Failed to find link"));
    auto pinned = co_await link::restage_link_pin(*run.staged, access, node, linked.repository, *stored,
                                                  linked.link.branch, current->flags);
    if (!pinned)
      co_return std::unexpected(
          MergeError(std::move(pinned).error()).context("Failed to update link").context("updating link pin"));
  }
  co_return MergeResult<void>{};
}

}  // namespace

asio::awaitable<MergeResult<void>> resolve_merge_conflicts(const repository::Repository& repository,
                                                           std::vector<std::string> paths, merge::MergeType kind) {
  // A current state that cannot be read is reported as such before the
  // merge record is looked at.
  auto anchors = co_await repository::load_current_anchor_state(repository);
  if (!anchors)
    co_return std::unexpected(MergeError(std::move(anchors).error()).context("deserializing current and staged state"));
  auto merge = co_await merge::load_in_progress_merge(repository, kind);
  if (!merge) co_return std::unexpected(std::move(merge).error());
  // A merge without conflicts is an error for the caller, not an empty success.
  if (!merge::has_merge_conflicts(*merge->staged))
    co_return std::unexpected(MergeError::internal("No conflict to resolve"));
  // Without this an empty list would collect no entries, and the call would still store the state
  // and report the run as finished.
  if (paths.empty()) paths.push_back(".");

  ResolveRun run;
  run.repository = &repository;
  // Shares the merge's staged state instead of copying it, so the flag edits, the restaging and
  // the new link pins all meet in the one state that is stored at the end.
  run.staged = merge->staged;
  run.kind = kind;
  run.context = merge_resolve::new_merge_link_context(repository.access, merge->staged);
  run.containment.emplace(repository.working_tree);

  // The body captures locals by reference, which holds because the operation is awaited here,
  // while `run` and `paths` are still alive.
  auto worked = co_await working_copy::run_filesystem_operation(
      repository.record->provider,
      [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<MergeResult<void>> {
        run.operation = operation;
        run.staging.staging = make_staging_repository(repository);
        run.staging.operation = operation;
        run.staging.tally = std::make_shared<stage::StagingTally>();
        run.staging.touched = std::make_shared<stage::TouchedSet>();
        run.staging.discard_state = run.staged;
        for (const std::string& text : paths) {
          auto collected = co_await collect_path(run, text);
          if (!collected) co_return collected;
        }
        // Every entry is checked before any changes: a file that still holds
        // markers refuses the whole call, so nothing is taken as resolved
        // that the user has not settled.
        std::vector<CheckedEntry> checked;
        std::optional<std::string> marked;
        // The checked entries keep pointers into run.entries, so nothing may be added to that
        // vector from here until the last entry is resolved.
        for (const ConflictEntry& entry : run.entries) {
          auto check = co_await check_entry(run, entry);
          if (!check) co_return std::unexpected(std::move(check).error());
          if (!*check) continue;
          if ((*check)->answer == MarkerAnswer::Markers && !marked) marked = entry.disk_path;
          checked.push_back(std::move(**check));
        }
        // The refusal comes after all checks and before the first resolve_entry, so no node has
        // been changed when the call fails this way.
        if (marked) co_return std::unexpected(MergeError::make(error_set::Conflict{*marked}));
        for (const CheckedEntry& entry : checked) {
          auto resolved = co_await resolve_entry(run, entry);
          if (!resolved) co_return resolved;
        }
        co_return MergeResult<void>{};
      });
  // An error leaves before anything below runs, so the staged anchor is not moved and the edits
  // made to the in-memory states are not anchored.
  if (!worked) co_return worked;

  auto linked = co_await store_linked_states(run);
  if (!linked) co_return linked;
  // The linked states come first because their new pins are part of this state; the anchor comes
  // last because it names the hash that storing returns. Anchoring earlier would point at a state
  // that is not yet in the store.
  auto stored = co_await state::store_state(*run.staged, *repository.access);
  if (!stored) co_return std::unexpected(MergeError(std::move(stored).error()).context("serializing staged state"));
  auto anchored = co_await repository::store_staged_anchor(repository, *stored);
  if (!anchored) co_return std::unexpected(MergeError(std::move(anchored).error()).context("storing staged anchor"));
  storage::emit_engine_event(storage::EngineEvent{merge::resolve_finished_event_kind(kind),
                                                  std::any(merge::MergeResolutionStoredEventData{repository.id(), *stored})});
  co_return MergeResult<void>{};
}

}  // namespace vossel::file
