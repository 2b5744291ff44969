/*
 * Brings the working copy or the staged state in line when a link moves from one pinned state to
 * another. A LinkStatePair is first resolved to two opened states and the node mounted from each,
 * then diffed into changes placed below the link folder, and these are verified and written to
 * disk. sync_link_working_copy runs that path directly. stage_link_node runs it inside a
 * filesystem operation for a link that is not staged, and for a staged one updates only the node
 * and its registry entry. Diffing has to finish before the disk is touched.
 */
#include "vossel/link/link_sync.hpp"

#include <algorithm>
#include <set>

#include "vossel/base/log_sink.hpp"
#include "vossel/diff/state_diff.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/realize/link_merge_steps.hpp"
#include "vossel/state/diff_stream.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/state_errors.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::link {
namespace {

using error_set::RealizeError;

// A zero address is not looked up but gives an empty state, so a diff against it shows the other
// side as wholly added or removed.
asio::awaitable<StateResult<state::SharedState>> open_pinned_state(const state::StoreAccess& access,
                                                                   const state::Hash32& address) {
  if (state::is_zero_hash(address))
    co_return std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  co_return co_await state::open_state_header(access, address);
}

// The subtree's path in the linked state ("" for the root).
asio::awaitable<StateResult<std::string>> mount_path_of(state::State& state, const state::StoreAccess& access,
                                                        NodeId node) {
  if (node == state::ROOT_NODE) co_return std::string{};
  co_return co_await state::get_state_node_path(state, access, node);
}

// Moves a path from the mounted subtree to the link folder. With mount "src/lib" and folder
// "deps/x", "src/lib/a.c" becomes "deps/x/a.c". "src/library/a.c" is refused because the character
// after the mount must be a slash, and "src/lib" itself because nothing is left below it. An empty
// mount takes the whole path as the rest.
std::optional<std::string> below_link_folder(std::string_view path, std::string_view mount,
                                             std::string_view link_folder) {
  std::string_view rest = path;
  if (!mount.empty()) {
    if (path.size() <= mount.size() || path.substr(0, mount.size()) != mount || path[mount.size()] != '/')
      return std::nullopt;
    rest = path.substr(mount.size() + 1);
  }
  if (rest.empty()) return std::nullopt;
  std::string out(link_folder);
  if (!out.empty()) out += '/';
  out += rest;
  return out;
}

// Diffs `from` against `to` below `mount` (both sides) and places each
// record's paths below the link folder; records outside the subtree and the
// subtree's root itself are left out.
asio::awaitable<StateResult<void>> collect_subtree_changes(const std::shared_ptr<const state::StoreAccess>& access,
                                                           state::SharedState from, state::SharedState to,
                                                           const std::string& from_mount, const std::string& to_mount,
                                                           const std::string& link_folder, state::ChangeList& out) {
  diff::StateDiffRequest request;
  request.from = {access, std::move(from)};
  request.to = {access, std::move(to)};
  // One path for both sides; a mount that moved is diffed side by side
  // against the empty state, so the side without the path is empty.
  const std::string& below = from_mount.empty() ? to_mount : from_mount;
  if (!below.empty()) request.below = path::VosselPath::from_display(below);
  auto stream = co_await diff::start_state_diff(std::move(request));
  auto changes = co_await state::collect_state_diff_stream(stream);
  if (!changes) co_return std::unexpected(std::move(changes).error());
  for (state::NodeChange& change : *changes) {
    bool keep = true;
    for (auto* side : {&change.from, &change.to}) {
      const std::string_view mount = side == &change.from ? from_mount : to_mount;
      const std::string_view text = path::path_ref_as_str(side->mapping.path);
      // The absent side of an addition or removal may have no path at all; it stays as it is and
      // must not cause the record to be dropped.
      if (side->mapping.node == state::INVALID_NODE && text.empty()) continue;
      auto placed = below_link_folder(text, mount, link_folder);
      // One side that cannot be placed drops the whole record, so none goes out with a path that
      // still belongs to the linked state.
      if (!placed) {
        keep = false;
        break;
      }
      side->mapping.path = path::VosselPath::from_display(*placed);
    }
    if (keep) out.push_back(std::move(change));
  }
  co_return StateResult<void>{};
}

// Tells nothing about an absent side, so callers test side_present as well.
bool is_directory_side(const state::NodeChangeState& side) {
  return (side.flags & (state::node_flags::File | state::node_flags::Link)) == 0;
}

bool side_present(const state::NodeChangeState& side) { return side.mapping.node != state::INVALID_NODE; }

}  // namespace

// Finds which node the link exposes in the new state. A node id from the old state is not reused
// there: the old source is turned into its path, and that path is looked up in the new state. A
// known node skips the lookup, and a link to the root stays on the root.
asio::awaitable<StateResult<ResolvedLinkState>> resolve_link_node_state(const LinkStatePair& pair) {
  const state::StoreAccess& access = *pair.linked;
  auto old_state = co_await open_pinned_state(access, pair.old_state);
  if (!old_state) co_return std::unexpected(std::move(old_state).error().context("Failed deserializing state"));
  auto new_state = co_await open_pinned_state(access, pair.new_state);
  if (!new_state) co_return std::unexpected(std::move(new_state).error().context("Failed deserializing state"));

  ResolvedLinkState resolved{pair.linked, *old_state, *new_state, pair.old_source, state::ROOT_NODE};
  if (pair.known_node) {
    resolved.new_source = *pair.known_node;
  } else if (pair.old_source != state::ROOT_NODE) {
    auto path = co_await state::get_state_node_path(**old_state, access, pair.old_source);
    if (!path) co_return std::unexpected(std::move(path).error().context("Failed resolving link node"));
    // The empty opener gives this lookup nothing to open a nested link with.
    auto found = co_await state::find_node_by_path(**new_state, access, *path, LinkOpener{});
    if (!found) {
      // A path that is gone from the new state is reported as an internal error with the path as
      // its text, whether the lookup fails or returns no node.
      if (found.error().template is<error_set::NodeNotFound>()) co_return std::unexpected(state::internal_error(*path));
      co_return std::unexpected(std::move(found).error().context("Failed resolving the subtree a link exposes"));
    }
    if (found->node == state::INVALID_NODE) co_return std::unexpected(state::internal_error(*path));
    resolved.new_source = found->node;
  }
  co_return resolved;
}

// If the mounted path is the same in both states, one diff is enough. Otherwise the old subtree is
// diffed against an empty state, and an empty state against the new one, both onto the same
// folder. With a mount that moved from "lib" to "core", "lib/a.c" is removed at "deps/a.c" and
// "core/a.c" added at that same path.
asio::awaitable<StateResult<std::shared_ptr<state::ChangeList>>> compute_link_target_changes(
    const ResolvedLinkState& link, const state::PathValue& link_path) {
  const state::StoreAccess& access = *link.linked;
  auto old_mount = co_await mount_path_of(*link.old_state, access, link.old_source);
  if (!old_mount) co_return std::unexpected(std::move(old_mount).error().context("Failed syncing target link"));
  auto new_mount = co_await mount_path_of(*link.new_state, access, link.new_source);
  if (!new_mount) co_return std::unexpected(std::move(new_mount).error().context("Failed syncing target link"));

  const std::string folder(path::path_ref_as_str(link_path));
  auto changes = std::make_shared<state::ChangeList>();
  if (*old_mount == *new_mount) {
    auto r = co_await collect_subtree_changes(link.linked, link.old_state, link.new_state, *old_mount, *new_mount,
                                              folder, *changes);
    if (!r) co_return std::unexpected(std::move(r).error().context("Failed syncing target link"));
  } else {
    auto empty = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
    auto gone = co_await collect_subtree_changes(link.linked, link.old_state, empty, *old_mount, *old_mount, folder,
                                                 *changes);
    if (!gone) co_return std::unexpected(std::move(gone).error().context("Failed syncing target link"));
    auto come = co_await collect_subtree_changes(link.linked, empty, link.new_state, *new_mount, *new_mount, folder,
                                                 *changes);
    if (!come) co_return std::unexpected(std::move(come).error().context("Failed syncing target link"));
  }
  // Pairing waits until both diffs are in the list so that it sees removals and additions
  // together; sorting comes last because pairing may alter the records.
  state::pair_changes_by_content(*changes);
  state::sort_change_records(*changes);
  co_return changes;
}

// An empty list passes before the probe is asked for, so a working copy without a probe fails only
// when there is something to verify.
asio::awaitable<RealizeResult<std::shared_ptr<const state::ChangeList>>> verify_link_changes(
    const LinkWorkingCopy& working_copy, std::shared_ptr<const state::ChangeList> changes) {
  if (changes->empty()) co_return changes;
  if (!working_copy.verification.probe)
    co_return std::unexpected(error_set::add_context<RealizeError>(
        std::expected<void, RealizeError>(std::unexpected(error_set::realize_error_message("no working-copy probe to verify link changes with"))),
        "Failed verifying local file system").error());
  realize::LinkedWorkingCopy verification = working_copy.verification;
  // Verification has to run in the same filesystem operation that will later write the changes.
  verification.operation = working_copy.realization.operation;
  co_return co_await realize::verify_link_changes_with_local_file_system(state::Hash32{}, std::move(changes),
                                                                         std::move(verification), false);
}

// With verification on, the list it returns replaces the one passed in, so everything below must
// work on `changes` after that step. Folders to remove are picked before writing and removed after
// it, when the files in them have been dealt with.
asio::awaitable<RealizeResult<void>> realize_link_changes(const LinkWorkingCopy& working_copy,
                                                          std::shared_ptr<const state::ChangeList> changes,
                                                          bool skip_verification) {
  if (!skip_verification) {
    auto verified = co_await verify_link_changes(working_copy, std::move(changes));
    if (!verified) co_return std::unexpected(std::move(verified).error());
    changes = std::move(*verified);
  }
  // A moved mount can list one folder as removed and as added. Paths that exist on the new side
  // are collected first so that such a folder is not taken for an emptied one.
  std::set<std::string, std::less<>> kept;
  for (const state::NodeChange& change : *changes)
    if (side_present(change.to)) kept.emplace(path::path_ref_as_str(change.to.mapping.path));
  std::vector<state::PathValue> emptied;
  for (const state::NodeChange& change : *changes) {
    if (side_present(change.to) || !side_present(change.from) || !is_directory_side(change.from)) continue;
    if (kept.contains(path::path_ref_as_str(change.from.mapping.path))) continue;
    emptied.push_back(change.from.mapping.path);
  }
  // A folder sorts before the paths inside it, "a" before "a/b", so the backward walk below
  // reaches the inner folders first.
  std::sort(emptied.begin(), emptied.end(), [](const state::PathValue& a, const state::PathValue& b) {
    return path::path_ref_as_str(a) < path::path_ref_as_str(b);
  });

  VOSSEL_LOG(base::kLogDebug, kLinkLogTarget, std::string("Realize link changes"));
  auto realized = co_await realize::realize_changes_to_disk(working_copy.realization, changes);
  if (!realized) co_return error_set::add_context<RealizeError>(std::move(realized), "Failed synchronizing link changes");

  for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) {
    auto removed = co_await working_copy::provider_remove_path(working_copy.realization.operation, *it);
    // A folder that could not be removed is passed over and does not fail the sync.
    if (removed)
      VOSSEL_LOG(base::kLogDebug, kLinkLogTarget,
                 "Removed " + std::string(path::path_ref_as_str(*it)) + ", emptied by the subtree the mount now exposes");
  }
  co_return RealizeResult<void>{};
}

asio::awaitable<RealizeResult<void>> sync_link_working_copy(const LinkStatePair& pair, const state::PathValue& link_path,
                                                            const LinkWorkingCopy& working_copy, bool skip_verification) {
  auto resolved = co_await resolve_link_node_state(pair);
  if (!resolved) co_return std::unexpected(RealizeError(std::move(resolved).error()));
  auto changes = co_await compute_link_target_changes(*resolved, link_path);
  if (!changes) co_return std::unexpected(RealizeError(std::move(changes).error()));
  co_return co_await realize_link_changes(working_copy, std::move(*changes), skip_verification);
}

// Without a filter, or with an empty one, only `force` makes a link staged. The root and "." are
// never staged through a filter rule.
bool link_is_staged(const filter::RepositoryFilter* filter, const state::PathValue& link_path, bool force) {
  if (force) return true;
  if (filter == nullptr || filter->view.empty()) return false;
  const std::string_view text = path::path_ref_as_str(link_path);
  if (text.empty() || text == ".") return false;
  return filter::filter_rule_matches_path(filter->view, link_path);
}

// A staged link needs only the node id of its source, so a known node or a link that already
// exposes the root avoids opening the linked states. A link that is not staged goes through the
// full resolve, because its diff needs both states.
asio::awaitable<RealizeResult<void>> stage_link_node(const LinkStageRequest& request, const LinkStageServices& services) {
  const bool staged = link_is_staged(request.filter, request.path, request.force);
  NodeId source = state::ROOT_NODE;
  std::optional<ResolvedLinkState> resolved;
  if (staged && request.pair.known_node) {
    source = *request.pair.known_node;
  } else if (staged && request.link_node.is_link() && request.link_node.child == state::ROOT_NODE) {
    source = state::ROOT_NODE;
  } else {
    auto r = co_await resolve_link_node_state(request.pair);
    if (!r) co_return std::unexpected(RealizeError(std::move(r).error()));
    source = r->new_source;
    resolved = std::move(*r);
  }

  if (!staged) {
    realize::LinkUpdateCalls calls;
    // The callbacks hold references to this coroutine's locals and arguments, so the operation
    // that runs them must be awaited here. `resolved` is set whenever `staged` is false.
    calls.sync_target = [&resolved, &request]() -> asio::awaitable<RealizeResult<std::shared_ptr<const void>>> {
      auto changes = co_await compute_link_target_changes(*resolved, request.path);
      if (!changes) co_return std::unexpected(RealizeError(std::move(changes).error()));
      // The change list travels as an untyped pointer between the two callbacks; the cast in
      // `realize` has to name this same type.
      co_return std::shared_ptr<const void>(std::shared_ptr<const state::ChangeList>(std::move(*changes)));
    };
    calls.realize = [&services](std::shared_ptr<working_copy::FilesystemOperation> operation,
                                std::shared_ptr<const void> synced) -> asio::awaitable<RealizeResult<void>> {
      const LinkWorkingCopy working_copy = services.working_copy(std::move(operation));
      co_return co_await realize_link_changes(working_copy, std::static_pointer_cast<const state::ChangeList>(synced),
                                              false);
    };
    co_return co_await realize::update_link_in_filesystem_operation(services.provider, std::move(calls));
  }

  // Works on a copy of the requested node, in which only the source is replaced.
  state::Node node = request.link_node;
  node.child = source;
  auto restored = co_await services.restore_link_node(request.path, node);
  if (!restored) co_return error_set::add_context<RealizeError>(std::move(restored), "Failed staging the link node");
  // The registry follows the node: if restoring the node fails, the entry is not updated.
  auto updated = co_await state::update_state_link(*services.staged, *services.staged_access, request.link_id,
                                                   request.local_node, request.signature, request.branch);
  co_return error_set::add_context<RealizeError>(std::move(updated), "Failed to update link");
}

}  // namespace vossel::link
