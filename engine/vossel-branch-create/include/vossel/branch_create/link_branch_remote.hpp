#pragma once
// The server's half of a branch made in a linked repository: the linked
// repository's revision service (reached over the main repository's
// connection) gets the branch with the requested id, unless it knows that
// id already. The name used there is the requested one, or "{name}-{id in
// hex}" when it is taken: a 32-digit hex text of a non-zero id, a local
// claim of the linked repository, or a server branch of that name.
//
// A main repository without a remote makes no server call (the branch is
// local until pushed). The call's dry run decides the name but creates
// nothing on the server.
//
// Log lines (debug, target "vossel_revision::link"): "Creating link branch
// {} for link id {} at revision {}", "Link branch with name {} already
// exists, appending branch ID".

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "vossel/branch/branch_metadata_load.hpp"
#include "vossel/branch/metadata_block.hpp"

namespace vossel::branch {

struct LinkBranchRemoteRequest {
  RepositoryHandle linked;  // the linked repository, reaching the server through the main one's connection
  BranchId id{};
  std::string name;
  std::string category;
  std::string creator;
  std::vector<BranchPoint> stack;  // the revision list: the pinned revision first
};

struct LinkBranchRemoteOutcome {
  // True: the server knew the id already, `signature` is its latest.
  bool existed = false;
  // The creation reply's latest; the requested revision when nothing was
  // created (no remote, a dry run).
  Hash32 signature{};
  std::string name;       // the name the branch got (or would get)
  bool created = false;   // a create call was answered
};

// Failures: a connection that fails for another reason than no remote, or
// the revision service that cannot be reached: context "Not connected";
// the create call's failure: context "Failed to create branch in linked
// repository". Failed or not-found id and name queries let the creation go
// on (a name the server cannot be asked about counts as free).
asio::awaitable<BranchResult<LinkBranchRemoteOutcome>> create_link_branch_on_server(
    const LinkBranchRemoteRequest& request);

}  // namespace vossel::branch
