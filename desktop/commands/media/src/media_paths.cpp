/*
 * Decides which file paths a page or project may name, and reads and writes whole files through
 * POSIX calls whose failures come back as text. Confining a path and reading it are separate
 * steps: read_file_bytes and write_file_bytes make no containment check, so a path from a page has
 * to pass preview_source_path or confine_page_path first. A counting permit with a mutex and
 * condition variable bounds how many conversions run at once.
 */
#include "tw2/commands/media/media_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tw2/command_helpers/lfs_pointers.hpp"
#include "tw2/commands/browser/browser_commands.hpp"
#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::commands::media {
namespace fs = std::filesystem;

// Blocks until a slot is free or close() is called. closed_ is tested before the count is touched,
// so after closing a caller gets the error even while slots remain. The permit keeps a raw pointer
// to this object, which must therefore outlive it.
std::expected<ConversionSlots::Permit, std::string> ConversionSlots::acquire() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return closed_ || free_ > 0; });
  if (closed_) return std::unexpected(std::string("semaphore closed"));
  --free_;
  return Permit(this);
}

// Every waiter has to wake to see the flag, hence notify_all. Permits already handed out still
// give their slot back through release().
void ConversionSlots::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  freed_.notify_all();
}

// Clearing slots_ makes a second call a no-op, so a slot is counted back once. The lock is dropped
// before notifying, so the woken thread does not run straight into a held mutex.
void ConversionSlots::Permit::release() {
  if (!slots_) return;
  {
    std::lock_guard lock(slots_->mutex_);
    ++slots_->free_;
  }
  slots_->freed_.notify_one();
  slots_ = nullptr;
}

// Stores the resolved form because contains() compares paths exactly. If resolving fails, the path
// is kept as given and matches just that spelling.
void PickedFiles::add(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(path, ec);
  std::lock_guard lock(mutex_);
  paths_.insert(ec ? path : canonical);
}

// The argument must already be resolved, as confine_page_path does; a path through a symbolic link
// would not match here.
bool PickedFiles::contains(const fs::path& canonical) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(canonical);
}

std::expected<struct stat, int> path_metadata(const fs::path& path) {
  // c_str() ends at the first NUL, so without this test stat would answer for a shorter, different
  // path.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(EINVAL);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

std::string path_text(const fs::path& path) { return dispatch::lossy_text(path.native()); }

std::expected<std::vector<std::uint8_t>, file_metadata::ExtractError> content_unless_lfs_pointer(
    std::vector<std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The size test comes first, so a large file is not parsed as a pointer.
  if (bytes.size() <= command_helpers::kPointerCandidateMaxSize && command_helpers::parse_lfs_pointer(text))
    return std::unexpected(file_metadata::ExtractError::failed("Git LFS content not downloaded"));
  return bytes;
}

// Reaching the limit is not an error: the bytes read so far are returned. With a limit of 100000
// and full reads, the loop takes 65536 bytes and then 34464.
std::expected<std::vector<std::uint8_t>, std::string> read_file_bytes(const fs::path& path, std::size_t limit) {
  auto system_text = [](int code) { return std::error_code(code, std::generic_category()).message(); };
  // Opened without waiting, and only a regular file is read: a named pipe
  // would hold the open (and the caller's locks) until a writer came, and a
  // device such as /dev/zero would never end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(system_text(errno));
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  const int refused = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
  if (refused != 0) {
    ::close(fd);
    return std::unexpected(system_text(refused));
  }
  // Clears O_NONBLOCK, which was needed just for the open, now that the descriptor is known to be
  // a regular file.
  if (::fcntl(fd, F_SETFL, 0) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(system_text(code));
  }
  // The reported size is merely a reservation hint; the loop reads to end of file, so a file that
  // grows or reports zero is still read.
  if (st.st_size > 0) bytes.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  std::uint8_t chunk[65536];
  while (bytes.size() < limit) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - bytes.size()));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(system_text(code));
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return bytes;
}

// Existing content is dropped at the open, and a failure midway leaves the part already written.
// The loop is needed because write may accept fewer bytes than asked.
std::expected<void, std::string> write_file_bytes(const fs::path& path, const char* data, std::size_t size) {
  auto system_text = [](int code) { return std::error_code(code, std::generic_category()).message(); };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_text(errno));
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(system_text(code));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  // Some filesystems report a failed write at close, so its result counts. An interrupted close is
  // taken as success and is not retried, since the descriptor may already be released.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(system_text(errno));
  return {};
}

void trim_cache_folder(const CacheFolder& folder) { tw2::vcs::trim_cache_folder(folder.path, folder.max_bytes); }

std::expected<CacheFolder, std::string> create_cache_folder(const fs::path& path, std::uint64_t max_bytes) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(ec.message());
  return CacheFolder{path, max_bytes};
}

std::expected<fs::path, std::string> resolve_project_file_path(const MediaState& state, const std::string& project_id,
                                                               std::string_view rel_path) {
  auto project = state.registry->get(project_id);
  if (!project) return std::unexpected(not_open_text(project_id));
  return contain_project_path(project->root, rel_path);
}

namespace {

// Compares whole components, so /a/bc is not under /a/b, while the root itself counts as inside.
// The path must already be resolved; the root is resolved here.
bool lies_under(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  auto base = fs::weakly_canonical(root, ec);
  if (ec || base.empty()) return false;
  // A trailing slash adds an empty last component that would match nothing below the root, so
  // /a/b/ becomes /a/b.
  if (!base.has_filename()) base = base.parent_path();
  return std::mismatch(base.begin(), base.end(), path.begin(), path.end()).first == base.end();
}

}  // namespace

// The checks run on the resolved path, so a symbolic link leading outside is refused, but the
// caller gets its own spelling back. Any ".." component is refused outright, even where it would
// resolve to a place inside.
std::expected<fs::path, std::string> confine_page_path(const MediaState& state, std::string_view text) {
  auto refused = [&] { return std::unexpected("path " + dispatch::lossy_text(text) + " is outside the open projects"); };
  fs::path path(text);
  if (text.empty() || !path.is_absolute()) return refused();
  for (const auto& part : path)
    if (part == "..") return refused();
  std::error_code ec;
  auto resolved = fs::weakly_canonical(path, ec);
  if (ec) return refused();
  if (!state.data_dir.empty() && lies_under(resolved, state.data_dir)) return path;
  for (const auto& project : state.registry->all())
    if (lies_under(resolved, project->root)) return path;
  if (state.picked->contains(resolved)) return path;
  return refused();
}

std::expected<fs::path, std::string> preview_source_path(const MediaState& state, const std::string& project_id,
                                                         std::string_view rel_path,
                                                         const std::optional<std::string>& abs_path) {
  // When an absolute path is given, project_id and rel_path are ignored.
  if (abs_path) return confine_page_path(state, *abs_path);
  return resolve_project_file_path(state, project_id, rel_path);
}

// Reads hex digits in pairs and skips hyphens: "12ab-34" gives 0x12, 0xab, 0x34 and thirteen zero
// bytes. std::stoi throws on text that is not hex, so the caller must pass a checked UUID.
file_metadata::ProjectId project_id_bytes(const std::string& text) {
  file_metadata::ProjectId id{};
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < text.size() && n < 16; ++i) {
    if (text[i] == '-') continue;
    id[n++] = static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16));
    ++i;
  }
  return id;
}

}  // namespace tw2::commands::media
