#include "tw2/settings/ini_document.hpp"

#include <cstddef>

#include "text_rules.hpp"

namespace tw2::settings {
namespace {

using detail::equals_ascii_nocase;
using detail::trim;
using detail::trim_end;
using detail::trim_start;

struct KeyLine {
  std::string_view key;
  std::string_view value;
  std::string_view comment;  // with the white space in front of ";" / "#"
};

std::optional<std::string_view> header_name(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
  return trim(t.substr(1, t.size() - 2));
}

// A ";" or "#" starts a comment only after a space or tab, so values such as
// "a;b" or "#ff0000" stay whole.
void split_inline_comment(std::string_view raw, KeyLine& out) {
  for (std::size_t i = 1; i < raw.size(); ++i) {
    if ((raw[i] == ';' || raw[i] == '#') && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
      std::size_t end = i;
      while (end > 0 && (raw[end - 1] == ' ' || raw[end - 1] == '\t')) --end;
      out.value = raw.substr(0, end);
      out.comment = raw.substr(end);
      return;
    }
  }
  out.value = trim_end(raw);
  out.comment = {};
}

std::optional<KeyLine> parse_key_line(std::string_view text) {
  const std::string_view t = trim_start(text);
  if (t.empty() || t.front() == '#' || t.front() == ';' || t.front() == '[') return std::nullopt;
  const std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  KeyLine line;
  line.key = trim(t.substr(0, eq));
  if (line.key.empty()) return std::nullopt;
  split_inline_comment(trim_start(t.substr(eq + 1)), line);
  return line;
}

struct Scan {
  std::optional<std::size_t> header;    // first header named like the section
  std::optional<std::size_t> key_line;  // first matching key inside its block
  std::size_t end = 0;                  // one past the block; valid when no key was found
};

Scan scan(const std::vector<IniLine>& lines, std::string_view section, std::string_view key) {
  Scan s;
  s.end = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view text = lines[i].text;
    // Editors that save a UTF-8 byte-order mark put it in front of the first
    // header; the line keeps it for rendering, the lookup reads past it.
    if (i == 0 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (!s.header) {
      if (auto name = header_name(text); name && equals_ascii_nocase(*name, section)) s.header = i;
      continue;
    }
    if (header_name(text)) {
      s.end = i;
      break;
    }
    if (auto kl = parse_key_line(text); kl && equals_ascii_nocase(kl->key, key)) {
      s.key_line = i;
      break;
    }
  }
  return s;
}

}  // namespace

IniDocument IniDocument::parse(std::string_view text) {
  IniDocument doc;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // An unterminated last line is kept exactly, a trailing "\r" included.
      if (start < text.size()) doc.lines_.push_back({std::string(text.substr(start)), ""});
      break;
    }
    std::string_view piece = text.substr(start, nl - start);
    std::string ending = "\n";
    if (piece.ends_with('\r')) {
      piece.remove_suffix(1);
      ending = "\r\n";
    }
    doc.lines_.push_back({std::string(piece), std::move(ending)});
    start = nl + 1;
  }
  if (!doc.lines_.empty() && doc.lines_.front().ending == "\r\n") doc.newline_ = "\r\n";
  return doc;
}

std::optional<std::string_view> IniDocument::get(std::string_view section,
                                                 std::string_view key) const& {
  const Scan s = scan(lines_, section, key);
  if (!s.key_line) return std::nullopt;
  return parse_key_line(lines_[*s.key_line].text)->value;
}

std::expected<void, SettingsError> IniDocument::set(std::string_view section, std::string_view key,
                                                    std::string_view value) {
  if (detail::has_line_break(section) || detail::has_line_break(key) ||
      detail::has_line_break(value) || trim(key).empty()) {
    return std::unexpected(SettingsError{SettingsError::Kind::InvalidValue, {},
                                         std::string(section) + "." + std::string(key)});
  }
  const Scan s = scan(lines_, section, key);
  if (s.key_line) {
    IniLine& line = lines_[*s.key_line];
    const KeyLine kl = *parse_key_line(line.text);
    std::string text;
    text.reserve(kl.key.size() + 3 + value.size() + kl.comment.size());
    text.append(kl.key).append(" = ").append(value).append(kl.comment);
    line.text = std::move(text);  // `kl` views the old text: replace only now
    return {};
  }
  std::string new_line = std::string(key) + " = " + std::string(value);
  if (s.header) {
    // After the section's last non-blank line, so blank lines that separate
    // it from the next header stay below the new key.
    std::size_t at = *s.header + 1;
    for (std::size_t j = s.end; j > *s.header + 1; --j) {
      if (!trim(lines_[j - 1].text).empty()) {
        at = j;
        break;
      }
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), IniLine{std::move(new_line), newline_});
    return {};
  }
  if (!lines_.empty()) lines_.push_back({"", newline_});
  lines_.push_back({"[" + std::string(section) + "]", newline_});
  lines_.push_back({std::move(new_line), newline_});
  return {};
}

void IniDocument::remove(std::string_view section, std::string_view key) {
  for (;;) {
    const Scan s = scan(lines_, section, key);
    if (!s.key_line) return;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*s.key_line));
  }
}

std::string IniDocument::to_text() const {
  std::string out;
  for (const IniLine& line : lines_) {
    out += line.text;
    out += line.ending.empty() ? newline_ : line.ending;
  }
  return out;
}

}  // namespace tw2::settings
