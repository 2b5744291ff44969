#include "channel_ready.hpp"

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

}  // namespace vossel::grpc
