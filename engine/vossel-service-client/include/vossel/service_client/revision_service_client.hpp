#pragma once
// The revision service as the engine's branch and history code calls it:
// `BranchGet` (a branch's record with its latest revision) and `RevisionList`
// (a stretch of a branch line, newest first, from a start revision, or the
// revisions a branch's line holds under one revision number). The
// records here are what a transport hands over after decoding; the gRPC
// client implements `RevisionServiceClient`, tests use in-process fakes.
//
// Implementations are shared and safe to call from many tasks at once. Every
// failure is a `TransportError`: `NotFound` when the server does not know the
// branch or revision, `NotAuthenticated` / `NotAuthorized`, `Maintenance`,
// `SlowDown`, `Disconnected` and the rest of that set as the transport maps
// its status codes.

#include <asio/awaitable.hpp>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::service_client {

using error_set::TransportError;
template <class T>
using TransportResult = std::expected<T, TransportError>;

using Hash32 = std::array<std::uint8_t, 32>;
using BranchId = std::array<std::uint8_t, 16>;
using RepositoryId = std::array<std::uint8_t, 16>;

// Both requests name their subject behind a one-byte selector; 1 selects by
// identifier. A branch can also be asked for by name (0).
inline constexpr std::uint8_t kSelectById = 1;
inline constexpr std::uint8_t kSelectByName = 0;

struct BranchGetRequest {
  std::uint8_t selector = kSelectById;
  BranchId branch{};
  std::string name;  // by-name form only
  static BranchGetRequest for_branch(const BranchId& id) { return {kSelectById, id, {}}; }
  static BranchGetRequest for_name(std::string name) { return {kSelectByName, {}, std::move(name)}; }
};

// The listing of the revisions that carry one number on a branch's line.
inline constexpr std::uint8_t kSelectByNumber = 2;

struct RevisionListRequest {
  std::uint8_t selector = kSelectById;
  Hash32 start{};  // the listing's newest revision
  BranchId branch{};         // by-number form only
  std::uint64_t number = 0;  // by-number form only
  static RevisionListRequest from_revision(const Hash32& start) { return {kSelectById, start}; }
  static RevisionListRequest by_number(const BranchId& branch, std::uint64_t number) {
    return {kSelectByNumber, {}, branch, number};
  }
};

// One parent of a branch as the server lists it: the branch-point revision,
// then the parent branch.
struct RemoteStackEntry {
  Hash32 revision{};
  BranchId branch{};
  bool operator==(const RemoteStackEntry&) const = default;
};

// The server's record of a branch.
struct RemoteBranchRecord {
  BranchId id{};
  Hash32 latest{};    // all zero: the branch has no revision yet
  Hash32 metadata{};  // hash of the branch's metadata record
  bool deleted = false;  // the server keeps the branch as deleted
  // The branch's parents as sent when it was created, nearest first; a
  // branch whose metadata was never set on the server has only these.
  std::vector<RemoteStackEntry> stack{};
  bool operator==(const RemoteBranchRecord&) const = default;
};

// A branch as the server's listing and creation describe it.
struct RemoteBranchListing {
  BranchId id{};
  std::string name;
  std::string category;
  std::string creator;
  std::uint64_t created = 0;
  Hash32 latest{};
  Hash32 metadata{};
  std::vector<RemoteStackEntry> stack;
  bool deleted = false;
};

struct BranchCreateRequest {
  BranchId id{};
  std::string name;
  std::string category;
  std::string creator;
  std::vector<RemoteStackEntry> stack;
};

struct BranchPushRequest {
  BranchId branch{};
  Hash32 revision{};
  bool force = false;
  bool fast_forward_merge = false;
};

// `revision_number` 0: the server did not take the revision (its latest
// moved on). A push the server refuses because it lacks content fails with
// `AddressNotFound` naming the fragment instead.
struct BranchPushAnswer {
  Hash32 revision_signature{};
  std::uint64_t revision_number = 0;
  bool fast_forward_merged = false;
  std::optional<std::string> message;
};

// One listed revision. The transport passes `state` through unchecked: its
// length and hash are checked by whoever trusts it.
struct RevisionItem {
  std::vector<std::uint8_t> state;  // the revision's state header as listed
  Hash32 metadata{};                // hash of the revision's metadata record
  std::uint64_t number = 0;         // as the server states it; not trusted
  Hash32 signature{};               // the revision identifier
};

struct RevisionListResponse {
  std::vector<RevisionItem> items;
  Hash32 signature_forward{};
  Hash32 signature_backward{};  // the continuation: where a further listing goes on
};

class RevisionServiceClient {
 public:
  virtual ~RevisionServiceClient() = default;
  virtual asio::awaitable<TransportResult<RemoteBranchRecord>> branch_get(BranchGetRequest request) = 0;
  virtual asio::awaitable<TransportResult<RevisionListResponse>> revision_list(RevisionListRequest request) = 0;
  // Removes the branch on the server. A transport without the call answers
  // `NotSupported`.
  virtual asio::awaitable<TransportResult<void>> branch_delete(BranchId branch) {
    (void)branch;
    co_return std::unexpected(TransportError::make(error_set::NotSupported{}));
  }
  // Creates the branch on the server and answers its record (its latest is
  // where the new branch starts). Without the call: `NotSupported`.
  virtual asio::awaitable<TransportResult<RemoteBranchListing>> branch_create(BranchCreateRequest request) {
    (void)request;
    co_return std::unexpected(TransportError::make(error_set::NotSupported{}));
  }
  // Makes `request.revision` the branch's latest. Without the call: `NotSupported`.
  virtual asio::awaitable<TransportResult<BranchPushAnswer>> branch_push(BranchPushRequest request) {
    (void)request;
    co_return std::unexpected(TransportError::make(error_set::NotSupported{}));
  }
  // Every live branch of the repository, in the server's order.
  virtual asio::awaitable<TransportResult<std::vector<RemoteBranchListing>>> branch_list() {
    co_return std::unexpected(TransportError::make(error_set::NotSupported{}));
  }
};

// A repository's open connection to its remote: the channel the service
// clients share.
class RemoteConnection {
 public:
  virtual ~RemoteConnection() = default;
  // The revision service of `repository` over this connection, reusing the
  // cached channel.
  virtual asio::awaitable<TransportResult<std::shared_ptr<RevisionServiceClient>>> connect_revision_service(
      const RepositoryId& repository) = 0;
  // The server accepts commits only with a commit identity.
  virtual bool identity_required() const { return false; }
};

}  // namespace vossel::service_client
