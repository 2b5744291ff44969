/*
 * Helps a commit with single files: one coroutine removes the side files that a merge left next to
 * a path, the other writes a file's content to the store and returns its address and size.
 */
#include "vossel/commit/side_files.hpp"

#include <utility>

#include "vossel/working_copy/fs/provider_paths.hpp"
#include "vossel/util/conflict_side_files.hpp"
#include "vossel/write/write_content.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

// Both arguments are taken by value, so the coroutine owns them across its suspensions.
asio::awaitable<void> remove_merge_side_files(std::shared_ptr<working_copy::FilesystemOperation> operation,
                                              path::VosselPath path) {
  // Each suffix is tried in turn. Removal results are dropped on purpose, so one that fails does
  // not keep the others from being tried.
  for (std::string_view suffix : util::kConflictSideFileSuffixes) {
    path::VosselPath side = path::new_shared_path_pair(path::append_file_name_suffix(path, suffix));
    (void)co_await working_copy::provider_remove_path(operation, std::move(side));
  }
}

asio::awaitable<std::expected<WrittenContent, CommitError>> write_file_content(std::filesystem::path file,
                                                                               storage::Id16 content_id,
                                                                               write::StoreContext context) {
  auto written = co_await write::write_file_content(std::move(file), content_id, write::FragmentWriteOptions{},
                                                    std::move(context));
  if (!written) {
    // The context tells the reader of the error which step failed.
    co_return std::unexpected(CommitError(std::move(written).error()).context(kWritingContentFromFile));
  }
  co_return WrittenContent{written->address, written->size_content};
}

}  // namespace vossel::commit
