/*
 * Keeps users' auth tokens in the token store, hands them out decrypted and renews them with a
 * refresh grant. A record is found by endpoint key and user id, holds its tokens in sealed form,
 * and on loading must also admit the host the token will go to. Loading works from the cached map;
 * storing and refreshing take the store lock, then the file lock, reload the map, change it and
 * write it back. The refresh keeps the locks through the network call, so that two callers do not
 * spend one refresh token.
 */
#include "vossel/auth/user_token.hpp"

#include <algorithm>

#include "vossel/auth/domain_checks.hpp"
#include "vossel/auth/jwt_claims.hpp"
#include "vossel/auth/sealing.hpp"
#include "vossel/auth/token_store.hpp"
#include "vossel/base/log_sink.hpp"

namespace vossel::auth {

std::string endpoint_key(std::string_view auth_url) {
  while (auth_url.ends_with('/')) auth_url.remove_suffix(1);
  return std::string(auth_url);
}

bool record_admits_host(const IdentityToken& record, std::string_view key, std::string_view host) {
  if (record.acceptable_root_domains.empty()) {
    const std::string own = url_host(key);
    return !own.empty() && own == host;
  }
  return host_in_domains(host, record.acceptable_root_domains);
}

// A missing record, a record that does not admit the host and a file lock that was not obtained
// all give the same no-token error. Failures to get the sealing key or to decrypt are passed on as
// they come.
StoreResult<std::string> load_user_token(std::string_view host, std::string_view auth_url, std::string_view identity) {
  const std::string key = endpoint_key(auth_url);
  if (key.empty()) {
    VOSSEL_LOG(base::kLogInfo, kTokenStoreTarget, "Load user token failed, no auth endpoint provided");
    return std::unexpected(no_token_stored());
  }
  if (identity.empty()) {
    VOSSEL_LOG(base::kLogInfo, kTokenStoreTarget, "Load user token failed, no identity");
    return std::unexpected(no_token_stored());
  }
  // Filled with a copy under the lock, so that the key lookup and the decryption after the block
  // run without holding the store.
  std::optional<std::string> sealed;
  {
    TokenStoreLock held = lock_token_store();
    // The file is read only while no map is cached; a map already in memory is used as it stands,
    // even if the file has changed since.
    if (!held.state().cached && held.lock_file()) {
      held.reload_cached_token_map();
      held.unlock_file();
    }
    if (held.state().cached) {
      for (const auto& entry : *held.state().cached) {
        if (entry.remote != key) continue;
        for (const auto& rec : entry.token) {
          // A record of the right user that does not admit the host is passed over, and the search
          // goes on within this endpoint.
          if (rec.user_id == identity && record_admits_host(rec, key, host)) {
            sealed = rec.token;
            break;
          }
        }
        break;
      }
    }
  }
  if (!sealed) return std::unexpected(no_token_stored());
  auto seal_key = token_encryption_key();
  if (!seal_key) return std::unexpected(std::move(seal_key).error());
  return open_sealed_token(*seal_key, *sealed);
}

// A supplied identity token wins, and the store is asked only when neither token was supplied. A
// lone access token ends in the no-token error, so a stored token is not mixed with it.
StoreResult<std::string> load_authentication_token(std::string_view host, std::string_view auth_url,
                                                   std::string_view identity, std::string_view supplied_identity_token,
                                                   std::string_view supplied_access_token) {
  if (!supplied_identity_token.empty()) {
    VOSSEL_LOG(base::kLogInfo, kTokenStoreTarget, "Using the supplied identity token for " + std::string(identity));
    return std::string(supplied_identity_token);
  }
  if (supplied_access_token.empty()) return load_user_token(host, auth_url, identity);
  VOSSEL_LOG(base::kLogInfo, kTokenStoreTarget,
             "Only an access token was supplied, not reading an authentication token from the store for " +
                 std::string(identity));
  return std::unexpected(no_token_stored());
}

StoreResult<IdentityToken> build_identity_record(const std::vector<std::string>& root_domains,
                                                 std::string_view auth_url, std::string_view user_id,
                                                 std::string_view plain_token) {
  auto key = token_encryption_key();
  if (!key) return std::unexpected(std::move(key).error());
  auto sealed = seal_token(*key, plain_token);
  if (!sealed) return std::unexpected(std::move(sealed).error());
  IdentityToken record;
  record.user_id = std::string(user_id);
  record.token = std::move(*sealed);
  record.acceptable_root_domains = root_domains;
  record.acceptable_root_domains.push_back(url_host(auth_url));
  return record;
}

StoreResult<void> refresh_and_store_user_token(IdentityToken record, std::string_view auth_url,
                                               std::string_view identity, bool replace_all) {
  const std::string key = endpoint_key(auth_url);
  TokenStoreLock held = lock_token_store();
  if (auto locked = held.lock_file(); !locked) return locked;
  // Reloading after the file lock is taken puts the change on top of the file's present content;
  // writing back an older cached map would drop records added to the file meanwhile.
  held.reload_cached_token_map();
  auto& cached = held.state().cached;
  if (!cached) {
    cached = TokenMap{RemoteIdentity{key, {std::move(record)}}};
  } else {
    auto entry = std::find_if(cached->begin(), cached->end(), [&](const RemoteIdentity& r) { return r.remote == key; });
    if (entry == cached->end()) {
      cached->push_back(RemoteIdentity{key, {std::move(record)}});
    } else {
      auto rec = std::find_if(entry->token.begin(), entry->token.end(),
                              [&](const IdentityToken& t) { return t.user_id == identity; });
      if (rec == entry->token.end()) {
        entry->token.push_back(std::move(record));
      } else {
        // Without replace_all the old refresh token, scope and expiry survive and override those
        // of the incoming record. With it, the new record's values stand, even when they are
        // absent.
        if (!replace_all) {
          record.refresh_token = std::move(rec->refresh_token);
          record.scope = std::move(rec->scope);
          record.refresh_expires = rec->refresh_expires;
        }
        *rec = std::move(record);
      }
    }
  }
  return held.write_cached_map();
}

namespace {

// The caller must hold the file lock and have reloaded the map, since this compares, changes and
// writes the cached records as the current state of the file.
StoreResult<std::string> refresh_locked(TokenStoreLock& held, const SealingKey& seal_key, std::string_view auth_url,
                                        OidcFlows& flows, std::string_view identity, std::string_view expired_token) {
  const std::string key = endpoint_key(auth_url);
  const std::string who(identity);
  auto* record = find_identity_token(held.state().cached ? &*held.state().cached : nullptr, key, identity);
  if (!record) return std::unexpected(no_token_stored());
  auto current = open_sealed_token(seal_key, record->token);
  if (!current) return std::unexpected(std::move(current).error().context("opening the stored token"));
  // Compared as plain text because sealing the same token twice gives different sealed texts. A
  // mismatch means the token was renewed since the caller read it, so the stored one is returned
  // and no grant is spent.
  if (*current != expired_token) {
    VOSSEL_LOG(base::kLogInfo, kTokenStoreTarget, "The token of " + who + " at " + key + " was replaced already");
    return std::move(*current);
  }
  if (!record->refresh_token) return std::unexpected(no_token_stored());
  // Set aside with its expiry before the record is cleared, so that the paths on which no grant
  // went out can put both back.
  std::string sealed_refresh = std::move(*record->refresh_token);
  const std::int64_t refresh_expires = record->refresh_expires;
  record->refresh_token.reset();
  record->refresh_expires = 0;
  auto plain_refresh = open_sealed_token(seal_key, sealed_refresh);
  if (!plain_refresh) {
    record->refresh_token = std::move(sealed_refresh);
    record->refresh_expires = refresh_expires;
    return std::unexpected(std::move(plain_refresh).error().context("opening the stored refresh token"));
  }
  // A refresh token that was sent is never sent again: it leaves the file
  // before the grant goes out.
  if (auto removed = held.write_cached_map(); !removed) {
    record->refresh_token = std::move(sealed_refresh);
    record->refresh_expires = refresh_expires;
    return std::unexpected(std::move(removed).error().context("removing the refresh token before the grant"));
  }
  VOSSEL_LOG(base::kLogInfo, kTokenStoreTarget, "Refreshing the token of " + who + " at " + key);
  auto granted = flows.refresh_grant(auth_url, *plain_refresh);
  // Looked up again after the write and the grant, instead of relying on the pointer taken before
  // them.
  record = find_identity_token(held.state().cached ? &*held.state().cached : nullptr, key, identity);
  if (!record) return std::unexpected(store_message("Token store entry vanished while the store was locked"));
  StoreResult<std::string> answer = std::unexpected(store_message(""));
  if (!granted) {
    switch (classify_refresh_failure(granted.error())) {
      case RefreshFailure::NotSent:
        VOSSEL_LOG(base::kLogInfo, kTokenStoreTarget,
                   "The refresh grant for " + who + " was not sent: " + granted.error().display());
        // Nothing reached the issuer, so the refresh token is still unspent and returns to the
        // record; the write at the end puts it back in the file.
        record->refresh_token = std::move(sealed_refresh);
        record->refresh_expires = refresh_expires;
        answer = std::unexpected(
            TokenStoreError::make(error_set::Disconnected{}).context("Failed to send the refresh token grant"));
        break;
      case RefreshFailure::Refused:
        VOSSEL_LOG(base::kLogInfo, kTokenStoreTarget,
                   "The issuer refused the refresh token of " + who + ": " + granted.error().display());
        // The refresh token stays removed, so a later call with the same expired token stops at
        // the no-token error without asking the issuer.
        answer = std::unexpected(
            TokenStoreError::make(error_set::NotAuthenticated{}).context("The issuer refused the refresh token"));
        break;
      case RefreshFailure::Other:
        VOSSEL_LOG(base::kLogError, kTokenStoreTarget,
                   "Failed to refresh the token of " + who + " at " + key + ": " + granted.error().display());
        answer = std::unexpected(TokenStoreError::make(error_set::NotAuthenticated{}).context("Failed to refresh the token"));
        break;
    }
  } else {
    auto claims = decode_jwt_claims(granted->access_token);
    // The new token must name the user whose record is being updated; otherwise one user's record
    // would hold another user's token.
    if (!claims || token_identity_claim(*claims).identity != identity) {
      answer = std::unexpected(store_message("The refreshed token for " + who + " at " + key + " does not name them"));
    } else {
      auto sealed = seal_token(seal_key, granted->access_token);
      if (!sealed) {
        answer = std::unexpected(std::move(sealed).error().context("sealing the refreshed token"));
      } else {
        record->token = std::move(*sealed);
        record->acceptable_root_domains = token_root_domains(*claims);
        record->acceptable_root_domains.push_back(url_host(auth_url));
        answer = granted->access_token;
        if (granted->refresh_token) {
          auto sealed_new = seal_token(seal_key, *granted->refresh_token);
          if (!sealed_new) answer = std::unexpected(std::move(sealed_new).error().context("sealing the new refresh token"));
          else record->refresh_token = std::move(*sealed_new);
        } else {
          record->refresh_token = std::move(sealed_refresh);
        }
        record->refresh_expires = granted->refresh_expiry_ms;
        // An answer that names no scope leaves the stored scope as it was.
        if (granted->scope) record->scope = granted->scope;
      }
    }
  }
  // Runs for failed grants too, since they may have changed the record. A failed write replaces
  // even a good answer with an error.
  if (auto written = held.write_cached_map(); !written)
    return std::unexpected(std::move(written).error().context("storing the grant's answer"));
  return answer;
}

}  // namespace

StoreResult<std::string> refresh_user_token(std::string_view auth_url, OidcFlows& flows, std::string_view identity,
                                            std::string_view expired_token) {
  // Read before any lock is taken, so a missing key fails without touching the store.
  auto seal_key = token_encryption_key();
  if (!seal_key) return std::unexpected(std::move(seal_key).error().context("reading the token encryption key"));
  TokenStoreLock held = lock_token_store();
  if (auto locked = held.lock_file(); !locked)
    return std::unexpected(std::move(locked).error().context("locking the token store"));
  held.reload_cached_token_map();
  return refresh_locked(held, *seal_key, auth_url, flows, identity, expired_token);
}

}  // namespace vossel::auth
