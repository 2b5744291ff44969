#include "vossel/path/reserved_names.hpp"

#include <optional>

namespace vossel::path {

namespace {

char reserved_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

std::optional<std::string_view> strip_prefix_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (reserved_ascii_lower(text[i]) != reserved_ascii_lower(prefix[i])) return std::nullopt;
  }
  return text.substr(prefix.size());
}

// The short-name alias: `base`, '~' and at least one digit; the rest after the digits.
std::optional<std::string_view> match_short_name_alias(std::string_view text, std::string_view base) {
  auto rest = strip_prefix_ignore_ascii_case(text, base);
  if (!rest || !rest->starts_with('~')) return std::nullopt;
  rest->remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest->size() && (*rest)[digits] >= '0' && (*rest)[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  return rest->substr(digits);
}

// Windows resolves "name . .", "name " and "name:stream" to the name itself,
// so such tails still name the folder.
bool tail_names_the_same_file(std::string_view tail) {
  for (const char c : tail) {
    if (c == ':') return true;
    if (c != ' ' && c != '.') return false;
  }
  return true;
}

}  // namespace

bool names_reserved_folder(std::string_view component) {
  for (const std::string_view name : kReservedFolderNames) {
    if (auto tail = strip_prefix_ignore_ascii_case(component, name); tail && tail_names_the_same_file(*tail)) {
      return true;
    }
    if (auto tail = match_short_name_alias(component, name.substr(1)); tail && tail_names_the_same_file(*tail)) {
      return true;
    }
  }
  return false;
}

}  // namespace vossel::path
