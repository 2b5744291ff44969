/*
 * Reads a DXF drawing, text or binary, into a DxfDocument. The bytes are first cut into a flat
 * list of groups, each a code with its value, by one of two tokenizers chosen from the leading
 * bytes. DxfParser then goes through the finished list section by section and fills the tables,
 * blocks and entities, whose records are spans of that list. Entities of blocks and of model space
 * share one vector and are referred to by index. Spans of child entities are set last, once that
 * vector has stopped growing.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "huge_pages.hpp"
#include "checked_int.hpp"
#include "tw2/cad/dxf_document.hpp"

namespace tw2::cad {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A linear search in which the first match wins, so codes that repeat within an entity need a loop
// over groups instead.
const DxfGroup* DxfEntity::find(int code) const {
  for (const auto& g : groups)
    if (g.code == code) return &g;
  return nullptr;
}

double DxfEntity::num(int code, double fallback) const {
  const DxfGroup* g = find(code);
  return g ? g->num() : fallback;
}

std::string_view DxfEntity::text(int code) const {
  const DxfGroup* g = find(code);
  return g ? g->text() : std::string_view{};
}

// The coordinates of a point lie ten codes apart: base 10 reads groups 10, 20 and 30.
Point3 DxfEntity::point(int base) const { return {num(base), num(base + 10), num(base + 20)}; }

// Without these groups the result is (0, 0, 1), the z axis.
Point3 DxfEntity::extrusion() const { return {num(210, 0), num(220, 0), num(230, 1)}; }

namespace {

enum class ValueType { String, Double, Int16, Int32, Int64, Bool, Binary };

// In a binary file the type decides how many bytes a value takes, so one wrong range would put the
// tokenizer out of step for everything after it. In a text file it only decides what is trimmed
// and how the group is made. Codes in none of the ranges, negative ones and those past 1071
// included, are strings.
constexpr ValueType classify(int code) {
  if ((code >= 10 && code <= 59) || (code >= 110 && code <= 149) || (code >= 210 && code <= 239) ||
      (code >= 460 && code <= 469) || (code >= 1010 && code <= 1059))
    return ValueType::Double;
  if ((code >= 60 && code <= 79) || (code >= 170 && code <= 179) || (code >= 270 && code <= 289) ||
      (code >= 370 && code <= 389) || (code >= 400 && code <= 409) || (code >= 1060 && code <= 1070))
    return ValueType::Int16;
  if ((code >= 90 && code <= 99) || (code >= 420 && code <= 429) || (code >= 440 && code <= 459) || code == 1071)
    return ValueType::Int32;
  if (code >= 160 && code <= 169) return ValueType::Int64;
  if (code >= 290 && code <= 299) return ValueType::Bool;
  if ((code >= 310 && code <= 319) || code == 1004) return ValueType::Binary;
  return ValueType::String;
}

// Every code below 1072 looked up rather than classified: one test a group.
constexpr auto kValueTypes = [] {
  std::array<ValueType, 1072> t{};
  for (int c = 0; c < 1072; ++c) t[static_cast<std::size_t>(c)] = classify(c);
  return t;
}();

ValueType value_type(int code) {
  return code >= 0 && code < 1072 ? kValueTypes[static_cast<std::size_t>(code)] : classify(code);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Reads the number the text begins with and ignores what follows it: "12abc" gives 12. Text that
// holds no number, or one too large for a double such as "1e999", gives 0.
double dxf_number(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Nearly every number of a drawing is a plain decimal of a few digits: with
  // its digits m at most 2^53 and at most 22 decimals k it is m / 10^k with
  // both exact, so one division rounds it correctly, as from_chars does;
  // anything else (exponents, long digit runs, inf, nan) goes to from_chars.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool negative = p != end && *p == '-';
  p += negative;
  const char* const first = p;
  std::uint64_t m = 0;  // wraps past 19 digits, which then take the slow path
  auto digits = [&] {
    while (p != end && static_cast<unsigned>(*p - '0') < 10) m = m * 10 + static_cast<unsigned>(*p++ - '0');
  };
  digits();
  std::size_t decimals = 0;
  const bool point = p != end && *p == '.';
  if (point) {
    const char* const after = ++p;
    digits();
    decimals = static_cast<std::size_t>(p - after);
  }
  // For "-12.50" the digits give m = 1250 and decimals = 2; five characters were read after the
  // sign, less the point makes count = 4, and the result is -(1250 / 100) = -12.5.
  const std::size_t count = static_cast<std::size_t>(p - first) - point;  // digits read
  // Nineteen digits always fit in 64 bits, so the count test has to hold for the test of m to mean
  // anything. A count of 0 means there was no digit at all, as in "inf" or an empty value.
  if (count >= 1 && count <= 19 && m <= (std::uint64_t{1} << 53) && decimals <= 22 &&
      (p == end || (*p != 'e' && *p != 'E'))) {
    const double v = static_cast<double>(m) / kPow10[decimals];
    return negative ? -v : v;
  }
  double v = 0;
  // Starts over from the beginning of s, sign included, as p has already moved past the digits.
  auto [q, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{}) return 0;
  return v;
}

namespace {

constexpr char kBinarySentinel[] = "AutoCAD Binary DXF\r\n\x1a";  // plus the final 0 byte
constexpr std::size_t kMaxValue = 0xFFFFFFFFu;  // a group's text length is 32 bits

// Eight bytes at a time: a newline byte becomes zero, and each zero byte sets
// exactly its own top bit, so the top bits summed are the count.
std::size_t count_newlines(std::string_view data) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  std::size_t n = 0, i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data.data() + i, 8);
    w ^= kOnes * '\n';
    // Adding 0x7F to the low seven bits of a byte sets its top bit unless they are all zero, and
    // never carries into the next byte. Or-ing in w covers a byte whose only set bit is the top
    // one.
    const std::uint64_t zero = ~(((w & kLow7) + kLow7) | w | kLow7);
    // The product gathers the eight bytes, each 0 or 1, in the top byte. Their sum is at most 8,
    // so it cannot overflow.
    n += ((zero >> 7) * kOnes) >> 56;
  }
  for (; i < data.size(); ++i) n += data[i] == '\n';
  return n;
}

// Takes the file as pairs of lines, a group code and then its value, until the end marker or the
// end of the data. line_no counts from 1 and is there for the error messages.
std::expected<std::vector<DxfGroup>, std::string> tokenize_ascii(std::string_view data) {
  std::vector<DxfGroup> out;
  // Two lines a group: counting them costs far less than growing the list.
  const std::size_t groups = count_newlines(data) / 2 + 1;
  reserve_populated(out, groups, groups);
  std::size_t pos = 0;
  // Skip a UTF-8 byte order mark.
  if (data.starts_with("\xEF\xBB\xBF")) pos = 3;
  auto next_line = [&](std::string_view& line) {
    if (pos >= data.size()) return false;
    std::size_t nl = data.find('\n', pos);
    // A last line without a newline still counts. pos then ends one past the data, so the end
    // tests compare with >= or < and not for equality.
    if (nl == std::string_view::npos) nl = data.size();
    line = data.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    return true;
  };
  std::string_view code_line, value;
  std::size_t line_no = 0;
  // A code line is nearly always a few digits after some spaces: read in
  // place, without finding the line's end first. Anything else (a sign,
  // trailing blanks, the last line of the file) takes the general path.
  auto plain_code = [&](int& code) {
    const char* p = data.data() + pos;
    const char* const end = data.data() + data.size();
    while (p != end && *p == ' ') ++p;
    const char* const first = p;
    int v = 0;
    while (p != end && p - first < 6 && static_cast<unsigned>(*p - '0') < 10) v = v * 10 + (*p++ - '0');
    if (p == first || p == end) return false;
    if (*p == '\r' && end - p > 1 && p[1] == '\n') ++p;
    // A seventh digit also stops here and fails, which keeps v well within an int. pos has not
    // moved yet on failure, so next_line reads the same line again from its start.
    if (*p != '\n') return false;
    code = v;
    pos = static_cast<std::size_t>(p - data.data()) + 1;
    return true;
  };
  while (pos < data.size()) {
    ++line_no;
    int code = 0;
    if (!plain_code(code)) {
      next_line(code_line);
      std::string_view c = trim(code_line);
      // A blank last line is the end of the file, not a broken group code.
      if (c.empty() && pos >= data.size()) break;
      auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), code);
      // The whole line has to be the number: "10x" is an error and not code 10.
      if (ec != std::errc{} || p != c.data() + c.size())
        return std::unexpected("invalid group code at line " + std::to_string(line_no));
    }
    if (!next_line(value)) return std::unexpected("missing value at line " + std::to_string(line_no + 1));
    ++line_no;
    if (value.size() > kMaxValue) return std::unexpected("value too long at line " + std::to_string(line_no));
    // Values of codes 0 and 2 are trimmed because they are names compared with words such as
    // "SECTION"; other strings keep their blanks, which may be part of a text. Numbers are passed
    // on as trimmed text, not converted here.
    const ValueType type = value_type(code);
    if (type == ValueType::String || type == ValueType::Binary)
      out.push_back(DxfGroup::string(code, code == 0 || code == 2 ? trim(value) : value));
    else
      out.push_back(DxfGroup::numeric_text(code, trim(value)));
    // Whatever follows the end marker is not looked at.
    if (code == 0 && out.back().text() == "EOF") break;
  }
  return out;
}

// Values have no separators, so where the next group starts follows from the type of this one.
// Each fixed-size read is preceded by a need() check and strings are searched for their closing 0.
// pos therefore never passes data.size(), which keeps the subtraction in need from wrapping.
std::expected<std::vector<DxfGroup>, std::string> tokenize_binary(std::string_view data) {
  std::vector<DxfGroup> out;
  // The first byte after the sentinel, whose 22 bytes parse has checked before calling.
  std::size_t pos = 22;
  // R12 files use one-byte codes: their first code is 0 followed by "SECTION".
  bool short_codes = data.size() > 23 && data[23] == 'S';
  auto need = [&](std::size_t n) { return n <= data.size() - pos; };
  auto u8 = [&](std::size_t at) { return static_cast<std::uint8_t>(data[at]); };
  while (pos < data.size()) {
    int code;
    if (short_codes) {
      code = u8(pos++);
      // 255 is an escape: the real code follows in two bytes, low byte first. The bytes 255, 0xE9,
      // 0x03 mean 0x03E9, code 1001.
      if (code == 255) {
        if (!need(2)) return std::unexpected("truncated binary DXF");
        code = static_cast<std::int16_t>(u8(pos) | u8(pos + 1) << 8);
        pos += 2;
      }
    } else {
      if (!need(2)) return std::unexpected("truncated binary DXF");
      code = static_cast<std::int16_t>(u8(pos) | u8(pos + 1) << 8);
      pos += 2;
    }
    DxfGroup g;
    switch (value_type(code)) {
      case ValueType::String: {
        std::size_t end = data.find('\0', pos);
        if (end == std::string_view::npos) return std::unexpected("truncated binary DXF");
        if (end - pos > kMaxValue) return std::unexpected("value too long in binary DXF");
        g = DxfGroup::string(code, data.substr(pos, end - pos));
        // Steps over the closing 0, which is not part of the value.
        pos = end + 1;
        break;
      }
      case ValueType::Double: {
        if (!need(8)) return std::unexpected("truncated binary DXF");
        double v;
        // Copied and not read through a cast pointer, because pos need not be aligned for a
        // double.
        std::memcpy(&v, data.data() + pos, 8);
        g = DxfGroup::number(code, v);
        pos += 8;
        break;
      }
      case ValueType::Int16: {
        if (!need(2)) return std::unexpected("truncated binary DXF");
        g = DxfGroup::number(code, static_cast<std::int16_t>(u8(pos) | u8(pos + 1) << 8));
        pos += 2;
        break;
      }
      case ValueType::Int32: {
        if (!need(4)) return std::unexpected("truncated binary DXF");
        std::int32_t v;
        std::memcpy(&v, data.data() + pos, 4);
        g = DxfGroup::number(code, v);
        pos += 4;
        break;
      }
      case ValueType::Int64: {
        if (!need(8)) return std::unexpected("truncated binary DXF");
        std::int64_t v;
        std::memcpy(&v, data.data() + pos, 8);
        g = DxfGroup::number(code, static_cast<double>(v));
        pos += 8;
        break;
      }
      case ValueType::Bool:
        if (!need(1)) return std::unexpected("truncated binary DXF");
        g = DxfGroup::number(code, u8(pos++));
        break;
      case ValueType::Binary: {
        if (!need(1)) return std::unexpected("truncated binary DXF");
        // The length is a single byte, so one group carries at most 255 bytes. They are kept as
        // they are and may contain zeros.
        std::size_t n = u8(pos++);
        if (!need(n)) return std::unexpected("truncated binary DXF");
        g = DxfGroup::string(code, data.substr(pos, n));
        pos += n;
        break;
      }
    }
    out.push_back(g);
    if (code == 0 && g.text() == "EOF") break;
  }
  return out;
}

// A true colour takes precedence over the index. Its number holds red, green and blue in the low
// 24 bits: 16744448 is 0xFF8000, which gives 255, 128, 0. Without one, 0 is ByBlock, 256 is
// ByLayer and 1 to 255 are palette entries; negative or larger numbers become Other.
DxfColour colour_of(int aci, const DxfGroup* true_colour) {
  if (true_colour) {
    auto v = static_cast<std::uint32_t>(int_or<std::int64_t>(true_colour->num(), 0));
    return {ColourKind::True, 0,
            {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
  }
  if (aci == 0) return {ColourKind::ByBlock, 0, {}};
  if (aci == 256) return {ColourKind::ByLayer, 0, {}};
  if (aci >= 1 && aci <= 255) return {ColourKind::Index, static_cast<std::uint8_t>(aci), {}};
  return {ColourKind::Other, 0, {}};
}

DxfLineweight lineweight_of(double v) {
  int n = int_or(v, std::numeric_limits<int>::min());  // unreadable: Other
  if (n == -1) return {LineweightKind::ByLayer, 0};
  if (n == -2) return {LineweightKind::ByBlock, 0};
  if (n >= 0 && n <= 32767) return {LineweightKind::Value, static_cast<std::int16_t>(n)};
  // Reached by values below -2 or above 32767. They are clamped to fit the 16-bit field, so 40000
  // is kept as 32767, marked Other.
  return {LineweightKind::Other, static_cast<std::int16_t>(std::clamp(n, -32768, 32767))};
}

// Handles are hexadecimal: "2F" is 47. Text that does not start with a hexadecimal digit leaves
// the result at 0.
std::uint64_t parse_handle(std::string_view s) {
  s = trim(s);
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return v;
}

}  // namespace

// Fills a document whose groups_ is already complete. Nothing here adds to groups_, so the spans
// that entities keep into it stay valid. References between entities are held as indices until the
// end of parse, because entities_ does grow on the way.
class DxfParser {
 public:
  explicit DxfParser(DxfDocument& doc) : doc_(doc) {}

  void parse() {
    const auto& g = doc_.groups_;
    std::size_t i = 0;
    while (i < g.size()) {
      if (g[i].code == 0 && g[i].text() == "SECTION" && i + 1 < g.size() && g[i + 1].code == 2) {
        std::string_view name = g[i + 1].text();
        i += 2;
        // The body stops before ENDSEC. A section without one runs to EOF or to the end of the
        // list. Sections with other names are skipped as a whole.
        std::size_t end = i;
        while (end < g.size() && !(g[end].code == 0 && (g[end].text() == "ENDSEC" || g[end].text() == "EOF"))) ++end;
        std::span<const DxfGroup> body(g.data() + i, end - i);
        if (name == "HEADER") header(body);
        else if (name == "TABLES") tables(body);
        else if (name == "BLOCKS") blocks(body);
        else if (name == "ENTITIES") entities_section(body);
        i = end + 1;
      } else {
        ++i;
      }
    }
    // Has to wait until every section is read: an entity_run may reallocate entities_, and spans
    // taken earlier would then dangle.
    for (auto& pending : children_)
      doc_.entities_[pending.parent].children = std::span<const DxfEntity>(
          doc_.entities_.data() + pending.first, pending.count);
    if (doc_.model_space_) return;
    // A model space known only from its block or block record, with no ENTITIES section, is
    // present but empty.
    if (has_model_block_) doc_.model_space_.emplace();
  }

 private:
  struct Children {
    std::size_t parent, first, count;
  };

  // Splits a run of groups into records that each start with a code-0 group.
  template <class F>
  static void records(std::span<const DxfGroup> body, F&& f) {
    // Groups before the first code 0 belong to no record and are dropped. f gets the record's type
    // and the groups after it, without the code-0 group itself.
    std::size_t i = 0;
    while (i < body.size()) {
      if (body[i].code != 0) {
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < body.size() && body[end].code != 0) ++end;
      f(body[i].text(), body.subspan(i + 1, end - i - 1));
      i = end;
    }
  }

  void header(std::span<const DxfGroup> body) {
    // A variable is a code-9 name followed by its value, and only the first group of that value is
    // read. The bound leaves room for body[i + 1], so a name at the very end is ignored.
    for (std::size_t i = 0; i + 1 < body.size(); ++i) {
      if (body[i].code != 9) continue;
      std::string_view var = trim(body[i].text());
      const DxfGroup& v = body[i + 1];
      if (var == "$ACADVER") {
        // The text is kept even when the table below does not list it; version then stays as it
        // was.
        doc_.version_code = std::string(trim(v.text()));
        static const std::pair<const char*, DxfVersion> known[] = {
            {"AC1009", DxfVersion::R12},   {"AC1012", DxfVersion::R13},   {"AC1014", DxfVersion::R14},
            {"AC1015", DxfVersion::V2000}, {"AC1018", DxfVersion::V2004}, {"AC1021", DxfVersion::V2007},
            {"AC1024", DxfVersion::V2010}, {"AC1027", DxfVersion::V2013}, {"AC1032", DxfVersion::V2018}};
        for (auto [code, ver] : known)
          if (doc_.version_code == code) doc_.version = ver;
      } else if (var == "$INSUNITS") {
        // 70000 is held at 65535, a code unit_info has no entry for, and a negative value becomes
        // 0. NaN passes through clamp unchanged and gets the fallback 0.
        doc_.insertion_units = int_or<std::uint16_t>(std::clamp(v.num(), 0.0, 65535.0), 0);
      } else if (var == "$LTSCALE") {
        doc_.linetype_scale = v.num();
      }
    }
  }

  static const DxfGroup* first(std::span<const DxfGroup> r, int code) {
    for (const auto& g : r)
      if (g.code == code) return &g;
    return nullptr;
  }
  static double num(std::span<const DxfGroup> r, int code, double fallback = 0) {
    const DxfGroup* g = first(r, code);
    return g ? g->num() : fallback;
  }
  static std::string text(std::span<const DxfGroup> r, int code) {
    const DxfGroup* g = first(r, code);
    return g ? std::string(g->text()) : std::string();
  }

  template <class T>
  static void add(std::vector<T>& list, std::unordered_map<std::string, std::size_t>& index, T item) {
    // The index is keyed by the ASCII lower-case name, and lookup lowers its key in the same way;
    // the two have to agree or names with capitals are not found.
    std::string key = ascii_lower(item.name);
    if (index.contains(key)) return;  // the first definition wins
    index.emplace(std::move(key), list.size());
    list.push_back(std::move(item));
  }

  // The type of each record alone tells which table it belongs to, so records such as TABLE and
  // ENDTAB simply match nothing here.
  void tables(std::span<const DxfGroup> body) {
    records(body, [&](std::string_view type, std::span<const DxfGroup> r) {
      if (type == "LAYER") {
        DxfLayer l;
        l.name = text(r, 2);
        int flags = int_or(num(r, 70), 0);
        l.frozen = flags & 1;
        if (const DxfGroup* c = first(r, 62)) {
          // Bounded first, so that its magnitude stays an int; an unreadable one is
          // no colour, and the layer stays on.
          int aci = int_or(std::clamp(c->num(), -1000.0, 1000.0), 1000);
          // The sign is a switch and the magnitude the colour: -3 is a layer that is off and has
          // palette colour 3.
          l.off = aci < 0;
          l.colour = colour_of(std::abs(aci), first(r, 420));
        } else if (first(r, 420)) {
          // The 7 has no effect, since colour_of returns the true colour before it looks at the
          // index.
          l.colour = colour_of(7, first(r, 420));
        }
        if (const DxfGroup* lt = first(r, 6)) l.linetype = std::string(trim(lt->text()));
        if (const DxfGroup* lw = first(r, 370)) l.lineweight = lineweight_of(lw->num());
        add(doc_.layers_, doc_.layer_index_, std::move(l));
      } else if (type == "LTYPE") {
        DxfLinetype lt;
        lt.name = text(r, 2);
        // Group 49 repeats, once per element of the pattern, so all of them are collected in file
        // order.
        for (const auto& g : r)
          if (g.code == 49) lt.elements.push_back(g.num());
        add(doc_.linetypes_, doc_.linetype_index_, std::move(lt));
      } else if (type == "STYLE") {
        DxfTextStyle s;
        s.name = text(r, 2);
        s.font_file = std::string(trim(text(r, 3)));
        s.fixed_height = num(r, 40);
        s.width_factor = num(r, 41, 1);
        s.oblique_degrees = num(r, 50);
        // The font family is stored as extended data. A 1001 group names the application owning
        // what follows; the first non-empty 1000 string under ACAD is taken, and strings after
        // another application's name are passed over.
        bool in_acad = false;
        for (const auto& g : r) {
          if (g.code == 1001) in_acad = g.text() == "ACAD";
          else if (in_acad && g.code == 1000 && s.family.empty()) s.family = std::string(g.text());
        }
        add(doc_.styles_, doc_.style_index_, std::move(s));
      } else if (type == "VPORT") {
        DxfViewport v;
        v.name = text(r, 2);
        v.direction = {num(r, 16), num(r, 26), num(r, 36, 1)};
        v.view_mode = int_or<std::int32_t>(num(r, 71), 0);
        add(doc_.viewports_, doc_.viewport_index_, std::move(v));
      } else if (type == "BLOCK_RECORD") {
        // Only the fact that a model space is declared is kept; parse uses it when there is no
        // ENTITIES section.
        if (ascii_lower(trim(text(r, 2))) == "*model_space") has_model_block_ = true;
      }
    });
  }

  // Entities of a run, appended to the document; their indices go to `out`.
  void entity_run(std::span<const DxfGroup> body, std::vector<std::uint32_t>* out) {
    std::optional<std::size_t> parent;  // a POLYLINE or INSERT collecting children
    std::size_t first_child = 0;
    auto close_parent = [&] {
      // Children follow their parent directly in entities_, so a start and a count describe them.
      // An INSERT at index 5 with three attributes gives {5, 6, 3}, the entities 6 to 8.
      if (parent) children_.push_back({*parent, first_child, doc_.entities_.size() - first_child});
      parent.reset();
    };
    std::size_t records_ahead = 0;
    // An upper bound on the entities to come, since SEQEND records are counted but not stored.
    for (const auto& g : body) records_ahead += g.code == 0;
    // Grown geometrically: an exact reserve per run copies every entity
    // read so far once per block, quadratic in a file of many blocks.
    auto make_room = [records_ahead](auto& list) {
      const std::size_t need = list.size() + records_ahead;
      if (need > list.capacity()) reserve_populated(list, std::max(need, 2 * list.capacity()), need);
    };
    make_room(doc_.entities_);
    if (out) make_room(*out);
    records(body, [&](std::string_view type, std::span<const DxfGroup> r) {
      bool child = type == "VERTEX" || type == "ATTRIB";
      // Any record that is not a child ends the collection, so a missing SEQEND does no more than
      // let the next entity close it.
      if (parent && !child) close_parent();
      if (type == "SEQEND") return;
      DxfEntity e = common(type, r);
      std::size_t index = doc_.entities_.size();
      doc_.entities_.push_back(e);
      if (child && parent) return;  // a child belongs to its parent only
      if (child) return;            // a stray vertex or attribute draws nothing
      // Paper-space entities are stored, but their index is not listed, so a walk over the list
      // does not meet them.
      if (out && !e.paper_space) out->push_back(static_cast<std::uint32_t>(index));
      // An INSERT collects children only when its group 66 is not zero; otherwise attributes after
      // it count as strays.
      if (type == "POLYLINE" || (type == "INSERT" && num(r, 66) != 0)) {
        parent = index;
        first_child = index + 1;
      }
    });
    // The last parent of the run may still be open when the groups end.
    close_parent();
  }

  // Gathers the properties that entities of all types share in one pass over the groups. The first
  // occurrence of a code counts, which is what the seen flags are for; type-specific groups are
  // left for later reading through e.groups.
  DxfEntity common(std::string_view type, std::span<const DxfGroup> r) {
    DxfEntity e;
    e.type = type;
    e.groups = r;
    // An entity without a group 62 is ByLayer, which 256 stands for in colour_of.
    int aci = 256;
    const DxfGroup* true_colour = nullptr;
    bool seen[8] = {};
    for (const auto& g : r) {
      if (g.code >= 1000) break;  // extended data carries foreign values
      switch (g.code) {
        case 5: if (!seen[0]) e.handle = parse_handle(g.text()), seen[0] = true; break;
        case 8: if (!seen[1]) e.layer = trim(g.text()), seen[1] = true; break;
        case 6: if (!seen[2]) e.linetype = trim(g.text()), seen[2] = true; break;
        case 48: if (!seen[3]) e.linetype_scale = g.num(), seen[3] = true; break;
        // An unreadable number becomes -1, which colour_of turns into Other and not into ByLayer.
        case 62: if (!seen[4]) aci = int_or(g.num(), -1), seen[4] = true; break;
        case 420: if (!true_colour) true_colour = &g; break;
        case 370: if (!seen[5]) e.lineweight = lineweight_of(g.num()), seen[5] = true; break;
        case 60: if (!seen[6]) e.invisible = g.num() != 0, seen[6] = true; break;
        case 67: if (!seen[7]) e.paper_space = g.num() != 0, seen[7] = true; break;
        default: break;
      }
    }
    // Decided after the loop, because groups 62 and 420 may come in either order.
    e.colour = colour_of(aci, true_colour);
    return e;
  }

  void blocks(std::span<const DxfGroup> body) {
    std::size_t i = 0;
    while (i < body.size()) {
      if (!(body[i].code == 0 && body[i].text() == "BLOCK")) {
        ++i;
        continue;
      }
      // The groups up to the next code 0 describe the block itself. The records from there to
      // ENDBLK, or to the end of the section when it is missing, are its content.
      std::size_t head_end = i + 1;
      while (head_end < body.size() && body[head_end].code != 0) ++head_end;
      auto head = body.subspan(i + 1, head_end - i - 1);
      std::size_t end = head_end;
      while (end < body.size() && !(body[end].code == 0 && body[end].text() == "ENDBLK")) ++end;
      DxfBlock b;
      b.name = std::string(trim(text(head, 2)));
      b.base = {num(head, 10), num(head, 20), num(head, 30)};
      int flags = int_or(num(head, 70), 0);
      // Bits 4 and 8 mark an external reference and an external overlay.
      b.xref = (flags & 4) || (flags & 8);
      entity_run(body.subspan(head_end, end - head_end), &b.entities);
      if (ascii_lower(b.name) == "*model_space") has_model_block_ = true;
      // When the name is already taken this block is dropped. Its entities then remain in
      // entities_, but no list refers to them.
      add(doc_.blocks_, doc_.block_index_, std::move(b));
      i = end + 1;
    }
  }

  void entities_section(std::span<const DxfGroup> body) {
    // Created even when the section is empty, and kept when it exists, so a second ENTITIES
    // section adds to the same list.
    if (!doc_.model_space_) doc_.model_space_.emplace();
    entity_run(body, &*doc_.model_space_);
  }

  DxfDocument& doc_;
  std::vector<Children> children_;
  bool has_model_block_ = false;
};

std::expected<DxfDocument, std::string> DxfDocument::read(std::string bytes) {
  // The string ends with this call; the overload for spans makes the copy that the document keeps.
  return read(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<DxfDocument, std::string> DxfDocument::read(std::span<const std::uint8_t> bytes) {
  DxfDocument doc;
  doc.bytes_.assign(bytes.begin(), bytes.end());
  // Moving the vector keeps its buffer, so the view stays valid in the moved document.
  const std::string_view data(doc.bytes_.data(), doc.bytes_.size());
  return parse(std::move(doc), data);
}

std::expected<DxfDocument, std::string> DxfDocument::read_borrowed(std::span<const std::uint8_t> bytes) {
  // Nothing is copied, so the caller's bytes must outlive the document, whose groups refer to
  // them.
  return parse(DxfDocument(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::expected<DxfDocument, std::string> DxfDocument::parse(DxfDocument doc, std::string_view data) {
  std::expected<std::vector<DxfGroup>, std::string> groups;
  // A file that begins like a binary one but lacks the full sentinel is refused here and not tried
  // as text.
  if (data.starts_with("AutoCAD Binary DXF")) {
    if (data.size() < 22 || std::memcmp(data.data(), kBinarySentinel, 21) != 0 || data[21] != '\0')
      return std::unexpected("Invalid binary DXF sentinel");
    groups = tokenize_binary(data);
  } else {
    groups = tokenize_ascii(data);
  }
  if (!groups) return std::unexpected(groups.error());
  doc.groups_ = std::move(*groups);
  // Other files can also happen to split into codes and values; without a single SECTION the input
  // is not taken for a drawing.
  bool has_section = false;
  for (const auto& g : doc.groups_)
    if (g.code == 0 && g.text() == "SECTION") {
      has_section = true;
      break;
    }
  if (!has_section) return std::unexpected("no DXF sections found");
  DxfParser(doc).parse();
  // Returning moves the vectors or constructs the result in place. Either way their buffers stay
  // where they are, and the spans into groups_ and entities_ with them.
  return doc;
}

namespace {
template <class T>
const T* lookup(const std::vector<T>& list, const std::unordered_map<std::string, std::size_t>& index,
                std::string_view name) {
  // Called for every entity: the lower-cased key's buffer is reused.
  thread_local std::string key;
  key.assign(name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = index.find(key);
  // The pointer leads into the document's own list, so it must not be kept longer than the
  // document. An unknown name gives null.
  return it == index.end() ? nullptr : &list[it->second];
}
}  // namespace

const DxfLayer* DxfDocument::layer(std::string_view n) const { return lookup(layers_, layer_index_, n); }
const DxfLinetype* DxfDocument::linetype(std::string_view n) const { return lookup(linetypes_, linetype_index_, n); }
const DxfTextStyle* DxfDocument::text_style(std::string_view n) const { return lookup(styles_, style_index_, n); }
const DxfBlock* DxfDocument::block(std::string_view n) const { return lookup(blocks_, block_index_, n); }
const DxfViewport* DxfDocument::viewport(std::string_view n) const { return lookup(viewports_, viewport_index_, n); }

}  // namespace tw2::cad
