#pragma once
// The service route in place (private): a route that could not take the
// call gives none with the reason in `failure_text`.

#include <cstdint>
#include <optional>
#include <string>

#include "vossel/client/delegation.hpp"

namespace vossel::client::detail {

std::optional<std::int32_t> route_to_service(const ServiceCall& call, const VosselEventCallback& callback,
                                             std::string& failure_text);

}  // namespace vossel::client::detail
