#pragma once
// A branch's latest revision as this repository knows it (its "branch-head"
// record) and as the revision service knows it, and the choice between the
// two: the server's latest wins only when it is strictly ahead of the local
// latest on the same line.
//
// Only the server's not-found answer, or a repository without a remote,
// means "no remote latest". Every other failure of reaching or asking the
// server is returned: an outage, a refused login or an overloaded server must
// never pass for a branch the server does not have. Locally, only an
// overloaded store (`SlowDown`) is reported, and not even that once a
// non-zero remote latest is known; other local failures leave the local
// latest absent.
//
// Every lookup of a revision on a branch sends event 177 (lookup kind 2 for
// the latest) through the calling engine call's event channel.
//
// Log lines: target "vossel_revision::revision", information level.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "vossel/find/branch_head.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::history {

using find::BranchError;
using find::BranchId;
using find::BranchResult;
using find::Hash32;
using find::RepositoryHandle;
using find::RepositoryId;

inline constexpr const char* kRevisionLogTarget = "vossel_revision::revision";
inline constexpr storage::EngineEventKind kRevisionLookupEvent{177};

enum class RevisionLookupKind : std::uint8_t { ByNumber = 1, Latest = 2, ByHash = 3 };

// Kind 177, fields in their order on the wire.
struct RevisionLookupEvent {
  RepositoryId repository{};
  BranchId branch{};
  std::uint8_t kind = 0;      // RevisionLookupKind
  std::uint64_t number = 0;   // by number only
  Hash32 revision{};          // by hash only
  bool remote = false;
  bool local = false;
  bool operator==(const RevisionLookupEvent&) const = default;
};

// Which latest revisions a lookup reads.
struct LookupSides {
  bool remote = true;
  bool local = true;
};

void emit_revision_lookup(const RepositoryId& repository, const BranchId& branch, RevisionLookupKind kind,
                          std::uint64_t number, const Hash32& revision, LookupSides sides);

struct BranchLatestPair {
  std::optional<Hash32> remote;
  std::optional<Hash32> local;
  bool operator==(const BranchLatestPair&) const = default;
};

// The remote side first, then the local; a side not asked for is absent.
// Failures: reaching the remote, context "connecting to the remote"; the
// server's answer, "loading remote branch latest"; the local `SlowDown`,
// "loading branch latest".
asio::awaitable<BranchResult<BranchLatestPair>> load_branch_latest_pair(const RepositoryHandle& repository,
                                                                        const BranchId& branch, LookupSides sides);

// The latest revision to use, zero when neither side knows one (a side
// holding zero counts as absent). Both known and different: the remote when
// the branch point shows it strictly ahead of the local, else the local
// (also when the branch point cannot be found, which is only logged).
asio::awaitable<BranchResult<Hash32>> resolve_branch_latest_revision(const RepositoryHandle& repository,
                                                                     const BranchId& branch, LookupSides sides);

}  // namespace vossel::history
