/*
 * Serves storage commands over a Unix-domain socket by passing them to the QUIC host's command
 * code. An acceptor thread starts one reader thread per connection; the reader parses frames,
 * records them and posts them to a shared worker pool, whose tasks write the replies. Readers and
 * tasks share a reference-counted writer that owns the descriptor, so a reply can still be in
 * progress after its reader has ended. Shutdown goes in the same direction: acceptor, readers,
 * then workers.
 */
#include "uds/uds_storage_host.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "vossel/quic/command_header.hpp"
#include "vossel/service_link/uds_frame.hpp"

namespace vossel_host {
namespace {

namespace sl = vossel::service_link;

// The socket's connection numbers stay clear of the QUIC endpoint's.
constexpr std::uint64_t kUdsConnectionBase = std::uint64_t{1} << 48;

// False on end of stream as well as on error. A 12-byte header arriving as 5 and 7 bytes takes two
// rounds, with done going 0, 5, 12.
bool uds_read_exact(int fd, std::uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, p + done, n - done);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into a false result; without it SIGPIPE would by
// default end the process.
bool uds_write_all(int fd, const std::uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// One connection's writer side: replies go out whole, one at a time.
// The descriptor closes with the last reply's writer.
struct UdsWriter {
  int fd = -1;
  std::mutex lock;
  ~UdsWriter() {
    if (fd >= 0) ::close(fd);
  }
  void send(const vossel::quic::CommandHeader& h, const vossel::transport::Payload& body) {
    sl::UdsFrameHeader frame;
    frame.cmd = h.cmd;
    frame.error = h.error;
    // One field, two meanings: the status on an error, otherwise the body's length, with a null
    // body counting as 0. An error reply therefore never carries a body.
    frame.size_or_status = h.error ? h.size_or_status : static_cast<std::uint32_t>(body ? body->size() : 0);
    frame.command_id = h.command_id;
    frame.session_id = h.session_id;
    const auto header = sl::encode_uds_header(frame);
    // Held across header and body, since workers answer the same connection concurrently and
    // another frame between the two would break the framing.
    std::lock_guard guard(lock);
    if (!uds_write_all(fd, header.data(), header.size())) return;
    if (!h.error && body && !body->empty()) (void)uds_write_all(fd, body->data(), body->size());
  }
};

}  // namespace

UdsStorageHost::UdsStorageHost(RequestRecord& record, QuicStorageHost& commands, std::filesystem::path socket_path)
    : record_(record), commands_(commands), path_(std::move(socket_path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path_.string();
  // Refusing a length equal to the array keeps room for the terminating zero, which the zeroed
  // address supplies.
  if (text.empty() || text.size() >= sizeof(address.sun_path))
    throw std::runtime_error("the storage socket path is empty or too long: " + text);
  std::memcpy(address.sun_path, text.data(), text.size());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("no socket for " + text);
  ::unlink(text.c_str());
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 16) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot listen on " + text);
  }
  // Started last: a throwing constructor runs no destructor, and a joinable thread destroyed while
  // unwinding would terminate the process.
  acceptor_ = std::thread([this] { accept_loop(); });
}

UdsStorageHost::~UdsStorageHost() {
  stopping_.store(true);
  ::shutdown(listener_, SHUT_RDWR);
  // Once this returns, no connection can be added to open_ or connections_.
  acceptor_.join();
  {
    std::lock_guard guard(lock_);
    // Wakes readers blocked in read, which then see end of stream; closing is left to the writers.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  std::vector<std::thread> ending;
  {
    std::lock_guard guard(lock_);
    // Joined outside the lock, because serve takes lock_ on its way out.
    ending.swap(connections_);
  }
  for (auto& t : ending) t.join();
  // After the readers, as they post the work; queued commands finish while the members they use
  // still exist.
  workers_.join();
  ::close(listener_);
  ::unlink(path_.c_str());
}

void UdsStorageHost::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    // The 200 ms limit bounds how long a stop request can go unnoticed.
    if (::poll(&p, 1, 200) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::uint64_t connection = kUdsConnectionBase + next_connection_.fetch_add(1);
    std::lock_guard guard(lock_);
    // Registered before its thread starts, so the erase at the end of serve finds it.
    open_.insert(fd);
    connections_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void UdsStorageHost::serve(int fd, std::uint64_t connection) {
  auto writer = std::make_shared<UdsWriter>();
  writer->fd = fd;
  std::array<std::uint8_t, 16> hello{};
  if (uds_read_exact(fd, hello.data(), hello.size())) {
    sl::UdsWelcome welcome;
    std::memcpy(welcome.magic.data(), sl::kUdsMagic.data(), welcome.magic.size());
    welcome.version = sl::kUdsVersion;
    welcome.interval_secs = 30;
    welcome.max_message_bytes = sl::kUdsMaxMessageBytes;
    welcome.credits = 64;
    const auto w = sl::uds_welcome_bytes(welcome);
    bool open = uds_write_all(fd, w.data(), w.size());
    std::array<std::uint8_t, sl::kUdsHeaderBytes> header{};
    while (open && uds_read_exact(fd, header.data(), header.size())) {
      const sl::UdsFrameHeader frame = sl::parse_uds_header(header);
      // Checked before the buffer is allocated from the peer's number.
      if (frame.size_or_status > sl::kUdsMaxMessageBytes) break;
      auto body = std::make_shared<std::vector<std::uint8_t>>(frame.size_or_status);
      if (!body->empty() && !uds_read_exact(fd, body->data(), body->size())) break;
      const std::string name(vossel::quic::command_name(frame.cmd));
      ReceivedRequest received{"uds", name.empty() ? "cmd" + std::to_string(frame.cmd) : name, "", {}, "", {}};
      received.form.emplace_back("session", std::to_string(frame.session_id));
      received.form.emplace_back("size", std::to_string(body->size()));
      record_.add(received);
      vossel::quic::CommandHeader command{static_cast<std::uint32_t>(body->size()), frame.command_id, frame.session_id,
                                          frame.cmd, false, true};
      // Store calls block: they run on the workers, and a slow one holds up
      // no other request of the connection.
      asio::post(workers_, [this, writer, connection, command, body] {
        // A fault with neither status nor answer falls through to the real command.
        if (auto fault = commands_.take_fault(command.cmd)) {
          vossel::quic::CommandHeader reply = command;
          reply.size_or_status = 0;
          if (fault->status) {
            reply.error = true;
            reply.size_or_status = *fault->status;
            return writer->send(reply, nullptr);
          }
          if (fault->answer)
            return writer->send(reply, std::make_shared<const std::vector<std::uint8_t>>(fault->answer->begin(),
                                                                                         fault->answer->end()));
        }
        commands_.answer_store_command(connection, command, *body,
                                       [&writer](vossel::quic::CommandHeader h, vossel::transport::Payload p) {
                                         writer->send(h, p);
                                       });
      });
    }
  }
  commands_.forget_connection(connection);
  std::lock_guard guard(lock_);
  // This function's writer outlives the guard, so the number leaves open_ before it can be closed
  // and reused; the destructor never shuts down an unrelated descriptor.
  open_.erase(fd);
  ::shutdown(fd, SHUT_RDWR);  // replies still being made fail; the last writer closes it
}

}  // namespace vossel_host
