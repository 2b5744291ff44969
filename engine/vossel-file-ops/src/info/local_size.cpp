/*
 * Adds up the bytes on disk below a path, counting only files the filter admits, plus those it
 * would hide but which changed in the measured tree. calculate_local_size starts walk_local_size,
 * which reads one folder and hands each subfolder to a spawned step while permits last, or walks
 * it in place. An anchor travels down with the walk and tells a step from which measured node it
 * can look itself up. The steps share a LocalWalk, through which the first recorded failure stops
 * the others and reaches the caller.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "size_steps.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/file_ops/revision_lookup.hpp"
#include "vossel/file_ops/size_walks.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/scan/directory_diff.hpp"
#include "vossel/state/child_collections.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/walk_support.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file_ops {

namespace {

using working_copy::PathKind;
using working_copy::PathMetadata;
using working_copy::VosselPath;
using Size = InfoResult<std::uint64_t>;

// Limits spawned steps, not depth or folder count: once all 1000 permits are out, further folders
// are walked inside the step that found them.
constexpr std::size_t kLocalSizePermits = 1000;

// What every step of one local size walk shares.
// Lock: `lock` guards `first_failure`.
struct LocalWalk {
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  repository::SharedRepository repository;
  std::shared_ptr<state::SubtreeTaskBudget> permits;
  // Raised by the first failing step, so the other steps stop reading early;
  // their results are dropped then.
  std::atomic<bool> stopped{false};
  std::mutex lock;
  // The failure that stopped the walk. The steps it stopped fail too, and
  // one of them may reach the caller first; the caller is given this one.
  std::optional<FileInfoError> first_failure;

  // Records `failure` (when it is the first), then stops the other steps.
  void fail(const FileInfoError& failure) {
    {
      std::lock_guard lk(lock);
      if (!first_failure) first_failure = failure;
    }
    // Relaxed order is enough because the flag only asks steps to stop; the failure itself is read
    // under the lock.
    stopped.store(true, std::memory_order_relaxed);
  }
};

// A folder's children in the measured tree, sorted by name hash.
struct MeasuredListing {
  // False when the anchor's tree has no such path. True with no entries is possible too, for
  // instance when the node is a file.
  bool found = false;
  // Stays in the anchor's tree even when the folder is a link, while the entries then belong to
  // the linked state. The two ids must not be mixed.
  state::NodeId node = state::ROOT_NODE;  // the folder's node in the anchor's tree
  std::vector<state::ChildEntry> entries;
  MeasuredTree tree;  // the state the entries belong to
  std::shared_ptr<const state::StoreAccess> access;
};

// Marks a step that gave up because of another one. calculate_local_size swaps it for the recorded
// failure.
FileInfoError stopped_error() { return FileInfoError::internal("stopped after another step failed"); }

// Finds the folder below the anchor and lists its children, crossing a link if the folder is one.
// Only the length of the anchor's path is known, so path_text must lie at or below that path.
asio::awaitable<InfoResult<MeasuredListing>> list_measured_directory(const repository::Repository& repository,
                                                                     const MeasuredAnchor& anchor,
                                                                     std::string_view path_text) {
  MeasuredListing listing;
  state::State& tree = *anchor.tree.state;
  const state::StoreAccess& access = *repository.access;
  // With an anchor at "proj" (length 4), "proj/src/ui" leaves "/src/ui", and dropping the slash
  // gives "src/ui" to walk from the anchor's node. Equal lengths leave nothing, so the anchor's
  // node is the folder itself.
  std::string_view rest = path_text.size() > anchor.path_length ? path_text.substr(anchor.path_length) : "";
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  state::NodeId node = anchor.node;
  if (!rest.empty()) {
    auto walking = state::walk_path_components(tree, access, anchor.node, rest, false);
    auto walked = co_await std::move(walking);
    if (!walked) {
      // Other failures count as "not in the measured tree", which leaves hidden entries hidden
      // instead of ending the walk.
      if (is_login_failure_kind(walked.error().kind()))
        co_return std::unexpected(FileInfoError(std::move(walked).error()).context(kFindingMeasuredDirectory));
      co_return listing;
    }
    if (walked->kind != state::PathWalkOutcome::Kind::Found) co_return listing;
    node = walked->node;
  }
  auto reading = state::read_state_node(tree, access, node);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(FileInfoError(std::move(record).error()).context(kReadingMeasuredDirectory));
  listing.found = true;
  listing.node = node;
  // A folder on disk may be a file in the measured tree. The listing's tree and access are not
  // filled in then, which holds because callers reach them only through an entry, and there is
  // none.
  if (record->is_file()) co_return listing;

  state::State* folder_state = &tree;
  const state::StoreAccess* folder_access = &access;
  state::NodeId folder = node;
  listing.tree = anchor.tree;
  listing.access = repository.access;
  if (record->is_link()) {
    // Named: the call keeps a reference to the opener until it is awaited.
    const state::LinkOpener open_link = state::local_store_link_opener(repository.record->stores.immutable);
    auto opening = state::open_linked_state(open_link, *record);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(FileInfoError(std::move(opened).error()).context(kReadingLinkedRevision));
    listing.tree = MeasuredTree{opened->state};
    listing.access = opened->access;
    folder_state = opened->state.get();
    folder_access = opened->access.get();
    // The link's node names its target folder by child, an id within the opened state, so state,
    // access and folder change together.
    folder = record->child;
  }
  // Staged deletes stay listed: a file deleted from tracking and back on
  // disk changed, so the filter does not hide it.
  auto collecting = state::collect_child_entries(*folder_state, *folder_access, folder, true, false, {});
  auto children = co_await std::move(collecting);
  if (!children) co_return std::unexpected(FileInfoError(std::move(children).error()).context(kReadingRevisionDirectory));
  listing.entries = std::move(children->entries);
  // find_measured_entry does a binary search on this key and needs this order.
  std::ranges::sort(listing.entries, {}, &state::ChildEntry::name_hash);
  co_return listing;
}

// The entry's node in `listing`: the first with its name hash whose kind
// (file or not) matches.
const state::ChildEntry* find_measured_entry(const MeasuredListing& listing, const working_copy::DirectoryEntry& entry) {
  // Several entries can share a name hash, such as a file replaced by a folder of the same name,
  // so the whole range is searched for the matching kind.
  auto [first, last] = std::ranges::equal_range(listing.entries, entry.name_key, {}, &state::ChildEntry::name_hash);
  const bool is_file = entry.metadata.kind == PathKind::File;
  for (auto it = first; it != last; ++it)
    if (((it->flags() & state::node_flags::File) != 0) == is_file) return &*it;
  // Without a match the entry is unknown to the measured tree and cannot count as changed, so the
  // filter's rejection stands.
  return nullptr;
}

// Declared ahead because this function and spawn_local_size_step call each other.
asio::awaitable<Size> walk_local_size(std::shared_ptr<LocalWalk> walk, std::optional<MeasuredAnchor> anchor,
                                      VosselPath path, PathMetadata entry, filter::FilterPosition parent);

// Takes everything by value, since the loop that spawns it moves on to the next entry while the
// step runs. The permit is a parameter so that it lives in this frame.
asio::awaitable<Size> spawn_local_size_step(std::shared_ptr<LocalWalk> walk, state::SubtreeTaskBudget::Permit permit,
                                            std::optional<MeasuredAnchor> anchor, VosselPath path,
                                            PathMetadata entry, filter::FilterPosition parent) {
  auto step = walk_local_size(std::move(walk), std::move(anchor), std::move(path), entry, parent);
  Size size = co_await std::move(step);
  (void)permit;  // held for the whole step
  co_return size;
}

// Returns the admitted bytes at or below the path. An anchor on the path itself marks a node that
// may override the filter, an anchor further up is a starting point for lookups, and none means
// the measured tree is not consulted.
asio::awaitable<Size> walk_local_size(std::shared_ptr<LocalWalk> walk, std::optional<MeasuredAnchor> anchor,
                                      VosselPath path, PathMetadata entry, filter::FilterPosition parent) {
  const repository::Repository& repository = *walk->repository;
  if (entry.kind == PathKind::Absent) co_return 0;
  if (entry.kind != PathKind::Directory)
    co_return report_filtered_path_size(repository, path, entry.kind, entry.size, parent, kSizeFilterBoth);

  const std::string_view path_text = path::path_ref_as_str(path);
  if (is_repository_folder_name(path_text)) co_return 0;
  // For "a/b" (length 3) an anchor of length 3 is this very folder and gets the override flags; an
  // anchor of length 1 lies at "a", and the plain flags apply.
  const bool on_anchor = anchor && anchor->path_length == path_text.size();
  const auto own = decide_filter(repository, parent, path, true, on_anchor ? kSizeFilterChangedOverride : kSizeFilterBoth);
  if (own.decision != filter::kFilterAdmitted) {
    filter::emit_path_event(path, own.decision);
    co_return 0;
  }

  auto opening = working_copy::provider_open_dir(walk->operation, path);
  auto listing = co_await std::move(opening);
  if (!listing) {
    co_return std::unexpected(
        FileInfoError(std::move(listing).error()).context(std::string(kFailedToListDirectory) + std::string(path_text)));
  }

  std::uint64_t total = 0;
  // Once steps may be running, errors are stored here and the loop is left instead of returning,
  // so that control always reaches the drain below.
  std::optional<FileInfoError> failure;
  SizeSteps steps(co_await asio::this_coro::executor);
  std::optional<MeasuredListing> measured;  // computed at the first held-back entry
  bool stopped = false;
  while (!failure) {
    if (walk->stopped.load(std::memory_order_relaxed)) {
      stopped = true;
      failure = stopped_error();
      break;
    }
    auto reading = working_copy::provider_next_dir_entry(*listing);
    auto next = co_await std::move(reading);
    if (!next) {
      failure = FileInfoError(std::move(next).error()).context(kUnusableDirectoryEntry);
      break;
    }
    if (!*next) break;
    const working_copy::DirectoryEntry& child = **next;
    VosselPath child_path = path::new_shared_path_pair(path::vossel_path_join_child(path, child.name));
    const bool child_is_directory = child.metadata.kind == PathKind::Directory;

    // Without an anchor nothing is known of the measured tree here: the
    // entry is decided by its own step (or by its size report).
    bool held_back = false;
    std::optional<MeasuredAnchor> changed_anchor;
    if (anchor) {
      // Decided with the plain flags first: the measured tree is read only for entries the rules
      // would hide, so a folder without any costs no lookup.
      const auto decided = decide_filter(repository, own.position, child_path, child_is_directory, kSizeFilterBoth);
      if (decided.decision != filter::kFilterAdmitted) {
        held_back = true;
        // Read at most once per folder and reused for later hidden entries.
        if (!measured) {
          auto listing_task = list_measured_directory(repository, *anchor, path_text);
          auto listed = co_await std::move(listing_task);
          if (!listed) {
            failure = std::move(listed).error();
            break;
          }
          measured = std::move(*listed);
        }
        if (const state::ChildEntry* node = find_measured_entry(*measured, child)) {
          auto checking = state::check_node_changed(*measured->tree.state, *measured->access, *measured->tree.reference,
                                                    node->node, node->flags());
          auto changed = co_await std::move(checking);
          if (!changed) {
            failure = FileInfoError(std::move(changed).error()).context(kReadingBaseRevision);
            break;
          }
          // The anchor sits on the child itself, with the child's path length, so its step sees
          // on_anchor and gets the override. It carries the listing's tree, which may be a linked
          // one.
          if (*changed)
            changed_anchor = MeasuredAnchor{measured->tree, path::path_ref_as_str(child_path).size(), node->node};
        }
      }
    }

    if (!child_is_directory) {
      // Decides again, now with the final flags. A hidden, unchanged file is rejected here, which
      // also sends its filter event.
      total += report_filtered_path_size(repository, child_path, child.metadata.kind, child.metadata.size, own.position,
                                         changed_anchor ? kSizeFilterChangedOverride : kSizeFilterBoth);
      continue;
    }

    std::optional<MeasuredAnchor> child_anchor;
    if (held_back) {
      // Empty for an unchanged folder. Its step then runs without an anchor, rejects the folder by
      // the plain rules, sends the event and returns 0.
      child_anchor = std::move(changed_anchor);
    } else if (measured) {
      // The measured folder's node is known: the child looks itself up from
      // there. A folder the measured tree lacks has nothing below it there
      // either, so its children need not look.
      if (measured->found) child_anchor = MeasuredAnchor{anchor->tree, path_text.size(), measured->node};
    } else {
      // Children read before the first hidden entry keep the higher anchor. They reach the same
      // node, only by a longer walk down.
      child_anchor = anchor;
    }
    // Does not wait for a permit. Steps keep theirs while they drain their children, so waiting
    // here could leave all of them blocked on one another.
    if (auto permit = walk->permits->try_acquire()) {
      steps.spawn(spawn_local_size_step(walk, std::move(permit), std::move(child_anchor), std::move(child_path),
                                        child.metadata, own.position));
      continue;
    }
    auto inline_step = walk_local_size(walk, std::move(child_anchor), std::move(child_path), child.metadata, own.position);
    auto measured_size = co_await std::move(inline_step);
    if (!measured_size) {
      failure = std::move(measured_size).error();
      break;
    }
    total += *measured_size;
  }
  // Comes before the drain so that steps already spawned stop early instead of finishing walks
  // whose results are dropped.
  if (failure && !stopped) walk->fail(*failure);
  // Collects the spawned steps into the total and the failure, so neither is final before this
  // line.
  co_await drain_size_steps(steps, total, failure);
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return total;
}

}  // namespace

// One budget for the whole process, created on first use, so walks that are given it share the
// same limit.
std::shared_ptr<state::SubtreeTaskBudget> local_size_walk_permits() {
  static const auto permits = state::SubtreeTaskBudget::create(kLocalSizePermits);
  return permits;
}

bool is_repository_folder_name(std::string_view path_text) { return scan::is_engine_folder_name(path_text); }

filter::FilterStep decide_filter(const repository::Repository& repository, const filter::FilterPosition& parent,
                                 const working_copy::VosselPath& path, bool is_directory, std::uint8_t flags) {
  // Without rules everything is admitted and the parent's position is passed on unchanged, so
  // callers need no separate case for a missing filter.
  if (!repository.filter || !repository.filter->has_rules()) return filter::FilterStep{parent, filter::kFilterAdmitted};
  return filter::filter_admits_path(*repository.filter, parent, path, is_directory, flags, true);
}

// Matches the parent folder, not the path itself: decide_filter takes this position and applies
// the path's own step to it.
filter::FilterPosition parent_filter_position(const repository::Repository& repository,
                                              const working_copy::VosselPath& path) {
  if (!repository.filter) return {};
  return filter::filter_match_path(*repository.filter, path::vossel_path_value_parent(path));
}

// For a file of 1200 bytes this returns 1200 when admitted, and 0 with a filter event when
// rejected. Other kinds give 0 even when admitted, and the engine's own folder names give 0
// without an event.
std::uint64_t report_filtered_path_size(const repository::Repository& repository, const working_copy::VosselPath& path,
                                        working_copy::PathKind kind, std::uint64_t size,
                                        const filter::FilterPosition& parent, std::uint8_t flags) {
  if (is_repository_folder_name(path::path_ref_as_str(path))) return 0;
  const auto decided = decide_filter(repository, parent, path, false, flags);
  if (decided.decision != filter::kFilterAdmitted) {
    filter::emit_path_event(path, decided.decision);
    return 0;
  }
  return kind == PathKind::File ? size : 0;
}

asio::awaitable<Size> calculate_local_size(VosselPath path, std::shared_ptr<working_copy::FilesystemOperation> operation,
                                           repository::SharedRepository repository,
                                           std::optional<MeasuredAnchor> anchor, filter::FilterPosition parent,
                                           bool local, std::shared_ptr<state::SubtreeTaskBudget> permits) {
  // A request without local sizes ends here, before the disk is touched.
  if (!local) co_return 0;
  VOSSEL_LOG(base::kLogInfo, kInfoLogTarget, "Calculating local size");
  auto describing = working_copy::provider_path_metadata(operation, path);
  auto metadata = co_await std::move(describing);
  if (!metadata) co_return std::unexpected(FileInfoError(std::move(metadata).error()).context(kFailedToDescribePath));
  auto walk = std::make_shared<LocalWalk>();
  // Moved only now, because the metadata call above still needed the operation.
  walk->operation = std::move(operation);
  walk->repository = std::move(repository);
  walk->permits = std::move(permits);
  // The walk is copied, not moved, since its recorded failure is read after the step ends.
  auto step = walk_local_size(walk, std::move(anchor), std::move(path), *metadata, parent);
  auto size = co_await std::move(step);
  if (!size) {
    std::lock_guard lk(walk->lock);
    // If nothing was recorded, as when the starting folder cannot be opened, the step's own error
    // is returned below.
    if (walk->first_failure) co_return std::unexpected(std::move(*walk->first_failure));
  }
  co_return size;
}

}  // namespace vossel::file_ops
