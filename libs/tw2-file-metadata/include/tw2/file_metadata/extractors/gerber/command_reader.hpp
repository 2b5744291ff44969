#pragma once
// Splits the text of one Gerber layer file into word commands (a data block
// ended by `*`) and extended commands (the words of one `%` block), with the
// line every message quotes. Pure computation over a caller-owned buffer that
// must outlive the reader; bounded memory whatever the input holds.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw2::file_metadata::gerber {

inline constexpr std::size_t kMaxWordBytes = 1u << 20;         // 1 MiB per word
inline constexpr std::size_t kMaxBlockWords = 65536;           // words per % block
inline constexpr std::size_t kMaxBlockBytes = 16u << 20;       // 16 MiB per % block

struct GerberCommand {
  enum class Kind : std::uint8_t { word, extended, oversized };
  Kind kind = Kind::word;
  std::string text;                // word: the processed data block
  std::vector<std::string> words;  // extended: the processed words, in order
  std::uint32_t line = 1;          // 1-based
};

// A command as the reader holds it: valid until the next call of the reader.
// The text of a plain data block points straight into the input.
struct GerberCommandView {
  GerberCommand::Kind kind = GerberCommand::Kind::word;
  std::string_view text;
  const std::vector<std::string>* words = nullptr;  // extended: never null
  std::uint32_t line = 1;
};

namespace detail {
enum class BlockKind : std::uint8_t { plain, macro, verbatim };
// A `%` block being read.
struct OpenBlock {
  std::vector<std::string> words;
  std::size_t bytes = 0;
  BlockKind kind = BlockKind::plain;
  bool overflow = false;
  bool started = false;  // the first word, which fixes the kind, was seen
  std::uint32_t line = 1;
};
}  // namespace detail

// Pull reader. Input is read as UTF-8; each invalid sequence is one U+FFFD.
// Unterminated data blocks and % blocks at the end are dropped silently.
class GerberCommandReader {
 public:
  explicit GerberCommandReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  explicit GerberCommandReader(std::string_view text)
      : bytes_(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) {}

  // The next command, or nothing at the end of input.
  std::optional<GerberCommand> next();
  // The same without copying: the view lives until the next call.
  std::optional<GerberCommandView> next_view();

 private:
  using BlockKind = detail::BlockKind;
  using Block = detail::OpenBlock;
  // Both return true when a command is ready in `ready_`.
  bool feed(char32_t c);
  bool finish_word();

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  bool after_cr_ = false;
  std::string word_;
  bool word_overflow_ = false;
  std::uint32_t word_line_ = 1;
  std::optional<Block> block_;
  // One character finishes at most one command; its text or words live here.
  GerberCommandView ready_;
  std::string ready_text_;
  std::vector<std::string> ready_words_;
};

// Convenience for callers that drive the reader as a function.
inline std::optional<GerberCommand> next_gerber_command(GerberCommandReader& reader) { return reader.next(); }

// The first two bytes raised to ASCII upper case, when both are letters A-Z.
std::optional<std::array<char, 2>> two_letter_code(std::string_view word);
// True when `word` has the two-letter code `code` (upper case).
bool has_code(std::string_view word, std::string_view code);

// A data block read by the word grammar.
struct WordCommand {
  std::vector<std::uint32_t> g;
  std::optional<std::uint32_t> d;
  std::optional<std::uint32_t> m;
  std::optional<std::string_view> x, y, i, j;  // views into the parsed text
  bool operator==(const WordCommand&) const = default;
};
struct ParsedWord {
  enum class Outcome : std::uint8_t { command, comment, not_a_command };
  Outcome outcome = Outcome::not_a_command;
  WordCommand command;  // set for `command`
};
ParsedWord parse_word_command(std::string_view text);

// The first `count` characters (code points) of `text`; all of it when shorter.
std::string_view first_characters(std::string_view text, std::size_t count);
// First 40 characters, then "…" when longer.
std::string quote_command(std::string_view text);

// Letter/value pairs (letters upper-cased); nothing when the text is not a
// run of such pairs with non-empty values and distinct letters.
std::optional<std::vector<std::pair<char, std::string>>> split_letter_values(std::string_view text);

// No NUL byte in the first 4096 bytes.
bool looks_like_text(std::span<const std::uint8_t> bytes);

// The lines of a caller-owned text: pieces between LFs, numbered from 1, each
// cut again at every CR (so a file that ends lines with CR alone is one line).
class TextLines {
 public:
  struct Line {
    std::uint32_t number = 1;
    std::string_view text;
  };
  explicit TextLines(std::string_view text) : text_(text) {}
  std::optional<Line> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t number_ = 1;
  bool done_ = false;
};
// The next line that is not empty after trimming white space, trimmed.
std::optional<TextLines::Line> next_nonempty_line(TextLines& lines);

// Unicode White_Space.
bool is_white_space(char32_t c);
// `text` (valid UTF-8) without white space at either end / anywhere.
std::string_view trim_white_space(std::string_view text);
std::string remove_white_space(std::string_view text);
// Upper-cases ASCII letters only.
std::string ascii_upper(std::string_view text);
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix);

// Decodes the code point at `pos` (advancing it); an invalid sequence gives
// U+FFFD and consumes its maximal invalid prefix (at least one byte).
char32_t next_code_point(std::span<const std::uint8_t> bytes, std::size_t& pos);
// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::span<const std::uint8_t> bytes);

}  // namespace tw2::file_metadata::gerber
