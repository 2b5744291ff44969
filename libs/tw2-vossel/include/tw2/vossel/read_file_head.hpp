#pragma once
// The content of a file at a revision, capped: files up to a limit whole,
// larger ones only their first bytes, and a large file is not written out
// whole for that when the store can be read by range. Blocks the caller.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/read_context.hpp"

namespace tw2::vossel {

// The limits the file-content command passes.
inline constexpr std::uint64_t kWholeFileLimit = 2'097'152;
inline constexpr std::uint64_t kFileHeadLength = 8'192;

// A content address text: 64 hex digits, optionally "-" and 32 more, as
// 48 bytes (hash, then identifier; zero when the text has none); none for
// any other shape.
std::optional<std::array<std::uint8_t, 48>> parse_content_address(std::string_view text);

// A new name "tw2-vossel-blob-{uuid v4}.tmp" in the system's temporary folder.
std::filesystem::path new_blob_temp_path();

// Ranged route first: "dump-for-path" (revision by the HEAD rule, the root
// joined with `file_path`); the path's own entry (never one below a folder),
// when it is larger than `whole_file_limit` and has an address, is read by
// range ("storage-open", "storage-get-file-range", "storage-close", always
// closed) into a temporary file, which must then hold exactly
// min(size, head_length) bytes. Any failure there is dropped and the
// whole-file route runs: "file-write-capped" into a temporary file,
// then the file whole when it is not larger than the limit, else one read of
// at most `head_length` bytes. Temporary files are removed on every path.
// A head length of 0 with a large file gives an empty result at once.
std::expected<std::string, vcs::VcsError> read_file_head_at_revision(const BackendReadContext& context,
                                                                     std::string_view revision,
                                                                     std::string_view file_path,
                                                                     std::uint64_t whole_file_limit,
                                                                     std::uint64_t head_length);

// The same read with the file's full size beside the bytes; `whole` says
// the bytes are the whole file (its size is at most the limit).
struct CappedFileRead {
  std::uint64_t size = 0;
  bool whole = false;
  std::string bytes;
};
std::expected<CappedFileRead, vcs::VcsError> read_file_capped_at_revision(const BackendReadContext& context,
                                                                         std::string_view revision,
                                                                         std::string_view file_path,
                                                                         std::uint64_t whole_file_limit,
                                                                         std::uint64_t head_length);

}  // namespace tw2::vossel
