#pragma once
// The anchors of an instance, each a 32-byte value in the repository's
// mutable store (partition: the repository id; key: record_keys.hpp, from the
// record name and the instance id; key class `Untyped`):
// - "anchor-current": the state address the working copy stands on;
// - "anchor-current-branch": that state's branch, 16 bytes then 16 zeros
//   (anchor_branch.hpp);
// - "anchor-staged": the staged state's address.
// All zero, or absent, means none; an entry is removed by storing zeros.
//
// Working copies made before the anchors moved into the store keep them in
// the legacy files "current" and "staged" of the repository folder (48 bytes
// at least: the 32-byte anchor, then a 16-byte branch, then anything). They
// are read only while the store holds no anchor, and a writing open migrates
// them once (migrate_legacy_anchors).
//
// Every store refuses a handle without write access with `WriteRequired`.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vossel/repository/open_repository.hpp"
#include "vossel/state/state.hpp"

namespace vossel::repository {

inline constexpr const char* kCurrentAnchorRecord = "anchor-current";
inline constexpr const char* kLegacyCurrentAnchorFile = "current";
inline constexpr const char* kLegacyStagedAnchorFile = "staged";
// What a migrated (or stale) legacy anchor file is renamed to, so it is never
// read again; the copy is kept for recovery.
inline constexpr const char* kMigratedAnchorSuffix = ".migrated";
inline constexpr std::size_t kLegacyAnchorFileSize = 48;

using BranchId = std::array<std::uint8_t, 16>;

// The value of the record `name` for `id`: none when absent or all zero (and
// for the store's not-found kinds); every other store failure is returned.
asio::awaitable<RepositoryResult<std::optional<state::Hash32>>> load_keyed_value(const Repository& repository,
                                                                                 std::string_view name,
                                                                                 const InstanceId& id);

struct CurrentAnchor {
  state::Hash32 anchor{};  // all zero when absent
  BranchId branch{};
  bool operator==(const CurrentAnchor&) const = default;
};

// The current anchor and its branch. With "anchor-current-branch" present,
// "anchor-current" (zero when absent) with that branch. Without it, the
// legacy file "current"; without that too (or when it is unreadable or
// shorter than 48 bytes), "anchor branch is missing". A failed read of either
// entry is returned as it is, never taken for a zero anchor.
asio::awaitable<RepositoryResult<CurrentAnchor>> poll_load_current_anchor(const Repository& repository);

// The same for the instance `instance` of the repository `partition` whose
// records are in `store` and whose engine folder is `engine_folder`.
asio::awaitable<RepositoryResult<CurrentAnchor>> poll_load_current_anchor(mutable_store::MutableStorage& store,
                                                                          const RepositoryId& partition,
                                                                          const InstanceId& instance,
                                                                          std::filesystem::path engine_folder);

// The staged anchor: "anchor-staged", else the legacy file "staged" when the
// entry is absent (a zero, short or unreadable file gives none). A failed read
// of the entry is returned.
asio::awaitable<RepositoryResult<std::optional<state::Hash32>>> poll_load_staged_anchor(const Repository& repository);

// The first 48 bytes of a legacy anchor file; a shorter file fails with the
// I/O error "anchor file ended before the anchor length".
asio::awaitable<RepositoryResult<std::array<std::uint8_t, kLegacyAnchorFileSize>>> read_legacy_anchor_file(
    std::filesystem::path file);

// The staged anchor when it is not all zero and differs from `current`.
std::optional<state::Hash32> copy_optional_hash_pair(const state::Hash32& current, const state::Hash32& staged);

struct AnchorState {
  state::SharedState current;
  state::Hash32 current_id{};  // the address `current` was opened from
  state::SharedState staged;   // null: nothing staged apart from the current state
  BranchId branch{};
};

// The current anchor as `load_current_anchor_state` reads it (a bare
// instance gives all zero), without opening any state, for callers that
// report a state that cannot be opened in their own words. Failures carry
// "Failed to deserialize anchor".
asio::awaitable<state::StateResult<CurrentAnchor>> load_current_anchor_id(const Repository& repository);

// Loads the current anchor and opens its state; then the staged anchor and,
// when it names a state other than the current one, opens that state too.
// An instance that records neither anchor entry nor legacy file stands on the
// empty state (a bare instance, instance_files.hpp). Failures to read the
// current or the staged anchor carry "Failed to deserialize anchor", failures
// to open a state are returned as they are.
asio::awaitable<state::StateResult<AnchorState>> load_current_anchor_state(const Repository& repository);

// Writes the current anchor; failures carry "failed to store current anchor".
asio::awaitable<state::StateResult<void>> store_current_anchor(const Repository& repository,
                                                                const state::Hash32& address);

// Writes the staged anchor; failures carry "failed to store staged anchor".
asio::awaitable<state::StateResult<void>> store_staged_anchor(const Repository& repository,
                                                               const state::Hash32& address);

// Clears the staged anchor (stores zeros).
asio::awaitable<state::StateResult<void>> store_staged_anchor_call(const Repository& repository);

// The staged anchor's address; none when nothing is staged.
asio::awaitable<state::StateResult<std::optional<state::Hash32>>> load_staged_anchor(const Repository& repository);

// The one-shot migration of the legacy anchor files at a writing open. A
// legacy file is migrated only while the store holds no entry of its own
// (for "current": neither "anchor-current" nor "anchor-current-branch"; for
// "staged": no "anchor-staged"); then the stores are flushed and the file is
// renamed with kMigratedAnchorSuffix. A legacy file found beside existing
// entries is stale: it is renamed without being read, so it can never roll
// the anchors back. Failures: an unreadable "current" is "Failed to
// deserialize repository anchor", a failed store "Failed to serialize
// repository anchor", a failed flush is returned; an unreadable or
// unstorable "staged" and failed renames are logged (target
// "vossel_revision::repository") and left for the next open.
asio::awaitable<RepositoryResult<void>> migrate_legacy_anchors(const Repository& repository);

}  // namespace vossel::repository

namespace vossel::repository {

// The staged-anchor store a handle keeps: "anchor-staged" of `instance`,
// falling back to the legacy "staged" file of `repository_folder` while the
// entry is absent; stores refuse with `WriteRequired` unless `write_access`.
std::shared_ptr<state::StagedAnchorStore> make_instance_staged_anchor_store(
    std::shared_ptr<mutable_store::MutableStorage> store, RepositoryId repository, InstanceId instance,
    std::filesystem::path repository_folder, bool write_access);

}  // namespace vossel::repository
