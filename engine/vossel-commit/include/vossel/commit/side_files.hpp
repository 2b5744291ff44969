#pragma once
// The working-copy files around a committed file: the side files a merge
// leaves next to a file it could not combine ("~mine", "~theirs", "~base"
// after the file's name), which go once the resolved file is committed, and
// the step that stores a working file's bytes for a commit.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/storage/store_records.hpp"
#include "vossel/write/write_target.hpp"

namespace vossel::commit {

using error_set::CommitError;

inline constexpr std::string_view kWritingContentFromFile = "writing immutable content from file";

// Asks the provider to remove each side file of `path` that exists, in the
// order "~mine", "~theirs", "~base". A failed removal is dropped and does not
// stop the others: left-over side files only clutter the working copy, they
// never fail the commit that resolved the conflict.
asio::awaitable<void> remove_merge_side_files(std::shared_ptr<working_copy::FilesystemOperation> operation,
                                              path::VosselPath path);

struct WrittenContent {
  storage::Address address;  // the content hash and `content_id`
  std::uint64_t size = 0;
};

// Stores the bytes of `file` in the store of `context` (chunked, compressed,
// registered with the context's write tracker) under `content_id`. A failure
// keeps the store's kind with the context "writing immutable content from
// file"; anything else is `Internal`.
asio::awaitable<std::expected<WrittenContent, CommitError>> write_file_content(std::filesystem::path file,
                                                                               storage::Id16 content_id,
                                                                               write::StoreContext context);

}  // namespace vossel::commit
