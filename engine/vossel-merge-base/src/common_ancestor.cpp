#include "vossel/merge_base/common_ancestor.hpp"

#include <asio/this_coro.hpp>

#include <array>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_errors.hpp"
#include "vossel/branch/branch_metadata_load.hpp"
#include "vossel/branch/branch_remote.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/task_group.hpp"

namespace vossel::merge_base {

namespace {

constexpr const char* kAncestorLog = branch::kBranchLogTarget;

std::string rev_hex(const Hash32& h) { return error_set::to_lower_hex(h.data(), h.size()); }
std::string id_hex(const branch::BranchId& id) { return branch::branch_hex(id); }
std::string numbered(const Hash32& h, std::uint64_t n) { return rev_hex(h) + " -> " + std::to_string(n); }

std::string stack_text(const std::vector<BranchPoint>& stack) {
  std::string out = "[";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) out += ", ";
    out += "BranchPoint { branch: " + id_hex(stack[i].branch) + ", revision: " + rev_hex(stack[i].revision) + " }";
  }
  return out + "]";
}

// What both merge walks share.
struct CommonAncestorWalkState {
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::mutex lock;
    std::map<Hash32, std::array<bool, 2>> seen;  // guarded by `lock`
  };
  std::array<Shard, kShards> visited;

  std::shared_mutex best_lock;
  std::optional<LineMeeting> best;  // guarded by `best_lock`
  Hash32 base{};
  std::uint64_t bound = 0;

  std::shared_mutex failure_lock;
  std::optional<BranchError> failure;  // guarded by `failure_lock`; the first one wins
};

// Marks `revision` for `side`; answers whether this side had reached it
// already and whether the other side has.
std::pair<bool, bool> mark_visited(CommonAncestorWalkState& shared, const Hash32& revision, int side) {
  auto& shard = shared.visited[revision[0] % CommonAncestorWalkState::kShards];
  std::lock_guard lock(shard.lock);
  auto [it, inserted] = shard.seen.try_emplace(revision, std::array<bool, 2>{false, false});
  const bool again = !inserted && it->second[side];
  it->second[side] = true;
  return {again, it->second[1 - side]};
}

asio::awaitable<int> walk_back_for_common_revision(const RepositoryHandle& repository,
                                                   std::shared_ptr<CommonAncestorWalkState> shared, int side,
                                                   Hash32 start) {
  state::TaskGroup<int> children(co_await asio::this_coro::executor);
  Hash32 current = start;
  while (!state::is_zero_hash(current)) {
    auto opened = co_await state::open_state_header(*repository.access, current);
    if (!opened) {
      VOSSEL_LOG(
          base::kLogError, kAncestorLog,
          "Could not deserialize state for " + rev_hex(current) + " - aborting walk: " + opened.error().display());
      std::unique_lock lock(shared->failure_lock);
      if (!shared->failure) shared->failure = BranchError(std::move(opened).error());
      break;
    }
    const auto [again, common] = mark_visited(*shared, current, side);
    if (again) break;
    const state::StateHeader header = (*opened)->header();
    const std::uint64_t number = header.revision_number;
    if (common) {
      std::unique_lock lock(shared->best_lock);
      if (!shared->best || shared->best->number < number) shared->best = LineMeeting{current, number};
      break;
    }
    std::uint64_t limit = 0;
    {
      std::shared_lock lock(shared->best_lock);
      limit = std::max(shared->bound, shared->best ? shared->best->number : 0);
    }
    if (number <= limit || current == shared->base) break;
    if (!state::is_zero_hash(header.second_state))
      children.spawn(walk_back_for_common_revision(repository, shared, side, header.second_state));
    current = header.base_state;
  }
  while (co_await children.next()) {
  }
  co_return 0;
}

asio::awaitable<int> start_source_walk(const RepositoryHandle& repository,
                                       std::shared_ptr<CommonAncestorWalkState> shared, branch::BranchId branch,
                                       Hash32 start) {
  VOSSEL_LOG(base::kLogInfo, kAncestorLog,
             "Walking backwards on source branch " + id_hex(branch) + " from " + rev_hex(start));
  co_return co_await walk_back_for_common_revision(repository, std::move(shared), 0, start);
}

asio::awaitable<int> start_target_walk(const RepositoryHandle& repository,
                                       std::shared_ptr<CommonAncestorWalkState> shared, branch::BranchId branch,
                                       Hash32 start) {
  VOSSEL_LOG(base::kLogInfo, kAncestorLog,
             "Walking backwards on target branch " + id_hex(branch) + " from " + rev_hex(start));
  co_return co_await walk_back_for_common_revision(repository, std::move(shared), 1, start);
}

template <class T>
struct TaggedResult {
  std::size_t index = 0;
  T value;
};

template <class T>
asio::awaitable<TaggedResult<T>> tagged(std::size_t index, asio::awaitable<T> task) {
  // Awaited on its own: g++ 12 miscompiles a co_await inside a braced initializer.
  T value = co_await std::move(task);
  co_return TaggedResult<T>{index, std::move(value)};
}

// Runs both as tasks at once on the caller's executor (so with its
// execution context) and gives both results in their order; a task that
// ends without a result gives `ended(fault)` in its place.
template <class T, class Ended>
asio::awaitable<std::array<T, 2>> await_both(asio::awaitable<T> first, asio::awaitable<T> second, Ended ended) {
  state::TaskGroup<TaggedResult<T>> tasks(co_await asio::this_coro::executor);
  tasks.spawn(tagged<T>(0, std::move(first)));
  tasks.spawn(tagged<T>(1, std::move(second)));
  std::array<std::optional<T>, 2> results;
  std::string fault;
  while (auto done = co_await tasks.next()) {
    if (*done)
      results[(*done)->index].emplace(std::move((*done)->value));
    else
      fault = done->fault.empty() ? std::string("task ended without a result") : done->fault;
  }
  for (auto& result : results)
    if (!result) result.emplace(ended(fault));
  co_return std::array<T, 2>{std::move(*results[0]), std::move(*results[1])};
}

// A load task that panicked or was cancelled: reported as every task set of
// the engine reports one, whatever the fault.
template <class T>
BranchResult<T> ended_without_result(const std::string&) {
  return std::unexpected(BranchError::internal("Task failed"));
}

// Checks the entries of `line` from `from` on: numbers strictly decrease.
BranchResult<void> check_line_order(const find::HistoryBatch& line, std::size_t from) {
  for (std::size_t i = std::max<std::size_t>(from, 1); i < line.size(); ++i)
    if (line[i].number >= line[i - 1].number)
      return std::unexpected(BranchError::internal("the history line is out of order at revision " +
                                                   rev_hex(line[i].revision) + ", numbered " +
                                                   std::to_string(line[i].number)));
  return {};
}

}  // namespace

asio::awaitable<std::uint64_t> read_revision_number_for_bound(const RepositoryHandle& repository,
                                                              const Hash32& revision) {
  auto opened = co_await state::open_state_header(*repository.access, revision);
  if (!opened) {
    VOSSEL_LOG(
        base::kLogError, kAncestorLog,
        "Could not read revision " + rev_hex(revision) + " to bound a history search: " + opened.error().display());
    co_return 0;
  }
  co_return (*opened)->header().revision_number;
}

// The parents the server holds for `branch`; none when no remote is set,
// the server does not know the branch, cannot be reached or lists no
// parents. Only sign-in failures are errors.
asio::awaitable<BranchResult<std::optional<std::vector<BranchPoint>>>> server_side_stack(
    const RepositoryHandle& repository, const branch::BranchId& branch) {
  using Found = std::optional<std::vector<BranchPoint>>;
  auto connection = co_await repository.acquire_remote();
  auto reached = branch::optional_remote_step(std::move(connection), "connecting to the remote",
                                              /*outage_is_absent=*/true);
  if (!reached) co_return std::unexpected(std::move(reached).error().context("loading branch metadata"));
  if (!*reached) co_return Found();
  auto remote = co_await branch::get_remote_branch_info(repository, branch);
  auto record = branch::optional_remote_step(std::move(remote), "loading the remote branch", /*outage_is_absent=*/true);
  if (!record) co_return std::unexpected(std::move(record).error().context("loading branch metadata"));
  if (!*record || (*record)->stack.empty()) co_return Found();
  std::vector<BranchPoint> stack;
  stack.reserve((*record)->stack.size());
  for (const auto& entry : (*record)->stack) stack.push_back(BranchPoint{entry.revision, entry.branch});
  co_return Found(std::move(stack));
}

asio::awaitable<BranchResult<std::vector<BranchPoint>>> load_side_stack(const RepositoryHandle& repository,
                                                                        std::string_view side,
                                                                        const branch::BranchId& branch) {
  auto metadata = co_await branch::load_branch_metadata(repository, branch);
  if (!metadata && branch::is_access_failure(branch::branch_error_kind_code(metadata.error())))
    co_return std::unexpected(std::move(metadata).error().context("loading branch metadata"));
  std::vector<BranchPoint> stack;
  if (metadata) stack = branch::read_branch_parent_metadata(*metadata);
  if (stack.empty()) {
    // A branch pushed by another copy may have no metadata set on the server
    // (or a name lookup kept its all-zero "no metadata" hash); the parents it
    // was created with are still the server's.
    auto from_server = co_await server_side_stack(repository, branch);
    if (!from_server) co_return std::unexpected(std::move(from_server).error());
    if (*from_server) {
      VOSSEL_LOG(base::kLogInfo, kAncestorLog,
                 "Loaded the server's record of " + std::string(side) + " branch " + id_hex(branch) + ", found stack " +
                     stack_text(**from_server));
      co_return std::move(**from_server);
    }
  }
  if (!metadata) {
    VOSSEL_LOG(base::kLogInfo, kAncestorLog, "No local or remote " + std::string(side) + " branch metadata available");
    co_return std::vector<BranchPoint>{};
  }
  VOSSEL_LOG(
      base::kLogInfo, kAncestorLog,
      "Loaded metadata for " + std::string(side) + " branch " + id_hex(branch) + ", found stack " + stack_text(stack));
  co_return stack;
}

asio::awaitable<BranchResult<find::HistoryBatch>> load_first_history_batch(const RepositoryHandle& repository,
                                                                           const Hash32& start) {
  auto batch = co_await find::query_remote_state_history(repository, start);
  if (!batch) co_return std::unexpected(std::move(batch).error().context("loading the first batch of a history line"));
  if (!batch->empty()) {
    batch->reserve(kHistoryLineDepth);
    co_return std::move(*batch);
  }
  VOSSEL_LOG(base::kLogInfo, kAncestorLog,
             "Found no revision from " + rev_hex(start) + " in a batch, reading the line's states one at a time");
  find::HistoryBatch line;
  Hash32 at = start;
  while (!state::is_zero_hash(at) && line.size() < find::kLocalHistoryBatch) {
    auto opened = co_await state::open_state_header(*repository.access, at);
    if (!opened) break;
    const auto header = (*opened)->header();
    line.push_back({header.revision_number, at});
    at = header.base_state;
  }
  co_return line;
}

asio::awaitable<BranchResult<LineFollowOutcome>> follow_line_back(const RepositoryHandle& repository,
                                                                  const Hash32& newer, std::uint64_t newer_number,
                                                                  const Hash32& older, std::uint64_t older_number) {
  VOSSEL_LOG(base::kLogInfo, kAncestorLog,
             "Follow " + numbered(newer, newer_number) + " back to " + numbered(older, older_number));
  if (newer == older) co_return LineFollowOutcome::OnLine;
  auto first = co_await load_first_history_batch(repository, newer);
  if (!first) co_return std::unexpected(std::move(first).error());
  find::HistoryBatch line = std::move(*first);
  std::size_t scanned = 0;
  for (;;) {
    for (; scanned < line.size(); ++scanned) {
      if (line[scanned].revision == older) {
        VOSSEL_LOG(base::kLogInfo, kAncestorLog,
                   "Revision " + numbered(older, older_number) + " is on the line from " + rev_hex(newer));
        co_return LineFollowOutcome::OnLine;
      }
    }
    if (line.empty() || line.back().number <= older_number) {
      VOSSEL_LOG(base::kLogInfo, kAncestorLog,
                 "Line from " + rev_hex(newer) + " passed revision number " + std::to_string(older_number) +
                     " without reaching " + rev_hex(older));
      co_return LineFollowOutcome::NotOnLine;
    }
    if (line.size() >= kHistoryLineDepth) {
      VOSSEL_LOG(base::kLogError, kAncestorLog,
                 "Reached maximum history depth of " + std::to_string(kHistoryLineDepth) + " following " +
                     rev_hex(newer) + " back to " + rev_hex(older));
      co_return LineFollowOutcome::DepthExhausted;
    }
    auto ran_out = co_await find::load_next_history_batch(repository, line);
    if (!ran_out) co_return std::unexpected(std::move(ran_out).error());
    if (*ran_out) {
      VOSSEL_LOG(base::kLogInfo, kAncestorLog,
                 "Line from " + rev_hex(newer) + " ran out without reaching " + numbered(older, older_number));
      co_return LineFollowOutcome::NotOnLine;
    }
  }
}

asio::awaitable<BranchResult<std::optional<LineMeeting>>> find_where_lines_meet(const RepositoryHandle& repository,
                                                                                const Hash32& a, const Hash32& b) {
  using Met = std::optional<LineMeeting>;
  VOSSEL_LOG(base::kLogInfo, kAncestorLog,
             "Follow " + rev_hex(a) + " and " + rev_hex(b) + " back until the lines meet");
  auto loading = await_both(load_first_history_batch(repository, a), load_first_history_batch(repository, b),
                            ended_without_result<find::HistoryBatch>);
  auto first = co_await std::move(loading);
  for (auto& batch : first)
    if (!batch) co_return std::unexpected(std::move(batch).error());
  std::array<find::HistoryBatch, 2> lines{std::move(*first[0]), std::move(*first[1])};
  std::array<std::size_t, 2> checked{0, 0};
  std::array<std::size_t, 2> at{0, 0};
  std::array<bool, 2> ran_out{false, false};
  for (;;) {
    for (int side = 0; side < 2; ++side) {
      if (auto ordered = check_line_order(lines[side], checked[side]); !ordered)
        co_return std::unexpected(std::move(ordered).error());
      checked[side] = lines[side].size();
    }
    while (at[0] < lines[0].size() && at[1] < lines[1].size()) {
      const auto& ea = lines[0][at[0]];
      const auto& eb = lines[1][at[1]];
      if (ea.revision == eb.revision) co_return Met(LineMeeting{ea.revision, ea.number});
      const bool advance_a = ea.number >= eb.number;
      const bool advance_b = eb.number >= ea.number;
      if (advance_a) ++at[0];
      if (advance_b) ++at[1];
    }
    for (int side = 0; side < 2; ++side)
      if (at[side] >= lines[side].size() && ran_out[side]) co_return Met();
    for (int side = 0; side < 2; ++side)
      if (at[side] >= lines[side].size() && lines[side].size() >= kHistoryLineDepth) {
        VOSSEL_LOG(base::kLogError, kAncestorLog,
                   "Reached maximum history depth of " + std::to_string(kHistoryLineDepth) + " following " +
                       rev_hex(a) + " and " + rev_hex(b) + " back to a shared revision");
        co_return Met();
      }
    const std::array<bool, 2> ending{at[0] >= lines[0].size(), at[1] >= lines[1].size()};
    if (ending[0] && ending[1]) {
      auto extending = await_both(find::load_next_history_batch(repository, lines[0]),
                                  find::load_next_history_batch(repository, lines[1]), ended_without_result<bool>);
      auto extended = co_await std::move(extending);
      for (int side = 0; side < 2; ++side) {
        if (!extended[side]) co_return std::unexpected(std::move(extended[side]).error());
        ran_out[side] = *extended[side];
      }
    } else {
      const int side = ending[0] ? 0 : 1;
      auto exhausted = co_await find::load_next_history_batch(repository, lines[side]);
      if (!exhausted) co_return std::unexpected(std::move(exhausted).error());
      ran_out[side] = *exhausted;
    }
  }
}

asio::awaitable<BranchResult<Hash32>> resolve_diff_base(const RepositoryHandle& repository,
                                                        const branch::BranchId& source_branch,
                                                        const Hash32& source_revision,
                                                        const branch::BranchId& target_branch,
                                                        const Hash32& target_revision) {
  VOSSEL_LOG(base::kLogInfo, kAncestorLog,
             "Resolve diff base between source branch " + id_hex(source_branch) + " revision " +
                 rev_hex(source_revision) + " and target branch " + id_hex(target_branch) + " revision " +
                 rev_hex(target_revision));
  auto source_stack = co_await load_side_stack(repository, "source", source_branch);
  if (!source_stack) co_return std::unexpected(std::move(source_stack).error());

  Hash32 base{};
  if (source_branch == target_branch) {
    auto met = co_await find_where_lines_meet(repository, source_revision, target_revision);
    if (!met) co_return std::unexpected(std::move(met).error());
    if (*met) base = (*met)->revision;
    else if (!source_stack->empty()) base = source_stack->front().revision;
    VOSSEL_LOG(base::kLogInfo, kAncestorLog, "History lines give common ancestor " + rev_hex(base));
  } else {
    auto target_stack = co_await load_side_stack(repository, "target", target_branch);
    if (!target_stack) co_return std::unexpected(std::move(target_stack).error());
    VOSSEL_LOG(base::kLogInfo, kAncestorLog,
               "Find common ancestor from branch points of source branch " + id_hex(source_branch) + " revision " +
                   rev_hex(source_revision) + " and target branch " + id_hex(target_branch) + " revision " +
                   rev_hex(target_revision));
    std::optional<branch::BranchId> common;
    Hash32 source_point{};
    Hash32 target_point{};
    for (const auto& entry : *source_stack)
      if (entry.branch == target_branch) {
        common = target_branch;
        source_point = entry.revision;
        target_point = target_revision;
        break;
      }
    if (!common)
      for (const auto& entry : *target_stack) {
        if (entry.branch == source_branch) {
          common = source_branch;
          source_point = source_revision;
          target_point = entry.revision;
          break;
        }
        auto shared = std::find_if(source_stack->begin(), source_stack->end(),
                                   [&](const BranchPoint& s) { return s.branch == entry.branch; });
        if (shared != source_stack->end()) {
          common = entry.branch;
          source_point = shared->revision;
          target_point = entry.revision;
          break;
        }
      }
    if (!common)
      co_return std::unexpected(BranchError::make(error_set::InvalidArguments{
          "source branch " + id_hex(source_branch) + " and target branch " + id_hex(target_branch) +
          " have no common branch in their branch stacks"}));
    if (source_point == target_point) {
      VOSSEL_LOG(base::kLogInfo, kAncestorLog,
                 "Found common branch " + id_hex(*common) + " in the branch stacks, both sides at branch point " +
                     rev_hex(source_point));
      base = source_point;
    } else {
      // Named: g++ 12 destroys a temporary argument of a co_await twice.
      auto reading = await_both(read_revision_number_for_bound(repository, source_point),
                                read_revision_number_for_bound(repository, target_point),
                                [](const std::string&) { return std::uint64_t{0}; });
      const auto numbers = co_await std::move(reading);
      const std::uint64_t source_number = numbers[0];
      const std::uint64_t target_number = numbers[1];
      VOSSEL_LOG(base::kLogInfo, kAncestorLog,
                 "Found common branch " + id_hex(*common) + " in the branch stacks, source branch point " +
                     numbered(source_point, source_number) + " and target branch point " +
                     numbered(target_point, target_number));
      const bool source_newer = source_number >= target_number;
      const Hash32 newer = source_newer ? source_point : target_point;
      const Hash32 older = source_newer ? target_point : source_point;
      const std::uint64_t newer_number = source_newer ? source_number : target_number;
      const std::uint64_t older_number = source_newer ? target_number : source_number;
      bool decided = false;
      bool search_meeting = source_number == target_number;
      if (!search_meeting) {
        auto followed = co_await follow_line_back(repository, newer, newer_number, older, older_number);
        if (!followed) co_return std::unexpected(std::move(followed).error());
        if (*followed == LineFollowOutcome::OnLine) {
          base = older;
          decided = true;
        } else if (*followed == LineFollowOutcome::NotOnLine) {
          search_meeting = true;
        } else {
          VOSSEL_LOG(base::kLogInfo, kAncestorLog, "Skipping the search for where the lines meet, the budget is spent");
        }
      }
      if (!decided && search_meeting) {
        auto met = co_await find_where_lines_meet(repository, newer, older);
        if (!met) co_return std::unexpected(std::move(met).error());
        if (*met) {
          VOSSEL_LOG(base::kLogInfo, kAncestorLog, "Branch point lines meet at " + rev_hex((*met)->revision));
          base = (*met)->revision;
          decided = true;
        }
      }
      if (!decided) {
        VOSSEL_LOG(base::kLogError, kAncestorLog,
                   "Found no revision shared by branch point " + numbered(newer, newer_number) + " and branch point " +
                       numbered(older, older_number) + " on common branch " + id_hex(*common) + ", using " +
                       numbered(older, older_number) + " as the common ancestor");
        base = older;
      }
    }
    VOSSEL_LOG(base::kLogInfo, kAncestorLog, "Branch points give common ancestor " + rev_hex(base));
  }

  // Refine over merges: a shared revision newer than the first answer.
  auto shared = std::make_shared<CommonAncestorWalkState>();
  shared->base = base;
  {
    auto opened = co_await state::open_state_header(*repository.access, base);
    if (opened) {
      shared->bound = (*opened)->header().revision_number;
    } else {
      VOSSEL_LOG(base::kLogError, kAncestorLog,
                 "Could not read base revision " + rev_hex(base) +
                     " to bound the common ancestor search: " + opened.error().display());
    }
  }
  VOSSEL_LOG(base::kLogInfo, kAncestorLog,
             "Find common ancestor from merges of source branch " + id_hex(source_branch) + " revision " +
                 rev_hex(source_revision) + " and target branch " + id_hex(target_branch) + " revision " +
                 rev_hex(target_revision) + ", above base revision " + numbered(base, shared->bound));
  {
    state::TaskGroup<int> walks(co_await asio::this_coro::executor);
    walks.spawn(start_source_walk(repository, shared, source_branch, source_revision));
    walks.spawn(start_target_walk(repository, shared, target_branch, target_revision));
    while (co_await walks.next()) {
    }
  }
  std::optional<LineMeeting> best;
  {
    std::shared_lock lock(shared->best_lock);
    best = shared->best;
  }
  std::optional<BranchError> failure;
  {
    std::unique_lock lock(shared->failure_lock);
    failure = std::move(shared->failure);
  }
  Hash32 result = base;
  if (best && failure) {
    VOSSEL_LOG(base::kLogError, kAncestorLog,
               "Revision " + numbered(best->revision, best->number) +
                   " found as common ancestor, but part of the history could not be read, so a newer common ancestor "
                   "may exist: " +
                   failure->display());
    result = best->revision;
  } else if (best) {
    VOSSEL_LOG(base::kLogInfo, kAncestorLog,
               "Revision " + numbered(best->revision, best->number) + " found as common ancestor");
    result = best->revision;
  } else if (failure) {
    co_return std::unexpected(
        std::move(*failure).context("Failed to read revision history while searching for a common ancestor"));
  } else {
    VOSSEL_LOG(
        base::kLogInfo, kAncestorLog,
        "Walk found no common ancestor newer than revision " + numbered(base, shared->bound) + ", keeping it as base");
  }
  VOSSEL_LOG(base::kLogInfo, kAncestorLog,
             "Resolved diff base " + rev_hex(result) + " for source branch " + id_hex(source_branch) + " revision " +
                 rev_hex(source_revision) + " and target branch " + id_hex(target_branch) + " revision " +
                 rev_hex(target_revision));
  if (state::is_zero_hash(result)) {
    VOSSEL_LOG(base::kLogError, kAncestorLog,
               "Found no common ancestor between branch " + id_hex(source_branch) + " revision " +
                   rev_hex(source_revision) + " and branch " + id_hex(target_branch) + " revision " +
                   rev_hex(target_revision));
    co_return std::unexpected(BranchError::make(error_set::Divergent{}));
  }
  co_return result;
}

}  // namespace vossel::merge_base
