#pragma once
// The file-change probe of a repository's working copy: working files are
// compared with their stored content, and the modified times of files found
// unchanged are remembered in the repository's mutable store, so staging and
// unstaging judge a file the same way.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "vossel/repository/open_repository.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/state/modified_time_records.hpp"
#include "vossel/state_data/file_change_probe.hpp"
#include "vossel/write/stored_fragment.hpp"

namespace vossel::repository {

std::shared_ptr<state_data::FileProbe> make_file_probe(const Repository& repository);

// Where the repository's working files find their stored content: its local
// store and partition, and the connection of its store access when it has
// one. The hash check of fetched fragments stays on: the read options carry
// no flag this code gives that meaning.
write::StoredContentSource stored_content_source_of(const Repository& repository);

// The repository's modified-time records (with a records cache of their own).
state::ModifiedTimeRepository modified_time_repository_of(const Repository& repository);

// Stores the records `operation` queued for the files it read or wrote;
// never fails (losses are logged by the records code). With `read_from`, the
// file system's time taken before the files were read, a record of a time
// not before it is dropped: the file may have been saved again within that
// tick after it was read, and kept the time.
asio::awaitable<void> store_operation_modified_times(working_copy::FilesystemOperation& operation,
                                                     const state::ModifiedTimeRepository& times,
                                                     std::optional<std::uint64_t> read_from = std::nullopt);

}  // namespace vossel::repository
