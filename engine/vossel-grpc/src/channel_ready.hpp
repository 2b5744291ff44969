#pragma once
// Waiting until a gRPC channel can take a request, for the callers that must
// know before they start a call (a sign-in exchange, a storage stream).

#include <grpcpp/channel.h>

#include <chrono>
#include <optional>
#include <string>

namespace vossel::grpc {

// Waits until `channel` is ready, connecting it when idle; blocks the calling
// thread. The cause when it does not get there: a failed connection or a
// shut-down channel ends the wait at once, else the deadline does.
std::optional<std::string> wait_until_ready(::grpc::Channel& channel, std::chrono::system_clock::time_point deadline);

}  // namespace vossel::grpc
