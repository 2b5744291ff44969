#pragma once
// The content of one pushed revision: the fragments it adds to its parent,
// the server asked which of them it holds (find/existing_fragments.hpp:
// batches of 1000, retried with back-off while the server is overloaded),
// the rest uploaded over the repository's storage session with up to 10,000
// fragment tasks in flight per execution context (every push of one call
// shares the slots), progress reported as events 68 (start), 69 (at
// every progress interval and once at the end) and 70 (end).
//
// Fragments the server can duplicate an association for are not sent: the
// server copies the content it holds under another association into the
// fragment's own address (a plain upload follows only when it refuses).
//
// Log lines: target "vossel_revision::branch::push", information level.

#include <asio/awaitable.hpp>
#include <memory>

#include "vossel/branch_push/push_target.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/service_client/fragment_query_client.hpp"
#include "vossel/session/storage_transport.hpp"

namespace vossel::branch_push {

enum class CollectionMode : std::uint8_t {
  AddedToParent = 1,  // what the revision adds to its parent
  Repair = 2,         // after the server reported a missing fragment: everything, marks ignored
};

// The fragment query of a storage session (session::session_query): the
// session's transport answers one status byte per address; the session's
// failures keep their kinds.
class SessionFragmentQuery final : public service_client::FragmentQueryClient {
 public:
  explicit SessionFragmentQuery(std::shared_ptr<session::StorageSession> session) : session_(std::move(session)) {}
  asio::awaitable<service_client::FragmentQueryResult> query_fragments(
      std::span<const service_client::FragmentAddress> batch) override;

 private:
  std::shared_ptr<session::StorageSession> session_;
};

// Uploads what `revision` needs on the server. Contexts: "deserializing
// revision state", "deserializing parent state", "collecting new fragments";
// query and upload failures as find and branch give them. In a dry run the
// server is asked but nothing is uploaded. Without a storage session:
// `NotConnected` "opening storage session".
asio::awaitable<BranchResult<void>> collect_push_fragments(const PushTarget& target, const Hash32& revision,
                                                           CollectionMode mode, bool dry_run);

// The error the push reports for a failed target: the repository's own error
// as it is; a layer's or link's rewritten as "Failed to push the {kind} at
// {path} (branch {name}): {error}" with the frame "pushing the {kind} at
// {path} (repository {id}) to branch {name}"; a link's server refusal as
// `LinkDivergent` ("Can't push the link at {path} (branch {name}): the remote
// branch has newer revisions than yours", status 52) with that frame.
asio::awaitable<error_set::PushError> describe_push_failure(const PushTarget& target, const BranchError& error);

// The texts a refused link line carries before it is described.
inline constexpr std::string_view kRemoteRefusedPrefix = "remote refused the revision: ";

}  // namespace vossel::branch_push
