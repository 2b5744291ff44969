/*
 * Extracts a media file as it was at a revision into a cache folder and returns the path of the
 * cached copy. The revision and path are resolved to a content id, which names the cache file, so
 * equal content with the same extension is extracted once. A miss takes a lock for that id, looks
 * again, writes to a temporary file and renames it into place. Git and the other kind of
 * repository differ only in how the id and the bytes are obtained.
 */
#include "tw2/git/media.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

// Gives temporary files names that do not collide. The generator is per thread, so it needs no
// lock.
std::string new_uuid_v4() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng(), lo = rng();
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 15; i >= 0; --i) {
    // Walks the 16 bytes from the highest down: i = 15 takes the top byte of hi, i = 7 the top
    // byte of lo.
    const std::uint64_t v = i >= 8 ? hi >> ((i - 8) * 8) : lo >> (i * 8);
    out.push_back(kHex[(v >> 4) & 15]);
    out.push_back(kHex[v & 15]);
    // Dashes after bytes 3, 5, 7 and 9 give the usual 8-4-4-4-12 grouping.
    const int byte = 15 - i;
    if (byte == 3 || byte == 5 || byte == 7 || byte == 9) out.push_back('-');
  }
  return out;
}

// The size of a regular file at `path` (links followed), else 0.
std::uint64_t regular_file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// A leading dash would be read as an option, and a NUL or line feed cannot be part of a revision.
// An empty revision passes; ":path" then names the file in the index.
bool unsafe_revision(std::string_view rev) {
  return rev.starts_with("-") || rev.find('\0') != std::string_view::npos || rev.find('\n') != std::string_view::npos;
}

}  // namespace

// Returns the mutex unlocked; the caller locks it and must keep the pointer while doing so. A use
// count of 1 means only the table holds it, and new shares are handed out under mutex_, so an
// entry in use is not dropped.
std::shared_ptr<std::mutex> KeyedLockTable::acquire(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Keys are content ids, one per file ever extracted; a lock nobody holds
  // any more is dropped so the table stays as large as the work in flight.
  std::erase_if(locks_, [&](const auto& entry) { return entry.first != key && entry.second.use_count() == 1; });
  auto& slot = locks_[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::size_t KeyedLockTable::size() {
  std::lock_guard lock(mutex_);
  return locks_.size();
}

// "clip.MP4" gives "mp4"; ".profile", "name." and "name" give none.
std::optional<std::string> media_extension(std::string_view rel_path) {
  std::string_view name = rel_path;
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return ascii_lower(name.substr(dot + 1));
}

// No value means there is nothing to play: not cached yet when cached_only is set, or else empty
// or above the size cap. Real failures come back as a message.
std::expected<std::optional<std::string>, std::string> extract_media_at_rev(MediaContext& context,
                                                                            std::string_view project_id,
                                                                            std::string_view rel_path,
                                                                            std::string_view rev, bool cached_only) {
  if (unsafe_revision(rev)) return std::unexpected(std::string("invalid revision"));
  auto resolved = context.resolver.resolve_repo_for_path(project_id, rel_path);
  if (!resolved) return std::unexpected(resolved.error());
  const ResolvedMediaRepo& repo = *resolved;
  const bool is_git = repo.kind == ResolvedMediaRepo::Kind::Git;
  if (!is_git && context.vossel == nullptr) return std::unexpected(std::string(kVosselMediaNotAvailable));
  const std::string object = std::string(rev) + ":" + repo.repo_relative_path;

  std::string content_id;
  if (is_git) {
    GitCommand c = new_git_command(repo.handles, repo.work_dir);
    c.add_args({"rev-parse"});
    c.arg(object);
    c.lock_mode = GitLockMode::Unserialized;
    auto out = run_git_command(std::move(c), vcs::CancellationToken());
    if (!out) return std::unexpected(out.error().display());
    content_id = std::string(trim(out->stdout_text));
    // One object id: a range ("A..B") names two, and neither is the file.
    if (content_id.find_first_not_of("0123456789abcdef") != std::string::npos)
      return std::unexpected(std::string("invalid content id"));
  } else {
    auto id = context.vossel->content_id_at_revision(repo, rev, repo.repo_relative_path);
    if (!id) return std::unexpected(id.error().display());
    content_id = std::move(*id);
  }
  // The id names the cache file; it must be a plain name.
  if (content_id.empty() || content_id.find('/') != std::string::npos || content_id == "." || content_id == "..")
    return std::unexpected(std::string("invalid content id"));

  const std::filesystem::path cache = context.app_data_dir / "media";
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  if (ec) return std::unexpected(ec.message());
  const auto ext = media_extension(rel_path);
  // The extension is part of the name, so one content reached as .mp4 and as .mov is stored twice.
  const std::filesystem::path cache_path = cache / (content_id + (ext ? "." + *ext : std::string()));
  const std::string cache_text = path_to_text(cache_path);
  // An empty file does not count as a hit, which matches the rule below that only files of at
  // least one byte are published.
  if (regular_file_size(cache_path) > 0) return cache_text;
  if (cached_only) return std::nullopt;

  auto lock = context.locks.acquire("media-" + content_id);
  // Declared after the pointer, so the mutex is unlocked before this share of it is given up.
  std::lock_guard held(*lock);
  // Another thread may have published the file while this one waited for the lock.
  if (regular_file_size(cache_path) > 0) return cache_text;
  if (is_git) {
    // A folder's path names a tree, whose listing is no media file.
    GitCommand type = new_git_command(repo.handles, repo.work_dir);
    type.add_args({"cat-file", "-t"});
    type.arg(content_id);
    type.lock_mode = GitLockMode::Unserialized;
    auto kind = run_git_command(std::move(type), vcs::CancellationToken());
    if (!kind) return std::unexpected(kind.error().display());
    if (trim(kind->stdout_text) != "blob") return std::unexpected(std::string("not a file: ") + std::string(rel_path));
  }
  // Lies in the cache folder itself, so the rename stays on one file system and readers see either
  // no file or a complete one.
  const std::filesystem::path tmp = cache / (content_id + "." + new_uuid_v4() + ".tmp." + ext.value_or("bin"));

  if (is_git) {
    GitCommand c = new_git_command(repo.handles, repo.work_dir);
    // Attributes are read from the revision's own tree, not from the work tree. An empty revision
    // names no tree, so the setting is left out.
    if (!rev.empty()) c.arg("-c").arg("attr.tree=" + std::string(rev));
    c.add_args({"cat-file", "--filters"});
    // The filters need the path to find their attributes, so the revision and path are passed here
    // instead of the content id.
    c.arg(object);
    c.lock_mode = GitLockMode::Unserialized;
    auto out = run_git_command_to_file(std::move(c), vcs::CancellationToken(), tmp);
    if (!out) return std::unexpected(out.error().display());
  } else {
    auto written = context.vossel->write_file_at_revision(repo, rev, repo.repo_relative_path, tmp);
    if (!written) {
      ::unlink(tmp.c_str());
      return std::unexpected(written.error().display());
    }
  }

  const std::uint64_t size = regular_file_size(tmp);
  // A size of 0 also covers a missing file; the cap itself is still allowed.
  if (size >= 1 && size <= kMediaFileCap) {
    std::filesystem::rename(tmp, cache_path, ec);
    if (ec) {
      ::unlink(tmp.c_str());
      return std::unexpected("publish " + cache_text + ": " + ec.message());
    }
    // Trimmed after publishing, so the new file counts towards the capacity as well.
    trim_cache_folder(cache, kMediaCacheCapacity);
    logging::log(logging::Level::Debug, "app", "media extracted for playback",
                 {{"file", std::string(rel_path)}, {"rev", std::string(rev)}, {"bytes", size}});
    return cache_text;
  }
  ::unlink(tmp.c_str());
  if (size > kMediaFileCap)
    logging::log(logging::Level::Info, "app", "media extraction refused: file exceeds the cache's per-file cap",
                 {{"file", std::string(rel_path)}, {"bytes", size}});
  return std::nullopt;
}

}  // namespace tw2::git
