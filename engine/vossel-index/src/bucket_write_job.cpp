#include "vossel/index/bucket_write_job.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "vossel/base/syscall_pool.hpp"
#include "vossel/io/psync_backend.hpp"

namespace vossel::index {

namespace {

void sync_parent_folder(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: the file itself is already durable
  ::close(fd);
}

io::IoResult<void> write_and_close(const std::filesystem::path& path, const io::FileOpenOptions& options,
                                   std::uint64_t total, const PieceSource& pieces, bool sync,
                                   PwritevFunction pwritev_fn) {
  io::PsyncBackend backend;
  auto fd = backend.open(path.native(), options);
  if (!fd) return std::unexpected(fd.error());
  std::uint64_t written = 0;
  while (written < total) {
    const std::vector<iovec> batch = pieces(written);
    if (batch.empty())
      return std::unexpected(io::IoError::fixed(io::IoErrorKind::WriteZero, "file refused further writes"));
    const ssize_t n = pwritev_fn((*fd)->get(), batch.data(), static_cast<int>(batch.size()),
                                 static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(io::IoError::fixed(io::IoErrorKind::WriteZero, "file refused further writes"));
    written += static_cast<std::uint64_t>(n);
  }
  if (sync)
    if (auto r = backend.sync((*fd)->get()); !r) return r;
  return {};  // the descriptor closes with its last holder, here
}

// A rename onto an existing bucket also frees the replaced file (its blocks
// and inode) when no descriptor holds it, and that costs more than the rename
// itself, on the path of the flush that waits for it. Held open across the
// renames, the replaced files are freed when these descriptors close, on the
// I/O pool after the folder sync. Nothing on disk changes: only when the old
// files' space is given back.
class ReplacedFiles {
 public:
  ReplacedFiles() = default;
  ReplacedFiles(const ReplacedFiles&) = delete;
  ReplacedFiles& operator=(const ReplacedFiles&) = delete;
  ~ReplacedFiles() {
    for (const int fd : fds_) ::close(fd);
  }

  // A file that cannot be opened (none yet, or no descriptor left) is simply
  // freed by its rename, as before.
  void hold(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) fds_.push_back(fd);
  }

  void close_later() && {
    if (fds_.empty()) return;
    base::io_pool()->submit(std::make_shared<CloseJob>(std::move(fds_)));
    fds_.clear();
  }

 private:
  class CloseJob final : public base::PoolJob {
   public:
    explicit CloseJob(std::vector<int> fds) : fds_(std::move(fds)) {}
    ~CloseJob() override {
      for (const int fd : fds_) ::close(fd);  // also when the pool drops the job unrun
    }
    void run() noexcept override {
      for (const int fd : fds_) ::close(fd);
      fds_.clear();
    }

   private:
    std::vector<int> fds_;
  };

  std::vector<int> fds_;
};

}  // namespace

io::IoResult<void> write_bucket_pieces(const BucketWriteTarget& target, const io::FileOpenOptions& options,
                                       std::uint64_t total, const PieceSource& pieces, bool sync,
                                       PwritevFunction pwritev_fn) {
  if (pwritev_fn == nullptr) pwritev_fn = &::pwritev;
  if (!target.temp_path) {
    auto r = write_and_close(target.path, options, total, pieces, sync, pwritev_fn);
    if (r && sync) sync_parent_folder(target.path);
    return r;
  }
  // A rename can reach the disk before the data it names: without the sync a
  // crash could leave an empty or partial bucket under the final name, so
  // the replace form always syncs the file and, after the rename, the folder.
  const auto& temp = *target.temp_path;
  auto r = write_and_close(temp, options, total, pieces, true, pwritev_fn);
  if (r && !target.publish) return r;
  ReplacedFiles replaced;
  if (r) replaced.hold(target.path);
  if (r && ::rename(temp.c_str(), target.path.c_str()) != 0) r = std::unexpected(io::IoError::from_errno(errno));
  if (!r) {
    (void)::unlink(temp.c_str());  // the first error is the one reported
    return r;
  }
  sync_parent_folder(target.path);
  std::move(replaced).close_later();
  return {};
}

PublishedBuckets publish_bucket_files(const std::vector<BucketWriteTarget>& targets) {
  PublishedBuckets out;
  ReplacedFiles replaced;
  for (const BucketWriteTarget& target : targets) {
    if (!target.temp_path) {
      ++out.renamed;
      continue;
    }
    replaced.hold(target.path);
    if (::rename(target.temp_path->c_str(), target.path.c_str()) != 0) {
      out.error = io::IoError::from_errno(errno);
      break;
    }
    ++out.renamed;
  }
  if (out.renamed > 0) sync_parent_folder(targets.front().path);
  std::move(replaced).close_later();
  return out;
}

io::IoError bucket_read_error(const io::IoError& error) {
  if (error.kind != io::IoErrorKind::UnexpectedEof) return error;
  return io::IoError::fixed(io::IoErrorKind::UnexpectedEof, "read bucket data: " + error.display());
}

}  // namespace vossel::index
