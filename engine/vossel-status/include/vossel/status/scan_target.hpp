#pragma once
// Where one requested path of the working-tree scan stands before the scan
// walks it: in the state (an ordinary walk, through a link, or at a
// component naming the engine's folder) and, when the state cannot settle
// it, on disk and against the repository filter.
//
// The class tells the scan how to walk the target:
// - kScanTargetWalk: walk it from `entry` (its node, or none when the state
//   does not hold it);
// - kScanTargetEngineFolder: the path names the engine's own folder below a
//   tracked folder, is on disk and admitted: nothing of the working copy lies
//   there, so it is not walked;
// - kScanTargetMissing: neither the state nor the disk holds it: nothing to
//   walk.
// An ordinary walk never looks at the disk; the other walks ask the
// provider once. With `report_missing`, a path missing on disk is sent as
// event 132 (its NUL-terminated text). A filter that holds the path back
// sends event 102.
//
// Runs as one task per target; inputs are shared read-only.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "vossel/filter/repository_filter.hpp"
#include "vossel/scan/scan_types.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/status/status_types.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"

namespace vossel::status {

inline constexpr std::uint8_t kScanTargetWalk = 0;
inline constexpr std::uint8_t kScanTargetEngineFolder = 1;
inline constexpr std::uint8_t kScanTargetMissing = 2;

struct ScanTargetInputs {
  state::SharedState state;
  std::shared_ptr<const state::StoreAccess> access;
  state::PathValue path;
  std::shared_ptr<const filter::RepositoryFilter> filter;          // none: every path is admitted
  std::shared_ptr<working_copy::FilesystemOperation> operation;    // none: the disk answers with an error
  state::LinkOpener open_link;
  bool report_missing = false;
};

struct ScanTargetResolution {
  std::uint8_t target_class = kScanTargetWalk;
  // The state the path resolved in (the linked one through a link) and its
  // node; the node is INVALID_NODE when the path names none.
  scan::ScanSide entry;
  bool untracked = false;  // no node of any state holds the path
  // A failed walk or link resolution: the class is decided without it, the
  // caller still learns that the state could not be read.
  std::optional<StatusError> walk_error;
};

asio::awaitable<ScanTargetResolution> resolve_scan_target(ScanTargetInputs inputs);

}  // namespace vossel::status
