// The three-way step: the diff base of the two revisions, the three-way diff
// of their trees, and the lists the application works from.

#include <algorithm>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/change/three_way_diff.hpp"
#include "vossel/merge_base/common_ancestor.hpp"
#include "vossel/merge_start/merge_apply.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/change_records.hpp"

namespace vossel::merge_start {

// Turns two revisions into the change set a merge applies: it resolves the diff base, collects the
// three-way diff against it, and splits the items into plain changes, conflict pairs and grafts.
// Changes and conflicts are ordered before they are filtered and split, so each list keeps its
// order. A failure of the base search or of the diff ends the step under the same context, and
// nothing is written to either revision.
std::string_view naming_path(const state::NodeChange& change) {
  return path::path_ref_as_str(state::change_current_path(change));
}

// Orders the pairs by the path of their target side; the source side's path plays no part, and
// pairs with equal paths come out in no fixed order.
void sort_conflict_pairs(change::ConflictList& conflicts) {
  if (conflicts.size() < 2) return;
  // Bytewise as unsigned: a prefix compares less, so "a" comes before "a/b".
  std::sort(conflicts.begin(), conflicts.end(), [](const change::ConflictPair& a, const change::ConflictPair& b) {
    const std::string_view x = naming_path(a.target);
    const std::string_view y = naming_path(b.target);
    // Plain char may be signed: byte 0xC3 would then be -61 and sort before 'a' (97), while as
    // unsigned it is 195 and sorts after it.
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char l, char r) {
      return static_cast<unsigned char>(l) < static_cast<unsigned char>(r);
    });
  });
}

namespace {

// Looks only at the `to` side. A change without a repository or store access there counts as the
// repository's own and is kept.
bool foreign_change(const state::NodeChange& change, const state::RepositoryId& own) {
  const auto& repository = change.to.mapping.repository;
  return repository && repository->access && repository->access->repository_id != own;
}

}  // namespace

asio::awaitable<MergeResult<MergeChangeSet>> run_diff3_merge_step(const Diff3Request& request) {
  auto base = co_await merge_base::resolve_diff_base(request.handle, request.source_branch, request.source_revision,
                                                     request.target_branch, request.target_revision);
  if (!base) co_return std::unexpected(MergeError(std::move(base).error()).context("running diff3 for merge"));

  change::ThreeWayDiffRequest diff;
  // A private side record: the comparison's shared map is its own.
  diff.repository = std::make_shared<const state::ChangeRepository>(state::ChangeRepository{request.handle.access});
  diff.base = *base;
  diff.source = request.source_revision;
  diff.target = request.target_revision;
  auto items = co_await change::collect_branch_three_way_diff(std::move(diff));
  if (!items) co_return std::unexpected(MergeError(std::move(items).error()).context("running diff3 for merge"));

  MergeChangeSet set;
  set.base = *base;
  set.source = request.source_revision;
  set.target = request.target_revision;
  set.source_revision = request.source_revision;
  set.source_branch = request.source_branch;
  set.target_branch = request.target_branch;
  // Items are moved out, so the diff's result is spent afterwards. A null conflict pair is
  // skipped.
  for (auto& item : *items) {
    if (auto* change = std::get_if<state::NodeChange>(&item.value))
      set.changes.push_back(std::move(*change));
    else if (auto* pair = std::get_if<std::unique_ptr<change::ConflictPair>>(&item.value); pair && *pair)
      set.conflicts.push_back(std::move(**pair));
  }
  VOSSEL_LOG(base::kLogInfo, kMergeLogTarget,
             "Branch diff found " + std::to_string(set.changes.size()) + " changes and " +
                 std::to_string(set.conflicts.size()) + " conflicts");
  state::sort_change_records(set.changes);
  sort_conflict_pairs(set.conflicts);
  if (request.own_repository) {
    const state::RepositoryId own = request.handle.access->repository_id;
    std::erase_if(set.changes, [&](const state::NodeChange& c) { return foreign_change(c, own); });
    // One foreign side is enough to drop the whole pair.
    std::erase_if(set.conflicts, [&](const change::ConflictPair& p) {
      return foreign_change(p.source, own) || foreign_change(p.target, own);
    });
  }
  // The partition must be stable to keep the sorted order: Add a, Graft b, Delete c becomes
  // changes a, c and grafts b.
  auto graft = std::stable_partition(set.changes.begin(), set.changes.end(), [](const state::NodeChange& c) {
    return c.action != state::change_action::Graft;
  });
  // The tail is moved from first and erased after; moving elements leaves the iterator `graft`
  // valid for the erase.
  set.grafts.assign(std::make_move_iterator(graft), std::make_move_iterator(set.changes.end()));
  set.changes.erase(graft, set.changes.end());
  co_return set;
}

}  // namespace vossel::merge_start
