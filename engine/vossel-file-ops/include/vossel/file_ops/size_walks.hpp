#pragma once
// The two sizes file info reports for a folder: its local size (bytes of the
// files below it on disk) and its filtered size (bytes of the file nodes
// below it in the measured tree), each counting only what the repository's
// view filter admits. Paths the filter holds back are reported as engine
// event 102.
//
// The measured tree is the state file info describes. An entry the filter
// would hold back still counts when its node in the measured tree changed
// since the revision that tree was built on: a user's changes are never
// hidden by the view.
//
// Filter flags (filter_admits.hpp): 1 ignore set, 2 view set, 8 the ignore
// set decides nothing for a changed node, 0x10 the same for the view set.
//
// Both walks run their subfolders as tasks of the calling engine call (so
// events reach its caller) and await all of them before they return.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/state/node_changed.hpp"
#include "vossel/state/subtree_expansion.hpp"

namespace vossel::file_ops {

using error_set::FileInfoError;
template <class T>
using InfoResult = std::expected<T, FileInfoError>;

inline constexpr std::uint8_t kSizeFilterBoth = 0x03;
inline constexpr std::uint8_t kSizeFilterChangedOverride = 0x0B;  // both, changed nodes pass the ignore set

inline constexpr const char* kInfoLogTarget = "vossel_revision::file::info";

inline constexpr std::string_view kFailedToDescribePath = "Failed to describe a path";
inline constexpr std::string_view kFailedToListDirectory = "Failed to list directory: ";
inline constexpr std::string_view kUnusableDirectoryEntry = "Unusable directory entry";
inline constexpr std::string_view kFindingMeasuredDirectory = "finding a directory of the measured tree";
inline constexpr std::string_view kReadingMeasuredDirectory = "reading a directory of the measured tree";
inline constexpr std::string_view kReadingLinkedRevision = "reading the revision a link mounts";
inline constexpr std::string_view kReadingRevisionDirectory = "reading a directory of the revision";
inline constexpr std::string_view kReadingBaseRevision = "reading the revision the measured tree was built on";
inline constexpr std::string_view kInternalTaskFailure = "Internal task failure";
inline constexpr std::string_view kReadingNodeBlock = "reading a node block";
inline constexpr std::string_view kInvalidNodeInFilteredSize = "Failed to calculate filtered size, encountered an invalid node";
inline constexpr std::string_view kInvalidHierarchyInFilteredSize =
    "Failed to calculate filtered size, invalid node hierarchy";

// The measured tree as the per-path task shares it: the state, and the
// reference state cache of its change checks (shared by every task of the
// path, so the reference is opened once).
struct MeasuredTree {
  state::SharedState state;
  std::shared_ptr<state::ReferenceStateCache> reference = std::make_shared<state::ReferenceStateCache>();
};

// Where a local size step stands in the measured tree: the node of the
// folder whose path is the first `path_length` bytes of the step's path.
struct MeasuredAnchor {
  MeasuredTree tree;
  std::size_t path_length = 0;
  state::NodeId node = state::ROOT_NODE;
};

// At most 1000 spawned local size steps exist in the process at once; a step
// that finds no free permit measures its subfolder inline instead of waiting.
std::shared_ptr<state::SubtreeTaskBudget> local_size_walk_permits();

// True for the working copy's own top-level engine folder: the whole path
// text is ".vossel" or ".kvt" (or a short alias "vossel~N", "kvt~N"), in any
// ASCII case, followed by nothing, spaces and dots, or those and ':'.
bool is_repository_folder_name(std::string_view path_text);

// What a path below a folder at `parent` adds to a size: 0 for the engine
// folder (no event); otherwise the filter decides the path in plain mode
// with `flags`, a held-back path is reported as event 102, and `size` counts
// only for an admitted file.
std::uint64_t report_filtered_path_size(const repository::Repository& repository, const working_copy::VosselPath& path,
                                        working_copy::PathKind kind, std::uint64_t size,
                                        const filter::FilterPosition& parent, std::uint8_t flags);

// The local size of the folder (or file) at `path` below a folder whose
// filter position is `parent`; 0 at once when `local` is false, and for a
// path that is not on disk. `anchor`: the measured tree's node of the path,
// when known. `permits` bounds the spawned steps (tests pass a small one).
// Errors: "Failed to describe a path"; "Failed to list directory: {path}";
// "Unusable directory entry"; the measured tree's lookups ("finding a
// directory of the measured tree" for codes 16 and 17, "reading a directory
// of the measured tree", "reading the revision a link mounts", "reading a
// directory of the revision", "reading the revision the measured tree was
// built on"); "Internal task failure". Sizes add up modulo 2^64.
asio::awaitable<InfoResult<std::uint64_t>> calculate_local_size(
    working_copy::VosselPath path, std::shared_ptr<working_copy::FilesystemOperation> operation,
    repository::SharedRepository repository, std::optional<MeasuredAnchor> anchor, filter::FilterPosition parent,
    bool local, std::shared_ptr<state::SubtreeTaskBudget> permits = local_size_walk_permits());

// The filtered size of `node` (id `id`, at `path`) in `tree`, below a folder
// whose filter position is `parent`, walked with `walk_flags`; 0 at once when
// `filtered` is false. A staged delete counts 0; a file counts its size; a
// folder the sum of its children, each read as its own task; a link counts
// 0 (its content belongs to the linked repository). Errors: "reading the
// revision the measured tree was built on"; "reading a node block" (codes
// 16 and 17) or "Failed to calculate filtered size, encountered an invalid
// node"; "Failed to calculate filtered size, invalid node hierarchy";
// "Internal task failure". After a failing child the children already
// started still run to their end; only the first error is returned.
asio::awaitable<InfoResult<std::uint64_t>> calculate_filtered_size(state::Node node, state::NodeId id,
                                                                   working_copy::VosselPath path, MeasuredTree tree,
                                                                   repository::SharedRepository repository,
                                                                   std::uint16_t walk_flags,
                                                                   filter::FilterPosition parent, bool filtered);

// The filter's decision for `path` below `parent` (admitted, at `parent`,
// without a filter or rules).
filter::FilterStep decide_filter(const repository::Repository& repository, const filter::FilterPosition& parent,
                                 const working_copy::VosselPath& path, bool is_directory, std::uint8_t flags);

// The filter position of the folder that holds `path`.
filter::FilterPosition parent_filter_position(const repository::Repository& repository,
                                              const working_copy::VosselPath& path);

}  // namespace vossel::file_ops
