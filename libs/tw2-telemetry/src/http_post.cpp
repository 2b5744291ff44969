/*
 * Sends one JSON POST through libcurl and tells an abandoned request apart from a failed one.
 * post_json folds the deadline into curl's own timeout and also lets curl poll check_abort, so a
 * transfer already running can be cut short by the deadline or the stop flag. check_service_host
 * vets the base URL with curl's parser and sends nothing. Both run the one-time global setup
 * first, and their curl objects sit in unique_ptrs so that early returns release them.
 */
#include "http_post.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace tw2::telemetry {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Reports all bytes as consumed, because curl fails a transfer whose write callback returns less
// than it was given. With no callback set, curl would write the answer to stdout.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// Borrows the caller's limits, which must outlive the transfer. An absent deadline or a null stop
// pointer never triggers an abort.
struct Abort {
  const PostLimits* limits;
  bool past_deadline() const { return limits->deadline && Clock::now() >= *limits->deadline; }
  bool stopped() const { return limits->stop && limits->stop->load(std::memory_order_relaxed); }
};

// Called by libcurl several times a second while a transfer runs, and at
// least once a second when it is idle; a non-zero result aborts it.
int check_abort(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const Abort*>(data);
  return abort->past_deadline() || abort->stopped() ? 1 : 0;
}

}  // namespace

void ensure_curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<void, std::string> check_service_host(const std::string& host) {
  ensure_curl_ready();
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected(std::string("out of memory"));
  // With flags 0 curl guesses no scheme, so a bare "example.com" is refused here.
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, host.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return std::unexpected(std::string("no scheme in the service URL"));
  }
  // curl allocated the string, so it is copied and then released with curl_free before the checks
  // that may return.
  const std::string scheme_text(scheme);
  curl_free(scheme);
  if (scheme_text != "http" && scheme_text != "https") {
    return std::unexpected("unsupported scheme in the service URL: " + scheme_text);
  }
  return {};
}

std::expected<void, PostFailure> post_json(const std::string& url, const std::string& body, const PostLimits& limits) {
  ensure_curl_ready();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(PostFailure{PostEnd::Failed, "could not create an HTTP request"});

  std::chrono::milliseconds timeout = limits.timeout;
  bool deadline_decides = false;
  if (limits.deadline) {
    // The cast drops fractions: 0.9 ms left becomes 0 and counts as passed. A 0 must not reach
    // curl, where it means no time limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limits.deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::unexpected(PostFailure{PostEnd::Abandoned, {}});
    // With a timeout of 30000 ms and 2000 ms left, curl gets 2000 and its timeout counts as
    // Abandoned. With 5000 ms and 8000 left, it keeps 5000 and a timeout counts as Failed.
    if (left <= timeout) {
      timeout = left;
      deadline_decides = true;
    }
  }

  // Appending returns null when memory runs out and leaves the old list intact, so the old head is
  // kept in that case.
  curl_slist* header_list = curl_slist_append(nullptr, "Content-Type: application/json");
  // Without "Expect:", curl may wait for a "100 Continue" before sending a large body.
  if (curl_slist* more = header_list ? curl_slist_append(header_list, "Expect:") : nullptr) header_list = more;
  std::unique_ptr<curl_slist, SlistDeleter> headers(header_list);
  Abort abort{&limits};
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying the data, so `body` must stay unchanged until
  // curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tw2-telemetry/1.0.0");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Connecting gets at most 5 seconds of the total: 30000 gives 5000, while 2000 stays 2000.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::int64_t>(timeout.count(), 5000)));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  // curl calls the progress callback only with this option off; without it check_abort would not
  // run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_abort);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &abort);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // Any other transport error that surfaces once the deadline has passed or stop is raised also
    // counts as Abandoned.
    if (rc == CURLE_ABORTED_BY_CALLBACK || (rc == CURLE_OPERATION_TIMEDOUT && deadline_decides) ||
        abort.past_deadline() || abort.stopped()) {
      return std::unexpected(PostFailure{PostEnd::Abandoned, {}});
    }
    // The buffer holds the more detailed text, but curl may leave it empty.
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    return std::unexpected(PostFailure{PostEnd::Failed, std::move(text)});
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so a 302 ends here as a failure.
  if (status < 200 || status > 299) {
    return std::unexpected(PostFailure{PostEnd::Failed, "HTTP status " + std::to_string(status)});
  }
  return {};
}

}  // namespace tw2::telemetry
