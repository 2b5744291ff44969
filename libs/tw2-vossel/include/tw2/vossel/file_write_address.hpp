#pragma once
// Writing stored content by its address ("file-write-address"): the bytes a
// content address names, whatever path or revision holds them, into a file
// of the caller's choice. Blocks the calling thread.

#include <expected>
#include <filesystem>
#include <string>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"

namespace tw2::vossel {

// `address` is "<64 hex>[-<32 hex>]"; any other shape is refused before the
// engine is called. `output` belongs to the caller; the engine writes it
// through a temporary file, so a failure leaves no partial file.
std::expected<void, vcs::VcsError> backend_file_write_address(const std::filesystem::path& repository_root,
                                                              const std::string& identity, const std::string& address,
                                                              const std::filesystem::path& output,
                                                              const LogScope& log_scope);

}  // namespace tw2::vossel
