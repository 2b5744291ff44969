#pragma once
// Writing stored content by its address ("file-write-address"): the bytes a
// content address names, whatever path or revision holds them, into a file
// of the caller's choice. Blocks the calling thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/read_context.hpp"

namespace tw2::vossel {

// `address` is the full "<64 hex>-<32 hex>"; any other shape is refused
// before the engine is called with `Internal`: "not a content address: {}",
// or for the hash alone (as dump entries and the loaded tree carry it,
// which names no stored content) "a content hash alone names no stored
// content (its full address is needed): {}". `output` belongs to the
// caller; the engine writes it through a temporary file, so a failure
// leaves no partial file.
std::expected<void, vcs::VcsError> backend_file_write_address(const std::filesystem::path& repository_root,
                                                              const std::string& identity, const std::string& address,
                                                              const std::filesystem::path& output,
                                                              const LogScope& log_scope);

// The content `content_id` (a content hash, or a full address) names, as
// the file `file_path` (repository-relative) holds it at `revision` ("HEAD"
// allowed), into `output`: "dump-for-path" gives the file's full address,
// whose hash must be `content_id`'s, then "file-write-address" writes it.
// A revision where the file is absent or holds other content fails with
// `Internal` "no content {content_id} at {file_path} in {revision}".
std::expected<void, vcs::VcsError> backend_file_write_version(const BackendReadContext& context,
                                                              std::string_view revision, std::string_view file_path,
                                                              const std::string& content_id,
                                                              const std::filesystem::path& output);

}  // namespace tw2::vossel
