#pragma once
// Taking staging back off paths: what `vossel::file::unstage` does, and what
// a reset of paths does before it restores them. For every node that a path
// covers the staged state forgets what staging recorded (adds stay as dirty
// adds, modified files get their committed metadata and content back,
// deletes lose their staged marks, a moved node goes back to its committed
// place whatever else stays staged (when another node holds that place, or
// its folder is gone, it stays where it is as a working-copy move), a
// changed link pin returns to the committed pin), so the paths show again as
// plain working-copy changes or as unchanged. A path a move left names no
// node any more: unstaging it leaves the move staged. Working files are left as they are; only a link whose pin
// is reset has its folder brought to the committed pin, and only when the
// caller hands in the link services that can do that.
//
// Each path is walked by its own task, one after the other; while a task
// runs the counters are reported at once and then every second. The walks
// change staged states in memory only (the repository's, and those of the
// linked repositories they pass, shared through a `LinkedStateMap`).
// Storing is the last step and happens in this order: discards of collected
// nodes, then the linked staged states (innermost links first) with the
// link nodes that pin them, then the new staged state, then its anchor (or
// the empty anchor when nothing is left staged). Any failure before the
// anchor is written leaves the previous staged anchor in force. The caller
// holds the repository's write token for the whole run.
//
// Errors: the working tree's ("repository context has no working-tree
// path"), "Failed to list layers" (a layer list that cannot be read),
// "Recursion task failed" (a path task that ended abnormally), "Failed to
// unstage link nodes", and those of the walk.
//
// Events of the run (through the call's execution context):
// 108 `UnstageStarted` (paths to unstage), 109 `UnstageProgress` and 110
// `UnstageFinished` (the four counters and their sum), 111 a staged state
// stored, 112 `PathUnstaged`, 132 a path outside the working tree.

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_payloads.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::realize {
class LinkServices;
}

namespace vossel::unstage {

using error_set::UnstageError;
template <class T>
using UnstageResult = std::expected<T, UnstageError>;

inline constexpr const char* kUnstageLogTarget = "vossel_revision::file::unstage";

struct UnstageOptions {
  bool single_node = false;    // only the node a path names, not its subtree
  bool discard_local = false;  // a link reset may discard local changes in its folder
};

// "UnstageOptions { single_node: false, discard_local: false }".
std::string unstage_options_text(const UnstageOptions& options);

// Shared by the caller (progress events) and the walk; relaxed adds.
struct UnstageCounters {
  std::atomic<std::uint64_t> nodes_unstaged{0};  // nodes whose staging was undone
  std::atomic<std::uint64_t> adds_discarded{0};  // staged adds of files or links discarded
  std::atomic<std::uint64_t> files_unstaged{0};  // files or links reported with `PathUnstaged`
  std::atomic<std::uint64_t> extra_count{0};     // reported and summed; no step raises it

  // The four counters in field order, then their sum.
  std::array<std::uint64_t, 5> snapshot() const;
};

struct LinkedStateEntry;

// Node ids to discard once the walk is over, per staged state that holds
// them: the repository's own, or the linked staged state behind one link.
// Two links to one repository have staged states of their own, so the
// repository id alone does not tell which one holds a node.
// Lock: `lock_` guards `nodes_`; nothing else is held with it.
class DiscardMap {
 public:
  struct Batch {
    state::RepositoryId repository{};
    std::shared_ptr<LinkedStateEntry> via;  // null: not behind a link
    std::vector<state::NodeId> nodes;
  };

  void add(const state::RepositoryId& repository, state::NodeId node,
           std::shared_ptr<LinkedStateEntry> via = nullptr);
  // Every batch, emptying the map.
  std::vector<Batch> take();

 private:
  std::mutex lock_;
  std::map<std::pair<state::RepositoryId, std::uintptr_t>, Batch> nodes_;
};

// One link the walk passed through: the linked repository's staged state as
// the walk changes it, the state the link's committed pin names (what its
// staging is undone against), and the link node in the state that holds it.
struct LinkedStateEntry {
  state::RepositoryId repository{};  // the linked repository
  state::RepositoryId holder{};      // the repository whose state holds the link
  state::NodeId link_node = state::INVALID_NODE;
  std::shared_ptr<const state::StoreAccess> access;  // the linked repository's
  state::SharedState staged;
  state::SharedState base;
  state::Hash32 base_address{};
  // The link node as the holder's staged state had it when the walk entered,
  // and as the holder's base state has it (none: a link staging added).
  state::Node link_record;
  std::optional<state::Node> base_link;
  // The entry of the link the holder lies behind; null when the holder is
  // the repository itself. Entries deeper in a chain are settled first.
  std::shared_ptr<LinkedStateEntry> outer;
  std::size_t depth = 1;
  std::atomic<bool> modified{false};  // the walk changed `staged`
};

// The links one unstage walked through, one entry per (linked repository,
// holding repository, link node). Paths that pass the same link share its
// entry, so they all change one in-memory staged state; nothing is stored
// until the run settles the entries after its last path.
// Lock: `lock_` guards `entries_`; it is never held across an await or
// while an entry's states are read.
class LinkedStateMap {
 public:
  using Key = std::tuple<state::RepositoryId, state::RepositoryId, state::NodeId>;

  // The entry under `key`, or none.
  std::shared_ptr<LinkedStateEntry> find(const Key& key) const;
  // Adds `entry` unless `key` has one; gives the entry the map holds.
  std::shared_ptr<LinkedStateEntry> upsert(const Key& key, std::shared_ptr<LinkedStateEntry> entry);
  // The first entry of linked repository `repository`, or none.
  std::shared_ptr<LinkedStateEntry> find_repository(const state::RepositoryId& repository) const;
  // Every entry, deepest links first.
  std::vector<std::shared_ptr<LinkedStateEntry>> deepest_first() const;

 private:
  mutable std::mutex lock_;
  std::map<Key, std::shared_ptr<LinkedStateEntry>> entries_;
};

// Kind 108.
struct UnstageStartedEvent {
  std::uint64_t paths = 0;
};
using UnstageCountersEvent = storage::UnstageCountersEvent;
// Kind 111.
struct UnstageStateStoredEvent {
  std::array<std::uint8_t, 16> repository{};
  std::array<std::uint8_t, 32> staged_state{};
};
// Kind 112: mark 0 an unstaged file or link, 2 a discarded staged add.
struct PathUnstagedEvent {
  storage::EventText path;
  std::uint32_t mark = 0;
};

void emit_path_unstaged(std::string_view path, std::uint32_t mark);

// What the run needs besides the repository.
struct UnstageRequest {
  std::vector<std::string> paths;  // absolute, or relative to the working tree
  UnstageOptions options;
  // Brings a link folder to a pin when a changed pin is unstaged; null
  // leaves link folders as they are.
  realize::LinkServices* link_services = nullptr;
};

// Unstages `request.paths` in the repository. Paths outside the working tree
// are reported (event 132, "Ignoring invalid path: ...") and skipped.
asio::awaitable<UnstageResult<void>> unstage_paths(repository::SharedRepository repository, UnstageRequest request);

}  // namespace vossel::unstage
