#pragma once
// What every step and task of one reset run shares: the repository it works
// in, the counters it reports, the permits of its file tasks, the working
// nodes it discards once the walk is over, and the walk inputs copied into
// every step. Counters are atomics; the discard queue takes its own lock for
// a push or a take and nothing else while it holds it.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/dirty/dirty_clear.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/state/node.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/state_data/file_change_probe.hpp"
#include "vossel/storage/channel.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_payloads.hpp"
#include "vossel/write/permit_pool.hpp"

namespace vossel::reset {

template <class T>
using ResetResult = std::expected<T, error_set::FileResetError>;

inline constexpr const char* kResetLogTarget = "vossel_revision::file::reset";

// Event kinds of a reset.
inline constexpr std::uint32_t kResetStartedEvent = 98;   // u64: the number of paths named
inline constexpr std::uint32_t kResetProgressEvent = 99;  // ResetCounts
inline constexpr std::uint32_t kResetFinishedEvent = 100;  // ResetCounts, final
inline constexpr std::uint32_t kResetPathEvent = 101;     // ResetPathEvent

using ResetCounts = storage::ResetCounts;

using ResetPathEvent = storage::ResetPathEvent;
void emit_reset_path_event(std::uint8_t state, const path::VosselPath& path,
                           const path::VosselPath* previous = nullptr);

// The permits file tasks start with, and how far the consumer raises them.
inline constexpr std::uint32_t kInitialFilePermits = 100;
inline constexpr std::uint32_t kMaxFilePermits = 10000;
// Past this many recursion steps in flight, directories are walked in place.
inline constexpr std::uint64_t kMaxRecursionsInFlight = 10000;

// Working nodes the reset replaced, discarded from their state at the end.
using DeferredDiscard = dirty::PendingDiscard;
using DeferredDiscardQueue = dirty::PendingDiscards;

// A linked repository's working state that a listed path below its link
// reached: the state the link in `parent` (node `link_node`) holds, opened
// once per run so that every path into the same link edits one object.
struct LinkedWorking {
  state::SharedState parent;
  std::shared_ptr<const state::StoreAccess> parent_access;
  state::NodeId link_node = state::INVALID_NODE;
  state::SharedState working;
  std::shared_ptr<const state::StoreAccess> access;
  std::size_t depth = 0;  // links crossed from the repository to reach it
};

class LinkedWorkingStates {
 public:
  // The entry of the link `link_node` in `parent`; null when there is none.
  std::shared_ptr<LinkedWorking> find(const state::State* parent, state::NodeId link_node) const;
  // Registers `entry` unless its link is registered; gives the registered one.
  std::shared_ptr<LinkedWorking> add(std::shared_ptr<LinkedWorking> entry);
  // Every entry, the deepest first: an inner state is settled before the
  // state that links it.
  std::vector<std::shared_ptr<LinkedWorking>> take_innermost_first();

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<LinkedWorking>> entries_;  // guarded by lock_
};

struct ResetContext {
  std::atomic<std::uint64_t> directories_reset{0};
  std::atomic<std::uint64_t> directories_deleted{0};
  std::atomic<std::uint64_t> files_reset{0};
  std::atomic<std::uint64_t> files_deleted{0};
  std::atomic<std::uint64_t> file_tasks_running{0};
  std::atomic<std::uint64_t> recursions_outstanding{0};
  // Only ever grows (reset_file_consumer raises it with the backlog).
  write::detail::PermitPool file_inflight{kInitialFilePermits};
  std::atomic<std::uint32_t> file_permit_limit{kInitialFilePermits};
  DeferredDiscardQueue deferred_discards;
  LinkedWorkingStates linked_working;
  // The layers' mount paths; filled only for a purge.
  std::vector<path::VosselPath> layer_mount_paths;

  ResetCounts counts() const;
};

// A fresh context; with `purge`, the layers' target paths become its mount
// paths (failure: "Invalid layer target path {text}").
ResetResult<std::shared_ptr<ResetContext>> build_reset_context(const std::vector<std::string>& layer_targets,
                                                               bool purge);

// The repository a reset works in (the repository itself or a layer's).
struct ResetRepository {
  std::shared_ptr<const state::StoreAccess> access;
  std::string working_tree;         // absolute
  std::optional<std::string> name;  // logs say "<unset>" without one
  std::shared_ptr<const filter::RepositoryFilter> filter;  // null admits everything
  // Where linked repositories are mounted: nothing at or below them is purged.
  std::vector<path::VosselPath> link_mount_paths;
  // A layer's repository: the folder the layer shows, whose own entries a
  // purge may remove (it stays a mount to the walks of other repositories).
  std::optional<path::VosselPath> layer_mount;
  // Whether a working file still holds its node's content.
  std::shared_ptr<state_data::FileProbe> probe;
  working_copy::ModifiedTimeKeyForm key_form;
};

// One file for the file consumer.
struct FileWorkItem {
  std::string name;  // as the walk read it from the target state
  std::shared_ptr<const ResetRepository> repository;
  state::SharedState target;
  path::VosselPath path;
  state::Node node;
  state::NodeId id = state::INVALID_NODE;
  // The target is the current revision: a recorded modified time may vouch
  // for the file's content.
  bool trust_recorded_time = false;
};

inline constexpr std::size_t kFileChannelCapacity = 200000;

// Copied into every step of a walk.
struct WalkInputs {
  std::shared_ptr<working_copy::FilesystemOperation> provider;
  std::shared_ptr<const ResetRepository> repository;
  state::SharedState target;
  state::SharedState working;
  // Node blocks the working state had when the run began: a target id past
  // them has no working node.
  std::uint32_t working_block_count = 0;
  std::shared_ptr<ResetContext> context;
  storage::ChannelSender<FileWorkItem> files;
  bool purge = false;
  bool skip_subtrees = false;
  bool target_is_current = false;
};

// Whether the running call asked for every path to pass the filters (and
// every file to be written again, changed or not).
bool filter_bypassed();

}  // namespace vossel::reset
