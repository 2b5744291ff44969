#pragma once
// The path examination of a status and what it needs:
// - `settle_links_and_compute_deltas`: the staged verification (one task per
//   requested path, and per layer the path reaches), then the working-tree
//   scan of the requested paths (one scan task per target, at most 1000 in
//   flight); returns the linked states whose dirty marks were cleared;
// - `settle_links`: re-pins the links whose linked states the verification
//   changed, recursing at most eight levels deep;
// - `resolve_count_path` and `resolve_layer_scope`: where one requested path
//   lies for the size count and in a layer.
//
// Tasks carry the call's execution context; the first error of a task set
// wins, the others still run to their end and their events stay sent.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vossel/repository/open_repository.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/status/dirty_verify.hpp"
#include "vossel/status/path_deltas.hpp"
#include "vossel/status/scan_target.hpp"

namespace vossel::status {

inline constexpr std::size_t kStatusFanOutWidth = 1000;
// Block loads in flight while a whole-tree scan loads the staged state.
inline constexpr std::size_t kStatusBlockLoadWidth = 32;
inline constexpr std::uint32_t kMaxSettleDepth = 8;

// (path in the repository, path in the layer), or none when the requested
// path (the mount path when none is given) neither equals the layer's mount
// path nor lies above or below it.
std::optional<std::pair<std::string, std::string>> resolve_layer_scope(const LayerStatusEntry& layer,
                                                                       const std::optional<state::PathValue>& path);

// One path of the size count: a directory to list, or a count made at once
// (1 for a file, 0 for nothing).
struct DirectCount {
  std::uint64_t files = 0;
};
using CountPathResolution = std::variant<CountTarget, DirectCount>;

// Errors: "resolving count path", "reading count path node", "resolving count
// path link target". A path that names nothing counts 0 and is no error.
asio::awaitable<StatusResult<CountPathResolution>> resolve_count_path(state::SharedState state,
                                                                      std::shared_ptr<const state::StoreAccess> access,
                                                                      state::PathValue path,
                                                                      const state::LinkOpener& open_link);

using TouchedPair = std::pair<std::shared_ptr<const state::StoreAccess>, state::SharedState>;

// Opens a linked repository's store access and the state a link pins.
using SettleLinkOpener = state::LinkOpener;

// Which linked repositories a settling follows, by the linked repository's
// id; empty admits every one.
using LinkSettleFilter = std::function<bool(const state::RepositoryId&)>;

// Walks `state`'s links (see the file comment): a link whose node carries its
// own change mark and whose linked state the verification touched (or whose
// nested links were re-pinned) is re-pinned to the settled linked state.
// A link whose repository `admit` rejects is skipped before its node is read,
// at every level. Matched pairs leave `touched`. Errors: "listing links to
// settle", "reading link node to settle", "deserializing linked state to
// settle", "repinning settled link"; links re-pinned before a failure stay
// re-pinned.
asio::awaitable<StatusResult<bool>> settle_links(std::shared_ptr<const state::StoreAccess> access,
                                                 state::SharedState state, std::vector<TouchedPair>& touched,
                                                 std::uint32_t depth, const SettleLinkOpener& open_link,
                                                 const LinkSettleFilter& admit = {});

// Re-pins the link node `link_node` of `state` to the linked state: with
// indicator 2 to its reference hash without storing it; with 1 to the stored
// linked state; with 0 to the stored linked state, marking the link node with
// its own change mark.
asio::awaitable<state::StateResult<void>> repin_settled_link(state::State& state, const state::StoreAccess& access,
                                                             const TouchedPair& linked, const state::StateLink& link,
                                                             std::uint8_t indicator);

struct PathExamination {
  StatusFlags flags;
  std::vector<state::PathValue> paths;  // one empty path: the whole repository
  std::vector<LayerStatusEntry> layers;
  std::shared_ptr<const std::vector<LayerMount>> mounts;
  repository::SharedRepository repository;
  state::SharedState current;
  state::SharedState staged;
  std::shared_ptr<StatusStatistics> statistics;
  std::shared_ptr<working_copy::FilesystemOperation> operation;  // none: the file system is not looked at
  std::shared_ptr<state_data::FileProbe> probe;
  bool may_write = true;  // false: the read-only status clears no mark
  bool report_missing_targets = false;  // event 132 for a target neither the state nor the disk holds
};

// The working-tree scan of the status: the requested paths reduced to
// targets (a path inside another is dropped; the root covers everything),
// each resolved in the staged state in its own task (`resolve_scan_target`,
// through links; "Failed to join scan target resolution task"; a state that
// cannot be read fails the scan with "resolving scan target"), the
// directories shared by untracked targets counted ("Creating {} directories
// shared by {} untracked scan targets"), and one scan task per target of
// class kScanTargetWalk, started at the node it resolved to ("Recursion task
// failed"). Resolutions spawn while fewer than 1000 are held, scan tasks
// while at most 1000 are. When all tasks succeeded and the status
// may write, the recorded adds the tasks found gone are discarded ("discarding
// entries the scans found stale").
struct StatusScanTarget {
  state::PathValue path;
  bool untracked = false;  // not held in the staged state
  std::uint8_t target_class = kScanTargetWalk;  // how the scan walks it
  scan::ScanSide entry;           // where it resolved; no state: the staged state's root
};
std::vector<state::PathValue> reduce_scan_targets(std::vector<state::PathValue> paths);
// The shared directories of the untracked targets, in target order; sorted
// by depth, then by text.
std::vector<std::string> shared_scan_directories(const std::vector<StatusScanTarget>& targets);
// Refuses a shared directory with a component that names the engine's folder
// (".kvt", ".vossel", in any case, with trailing dots, blanks or a stream, or
// as a short alias): `InvalidPath` with the directory, context "creating a
// directory shared by untracked paths". The scan ends with it.
StatusResult<void> check_shared_scan_directory(std::string_view directory);
asio::awaitable<StatusResult<std::vector<StatusScanTarget>>> scan_working_tree_for_status(const PathExamination& run);

asio::awaitable<StatusResult<std::vector<TouchedPair>>> settle_links_and_compute_deltas(PathExamination run);

}  // namespace vossel::status
