#include "unstage_walk.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/debug_form.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/link/link_discard.hpp"
#include "vossel/link/link_records.hpp"
#include "vossel/realize/realize_link.hpp"
#include "vossel/repository/log_label.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/stage/dirty_tracking.hpp"
#include "vossel/stage/link_removal.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/node_block.hpp"
#include "vossel/state/node_changed.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_rewrite.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::unstage::detail {

namespace {

namespace nf = state::node_flags;
using state::Node;
using state::NodeId;

constexpr std::string_view kReadNode = "Failed deserializing state node block";
// A failure of the test whether a link's folder holds local changes.
constexpr std::string_view kLinkPathCheck = "Failed to check the link path";

void log_info(const std::string& message) {
  if (base::log_enabled(base::kLogInfo)) base::emit_vossel_log_message(base::kLogInfo, kUnstageLogTarget, message);
}

std::string quoted_path(std::string_view path) {
  return error_set::quote_debug_bytes_single(path);
}

bool carries(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }
bool is_add(std::uint16_t flags) { return carries(flags, nf::StagedAdd) || carries(flags, nf::DirtyAdd); }
int kind_of(const Node& node) { return node.is_file() ? 0 : node.is_link() ? 1 : 2; }

template <class T, class E>
UnstageResult<T> with_context(std::expected<T, E>&& result, std::string_view message,
                              std::source_location loc = std::source_location::current()) {
  return error_set::add_context<UnstageError>(std::move(result), message, loc);
}

std::string join(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out(parent);
  out += '/';
  out += name;
  return out;
}

// The filter speaks of working-copy paths: a tree behind a link is judged
// where its paths lie on disk, below the link's folder.
path::VosselPath filter_path_of(const UnstageWalk& walk, std::string_view path) {
  return path::vossel_path_value_from_str(disk_path_of(walk, path));
}

asio::awaitable<UnstageResult<Node>> read_node(state::State& st, const state::StoreAccess& access, NodeId id) {
  co_return with_context(co_await state::read_state_node(st, access, id), kReadNode);
}

// The committed form of `id`: the base state's node in the same slot when
// that slot holds a live node there.
asio::awaitable<UnstageResult<std::optional<Node>>> read_base_node(UnstageWalk& walk, NodeId id) {
  auto node = co_await state::read_state_node(*walk.base, *walk.access, id);
  if (!node) {
    if (node.error().is<error_set::NodeNotFound>()) co_return std::optional<Node>();
    co_return std::unexpected(UnstageError(std::move(node).error()).context(kReadNode));
  }
  if (node->is_discarded() || (id != state::ROOT_NODE && node->name_hash == 0 && node->flags == 0))
    co_return std::optional<Node>();
  co_return std::optional<Node>(*node);
}

// The fields a node takes back from its committed form.
struct TakenBack {
  std::optional<std::uint16_t> mode;
  std::optional<std::uint64_t> size;
  std::optional<state::NodeAddress> address;
};

// Writes the cleared flags and what was taken back, under the block's lock,
// only when the slot still holds the node that was read (a concurrent edit
// may have reused it).
asio::awaitable<UnstageResult<void>> rewrite_in_place(UnstageWalk& walk, NodeId id, const Node& read,
                                                      const TakenBack& back) {
  auto block = with_context(co_await state::get_state_node_block(*walk.staged, *walk.access, state::block_index_of(id)),
                            kReadNode);
  if (!block) co_return std::unexpected(std::move(block).error());
  bool changed = false;
  {
    std::unique_lock guard((*block)->lock);
    auto& image = (*block)->content.image;
    Node n = image.node(state::slot_of(id));
    if (n.is_discarded() || n.parent != read.parent || n.name_hash != read.name_hash) co_return UnstageResult<void>{};
    const Node before = n;
    n.flags &= (n.flags & nf::Dirty) != 0 ? 0x3EF : 0x7;
    if (back.mode) n.mode = *back.mode;
    if (back.size) n.size = *back.size;
    if (back.address) n.address = *back.address;
    if (n != before) {
      image.set_node(state::slot_of(id), n);
      changed = true;
    }
  }
  if (changed) state::mark_node_block_dirty(*walk.staged, *block, state::block_index_of(id));
  co_return UnstageResult<void>{};
}

asio::awaitable<UnstageResult<void>> clear_marks(UnstageWalk& walk, NodeId id, state::ClearMarks mode) {
  auto block = with_context(co_await state::get_state_node_block(*walk.staged, *walk.access, state::block_index_of(id)),
                            kReadNode);
  if (!block) co_return std::unexpected(std::move(block).error());
  state::clear_node_status_bits(*walk.staged, *block, id, mode);
  walk.modified = true;
  co_return UnstageResult<void>{};
}

asio::awaitable<UnstageResult<bool>> any_child_carries(
    state::State& st, const state::StoreAccess& access, NodeId id, std::uint16_t bits,
    std::string_view context = "Failed to check node children") {
  // Marks propagate to every ancestor, so the children tell for the subtree.
  std::function<bool(const Node&)> carries_bits = [bits](const Node& n) { return (n.flags & bits) != 0; };
  auto any = co_await state::any_child_matches(st, access, id, std::move(carries_bits));
  co_return with_context(std::move(any), context);
}

// Clears staged marks upward from `start` while nothing below the node stays
// staged. Gives whether `start`'s own marks were cleared.
asio::awaitable<UnstageResult<bool>> clear_parent_staged_marks(UnstageWalk& walk, NodeId start) {
  bool cleared_start = false;
  NodeId current = start;
  for (std::uint32_t depth = 0; current != state::INVALID_NODE; ++depth) {
    if (depth > (1u << 26))
      co_return std::unexpected(UnstageError::internal("Invalid node hierarchy"));
    auto below = co_await any_child_carries(*walk.staged, *walk.access, current, nf::Staged);
    if (!below) co_return std::unexpected(std::move(below).error());
    if (*below) break;
    auto node = co_await read_node(*walk.staged, *walk.access, current);
    if (!node) co_return std::unexpected(std::move(node).error());
    if (carries(node->flags, nf::StagedAdd)) break;
    auto cleared = co_await clear_marks(walk, current, state::ClearMarks::Staged);
    if (!cleared) co_return std::unexpected(std::move(cleared).error());
    if (current == start) cleared_start = true;
    if (current == state::ROOT_NODE) break;
    current = node->parent;
  }
  co_return cleared_start;
}

asio::awaitable<UnstageResult<void>> unstage_node(UnstageWalk& walk, std::string path, NodeId id,
                                                  filter::FilterPosition parent_filter);
asio::awaitable<UnstageResult<void>> unstage_directory_children(UnstageWalk& walk, std::string path, NodeId dir,
                                                                filter::FilterPosition filter);
asio::awaitable<UnstageResult<void>> unstage_inside_link(UnstageWalk& walk, const std::string& link_path,
                                                         NodeId link_id, Node link_node, std::string rest);
asio::awaitable<UnstageResult<std::shared_ptr<LinkedStateEntry>>> linked_state_entry(
    UnstageWalk& walk, NodeId link_id, const Node& link_node, std::string_view staged_context = "Failed to resolve link chain",
    std::string_view base_context = "Failed to deserialize revision state");

// A dry run tells what unstaging would do: it refuses what the real run
// would refuse, but neither removes, recreates nor syncs anything on disk.
bool in_dry_run() {
  auto call = storage::try_current_execution_context();
  return call && call->dry_run;
}

// An added link is undone: its files leave the working copy (refused while
// they hold changes of the user's, unless the call discards them), its
// registry entry goes, and its folder goes back to what the committed
// revision has at the path.
asio::awaitable<UnstageResult<void>> undo_staged_link_add(UnstageWalk& walk, const std::string& path, NodeId id,
                                                          const Node& node) {
  constexpr std::string_view kContext = "Failed to reset staged-add link";
  const auto value = path::vossel_path_value_from_str(path);
  const std::string folder = disk_path_of(walk, path);
  const auto folder_value = path::vossel_path_value_from_str(folder);
  const bool dry_run = in_dry_run();
  auto immutable = walk.repository->record->stores.immutable;
  if (!dry_run && walk.operation && !walk.options.discard_local && !walk.forced) {
    state::RepositoryContext context(immutable, {});
    auto checked = co_await realize::check_link_folder_unmodified(context, walk.operation, node, folder_value);
    if (!checked) {
      if (checked.error().is<error_set::LocalModifications>() && base::log_enabled(base::kLogError))
        base::emit_vossel_log_message(base::kLogError, "vossel_revision::link::reset",
                                      "Link at '" + folder + "' has local changes (use `vossel reset " + folder +
                                          "` to discard them)");
      co_return std::unexpected(UnstageError(std::move(checked).error()).context(kLinkPathCheck).context(kContext));
    }
  }
  link::AddedLinkUndo undo;
  undo.access = walk.access;
  undo.staged = walk.staged;
  undo.current = walk.base;
  undo.node = id;
  undo.record = node;
  undo.path = value;
  if (folder != path) undo.folder = folder_value;
  undo.open_linked_access = [immutable](const state::RepositoryId& linked)
      -> asio::awaitable<state::StateResult<std::shared_ptr<const state::StoreAccess>>> {
    co_return state::local_store_access(immutable, linked);
  };
  undo.working_copy.realization.operation = walk.operation;
  undo.working_copy.realization.store = walk.access->read_context();
  undo.working_copy.realization.key_form = working_copy::ModifiedTimeKeyForm{walk.access->repository_id};
  undo.working_copy.realization.progress = std::make_shared<state::RealizeProgress>();
  // Only deletions reach the folder, and its files were compared with the pin just now.
  undo.working_copy.realization.force = true;
  undo.skip_verification = true;
  undo.no_remote_writes = dry_run || !walk.operation;
  auto undone = co_await link::undo_added_link(undo);
  if (!undone) co_return std::unexpected(UnstageError(std::move(undone).error()));
  co_return UnstageResult<void>{};
}

// A staged add no commit holds: the node goes at the end of the run; an
// added link is undone first.
asio::awaitable<UnstageResult<void>> reset_staged_add(UnstageWalk& walk, const std::string& path, NodeId id,
                                                      const Node& node) {
  VOSSEL_LOG(base::kLogDebug, kUnstageLogTarget, "Discarding staged add " + std::to_string(id));
  if (node.is_link()) {
    auto undone = co_await undo_staged_link_add(walk, path, id, node);
    if (!undone) co_return undone;
  }
  walk.discards->add(walk.access->repository_id, id, walk.entry);
  walk.modified = true;
  if (!node.is_directory()) {
    walk.counters->adds_discarded.fetch_add(1, std::memory_order_relaxed);
    emit_path_unstaged(shown_path_of(walk, path), 2);
  } else {
    walk.counters->nodes_unstaged.fetch_add(1, std::memory_order_relaxed);
  }
  co_return UnstageResult<void>{};
}

// The children of an added folder lose their staged marks and stay as dirty
// adds. Gives whether something below stays staged (the filter keeps it).
asio::awaitable<UnstageResult<bool>> unstage_added_directory(UnstageWalk& walk, const std::string& path, NodeId dir,
                                                             filter::FilterPosition position) {
  bool kept = false;
  auto children = with_context(co_await state::open_child_record_walk(*walk.staged, *walk.access, dir),
                               "Failed to list directory node children");
  if (!children) co_return std::unexpected(std::move(children).error());
  for (;;) {
    auto next = with_context(co_await state::next_child_record(*children), "Failed to list directory node children");
    if (!next) co_return std::unexpected(std::move(next).error());
    if (!*next) break;
    const Node& child = (*next)->node;
    const NodeId id = (*next)->id;
    if (child.parent != dir) co_return std::unexpected(UnstageError::internal("Invalid node hierarchy in unstage walk"));
    // A child passed over for its name would keep its staged marks while
    // the folder above it loses them.
    auto named = with_context(
        co_await state::get_state_node_block_with_names(*walk.staged, *walk.access, state::block_index_of(id)), kReadNode);
    if (!named) co_return std::unexpected(std::move(named).error());
    auto name = with_context(state::lookup_node_name_in_block(**named, state::slot_of(id)), "Failed to read node name");
    if (!name) co_return std::unexpected(std::move(name).error());
    const std::string child_path = join(path, *name);
    filter::FilterPosition child_position = position;
    if (!walk.forced && walk.filter != nullptr) {
      const auto value = filter_path_of(walk, child_path);
      // Only the view keeps a child staged: the ignore rules never undo a
      // staged add that was made on purpose.
      const auto step = filter::filter_admits_path(*walk.filter, position, value, !child.is_file(),
                                                   filter::kFilterViewSet, true);
      if (step.decision != filter::kFilterAdmitted) {
        if ((child.flags & nf::Staged) != 0) kept = true;
        continue;
      }
      child_position = step.position;
    }
    if (child.is_directory()) {
      auto below = co_await unstage_added_directory(walk, child_path, id, child_position);
      if (!below) co_return std::unexpected(std::move(below).error());
      if (*below) {
        kept = true;
        continue;
      }
      walk.counters->nodes_unstaged.fetch_add(1, std::memory_order_relaxed);
    } else {
      walk.counters->files_unstaged.fetch_add(1, std::memory_order_relaxed);
      emit_path_unstaged(shown_path_of(walk, child_path), 0);
    }
    auto cleared = co_await clear_marks(walk, id, state::ClearMarks::Staged);
    if (!cleared) co_return std::unexpected(std::move(cleared).error());
  }
  co_return kept;
}

// A link folder is brought to `target` only when nothing the user changed in
// it would be lost: it is compared with the state `held` names first.
asio::awaitable<UnstageResult<void>> sync_link_folder(UnstageWalk& walk, const std::string& path, const Node& held,
                                                      const Node& target) {
  const std::string folder = disk_path_of(walk, path);
  const auto value = path::vossel_path_value_from_str(folder);
  if (in_dry_run()) co_return UnstageResult<void>{};
  if (walk.link_services == nullptr) {
    log_info("Link at " + quoted_path(folder) + " keeps its folder: no link services to sync it");
    co_return UnstageResult<void>{};
  }
  state::RepositoryContext context(walk.repository->record->stores.immutable, {});
  if (!walk.options.discard_local && !walk.forced) {
    auto checked = co_await realize::check_link_folder_unmodified(context, walk.operation, held, value);
    if (!checked) {
      if (checked.error().is<error_set::LocalModifications>() && base::log_enabled(base::kLogError))
        base::emit_vossel_log_message(base::kLogError, "vossel_revision::link::reset",
                                      "Link at '" + folder + "' has local changes (use `vossel reset " + folder +
                                          "` to discard them)");
      co_return std::unexpected(UnstageError(std::move(checked).error()).context(kLinkPathCheck));
    }
  }
  realize::LinkRealization links{&context, walk.link_services};
  co_return with_context(
      co_await realize::sync_link_repository(links, walk.operation, target, value, walk.filter),
      "Failed syncing target link");
}

asio::awaitable<UnstageResult<bool>> base_registry_holds(UnstageWalk& walk, NodeId id, const Node& link) {
  const auto target = state::linked_state_of(link);
  auto found = co_await state::find_state_link(*walk.base, *walk.access, target.repository, id);
  if (found) co_return true;
  if (found.error().is<error_set::LinkNotFound>()) co_return false;
  co_return std::unexpected(UnstageError(std::move(found).error()).context("Failed to find link registry entry"));
}

// A link whose staging changed its pin, with nothing staged inside the
// pinned state: the committed pin comes back, with its registry entry.
asio::awaitable<UnstageResult<void>> reset_link_pin(UnstageWalk& walk, const std::string& path, NodeId id,
                                                    const Node& node, const Node& base_node) {
  constexpr std::string_view kContext = "Failed to reset staged-update link";
  // Keyed by the repository the staged link names: that id stays in the
  // node, so a committed entry of another repository has no pin to give it.
  const auto target = state::linked_state_of(node);
  auto entry = co_await state::find_state_link(*walk.base, *walk.access, target.repository, id);
  if (!entry) co_return std::unexpected(UnstageError(std::move(entry).error()).context("Failed to find link registry entry").context(kContext));
  auto synced = co_await sync_link_folder(walk, path, node, base_node);
  if (!synced) co_return std::unexpected(std::move(synced).error().context(kContext));
  auto registered = co_await state::update_state_link(*walk.staged, *walk.access, entry->link_id, id, entry->signature,
                                                      entry->branch);
  if (!registered && registered.error().is<error_set::LinkNotFound>())
    registered = co_await state::add_state_link(*walk.staged, *walk.access, *entry);
  if (!registered)
    co_return std::unexpected(UnstageError(std::move(registered).error()).context("Failed to update link registry entry").context(kContext));
  auto block = with_context(co_await state::get_state_node_block(*walk.staged, *walk.access, state::block_index_of(id)),
                            kReadNode);
  if (!block) co_return std::unexpected(std::move(block).error());
  state::LinkTargetUpdate update;
  update.child = base_node.child;
  update.address = node.address;
  std::copy(base_node.address.begin(), base_node.address.begin() + 32, update.address.begin());
  auto pinned = with_context(state::update_node_in_place(*walk.staged, *block, id, update), "Failed to restore the link's pin");
  if (!pinned) co_return std::unexpected(std::move(pinned).error());
  walk.counters->nodes_unstaged.fetch_add(1, std::memory_order_relaxed);
  co_return UnstageResult<void>{};
}

// A deleted link whose entry the committed state holds: the entry and the
// link's folder come back. A file the user put where the folder was is
// theirs, so it goes only when the call discards local changes.
asio::awaitable<UnstageResult<void>> reset_removed_link(UnstageWalk& walk, const std::string& path, NodeId id,
                                                        const Node& base_node) {
  constexpr std::string_view kContext = "Failed to reset staged-remove link";
  const auto fail = [&](UnstageError error) { return std::unexpected(std::move(error).context(kContext)); };
  const auto target = state::linked_state_of(base_node);
  auto entry = co_await state::find_state_link(*walk.base, *walk.access, target.repository, id);
  if (!entry) co_return fail(UnstageError(std::move(entry).error()).context("Failed to find link registry entry"));
  const std::string folder = disk_path_of(walk, path);
  const auto value = path::vossel_path_value_from_str(folder);
  if (walk.operation) {
    auto there = co_await working_copy::provider_path_metadata(walk.operation, value);
    if (!there) co_return fail(UnstageError(std::move(there).error()).context(kLinkPathCheck));
    if (there->kind == working_copy::PathKind::File) {
      if (!walk.options.discard_local && !walk.forced) {
        if (base::log_enabled(base::kLogError))
          base::emit_vossel_log_message(base::kLogError, "vossel_revision::link::reset",
                                        "Link at '" + folder + "' has local changes (use `vossel reset " + folder +
                                            "` to discard them)");
        co_return fail(UnstageError::make(error_set::LocalModifications{}));
      }
      constexpr std::string_view kRemoveFile = "Failed to remove the file at the link path";
      if (!in_dry_run()) {
        auto removed = co_await working_copy::provider_remove_path(walk.operation, value);
        if (!removed) co_return fail(UnstageError(std::move(removed).error()).context(kRemoveFile));
        auto made = co_await working_copy::provider_path_io_operation(walk.operation, value);
        if (!made) co_return fail(UnstageError(std::move(made).error()).context(kRemoveFile));
      }
    }
  }
  const auto open_link = state::local_store_link_opener(walk.repository->record->stores.immutable);
  auto source = co_await link::resolve_link_source_path(open_link, base_node);
  if (!source) co_return fail(UnstageError(std::move(source).error()).context("Failed resolving link source path"));
  auto linked = co_await open_link(target.repository, target.address);
  if (!linked) co_return fail(UnstageError(std::move(linked).error()).context("Failed checking link source paths"));
  auto links = co_await link::list_links(*linked->state, *linked->access);
  if (!links) co_return fail(UnstageError(std::move(links).error()).context("Failed checking link source paths"));
  auto put = co_await state::add_state_link(*walk.staged, *walk.access, *entry);
  if (!put) co_return fail(UnstageError(std::move(put).error()).context("Failed to restore link registry entry"));
  walk.modified = true;
  if (walk.operation && !in_dry_run()) {
    auto made = co_await working_copy::provider_path_io_operation(walk.operation, value);
    if (!made) co_return fail(UnstageError(std::move(made).error()).context("Failed to recreate the link directory"));
  }
  auto synced = co_await sync_link_folder(walk, path, base_node, base_node);
  if (!synced) co_return std::unexpected(std::move(synced).error().context(kContext));
  co_return UnstageResult<void>{};
}

// Whether the file at `path` holds what node `id` now records (content and
// executable bit); then its dirty marks go. A path that cannot be examined,
// or holds no file, keeps them.
asio::awaitable<UnstageResult<bool>> clear_dirty_when_unchanged(UnstageWalk& walk, const std::string& path, NodeId id) {
  const auto value = path::vossel_path_value_from_str(path);
  auto there = co_await working_copy::provider_path_metadata(walk.operation, value);
  if (!there || there->kind != working_copy::PathKind::File) co_return false;
  auto node = co_await read_node(*walk.staged, *walk.access, id);
  if (!node) co_return std::unexpected(std::move(node).error());
  if (!node->is_file() || (node->flags & nf::Dirty) == 0) co_return false;
  if (there->executable != working_copy::Executable::Undetermined &&
      (there->executable == working_copy::Executable::Yes) != ((node->mode & 1) != 0))
    co_return false;
  state_data::FileProbeRequest request;
  request.disk_time = there->modified_ms;
  request.disk_size = there->size;
  request.node = *node;
  request.path = value;
  auto outcome = with_context(co_await state_data::probe_path_and_refresh_store_records(*walk.probe, request),
                              "Failed to check if file was modified");
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  if (!state_data::probe_outcome_unchanged(*outcome)) co_return false;
  auto cleared = co_await clear_marks(walk, id, state::ClearMarks::Dirty);
  if (!cleared) co_return std::unexpected(std::move(cleared).error());
  co_return true;
}

// Where a node staging moved stands once its move is unstaged.
struct MoveReturn {
  bool returned = false;
  NodeId home_parent = state::INVALID_NODE;
  std::string home_path;
};

// A node that staging moved goes back to the place the committed tree gives
// it: before the move was staged the working copy showed that place deleted
// and the new one added, and a later stage of the move starts from there.
// Only a node whose parent or name hash staging changed is touched (a rename
// in letter case alone stays). When the place is taken by another node, or
// its folder is gone, the node stays where it is as a move the working copy
// made (`DirtyMove`), which a commit takes back while it is not staged. A
// returned node that is dirty keeps `Dirty` (without the move bit) on its new
// chain of ancestors.
asio::awaitable<UnstageResult<MoveReturn>> return_staged_move(UnstageWalk& walk, NodeId id, const Node& node,
                                                              const std::optional<Node>& base_node) {
  constexpr std::string_view kContext = "Failed to return the node of an unstaged move";
  MoveReturn out;
  if (!carries(node.flags, nf::StagedMove) || !base_node || kind_of(*base_node) != kind_of(node) ||
      (base_node->parent == node.parent && base_node->name_hash == node.name_hash))
    co_return out;
  bool stays = false;
  auto holder = co_await state::find_child_by_name_hash(*walk.staged, *walk.access, base_node->parent,
                                                        base_node->name_hash);
  if (holder) {
    stays = *holder != id;
  } else if (!holder.error().is<error_set::NodeNotFound>()) {
    co_return std::unexpected(UnstageError(std::move(holder).error()).context(kContext));
  }
  if (!stays) {
    auto back = with_context(co_await state::return_dirty_move(*walk.staged, *walk.access,
                                                               state::read_state_reference_hash(*walk.base), id, false),
                             kContext);
    if (!back) co_return std::unexpected(std::move(back).error());
    if (back->outcome == state::DirtyMoveReturn::Unchanged || back->outcome == state::DirtyMoveReturn::Discarded)
      co_return out;
    stays = back->outcome != state::DirtyMoveReturn::Returned;
  }
  walk.modified = true;
  auto now = co_await read_node(*walk.staged, *walk.access, id);
  if (!now) co_return std::unexpected(std::move(now).error());
  if (stays) {
    log_info("Unstaged move of node " + std::to_string(id) + " cannot return: kept as a working-copy move");
    state::MarkRequest request;
    request.node = id;
    request.dirty = state::MarkPart{nf::DirtyMove, true};
    auto marked = with_context(co_await state::mark_node_and_ancestors(*walk.staged, *walk.access, request), kContext);
    if (!marked) co_return std::unexpected(std::move(marked).error());
    co_return out;
  }
  if ((now->flags & nf::Dirty) != 0) {
    state::MarkRequest request;
    request.node = id;
    request.dirty = state::MarkPart{nf::Dirty, true};
    auto marked = with_context(co_await state::mark_node_and_ancestors(*walk.staged, *walk.access, request), kContext);
    if (!marked) co_return std::unexpected(std::move(marked).error());
  }
  auto home = with_context(co_await state::get_state_node_path(*walk.staged, *walk.access, id), kContext);
  if (!home) co_return std::unexpected(std::move(home).error());
  log_info("Unstaged move of node " + std::to_string(id) + " returned to " + *home);
  out.returned = true;
  out.home_parent = now->parent;
  out.home_path = std::move(*home);
  co_return out;
}

asio::awaitable<UnstageResult<void>> unstage_node(UnstageWalk& walk, std::string path, NodeId id,
                                                  filter::FilterPosition parent_filter) {
  // 1. The engine's own folder is never the user's.
  if (names_engine_folder(path)) {
    log_info("Ignore dot directory " + path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1));
    co_return UnstageResult<void>{};
  }
  // 2.
  auto read = co_await read_node(*walk.staged, *walk.access, id);
  if (!read) co_return std::unexpected(std::move(read).error());
  const Node node = *read;
  if (node.is_discarded()) co_return UnstageResult<void>{};

  // 3-4. The filter.
  filter::FilterPosition position = parent_filter;
  if (!walk.forced && walk.filter != nullptr && !path.empty()) {
    const auto value = filter_path_of(walk, path);
    const auto& filter = *walk.filter;
    const bool is_dir = !node.is_file();
    auto step = filter::filter_admits_path(filter, parent_filter, value, is_dir, 3, true);
    if (step.decision != filter::kFilterAdmitted) {
      bool changed = (node.flags & nf::Staged) != 0;
      if (!changed && (node.flags & nf::Dirty) != 0) {
        state::ReferenceStateCache cache;
        auto differs = with_context(co_await state::check_node_changed(*walk.staged, *walk.access, cache, id, node.flags),
                                    "Failed to read the revision the staged tree was built on");
        if (!differs) co_return std::unexpected(std::move(differs).error());
        changed = *differs;
      }
      const std::uint8_t sets = changed ? static_cast<std::uint8_t>(3 | filter::kFilterNoIgnoredDecision) : 3;
      step = filter::filter_admits_path(filter, parent_filter, value, is_dir, sets, true);
      if (step.decision != filter::kFilterAdmitted) {
        filter::emit_path_event(value, step.decision);
        log_info("Node excluded by filter: " + path);
        co_return UnstageResult<void>{};
      }
    }
    position = step.position;
  }
  log_info("Found node " + std::to_string(id));

  // 5.
  if ((node.flags & nf::Staged) == 0 && !walk.forced) {
    log_info("Node " + std::to_string(id) + " is not staged");
    co_return UnstageResult<void>{};
  }

  const bool staged_add = carries(node.flags, nf::StagedAdd);
  const bool staged_delete = carries(node.flags, nf::StagedDelete);
  std::optional<Node> base_node;
  bool added_kept_below = false;
  bool pin_kept = false;  // a changed link pin stays: something inside is staged
  MoveReturn moved_back;

  if (staged_add) {
    // 6. An add stays as a dirty add; a link add has no folder of its own.
    if (node.is_link()) co_return co_await reset_staged_add(walk, path, id, node);
    log_info("Unstaging staged add " + std::to_string(id) + ": keep as dirty add");
    if (node.is_directory()) {
      auto kept = co_await unstage_added_directory(walk, path, id, position);
      if (!kept) co_return std::unexpected(std::move(kept).error());
      added_kept_below = *kept;
    }
    if (!added_kept_below) {
      auto cleared = co_await clear_marks(walk, id, state::ClearMarks::Staged);
      if (!cleared) co_return std::unexpected(std::move(cleared).error());
    }
    walk.modified = true;
  } else {
    // 7.
    auto base_read = co_await read_base_node(walk, id);
    if (!base_read) co_return std::unexpected(std::move(base_read).error());
    base_node = *base_read;

    // 7.1 A changed pin with nothing staged inside the pinned state.
    if (node.is_link() && (node.flags & nf::Staged) != 0 && !staged_delete &&
        (!base_node || !base_node->is_link() ||
         !std::equal(node.address.begin(), node.address.begin() + 32, base_node->address.begin()) ||
         node.child != base_node->child)) {
      const auto pinned = state::linked_state_of(node);
      auto linked_access = state::local_store_access(walk.repository->record->stores.immutable, pinned.repository);
      auto linked = co_await state::open_state_header(*linked_access, pinned.address);
      if (!linked)
        co_return std::unexpected(UnstageError(std::move(linked).error())
                                      .context("Failed deserializing linked state")
                                      .context("Failed to check link staged pin change"));
      auto below = co_await any_child_carries(**linked, *linked_access, node.child, nf::Staged,
                                             "Failed checking linked node children");
      if (!below) co_return std::unexpected(std::move(below).error().context("Failed to check link staged pin change"));
      pin_kept = *below;
      if (!*below) {
        // A committed node that is no link has no pin to come back.
        if (!base_node || !base_node->is_link())
          co_return std::unexpected(UnstageError::make(error_set::LinkNotFound{})
                                        .context("Failed to find link registry entry")
                                        .context("Failed to reset staged-update link"));
        auto reset = co_await reset_link_pin(walk, path, id, node, *base_node);
        if (!reset) co_return std::unexpected(std::move(reset).error());
      }
    }

    TakenBack back;
    // 7.2
    if (node.is_file() && carries(node.flags, nf::StagedModify) && base_node && base_node->is_file()) {
      back.mode = base_node->mode;
      back.size = base_node->size;
    }
    // 7.3 Content staging never stored: the committed content stands again.
    const bool no_content = std::all_of(node.address.begin(), node.address.begin() + 32, [](auto b) { return b == 0; });
    if (node.is_file() && (node.flags & nf::Staged) != 0 && no_content) {
      if (base_node && base_node->is_file()) {
        back.mode = base_node->mode;
        back.size = base_node->size;
        back.address = base_node->address;
      } else if (node.size != 0) {
        co_return std::unexpected(UnstageError::internal(
                                      "A staged file holds content no commit stored, and the current revision holds "
                                      "no file to take back")
                                      .context("taking back the content of " + path));
      }
    }
    walk.modified = true;
    // A link that keeps its staged pin and is not descended into keeps
    // its staged marks: without them nothing would name the staged changes
    // inside, and they would be dropped with the staged state.
    const bool keeps_staged_pin = pin_kept && walk.options.single_node;
    if ((!node.is_directory() || walk.options.single_node) && !keeps_staged_pin) {
      auto rewritten = co_await rewrite_in_place(walk, id, node, back);
      if (!rewritten) co_return std::unexpected(std::move(rewritten).error());
      auto returned = co_await return_staged_move(walk, id, node, base_node);
      if (!returned) co_return std::unexpected(std::move(returned).error());
      moved_back = std::move(*returned);
    }
  }

  // 7.6 A dirty file the working copy holds unchanged is clean again.
  bool dirty = (node.flags & nf::Dirty) != 0;
  if (dirty && node.is_file() && !staged_add && walk.probe) {
    auto cleaned = co_await clear_dirty_when_unchanged(walk, moved_back.returned ? moved_back.home_path : path, id);
    if (!cleaned) co_return std::unexpected(std::move(cleaned).error());
    dirty = !*cleaned;
  }

  // 9. The parents lose staged marks nothing below them needs any more.
  if (!state::is_no_node(node.parent)) {
    auto climbed = co_await clear_parent_staged_marks(walk, node.parent);
    if (!climbed) co_return std::unexpected(std::move(climbed).error());
    if (!dirty) {
      auto cleared = with_context(
          co_await state::clear_state_node(*walk.staged, *walk.access, node.parent, state::ClearMode::RecheckAncestors),
          "Failed to clear the dirty parents");
      if (!cleared) co_return std::unexpected(std::move(cleared).error());
    }
  }
  // The folder a returned node came back to lost what staging the move marked there.
  if (moved_back.returned && moved_back.home_parent != node.parent) {
    auto climbed = co_await clear_parent_staged_marks(walk, moved_back.home_parent);
    if (!climbed) co_return std::unexpected(std::move(climbed).error());
  }

  // 11. By kind.
  if (node.is_link()) {
    log_info("Processing link node " + std::to_string(id) + " at path " + quoted_path(path) + " in repository " +
             state::hex_lower(walk.access->repository_id));
    if (staged_delete) {
      bool held = false;
      if (base_node && base_node->is_link()) {
        auto holds = co_await base_registry_holds(walk, id, *base_node);
        if (!holds) co_return std::unexpected(std::move(holds).error());
        held = *holds;
      }
      if (!held) {
        walk.discards->add(walk.access->repository_id, id, walk.entry);
      } else {
        auto reset = co_await reset_removed_link(walk, path, id, *base_node);
        if (!reset) co_return std::unexpected(std::move(reset).error());
        auto cleared = with_context(
            co_await state::clear_state_node(*walk.staged, *walk.access, id, state::ClearMode::ClearDirty),
            "Failed to clear the dirty parents");
        if (!cleared) co_return std::unexpected(std::move(cleared).error());
        walk.counters->nodes_unstaged.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (walk.options.single_node) {
      log_info("Single node option set, skipping link directory processing");
      co_return UnstageResult<void>{};
    }
    if (!staged_delete && !staged_add && base_node && base_node->is_link()) {
      // Whatever is still staged inside the linked repository goes too.
      auto now = co_await read_node(*walk.staged, *walk.access, id);
      if (!now) co_return std::unexpected(std::move(now).error());
      if (!std::equal(now->address.begin(), now->address.begin() + 32, base_node->address.begin())) {
        // Opened here, the link's states fail as the link's own unstage; the
        // walk inside then finds the entry registered.
        constexpr std::string_view kLinkNodes = "Failed to unstage link nodes";
        auto entry = co_await linked_state_entry(walk, id, *now, kLinkNodes, kLinkNodes);
        if (!entry) co_return std::unexpected(std::move(entry).error());
        auto inside = co_await unstage_inside_link(walk, path, id, *now, std::string());
        if (!inside) co_return std::unexpected(std::move(inside).error());
      }
    }
    // A link is a node, not a file: it was counted where its pin or entry
    // came back, and it sends no path event.
    co_return UnstageResult<void>{};
  }
  if (node.is_file()) {
    walk.counters->files_unstaged.fetch_add(1, std::memory_order_relaxed);
    emit_path_unstaged(shown_path_of(walk, path), 0);
    co_return UnstageResult<void>{};
  }
  if (walk.options.single_node) co_return UnstageResult<void>{};
  if (staged_add) {
    if (!added_kept_below) walk.counters->nodes_unstaged.fetch_add(1, std::memory_order_relaxed);
    co_return UnstageResult<void>{};
  }
  auto children = co_await unstage_directory_children(walk, path, id, position);
  if (!children) co_return std::unexpected(std::move(children).error());
  auto again = co_await read_node(*walk.staged, *walk.access, id);
  if (!again) co_return std::unexpected(std::move(again).error());
  bool unstaged = (again->flags & nf::Staged) == 0;
  if (unstaged) {
    walk.counters->nodes_unstaged.fetch_add(1, std::memory_order_relaxed);
  } else {
    auto cleared = co_await clear_parent_staged_marks(walk, id);
    if (!cleared) co_return std::unexpected(std::move(cleared).error());
    unstaged = *cleared;
    if (*cleared) walk.counters->nodes_unstaged.fetch_add(1, std::memory_order_relaxed);
  }
  // A folder moves back only once nothing inside it stays staged.
  if (unstaged && !staged_add) {
    auto returned = co_await return_staged_move(walk, id, node, base_node);
    if (!returned) co_return std::unexpected(std::move(returned).error());
    if (returned->returned) {
      auto climbed = co_await clear_parent_staged_marks(walk, returned->home_parent);
      if (!climbed) co_return std::unexpected(std::move(climbed).error());
    }
  }
  co_return UnstageResult<void>{};
}

struct Replacement {
  NodeId sibling = state::INVALID_NODE;
  bool replaces = false;
};

// For an add: the later sibling with the same name, and whether it is a
// staged delete of another kind that the add took the place of.
asio::awaitable<UnstageResult<Replacement>> find_replaced_sibling(UnstageWalk& walk, NodeId id) {
  auto add = co_await read_node(*walk.staged, *walk.access, id);
  if (!add) co_return std::unexpected(std::move(add).error());
  Replacement out;
  if (!is_add(add->flags)) co_return out;
  state::SiblingCycleDetector detector;
  for (NodeId next = add->sibling; !state::is_no_node(next);) {
    auto entry = co_await read_node(*walk.staged, *walk.access, next);
    if (!entry) co_return std::unexpected(std::move(entry).error());
    auto matches = with_context(state::check_node_parent_matches(entry->parent, next, add->parent, detector),
                                "Invalid node hierarchy");
    if (!matches) co_return std::unexpected(std::move(matches).error());
    if (entry->name_hash == add->name_hash) {
      out.sibling = next;
      out.replaces = carries(entry->flags, nf::StagedDelete) && kind_of(*entry) != kind_of(*add);
      co_return out;
    }
    next = entry->sibling;
  }
  co_return out;
}

// An add that took the place of a deleted entry of another kind: the deleted
// entry is unstaged, and the add, which cannot stand beside it, is dropped.
asio::awaitable<UnstageResult<void>> unstage_replaced_pair(UnstageWalk& walk, const std::string& path, NodeId deleted,
                                                           NodeId add, const filter::FilterPosition& position) {
  auto entry = co_await read_node(*walk.staged, *walk.access, deleted);
  if (!entry) co_return std::unexpected(std::move(entry).error());
  bool registered = true;
  if (entry->is_link()) {
    auto holds = co_await base_registry_holds(walk, deleted, *entry);
    if (!holds) co_return std::unexpected(std::move(holds).error());
    registered = *holds;
  }
  auto first = co_await unstage_node(walk, path, deleted, position);
  if (!first) co_return std::unexpected(std::move(first).error());
  if (!registered) co_return co_await unstage_node(walk, path, add, position);
  auto added = co_await read_node(*walk.staged, *walk.access, add);
  if (!added) co_return std::unexpected(std::move(added).error());
  co_return co_await reset_staged_add(walk, path, add, *added);
}

asio::awaitable<UnstageResult<void>> unstage_directory_children(UnstageWalk& walk, std::string path, NodeId dir,
                                                                filter::FilterPosition position) {
  constexpr std::string_view kList = "Failed to list directory node children";
  auto children = with_context(co_await state::open_named_child_walk(*walk.staged, *walk.access, dir), kList);
  if (!children) co_return std::unexpected(std::move(children).error());
  std::vector<NodeId> visited;
  std::optional<std::set<std::uint64_t>> deleted_names;
  for (;;) {
    auto next = with_context(co_await state::next_child_with_name(*children), kList);
    if (!next) co_return std::unexpected(std::move(next).error());
    if (!*next) break;
    const NodeId id = (*next)->id;
    const Node& child = (*next)->node;
    if (std::find(visited.begin(), visited.end(), id) != visited.end()) continue;
    const std::string child_path = join(path, (*next)->name);
    if (is_add(child.flags)) {
      if (!deleted_names) {
        deleted_names.emplace();
        auto scan = with_context(co_await state::open_child_record_walk(*walk.staged, *walk.access, dir), kList);
        if (!scan) co_return std::unexpected(std::move(scan).error());
        for (;;) {
          auto entry = with_context(co_await state::next_child_record(*scan), kList);
          if (!entry) co_return std::unexpected(std::move(entry).error());
          if (!*entry) break;
          if (carries((*entry)->node.flags, nf::StagedDelete)) deleted_names->insert((*entry)->node.name_hash);
        }
      }
      if (deleted_names->contains(child.name_hash)) {
        auto replaced = co_await find_replaced_sibling(walk, id);
        if (!replaced) co_return std::unexpected(std::move(replaced).error());
        if (replaced->replaces) {
          visited.push_back(replaced->sibling);
          auto pair = co_await unstage_replaced_pair(walk, child_path, replaced->sibling, id, position);
          if (!pair) co_return std::unexpected(std::move(pair).error());
          continue;
        }
      }
    }
    auto step = co_await unstage_node(walk, child_path, id, position);
    if (!step) co_return std::unexpected(std::move(step).error());
  }
  co_return UnstageResult<void>{};
}

}  // namespace

namespace {

// Discards `ids` with their subtrees from `staged`, in list order; the first
// failure leaves the later ids in place.
asio::awaitable<UnstageResult<bool>> discard_nodes_in_repository(state::State& staged, const state::StoreAccess& access,
                                                                 const std::vector<NodeId>& ids) {
  if (ids.empty()) co_return false;
  log_info("Discarding " + std::to_string(ids.size()) + " nodes in repository " + state::hex_lower(access.repository_id));
  for (const state::NodeId id : ids) {
    log_info("Discarding node " + std::to_string(id));
    auto node = with_context(co_await state::read_state_node(staged, access, id), "Failed to discard node");
    if (!node) co_return std::unexpected(std::move(node).error());
    if (node->is_discarded()) continue;
    auto discarded =
        with_context(co_await state::discard_state_node(staged, access, id, state::DiscardOptions{}), "Failed to discard node");
    if (!discarded) co_return std::unexpected(std::move(discarded).error());
    if (!state::is_no_node(node->parent)) {
      auto cleared = with_context(
          co_await state::clear_state_node(staged, access, node->parent, state::ClearMode::RecheckAncestors),
          "Failed to discard node");
      if (!cleared) co_return std::unexpected(std::move(cleared).error());
    }
  }
  co_return true;
}

}  // namespace

asio::awaitable<UnstageResult<bool>> discard_collected_nodes(UnstageWalk& walk, DiscardMap& discards,
                                                             LinkedStateMap& linked) {
  bool own = false;
  for (const auto& batch : discards.take()) {
    if (!batch.via && batch.repository == walk.access->repository_id) {
      auto discarded = co_await discard_nodes_in_repository(*walk.staged, *walk.access, batch.nodes);
      if (!discarded) co_return std::unexpected(std::move(discarded).error());
      own = own || *discarded;
      continue;
    }
    auto entry = batch.via ? batch.via : linked.find_repository(batch.repository);
    if (!entry) continue;
    auto discarded = co_await discard_nodes_in_repository(*entry->staged, *entry->access, batch.nodes);
    if (!discarded) co_return std::unexpected(std::move(discarded).error());
    if (*discarded) entry->modified = true;
  }
  co_return own;
}

std::string disk_path_of(const UnstageWalk& walk, std::string_view path) {
  const std::string_view root = walk.tree_root;
  if (!root.empty()) {
    if (path == root) {
      path = {};
    } else if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
      path.remove_prefix(root.size() + 1);
    }
  }
  return path.empty() ? walk.disk_root : join(walk.disk_root, path);
}

std::string shown_path_of(const UnstageWalk& walk, std::string_view path) {
  if (walk.shown_root.empty()) return std::string(path);
  return path.empty() ? walk.shown_root : join(walk.shown_root, path);
}

bool names_engine_folder(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == ".") return false;
  return state::is_engine_folder_component(name);
}

namespace {

// A path below a link: the rest of it is unstaged in the linked staged state
// against the linked state the committed tree pins. What the link then pins
// is settled after the run's last path (`store_linked_staged_states`).
asio::awaitable<UnstageResult<void>> unstage_in_link(UnstageWalk& walk, const std::string& path) {
  constexpr std::string_view kChain = "Failed to resolve link chain";
  // The outermost link on the path; links further in are resolved by the
  // walk in the linked state, one level at a time.
  std::size_t cut = 0;
  std::optional<std::pair<NodeId, Node>> link;
  while (!link) {
    cut = path.find('/', cut + 1);
    if (cut == std::string::npos) co_return UnstageResult<void>{};
    auto prefix = co_await state::find_node_by_path(*walk.staged, *walk.access, path.substr(0, cut), state::LinkOpener{});
    if (!prefix) co_return std::unexpected(UnstageError(std::move(prefix).error()).context(kChain));
    auto node = with_context(co_await state::read_state_node(*walk.staged, *walk.access, prefix->node), kReadNode);
    if (!node) co_return std::unexpected(std::move(node).error().context(kChain));
    if (node->is_link()) link.emplace(prefix->node, *node);
  }
  co_return co_await unstage_inside_link(walk, path.substr(0, cut), link->first, link->second, path.substr(cut + 1));
}

// The entry of the link `link_id` of the walk's staged state: the one an
// earlier path registered, or a new one with the linked staged state the
// link pins now and the linked state its committed pin names.
asio::awaitable<UnstageResult<std::shared_ptr<LinkedStateEntry>>> linked_state_entry(UnstageWalk& walk, NodeId link_id,
                                                                                   const Node& link_node,
                                                                                   std::string_view staged_context,
                                                                                   std::string_view base_context) {
  const auto pinned = state::linked_state_of(link_node);
  const LinkedStateMap::Key key{pinned.repository, walk.access->repository_id, link_id};
  if (auto known = walk.linked->find(key)) co_return known;
  auto entry = std::make_shared<LinkedStateEntry>();
  entry->repository = pinned.repository;
  entry->holder = walk.access->repository_id;
  entry->link_node = link_id;
  entry->link_record = link_node;
  entry->outer = walk.entry;
  entry->depth = walk.entry ? walk.entry->depth + 1 : 1;
  entry->access = state::local_store_access(walk.repository->record->stores.immutable, pinned.repository);
  auto staged = co_await state::open_state_header(*entry->access, pinned.address);
  if (!staged)
    co_return std::unexpected(UnstageError(std::move(staged).error()).context(staged_context));
  entry->staged = *staged;
  auto base_link = co_await read_base_node(walk, link_id);
  if (!base_link) co_return std::unexpected(std::move(base_link).error());
  if (*base_link && (*base_link)->is_link() && state::linked_state_of(**base_link).repository == pinned.repository)
    entry->base_link = **base_link;
  entry->base_address = entry->base_link ? state::linked_state_of(*entry->base_link).address
                                         : state::read_state_reference_hash(*entry->staged);
  auto base = co_await state::open_state_header(*entry->access, entry->base_address);
  if (!base) co_return std::unexpected(UnstageError(std::move(base).error()).context(base_context));
  entry->base = *base;
  co_return walk.linked->upsert(key, std::move(entry));
}

asio::awaitable<UnstageResult<void>> unstage_inside_link(UnstageWalk& walk, const std::string& link_path,
                                                         NodeId link_id, Node link_node, std::string rest) {
  const auto pinned = state::linked_state_of(link_node);
  log_info("Transition into linked repository: from " + state::hex_lower(walk.access->repository_id) + " to " +
           state::hex_lower(pinned.repository) + ", node=" + std::to_string(link_id));
  auto entry = co_await linked_state_entry(walk, link_id, link_node);
  if (!entry) co_return std::unexpected(std::move(entry).error());

  UnstageWalk inner;
  inner.repository = walk.repository;
  inner.access = (*entry)->access;
  inner.filter = walk.filter;
  inner.staged = (*entry)->staged;
  inner.base = (*entry)->base;
  inner.operation = walk.operation;
  inner.options = walk.options;
  inner.link_services = walk.link_services;
  inner.forced = walk.forced;
  inner.counters = walk.counters;
  inner.discards = walk.discards;
  inner.linked = walk.linked;
  inner.entry = *entry;
  inner.disk_root = disk_path_of(walk, link_path);
  inner.shown_root = shown_path_of(walk, link_path);
  auto done = co_await unstage_path_task(inner, rest, "Failed to find node in linked repository");
  if (inner.modified) (*entry)->modified = true;
  co_return done;
}

// The walk of the state that holds `entry`'s link: the repository's own, or
// the staged state of the link it lies behind.
void walk_of_holder(const UnstageWalk& walk, const LinkedStateEntry& entry, UnstageWalk& holder) {
  holder.repository = walk.repository;
  holder.operation = walk.operation;
  holder.options = walk.options;
  holder.link_services = walk.link_services;
  holder.forced = walk.forced;
  holder.counters = walk.counters;
  holder.discards = walk.discards;
  holder.linked = walk.linked;
  holder.entry = entry.outer;
  holder.access = entry.outer ? entry.outer->access : walk.access;
  holder.staged = entry.outer ? entry.outer->staged : walk.staged;
  holder.base = entry.outer ? entry.outer->base : walk.base;
}

// The holder's link list entry follows the pin its link node now names:
// status, merges and later staging read the pin from the list. A holder
// whose list has no entry for the link has nothing to follow.
asio::awaitable<UnstageResult<void>> follow_link_list_entry(UnstageWalk& holder, const LinkedStateEntry& entry,
                                                            const state::Hash32& pin) {
  auto listed = co_await state::find_state_link(*holder.staged, *holder.access, entry.repository, entry.link_node);
  if (!listed && listed.error().is<error_set::LinkNotFound>()) co_return UnstageResult<void>{};
  if (!listed) co_return std::unexpected(UnstageError(std::move(listed).error()));
  auto updated = co_await state::update_state_link(*holder.staged, *holder.access, entry.repository, entry.link_node,
                                                   pin, listed->branch);
  if (!updated) co_return std::unexpected(UnstageError(std::move(updated).error()));
  co_return UnstageResult<void>{};
}

asio::awaitable<UnstageResult<void>> settle_linked_entry(UnstageWalk& holder, LinkedStateEntry& entry) {
  const NodeId link_id = entry.link_node;
  auto staged_left = with_context(
      co_await state::any_child_matches(*entry.staged, *entry.access, state::ROOT_NODE,
                                        [](const Node& n) { return (n.flags & nf::Staged) != 0; }),
      "Failed to check node children");
  if (!staged_left) co_return std::unexpected(std::move(staged_left).error());
  auto block = with_context(
      co_await state::get_state_node_block(*holder.staged, *holder.access, state::block_index_of(link_id)), kReadNode);
  if (!block) co_return std::unexpected(std::move(block).error());
  state::LinkTargetUpdate update;
  if (!*staged_left && entry.base_link) {
    // Nothing staged inside: the link is as committed again.
    update.child = entry.base_link->child;
    update.address = entry.base_link->address;
    auto pinned_back = with_context(state::update_node_in_place(*holder.staged, *block, link_id, update),
                                    "Failed to restore the link's pin");
    if (!pinned_back) co_return std::unexpected(std::move(pinned_back).error());
    auto followed = co_await follow_link_list_entry(holder, entry, entry.base_address);
    if (!followed) co_return followed;
    if ((entry.link_record.flags & nf::StagedAdd) != nf::StagedAdd) {
      auto rewritten = co_await rewrite_in_place(holder, link_id, entry.link_record, TakenBack{});
      if (!rewritten) co_return std::unexpected(std::move(rewritten).error());
    }
  } else {
    state::base_state_on_reference(*entry.staged, entry.base_address);
    auto stored = co_await state::store_state(*entry.staged, *entry.access);
    if (!stored) co_return std::unexpected(UnstageError(std::move(stored).error()));
    VOSSEL_LOG(base::kLogDebug, link::kLinkLogTarget,
               "Updating link node hash: node=" + std::to_string(link_id) + ", old_hash=" +
                   state::hex_lower(state::linked_state_of(entry.link_record).address) +
                   ", new_hash=" + state::hex_lower(*stored));
    update.state_address = *stored;
    auto repinned = state::update_node_in_place(*holder.staged, *block, link_id, update);
    if (!repinned) co_return std::unexpected(UnstageError(std::move(repinned).error()));
    auto followed = co_await follow_link_list_entry(holder, entry, *stored);
    if (!followed) co_return followed;
    if (*staged_left) {
      state::MarkRequest request;
      request.node = link_id;
      request.staged = state::MarkPart{nf::StagedModify, false};
      auto marked = with_context(co_await state::mark_node_and_ancestors(*holder.staged, *holder.access, request),
                                 "Failed to mark the link staged");
      if (!marked) co_return std::unexpected(std::move(marked).error());
    }
  }
  holder.modified = true;
  if (!state::is_no_node(entry.link_record.parent)) {
    auto climbed = co_await clear_parent_staged_marks(holder, entry.link_record.parent);
    if (!climbed) co_return std::unexpected(std::move(climbed).error());
  }
  co_return UnstageResult<void>{};
}

}  // namespace

asio::awaitable<UnstageResult<bool>> store_linked_staged_states(UnstageWalk& walk, LinkedStateMap& linked) {
  bool changed = false;
  for (const auto& entry : linked.deepest_first()) {
    if (!entry->modified) continue;
    UnstageWalk holder;
    walk_of_holder(walk, *entry, holder);
    auto settled = co_await settle_linked_entry(holder, *entry);
    if (!settled) co_return std::unexpected(std::move(settled).error().context("Failed to unstage link nodes"));
    if (!holder.modified) continue;
    if (entry->outer) {
      entry->outer->modified = true;
    } else {
      changed = true;
    }
  }
  co_return changed;
}

asio::awaitable<UnstageResult<void>> unstage_path_task(UnstageWalk& walk, std::string path,
                                                       std::string_view lookup_context) {
  log_info("Unstaging path: " + repository::repository_log_label(walk.repository->name) + "/" + path);
  const bool filtered = !walk.forced && walk.filter != nullptr;
  if (path.empty()) {
    if (walk.options.single_node) co_return UnstageResult<void>{};
    log_info("Unstaging the repository from root");
    // A linked tree's root is the link's folder: its children are judged below it.
    filter::FilterPosition root_position{};
    if (filtered && !walk.disk_root.empty())
      root_position = filter::filter_match_path(*walk.filter, filter_path_of(walk, path));
    co_return co_await unstage_directory_children(walk, std::string(), state::ROOT_NODE, root_position);
  }
  // Reported and compared under the requested spelling, the path would name
  // an entry the disk does not hold where letter case counts. A linked
  // walk's path lies below the link and was matched before.
  if (walk.paths_on_disk && walk.entry == nullptr && walk.operation)
    if (auto cased = co_await stage::match_path_case_on_disk(walk.operation, path)) path = std::move(*cased);
  // Links are crossed so that a path inside one is told apart from a missing one.
  const auto store = walk.repository->record->stores.immutable;
  state::LinkOpener open_link = [store](const state::RepositoryId& id,
                                        const state::Hash32& address) -> asio::awaitable<state::StateResult<state::OpenedLink>> {
    auto access = state::local_store_access(store, id);
    auto opened = co_await state::open_state_header(*access, address);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    co_return state::OpenedLink{access, *opened};
  };
  auto found = co_await state::find_node_by_path(*walk.staged, *walk.access, path, open_link);
  if (!found) {
    if (found.error().is<error_set::NodeNotFound>()) {
      log_info("Path " + path + " names no node");
      co_return UnstageResult<void>{};
    }
    co_return std::unexpected(UnstageError(std::move(found).error()).context(lookup_context));
  }
  if (found->repository != walk.access->repository_id) co_return co_await unstage_in_link(walk, path);
  // The node step judges the path from its parent's position, so what the
  // folders above it decided still holds.
  filter::FilterPosition parent_position{};
  if (filtered)
    parent_position = filter::filter_match_path(*walk.filter, path::vossel_path_value_parent(filter_path_of(walk, path)));
  auto replaced = co_await find_replaced_sibling(walk, found->node);
  if (!replaced) co_return std::unexpected(std::move(replaced).error());
  if (replaced->replaces)
    co_return co_await unstage_replaced_pair(walk, path, replaced->sibling, found->node, parent_position);
  co_return co_await unstage_node(walk, path, found->node, parent_position);
}

}  // namespace vossel::unstage::detail
