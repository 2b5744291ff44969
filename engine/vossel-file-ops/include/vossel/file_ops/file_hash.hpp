#pragma once
// Naming files by the content address the store would give them, without
// storing anything. A file inside the working tree is read through the
// repository's provider, inside one file-system operation per file; any
// other path is read from disk as the caller spelled it.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_payloads.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::file_ops {

using error_set::FileError;

inline constexpr std::uint32_t kFileHashEventKind = 82;

using FileHashEvent = storage::FileHashEvent;

inline constexpr std::string_view kPathNotAccessible = "path does not exist or is not accessible: ";
inline constexpr std::string_view kReadingFileInformation = "reading file information";
inline constexpr std::string_view kNamingFileContent = "naming the content of the file";
inline constexpr std::string_view kHashingFile = "hashing file";

// The content hash that storing the file at `file` into `repository` would
// give (the repository id is the address's second part). Nothing is stored.
asio::awaitable<std::expected<storage::Address, FileError>> name_file_content(const repository::Repository& repository,
                                                                              std::filesystem::path file);

// Hashes `paths` one after another, sending one FileHashEvent per file in
// order. The first failure ends the call; later paths are not looked at.
// Errors: InvalidArguments "path is not a file" for anything but a regular
// file (`require_file_kind`; the interface shows it as "invalid arguments:
// path is not a file", code 3); InvalidArguments "path does not exist or is not accessible: {io}"
// for an outside path that cannot be queried; Internal with the contexts
// above (and the provider's start and finish contexts) for the rest.
asio::awaitable<std::expected<void, FileError>> hash_files(repository::SharedRepository repository,
                                                           std::span<const std::string> paths);

}  // namespace vossel::file_ops
