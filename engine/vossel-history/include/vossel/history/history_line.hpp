#pragma once
// Where two revisions of one branch (typically its local latest and its
// remote latest) meet: `find_history_branch_point` walks back from both along
// first parents and returns the newest revision they share with the
// revisions each side has beyond it. One side beyond and the other not: that
// side is ahead; both beyond: the branch has diverged.
//
// Revision numbers drive the walk: a revision's number is larger than its
// parent's, so two lines listed newest first compare like two descending
// sequences. Locally stored revisions are read ten at a time per line; a line
// that reaches a revision not stored here is listed from the revision
// service, whose headers are checked (320 bytes hashing to the listed id)
// and kept in the local store.
//
// The steps are exposed for their own tests; callers use the search.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vossel/find/state_history.hpp"
#include "vossel/service_client/revision_service_client.hpp"

namespace vossel::history {

using find::BranchError;
using find::BranchResult;
using find::Hash32;
using find::RepositoryHandle;

// Revisions read from the local store per line and pass.
inline constexpr std::size_t kLocalLineStep = 10;

enum class HistoryLineStatus : std::uint8_t {
  Open = 0,     // can be extended while the cursor is not zero
  Stopped = 1,  // the last entry is not stored locally; its number is the placeholder 0
  Failed = 2,   // its listing failed (the failure kept, when there is one) or made no progress
};

struct HistoryLine {
  HistoryLineStatus status = HistoryLineStatus::Open;
  std::optional<BranchError> failure;
  std::vector<Hash32> revisions;       // newest first
  std::vector<std::uint64_t> numbers;  // one per revision
  // The next revision to read: the oldest entry's parent, or for a stopped
  // line the missing revision itself; zero past the first revision.
  Hash32 cursor{};
  std::uint64_t appended = 0;  // entries added in the current pass

  static HistoryLine starting_at(const Hash32& start);
  bool can_extend() const;
  void append(const Hash32& revision, std::uint64_t number);
};

struct HistoryBranchPoint {
  std::vector<Hash32> left_beyond;   // newest first
  Hash32 branch_point{};             // zero: the histories share no revision
  std::vector<Hash32> right_beyond;  // newest first
  bool operator==(const HistoryBranchPoint&) const = default;
};

asio::awaitable<BranchResult<HistoryBranchPoint>> find_history_branch_point(const RepositoryHandle& repository,
                                                                            const Hash32& left, const Hash32& right);

// Which lines a pass extends, from the scan positions k and l.
struct LinesToExtend {
  bool left = false;
  bool right = false;
  bool operator==(const LinesToExtend&) const = default;
};
LinesToExtend choose_lines_to_extend(const HistoryLine& left, std::size_t k, const HistoryLine& right,
                                     std::size_t l);

// Up to ten revisions from the local store. A revision not held here stops
// the line (placeholder number 0, the cursor stays on it); a read failure or
// a blob that is not a state fails with "reading the state of revision {}".
asio::awaitable<BranchResult<void>> extend_history_line_locally(const RepositoryHandle& repository,
                                                                HistoryLine& line);

// Applies a from-revision listing to a stopped line. NOT_FOUND, or a listing
// without the cursor, ends the line as complete. Other failures are kept in
// the line. From the cursor on every header must check out, or the search
// fails with "the remote listed revision {} without its own state". A
// continuation equal to the cursor marks the line failed without a cause.
BranchResult<void> extend_history_line_from_listing(
    HistoryLine& line, const service_client::TransportResult<service_client::RevisionListResponse>& listing);

// Numbers must fall strictly along the entries appended this pass:
// "the history line is out of order at revision {}, numbered {}".
BranchResult<void> check_history_line_order(const HistoryLine& line);

HistoryBranchPoint make_branch_point_result(const HistoryLine& left, std::size_t k, const HistoryLine& right,
                                            std::size_t l);

// No line can progress: "listing the revisions from {}", with the failure
// kept in a line as its source when there is one.
BranchError branch_point_failure(const HistoryLine& left, const HistoryLine& right);

}  // namespace vossel::history
