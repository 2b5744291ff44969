// The readers of the answer records (see oidc_responses.hpp for the rules).

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <span>

#include "vossel/auth/oidc_responses.hpp"

namespace vossel::auth {
namespace {

using nlohmann::json;

enum class Type { Text, UInt, TextList };
// The position of a Field in its table is also its slot number in Slots and its place when the
// record comes as a JSON array.
struct Field {
  const char* name;
  Type type;
  bool required;
};

// One slot per field: absent (null or missing) or the member's JSON value,
// already checked against its type.
using Slots = std::vector<std::optional<json>>;

// For UInt, 3600 passes, while -1, 3600.0 and "3600" are refused; an integer beyond 64 bits is
// parsed as floating point and so is refused too. An empty list passes as TextList, but a null
// inside a list does not.
std::expected<void, std::string> check_type(const json& v, const Field& f) {
  switch (f.type) {
    case Type::Text:
      if (v.is_string()) return {};
      return std::unexpected("invalid type for `" + std::string(f.name) + "`, expected a string");
    case Type::UInt:
      if (v.is_number_unsigned()) return {};
      return std::unexpected("invalid type for `" + std::string(f.name) + "`, expected an unsigned 64-bit integer");
    case Type::TextList:
      if (v.is_array()) {
        for (const auto& e : v)
          if (!e.is_string())
            return std::unexpected("invalid type in `" + std::string(f.name) + "`, expected a list of strings");
        return {};
      }
      return std::unexpected("invalid type for `" + std::string(f.name) + "`, expected a list of strings");
  }
  return {};
}

// The parser's complaint quotes the bytes it last read, which may be part of
// a token (or not UTF-8); the complaint reaches logs and messages.
std::string without_last_read(std::string_view complaint) {
  // Without the marker find gives npos, and the whole complaint is kept.
  return std::string(complaint.substr(0, complaint.find("; last read:")));
}

// Parses the body and returns one slot per field, in table order, or a text that says what is
// wrong. Malformed JSON is reported first, then a repeated field, then the first missing or
// mistyped field in table order. The texts built here name fields but never quote their values.
std::expected<Slots, std::string> read_record(std::string_view body, std::span<const Field> fields) {
  std::string duplicate;
  std::set<std::string> seen;
  json value;
  try {
    // The parsed object keeps only one value per name, so a repetition can be noticed only while
    // parsing. Depth 1 is the inside of the outermost object; keys of nested objects come with a
    // greater depth.
    value = json::parse(body, [&](int depth, json::parse_event_t event, json& parsed) {
      // Only the record's own members count: a repeated member it ignores
      // must not hide a repeated one it reads.
      if (depth == 1 && event == json::parse_event_t::key && duplicate.empty()) {
        const std::string key = parsed.get<std::string>();
        const bool named = std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return key == f.name; });
        // insert reports false on the second sighting. Only names count, so
        // {"scope":null,"scope":"a"} is refused as well.
        if (named && !seen.insert(key).second) duplicate = key;
      }
      // Returning true keeps the element just parsed; the callback watches and drops nothing.
      return true;
    });
  } catch (const json::exception& e) {
    return std::unexpected(without_last_read(e.what()));
  }
  if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
  Slots slots(fields.size());
  if (value.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto it = value.find(fields[i].name);
      // A null counts as missing: it fails a required field and leaves an optional slot empty.
      // Members that the table does not name are ignored.
      if (it == value.end() || it->is_null()) {
        if (fields[i].required) return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
        continue;
      }
      if (auto ok = check_type(*it, fields[i]); !ok) return std::unexpected(ok.error());
      slots[i] = *it;
    }
    return slots;
  }
  // The array form goes by position: with the token table, ["abc","Bearer",3600] fills
  // access_token, token_type and expires_in. A shorter array leaves the remaining fields absent,
  // but a longer one is refused, unlike unknown members of an object.
  if (value.is_array()) {
    if (value.size() > fields.size()) return std::unexpected(std::string("invalid length, too many elements"));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size() || value[i].is_null()) {
        if (fields[i].required) return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
        continue;
      }
      if (auto ok = check_type(value[i], fields[i]); !ok) return std::unexpected(ok.error());
      slots[i] = value[i];
    }
    return slots;
  }
  return std::unexpected(std::string("invalid type, expected an object"));
}

// The readers use this only for required fields, which read_record has already guaranteed, so the
// empty fallback does not hide a missing one. An empty string sent by the provider does pass.
std::string text(const Slots& s, std::size_t i) { return s[i] ? s[i]->get<std::string>() : std::string(); }
// Keeps an absent field apart from one that was sent as an empty string.
std::optional<std::string> opt_text(const Slots& s, std::size_t i) {
  return s[i] ? std::optional<std::string>(s[i]->get<std::string>()) : std::nullopt;
}
// The get cannot fail on type, as check_type has let only unsigned integers into the slot.
std::optional<std::uint64_t> opt_uint(const Slots& s, std::size_t i) {
  return s[i] ? std::optional<std::uint64_t>(s[i]->get<std::uint64_t>()) : std::nullopt;
}

// read_token_response picks slots by number, so a field inserted in the middle shifts every later
// index there, and shifts the array form too. New fields belong at the end.
constexpr Field kTokenFields[] = {{"access_token", Type::Text, true},
                                  {"token_type", Type::Text, true},
                                  {"expires_in", Type::UInt, false},
                                  {"refresh_token", Type::Text, false},
                                  {"refresh_token_expires_in", Type::UInt, false},
                                  {"refresh_expires_in", Type::UInt, false},
                                  {"scope", Type::Text, false},
                                  {"id_token", Type::Text, false}};
constexpr Field kAuthorizationFields[] = {{"device_code", Type::Text, true},
                                          {"user_code", Type::Text, true},
                                          {"verification_uri", Type::Text, true},
                                          {"verification_uri_complete", Type::Text, false},
                                          {"expires_in", Type::UInt, true},
                                          {"interval", Type::UInt, false}};
// The optional field sits between two required ones, so an array without it needs a null in its
// place: ["abc",null,"Bearer"].
constexpr Field kExchangeFields[] = {{"access_token", Type::Text, true},
                                     {"issued_token_type", Type::Text, false},
                                     {"token_type", Type::Text, true}};
constexpr Field kErrorFields[] = {{"error", Type::Text, true}, {"error_description", Type::Text, false}};
constexpr Field kDiscoveryFields[] = {{"issuer", Type::Text, true},
                                      {"token_endpoint", Type::Text, true},
                                      {"jwks_uri", Type::Text, true},
                                      {"device_authorization_endpoint", Type::Text, false},
                                      {"revocation_endpoint", Type::Text, false},
                                      {"end_session_endpoint", Type::Text, false},
                                      {"token_endpoint_auth_methods_supported", Type::TextList, false}};

}  // namespace

// The table's size and order must match the indexes here, and these must follow the member order
// of TokenResponse. The two refresh expiry fields are passed on separately, with no choice made
// between them.
std::expected<TokenResponse, std::string> read_token_response(std::string_view body) {
  auto s = read_record(body, kTokenFields);
  if (!s) return std::unexpected(s.error());
  return TokenResponse{text(*s, 0), text(*s, 1), opt_uint(*s, 2), opt_text(*s, 3),
                       opt_uint(*s, 4), opt_uint(*s, 5), opt_text(*s, 6), opt_text(*s, 7)};
}

// expires_in is required, so value_or(0) only unwraps the optional; a record without it has
// already failed in read_record. A missing interval stays absent for the caller to deal with.
std::expected<AuthorizationResponse, std::string> read_authorization_response(std::string_view body) {
  auto s = read_record(body, kAuthorizationFields);
  if (!s) return std::unexpected(s.error());
  return AuthorizationResponse{text(*s, 0), text(*s, 1), text(*s, 2), opt_text(*s, 3),
                               opt_uint(*s, 4).value_or(0), opt_uint(*s, 5)};
}

std::expected<ExchangeResponse, std::string> read_exchange_response(std::string_view body) {
  auto s = read_record(body, kExchangeFields);
  if (!s) return std::unexpected(s.error());
  return ExchangeResponse{text(*s, 0), opt_text(*s, 1), text(*s, 2)};
}

// parse_answer tries this on 4xx bodies; an error here means the body is no error record, not that
// the request succeeded.
std::expected<ErrorResponse, std::string> parse_oidc_error_response(std::string_view body) {
  auto s = read_record(body, kErrorFields);
  if (!s) return std::unexpected(s.error());
  return ErrorResponse{text(*s, 0), opt_text(*s, 1)};
}

std::expected<DiscoveryDocument, std::string> read_discovery_document(std::string_view body) {
  auto s = read_record(body, kDiscoveryFields);
  if (!s) return std::unexpected(s.error());
  DiscoveryDocument d{text(*s, 0), text(*s, 1), text(*s, 2), opt_text(*s, 3), opt_text(*s, 4), opt_text(*s, 5), {}};
  // Slot 6 is optional, so it has to be tested before it is read; check_type has already ensured
  // that every element is a string.
  if ((*s)[6]) d.token_endpoint_auth_methods_supported = (*s)[6]->get<std::vector<std::string>>();
  return d;
}

}  // namespace vossel::auth
