/*
 * Small helpers around git commands: two delete files on a background thread and wait for the
 * outcome, and two put a folder prefix before paths, decoding them to text on the way.
 */
#include "tw2/file_metadata/git/git_helpers.hpp"

#include <unistd.h>

#include <cerrno>
#include <future>
#include <span>

#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"
#include "tw2/git/git_dir.hpp"

namespace tw2::file_metadata::git_helpers {

namespace fs = std::filesystem;

namespace {

// The caller blocks until the job ends. Failing to start the thread throws, and the catch turns
// that into an io_error result.
std::expected<void, RemovalError> remove_off_thread(const fs::path& path) {
  try {
    auto job = std::async(std::launch::async, [path]() -> std::expected<void, RemovalError> {
      // unlink, not std::filesystem::remove: that one also deletes an empty
      // folder of the same name.
      if (::unlink(path.c_str()) == 0) return {};
      // errno belongs to the thread, so it is read inside the job, right after unlink.
      const std::error_code ec(errno, std::generic_category());
      return std::unexpected(RemovalError{ec, ec.message()});
    });
    return job.get();
  } catch (const std::exception&) {
    return std::unexpected(RemovalError{std::make_error_code(std::errc::io_error), "background task failed"});
  }
}

}  // namespace

std::expected<void, RemovalError> remove_index_lock_file(const git::GitCommand& command) {
  if (command.lock_mode == git::GitLockMode::Unserialized) return {};
  const fs::path lock = git::resolve_git_dir(command.current_dir) / "index.lock";
  std::error_code ec;
  (void)fs::symlink_status(lock, ec);
  // symlink_status does not follow links, so a dangling link named index.lock still counts as
  // present. A missing lock is success.
  if (ec || !fs::exists(fs::symlink_status(lock, ec))) return {};
  return remove_off_thread(lock);
}

std::expected<void, RemovalError> remove_file_async(const fs::path& path) { return remove_off_thread(path); }

// Without a prefix the bytes come back undecoded. With "src", "a.txt" becomes "src/a.txt" and an
// empty path becomes "src", with no trailing slash.
std::string prefix_path_lossy(const std::optional<std::string>& prefix, std::string_view path) {
  if (!prefix) return std::string(path);
  const std::string text =
      gerber::decode_lossy(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
  if (prefix->empty()) return text;
  if (text.empty()) return *prefix;
  return *prefix + "/" + text;
}

void prefix_all_paths_lossy(const std::optional<std::string>& prefix, std::vector<std::string>& paths) {
  if (!prefix) return;
  for (auto& p : paths) p = prefix_path_lossy(prefix, p);
}

}  // namespace tw2::file_metadata::git_helpers
