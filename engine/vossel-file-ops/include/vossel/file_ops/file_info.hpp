#pragma once
// Describing working-copy paths: what the described state holds at each path
// and, on request, how many bytes the path takes on disk (local size) and in
// the described state as the view filter admits it (filtered size). Each
// path is one event of kind 80 (FileInfoEvent), followed for a path with a
// node by its file version's metadata entries (metadata_events.hpp).
//
// The described state is the named revision; without one, the staged state
// when the working copy has one, else the current revision. Sizes are
// measured against the same state (the measured tree). Nothing is written:
// no state, no store record, no working file.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/branch/repository_handle.hpp"
#include "vossel/file_ops/revision_lookup.hpp"
#include "vossel/file_ops/size_walks.hpp"
#include "vossel/state_data/file_change_probe.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_payloads.hpp"

namespace vossel::file_ops {

inline constexpr std::uint32_t kFileInfoEventKind = 80;

using FileInfoEvent = storage::FileInfoEvent;

// Comparison status of a measured path.
inline constexpr std::uint8_t kMeasuredMatches = 0;
inline constexpr std::uint8_t kMeasuredDiffers = 1;
inline constexpr std::uint8_t kMeasuredUnanswered = 2;
inline constexpr std::uint8_t kMeasuredNoNode = 0xFE;
inline constexpr std::uint8_t kMeasuredNotCompared = 0xFF;

struct MeasuredPathInfo {
  std::uint64_t local_size = 0;
  state::Hash32 local_address{};
  std::uint64_t filtered_size = 0;
  std::uint8_t status = kMeasuredNotCompared;
  bool operator==(const MeasuredPathInfo&) const = default;
};

// The view-set-only walk flags the filtered size walk is given.
inline constexpr std::uint16_t kMeasuredTreeWalkFlags = 0x02;

// What one path's task works with; every handle is shared with the call.
struct InfoPathInputs {
  working_copy::VosselPath path;
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  repository::SharedRepository repository;
  state::SharedState described;
  MeasuredTree measured;
  std::uint16_t measured_flags = kMeasuredTreeWalkFlags;
  bool local = false;
  bool filtered = false;
  std::shared_ptr<state_data::FileProbe> probe;
  std::shared_ptr<state::SubtreeTaskBudget> permits = local_size_walk_permits();
};

inline constexpr std::string_view kInvalidPath = "Invalid path";
inline constexpr std::string_view kDeserializingRevisionState = "Failed deserializing revision state";
inline constexpr std::string_view kDeserializingStagedState = "Failed deserializing the staged state";
inline constexpr std::string_view kFindingNode = "finding the node";
inline constexpr std::string_view kFindingNodeInMeasuredTree = "finding the node in the measured tree";
inline constexpr std::string_view kReadingNodeInMeasuredTree = "reading the node in the measured tree";
inline constexpr std::string_view kReadingNodePath = "reading the node path";
inline constexpr std::string_view kReadingNode = "reading the node";
inline constexpr std::string_view kFailedToDescribeFile = "Failed to describe a file";
inline constexpr std::string_view kFailedToCompareLocalFile = "Failed to compare local file: ";
inline constexpr std::string_view kNamingLocalFileContent = "naming the content of local file ";
inline constexpr std::string_view kFailedToHashLocalFile = "Failed to hash local file: ";
inline constexpr std::string_view kDeserializeMetadataBlock = "Deserialize metadata block failed";
inline constexpr std::string_view kDeserializeMetadata = "Deserialize metadata failed";

// The local file's comparison status with its node and its content address:
// the node's when it matches, the file's own when it differs, zero when the
// comparison gave no answer. Errors: "Failed to compare local file: {path}",
// "naming the content of local file {path}", "Failed to hash local file:
// {path}".
asio::awaitable<InfoResult<std::pair<std::uint8_t, state::Hash32>>> describe_local_file(
    const InfoPathInputs& inputs, const working_copy::PathMetadata& local, const state::Node& node);

// The path's measured record (kMeasuredNoNode when the measured tree has no
// node there, or the node lies in a linked repository). Called only when a
// size is asked for.
asio::awaitable<InfoResult<MeasuredPathInfo>> measure_info_path(const InfoPathInputs& inputs);

// One path's task: sends its FileInfoEvent and metadata entries. A path
// neither in the described state nor on disk sends nothing and succeeds.
// Lookups failing with codes 16 and 17 are errors; other lookup failures
// mean "no node". The error contexts are the constants above and those of
// size_walks.hpp.
asio::awaitable<InfoResult<void>> describe_info_path(InfoPathInputs inputs);

struct VosselFileInfoArgs {
  std::vector<std::string> paths;  // absolute, or relative to the working tree
  std::string revision;            // a revision specifier; empty: none
  bool local = false;
  bool filtered = false;
};

// The whole operation: normalises every path ("Invalid path" for the first
// that lies outside the working tree or names the engine folder; nothing is
// opened then), opens the described state ("resolving the revision" for a
// specifier failing with codes 16 and 17, `RevisionNotFound` for any other
// failure; "Failed deserializing revision state"; "Failed deserializing the
// staged state" — a staged anchor that cannot be read counts as none),
// starts one file-system operation, describes every path as its own task,
// awaits them all, and finishes the operation. The first path error to
// arrive is returned (a task that ended abnormally: "Internal task
// failure"); else a finish failure. `connect` reaches the remote for the
// revision lookup (empty: none).
asio::awaitable<InfoResult<void>> run_file_info(repository::SharedRepository repository, VosselFileInfoArgs args,
                                                branch::RepositoryHandle::RemoteConnector connect = {});

}  // namespace vossel::file_ops
