/*
 * Turns the bytes of an STL file, binary or text, into a mesh with one normal per vertex. The
 * entry point picks the format from the leading bytes and the size, then either walks fixed-size
 * records or scans lines. Both paths hand each triangle to one helper, which appends three new
 * vertices, so neighbouring triangles share none and shade flat.
 */
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "tw2/convert3d/simple_mesh.hpp"
#include "utf8.hpp"

namespace tw2::convert3d {

namespace {

using Vec3 = std::array<float, 3>;

// A stored normal is scaled to unit length; one of near-zero length is replaced by the normal of
// the corners, so their winding decides its side. Corners (0,0,0), (1,0,0), (0,1,0) give (0,0,1).
void add_triangle(SimpleMesh& m, Vec3 a, Vec3 b, Vec3 c, Vec3 n) {
  float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  Vec3 face;
  if (len > 1e-6f) {
    face = {n[0] / len, n[1] / len, n[2] / len};
  } else {
    Vec3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    Vec3 x{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    float l = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    // Corners on one line or at one point have no normal; +Z avoids dividing by zero.
    face = l > 1e-12f ? Vec3{x[0] / l, x[1] / l, x[2] / l} : Vec3{0, 0, 1};
  }
  auto base = static_cast<std::uint32_t>(m.positions.size());
  for (const Vec3& p : {a, b, c}) {
    m.positions.push_back(p);
    m.normals.push_back(face);
  }
  m.indices.insert(m.indices.end(), {base, base + 1, base + 2});
}

// Copied, not cast: 50-byte records leave floats at unaligned addresses.
float f32_at(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

std::uint32_t u32_at(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

// The caller must have checked that 84 + 50 * n bytes are present.
SimpleMesh read_binary(std::span<const std::uint8_t> b, std::uint32_t n) {
  SimpleMesh m;
  m.positions.reserve(std::size_t{n} * 3);
  m.normals.reserve(std::size_t{n} * 3);
  m.indices.reserve(std::size_t{n} * 3);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Each record holds the normal, three corners and two bytes left unread; record 2 starts at
    // 184.
    const std::uint8_t* r = b.data() + 84 + std::size_t{i} * 50;
    auto v = [&](int k) { return Vec3{f32_at(r + 12 * k), f32_at(r + 12 * k + 4), f32_at(r + 12 * k + 8)}; };
    add_triangle(m, v(1), v(2), v(3), v(0));
  }
  return m;
}

// Words that do not parse are skipped, so later numbers move up.
std::vector<float> numbers(const std::vector<std::string_view>& tokens, std::size_t from) {
  std::vector<float> out;
  for (std::size_t i = from; i < tokens.size(); ++i)
    if (auto v = parse_float(tokens[i])) out.push_back(*v);
  return out;
}

}  // namespace

std::expected<SimpleMesh, ConvertError> read_stl(std::span<const std::uint8_t> b) {
  if (b.size() < 5) return std::unexpected(ConvertError::load("binary STL too small"));
  bool solid = std::memcmp(b.data(), "solid", 5) == 0;
  if (!solid) {
    if (b.size() < 84) return std::unexpected(ConvertError::load("binary STL too small"));
    std::uint64_t n = u32_at(b.data() + 80);
    // The 64-bit count keeps 50 * n from wrapping. Trailing bytes are accepted here.
    if (84 + 50 * n > b.size()) return std::unexpected(ConvertError::load("binary STL truncated"));
    return read_binary(b, static_cast<std::uint32_t>(n));
  }
  // A binary header may also begin with "solid"; only an exact size match tells it from text.
  if (b.size() >= 84 && 84 + 50 * std::uint64_t{u32_at(b.data() + 80)} == b.size())
    return read_binary(b, u32_at(b.data() + 80));

  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  if (!valid_utf8(text)) return std::unexpected(ConvertError::load("ASCII STL is not UTF-8"));
  SimpleMesh m;
  Vec3 normal{0, 0, 0};
  std::vector<Vec3> verts;
  std::size_t pos = 0;
  std::vector<std::string_view> tokens;
  // With <=, text ending in a newline yields one last empty line, which is skipped.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    split_whitespace(line, tokens);
    if (tokens.empty()) continue;
    if (tokens[0] == "facet") {
      auto n = numbers(tokens, 2);
      // Missing components become 0; an all-zero normal is then computed from the corners.
      normal = {n.size() > 0 ? n[0] : 0, n.size() > 1 ? n[1] : 0, n.size() > 2 ? n[2] : 0};
      verts.clear();
    } else if (tokens[0] == "vertex") {
      auto n = numbers(tokens, 1);
      if (n.size() < 3) return std::unexpected(ConvertError::load("ASCII STL vertex with fewer than 3 numbers"));
      verts.push_back({n[0], n[1], n[2]});
    } else if (tokens[0] == "endfacet") {
      if (verts.size() >= 3) add_triangle(m, verts[0], verts[1], verts[2], normal);
    }
  }
  if (m.indices.empty()) return std::unexpected(ConvertError::load("ASCII STL contains no facets"));
  return m;
}

}  // namespace tw2::convert3d
