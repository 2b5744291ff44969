#pragma once
// A settings file held as the list of its lines, edited in place.
//
// The program never rewrites a settings file from its own model: people edit
// these files by hand and other tools add keys. Only the lines of the keys the
// caller sets or removes change; comments, blank lines, unknown keys and
// sections, their order and every line's own ending survive a round trip.
//
// Classification of a line is done afresh on every lookup:
// - header: trimmed, at least 2 characters, "[" ... "]"; the name is the
//   trimmed text between the brackets;
// - key line: not blank, not starting with "#", ";" or "[", holds "=" with a
//   non-empty trimmed key before the first "=";
// - anything else is opaque and kept as it is.
// Section names and keys match ASCII-case-insensitively. Only the first block
// of a section is searched; keys before the first header are never found.
//
// Not thread-safe: a plain value owned by one caller.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/settings/settings_error.hpp"

namespace tw2::settings {

struct IniLine {
  std::string text;    // without its line ending
  std::string ending;  // "\n", "\r\n", or empty for an unterminated last line

  bool operator==(const IniLine&) const = default;
};

class IniDocument {
 public:
  // An empty document whose default newline is "\n".
  IniDocument() = default;

  // Splits `text` into lines, keeping each line's ending. Never fails. The
  // default newline is "\r\n" when the first line ended with "\r\n".
  static IniDocument parse(std::string_view text);

  // The value of the first matching key line of the first matching section,
  // with surrounding white space and an inline comment (" ;..." / " #...")
  // removed. The view is valid until the next edit of the document; a
  // temporary document cannot be asked, since its views would dangle.
  std::optional<std::string_view> get(std::string_view section, std::string_view key) const&;
  std::optional<std::string_view> get(std::string_view section, std::string_view key) const&& = delete;

  // Writes `value` verbatim. An existing key line becomes "{key} = {value}"
  // keeping the file's spelling of the key, its inline comment and its ending;
  // a new key goes after the last non-blank line of the section; a missing
  // section is appended (after a blank line) with the key. Refuses, leaving
  // the document unchanged, a section, key or value holding "\n" or "\r", or
  // an empty key.
  std::expected<void, SettingsError> set(std::string_view section, std::string_view key,
                                         std::string_view value);

  // Removes every line of `key` from the first block of `section`. The header
  // and all other lines stay, even when the section becomes empty.
  void remove(std::string_view section, std::string_view key);

  // The file text: each line's text and its ending (the default newline for
  // an unterminated last line), so the rendered text always ends with one.
  std::string to_text() const;

  const std::vector<IniLine>& lines() const { return lines_; }
  // "\n" or "\r\n": the ending of every line the editor adds.
  std::string_view newline() const { return newline_; }

 private:
  std::vector<IniLine> lines_;
  std::string newline_ = "\n";
};

}  // namespace tw2::settings
