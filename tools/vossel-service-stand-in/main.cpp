// vossel-service-stand-in: started as "<program> service run" (the way the
// engine starts its service), configured through the environment:
//   VOSSEL_STAND_IN_MODE     answer (default), close-early, wrong-version,
//                            bad-serialization, bad-payload, exit, never-listen
//   VOSSEL_STAND_IN_EVENTS   events before Finished in answer mode (default 3)
//   VOSSEL_STAND_IN_RESULT   the Finished code (default 0)
//   VOSSEL_STAND_IN_CALLS    connections to serve before exiting (default 1)
//   VOSSEL_STAND_IN_PID_FILE written with the process id at start
// The socket path is the client's own rule (XDG_RUNTIME_DIR / TMPDIR, the
// per-user folder, VOSSEL_SERVICE_SOCKET). It gives up after 20 seconds
// without a connection, so a forgotten instance does not linger.
//
// In answer mode the events echo what arrived: kind 6 the working directory,
// kind 10 the three environment values (absent ones as "<absent>"), the
// repository path, the call position and the call's name, kind 197 a blob
// "stand-in"; further events are kind 37 progress (i, n).

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vossel/service_link/reply_messages.hpp"
#include "vossel/service_link/service_socket.hpp"

namespace sl = vossel::service_link;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

bool send_reply(int fd, const sl::ServiceReply& reply) {
  auto payload = sl::encode_service_reply(reply);
  auto header = sl::service_frame_header(payload.size());
  if (!header) return false;
  std::string bytes(reinterpret_cast<const char*>(header->data()), header->size());
  bytes.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

sl::ServiceReply event_reply(std::uint32_t kind, sl::WireRecord fields) {
  sl::ServiceReply r;
  r.variant = sl::ServiceReply::Variant::Event;
  r.event = sl::VosselEvent{kind, std::move(fields)};
  return r;
}

void serve(int fd, const std::string& mode) {
  auto request = sl::read_service_frame_payload(fd);
  if (!request || !*request) return;
  auto decoded = sl::decode_service_request(**request);
  if (mode == "wrong-version" || mode == "bad-serialization") {
    const std::uint8_t frame[6] = {static_cast<std::uint8_t>(mode == "wrong-version" ? 2 : 1), 0, 0, 0, 0,
                                   static_cast<std::uint8_t>(mode == "wrong-version" ? 0 : 1)};
    (void)::send(fd, frame, sizeof(frame), MSG_NOSIGNAL);
    return;
  }
  if (mode == "bad-payload") {
    const std::uint8_t frame[8] = {1, 2, 0, 0, 0, 0, 0, 250};  // an event of kind 250
    (void)::send(fd, frame, sizeof(frame), MSG_NOSIGNAL);
    return;
  }
  std::string working_directory = decoded ? decoded->record.globals.working_directory : "<undecodable>";
  if (!send_reply(fd, event_reply(6, {sl::WireValue::text(working_directory)}))) return;
  if (mode == "close-early") return;
  const int events = std::atoi(env_or("VOSSEL_STAND_IN_EVENTS", "3").c_str());
  for (int i = 1; i < events; ++i) {
    if (i == 1 && decoded) {
      auto env = [&](std::size_t k) { return decoded->environment[k].value_or("<absent>"); };
      const auto position = decoded->record.call.position;
      if (!send_reply(fd, event_reply(10, {sl::WireValue::text(env(0)), sl::WireValue::text(env(1)),
                                           sl::WireValue::text(env(2)),
                                           sl::WireValue::text(decoded->record.globals.path),
                                           sl::WireValue::number(position),
                                           sl::WireValue::text(sl::call_variant_name(position))})))
        return;
      continue;
    }
    if (i == 2) {
      const std::uint8_t blob[] = {'s', 't', 'a', 'n', 'd', '-', 'i', 'n'};
      sl::WireRecord address{sl::WireValue::fixed(std::vector<std::uint8_t>(32, 0xAB)),
                             sl::WireValue::fixed(std::vector<std::uint8_t>(16, 0xCD))};
      if (!send_reply(fd, event_reply(197, {sl::WireValue::number(7), sl::WireValue::record(std::move(address)),
                                            sl::WireValue::number(sizeof(blob)), sl::WireValue::blob(blob)})))
        return;
      continue;
    }
    if (!send_reply(fd, event_reply(37, {sl::WireValue::number(static_cast<std::uint64_t>(i)),
                                         sl::WireValue::number(static_cast<std::uint64_t>(events))})))
      return;
  }
  sl::ServiceReply finished;
  finished.variant = sl::ServiceReply::Variant::Finished;
  finished.result = static_cast<std::uint32_t>(std::strtoul(env_or("VOSSEL_STAND_IN_RESULT", "0").c_str(), nullptr, 10));
  (void)send_reply(fd, finished);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "service" || std::string(argv[2]) != "run") {
    std::fprintf(stderr, "usage: %s service run\n", argv[0]);
    return 2;
  }
  const std::string mode = env_or("VOSSEL_STAND_IN_MODE", "answer");
  if (const char* pid_file = std::getenv("VOSSEL_STAND_IN_PID_FILE")) {
    if (FILE* f = std::fopen(pid_file, "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
      std::fclose(f);
    }
  }
  if (mode == "exit") return 3;
  if (mode == "never-listen") {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return 0;
  }
  const std::string path = sl::service_socket_path(sl::service_socket_name());
  const std::string folder = path.substr(0, path.rfind('/'));
  ::mkdir(folder.c_str(), 0700);
  ::unlink(path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listener < 0 || path.size() >= sizeof(address.sun_path)) return 4;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 16) != 0) {
    std::perror("bind");
    return 5;
  }
  int calls = std::atoi(env_or("VOSSEL_STAND_IN_CALLS", "1").c_str());
  while (calls-- > 0) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    serve(fd, mode);
    ::close(fd);
  }
  ::unlink(path.c_str());
  ::close(listener);
  return 0;
}
