#pragma once
// The walk of one unstage run over the staged tree: the per-path task, the
// walk over a folder's children (pairing an add with the staged delete it
// replaced), the per-node step, and the climb that clears staged marks above
// a node once nothing below it stays staged. Everything runs in one task,
// one node after the other; node records change under their block's lock.

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <string>

#include "vossel/filter/filter_admits.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/state_data/file_change_probe.hpp"
#include "vossel/unstage/unstage_run.hpp"

namespace vossel::unstage::detail {

// The inputs every step of one walk shares.
struct UnstageWalk {
  repository::SharedRepository repository;
  std::shared_ptr<const state::StoreAccess> access;  // the staged tree's repository partition
  // Judges a node by its working-copy path (disk_path_of); null admits every path.
  const filter::RepositoryFilter* filter = nullptr;
  state::SharedState staged;
  state::SharedState base;  // the state the staged tree was built on
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  UnstageOptions options;
  realize::LinkServices* link_services = nullptr;
  // Compares dirty files with the working copy; null (a linked repository
  // or a layer, whose files lie below their own folder) leaves them dirty.
  std::shared_ptr<state_data::FileProbe> probe;
  bool forced = false;  // the call's filter bypass: no filter, unstaged nodes too
  std::shared_ptr<UnstageCounters> counters;
  DiscardMap* discards = nullptr;
  LinkedStateMap* linked = nullptr;
  // The link this walk lies behind; null for the repository's own walk.
  std::shared_ptr<LinkedStateEntry> entry;
  // The requested paths name working-copy entries, so the disk's letter
  // case applies; a layer's paths are those of its own tree.
  bool paths_on_disk = false;
  // Where the tree's paths lie in the working copy: a path at or below
  // `tree_root` lies at the same place below `disk_root`. A layer's tree
  // shows its source folder at the layer folder, and a linked tree its root
  // at the link's folder; both empty for the repository's own tree.
  std::string tree_root;
  std::string disk_root;
  // Where the tree's root lies among the paths the walk reports: a linked
  // tree's at its link's path, so that a reported path names the node from
  // the tree the call was given; empty for the repository's and a layer's.
  std::string shown_root;
  std::atomic<bool> modified{false};  // a node of the staged tree changed
};

// The working-copy path of the tree path `path` of `walk`.
std::string disk_path_of(const UnstageWalk& walk, std::string_view path);

// The path `PathUnstaged` reports for the tree path `path` of `walk`.
std::string shown_path_of(const UnstageWalk& walk, std::string_view path);

inline constexpr std::string_view kFindSubnode = "Failed to find subnode";

// Unstages what `path` (relative; "" for the root) covers. A lookup of the
// path that fails for another reason than a missing node gets
// `lookup_context`.
asio::awaitable<UnstageResult<void>> unstage_path_task(UnstageWalk& walk, std::string path,
                                                       std::string_view lookup_context = kFindSubnode);

// Drains `discards`: the nodes of the walk's own repository are discarded
// from `walk.staged`, those behind a link from the staged state of that
// link's entry (marked modified); a linked repository without an entry is
// skipped. Discarded nodes go with their subtrees, and their ancestors lose
// the marks only they needed. Gives whether any node of `walk.staged` was
// discarded. Errors: "Failed to discard node".
asio::awaitable<UnstageResult<bool>> discard_collected_nodes(UnstageWalk& walk, DiscardMap& discards,
                                                             LinkedStateMap& linked);

// Settles every entry of `linked` the walk changed, deepest links first:
// with nothing staged left inside and a committed pin, the link takes that
// pin back; otherwise the linked staged state is stored and the link node
// pinned to it (and marked staged while something inside stays staged). The
// holder's staged state changes, so an outer entry is settled after. Gives
// whether `walk.staged` changed. Errors carry "Failed to unstage link nodes".
asio::awaitable<UnstageResult<bool>> store_linked_staged_states(UnstageWalk& walk, LinkedStateMap& linked);

// Whether the last component of `path` names the engine's folder.
bool names_engine_folder(std::string_view path);

}  // namespace vossel::unstage::detail
