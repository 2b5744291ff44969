#pragma once
// What a revision records about itself in its metadata blob (the blob the
// state header names at offset 128): message, time, branch, the people
// involved and the revisions it was picked or reverted from.
//
// Suspends while reading the blob; holds the header lock only to read the
// blob's address.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::state {

using BranchId16 = std::array<std::uint8_t, 16>;

// Each field is the value of the last usable entry under its key; an entry
// with another key, a value of the wrong length or text that is not UTF-8
// is skipped.
struct RevisionMetadata {
  std::optional<std::string> message;
  std::optional<std::uint64_t> timestamp;
  std::optional<BranchId16> branch;
  std::optional<std::string> created_by;
  std::optional<std::string> committed_by;
  std::optional<std::string> reviewed_by;
  std::optional<std::string> merged_by;
  std::optional<std::string> change_request;
  std::optional<std::string> p4_changelist;
  std::optional<Hash32> cherry_picked_from;
  std::optional<Hash32> reverted_from;

  bool operator==(const RevisionMetadata&) const = default;
};

inline constexpr const char* kDeserializeMetadata = "Failed to deserialize metadata";
inline constexpr const char* kDeserializingRevisionMetadata = "deserializing revision metadata";
inline constexpr const char* kReadingRevisionBranch = "reading the branch a revision records";

// The fields of a checked blob's entries (an empty blob has none).
RevisionMetadata parse_revision_metadata(std::span<const std::uint8_t> blob);

// The value of the first entry under `key` as a 16-byte id: none is
// `FileNotFound` "metadata key", another length `Internal` "metadata type
// mismatch".
StateResult<BranchId16> metadata_id16_value(std::span<const std::uint8_t> blob, std::string_view key);

// The revision metadata blob of `state`, read and checked; an all-zero
// address is a blob without entries. Failure: context "Failed to
// deserialize metadata".
asio::awaitable<StateResult<std::vector<std::uint8_t>>> read_revision_metadata_blob(const State& state,
                                                                                    const StoreAccess& access);

asio::awaitable<StateResult<RevisionMetadata>> read_revision_metadata(const State& state, const StoreAccess& access);

// The branch the revision records: the first "branch" entry as a 16-byte id.
// A failed read gains "deserializing revision metadata"; a missing or
// mistyped entry is the lookup's error with "reading the branch a revision
// records".
asio::awaitable<StateResult<BranchId16>> read_revision_metadata_branch(const State& state, const StoreAccess& access);

// Whether `error` is a failure of read_revision_metadata_branch's lookup (a
// missing or mistyped entry) rather than of reading the blob.
bool is_revision_branch_lookup_failure(const StateErrorSet& error);
// Whether it is the missing entry: a revision that records no branch.
bool is_missing_revision_branch(const StateErrorSet& error);

}  // namespace vossel::state
