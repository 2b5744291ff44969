#pragma once
// The end of a public engine call: what the call wrote is made durable, the
// call's strong repository handle is given up, and the call's result record
// is handed over.

#include <asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "vossel/error_set/error_record.hpp"
#include "vossel/repository/open_repository.hpp"

namespace vossel::repository {

inline constexpr const char* kCallLogTarget = "vossel::call";

// Writes the buckets of the repository's modified-time records that changed
// during the call, or that were found unreadable (nothing is touched when
// none did); not in a dry run nor with the records off. Never fails.
asio::awaitable<void> write_call_modified_time_records(const Repository& repository);

// Takes the call's strong handle: writes the changed modified-time records,
// flushes the repository's immutable store and
// then its mutable store (both keep changes in memory until flushed, and a
// call's anchors and states must outlive the call; the records come last so
// that none names a state missing on disk), drops the handle and gives back a
// weak one. A failed flush is returned with "Failed to flush
// stores to disk" (the handle is dropped all the same): a call that
// reported success for writes that never reached the disk would lose them.
asio::awaitable<RepositoryResult<std::weak_ptr<Repository>>> enter_repository_call_scope(SharedRepository repository);

// Flushes the immutable store and then the mutable store, durably: no record
// of the mutable store is named on disk before the immutable flush
// succeeded, though its files are written during that flush. A failure gets
// `context`.
asio::awaitable<RepositoryResult<void>> flush_repository_stores(store_handles::RepositoryStores stores,
                                                                std::string_view context);

// Logs "Repository has strong reference remaining after completion" (error
// level, target "vossel::call") when another strong reference to
// the repository is still alive, then drops the weak handle. An empty handle
// does nothing.
void release_repository_after_call(std::weak_ptr<Repository> repository);

}  // namespace vossel::repository
