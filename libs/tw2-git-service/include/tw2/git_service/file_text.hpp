#pragma once
// What a file viewer shows of one file: its text, or that it is binary, or
// that it is too large to show. Pure apart from read_file_text, which reads a
// file from disk without ever holding more than the shown size in memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw2::git_service {

inline constexpr std::uint64_t kShownTextLimit = 2097152;  // 2 MiB; one byte more shows no text
inline constexpr std::size_t kBinarySniffWindow = 8192;

struct FileTextContent {
  std::optional<std::string> text;  // absent for binary and too-large files
  std::uint64_t size = 0;
  bool is_binary = false;
  bool operator==(const FileTextContent&) const = default;
};

// The decision over the whole contents: binary by extension (the "spine" one
// too), UTF-16 with a byte-order mark decoded, binary for a NUL byte in the
// first 8,192 bytes or invalid UTF-8, and no text above 2 MiB.
FileTextContent decode_file_text(const std::filesystem::path& path, std::string contents);

// The same for a file on disk: its size is read first; a file above the limit
// is judged from its first 8,192 bytes only (binary by extension, a byte-order
// mark or a NUL byte; else too large) and never read whole. Errors: the
// reason the file could not be read.
std::expected<FileTextContent, std::string> read_file_text(const std::filesystem::path& file);

// The judgement above the limit, from the file's head alone (the size is
// only reported): binary by extension or a NUL byte, unless a UTF-16
// byte-order mark opens it.
FileTextContent decode_file_head(const std::filesystem::path& path, std::string_view head, std::uint64_t size);

}  // namespace tw2::git_service
