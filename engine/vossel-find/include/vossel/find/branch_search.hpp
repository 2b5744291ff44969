#pragma once
// Walking a branch line backwards (from a revision to its parent, and so on)
// until a revision satisfies a condition. States held in the local store are
// read there; when one is missing, the server is asked for a whole stretch of
// the line, which is written into the local store (state_history.hpp), so a
// long remote line costs one request per stretch.
//
// Failures of the server and of reaching it are returned, never taken for a
// missing branch: only the server's not-found answer and a repository without
// a remote make the walk go on with what is local.
//
// Log lines: target "vossel_revision::find", information level.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "vossel/find/branch_head.hpp"
#include "vossel/state/state.hpp"

namespace vossel::find {

enum class HistoryVerdict : std::uint8_t {
  Match,     // the visited revision is the one sought
  Continue,  // go on to its parent
  Abort,     // nothing further back can match
};

// Asked once per visited revision with its opened state and, when asked for,
// its metadata record's bytes (else empty).
using HistoryDecision =
    std::function<HistoryVerdict(const state::State& state, std::span<const std::uint8_t> metadata)>;

struct HistorySearch {
  BranchId branch{};  // only used when `start` is zero
  Hash32 start{};     // zero: the branch's latest revision
  HistoryDecision decide;
  std::optional<std::uint64_t> limit;  // visits allowed; none: unlimited
  bool with_metadata = false;
};

// The first revision from the start backwards that the decision matches.
//   Start: `start`, else (unless the call is local-only) the server's latest
//   of the branch, else the local head. The server saying the branch is not
//   there, or no remote being configured, falls back to the local head; any
//   other server failure is returned. A missing local head leaves no start;
//   other head read failures: context "loading branch latest".
//   Failures: "no revision found" (line ended or the decision aborted),
//   "search limit reached" (the limit+1-th visit, before its state is read),
//   context "deserializing state" / "deserializing metadata" for reads; when
//   a state could not be read after the server failed to list it, the
//   server's failure is returned instead.
asio::awaitable<BranchResult<Hash32>> search_branch_history(const RepositoryHandle& repository, HistorySearch search);

// The revision of the line whose revision number is `number` (numbers fall
// along a line, so the walk aborts below it).
asio::awaitable<BranchResult<Hash32>> find_revision_in_branch(const RepositoryHandle& repository,
                                                              const BranchId& branch, const Hash32& start,
                                                              std::uint64_t number);

// The state of `revision` of a branch line. When the local store lacks it,
// the server's listing of the line from there is stored first (one request
// brings in a whole stretch). Open failures: context "deserializing state";
// when the server could not be asked, its failure instead.
asio::awaitable<BranchResult<state::SharedState>> open_line_state(const RepositoryHandle& repository,
                                                                  const Hash32& revision);

// Whether the local store holds the revision's state (found, with a non-zero
// flags word); a store failure counts as no.
asio::awaitable<bool> poll_immutable_lookup(const RepositoryHandle& repository, const Hash32& revision);

// Whether the local store holds the revision's state below its header too:
// its tree header and its node block list. A listing of the server's line
// (open_line_state) keeps only the headers of the revisions it names, so a
// header found here does not mean the state can be read here. Read from the
// local store alone; a store failure counts as no.
asio::awaitable<bool> state_held_here(const RepositoryHandle& repository, const Hash32& revision);

}  // namespace vossel::find
