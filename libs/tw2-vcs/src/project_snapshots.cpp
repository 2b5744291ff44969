/*
 * Saves the state of loaded projects to one file each, so that a crash leaves either the old file
 * or the whole new one. save_project_state_snapshots asks each state service for its bytes and
 * hands them to write_snapshot_bytes. That function writes a temporary file, syncs it, renames it
 * over the target and then syncs the folder; this order keeps a half-written file from taking the
 * final name.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "path_text.hpp"
#include "tw2/vcs/loaded_state.hpp"

namespace tw2::vcs {
namespace fs = std::filesystem;
namespace {

VcsError io_error(int err, std::string_view what, const fs::path& path) {
  const std::error_code code(err, std::system_category());
  return VcsError::io(code, std::string(what) + " " + detail::display_path(path) + ": " + code.message());
}

// A single write may take only part of the buffer, so the written bytes are cut off the front and
// the rest is tried again. An interrupted call is simply repeated.
std::expected<void, VcsError> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno, "write", path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Unique within the process and across processes sharing the folder.
fs::path temporary_beside(const fs::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  fs::path tmp = path;
  // Appended to the file name, so the temporary file shares the target's folder: a/b.snap becomes,
  // say, a/b.snap.tmp.4242.0. This keeps the later rename within one file system.
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  return tmp;
}

}  // namespace

fs::path snapshot_file_path(const fs::path& data_dir, const ProjectId& id, VcsKind kind) {
  const char* kind_text = kind == VcsKind::Git ? "git" : "vossel";
  return data_dir / "vcs-cache" / (id.to_string() + "-" + kind_text + ".snap");
}

std::expected<void, VcsError> write_snapshot_file(const fs::path& path, const nlohmann::json& state) {
  std::string bytes;
  try {
    // dump throws on text that is not valid UTF-8. No file has been touched by then, so the
    // previous snapshot stays.
    bytes = state.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(VcsError::internal(std::string("serialise snapshot: ") + e.what()));
  }
  return write_snapshot_bytes(path, bytes);
}

std::expected<void, VcsError> write_snapshot_bytes(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(io_error(ec.value(), "create folder", folder));
  }

  // A name already taken is a leftover of an earlier process with the same
  // id (one that stopped mid-write); the next name is free, or will be.
  fs::path tmp;
  int fd = -1;
  do {
    tmp = temporary_beside(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EEXIST);
  if (fd < 0) return std::unexpected(io_error(errno, "create", tmp));
  // Removes the temporary file but does not close fd, so a caller that still holds it open closes
  // it first.
  auto fail = [&](VcsError error) -> std::expected<void, VcsError> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(fd, bytes, tmp); !written) {
    ::close(fd);
    return fail(std::move(written.error()));
  }
  if (::fsync(fd) != 0) {
    // close may change errno, so the sync's error is kept before it.
    const int err = errno;
    ::close(fd);
    return fail(io_error(err, "sync", tmp));
  }
  if (::close(fd) != 0) return fail(io_error(errno, "close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(io_error(errno, "rename", path));

  // Make the rename itself durable; the data is already safe either way.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced is not reported, because the new file already has its
  // name.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// The map and the folder are held by reference across each co_await: both must outlive the task,
// and the map must not change while it is suspended.
asio::awaitable<void> save_project_state_snapshots(const OpenProjectMap& projects, const fs::path& data_dir) {
  for (const auto& [id, project] : projects) {
    if (!project) continue;
    RepoStateService& service = project->state_service();
    if (!service.is_loaded()) continue;

    const fs::path path = snapshot_file_path(data_dir, id, project->kind());
    auto state = co_await service.snapshot_state();
    std::expected<void, VcsError> saved =
        state ? write_snapshot_bytes(path, *state) : std::expected<void, VcsError>(std::unexpected(state.error()));
    // Covers a failed snapshot as well as a failed write. Either is only logged, and the loop goes
    // on to the next project.
    if (!saved) {
      const std::string line = "failed to save snapshot for " + project->root() + ": " + saved.error().display() + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }
}

}  // namespace tw2::vcs
