#pragma once
// Reporting the entries of a stored metadata blob to the caller of an engine
// call: file info and file history send them after each file version they
// report, as the revision calls do (kind 3, payload storage::MetadataEntry,
// in blob order; store_handles::collect_metadata_entries).

#include <asio/awaitable.hpp>
#include <expected>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/store_handles/metadata_blob.hpp"

namespace vossel::file_ops {

using store_handles::kMetadataEntryEventKind;

// Reads the blob stored under `hash` (checked as metadata_addresses.hpp
// checks it) and sends its entries; the all-zero hash sends nothing. Read
// and check failures are returned.
asio::awaitable<std::expected<void, error_set::FileInfoError>> send_metadata_entries(const state::StoreAccess& access,
                                                                                     const state::Hash32& hash);

}  // namespace vossel::file_ops
