#include "channel_ready.hpp"

#include <netdb.h>
#include <sys/socket.h>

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

}  // namespace

std::optional<std::string> wait_until_ready(::grpc::Channel& channel, std::chrono::system_clock::time_point deadline) {
  grpc_connectivity_state state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return state_name(state);
    if (!channel.WaitForStateChange(state, deadline))
      return std::string("not ready before the deadline (") + state_name(state) + ")";
    state = channel.GetState(true);
  }
  return std::nullopt;
}

std::string connect_failure_cause(std::string_view host, std::string cause) {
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
