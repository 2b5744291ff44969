#pragma once
// The client of a server's revision service: branches of one repository,
// the branch push, revision listing and branch metadata.
//
// Every operation runs in the call frame (slow-down resends, up to 3
// attempts with a reconnect on Disconnected) and writes one information line
// per attempt (target "vossel_transport::grpc::revision_client"), except
// revision_list, which writes only the listing strategy the server names in
// its answer's "x-vossel-revision-list-strategy" header. A failure
// status is mapped to its TransportError. branch_create and branch_push are
// never sent again after UNKNOWN: the server may have applied them.
// branch_create sent again after UNAVAILABLE and refused as existing answers
// the branch of its id when that branch has its name and is not deleted: the
// first send made it.
//
// Byte fields of answers: identifiers are their first 16 bytes, signatures
// and metadata their first 32; a shorter field gives zeros.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vossel/grpc/service_client.hpp"
#include "vossel/grpc/transport_error.hpp"

namespace vossel::grpc {

struct BranchPoint {
  storage::Hash32 revision{};
  storage::Id16 branch{};
  bool operator==(const BranchPoint&) const = default;
};
// "BranchPoint { branch: <hex>, revision: <hex> }"; a list in square brackets.
std::string debug_text(const BranchPoint& point);
std::string debug_text(const std::vector<BranchPoint>& stack);

struct RemoteBranch {
  std::string name;
  std::string category;
  std::string creator;
  std::vector<BranchPoint> stack;
  storage::Id16 id{};
  std::uint64_t created = 0;
  storage::Hash32 latest{};
  storage::Hash32 metadata{};
  bool deleted = false;
};

struct BranchPushOutcome {
  std::optional<std::string> message;  // absent and empty differ
  storage::Hash32 revision_signature{};
  std::uint64_t revision_number = 0;
  bool fast_forward_merged = false;
};

struct BranchMetadataSetOutcome {
  storage::Hash32 metadata{};  // what the server answered (zeros for an empty answer)
  bool applied = false;        // the answer is exactly the new metadata
};

// Where a revision listing starts: a branch and a revision number (0: not
// sent), or a revision signature.
struct RevisionListFromBranch {
  storage::Id16 branch{};
  std::uint64_t revision_number = 0;
};
using RevisionListStart = std::variant<RevisionListFromBranch, storage::Hash32>;

struct RevisionListEntry {
  std::uint64_t number = 0;
  storage::Hash32 signature{};
  storage::Hash32 metadata{};
  std::string state;  // the item's state bytes, uninterpreted
};

struct RevisionListPage {
  std::vector<RevisionListEntry> items;
  storage::Hash32 signature_forward{};   // zeros: the listing ends forward
  storage::Hash32 signature_backward{};  // zeros: the listing ends backward
};

class RevisionServiceClient {
 public:
  virtual ~RevisionServiceClient() = default;

  // 0: "Other" "BranchCreate response missing branch" for an answer without one.
  virtual asio::awaitable<TransportResult<RemoteBranch>> branch_create(storage::Id16 id, std::string name,
                                                                       std::string category, std::string creator,
                                                                       std::vector<BranchPoint> stack) = 0;
  // 1
  virtual asio::awaitable<TransportResult<void>> branch_delete(storage::Id16 id) = 0;
  // 2: by id when given (the name is then ignored), else by name (empty when
  // absent). An answer with an all-zero id takes the queried id. "Other"
  // "BranchGet response missing branch" for an answer without one.
  virtual asio::awaitable<TransportResult<RemoteBranch>> branch_get(std::optional<storage::Id16> id,
                                                                    std::optional<std::string> name) = 0;
  // 3: makes `revision` the branch's latest. The answer is passed on as the
  // server sent it: a revision number of 0 (the latest moved on) or another
  // signature than the pushed one is for the push code to judge.
  virtual asio::awaitable<TransportResult<BranchPushOutcome>> branch_push(storage::Id16 branch, storage::Hash32 revision,
                                                                          bool context_flag,
                                                                          bool fast_forward_merge) = 0;
  // 4: every branch, in the server's order; messages without a branch are skipped.
  virtual asio::awaitable<TransportResult<std::vector<RemoteBranch>>> branch_list(std::optional<std::string> creator,
                                                                                  bool include_deleted) = 0;
  // 5: every branch, or nothing when the server has more than `limit`.
  virtual asio::awaitable<TransportResult<std::optional<std::vector<RemoteBranch>>>> branch_list_limited(
      std::uint64_t limit) = 0;
  // 6: one page; the caller pages with the signatures it gives.
  virtual asio::awaitable<TransportResult<RevisionListPage>> revision_list(RevisionListStart start) = 0;
  // 7
  virtual asio::awaitable<TransportResult<storage::Hash32>> branch_metadata_get(storage::Id16 id) = 0;
  // 8: replaces the metadata when it is `expected`. An empty answer is "not
  // applied" whatever `new_metadata` was.
  virtual asio::awaitable<TransportResult<BranchMetadataSetOutcome>> branch_metadata_set(
      storage::Id16 id, storage::Hash32 expected, storage::Hash32 new_metadata) = 0;
};

// Gets the shared channel of the revision URL and the authorization of the
// options' repository, and builds the client.
asio::awaitable<TransportResult<std::shared_ptr<RevisionServiceClient>>> connect_revision_client(
    ServiceClientOptions options);

}  // namespace vossel::grpc
