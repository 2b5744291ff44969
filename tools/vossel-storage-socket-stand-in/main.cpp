// vossel-storage-socket-stand-in --socket PATH [options]
//   --credits N --interval N --max-message N --magic TEXT --version N
//   --mode normal | reorder | stale | silent | no-welcome | close-after:N | status:N
//   --record FILE   one line per received frame: "cmd=<c> session=<s> size=<n>"
// Prints "ready" once it listens. Serves every connection on a thread of its
// own until killed. In reorder mode a reply waits (up to 200 ms) for the next
// request and is sent after that one's reply; in stale mode every reply is
// preceded by one carrying the slot's next generation; status:N answers
// every data command with error status N; close-after:N closes a connection
// after N frames; a start whose token is "refuse" is answered with status 2.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vossel/service_link/uds_frame.hpp"

namespace sl = vossel::service_link;

namespace {

// main fills this in before it accepts the first connection, and from then on it is only read, so
// the connection threads use it without a lock.
struct Options {
  std::string socket;
  std::uint32_t credits = 64;
  std::uint16_t interval = 30;
  std::uint32_t max_message = sl::kUdsMaxMessageBytes;
  std::string magic{sl::kUdsMagic};
  std::uint16_t version = 1;
  // Compared as text where it matters; a word that no branch knows behaves like normal.
  std::string mode = "normal";
  std::string record;
};

Options g_options;
// Guards both maps and the session counter. They are shared by all connections, so a value stored
// over one connection can be read over another.
std::mutex g_store_lock;
std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> g_fragments;  // address -> header + payload
std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> g_mutable;
std::uint32_t g_next_session = 100;
std::mutex g_record_lock;

// A stream read may return fewer bytes than asked for, hence the loop. End of stream and a read
// error both give false.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, p + done, n - done);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
// the whole process, not just this connection.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// A set status makes this an error reply: the header then carries the status where the body size
// would be, and the body is not sent. A 4-byte body without a status gives size 4; status 2 gives
// the error flag, the value 2 and no payload.
struct Reply {
  std::uint32_t command_id = 0;
  std::uint8_t cmd = 0;
  std::optional<std::uint32_t> status;
  std::vector<std::uint8_t> body;

  std::vector<std::uint8_t> bytes() const {
    sl::UdsFrameHeader h;
    h.cmd = cmd;
    h.command_id = command_id;
    h.error = status.has_value();
    h.size_or_status = status ? *status : static_cast<std::uint32_t>(body.size());
    auto header = sl::encode_uds_header(h);
    std::vector<std::uint8_t> out(header.begin(), header.end());
    if (!status) out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

Reply handle(const sl::UdsFrameHeader& h, const std::vector<std::uint8_t>& body) {
  Reply r{h.command_id, h.cmd, std::nullopt, {}};
  // Command 0 is exempt, so a client can still start a session and then see its later commands
  // fail. "status:5" gives 5, the text after the 7-character prefix.
  if (g_options.mode.rfind("status:", 0) == 0 && h.cmd != 0) {
    r.status = static_cast<std::uint32_t>(std::atoi(g_options.mode.c_str() + 7));
    return r;
  }
  // Held until the reply is complete, which makes the compare and swap of command 10 atomic across
  // connections.
  std::lock_guard guard(g_store_lock);
  // The end is cut to the body's length: with 60 bytes, key(48, 60) yields the last 12.
  auto key = [&](std::size_t from, std::size_t n) {
    return std::vector<std::uint8_t>(body.begin() + static_cast<std::ptrdiff_t>(from),
                                     body.begin() + static_cast<std::ptrdiff_t>(std::min(body.size(), from + n)));
  };
  switch (h.cmd) {
    case 0:
      if (!body.empty() && body[0] == 0 && body.size() >= 20) {
        const std::size_t n = body[17];
        // The length byte at 17 is followed by that many bytes, then a two-byte length, low byte
        // first, then the token. With n = 3 and m = 6 the second length is at 21 and 22 and the
        // token at 23 to 28.
        const std::size_t m = body[18 + n] | (body[19 + n] << 8);
        std::string token(body.begin() + static_cast<std::ptrdiff_t>(20 + n), body.begin() + static_cast<std::ptrdiff_t>(20 + n + m));
        if (token == "refuse") {
          r.status = 2;
        } else {
          const std::uint32_t id = g_next_session++;
          r.body = {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id >> 16),
                    static_cast<std::uint8_t>(id >> 24)};
        }
      }
      return r;
    case 1:
    case 11: {
      // Both reads share this lookup, and an unknown address is answered with status 4.
      auto it = g_fragments.find(key(0, 48));
      if (it == g_fragments.end()) {
        r.status = 4;
      } else {
        r.body = h.cmd == 1 ? it->second : std::vector<std::uint8_t>(it->second.begin(), it->second.begin() + 16);
      }
      return r;
    }
    case 2: g_fragments[key(0, 48)] = key(48, body.size()); return r;
    case 3:
      // One answer byte per 48-byte address, in request order. An incomplete address at the end is
      // ignored: 100 bytes give two answers.
      for (std::size_t at = 0; at + 48 <= body.size(); at += 48) r.body.push_back(g_fragments.count(key(at, 48)) ? 1 : 0);
      return r;
    case 6: r.body = {0, 1}; return r;
    case 7: return r;
    case 8: {
      auto it = g_mutable.find(key(0, 32));
      // A key that was never written reads as 32 zero bytes, not as an error.
      r.body = it == g_mutable.end() ? std::vector<std::uint8_t>(32, 0) : it->second;
      return r;
    }
    case 9: g_mutable[key(0, 32)] = key(32, 32); return r;
    case 10: {
      auto& value = g_mutable[key(0, 32)];
      // A missing value counts as 32 zeros, just as command 8 reports it, so a client that read
      // zeros can swap against them.
      if (value.empty()) value.assign(32, 0);
      if (value == key(32, 32)) value = key(64, 32);
      // This is the value after the attempt: the new one if the swap took place, otherwise the one
      // that stood in its way.
      r.body = value;
      return r;
    }
    default: r.status = 7; return r;
  }
}

void record(const sl::UdsFrameHeader& h) {
  if (g_options.record.empty()) return;
  std::lock_guard guard(g_record_lock);
  if (FILE* f = std::fopen(g_options.record.c_str(), "a")) {
    std::fprintf(f, "cmd=%u session=%u size=%u\n", h.cmd, h.session_id, h.size_or_status);
    std::fclose(f);
  }
}

bool next_frame(int fd, sl::UdsFrameHeader& h, std::vector<std::uint8_t>& body) {
  std::array<std::uint8_t, sl::kUdsHeaderBytes> header{};
  if (!read_exact(fd, header.data(), header.size())) return false;
  h = sl::parse_uds_header(header);
  body.assign(h.size_or_status, 0);
  if (!body.empty() && !read_exact(fd, body.data(), body.size())) return false;
  // Recorded before the frame is handled, so the line is in the file by the time a client sees the
  // reply.
  record(h);
  return true;
}

// The 16-byte hello comes in first, then the welcome goes out, then frames follow. The hello's
// content is not examined. Returning ends the connection, as the calling thread then closes fd.
void serve(int fd) {
  std::array<std::uint8_t, 16> hello{};
  if (!read_exact(fd, hello.data(), hello.size())) return;
  if (g_options.mode == "no-welcome") {
    std::uint8_t ignored;
    // Keeps reading until the peer hangs up, so the client meets silence and not a closed
    // connection.
    while (::read(fd, &ignored, 1) > 0) {
    }
    return;
  }
  sl::UdsWelcome welcome;
  std::memcpy(welcome.magic.data(), g_options.magic.data(), std::min<std::size_t>(8, g_options.magic.size()));
  welcome.version = g_options.version;
  welcome.interval_secs = g_options.interval;
  welcome.max_message_bytes = g_options.max_message;
  welcome.credits = g_options.credits;
  const auto w = sl::uds_welcome_bytes(welcome);
  if (!write_all(fd, std::vector<std::uint8_t>(w.begin(), w.end()))) return;
  // "close-after:3" gives 3; the -1 of the other modes never passes the test at the end of the
  // loop.
  int close_after = g_options.mode.rfind("close-after:", 0) == 0 ? std::atoi(g_options.mode.c_str() + 12) : -1;
  sl::UdsFrameHeader h;
  std::vector<std::uint8_t> body;
  std::optional<Reply> held;
  while (true) {
    if (held) {
      pollfd p{fd, POLLIN, 0};
      // Without this time limit, a client that waits for each reply before its next request would
      // never get one. The held reply then goes out alone, in its normal place.
      if (::poll(&p, 1, 200) <= 0) {
        if (!write_all(fd, held->bytes())) return;
        held.reset();
        continue;
      }
    }
    if (!next_frame(fd, h, body)) return;
    // The frame has been read and recorded, but the store stays untouched.
    if (g_options.mode == "silent") continue;
    Reply reply = handle(h, body);
    if (g_options.mode == "stale") {
      Reply stale = reply;
      // Adds one above the low 16 bits and leaves those as they are: id 5 becomes 65541. The true
      // reply follows with its own id and result.
      stale.command_id = reply.command_id + (1u << 16);
      stale.status = 4;
      if (!write_all(fd, stale.bytes())) return;
    }
    if (g_options.mode == "reorder") {
      if (!held) {
        held = std::move(reply);
        continue;
      }
      // Requests A and B are answered B, then A; the next request is held anew.
      if (!write_all(fd, reply.bytes()) || !write_all(fd, held->bytes())) return;
      held.reset();
    } else if (!write_all(fd, reply.bytes())) {
      return;
    }
    // Counted per connection and after the reply is written, so the last frame still gets its
    // answer.
    if (close_after > 0 && --close_after == 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are taken in pairs: an unknown name is skipped along with its value, and a lone last
  // argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--socket") g_options.socket = value;
    else if (name == "--credits") g_options.credits = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    else if (name == "--interval") g_options.interval = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    else if (name == "--max-message") g_options.max_message = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    else if (name == "--magic") g_options.magic = value;
    else if (name == "--version") g_options.version = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    else if (name == "--mode") g_options.mode = value;
    else if (name == "--record") g_options.record = value;
  }
  // The environment only fills in for a missing --socket.
  if (g_options.socket.empty()) {
    const char* env = std::getenv("VOSSEL_UDS_SOCKET");
    if (env) g_options.socket = env;
  }
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since the terminating zero needs a byte.
  if (listener < 0 || g_options.socket.empty() || g_options.socket.size() >= sizeof(address.sun_path)) return 2;
  std::memcpy(address.sun_path, g_options.socket.data(), g_options.socket.size());
  ::unlink(g_options.socket.c_str());
  // bind fails on a path that already exists, which is why a socket file left by an earlier run is
  // unlinked first.
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 16) != 0)
    return 3;
  // Printed only after listen succeeded, so whoever reads it can connect at once. The flush
  // matters when output goes to a pipe, where it would otherwise sit in the buffer.
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return 4;
    // fd is captured by value because the loop's variable is gone by the next turn; the detached
    // thread owns the descriptor and closes it.
    std::thread([fd] {
      serve(fd);
      ::close(fd);
    }).detach();
  }
}
