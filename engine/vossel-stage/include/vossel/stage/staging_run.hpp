#pragma once
// The records one staging run (a stage call or a move) shares among all of
// its tasks, created before the first task starts and released after the
// last one ended:
//   - `StagingTally`: what was staged, counted by kind and change;
//   - `DiscardList`: staged nodes that no commit holds, which the run drops
//     at its end instead of staging their deletes;
//   - `TouchedSet`: the repositories whose staged state the run changed, and
//     for each linked repository the one staged state object all tasks of the
//     run stage into.
//
// Locks: each is safe for any number of tasks at once. The tally is atomic
// counters only; the discard list has one mutex, held for one append or the
// final take; the touched set has one reader-writer lock per shard, held for
// one lookup, insert or flag change. None is held while another is taken.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::stage {

using state::NodeId;
using state::RepositoryId;

// What a staging step did to a node. Any other value counts as "other".
enum ChangeCode : std::int32_t {
  kNoChange = -1,  // nothing changed, nothing is counted
  kModified = 0,
  kAdded = 1,
  kDeleted = 2,
  kMoved = 3,
};

enum class StagedKind : std::uint8_t { Directory, File, Link };

// `File` set → file, `Link` set → link, neither → directory.
StagedKind staged_kind_of(std::uint16_t node_flags);

class StagingTally {
 public:
  enum Counter : std::size_t {
    DirectoriesModified,
    DirectoriesAdded,
    DirectoriesDeleted,
    DirectoriesMoved,
    DirectoriesOther,
    FilesModified,
    FilesAdded,
    FilesDeleted,
    FilesMoved,
    FilesOther,
    LinksModified,
    LinksAdded,
    LinksDeleted,
    DirectoriesVisited,
    FilesVisited,
    DirectoriesInProgress,  // a gauge, not a count
    kCounterCount,
  };

  // One change of `kind` with `code`. Links have only modified, added and
  // deleted counters: a link moved, or changed otherwise, is not counted.
  void count_change(StagedKind kind, std::int32_t code);
  // A visit: directories and links count as directories visited.
  void count_visit(StagedKind kind);
  void add(Counter counter, std::uint64_t n = 1) { counters_[counter].fetch_add(n, std::memory_order_relaxed); }

  // The gauge of directories whose contents are being staged.
  void enter_directory() { counters_[DirectoriesInProgress].fetch_add(1, std::memory_order_acq_rel); }
  void leave_directory() { counters_[DirectoriesInProgress].fetch_sub(1, std::memory_order_acq_rel); }

  std::uint64_t get(Counter counter) const { return counters_[counter].load(std::memory_order_relaxed); }

  // Directories modified, added, deleted, moved, files modified, added,
  // deleted, moved, then their sum: the payload of the tally events.
  std::array<std::uint64_t, 9> snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, kCounterCount> counters_{};
};

// Node ids of the staged tree that no commit holds, with the current state
// the staged tree was built on.
class DiscardList {
 public:
  explicit DiscardList(state::SharedState current) : current_(std::move(current)) {}

  const state::SharedState& current_state() const { return current_; }

  void append(NodeId id);
  // Takes every id out, ascending and each once: the order the run discards
  // them in, so a node is never discarded twice.
  std::vector<NodeId> take_sorted();

 private:
  state::SharedState current_;
  std::mutex lock_;
  std::vector<NodeId> ids_;  // guarded by lock_
};

// `list->append(id)`.
void append_to_discard_list(DiscardList& list, NodeId id);

class TouchedSet {
 public:
  // Registers `repository` with `staged`, the state a task stages into for
  // it, unless it is registered already. Gives the state the registration
  // holds: the first task's, so every task of the run shares one object.
  // A registration made by `flag` alone takes `staged` here.
  state::SharedState upsert(const RepositoryId& repository, state::SharedState staged, NodeId node);
  // The registered state of `repository`; null when there is none.
  state::SharedState find(const RepositoryId& repository) const;

  // Records that the staged state of `repository` changed. A repository not
  // registered yet is registered without state, so the change is never lost.
  void flag(const RepositoryId& repository);
  bool is_touched(const RepositoryId& repository) const;
  // Whether any repository was flagged: the run's question at its end.
  bool any_touched() const;

  // The registered linked states, for storing them at the run's end: each
  // repository with the state its tasks staged into and the link node
  // (of the state that links it) through which the run entered it.
  struct LinkedState {
    RepositoryId repository{};
    state::SharedState staged;
    NodeId node = state::INVALID_NODE;
  };
  std::vector<LinkedState> linked_states() const;

 private:
  struct Entry {
    bool touched = false;
    state::SharedState staged;
    NodeId node = state::INVALID_NODE;
  };
  struct Shard {
    mutable std::shared_mutex lock;
    std::map<RepositoryId, Entry> entries;  // guarded by lock
  };
  static constexpr std::size_t kShards = 16;
  Shard& shard_of(const RepositoryId& repository) { return shards_[repository[0] % kShards]; }
  const Shard& shard_of(const RepositoryId& repository) const { return shards_[repository[0] % kShards]; }

  std::array<Shard, kShards> shards_;
};

// Flags the repository whose state `access` reads, when a set is given.
void flag_touched_repository(TouchedSet* touched, const state::StoreAccess& access);

}  // namespace vossel::stage
