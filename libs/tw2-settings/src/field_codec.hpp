#pragma once
// How record fields become INI values and back; shared by the application and
// project settings so both read "TRUE", "Rebase" and the like the same way.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "text_rules.hpp"
#include "tw2/settings/ini_document.hpp"
#include "tw2/settings/settings_error.hpp"

namespace tw2::settings::detail {

// "true" / "false" in any ASCII case; anything else is absent.
inline std::optional<bool> read_bool(const IniDocument& doc, std::string_view section,
                                     std::string_view key) {
  const auto value = doc.get(section, key);
  if (!value) return std::nullopt;
  if (equals_ascii_nocase(*value, "true")) return true;
  if (equals_ascii_nocase(*value, "false")) return false;
  return std::nullopt;
}

// The variant whose name matches in any ASCII case; `names` is indexed by the
// variant's number.
template <typename Enum, std::size_t N>
std::optional<Enum> read_enum(const IniDocument& doc, std::string_view section, std::string_view key,
                              const std::array<std::string_view, N>& names) {
  const auto value = doc.get(section, key);
  if (!value) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i)
    if (equals_ascii_nocase(*value, names[i])) return static_cast<Enum>(i);
  return std::nullopt;
}

// The value as it stands; an empty value is present and empty.
inline std::optional<std::string> read_text(const IniDocument& doc, std::string_view section,
                                            std::string_view key) {
  const auto value = doc.get(section, key);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// The trimmed value; empty counts as absent.
inline std::optional<std::string> read_nonblank(const IniDocument& doc, std::string_view section,
                                                std::string_view key) {
  const auto value = doc.get(section, key);
  if (!value) return std::nullopt;
  const std::string_view t = trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A present value sets its key; an absent one removes every line of it.
inline std::expected<void, SettingsError> put(IniDocument& doc, std::string_view section,
                                              std::string_view key,
                                              const std::optional<std::string_view>& value) {
  if (!value) {
    doc.remove(section, key);
    return {};
  }
  return doc.set(section, key, *value);
}

inline std::expected<void, SettingsError> put_bool(IniDocument& doc, std::string_view section,
                                                   std::string_view key, std::optional<bool> value) {
  std::optional<std::string_view> text;
  if (value) text = *value ? "true" : "false";
  return put(doc, section, key, text);
}

inline std::expected<void, SettingsError> put_text(IniDocument& doc, std::string_view section,
                                                   std::string_view key,
                                                   const std::optional<std::string>& value) {
  // The file has no escape for a comment mark: a path or a name that holds one
  // would load as another, so it is refused rather than written.
  if (value && !has_line_break(*value) && has_comment_mark(*value))
    return std::unexpected(SettingsError{SettingsError::Kind::CutByComment, {},
                                         std::string(section) + "." + std::string(key)});
  std::optional<std::string_view> text;
  if (value) text = *value;
  return put(doc, section, key, text);
}

template <typename Enum, std::size_t N>
std::expected<void, SettingsError> put_enum(IniDocument& doc, std::string_view section,
                                            std::string_view key, std::optional<Enum> value,
                                            const std::array<std::string_view, N>& names) {
  std::optional<std::string_view> text;
  // A value outside the enumeration (only a bad cast makes one) is not written.
  if (value && static_cast<std::size_t>(*value) < N) text = names[static_cast<std::size_t>(*value)];
  return put(doc, section, key, text);
}

}  // namespace tw2::settings::detail
