/*
 * Cuts a Gerber byte stream into commands ended by `*` and gathers those between two `%` signs
 * into one extended block. Bytes enter through next_view(), which takes runs of plain ASCII whole
 * and passes the rest to feed() one code point at a time. Both paths fill the same word buffer,
 * and finish_word() turns that buffer into a ready command or a word of the open block. Returned
 * views point into the reader's buffers or its input, so a caller must use them before asking for
 * the next one, or take the copy that next() makes. The free functions further down split the text
 * of a single word.
 */
#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"

#include "tw2/cad/text/utf8.hpp"

#include <algorithm>
#include <charconv>

namespace tw2::file_metadata::gerber {

namespace {

bool is_value_char(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

bool starts_with_any(std::string_view word, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (starts_with_ascii_nocase(word, p)) return true;
  return false;
}

// "0" alone or followed by white space: a macro comment keeps its spacing.
bool is_macro_comment(std::string_view word) {
  if (word.empty() || word[0] != '0') return false;
  if (word.size() == 1) return true;
  std::size_t pos = 1;
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(word.data()), word.size());
  return is_white_space(next_code_point(bytes, pos));
}

// Signs and points pass is_value_char but are refused here, as are an empty value and one beyond
// 32 bits such as 4294967296.
std::optional<std::uint32_t> parse_code(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

bool GerberCommandReader::feed(char32_t c) {
  // The line is counted at the CR and the flag stops a following LF from counting again, so "\r\n"
  // adds one line and "\n\n" adds two. Breaks are not stored, so a word may run over several
  // lines.
  if (c == '\r') {
    ++line_;
    after_cr_ = true;
    return false;
  }
  if (c == '\n') {
    if (!after_cr_) ++line_;
    after_cr_ = false;
    return false;
  }
  after_cr_ = false;
  if (c == '%') {
    // A `%` also ends a word that lacks its `*`. Outside a block that word is handed out first,
    // and the same `%` still opens the new block.
    if (finish_word()) {
      // Only a word outside a block can be ready here, so no block is open.
      block_.emplace();
      block_->line = line_;
      return true;
    }
    if (!block_) {
      block_.emplace();
      block_->line = line_;
      return false;
    }
    // The block is moved out and closed before the checks, so an oversized or empty block also
    // leaves the reader outside a block.
    Block block = std::move(*block_);
    block_.reset();
    if (block.overflow) {
      ready_ = {GerberCommand::Kind::oversized, {}, nullptr, block.line};
      return true;
    }
    if (block.words.empty()) return false;
    // The ready command holds a pointer to the words, so they move to a member that outlives the
    // local block.
    ready_words_ = std::move(block.words);
    ready_ = {GerberCommand::Kind::extended, {}, &ready_words_, block.line};
    return true;
  }
  if (c == '*') return finish_word();
  // Leading white space is skipped so that the recorded line is that of the word's first visible
  // character.
  if (word_.empty() && !word_overflow_) {
    if (is_white_space(c)) return false;
    word_line_ = line_;
  }
  if (word_overflow_) return false;
  // The limit is in UTF-8 bytes, so the encoded size is worked out before appending: U+00E9 takes
  // 2 bytes, U+20AC takes 3.
  const std::size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  if (word_.size() + length > kMaxWordBytes) {
    word_overflow_ = true;
    return false;
  }
  tw2::cad::append_utf8(word_, c);
  return false;
}

// True means a command outside a block is ready in ready_. Inside a block the word is stored and
// the result is false, because the closing `%` hands out the whole block.
bool GerberCommandReader::finish_word() {
  const bool overflow = word_overflow_;
  word_overflow_ = false;
  if (word_.empty() && !overflow) return false;
  // The buffer keeps its capacity for the next word.
  struct Clear {
    std::string& w;
    ~Clear() { w.clear(); }
  } clear{word_};
  // This is a view into word_, which is why the buffer is cleared on scope exit and not earlier.
  std::string_view trimmed = trim_white_space(word_);
  if (trimmed.empty() && !overflow) return false;

  if (!block_) {
    if (overflow) {
      ready_ = {GerberCommand::Kind::oversized, {}, nullptr, word_line_};
      return true;
    }
    // A G04 comment keeps its inner spacing, while other words lose it: "X10 Y20" becomes
    // "X10Y20".
    if (starts_with_ascii_nocase(trimmed, "G04")) {
      ready_text_.assign(trimmed);
    } else {
      ready_text_ = remove_white_space(trimmed);
    }
    ready_ = {GerberCommand::Kind::word, ready_text_, nullptr, word_line_};
    return true;
  }

  Block& block = *block_;
  // The first word settles how the whole block treats white space. It counts as seen even when it
  // overflowed.
  const bool first = !block.started;
  block.started = true;
  if (first) {
    if (starts_with_ascii_nocase(trimmed, "AM")) {
      block.kind = BlockKind::macro;
    } else if (starts_with_any(trimmed, {"TF", "TA", "TO", "TD", "IN", "LN"})) {
      block.kind = BlockKind::verbatim;
    }
  }
  if (overflow) block.overflow = true;
  // An oversized block stays open but frees its words, and later words are dropped until the
  // closing `%` reports it.
  if (block.overflow) {
    block.words.clear();
    block.words.shrink_to_fit();
    return false;
  }
  std::string processed;
  switch (block.kind) {
    case BlockKind::verbatim: processed = std::string(trimmed); break;
    case BlockKind::macro:
      processed = (!first && is_macro_comment(trimmed)) ? std::string(trimmed) : remove_white_space(trimmed);
      break;
    case BlockKind::plain: processed = remove_white_space(trimmed); break;
  }
  // Both limits are tested before storing, so neither the word count nor the byte total can pass
  // its maximum.
  if (block.words.size() >= kMaxBlockWords || block.bytes + processed.size() > kMaxBlockBytes) {
    block.overflow = true;
    block.words.clear();
    block.words.shrink_to_fit();
    return false;
  }
  block.bytes += processed.size();
  block.words.push_back(std::move(processed));
  return false;
}

namespace {
// Printable ASCII that neither ends a word nor is white space.
bool is_plain(std::uint8_t b) { return b > 0x20 && b < 0x80 && b != '%' && b != '*'; }
}  // namespace

// Returns nothing once the bytes run out. A word still waiting for its `*` or a block for its `%`
// at that point is not handed out.
std::optional<GerberCommandView> GerberCommandReader::next_view() {
  const std::size_t n = bytes_.size();
  while (pos_ < n) {
    const std::uint8_t b = bytes_[pos_];
    if (b >= 0x80) {
      if (feed(next_code_point(bytes_, pos_))) return ready_;
      continue;
    }
    if (is_plain(b)) {
      // A run of plain ASCII: appended at once, or, when it is a whole data
      // block outside a `%` block, handed on without a copy.
      std::size_t end = pos_ + 1;
      while (end < n && is_plain(bytes_[end])) ++end;
      // Runs bypass feed(), so its bookkeeping is repeated here; otherwise an LF after the run
      // would be taken as the second half of an old "\r\n".
      after_cr_ = false;
      if (word_overflow_) {
        pos_ = end;
        continue;
      }
      const char* run = reinterpret_cast<const char*>(bytes_.data() + pos_);
      if (word_.empty()) {
        word_line_ = line_;
        // With no text buffered and a `*` right behind it, the run is a complete word. It contains
        // no white space, so there is nothing to trim or remove, and "X100Y200D01*" yields a view
        // of the 11 input characters before the `*`.
        if (!block_ && end < n && bytes_[end] == '*' && end - pos_ <= kMaxWordBytes) {
          ready_ = {GerberCommand::Kind::word, std::string_view(run, end - pos_), nullptr, word_line_};
          pos_ = end + 1;
          return ready_;
        }
      }
      // The buffer never exceeds the limit, so this subtraction cannot wrap. A longer run fills
      // the room and marks the word as oversized.
      const std::size_t room = kMaxWordBytes - word_.size();
      const std::size_t take = std::min(end - pos_, room);
      word_.append(run, take);
      if (take < end - pos_) word_overflow_ = true;
      pos_ = end;
      continue;
    }
    ++pos_;
    if (feed(b)) return ready_;
  }
  return std::nullopt;
}

std::optional<GerberCommand> GerberCommandReader::next() {
  auto view = next_view();
  if (!view) return std::nullopt;
  GerberCommand out{view->kind, std::string(view->text), {}, view->line};
  if (view->words) out.words = *view->words;
  return out;
}

std::optional<std::array<char, 2>> two_letter_code(std::string_view word) {
  if (word.size() < 2) return std::nullopt;
  std::array<char, 2> code{};
  for (int k = 0; k < 2; ++k) {
    char c = word[k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
    code[k] = c;
  }
  return code;
}

// The word is folded to upper case but `code` is not, so "fsLAX" matches "FS" while a lower-case
// `code` matches nothing.
bool has_code(std::string_view word, std::string_view code) {
  auto got = two_letter_code(word);
  return got && code.size() == 2 && (*got)[0] == code[0] && (*got)[1] == code[1];
}

// "G01X100Y-50D01" gives g = {1}, x = "100", y = "-50" and d = 1. Coordinates stay unconverted, G
// may repeat, and a second D, M or same-axis value rejects the whole word.
ParsedWord parse_word_command(std::string_view text) {
  ParsedWord out;
  out.outcome = ParsedWord::Outcome::command;
  std::size_t pos = 0;
  auto fail = [] { return ParsedWord{ParsedWord::Outcome::not_a_command, {}}; };
  while (pos < text.size()) {
    char letter = text[pos];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return fail();
    std::size_t start = ++pos;
    while (pos < text.size() && is_value_char(text[pos])) ++pos;
    std::string_view value = text.substr(start, pos - start);
    WordCommand& cmd = out.command;
    switch (letter) {
      case 'G': {
        auto code = parse_code(value);
        if (!code) return fail();
        // What follows a G04 is free text, so parsing stops here and any codes gathered before it
        // are discarded.
        if (*code == 4) return {ParsedWord::Outcome::comment, {}};
        cmd.g.push_back(*code);
        break;
      }
      case 'D':
      case 'M': {
        auto code = parse_code(value);
        auto& slot = letter == 'D' ? cmd.d : cmd.m;
        if (!code || slot) return fail();
        slot = *code;
        break;
      }
      case 'X':
      case 'Y':
      case 'I':
      case 'J': {
        auto& slot = letter == 'X' ? cmd.x : letter == 'Y' ? cmd.y : letter == 'I' ? cmd.i : cmd.j;
        if (value.empty() || slot) return fail();
        slot = value;
        break;
      }
      default: return fail();
    }
  }
  return out;
}

// Steps over whole code points, so the cut cannot fall inside a multi-byte character.
std::string_view first_characters(std::string_view text, std::size_t count) {
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < bytes.size(); ++n) next_code_point(bytes, pos);
  return text.substr(0, pos);
}

std::string quote_command(std::string_view text) {
  std::string out(first_characters(text, 40));
  if (out.size() < text.size()) out += "\xE2\x80\xA6";
  return out;
}

// "X0.1Y0.2" gives X with "0.1" and Y with "0.2". A letter without a value or a repeated letter
// refuses the whole text.
std::optional<std::vector<std::pair<char, std::string>>> split_letter_values(std::string_view text) {
  std::vector<std::pair<char, std::string>> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char letter = text[pos];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return std::nullopt;
    std::size_t start = ++pos;
    while (pos < text.size() && is_value_char(text[pos])) ++pos;
    if (pos == start) return std::nullopt;
    for (const auto& [l, v] : out)
      if (l == letter) return std::nullopt;
    out.emplace_back(letter, std::string(text.substr(start, pos - start)));
  }
  return out;
}

// Splits at each CR and LF but counts only the LF, so "a\r\nb" gives "a", an empty piece on the
// same line, then "b" on the next. The piece after the last break is returned once, even when
// empty.
std::optional<TextLines::Line> TextLines::next() {
  if (done_) return std::nullopt;
  const std::size_t end = text_.find_first_of("\r\n", pos_);
  Line line{number_, text_.substr(pos_, end == std::string_view::npos ? end : end - pos_)};
  if (end == std::string_view::npos) {
    done_ = true;
  } else {
    if (text_[end] == '\n') ++number_;
    pos_ = end + 1;
  }
  return line;
}

std::optional<TextLines::Line> next_nonempty_line(TextLines& lines) {
  while (auto line = lines.next()) {
    line->text = trim_white_space(line->text);
    if (!line->text.empty()) return line;
  }
  return std::nullopt;
}

// A zero byte in the first 4096 rules text out; empty input passes.
bool looks_like_text(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size() < 4096 ? bytes.size() : 4096;
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] == 0) return false;
  return true;
}

}  // namespace tw2::file_metadata::gerber
