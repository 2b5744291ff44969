#pragma once
// The steps of realizing a change list, each in a file of its own; the
// orchestration (realize_changes.cpp) runs them in order. Private to the
// library.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string_view>

#include "vossel/realize/realize_changes.hpp"
#include "vossel/storage/channel.hpp"

namespace vossel::realize::detail {

inline constexpr const char* kRealizeLogTarget = "vossel_revision::fs::realize";
// Error lines of a realization reach the log sink whatever the maximum
// level: they name what the user has to look at on disk.
inline constexpr std::uint32_t kRealizeErrorLevel = 5;

// The path text a record is ordered by in lists sorted by source path: the
// from path.
std::string_view from_path_text(const state::NodeChange& change);

// The store address a node's 48-byte content address names.
storage::Address storage_address(const state::NodeAddress& address);

// Whether the working file at `path` holds the node's stored content (read
// through `read` where the file alone cannot tell). A missing or unreadable
// file, or content that cannot be fetched, does not.
asio::awaitable<bool> working_file_holds(const ChangesRealization& run, const read::ReadContext& read,
                                         const std::string& path, const state::Node& node);

// Staging flags of the run: `StagedMerge` under stage-as-merge, else none.
std::uint16_t staging_flags(const ChangesRealization& run);

// Before anything on disk changes: reads every file content the run will
// write from the local store and checks it against its address (see
// realize_changes.hpp for when). Only damage fails it, with the integrity
// error and the context "Failed to check the stored content of {path} before
// changing the working copy"; content the local store lacks is left to the
// write.
asio::awaitable<RealizeResult<void>> check_contents_before_realize(const ChangesRealization& run,
                                                                   const state::ChangeList& changes);

// Removes and stages every Delete of `changes`, deepest path first, one at
// a time; then, unless the run leaves the disk alone or the repository skips
// it, the folders the deletions emptied. Gives the deletions whose folder
// still held something (to be tried again after the moves). The first
// failure ends the phase.
asio::awaitable<RealizeResult<state::ChangeList>> realize_deletions(const ChangesRealization& run,
                                                                    const state::ChangeList& changes);

// Removes the folders above deleted paths that are left empty, deepest
// first; failures are ignored.
asio::awaitable<void> remove_emptied_parent_directories(const ChangesRealization& run,
                                                        const state::ChangeList& changes);

// For a folder that would not go: removes the files in it that are letter
// case variants of files `sorted` (ordered by from path) says were there,
// when their content is that of the recorded node, then the folder again.
// Gives whether the folder is gone.
asio::awaitable<bool> remove_case_variant_entries(const ChangesRealization& run, const state::PathValue& directory,
                                                  std::span<const state::NodeChange> sorted);

// Refuses (`LocalModifications`) to remove the folder of the deleted link
// `change` when something other than a folder stands at its path, when the
// run has no repository to read linked states from (`links`), or when
// `check_link_folder_unmodified` finds local changes in it. No folder, or a
// forced run, passes.
asio::awaitable<RealizeResult<void>> check_link_folder_unchanged(const ChangesRealization& run,
                                                                 const state::NodeChange& change);

// Stages the parent folders of every added, moved or copied path into the
// stage target, each once and after its own parents.
asio::awaitable<RealizeResult<void>> stage_parent_directories(const ChangesRealization& run,
                                                              const state::ChangeList& changes);

// Sends one item per change that is not a Delete, in list order, counting
// files and bytes to write; sets `producer_finished` at the end.
asio::awaitable<RealizeResult<void>> produce_realize_items(std::shared_ptr<const state::ChangeList> changes,
                                                           std::shared_ptr<state::RealizeProgress> progress,
                                                           storage::ChannelSender<state::RealizeItem> sender);

// After the moves: removes again every kept deletion that held a move's
// source. Failures are ignored.
asio::awaitable<void> remove_kept_deletions(const ChangesRealization& run, const state::ChangeList& changes,
                                            const state::ChangeList& kept);

}  // namespace vossel::realize::detail
