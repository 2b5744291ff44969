#pragma once
// One version of a project file as an ordinary file in the media cache, for
// playback: the body of the front end's "extract_media_at_rev" command.
//
// The cache file is named after the content's object id (and the file's
// extension), so the same content is extracted once whatever path or revision
// reaches it. The project registry, the keyed locks and the Vossel back end are
// reached through the small interfaces below; the Vossel side answers "not
// available" until the engine's back end provides it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/vcs/cache_folder.hpp"

namespace tw2::git {

inline constexpr std::uint64_t kMediaCacheCapacity = 8589934592ULL;  // 8 GiB
inline constexpr std::uint64_t kMediaFileCap = 4294967296ULL;        // 4 GiB

// The repository that holds a project path, and the path relative to it.
struct ResolvedMediaRepo {
  enum class Kind : std::uint8_t { Git, Vossel };
  Kind kind = Kind::Git;
  GitRunnerHandles handles;          // Git
  std::filesystem::path work_dir;    // the repository's working folder
  std::string repo_relative_path;    // lossily decoded
};

// Finds the open project and its repository (root or nested) holding a path.
class MediaRepoResolver {
 public:
  virtual ~MediaRepoResolver() = default;
  // The error text is shown as it stands (e.g. "project X is not open").
  virtual std::expected<ResolvedMediaRepo, std::string> resolve_repo_for_path(std::string_view project_id,
                                                                             std::string_view rel_path) = 0;
};

// The Vossel side of the extraction.
class VosselMediaBackend {
 public:
  virtual ~VosselMediaBackend() = default;
  // The content id of `path` at `rev`.
  virtual GitExpected<std::string> content_id_at_revision(const ResolvedMediaRepo& repo, std::string_view rev,
                                                          std::string_view path) = 0;
  // Writes the file's content at `rev` ("HEAD" resolved by the back end) to `destination`.
  virtual GitExpected<void> write_file_at_revision(const ResolvedMediaRepo& repo, std::string_view rev,
                                                   std::string_view path,
                                                   const std::filesystem::path& destination) = 0;
};

// The answer of the Vossel side until the engine's back end is available.
inline constexpr std::string_view kVosselMediaNotAvailable =
    "media extraction for Vossel projects is not available in this build";

// Shared asynchronous-free locks by text key. Lock: `mutex_` guards `locks_`.
class KeyedLockTable {
 public:
  // The lock stored for `key`, created when there is none; the caller locks it.
  std::shared_ptr<std::mutex> acquire(const std::string& key);
  std::size_t size();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
};

struct MediaContext {
  MediaRepoResolver& resolver;
  std::filesystem::path app_data_dir;
  KeyedLockTable& locks;
  VosselMediaBackend* vossel = nullptr;  // null: not available
};

// The absolute path of the cached file, nothing (cached_only and not cached,
// empty content, or content above the 4 GiB cap), or an error text. A
// revision that begins with '-' or holds NUL or LF is refused before git.
std::expected<std::optional<std::string>, std::string> extract_media_at_rev(MediaContext& context,
                                                                            std::string_view project_id,
                                                                            std::string_view rel_path,
                                                                            std::string_view rev, bool cached_only);

// The media cache is trimmed as every other cache folder is.
using tw2::vcs::trim_cache_folder;

// The lower-cased extension of a project path's last component, if any.
std::optional<std::string> media_extension(std::string_view rel_path);

}  // namespace tw2::git
