#pragma once
// One JSON POST over libcurl that can be cut short.

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace tw2::telemetry {

// Makes sure libcurl's process-wide state is set up; safe to call from any thread, any number of times.
void ensure_curl_ready();

// Checks that `host` is an absolute http or https URL; the error text says why not.
std::expected<void, std::string> check_service_host(const std::string& host);

enum class PostEnd {
  Failed,     // transport error or a status outside 200-299; see `error`
  Abandoned,  // the deadline passed or `stop` was raised first
};

struct PostFailure {
  PostEnd end = PostEnd::Failed;
  std::string error;
};

struct PostLimits {
  std::chrono::milliseconds timeout{10000};  // whole request, connecting included
  std::optional<std::chrono::steady_clock::time_point> deadline;  // abandon the request at this instant
  const std::atomic<bool>* stop = nullptr;  // abandon the request once this is true
};

// POSTs `body` with Content-Type "application/json" to `url` and waits for
// the answer, returning within about the earlier of the timeout, the
// deadline, or a second after `stop` is raised.
std::expected<void, PostFailure> post_json(const std::string& url, const std::string& body, const PostLimits& limits);

}  // namespace tw2::telemetry
