/*
 * Finds where two first-parent histories meet by growing two newest-first lists and merging them
 * by revision number. Each pass picks the lines that need more entries, reads them from the local
 * store, and turns to the revision service when a line runs into a revision not stored here and
 * the entries at hand do not settle the search. The scan positions k and l belong to the search
 * loop and only move forward. Status, cursor, kept failure and the count of entries added in the
 * pass travel in the lines, and both the order check and the no-progress test rely on that count.
 */
#include "vossel/history/history_line.hpp"

#include <asio/this_coro.hpp>
#include <string>

#include "vossel/state/headers.hpp"
#include "vossel/state/task_group.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::history {

namespace {

using service_client::RevisionListResponse;
using service_client::TransportResult;
using Listing = TransportResult<RevisionListResponse>;

bool is_zero(const Hash32& h) { return state::is_zero_hash(h); }

// An empty line counts as consumed at position 0, which is why the first pass reads both lines.
bool consumed(const HistoryLine& line, std::size_t position) { return position == line.revisions.size(); }

// An entry at `position` the scan may compare; with the stopped rule the
// placeholder at the end of a stopped line is never compared.
bool comparable(const HistoryLine& line, std::size_t position, bool stopped_rule) {
  if (position >= line.revisions.size() || position >= line.numbers.size()) return false;
  // The placeholder 0 ranks below real numbers, so comparing it would push the other line past
  // entries that might match once the true number is known.
  if (stopped_rule && line.status == HistoryLineStatus::Stopped && position + 1 >= line.revisions.size())
    return false;
  return true;
}

// Merges two descending sequences and leaves k and l on the shared revision when it returns true.
// With left numbers 9, 7 and right 8, 7, it steps left to 7, then right to 7, and compares the
// hashes there. False means one line ran out; the positions stay valid for the next pass.
bool scan(const HistoryLine& left, std::size_t& k, const HistoryLine& right, std::size_t& l, bool stopped_rule) {
  while (comparable(left, k, stopped_rule) && comparable(right, l, stopped_rule)) {
    if (left.revisions[k] == right.revisions[l]) return true;
    const auto a = left.numbers[k];
    const auto b = right.numbers[l];
    // Equal numbers with different hashes move both positions, since neither entry can occur
    // further down the other line.
    if (a >= b) ++k;
    if (b >= a) ++l;
  }
  return false;
}

// Client and cursor are taken by value so that the coroutine frame owns them while the listing
// runs as a separate task.
asio::awaitable<Listing> list_from(std::shared_ptr<service_client::RevisionServiceClient> client, Hash32 cursor) {
  co_return co_await client->revision_list(service_client::RevisionListRequest::from_revision(cursor));
}

// Applies one listing and keeps its checked headers.
asio::awaitable<BranchResult<void>> apply_listing(const RepositoryHandle& repository, HistoryLine& line,
                                                  const Listing& listing) {
  auto applied = extend_history_line_from_listing(line, listing);
  if (!applied) co_return applied;
  if (listing) co_await find::store_listed_revision_states(listing->items, repository, listing->items.size());
  co_return BranchResult<void>{};
}

// Lines that are not stopped are left alone, so callers can pass both. The error is copied because
// each line may need to keep it.
void fail_stopped(HistoryLine& line, const BranchError& error) {
  if (line.status != HistoryLineStatus::Stopped) return;
  line.status = HistoryLineStatus::Failed;
  line.failure = error;
}

asio::awaitable<BranchResult<void>> list_stopped_lines(const RepositoryHandle& repository, HistoryLine& left,
                                                       HistoryLine& right) {
  const bool left_stopped = left.status == HistoryLineStatus::Stopped;
  const bool right_stopped = right.status == HistoryLineStatus::Stopped;
  // Failing to reach the server does not end the search here. The failure is stored in the stopped
  // lines, and the other line may still be extended far enough to meet them.
  auto connection = co_await repository.acquire_remote();
  if (!connection) {
    const BranchError error(std::move(connection).error());
    fail_stopped(left, error);
    fail_stopped(right, error);
    co_return BranchResult<void>{};
  }
  auto client = co_await (*connection)->connect_revision_service(repository.id);
  if (!client) {
    const BranchError error(std::move(client).error());
    fail_stopped(left, error);
    fail_stopped(right, error);
    co_return BranchResult<void>{};
  }
  if (left_stopped && right_stopped) {
    // The right listing runs beside the left one with its own client and
    // cursor; the left answer is applied and kept before it is awaited, so
    // a right task that breaks off does not cost the left headers.
    state::TaskGroup<Listing> right_listing(co_await asio::this_coro::executor);
    right_listing.spawn(list_from(*client, right.cursor));
    const auto left_listing = co_await list_from(*client, left.cursor);
    auto left_applied = co_await apply_listing(repository, left, left_listing);
    auto outcome = co_await right_listing.next();
    // A bad left listing is reported only after the right task has been collected, and it takes
    // precedence over the right one's outcome.
    if (!left_applied) co_return left_applied;
    // This is the task itself breaking off, which ends the search. A failure answered by the
    // server sits inside the listing and is handled by apply_listing.
    if (!outcome || !outcome->has_value())
      co_return std::unexpected(BranchError::internal(outcome ? outcome->fault : std::string("task was lost"))
                                    .context("listing the right line's revisions"));
    co_return co_await apply_listing(repository, right, **outcome);
  }
  // The caller guarantees at least one stopped line, so here exactly one is.
  HistoryLine& line = left_stopped ? left : right;
  auto listing = co_await list_from(*client, line.cursor);
  co_return co_await apply_listing(repository, line, listing);
}

}  // namespace

HistoryLine HistoryLine::starting_at(const Hash32& start) {
  HistoryLine line;
  line.cursor = start;
  return line;
}

bool HistoryLine::can_extend() const { return status == HistoryLineStatus::Open && !is_zero(cursor); }

void HistoryLine::append(const Hash32& revision, std::uint64_t number) {
  // Both vectors grow together; the scan and the order check use one index for both.
  revisions.push_back(revision);
  numbers.push_back(number);
  ++appended;
}

LinesToExtend choose_lines_to_extend(const HistoryLine& left, std::size_t k, const HistoryLine& right,
                                     std::size_t l) {
  const bool left_done = consumed(left, k);
  const bool right_done = consumed(right, l);
  if (left_done == right_done) return {left.can_extend(), right.can_extend()};
  // Only the consumed side needs more to compare; the other is asked only
  // when the consumed one cannot go on.
  if (left_done) return left.can_extend() ? LinesToExtend{true, false} : LinesToExtend{false, right.can_extend()};
  return right.can_extend() ? LinesToExtend{false, true} : LinesToExtend{left.can_extend(), false};
}

asio::awaitable<BranchResult<void>> extend_history_line_locally(const RepositoryHandle& repository,
                                                                HistoryLine& line) {
  for (std::size_t i = 0; i < kLocalLineStep && !is_zero(line.cursor); ++i) {
    // The cursor moves only after its entry is appended, so on a read failure it still names the
    // revision that could not be read.
    auto entry = co_await find::read_local_history_entry(repository, line.cursor);
    if (!entry)
      co_return std::unexpected(std::move(entry).error().context("reading the state of revision " +
                                                                 find::revision_hex(line.cursor)));
    if (!*entry) {
      // The missing revision is listed at once but the cursor stays on it, because the server
      // listing must start there and will supply its number.
      line.append(line.cursor, 0);
      line.failure.reset();
      line.status = HistoryLineStatus::Stopped;
      co_return BranchResult<void>{};
    }
    line.append(line.cursor, (*entry)->first);
    line.cursor = (*entry)->second;
  }
  co_return BranchResult<void>{};
}

BranchResult<void> extend_history_line_from_listing(HistoryLine& line, const Listing& listing) {
  // A zero cursor with status Open marks a complete line: it cannot be extended, and its last
  // entry is no longer held back from the scan.
  const auto end_line = [&line] {
    line.cursor = Hash32{};
    line.failure.reset();
    line.status = HistoryLineStatus::Open;
  };
  if (!listing) {
    if (listing.error().is<error_set::NotFound>()) {
      end_line();
    } else {
      // The cursor is kept, so branch_point_failure can name the revision whose listing failed.
      line.failure = BranchError(listing.error());
      line.status = HistoryLineStatus::Failed;
    }
    return {};
  }
  const auto& items = listing->items;
  std::size_t first = 0;
  while (first < items.size() && items[first].signature != line.cursor) ++first;
  if (first == items.size()) {
    end_line();
    return {};
  }
  // Checked in full before any is taken: a listing that lies about one
  // header is trusted for none.
  for (std::size_t i = first; i < items.size(); ++i) {
    if (!find::verify_listed_revision_state(items[i]))
      return std::unexpected(BranchError::internal("the remote listed revision " +
                                                   find::revision_hex(items[i].signature) + " without its own state"));
  }
  // The first item taken is the line's last entry already, so only its number is filled in.
  // Numbers 12, 11, 0 with listed 10, 9, 8 become 12, 11, 10, and then 9 and 8 are appended.
  if (!line.numbers.empty()) line.numbers.back() = *find::listed_revision_number(items[first]);
  for (std::size_t i = first + 1; i < items.size(); ++i)
    line.append(items[i].signature, *find::listed_revision_number(items[i]));
  const Hash32 before = line.cursor;
  line.cursor = listing->signature_backward;
  line.failure.reset();
  // An unchanged cursor would request the same listing again without end, so it counts as a
  // failure.
  line.status = line.cursor != before ? HistoryLineStatus::Open : HistoryLineStatus::Failed;
  return {};
}

BranchResult<void> check_history_line_order(const HistoryLine& line) {
  const std::size_t n = line.revisions.size();
  // Starts at the first entry of this pass and compares it with the one before, so the seam
  // between passes is checked too. With 13 entries, 3 of them new, index 10 is compared with index
  // 9.
  std::size_t i = n >= line.appended ? n - line.appended : 0;
  // Entry 0 has no predecessor to compare with.
  if (i <= 1) i = 1;
  for (; i < line.revisions.size() && i < line.numbers.size(); ++i) {
    if (line.numbers[i] >= line.numbers[i - 1])
      return std::unexpected(BranchError::internal("the history line is out of order at revision " +
                                                   find::revision_hex(line.revisions[i]) + ", numbered " +
                                                   std::to_string(line.numbers[i])));
  }
  return {};
}

HistoryBranchPoint make_branch_point_result(const HistoryLine& left, std::size_t k, const HistoryLine& right,
                                            std::size_t l) {
  HistoryBranchPoint out;
  // The shared revision is in neither beyond list. With k = 0 the left list is empty, so the left
  // side has nothing of its own.
  out.branch_point = left.revisions.at(k);
  out.left_beyond.assign(left.revisions.begin(), left.revisions.begin() + static_cast<std::ptrdiff_t>(k));
  const std::size_t take = std::min(l, right.revisions.size());
  out.right_beyond.assign(right.revisions.begin(), right.revisions.begin() + static_cast<std::ptrdiff_t>(take));
  return out;
}

BranchError branch_point_failure(const HistoryLine& left, const HistoryLine& right) {
  const HistoryLine* with_failure = nullptr;
  // When both lines failed with a cause, the left one is reported.
  if (left.status == HistoryLineStatus::Failed && left.failure)
    with_failure = &left;
  else if (right.failure)
    with_failure = &right;
  if (with_failure) {
    BranchError error = *with_failure->failure;
    return std::move(error).context("listing the revisions from " + find::revision_hex(with_failure->cursor));
  }
  // No cause was kept, as when a listing made no progress; the message names the left cursor
  // unless that line is complete.
  const Hash32& revision = is_zero(left.cursor) ? right.cursor : left.cursor;
  return BranchError::internal("listing the revisions from " + find::revision_hex(revision));
}

asio::awaitable<BranchResult<HistoryBranchPoint>> find_history_branch_point(const RepositoryHandle& repository,
                                                                            const Hash32& left_start,
                                                                            const Hash32& right_start) {
  auto left = HistoryLine::starting_at(left_start);
  auto right = HistoryLine::starting_at(right_start);
  std::size_t k = 0;
  std::size_t l = 0;
  const auto check_both = [&]() -> BranchResult<void> {
    if (auto ordered = check_history_line_order(left); !ordered) return ordered;
    return check_history_line_order(right);
  };
  for (;;) {
    // Reached only when both starts are zero, since later passes return below once both cursors
    // are zero.
    if (is_zero(left.cursor) && is_zero(right.cursor))
      co_return std::unexpected(BranchError::internal("failed to find a branch point"));
    const auto chosen = choose_lines_to_extend(left, k, right, l);
    // Reset once per pass, before local reads, so the counts cover local and listed entries alike.
    left.appended = 0;
    right.appended = 0;
    if (chosen.left) {
      if (auto read = co_await extend_history_line_locally(repository, left); !read)
        co_return std::unexpected(std::move(read).error());
    }
    if (chosen.right) {
      if (auto read = co_await extend_history_line_locally(repository, right); !read)
        co_return std::unexpected(std::move(read).error());
    }
    const bool left_stopped = left.status == HistoryLineStatus::Stopped;
    const bool right_stopped = right.status == HistoryLineStatus::Stopped;
    if (left_stopped || right_stopped) {
      if (auto ordered = check_both(); !ordered) co_return std::unexpected(std::move(ordered).error());
      // Tries the local entries first, which can spare the server request.
      if (scan(left, k, right, l, true)) co_return make_branch_point_result(left, k, right, l);
      // Both lines stop at the same missing revision, so that is the branch point. The scan cannot
      // report it because it skips placeholders, and k or l may still lie before it, hence the
      // last indexes.
      if (left_stopped && right_stopped && left.cursor == right.cursor)
        co_return make_branch_point_result(left, left.revisions.size() - 1, right, right.revisions.size() - 1);
      if (auto listed = co_await list_stopped_lines(repository, left, right); !listed)
        co_return std::unexpected(std::move(listed).error());
    }
    if (auto ordered = check_both(); !ordered) co_return std::unexpected(std::move(ordered).error());
    // A line that failed or ended keeps 0 as its last number, so the other line steps down past
    // its own entries until one has the same hash.
    if (scan(left, k, right, l, false)) co_return make_branch_point_result(left, k, right, l);
    if (is_zero(left.cursor) && is_zero(right.cursor))
      co_return HistoryBranchPoint{left.revisions, Hash32{}, right.revisions};
    // A placeholder counts as an added entry, so a line that has just failed its listing still
    // leaves one more pass in which the other can be read.
    if (left.appended == 0 && right.appended == 0) co_return std::unexpected(branch_point_failure(left, right));
  }
}

}  // namespace vossel::history
