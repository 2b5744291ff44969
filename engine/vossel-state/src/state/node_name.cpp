#include "vossel/state/node_name.hpp"

#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/error_set/utf8.hpp"
#include "vossel/path/name_key.hpp"

#include <array>
#include <string>
#include <vector>

namespace vossel::state {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Nothing but spaces and dots up to the end or up to a ":".
bool reserved_rest(std::string_view rest) {
  for (char c : rest) {
    if (c == ':') return true;
    if (c != ' ' && c != '.') return false;
  }
  return true;
}

constexpr std::string_view kReservedPrefixes[] = {".kvt", ".vossel"};

StateErrorSet invalid_arguments(std::string text) {
  return StateErrorSet::make(error_set::InvalidArguments{std::move(text)});
}

}  // namespace

bool has_invalid_name_characters(std::string_view name) {
  // One table look-up per byte: every name of every listing passes here.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> special{};
    for (unsigned char c : {'/', '\\', '\0', ':'}) special[c] = true;
    return special;
  }();
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!kSpecial[c]) continue;
    // A NUL inside a name would cut any path the name is joined to.
    if (c != ':') return true;
    if (i + 1 < name.size() && name[i + 1] == '$') return true;
  }
  if (!name.empty()) {
    const char last = name.back();
    if (last == ' ' || last == '.' || last == ':') return true;
  }
  return false;
}

bool has_drive_letter_prefix(std::string_view name) {
  if (name.empty()) return false;
  // The first character as a lossy decoder reads it: a damaged name is
  // measured like any other, so a ':' after a stray byte is still second.
  const std::size_t first = error_set::decode_utf8_at(name, 0).length;
  return first < name.size() && name[first] == ':';
}

std::optional<std::string_view> strip_prefix_ignore_ascii_case(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(name[i]) != ascii_lower(prefix[i])) return std::nullopt;
  return name.substr(prefix.size());
}

std::optional<std::string_view> match_short_name_alias(std::string_view name, std::string_view stem) {
  auto rest = strip_prefix_ignore_ascii_case(name, stem);
  if (!rest || rest->empty() || rest->front() != '~') return std::nullopt;
  std::size_t digits = 1;
  while (digits < rest->size() && (*rest)[digits] >= '0' && (*rest)[digits] <= '9') ++digits;
  if (digits == 1) return std::nullopt;
  return rest->substr(digits);
}

StateResult<void> validate_node_name(std::string_view name) {
  if (name.empty()) return {};
  if (name[0] == '\0' || has_invalid_name_characters(name) || has_drive_letter_prefix(name))
    return std::unexpected(invalid_arguments("invalid node name: " + std::string(name)));
  // Every reserved name and short alias starts with '.', 'k' or 'v'.
  const char first = ascii_lower(name[0]);
  if (first != '.' && first != 'k' && first != 'v') return {};
  for (std::string_view prefix : kReservedPrefixes) {
    auto rest = strip_prefix_ignore_ascii_case(name, prefix);
    if (!rest) rest = match_short_name_alias(name, prefix.substr(1));
    if (rest && reserved_rest(*rest))
      return std::unexpected(invalid_arguments("reserved node name: " + std::string(name)));
  }
  return {};
}

StateResult<void> validate_new_node_name(std::string_view name) {
  if (auto valid = validate_node_name(name); !valid) return valid;
  // Every reader of a stored name refuses one that is not UTF-8: stored, it
  // would make its node unreadable.
  if (!error_set::is_valid_utf8(name)) return std::unexpected(invalid_arguments("node name is not valid UTF-8"));
  if (name.size() > MAX_NODE_NAME_LEN)
    return std::unexpected(invalid_arguments("node name is " + std::to_string(name.size()) +
                                             " bytes, exceeds MAX_NODE_NAME_LEN " +
                                             std::to_string(MAX_NODE_NAME_LEN)));
  return {};
}

std::uint64_t hash_node_name(std::string_view name) { return path::name_key_hash(name); }

}  // namespace vossel::state
