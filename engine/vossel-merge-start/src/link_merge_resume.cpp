/*
 * Works out, when a merge with links is resumed, whether any linked repository still has
 * unresolved conflicts. resume_link_merge reads the link merge entries from the resumed state,
 * matches them to the links listed there, and scans each linked state for conflicts in a bounded
 * set of concurrent tasks. The results are taken in link order and turned into events once all
 * scans have succeeded. If a conflict is found, the outcome is marked as ended and carries the
 * address of the resumed state.
 */
#include "vossel/merge_start/link_merge_resume.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "vossel/link/link_records.hpp"
#include "vossel/merge_resolve/merge_walk.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::merge_start {

namespace {

using Conflicts = MergeResult<std::vector<std::string>>;

// An entry that decodes to nothing yields a default StateLink rather than an error.
state::StateLink decode_entry_link(const merge::LinkMergeStateEntry& entry) {
  auto links = state::decode_link_list(entry.link_entry);
  return links.empty() ? state::StateLink{} : links.front();
}

// The address is copied out while the shared lock is held, so the caller gets a value that a
// concurrent writer cannot change.
Hash32 stored_address(state::State& s) {
  std::shared_lock guard(s.table_lock);
  return s.table.address;
}

// Takes the link by value because it runs as a task of its own and suspends, so it must not depend
// on the caller's element.
asio::awaitable<Conflicts> conflicts_of_staged_link(StagedLink link) {
  auto opened = co_await state::open_state_header(*link.access, link.pin);
  if (!opened) co_return std::unexpected(MergeError(std::move(opened).error()).context("deserializing resumed link state"));
  auto paths = co_await collect_staged_conflict_paths(link.access, *opened);
  if (!paths) co_return std::unexpected(std::move(paths).error().context("collecting the resumed link's conflicted paths"));
  co_return std::move(*paths);
}

}  // namespace

// Walks the whole state from its root, limited to unresolved conflicts, so an empty list means
// none is left.
asio::awaitable<MergeResult<std::vector<std::string>>> collect_staged_conflict_paths(
    std::shared_ptr<const state::StoreAccess> access, state::SharedState linked) {
  merge_resolve::MergeWalk walk;
  walk.access = std::move(access);
  walk.state = std::move(linked);
  walk.only_unresolved_conflicts = true;
  walk.directory_stands_for_itself = true;
  auto walked = co_await merge_resolve::collect_staged_merge_entries(walk, state::ROOT_NODE, std::string());
  if (!walked) co_return std::unexpected(MergeError(std::move(walked).error()));
  co_return std::move(walked->paths);
}

// With no link merge entries the result comes back at once with no links and ended unset.
asio::awaitable<MergeResult<LinkMergeResume>> resume_link_merge(std::shared_ptr<const state::StoreAccess> access,
                                                                state::SharedState resume,
                                                                LinkedAccessOpener open_access) {
  LinkMergeResume out;
  auto entries = co_await merge::read_link_merge_state(*resume, *access);
  if (!entries) co_return std::unexpected(std::move(entries).error().context("deserializing link merge state"));
  out.merge_state = std::move(*entries);
  if (out.merge_state.empty()) co_return out;

  auto listed = co_await link::list_links(*resume, *access);
  if (!listed) co_return std::unexpected(MergeError(std::move(listed).error()).context("listing staged links"));
  for (const merge::LinkMergeStateEntry& entry : out.merge_state) {
    // Entries and links are matched by node id, so the path and the pin come from the resumed
    // state while staged.entry keeps what was recorded.
    const auto found = std::find_if(listed->begin(), listed->end(),
                                    [&](const link::LinkListEntry& l) { return l.local_node == entry.link_node; });
    if (found == listed->end()) continue;  // gone from the resume state; its entry still skips it
    auto path = co_await state::get_state_node_path(*resume, *access, found->local_node);
    if (!path) co_return std::unexpected(MergeError(std::move(path).error()).context("resolving staged link node path"));
    auto node = co_await state::read_state_node(*resume, *access, found->local_node);
    if (!node) co_return std::unexpected(MergeError(std::move(node).error()).context("loading staged link node"));
    StagedLink staged;
    staged.path = std::move(*path);
    // The opener is optional; without one the linked repository is read through the parent's own
    // store, under the link's repository id.
    if (open_access) {
      staged.access = co_await open_access(found->link_id);
    } else {
      staged.access = state::local_store_access(access->store, found->link_id);
    }
    staged.link_node = found->local_node;
    staged.entry = decode_entry_link(entry);
    staged.pin = found->signature;
    out.staged_links.push_back(std::move(staged));
  }

  // A window of tasks started and not yet taken, taken in staged-link order.
  struct Indexed {
    // Tasks finish in any order, so each result carries the position it belongs to.
    std::size_t index = 0;
    Conflicts conflicts;
  };
  // Captures nothing and takes its arguments by value, so they live in the coroutine's own frame
  // while the task is suspended.
  auto indexed = [](std::size_t index, StagedLink link) -> asio::awaitable<Indexed> {
    Conflicts conflicts = co_await conflicts_of_staged_link(std::move(link));
    co_return Indexed{index, std::move(conflicts)};
  };
  state::TaskGroup<Indexed> tasks(co_await asio::this_coro::executor);
  std::map<std::size_t, Conflicts> finished;
  std::optional<MergeError> failure;
  std::size_t started = 0;
  std::size_t taken = 0;
  std::vector<std::vector<std::string>> results;
  while (taken < out.staged_links.size()) {
    // The window counts from the oldest result not yet taken. With a limit of 4, tasks 0 to 3
    // start together; if 2 finishes first it waits in finished, and task 4 starts only after 0 has
    // been taken.
    while (!failure && started < out.staged_links.size() && started - taken < kResumeTasksAtOnce) {
      tasks.spawn(indexed(started, out.staged_links[started]));
      ++started;
    }
    if (failure) break;
    while (!finished.contains(taken)) {
      auto next = co_await tasks.next();
      if (!next) break;
      if (!next->has_value()) {
        failure = MergeError::internal(next->fault);
        break;
      }
      finished.emplace((*next)->index, std::move((*next)->conflicts));
    }
    // The group ran out of tasks before the awaited result came. Without this check, at() below
    // would throw.
    if (!failure && !finished.contains(taken)) failure = MergeError::internal("a resume task ended without a result");
    if (failure) break;
    Conflicts& result = finished.at(taken);
    if (!result) {
      // A scan's own error surfaces when its turn comes, so of two failing links the earlier one
      // is reported.
      failure = std::move(result).error();
      break;
    }
    results.push_back(std::move(*result));
    finished.erase(taken);
    ++taken;
  }
  // No task outlives the resume.
  while (tasks.outstanding() > 0) (void)co_await tasks.next();
  // Returned only after the remaining tasks have been drained, so the first failure is kept and
  // later results are dropped.
  if (failure) co_return std::unexpected(std::move(*failure));

  // Events wait until every scan has succeeded; a resume that fails in the scans has emitted none.
  for (const auto& paths : results) {
    for (const auto& path : paths) {
      storage::emit_engine_event(storage::EngineEvent{kMergeConflictEvent, std::any(MergeConflictEventData{path})});
      out.ended = true;
    }
  }
  if (out.ended) out.resume_id = stored_address(*resume);
  co_return out;
}

}  // namespace vossel::merge_start
