#include "vossel/auth/discovery.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "vossel/auth/log_text.hpp"
#include "vossel/auth/request_task.hpp"
#include "vossel/auth/url.hpp"
#include "vossel/base/log_sink.hpp"

namespace vossel::auth {
namespace {

constexpr const char* kDiscoveryTarget = "vossel_transport::auth::oidc::discovery";

DiscoveryError error(DiscoveryError::Kind kind, std::string_view issuer, std::string detail = {},
                     std::uint16_t status = 0) {
  return DiscoveryError{kind, std::string(issuer), std::move(detail), status, false};
}

}  // namespace

std::string DiscoveryError::message() const {
  using K = Kind;
  switch (kind) {
    case K::InvalidIssuer: return "Invalid OIDC issuer URL";
    case K::InsecureIssuer: return "OIDC issuer '" + issuer + "' does not use https";
    case K::CrossOriginRedirect:
      return "OIDC discovery for '" + issuer + "' was redirected to another origin, '" + detail + "'";
    case K::Oversized:
      return "OIDC discovery document for '" + issuer + "' exceeds " + std::to_string(kMaxOidcBody) + " bytes";
    case K::IssuerMismatch: return "OIDC discovery document from '" + issuer + "' names the issuer '" + detail + "'";
    case K::InsecureEndpoint:
      return "OIDC discovery document for '" + issuer + "' advertises a " + detail + " that does not use https";
    case K::Status: return "OIDC discovery for '" + issuer + "' answered HTTP " + std::to_string(status);
    case K::Malformed: return "OIDC discovery document for '" + issuer + "' is malformed: " + detail;
    case K::Request: return "OIDC discovery request for '" + issuer + "' failed: " + detail;
    case K::Task: return "OIDC discovery task for '" + issuer + "' failed: " + detail;
  }
  return {};
}

std::expected<DiscoveryDocument, DiscoveryError> discover_oidc_configuration(std::string_view issuer, bool insecure) {
  std::string_view base = issuer;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = std::string(base) + "/.well-known/openid-configuration";
  auto oversized = [&] {
    VOSSEL_LOG(base::kLogError, kDiscoveryTarget,
               "OIDC discovery document for " + std::string(issuer) + " exceeds " + std::to_string(kMaxOidcBody) +
                   " bytes");
    return std::unexpected(error(DiscoveryError::Kind::Oversized, issuer));
  };
  auto answer = oidc_http_get(url);
  if (!answer) {
    if (answer.error().kind == HttpFailureKind::TooLarge) return oversized();
    auto e = error(DiscoveryError::Kind::Request, issuer, answer.error().message);
    e.connect_or_timeout =
        answer.error().kind == HttpFailureKind::Connect || answer.error().kind == HttpFailureKind::Timeout;
    return std::unexpected(std::move(e));
  }
  if (answer->status >= 300 && answer->status <= 399 && answer->location) {
    auto from = parse_url(answer->url);
    auto to = parse_url(*answer->location);
    if (from && to && from->origin() != to->origin()) {
      VOSSEL_LOG(base::kLogError, kDiscoveryTarget,
                 "OIDC discovery for " + std::string(issuer) + " was redirected to another origin: " + to->origin());
      return std::unexpected(error(DiscoveryError::Kind::CrossOriginRedirect, issuer, to->origin()));
    }
  }
  if (answer->body_too_large) return oversized();
  if (answer->status < 200 || answer->status > 299) {
    VOSSEL_LOG(base::kLogError, kDiscoveryTarget,
               "OIDC discovery for " + std::string(issuer) + " answered HTTP " + std::to_string(answer->status) + ": " +
                   excerpt_for_log(answer->body));
    return std::unexpected(error(DiscoveryError::Kind::Status, issuer, {}, answer->status));
  }
  auto doc = read_discovery_document(answer->body);
  if (!doc) {
    VOSSEL_LOG(base::kLogError, kDiscoveryTarget,
               "OIDC discovery document for " + std::string(issuer) + " is malformed: " + excerpt_for_log(answer->body));
    return std::unexpected(error(DiscoveryError::Kind::Malformed, issuer, doc.error()));
  }
  if (doc->issuer != issuer) {
    VOSSEL_LOG(base::kLogError, kDiscoveryTarget,
               "OIDC discovery document from " + std::string(issuer) + " names the issuer " + truncate_for_log(doc->issuer));
    return std::unexpected(error(DiscoveryError::Kind::IssuerMismatch, issuer, truncate_for_log(doc->issuer)));
  }
  const std::pair<const char*, const std::optional<std::string>> endpoints[] = {
      {"token_endpoint", doc->token_endpoint},
      {"jwks_uri", doc->jwks_uri},
      {"device_authorization_endpoint", doc->device_authorization_endpoint},
      {"revocation_endpoint", doc->revocation_endpoint},
      {"end_session_endpoint", doc->end_session_endpoint}};
  for (const auto& [field, value] : endpoints) {
    if (!value) continue;
    auto parsed = parse_url(*value);
    if (!parsed || !is_secure_provider_url(*parsed, insecure)) {
      VOSSEL_LOG(base::kLogError, kDiscoveryTarget,
                 "OIDC discovery document for " + std::string(issuer) + " advertises an insecure " + field);
      return std::unexpected(error(DiscoveryError::Kind::InsecureEndpoint, issuer, field));
    }
  }
  return std::move(*doc);
}

// ---------------------------------------------------------------- the cache

namespace {

// A document set once, and a permit that lets one caller discover at a time.
// `set` is raised after `document` is stored, so the cache's victim scan can
// read it without taking the cell's lock under the cache's.
struct Cell {
  std::mutex mutex;
  std::condition_variable changed;
  SharedDiscoveryDocument document;
  bool discovering = false;
  std::atomic<bool> set{false};
};

struct DiscoveryCacheEntry {
  std::shared_ptr<Cell> cell;
  std::uint64_t stamp = 0;
};

struct DiscoveryCache {
  std::mutex mutex;
  std::map<std::string, DiscoveryCacheEntry> entries;
  std::uint64_t counter = 0;
  std::atomic<std::uint64_t> started{0};
};

DiscoveryCache& cache() {
  static DiscoveryCache c;
  return c;
}

constexpr std::size_t kCapacity = 16;

// The caller holds `c.mutex`. Ticks are unique, so at most one entry goes;
// tasks holding its cell keep it.
void evict_discovery_entries_with_tick(DiscoveryCache& c, std::uint64_t tick) {
  std::erase_if(c.entries, [tick](const auto& item) { return item.second.stamp == tick; });
}

// The caller holds `c.mutex`: the least recently used entry whose discovery
// finished, else the least recently used of all.
void evict_least_recently_used(DiscoveryCache& c) {
  std::optional<std::uint64_t> finished;
  std::optional<std::uint64_t> any;
  for (const auto& [issuer, entry] : c.entries) {
    if (entry.cell->set.load(std::memory_order_acquire) && (!finished || entry.stamp < *finished))
      finished = entry.stamp;
    if (!any || entry.stamp < *any) any = entry.stamp;
  }
  if (finished) {
    evict_discovery_entries_with_tick(c, *finished);
  } else if (any) {
    evict_discovery_entries_with_tick(c, *any);
  }
}

std::optional<DiscoveryError> validate_issuer(std::string_view issuer) {
  auto parsed = parse_url(issuer);
  if (!parsed || parsed->has_user || parsed->has_password || parsed->has_query || parsed->has_fragment)
    return error(DiscoveryError::Kind::InvalidIssuer, issuer);
  if (!is_secure_provider_url(*parsed, true)) return error(DiscoveryError::Kind::InsecureIssuer, issuer);
  return std::nullopt;
}

}  // namespace

std::expected<SharedDiscoveryDocument, DiscoveryError> get_discovery_document(std::string_view issuer_view) {
  const std::string issuer(issuer_view);
  DiscoveryCache& c = cache();
  for (;;) {
    std::shared_ptr<Cell> cell;
    {
      std::lock_guard lock(c.mutex);
      if (auto it = c.entries.find(issuer); it != c.entries.end()) {
        it->second.stamp = ++c.counter;
        cell = it->second.cell;
      }
    }
    if (!cell) {
      if (auto invalid = validate_issuer(issuer)) return std::unexpected(*invalid);
      std::lock_guard lock(c.mutex);
      ++c.counter;
      if (c.entries.size() >= kCapacity && !c.entries.count(issuer)) evict_least_recently_used(c);
      auto& entry = c.entries[issuer];
      if (!entry.cell) entry.cell = std::make_shared<Cell>();
      entry.stamp = c.counter;
      cell = entry.cell;
    }
    {
      std::unique_lock cell_lock(cell->mutex);
      cell->changed.wait(cell_lock, [&] { return cell->document || !cell->discovering; });
      if (cell->document) return cell->document;
      cell->discovering = true;
    }
    bool still_ours;
    {
      std::lock_guard lock(c.mutex);
      auto it = c.entries.find(issuer);
      still_ours = it != c.entries.end() && it->second.cell == cell;
    }
    if (!still_ours) {
      std::lock_guard cell_lock(cell->mutex);
      cell->discovering = false;
      cell->changed.notify_all();
      continue;
    }
    c.started.fetch_add(1);
    using Discovered = std::expected<DiscoveryDocument, DiscoveryError>;
    std::move_only_function<Discovered()> discovering = [issuer = std::string(issuer)] {
      return discover_oidc_configuration(issuer, starts_with_http_scheme(issuer));
    };
    auto ran = run_request_task<Discovered>(std::move(discovering));
    Discovered doc = ran ? std::move(*ran) : Discovered(std::unexpected(error(DiscoveryError::Kind::Task, issuer, ran.error())));
    if (!doc) {
      // The failed cell leaves the cache, so it neither occupies a place nor
      // counts as an unfinished entry at eviction; an entry of another cell
      // (the issuer was evicted and added again meanwhile) stays.
      {
        std::lock_guard lock(c.mutex);
        auto it = c.entries.find(issuer);
        if (it != c.entries.end() && it->second.cell == cell) c.entries.erase(it);
      }
      std::lock_guard cell_lock(cell->mutex);
      cell->discovering = false;
      cell->changed.notify_all();
      return std::unexpected(std::move(doc).error());
    }
    std::lock_guard cell_lock(cell->mutex);
    cell->discovering = false;
    cell->document = std::make_shared<const DiscoveryDocument>(std::move(*doc));
    cell->set.store(true, std::memory_order_release);
    cell->changed.notify_all();
    return cell->document;
  }
}

TransportError map_discovery_error(const DiscoveryError& e) {
  if (e.kind == DiscoveryError::Kind::Request && e.connect_or_timeout) {
    VOSSEL_LOG(base::kLogError, kOidcTarget, e.message());
    return disconnected();
  }
  return TransportError::wrap(error_set::make_message_error(e.message()), "discovering the provider's endpoints");
}

void clear_discovery_cache() {
  std::lock_guard lock(cache().mutex);
  cache().entries.clear();
}

std::uint64_t discovery_requests_started() { return cache().started.load(); }

std::size_t discovery_cache_size() {
  std::lock_guard lock(cache().mutex);
  return cache().entries.size();
}

}  // namespace vossel::auth
