// libFuzzer: the discovery document reader and the URL rules it feeds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vossel/auth/oidc_responses.hpp"
#include "vossel/auth/url.hpp"

// Reads the input as a discovery document and, if that succeeds, parses its three URLs and puts
// those that parse through the provider check, ignoring the verdict.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto doc = vossel::auth::read_discovery_document(body)) {
    for (const auto* url : {&doc->issuer, &doc->token_endpoint, &doc->jwks_uri})
      if (auto parsed = vossel::auth::parse_url(*url)) (void)vossel::auth::is_secure_provider_url(*parsed, true);
  }
  return 0;
}
