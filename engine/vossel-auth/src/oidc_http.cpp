/*
 * Carries OIDC GET requests and form POSTs over libcurl, and turns each result into either an
 * answer or a typed failure; for a POST the failure also says whether the request may have reached
 * the provider. A form POST checks its Authorization value, encodes its pairs and enters a
 * redirect loop, which performs one transfer per hop. During a transfer two callbacks fill a
 * shared per-hop state that caps the body size, and the code after the transfer reads that state
 * to tell an oversized answer from a broken connection. Both entry points block the calling thread
 * until the last hop ends.
 */
#include "vossel/auth/oidc_http.hpp"
#include "vossel/base/user_agent.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "vossel/auth/oidc_flows.hpp"
#include "vossel/auth/url.hpp"
#include "vossel/base/log_sink.hpp"

namespace vossel::auth {
namespace {

// libcurl's global setup must come before the first handle, and not every build makes it
// thread-safe, so call_once lets concurrent first callers wait for a single run.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives on one_hop's stack and reaches both callbacks as their user pointer, so it must outlast
// curl_easy_perform.
struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  // Needed because a callback that stops the transfer shows up in libcurl's result as a plain
  // write error, which does not say why.
  bool too_large = false;
  // Set by the first header line of an answer.
  bool answered = false;
  // The Location header of the last header block, as written.
  std::string location;
};

std::string_view trim_header_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

// Judges the announced size once the headers are complete rather than at the
// Content-Length line, so that a redirect's Location is known even when its
// body is refused.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->answered = true;
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  constexpr std::string_view kLocation = "location:";
  // A status line opens a new header block, for example the final 200 after an interim 100, so a
  // Location from the earlier block must not carry over.
  if (line.starts_with("HTTP/")) t->location.clear();
  if (line.size() > kLocation.size() && equals_ignore_ascii_case(line.substr(0, kLocation.size()), kLocation))
    t->location = std::string(trim_header_value(line.substr(kLocation.size())));
  // Only the blank line that ends a block goes on to the size check; returning n tells libcurl the
  // line was consumed.
  if (line != "\r\n" && line != "\n") return n;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // Interim answers carry no body, and the real header block is still to come.
  if (status >= 100 && status <= 199) return n;
  // Stays negative when the length is unknown, which passes the check below; on_body then enforces
  // the cap as the bytes arrive.
  curl_off_t announced = -1;
  curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced > static_cast<curl_off_t>(kMaxOidcBody)) {
    t->too_large = true;
    // A count other than n makes libcurl abort, so the oversized body is not downloaded.
    return 0;
  }
  return n;
}

// Tests before appending, so the buffer never grows beyond kMaxOidcBody: a body of exactly that
// size is accepted, and one byte more aborts the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > kMaxOidcBody) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Between hops send rewrites the url and, for some redirects, the method, body and form flag;
// authorization stays as given.
struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string body;
  std::optional<std::string> authorization;
  bool form = false;
};

// libcurl says only "error setting certificate file" when the trusted CA
// file cannot be loaded. That is this machine's setting gone wrong, not a
// server out of reach, so the text names the setting and what is wrong with
// the file.
std::string unusable_ca_file(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // The default covers what the checks below do not tell apart, such as a non-empty file without a
  // usable certificate or one this process may not read.
  std::string why = "it holds no certificate that can be read";
  if (!std::filesystem::exists(status)) {
    why = "there is no such file";
  } else if (std::filesystem::is_directory(status)) {
    why = "it is a folder";
  } else if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(path, ec) == 0 && !ec) {
    why = "it is empty";
  }
  return "the CA file named by VOSSEL_TLS_CA_FILE (" + path + ") cannot be used: " + why;
}

// A CR or LF would end the header line and turn the rest into a header of its own, and a NUL would
// cut the value short at c_str(). Tabs, bytes from 0x80 up and an empty value pass.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == 0 || (c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Performs one request and leaves redirects to send. The form body, header list and error buffer
// are handed to libcurl by pointer and must stay alive until curl_easy_perform returns; list and
// handle are then freed before the result is judged, so the many returns below need no cleanup.
std::expected<HttpAnswer, HttpFailure> one_hop(const Request& r) {
  global_init();
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(HttpFailure{HttpFailureKind::NoClient, "cannot create an HTTP client"});
  Transfer transfer;
  transfer.handle = h;
  curl_slist* headers = nullptr;
  if (r.form) headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  if (r.authorization) headers = curl_slist_append(headers, ("Authorization: " + *r.authorization).c_str());
  // A header name without a value removes the Expect line libcurl may add to larger POSTs, so the
  // body goes out without waiting for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which does not go together with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl hands this machine's addresses to the environment's proxy too; a
  // provider on loopback may be plain http, and its forms and credentials
  // would reach the proxy in the clear. An empty proxy overrides the
  // environment.
  if (const auto target = parse_url(r.url); target && is_loopback_host(target->host))
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  long connect_ms = 5000L;
  long total_ms = 10000L;
  // With 3000 ms left both limits become 3000; with 7000 ms left connecting keeps its 5000 and the
  // whole transfer gets 7000; a deadline already past gives 1 ms for each. This runs on every hop,
  // so without a deadline each redirect gets a full 10 seconds of its own.
  if (const auto deadline = flow_call_deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    // 0 would mean "no limit" to libcurl.
    const long left_ms = static_cast<long>(std::clamp<std::int64_t>(left.count(), 1, total_ms));
    connect_ms = std::min(connect_ms, left_ms);
    total_ms = std::min(total_ms, left_ms);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host asked for; the peer check above covers
  // only the chain of trust.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca_file;
  // An unset and an empty variable are treated alike and leave libcurl's default trust in place.
  if (const char* ca = std::getenv("VOSSEL_TLS_CA_FILE"); ca && *ca) {
    ca_file = ca;
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_easy_setopt(h, CURLOPT_USERAGENT, transport_user_agent().c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (r.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // Starts empty so that the code below can fall back to curl_easy_strerror when libcurl writes no
  // detail.
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t connect_time = 0;
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &connect_time);
  // The first time is 0 for plain http, which has no TLS handshake, so the TCP connect time stands
  // in. If both are 0, a timeout below counts as Connect instead of Timeout.
  if (connect_time == 0) curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
  long request_bytes = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
  char* redirect = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
  HttpAnswer answer;
  answer.status = static_cast<std::uint16_t>(status);
  answer.url = r.url;
  // The pointer refers to memory owned by the handle, so the copy has to come before
  // curl_easy_cleanup.
  if (redirect) answer.location = std::string(redirect);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc == CURLE_OK) {
    answer.body = std::move(transfer.body);
    return answer;
  }
  const std::string message = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  // A redirect is of use without its body, so an oversized one still counts as an answer, with an
  // empty body and body_too_large set.
  if (transfer.too_large && answer.status >= 300 && answer.status <= 399) {
    // libcurl resolves the target only after the headers, which were cut short.
    if (!answer.location && !transfer.location.empty()) answer.location = resolve_url(r.url, transfer.location);
    if (answer.location) {
      answer.body_too_large = true;
      return answer;
    }
  }
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(HttpFailure{HttpFailureKind::TooLarge, "body too large"});
  // Nothing was sent: the request failed while it was being set up.
  if (rc == CURLE_SSL_CACERT_BADFILE && !ca_file.empty())
    return std::unexpected(HttpFailure{HttpFailureKind::Build, unusable_ca_file(ca_file)});
  // The kind chosen here decides what post_oidc_form reports: Connect and Build become NotSent,
  // while Timeout, Lost and Other become MaybeSent.
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return std::unexpected(HttpFailure{HttpFailureKind::Connect, message});
    case CURLE_OPERATION_TIMEDOUT:
      return std::unexpected(HttpFailure{connect_time == 0 ? HttpFailureKind::Connect : HttpFailureKind::Timeout, message});
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      // A connection lost before any answer arrived failed the request
      // itself; only an answer that breaks off is a body not read.
      return std::unexpected(HttpFailure{transfer.answered ? HttpFailureKind::Lost : HttpFailureKind::Other, message});
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // libcurl also gives these for an answer that is not HTTP (HTTP/0.9,
      // an unknown version); the request went out then.
      if (request_bytes > 0 || transfer.answered)
        return std::unexpected(HttpFailure{HttpFailureKind::Other, message});
      return std::unexpected(HttpFailure{HttpFailureKind::Build, message});
    default:
      return std::unexpected(HttpFailure{HttpFailureKind::Other, message});
  }
}

// Follows redirects to the first URL's origin only, at most 10 of them.
std::expected<HttpAnswer, HttpFailure> send(Request r) {
  const auto first = parse_url(r.url);
  if (!first) return std::unexpected(HttpFailure{HttpFailureKind::Build, "invalid URL"});
  const std::string origin = first->origin();
  for (int hop = 0;; ++hop) {
    auto answer = one_hop(r);
    if (!answer) return answer;
    if (answer->status < 300 || answer->status > 399 || !answer->location) return answer;
    auto target = parse_url(*answer->location);
    // A target that does not parse or lies on another origin is no failure: the caller gets the
    // 3xx answer itself. This check keeps the Authorization value and the form from being sent on
    // to another origin.
    if (!target || target->origin() != origin) return answer;
    // hop equals the redirects already followed, so the eleventh request may still succeed, but
    // one more redirect within the origin is an error.
    if (hop == 10) return std::unexpected(HttpFailure{HttpFailureKind::Other, "too many redirects"});
    r.url = *answer->location;
    // These three continue as a GET without a body; other codes such as 307 and 308 repeat the
    // method and form unchanged.
    if (answer->status == 301 || answer->status == 302 || answer->status == 303) {
      r.method = "GET";
      r.body.clear();
      r.form = false;
    }
  }
}

}  // namespace

const std::string& transport_user_agent() { return base::transport_user_agent(); }

// Works on bytes, so a UTF-8 character becomes one escape per byte. For example "a b/c" gives
// "a+b%2Fc": '/' is 0x2F, whose high half 2 and low half 15 index kHex. The loop variable must be
// unsigned, or bytes from 0x80 up could give a negative index.
std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Keeps the order of the pairs and any repeated names; a pair with an empty value still yields
// "name=".
std::string form_body(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(name) + "=" + form_urlencode(value);
  }
  return out;
}

// Returns any final status as an answer, and an unfollowed redirect may have body_too_large set,
// so the caller has to look at both.
std::expected<HttpAnswer, HttpFailure> oidc_http_get(std::string_view url) {
  return send(Request{"GET", std::string(url), {}, std::nullopt, false});
}

OidcExchangeResult post_oidc_form(std::string_view what, std::string_view url, const FormPairs& pairs,
                                  const std::optional<std::string>& authorization) {
  const std::string w(what);
  // Checked before anything is sent, because one_hop pastes the value into a header line as it
  // stands.
  if (authorization && !valid_header_value(*authorization)) {
    VOSSEL_LOG(base::kLogError, kOidcTarget, "OIDC " + w + " request failed: invalid Authorization header value");
    return std::unexpected(OidcExchangeFailure{
        TransportError::wrap(error_set::make_message_error("invalid Authorization header value"), w),
        SentState::NotSent});
  }
  auto answer = send(Request{"POST", std::string(url), form_body(pairs), authorization, true});
  // An oversized redirect that send did not follow is no usable answer to a form, so it joins the
  // TooLarge case.
  if (answer && answer->body_too_large)
    answer = std::unexpected(HttpFailure{HttpFailureKind::TooLarge, "body too large"});
  if (answer) return std::move(*answer);
  const HttpFailure& f = answer.error();
  switch (f.kind) {
    case HttpFailureKind::TooLarge: {
      const std::string text = "OIDC " + w + " response exceeds " + std::to_string(kMaxOidcBody) + " bytes";
      VOSSEL_LOG(base::kLogError, kOidcTarget, text);
      return std::unexpected(OidcExchangeFailure{transport_message(text), SentState::MaybeSent});
    }
    case HttpFailureKind::Connect:
      VOSSEL_LOG(base::kLogError, kOidcTarget, "OIDC " + w + " request failed: " + f.message);
      return std::unexpected(OidcExchangeFailure{disconnected(), SentState::NotSent});
    case HttpFailureKind::Timeout:
      VOSSEL_LOG(base::kLogError, kOidcTarget, "OIDC " + w + " request failed: " + f.message);
      return std::unexpected(OidcExchangeFailure{disconnected(), SentState::MaybeSent});
    case HttpFailureKind::Lost:
      VOSSEL_LOG(base::kLogError, kOidcTarget, "OIDC " + w + " response could not be read: " + f.message);
      return std::unexpected(OidcExchangeFailure{disconnected(), SentState::MaybeSent});
    case HttpFailureKind::NoClient:
      return std::unexpected(
          OidcExchangeFailure{TransportError::wrap(error_set::make_message_error(f.message), w), SentState::NotSent});
    case HttpFailureKind::Build:
      VOSSEL_LOG(base::kLogError, kOidcTarget, "OIDC " + w + " request failed: " + f.message);
      return std::unexpected(
          OidcExchangeFailure{TransportError::wrap(error_set::make_message_error(f.message), w), SentState::NotSent});
    // Nothing here proves that the form stayed unsent, so the result below is MaybeSent.
    case HttpFailureKind::Other:
      break;
  }
  VOSSEL_LOG(base::kLogError, kOidcTarget, "OIDC " + w + " request failed: " + f.message);
  return std::unexpected(
      OidcExchangeFailure{TransportError::wrap(error_set::make_message_error(f.message), w), SentState::MaybeSent});
}

}  // namespace vossel::auth
