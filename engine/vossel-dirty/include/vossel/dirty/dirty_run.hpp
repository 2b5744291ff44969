#pragma once
// What one dirty-marking run shares: the carry handed in by the caller, the
// run's counts, and the run context that every per-path step of a run reads.
//
// A run marks one state (the marked tree, a staged state) against the state
// it was built on (the revision tree). Paths that lead into a linked
// repository open a run of their own there (a linked run), which shares the
// counts of the run that opened it, so linked paths count at the top.
//
// Locks: `DirtyRun::message_lock` guards only the first message;
// `DirtyRunContext::linked_lock` is held only to search or append the list of
// linked runs, never while a state is opened. Counters are atomic.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vossel/filter/repository_filter.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/node_changed.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state_data/file_change_probe.hpp"

namespace vossel::dirty {

using state::INVALID_NODE;
using state::Node;
using state::NodeId;
using state::PathValue;
using state::StateResult;

inline constexpr const char* kDirtyLogTarget = "vossel_revision::file::dirty";

// A move the old staged state knew of and did not stage: the node (its id in
// the new staged state, at its committed place) is where `target` says in the
// working tree.
struct DirtyCarryMove {
  enum Kind : std::uint32_t { Folder = 0, File = 1, Link = 2 };
  PathValue target;
  NodeId node = INVALID_NODE;
  std::uint32_t kind = Folder;
};

// A node's flag word in the old staged state.
struct DirtyCarryMark {
  NodeId node = INVALID_NODE;
  std::uint16_t flags = 0;
};

struct DirtyCarry {
  std::vector<DirtyCarryMove> moves;
  std::vector<DirtyCarryMark> marks;
};

// The counts of one run, shared by its linked runs.
struct DirtyRun {
  std::atomic<std::uint64_t> modified{0};
  std::atomic<std::uint64_t> added{0};
  std::atomic<std::uint64_t> deleted{0};
  std::atomic<std::uint64_t> unmarkable{0};

  std::uint64_t total() const { return modified.load() + added.load() + deleted.load(); }
  // The first unmarkable path's message, when there was one.
  std::optional<std::string> first_message() const;
  // Sets the message unless one is set.
  void set_first_message(std::string message);

 private:
  mutable std::mutex message_lock;
  std::optional<std::string> first_message_;  // guarded by message_lock
};

// The working copy and its helpers, the same for every run of a call.
struct DirtyWorkingCopy {
  // The file-system operation the call runs in.
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  std::shared_ptr<const filter::RepositoryFilter> filter = std::make_shared<filter::RepositoryFilter>();
  // Opens the states of linked repositories (their partitions of the store).
  std::shared_ptr<state::RepositoryContext> linked_repositories;
  // The content probe asked when a run compares before marking; a run that
  // compares needs one.
  std::shared_ptr<state_data::FileProbe> probe;
};

// A node id in the revision tree and in the marked tree; INVALID_NODE where
// the tree holds nothing.
struct NodePair {
  NodeId revision = INVALID_NODE;
  NodeId marked = INVALID_NODE;
  bool operator==(const NodePair&) const = default;
};

struct DirtyRunContext;

// A run opened in a linked repository, kept until the run that opened it
// settles it.
struct LinkedDirtyRun {
  NodeId link_node = INVALID_NODE;
  std::shared_ptr<DirtyRunContext> run;
};

struct DirtyRunContext {
  std::shared_ptr<const DirtyWorkingCopy> working;
  std::shared_ptr<const state::StoreAccess> access;
  bool write_access = false;
  state::SharedState marked;
  state::SharedState revision;
  std::vector<state::StateLink> links;  // the marked state's link list
  std::shared_ptr<DirtyRun> run;
  std::vector<std::string> layer_targets;  // display texts; paths at or below are left alone
  bool compare_first = false;
  // The linked states to store and re-pin once the run's paths are marked.
  std::shared_ptr<state::DirtyTrackingContext> tracking;
  // The change test's reference state, opened once per run.
  state::ReferenceStateCache reference;

  bool same_trees() const { return marked == revision; }
  // The link list entry whose link node is `node`, if any.
  const state::StateLink* link_record_of(NodeId node) const;

  // A pending linked run for `link_node`, or null.
  std::shared_ptr<DirtyRunContext> find_linked(NodeId link_node);
  // Appends a new linked run (and its pending link for the flush).
  void add_linked(const state::StateLink& record, std::shared_ptr<DirtyRunContext> linked);

 private:
  std::mutex linked_lock;
  std::vector<LinkedDirtyRun> linked_;  // guarded by linked_lock
};

// A run context over `marked` and `revision`, its link list read
// ("Failed to read link registry").
asio::awaitable<StateResult<std::shared_ptr<DirtyRunContext>>> make_dirty_run_context(
    std::shared_ptr<const DirtyWorkingCopy> working, std::shared_ptr<const state::StoreAccess> access,
    bool write_access, state::SharedState marked, state::SharedState revision, std::shared_ptr<DirtyRun> run,
    std::vector<std::string> layer_targets, bool compare_first);

// Whether the working-tree path `display` names the engine folder in one of
// its components (".vossel", ".kvt" or their short aliases, any ASCII case,
// with trailing spaces and dots, or a stream name after them).
bool path_names_engine_folder(std::string_view display);

}  // namespace vossel::dirty
