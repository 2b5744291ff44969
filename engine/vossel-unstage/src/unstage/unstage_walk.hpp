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
#include "vossel/revision/fs/filesystem_operation.hpp"
#include "vossel/state_data/file_change_probe.hpp"
#include "vossel/unstage/unstage_run.hpp"

namespace vossel::unstage::detail {

// The inputs every step of one walk shares.
struct UnstageWalk {
  repository::SharedRepository repository;
  std::shared_ptr<const state::StoreAccess> access;  // the staged tree's repository partition
  const filter::RepositoryFilter* filter = nullptr;   // null admits every path
  state::SharedState staged;
  state::SharedState base;  // the state the staged tree was built on
  std::shared_ptr<revision::FilesystemOperation> operation;
  UnstageOptions options;
  realize::LinkServices* link_services = nullptr;
  // Compares dirty files with the working copy; null (a linked repository
  // or a layer, whose files lie below their own folder) leaves them dirty.
  std::shared_ptr<state_data::FileProbe> probe;
  bool forced = false;  // the call's filter bypass: no filter, unstaged nodes too
  UnstageCounters* counters = nullptr;
  DiscardMap* discards = nullptr;
  std::atomic<bool> modified{false};  // a node of the staged tree changed
};

// Unstages what `path` (relative; "" for the root) covers.
asio::awaitable<UnstageResult<void>> unstage_path_task(UnstageWalk& walk, std::string path);

// Discards the collected nodes with their subtrees; their ancestors lose
// the marks only they needed. Gives whether any node was discarded.
asio::awaitable<UnstageResult<bool>> discard_collected_nodes(state::State& staged, const state::StoreAccess& access,
                                                             DiscardMap& discards);

// Whether the last component of `path` names the engine's folder.
bool names_engine_folder(std::string_view path);

}  // namespace vossel::unstage::detail
