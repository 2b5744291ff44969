#pragma once
// The user-agent text every transport sends (the gRPC channels and the QUIC
// storage identification): VOSSEL_USER_AGENT when set, else
// VOSSEL_USER_AGENT_PRODUCT (default "vossel-transport") "/" the engine
// version. Computed once per process; later changes of the variables are not
// seen.

#include <string>

namespace vossel::base {

const std::string& transport_user_agent();

}  // namespace vossel::base
