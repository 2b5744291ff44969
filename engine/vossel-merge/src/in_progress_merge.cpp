// The in-progress merge a cherry-pick or revert leaves behind: its staged
// state carries the merge kind in its header (find/merge_state.hpp) and the
// merge's per-path marks in its nodes (stage/merge_resolution.hpp).

#include <any>
#include <filesystem>
#include <optional>

#include "in_progress_merge_support.hpp"
#include "vossel/repository/branch_handle.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/find/merge_state.hpp"
#include "vossel/merge/merge_state_model.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/path/relativize.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/log_label.hpp"
#include "vossel/stage/merge_resolution.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::merge {

namespace {

// Loads the staged merge of an expected kind, maps user paths into the working tree and returns
// resolved conflicts to conflict. Unresolving edits the loaded staged state path by path, stores
// it once after the loop and moves the staged anchor last, so an error on the way leaves the
// anchor on the former state. Of the two path helpers, one fails a whole list on its first bad
// path, while the other answers none for a single path so that the loop can skip it.
constexpr const char* kUnresolveLogTarget = "vossel_revision::branch::merge";

}  // namespace

// All or nothing: the first path that cannot be placed under the root ends the call with an error
// naming it as given. Otherwise the result has one entry per input, in the same order, duplicates
// included.
MergeResult<std::vector<std::string>> paths_in_working_tree(const repository::Repository& repository,
                                                            const std::vector<std::string>& paths) {
  const std::string root = repository.working_tree.string();
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    auto relative = path::relativize_path_under_root(root, path, path::RootCaseRule::Exact);
    if (!relative)
      return std::unexpected(MergeError(std::move(relative).error()).context("Invalid path " + path));
    out.emplace_back(path::path_ref_as_str(*relative));
  }
  return out;
}

// The state is stored first because the anchor needs the id that store_state returns. If that
// store fails, the anchor still names the former staged state. merge.anchor is not written here.
asio::awaitable<MergeResult<void>> store_merge_staged_state(const repository::Repository& repository,
                                                            const InProgressMerge& merge) {
  auto stored = co_await state::store_state(*merge.staged, *repository.access);
  if (!stored)
    co_return std::unexpected(MergeError(std::move(stored).error()).context("Failed to serialize staged revision state"));
  auto anchored = co_await repository::store_staged_anchor(repository, *stored);
  if (!anchored) co_return std::unexpected(MergeError(std::move(anchored).error()).context("Failed to serialize staged anchor"));
  co_return MergeResult<void>{};
}

asio::awaitable<MergeResult<InProgressMerge>> load_in_progress_merge(const repository::Repository& repository,
                                                                     MergeType expected) {
  // Read ahead of the staged state, so an unreadable current anchor is reported before a missing
  // merge or one of another kind.
  auto anchor = co_await merge::poll_load_current_anchor(repository);
  if (!anchor) co_return std::unexpected(std::move(anchor).error().context("loading current anchor"));
  const branch::RepositoryHandle handle = repository::branch_handle_of(repository);
  // Named: the loader opens the staged state the anchor names.
  std::optional<state::SharedState> from_anchor;
  // The kind crosses to the loader as a bare number (Merge 1, CherryPick 2, Revert 3), so the
  // enum's values cannot be renumbered on their own.
  auto staged = co_await find::load_merge_state(handle, *repository.staged_anchor, std::move(from_anchor),
                                                static_cast<std::uint8_t>(expected));
  if (!staged) co_return std::unexpected(MergeError(std::move(staged).error()));
  // The type is the one asked for, not one read back; a staged state of another kind has already
  // failed in the loader.
  co_return InProgressMerge{expected, *anchor, std::move(*staged)};
}

// Works in two stages: the text is made relative to the tree, then the real location of its parent
// folder is compared with the real root. With the tree at /w, "a/b.txt" becomes /w/a/b.txt and
// gives "a/b.txt"; if /w/a is a link to /x, the parent resolves to /x and the result is none. What
// is returned is the path as named, not as resolved, so a link that stays inside the tree keeps
// its own name.
std::optional<std::string> contain_working_tree_path(const repository::Repository& repository,
                                                     const std::string& text) {
  std::string absolute = text;
  // Relative text is taken from the working tree's root, not from the process's current directory.
  if (!std::filesystem::path(text).is_absolute()) absolute = (repository.working_tree / text).string();
  auto relative = path::relativize_path_under_root(repository.working_tree.string(), absolute,
                                                   path::RootCaseRule::Exact);
  if (!relative) return std::nullopt;
  std::string out(path::path_ref_as_str(*relative));
  // A symbolic link on the way must not lead out of the tree; the last
  // component names the node itself, so a tracked link there is not followed.
  std::error_code ec;
  // The root is resolved too, since the tree may itself be reached through a link and the
  // comparison below needs both sides in real form. The weakly form accepts missing trailing
  // components, so a path whose folder was deleted from disk can still be named.
  const std::filesystem::path root = std::filesystem::weakly_canonical(repository.working_tree, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path named = repository.working_tree / out;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(named.parent_path(), ec);
  if (ec) return std::nullopt;
  // For the tree itself out is empty: named is then /w/ and its parent /w, so resolved is already
  // the root and there is no last component to add.
  if (!out.empty()) resolved /= named.filename();
  auto r = root.begin();
  auto i = resolved.begin();
  // Compares whole components rather than characters, so /w2/a does not count as lying under /w.
  for (; r != root.end(); ++r, ++i) {
    if (r->empty()) continue;
    if (i == resolved.end() || *r != *i) return std::nullopt;
  }
  return out;
}

void emit_ignored_path(const std::string& text) {
  storage::emit_engine_event(storage::make_engine_event(storage::EngineEventKind::InvalidPathIgnored,
                                                        storage::InvalidPathIgnoredEvent{storage::EventText::copy(text)}));
}

// The last value is the fallback for anything but a cherry-pick or revert; the three functions
// below have the same shape. Unresolving during a revert, for example, sends 62 per path and then
// 63.
std::uint32_t resolved_path_event_kind(MergeType type) {
  return type == MergeType::CherryPick ? 53 : type == MergeType::Revert ? 59 : 42;
}
std::uint32_t resolve_finished_event_kind(MergeType type) {
  return type == MergeType::CherryPick ? 54 : type == MergeType::Revert ? 60 : 43;
}
std::uint32_t unresolved_path_event_kind(MergeType type) {
  return type == MergeType::CherryPick ? 51 : type == MergeType::Revert ? 62 : 31;
}
std::uint32_t unresolve_finished_event_kind(MergeType type) {
  return type == MergeType::CherryPick ? 52 : type == MergeType::Revert ? 63 : 32;
}

// A path that cannot be unresolved is skipped with an event, while a failed read, a failed edit or
// a path in a linked repository ends the call before the store. By then the events of earlier
// paths have already been sent, so only the finished event tells that the changes were stored.
asio::awaitable<MergeResult<void>> unresolve_merge_conflicts(const repository::Repository& repository,
                                                             const std::vector<std::string>& paths, MergeType type) {
  // A current state that cannot be read is reported as such before the
  // merge record is looked at, for every kind alike.
  auto anchors = co_await repository::load_current_anchor_state(repository);
  if (!anchors)
    co_return std::unexpected(MergeError(std::move(anchors).error()).context("deserializing current and staged state"));
  auto merge = co_await load_in_progress_merge(repository, type);
  if (!merge) co_return std::unexpected(std::move(merge).error());
  state::State& staged = *merge->staged;
  const state::StoreAccess& access = *repository.access;
  // Tests the mark in the staged state's header, not the nodes, so this fails before any path is
  // looked at, even for an empty list.
  if (!has_merge_conflicts(staged)) co_return std::unexpected(MergeError::internal("No conflict to unresolve"));
  const state::LinkOpener open_link = state::local_store_link_opener(repository.record->stores.immutable);

  for (const std::string& text : paths) {
    // Checked inside the loop, so a call with an empty list does not need a working tree.
    if (repository.working_tree.empty())
      co_return std::unexpected(MergeError::internal("repository context has no working-tree path"));
    auto relative = contain_working_tree_path(repository, text);
    if (!relative) {
      emit_ignored_path(text);
      VOSSEL_LOG(base::kLogError, kUnresolveLogTarget, "Ignoring invalid path: " + text);
      continue;
    }
    VOSSEL_LOG(base::kLogInfo, kUnresolveLogTarget,
               "User path [" + text + "] transformed to relative path [" + *relative + "] in repository " +
                   repository::repository_log_label(repository.name));
    auto found = co_await state::find_node_by_path(staged, access, *relative, open_link);
    // Only a missing node is a reason to skip; any other lookup error ends the call.
    if (!found && !found.error().is<error_set::NodeNotFound>())
      co_return std::unexpected(MergeError(std::move(found).error()));
    // The order matters: found may be dereferenced only after the first test. The root test
    // catches a path that names the working tree itself, which arrives here as an empty relative
    // path.
    if (!found || found->node == state::ROOT_NODE || found->node == state::INVALID_NODE) {
      emit_ignored_path(text);
      VOSSEL_LOG(base::kLogError, kUnresolveLogTarget, "Ignoring invalid path, does not exist in staged state: " + text);
      continue;
    }
    // Must come before the node is read: found->node is looked up in staged below, which is right
    // only when the path ended in this repository.
    if (found->repository != repository.id())
      co_return std::unexpected(
          MergeError::internal("Conflict resolution inside linked repositories is not yet supported"));
    auto node = co_await state::read_state_node(staged, access, found->node);
    if (!node) co_return std::unexpected(MergeError(std::move(node).error()).context("deserializing block"));
    // Demands every bit of the mask, as a plain non-zero test would accept a node that has just
    // some of them. With a mask of 6 and flags of 2, the result is 2, not 6, and the test fails.
    const auto all = [&](std::uint16_t bits) { return (node->flags & bits) == bits; };
    if (!all(state::node_flags::StagedMerge)) {
      emit_ignored_path(text);
      VOSSEL_LOG(base::kLogError, kUnresolveLogTarget, "Ignoring invalid path, node is not a staged merge: " + text);
      continue;
    }
    if (!all(state::node_flags::StagedMergeConflict)) {
      emit_ignored_path(text);
      VOSSEL_LOG(base::kLogError, kUnresolveLogTarget,
                 "Ignoring invalid path, node is not a staged merge conflict: " + text);
      continue;
    }
    // A node already in conflict passes and keeps its flags.
    const stage::StagedMergeRewrite unresolve = stage::merge_flags_unresolved;
    auto edit = co_await stage::edit_staged_merge_path(staged, access, *relative, unresolve);
    if (!edit) co_return std::unexpected(MergeError(std::move(edit).error()));
    // node was read before the edit, so the flags are read again for the log line. A failure here
    // does not fail the call; the earlier flags are logged instead.
    auto after = co_await state::read_state_node(staged, access, found->node);
    const std::uint16_t flags = after ? after->flags : node->flags;
    VOSSEL_LOG(base::kLogInfo, kUnresolveLogTarget,
               "Conflicted " + *relative + ", node flags " + std::to_string(flags));
    // Built from a raw number because the kind depends on the merge type. A receiver has to cast
    // the payload to exactly MergePathEventData.
    storage::emit_engine_event(
        storage::EngineEvent{unresolved_path_event_kind(type), std::any(MergePathEventData{*relative})});
  }

  auto stored = co_await state::store_state(staged, access);
  if (!stored) co_return std::unexpected(MergeError(std::move(stored).error()).context("serializing staged state"));
  auto anchored = co_await repository::store_staged_anchor(repository, *stored);
  if (!anchored) co_return std::unexpected(MergeError(std::move(anchored).error()).context("storing staged anchor"));
  // Sent only after the anchor write succeeded, so the id it carries is the one the staged anchor
  // was just set to.
  storage::emit_engine_event(storage::EngineEvent{
      unresolve_finished_event_kind(type), std::any(MergeResolutionStoredEventData{repository.id(), *stored})});
  co_return MergeResult<void>{};
}

}  // namespace vossel::merge
