/*
 * Decides whether a remote needs a sign-in, runs the interactive one and turns its events into an
 * outcome. ensure_fresh, needs_login and offer_vossel_login start with check_auth_advertised,
 * which remembers what a server said, and then look at the cached token or the identity the engine
 * holds. A memo of offered logins keeps a server that goes on refusing one identity from bringing
 * up the page again and again. The three stores each have their own mutex, and the engine is
 * called with none of them held.
 */
#include "tw2/commands/vossel_auth.hpp"

#include <cctype>
#include <chrono>

#include "tw2/git/remote_url.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel_service/engine_results.hpp"

namespace tw2::commands {
namespace {
constexpr std::string_view kTarget = "app";
}

VosselAuthState::VosselAuthState(std::shared_ptr<VosselAuthEngine> engine, Emit emit, OpenUrl open_url)
    : engine_(std::move(engine)), emit_(std::move(emit)), open_url_(std::move(open_url)) {}

// Answers are kept under the engine's server_address, so remotes that map to one address share a
// probe.
AuthAdvertisement VosselAuthState::check_auth_advertised(const std::string& remote) {
  std::string address = engine_->server_address(remote);
  {
    std::lock_guard lock(advertised_mutex_);
    if (auto it = advertised_.find(address); it != advertised_.end())
      return it->second ? AuthAdvertisement::Auth : AuthAdvertisement::NoAuth;
  }
  // The probe runs unlocked, so two first callers may both ask; the later answer overwrites the
  // earlier one.
  auto answer = engine_->probe_auth_service(remote);
  if (!answer) {
    // The redaction rules know no vossel scheme: the remote's password or
    // token is left out here.
    logging::log(logging::Level::Debug, kTarget,
                 "could not ask " + git::normalize_remote_url(remote) + " whether it does auth (" + answer.error() +
                     "); leaving the sign-in decision as it was");
    // Nothing is remembered for a failed probe, so the next call asks again.
    return AuthAdvertisement::Unreachable;
  }
  std::lock_guard lock(advertised_mutex_);
  advertised_[address] = *answer;
  return *answer ? AuthAdvertisement::Auth : AuthAdvertisement::NoAuth;
}

// False means the caller can go on: the server has no auth, the cached token lasts long enough, or
// the engine holds an identity. An unreachable server goes through the same checks as one with
// auth.
std::expected<bool, std::string> VosselAuthState::ensure_fresh(const std::string& remote, bool force) {
  if (check_auth_advertised(remote) == AuthAdvertisement::NoAuth) return false;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (force) return std::unexpected(std::string(kNoAccountText));
  std::optional<CachedVosselToken> cached;
  {
    std::lock_guard lock(cache_mutex_);
    cached = token_cache_;
  }
  // More than 600 seconds must remain: with 650 left the token still counts, with 600 or 100 it
  // does not.
  if (cached && cached->expires_at - now > 600) return false;
  if (cached)
    logging::log(logging::Level::Debug, kTarget, "vossel auth: cached token stale/expired, re-minting",
                 {{"expires_at", cached->expires_at}});
  else
    logging::log(logging::Level::Debug, kTarget, "vossel auth: no cached token, minting");
  if (engine_->has_identity(remote)) return false;
  return std::unexpected(std::string(kNoAccountText));
}

std::optional<std::string> VosselAuthState::read_vossel_auth_cache() const {
  std::lock_guard lock(cache_mutex_);
  if (!token_cache_) return std::nullopt;
  return token_cache_->account_user;
}

void VosselAuthState::store_token(CachedVosselToken token) {
  std::lock_guard lock(cache_mutex_);
  token_cache_ = std::move(token);
}

// Returns whether a login may be offered now. Only the last identity per server is kept, so the
// order a, a, b, a gives true, false, true, true.
bool VosselAuthState::record_login_offer(const std::string& server, const std::optional<std::string>& identity) {
  std::lock_guard lock(memo_mutex_);
  // Without an identity there is nothing to compare later, so the offer is allowed and leaves no
  // trace in the memo.
  if (!identity) return true;
  auto it = login_memo_.find(server);
  if (it != login_memo_.end() && it->second == *identity) return false;
  login_memo_[server] = *identity;
  return true;
}

bool VosselAuthState::login_was_offered(const std::string& server) const {
  std::lock_guard lock(memo_mutex_);
  return login_memo_.contains(server);
}

// An unreachable server counts as needing no login here, unlike in the other two decisions. A held
// identity is not enough once an offer is on record for the server, since offer_vossel_login makes
// that record after a refusal.
bool VosselAuthState::needs_login(const std::string& remote) {
  if (check_auth_advertised(remote) != AuthAdvertisement::Auth) return false;
  return !engine_->has_identity(remote) || login_was_offered(engine_->server_address(remote));
}

// True means the login ended with an identity, false that none was started, and an error that it
// ran and failed. The call lasts as long as the engine's login does.
std::expected<bool, std::string> VosselAuthState::offer_vossel_login(const std::string& remote, LoginOfferMode mode) {
  if (check_auth_advertised(remote) == AuthAdvertisement::NoAuth) {
    logging::log(logging::Level::Debug, kTarget,
                 git::normalize_remote_url(remote) + " runs no auth service; there is no login to offer");
    return false;
  }
  auto held = engine_->held_identity(remote);
  if (mode == LoginOfferMode::IfNoIdentity && held) {
    logging::log(logging::Level::Debug, kTarget, "a vossel identity is already held for this remote; not offering a login");
    return false;
  }
  if (mode == LoginOfferMode::AfterRefusal) {
    std::string address = engine_->server_address(remote);
    // Recorded before the login runs, so a login that fails also uses up the offer for this
    // identity.
    if (!record_login_offer(address, held)) {
      logging::log(logging::Level::Debug, kTarget,
                   "a login was already offered for the identity this server keeps refusing; reporting the refusal instead",
                   {{"host", address}});
      return false;
    }
  }
  // The handler shares the buffer and holds copies of both callbacks instead of this, so it stays
  // valid even if the engine keeps it past the call.
  auto buffer = std::make_shared<std::pair<std::mutex, std::vector<LoginEvent>>>();
  auto emit = emit_;
  auto open_url = open_url_;
  std::int32_t status = engine_->interactive_login(remote, [buffer, emit, open_url](const LoginEvent& event) {
    if (event.kind == static_cast<std::int32_t>(LoginEvent::Kind::LoginPage)) {
      if (emit) {
        nlohmann::json payload{{"url", event.text}};
        // A device sign-in: the page asks for this code.
        if (!event.user_code.empty()) payload["userCode"] = event.user_code;
        emit("vossel-login-url", payload);
      }
      if (!is_openable_login_url(event.text)) {
        logging::log(logging::Level::Warn, kTarget,
                     "opening the Vossel login page failed: only https addresses (or http to this machine) are opened");
      } else if (open_url) {
        // A failed opening is only logged and the login goes on, as the address has already gone
        // out through emit when one is set.
        if (auto opened = open_url(event.text); !opened)
          logging::log(logging::Level::Warn, kTarget, "opening the Vossel login page failed: " + opened.error());
      }
    }
    // Taken after the callbacks, so emitting and opening a page do not run under the lock.
    std::lock_guard lock(buffer->first);
    buffer->second.push_back(event);
  });
  std::expected<bool, std::string> outcome;
  {
    std::lock_guard lock(buffer->first);
    // These point into the buffered vector, where another push could move the elements, so the
    // lock is held until their last use.
    const LoginEvent *complete = nullptr, *identity = nullptr, *error = nullptr;
    bool page = false;
    // If a kind comes more than once, its last event counts.
    for (const auto& e : buffer->second) {
      switch (static_cast<LoginEvent::Kind>(e.kind)) {
        case LoginEvent::Kind::Complete: complete = &e; break;
        case LoginEvent::Kind::Identity: identity = &e; break;
        case LoginEvent::Kind::Error: error = &e; break;
        case LoginEvent::Kind::LoginPage: page = true; break;
      }
    }
    // The Complete event decides the outcome; the call's status only goes into the failure text. A
    // code of 0 without an Identity event is still an error.
    if (complete && complete->code == 0) {
      if (!identity) {
        outcome = std::unexpected(std::string("vossel login succeeded but reported no identity"));
      } else {
        logging::log(logging::Level::Info, kTarget, "Vossel interactive login succeeded", {{"user_id", identity->text}});
        outcome = true;
      }
    } else {
      outcome = std::unexpected(vossel_service::interactive_login_failure_text(
          page, error ? error->text : "no error event", status, complete ? std::optional(complete->code) : std::nullopt));
    }
  }
  // Sent after success and failure alike, so a listener can close its sign-in display. The early
  // returns above send neither event.
  if (emit_) emit_("vossel-login-done", nlohmann::json::object());
  return outcome;
}

bool is_openable_login_url(std::string_view url) {
  std::string lower;
  for (char c : url) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower.starts_with("https://")) return lower.size() > 8;
  if (!lower.starts_with("http://")) return false;
  std::string_view rest = std::string_view(lower).substr(7);
  // Browsers end the host at a backslash too, so a "\\@" must not hide the real host.
  auto end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host has colons of its own, so it is cut after the bracket: [::1]:8080 gives
  // [::1]. Without a closing bracket npos + 1 wraps to 0 and the host is empty, which is refused.
  if (host.starts_with("[")) host = host.substr(0, host.find(']') + 1);
  else if (auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  // The prefix alone would admit a name such as 127.evil.com; demanding digits and dots throughout
  // rules it out.
  bool ipv4_loopback = host.starts_with("127.") &&
                       host.find_first_not_of("0123456789.") == std::string_view::npos;
  return host == "localhost" || host == "[::1]" || ipv4_loopback;
}

}  // namespace tw2::commands
