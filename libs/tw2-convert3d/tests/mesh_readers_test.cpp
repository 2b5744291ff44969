/*
 * Checks the STL and PLY readers on small inputs built in memory, and the glTF document made from
 * their meshes. Helper functions assemble the file bytes, a reader turns them into either a mesh
 * or an error, and the tests compare positions, normals, colours, indices or the exact error text.
 * The error texts are part of what is pinned down, including which complaint comes first when a
 * header has several gaps. The last test carries meshes on through build_mesh_document and
 * finish_document, then loads the written GLB files back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vossel/testing/test_support.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tw2/testing/decimal_comma_locale.hpp"
#include "glb_check.hpp"
#include "tw2/convert3d/simple_mesh.hpp"

namespace tw2::convert3d {
namespace {

// A view, not a copy: the string has to outlive it. A temporary passed inside a reader call lasts
// until that full expression ends, which is long enough for the call but not for keeping the span.
std::span<const std::uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Lays out a binary STL: 80 bytes of header, a 4-byte count, then 50 bytes per triangle, plus any
// extra bytes at the end. With a count of 2 that is 84 + 100 = 184 bytes. Numbers are copied in
// the machine's own byte order, so this fits a little-endian host, as the format asks for.
std::string binary_stl(const std::string& header, std::uint32_t count, std::size_t extra = 0) {
  std::string s = header;
  // Pads a short header with spaces and would cut a longer one, so the count lands at offset 80.
  s.resize(80, ' ');
  s.append(reinterpret_cast<const char*>(&count), 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    // A zero normal followed by the three corners. The two bytes appended after them are the
    // attribute field of the format.
    float v[12] = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0};
    s.append(reinterpret_cast<const char*>(v), 48);
    s.append(2, '\0');
  }
  return s + std::string(extra, '\0');
}

// A header starting with "solid" does not settle the format. If the size is exactly what the count
// calls for, the file is binary: 84 bytes for a count of 0. One byte more and it is read as ASCII,
// where no facet is found. Without "solid", extra bytes at the end are accepted. The truncated
// case claims 3 triangles, 234 bytes, but has 150.
TEST(StlReader, Cases) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // empty: success
    std::size_t triangles;
  } cases[] = {
      {"empty binary with solid header", binary_stl("solid x", 0), "", 0},
      {"same plus a byte is ASCII", binary_stl("solid x", 0, 1), "ASCII STL contains no facets", 0},
      {"binary with solid header", binary_stl("solid x", 2), "", 2},
      {"binary with trailing bytes", binary_stl("bin", 1, 7), "", 1},
      {"truncated", binary_stl("bin", 3).substr(0, 150), "binary STL truncated", 0},
      {"tiny", "soli", "binary STL too small", 0},
      {"short binary", "abcdefgh", "binary STL too small", 0},
      {"not utf-8", "solid \xff\n", "ASCII STL is not UTF-8", 0},
      {"two numbers", "solid\nfacet normal 0 0 1\nvertex 1 2\n", "ASCII STL vertex with fewer than 3 numbers", 0},
      {"four vertices use three",
       "solid t\nfacet normal 0 0 0\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nvertex 5 5 5\nendloop\nendfacet\nendsolid\n",
       "", 1},
  };
  for (const auto& c : cases) {
    auto m = read_stl(bytes(c.input));
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.name << ": " << m.error().text();
      // There are three indices per triangle, so the facet with four vertices yields 3 and its
      // last vertex is dropped. The triangles column has no meaning for the failing cases.
      EXPECT_EQ(m->indices.size(), 3 * c.triangles) << c.name;
      EXPECT_FALSE(m->colors) << c.name;
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().text(), "failed to load file: " + c.error) << c.name;
    }
  }
}

TEST(StlReader, NumbersOutOfRangeIgnoreTheProcessLocale) {
  // 1.5e39 is beyond a float: read as infinity, not (under a decimal comma)
  // as the 1 before the point.
  tw2::testing::DecimalCommaLocale comma;
  // Without the locale in force the checks below would pass and prove nothing, so the test stops
  // here.
  ASSERT_TRUE(comma.active());
  auto m = read_stl(bytes("solid t\nfacet normal 0 0 1\nouter loop\nvertex 1.5e39 0.5 0\nvertex 1 0 0\nvertex 0 1 0\n"
                          "endloop\nendfacet\nendsolid\n"));
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_FALSE(m->positions.empty());
  EXPECT_TRUE(std::isinf(m->positions[0][0]));
  // Under a decimal comma, a parser that follows the locale would stop at the point and give 0.
  EXPECT_EQ(m->positions[0][1], 0.5f);
}

// A zero normal is replaced by one worked out from the corners: (1,0,0) cross (0,1,0) is (0,0,1).
// If the corners coincide as well, (0,0,1) is the fallback. In "facet 0 0 1" the first 0 is
// skipped in place of the word normal, which leaves 0 and 1 with the missing third number taken as
// 0. Tokens that are not numbers are skipped, so "0 nan(1) 1 0" reads as 0, 1, 0.
TEST(StlReader, AsciiNormals) {
  struct Case {
    std::string facet;
    std::string v;
    std::array<float, 3> normal;
  } cases[] = {
      {"facet normal 0 0 0", "vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0", {0, 0, 1}},
      {"facet 0 0 1", "vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0", {0, 1, 0}},  // the token after facet is skipped
      {"facet normal 0 0 0", "vertex 1 1 1\nvertex 1 1 1\nvertex 1 1 1", {0, 0, 1}},
      {"facet normal 0 0 5", "vertex 1 a 2 3\nvertex 1 1 1\nvertex 1 1 1", {0, 0, 1}},
      {"facet normal 0 nan(1) 1 0", "vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0", {0, 1, 0}},  // nan(1) is no number
  };
  for (const auto& c : cases) {
    auto m = read_stl(bytes("solid\n" + c.facet + "\n" + c.v + "\nendfacet\n"));
    ASSERT_TRUE(m) << c.facet;
    EXPECT_EQ(m->normals[0], c.normal) << c.facet;
  }
  // Skipping applies to vertices too: "1 a 2 3" gives 1, 2, 3, and "1 nan() 1 1" gives 1, 1, 1.
  auto m = read_stl(bytes("solid\nfacet normal 0 0 5\nvertex 1 a 2 3\nvertex 1 nan() 1 1\nvertex 1 1 1\nendfacet\n"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->positions[0], (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(m->positions[1], (std::array<float, 3>{1, 1, 1}));
}

// Wraps the parts into an ASCII PLY. The header has to end in a newline, or end_header would run
// on from its last line.
std::string ply(const std::string& header, const std::string& body) {
  return "ply\nformat ascii 1.0\n" + header + "end_header\n" + body;
}

// Most headers break off one word earlier or later than another, which fixes the message for each
// missing part. Among the bodies, the face 3 0 1 3 fails because three vertices allow indices 0 to
// 2, and the face 2 0 1 is valid but has too few corners for a triangle.
TEST(PlyReader, Errors) {
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"ply\nformat ascii 1.0\n", "PLY missing end_header"},
      {"ply\xff\nend_header\n", "PLY header is not UTF-8"},
      {"plx\nend_header\n", "missing ply magic"},
      {"ply\nformat binary_big_endian 1.0\nend_header\n", "unsupported PLY format: Some(\"binary_big_endian\")"},
      {"ply\nformat\nend_header\n", "unsupported PLY format: None"},
      // The line holding end_header is still a header line, read in full.
      {"ply end_header\n", "missing ply magic"},
      {"ply\nformat end_header\n", "unsupported PLY format: Some(\"end_header\")"},
      {"ply\nformat ascii 1.0\nelement end_header\n", "element count"},
      {ply("element vertex -1\n", ""), "element count"},
      {ply("element\n", ""), "element name"},
      {ply("property float x\n", ""), "property before element"},
      {ply("element vertex 1\nproperty\n", ""), "property type"},
      {ply("element vertex 1\nproperty float\n", ""), "property name"},
      {ply("element vertex 1\nproperty list uchar\n", ""), "list item type"},
      {ply("element vertex 1\nproperty half x\n", ""), "unsupported PLY type: half"},
      {"ply\nelement vertex 0\nend_header\n", "PLY missing format line"},
      {ply("element vertex 1\nproperty float x\nproperty float y\n", "0 0"), "PLY vertex missing z"},
      {ply("element vertex 1\nproperty float x\nproperty float y\nproperty float z\n", "0 0"),
       "PLY ascii: expected number for vertex property"},
      {ply("element vertex 1\nproperty float x\nproperty float y\nproperty float z\n", "0 nan(1) 0"),
       "PLY ascii: expected number for vertex property"},
      {ply("element face 1\nproperty list uchar int vertex_indices\n", "3 0 1 2"), "PLY missing vertex element"},
      {ply("element vertex 3\nproperty float x\nproperty float y\nproperty float z\nelement face 1\nproperty list uchar int vertex_indices\n",
           "0 0 0 1 0 0 0 1 0 3 0 1 3"),
       "PLY face index out of range"},
      {ply("element vertex 2\nproperty float x\nproperty float y\nproperty float z\nelement face 1\nproperty list uchar int vertex_indices\n",
           "0 0 0 1 0 0 2 0 1"),
       "PLY contains no triangle faces"},
      {"ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\nend_header\n\x01\x02",
       "PLY binary body truncated"},
  };
  for (const auto& c : cases) {
    auto m = read_ply(bytes(c.input));
    // The cases have no name, so the expected error serves as the label.
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(m.error().text(), "failed to load file: " + c.error);
  }
}

TEST(PlyReader, Meshes) {
  const std::string vertices = "element vertex 4\nproperty float x\nproperty float y\nproperty float z\n";
  auto quad = read_ply(bytes(ply("comment this is not the end_header\n" + vertices + "element face 1\nproperty list uchar int vertex_indices\n",
                                 "0 0 0 1 0 0 1 1 0 0 1 0 4 0 1 2 3")));
  // The comment's end_header ends the header: what follows is the body.
  EXPECT_FALSE(quad);

  // A count may carry a plus sign, and line breaks in the body count as mere space between
  // numbers. The four corners become a fan around the first one, (0,1,2) and (0,2,3). The file has
  // no normals, so they come from the faces.
  auto m = read_ply(bytes(ply("element vertex +4\nproperty float x\nproperty float y\nproperty float z\nelement face 1\nproperty list uchar int vertex_indices\n",
                              "0 0 0\n1 0 0 1 1 0 0 1 0 4 0 1 2 3")));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(m->normals[0], (std::array<float, 3>{0, 0, 1}));

  auto extra = read_ply(bytes(ply(vertices + "element face 1\nproperty list uchar int vertex_indices\nproperty list uchar float texcoord\n",
                                  "0 0 0 1 0 0 1 1 0 0 1 0 3 0 1 2 2 3.7 0.2")));
  ASSERT_TRUE(extra);
  // The coordinates 3.7 and 0.2 join the face as 3 and 0: a fan of five indices.
  EXPECT_EQ(extra->indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3, 0, 3, 0}));

  // Colours of type uchar are scaled by 255, so 51 becomes 0.2, while float colours are taken as
  // they stand. Alpha is filled in as 1. The normal 0, 3, 4 has length 5 and is scaled to 0, 0.6,
  // 0.8.
  for (const char* type : {"uchar", "float"}) {
    std::string t = type;
    auto c = read_ply(bytes(ply("element vertex 3\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float a\nproperty float b\nproperty " +
                                    t + " red\nproperty " + t + " green\nproperty " + t + " blue\nelement face 1\nproperty list uchar int vertex_indices\n",
                                "0 0 0 0 3 4 255 0 51 1 0 0 0 3 4 255 0 51 0 1 0 0 3 4 255 0 51 3 0 1 2")));
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->normals[0], (std::array<float, 3>{0, 0.6f, 0.8f}));  // nx and the two after it
    ASSERT_TRUE(c->colors);
    if (t == "uchar") EXPECT_EQ((*c->colors)[0], (std::array<float, 4>{1, 0, 0.2f, 1}));
    else EXPECT_EQ((*c->colors)[0], (std::array<float, 4>{255, 0, 51, 1}));
  }

  // The binary body starts right after the newline of end_header: 36 bytes of positions, one count
  // byte and 12 bytes of indices, without padding. The parts are appended one by one because a
  // struct holding the count and the indices would be padded.
  std::string bin = "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\nelement face 1\nproperty list uchar uint vertex_indices\nend_header\n";
  float v[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  bin.append(reinterpret_cast<const char*>(v), sizeof v);
  std::uint8_t n = 3;
  std::uint32_t idx[3] = {0, 1, 2};
  bin.append(reinterpret_cast<const char*>(&n), 1);
  bin.append(reinterpret_cast<const char*>(idx), sizeof idx);
  auto b = read_ply(bytes(bin));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->positions[1], (std::array<float, 3>{1, 0, 0}));

  // An element without properties reads nothing, whatever count it claims:
  // the read ends at once instead of spinning through 2^64 empty rows.
  auto empty_rows = read_ply(bytes(ply("element padding 18446744073709551615\n" + vertices +
                                           "element face 1\nproperty list uchar int vertex_indices\n",
                                       "0 0 0 1 0 0 1 1 0 0 1 0 3 0 1 2")));
  ASSERT_TRUE(empty_rows) << empty_rows.error().text();
  // The padding element is declared ahead of the vertices, so the reader has to get past it before
  // it reaches any real data.
  EXPECT_EQ(empty_rows->indices, (std::vector<std::uint32_t>{0, 1, 2}));
}

// The mesh is named after the file without its extension. In the second half that name is the byte
// 0xFF, which is not UTF-8 and cannot go into JSON, so "mesh" is used. With the preview flag off
// there is no material at all and the primitive does not refer to one; with it on, a default
// material is added.
TEST(MeshDocument, StlAndPlyBecomeOneMeshGlb) {
  vossel::testing::TempDir dir;
  auto stl = read_stl(bytes(binary_stl("bin", 2)));
  GltfDocument doc = build_mesh_document(*stl, "/x/bracket.stl", false);
  EXPECT_EQ(doc.meshes[0]["name"], "bracket");
  EXPECT_TRUE(doc.materials.empty());
  EXPECT_FALSE(doc.meshes[0]["primitives"][0].contains("material"));
  // glTF requires min and max on the accessor of the positions, which comes first; the second
  // accessor goes without.
  EXPECT_TRUE(doc.accessors[0].contains("min"));
  EXPECT_FALSE(doc.accessors[1].contains("min"));
  // The document is moved from here, so all checks on it have to come before. The ones after it
  // use the file as loaded back.
  ASSERT_TRUE(finish_document(std::move(doc), dir / "bracket.glb"));
  auto model = testing::load_glb((dir / "bracket.glb").string());
  EXPECT_EQ(model.meshes[0].primitives[0].attributes.count("COLOR_0"), 0u);

  auto ply_mesh = read_ply(bytes(ply("element vertex 3\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\nelement face 1\nproperty list uchar int vertex_indices\n",
                                     "0 0 0 255 0 0 1 0 0 0 255 0 0 1 0 0 0 255 3 0 1 2")));
  GltfDocument pdoc = build_mesh_document(*ply_mesh, std::string("/x/\xff.ply"), true);
  EXPECT_EQ(pdoc.nodes[0]["name"], "mesh");
  // Comparing the text rather than the values also fixes the order of the keys and the way numbers
  // are written, such as 1.0 and 0.0.
  EXPECT_EQ(json_to_string(pdoc.materials[0]),
            R"({"name":"TW2 Preview Default","pbrMetallicRoughness":{"baseColorFactor":[0.6,0.6,0.64,1.0],"metallicFactor":0.0,"roughnessFactor":0.55},"doubleSided":true})");
  // The accessor is found through the attribute, so the check does not depend on its place in the
  // list. The colours were uchar in the file but are stored as four floats, alpha included.
  auto color = pdoc.meshes[0]["primitives"][0]["attributes"]["COLOR_0"].get<std::size_t>();
  EXPECT_EQ(pdoc.accessors[color]["componentType"], kFloat);
  EXPECT_EQ(pdoc.accessors[color]["type"], "VEC4");
  ASSERT_TRUE(finish_document(std::move(pdoc), dir / "c.glb"));
  auto pm = testing::load_glb((dir / "c.glb").string());
  EXPECT_EQ(pm.materials.size(), 1u);
}

}  // namespace
}  // namespace tw2::convert3d
