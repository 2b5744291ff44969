#pragma once
// OpenID Connect discovery: the provider's document from
// "<issuer without trailing slashes>/.well-known/openid-configuration",
// checked to come from the issuer's own origin, to name that issuer byte for
// byte and to advertise only secure endpoints. And the process-wide cache:
// one document per issuer text, at most 16 issuers (the least recently used
// entry that holds a document is evicted, a pending one only when none holds
// a document), one discovery at a time per issuer, failures never remembered.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "vossel/auth/auth_errors.hpp"
#include "vossel/auth/oidc_responses.hpp"

namespace vossel::auth {

struct DiscoveryError {
  enum class Kind {
    InvalidIssuer,
    InsecureIssuer,
    CrossOriginRedirect,
    Oversized,
    IssuerMismatch,
    InsecureEndpoint,
    Status,
    Malformed,
    Request,
    Task,
  };
  Kind kind = Kind::Request;
  std::string issuer;  // as the caller gave it (`expected` of IssuerMismatch)
  std::string detail;  // target origin, actual issuer (shortened), field, or source text
  std::uint16_t status = 0;
  bool connect_or_timeout = false;  // Request: the client failed to connect or timed out

  std::string message() const;
};

// One discovery (no cache). `insecure` allows http endpoints on loopback hosts.
std::expected<DiscoveryDocument, DiscoveryError> discover_oidc_configuration(std::string_view issuer, bool insecure);

using SharedDiscoveryDocument = std::shared_ptr<const DiscoveryDocument>;

// The cached document of `issuer`. Validates the issuer first (a URL without
// user, password, query or fragment: else InvalidIssuer; https, or http to a
// loopback host: else InsecureIssuer), then discovers it once for all
// concurrent callers; the insecure flag is set for issuers starting "http:".
std::expected<SharedDiscoveryDocument, DiscoveryError> get_discovery_document(std::string_view issuer);

// The transport error an OIDC operation reports for a discovery failure: a
// connection failure or time-out is logged and becomes "Disconnected from
// server"; everything else the message kind with the discovery text and the
// context "discovering the provider's endpoints".
TransportError map_discovery_error(const DiscoveryError& error);

// Empties the cache (tests).
void clear_discovery_cache();
// How many discoveries the cache started (tests of the single flight).
std::uint64_t discovery_requests_started();
// Entries in the cache (tests); a failed discovery leaves none behind.
std::size_t discovery_cache_size();

}  // namespace vossel::auth
