/*
 * Finds what a resolution would destroy on disk, by scanning the working tree against the state it
 * should hold and sorting each difference. Deleted paths go to `missing`, the merge's own side and
 * temporary files are dropped, files the merge wrote go to `merge_written` if the caller asks for
 * it, and the first path left over becomes `changed`. refuse_local_work turns a set `changed` into
 * an error, and otherwise hands the sorted result on.
 */
#include "vossel/merge_resolve/local_work.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/context_steps.hpp"
#include "vossel/working_copy/fs/stored_content.hpp"
#include "vossel/scan/working_tree_scan.hpp"
#include "vossel/util/conflict_side_files.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::merge_resolve {

namespace {

using error_set::StageError;
constexpr const char* kCompareContext = "Failed to compare the replaced path against the file system";

// Whether the staged node at `path` is a file the merge wrote.
asio::awaitable<bool> merge_wrote(const LocalWorkCheck& check, const std::string& path) {
  // A failed lookup or read answers false, so the path stays local work and the resolution is
  // refused rather than the file overwritten.
  auto found = co_await state::find_node_by_path(*check.state, *check.access, path, {});
  if (!found) co_return false;
  auto node = co_await state::read_state_node(*check.state, *check.access, found->node);
  if (!node || !node->is_file()) co_return false;
  co_return (node->flags & state::node_flags::StagedMerge) == state::node_flags::StagedMerge;
}

// Whether `path` is a side file the merge wrote beside a conflicted node
// ("x~mine" beside a staged-merge "x"), or an engine temporary file. A user's
// own file that merely ends the same way is local work.
asio::awaitable<bool> merge_side_or_temporary_file(const LocalWorkCheck& check, const std::string& path) {
  if (path.ends_with(working_copy::kWorkingTempSuffix)) co_return true;
  for (std::string_view suffix : util::kConflictSideFileSuffixes) {
    if (!path.ends_with(suffix)) continue;
    // For "a/x~mine" the suffix "~mine" takes 5 of 8 characters and leaves the owner "a/x". A bare
    // "~mine" or "a/~mine" has no owner and counts as the user's file. The first suffix that
    // matches decides; the rest are not tried.
    const std::string owner = path.substr(0, path.size() - suffix.size());
    if (owner.empty() || owner.back() == '/') co_return false;
    auto found = co_await state::find_node_by_path(*check.state, *check.access, owner, {});
    if (!found) co_return false;
    auto node = co_await state::read_state_node(*check.state, *check.access, found->node);
    co_return node && (node->flags & state::node_flags::StagedMerge) == state::node_flags::StagedMerge;
  }
  co_return false;
}

}  // namespace

// Judges by the name alone, without the state: a user's own "notes~mine" is true here, though
// find_local_work would report it when no staged merge "notes" exists.
bool is_merge_side_or_temporary_name(std::string_view path) {
  if (path.ends_with(working_copy::kWorkingTempSuffix)) return true;
  for (std::string_view suffix : util::kConflictSideFileSuffixes)
    if (path.ends_with(suffix)) return true;
  return false;
}

asio::awaitable<ResolveResult<LocalWork>> find_local_work(const LocalWorkCheck& check) {
  scan::WorkingTreeScan request;
  request.working_tree = check.repository->working_tree;
  // The held state on both sides: every item then tells how the disk
  // differs from exactly what the working copy should hold.
  const scan::ScanSide held{check.state, check.access, check.node};
  request.working = held;
  request.reference = held;
  request.path = state::PathValue::from_display(check.path);
  request.mode = scan::ScanMode::DiffOnly;
  request.probe = check.repository->probe;
  request.open_link = check.repository->open_link;
  auto report = error_set::add_context<StageError>(co_await scan::scan_working_tree(std::move(request)),
                                                   kCompareContext);
  if (!report) co_return std::unexpected(std::move(report).error());

  LocalWork out;
  for (const state::NodeChange& change : report->changes) {
    if (change.action == state::change_action::Delete) {  // gone from disk: nothing to lose
      out.missing.push_back(change);
      continue;
    }
    const std::string path(path::path_ref_as_str(change.content_side().mapping.path));
    if (co_await merge_side_or_temporary_file(check, path)) continue;
    // An added path is on disk but not in the held state, so it has no staged node to ask about
    // and stays local work.
    if (check.merge_output_is_not_local && change.action != state::change_action::Add &&
        co_await merge_wrote(check, path)) {
      out.merge_written.push_back(path);
      continue;
    }
    // Only the first such path is kept, in scan order, but the loop runs on so that `missing` and
    // `merge_written` are complete.
    if (!out.changed) out.changed = path;
  }
  co_return out;
}

asio::awaitable<ResolveResult<LocalWork>> refuse_local_work(const LocalWorkCheck& check) {
  auto work = co_await find_local_work(check);
  if (!work) co_return work;
  if (work->changed) {
    // The error itself carries no path, so this message is where the user learns which file stands
    // in the way.
    base::emit_vossel_log_message(kResolveLogAlways, stage::kStageLogTarget,
                                  "Resolving " + check.path + " would remove the local changes at " + *work->changed);
    co_return std::unexpected(StageError::make(error_set::LocalModifications{}));
  }
  co_return work;
}

// The node's address bytes are split in order, hash first and tail right after it. Of `mode` only
// bit 0 counts: 5 gives true, 4 gives false.
working_copy::StoredFile stored_file_of(const state::Node& node, std::uint16_t mode) {
  storage::Address address;
  std::copy_n(node.address.begin(), address.hash.size(), address.hash.begin());
  std::copy_n(node.address.begin() + address.hash.size(), address.tail.size(), address.tail.begin());
  return working_copy::StoredFile{address, node.size, (mode & 1) != 0};
}

}  // namespace vossel::merge_resolve
