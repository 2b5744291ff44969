/*
 * Pulls change items one at a time and carries each out on disk and, when a stage target is given,
 * in the staged state. Moves, folders, links and mode changes are done in item order, while file
 * contents are written by tasks in a bounded group that runs alongside. Two lists of finished
 * folder moves, one for disk and one for the stage, turn the source paths of later items into the
 * places where those sources now lie. A failure is logged and the run goes on; the first one
 * collected is returned after every write has finished.
 */
#include "vossel/realize/realize_subtree.hpp"

#include <asio/this_coro.hpp>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "realize_changes_steps.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/realize/realize_link.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/realize/realize_failure_text.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/stage/staging_run.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_rewrite.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/working_copy/fs/stored_content.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::realize {

namespace detail {

// A node address is one run of bytes, the hash first and the tail right after it. The lengths
// copied come from the storage type, so the node address must be at least as long as both parts
// together.
storage::Address storage_address(const state::NodeAddress& address) {
  storage::Address out;
  std::memcpy(out.hash.data(), address.data(), out.hash.size());
  std::memcpy(out.tail.data(), address.data() + out.hash.size(), out.tail.size());
  return out;
}

}  // namespace detail

namespace {

using error_set::RealizeError;
using working_copy::PathKind;
using state::RealizeItem;
namespace action = state::change_action;
namespace cflags = state::change_flags;
namespace nflags = state::node_flags;

constexpr const char* kTarget = "vossel_revision::fs::realize";
// Realization's error lines are passed on whatever the process's maximum
// level: a failed write must always leave a trace.
constexpr std::uint32_t kAlwaysLoggedLevel = 5;

using WriteOutcome = RealizeResult<void>;
using Writers = state::TaskGroup<WriteOutcome>;

// Items name their move sources where the start state had them, but an
// earlier item of the run may already have moved a folder above one. Each
// side (disk, stage target) keeps the folder moves it carried out, in order, and
// follows a source through them to where it lies now.
class MovesDone {
 public:
  // `from` must be the source as it lay at the moment of the move, already passed through
  // current(), because current() replays the list from the front.
  void add(const state::PathValue& from, const state::PathValue& to) {
    moves_.emplace_back(std::string(path::path_ref_as_str(from)), std::string(path::path_ref_as_str(to)));
  }

  // Each recorded move is applied to the result of the ones before it. With a to b and then b/c to
  // d recorded, a/c/f becomes b/c/f and then d/f; in the reverse order the second step would not
  // match. A source that no move touched is returned as given.
  state::PathValue current(const state::PathValue& source) const {
    std::string text(path::path_ref_as_str(source));
    bool changed = false;
    for (const auto& [from, to] : moves_) {
      auto rest = path::vossel_path_strip_dir_prefix(text, from);
      if (!rest) continue;
      text = path::join_vossel_paths(to, *rest);
      changed = true;
    }
    return changed ? path::vossel_path_value_from_str(text) : source;
  }

 private:
  std::vector<std::pair<std::string, std::string>> moves_;
};

// The two sides can part ways: a rename refused on disk, or a run that leaves the disk alone, adds
// nothing to `disk`, while the staged move may still succeed and be added to `staged`.
struct RunMoves {
  MovesDone disk;
  MovesDone staged;
};

// Compares the first 32 bytes only; addresses that differ further on still count as the same
// content.
bool same_content_hash(const state::NodeAddress& a, const state::NodeAddress& b) {
  return std::memcmp(a.data(), b.data(), 32) == 0;
}

RealizeError failure(std::string text, std::source_location loc = std::source_location::current()) {
  return error_set::realize_error_message(std::move(text), loc);
}

// Logs every failure as it is collected and keeps the first.
void collect(RealizeResult<void>& result, RealizeResult<void> outcome) {
  if (outcome) return;
  const RealizeError& error = outcome.error();
  // Later failures are not returned to the caller, so this line is the one place where they show
  // up.
  base::emit_vossel_log_message(kAlwaysLoggedLevel, kTarget,
                                "Sync could not materialize content: " + error.display() + "\n" +
                                    format_realize_trace(error.trace()));
  if (result) result = std::move(outcome);
}

void collect_task(RealizeResult<void>& result, Writers::Outcome outcome) {
  // There are two layers of failure: the outer one means the task itself broke off and left a
  // fault text, the inner one is the result the task returned.
  if (!outcome) {
    collect(result, std::unexpected(failure(std::move(outcome.fault)).context("Recursion task failed")));
    return;
  }
  collect(result, std::move(*outcome));
}

// Takes its arguments by value because the task can still be running after the item that spawned
// it is gone and the loop has moved on.
asio::awaitable<WriteOutcome> write_file_task(std::shared_ptr<working_copy::FilesystemOperation> operation,
                                              working_copy::ModifiedTimeKeyForm key_form, read::ReadContext store,
                                              state::PathValue path, working_copy::StoredFile file,
                                              std::shared_ptr<state::RealizeProgress> progress) {
  auto counter = [progress](std::uint64_t size) {
    if (progress) progress->add_file_realized(size);
  };
  auto written =
      co_await working_copy::write_node_content_to_file(std::move(operation), key_form, std::move(store), path, file, counter);
  if (!written) co_return std::unexpected(RealizeError(std::move(written).error()));
  co_return WriteOutcome{};
}

// The node's mode as the disk has it: the executable bit of the file at the
// path (or at the move's source), for changes that keep the local mode.
asio::awaitable<RealizeResult<void>> take_mode_from_disk(const SubtreeRealization& run, const RealizeItem& item,
                                                         const state::PathValue& source, bool real_move,
                                                         std::uint16_t& mode) {
  auto ask = [&](const state::PathValue& p) -> asio::awaitable<RealizeResult<working_copy::PathMetadata>> {
    co_return error_set::add_context<RealizeError>(co_await working_copy::provider_path_metadata(run.operation, p),
                                                   "Failed during internal filesystem operation");
  };
  // The destination is asked first. For a real move the rename has not happened yet, so when no
  // file is there the source is asked instead. If neither is a file, `mode` stays as it came in.
  auto answer = co_await ask(item.change.to.mapping.path);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (answer->kind != PathKind::File && real_move) {
    answer = co_await ask(source);
    if (!answer) co_return std::unexpected(std::move(answer).error());
  }
  if (answer->kind == PathKind::File) {
    switch (answer->executable) {
      case working_copy::Executable::Yes: mode = 1; break;
      case working_copy::Executable::No: mode = 0; break;
      // With no answer from the disk the incoming executable bit stands and the other bits are
      // dropped: 5 becomes 1, 6 becomes 0.
      case working_copy::Executable::Undetermined: mode &= 1; break;
    }
  }
  co_return RealizeResult<void>{};
}

// Renames the move's source into place. Gives whether it moved; a refused
// rename is counted, and a destination that is another file is cleared so
// the content can be written there.
asio::awaitable<RealizeResult<bool>> move_into_place(const SubtreeRealization& run, const state::PathValue& from,
                                                     const state::PathValue& to) {
  auto renamed = co_await working_copy::provider_rename_path(run.operation, from, to);
  if (renamed) co_return true;
  auto same = co_await working_copy::provider_same_file(run.operation, from, to);
  // When both paths are the same file, as with a change of letter case on a file system that
  // ignores case, removing the destination would remove the source too. An unanswered question is
  // treated the same way, so nothing is deleted on a guess.
  if (!same || *same == working_copy::SameFile::Yes) {
    if (run.progress) {
      run.progress->record_refused_rename(state::RefusedRename{
          std::string(path::path_ref_as_str(from)), std::string(path::path_ref_as_str(to)),
          realize_failure_text(renamed.error(), same ? nullptr : &same.error())});
    }
    co_return false;
  }
  auto removed = error_set::add_context<RealizeError>(co_await working_copy::provider_remove_tree(run.operation, to),
                                                      "removing the destination of a refused move");
  if (!removed) co_return std::unexpected(std::move(removed).error());
  // False is not an error: it tells the caller that the content did not arrive by rename and has
  // to be written.
  co_return false;
}

asio::awaitable<RealizeResult<void>> make_directory(const SubtreeRealization& run, const state::PathValue& path) {
  if (co_await working_copy::provider_path_io_operation(run.operation, path)) co_return RealizeResult<void>{};
  // A failed creation is accepted when a directory already stands at the path, as it does after a
  // folder was renamed into place.
  auto there = co_await working_copy::provider_path_metadata(run.operation, path);
  if (there && there->kind == PathKind::Directory) co_return RealizeResult<void>{};
  co_return std::unexpected(failure("Failed to create directory " + std::string(path::path_ref_as_str(path))));
}

// Whether the view set lets the path reach the disk.
bool view_admits(const SubtreeRealization& run, const state::PathValue& path, bool is_dir) {
  if (run.filter == nullptr) return true;
  // The parent folder is matched first, and its position is the starting point for judging the
  // path itself.
  const filter::FilterPosition parent = filter::filter_match_path(*run.filter, path::vossel_path_value_parent(path));
  return filter::filter_admits_path(*run.filter, parent, path, is_dir, filter::kFilterViewSet, true).decision ==
         filter::kFilterAdmitted;
}

asio::awaitable<RealizeResult<void>> stage_item(const SubtreeRealization& run, const RealizeItem& item,
                                                const state::Node& node, const state::PathValue& path) {
  state::Node copy = node;
  if (run.stage_as_merge) {
    copy.flags |= nflags::StagedMerge;
    // In a merge, an added folder gets the add flag as well; files and links get the merge flag
    // alone.
    if (item.change.action == action::Add && !node.is_file() && !node.is_link()) copy.flags |= nflags::StagedAdd;
  }
  // realize_item sends moves with a real source to stage_realized_move, so a Move that arrives
  // here has the root as its source path.
  if (item.change.action == action::Move) {
    copy.flags = static_cast<std::uint16_t>((copy.flags & ~0x40) | nflags::StagedMove);
  }
  auto staged = error_set::add_context<RealizeError>(
      co_await stage::restore_path_to_selected_state(*run.stage_target, path, copy, 2), "Failed to stage change");
  if (!staged) co_return std::unexpected(std::move(staged).error());
  // The registry follows links that really have a staged node. Without a result or a usable id
  // there is nothing an entry could point to.
  if (!node.is_link() || !staged->has_value() || state::is_no_node((*staged)->id)) co_return RealizeResult<void>{};
  // A path that runs through a link is staged into the linked state, whose
  // registry the target's does not hold.
  if ((*staged)->repository != run.stage_target->access.repository_id) co_return RealizeResult<void>{};
  co_return co_await update_link_registry_for_node(*run.stage_target, item.change, copy, (*staged)->id, path);
}

template <class T>
RealizeResult<T> staging_failure(state::StateErrorSet error) {
  return error_set::add_context<RealizeError>(RealizeResult<T>(std::unexpected(RealizeError(std::move(error)))),
                                              "Failed to stage change");
}

// A move renamed on disk moves its node in the stage target too: relocated
// under the destination's folder (renamed when the name differs), marked as
// a staged move, the folders it left and entered marked, and a file given
// the content and mode it was realized with. A source the target does not
// hold fails: staged as a new node, the move would lose the identity that
// later moves and the commit follow.
asio::awaitable<RealizeResult<void>> stage_realized_move(const SubtreeRealization& run, const state::Node& node,
                                                         const state::PathValue& from, const state::PathValue& to) {
  const stage::RestoreTarget& target = *run.stage_target;
  // Both ends are looked up by path before anything changes, since relocating the node changes
  // what these paths lead to. The destination's folder must already be in the target, or the move
  // fails here.
  auto source = co_await state::find_node_by_path(target.state, target.access, path::path_ref_as_str(from), {});
  if (!source) co_return staging_failure<void>(std::move(source).error());
  const std::string_view to_text = path::path_ref_as_str(to);
  auto parent = co_await state::find_node_by_path(target.state, target.access, path::vossel_path_parent_or_empty(to_text), {});
  if (!parent) co_return staging_failure<void>(std::move(parent).error());

  const std::string_view name = path::vossel_path_file_name(to_text);
  auto same_name = co_await state::node_name_equals(target.state, target.access, source->node, name);
  if (!same_name) co_return staging_failure<void>(std::move(same_name).error());
  state::NodeFlagUpdate update;
  update.staged_bits = run.stage_as_merge ? static_cast<std::uint16_t>(nflags::StagedMove | nflags::StagedMerge)
                                          : nflags::StagedMove;
  update.staged_mode = state::NodeFlagUpdate::ForceStaged;
  // A new name is passed only when it differs: a/x to b/x relocates without one, a/x to b/y passes
  // y. The result is the folder the node left.
  auto left = co_await state::relocate_node(target.state, target.access, source->node, parent->node,
                                            *same_name ? std::nullopt : std::optional<std::string_view>(name), update);
  if (!left) co_return staging_failure<void>(std::move(left).error());
  if (auto marked = co_await state::mark_directory_changed_below(target.state, target.access, parent->node, update);
      !marked)
    co_return staging_failure<void>(std::move(marked).error());
  // A rename inside one folder leaves and enters the same node, which was marked just above, so it
  // is not marked twice.
  if (*left != parent->node) {
    if (auto marked = co_await state::mark_directory_changed_below(target.state, target.access, *left, update); !marked)
      co_return staging_failure<void>(std::move(marked).error());
  }
  if (node.is_file()) {
    // The node keeps its id through the relocation, so the id found under the old path is still
    // the one to rewrite.
    if (auto rewritten = co_await state::rewrite_nodes_for_restore(target.state, target.access, source->node, node);
        !rewritten)
      co_return staging_failure<void>(std::move(rewritten).error());
  }
  target.tally.count_change(stage::staged_kind_of(node.flags), stage::kMoved);
  stage::flag_touched_repository(target.touched, target.access);
  co_return RealizeResult<void>{};
}

// The order of steps matters: mode from disk, rename, folder, link, content, stage. A step that
// fails ends the item, so it does not go on to be staged; a content write is only started here,
// and its failure surfaces later in realize_subtree.
asio::awaitable<RealizeResult<void>> realize_item(const SubtreeRealization& run, const RealizeItem& item,
                                                  Writers& writers, RunMoves& moves) {
  const state::NodeChange& change = item.change;
  const state::PathValue& path = change.action == action::Delete ? change.from.mapping.path : change.to.mapping.path;
  // A Move whose source is the root has nothing to rename and is handled like new content.
  const bool real_move = change.action == action::Move && !change.from.mapping.path.is_root();
  state::Node node = item.node;
  const bool materialized = view_admits(run, path, !node.is_file() && !node.is_link());
  const bool on_disk = !run.leave_disk_alone;
  const state::PathValue disk_source = real_move ? moves.disk.current(change.from.mapping.path) : state::PathValue{};

  state::emit_path_realized(path::path_ref_as_str(path), node.size, change.action, node.is_file());

  // Has to come before the rename and the write: the mode taken here goes into both the written
  // file and the staged node.
  if (change.flags & cflags::LocalMode) {
    auto taken = co_await take_mode_from_disk(run, item, disk_source, real_move, node.mode);
    if (!taken) co_return taken;
  }

  bool moved = false;
  if (real_move && on_disk) {
    auto result = co_await move_into_place(run, disk_source, path);
    if (!result) co_return std::unexpected(std::move(result).error());
    moved = *result;
    // Recorded only after a rename that worked. After a refused one the children still lie under
    // the old folder, and their sources must not be redirected.
    if (moved && !node.is_file()) moves.disk.add(disk_source, path);
  }

  if (!node.is_file() && materialized && on_disk) {
    auto made = co_await make_directory(run, path);
    if (!made) co_return made;
  }

  // Runs after the link's folder has been made, and also when the filter or `leave_disk_alone`
  // kept that folder off the disk; realize_link_node is handed both settings.
  if (node.is_link()) {
    auto linked = co_await realize_link_node(run.links, item, path, run.operation, run.leave_disk_alone, run.force,
                                            run.filter);
    if (!linked) co_return linked;
  }

  if (node.is_file() && materialized && on_disk) {
    const bool content_differs = !same_content_hash(change.from.address, change.to.address);
    // A file that was renamed into place with an unchanged hash needs no write. If the rename was
    // refused, `moved` is false and the content is written even though the hashes agree.
    // HoldsContent rules out the write in either case.
    if (!(change.flags & cflags::HoldsContent) && (!moved || content_differs)) {
      working_copy::StoredFile file{detail::storage_address(node.address), node.size, (node.mode & 1) != 0};
      writers.spawn(write_file_task(run.operation, run.key_form, run.store, path, file, run.progress));
    } else if (!(change.flags & cflags::LocalMode) && ((change.from.mode ^ node.mode) & 1) != 0) {
      // Reached when no content is written, so the bit must be set separately. Only the lowest bit
      // counts: modes 0 and 1 differ and are applied, modes 3 and 1 agree and are left. With
      // LocalMode the disk's own bit was taken, so there is nothing to set.
      auto set = co_await realize_mode_change(run.operation, path, (node.mode & 1) != 0);
      if (!set) co_return set;
    }
  }

  if (run.stage_target == nullptr) co_return RealizeResult<void>{};
  if (real_move) {
    // Resolved through the staged list, not the disk one, because the stage may have followed a
    // folder move that the disk refused.
    const state::PathValue staged_source = moves.staged.current(change.from.mapping.path);
    auto staged = co_await stage_realized_move(run, node, staged_source, path);
    if (staged && !node.is_file()) moves.staged.add(staged_source, path);
    co_return staged;
  }
  co_return co_await stage_item(run, item, node, path);
}

}  // namespace

// A frame with a context prints file, line and context; one without prints file, line and column
// instead. An empty trace gives an empty string.
std::string format_realize_trace(const error_set::Trace& trace) {
  std::string out;
  if (trace.overflow) out += "  ... (earlier entries truncated)\n";
  for (const error_set::Location& frame : trace.locations) {
    if (frame.context) {
      out += "  at " + std::string(frame.file) + ":" + std::to_string(frame.line) + " - " + *frame.context + "\n";
    } else {
      out += "  at " + std::string(frame.file) + ":" + std::to_string(frame.line) + ":" + std::to_string(frame.column) +
             "\n";
    }
  }
  return out;
}

asio::awaitable<RealizeResult<void>> realize_mode_change(std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                         state::PathValue path, bool executable) {
  // A dry run reports success without touching the file.
  if (operation->dry_run) co_return RealizeResult<void>{};
  auto set = co_await working_copy::provider_set_executable(operation, path, executable);
  if (!set) {
    co_return std::unexpected(RealizeError(std::move(set).error())
                                  .context("Failed to set the mode of " + std::string(path::path_ref_as_str(path))));
  }
  co_return RealizeResult<void>{};
}

// Items are handled strictly one after another, so the source must deliver a folder, or the move
// that brings it, before anything inside it. Only file writes overlap.
asio::awaitable<RealizeResult<void>> realize_subtree(const SubtreeRealization& run, RealizeItemSource next) {
  Writers writers(co_await asio::this_coro::executor);
  RealizeResult<void> result;
  RunMoves moves;
  while (auto item = co_await next()) {
    // A failed item does not stop the loop; later items are still tried.
    collect(result, co_await realize_item(run, *item, writers, moves));
    while (auto done = writers.try_next()) collect_task(result, std::move(*done));
    // Holds back the next item until the number of unfinished writes is down to the limit. At one
    // above the limit, a single finished task is enough to go on.
    while (writers.outstanding() > kMaxPendingFileWrites) {
      if (auto done = co_await writers.next()) collect_task(result, std::move(*done));
    }
  }
  // Called once all items have been handled but while writes may still be running, and skipped if
  // a failure has been collected by then. A write that fails later is not known to it.
  if (run.while_writing && result) co_await run.while_writing();
  while (auto done = co_await writers.next()) collect_task(result, std::move(*done));
  co_return result;
}

}  // namespace vossel::realize
