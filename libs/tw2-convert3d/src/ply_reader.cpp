/*
 * Turns the bytes of a PLY file into a SimpleMesh with positions, triangle indices, normals and
 * optional colours. read_ply parses the header into a list of Elements, then walks them in header
 * order while a BodyReader hands out one value per call, so the body has to be consumed exactly as
 * declared, including elements the mesh has no use for. Vertex rows are gathered as plain doubles
 * and interpreted through a Layout only after the whole body is read, which lets faces come before
 * vertices. Malformed input ends in a load error, not in a partial mesh.
 */
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "tw2/convert3d/simple_mesh.hpp"
#include "utf8.hpp"

namespace tw2::convert3d {

namespace {

enum class Scalar { F32, F64, U8, I8, U16, I16, U32, I32 };

std::optional<Scalar> scalar_type(std::string_view n) {
  if (n == "float" || n == "float32") return Scalar::F32;
  if (n == "double" || n == "float64") return Scalar::F64;
  if (n == "uchar" || n == "uint8") return Scalar::U8;
  if (n == "char" || n == "int8") return Scalar::I8;
  if (n == "ushort" || n == "uint16") return Scalar::U16;
  if (n == "short" || n == "int16") return Scalar::I16;
  if (n == "uint" || n == "uint32") return Scalar::U32;
  if (n == "int" || n == "int32") return Scalar::I32;
  return std::nullopt;
}

// Bytes one value takes in a binary body. F32, U32 and I32 share the default, so a new Scalar of
// another width needs its own case.
std::size_t scalar_size(Scalar s) {
  switch (s) {
    case Scalar::F64: return 8;
    case Scalar::U8:
    case Scalar::I8: return 1;
    case Scalar::U16:
    case Scalar::I16: return 2;
    default: return 4;
  }
}

struct Property {
  std::string name;
  bool list = false;
  Scalar type = Scalar::F32;  // scalar type, or the item type of a list
  // Read only when list is set; scalar properties carry U8 here as a filler.
  Scalar count_type = Scalar::U8;
};

struct Element {
  std::string name;
  std::uint64_t count = 0;
  std::vector<Property> props;
};

// Where the wanted properties sit in a vertex row. These are property indices, and they double as
// value indices because a row stores exactly one value per property, lists included.
struct Layout {
  std::size_t x = 0, y = 0, z = 0;
  std::optional<std::size_t> nx, red, alpha;
  bool red_is_float = false;
};

ConvertError fail(std::string text) { return ConvertError::load(std::move(text)); }

// Converts a list count. The negated test sends NaN and negatives to 0, and large values saturate,
// because casting a double outside the target's range is undefined: -1 gives 0, 3.7 gives 3.
std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// Same clamping for vertex indices. An index of 5e9 becomes 4294967295, which the range check in
// read_ply then refuses unless there really are that many vertices.
std::uint32_t to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(v);
}

// Yields the body's values one at a time, in the file's format.
class BodyReader {
 public:
  BodyReader(bool ascii, std::span<const std::uint8_t> body) : ascii_(ascii), body_(body) {
    text_ = std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
  }

  // Returns the next value widened to double, which holds every Scalar type exactly. In ascii the
  // declared type is ignored and the next whitespace-separated token is parsed, so line breaks
  // carry no meaning; in binary the type decides how many bytes are taken. The label only serves
  // the ascii error text.
  std::expected<double, ConvertError> next(Scalar type, const char* label) {
    if (ascii_) {
      while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      std::size_t s = pos_;
      while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      auto v = parse_double(text_.substr(s, pos_ - s));
      if (!v) return std::unexpected(fail(std::string("PLY ascii: expected number for ") + label));
      return *v;
    }
    std::size_t n = scalar_size(type);
    // pos_ moves forward only after this test, so it never passes the end and the subtraction
    // cannot wrap.
    if (n > body_.size() - pos_) return std::unexpected(fail("PLY binary body truncated"));
    const std::uint8_t* p = body_.data() + pos_;
    pos_ += n;
    switch (type) {
      // Floats are copied in the host's byte order, so this relies on a little-endian host; the
      // integer cases below assemble their bytes explicitly.
      case Scalar::F32: { float f; std::memcpy(&f, p, 4); return f; }
      case Scalar::F64: { double d; std::memcpy(&d, p, 8); return d; }
      case Scalar::U8: return p[0];
      case Scalar::I8: return static_cast<std::int8_t>(p[0]);
      case Scalar::U16: return static_cast<std::uint16_t>(p[0] | p[1] << 8);
      case Scalar::I16: return static_cast<std::int16_t>(p[0] | p[1] << 8);
      case Scalar::U32: return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24);
      case Scalar::I32: return static_cast<std::int32_t>(p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24);
    }
    return 0.0;
  }

  // Upper bound on the values still to come, for bounding reservations.
  std::size_t remaining() const { return body_.size() - std::min(pos_, body_.size()); }

 private:
  bool ascii_;
  std::span<const std::uint8_t> body_;
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<SimpleMesh, ConvertError> read_ply(std::span<const std::uint8_t> b) {
  std::string_view all(reinterpret_cast<const char*>(b.data()), b.size());
  std::size_t end = all.find("end_header");
  if (end == std::string_view::npos) return std::unexpected(fail("PLY missing end_header"));
  // The marker's own line is a header line too: "format end_header" has a
  // format token, it is not a format line cut short.
  std::size_t body_at = end + 10;
  std::string_view header = all.substr(0, body_at);
  while (body_at < all.size() && all[body_at] == '\r') ++body_at;
  // Just one newline is dropped: in a binary body a second 0x0A byte is already data.
  if (body_at < all.size() && all[body_at] == '\n') ++body_at;
  if (!valid_utf8(header)) return std::unexpected(fail("PLY header is not UTF-8"));

  std::vector<std::string_view> lines;
  for (std::size_t p = 0; p <= header.size();) {
    std::size_t nl = header.find('\n', p);
    if (nl == std::string_view::npos) nl = header.size();
    lines.push_back(header.substr(p, nl - p));
    p = nl + 1;
  }
  std::vector<std::string_view> tok;
  split_whitespace(lines.empty() ? std::string_view{} : lines[0], tok);
  if (!(tok.size() == 1 && tok[0] == "ply")) return std::unexpected(fail("missing ply magic"));

  std::optional<bool> ascii;
  std::vector<Element> elements;
  // Lines starting with other keywords, such as comment, fall through and are ignored.
  for (std::size_t li = 1; li < lines.size(); ++li) {
    split_whitespace(lines[li], tok);
    if (tok.empty()) continue;
    if (tok[0] == "format") {
      if (tok.size() < 2) return std::unexpected(fail("unsupported PLY format: None"));
      if (tok[1] == "ascii") ascii = true;
      else if (tok[1] == "binary_little_endian") ascii = false;
      else return std::unexpected(fail("unsupported PLY format: Some(\"" + std::string(tok[1]) + "\")"));
    } else if (tok[0] == "element") {
      if (tok.size() < 2) return std::unexpected(fail("element name"));
      if (tok.size() < 3) return std::unexpected(fail("element count"));
      std::string_view c = tok[2];
      // from_chars does not accept a leading plus, so one is removed: "+12" reads as 12. The test
      // below also refuses "12x", because parsing must reach the token's end.
      if (!c.empty() && c.front() == '+') c.remove_prefix(1);
      std::uint64_t count = 0;
      auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), count);
      if (c.empty() || ec != std::errc{} || p != c.data() + c.size()) return std::unexpected(fail("element count"));
      elements.push_back({std::string(tok[1]), count, {}});
    } else if (tok[0] == "property") {
      // A property belongs to the element declared last, so there must be one already.
      if (elements.empty()) return std::unexpected(fail("property before element"));
      if (tok.size() < 2) return std::unexpected(fail("property type"));
      Property prop;
      auto type_of = [&](std::string_view n) -> std::expected<Scalar, ConvertError> {
        auto t = scalar_type(n);
        if (!t) return std::unexpected(fail("unsupported PLY type: " + std::string(n)));
        return *t;
      };
      if (tok[1] == "list") {
        if (tok.size() < 3) return std::unexpected(fail("list count type"));
        auto ct = type_of(tok[2]);
        if (!ct) return std::unexpected(ct.error());
        if (tok.size() < 4) return std::unexpected(fail("list item type"));
        auto it = type_of(tok[3]);
        if (!it) return std::unexpected(it.error());
        if (tok.size() < 5) return std::unexpected(fail("list name"));
        prop = {std::string(tok[4]), true, *it, *ct};
      } else {
        auto t = type_of(tok[1]);
        if (!t) return std::unexpected(t.error());
        if (tok.size() < 3) return std::unexpected(fail("property name"));
        prop = {std::string(tok[2]), false, *t, Scalar::U8};
      }
      elements.back().props.push_back(std::move(prop));
    }
  }
  if (!ascii) return std::unexpected(fail("PLY missing format line"));
  auto body = b.subspan(std::min(body_at, b.size()));
  // Only ascii bodies are text; a binary body may hold arbitrary bytes.
  if (*ascii && !valid_utf8(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())))
    return std::unexpected(fail("PLY body is not UTF-8"));

  BodyReader reader(*ascii, body);
  // Rows are kept flat (one value list and the start of each row) and faces
  // go straight into the triangle fan, so memory grows with the body's bytes
  // and not with per-row allocations.
  std::vector<double> values;
  std::vector<std::size_t> row_start;
  std::vector<std::uint32_t> face;
  std::optional<Layout> layout;
  SimpleMesh m;
  for (const auto& el : elements) {
    bool vertex = el.name == "vertex";
    if (vertex) {
      Layout l;
      // Finds the first scalar property of that name; a list called "x" does not count as a
      // coordinate.
      auto find = [&](const char* n) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < el.props.size(); ++i)
          if (!el.props[i].list && el.props[i].name == n) return i;
        return std::nullopt;
      };
      auto x = find("x"), y = find("y"), z = find("z");
      if (!x) return std::unexpected(fail("PLY vertex missing x"));
      if (!y) return std::unexpected(fail("PLY vertex missing y"));
      if (!z) return std::unexpected(fail("PLY vertex missing z"));
      l.x = *x, l.y = *y, l.z = *z;
      l.nx = find("nx");
      l.red = find("red");
      l.alpha = find("alpha");
      if (l.red) l.red_is_float = el.props[*l.red].type == Scalar::F32 || el.props[*l.red].type == Scalar::F64;
      // With several vertex elements the last layout applies to the rows of all of them.
      layout = l;
    }
    // A row without properties reads nothing: its count, however large,
    // would only spin.
    if (el.props.empty()) continue;
    // A huge declared count does not run on for long in a binary body: each row with a scalar or
    // list takes at least one byte, so the reader soon reports truncation.
    for (std::uint64_t r = 0; r < el.count; ++r) {
      face.clear();
      if (vertex) row_start.push_back(values.size());
      for (const auto& prop : el.props) {
        if (!prop.list) {
          auto v = reader.next(prop.type, vertex ? "vertex property" : "face scalar");
          if (!v) return std::unexpected(v.error());
          if (vertex) values.push_back(*v);
          continue;
        }
        auto n = reader.next(prop.count_type, vertex ? "list count" : "face list count");
        if (!n) return std::unexpected(n.error());
        std::uint64_t count = to_u64(*n);
        bool keep = !vertex && (el.name == "face" || prop.name.find("vertex_ind") != std::string::npos);
        for (std::uint64_t k = 0; k < count; ++k) {
          auto v = reader.next(prop.type, vertex ? "list item" : "face index");
          if (!v) return std::unexpected(v.error());
          if (keep) face.push_back(to_u32(*v));
        }
        // A list in a vertex row leaves a single 0 in its place, keeping value and property
        // indices equal: with x, a list, y, z, the y stays at index 2.
        if (vertex) values.push_back(0);
      }
      // The face 4 5 6 7 becomes the triangles 4 5 6 and 4 6 7; fewer than three indices give
      // none.
      if (el.name == "face")
        for (std::size_t j = 0; j + 2 < face.size(); ++j) m.indices.insert(m.indices.end(), {face[0], face[j + 1], face[j + 2]});
    }
  }
  if (!layout) return std::unexpected(fail("PLY missing vertex element"));

  const std::size_t V = row_start.size();
  // A row ends where the next begins, the last one at the end of values: starts 0 and 3 with 6
  // values make two rows of 3.
  auto row_size = [&](std::size_t r) { return (r + 1 < V ? row_start[r + 1] : values.size()) - row_start[r]; };
  // Rows of an earlier vertex element may be shorter than the last layout.
  auto at = [&](std::size_t r, std::size_t i) { return i < row_size(r) ? values[row_start[r] + i] : 0.0; };
  for (std::size_t r = 0; r < V; ++r)
    m.positions.push_back({float(at(r, layout->x)), float(at(r, layout->y)), float(at(r, layout->z))});
  if (m.indices.empty()) return std::unexpected(fail("PLY contains no triangle faces"));
  // Has to precede the normal computation, which uses these indices on positions and acc
  // unchecked.
  for (auto i : m.indices)
    if (i >= V) return std::unexpected(fail("PLY face index out of range"));

  // A normal or colour needs three properties of the row; rows too short to
  // hold them count as having none.
  auto fits = [&](std::optional<std::size_t> first) {
    if (!first) return false;
    for (std::size_t r = 0; r < V; ++r)
      if (*first + 2 >= row_size(r)) return false;
    return true;
  };
  // Stored normals are scaled to unit length; one too short to have a direction, or holding NaN,
  // becomes +Z.
  if (fits(layout->nx)) {
    std::size_t n = *layout->nx;
    for (std::size_t r = 0; r < V; ++r) {
      float x = float(at(r, n)), y = float(at(r, n + 1)), z = float(at(r, n + 2));
      float l = std::sqrt(x * x + y * y + z * z);
      m.normals.push_back(l > 1e-6f ? std::array<float, 3>{x / l, y / l, z / l} : std::array<float, 3>{0, 0, 1});
    }
  } else {
    std::vector<std::array<double, 3>> acc(V, {0, 0, 0});
    // The cross product is summed without normalising, so its length, twice the triangle's area,
    // weights larger triangles more. Vertices no triangle uses keep a zero sum and get +Z below.
    for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
      const auto& a = m.positions[m.indices[t]];
      const auto& bb = m.positions[m.indices[t + 1]];
      const auto& c = m.positions[m.indices[t + 2]];
      float u[3] = {bb[0] - a[0], bb[1] - a[1], bb[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
      float x[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
      for (int k = 0; k < 3; ++k)
        for (int d = 0; d < 3; ++d) acc[m.indices[t + k]][d] += x[d];
    }
    for (const auto& s : acc) {
      double l = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
      m.normals.push_back(l > 1e-12 ? std::array<float, 3>{float(s[0] / l), float(s[1] / l), float(s[2] / l)}
                                    : std::array<float, 3>{0, 0, 1});
    }
  }
  if (fits(layout->red)) {
    // Integer colours are taken as 0 to 255, so 51 becomes 0.2; float colours pass unchanged.
    // Red's type sets the scale for alpha too, and a row without alpha is opaque.
    double scale = layout->red_is_float ? 1.0 : 1.0 / 255.0;
    std::size_t r0 = *layout->red;
    std::vector<std::array<float, 4>> colors;
    colors.reserve(V);
    for (std::size_t r = 0; r < V; ++r) {
      double a = layout->alpha && *layout->alpha < row_size(r) ? at(r, *layout->alpha) * scale : 1.0;
      colors.push_back({float(at(r, r0) * scale), float(at(r, r0 + 1) * scale), float(at(r, r0 + 2) * scale), float(a)});
    }
    m.colors = std::move(colors);
  }
  return m;
}

}  // namespace tw2::convert3d
