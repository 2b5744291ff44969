#include "vossel/base/user_agent.hpp"

#include <cstdlib>

#include "vossel/base/version_text.hpp"

namespace vossel::base {

const std::string& transport_user_agent() {
  static const std::string agent = [] {
    if (const char* a = std::getenv("VOSSEL_USER_AGENT"); a != nullptr) return std::string(a);
    const char* product = std::getenv("VOSSEL_USER_AGENT_PRODUCT");
    return std::string(product != nullptr ? product : "vossel-transport") + "/" + engine_version_text();
  }();
  return agent;
}

}  // namespace vossel::base
