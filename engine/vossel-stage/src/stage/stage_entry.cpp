#include "vossel/stage/stage_entry.hpp"

#include <shared_mutex>
#include <string>

#include "staging_steps.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/random_bytes.hpp"
#include "vossel/error_set/context_steps.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/stage/link_removal.hpp"
#include "vossel/stage/node_edit.hpp"
#include "vossel/stage/staging_events.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::stage {

namespace {

constexpr const char* kMarkFailed = "Failed to mark node as staged";
constexpr const char* kReadFailed = "Failed deserializing state node block";

constexpr bool carries(std::uint16_t node_flags, std::uint16_t bits) { return (node_flags & bits) == bits; }

// A merge conflict not yet resolved.
constexpr bool unresolved_conflict(std::uint16_t node_flags) {
  return carries(node_flags, flags::StagedMergeConflict) && !carries(node_flags, flags::StagedMergeResolved);
}

bool ends_with_suffix(std::string_view name, std::string_view suffix, std::size_t min_size) {
  return name.size() >= min_size && name.ends_with(suffix);
}

std::array<std::uint8_t, 16> random_uuid_v4() {
  std::array<std::uint8_t, 16> out{};
  base::fill_random(out);
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x40);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
  return out;
}

// Marks with the staged part always and the dirty part unless the run stages
// a merge (a merge result is not a working-tree change).
asio::awaitable<StageResult<void>> mark(state::State& state, const state::StoreAccess& access, NodeId node,
                                        std::uint16_t staged, std::optional<std::uint16_t> dirty,
                                        std::uint16_t node_flags) {
  state::MarkRequest request{node, state::MarkPart{staged, true}, std::nullopt, std::nullopt};
  if (dirty && !scan::staging_merges(node_flags)) {
    request.dirty = state::MarkPart{*dirty, true};
    request.ext_value = 0u;
  }
  co_return error_set::add_context<StageError>(co_await state::mark_node_and_ancestors(state, access, request),
                                               kMarkFailed);
}

std::string entry_text(const state::PathValue& path) { return std::string(path::path_ref_as_str(path)); }

struct EntryWork {
  EntryStageRequest& r;
  const state::StoreAccess& access;
  state::PathValue path;
  bool is_dir = false;
  bool forced = false;
  StagedNodeRef out;
};

// The filter's say on an entry; none when it is staged from disk.
struct FilterOutcome {
  bool skipped = false;
  bool replaced = false;  // hand the child to the mode restage
};

asio::awaitable<StageResult<FilterOutcome>> apply_filter(EntryWork& w, const std::optional<NodeId>& child) {
  const auto* filter = w.r.repository->filter.get();
  if (filter == nullptr || !filter->has_rules()) {
    w.out.entry_filter = w.r.parent_filter;
    co_return FilterOutcome{};
  }
  if (w.forced) {
    // Only the view rules reach into the children of a forced entry.
    if (w.is_dir)
      w.out.entry_filter =
          filter::filter_admits_path(*filter, w.r.parent_filter, w.path, true, filter::kFilterViewSet, true).position;
    co_return FilterOutcome{};
  }
  constexpr std::uint8_t kBoth = filter::kFilterIgnoreSet | filter::kFilterViewSet;
  bool tracked = child.has_value();
  if (tracked && filter::filter_admits_path(*filter, w.r.parent_filter, w.path, w.is_dir, kBoth, true).decision !=
                     filter::kFilterAdmitted) {
    auto node = co_await state::read_state_node(*w.r.state, w.access, *child);
    tracked = false;
    if (node && node->is_file() == !w.is_dir) {
      auto changed = error_set::add_context<StageError>(
          co_await state::check_node_changed(*w.r.state, w.access, *w.r.repository->base, *child, node->flags),
          "Failed to read the revision the staged tree was built on");
      if (!changed) co_return std::unexpected(std::move(changed).error());
      tracked = *changed;
    }
  }
  const std::uint8_t sets = tracked ? static_cast<std::uint8_t>(kBoth | filter::kFilterNoIgnoredDecision) : kBoth;
  const filter::FilterStep step = filter::filter_admits_path(*filter, w.r.parent_filter, w.path, w.is_dir, sets, true);
  w.out.entry_filter = step.position;
  if (step.decision == filter::kFilterAdmitted) co_return FilterOutcome{};
  filter::emit_path_event(w.path, step.decision);
  if (child && filter::filter_admits_path(*filter, w.r.parent_filter, w.path, !w.is_dir, kBoth, true).decision ==
                   filter::kFilterAdmitted)
    co_return FilterOutcome{false, true};
  co_return FilterOutcome{true, false};
}

asio::awaitable<StageResult<StagedNodeRef>> create_child(EntryWork& w, std::uint64_t name_hash) {
  auto& r = w.r;
  state::Node record;
  if (!w.is_dir) {
    const bool file = r.disk.kind == working_copy::PathKind::File;
    record.flags = flags::File;
    record.mode = file && r.disk.executable == working_copy::Executable::Yes ? 1 : 0;
    record.size = file ? r.disk.size : 0;
    const auto identity = r.options.file_id ? *r.options.file_id : random_uuid_v4();
    std::copy(identity.begin(), identity.end(), record.address.begin() + 32);
  }
  record.name_hash = name_hash;
  auto added = error_set::add_context<StageError>(
      co_await state::attach_child_node(*r.state, w.access, r.parent, record, r.name),
      "Failed to add a node to revision tree");
  if (!added) co_return std::unexpected(std::move(added).error());
  const auto staged = static_cast<std::uint16_t>(flags::StagedAdd | (r.options.node_flags & 0x7FA0));
  auto marked = co_await mark(*r.state, w.access, *added, staged, flags::DirtyAdd, r.options.node_flags);
  if (!marked) co_return std::unexpected(std::move(marked).error());
  flag_touched_repository(r.touched.get(), w.access);
  if (w.is_dir) {
    r.tally->add(StagingTally::DirectoriesVisited);
  } else {
    r.tally->add(StagingTally::FilesVisited);
    r.tally->add(StagingTally::FilesAdded);
    emit_path_staged(std::nullopt, path::path_ref_as_str(w.path), kAdded);
  }
  w.out.node = *added;
  w.out.created = true;
  w.out.new_directory = w.is_dir;
  co_return w.out;
}

// Whether `node`'s kind is the disk entry's.
bool kinds_agree(const state::Node& node, bool is_dir) {
  if (node.is_link()) return !carries(node.flags, flags::StagedDelete) && is_dir;
  return node.is_file() == !is_dir;
}

// The disk's executable bit as the node would record it.
std::uint16_t disk_executable_bit(const working_copy::PathMetadata& disk, const state::Node& node) {
  if (disk.kind != working_copy::PathKind::File) return 0;
  switch (disk.executable) {
    case working_copy::Executable::No:
      return 0;
    case working_copy::Executable::Yes:
      return 1;
    default:
      return node.mode & 1;
  }
}

asio::awaitable<StageResult<void>> refresh_metadata(EntryWork& w, NodeId id, const state::Node& node,
                                                    std::uint64_t size, std::uint16_t mode) {
  auto block = error_set::add_context<StageError>(
      co_await state::get_state_node_block(*w.r.state, w.access, state::block_index_of(id)), kReadFailed);
  if (!block) co_return std::unexpected(std::move(block).error());
  co_return error_set::add_context<StageError>(
      update_node_size_and_mode_in_place(*w.r.state, *block, id, node.parent, node.name_hash, size, mode),
      "Failed to determine if file is modified");
}

// Step "should the node be staged again": a changed file (its size and mode
// refreshed), a directory whose mode is set, or a dirty add.
asio::awaitable<StageResult<bool>> needs_restage(EntryWork& w, NodeId id, const state::Node& node) {
  const bool dirty_add = carries(node.flags, flags::DirtyAdd);
  auto& disk = w.r.disk;
  if (w.is_dir) {
    // A link facing a directory agrees in kind but is no directory node: its
    // mode is its own, not stale directory metadata.
    if (node.mode == 0 || !node.is_directory()) co_return dirty_add;
    auto refreshed = co_await refresh_metadata(w, id, node, node.size, 0);
    if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
    co_return true;
  }
  const std::uint16_t exec = disk_executable_bit(disk, node);
  bool modified = exec != (node.mode & 1);
  if (!modified) {
    if (w.r.repository->probe) {
      state_data::FileProbeRequest probe;
      probe.disk_time = disk.modified_ms;
      probe.disk_size = disk.size;
      probe.node = node;
      probe.path = w.path;
      probe.same_as_reference = (node.flags & flags::Staged) == 0;
      auto outcome = error_set::add_context<StageError>(
          co_await state_data::probe_path_and_refresh_store_records(*w.r.repository->probe, probe),
          "Failed to determine if file is modified");
      if (!outcome) co_return std::unexpected(std::move(outcome).error());
      modified = !state_data::probe_outcome_unchanged(*outcome);
    } else {
      modified = disk.size != node.size;
    }
  }
  if (!modified) co_return dirty_add;
  const auto mode = static_cast<std::uint16_t>((node.mode & ~1u) | exec);
  auto refreshed = co_await refresh_metadata(w, id, node, disk.kind == working_copy::PathKind::File ? disk.size : 0, mode);
  if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
  co_return true;
}

// Whether the parent directory on disk lists both the entry's name and
// `node_name` (byte-exact); a failed listing lists neither.
asio::awaitable<bool> both_spellings_listed(const EntryStageRequest& r, const std::string& node_name) {
  auto variants = co_await working_copy::provider_find_case_variants(r.operation, r.parent_path, r.name);
  bool old_present = false;
  bool new_present = false;
  if (variants) {
    for (const auto& v : *variants) {
      old_present = old_present || v.name == node_name;
      new_present = new_present || v.name == r.name;
    }
  }
  co_return old_present && new_present;
}

// Settles a letter-case difference between the node's stored name and the
// entry's. Gives the previous path when the node was renamed (a move).
asio::awaitable<StageResult<std::optional<state::PathValue>>> settle_name_case(EntryWork& w, NodeId id,
                                                                               std::int32_t& code) {
  using Previous = std::optional<state::PathValue>;
  auto& r = w.r;
  auto stored = error_set::add_context<StageError>(co_await state::read_node_name(*r.state, w.access, id), kReadFailed);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!stored->has_value() || **stored == r.name) co_return Previous{};
  const std::string& node_name = **stored;
  const state::PathValue node_path = path::new_shared_path_pair(path::vossel_path_join_child(r.parent_path, node_name));

  switch (case_change_of(r.options)) {
    case CaseChange::Keep: {
      VOSSEL_LOG(base::kLogInfo, kStageLogTarget,
                 "Case mismatch handling, keep node and update file system to match " + node_name);
      // Both spellings listed side by side are two files (a disk that tells
      // letter case apart): the rename would replace the tracked file's
      // content with the other file's.
      if (!w.is_dir && co_await both_spellings_listed(r, node_name))
        co_return fail<Previous>(StageError::internal("Unable to rename file system path " + entry_text(w.path) +
                                                      " to " + entry_text(node_path) +
                                                      ": the target is another file"),
                                 "A name case mismatch was detected");
      auto renamed = co_await rename_working_path(r.operation, w.path, node_path);
      if (!renamed) co_return std::unexpected(std::move(renamed).error());
      r.name = node_name;
      w.path = node_path;
      co_return Previous{};
    }
    case CaseChange::Rename: {
      VOSSEL_LOG(base::kLogInfo, kStageLogTarget,
                 "Case mismatch handling, staging a move of node from " + node_name + " to " + r.name);
      // Both spellings listed side by side are two files (a disk that tells
      // letter case apart): renaming one onto the other would destroy the
      // new file's content. The old one stays, untracked.
      if (co_await both_spellings_listed(r, node_name))
        VOSSEL_LOG(base::kLogInfo, kStageLogTarget,
                   "Case rename: old path " + entry_text(node_path) + " still exists alongside " + entry_text(w.path) +
                       ", both are kept");
      code = kMoved;
      auto renamed = error_set::add_context<StageError>(
          co_await state::rename_node(*r.state, w.access, id, std::string_view(r.name)), "storing node name on stage move");
      if (!renamed) co_return std::unexpected(std::move(renamed).error());
      const auto staged = static_cast<std::uint16_t>(flags::StagedMove | (r.options.node_flags & 0x7EE0));
      auto marked = co_await mark(*r.state, w.access, id, staged, std::nullopt, r.options.node_flags);
      if (!marked) co_return std::unexpected(std::move(marked).error());
      flag_touched_repository(r.touched.get(), w.access);
      co_return Previous{node_path};
    }
    case CaseChange::Error:
    default:
      base::emit_vossel_log_message(
          kLogAlways, kStageLogTarget,
          "Node name " + node_name + " does not match file system name " + r.name + " in path " +
              entry_text(r.parent_path) +
              " - use case rename if you want to rename the repository to match the file system, or case keep if you "
              "want to update the file system to match the repository");
      co_return fail<Previous>(StageError::internal("A name case mismatch was detected"),
                               "A name case mismatch was detected");
  }
}

asio::awaitable<StageResult<StagedNodeRef>> stage_existing(EntryWork& w, NodeId id, state::Node node) {
  auto& r = w.r;
  const std::uint16_t nf = r.options.node_flags;
  std::int32_t code = kNoChange;

  if (carries(node.flags, flags::StagedDelete)) {
    const auto staged = static_cast<std::uint16_t>(flags::StagedModify | (nf & 0x7FC0));
    auto marked = co_await mark(*r.state, w.access, id, staged, flags::DirtyModify, nf);
    if (!marked) co_return std::unexpected(std::move(marked).error());
    flag_touched_repository(r.touched.get(), w.access);
    code = kAdded;
  }

  auto renamed = co_await settle_name_case(w, id, code);
  if (!renamed) co_return std::unexpected(std::move(renamed).error());
  const std::optional<state::PathValue>& previous = *renamed;
  if (code != kNoChange) {
    // The marks above replaced the node's staged bits; deciding on the record
    // read before them would restage a case move as a modify and drop the move.
    auto fresh = error_set::add_context<StageError>(co_await state::read_state_node(*r.state, w.access, id), kReadFailed);
    if (!fresh) co_return std::unexpected(std::move(fresh).error());
    node = *fresh;
  }

  const bool dirty_add = carries(node.flags, flags::DirtyAdd);
  const bool merging = carries(nf, flags::StagedMerge);
  const bool settled = (node.flags & flags::Staged) != 0 && !w.forced && !merging && !unresolved_conflict(node.flags);
  if (!settled) {
    auto wanted = co_await needs_restage(w, id, node);
    if (!wanted) co_return std::unexpected(std::move(wanted).error());
    if (*wanted || w.forced || merging || unresolved_conflict(node.flags)) {
      std::uint16_t staged = flags::StagedModify;
      std::uint16_t dirty = flags::DirtyModify;
      std::int32_t restage_code = kModified;
      if (dirty_add || carries(node.flags, flags::StagedAdd)) {
        staged = flags::StagedAdd;
        dirty = flags::DirtyAdd;
        restage_code = kAdded;
      } else if (carries(node.flags, flags::StagedMove)) {
        staged = flags::StagedMove;
        dirty = flags::DirtyMove;
        restage_code = kMoved;
      }
      staged = static_cast<std::uint16_t>(staged | (nf & 0x7FE0));
      auto marked = co_await mark(*r.state, w.access, id, staged, dirty, nf);
      if (!marked) co_return std::unexpected(std::move(marked).error());
      flag_touched_repository(r.touched.get(), w.access);
      if (code == kNoChange) code = restage_code;
    }
  }

  const bool directory = node.is_directory();
  r.tally->add(directory ? StagingTally::DirectoriesVisited : StagingTally::FilesVisited);
  const bool new_directory = directory && dirty_add && code == kAdded;
  if (code != kNoChange && !new_directory) {
    // Links count with the files here.
    r.tally->count_change(directory ? StagedKind::Directory : StagedKind::File, code);
    if (!directory) {
      std::optional<std::string> from;
      if (previous) from = entry_text(*previous);
      emit_path_staged(from ? std::optional<std::string_view>(*from) : std::nullopt, path::path_ref_as_str(w.path),
                       code);
    }
  }
  w.out.node = id;
  w.out.new_directory = new_directory;
  co_return w.out;
}

}  // namespace

StagedNodeRef staged_node_ref(NodeId node, const state::SharedState& state,
                              const std::shared_ptr<const state::StoreAccess>& access) {
  StagedNodeRef out;
  out.node = node;
  out.state = state;
  out.access = access;
  if (state) {
    std::shared_lock guard(state->table_lock);
    out.state_hash = state->table.address;
  }
  return out;
}

bool staging_forced() {
  auto context = storage::try_current_execution_context();
  return context && context->filter_bypass;
}

bool is_never_staged_name(std::string_view name) {
  if (state::is_engine_folder_component(name)) return true;
  return ends_with_suffix(name, ".~vosseltemp", 10) || ends_with_suffix(name, "~base", 5) ||
         ends_with_suffix(name, "~theirs", 7);
}

asio::awaitable<StageResult<StagedNodeRef>> stage_node_against_filesystem(EntryStageRequest r) {
  const state::StoreAccess& access = *r.repository->access;
  EntryWork w{r, access, {}, r.disk.kind == working_copy::PathKind::Directory, staging_forced(),
              staged_node_ref(state::INVALID_NODE, r.state, r.repository->access)};
  w.out.entry_filter = r.parent_filter;

  if (r.parent_path.is_root() && (r.name.empty() || r.name == ".")) {
    w.out.node = r.parent;
    co_return w.out;
  }
  if (is_never_staged_name(r.name)) co_return w.out;

  w.path = path::new_shared_path_pair(path::vossel_path_join_child(r.parent_path, r.name));
  const std::uint64_t name_hash = r.name_hash ? *r.name_hash : state::hash_node_name(r.name);
  std::optional<NodeId> child;
  if (r.hint == ChildHint::Known) {
    child = r.child;
  } else if (r.hint == ChildHint::LookUp) {
    auto found = co_await state::find_child_by_name_hash(*r.state, access, r.parent, name_hash);
    if (found) {
      child = *found;
    } else if (!found.error().is<error_set::NodeNotFound>()) {
      co_return fail<StagedNodeRef>(StageError(std::move(found).error()), kReadFailed);
    }
  }

  auto filtered = co_await apply_filter(w, child);
  if (!filtered) co_return std::unexpected(std::move(filtered).error());
  if (filtered->replaced)
    co_return co_await stage_replaced_node_mode(r.repository, r.state, *child, w.path, r.disk, r.options.node_flags,
                                                *r.tally, r.touched.get());
  if (filtered->skipped) {
    w.out.node = state::INVALID_NODE;
    co_return w.out;
  }

  if (!child) co_return co_await create_child(w, name_hash);

  auto node = error_set::add_context<StageError>(co_await state::read_state_node(*r.state, access, *child), kReadFailed);
  if (!node) co_return std::unexpected(std::move(node).error());
  if (!kinds_agree(*node, w.is_dir)) {
    VOSSEL_LOG(base::kLogInfo, kStageLogTarget,
               "Node kind differs, stage delete of node " + std::to_string(*child) + " and recreate new node");
    if (node->is_link()) {
      auto removed = error_set::add_context<StageError>(
          co_await remove_link_for_kind_change(*r.state, access, *child), "Failed to remove link");
      if (!removed) co_return std::unexpected(std::move(removed).error());
    }
    auto deleted = co_await stage_delete_subtree(*r.state, access, *child, r.options.node_flags, w.path, *r.tally,
                                                 r.touched.get());
    if (!deleted) co_return std::unexpected(std::move(deleted).error());
    co_return co_await create_child(w, name_hash);
  }
  co_return co_await stage_existing(w, *child, *node);
}

asio::awaitable<StageResult<void>> rename_working_path(const std::shared_ptr<working_copy::FilesystemOperation>& operation,
                                                       const state::PathValue& from, const state::PathValue& to) {
  auto moved = co_await working_copy::provider_rename_path(operation, from, to);
  if (moved) co_return StageResult<void>{};
  // The provider's failure is the source of an error of its own: a context
  // frame alone is not shown beside most kinds' texts.
  co_return std::unexpected(StageError::wrap(error_set::share_whole_error(std::move(moved).error()),
                                             "Unable to rename file system path " + entry_text(from) + " to " +
                                                 entry_text(to)));
}

asio::awaitable<StageResult<StagedNodeRef>> stage_replaced_node_mode(const SharedStagingRepository& repository,
                                                                     const state::SharedState& state, NodeId node,
                                                                     const state::PathValue& full_path,
                                                                     const working_copy::PathMetadata& disk,
                                                                     std::uint16_t node_flags, StagingTally& tally,
                                                                     TouchedSet* touched) {
  StagedNodeRef out = staged_node_ref(node, state, repository->access);
  if (node == state::INVALID_NODE) co_return out;
  const state::StoreAccess& access = *repository->access;
  auto record = error_set::add_context<StageError>(co_await state::read_state_node(*state, access, node),
                                                   "Failed to resolve the replaced node");
  if (!record) co_return std::unexpected(std::move(record).error());
  if (!record->is_file() || disk.kind != working_copy::PathKind::File) co_return out;
  const std::uint16_t exec = disk_executable_bit(disk, *record);
  if (exec == (record->mode & 1)) co_return out;

  auto block = error_set::add_context<StageError>(
      co_await state::get_state_node_block(*state, access, state::block_index_of(node)),
      "Failed to stage the resolved file's mode");
  if (!block) co_return std::unexpected(std::move(block).error());
  auto updated = error_set::add_context<StageError>(
      update_node_size_and_mode_in_place(*state, *block, node, record->parent, record->name_hash, record->size,
                                         static_cast<std::uint16_t>((record->mode & ~1u) | exec)),
      "Failed to stage the resolved file's mode");
  if (!updated) co_return std::unexpected(std::move(updated).error());
  const auto staged = static_cast<std::uint16_t>(flags::StagedModify | (node_flags & 0x7FE0));
  auto marked = co_await mark(*state, access, node, staged, flags::DirtyModify, node_flags);
  if (!marked) co_return std::unexpected(std::move(marked).error());
  flag_touched_repository(touched, access);
  tally.count_change(StagedKind::File, kModified);
  emit_path_staged(std::nullopt, path::path_ref_as_str(full_path), kModified);
  co_return out;
}

}  // namespace vossel::stage
