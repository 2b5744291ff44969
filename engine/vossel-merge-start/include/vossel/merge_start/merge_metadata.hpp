#pragma once
// The metadata a merge leaves in its staged state for the commit to carry:
// the merged side's file metadata of every changed path, the source
// revision's inherited metadata entries, and the entries of the merge's kind
// ("branch" and "merged-by", "cherry-picked-from" or "reverted-from").

#include <asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vossel/merge_start/merge_apply.hpp"

namespace vossel::merge_start {

// Keys never carried over from the merged revision.
inline constexpr std::string_view kNeverInheritedKeys[] = {
    "message", "timestamp", "branch", "committed-by", "merged-by",
    "cherry-picked-from", "reverted-from", "restored-from", "fast-forward-merge"};

// Which keys are inherited: all, or the listed ones (an empty list: none).
struct InheritSelection {
  bool all = false;
  std::vector<std::string> keys;
  // "*" anywhere selects all keys.
  static InheritSelection from_request(const std::vector<std::string>& keys);
};

// The entries of a metadata blob that the selection keeps, in blob order;
// none when nothing is dropped (the blob can be shared as it is). Entries
// after a damaged one are dropped.
std::optional<std::vector<std::uint8_t>> filter_inherited_metadata(std::span<const std::uint8_t> blob,
                                                                   const InheritSelection& selection);

// Copies the source node's file-metadata address at `path` into the staged
// node's record; a path missing on either side (or the root) is skipped
// with "Merge metadata skipped due to missing 'source' node for {}" /
// "... 'staged' node for {}". Block read failures carry `contexts` (by
// default "deserializing metadata block", "deserializing staged metadata
// block").
struct MetadataBlockContexts {
  const char* source = "deserializing metadata block";
  const char* staged = "deserializing staged metadata block";
};
asio::awaitable<MergeResult<void>> copy_node_metadata_to_staged(const state::StoreAccess& access, state::State& source,
                                                                state::State& staged, std::string path,
                                                                MetadataBlockContexts contexts = {});

// File metadata of every change (the first failure is the step's), then the
// revision metadata: an empty selection or a source without metadata leaves
// the staged state without; otherwise the filtered entries (context
// "deserializing source revision metadata", "serializing inherited revision
// metadata").
asio::awaitable<MergeResult<void>> inherit_revision_metadata(const state::StoreAccess& access,
                                                             const state::ChangeList& changes, state::State& source,
                                                             state::State& staged, const InheritSelection& selection);

// Appends "merged-by" with the identity the call's execution context holds;
// without one (or with an empty one) nothing is appended. Failure: the
// append's error, context "setting merged-by metadata".
asio::awaitable<MergeResult<void>> set_merged_by_metadata(std::vector<std::uint8_t>& block);

}  // namespace vossel::merge_start
