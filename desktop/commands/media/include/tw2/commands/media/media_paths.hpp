#pragma once
// Size-limited cache folders of converted previews, and the one way a path
// from the page reaches a file: a project-relative path is contained in its
// project, an absolute path must lie in an open project, the data folder or a
// file the user picked. Links are resolved before the check, so neither
// "..", an absolute path nor a link leads anywhere else.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/commands/media/media_state.hpp"
#include "tw2/file_metadata/cache/content_locator.hpp"
#include "tw2/file_metadata/provider/extractor.hpp"
#include "tw2/vcs/cache_folder.hpp"

namespace tw2::commands::media {

struct CacheFolder {
  std::filesystem::path path;
  std::uint64_t max_bytes = 0;
};

inline constexpr std::uint64_t kThreeDCacheBytes = 2147483648ull;
inline constexpr std::uint64_t kVideoCacheBytes = 4294967296ull;
inline constexpr std::uint64_t kSpineCacheBytes = 536870912ull;
inline constexpr std::uint64_t kCadFramesBytes = 134217728ull;

// The folder trimmed to its ceiling (`tw2::vcs::trim_cache_folder`).
void trim_cache_folder(const CacheFolder& folder);

// The folder with its parents (mode 0777); the error is the system's text.
std::expected<CacheFolder, std::string> create_cache_folder(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes);

// The project's root joined with `rel_path`, contained in the root.
// "project {} is not open" for an unknown id; "path {} is outside the
// project" for an absolute path, "..", or a link leading out.
std::expected<std::filesystem::path, std::string> resolve_project_file_path(const MediaState& state,
                                                                            const std::string& project_id,
                                                                            std::string_view rel_path);

// An absolute path from the page, accepted when (links resolved) it lies in
// an open project's folder or the data folder, or is a file the user picked.
// Refused: "path {} is outside the open projects".
std::expected<std::filesystem::path, std::string> confine_page_path(const MediaState& state,
                                                                    std::string_view path);

// The source of a preview: `abs_path` when given (confined), else the
// project's file.
std::expected<std::filesystem::path, std::string> preview_source_path(const MediaState& state,
                                                                      const std::string& project_id,
                                                                      std::string_view rel_path,
                                                                      const std::optional<std::string>& abs_path);

// The regular file's bytes, at most `limit` of them from its start; the
// error is the system's text of the failed open or read ("Is a directory" for
// a folder, "Invalid argument" for a pipe or device, which are never waited
// on).
std::expected<std::vector<std::uint8_t>, std::string> read_file_bytes(
    const std::filesystem::path& path, std::size_t limit = std::numeric_limits<std::size_t>::max());

// The bytes, unless they are a Git LFS pointer: without git-lfs, or before
// its download, a file holds the pointer in place of its content, which a
// preview would draw as a broken picture. A pointer fails with
// "extraction failed: Git LFS content not downloaded", which is not cached,
// so the content renders once it is there.
std::expected<std::vector<std::uint8_t>, file_metadata::ExtractError> content_unless_lfs_pointer(
    std::vector<std::uint8_t> bytes);

// Creates or truncates `path` and writes all of `data`; the system's text of
// the first failure, the close included (a full disk may only show there).
std::expected<void, std::string> write_file_bytes(const std::filesystem::path& path, const char* data, std::size_t size);

// The metadata of `path`, links followed, or the failure's errno. A path
// holding a NUL byte fails with EINVAL: the system would read it only up to
// that byte and describe another file.
std::expected<struct stat, int> path_metadata(const std::filesystem::path& path);

// A path as reply text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The 16 bytes of a project id's hyphenated hex text (the cache's key of a
// project); bytes the text lacks stay zero.
file_metadata::ProjectId project_id_bytes(const std::string& text);

}  // namespace tw2::commands::media
