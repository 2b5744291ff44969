#pragma once
// The bearer token of one server and identity, shared by the authenticated
// clients of one service address and kept fresh by a refresh task on the
// network runtime (every 60 seconds, or at once when the credentials are
// replaced).
//
// A failed refresh keeps the last token until it expires; once no valid token
// is left, calls fail with NotAuthenticated instead of going out without one.
// Thread-safe: the texts sit behind a read-write lock held only to copy them.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "vossel/grpc/channel.hpp"

namespace vossel::grpc {

struct Authorization {
  std::string material;  // what the exchange gave, kept for the token source
  std::string token;     // the bearer token calls send; empty sends none
  std::optional<std::chrono::system_clock::time_point> expires_at;  // none: no expiry known
};

// Obtains the authorization afresh (the sign-in code's exchange).
using ObtainAuthorization = std::function<asio::awaitable<TransportResult<Authorization>>()>;

// Forgets a token a server refused wherever the token source keeps it (the
// sign-in code's cache and store), so that the next obtain gets another.
using ForgetRefusedAuthorization = std::function<asio::awaitable<void>(std::string refused)>;

// The parts of the cache key of a context.
struct AuthorizationKey {
  std::string server;
  std::string service;
  std::string repository_hex;
  bool has_credentials = false;
  std::optional<std::string> auth_path;  // VOSSEL_AUTH_PATH as the caller sees it
  std::string text() const;
};

class AuthorizationContext : public std::enable_shared_from_this<AuthorizationContext> {
 public:
  explicit AuthorizationContext(ObtainAuthorization obtain);
  ~AuthorizationContext();

  // The token to send now: empty when the source gave none; NotAuthenticated
  // when the last obtain failed and no unexpired token is left.
  TransportResult<std::string> bearer_token() const;

  // Obtains once more now (the credentials were replaced, or a test).
  asio::awaitable<void> refresh();
  // Wakes the refresh task at once instead of at its next interval.
  void notify_credentials_replaced();

  // A call carrying `sent` was refused (NotAuthenticated or NotAuthorized):
  // unless the context holds another token by now, the refusal hook forgets
  // it and the context obtains anew at once, so that the next call carries
  // another token instead of the refused one until the next refresh. One
  // refusal of a token is handled at a time; the others of the same token
  // return at once. Without a hook (credentials the caller supplied) nothing
  // changes.
  asio::awaitable<void> refused(std::string sent);
  // Sets the refusal hook when the context has none yet.
  void adopt_refusal_hook(ForgetRefusedAuthorization forget);
  // The last obtain began before the credentials were last replaced.
  bool obtained_before_replacement() const;

  // The refresh interval of contexts created afterwards (60 s; tests shorten it).
  static void set_refresh_interval_for_tests(std::chrono::milliseconds interval);

 private:
  friend asio::awaitable<TransportResult<std::shared_ptr<AuthorizationContext>>> get_or_create_authorization(
      const std::shared_ptr<SharedChannel>&, const AuthorizationKey&, ObtainAuthorization, ForgetRefusedAuthorization);
  struct Refresher;
  void start_refresh_task();

  ObtainAuthorization obtain_;
  mutable std::shared_mutex lock_;
  ForgetRefusedAuthorization forget_refused_;  // guarded by lock_
  bool refusing_ = false;                      // guarded by lock_
  Authorization current_;
  std::optional<TransportError> last_failure_;
  std::uint64_t obtained_generation_ = 0;  // guarded by lock_
  std::shared_ptr<Refresher> refresher_;
};

// Wakes the refresh task of every live context at once: new credentials were
// stored (a sign-in), so tokens held by open sessions and streams are
// obtained anew now rather than at their next interval.
void notify_credentials_replaced_everywhere();

// The cached context of `key` on `channel` (obtained anew first when its
// token predates the last replacement of the credentials), or a new one
// (obtained once, its refresh task started). A failed first obtain still
// gives a context; its calls then fail with NotAuthenticated until a refresh
// succeeds. `forget` becomes the context's refusal hook when it has none (the
// key names the server, identity and repository, so every hook of one key is
// alike).
asio::awaitable<TransportResult<std::shared_ptr<AuthorizationContext>>> get_or_create_authorization(
    const std::shared_ptr<SharedChannel>& channel, const AuthorizationKey& key, ObtainAuthorization obtain,
    ForgetRefusedAuthorization forget = {});

}  // namespace vossel::grpc
