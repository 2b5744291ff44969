/*
 * Plans and runs the push of one branch together with the layers and linked repositories that go
 * up with it. The plan is a vector of targets, and a target's index is its identity in the map,
 * the dependencies, the schedule and the failures, so targets are only appended. Targets are
 * reconciled with the server first; then their lines are walked for link pins, which can add
 * targets or extend lines already planned, until a pass brings nothing new. Only then are the
 * waits between targets worked out and the line pushes started as concurrent tasks, one per
 * repository at a time. Failures are gathered by target index and merged into one error.
 */
#include "vossel/branch_push/branch_push.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <map>

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_errors.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch_push/push_fragments.hpp"
#include "vossel/branch_push/push_line.hpp"
#include "vossel/branch_push/push_reconcile.hpp"
#include "vossel/find/branch_search.hpp"
#include "vossel/history/history_line.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/revision_metadata.hpp"
#include "vossel/store_handles/metadata_values.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::branch_push {
namespace {

void push_log(const std::string& text) { VOSSEL_LOG(base::kLogInfo, kPushLogTarget, text); }

using TargetKey = std::pair<RepositoryId, BranchId>;

using error_set::PushError;

// A described failure and the index of its target. Tasks finish in no fixed order, so the index is
// what puts failures back into target order before they are combined.
struct Failure {
  std::size_t index = 0;
  PushError error;
};

// Sends event 232 when it goes, unless it was sent at once (a reporting
// level of 0).
struct PushReport {
  PushStatisticsEvent event;
  bool deferred = false;
  PushReport() {
    // Without an execution context `deferred` stays false, so the event goes out from the
    // constructor just as with level 0.
    if (const auto context = storage::try_current_execution_context()) deferred = context->event_level != 0;
    if (!deferred) emit_push_event(kPushReportEvent, std::any(event));
  }
  ~PushReport() {
    if (deferred) emit_push_event(kPushReportEvent, std::any(event));
  }
};

using ReconcileOutcome = std::pair<std::size_t, BranchResult<Reconciliation>>;

// Hands the index back with the result because the task group yields outcomes in completion order.
// The repository is taken by value, so the handle is held while the task runs; `services` is a
// bare pointer and must outlive it.
asio::awaitable<ReconcileOutcome> reconcile_one(std::size_t index, SharedRepository repository,
                                                const PushServices* services, BranchId branch, Hash32 revision) {
  auto result = co_await reconcile_push_history(*repository, *services, branch, revision);
  co_return ReconcileOutcome{index, std::move(result)};
}

// Reconciles targets [first, targets.size()), 8 at once; failures described.
// Once `cancel` fires no further one starts; the caller tells that apart.
asio::awaitable<std::vector<Failure>> reconcile_targets(std::vector<PushTarget>& targets, std::size_t first,
                                                        const PushServices& services, const base::CancelToken& cancel) {
  state::TaskGroup<ReconcileOutcome> tasks(co_await asio::this_coro::executor);
  std::vector<Failure> failures;
  std::vector<ReconcileOutcome> done;
  // An outcome without a value carries no index and is dropped here. Its target then stays
  // unmarked in `seen`, which is how the last loop of this function finds it.
  auto take = [&](std::optional<state::TaskGroup<ReconcileOutcome>::Outcome> outcome) {
    if (outcome && outcome->has_value()) done.push_back(std::move(**outcome));
  };
  for (std::size_t i = first; i < targets.size(); ++i) {
    while (tasks.outstanding() >= kPushTaskLimit) take(co_await tasks.next());
    // Tested after the wait for a free place, so a cancel that fires during the wait still stops
    // the next start. Tasks already running are drained below.
    if (cancel.is_cancelled()) break;
    tasks.spawn(reconcile_one(i, targets[i].repository, &services, targets[i].branch, targets[i].revision));
  }
  while (tasks.outstanding() > 0) take(co_await tasks.next());
  // Failures are described in target order whatever order the tasks ended in.
  std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<bool> seen(targets.size(), false);
  for (auto& [index, result] : done) {
    seen[index] = true;
    if (result) {
      targets[index].reconciliation = std::move(*result);
    } else {
      const BranchError failed = std::move(result).error();
      PushError described = co_await describe_push_failure(targets[index], failed);
      failures.push_back(Failure{index, std::move(described)});
    }
  }
  // A target without an outcome counts as panicked only while the push is not cancelled; after a
  // cancel the gap may simply mean that it was not started.
  for (std::size_t i = first; i < targets.size() && !cancel.is_cancelled(); ++i) {
    if (seen[i]) continue;
    const BranchError panicked = make_branch_error_from_text("reconciliation task panicked");
    PushError described = co_await describe_push_failure(targets[i], panicked);
    failures.push_back(Failure{i, std::move(described)});
  }
  co_return failures;
}

// The branch a revision's metadata names (zero: none); the state read is
// "deserializing linked revision state". Only a revision without metadata or
// without a "branch" entry has no branch: a blob that cannot be read fails
// the placement, or a store fault would place the revision on the wrong line.
asio::awaitable<BranchResult<BranchId>> revision_branch_of(const RepositoryHandle& repository, const Hash32& revision) {
  auto opened = co_await find::open_line_state(repository, revision);
  if (!opened) co_return std::unexpected(std::move(opened).error().context("deserializing linked revision state"));
  auto branch = co_await state::read_revision_metadata_branch(**opened, *repository.access);
  if (branch) co_return *branch;
  if (state::is_missing_revision_branch(branch.error())) co_return BranchId{};
  co_return std::unexpected(BranchError(std::move(branch).error()).context("deserializing linked revision state"));
}

// A link target's path for failure texts: the holder's own path, then the
// link node's path in the pinning revision ("node {}" when it cannot be
// read), so a failed linked line says where the link is mounted.
asio::awaitable<std::vector<std::string>> link_target_path(const PushTarget& holder, const Hash32& revision,
                                                           std::uint32_t node) {
  // Reading the link's path is best effort: a state that cannot be opened, a failed read or an
  // empty path keeps the fallback name and fails nothing. With holder path {"a", "b"} and node 7
  // that gives {"a", "b", "node 7"}.
  std::vector<std::string> path = holder.path;
  std::string name = "node " + std::to_string(node);
  auto opened = co_await find::open_line_state(*holder.repository, revision);
  if (opened) {
    auto read = co_await state::get_state_node_path(**opened, *holder.repository->access, node);
    if (read && !read->empty()) name = std::move(*read);
  }
  path.push_back(std::move(name));
  co_return path;
}

BranchError cancelled_push() { return make_branch_error_from_text(kPushCancelledText); }

PushError finish_with(std::vector<Failure> failures) {
  // The lowest index comes first and so becomes the error returned. A failure of the main target,
  // which has index 0, therefore wins over those of layers and links.
  std::sort(failures.begin(), failures.end(), [](const Failure& a, const Failure& b) { return a.index < b.index; });
  std::vector<PushError> errors;
  for (auto& f : failures) errors.push_back(std::move(f.error));
  return combine_push_failures(std::move(errors));
}

}  // namespace

// Returns the first failure and logs the others as one message, joined by newlines. With failures
// A, B and C the caller gets A and the log gets B and C. An empty list still yields an error,
// because `front()` may not be called on an empty vector.
PushError combine_push_failures(std::vector<PushError> failures) {
  if (failures.empty()) return PushError(make_branch_error_from_text("the push failed without a failure"));
  if (failures.size() > 1) {
    std::string rest;
    for (std::size_t i = 1; i < failures.size(); ++i) {
      if (!rest.empty()) rest += '\n';
      rest += failures[i].display();
    }
    base::emit_vossel_log_message(5, kPushLogTarget, rest);
  }
  return std::move(failures.front());
}

// `services` and `current_anchor` are held by reference across suspensions, so the caller must
// keep both alive until the push completes. `repository` and `request` are parameters by value and
// live in the coroutine frame, which is why `cancel` below may refer into the request.
asio::awaitable<std::expected<void, PushError>> push_branch_to_remote(SharedRepository repository,
                                                                      const PushServices& services,
                                                                      const CurrentAnchorLoader& current_anchor,
                                                                      BranchPushRequest request) {
  // The first local to be built is the last to be destroyed, so a deferred report goes out after
  // the other locals are gone, on early returns as well.
  PushReport report;
  const PushSwitches switches = PushSwitches::current();

  BranchId branch_id{};
  Hash32 head{};
  if (request.branch) {
    auto resolved = co_await branch::load_branch_head_and_metadata(*repository, *request.branch);
    if (!resolved) {
      // Only a genuine absent answer becomes the fixed text; other lookup failures keep their own
      // error and gain a context.
      if (branch::is_absent_answer(resolved.error()))
        co_return std::unexpected(
            make_branch_error_from_text("Unable to push a branch that does not exist in local repository"));
      co_return std::unexpected(std::move(resolved).error().context("resolving branch identifier"));
    }
    // A branch only the server has is answered with the server's record and
    // head: pushing that would publish nothing and report success.
    if (!resolved->found || resolved->remote)
      co_return std::unexpected(
          make_branch_error_from_text("Unable to push a branch that does not exist in local repository"));
    branch_id = resolved->id;
    head = resolved->latest;
  } else {
    if (!current_anchor)
      co_return std::unexpected(make_branch_error_from_text("no current anchor loader").context("loading current anchor"));
    auto anchor = co_await current_anchor();
    if (!anchor) co_return std::unexpected(std::move(anchor).error().context("loading current anchor"));
    // Without a named branch the anchor's revision is pushed as it stands; it is not looked up as
    // the head of the branch.
    branch_id = anchor->branch;
    head = anchor->revision;
  }

  // Phase 1.
  std::vector<PushTarget> targets;
  // Finds the target for a (repository, branch) pair, so that a link to something already planned
  // joins that target instead of adding a second one.
  std::map<TargetKey, std::size_t> map;
  {
    // The main target must stay at index 0: the schedule makes layers wait for that index.
    PushTarget main;
    main.repository = repository;
    main.branch = branch_id;
    main.kind = TargetKind::Repository;
    main.revision = head;
    targets.push_back(std::move(main));
  }
  if (services.layers) {
    auto layers = co_await services.layers(*repository);
    if (!layers) co_return std::unexpected(std::move(layers).error());
    for (auto& layer : *layers) {
      // Layers go up under the main target's branch id, but at the revision the layer service
      // gives for them.
      PushTarget target;
      target.repository = layer.repository;
      target.branch = branch_id;
      target.kind = TargetKind::Layer;
      target.path = layer.path;
      target.revision = layer.revision;
      targets.push_back(std::move(target));
    }
  }
  for (std::size_t i = 0; i < targets.size(); ++i) map[{targets[i].repository->id, targets[i].branch}] = i;

  // Phase 2.
  const base::CancelToken& cancel = request.cancel;
  auto failures = co_await reconcile_targets(targets, 0, services, cancel);
  if (!failures.empty()) co_return std::unexpected(finish_with(std::move(failures)));
  // Targets skipped by a cancel come back without a failure and with an empty reconciliation,
  // which would read as nothing to push. The flag has to be tested before the plan is used.
  if (cancel.is_cancelled()) co_return std::unexpected(cancelled_push());
  if (!request.fast_forward_merge && !switches.force) {
    // Goes on past the first diverged target so that one failed push reports all of them. Nothing
    // has been handed to a line push yet.
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (targets[i].kind == TargetKind::Link || !targets[i].reconciliation.diverged) continue;
      announce_push_line(targets[i]);
      // The failure itself tells the user; the line is for tracing.
      VOSSEL_LOG(base::kLogDebug, kPushLogTarget,
                 "Branch divergence detected on branch " + branch::branch_hex(targets[i].branch));
      const BranchError diverged = make_branch_error_from_text("Branch has diverged, sync to merge remote changes");
      PushError described = co_await describe_push_failure(targets[i], diverged);
      failures.push_back(Failure{i, std::move(described)});
    }
    if (!failures.empty()) co_return std::unexpected(finish_with(std::move(failures)));
  }

  // Phase 3: links.
  std::size_t reconciled = targets.size();
  // Each pass walks unread line entries for links, reconciles the targets this added, then places
  // pinned revisions on their targets. Placing can add entries that pin further links, hence the
  // repetition.
  for (;;) {
    if (cancel.is_cancelled()) co_return std::unexpected(cancelled_push());
    bool walked = false;
    const std::size_t before = targets.size();
    for (std::size_t t = 0; t < reconciled; ++t) {
      while (targets[t].next_unwalked < targets[t].reconciliation.line.size()) {
        walked = true;
        const LineEntry& walked_entry = targets[t].reconciliation.line[targets[t].next_unwalked++];
        const Hash32 pinning = walked_entry.revision;
        // The pins are copied and `targets[t]` is indexed afresh each time, because the body below
        // appends to `targets`, which may relocate its elements.
        const std::vector<LinkPin> links = walked_entry.links;
        for (const LinkPin& link : links) {
          const TargetKey key{link.repository, link.branch};
          std::size_t index = 0;
          if (auto found = map.find(key); found != map.end()) {
            index = found->second;
            PushTarget& other = targets[index];
            // A pin is kept only if the target does not already cover it. With head C and plan {B,
            // C}, pins of B or C add nothing while a pin of D is recorded once. For a target not
            // yet reconciled the plan is unknown, so the pin is recorded and tested again when it
            // is placed.
            if (link.revision != other.revision &&
                (index >= reconciled || !other.reconciliation.planned.contains(link.revision)) &&
                std::find(other.pinned.begin(), other.pinned.end(), link.revision) == other.pinned.end())
              other.pinned.push_back(link.revision);
          } else {
            push_log("Pushing link " + branch::branch_hex(link.repository) + " on branch " +
                     branch::branch_hex(link.branch) + " at revision " + hex32(link.revision));
            if (!services.open_linked)
              co_return std::unexpected(make_branch_error_from_text(
                  "pushing link " + branch::branch_hex(link.repository) + ": linked repositories are not opened here"));
            auto opened = co_await services.open_linked(link.repository);
            if (!opened) co_return std::unexpected(std::move(opened).error());
            // Opened only for its failure: a link to a revision whose state cannot be read ends
            // the push before a target is made for it.
            auto pinned_state = co_await find::open_line_state(**opened, link.revision);
            if (!pinned_state)
              co_return std::unexpected(std::move(pinned_state).error().context("deserializing linked revision state"));
            // Must come before the append below, as it reads the holder through a reference into
            // `targets`.
            std::vector<std::string> link_path = co_await link_target_path(targets[t], pinning, link.node);
            PushTarget target;
            target.repository = *opened;
            target.branch = link.branch;
            target.kind = TargetKind::Link;
            target.path = std::move(link_path);
            target.revision = link.revision;
            index = targets.size();
            map[key] = index;
            targets.push_back(std::move(target));
          }
          // A link back into the same target is no dependency; waiting for itself would keep the
          // target from ever starting. Lines walked again add the same pairs again, and the
          // schedule removes the duplicates.
          if (index != t) targets[t].depends.emplace_back(index, link.revision);
        }
      }
    }
    if (!walked && targets.size() == before) break;
    if (targets.size() > reconciled) {
      // Only the new targets are reconciled; earlier ones keep their results and their walking
      // position.
      auto link_failures = co_await reconcile_targets(targets, reconciled, services, cancel);
      if (!link_failures.empty()) co_return std::unexpected(finish_with(std::move(link_failures)));
      if (cancel.is_cancelled()) co_return std::unexpected(cancelled_push());
      reconciled = targets.size();
    }
    // Placing the pinned revisions on their targets' lines.
    bool changed = false;
    // No target is appended in this loop, so the reference to the current one stays valid across
    // the awaits.
    for (std::size_t t = 0; t < targets.size(); ++t) {
      PushTarget& target = targets[t];
      // The list is taken out first because replanning below appends to `target.pinned`, which
      // would otherwise be changed while it is iterated.
      std::vector<Hash32> pinned = std::exchange(target.pinned, {});
      for (const Hash32& revision : pinned) {
        // Tested again here since a pin placed just before, or the reconciliation of a new target,
        // may have brought this revision into the plan.
        if (revision == target.revision || target.reconciliation.planned.contains(revision)) continue;
        auto pinned_branch = co_await revision_branch_of(*target.repository, revision);
        if (!pinned_branch) co_return std::unexpected(std::move(pinned_branch).error());
        if (!is_zero(*pinned_branch) && *pinned_branch != target.branch) {
          // A revision of another branch goes up as a merged line: uploaded,
          // never pushed as this branch's latest.
          push_log("Revision " + hex32(revision) + " is on branch " + branch::branch_hex(*pinned_branch) +
                   ", uploading its line");
          // The pin is passed as the second parent of an imagined merge into the target's head, so
          // the collector follows it as it would a merged line and leaves out what is already
          // planned.
          std::vector<std::pair<Hash32, Hash32>> merges{{target.revision, revision}};
          auto line = co_await collect_merged_line(*target.repository, std::move(merges), target.reconciliation.planned);
          if (!line) co_return std::unexpected(std::move(line).error().context("collecting the line of a linked revision"));
          auto& entries = target.reconciliation.line;
          // The entries go in front in reverse of the order found: C, B, A found for a line D, E
          // gives A, B, C, D, E, so they are uploaded before the pushed line.
          entries.insert(entries.begin(), std::make_move_iterator(line->rbegin()), std::make_move_iterator(line->rend()));
          // Inserting at the front shifted the positions, so the walk restarts. Entries read
          // before are read again, which is harmless because known pins and repeated dependencies
          // are filtered out.
          target.next_unwalked = 0;
          changed = true;
          continue;
        }
        // The left side is the target's head and the right side the pin. Revisions beyond the
        // meeting point on both sides mean two diverged lines, which one branch cannot hold. Only
        // the right side having some means that the pin is newer: with head B on a line A, B, C, a
        // pin of C moves the target to C.
        auto point = co_await history::find_history_branch_point(*target.repository, target.revision, revision);
        if (!point) co_return std::unexpected(std::move(point).error().context("placing a linked revision against its branch"));
        if (!point->left_beyond.empty() && !point->right_beyond.empty())
          co_return std::unexpected(make_branch_error_from_text("pushing revisions " + hex32(target.revision) +
                                                                " and " + hex32(revision) +
                                                                ", which are on diverged lines"));
        if (point->right_beyond.empty()) continue;  // an older revision of the planned line
        if (target.kind == TargetKind::Link)
          push_log("Revision " + hex32(revision) + " supersedes " + hex32(target.revision) + ", planning the target again");
        else
          push_log("Revision " + hex32(revision) + " is newer than " + hex32(target.revision) + ", extending the plan");
        // Copied because the new reconciliation replaces the whole plan, and revisions only the
        // old one covered may still be needed by other targets' links.
        const std::set<Hash32> old_plan = target.reconciliation.planned;
        target.revision = revision;
        auto again = co_await reconcile_push_history(*target.repository, services, target.branch, revision);
        if (!again) {
          const BranchError failed = std::move(again).error();
          PushError described = co_await describe_push_failure(target, failed);
          co_return std::unexpected(std::move(described));
        }
        target.reconciliation = std::move(*again);
        // What the old plan covered and the new line does not stays pinned.
        for (const Hash32& covered : old_plan)
          if (!target.reconciliation.planned.contains(covered) && covered != revision) target.pinned.push_back(covered);
        target.next_unwalked = 0;
        changed = true;
      }
    }
    if (!changed && targets.size() == before && !walked) break;
    // Reached after a pass that added no target and moved no line; the plan is complete once no
    // line has entries left to walk.
    if (!changed && targets.size() == before) {
      bool pending = false;
      for (const auto& target : targets)
        if (target.next_unwalked < target.reconciliation.line.size()) pending = true;
      if (!pending) break;
    }
  }

  // Schedule.
  struct Slot {
    // Indices of the targets that must be pushed, not merely finished, before this one may start.
    std::vector<std::size_t> waits_for;
    // The lowest target index with the same repository, used as a lock key. For targets in
    // repositories R, L, R the keys are 0, 1, 0, so the first and the third do not run at the same
    // time.
    std::size_t exclusive = 0;
    int state = 0;  // 0 waiting, 1 running, 2 pushed, 3 failed
  };
  std::vector<Slot> schedule(targets.size());
  std::map<RepositoryId, std::size_t> first_of;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    first_of.try_emplace(targets[i].repository->id, i);
    // Waiting makes sense only if the other target's plan uploads the pinned revision. If the plan
    // lacks it, that push would not bring it and the dependency is left out.
    for (const auto& [other, revision] : targets[i].depends)
      if (targets[other].reconciliation.planned.contains(revision)) schedule[i].waits_for.push_back(other);
    if (targets[i].kind == TargetKind::Layer) schedule[i].waits_for.push_back(0);
    auto& w = schedule[i].waits_for;
    std::sort(w.begin(), w.end());
    w.erase(std::unique(w.begin(), w.end()), w.end());
  }
  for (std::size_t i = 0; i < targets.size(); ++i) schedule[i].exclusive = first_of[targets[i].repository->id];

  // Phase 4.
  using LineOutcome = std::pair<std::size_t, BranchResult<void>>;
  std::vector<std::pair<std::size_t, BranchError>> line_failures;
  state::TaskGroup<LineOutcome> tasks(co_await asio::this_coro::executor);
  std::set<std::size_t> busy;
  std::size_t running = 0;
  const bool fast_forward = request.fast_forward_merge;
  // Starts the waiting targets whose repository is free and whose waits are all pushed, up to the
  // task limit. It runs once to begin with and again after each outcome, since an outcome can free
  // a repository, a place or a dependant. After a cancel it starts nothing, while running pushes
  // are still awaited.
  auto start_ready = [&] {
    if (cancel.is_cancelled()) return;
    for (std::size_t i = 0; i < targets.size() && running < kPushTaskLimit; ++i) {
      Slot& slot = schedule[i];
      if (slot.state != 0 || busy.contains(slot.exclusive)) continue;
      bool ready = true;
      for (std::size_t w : slot.waits_for)
        if (schedule[w].state != 2) ready = false;
      if (!ready) continue;
      slot.state = 1;
      busy.insert(slot.exclusive);
      ++running;
      // A line push that throws still names its own target: marking another
      // one failed would free a key that is still in use.
      tasks.spawn([](PushTarget* target, std::size_t index, bool ff) -> asio::awaitable<LineOutcome> {
        // The lambda takes its data as parameters and captures nothing: parameters are copied into
        // the coroutine frame, while captures would vanish with the temporary lambda. The target
        // pointer holds because `targets` no longer grows.
        try {
          auto pushed = co_await push_branch_line(*target, ff);
          co_return LineOutcome{index, std::move(pushed)};
        } catch (...) {
          co_return LineOutcome{index, std::unexpected(make_branch_error_from_text("line push task panicked"))};
        }
      }(&targets[i], i, fast_forward));
    }
  };
  start_ready();
  // A failure does not stop the loop. Targets that do not depend on the failed one still start,
  // and running pushes are drained before the function returns.
  while (tasks.outstanding() > 0) {
    auto outcome = co_await tasks.next();
    if (!outcome) break;
    --running;
    if (!outcome->has_value()) {
      // A task that ended abnormally: its index is unknown; mark the first running one.
      for (std::size_t i = 0; i < targets.size(); ++i)
        if (schedule[i].state == 1) {
          schedule[i].state = 3;
          busy.erase(schedule[i].exclusive);
          line_failures.emplace_back(i, make_branch_error_from_text("line push task panicked"));
          break;
        }
    } else {
      auto& [index, result] = **outcome;
      busy.erase(schedule[index].exclusive);
      if (result) {
        schedule[index].state = 2;
      } else {
        // Dependants require state 2, so a failed target leaves them at 0 for the check below.
        schedule[index].state = 3;
        line_failures.emplace_back(index, std::move(result).error());
      }
    }
    start_ready();
  }

  // Waiting targets: blocked by a failure (already reported) or by a cycle.
  std::function<bool(std::size_t, std::set<std::size_t>&)> blocked_by_failure = [&](std::size_t i,
                                                                                    std::set<std::size_t>& seen) {
    // Searches the waits of a waiting target for a failed one, through other waiting targets. If 2
    // waits for 1 and 1 for a failed 0, target 2 is blocked by a failure. If 1 and 2 wait for each
    // other, `seen` ends the search and the answer is false, which marks a cycle.
    if (!seen.insert(i).second) return false;
    for (std::size_t w : schedule[i].waits_for)
      if (schedule[w].state == 3 || (schedule[w].state == 0 && blocked_by_failure(w, seen))) return true;
    return false;
  };
  // Targets a cancel left waiting are neither failed nor part of a cycle.
  const bool left_waiting =
      std::any_of(schedule.begin(), schedule.end(), [](const Slot& slot) { return slot.state == 0; });
  // A cancel is reported only if it left something undone and no line failed. Real failures take
  // precedence, and a cancel that fires after the last target was pushed leaves the push a
  // success.
  if (cancel.is_cancelled() && left_waiting && line_failures.empty())
    co_return std::unexpected(cancelled_push());
  for (std::size_t i = 0; i < targets.size() && !cancel.is_cancelled(); ++i) {
    if (schedule[i].state != 0) continue;
    std::set<std::size_t> seen;
    if (blocked_by_failure(i, seen)) continue;
    line_failures.emplace_back(i, make_branch_error_from_text("the targets of the push link each other's revisions"));
    // One target is enough to report the cycle; the others stuck on it would only repeat the same
    // text.
    break;
  }
  if (!line_failures.empty()) {
    for (auto& [index, error] : line_failures) {
      PushError described = co_await describe_push_failure(targets[index], error);
      failures.push_back(Failure{index, std::move(described)});
    }
    co_return std::unexpected(finish_with(std::move(failures)));
  }
  co_return BranchResult<void>{};
}

}  // namespace vossel::branch_push
