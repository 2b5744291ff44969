#include "saved_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "tw2/git/git_dir.hpp"
#include "vossel/base/unique_fd.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {
namespace {

namespace fs = std::filesystem;

// A git killed a moment ago may hold its lock until its signal handler has
// run; that is waited for this long before the lock counts as someone else's.
constexpr auto kSavedIndexLockWait = std::chrono::seconds(2);

void warn_index_not_put_back(const std::string& why) {
  logging::log(logging::Level::Warn, "app", "commit: the index could not be put back", {{"error", why}});
}

std::string errno_text(int error) {
  if (error == EEXIST) return "index.lock is held";
  return std::error_code(error, std::generic_category()).message();
}

SavedIndex::FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The index file's identity now; an empty one when it cannot be read, which
// matches no file.
SavedIndex::FileIdentity index_identity_now(const fs::path& index) {
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0) return {};
  return identity_of(st);
}

// The whole file and its identity; none when it is absent; the errno in
// `error` otherwise.
std::optional<std::string> read_saved_index_file(const fs::path& path, int& error,
                                                  SavedIndex::FileIdentity& identity) {
  error = 0;
  const vossel::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) error = errno;
    return std::nullopt;
  }
  std::string out;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  struct stat st {};
  if (error == 0 && ::fstat(fd.get(), &st) != 0) error = errno;
  if (error != 0) return std::nullopt;
  identity = identity_of(st);
  return out;
}

bool write_saved_index_file(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether a failed link(2) says the file system makes no second names
// (FAT and exFAT volumes refuse with EPERM), rather than that the lock is
// held or the folder is unwritable.
bool links_unsupported(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// Takes `lock` exclusively, holding the whole saved index: a second name of
// the finished file `full`, or, where the file system makes no second
// names, a lock file created exclusively and given the same bytes and time.
// A lock held by another waits as long either way. 0 and the lock's identity
// in `held`, or the errno of the last try.
int take_index_lock(const fs::path& full, const fs::path& lock, const std::string& bytes, const timespec& modified,
                    struct stat& held) {
  const auto give_up = std::chrono::steady_clock::now() + kSavedIndexLockWait;
  auto pause = std::chrono::milliseconds(2);
  bool linking = true;
  while (true) {
    int error = 0;
    if (linking) {
      if (::link(full.c_str(), lock.c_str()) == 0) {
        if (::stat(full.c_str(), &held) != 0) held = {};  // unknown: the lock is then left, not someone's removed
        return 0;
      }
      error = errno;
      linking = !links_unsupported(error);
      if (!linking) continue;
    } else {
      vossel::base::UniqueFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (fd) {
        const timespec times[2] = {{0, UTIME_OMIT}, modified};
        bool written = write_saved_index_file(fd.get(), bytes) && ::futimens(fd.get(), times) == 0 &&
                       ::fstat(fd.get(), &held) == 0;
        error = written ? 0 : errno != 0 ? errno : EIO;
        if (::close(fd.release()) != 0 && written) {
          written = false;
          error = errno;
        }
        if (written) return 0;
        ::unlink(lock.c_str());
        return error;
      }
      error = errno;
    }
    if (error != EEXIST || std::chrono::steady_clock::now() >= give_up) return error;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

SavedIndex::SavedIndex(const git::GitRunnerHandles& handles, const fs::path& work_tree)
    : git_dir_(git::resolve_git_dir(work_tree)) {
  int error = 0;
  auto bytes = read_saved_index_file(git_dir_ / "index", error, left_);
  if (!bytes && error == 0) {
    git::GitCommand c = git::new_git_command(handles, work_tree);
    c.args = {"read-tree", "--empty"};
    if (!git::run_git_command(std::move(c), vcs::CancellationToken())) return;
    bytes = read_saved_index_file(git_dir_ / "index", error, left_);
  }
  if (!bytes) return;
  bytes_ = std::move(*bytes);
  modified_ = left_.modified;
  readable_ = true;
}

bool SavedIndex::FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

void SavedIndex::note_left() { left_ = index_identity_now(git_dir_ / "index"); }

bool SavedIndex::put_back() const {
  if (!readable_) {
    warn_index_not_put_back("the index could not be read before staging");
    return false;
  }
  const fs::path index = git_dir_ / "index";
  const fs::path lock = git_dir_ / "index.lock";
  static std::atomic<unsigned> serial{0};
  const fs::path full = git_dir_ / ("index.tw2-put-back." + std::to_string(::getpid()) + "." +
                                    std::to_string(serial.fetch_add(1)));
  auto failed = [&](int error) {
    ::unlink(full.c_str());
    warn_index_not_put_back(errno_text(error));
    return false;
  };

  // A git killed a moment ago may still finish the call it was in: rename
  // "index.lock" over the index, or remove the lock from its signal handler.
  // So the lock only ever holds the whole saved index (a second link to a
  // finished file, or where links are refused a copy made once git's lock
  // is gone), and the index is replaced from that file rather than from the
  // lock: whatever a dying git does with the lock, the index ends up as
  // saved.
  vossel::base::UniqueFd fd(::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return failed(errno);
  if (!write_saved_index_file(fd.get(), bytes_)) return failed(errno);
  // git trusts an entry's stat data only when the entry is older than the
  // index file; a put-back index with a fresh time would make a file changed
  // since its staging (same size, same second) look unchanged.
  const timespec times[2] = {{0, UTIME_OMIT}, modified_};
  if (::futimens(fd.get(), times) != 0) return failed(errno);
  if (::close(fd.release()) != 0) return failed(errno);
  struct stat mine {};
  if (const int error = take_index_lock(full, lock, bytes_, modified_, mine); error != 0) return failed(error);
  auto drop_own_lock = [&] {
    // Only our own lock goes: a dying git may have taken it away already,
    // and a lock made after that is someone else's.
    struct stat now {};
    if (::stat(lock.c_str(), &now) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino)
      ::unlink(lock.c_str());
  };
  // Looked at under the lock, so no git that keeps to it writes in between.
  if (!(index_identity_now(index) == left_)) {
    drop_own_lock();
    ::unlink(full.c_str());
    warn_index_not_put_back("another git changed the index meanwhile; it is left as that git made it");
    return false;
  }

  const int error = ::rename(full.c_str(), index.c_str()) == 0 ? 0 : errno;
  ::unlink(full.c_str());  // left when the index already was this file
  drop_own_lock();
  if (error != 0) {
    warn_index_not_put_back(errno_text(error));
    return false;
  }
  return true;
}

}  // namespace tw2::git_service
