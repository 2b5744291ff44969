#pragma once
// The diff base of two branch revisions: the newest revision both histories
// share. A first answer comes cheaply (same branch: where the two history
// lines meet; different branches: the branch points on a branch both
// stacks name); then two walks, one from each side, go back through every
// parent, merge second parents included, for a shared revision newer than
// that answer. Reads only. The two branch points' numbers, the two lines'
// first batches and their extensions are each read by two tasks at once.
//
// Locks of `CommonAncestorWalkState`: each visited shard's mutex, the best
// slot's reader-writer lock and the failure slot's; a walk holds at most one
// of them at a time.
//
// Log lines: target "vossel_revision::branch".

#include <asio/awaitable.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "vossel/branch/metadata_block.hpp"
#include "vossel/find/state_history.hpp"

namespace vossel::merge_base {

using branch::BranchError;
using branch::Hash32;
using branch::BranchPoint;
using branch::BranchResult;
using branch::RepositoryHandle;

inline constexpr std::size_t kHistoryLineDepth = 500;

enum class LineFollowOutcome { OnLine, NotOnLine, DepthExhausted };

struct LineMeeting {
  Hash32 revision{};
  std::uint64_t number = 0;
};

// The newest revision shared by both sides; never zero. No common branch in
// different branches' stacks: `InvalidArguments` "source branch {} and
// target branch {} have no common branch in their branch stacks"; nothing
// shared: `Divergent`.
asio::awaitable<BranchResult<Hash32>> resolve_diff_base(const RepositoryHandle& repository,
                                                        const branch::BranchId& source_branch,
                                                        const Hash32& source_revision,
                                                        const branch::BranchId& target_branch,
                                                        const Hash32& target_revision);

// The branch's stack; empty when its metadata cannot be read (sign-in
// failures are returned with "loading branch metadata").
asio::awaitable<BranchResult<std::vector<BranchPoint>>> load_side_stack(const RepositoryHandle& repository,
                                                                        std::string_view side,
                                                                        const branch::BranchId& branch);

// Whether `older` lies on the history line from `newer` (at most 500 entries).
asio::awaitable<BranchResult<LineFollowOutcome>> follow_line_back(const RepositoryHandle& repository,
                                                                  const Hash32& newer, std::uint64_t newer_number,
                                                                  const Hash32& older, std::uint64_t older_number);

// Where the lines from `a` and `b` meet, within 500 entries each. A line whose
// numbers do not strictly decrease is `Internal` "the history line is out of
// order at revision {}, numbered {}".
asio::awaitable<BranchResult<std::optional<LineMeeting>>> find_where_lines_meet(const RepositoryHandle& repository,
                                                                                const Hash32& a, const Hash32& b);

// The first batch of the line from `start`; read header by header (up to 100)
// when the batch loader finds nothing. Failure context "loading the first
// batch of a history line".
asio::awaitable<BranchResult<find::HistoryBatch>> load_first_history_batch(const RepositoryHandle& repository,
                                                                           const Hash32& start);

// The revision's number; 0 when its header cannot be read.
asio::awaitable<std::uint64_t> read_revision_number_for_bound(const RepositoryHandle& repository,
                                                              const Hash32& revision);

}  // namespace vossel::merge_base
