#pragma once
// The clone's tree walk over one revision state, organised by node block:
// every block the walk touches gets one worker task that loads the block
// once and visits every sibling chain of it that reaches the walk; work for
// another block goes to that block's worker through its queue (bounded, 100
// items). A sender that would wait runs in a small task of its own, so two
// workers that feed each other never block each other.
//
// Clone mode: every admitted file goes to the materializer's file queue
// (clone_materialize.hpp), every link node starts a link task that walks the
// linked state into the same queue, an empty directory (or one whose
// children the view filter all left out) is made on disk, and items with a
// dependency context follow the dependencies recorded for their file.
// Count mode (no file queue): only directories are visited, down to a depth
// limit, and counted; one the view filter excludes is reported and skipped
// with everything below it.
//
// A walk ends complete (every submitted item released), failed (the first
// failure kept, later ones dropped) or cancelled (the cancel token, checked
// at every submission and block load: no error of its own). Items in flight
// when a walk halts are released and dropped.
//
// A link whose repository cannot be opened fails the walk: a clone never
// reports success with a linked tree missing. A link reached through more
// than state::kMaxLinkDepth links is damaged data and fails the walk with
// `InvalidPath`. With the call's dry-run switch no directory is made,
// neither an empty one nor a link's.
//
// Thread safety: the walk is shared by all its tasks; counters are atomics,
// each worker-map shard has its own lock, the first error its own; no lock
// is held across a suspension point, and two of them are never held together.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "vossel/base/cancel.hpp"
#include "vossel/clone/clone_target.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/filter/result_cache.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/storage/channel.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::clone {

inline constexpr std::size_t kFileQueueCapacity = 200'000;
inline constexpr std::size_t kWorkerQueueCapacity = 100;
inline constexpr std::size_t kWorkerMapShards = 16;
inline constexpr std::uint32_t kDependencyEvent = 138;

// One file for the materializer: its path below the working-copy root, its
// node and the reads of its content.
struct CloneFileEntry {
  state::PathValue path;
  state::Node node;
  read::ReadContext store;
};
using FileQueueSender = storage::ChannelSender<CloneFileEntry>;
using FileQueueReceiver = storage::ChannelReceiver<CloneFileEntry>;

// The folders link tasks have made, keyed by the XXH3-64 of the path text;
// shared by every link task of one clone.
class LinkDirectorySet {
 public:
  bool contains(std::uint64_t key) const;
  void insert(std::uint64_t key);

 private:
  mutable std::mutex lock_;
  std::unordered_set<std::uint64_t> keys_;  // guarded by lock_
};

// What the clone writes into, shared by the walk and every link walk.
struct CloneTargetHandles {
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  working_copy::ModifiedTimeKeyForm key_form;
  std::shared_ptr<state_data::FileProbe> probe;  // may be null: an existing file is then never identical
  bool keep_existing = false;
  // Opens a linked repository's state with its store access (its remote and
  // storage connection included); its failure fails the link.
  state::LinkOpener open_link;
  std::shared_ptr<LinkDirectorySet> link_directories = std::make_shared<LinkDirectorySet>();
};

struct CloneMode {
  std::shared_ptr<const CloneTargetHandles> target;
  std::shared_ptr<CloneProgress> progress;
  FileQueueSender files;
};

struct CountMode {
  std::shared_ptr<PermitSemaphore> block_loads;  // bounds the blocks loading at once
  std::uint32_t depth_limit = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> loaded_blocks = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> visited_directories = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// One recorded dependency of a file: its tags and the node it points at.
struct DependencyEntry {
  std::vector<std::string> tags;
  state::NodeId target = state::INVALID_NODE;
};
// Reads a file node's "dependencies" metadata entry.
using DependencyReader = std::function<asio::awaitable<CloneResult<std::vector<DependencyEntry>>>(
    state::State&, const state::StoreAccess&, state::NodeId)>;

// Shared by every item of one dependency discovery.
struct DependencyContext {
  std::vector<std::string> tags;  // empty: every entry is followed
  bool recursive = false;
  std::uint32_t depth_limit = 0;  // 0: no limit
  DependencyReader read_dependencies;

  // Adds `target`; false when it was there already (it is followed once).
  bool visit(state::NodeId target);

 private:
  std::mutex lock_;
  std::unordered_set<state::NodeId> visited_;  // guarded by lock_
};

struct CloneWalkItem {
  state::NodeId first_node = state::INVALID_NODE;
  state::NodeId expected_parent = state::ROOT_NODE;
  std::string parent_path;
  filter::FilterPosition matcher;
  std::int32_t depth = -1;  // -1: not counted
  bool content_seen = false;
  std::shared_ptr<DependencyContext> dependency;
  // Carried from block to block, so a damaged chain that loops back through
  // another block ends the walk instead of queueing its files forever.
  state::SiblingCycleDetector cycle{};
};

class CloneTreeWalk;
using SharedCloneTreeWalk = std::shared_ptr<CloneTreeWalk>;

class CloneTreeWalk {
 public:
  CloneTreeWalk(asio::any_io_executor executor, state::SharedState state, std::shared_ptr<const state::StoreAccess> access,
                std::shared_ptr<const filter::RepositoryFilter> filter, std::variant<CloneMode, CountMode> mode,
                base::CancelToken cancel);

  const asio::any_io_executor executor;
  const state::SharedState state;
  const std::shared_ptr<const state::StoreAccess> access;
  const std::shared_ptr<const filter::RepositoryFilter> filter;  // null: every path admitted
  std::variant<CloneMode, CountMode> mode;
  const base::CancelToken cancel;
  // Links entered to reach this walk's state; set before the walk starts.
  int link_depth = 0;

  std::atomic<bool> halted{false};
  std::atomic<std::uint64_t> outstanding{0};
  storage::WakeAllNotification ended;

  // Either the stored first error, or none.
  std::optional<CloneError> first_error() const;
  // Halts the walk with `error` unless it has halted already (false then).
  // The flag is raised under the error's lock, so whoever sees a halt by a
  // failure finds its error stored.
  bool halt_with_error(CloneError error);

  using WorkerQueue = storage::ChannelSender<CloneWalkItem>;
  struct Shard {
    std::shared_mutex lock;
    std::unordered_map<std::uint64_t, WorkerQueue> workers;  // guarded by lock
  };
  std::array<Shard, kWorkerMapShards> shards;
  // Closes every worker queue and drops the walk's own file queue sender.
  void clear_workers();
  // A copy of the file queue sender (empty in count mode or once ended).
  FileQueueSender file_sender();
  std::mutex files_lock;  // guards the sender in `mode`; may be taken under a shard lock, never the other way

 private:
  mutable std::mutex error_lock_;
  std::optional<CloneError> first_error_;  // guarded by error_lock_
};

SharedCloneTreeWalk new_clone_tree_walk(asio::any_io_executor executor, state::SharedState state,
                                        std::shared_ptr<const state::StoreAccess> access,
                                        std::shared_ptr<const filter::RepositoryFilter> filter,
                                        std::variant<CloneMode, CountMode> mode, base::CancelToken cancel = {});

// Hands `item` to the worker of its first node's block; never waits. Dropped
// uncounted once the walk has halted or is cancelled.
void submit_clone_walk_item(const SharedCloneTreeWalk& walk, CloneWalkItem item);
// Marks one item finished; the last one ends the walk.
void release_clone_walk_item(CloneTreeWalk& walk);
// The first failure halts the walk; later ones are dropped.
void fail_clone_tree_walk(CloneTreeWalk& walk, CloneError error);
// Success or the first error once the walk has ended (a cancelled walk
// gives success: the cancelled operation reports the cancellation).
asio::awaitable<CloneResult<void>> wait_for_clone_tree_walk(SharedCloneTreeWalk walk);

// Reads the folder node `start` (the state's root by default) and submits
// an item for its first child (none when it has no children or is no
// folder). "Failed to deserialize revision state node block" when the node
// cannot be read.
asio::awaitable<CloneResult<void>> submit_clone_walk_root(const SharedCloneTreeWalk& walk, std::string root_path = {},
                                                          filter::FilterPosition matcher = {}, std::int32_t depth = -1,
                                                          state::NodeId start = state::ROOT_NODE);

}  // namespace vossel::clone
