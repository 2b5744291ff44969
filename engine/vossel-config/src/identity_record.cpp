#include "vossel/config/identity_record.hpp"

#include "config_record_decode.hpp"

namespace vossel::config {
namespace {

using namespace detail;

constexpr FieldName kTokenFields[] = {{"user_id"},       {"token"},           {"acceptable_root_domains"},
                                      {"refresh_token"}, {"refresh_expires"}, {"scope"}};
constexpr FieldName kIdentityFields[] = {{"remote"}, {"token"}};

IdentityRecordError to_identity_error(ConfigTomlError error) {
  return IdentityRecordError{std::move(error.message)};
}

// Runs the steps in order; the first failure wins.
template <class T>
bool take(Decoded<T> decoded, T& target, std::optional<IdentityRecordError>& failure) {
  if (failure) return false;
  if (!decoded) {
    failure = to_identity_error(std::move(decoded.error()));
    return false;
  }
  target = std::move(*decoded);
  return true;
}

}  // namespace

// Every present value is checked before any absent required key is reported,
// as the reader visits the keys first and counts what is missing after.
std::expected<IdentityToken, IdentityRecordError> decode_identity_token(const TomlValue& value) {
  auto split = split_record(value, "IdentityToken", kTokenFields, true, kUnplaced);
  if (!split) return std::unexpected(to_identity_error(std::move(split.error())));
  const RecordFields& fields = *split;
  IdentityToken out;
  std::optional<std::string> user_id;
  std::optional<std::string> token;
  std::optional<std::vector<std::string>> domains;
  std::optional<IdentityRecordError> failure;
  take(read_string(fields, "user_id", kUnplaced), user_id, failure);
  take(read_string(fields, "token", kUnplaced), token, failure);
  take(read_string_list(fields, "acceptable_root_domains", kUnplaced), domains, failure);
  take(read_string(fields, "refresh_token", kUnplaced), out.refresh_token, failure);
  take(read_u64(fields, "refresh_expires", kUnplaced), out.refresh_expires, failure);
  take(read_string(fields, "scope", kUnplaced), out.scope, failure);
  if (failure) return std::unexpected(std::move(*failure));
  if (!user_id) return std::unexpected(to_identity_error(missing_field("user_id", kUnplaced)));
  if (!token) return std::unexpected(to_identity_error(missing_field("token", kUnplaced)));
  out.user_id = std::move(*user_id);
  out.token = std::move(*token);
  if (domains) out.acceptable_root_domains = std::move(*domains);
  return out;
}

std::expected<RemoteIdentity, IdentityRecordError> decode_remote_identity(const TomlValue& value) {
  auto split = split_record(value, "RemoteIdentity", kIdentityFields, true, kUnplaced);
  if (!split) return std::unexpected(to_identity_error(std::move(split.error())));
  std::optional<std::string> remote;
  std::optional<IdentityRecordError> failure;
  take(read_string(*split, "remote", kUnplaced), remote, failure);
  if (failure) return std::unexpected(std::move(*failure));
  std::optional<IdentityToken> token;
  if (auto found = split->named.find("token"); found != split->named.end()) {
    auto decoded = decode_identity_token(found->second);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    token = std::move(*decoded);
  }
  if (!remote) return std::unexpected(to_identity_error(missing_field("remote", kUnplaced)));
  if (!token) return std::unexpected(to_identity_error(missing_field("token", kUnplaced)));
  return RemoteIdentity{std::move(*remote), std::move(*token)};
}

}  // namespace vossel::config
