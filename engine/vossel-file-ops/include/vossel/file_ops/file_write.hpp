#pragma once
// Writing the content of one stored file to a destination on disk: the
// content named by a content address, or the file at a repository path in
// a revision (the staged state when there is one, else the current revision,
// unless a revision is given). The file is assembled beside the destination
// and moved over it only when complete and synced, so the destination's
// name never shows a partly written file.
//
// A destination inside the working tree is written through the repository's
// provider inside one file-system operation; any other is written directly.
// In a dry run (the execution context's flag) nothing is written, but the
// event still goes out. The execution context's `force` flag allows
// replacing an existing file.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/file_ops/revision_lookup.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_payloads.hpp"

namespace vossel::file_ops {

using error_set::FileWriteError;

struct VosselFileWriteArgs {
  std::optional<std::string> address;   // "<64 hex>-<32 hex>"; present and not empty: address mode
  std::optional<std::string> path;      // repository path (revision mode)
  std::optional<std::string> revision;  // revision specifier (revision mode)
  std::string output;                   // destination; relative to the process's folder
};

inline constexpr std::uint32_t kFileWrittenEventKind = 84;

using FileWrittenEvent = storage::FileWrittenEvent;

inline constexpr std::string_view kFailedToWriteFile = "Failed to write file";
inline constexpr std::string_view kCheckingOutputDestination = "checking output destination";
inline constexpr std::string_view kFailedToCheckOutput = "Failed to check the output destination";
inline constexpr std::string_view kFindingTheNode = "finding the node";
inline constexpr std::string_view kReadingTheNode = "reading the node";
inline constexpr std::string_view kDeserializeState = "Failed to deserialize state";
inline constexpr std::string_view kDeserializeCurrentAnchor = "Failed to deserialize current revision anchor";

// Errors: "repository context has no working-tree path"; WriteRequired for
// a call without the token writing into the working tree; InvalidPath for an
// unusable output, a directory there, or an existing file without `force`;
// InvalidAddress "invalid address: {text}"; RevisionNotFound (authentication
// failures keep their kind, context "resolving the revision"); FileNotFound
// for a path that is no file in the chosen state; Internal with the contexts
// above for the rest. Outside the working tree a mode the destination
// refuses is only logged. Nothing written before a failure is removed.
asio::awaitable<std::expected<void, FileWriteError>> write_file_to_destination(VosselFileWriteArgs args,
                                                                               bool write_access,
                                                                               repository::SharedRepository repository);

}  // namespace vossel::file_ops
