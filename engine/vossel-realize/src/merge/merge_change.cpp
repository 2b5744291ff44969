#include <cerrno>
#include <cstring>
#include <string>

#include "side_files.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/realize/merge_results.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/working_copy/fs/stored_content.hpp"
#include "vossel/text_merge/content_is_text.hpp"
#include "vossel/text_merge/merge_text.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::realize {
namespace merge_change_impl {
namespace {

using error_set::RealizeError;
using state::Node;
using state::NodeChange;
using state::NodeChangeState;
using state::PathValue;
namespace action = state::change_action;
namespace nflags = state::node_flags;

constexpr const char* kLogTarget = "vossel_revision::fs::realize";
constexpr const char* kBlockContext = "Failed deserializing state node block";
constexpr const char* kResolveContext = "Failed to resolve node in merge revisions";
constexpr const char* kFilesystemContext = "Failed during internal filesystem operation";
constexpr const char* kInvalidChange = "Invalid change data";
constexpr std::uint16_t kKindBits = nflags::File | nflags::Link;

struct EntryState {
  bool resolved = false;
  bool conflict = true;
  bool filter_decided = false;
  std::uint64_t value = 0;
};

const NodeChangeState& target_side(const NodeChange& change) {
  return change.action == action::Delete ? change.from : change.to;
}

bool has_node(const NodeChangeState& side) { return !state::is_no_node(side.mapping.node); }
bool is_file(const NodeChangeState& side) { return (side.flags & nflags::File) != 0; }
bool same_content(const NodeChangeState& a, const NodeChangeState& b) {
  return std::memcmp(a.address.data(), b.address.data(), 32) == 0;
}
std::string text_of(const PathValue& path) { return std::string(path::path_ref_as_str(path)); }

// A name the file system takes may leave no room for a side file's suffix
// ("~theirs" adds seven bytes to up to 255). That side file can never be
// written, and failing the entry for it would end the whole merge, or the sync
// that runs it, every time, with the working copy half written and no merge to
// abort. It is left out instead (git, too, writes nothing beside a conflicted
// file); the conflict stays staged for the person to resolve by its sides.
bool left_out_as_too_long(const RealizeError& error, const PathValue& side) {
  const auto code = error.io_error_code();
  if (!code || code->value() != ENAMETOOLONG ||
      (code->category() != std::system_category() && code->category() != std::generic_category()))
    return false;
  VOSSEL_LOG(base::kLogWarn, kLogTarget,
             "Merge side file name is too long for the file system, left out: " + text_of(side));
  return true;
}

RealizeError invalid_change(std::source_location loc = std::source_location::current()) {
  return error_set::realize_error_message(kInvalidChange, loc);
}

asio::awaitable<RealizeResult<Node>> read_node(const NodeChangeState& side, const char* context) {
  co_return error_set::add_context<RealizeError>(co_await state::read_change_state_node(side), context);
}

RealizeResult<read::ReadContext> store_of(const NodeChangeState& side) {
  if (!side.mapping.repository || !side.mapping.repository->access) return std::unexpected(invalid_change());
  return side.mapping.repository->access->read_context();
}

// Whether the view set decides on the path, which then takes the incoming
// side without a merge on disk.
bool filter_decides(const MergeRealization& run, const PathValue& path) {
  if (run.filter == nullptr) return false;
  const filter::FilterPosition parent = filter::filter_match_path(*run.filter, path::vossel_path_value_parent(path));
  return filter::filter_admits_path(*run.filter, parent, path, false, filter::kFilterViewSet, true).decision !=
         filter::kFilterAdmitted;
}

// Both sides ended as files of one content, so only the executable bit can
// differ: the incoming mode when the incoming change touched nothing else,
// else the local one.
std::optional<std::uint16_t> converged_mode(const MergeEntry& entry) {
  const NodeChange& in = entry.incoming;
  const NodeChange& local = entry.local;
  if (!is_file(in.to) || !is_file(local.to) || !same_content(in.to, local.to)) return std::nullopt;
  const bool incoming_only_mode =
      is_file(in.from) && same_content(in.from, in.to) && ((in.from.mode ^ in.to.mode) & 1) != 0;
  return incoming_only_mode ? in.to.mode : local.to.mode;
}

RealizeResult<void> mark_target_conflicted(const MergeRealization& run) {
  const auto bits = merge_kind_state_flags(run.merge_kind);
  if (!bits) return std::unexpected(invalid_change());
  run.stage_target->state.update_header([&](state::StateHeader& header) { header.flags |= *bits; });
  return {};
}

// `selector`: the filter sets the restore consults.
asio::awaitable<RealizeResult<void>> stage_node(const MergeRealization& run, const PathValue& path, const Node& node,
                                                std::uint16_t selector = filter::kFilterViewSet) {
  const PathValue at = run.stage_below.is_root()
                           ? path
                           : path::new_shared_path_pair(
                                 path::vossel_path_join_child(run.stage_below, path::path_ref_as_str(path)));
  auto staged = error_set::add_context<RealizeError>(
      co_await stage::restore_path_to_selected_state(*run.stage_target, at, node, selector),
      "Failed to stage change");
  if (!staged) co_return std::unexpected(std::move(staged).error());
  co_return RealizeResult<void>{};
}

asio::awaitable<void> remove_quietly(const MergeRealization& run, const PathValue& path) {
  (void)co_await working_copy::provider_remove_path(run.operation, path);
}

// The side paths, and which of them this entry put in place: only those are
// ever removed again, so a user's file at a side path this entry did not
// write stays whatever the outcome.
struct Sides {
  PathValue mine;
  PathValue theirs;
  PathValue base;
  bool mine_placed = false;
  bool theirs_placed = false;
  bool base_placed = false;
};

asio::awaitable<void> remove_sides(const MergeRealization& run, const Sides& sides) {
  if (sides.base_placed) co_await remove_quietly(run, sides.base);
  if (sides.theirs_placed) co_await remove_quietly(run, sides.theirs);
  if (sides.mine_placed) co_await remove_quietly(run, sides.mine);
}

// The "~base" side: the ancestor's content when it was a file; else, for a
// text merge (`empty_otherwise`), an empty file whose failed write is of no
// consequence (the read of the sides reports it), unless it met a user's file.
// Gives whether the side file is now in place.
asio::awaitable<RealizeResult<bool>> write_base_side(const MergeRealization& run, const NodeChangeState& base_side,
                                                     const PathValue& side, bool empty_otherwise) {
  if (has_node(base_side)) {
    auto base = co_await read_node(base_side, kBlockContext);
    if (!base) co_return std::unexpected(std::move(base).error());
    if (base->is_file()) {
      auto store = store_of(base_side);
      if (!store) co_return std::unexpected(std::move(store).error());
      auto written = co_await write_merge_side_file(run, side, std::move(*store), *base);
      if (!written && left_out_as_too_long(written.error(), side)) co_return false;
      if (!written) co_return std::unexpected(std::move(written).error());
      co_return true;
    }
  }
  if (!empty_otherwise) co_return false;
  auto empty = co_await detail::write_empty_side_file(run, side);
  if (!empty && empty.error().is<error_set::LocalModifications>()) co_return std::unexpected(std::move(empty).error());
  co_return empty.has_value();
}

std::string_view as_text(const io::Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The three-way text merge over the side files; the local file then holds
// the merged text. Failures of the merge itself only leave the conflict
// unresolved; failures to put the sides in place end the entry.
asio::awaitable<RealizeResult<void>> merge_as_text(const MergeRealization& run, const MergeEntry& entry, Sides& sides,
                                                   const std::string& merged_at, EntryState& st) {
  const NodeChange& in = entry.incoming;
  const PathValue& local_path = target_side(entry.local).mapping.path;

  auto base = co_await write_base_side(run, in.from, sides.base, true);
  if (!base) co_return std::unexpected(std::move(base).error());
  sides.base_placed = *base;

  auto copied = error_set::with_sync_file_context(co_await detail::copy_local_to_side_file(run, local_path, sides.mine),
                                                  text_of(sides.mine));
  if (!copied) co_return copied;
  sides.mine_placed = true;

  if (!run.leave_disk_alone && !run.write_access) co_return std::unexpected(error_set::write_access_error());

  // A dry run put nothing on disk to merge from.
  if (run.operation->dry_run) co_return RealizeResult<void>{};

  auto read = co_await read_merge_sides(run.operation, sides.base, sides.mine, sides.theirs);
  if (!read) co_return std::unexpected(std::move(read).error());

  auto merged = text_merge::merge_three_texts(as_text(read->base), as_text(read->mine), as_text(read->theirs),
                                              !run.leave_disk_alone);
  RealizeResult<void> outcome;
  if (!merged) {
    outcome = std::unexpected(std::move(merged).error());
  } else if (!run.leave_disk_alone && !merged->merged) {
    // A side is binary after all: writing no text would empty the local file.
    outcome = std::unexpected(error_set::realize_error_message("a side of the merge is not text"));
  } else if (!run.leave_disk_alone) {
    const std::string& text = *merged->merged;
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto written = co_await working_copy::provider_write_file(run.operation, local_path, std::move(bytes));
    if (!written) outcome = std::unexpected(RealizeError(std::move(written).error()));
  }
  if (!outcome) {
    VOSSEL_LOG(base::kLogInfo, kLogTarget,
               "Merge as text failed base " + text_of(sides.base) + ", mine " + text_of(local_path) + ", theirs " +
                   text_of(sides.theirs) + " - fallback to binary file conflict to " + merged_at + ": " +
                   outcome.error().display());
    co_return RealizeResult<void>{};
  }
  if (!merged->clean) {
    VOSSEL_LOG(base::kLogInfo, kLogTarget,
               "Merged as text with conflict markers, base " + text_of(sides.base) + ", mine " + text_of(local_path) +
                   ", theirs " + text_of(sides.theirs) + ": " + merged_at);
    co_return RealizeResult<void>{};
  }
  st.resolved = true;
  co_await remove_sides(run, sides);
  co_return RealizeResult<void>{};
}

// Both changes end at one path: the side files, and the merged file when
// the local file is text.
asio::awaitable<RealizeResult<void>> merge_content(const MergeRealization& run, const MergeEntry& entry,
                                                   EntryState& st) {
  const NodeChange& in = entry.incoming;
  const NodeChange& local = entry.local;
  const PathValue& in_path = target_side(in).mapping.path;
  const PathValue& local_path = target_side(local).mapping.path;
  Sides sides{detail::side_path(in_path, kMineSuffix), detail::side_path(in_path, kTheirsSuffix),
              detail::side_path(in_path, kBaseSuffix)};

  bool incoming_written = false;
  if (has_node(in.to)) {
    auto incoming = co_await read_node(in.to, kBlockContext);
    if (!incoming) co_return std::unexpected(std::move(incoming).error());
    if (incoming->is_file()) {
      auto store = store_of(in.to);
      if (!store) co_return std::unexpected(std::move(store).error());
      auto written = co_await write_merge_side_file(run, sides.theirs, std::move(*store), *incoming);
      if (written) {
        sides.theirs_placed = true;
        st.value = incoming->size;
        incoming_written = true;
      } else if (!left_out_as_too_long(written.error(), sides.theirs)) {
        co_return written;
      }
    }
  }

  if (has_node(local.to)) {
    const std::string& root = run.operation->base_path();
    if (root.empty()) {
      co_return std::unexpected(
          RealizeError::make(error_set::InvalidArguments{"repository context has no working-tree path"}));
    }
    auto placed = error_set::add_context<RealizeError>(working_copy::join_path_for_change(in_path, root),
                                                       "placing the merged file below the root");
    if (!placed) co_return std::unexpected(std::move(placed).error());
    const std::string merged_at = placed->string();

    bool text = false;
    if (is_file(local.to) && incoming_written) {
      auto local_file =
          error_set::add_context<RealizeError>(working_copy::join_path_for_change(local_path, root), kFilesystemContext);
      if (!local_file) co_return std::unexpected(std::move(local_file).error());
      text_merge::ContentReference local_content = std::move(*local_file);
      auto judged = error_set::add_context<RealizeError>(
          co_await text_merge::stored_content_is_text(std::move(local_content)), kFilesystemContext);
      if (!judged) co_return std::unexpected(std::move(judged).error());
      text = *judged == text_merge::ContentText::Text;
    }

    if (text) {
      auto merged = co_await merge_as_text(run, entry, sides, merged_at, st);
      if (!merged) co_return merged;
    } else {
      VOSSEL_LOG(base::kLogInfo, kLogTarget, "Merge identified binary file for unresolved conflict: " + merged_at);
      auto written = co_await write_base_side(run, in.from, sides.base, false);
      if (!written) co_return std::unexpected(std::move(written).error());
      sides.base_placed = *written;
    }
  }

  if (run.leave_disk_alone) co_await remove_sides(run, sides);
  st.conflict = !st.resolved;

  if (const auto mode = converged_mode(entry); mode && !run.leave_disk_alone) {
    if (((*mode ^ local.to.mode) & 1) != 0) {
      auto set = co_await realize_mode_change(run.operation, local_path, (*mode & 1) != 0);
      if (!set) co_return set;
    }
  }
  co_return RealizeResult<void>{};
}

asio::awaitable<RealizeResult<void>> stage_same_path(const MergeRealization& run, const MergeEntry& entry,
                                                     EntryState& st) {
  const NodeChange& in = entry.incoming;
  const NodeChange& local = entry.local;
  const PathValue& local_path = target_side(local).mapping.path;
  const bool incoming_has = has_node(in.to);
  const bool local_has = has_node(local.to);

  const NodeChangeState* chosen = nullptr;
  if (st.filter_decided && incoming_has) {
    chosen = &in.to;
  } else if (local_has) {
    chosen = &local.to;
  } else if (incoming_has) {
    chosen = &in.to;
  } else {
    VOSSEL_LOG(base::kLogError, kLogTarget, "Unexpected merge conflict of deleted file in both incoming revisions");
    co_return std::unexpected(invalid_change());
  }
  auto read = co_await read_node(*chosen, kResolveContext);
  if (!read) co_return std::unexpected(std::move(read).error());
  Node node = *read;
  node.flags &= kKindBits;
  if (const auto mode = converged_mode(entry)) node.mode = *mode;

  const std::uint16_t merge_flag = st.filter_decided ? nflags::StagedMergeTheirs : nflags::StagedMerge;
  if (st.filter_decided && !incoming_has) {
    node.flags |= nflags::StagedDelete | nflags::StagedMergeTheirs;
  } else if (st.conflict && !local_has) {
    node.flags |= nflags::StagedDelete;
    if (!run.stage_only) {
      auto removed = error_set::add_context<RealizeError>(
          co_await working_copy::provider_remove_path(run.operation, local_path), kFilesystemContext);
      if (!removed) co_return std::unexpected(std::move(removed).error());
    }
    node.flags |= merge_flag;
  } else if (local.action == action::Move) {
    node.flags |= nflags::StagedMove;
    node.flags |= st.filter_decided ? nflags::StagedMergeTheirs : (nflags::StagedMerge | nflags::StagedMove);
  } else {
    node.flags |= merge_flag;
  }
  if (st.conflict) node.flags |= nflags::StagedMergeConflict;
  if (st.resolved) node.flags |= nflags::StagedMergeResolved;

  // The view set decided this path, so its incoming side is taken; asking the
  // same set again would leave the path alone and drop the incoming change.
  const std::uint16_t selector = st.filter_decided ? 0 : filter::kFilterViewSet;
  auto staged = co_await stage_node(run, local_path, node, selector);
  if (!staged) co_return staged;
  if (st.conflict) {
    if (auto marked = mark_target_conflicted(run); !marked) co_return marked;
  }
  if (st.filter_decided) st.value = node.size;
  co_return RealizeResult<void>{};
}

// One change lies inside the other's folder: nothing goes to disk, the local
// side is staged as a conflict.
asio::awaitable<RealizeResult<void>> stage_overlap(const MergeRealization& run, const MergeEntry& entry) {
  const PathValue& in_path = target_side(entry.incoming).mapping.path;
  const PathValue& local_path = target_side(entry.local).mapping.path;
  VOSSEL_LOG(base::kLogWarn, kLogTarget, "Merge overlapping paths " + text_of(in_path) + " and " + text_of(local_path));
  if (run.stage_target == nullptr) co_return RealizeResult<void>{};
  const NodeChangeState* chosen = has_node(entry.local.to)      ? &entry.local.to
                                  : has_node(entry.incoming.to) ? &entry.incoming.to
                                                                : nullptr;
  if (chosen == nullptr) {
    VOSSEL_LOG(base::kLogError, kLogTarget, "Unexpected merge conflict of deleted file in both incoming revisions");
    co_return std::unexpected(invalid_change());
  }
  auto node = co_await read_node(*chosen, kResolveContext);
  if (!node) co_return std::unexpected(std::move(node).error());
  node->flags |= nflags::StagedMergeConflict;
  auto staged = co_await stage_node(run, local_path, *node);
  if (!staged) co_return staged;
  co_return mark_target_conflicted(run);
}

// The sides moved the file to different places: the incoming version goes to
// its own path and is staged there as a conflict.
asio::awaitable<RealizeResult<void>> realize_divergent_move(const MergeRealization& run, const MergeEntry& entry) {
  const NodeChange& in = entry.incoming;
  const PathValue& in_path = target_side(in).mapping.path;
  const PathValue& local_path = target_side(entry.local).mapping.path;
  VOSSEL_LOG(base::kLogInfo, kLogTarget,
             "Merge divergent move conflict: source " + text_of(in_path) + " vs target " + text_of(local_path));
  if (run.stage_target == nullptr) co_return RealizeResult<void>{};
  if (!has_node(in.to)) {
    VOSSEL_LOG(base::kLogInfo, kLogTarget, "Divergent move conflict with no valid source node");
    co_return std::unexpected(invalid_change());
  }
  auto read = co_await read_node(in.to, kResolveContext);
  if (!read) co_return std::unexpected(std::move(read).error());
  Node node = *read;
  if (!run.leave_disk_alone && !run.stage_only && node.is_file()) {
    auto store = store_of(in.to);
    if (!store) co_return std::unexpected(std::move(store).error());
    const working_copy::StoredFile file{detail::stored_address(node), node.size, (node.mode & 1) != 0};
    // Named before the await: g++ 12 destroys a temporary callable made inside
    // a co_await expression twice.
    working_copy::WrittenFileCounter count = [progress = run.progress](std::uint64_t size) {
      if (progress) progress->add_file_realized(size);
    };
    auto written = co_await working_copy::write_node_content_to_file(run.operation, run.key_form, std::move(*store),
                                                                 in_path, file, std::move(count));
    if (!written) co_return std::unexpected(RealizeError(std::move(written).error()));
  }
  node.flags = static_cast<std::uint16_t>((node.flags & kKindBits) | nflags::StagedMergeConflict);
  auto staged = co_await stage_node(run, in_path, node);
  if (!staged) co_return staged;
  co_return mark_target_conflicted(run);
}

}  // namespace
}  // namespace merge_change_impl

std::optional<std::uint32_t> merge_kind_state_flags(std::uint8_t kind) {
  switch (kind) {
    case kMergeKindFirst:
      return 0x07;
    case kMergeKindSecond:
      return 0x0B;
    case kMergeKindThird:
      return 0x13;
    default:
      return std::nullopt;
  }
}

asio::awaitable<RealizeResult<MergeChangeOutcome>> realize_merge_change(const MergeRealization& run,
                                                                        std::shared_ptr<const MergeEntryList> entries,
                                                                        std::uint64_t index) {
  namespace impl = merge_change_impl;
  const MergeEntry& entry = (*entries)[index];
  const state::PathValue& in_path = impl::target_side(entry.incoming).mapping.path;
  const state::PathValue& local_path = impl::target_side(entry.local).mapping.path;

  impl::EntryState st;
  if (impl::filter_decides(run, local_path)) {
    st.filter_decided = true;
    st.conflict = false;
  }

  const std::string_view in_text = path::path_ref_as_str(in_path);
  const std::string_view local_text = path::path_ref_as_str(local_path);
  RealizeResult<void> done;
  if (in_text == local_text) {
    if (!st.filter_decided && !run.stage_only) done = co_await impl::merge_content(run, entry, st);
    if (done && run.stage_target != nullptr) done = co_await impl::stage_same_path(run, entry, st);
  } else if (path::vossel_paths_overlap(in_text, local_text)) {
    done = co_await impl::stage_overlap(run, entry);
  } else {
    done = co_await impl::realize_divergent_move(run, entry);
  }
  if (!done) co_return std::unexpected(std::move(done).error());

  if (run.progress) {
    (st.conflict ? run.progress->merges_conflicted : run.progress->merges_resolved).fetch_add(1);
  }
  state::emit_path_realized(local_text, st.value, entry.local.action, true);
  co_return MergeChangeOutcome{st.value, static_cast<std::uint8_t>(entry.local.action)};
}

}  // namespace vossel::realize
