#include "login/login_service.hpp"

#include <httplib.h>

#include <chrono>

#include <nlohmann/json.hpp>

namespace vossel_host {

namespace {

constexpr const char* kLoginService = "morrane_kvt.KvtAuthApi";

std::string login_b64url(const std::string& in) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : in) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kA[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kA[(bits << (6 - count)) & 63];
  return out;
}

void fill_token(morrane_kvt::UserToken* token, std::string text) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  token->set_user_token(std::move(text));
  token->set_expires_at(static_cast<std::uint64_t>(now) + 3600);
  token->set_user_id("host-user");
  token->set_user_name("Host User");
}

}  // namespace

std::string LoginService::issue_jwt(const std::string& user, const nlohmann::json& extra) {
  // A JWT naming the user and 127.0.0.1 (its signature is no real one: the
  // client never checks it).
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  nlohmann::json claims = {{"iss", base_url_},
                           {"sub", user},
                           {"aud", "vossel"},
                           {"exp", now + 3600},
                           {"identity", user},
                           {"name", user == "host-user" ? std::string("Host User") : "User " + user},
                           {"preferred_username", user},
                           {"root_domains", nlohmann::json::array({"127.0.0.1"})}};
  for (auto it = extra.begin(); it != extra.end(); ++it) claims[it.key()] = it.value();
  const std::string token = login_b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + login_b64url(claims.dump()) + "." +
                            login_b64url("not-a-signature");
  faults_.note_issued_token(token);
  return token;
}

grpc::Status LoginService::StartAuthSession(grpc::ServerContext* context, const morrane_kvt::StartAuthSessionRequest*,
                                            morrane_kvt::StartAuthSessionResponse* response) {
  if (auto s = faults_.enter(*context, kLoginService, "StartAuthSession"); !s.ok()) return s;
  const std::string code = "session-" + std::to_string(sessions_.fetch_add(1));
  {
    std::lock_guard lock(mutex_);
    if (on_page_) waiting_[code] = PageSession{};
  }
  response->set_session_code(code);
  response->set_login_url(base_url_ + "/login/" + code);
  return grpc::Status::OK;
}

grpc::Status LoginService::GetAuthSession(grpc::ServerContext* context, const morrane_kvt::GetAuthSessionRequest* request,
                                          morrane_kvt::GetAuthSessionResponse* response) {
  if (auto s = faults_.enter(*context, kLoginService, "GetAuthSession"); !s.ok()) return s;
  if (request->session_code().empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no session code");
  std::string user = "host-user";
  {
    std::lock_guard lock(mutex_);
    if (auto it = waiting_.find(request->session_code()); it != waiting_.end()) {
      if (it->second.denied) {
        waiting_.erase(it);
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "the sign-in was denied");
      }
      // Still pending: the answer carries no token.
      if (it->second.user.empty()) return grpc::Status::OK;
      user = it->second.user;
      waiting_.erase(it);
    }
  }
  fill_token(response->mutable_user_token(), issue_jwt(user, {{"session", request->session_code()}}));
  if (user != "host-user") {
    response->mutable_user_token()->set_user_id(user);
    response->mutable_user_token()->set_user_name("User " + user);
  }
  return grpc::Status::OK;
}

grpc::Status LoginService::ExchangeExternalTokenForUserToken(
    grpc::ServerContext* context, const morrane_kvt::ExchangeExternalTokenForUserTokenRequest* request,
    morrane_kvt::ExchangeExternalTokenForUserTokenResponse* response) {
  if (auto s = faults_.enter(*context, kLoginService, "ExchangeExternalTokenForUserToken"); !s.ok()) return s;
  if (request->external_token().empty()) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no token");
  fill_token(response->mutable_user_token(), "kvt-exchanged-" + std::to_string(request->external_token().size()));
  return grpc::Status::OK;
}

grpc::Status LoginService::ExchangeUserTokenForMultiresourceToken(
    grpc::ServerContext* context, const morrane_kvt::ExchangeUserTokenForMultiresourceTokenRequest* request,
    morrane_kvt::ExchangeUserTokenForMultiresourceTokenResponse* response) {
  if (auto s = faults_.enter(*context, kLoginService, "ExchangeUserTokenForMultiresourceToken"); !s.ok()) return s;
  std::string resources;
  for (const auto& id : request->resource_ids())
    if (!id.empty()) resources += (resources.empty() ? "" : ",") + id;
  if (resources.empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no resource ids");
  // A JWT of the signed-in caller (the host user for a caller without one)
  // for the resources, numbered so that every exchange gives a token of its
  // own; calls may carry it like the login's.
  std::string user = FaultBook::caller_identity(*context);
  if (user.empty()) user = "host-user";
  fill_token(response->mutable_token(),
             issue_jwt(user, {{"resources", resources}, {"exchange", exchanges_.fetch_add(1)}}));
  return grpc::Status::OK;
}

namespace {

std::string login_html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void login_page(httplib::Response& res, int status, const std::string& title, const std::string& body) {
  res.status = status;
  res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>" + login_html_escape(title) +
                      "</title></head><body><h1>" + login_html_escape(title) + "</h1>" + body + "</body></html>",
                  "text/html; charset=utf-8");
}

}  // namespace

void LoginService::mount(httplib::Server& server) {
  server.Post("/_control/login/on_page", [this](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(mutex_);
    on_page_ = body.value("on", false);
    res.status = 204;
  });
  server.Get(R"(/login/([A-Za-z0-9-]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string code = req.matches[1].str();
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(code);
    if (it == waiting_.end() || it->second.denied || !it->second.user.empty())
      return login_page(res, 404, "No sign-in waits here", "<p>Start the sign-in again from the program.</p>");
    login_page(res, 200, "Sign in to vossel-host",
               "<form method=\"post\"><label>User <input name=\"user\"></label> "
               "<button name=\"decision\" value=\"approve\">Approve</button> "
               "<button name=\"decision\" value=\"deny\">Deny</button></form>");
  });
  server.Post(R"(/login/([A-Za-z0-9-]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string code = req.matches[1].str();
    const std::string user = req.get_param_value("user"), decision = req.get_param_value("decision");
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(code);
    if (it == waiting_.end() || it->second.denied || !it->second.user.empty())
      return login_page(res, 404, "No sign-in waits here", "<p>Start the sign-in again from the program.</p>");
    if (decision == "deny") {
      it->second.denied = true;
      return login_page(res, 200, "Sign-in denied", "<p>You can close this window.</p>");
    }
    // A user name the token's claims and the record can carry as it is.
    const bool plain = !user.empty() && user.size() <= 64 &&
                       user.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") == std::string::npos;
    if (decision != "approve" || !plain)
      return login_page(res, 400, "Name the user (lower-case letters, digits, - _ .) and approve or deny", "");
    it->second.user = user;
    login_page(res, 200, "Signed in as " + user, "<p>You can close this window and go back to the program.</p>");
  });
}

}  // namespace vossel_host
