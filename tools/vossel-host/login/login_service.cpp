#include "login/login_service.hpp"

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

grpc::Status LoginService::StartAuthSession(grpc::ServerContext* context, const morrane_kvt::StartAuthSessionRequest*,
                                            morrane_kvt::StartAuthSessionResponse* response) {
  if (auto s = faults_.enter(*context, kLoginService, "StartAuthSession"); !s.ok()) return s;
  const std::string code = "session-" + std::to_string(sessions_.fetch_add(1));
  response->set_session_code(code);
  response->set_login_url(base_url_ + "/login/" + code);
  return grpc::Status::OK;
}

grpc::Status LoginService::GetAuthSession(grpc::ServerContext* context, const morrane_kvt::GetAuthSessionRequest* request,
                                          morrane_kvt::GetAuthSessionResponse* response) {
  if (auto s = faults_.enter(*context, kLoginService, "GetAuthSession"); !s.ok()) return s;
  if (request->session_code().empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no session code");
  // A JWT naming the host user and 127.0.0.1 (its signature is no real one:
  // the client never checks it).
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const nlohmann::json claims = {{"iss", base_url_},          {"sub", "host-user"},
                                 {"aud", "vossel"},           {"exp", now + 3600},
                                 {"identity", "host-user"},   {"name", "Host User"},
                                 {"preferred_username", "host-user"},
                                 {"root_domains", nlohmann::json::array({"127.0.0.1"})}, {"session", request->session_code()}};
  const std::string token = login_b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + login_b64url(claims.dump()) + "." +
                            login_b64url("not-a-signature");
  faults_.note_issued_token(token);
  fill_token(response->mutable_user_token(), token);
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
  // A JWT of the host user for the resources, numbered so that every
  // exchange gives a token of its own; calls may carry it like the login's.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const nlohmann::json claims = {{"iss", base_url_},
                                 {"sub", "host-user"},
                                 {"aud", "vossel"},
                                 {"exp", now + 3600},
                                 {"identity", "host-user"},
                                 {"root_domains", nlohmann::json::array({"127.0.0.1"})},
                                 {"resources", resources},
                                 {"exchange", exchanges_.fetch_add(1)}};
  const std::string token = login_b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + login_b64url(claims.dump()) + "." +
                            login_b64url("not-a-signature");
  faults_.note_issued_token(token);
  fill_token(response->mutable_token(), token);
  return grpc::Status::OK;
}

}  // namespace vossel_host
