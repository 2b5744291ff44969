/*
 * Turns decoded protobuf messages for branches, repositories, locks, notifications and
 * environments into the engine's own structs. Id and hash fields pass through `bytes_into_id16`
 * and `bytes_into_hash32`, while texts, flags and numbers are mostly copied as sent. Absent parts
 * are not reported as errors: they leave the struct's default value or an empty optional. The
 * functions share no state and can be called in any order; the results own their data, so the
 * message may go away afterwards.
 */
#include "wire_decoders.hpp"

#include <algorithm>
#include <limits>

#include "vossel/base/fragment_size.hpp"

namespace vossel::grpc::wire {

// Writes two lowercase digits per byte, high half first, so a leading zero is kept: the bytes 0x0a
// 0x3f give "0a3f". An empty span gives an empty string.
std::string hex_of(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

RemoteBranch remote_branch_from_message(const ::vossel::revision::v1::Branch& b) {
  RemoteBranch out;
  out.name = b.name();
  out.category = b.category();
  out.creator = b.creator();
  out.stack.reserve(static_cast<std::size_t>(b.stack_size()));
  // Stack points keep the order the message has them in.
  for (const auto& p : b.stack())
    out.stack.push_back(BranchPoint{bytes_into_hash32(p.revision_signature()), bytes_into_id16(p.branch_id())});
  out.id = bytes_into_id16(b.id());
  out.created = b.created();
  out.latest = bytes_into_hash32(b.latest());
  out.metadata = bytes_into_hash32(b.metadata());
  out.deleted = b.deleted();
  return out;
}

RemoteRepository remote_repository_from_message(const ::vossel::repository::v1::Repository& r) {
  // The fields are filled by position, so this order must follow the declaration of
  // `RemoteRepository`; two swapped texts would still compile.
  return RemoteRepository{r.name(), bytes_into_id16(r.id()), bytes_into_hash32(r.metadata()),
                          bytes_into_id16(r.default_branch_id()), r.default_branch_name()};
}

LockResource resource_from_wire(const ::kvt::lock::Resource& r) {
  return LockResource{r.description(), bytes_into_id16(r.branch()), bytes_into_hash32(r.hash())};
}

std::vector<LockEntry> entries_of(const google::protobuf::RepeatedPtrField<::kvt::lock::Lock>& locks) {
  std::vector<LockEntry> out;
  out.reserve(static_cast<std::size_t>(locks.size()));
  for (const auto& l : locks) {
    LockEntry e;
    // A lock sent without a resource still yields an entry, with the default resource, so the
    // result has one entry per lock in the same order.
    if (l.has_resource()) e.resource = resource_from_wire(l.resource());
    e.owner = l.owner();
    // A time before 1970 reads as 0, its nanoseconds included, and one past
    // what milliseconds hold as the bound, rather than wrapping to a wrong
    // time.
    if (l.has_locked_at() && l.locked_at().seconds() >= 0) {
      constexpr std::int64_t kBound = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
      const std::int64_t seconds = std::min<std::int64_t>(l.locked_at().seconds(), kBound);
      // With nanoseconds held to 0 through 999999999 the division adds at most 999 ms. For
      // example, 5 seconds and 1999999 nanoseconds give 5001, the rest being cut off.
      const std::int32_t nanos = std::clamp<std::int32_t>(l.locked_at().nanos(), 0, 999999999);
      e.locked_at_ms = static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanos) / 1000000;
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// Keeps the order of the wire list; an empty list gives an empty vector.
std::vector<LockResource> event_resources(const google::protobuf::RepeatedPtrField<::kvt::lock::Resource>& wire) {
  std::vector<LockResource> out;
  for (const auto& r : wire)
    out.push_back(LockResource{r.description(), bytes_into_id16(r.branch()), bytes_into_hash32(r.hash())});
  return out;
}

}  // namespace

NotificationEvent event_from_wire(const ::vossel::notification::Event& e) {
  NotificationEvent out;
  out.id = e.id();
  if (e.has_time()) {
    // A server's seconds past what milliseconds can hold are held at the
    // bound rather than overflowing; nanoseconds past one second too, so the
    // sum stays within the headroom the bound leaves.
    constexpr std::int64_t kBound = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
    constexpr std::int32_t kMaxNanos = 999999999;
    // Unlike lock times, times before 1970 are kept here as negative milliseconds, hence a bound
    // on both sides.
    const std::int64_t seconds = std::clamp<std::int64_t>(e.time().seconds(), -kBound, kBound);
    const std::int32_t nanos = std::clamp<std::int32_t>(e.time().nanos(), -kMaxNanos, kMaxNanos);
    // Seconds and nanoseconds may differ in sign: -2 seconds with 500000000 nanoseconds gives
    // -2000 + 500 = -1500.
    out.time_ms = seconds * 1000 + nanos / 1000000;
  }
  out.repository = bytes_into_id16(e.repository());
  switch (e.event_case()) {
    case ::vossel::notification::Event::kExtension:
      // The payload stays undecoded: its type URL and raw bytes are handed on for the receiver to
      // interpret.
      out.kind = ExtensionEvent{e.extension().type(), e.extension().payload().type_url(),
                                e.extension().payload().value()};
      break;
    case ::vossel::notification::Event::kBranchPushed:
      out.kind = BranchPushedEvent{bytes_into_hash32(e.branch_pushed().revision()),
                                   e.branch_pushed().revision_number(), bytes_into_id16(e.branch_pushed().branch()),
                                   e.branch_pushed().user_id()};
      break;
    case ::vossel::notification::Event::kResourceLocked:
      out.kind = ResourcesLockedEvent{e.resource_locked().user_id(), event_resources(e.resource_locked().resources())};
      break;
    case ::vossel::notification::Event::kResourceUnlocked:
      out.kind =
          ResourcesUnlockedEvent{e.resource_unlocked().user_id(), event_resources(e.resource_unlocked().resources())};
      break;
    case ::vossel::notification::Event::kBranchDeleted:
      out.kind = BranchDeletedEvent{bytes_into_id16(e.branch_deleted().branch())};
      break;
    case ::vossel::notification::Event::kBranchCreated:
      out.kind = BranchCreatedEvent{bytes_into_id16(e.branch_created().branch())};
      break;
    case ::vossel::notification::Event::kObliterate:
      // The obliterate event names a repository of its own, kept apart from `out.repository`,
      // which comes from the event itself.
      out.kind = ObliterateEvent{storage::Address{bytes_into_hash32(e.obliterate().address().hash()),
                                                  bytes_into_id16(e.obliterate().address().context())},
                                 bytes_into_id16(e.obliterate().repository())};
      break;
    // Also reached for an event kind this build's schema does not know, since protobuf then
    // reports no case set. `kind` keeps its default, while id, time and repository are still
    // filled in.
    case ::vossel::notification::Event::EVENT_NOT_SET: break;
  }
  return out;
}

namespace {

// Treats an empty text as not given, so readers of the optional need no second test for emptiness.
std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

EnvironmentConfig environment_from_wire(const ::vossel::environment::v1::Environment& wire) {
  EnvironmentConfig out;
  // When the message has no endpoint, protobuf returns its default instance here, so no presence
  // check is needed and every URL below becomes nullopt.
  const auto& e = wire.endpoint();
  out.endpoint = Endpoint{non_empty(e.auth_url()),    non_empty(e.repository_url()),   non_empty(e.storage_url()),
                          non_empty(e.revision_url()), non_empty(e.lock_url()),         non_empty(e.notification_url()),
                          non_empty(e.user_url())};
  out.config.max_query_batch = wire.config().max_query_batch();
  // Copied only when sent, so an absent mode stays distinct from one sent with the value zero.
  if (wire.config().has_compression_mode()) out.config.compression_mode = wire.config().compression_mode();
  // The issuer decides whether there is a login section at all: without one, `oidc` stays unset
  // even if a client id or scopes were sent.
  if (wire.has_oidc() && !wire.oidc().issuer().empty()) {
    const auto& o = wire.oidc();
    // Filled by position, so the order must match `Oidc`. The client id is copied as it is and may
    // be empty, whereas the templates and the exchange issuer become nullopt when empty.
    out.oidc = Oidc{o.issuer(),
                    o.client_id(),
                    {o.scopes().begin(), o.scopes().end()},
                    o.preferred(),
                    non_empty(o.resource_template()),
                    non_empty(o.scope_template()),
                    non_empty(o.token_exchange_issuer()),
                    {o.client_credentials_scopes().begin(), o.client_credentials_scopes().end()}};
  }
  return out;
}

}  // namespace vossel::grpc::wire
