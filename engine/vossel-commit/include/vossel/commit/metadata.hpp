#pragma once
// The metadata entries a new revision gets: where and when it was committed,
// its message, who made it, the Perforce changelist of the environment and
// the caller's extra entries. The commit and branch creation run this step
// over the staged state's metadata block; its failures are commit errors.
//
// Entries are set, in the order branch, timestamp, message, created-by,
// committed-by, p4-changelist, extras: a key already in the block takes the
// later value (so an extra entry wins over the engine's own), other existing
// entries stay as they are.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/base/thread_plan.hpp"
#include "vossel/branch/repository_handle.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/store_handles/metadata_values.hpp"

namespace vossel::commit {

using error_set::CommitError;

// When it holds non-empty text, every commit stores it under "p4-changelist".
inline constexpr const char* kP4ChangelistVariable = "VOSSEL_P4_CHANGELIST";

inline constexpr std::string_view kFailedSettingRevisionMetadata = "Failed setting revision metadata";
inline constexpr std::string_view kUnsupportedMetadataType = "Unsupported metadata type";

struct CommitMetadataRequest {
  branch::BranchId branch{};
  std::string message;
  // The call's commit identity; empty when none is configured.
  std::string identity;
  // The caller's extra entries as parallel lists; nothing is written unless
  // all three are present, and lists of unequal length are refused.
  std::optional<std::vector<std::string>> extra_keys;
  std::optional<std::vector<std::uint32_t>> extra_formats;
  std::optional<std::vector<std::string>> extra_values;
};

// One extra value parsed by its format code: the type it is stored with and
// its bytes. Codes: 0 and 3 a 16-byte id (32 hex digits); 1 a content address
// (64 hex digits, optionally "-" and 32 more; a missing tail is zero); 2 a
// flag ("1" or "true" is true, anything else false); 4 a 32-byte hash;
// 5 an unsigned 64-bit decimal with an optional "+"; 6 text as it is.
struct ParsedMetadataValue {
  store_handles::MetadataValueType type{};
  std::vector<std::uint8_t> bytes;
};

// Parse failures carry "Failed setting revision metadata"; codes 7 and up
// "Unsupported metadata type".
std::expected<ParsedMetadataValue, CommitError> parse_metadata_extra_value(std::uint32_t format,
                                                                           std::string_view text);

// Appends the entries to `block` (an empty block gets the blob header).
// Without an identity the repository's remote decides: no remote, or one that
// does not require an identity, commits without identity entries; any other
// failure to reach it, or one that requires an identity, is `MissingIdentity`.
// Stops at the first failure; entries appended before it stay, and the caller
// discards the block. `env` reads the environment (the process's by default).
asio::awaitable<std::expected<void, CommitError>> add_commit_metadata_entries(
    const branch::RepositoryHandle& repository, std::vector<std::uint8_t>& block, const CommitMetadataRequest& request,
    const base::EnvReader& env = base::process_env());

}  // namespace vossel::commit
