/*
 * Puts conflicted files of a merge back to their content from before it, in two steps.
 * find_conflict_restores reads the earlier state and pairs each path with its file node;
 * restore_conflicted_paths then works on the disk through a filesystem operation. Between the two,
 * a caller may drop entries or rewrite their paths, because the second step takes content from the
 * saved node and uses the path just to locate the file.
 */
#include "vossel/merge_start/link_conflict_restore.hpp"

#include <cstring>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/commit/side_files.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/path/working_copy_fs.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/working_copy/fs/stored_content.hpp"
#include "vossel/write/file_compare.hpp"

namespace vossel::merge_start {

namespace {

// The node holds its address as one run of bytes: the hash first, the tail directly after it. Both
// lengths come from the target fields.
storage::Address conflict_address_of(const state::Node& node) {
  storage::Address out;
  std::memcpy(out.hash.data(), node.address.data(), out.hash.size());
  std::memcpy(out.tail.data(), node.address.data() + out.hash.size(), out.tail.size());
  return out;
}

// For messages only. A link at "libs/x" and the file "a.txt" show as "libs/x/a.txt", and an empty
// link path leaves the file's path alone.
std::string conflict_shown_path(const std::string& link_path, const std::string& path) {
  return link_path.empty() ? path : link_path + "/" + path;
}

// A bit the user can set again by hand: it must not cost the rest of the abort.
asio::awaitable<void> set_conflict_executable_logged(std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                     const std::string& path, const std::string& shown,
                                                     bool executable) {
  auto set = co_await working_copy::provider_set_executable(operation, path::vossel_path_value_from_str(path),
                                                            executable, std::nullopt);
  if (set) co_return;
  VOSSEL_LOG(base::kLogError, path::kWorkingCopyFsLogTarget,
             "Failed to set the executable bit of " + shown + ": " + set.error().display());
}

// The comparison reads through a link, which may lead out of the working copy;
// only a regular file standing where the file was can be the file.
bool stands_as_file(const working_copy::FilesystemOperation& operation, const std::string& path) {
  // A virtual operation is accepted without looking at metadata.
  if (operation.is_virtual()) return true;
  auto metadata = working_copy::provider_path_metadata_now(operation, path::vossel_path_value_from_str(path));
  return metadata && metadata->kind == working_copy::PathKind::File;
}

}  // namespace

// The paths must be those of the state `before`, and the result keeps their order. It can be
// shorter than the input.
asio::awaitable<MergeResult<std::vector<ConflictRestore>>> find_conflict_restores(
    state::State& before, const state::StoreAccess& access, const std::vector<std::string>& conflicted) {
  std::vector<ConflictRestore> out;
  for (const std::string& path : conflicted) {
    auto found = co_await state::find_node_by_path(before, access, path, state::LinkOpener{});
    if (!found) {
      // The path did not exist before the merge, so there is no content to put back. Other lookup
      // errors end the call.
      if (found.error().is<error_set::NodeNotFound>()) continue;
      co_return std::unexpected(MergeError(std::move(found).error()).context("Failed resolving link node"));
    }
    auto node = co_await state::read_state_node(before, access, found->node);
    if (!node) co_return std::unexpected(MergeError(std::move(node).error()).context("Failed deserializing state node block"));
    // Only a plain, undiscarded file has content that can be written back; folders and links are
    // passed over.
    if (!node->is_file() || node->is_link() || node->is_discarded()) continue;
    out.push_back(ConflictRestore{path, *node});
  }
  co_return out;
}

asio::awaitable<MergeResult<void>> restore_conflicted_paths(std::shared_ptr<working_copy::FilesystemOperation> operation,
                                                            const read::ReadContext& store,
                                                            const working_copy::ModifiedTimeKeyForm& key_form,
                                                            const std::string& link_path,
                                                            const std::vector<std::string>& conflicted,
                                                            const std::vector<ConflictRestore>& restores) {
  // Side files go for the full conflicted list, including paths that have no restore, and before
  // the first file is written.
  if (!operation->dry_run)
    for (const std::string& path : conflicted)
      co_await commit::remove_merge_side_files(operation, path::vossel_path_value_from_str(path));
  for (const ConflictRestore& restore : restores) {
    const std::string shown = conflict_shown_path(link_path, restore.path);
    // The lowest mode bit decides: octal 0755 gives 1 and is executable, 0644 gives 0 and is not.
    const bool executable = (restore.before.mode & 1) != 0;
    write::StoredContentSource source;
    source.store = store.store;
    source.partition = store.partition;
    source.session = store.peer;
    write::FileHashCache cache;
    auto same = co_await write::compare_file_to_stored_content(std::move(source), operation->base_path(), restore.path,
                                                               conflict_address_of(restore.before), restore.before.size, cache);
    // A file that already matches is not rewritten and just gets its executable bit set. A failed
    // comparison counts as a difference, so the file is written again, and so is a path where
    // something other than a regular file stands, even if its content reads the same.
    if (same && *same == write::CompareResult::Same && stands_as_file(*operation, restore.path)) {
      co_await set_conflict_executable_logged(operation, restore.path, shown, executable);
      continue;
    }
    if (operation->dry_run) continue;
    working_copy::StoredFile file{conflict_address_of(restore.before), restore.before.size, executable};
    auto written = co_await working_copy::write_node_content_to_file(
        operation, key_form, store, path::vossel_path_value_from_str(restore.path), file, [](std::uint64_t) {});
    // The first failed write ends the loop. Files restored before it stay restored, and the later
    // ones are left untouched.
    if (!written)
      co_return std::unexpected(MergeError(std::move(written).error())
                                    .context("Failed to sync file " + shown)
                                    .context("Failed synchronizing link changes"));
  }
  co_return MergeResult<void>{};
}

}  // namespace vossel::merge_start
