#include "vossel/io/directory_stream.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "psync_util.hpp"
#include "syscall_job.hpp"

namespace vossel::io {

struct DirectoryHandle {
  DIR* dir = nullptr;
  std::string path;
  bool ended = false;  // the system stream reported its end (or an error)
  ~DirectoryHandle() {
    if (dir != nullptr) ::closedir(dir);
  }
};

IoResult<std::shared_ptr<DirectoryHandle>> open_directory(const std::string& path) {
  if (auto ok = psync::refuse_nul(path); !ok) return std::unexpected(ok.error());
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(IoError::from_errno(errno));
  auto handle = std::make_shared<DirectoryHandle>();
  handle->dir = dir;
  handle->path = path;
  return handle;
}

DirectoryBatch read_directory_batch(std::shared_ptr<DirectoryHandle> directory) {
  DirectoryBatch batch;
  // Most folders hold a few dozen entries: a full batch reserved up front
  // would be a large block the reading task frees on another thread.
  batch.items.reserve(32);
  while (batch.items.size() < kDirectoryBatch) {
    if (directory->ended) return batch;  // handle released with `directory`
    errno = 0;
    dirent* ent = ::readdir(directory->dir);
    if (ent == nullptr) {
      if (errno != 0) {
        // The listing ends after the error it reported.
        batch.items.push_back(std::unexpected(IoError::from_errno(errno)));
        directory->ended = true;
        continue;
      }
      return batch;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirectoryEntry entry;
    entry.name = std::string(name);
    struct stat st;
    // Where the listing names the entry's type, a link is known without a
    // query of its own: it gets only the one on its joined path. An unknown
    // type is settled by the query relative to the directory.
    bool have = false;
    bool link = ent->d_type == DT_LNK;
    if (!link) {
      have = ::fstatat(::dirfd(directory->dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      link = have && S_ISLNK(st.st_mode);
    }
    if (link) {
      entry.is_symlink = true;
      const std::string full = directory->path + (directory->path.ends_with('/') ? "" : "/") + entry.name;
      if (::stat(full.c_str(), &st) == 0) entry.status = file_status_from(st);
    } else if (have) {
      entry.status = file_status_from(st);
    }
    batch.items.push_back(std::move(entry));
  }
  batch.directory = std::move(directory);
  return batch;
}

asio::awaitable<std::optional<DirectoryItem>> DirectoryStream::next_entry() {
  for (;;) {
    if (cursor_ < batch_.size()) co_return std::move(batch_[cursor_++]);
    if (!directory_) co_return std::nullopt;
    // The stream counts as finished while the read runs: an abandoned await
    // leaves it finished, and the handle closes when the read ends.
    std::move_only_function<DirectoryBatch()> job = [directory = std::move(directory_)]() mutable {
      return read_directory_batch(std::move(directory));
    };
    auto pool = base::io_pool();
    auto out = co_await base::run_syscall<DirectoryBatch>(*pool, std::move(job));
    // The abandoned call itself reports the cancellation: a listing cut off
    // there must not pass for a complete one.
    if (!out) co_return DirectoryItem(std::unexpected(detail::cancelled_error()));
    if (out->items.empty()) co_return std::nullopt;
    batch_ = std::move(out->items);
    cursor_ = 0;
    directory_ = std::move(out->directory);
  }
}

}  // namespace vossel::io
