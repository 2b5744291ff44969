/*
 * Serves a small OAuth and OpenID Connect provider over HTTP: a discovery document, device login,
 * a token endpoint with four grants, and revocation. The OAuth routes run through one wrapper that
 * takes the lock, records the request and applies a queued fault before the route's own code.
 * Tokens are JWTs signed with HMAC-SHA256 under a secret that, given a state file, is kept there
 * with the refresh tokens, so both outlast a restart. The control routes change the configuration,
 * the device plan and the faults under the same lock.
 */
#include "identity/identity_provider.hpp"

#include <httplib.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "catalog/catalog.hpp"

namespace vossel_host {
namespace {

using nlohmann::json;

// Base64 with the URL alphabet and no padding, as JWT parts need it. Leftover bytes give one
// character more than their count: the single byte "M" (0x4D) becomes "TQ", two bytes become three
// characters.
std::string b64url(const std::string& in) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kA[(v >> 18) & 63];
    out += kA[(v >> 12) & 63];
    out += kA[(v >> 6) & 63];
    out += kA[v & 63];
  }
  if (in.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kA[(v >> 18) & 63];
    out += kA[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kA[(v >> 18) & 63];
    out += kA[(v >> 12) & 63];
    out += kA[(v >> 6) & 63];
  }
  return out;
}

// Decodes the standard alphabet, not the URL one that b64url writes. Decoding ends at the first
// other character, so padding stops it: in "TQ==" the values 19 and 16 give 12 bits, the top 8 are
// "M" and the 4 left over are dropped.
std::string b64_decode(const std::string& in) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else break;
    // Old bits may run off the top of acc: fewer than 8 are still waiting before each step, so the
    // low 12 are all that is read.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// The argument counts random bytes, not characters: 24 bytes give 32 characters, 32 bytes give 43.
std::string random_text(int bytes) {
  std::string raw(static_cast<std::size_t>(bytes), '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  return b64url(raw);
}

// Keeps the order and repeated names of the fields, which the token exchange needs for several
// "resource" values. A piece without "=" gets an empty value, and "a=1&&b" yields an empty pair in
// the middle.
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    const auto eq = pair.find('=');
    // Plus signs become spaces before the percent escapes are decoded; the other way round, a real
    // plus sent as %2B would turn into a space too.
    auto decode = [](std::string s) {
      for (auto& c : s)
        if (c == '+') c = ' ';
      return httplib::detail::decode_url(s, false);
    };
    out.emplace_back(decode(pair.substr(0, eq)), eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
    start = end + 1;
  }
  return out;
}

// The first field of that name wins. A missing field and an empty one look the same to the caller.
std::string form_value(const std::vector<std::pair<std::string, std::string>>& form, const std::string& name) {
  for (const auto& [k, v] : form)
    if (k == name) return v;
  return {};
}

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void oauth_error(httplib::Response& res, const std::string& code, int status = 400) {
  reply_json(res, status, {{"error", code}});
}

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The fresh secret stands unless a state file replaces it. config_ and device_plan_ start as empty
// objects, not null, because json's value() throws on anything but an object.
IdentityProvider::IdentityProvider(RequestRecord& record, std::string base_url, std::filesystem::path state_file)
    : record_(record), base_url_(std::move(base_url)), secret_(random_text(32)), config_(json::object()),
      device_plan_(json::object()), state_file_(std::move(state_file)) {
  if (state_file_.empty()) return;
  std::ifstream in(state_file_, std::ios::binary);
  // No file to open means a first run: the new secret is written at once, so that the next run
  // signs with the same one. No lock is needed, since nothing else can reach the object yet.
  if (!in) {
    save_locked();
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON comes back as a discarded value. It is turned into an exception
  // below, so bad text, a missing key and a wrong type all end in the one error that names the
  // file.
  const json state = json::parse(text.str(), nullptr, false);
  try {
    if (state.is_discarded()) throw std::runtime_error("not JSON");
    secret_ = state.at("secret").get<std::string>();
    refresh_tokens_ = state.at("refresh_tokens").get<std::map<std::string, std::string>>();
  } catch (const std::exception& e) {
    throw std::runtime_error("identity provider: " + state_file_.string() + " is damaged: " + e.what());
  }
}

// Writes the whole state, not a change to it. Handlers call it with mutex_ held and after changing
// refresh_tokens_; a change without a call is lost on restart. Without a state file it does
// nothing.
void IdentityProvider::save_locked() {
  if (!state_file_.empty())
    write_file_atomically(state_file_, json{{"secret", secret_}, {"refresh_tokens", refresh_tokens_}}.dump());
}

// The secret's text is the key as it stands, without decoding. SHA-256 gives 32 bytes, which fill
// mac and become 43 characters.
std::string IdentityProvider::signature(const std::string& signing) const {
  unsigned char mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
  return b64url(std::string(reinterpret_cast<char*>(mac), len));
}

// Splits at the last dot, because a JWT signs everything before it: for "h.p.s" the signature of
// "h.p" is computed again and compared with "s". A text without a dot is refused.
bool IdentityProvider::signed_here(const std::string& token) const {
  const auto dot = token.rfind('.');
  return dot != std::string::npos && token.substr(dot + 1) == signature(token.substr(0, dot));
}

// Faults of an endpoint are used in the order they were queued. One with count 2 serves two calls
// and is then removed; one with count 0 or below stays until the reset and holds back those behind
// it. The copy is made first because the erase destroys the original.
std::optional<IdentityProvider::Fault> IdentityProvider::take_fault(const std::string& endpoint) {
  auto it = faults_.find(endpoint);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  Fault f = it->second.front();
  if (it->second.front().count > 0 && --it->second.front().count == 0) it->second.erase(it->second.begin());
  return f;
}

// Entries of extra are laid over the standard claims, so an equal name replaces the default. The
// counter in "jti" keeps two tokens for one user in the same second apart.
std::string IdentityProvider::issue_token(const std::string& user, const json& extra) {
  // May be negative to get a token that has already expired: -60 puts "exp" a minute into the
  // past. The clamp below keeps a very large negative value from giving a time before 0.
  const std::int64_t lifetime = config_.value("token_lifetime", 3600);
  json claims = {{"iss", base_url_},
                 {"sub", "sub-" + user},
                 {"aud", "vossel"},
                 {"exp", std::max<std::int64_t>(0, seconds_now() + lifetime)},
                 {"identity", user},
                 {"name", "User " + user},
                 {"preferred_username", user},
                 {"root_domains", config_.value("root_domains", json::array({"127.0.0.1"}))},
                 {"jti", ++counter_}};
  for (auto it = extra.begin(); it != extra.end(); ++it) claims[it.key()] = it.value();
  const std::string signing = b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(claims.dump());
  return signing + "." + signature(signing);
}

json IdentityProvider::token_answer(const std::string& user, bool with_refresh) {
  json answer = {{"access_token", issue_token(user, json::object())}, {"token_type", "Bearer"}, {"expires_in", 3600}};
  // The refresh token is stored and saved before the answer goes out, so a client does not hold
  // one that a restarted host has forgotten. This save also covers a token the caller erased just
  // before.
  if (with_refresh) {
    const std::string refresh = "rt-" + random_text(24);
    refresh_tokens_[refresh] = user;
    save_locked();
    answer["refresh_token"] = refresh;
    answer["refresh_token_expires_in"] = 86400;
  }
  return answer;
}

// The handlers keep a pointer to this object, so it must outlive the server's use of them.
void IdentityProvider::mount(httplib::Server& server) {
  // Wraps a route's code. The lock is held from parsing to the finished answer, so the bodies may
  // use sessions_, config_ and refresh_tokens_ freely and must not lock mutex_ themselves. The
  // name picks the fault queue.
  auto endpoint = [this](const std::string& name, auto body) {
    return [this, name, body](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      auto form = parse_form(req.body);
      // Recorded before the fault is looked up, so a call answered by a fault shows up in the
      // record as well.
      record_.add(ReceivedRequest{"identity", req.method, req.path, form, req.get_header_value("Authorization"), {}});
      auto fault = take_fault(name);
      // Kinds that return here skip the body, so no session, counter or token changes. A kind that
      // matches none of them is used up and the normal answer is sent.
      if (fault) {
        if (fault->kind == "error") return oauth_error(res, fault->body, fault->status);
        if (fault->kind == "status") {
          res.status = fault->status;
          return res.set_content(fault->body, "text/html");
        }
        if (fault->kind == "echo") {
          res.status = fault->status;
          return res.set_content("you sent: " + req.body, "text/plain");
        }
        // 1048577 is 1 MiB plus one byte.
        if (fault->kind == "oversized") {
          res.status = 200;
          return res.set_content(std::string(1048577, ' '), "application/json");
        }
        if (fault->kind == "redirect") {
          std::string other = base_url_;
          other.replace(other.find("127.0.0.1"), 9, "localhost");
          res.status = 302;
          res.set_header("Location", other + req.path);
          if (fault->size > 0) res.set_content(std::string(static_cast<std::size_t>(fault->size), ' '), "text/html");
          return;
        }
        // Announces 64 bytes, but the provider fails on its first call, so the connection ends
        // with the body missing.
        if (fault->kind == "drop") {
          res.set_content_provider(
              64, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
          return;
        }
      }
      body(req, form, res);
      // Runs after the body, so the real answer is there to be filled up: 300 bytes with size 1000
      // gain 700 spaces, which JSON allows at its end. An answer already that long stays as it is.
      if (fault && fault->kind == "padded" && res.body.size() < static_cast<std::size_t>(fault->size))
        res.body.append(static_cast<std::size_t>(fault->size) - res.body.size(), ' ');
    };
  };

  server.Get("/.well-known/openid-configuration",
             endpoint("discovery", [this](const httplib::Request&, const auto&, httplib::Response& res) {
               const std::string token_base =
                   config_.value("http_token_endpoint", false)
                       ? "http://" + base_url_.substr(std::string("https://").size())
                       : base_url_;
               json doc = {{"issuer", config_.value("issuer_override", base_url_)},
                           {"token_endpoint", token_base + "/token"},
                           {"jwks_uri", base_url_ + "/jwks"}};
               // Turning "device" or "revocation" off only removes the entry from the document;
               // the routes go on answering.
               if (config_.value("device", true)) doc["device_authorization_endpoint"] = base_url_ + "/device";
               if (config_.value("revocation", true)) doc["revocation_endpoint"] = base_url_ + "/revoke";
               // Three cases: no key gives the two default methods, null leaves the field out of
               // the document, and any other value is sent as it is.
               if (config_.contains("auth_methods")) {
                 if (!config_["auth_methods"].is_null()) doc["token_endpoint_auth_methods_supported"] = config_["auth_methods"];
               } else {
                 doc["token_endpoint_auth_methods_supported"] = {"client_secret_basic", "client_secret_post"};
               }
               reply_json(res, 200, doc);
             }));

  // Issuers below the provider ("<base>/<realm>"), each with a document of
  // its own, for tests that need many issuers.
  server.Get(R"(/(realm-[a-z0-9]+)/\.well-known/openid-configuration)",
             endpoint("discovery", [this](const httplib::Request& req, const auto&, httplib::Response& res) {
               // "/realm-7/.well-known/openid-configuration" names the issuer "<base>/realm-7".
               // The token and key addresses are the shared ones, the config switches have no
               // effect here, and "discovery" faults are drawn from the same queue as for the main
               // document.
               const std::string issuer = base_url_ + "/" + req.matches[1].str();
               reply_json(res, 200, {{"issuer", issuer}, {"token_endpoint", base_url_ + "/token"},
                                     {"jwks_uri", base_url_ + "/jwks"}});
             }));

  server.Post("/device", endpoint("device", [this](const httplib::Request&, const auto& form, httplib::Response& res) {
                const std::string code = "dc-" + random_text(24);
                DeviceSession s;
                // The plan is copied into the session, so a plan set later affects new device
                // codes but not those already handed out.
                s.pending = device_plan_.value("pending", 0);
                s.slow_down = device_plan_.value("slow_down", 0);
                s.then = device_plan_.value("then", "token");
                s.user = device_plan_.value("user", "alice");
                sessions_[code] = s;
                (void)form;
                // The user code is the same for each session; polls are told apart by the device
                // code alone. "interval" is read as plain JSON, so a test may set a value of any
                // type.
                reply_json(res, 200,
                           {{"device_code", code},
                            {"user_code", "WDJB-MJHT"},
                            {"verification_uri", base_url_ + "/activate"},
                            {"verification_uri_complete", base_url_ + "/activate?user_code=WDJB-MJHT"},
                            {"expires_in", config_.value("device_expires_in", 600)},
                            {"interval", config_.value("interval", json(1))}});
              }));

  server.Post("/token", endpoint("token", [this](const httplib::Request& req, const auto& form, httplib::Response& res) {
                const std::string grant = form_value(form, "grant_type");
                if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
                  auto it = sessions_.find(form_value(form, "device_code"));
                  if (it == sessions_.end()) return oauth_error(res, "invalid_grant");
                  DeviceSession& s = it->second;
                  // Each poll uses up one step, slow_down before pending. With slow_down 1,
                  // pending 2 and then "token", the polls get slow_down, authorization_pending
                  // twice, then the tokens; a fifth gets invalid_grant, as the session is gone.
                  if (s.slow_down > 0) {
                    --s.slow_down;
                    return oauth_error(res, "slow_down");
                  }
                  if (s.pending > 0) {
                    --s.pending;
                    return oauth_error(res, "authorization_pending");
                  }
                  // Any other word in "then" is sent as the error code. The session stays, so
                  // further polls get the same error.
                  if (s.then != "token") return oauth_error(res, s.then);
                  // Copied out because the erase destroys the session that s refers to.
                  const std::string user = s.user;
                  sessions_.erase(it);
                  return reply_json(res, 200, token_answer(user, true));
                }
                if (grant == "refresh_token") {
                  auto it = refresh_tokens_.find(form_value(form, "refresh_token"));
                  if (it == refresh_tokens_.end()) return oauth_error(res, "invalid_grant");
                  const std::string user = it->second;
                  const bool rotate = config_.value("rotate_refresh", true);
                  // Must come before token_answer, whose save then stores the removal and the new
                  // token together. Without rotation the old token stays valid, no new one is sent
                  // and nothing needs saving.
                  if (rotate) refresh_tokens_.erase(it);
                  return reply_json(res, 200, token_answer(user, rotate));
                }
                if (grant == "client_credentials") {
                  std::string id = form_value(form, "client_id"), secret = form_value(form, "client_secret");
                  const std::string auth = req.get_header_value("Authorization");
                  // A Basic header replaces both form fields, even when they are filled in.
                  if (auth.rfind("Basic ", 0) == 0) {
                    const std::string decoded = b64_decode(auth.substr(6));
                    const auto colon = decoded.find(':');
                    // Each half is form-encoded inside the Base64 text, so it is decoded after the
                    // split at the colon; a colon within the id arrives as %3A and does not split
                    // it. "a+b%2B" becomes "a b+".
                    auto undo = [](std::string s) {
                      for (auto& c : s)
                        if (c == '+') c = ' ';
                      return httplib::detail::decode_url(s, false);
                    };
                    id = undo(decoded.substr(0, colon));
                    secret = colon == std::string::npos ? "" : undo(decoded.substr(colon + 1));
                  }
                  if (id != config_.value("client_id", "svc") || secret != config_.value("client_secret", "svc secret:+"))
                    return oauth_error(res, "invalid_client", 401);
                  return reply_json(res, 200, token_answer(id, false));
                }
                if (grant == "urn:ietf:params:oauth:grant-type:token-exchange") {
                  if (!signed_here(form_value(form, "subject_token"))) return oauth_error(res, "invalid_grant");
                  json extra = json::object();
                  std::vector<std::string> resources;
                  // Walks the whole form because "resource" may be repeated and form_value would
                  // return just the first. The values end up in the token's "resources" claim, in
                  // the order sent.
                  for (const auto& [k, v] : form)
                    if (k == "resource") resources.push_back(v);
                  if (!resources.empty()) extra["resources"] = resources;
                  if (auto scope = form_value(form, "scope"); !scope.empty()) extra["scope"] = scope;
                  std::string user = "alice";
                  json answer = {{"access_token", issue_token(user, extra)},
                                 {"token_type", "Bearer"},
                                 {"issued_token_type",
                                  config_.value("issued_token_type", "urn:ietf:params:oauth:token-type:access_token")}};
                  return reply_json(res, 200, answer);
                }
                return oauth_error(res, "unsupported_grant_type");
              }));

  // An unknown token gets 200 as well, as token revocation in OAuth asks; the file is written only
  // when something was removed.
  server.Post("/revoke", endpoint("revocation", [this](const httplib::Request&, const auto& form, httplib::Response& res) {
                if (refresh_tokens_.erase(form_value(form, "token")) > 0) save_locked();
                res.status = 200;
              }));

  // Merges the keys into the configuration, leaving the others as they were. A null value is
  // stored and does not remove the key, which "auth_methods" relies on. A body that does not parse
  // throws before anything changes.
  server.Post("/_control/identity/config", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const json update = json::parse(req.body);
    for (auto it = update.begin(); it != update.end(); ++it) config_[it.key()] = it.value();
    res.status = 204;
  });
  server.Post("/_control/identity/device", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // Replaces the whole plan, unlike the config route: keys left out fall back to the defaults in
    // the device route.
    device_plan_ = json::parse(req.body);
    res.status = 204;
  });
  server.Post("/_control/identity/fault", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const json f = json::parse(req.body);
    // Added at the end of the endpoint's queue. The names that get looked up are "discovery",
    // "device", "token" and "revocation"; a fault under another name stays unused. "endpoint" and
    // "kind" are required, the rest have defaults.
    faults_[f.at("endpoint").get<std::string>()].push_back(
        Fault{f.at("kind").get<std::string>(), f.value("status", 400), f.value("body", std::string("invalid_request")),
              f.value("count", 1), f.value("size", 0)});
    res.status = 204;
  });
  // The secret, the refresh tokens and open device sessions survive a reset, so tokens issued
  // before it still verify.
  server.Post("/_control/identity/reset", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    faults_.clear();
    config_ = json::object();
    device_plan_ = json::object();
    res.status = 204;
  });
}

}  // namespace vossel_host
