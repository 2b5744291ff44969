#include "tw2/crash/crash_upload.hpp"

#include <curl/curl.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>

namespace tw2::crash {

using nlohmann::json;

std::string build_envelope(const std::string& event_id, const std::vector<EnvelopeItem>& items) {
  std::string out = json{{"event_id", event_id}, {"sent_at", std::time(nullptr)}}.dump() + "\n";
  for (const auto& item : items) {
    json header = item.header;
    header["length"] = item.payload.size();
    out += header.dump() + "\n";
    out += item.payload;
    out += "\n";
  }
  return out;
}

std::expected<std::vector<EnvelopeItem>, std::string> parse_envelope(std::string_view body) {
  auto line_end = body.find('\n');
  if (line_end == std::string_view::npos) return std::unexpected("no envelope header");
  if (!json::accept(body.substr(0, line_end))) return std::unexpected("damaged envelope header");
  body.remove_prefix(line_end + 1);
  std::vector<EnvelopeItem> items;
  while (!body.empty()) {
    line_end = body.find('\n');
    if (line_end == std::string_view::npos) return std::unexpected("item header without line break");
    json header = json::parse(body.substr(0, line_end), nullptr, false);
    if (header.is_discarded() || !header.is_object() || !header.contains("length") ||
        !header["length"].is_number_unsigned())
      return std::unexpected("damaged item header");
    body.remove_prefix(line_end + 1);
    auto length = header["length"].get<std::size_t>();
    if (length > body.size() || (length < body.size() && body[length] != '\n'))
      return std::unexpected("item shorter than its length");
    items.push_back({std::move(header), std::string(body.substr(0, length))});
    body.remove_prefix(std::min(body.size(), length + 1));
  }
  return items;
}

bool filter_crash_event(const json& event) {
  const json* values = nullptr;
  if (event.is_object() && event.contains("exception") && event["exception"].is_object() &&
      event["exception"].contains("values") && event["exception"]["values"].is_array())
    values = &event["exception"]["values"];
  if (!values) return true;
  for (const auto& v : *values)
    if (v.is_object() && v.contains("type") && v["type"] == "TypeError" && v.contains("value") &&
        v["value"] == kBridgeRedefined)
      return false;
  return true;
}

std::expected<void, std::string> send_envelope(const Dsn& dsn, const std::string& body,
                                               std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("curl could not start");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/x-tw2-crash-envelope");
  list = curl_slist_append(list, ("X-Crash-Key: " + dsn.public_key).c_str());
  headers.reset(list);
  const std::string url = dsn.envelope_url();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  // A loopback service is plain http: through the environment's proxy its
  // key and the report's logs would leave the machine in the clear.
  if (dsn.loopback()) curl_easy_setopt(c, CURLOPT_PROXY, "");
  // libcurl's own text names the address it failed on, which is the proxy's
  // when one is in use; the bare code's text would name nothing.
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK)
    return std::unexpected(std::string("sending the crash report failed: ") +
                           (error_text[0] != '\0' ? error_text : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::unexpected("the crash-report service answered " + std::to_string(status));
  return {};
}

}  // namespace tw2::crash
