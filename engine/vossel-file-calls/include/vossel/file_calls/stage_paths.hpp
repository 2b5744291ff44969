#pragma once
// Staging the requested paths of one stage run in the working copy: each
// path is checked and made relative to the working tree (an invalid one is
// reported with event 132 and skipped), sorted into the repository or the
// layers it belongs to, and taken once (the root alone when it is among
// them). Level by level, the folders that several paths share are staged
// once, each alone, and the paths that hold other paths are staged with
// their contents; then every other path is staged in its own task from its
// deepest staged ancestor. No two tasks stage one entry at once. The folders
// found marked as dirty moves are staged as moves with their contents at the
// end. While the last tasks run, event 104 reports the tally every 500 ms.
//
// Bounds: at most 1000 resolution or ancestor tasks, and 1001 staging tasks,
// are unfinished at once. The first error of a task set is kept and the
// later ones dropped; every task is waited for before the run returns.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/config/config_record.hpp"
#include "vossel/file_calls/stage_options.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/stage/stage_delete.hpp"
#include "vossel/stage/staging_run.hpp"

namespace vossel::file {

// A layer of the repository with the state its paths are staged into.
struct LayerTarget {
  config::Layer config;
  std::shared_ptr<const state::StoreAccess> access;  // the layer repository's partition
  state::SharedState state;                          // its staged state, or its current one
};

struct StagePathsRun {
  repository::SharedRepository repository;
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  state::SharedState current;
  state::SharedState staged;
  std::vector<std::string> paths;
  StageOptions options;
  std::shared_ptr<stage::StagingTally> tally;
  std::shared_ptr<stage::TouchedSet> touched;
  std::shared_ptr<stage::DiscardList> discards;
  std::shared_ptr<std::vector<LayerTarget>> layers;
};

struct StagePathsOutcome {
  std::uint64_t requests = 0;  // staging requests made
  bool scan_changed = false;   // a preliminary scan changed marks
};

asio::awaitable<stage::StageResult<StagePathsOutcome>> stage_paths_in_working_copy(StagePathsRun run);

// `request` relative to `working_tree`; none when it is to be ignored (it
// lies outside the working tree, names an engine folder or is not text):
// event 132 then carries the request as given and "Ignoring invalid path: "
// is logged.
std::optional<path::VosselPath> check_requested_stage_path(std::string_view request, std::string_view working_tree);

// Where a repository-relative path belongs among the layers' target paths.
struct LayerEntry {
  std::size_t layer = 0;
  std::string path;  // relative to the layer's target ("" for its root)
  bool operator==(const LayerEntry&) const = default;
};
struct LayerPlacement {
  std::vector<LayerEntry> entries;
  bool in_repository = true;  // also staged in the repository itself
};
// A path at or below a layer's target belongs to that layer only; the root,
// or an ancestor of layer targets, gives each such layer its root and stays
// in the repository too; any other path is the repository's alone.
LayerPlacement find_layer_of_path(std::string_view path, const std::vector<LayerTarget>& layers);

// The folder prefixes that neighbouring paths share, each once, fewest
// components first and then bytewise; `paths` in any order. None when one
// of the paths is the root.
std::vector<std::string> shared_ancestor_prefixes(std::vector<std::string> paths);

// The paths a run stages, each once, in path order ('/' below every other
// byte); only the root when it is among them, as it holds every path.
std::vector<std::string> distinct_stage_targets(std::vector<std::string> paths);

// Of those, the paths that hold another of them, fewest components first and
// then bytewise; none when the root is among them.
std::vector<std::string> enclosing_target_paths(std::vector<std::string> paths);

}  // namespace vossel::file
