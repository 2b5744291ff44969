#pragma once
// A signed-in user's credentials for one remote, as the token store keeps
// them in TOML: `RemoteIdentity` binds a remote to its `IdentityToken`.
// Only decoding lives here; where the records are stored, and how the token
// texts are protected, is the token store's business.
//
// Plain values: no shared state, no lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vossel/config/config_record_value.hpp"

namespace vossel::config {

struct IdentityToken {
  std::string user_id;
  std::string token;
  std::vector<std::string> acceptable_root_domains;  // empty when absent
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> refresh_expires;  // kept exactly as written
  std::optional<std::string> scope;
  bool operator==(const IdentityToken&) const = default;
};

struct RemoteIdentity {
  std::string remote;
  IdentityToken token;
  bool operator==(const RemoteIdentity&) const = default;
};

// A decoding failure: "invalid type: {found}, expected {wanted}",
// "invalid value: ...", "missing field `k`", "duplicate field `k`" or
// "invalid length n, expected struct ... with k elements".
struct IdentityRecordError {
  std::string message;
  bool operator==(const IdentityRecordError&) const = default;
};

// Decodes a table (or an array of the values in field order). Keys the
// record does not name are ignored. No partial record on failure.
std::expected<IdentityToken, IdentityRecordError> decode_identity_token(const TomlValue& value);

// As decode_identity_token; `token` is decoded by it.
std::expected<RemoteIdentity, IdentityRecordError> decode_remote_identity(const TomlValue& value);

}  // namespace vossel::config
