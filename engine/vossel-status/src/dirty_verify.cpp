/*
 * Reports the staged and dirty entries of a diff against a staged state as path events, testing
 * dirty marks against the files on disk on the way. Both entry points collect the whole change
 * list first and then hand it to one shared loop; the layer variant rewrites the paths in between.
 * A mark that proves stale is dropped from the report and, where writing is allowed, cleared in
 * its state. States other than the diff's own that were changed this way gather in a locked list,
 * from which link settling can take them.
 */
#include "vossel/status/dirty_verify.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/debug_form.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/state/node_discard.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::status {

namespace {

namespace cf = state::change_flags;

void verify_log(const std::string& message) {
  if (base::log_enabled(base::kLogInfo)) base::emit_vossel_log_message(base::kLogInfo, kStatusLogTarget, message);
}

// Whether the entry's dirty mark turned out stale (and was cleared when the
// verification may write).
asio::awaitable<StatusResult<bool>> dirty_mark_is_stale(const state::NodeChange& change,
                                                        const state::SharedState& reference,
                                                        const DirtyVerification& v) {
  const state::NodeMapping& b = change.to.mapping;
  // Without a node on the `to` side there is nothing to compare, so the mark stands.
  if (state::is_no_node(b.node) || !b.state || !b.repository) co_return false;
  auto node = co_await state::read_state_node(*b.state, *b.repository->access, b.node);
  if (!node) co_return std::unexpected(StatusError(std::move(node).error()).context("loading dirty node for verification"));
  if (!node->is_file()) co_return false;
  auto metadata = co_await working_copy::provider_path_metadata(v.operation, b.path);
  // A failed lookup, or a path that is no longer a file, is itself a local change: the mark stays
  // and the entry is reported.
  if (!metadata || metadata->kind != working_copy::PathKind::File) co_return false;
  state_data::FileProbeRequest request;
  request.disk_time = metadata->modified_ms;
  request.disk_size = metadata->size;
  request.node = *node;
  request.path = b.path;
  request.same_as_reference = (node->flags & state::node_flags::Staged) == 0;
  auto probed = co_await state_data::probe_path_and_refresh_store_records(*v.probe, request);
  if (!probed)
    co_return std::unexpected(StatusError(std::move(probed).error()).context("comparing dirty file against filesystem"));
  const auto outcome = static_cast<std::uint8_t>(*probed);
  // Outcome 0 counts as a time match, 3 counts as neither, and any other value counts as a hash
  // check.
  if (outcome == 0) v.statistics->mtime_matches.fetch_add(1, std::memory_order_relaxed);
  if (outcome != 0 && outcome != 3) v.statistics->hash_checks.fetch_add(1, std::memory_order_relaxed);
  // A file that could not be read to the end is reported as changed: its
  // mark is all that still records a possible local edit.
  if (outcome >= 3 || *probed == state_data::ProbeOutcome::SameUnsettled) co_return false;
  // When writing is not allowed the mark stays stored, yet the result is still true, so the report
  // treats the file as unchanged.
  if (v.may_clear) {
    auto cleared = co_await state::clear_state_node(*b.state, *b.repository->access, b.node, state::ClearMode::ClearDirty);
    if (!cleared) co_return std::unexpected(StatusError(std::move(cleared).error()).context("clearing stale dirty flag"));
    // Only a state other than the diff's own, such as a linked one, is recorded, because the link
    // that pins it may have to be re-pinned.
    if (b.state != reference) v.touched->add(b.repository->access, b.state);
  }
  co_return true;
}

// A layer's records name paths of the layer's tree; the working copy holds
// them below the mount. Both the events and the files compared on disk need
// the working copy's path. Paths outside `layer_side` (none are expected)
// and empty ones (a side without a node) stay as they are.
void place_in_working_copy(state::PathValue& path, std::string_view layer_side, std::string_view mount_side) {
  const std::string_view text = path::path_ref_as_str(path);
  if (text.empty()) return;
  std::string_view rest;
  if (layer_side.empty()) {
    rest = text;
  } else if (text == layer_side) {
    // The layer's source folder itself lands exactly on the mount path.
    rest = {};
  } else if (text.size() > layer_side.size() && text.starts_with(layer_side) && text[layer_side.size()] == '/') {
    // The slash test keeps siblings apart: with layer side `src/lib` and mount `ext`,
    // `src/lib/a.c` becomes `ext/a.c`, while `src/library/a.c` stays as it is.
    rest = text.substr(layer_side.size() + 1);
  } else {
    return;
  }
  // Built as a separate string because `rest` still views the text of `path`, which is replaced
  // only at the end.
  std::string placed(mount_side);
  if (!placed.empty() && !rest.empty()) placed += '/';
  placed += rest;
  path = path::vossel_path_value_from_str(placed);
}

}  // namespace

// Keeps one pair per repository id: the first state added stays and later ones for that repository
// are ignored. `access` must not be null, since its id is read.
void TouchedStates::add(std::shared_ptr<const state::StoreAccess> access, state::SharedState state) {
  std::lock_guard guard(lock_);
  for (const auto& [held, _] : pairs_)
    if (held == access || held->repository_id == access->repository_id) return;
  pairs_.emplace_back(std::move(access), std::move(state));
}

// Empties the list under the lock, so each recorded pair is handed out once.
std::vector<std::pair<std::shared_ptr<const state::StoreAccess>, state::SharedState>> TouchedStates::take() {
  std::lock_guard guard(lock_);
  return std::exchange(pairs_, {});
}

bool TouchedStates::empty() const {
  std::lock_guard guard(lock_);
  return pairs_.empty();
}

// Works through the changes in order and stops at the first error; events already sent and marks
// already cleared stay so. The arguments are references, so the caller must keep them alive until
// the coroutine has ended.
asio::awaitable<StatusResult<void>> verify_dirty_nodes(const state::ChangeList& changes,
                                                       const state::SharedState& reference,
                                                       const DirtyVerification& v) {
  for (const state::NodeChange& change : changes) {
    const bool staged = (change.flags & cf::Staged) != 0;
    const bool dirty = (change.flags & cf::Dirty) != 0;
    // Staged entries always pass. A merely dirty one passes when `staged_only` is off, or when it
    // is a move.
    if (!staged && !(dirty && (!v.staged_only || change.action == state::change_action::Move))) continue;
    bool cleaned = false;
    // Only a kept node can have a stale mark; an add, delete, move or copy is a change whatever
    // the file holds. Without an operation the disk is not consulted.
    if (dirty && v.operation && change.action == state::change_action::Keep) {
      auto stale = co_await dirty_mark_is_stale(change, reference, v);
      if (!stale) co_return std::unexpected(std::move(stale).error());
      if (*stale) {
        // With the dirty mark gone, an unstaged entry has nothing left to report, while a staged
        // one is still sent, with its dirty field off.
        if (!staged) continue;
        cleaned = true;
      }
    }
    // Entries that are only staged send an event but do not raise these counters.
    if (dirty && !cleaned) count_change_kind(*v.statistics, change.action);
    std::uint64_t size = 0;
    // A delete is sent with size 0, as its `to` side has no node to read.
    if (change.action != state::change_action::Delete) {
      auto node = co_await state::read_change_state_node(change.to);
      if (!node) co_return std::unexpected(StatusError(std::move(node).error()).context("accessing node path"));
      size = node->size;
    }
    auto event = build_path_status_event(change, size);
    if (cleaned) event.dirty = false;
    emit_path_status_event(std::move(event));
  }
  co_return StatusResult<void>{};
}

asio::awaitable<StatusResult<void>> verify_staged_changes(diff::StateDiffRequest scope_request,
                                                          DirtyVerification verification) {
  // Copied before the request is moved away, since the verification compares each entry's state
  // with it.
  const state::SharedState reference = scope_request.to.state;
  auto changes = co_await collect_state_changes(std::move(scope_request));
  if (!changes) co_return std::unexpected(std::move(changes).error().context("computing diff against staged state"));
  verify_log("Found " + std::to_string(changes->size()) + " changes in staged revision");
  auto verified = co_await verify_dirty_nodes(*changes, reference, verification);
  co_return verified;
}

asio::awaitable<StatusResult<void>> verify_layer_staged_changes(diff::StateDiffRequest scope_request,
                                                                std::string layer_path, std::string layer_side,
                                                                DirtyVerification verification) {
  const state::SharedState reference = scope_request.to.state;
  auto changes = co_await collect_state_changes(std::move(scope_request));
  if (!changes) co_return std::unexpected(std::move(changes).error().context("computing diff against staged state"));
  // Must run before the verification, which looks up files by the `to` path. The `from` path needs
  // it too: events take a delete's path and a move's old path from there.
  for (state::NodeChange& change : *changes) {
    place_in_working_copy(change.from.mapping.path, layer_side, layer_path);
    place_in_working_copy(change.to.mapping.path, layer_side, layer_path);
  }
  verify_log("Found " + std::to_string(changes->size()) + " changes in layer at " +
             error_set::quote_debug_bytes(layer_path) + " staged revision");
  auto verified = co_await verify_dirty_nodes(*changes, reference, verification);
  co_return verified;
}

}  // namespace vossel::status
