/*
 * Works out which revisions a push has to send and in what order. reconcile_push_history walks
 * from the target revision towards history the server holds, leaving a branch the server has no
 * latest for through its branch point. The collected revisions are then opened for their parents
 * and links, and collect_merged_line adds what their merges bring in. Both steps share the planned
 * set, which keeps a revision from being taken twice. Nothing is uploaded here; the outcome is a
 * Reconciliation or an error.
 */
#include "vossel/branch_push/push_reconcile.hpp"
#include "vossel/branch_push/push_records.hpp"

#include <algorithm>
#include <map>

#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_errors.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_metadata_load.hpp"
#include "vossel/branch/branch_remote.hpp"
#include "vossel/find/branch_head.hpp"
#include "vossel/find/branch_search.hpp"
#include "vossel/history/history_line.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/store_handles/metadata_values.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::branch_push {
namespace {

void reconcile_log(const std::string& text) { VOSSEL_LOG(base::kLogInfo, kPushLogTarget, text); }

struct OpenedRevision {
  std::uint64_t number = 0;
  Hash32 parent{};
  Hash32 second{};
};

asio::awaitable<BranchResult<OpenedRevision>> open_revision(const RepositoryHandle& repository, const Hash32& id,
                                                            std::string_view context) {
  auto opened = co_await find::open_line_state(repository, id);
  if (!opened) co_return std::unexpected(std::move(opened).error().context(context));
  const auto header = (*opened)->header();
  co_return OpenedRevision{header.revision_number, header.base_state, header.second_state};
}

// The server's record of a branch; its real not-found answer is logged and
// counts as a branch the server does not know. Any other failure (an outage,
// a refused login) is returned: read as "absent" it would make the push
// create or rewrite a branch the server has.
asio::awaitable<BranchResult<service_client::RemoteBranchRecord>> remote_branch_or_unknown(
    const RepositoryHandle& repository, const BranchId& branch, bool name_branch) {
  auto record = co_await branch::get_remote_branch_info(repository, branch);
  if (record) co_return *record;
  if (!branch::is_absent_answer(record.error()))
    co_return std::unexpected(std::move(record).error().context("querying branch on remote"));
  if (name_branch)
    reconcile_log("Failed to load remote branch info for " + branch::branch_hex(branch) +
                  ", assuming branch does not exist on remote: " + record.error().display());
  else
    reconcile_log("Failed to load remote branch info, assuming branch does not exist on remote: " +
                  record.error().display());
  // An empty record carries the absence onward: the walk tests its zero latest, and remote_known()
  // its zero id.
  co_return service_client::RemoteBranchRecord{};
}

// The branch a revision's metadata records; zero when it records none.
asio::awaitable<BranchResult<BranchId>> revision_branch(const RepositoryHandle& repository, const Hash32& revision,
                                                        std::string_view context) {
  auto opened = co_await find::open_line_state(repository, revision);
  if (!opened) co_return std::unexpected(std::move(opened).error().context(context));
  // A missing digest and an unreadable branch id both answer with a zero branch. A blob that fails
  // to load is an error instead, because collect_merged_line would take an unread branch for an
  // unrecorded one and not ask the server about it.
  const Hash32 digest = state::read_state_header_digest(**opened);
  if (is_zero(digest)) co_return BranchId{};
  auto blob = co_await state::read_metadata_blob(*repository.access, digest);
  if (!blob) co_return std::unexpected(BranchError(std::move(blob).error()).context(context));
  auto id = store_handles::read_metadata_id16(*blob, "branch");
  if (!id) co_return BranchId{};
  co_return *id;
}

}  // namespace

asio::awaitable<BranchResult<PushBranchMetadata>> load_push_branch_metadata(const RepositoryHandle& repository,
                                                                            const BranchId& branch) {
  auto block = co_await branch::load_branch_metadata(repository, branch);
  if (!block) co_return std::unexpected(std::move(block).error().context("loading branch metadata"));
  PushBranchMetadata out;
  out.parents = branch::read_branch_parent_metadata(*block);
  out.block = std::move(*block);
  co_return out;
}

asio::awaitable<BranchResult<std::vector<LinkPin>>> list_revision_links(const RepositoryHandle& repository,
                                                                        const Hash32& revision) {
  const std::string context = "listing the links of revision " + hex32(revision);
  auto opened = co_await find::open_line_state(repository, revision);
  if (!opened) co_return std::unexpected(std::move(opened).error().context(context));
  auto links = co_await state::get_state_data(**opened, *repository.access);
  if (!links) co_return std::unexpected(BranchError(std::move(links).error()).context(context));
  std::vector<LinkPin> out;
  for (const auto& link : *links) out.push_back(LinkPin{link.link_id, link.branch, link.signature, link.local_node});
  co_return out;
}

// Gives one entry per id in the same order, so a caller passing one id may take front() of a
// successful result. The first revision that fails ends the call without a partial list.
asio::awaitable<BranchResult<std::vector<LineEntry>>> describe_line_revisions(const RepositoryHandle& repository,
                                                                              const std::vector<Hash32>& revisions,
                                                                              bool on_line) {
  std::vector<LineEntry> out;
  out.reserve(revisions.size());
  for (const Hash32& revision : revisions) {
    auto opened = co_await open_revision(repository, revision, "deserializing revision state");
    if (!opened) co_return std::unexpected(std::move(opened).error());
    LineEntry entry;
    entry.revision = revision;
    entry.parent = opened->parent;
    entry.second_parent = opened->second;
    entry.on_line = on_line;
    auto links = co_await list_revision_links(repository, revision);
    if (!links) co_return std::unexpected(std::move(links).error());
    entry.links = std::move(*links);
    out.push_back(std::move(entry));
  }
  co_return out;
}

// Works through merges as a stack of (first parent, merged revision) pairs. For S merged into P,
// where the server's latest on the branch of S is L, the search compares L with S and takes the
// revisions on the side of S. Without an L, P is used in its place. A merge among those revisions
// pushes its own pair, so nested merges are followed until the stack is empty.
asio::awaitable<BranchResult<std::vector<LineEntry>>> collect_merged_line(
    const RepositoryHandle& repository, std::vector<std::pair<Hash32, Hash32>> merges, std::set<Hash32>& planned) {
  std::vector<LineEntry> found;
  // Each branch is asked of the server once per run.
  std::map<BranchId, Hash32> branch_points;
  while (!merges.empty()) {
    const Hash32 first_parent = merges.back().first;
    const Hash32 merged = merges.back().second;
    merges.pop_back();
    if (planned.contains(merged)) continue;
    auto merged_branch = co_await revision_branch(repository, merged, "deserializing merged line state");
    if (!merged_branch) co_return std::unexpected(std::move(merged_branch).error());
    Hash32 against{};
    if (auto cached = branch_points.find(*merged_branch); cached != branch_points.end()) {
      against = cached->second;
    } else {
      if (!is_zero(*merged_branch)) {
        // A server that does not answer is not a server without the branch:
        // walking against the first parent would upload what it may hold.
        auto latest = co_await find::query_remote_latest(repository, *merged_branch);
        if (!latest) co_return std::unexpected(std::move(latest).error());
        if (*latest) against = **latest;
      }
      // Stored before the first-parent fallback, zero included. The server's answer belongs to the
      // branch, the first parent to one merge; caching after the fallback would hand the next
      // merge from this branch the wrong comparison point.
      branch_points[*merged_branch] = against;
    }
    if (is_zero(against)) against = first_parent;
    auto point = co_await history::find_history_branch_point(repository, against, merged);
    if (!point) co_return std::unexpected(std::move(point).error().context("reconciling divergent history"));
    reconcile_log("Found " + std::to_string(point->right_beyond.size()) + " revision(s) on the line merged from " +
                  hex32(merged) + ", against " + hex32(against) + " on branch " + branch::branch_hex(*merged_branch));
    for (const Hash32& revision : point->right_beyond) {
      if (planned.contains(revision)) continue;
      const std::vector<Hash32> one{revision};
      auto described = co_await describe_line_revisions(repository, one, false);
      if (!described) co_return std::unexpected(std::move(described).error());
      LineEntry entry = std::move(described->front());
      // Marked as soon as it is described, so another merged line reaching the same revision
      // leaves it out.
      planned.insert(revision);
      if (entry.is_merge()) merges.emplace_back(entry.parent, entry.second_parent);
      found.push_back(std::move(entry));
    }
  }
  co_return found;
}

// Suppose branch B holds revisions 6, 7 and 8, was forked from A at 5, and is unknown to the
// server, whose latest on A is 3. The first round collects 8, 7, 6 and steps to A at 5; the second
// compares 3 with 5, adds 5 and 4, and sets base to 3. If the head status of A reads false, the
// walk ends after the first round with base unset.
asio::awaitable<BranchResult<Reconciliation>> reconcile_push_history(const RepositoryHandle& repository,
                                                                     const PushServices& services,
                                                                     const BranchId& target_branch,
                                                                     const Hash32& target_revision) {
  const PushSwitches switches = PushSwitches::current();
  Reconciliation out;

  // The connection is not used further in this function. Acquiring it first ends the run before
  // any branch or history is read if the remote cannot be had.
  auto connection = co_await repository.acquire_remote();
  if (!connection) co_return std::unexpected(BranchError(std::move(connection).error()).context("acquiring remote"));
  BranchId initial{};
  if (services.default_branch) {
    auto loaded = co_await services.default_branch(repository);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    initial = *loaded;
  }

  auto remote = co_await remote_branch_or_unknown(repository, target_branch, false);
  if (!remote) co_return std::unexpected(std::move(remote).error());
  out.remote_branch = *remote;
  // The header of the revision the walk stands on, read once where the walk
  // moves onto it: the single-revision test reads its parents.
  OpenedRevision current_state;
  {
    auto opened = co_await open_revision(repository, target_revision, "deserializing current state");
    // A zero target may fail to open, since it names no revision; current_state then keeps its
    // zero parents. Any other target has to open.
    if (!opened && !is_zero(target_revision)) co_return std::unexpected(std::move(opened).error());
    if (opened) current_state = *opened;
  }
  auto metadata = co_await load_push_branch_metadata(repository, target_branch);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  const auto& parents = metadata->parents;

  BranchId current_branch = target_branch;
  Hash32 current_revision = target_revision;
  Hash32 remote_latest = out.remote_branch.latest;
  branch::BranchPoint point = parents.empty() ? branch::BranchPoint{} : parents.front();
  // Seeded with the target, so a parent chain leading back to it fails the insert below;
  // kParentChainLimit bounds long chains without a repeat.
  std::set<BranchId> walked{target_branch};

  for (std::size_t hops = 0;; ++hops) {
    reconcile_log("Walking history for branch " + branch::branch_hex(current_branch) + " at revision " +
                  hex32(current_revision));
    if (is_zero(remote_latest) && current_branch != initial) {
      reconcile_log("Remote latest is zero, collect revisions and continue");
      if (is_zero(point.revision))
        co_return std::unexpected(make_branch_error_from_text("Invalid branch data, unknown branch point"));
      auto branch_point = co_await open_revision(repository, point.revision, "deserializing branch point state");
      if (!branch_point) co_return std::unexpected(std::move(branch_point).error());
      Hash32 cursor = current_revision;
      while (cursor != point.revision) {
        auto opened = co_await open_revision(repository, cursor, "deserializing revision state");
        if (!opened) co_return std::unexpected(std::move(opened).error());
        // The number test catches a first-parent walk that missed the branch point. With the point
        // at number 5, cursors 8, 7 and 6 are collected; if the next one is a different revision
        // also numbered 5, the walk goes on to 4, which is below 5, and the run fails instead of
        // descending to the root.
        if (opened->number < branch_point->number || is_zero(cursor))
          co_return std::unexpected(make_branch_error_from_text("Local branch metadata is out of date"));
        out.revisions_to_push.push_back(cursor);
        cursor = opened->parent;
      }
      current_revision = point.revision;
      current_state = *branch_point;
      current_branch = point.branch;
      auto status = co_await load_branch_head_status(repository, current_branch);
      // A status that cannot be read does not stop the walk; a successful false does, and nothing
      // of the parent branch is collected. A zero parent branch also reads as false.
      if (status && !*status) {
        reconcile_log("Parent branch is known to be convergent, stop iterating revisions to push");
        break;
      }
    } else {
      // The zero test is needed because a root revision has zero parents and would match a zero
      // latest. On a match the history search is skipped.
      if (!is_zero(remote_latest) &&
          (current_state.parent == remote_latest || current_state.second == remote_latest)) {
        reconcile_log("Only single revision to push");
        out.revisions_to_push.push_back(current_revision);
        out.base = remote_latest;
        break;
      }
      reconcile_log("Found remote latest or reached initial branch");
      // With both sides zero there is no history to search. Otherwise the server's latest is the
      // left side and the local revision the right, so right_beyond becomes the list to push and
      // left_beyond the remote-only list; swapping the arguments would swap the two.
      if (!(is_zero(remote_latest) && is_zero(current_revision))) {
        auto met = co_await history::find_history_branch_point(repository, remote_latest, current_revision);
        if (!met) co_return std::unexpected(std::move(met).error().context("reconciling branch history"));
        out.revisions_to_push.insert(out.revisions_to_push.end(), met->right_beyond.begin(), met->right_beyond.end());
        out.remote_only.insert(out.remote_only.end(), met->left_beyond.begin(), met->left_beyond.end());
        // Extra server revisions on a parent branch are listed in remote_only but leave diverged
        // false, as it describes the target branch.
        if (current_branch == target_branch) out.diverged = !met->left_beyond.empty();
      }
      if (is_zero(remote_latest)) {
        reconcile_log("Remote latest is zero, reached initial branch");
      } else {
        out.base = remote_latest;
        reconcile_log("Found remote latest " + hex32(remote_latest));
      }
      break;
    }
    // Continuing on the parent branch.
    if (hops + 1 >= kParentChainLimit || !walked.insert(current_branch).second)
      co_return std::unexpected(
          make_branch_error_from_text("the parent chain of branch " + branch::branch_hex(target_branch) + " loops"));
    if (current_branch == target_branch) {
      remote_latest = out.remote_branch.latest;
    } else {
      auto parent_remote = co_await remote_branch_or_unknown(repository, current_branch, true);
      if (!parent_remote) co_return std::unexpected(std::move(parent_remote).error());
      remote_latest = parent_remote->latest;
    }
    auto next = co_await load_push_branch_metadata(repository, current_branch);
    if (!next) co_return std::unexpected(std::move(next).error());
    point = next->parents.empty() ? branch::BranchPoint{} : next->parents.front();
  }

  // Also true when both are zero. Returning here leaves line and planned empty, while base and
  // remote_only keep what the walk found.
  if (target_revision == out.remote_branch.latest) {
    out.revisions_to_push.clear();
    co_return out;
  }
  // The list can be empty here when the target lies behind a newer server latest; force then sends
  // the target itself.
  if (out.revisions_to_push.empty() && !is_zero(target_revision) && switches.force)
    out.revisions_to_push.push_back(target_revision);

  auto pushed = co_await describe_line_revisions(repository, out.revisions_to_push, true);
  if (!pushed) co_return std::unexpected(std::move(pushed).error());
  std::vector<std::pair<Hash32, Hash32>> merges;
  for (const auto& entry : *pushed)
    if (entry.is_merge()) merges.emplace_back(entry.parent, entry.second_parent);
  // Must be filled before the merged walk. Otherwise a merged line running into the pushed line
  // would describe those revisions again with on_line false, and that copy would be placed first.
  out.planned.insert(out.revisions_to_push.begin(), out.revisions_to_push.end());
  auto merged = co_await collect_merged_line(repository, std::move(merges), out.planned);
  if (!merged) co_return std::unexpected(std::move(merged).error());

  // Merged lines first (the last found first), then the pushed line from its
  // oldest revision: every revision goes up after the revisions it builds on.
  std::set<Hash32> placed;
  // Both lists are read backwards: with 8, 7, 6 pushed and m2, m1 found through merges, the line
  // becomes m1, m2, 6, 7, 8. An entry is moved out after its id has been accepted by placed, so a
  // duplicate is left where it is.
  for (auto it = merged->rbegin(); it != merged->rend(); ++it)
    if (placed.insert(it->revision).second) out.line.push_back(std::move(*it));
  for (auto it = pushed->rbegin(); it != pushed->rend(); ++it)
    if (placed.insert(it->revision).second) out.line.push_back(std::move(*it));
  co_return out;
}

}  // namespace vossel::branch_push
