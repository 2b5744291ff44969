/*
 * Blocks a caller until a gRPC channel connects and words the reason when it does not.
 * wait_until_ready follows the channel's state and yields a short cause; connect_failure_cause
 * takes such a cause and adds the proxy, or replaces it when the host name finds no address.
 * Nothing is kept between calls: the proxy variables are read anew each time.
 */
#include "channel_ready.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>

#include "vossel/auth/url.hpp"

namespace vossel::grpc {

namespace {

const char* state_name(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "idle";
    case GRPC_CHANNEL_CONNECTING: return "connecting";
    case GRPC_CHANNEL_READY: return "ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "the connection failed";
    case GRPC_CHANNEL_SHUTDOWN: return "the channel was shut down";
  }
  return "unknown state";
}

const char* environment(const char* name) { return std::getenv(name); }

bool ends_with_ignoring_case(std::string_view text, std::string_view end) {
  if (end.size() > text.size()) return false;
  // Safe from underflow only after the size check above. With the end "example.org" (11
  // characters), "API.Example.org" is cut to "Example.org", which then matches letter by letter.
  text.remove_prefix(text.size() - end.size());
  for (std::size_t i = 0; i < end.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(end[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> grpc_proxy_for(std::string_view host) {
  if (auth::is_loopback_host(host)) return std::nullopt;
  const char* proxy = nullptr;
  // The first variable that is set wins, even when its value is empty or unusable: an empty
  // grpc_proxy ends the search, and the host goes direct although http_proxy is set.
  for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy"})
    if ((proxy = environment(name)) != nullptr) break;
  // gRPC takes only an http proxy URL, its scheme in lower case, with a
  // host; any other value leaves the channel direct.
  if (proxy == nullptr || !std::string_view(proxy).starts_with("http://")) return std::nullopt;
  const auto parsed = auth::parse_url(proxy);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  const char* exempt = environment("no_grpc_proxy");
  if (exempt == nullptr) exempt = environment("no_proxy");
  if (exempt != nullptr) {
    std::string name(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    std::string_view rest(exempt);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view entry = rest.substr(0, comma);
      // find gives npos at the last entry, and npos + 1 would wrap to 0 and repeat the list
      // forever, so that case empties the rest instead.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Every name ends with the empty text, so without the empty check a list such as "a,,b"
      // would exempt all hosts.
      if (!entry.empty() && ends_with_ignoring_case(name, entry)) return std::nullopt;
    }
  }
  // The result is put into messages by connect_failure_cause, so a password in the proxy URL must
  // not stay in it.
  return auth::without_user_info(proxy);
}

std::optional<std::string> wait_until_ready(::grpc::Channel& channel, std::chrono::system_clock::time_point deadline) {
  // The true asks an idle channel to connect; merely watching it could last until the deadline.
  grpc_connectivity_state state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return state_name(state);
    // Returns false at the deadline. Passing the state last seen means a change since that reading
    // ends the wait at once.
    if (!channel.WaitForStateChange(state, deadline))
      return std::string("not ready before the deadline (") + state_name(state) + ")";
    state = channel.GetState(true);
  }
  return std::nullopt;
}

std::string connect_failure_cause(std::string_view host, std::string cause) {
  if (auto proxy = grpc_proxy_for(host)) return cause + " (through the proxy " + *proxy + ")";
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc == 0) {
    ::freeaddrinfo(found);
    return cause;
  }
  // A resolver that cannot be reached leaves the name as unfound as one that
  // says it does not exist; a failure of this process's own (memory, a
  // system call) says nothing about the name.
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_AGAIN || rc == EAI_FAIL)
    return "could not find the server " + std::string(host);
  return cause;
}

}  // namespace vossel::grpc
