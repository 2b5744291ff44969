#include "vossel/auth/request_tokens.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include "vossel/auth/base64.hpp"
#include "vossel/auth/domain_checks.hpp"
#include "vossel/auth/jwt_claims.hpp"
#include "vossel/auth/request_task.hpp"
#include "vossel/auth/sealing.hpp"
#include "vossel/error_set/debug_form.hpp"
#include "vossel/auth/token_store.hpp"
#include "vossel/auth/user_token.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/token_expiry.hpp"
#include "vossel/base/token_expiry_context.hpp"
#include "vossel/error_set/context_messages_services.hpp"
#include "vossel/base/context_settings.hpp"

namespace vossel::auth {
namespace {

bool all_zero(const PartitionId& id) {
  for (auto b : id)
    if (b) return false;
  return true;
}

using AuthzCacheKey = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;

std::string login_fingerprint(std::string_view token) {
  if (token.empty()) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return error_set::to_lower_hex(digest, 8);
}

AuthzCacheKey cache_key(const AuthSettings& s, std::string_view identity, const PartitionId& repo, std::string_view host,
                        std::string_view supplied_login) {
  const auto auth_path = base::lookup_execution_context_value(base::kAuthPathSetting);
  return {s.auth_url, std::string(identity), fmt_id16_hex(repo), std::string(host), login_fingerprint(supplied_login),
          auth_path.value_or("")};
}

std::string describe_key(const AuthzCacheKey& k) {
  return "AuthzCacheKey { auth_url: " + error_set::quote_debug_text(std::get<0>(k)) +
         ", identity: " + error_set::quote_debug_text(std::get<1>(k)) +
         ", repository: " + error_set::quote_debug_text(std::get<2>(k)) +
         ", host: " + error_set::quote_debug_text(std::get<3>(k)) + " }";
}

struct AuthzCache {
  std::mutex mutex;
  std::map<AuthzCacheKey, std::string> tokens;
};
AuthzCache& authz_cache() {
  static AuthzCache c;
  return c;
}

struct SelectionMemory {
  std::mutex mutex;
  std::optional<std::tuple<std::string, std::string, std::string>> authorized;
  std::optional<std::pair<std::string, std::string>> authenticated;
};
SelectionMemory& selection_memory() {
  static SelectionMemory m;
  return m;
}

std::string repository_endpoint_key(const AuthSettings& s, const PartitionId& repo) {
  return s.auth_url + "/" + fmt_id16_hex(repo);
}

bool is_expired(std::string_view token) { return token_is_expired(token); }

}  // namespace

void clear_authorization_cache() {
  {
    std::lock_guard lock(authz_cache().mutex);
    authz_cache().tokens.clear();
  }
  std::lock_guard lock(selection_memory().mutex);
  selection_memory().authorized.reset();
  selection_memory().authenticated.reset();
}

TransportResult<std::string> ensure_fresh_login_token(std::string_view login_token, const AuthSettings& settings,
                                                      std::string_view identity, std::string_view host) {
  if (!is_expired(login_token)) return std::string(login_token);
  const std::string who(identity);
  // The refresh is a task of its own: a grant once sent finishes and stores
  // its answer, and a body that ends abnormally is an answer that never came
  // instead of an exception thrown through the exchange.
  std::move_only_function<StoreResult<std::string>()> refreshing =
      [auth_url = settings.auth_url, flows = settings.flows, who, expired = std::string(login_token)] {
        return refresh_user_token(auth_url, *flows, who, expired);
      };
  auto ran = run_request_task<StoreResult<std::string>>(std::move(refreshing));
  if (!ran)
    return std::unexpected(error_set::internal_from_message<TransportError>(
        error_set::context::transport_auth_exchange::the_token_refresh_task_ended_without_an_answer));
  StoreResult<std::string>& refreshed = *ran;
  if (!refreshed) {
    if (refreshed.error().is<error_set::TokenNotFound>()) {
      VOSSEL_LOG(base::kLogInfo, kExchangeTarget,
                 "Skipping identity " + who + ", authn token is expired and there is no refresh token");
      // Not authenticated, with the store's history of the missing token.
      return error_set::with_replacing_context<TransportError>(
          std::move(refreshed),
          error_set::context::transport_auth_exchange::the_login_token_has_expired_and_there_is_no_refresh_token,
          [] { return error_set::NotAuthenticated{}; });
    }
    VOSSEL_LOG(base::kLogInfo, kExchangeTarget,
               "Skipping identity " + who + ", authn token is expired: " + refreshed.error().display());
    return std::unexpected(TransportError(std::move(refreshed).error()).context("refreshing the login token"));
  }
  auto current = load_user_token(host, settings.auth_url, identity);
  if (current && !is_expired(*current)) return std::move(*current);
  VOSSEL_LOG(base::kLogInfo, kExchangeTarget,
             "Skipping identity " + who + ", no unexpired authn token for " + std::string(host));
  return std::unexpected(not_authenticated());
}

TransportResult<std::string> exchange_for_repository_token(std::string_view host, const AuthSettings& settings,
                                                           std::string_view identity,
                                                           std::string_view supplied_login_token,
                                                           std::string_view supplied_access_token,
                                                           const PartitionId& repository) {
  const std::string repo_hex = fmt_id16_hex(repository);
  if (!supplied_access_token.empty()) {
    VOSSEL_LOG(base::kLogInfo, kExchangeTarget, "Using the supplied access token for repository " + repo_hex);
    return std::string(supplied_access_token);
  }
  if (settings.auth_url.empty()) {
    VOSSEL_LOG(base::kLogInfo, kExchangeTarget, "No auth url, unable to perform authz exchange");
    return std::unexpected(not_supported("No authentication configured on server"));
  }
  if (identity.empty()) {
    VOSSEL_LOG(base::kLogInfo, kExchangeTarget, "No identity, unable to perform authz exchange");
    return std::unexpected(not_authenticated());
  }
  const AuthzCacheKey key = cache_key(settings, identity, repository, host, supplied_login_token);
  const std::string repo_key = repository_endpoint_key(settings, repository);
  std::lock_guard cache_lock(authz_cache().mutex);
  auto& cache = authz_cache().tokens;
  std::optional<std::string> candidate;
  if (auto it = cache.find(key); it != cache.end()) candidate = it->second;
  else if (supplied_login_token.empty()) {
    if (auto stored = load_user_token(host, repo_key, identity)) candidate = std::move(*stored);
  }
  if (candidate) {
    auto claims = read_token_claims(*candidate);
    if (!claims) {
      VOSSEL_LOG(base::kLogError, kExchangeTarget, "Invalid authz token found for " + describe_key(key));
    } else if (base::is_token_expired(claims->expiry_ms)) {
      VOSSEL_LOG(base::kLogInfo, kExchangeTarget, "Authz token for " + describe_key(key) + " has expired");
    } else {
      cache[key] = *candidate;
      return *candidate;
    }
  }
  std::string login;
  if (!supplied_login_token.empty()) {
    if (!read_token_claims(supplied_login_token)) {
      auto e = not_authenticated();
      VOSSEL_LOG(base::kLogInfo, kExchangeTarget, "Unable to perform authz exchange: " + e.display());
      return std::unexpected(std::move(e));
    }
    login = std::string(supplied_login_token);
  } else {
    const std::string auth_host = url_host(settings.auth_url);
    auto loaded = load_user_token(auth_host, settings.auth_url, identity);
    if (!loaded) {
      TransportError e = loaded.error().is<error_set::TokenNotFound>()
                             ? std::move(not_authenticated()).context("loading the login token")
                             : TransportError(std::move(loaded).error()).context("loading the login token");
      VOSSEL_LOG(base::kLogInfo, kExchangeTarget, "Unable to perform authz exchange: " + e.display());
      return std::unexpected(std::move(e));
    }
    auto fresh = ensure_fresh_login_token(*loaded, settings, identity, auth_host);
    if (!fresh) {
      VOSSEL_LOG(base::kLogInfo, kExchangeTarget, "Unable to perform authz exchange: " + fresh.error().display());
      return std::unexpected(std::move(fresh).error());
    }
    login = std::move(*fresh);
  }
  auto exchanged = settings.flows->exchange_for_partition(settings.auth_url, login, repository);
  if (!exchanged) return std::unexpected(std::move(exchanged).error().context("exchanging the login token"));
  if (exchanged->token.empty()) return std::unexpected(transport_message("Empty token response"));
  auto claims = decode_jwt_claims(exchanged->token);
  if (!claims)
    return std::unexpected(TransportError::wrap(error_set::make_message_error(claims.error().message),
                                                "Could not decode token"));
  // The refusal keeps the domain check's error as its source: its text says
  // which domain the token lacks.
  if (auto ok = base::with_logged_context<TransportError>(
          check_token_domains(*claims, host),
          error_set::context::transport_auth_exchange::the_token_is_not_suitable_for_what_you_intend_to_do);
      !ok)
    return std::unexpected(std::move(ok).error());
  cache[key] = exchanged->token;
  if (supplied_login_token.empty()) {
    auto record = build_identity_record(token_root_domains(*claims), endpoint_key(repo_key), identity, exchanged->token);
    StoreResult<void> stored = record ? refresh_and_store_user_token(std::move(*record), repo_key, identity, false)
                                      : StoreResult<void>(std::unexpected(std::move(record).error()));
    if (!stored) VOSSEL_LOG(base::kLogError, kExchangeTarget, "Failed to store token: " + stored.error().display());
  }
  return exchanged->token;
}

RequestTokens resolve_request_tokens(const PartitionId& repository, std::string_view host, std::string_view identity,
                                     std::string_view supplied_identity_token, std::string_view supplied_access_token,
                                     const AuthSettings& settings) {
  const std::string who(identity), where(host);
  RequestTokens out;
  auto authentication =
      load_authentication_token(host, settings.auth_url, identity, supplied_identity_token, supplied_access_token);
  std::string authn;
  if (authentication) {
    authn = std::move(*authentication);
  } else if (supplied_access_token.empty()) {
    if (authentication.error().is<error_set::TokenNotFound>()) {
      VOSSEL_LOG(base::kLogInfo, kExchangeTarget,
                 "Auth exchange failed, no authentication token stored for " + who + " that may be sent to " + where);
      out.exchange_error = std::move(not_authenticated()).context("loading the authentication token");
    } else {
      out.exchange_error = TransportError(std::move(authentication).error()).context("loading the authentication token");
    }
    return out;
  }
  if (authentication && supplied_identity_token.empty() && supplied_access_token.empty()) {
    auto fresh = ensure_fresh_login_token(authn, settings, identity, host);
    if (!fresh) {
      out.exchange_error = std::move(fresh).error();
      return out;
    }
    authn = std::move(*fresh);
  }
  out.authentication_token = std::move(authn);
  out.identity = who;
  if (all_zero(repository)) {
    std::lock_guard lock(selection_memory().mutex);
    auto tuple = std::make_pair(who, where);
    if (selection_memory().authenticated != tuple) {
      selection_memory().authenticated = tuple;
      VOSSEL_LOG(base::kLogInfo, kExchangeTarget, "Selected identity " + who + ", authenticated for " + where);
    }
    return out;
  }
  auto authz = exchange_for_repository_token(host, settings, identity, supplied_identity_token, supplied_access_token,
                                             repository);
  if (authz) {
    if (!authz->empty()) {
      std::lock_guard lock(selection_memory().mutex);
      auto tuple = std::make_tuple(who, fmt_id16_hex(repository), where);
      if (selection_memory().authorized != tuple) {
        selection_memory().authorized = tuple;
        VOSSEL_LOG(base::kLogInfo, kExchangeTarget,
                   "Selected identity " + who + ", authorized for repository " + fmt_id16_hex(repository) + " on " + where);
      }
    }
    out.authorization_token = std::move(*authz);
  } else {
    VOSSEL_LOG(base::kLogInfo, kExchangeTarget,
               "Auth exchange failed for repository " + fmt_id16_hex(repository) + ": " + authz.error().display());
    out.exchange_error = std::move(authz).error();
  }
  return out;
}

TransportResult<RequestTokens> load_login_token_for_exchange(const PartitionId& repository, std::string_view host,
                                                             std::optional<std::string> identity,
                                                             const AuthSettings& settings) {
  std::vector<std::string> candidates;
  if (identity) {
    candidates.push_back(*identity);
  } else {
    const std::string key = endpoint_key(settings.auth_url);
    TokenStoreLock held = lock_token_store();
    if (!held.state().cached && held.lock_file()) {
      held.reload_cached_token_map();
      held.unlock_file();
    }
    if (held.state().cached)
      for (const auto& entry : *held.state().cached)
        if (entry.remote == key) {
          for (const auto& rec : entry.token) candidates.push_back(rec.user_id);
          break;
        }
  }
  if (candidates.empty()) {
    VOSSEL_LOG(base::kLogInfo, kExchangeTarget, "No identities found for " + settings.auth_url);
    return std::unexpected(not_authenticated());
  }
  std::optional<TransportError> remembered;
  for (const auto& who : candidates) {
    RequestTokens tokens = resolve_request_tokens(repository, host, who, {}, {}, settings);
    if (!tokens.exchange_error) return tokens;
    if (!remembered || (remembered->is<error_set::NotAuthenticated>() &&
                        !tokens.exchange_error->is<error_set::NotAuthenticated>()))
      remembered = std::move(tokens.exchange_error);
  }
  VOSSEL_LOG(base::kLogInfo, kExchangeTarget,
             "No identity could be authorized for " + std::string(host) + " at " + settings.auth_url);
  return std::unexpected(std::move(*remembered));
}

void remove_refused_token(const AuthSettings& settings, std::string_view identity, std::string_view host,
                          std::string_view supplied_login_token, const PartitionId& repository,
                          std::string_view refused_token) {
  const AuthzCacheKey key = cache_key(settings, identity, repository, host, supplied_login_token);
  std::lock_guard cache_lock(authz_cache().mutex);
  auto& cache = authz_cache().tokens;
  if (auto it = cache.find(key); it != cache.end() && it->second == refused_token) cache.erase(it);
  if (!supplied_login_token.empty()) return;
  const std::string repo_key = endpoint_key(repository_endpoint_key(settings, repository));
  auto fail = [](const TokenStoreError& e) {
    VOSSEL_LOG(base::kLogError, kExchangeTarget, "Failed to remove a refused authorization: " + e.display());
  };
  auto seal_key = token_encryption_key();
  if (!seal_key) return fail(seal_key.error());
  TokenStoreLock held = lock_token_store();
  if (auto locked = held.lock_file(); !locked) return fail(locked.error());
  held.reload_cached_token_map();
  if (!held.state().cached) return;
  auto& map = *held.state().cached;
  bool removed = false;
  for (auto entry = map.begin(); entry != map.end(); ++entry) {
    if (entry->remote != repo_key) continue;
    std::erase_if(entry->token, [&](const IdentityToken& rec) {
      if (rec.user_id != identity) return false;
      auto plain = open_sealed_token(*seal_key, rec.token);
      const bool match = plain && *plain == refused_token;
      removed = removed || match;
      return match;
    });
    if (entry->token.empty()) map.erase(entry);
    break;
  }
  if (removed)
    if (auto written = held.write_cached_map(); !written) fail(written.error());
}

// ---------------------------------------------------------------- credentials

std::optional<RequestCredentials> make_unsigned_identity_token(std::string_view auth_url, std::string_view identity,
                                                               std::string_view supplied_identity_token,
                                                               std::string_view supplied_access_token) {
  if (identity.empty() || !auth_url.empty() || !supplied_identity_token.empty() || !supplied_access_token.empty())
    return std::nullopt;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string signing_input;
  try {
    nlohmann::ordered_json header;
    header["typ"] = "JWT";
    header["alg"] = "HS256";
    nlohmann::ordered_json claims;
    claims["iss"] = "vossel-unsigned-identity";
    claims["aud"] = nlohmann::ordered_json::array({"vossel-unsigned-identity"});
    claims["sub"] = std::string(identity);
    claims["name"] = std::string(identity);
    claims["preferred_username"] = std::string(identity);
    claims["iat"] = now < 0 ? 0 : now;
    claims["exp"] = 32503680000LL;
    signing_input = base64url_encode(as_bytes(header.dump())) + "." + base64url_encode(as_bytes(claims.dump()));
  } catch (const std::exception& e) {
    VOSSEL_LOG(base::kLogError, kExchangeTarget, std::string("Could not encode an unsigned identity token: ") + e.what());
    return std::nullopt;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  static const unsigned char kEmptyKey[1] = {0};
  if (!HMAC(EVP_sha256(), kEmptyKey, 0, reinterpret_cast<const unsigned char*>(signing_input.data()),
            signing_input.size(), mac, &mac_len)) {
    VOSSEL_LOG(base::kLogError, kExchangeTarget, "Could not encode an unsigned identity token: HMAC failed");
    return std::nullopt;
  }
  const std::string token = signing_input + "." + base64url_encode({mac, mac_len});
  return RequestCredentials{token, token, std::string(identity)};
}

RequestCredentials request_credentials(const PartitionId& repository, std::string_view host, std::string_view identity,
                                       std::string_view supplied_identity_token, std::string_view supplied_access_token,
                                       const AuthSettings& settings) {
  if (auto unsigned_token =
          make_unsigned_identity_token(settings.auth_url, identity, supplied_identity_token, supplied_access_token))
    return *unsigned_token;
  if (!identity.empty()) {
    RequestTokens t =
        resolve_request_tokens(repository, host, identity, supplied_identity_token, supplied_access_token, settings);
    return RequestCredentials{t.authentication_token, t.authorization_token, t.identity};
  }
  auto picked = load_login_token_for_exchange(repository, host, std::nullopt, settings);
  if (!picked) return {};
  return RequestCredentials{picked->authentication_token, picked->authorization_token, picked->identity};
}

}  // namespace vossel::auth
