#include "tw2/file_events/recursive_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "inotify_records.hpp"

namespace tw2::file_events {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kBaseMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;
constexpr std::uint32_t kAccessMask = IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

// The kernel queues both halves of a rename together, so only a half whose
// partner lies outside the tree ever waits this long before going out alone.
constexpr int kRenamePairWaitMs = 20;

constexpr std::size_t kReadBufferSize = 64 * 1024;

// How long a folder that could not be listed for want of descriptors or
// memory waits before it is listed again.
constexpr auto kRelistWait = std::chrono::milliseconds(250);

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// True when `path` is `dir` or lies below it, compared component by component.
bool is_within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // trailing separator of `dir`
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// The folder went away (or turned into something else) before we could watch it.
bool is_vanished(const WatchError& error) {
  const int value = error.code.value();
  return value == ENOENT || value == ENOTDIR || value == ELOOP;
}

// The system was short of something that comes back: listing again later
// can succeed.
bool is_shortage(const std::error_code& code) {
  const int value = code.value();
  return value == EMFILE || value == ENFILE || value == ENOMEM;
}

}  // namespace

struct RecursiveWatcher::Impl {
  fs::path root;
  EventCallback callback;
  std::uint32_t mask = kBaseMask;
  int inotify_fd = -1;
  int wake_fd = -1;
  int root_wd = -1;
  std::atomic<bool> stopping{false};

  // The folder table and the pending rename half belong to the starting
  // thread until `thread` starts, then to `thread` alone; no lock.
  std::unordered_map<int, fs::path> dir_by_wd;
  std::map<fs::path, int> wd_by_dir;  // ordered so that a subtree is one contiguous range
  struct PendingMove {
    std::uint32_t cookie = 0;
    fs::path path;
    bool is_dir = false;
    std::chrono::steady_clock::time_point goes_alone_at;
  };
  std::optional<PendingMove> pending_move;
  // Watched folders whose entries could not be listed for a shortage, by
  // watch descriptor (which follows a folder through its renames): folders
  // below them have no watch yet. Listed again from `relist_at` on.
  std::set<int> unlisted;
  std::chrono::steady_clock::time_point relist_at;

  std::thread thread;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void emit(EventResult result) {
    if (stopping.load(std::memory_order_relaxed)) return;
    try {
      callback(result);
    } catch (...) {
      // A throwing callback must not end the watch (or the process).
    }
  }
  void emit_event(EventKind kind, std::vector<fs::path> paths) { emit(Event{kind, std::move(paths)}); }

  std::expected<int, WatchError> add_watch(const fs::path& dir, bool follow_link) {
    std::uint32_t flags = mask | IN_ONLYDIR;
    if (!follow_link) flags |= IN_DONT_FOLLOW;
    const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), flags);
    if (wd < 0) {
      const std::error_code code = last_error();
      const auto kind = code.value() == ENOSPC ? WatchErrorKind::WatchLimitReached : WatchErrorKind::AddWatchFailed;
      return std::unexpected(WatchError{kind, dir, code});
    }
    dir_by_wd.insert_or_assign(wd, dir);
    wd_by_dir.insert_or_assign(dir, wd);
    return wd;
  }

  // `top` is watched already: watches every folder below it, reporting each
  // entry met as Create when `report`. Listing only after the watch is in
  // place leaves no gap in which an entry could go unseen.
  std::optional<WatchError> watch_below(const fs::path& top, bool report) {
    std::optional<WatchError> first_error;
    std::vector<fs::path> stack{top};
    while (!stack.empty()) {
      const fs::path dir = std::move(stack.back());
      stack.pop_back();
      std::error_code ec;
      fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
      // Left as it is, the folder's subfolders would never be watched and
      // nothing would say so: it is listed again once the shortage may be over.
      if (ec && is_shortage(ec)) note_unlisted(dir);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        fs::path entry = it->path();
        if (report) emit_event(EventKind::Create, {entry});
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
        auto added = add_watch(entry, false);
        if (added) {
          stack.push_back(std::move(entry));
        } else if (!is_vanished(added.error()) && !first_error) {
          first_error = added.error();
        }
      }
    }
    return first_error;
  }

  void note_unlisted(const fs::path& dir) {
    auto found = wd_by_dir.find(dir);
    if (found == wd_by_dir.end()) return;
    if (unlisted.empty()) relist_at = std::chrono::steady_clock::now() + kRelistWait;
    unlisted.insert(found->second);
  }

  // Lists the folders of `unlisted` again. Their entries are reported as
  // Create: what was made in them meanwhile had no watch to report it.
  void relist_unlisted() {
    std::set<int> due = std::move(unlisted);
    unlisted.clear();
    relist_at = std::chrono::steady_clock::now() + kRelistWait;
    for (int wd : due) {
      auto dir = dir_by_wd.find(wd);
      if (dir == dir_by_wd.end()) continue;  // gone or moved out meanwhile
      const fs::path path = dir->second;  // watching may change the table `dir` points into
      watch_new_subtree(path, true);
    }
  }

  // A folder appeared inside the tree (created or moved in). Returns false
  // when it could not be watched (it may be gone already).
  bool watch_new_folder(const fs::path& dir) {
    auto added = add_watch(dir, false);
    if (added) return true;
    if (!is_vanished(added.error())) emit(std::unexpected(added.error()));
    return false;
  }
  void watch_new_subtree(const fs::path& dir, bool report_entries) {
    if (auto error = watch_below(dir, report_entries)) emit(std::unexpected(*error));
  }

  // A watched folder left the tree: its watches and those below it go.
  void unwatch_tree(const fs::path& dir) {
    auto it = wd_by_dir.lower_bound(dir);
    while (it != wd_by_dir.end() && is_within(it->first, dir)) {
      ::inotify_rm_watch(inotify_fd, it->second);
      dir_by_wd.erase(it->second);
      it = wd_by_dir.erase(it);
    }
  }

  // A watched folder was renamed inside the tree: the watches stay with the
  // folders, only their recorded paths change.
  void rename_tree(const fs::path& from, const fs::path& to) {
    std::vector<std::pair<fs::path, int>> moved;
    auto it = wd_by_dir.lower_bound(from);
    while (it != wd_by_dir.end() && is_within(it->first, from)) {
      moved.emplace_back(it->first, it->second);
      it = wd_by_dir.erase(it);
    }
    for (auto& [old_path, wd] : moved) {
      fs::path new_path = old_path == from ? to : to / old_path.lexically_relative(from);
      dir_by_wd.insert_or_assign(wd, new_path);
      wd_by_dir.insert_or_assign(std::move(new_path), wd);
    }
  }

  void forget_watch(int wd) {
    auto it = dir_by_wd.find(wd);
    if (it == dir_by_wd.end()) return;
    auto by_dir = wd_by_dir.find(it->second);
    // The path may have been taken over by a newer watch (a folder re-created under the same name).
    if (by_dir != wd_by_dir.end() && by_dir->second == wd) wd_by_dir.erase(by_dir);
    dir_by_wd.erase(it);
  }

  // Lost events leave the folder table naming folders that moved or went and
  // missing folders that came: build it again from the tree as it is now.
  // Adding a watch to a folder watched already gives back its descriptor.
  std::optional<WatchError> rewatch_tree() {
    std::unordered_map<int, fs::path> before = std::move(dir_by_wd);
    dir_by_wd.clear();
    wd_by_dir.clear();
    std::optional<WatchError> error;
    if (auto added = add_watch(root, true)) {
      root_wd = *added;
      error = watch_below(root, false);
    } else {
      error = added.error();
    }
    for (const auto& [wd, dir] : before) {
      if (!dir_by_wd.contains(wd)) ::inotify_rm_watch(inotify_fd, wd);
    }
    return error;
  }

  // The first half of a rename found no partner: its target is outside the tree.
  void flush_pending_move() {
    if (!pending_move) return;
    PendingMove move = std::move(*pending_move);
    pending_move.reset();
    if (move.is_dir) unwatch_tree(move.path);
    emit_event(EventKind::Rename, {std::move(move.path)});
  }

  void handle(const InotifyRecord& record) {
    if (record.mask & IN_Q_OVERFLOW) {
      flush_pending_move();
      // Watched again before the overflow goes out, so a rescan by the receiver misses nothing later.
      const std::optional<WatchError> error = rewatch_tree();
      emit(std::unexpected(WatchError{WatchErrorKind::QueueOverflow, root, {}}));
      if (error) emit(std::unexpected(*error));
      return;
    }
    auto dir_it = dir_by_wd.find(record.wd);
    if (dir_it == dir_by_wd.end()) return;  // a watch dropped already; its late events are stale
    if (record.mask & IN_IGNORED) {
      forget_watch(record.wd);
      return;
    }
    const bool about_self = record.name.empty();
    const fs::path path = about_self ? dir_it->second : dir_it->second / fs::path(std::string(record.name));
    const bool is_dir = (record.mask & IN_ISDIR) != 0;

    if (pending_move && !((record.mask & IN_MOVED_TO) && record.cookie == pending_move->cookie)) {
      flush_pending_move();
    }
    if (record.mask & IN_MOVED_FROM) {
      pending_move = PendingMove{record.cookie, path, is_dir,
                                 std::chrono::steady_clock::now() + std::chrono::milliseconds(kRenamePairWaitMs)};
      return;
    }
    if (record.mask & IN_MOVED_TO) {
      if (pending_move) {
        fs::path from = std::move(pending_move->path);
        pending_move.reset();
        if (is_dir) rename_tree(from, path);
        emit_event(EventKind::Rename, {std::move(from), path});
      } else {
        // Watched before it is announced, so whoever sees the event may rely on it.
        if (is_dir && watch_new_folder(path)) watch_new_subtree(path, false);
        emit_event(EventKind::Rename, {path});
      }
      return;
    }
    if (record.mask & IN_CREATE) {
      const bool watched = is_dir && watch_new_folder(path);
      emit_event(EventKind::Create, {path});
      if (watched) watch_new_subtree(path, true);
      return;
    }
    if (record.mask & IN_DELETE) {
      emit_event(EventKind::Remove, {path});
      return;
    }
    if (record.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      // Below the root these are reported by the parent folder's watch.
      if (record.wd != root_wd) return;
      // A moved root is a rename whose far end lies outside the tree: the watched path is gone.
      const EventKind kind = (record.mask & IN_DELETE_SELF) ? EventKind::Remove
                             : (record.mask & IN_MOVE_SELF) ? EventKind::Rename
                                                            : EventKind::Other;
      emit_event(kind, {root});
      return;
    }
    // A folder's own modify and access events repeat what its parent reports.
    if (about_self && record.wd != root_wd) return;
    if (record.mask & (IN_MODIFY | IN_ATTRIB)) {
      emit_event(EventKind::Modify, {path});
    } else if (record.mask & kAccessMask) {
      emit_event(EventKind::Access, {path});
    }
  }

  void run() {
    alignas(inotify_event) char buffer[kReadBufferSize];
    while (!stopping.load(std::memory_order_relaxed)) {
      if (!unlisted.empty() && std::chrono::steady_clock::now() >= relist_at) relist_unlisted();
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      // A signal ends the wait early; waiting the whole time again after each
      // one would hold the half back for as long as signals keep coming.
      int timeout_ms = -1;
      if (pending_move) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending_move->goes_alone_at -
                                                                       std::chrono::steady_clock::now());
        timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, kRenamePairWaitMs));
      }
      if (!unlisted.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(relist_at - std::chrono::steady_clock::now()).count();
        const int relist_ms = static_cast<int>(std::clamp<long long>(left, 0, kRelistWait.count()));
        timeout_ms = timeout_ms < 0 ? relist_ms : std::min(timeout_ms, relist_ms);
      }
      const int ready = ::poll(fds, 2, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        emit(std::unexpected(WatchError{WatchErrorKind::ReadFailed, root, last_error()}));
        return;
      }
      if (fds[1].revents != 0) return;
      if (ready == 0) {
        if (pending_move && std::chrono::steady_clock::now() >= pending_move->goes_alone_at) flush_pending_move();
        continue;
      }
      const ssize_t count = ::read(inotify_fd, buffer, sizeof buffer);
      if (count < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        emit(std::unexpected(WatchError{WatchErrorKind::ReadFailed, root, last_error()}));
        return;
      }
      for_each_inotify_record(std::span<const char>(buffer, static_cast<std::size_t>(count)),
                              [this](const InotifyRecord& record) {
                                if (!stopping.load(std::memory_order_relaxed)) handle(record);
                              });
    }
  }
};

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RecursiveWatcher::~RecursiveWatcher() {
  if (!impl_) return;
  impl_->stopping.store(true, std::memory_order_relaxed);
  const std::uint64_t one = 1;
  // eventfd writes of 8 bytes cannot be partial; a full counter still wakes poll.
  [[maybe_unused]] const ssize_t written = ::write(impl_->wake_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

const std::filesystem::path& RecursiveWatcher::root() const { return impl_->root; }

std::expected<std::unique_ptr<RecursiveWatcher>, WatchError> watch_recursive(const std::filesystem::path& folder,
                                                                             EventCallback callback,
                                                                             WatchOptions options) {
  auto impl = std::make_unique<RecursiveWatcher::Impl>();
  std::error_code ec;
  fs::path root = fs::absolute(folder, ec);
  if (ec) root = folder;
  root = root.lexically_normal();
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();  // drop a trailing "/"
  impl->root = root;
  impl->callback = std::move(callback);
  if (options.report_access) impl->mask |= kAccessMask;

  if (!fs::is_directory(root, ec)) return std::unexpected(WatchError{WatchErrorKind::NotADirectory, root, ec});
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return std::unexpected(WatchError{WatchErrorKind::InitFailed, root, last_error()});
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return std::unexpected(WatchError{WatchErrorKind::InitFailed, root, last_error()});

  auto root_wd = impl->add_watch(root, true);
  if (!root_wd) {
    WatchError error = root_wd.error();
    if (is_vanished(error)) error.kind = WatchErrorKind::NotADirectory;
    return std::unexpected(error);
  }
  impl->root_wd = *root_wd;
  // Folders we may not read are left out; running out of watches is not.
  if (auto error = impl->watch_below(root, false); error && error->kind == WatchErrorKind::WatchLimitReached) {
    return std::unexpected(*error);
  }

  try {
    impl->thread = std::thread([p = impl.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(WatchError{WatchErrorKind::InitFailed, root, e.code()});
  }
  return std::make_unique<RecursiveWatcher>(std::move(impl));
}

}  // namespace tw2::file_events
