/*
 * Turns the bytes of a KiCad schematic or board into a tree of SexprNode values and answers simple
 * questions about that tree. read_kicad_sexpr does the work in one forward pass with its own stack
 * of open lists instead of recursion; parse_kicad_sexpr is the same call without the error text.
 * The lookups share one convention: a leading atom is the list's head, and arguments are counted
 * from the element after it. Pointers and views they return point into the tree, so the tree must
 * outlive them and stay unchanged meanwhile.
 */
#include "tw2/file_metadata/extractors/kicad/sexpr.hpp"

#include <charconv>
#include <cmath>

#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"

namespace tw2::file_metadata::kicad {

namespace {

using gerber::decode_lossy;


bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a digit that is_hex accepted. Setting bit 0x20 folds upper case to lower, so 'F' and 'f'
// both give 15.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Expects pos on the opening quote and leaves it just past the closing one. Plain stretches are
// copied as whole runs: run marks where the current stretch began, and each escape flushes it into
// decoded.
std::expected<std::string, std::string> read_string(std::string_view t, std::size_t& pos) {
  const std::size_t open = pos++;
  std::string decoded;
  bool escaped = false;
  std::size_t run = pos;
  while (pos < t.size()) {
    const char c = t[pos];
    if (c == '"') {
      std::string out;
      if (!escaped) {
        out.assign(t.substr(run, pos - run));
      } else {
        decoded.append(t.substr(run, pos - run));
        // Escapes can spell out arbitrary bytes, such as \xFF, so the joined result is decoded
        // again even though the whole text already was.
        auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(decoded.data()), decoded.size());
        out = decode_lossy(bytes);
      }
      ++pos;
      return out;
    }
    if (c != '\\') {
      ++pos;
      continue;
    }
    escaped = true;
    decoded.append(t.substr(run, pos - run));
    ++pos;
    if (pos >= t.size()) break;
    const char e = t[pos++];
    switch (e) {
      case 'a': decoded.push_back('\x07'); break;
      case 'b': decoded.push_back('\x08'); break;
      case 'f': decoded.push_back('\x0C'); break;
      case 'n': decoded.push_back('\x0A'); break;
      case 'r': decoded.push_back('\x0D'); break;
      case 't': decoded.push_back('\x09'); break;
      case 'v': decoded.push_back('\x0B'); break;
      case 'x': {
        // Takes one or two hex digits: \x41 gives 4 * 16 + 1 = 65, 'A'. With no hex digit after
        // it, the escape yields a plain 'x' and the next character is read as ordinary text.
        if (pos < t.size() && is_hex(t[pos])) {
          int v = hex_value(t[pos++]);
          if (pos < t.size() && is_hex(t[pos])) v = v * 16 + hex_value(t[pos++]);
          decoded.push_back(static_cast<char>(v));
        } else {
          decoded.push_back('x');
        }
        break;
      }
      default:
        // Up to three octal digits, the first already taken: \101 gives 65. Three digits can reach
        // \777 = 511, which the mask cuts to 255.
        if (e >= '0' && e <= '7') {
          int v = e - '0';
          for (int k = 0; k < 2 && pos < t.size() && t[pos] >= '0' && t[pos] <= '7'; ++k) v = v * 8 + (t[pos++] - '0');
          decoded.push_back(static_cast<char>(v & 0xFF));
        } else {
          // This branch also serves the escaped quote and the escaped backslash, which stand for
          // themselves.
          decoded.push_back(e);  // a multi-byte character keeps its other bytes below
        }
    }
    run = pos;
  }
  return std::unexpected("unterminated string starting at byte " + std::to_string(open));
}

}  // namespace

std::expected<SexprNode, std::string> read_kicad_sexpr(std::span<const std::uint8_t> bytes) {
  std::string text = decode_lossy(bytes);
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  // Both accepted openings are ten characters long, and only this prefix is tested.
  const std::string_view head = gerber::trim_white_space(text);
  // Recognition only: reading below starts from the beginning again.
  if (head.size() < 10 || !(head.starts_with("(kicad_sch") || head.starts_with("(kicad_pcb")))
    return std::unexpected("not a KiCad file");
  std::string_view t = text;
  std::size_t pos = t.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  auto skip = [&] {
    while (pos < t.size() && static_cast<unsigned char>(t[pos]) <= 0x20) ++pos;
  };
  skip();
  if (pos >= t.size() || t[pos] != '(') return std::unexpected("expected '(' at byte " + std::to_string(pos));
  ++pos;
  // The last entry is the list being read and the ones before it are its ancestors. A default-made
  // node stands for a newly opened list, the outermost one first.
  std::vector<SexprNode> stack;
  stack.emplace_back();
  std::size_t nodes = 1;
  for (;;) {
    skip();
    if (pos >= t.size()) return std::unexpected("unexpected end of input inside a list");
    const char c = t[pos];
    // Lists, strings and atoms each count once, the outermost list being the initial 1; a closing
    // parenthesis adds nothing.
    if (c != ')' && ++nodes > kMaxSexprNodes)
      return std::unexpected("more than " + std::to_string(kMaxSexprNodes) + " elements at byte " + std::to_string(pos));
    if (c == '(') {
      if (stack.size() + 1 > kMaxSexprDepth)
        return std::unexpected("nesting deeper than 256 at byte " + std::to_string(pos));
      stack.emplace_back();
      ++pos;
    } else if (c == ')') {
      ++pos;
      // The finished list must leave the stack before it can be added to its parent, which is then
      // the new last entry.
      SexprNode done = std::move(stack.back());
      stack.pop_back();
      // Growth leaves up to half a list unused; a board of a million small
      // lists would hold hundreds of megabytes of it.
      done.children.shrink_to_fit();
      // The outermost list has closed; whatever follows it in the text is not read.
      if (stack.empty()) return done;
      stack.back().children.push_back(std::move(done));
    } else if (c == '"') {
      auto s = read_string(t, pos);
      if (!s) return std::unexpected(s.error());
      stack.back().children.push_back({SexprNode::Kind::string, std::move(*s), {}});
    } else {
      // The byte here is neither white space, parenthesis nor quote, so at least one byte is taken
      // and the outer loop moves on. A quote inside an atom does not end it: ab"c" is one atom.
      const std::size_t start = pos;
      while (pos < t.size() && static_cast<unsigned char>(t[pos]) > 0x20 && t[pos] != '(' && t[pos] != ')') ++pos;
      stack.back().children.push_back({SexprNode::Kind::atom, std::string(t.substr(start, pos - start)), {}});
    }
  }
}

std::optional<SexprNode> parse_kicad_sexpr(std::span<const std::uint8_t> bytes) {
  auto r = read_kicad_sexpr(bytes);
  if (!r) return std::nullopt;
  return std::move(*r);
}

namespace {
// Index of the first element after the head. It is 0 when the list is empty or starts with a
// string or a list, as there is no head to step over.
std::size_t first_argument(const SexprNode& n) {
  return !n.children.empty() && n.children[0].kind == SexprNode::Kind::atom ? 1 : 0;
}
}  // namespace

bool head_is(const SexprNode& n, std::string_view name) {
  return n.kind == SexprNode::Kind::list && !n.children.empty() && n.children[0].kind == SexprNode::Kind::atom &&
         n.children[0].text == name;
}

// Returns the first direct child list with that head, or null; deeper levels are not searched.
const SexprNode* find_child(const SexprNode& n, std::string_view name) {
  if (n.kind != SexprNode::Kind::list) return nullptr;
  for (std::size_t k = first_argument(n); k < n.children.size(); ++k)
    if (head_is(n.children[k], name)) return &n.children[k];
  return nullptr;
}

// For (at 1.5 2 90), i = 0 gives "1.5" and i = 2 gives "90". Child lists take up an index too, but
// asking for one gives nothing.
std::optional<std::string_view> nth_text(const SexprNode& n, std::size_t i) {
  if (n.kind != SexprNode::Kind::list) return std::nullopt;
  const std::size_t k = first_argument(n) + i;
  if (k >= n.children.size() || n.children[k].kind == SexprNode::Kind::list) return std::nullopt;
  return std::string_view(n.children[k].text);
}

namespace {
// For a whole decimal number that from_chars found out of range: whether it
// is too small rather than too large, i.e. its leading digit lies below the
// units place once the exponent is applied. The range ends are hundreds of
// powers of ten apart, so that place alone tells them apart.
bool below_smallest_double(std::string_view t) {
  if (t.front() == '+' || t.front() == '-') t.remove_prefix(1);
  const std::size_t e = t.find_first_of("eE");
  const std::string_view mantissa = t.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = t.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    // Growth stops once the value reaches 2^40, so a very long exponent cannot overflow.
    for (char c : digits)
      if (exponent < (1LL << 40)) exponent = exponent * 10 + (c - '0');  // far beyond either end
    if (negative) exponent = -exponent;
  }
  const std::size_t point = mantissa.find('.');
  const auto whole = static_cast<long long>(point == std::string_view::npos ? mantissa.size() : point);
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  const auto lead = static_cast<long long>(first);
  // Power of ten of the first non-zero digit. In "12.5" it is 2 - 0 - 1 = 1; in "0.05" the digit
  // has index 3 and the point index 1, giving -2. So 12.5e-400 lands at -399, too small, while
  // 0.05e400 lands at 398, too large.
  const long long place = lead < whole ? whole - lead - 1 : whole - lead;
  return place + exponent < 0;
}
}  // namespace

// The entire text must be a number: "1.5mm" gives nothing, and so does "+-5".
std::optional<double> nth_number(const SexprNode& n, std::size_t i) {
  auto text = nth_text(n, i);
  if (!text || text->empty()) return std::nullopt;
  std::string_view t = *text;
  // from_chars takes a '-' but no '+'; one sign of either kind only.
  if (t[0] == '+') t.remove_prefix(1);
  if (t.empty() || (text->front() == '+' && (t[0] == '+' || t[0] == '-'))) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (end != t.data() + t.size()) return std::nullopt;
  // The standard conversion reads a number below the smallest double as
  // zero; only an overflow is infinite.
  if (ec == std::errc::result_out_of_range && below_smallest_double(t)) return t.front() == '-' ? -0.0 : 0.0;
  // from_chars also accepts the words inf and nan, which the finiteness test turns away.
  if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace tw2::file_metadata::kicad
