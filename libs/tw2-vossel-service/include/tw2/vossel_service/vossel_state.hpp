#pragma once
// The published state of one opened Vossel project: eight slots the front end
// shows, and the caches the loads keep between runs.
//
// Each slot is a repository-state slot (its own lock and change signal). The
// other members each have their own short lock, held only for a copy, a swap
// or a lookup and never across a wait; the listener is called under its own
// read lock only. No code holds two of these locks at once. Thread-safe;
// shared by reference count between the service and the tasks that load.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tw2/git/branches.hpp"
#include "tw2/git/history.hpp"
#include "tw2/git/pull_state.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/changes_state.hpp"
#include "tw2/git_service/repo_state.hpp"
#include "tw2/git_service/state_slice.hpp"
#include "tw2/vossel_service/branch_info.hpp"
#include "tw2/vossel_service/status_record.hpp"

namespace tw2::vossel_service {

using git_service::ArenaTree;
using git_service::ChangesState;
using git_service::LaneSets;
using git_service::PullStateInfo;
using git_service::SliceKind;
using git_service::StateSlice;

// One revision of a history walk, newest first in a walk.
struct VosselRevisionEntry {
  std::string id;
  std::string branch;  // the branch key it was made on; empty when unknown
  std::string message;
  std::string author;
  std::string committer;
  std::string parent;  // empty or all "0": no parent
  std::optional<std::string> author_id;
  std::optional<std::string> merge_parent;
  std::uint64_t order = 0;  // the head split orders by it
  std::int64_t time = 0;    // seconds since the epoch
  bool server_merge = false;
  bool local = false;
  bool remote = false;
  bool operator==(const VosselRevisionEntry&) const = default;
};

// The branch the user views and its revision, while it is not the branch of
// the working copy.
struct CheckoutPosition {
  std::string branch;
  std::string revision;
  bool operator==(const CheckoutPosition&) const = default;
};

// Called with the numbers of the slices that changed (0 history, 1 changes,
// 2 branches, 3 tree, 4 repo_info, 5 pull_state, 6 sparse).
using ChangeListener = std::function<void(std::span<const std::uint8_t>)>;

// The listener `open_project` installs: `publish` for every slice in the
// list but repo_info and sparse, which the front end does not take from here.
ChangeListener state_event_listener(std::function<void(SliceKind)> publish);

using TreeIndex = std::shared_ptr<const std::set<std::string>>;

class VosselState {
 public:
  explicit VosselState(std::filesystem::path root);
  VosselState(const VosselState&) = delete;
  VosselState& operator=(const VosselState&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // The published slots; absent until first loaded, then only replaced by
  // newer values (loads store through begin_load/update_from_load).
  StateSlice<ArenaTree> tree;                         // slice 3
  StateSlice<ChangesState> changes;                   // slice 1
  StateSlice<VosselBranchInfo> current_branch;        // no slice
  StateSlice<std::vector<git::TimelineCommit>> history;  // slice 0
  // Outer absent: not computed yet; inner absent: the branch has no parent lane.
  StateSlice<std::optional<LaneSets>> lane_sets;
  StateSlice<PullStateInfo> pull_state;               // slice 5
  StateSlice<std::vector<git::BranchInfo>> branches;  // slice 2
  StateSlice<CheckoutPosition> checkout_position;     // set and cleared by checkouts

  // Remote heads by branch key. An entry never holds an empty id or one made
  // only of "0": such ids are dropped on the way in.
  std::map<std::string, std::string> read_remote_heads() const;
  std::optional<std::string> remote_head_for(const std::string& branch_key) const;
  void set_remote_head(const std::string& branch_key, const std::string& id);
  void replace_remote_heads(const std::map<std::string, std::string>& heads);

  // The cached list when the cache's key equals `key` byte for byte.
  std::optional<std::vector<VosselRevisionEntry>> cached_parent_revisions(const std::string& key) const;
  // The cached list whatever its key (the parent-lane query reads it so).
  std::optional<std::vector<VosselRevisionEntry>> any_cached_parent_revisions() const;
  void store_parent_revisions(std::string key, std::vector<VosselRevisionEntry> list);

  // Paths of the last tree listing whose content is not on disk; swapped as a
  // whole, read as a shared copy.
  void set_tree_index(std::set<std::string> paths);
  TreeIndex tree_index() const;

  void set_view_text(std::string text);
  std::string view_text() const;

  void set_change_listener(ChangeListener listener);
  // Calls the change listener with `slices`; nothing when none is installed.
  void publish_changes(std::span<const std::uint8_t> slices) const;

  bool tree_loaded() const { return tree.is_loaded(); }
  // The viewed branch's name and revision; none while the user is on the
  // working copy's branch.
  std::optional<std::string> current_branch_name() const;
  std::optional<std::string> pinned_revision() const;

  // Paths a failed exclusion of the view filter had already removed.
  std::vector<std::string> stopped_exclusion_paths() const;
  void set_stopped_exclusion_paths(std::vector<std::string> paths);

  // The status entries (moves already paired) and the move map the stored
  // changes slot was built from, so that a refresh of a few paths can merge
  // into them; absent until a load stored the slot (a snapshot's slot has
  // none). Every store of the changes slot holds `changes_picture_mutex`.
  struct ChangesPicture {
    std::vector<VosselStatusEntry> entries;
    std::map<std::string, std::string> moves;  // new path -> previous path
    std::uint64_t generation = 0;              // bumped on every store
  };
  std::mutex changes_picture_mutex;
  std::optional<ChangesPicture> changes_picture;  // guarded by changes_picture_mutex

  // Set while the state shown comes from the snapshot; the first successful
  // tree or changes load clears it. Actions refuse while it is set.
  std::atomic<bool> loading_from_cache{false};

 private:
  std::filesystem::path root_;
  mutable std::shared_mutex heads_mutex_;
  std::map<std::string, std::string> remote_heads_;  // guarded by heads_mutex_
  mutable std::shared_mutex parents_mutex_;
  std::optional<std::pair<std::string, std::vector<VosselRevisionEntry>>> parent_revisions_;  // parents_mutex_
  mutable std::mutex tree_index_mutex_;
  TreeIndex tree_index_;  // guarded by tree_index_mutex_
  mutable std::mutex view_text_mutex_;
  std::string view_text_;  // guarded by view_text_mutex_
  mutable std::shared_mutex listener_mutex_;
  ChangeListener change_listener_;  // guarded by listener_mutex_
  mutable std::mutex exclusion_mutex_;
  std::vector<std::string> stopped_exclusion_paths_;  // guarded by exclusion_mutex_
};

using SharedVosselState = std::shared_ptr<VosselState>;

}  // namespace tw2::vossel_service
