/*
 * Decides which links of a repository a merge follows into their linked repositories, and reports
 * the ones it leaves out. A merge over all links runs in two steps: `collect_eligible_links` drops
 * links by flag and reachability and keeps the server's head for each of the rest, then
 * `visit_eligible_links` takes that list and drops links with nothing to merge.
 * `check_single_link_for_merge` judges one link by its path and treats a missing or non-following
 * link as an error instead of a skip. The removed path helpers let the second step pass over links
 * that the merge itself takes away.
 */
#include "vossel/merge_start/link_visit.hpp"

#include <algorithm>

#include "vossel/base/log_sink.hpp"
#include "vossel/find/branch_head.hpp"
#include "vossel/link/link_lookup.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/storage/engine_events.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::merge_start {

namespace {

// The event's `repository` is the linked repository's id, while `path` is where the link sits in
// the parent.
void left_out(const link::LinkListEntry& entry, const std::string& path, LinkLeftOut reason) {
  LinkLeftOutEventData data;
  data.repository = entry.link_id;
  data.reason = static_cast<std::uint8_t>(reason);
  data.path = path;
  storage::emit_engine_event(storage::EngineEvent{kLinkLeftOutEvent, std::any(std::move(data))});
}

std::string visit_hex(std::span<const std::uint8_t> bytes) { return error_set::to_lower_hex(bytes.data(), bytes.size()); }

// The handle pairs the linked repository's id with the parent's stores, connector and write
// permission, so a linked repository is writable exactly when the parent is.
branch::RepositoryHandle linked_handle(const LinkVisitRequest& request, const state::RepositoryId& linked) {
  branch::RepositoryHandle handle;
  handle.id = linked;
  handle.access = state::local_store_access(request.repository->access->store, linked);
  handle.mutable_store = request.repository->record->stores.mutable_store;
  handle.connect = request.connect;
  handle.writable = request.repository->may_write();
  return handle;
}

// The server's head of the source branch in the linked repository; none when
// the remote cannot be reached or does not answer for the branch.
asio::awaitable<std::optional<Hash32>> linked_remote_head(const branch::RepositoryHandle& handle,
                                                          const BranchId& branch) {
  // A missing connector, a failed connection and a failed query all give none, and callers treat
  // the three alike as an inaccessible link. A zero hash from the server is still an answer and is
  // passed on.
  if (!handle.connect) co_return std::nullopt;
  auto connection = co_await handle.connect();
  if (!connection || !*connection) co_return std::nullopt;
  auto head = co_await find::query_remote_branch(**connection, handle.id, branch);
  if (!head) co_return std::nullopt;
  co_return *head;
}

// True unless the linked repository's three-way difference between the pin
// and the source head is empty; a difference that cannot be computed counts.
asio::awaitable<bool> linked_content_diverges(const branch::RepositoryHandle& handle, const link::LinkListEntry& entry,
                                              const BranchId& source_branch, const Hash32& source_head) {
  // The source side is the branch head and the target side is the link's current pin, held in
  // `entry.signature`, on the branch the link follows.
  Diff3Request diff;
  diff.handle = handle;
  diff.source_revision = source_head;
  diff.target_revision = entry.signature;
  diff.source_branch = source_branch;
  diff.target_branch = entry.branch;
  auto set = co_await run_diff3_merge_step(diff);
  // Grafts count as well: a set with no changes and no conflicts but one graft still diverges.
  if (set) co_return !set->changes.empty() || !set->conflicts.empty() || !set->grafts.empty();
  VOSSEL_LOG(base::kLogError, "vossel_revision::link",
             "link_has_content_divergence: diff3 failed for repo " + visit_hex(entry.link_id) + ", source revision " +
                 visit_hex(source_head) + " on branch " + visit_hex(source_branch) + ", current revision " +
                 visit_hex(entry.signature) + " on branch " + visit_hex(entry.branch) +
                 ". Assuming divergence. Cause: " + set.error().display());
  // Answering true keeps the link in the merge; answering false would drop it as having no
  // divergence when nothing was compared.
  co_return true;
}

}  // namespace

// An empty optional means the link was skipped and an event sent; an error means the path cannot
// be merged as asked. Unlike `visit_eligible_links`, this does not consult the already merged
// nodes or the removed paths.
asio::awaitable<MergeResult<std::optional<LinkToMerge>>> check_single_link_for_merge(const LinkVisitRequest& request,
                                                                                    state::SharedState staged,
                                                                                    const std::string& path) {
  using Checked = std::optional<LinkToMerge>;
  const state::LinkOpener open_link = state::local_store_link_opener(request.repository->record->stores.immutable);
  const state::StoreAccess& access = *request.repository->access;
  auto found = co_await link::find_link_at_path(open_link, *staged, access, path);
  if (!found) co_return std::unexpected(MergeError(std::move(found).error()).context("Failed to find link"));
  if (!*found) co_return std::unexpected(MergeError::internal("link not found: " + path));
  auto listed = co_await link::list_links(*staged, access);
  if (!listed) co_return std::unexpected(MergeError(std::move(listed).error()).context("Failed to find link"));
  // The path lookup yields only the node, while the pin, branch and flags come from the list
  // entry, so the two are joined by node id.
  const auto held = std::find_if(listed->begin(), listed->end(),
                                 [&](const link::LinkListEntry& e) { return e.local_node == (*found)->id; });
  if (held == listed->end()) co_return std::unexpected(MergeError::internal("Failed to find link"));
  const link::LinkListEntry& entry = *held;
  // The caller named this link, so a disabled auto-follow is an error here;
  // `collect_eligible_links` skips such a link and goes on.
  if ((entry.flags & kLinkAutoFollowDisabled) != 0)
    co_return std::unexpected(MergeError::internal("Link " + path + " has auto-follow disabled"));
  const branch::RepositoryHandle handle = linked_handle(request, entry.link_id);
  auto remote = co_await linked_remote_head(handle, request.source_branch);
  if (!remote) {
    VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, "Skipping inaccessible link at " + path);
    left_out(entry, path, LinkLeftOut::Inaccessible);
    co_return Checked{};
  }
  // A reachable server's head is the source head.
  const Hash32 head = *remote;
  // A zero head ends the test before the difference is computed, and the link is returned for
  // merging with that zero head.
  if (!state::is_zero_hash(head) && !co_await linked_content_diverges(handle, entry, request.source_branch, head)) {
    VOSSEL_LOG(base::kLogInfo, kMergeLogTarget,
              "Skipping link merge at " + path + " — no content divergence between source and current");
    left_out(entry, path, LinkLeftOut::NoContentDivergence);
    co_return Checked{};
  }
  co_return Checked{LinkToMerge{path, entry, head}};
}

// Lists each path whose present content the merge deletes, moves or replaces, with the repository
// it belongs to. Duplicates are kept, which does no harm to the search in `link_removed_by_merge`.
std::vector<RemovedPath> paths_removed_by_merge(const MergeChangeSet& set, const state::RepositoryId& parent) {
  std::vector<RemovedPath> out;
  // A side without a repository is one of the merged repository's own.
  auto note = [&](const state::NodeChangeState& side) {
    // The repository id keeps equal paths apart: `lib` in a linked repository does not match a
    // link at `lib` in the parent.
    const state::RepositoryId repository =
        side.mapping.repository && side.mapping.repository->access ? side.mapping.repository->access->repository_id
                                                                   : parent;
    out.push_back(RemovedPath{repository, std::string(path::path_ref_as_str(side.mapping.path))});
  };
  // Deleted or moved away, or taken by what the merge puts in its place.
  auto note_change = [&](const state::NodeChange& change) {
    switch (change.action) {
      case state::change_action::Delete: note(change.from); break;
      // Moving `a` to `b` records both: `a` is vacated and `b` is taken over.
      case state::change_action::Move:
        note(change.from);
        note(change.to);
        break;
      case state::change_action::Add:
      // The origin of a copy stays in place, so only the destination is recorded.
      case state::change_action::Copy: note(change.to); break;
      default: break;
    }
  };
  for (const auto& change : set.changes) note_change(change);
  // Both sides of a conflict are recorded, so a removal on either side is enough to count.
  for (const auto& pair : set.conflicts) {
    note_change(pair.source);
    note_change(pair.target);
  }
  return out;
}

// A link is removed when its own path or a folder above it is. With `libs/a` removed, `libs/a` and
// `libs/a/x` match, but `libs/ab` does not, because its character at index 6 is `b` and not a
// slash.
bool link_removed_by_merge(const state::RepositoryId& repository, std::string_view link_path,
                           const std::vector<RemovedPath>& removed) {
  for (const auto& [removed_repository, path] : removed) {
    // An empty path matches nothing; without this test it would equal an empty link path.
    if (path.empty() || removed_repository != repository) continue;
    if (link_path == path) return true;
    // The size comparison comes first because it keeps the index after the prefix within the link
    // path.
    if (link_path.size() > path.size() && link_path.starts_with(path) && link_path[path.size()] == '/') return true;
  }
  return false;
}

// Skipped links do not stop the loop, but a path or node that cannot be read ends the whole
// collection with an error.
asio::awaitable<MergeResult<std::vector<EligibleLink>>> collect_eligible_links(const LinkVisitRequest& request) {
  const state::StoreAccess& access = *request.repository->access;
  auto listed = co_await link::list_links(*request.current, access);
  if (!listed) co_return std::unexpected(MergeError(std::move(listed).error()).context("listing links"));

  std::vector<EligibleLink> eligible;
  for (const link::LinkListEntry& entry : *listed) {
    auto path = co_await state::get_state_node_path(*request.current, access, entry.local_node);
    if (!path) co_return std::unexpected(MergeError(std::move(path).error()).context("resolving link node path"));
    auto node = co_await state::read_state_node(*request.current, access, entry.local_node);
    if (!node) co_return std::unexpected(MergeError(std::move(node).error()).context("loading link node"));
    // Tested before the server is asked, so a link that does not follow costs no connection.
    if ((entry.flags & kLinkAutoFollowDisabled) != 0) {
      VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, "Skipping DisableAutoFollow link at " + *path);
      left_out(entry, *path, LinkLeftOut::AutoFollowDisabled);
      continue;
    }
    const branch::RepositoryHandle handle = linked_handle(request, entry.link_id);
    auto remote = co_await linked_remote_head(handle, request.source_branch);
    if (!remote) {
      VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, "Skipping inaccessible link at " + *path);
      left_out(entry, *path, LinkLeftOut::Inaccessible);
      continue;
    }
    // The head is stored with the link so that `visit_eligible_links` can use it without a second
    // query.
    eligible.push_back(EligibleLink{std::move(*path), entry, remote});
  }
  co_return eligible;
}

// Keeps the order of `eligible`. Links already merged or removed by the merge are only logged,
// while those whose pin matches or whose content does not diverge also send a left-out event.
asio::awaitable<MergeResult<std::vector<LinkToMerge>>> visit_eligible_links(const LinkVisitRequest& request,
                                                                             const std::vector<EligibleLink>& eligible) {
  std::vector<LinkToMerge> out;
  for (const EligibleLink& link : eligible) {
    // Matched by node id, so a merge that resumes does not enter the same link twice.
    if (std::find(request.already_merged.begin(), request.already_merged.end(), link.entry.local_node) !=
        request.already_merged.end()) {
      VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, "Resuming: skipping already-merged link at " + link.path);
      continue;
    }
    if (link_removed_by_merge(request.repository->ids.repository, link.path, request.removed_paths)) {
      VOSSEL_LOG(base::kLogWarn, kMergeLogTarget,
                 "Skipping link at " + link.path + ", which the merged branch removes");
      continue;
    }
    const branch::RepositoryHandle handle = linked_handle(request, link.entry.link_id);
    Hash32 head{};
    // The local head is only a fallback, and failing to load it is no error: the head then stays
    // zero unless the server's head replaces it. With both present, the server's wins.
    if (auto local = co_await find::load_branch_head(handle, request.source_branch)) head = *local;
    if (link.remote_head) head = *link.remote_head;
    // Equal revisions need no difference, which saves computing one. A zero head is excluded so
    // that an unknown head never counts as matching a zero pin.
    if (!state::is_zero_hash(head) && head == link.entry.signature) {
      VOSSEL_LOG(base::kLogInfo, kMergeLogTarget,
                 "Skipping link at " + link.path + " — pin already matches source branch");
      left_out(link.entry, link.path, LinkLeftOut::PinMatchesSource);
      continue;
    }
    const bool diverges = co_await linked_content_diverges(handle, link.entry, request.source_branch, head);
    if (!diverges) {
      VOSSEL_LOG(base::kLogInfo, kMergeLogTarget, "Skipping link at " + link.path + " — no content divergence");
      left_out(link.entry, link.path, LinkLeftOut::NoContentDivergence);
      continue;
    }
    // The head passed on is the one just compared, so the merge works from the revision that was
    // found to diverge.
    out.push_back(LinkToMerge{link.path, link.entry, head});
  }
  co_return out;
}

}  // namespace vossel::merge_start
