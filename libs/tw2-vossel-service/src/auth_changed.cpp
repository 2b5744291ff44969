/*
 * Turns the text of a sign-in notice into a checked payload and passes its account to telemetry.
 * Parsing is strict: malformed JSON, a repeated field name or a known field of the wrong type
 * gives no payload, and the handler then does nothing. A signed-in account is identified on each
 * notice that carries one, while the alias to the anonymous id is sent once per flag.
 */
#include "tw2/vossel_service/auth_changed.hpp"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/telemetry/telemetry.hpp"

namespace tw2::vossel_service {
namespace {

using nlohmann::json;

// The outer optional tells whether the value is acceptable, the inner one whether there is a text:
// a missing or null field gives an absent inner text, the number 5 gives no outer value at all.
std::optional<std::optional<std::string>> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::nullopt;  // a wrong type: the payload does not parse
  return std::optional<std::string>(it->get<std::string>());
}

// Two levels as in optional_text: null is a valid "no account", while an object without a text
// "sub" fails the whole payload.
std::optional<std::optional<AuthChangedAccount>> account_of(const json& value) {
  if (value.is_null()) return std::optional<AuthChangedAccount>();
  if (!value.is_object()) return std::nullopt;
  auto sub = value.find("sub");
  if (sub == value.end() || !sub->is_string()) return std::nullopt;
  auto email = optional_text(value, "email");
  auto name = optional_text(value, "name");
  if (!email || !name) return std::nullopt;
  return std::optional<AuthChangedAccount>(AuthChangedAccount{sub->get<std::string>(), *email, *name});
}

}  // namespace

// The parser keeps the last of a field named twice, so only the text shows it.
bool names_a_field_twice(std::string_view text) {
  bool duplicate = false;
  // One set of names per object still open, so {"a":{"a":1}} passes while {"a":1,"a":2} is caught
  // at the second insert.
  std::vector<std::set<std::string>> open;
  json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
    (void)depth;
    if (event == json::parse_event_t::object_start) open.emplace_back();
    if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == json::parse_event_t::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  const json ignored = json::parse(text.begin(), text.end(), check, false);
  (void)ignored;
  return duplicate;
}

std::optional<AuthChangedPayload> parse_auth_changed_payload(const json& payload) {
  const json* signed_in = nullptr;
  const json* account = nullptr;
  if (payload.is_object()) {
    auto s = payload.find("signedIn");
    if (s == payload.end()) return std::nullopt;
    signed_in = &*s;
    auto a = payload.find("account");
    if (a != payload.end()) account = &*a;
  } else if (payload.is_array() && (payload.size() == 1 || payload.size() == 2)) {
    // The fields may also come by position, as [true] or [true, {"sub":"u1"}].
    signed_in = &payload[0];
    if (payload.size() == 2) account = &payload[1];
  } else {
    return std::nullopt;
  }
  if (!signed_in->is_boolean()) return std::nullopt;
  AuthChangedPayload out;
  out.signed_in = signed_in->get<bool>();
  if (account) {
    auto parsed = account_of(*account);
    if (!parsed) return std::nullopt;
    out.account = std::move(*parsed);
  }
  return out;
}

std::optional<AuthChangedPayload> parse_auth_changed_payload(std::string_view text) {
  const json value = json::parse(text.begin(), text.end(), nullptr, false);
  // The duplicate check parses the text again, so it runs only after the first parse has
  // succeeded.
  if (value.is_discarded() || names_a_field_twice(text)) return std::nullopt;
  return parse_auth_changed_payload(value);
}

void handle_auth_changed(const AuthChangedListener& listener, const AuthChangedPayload& payload) {
  if (!payload.signed_in || !payload.account) return;
  const AuthChangedAccount& account = *payload.account;
  // exchange returns the old value, so only the notice that finds false sends the alias, and it
  // does so before the identify call.
  if (!listener.alias_sent->exchange(true))
    telemetry::alias_telemetry_user(listener.client, listener.anonymous_id, account.sub);
  telemetry::identify_telemetry_user(listener.client, account.sub, account.email, account.name);
}

void handle_auth_changed(const AuthChangedListener& listener, std::string_view payload_text) {
  if (auto payload = parse_auth_changed_payload(payload_text)) handle_auth_changed(listener, *payload);
}

}  // namespace tw2::vossel_service
