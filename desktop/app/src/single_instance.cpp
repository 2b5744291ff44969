#include "tw2/desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tw2::desktop {

namespace fs = std::filesystem;

namespace {

// Arguments travel as NUL-separated texts; a message is capped so a stray
// client cannot make the program buffer without end. What lies past the cap
// is still read (up to kMaxDrained) and dropped: a start that is cut off
// while it sends takes the socket as if nobody listened.
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr std::size_t kMaxDrained = 64 * 1024 * 1024;
constexpr int kReadLimitMs = 5000;
// How long the guard waits before it accepts again after the system had no
// descriptor or memory for a connection.
constexpr int kShortageWaitMs = 100;

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// A running instance that stops answering (stopped, or its queue of starts
// full) must not hold this start, and every start waiting on the lock behind
// it, for ever. The limit is longer than the running instance gives a silent
// start ahead of this one, and counts from the last progress, signals included.
constexpr int kHandOverLimitMs = 2 * kReadLimitMs;

enum class HandOver { Delivered, NoListener, Silent };

// The socket's send limit bounds a connect that waits for room in the
// listener's queue; it then fails with EAGAIN.
bool limit_until(int fd, std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  timeval limit{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

HandOver hand_over(int fd, const sockaddr_un& addr, const std::string& data) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverLimitMs);
  for (;;) {
    if (!limit_until(fd, until)) return HandOver::Silent;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    // An interrupted wait leaves the socket unconnected: it is not a sign
    // that nobody listens.
    if (errno == EINTR) continue;
    return errno == EAGAIN ? HandOver::Silent : HandOver::NoListener;
  }
  // Without blocking, a send returns as soon as the buffer is full, so the
  // limit runs from the last byte taken rather than from the call.
  std::size_t sent = 0;
  until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverLimitMs);
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverLimitMs);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return HandOver::NoListener;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return HandOver::Silent;
    pollfd room{fd, POLLOUT, 0};
    if (::poll(&room, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return HandOver::NoListener;
  }
  return HandOver::Delivered;
}

// Makes "nobody listens, so take the socket" one step: without it two starts
// at the same moment both find no listener and both take the socket, or one
// unlinks the socket the other has just bound. Closing releases it.
class SocketLock {
 public:
  // Without `wait`, a lock held elsewhere is an error.
  static std::expected<SocketLock, std::string> take(const fs::path& socket_path, bool wait) {
    const std::string path = socket_path.string() + ".lock";
    SocketLock lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd_ < 0) return std::unexpected("cannot open " + path + ": " + std::strerror(errno));
    while (::flock(lock.fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0)
      if (errno != EINTR) return std::unexpected("cannot lock " + path + ": " + std::strerror(errno));
    return lock;
  }
  SocketLock(SocketLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SocketLock& operator=(SocketLock&&) = delete;
  ~SocketLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit SocketLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

fs::path default_instance_socket() {
  // A relative value names a folder of wherever the program was started:
  // each start from elsewhere would miss the running instance.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && fs::path(run).is_absolute())
    return fs::path(run) / "tarnwick.sock";
  // A TMPDIR naming no folder must not end the start-up.
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec || !temp.is_absolute()) temp = "/tmp";
  return temp / ("tarnwick-" + std::to_string(getuid())) / "instance.sock";
}

std::expected<SingleInstance::Outcome, std::string> SingleInstance::acquire(const fs::path& socket_path,
                                                                            const std::vector<std::string>& args,
                                                                            Callback on_second) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return std::unexpected("the instance socket path is too long");
  // A folder of our own when there is no runtime folder: never a shared name
  // that another user could have made first.
  const fs::path folder = socket_path.parent_path();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + folder.string() + ": " + std::strerror(errno));
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0022))
    return std::unexpected("the instance folder " + folder.string() + " is not private to this user");
  auto lock = SocketLock::take(socket_path, true);
  if (!lock) return std::unexpected(lock.error());

  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  std::string message;
  for (const auto& a : args) message += a + '\0';
  const HandOver handed = hand_over(client, addr, message);
  ::close(client);
  if (handed == HandOver::Delivered) return Outcome{true, nullptr};
  // Its socket stays: taking it would cut off a program that still runs.
  if (handed == HandOver::Silent) return std::unexpected(std::string("the running instance does not answer"));

  // Nobody listens: a socket file left by a crashed run is stale.
  ::unlink(socket_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::string error = std::strerror(errno);
    ::close(fd);
    return std::unexpected("cannot listen on " + socket_path.string() + ": " + error);
  }
  ::chmod(socket_path.c_str(), 0600);
  struct stat bound{};
  if (::lstat(socket_path.c_str(), &bound) != 0) {
    std::string error = std::strerror(errno);
    ::close(fd);
    return std::unexpected("cannot listen on " + socket_path.string() + ": " + error);
  }
  // Without its wake-up pipe the guard's thread could never be stopped, and
  // the program would hang at its end.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    std::string error = std::strerror(errno);
    ::close(fd);
    return std::unexpected("cannot make the instance guard's wake-up pipe: " + error);
  }
  std::unique_ptr<SingleInstance> guard(new SingleInstance(fd, wake, socket_path, std::move(on_second)));
  guard->socket_file_ = {bound.st_dev, bound.st_ino};
  return Outcome{false, std::move(guard)};
}

SingleInstance::SingleInstance(int fd, const int (&wake)[2], fs::path path, Callback cb)
    : fd_(fd), wake_{wake[0], wake[1]}, path_(std::move(path)), callback_(std::move(cb)) {
  thread_ = new std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
  if (wake_[1] >= 0) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
  }
  if (thread_) {
    thread_->join();
    delete thread_;
  }
  ::close(fd_);
  for (int w : wake_)
    if (w >= 0) ::close(w);
  // Once closed, a start may take this place at any moment. One that holds
  // the lock now replaces the stale file itself, and waiting for it could
  // hold up the quit; otherwise the file goes only while it is still the one
  // this guard made.
  auto lock = SocketLock::take(path_, false);
  struct stat now{};
  if (lock && ::lstat(path_.c_str(), &now) == 0 && std::pair(now.st_dev, now.st_ino) == socket_file_)
    ::unlink(path_.c_str());
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // Out of descriptors or memory, the start stays queued and the socket
      // readable: trying again at once would keep a core busy until the
      // shortage ends. A quit still ends the wait.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd wake{wake_[0], POLLIN, 0};
        if (::poll(&wake, 1, kShortageWaitMs) > 0) return;
      }
      continue;
    }
    // Only this user's processes may hand over.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      ::close(conn);
      continue;
    }
    std::string message;
    std::size_t received = 0;
    char buf[4096];
    // A sender that holds its connection open without finishing must neither
    // keep the guard from closing nor keep later starts waiting for ever.
    bool woken = false, stalled = false;
    // The limit counts from the last bytes received: a signal cuts the wait
    // short, and a limit that started over after each one would never be
    // reached while signals keep coming.
    auto silent_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadLimitMs);
    for (;;) {
      pollfd waits[2] = {{conn, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(silent_until - std::chrono::steady_clock::now());
      const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, kReadLimitMs));
      const int ready = ::poll(waits, 2, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0 && waits[1].revents) woken = true;
      if (ready == 0) stalled = true;
      if (ready <= 0 || woken) break;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      silent_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadLimitMs);
      received += static_cast<std::size_t>(n);
      if (received > kMaxDrained) break;
      // Only the arguments that arrived whole within the cap are handed on.
      message.append(buf, std::min(static_cast<std::size_t>(n), kMaxMessage - message.size()));
    }
    ::close(conn);
    if (woken) return;
    if (stalled) continue;
    std::vector<std::string> args;
    for (std::size_t start = 0, end; (end = message.find('\0', start)) != std::string::npos; start = end + 1)
      args.push_back(message.substr(start, end - start));
    if (callback_) callback_(std::move(args));
  }
}

}  // namespace tw2::desktop
