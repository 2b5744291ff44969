#pragma once
// The two tasks that keep an opened Vossel project's state in step with its
// working copy without a user action: the background load after the project
// opens, and the refresh after each batch of file-system events. Failures go
// to standard error as one line each, never to the front end.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/load_providers.hpp"
#include "vossel/storage/async_mutex.hpp"

namespace tw2::vossel_service {

// Publishes one slice's "vcs://state/" event for the project.
using SlicePublisher = std::function<void(SliceKind)>;

// Stores the project's local and remote branches in the branches slot.
asio::awaitable<std::expected<void, vcs::VcsError>> load_branch_list(VosselService& service,
                                                                     VosselLoadProviders& providers);

// The branch reload of the watcher: at once successful when the previous
// branch load of this gate finished less than 750 ms ago (monotonic clock).
// Loads take turns, so a reload that overlaps one in flight waits for it and
// then finds it fresh instead of listing the branches a second time.
class BranchLoadGate {
 public:
  asio::awaitable<std::expected<void, vcs::VcsError>> load_branches(VosselService& service,
                                                                    VosselLoadProviders& providers);

 private:
  ::vossel::storage::AsyncMutex turn_;
  std::optional<std::chrono::steady_clock::time_point> finished_;  // guarded by turn_
};

// The background load's engine listing and status, started ahead of it (the
// opener starts them before it reads the snapshot). The listing's tree ticket
// is taken at the start; the status takes its changes ticket as it is read.
// Each result is taken once; a later take reads afresh.
class EarlyEngineReads {
 public:
  static std::shared_ptr<EarlyEngineReads> start(std::shared_ptr<VosselService> service,
                                                 std::shared_ptr<VosselLoadProviders> providers);
  // The status alone, for an opening that lists the tree itself: started as
  // soon as its listing is back, it runs while the tree is built from it.
  static std::shared_ptr<EarlyEngineReads> start_status(std::shared_ptr<VosselService> service,
                                                        std::shared_ptr<VosselLoadProviders> providers);
  asio::awaitable<std::expected<TreeListingRead, vcs::VcsError>> take_listing();
  asio::awaitable<std::expected<ChangesStatusRead, vcs::VcsError>> take_status();
  // The opening stored the tree of a listing it read after these reads
  // began: the background load publishes that tree instead of listing the
  // same revision again.
  void note_tree_loaded();
  bool tree_loaded();

 private:
  EarlyEngineReads(std::shared_ptr<VosselService> service, std::shared_ptr<VosselLoadProviders> providers);

  std::shared_ptr<VosselService> service_;
  std::shared_ptr<VosselLoadProviders> providers_;
  std::mutex mutex_;
  std::optional<std::future<std::expected<TreeListingRead, vcs::VcsError>>> listing_;  // guarded by mutex_
  std::optional<std::future<std::expected<ChangesStatusRead, vcs::VcsError>>> status_;  // guarded by mutex_
  bool tree_loaded_ = false;  // guarded by mutex_
};

// Tree, changes, history and branches, each published as it loads; then the
// sizes and times of the tree's files. The changes load's status is read on
// a thread of its own while the tree is listed; the changes are stored and
// published after the tree. `early` gives the listing and status when they
// were started before (and, when the opening stored the tree, has the tree
// published as it is); null: they start now.
asio::awaitable<void> run_background_loads(std::shared_ptr<VosselService> service,
                                           std::shared_ptr<VosselLoadProviders> providers, SlicePublisher publish,
                                           std::shared_ptr<EarlyEngineReads> early = nullptr);

struct WatcherBatch {
  std::vector<std::filesystem::path> paths;  // absolute
  bool rescan = false;
};

// Reloads the changes and, when the batch changed the structure or the view
// or moved the head, the tree, the history and the branches; then publishes
// what it reloaded (nothing after a failure).
asio::awaitable<void> refresh_after_fs_events(std::shared_ptr<VosselService> service,
                                              std::shared_ptr<VosselLoadProviders> providers,
                                              std::shared_ptr<BranchLoadGate> gate, WatcherBatch batch,
                                              SlicePublisher publish);

}  // namespace tw2::vossel_service
