#pragma once
// Before a resolution replaces or removes a folder, a link folder or an
// entry of another kind, the working copy below the path is compared with
// the state it is known to hold there. Anything the user wrote there
// (an edited file, an untracked file or folder, a changed executable bit)
// would be lost, so it refuses the resolution; an entry missing from disk
// loses nothing and does not.
//
// Two kinds of entries are not the user's work: the side files a merge
// leaves next to a conflicted file ("~mine", "~theirs", "~base") and the
// engine's temporary files, and, when asked, files whose staged node the
// merge itself wrote (`StagedMerge`): the merge put their content there and
// the resolution is what replaces it.
//
// Reads only: the scan writes no marks and nothing on disk.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossel/merge_resolve/merge_links.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/working_copy/fs/stored_content.hpp"
#include "vossel/stage/stage_entry.hpp"
#include "vossel/state/node_change.hpp"

namespace vossel::merge_resolve {

// The level of the line that names local work a resolution would remove:
// written whatever the maximum level.
inline constexpr std::uint32_t kResolveLogAlways = 5;

struct LocalWorkCheck {
  stage::SharedStagingRepository repository;  // working tree, probe, link opener
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  // What the working copy is held against at `path`; INVALID node: nothing
  // is tracked there, so every entry on disk is the user's.
  state::SharedState state;
  std::shared_ptr<const state::StoreAccess> access;
  state::NodeId node = state::INVALID_NODE;
  std::string path;  // '/'-separated below the working-tree root
  bool merge_output_is_not_local = false;
};

struct LocalWork {
  std::optional<std::string> changed;      // the first path holding the user's work
  std::vector<std::string> merge_written;  // merge-written files that differ on disk
  // Held entries gone from disk: the scan's Delete records (held -> disk).
  state::ChangeList missing;
};

// Error context "Failed to compare the replaced path against the file system".
asio::awaitable<ResolveResult<LocalWork>> find_local_work(const LocalWorkCheck& check);

// As find_local_work, refusing with `LocalModifications` (after the
// always-written line "Resolving {path} would remove the local changes at
// {changed}") when the user's work was found.
asio::awaitable<ResolveResult<LocalWork>> refuse_local_work(const LocalWorkCheck& check);

// Names of the merge's side files and the engine's temporary files.
bool is_merge_side_or_temporary_name(std::string_view path);

// The stored file of a file node, with its executable bit from `mode`.
working_copy::StoredFile stored_file_of(const state::Node& node, std::uint16_t mode);

}  // namespace vossel::merge_resolve
