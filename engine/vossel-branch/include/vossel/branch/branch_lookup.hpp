#pragma once
// Turning a user's branch reference into a branch: 32 hexadecimal digits are
// the branch id itself, anything else is a name. A name is placed through
// the repository's name claim (the record "id" keyed by the name alone),
// else through the remote revision service (whose answer is then remembered
// locally: its metadata hash as "branch-metadata" and the name claimed), and
// failing both through the id derived from the name when a branch of that id
// has a latest revision here (the claim is then written too).
//
// Remote steps pass the server's failures through (branch_errors.hpp): only
// the service's real not-found answer, or a repository without a remote,
// lets a lookup go on without the server.
//
// Log lines: target "vossel_revision::branch", information level.

#include <asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "vossel/branch/branch_records.hpp"
#include "vossel/mutable_store/mutable_storage.hpp"

namespace vossel::branch {

inline constexpr std::string_view kBranchNameRecord = "id";

struct BranchHeadAndMetadata {
  BranchId id{};
  Hash32 latest{};  // the branch's "branch-head"; zero when it has none
  // The branch's "branch-metadata" record was found (locally or through the
  // server's record of the branch).
  bool found = false;
  // When `found`: the metadata names the branch by a name that now maps to
  // another branch (or to none).
  bool name_stale = false;
  Hash32 metadata{};
  // The server's record, when the result came from a BranchGet answer.
  std::optional<service_client::RemoteBranchRecord> remote;
  bool operator==(const BranchHeadAndMetadata&) const = default;
};

// Exactly 2 * out.size() hexadecimal digits (either case) decoded into
// `out`, first digit the high half; false (and `out` unspecified) otherwise.
bool decode_hex_digits(std::string_view text, std::span<std::uint8_t> out);

// 32 hexadecimal digits as a branch id; none for any other text.
std::optional<BranchId> parse_branch_id_text(std::string_view text);

// The name claim's key: BLAKE3 over "kvt", "id" and the name's bytes; its
// kind is `BranchId`. The repository id goes with the store call only.
MutableKey derive_branch_name_key(std::string_view name);

// The first 16 bytes of the BLAKE3 hash of the name.
BranchId derive_branch_id_from_name(std::string_view name);

// The branch a name names here: its claim, else its derived id when that
// branch has a latest revision here; else `BranchNotFound` carrying the
// name. A failure to read the claim keeps its kind, with the context "Failed
// to resolve branch name". The server is not asked and nothing is written.
asio::awaitable<BranchResult<BranchId>> lookup_branch_name(const RepositoryHandle& repository,
                                                           std::string_view name);

// The store's answer for a name claim: the value; an absent record is
// `BranchNotFound` carrying the name; other failures "Failed to resolve
// branch name".
BranchResult<Hash32> map_branch_name_lookup(std::expected<mutable_store::Value32, storage::StoreError> answer,
                                            std::string_view name);

// The claim of `name` in the local store only (map_branch_name_lookup).
asio::awaitable<BranchResult<BranchId>> lookup_branch_name_locally(const RepositoryHandle& repository,
                                                                   std::string_view name);

// The claim as an optional: absent for `BranchNotFound`, other failures
// returned. The server is not asked.
asio::awaitable<BranchResult<std::optional<BranchId>>> lookup_branch_name_optional(const RepositoryHandle& repository,
                                                                                  std::string_view name);

// The server's branch of that name (remembered locally on success), else the
// derived id with a local latest (then claimed); else `BranchNotFound` with
// the name. Contexts: "connecting to the remote", "connecting to the remote
// revision service", "querying the remote for the branch name".
asio::awaitable<BranchResult<BranchId>> lookup_branch_name_remotely(const RepositoryHandle& repository,
                                                                    std::string_view name);

// The server's branch of that name, asked of the server alone and written
// nowhere; none when the server does not know it, names the all-zero id, or
// no remote is configured. Other failures carry the contexts of
// `lookup_branch_name_remotely`.
asio::awaitable<BranchResult<std::optional<BranchId>>> find_remote_branch_by_name(const RepositoryHandle& repository,
                                                                                 std::string_view name);

// Stores the server's metadata hash as the branch's "branch-metadata",
// settling the local record's unfinished lifecycle entries first. An
// all-zero hash (the server has none) leaves the local record alone.
asio::awaitable<BranchResult<void>> cache_remote_branch_metadata(const RepositoryHandle& repository,
                                                                 const BranchId& branch, const Hash32& remote_hash);

// A non-zero 32-digit id as it is; else the local claim; else the server
// (lookup_branch_name_remotely). A server that cannot be reached (a failure
// other than the two sign-in kinds) still lets the derived id answer; else
// its failure is returned.
asio::awaitable<BranchResult<BranchId>> resolve_branch_reference(const RepositoryHandle& repository,
                                                                 std::string_view reference);

// Whether the name stored in the metadata at `metadata` no longer maps to
// `branch` here. False when the metadata or its name cannot be read, or the
// stored name equals `given_name`; true when the name maps elsewhere or to
// nothing.
asio::awaitable<bool> check_branch_name_stale(const RepositoryHandle& repository, const Hash32& metadata,
                                              const BranchId& branch, std::optional<std::string_view> given_name);

// The branch a reference names, with its metadata hash and latest revision,
// as the call's execution context asks:
//   - local only: the id (hex or the name's claim), its "branch-metadata"
//     (failure context "loading branch metadata locally") and "branch-head"
//     (zero when absent);
//   - remote only: the server's record (`found` false); its not-found answer
//     is `BranchNotFound` carrying the reference; contexts "connecting to
//     remote for branch lookup" / "remote unavailable for branch lookup",
//     "querying branch on remote";
//   - else: the reference resolved locally or on the server, then its
//     metadata record locally or from the server, its local latest and the
//     stale-name test.
asio::awaitable<BranchResult<BranchHeadAndMetadata>> load_branch_head_and_metadata(
    const RepositoryHandle& repository, std::string_view reference);

// The server's live branch that `reference` (32 hexadecimal digits as an id,
// else a name) names, asked of the server alone. Nothing is written here: a
// caller that acts on the server's branch only (deleting one that another
// working copy pushed) leaves no claim or metadata of it behind. The
// service's not-found answer, a deleted or all-zero branch and a repository
// without a remote are `BranchNotFound` carrying the reference; every other
// failure keeps its kind ("connecting to the remote", "Failed to connect to
// remote revision service", "querying branch on remote").
asio::awaitable<BranchResult<service_client::RemoteBranchRecord>> find_branch_on_remote(
    const RepositoryHandle& repository, std::string_view reference);

// Whether `branch` has `record`, locally or else on the server; a not-found
// answer is false; other failures carry "reading a value of a branch".
asio::awaitable<BranchResult<bool>> branch_value_present(const RepositoryHandle& repository, const BranchId& branch,
                                                         std::string_view record);

// Before `name` is claimed for `branch`: the value the claim is expected to
// hold (none, or a stale mapping's id). A name held by a branch that exists
// is `BranchAlreadyExists` carrying the name.
asio::awaitable<BranchResult<std::optional<BranchId>>> check_branch_name_free(const RepositoryHandle& repository,
                                                                             std::string_view name,
                                                                             const BranchId& branch);

// The local recheck just before the claim: the id the local claim holds
// (none without one); `BranchAlreadyExists` when it names another branch
// that still exists.
asio::awaitable<BranchResult<std::optional<BranchId>>> check_name_still_free(const RepositoryHandle& repository,
                                                                            const BranchId& branch,
                                                                            std::string_view name);

// Fails with `BranchAlreadyExists` carrying `name` when `name` resolves to
// `branch` ("Branch ID {} already exists under name '{}'"); not found passes.
asio::awaitable<BranchResult<void>> check_branch_id_unclaimed(const RepositoryHandle& repository,
                                                              const BranchId& branch, std::string_view name);

// Swaps "branch-metadata" from `claimed` back to `previous`; a failure is
// logged at error level and dropped.
asio::awaitable<void> rollback_branch_metadata(const RepositoryHandle& repository, const BranchId& branch,
                                               const Hash32& claimed, const Hash32& previous);

}  // namespace vossel::branch
