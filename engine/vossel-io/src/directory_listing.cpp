/*
 * Reads a whole directory with getdents64 into one shared name buffer and an array of entries that
 * refer to it by offset. list_directory_into does the blocking work on the calling thread;
 * io_driver_list_dir packs it into a job for detail::run_job, fills the listing it was handed and
 * moves it out as the result.
 */
#include "vossel/io/directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "psync_util.hpp"
#include "syscall_job.hpp"

namespace vossel::io {
namespace {

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// getdents64 writes into this; one per I/O thread, as the listing is
// copied out before the thread takes another job.
constexpr std::size_t kDentsBuffer = 32 * 1024;

// The mode's type bits for a listing's entry type; 0 when the listing tells none.
std::uint32_t type_bits_of(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

}  // namespace

// A failure partway leaves the entries read so far in out, so its contents count only on success.
// The keep filter sees the bare name before any status query: a rejected name costs no fstatat.
IoResult<void> list_directory_into(const std::string& path, DirectoryListing& out, const ListedNameFilter& keep,
                                   ListedStatus status) {
  out.clear();
  if (auto ok = psync::refuse_nul(path); !ok) return ok;
  // Most folders hold a few dozen entries: room for them at once spares the
  // growth steps.
  if (out.entries.capacity() < 32) out.entries.reserve(32);
  if (out.names.capacity() < 512) out.names.reserve(512);
  Descriptor dir;
  dir.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0) return std::unexpected(IoError::from_errno(errno));
  alignas(8) thread_local std::array<char, kDentsBuffer> buffer;
  for (;;) {
    const ssize_t got = ::getdents64(dir.fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (got == 0) return {};
    for (ssize_t at = 0; at < got;) {
      const auto* ent = reinterpret_cast<const dirent64*>(buffer.data() + at);
      // Stepping on before the filters lets each continue below reach the next record, while ent
      // still points at this one.
      at += ent->d_reclen;
      const std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      if (keep && !keep(name)) continue;
      ListedEntry entry;
      // An offset stays valid when names reallocates, a pointer would not. The length leaves out
      // the closing NUL: after "a" and "bcd" the buffer holds 6 bytes, with entries (0, 1) and (2,
      // 3).
      entry.name_offset = static_cast<std::uint32_t>(out.names.size());
      entry.name_length = static_cast<std::uint32_t>(name.size());
      out.names.append(name);
      out.names.push_back('\0');
      // A type-only mode has no permission bits. DT_UNKNOWN gives 0 and falls through to the
      // query.
      if (const auto type = type_bits_of(ent->d_type); status == ListedStatus::TypeOnly && type != 0) {
        entry.has_status = true;
        entry.status.mode = static_cast<std::uint16_t>(type);
        entry.status.kind = file_kind_from_mode(type);
        out.entries.push_back(entry);
        continue;
      }
      struct stat st;
      // If the name vanished since it was read, the query fails and the entry is listed without
      // has_status being set.
      if (::fstatat(dir.fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.has_status = true;
        entry.status = file_status_from(st);
      }
      out.entries.push_back(entry);
    }
  }
}

asio::awaitable<IoResult<DirectoryListing>> io_driver_list_dir([[maybe_unused]] IoDriver driver,
                                                               std::filesystem::path path, DirectoryListing reuse) {
  std::move_only_function<IoResult<DirectoryListing>()> job =
      [p = path.native(), out = std::move(reuse)]() mutable -> IoResult<DirectoryListing> {
    auto listed = list_directory_into(p, out);
    if (!listed) return std::unexpected(std::move(listed).error());
    return std::move(out);
  };
  return detail::run_job<DirectoryListing>(std::move(job));
}

}  // namespace vossel::io
