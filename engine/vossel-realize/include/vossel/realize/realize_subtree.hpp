#pragma once
// The writing half of a realization: takes work items one at a time, in the
// order they come, and makes the working copy hold each item's node. A
// directory (or link folder) is created with its parents, a move is carried
// out by renaming, a file whose content must be written gets a writing task
// of its own (at most 10001 run at once), a file that needs no writing has
// its executable bit fixed, and with a stage target every item is recorded
// there as staged.
//
// One failing item does not stop the run: each failure is logged (target
// "vossel_revision::fs::realize") and the first one is the result, returned
// once the source is used up and every writing task has ended. Nothing
// written before a failure is undone.
//
// A path the repository's view leaves out is announced and staged but not
// materialized.
//
// A move renamed on disk is staged as a move: its node is relocated in the
// stage target, not recorded anew.
//
// A link node's folder is made here and its linked repository realized by
// realize_link.hpp.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "vossel/error_set/realize_errors.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/read/read_context.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/stage/restore_path.hpp"
#include "vossel/state/realize_item.hpp"
#include "vossel/state/realize_progress.hpp"

namespace vossel::realize {

struct LinkRealization;

template <class T>
using RealizeResult = std::expected<T, error_set::RealizeError>;

// The next item, or none once the producer is done.
using RealizeItemSource = std::function<asio::awaitable<std::optional<state::RealizeItem>>()>;

inline constexpr std::size_t kMaxPendingFileWrites = 10000;

struct SubtreeRealization {
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  // Where file contents are read, and how their modified times are keyed.
  read::ReadContext store;
  working_copy::ModifiedTimeKeyForm key_form;
  // The repository's filter; its view set decides what reaches the disk.
  // Null admits every path.
  const filter::RepositoryFilter* filter = nullptr;
  // Where realized nodes are staged; null stages nothing.
  const stage::RestoreTarget* stage_target = nullptr;
  // Announce and stage only; the disk is not touched.
  bool leave_disk_alone = false;
  // Staged nodes also carry `StagedMerge`.
  bool stage_as_merge = false;
  // Required; created by the caller, who may read its counters afterwards.
  std::shared_ptr<state::RealizeProgress> progress;
  // Syncs the repositories behind link nodes (realize_link.hpp); without it
  // a link item fails. Its repository also serves the states deleted links
  // mount, so a change-list realization can check their folders first.
  const LinkRealization* links = nullptr;
  // Link folders are emptied, removed or moved even when they hold local
  // edits or files the linked state does not know.
  bool force = false;
  // Run once every item is realized and staged without a failure, while the
  // file writes (and their flushes) still go on: work on the staged state
  // that need not wait for the disk overlaps with it. The run still returns
  // only after every write ended; the hook keeps its own outcome. Not handed
  // to the runs of linked repositories.
  std::function<asio::awaitable<void>()> while_writing;
};

// Realizes every item `next` gives. Failures of one item: "Failed to create
// directory {path}", "Failed to set the mode of {path}", contexts "Failed
// during internal filesystem operation", "removing the destination of a
// refused move", "Failed to stage change"; a writing task that ended
// abnormally is "Recursion task failed".
asio::awaitable<RealizeResult<void>> realize_subtree(const SubtreeRealization& run, RealizeItemSource next);

// Sets or clears the file's executable bits; nothing in a dry run. Failure:
// "Failed to set the mode of {path}".
asio::awaitable<RealizeResult<void>> realize_mode_change(std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                         state::PathValue path, bool executable);

// The error line's trace: "  ... (earlier entries truncated)\n" when frames
// were dropped, then "  at file:line - message\n" or "  at file:line:column\n"
// per frame, oldest first.
std::string format_realize_trace(const error_set::Trace& trace);

}  // namespace vossel::realize
