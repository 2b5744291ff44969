/*
 * Builds test inputs, writes them to disk and reads pictures and raw bytes back for checking.
 * Geometry goes from cube_mesh or sphere_mesh into write_glb, which packs it into one buffer and
 * passes the result to write_bytes; one_region_skeleton goes into write_spine, which adds a page
 * image and, if asked, an atlas. The functions share no state except the files at the paths they
 * are given. The image writers report failure through fatal gtest assertions, which return from
 * the helper while the calling test goes on.
 */
#pragma once
// Fixtures the worker's tests make themselves: PNG textures, an HDR
// environment, GLB shapes of known colours, and reading pictures back.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <stb_image.h>
#include <stb_image_write.h>

namespace tw2::thumb_worker::testing {

namespace fs = std::filesystem;

// The assimp-testmodels corpus, read in place.
inline fs::path assimp_models() {
  const char* env = std::getenv("TW2_ASSIMP_MODELS");
  return env != nullptr ? env : "/usr/share/assimp/models";
}

struct Picture {
  int width = 0;
  int height = 0;
  // Four bytes per pixel, rows packed without padding from the top; empty when the load failed.
  std::vector<std::uint8_t> rgba;
  // Does no range check. In a picture 64 wide, at(3, 2) starts at byte (2 * 64 + 3) * 4 = 524.
  const std::uint8_t* at(int x, int y) const { return &rgba[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

inline Picture read_picture(const fs::path& path) {
  Picture p;
  int channels = 0;
  // The last argument makes stb deliver RGBA whatever the file holds, so `channels`, the file's
  // own count, goes unused.
  stbi_uc* data = stbi_load(path.c_str(), &p.width, &p.height, &channels, 4);
  if (data == nullptr) return p;
  p.rgba.assign(data, data + static_cast<std::size_t>(p.width) * p.height * 4);
  stbi_image_free(data);
  return p;
}

inline void write_png(const fs::path& path, int width, int height, const std::vector<std::uint8_t>& rgba) {
  // The stride of width * 4 means tightly packed rows, so `rgba` must hold width * height * 4
  // bytes.
  ASSERT_NE(stbi_write_png(path.c_str(), width, height, 4, rgba.data(), width * 4), 0) << path;
}

// `rgba` reads as 0xRRGGBBAA: shifts of 24, 16, 8 and 0 turn 0xFF0000FF into the bytes FF 00 00
// FF, opaque red.
inline void write_solid_png(const fs::path& path, int width, int height, std::uint32_t rgba) {
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < width * height; ++i)
    for (int c = 0; c < 4; ++c) pixels.push_back(static_cast<std::uint8_t>(rgba >> (24 - 8 * c)));
  write_png(path, width, height, pixels);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// An equirectangular environment: bright green sky over a dark ground.
inline void write_hdr(const fs::path& path) {
  const int w = 64, h = 32;
  std::vector<float> pixels;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows 0 to 15 of the 32 are sky. Green at 8.0 lies beyond what an 8-bit picture can hold.
      bool sky = y < h / 2;
      pixels.insert(pixels.end(), {sky ? 0.5f : 0.05f, sky ? 8.0f : 0.05f, sky ? 0.5f : 0.05f});
    }
  ASSERT_NE(stbi_write_hdr(path.c_str(), w, h, 3, pixels.data()), 0);
}

// Positions and normals run in parallel, three floats per vertex; three indices make a triangle,
// and 16 bits limit a mesh to 65536 vertices.
struct Mesh {
  std::vector<float> positions;
  std::vector<float> normals;
  std::vector<std::uint16_t> indices;
};

inline Mesh cube_mesh(float edge) {
  Mesh m;
  const float h = edge / 2;
  // Each face: normal axis and sign, four corners.
  for (int axis = 0; axis < 3; ++axis) {
    for (float sign : {-1.0f, 1.0f}) {
      // Taking the next two axes in cyclic order keeps u, v and the normal axis right-handed, so
      // the corners run counter-clockwise seen from the positive side.
      int u = (axis + 1) % 3, v = (axis + 2) % 3;
      auto base = static_cast<std::uint16_t>(m.positions.size() / 3);
      const float corners[4][2] = {{-h, -h}, {h, -h}, {h, h}, {-h, h}};
      for (const auto& c : corners) {
        float p[3], n[3] = {0, 0, 0};
        p[axis] = sign * h;
        p[u] = c[0];
        p[v] = c[1];
        n[axis] = sign;
        m.positions.insert(m.positions.end(), p, p + 3);
        m.normals.insert(m.normals.end(), n, n + 3);
      }
      // The negative side reverses the winding, so both faces of an axis still face outwards.
      if (sign > 0) m.indices.insert(m.indices.end(), {base, uint16_t(base + 1), uint16_t(base + 2), base, uint16_t(base + 2), uint16_t(base + 3)});
      else m.indices.insert(m.indices.end(), {base, uint16_t(base + 2), uint16_t(base + 1), base, uint16_t(base + 3), uint16_t(base + 2)});
    }
  }
  return m;
}

inline Mesh sphere_mesh(float radius, int rings, int segments) {
  Mesh m;
  for (int r = 0; r <= rings; ++r) {
    float phi = std::numbers::pi_v<float> * static_cast<float>(r) / static_cast<float>(rings);
    // The seam vertex is stored twice, giving segments + 1 per ring; 16 rings of 32 segments make
    // 17 * 33 = 561 vertices.
    for (int s = 0; s <= segments; ++s) {
      float theta = 2 * std::numbers::pi_v<float> * static_cast<float>(s) / static_cast<float>(segments);
      float n[3] = {std::sin(phi) * std::cos(theta), std::cos(phi), std::sin(phi) * std::sin(theta)};
      m.normals.insert(m.normals.end(), n, n + 3);
      for (float c : n) m.positions.push_back(c * radius);
    }
  }
  for (int r = 0; r < rings; ++r)
    for (int s = 0; s < segments; ++s) {
      auto a = static_cast<std::uint16_t>(r * (segments + 1) + s);
      auto b = static_cast<std::uint16_t>(a + segments + 1);
      m.indices.insert(m.indices.end(), {a, uint16_t(a + 1), b, uint16_t(a + 1), uint16_t(b + 1), b});
    }
  return m;
}

// A binary glTF holding one mesh with one material of `rgb` (not metallic).
inline void write_glb(const fs::path& path, const Mesh& mesh, const float rgb[3]) {
  std::string bin;
  // Padding after each array starts the next on a four-byte boundary, as glTF asks. For a cube the
  // offsets are 0, 288 and 576.
  auto append = [&](const void* data, std::size_t size) {
    bin.append(static_cast<const char*>(data), size);
    while (bin.size() % 4 != 0) bin.push_back('\0');
  };
  std::size_t pos_offset = 0;
  append(mesh.positions.data(), mesh.positions.size() * 4);
  std::size_t normal_offset = bin.size();
  append(mesh.normals.data(), mesh.normals.size() * 4);
  std::size_t index_offset = bin.size();
  append(mesh.indices.data(), mesh.indices.size() * 2);
  // glTF requires min and max on the position accessor; the first vertex replaces these extreme
  // starting values.
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
    lo[i % 3] = std::min(lo[i % 3], mesh.positions[i]);
    hi[i % 3] = std::max(hi[i % 3], mesh.positions[i]);
  }
  std::size_t count = mesh.positions.size() / 3;
  nlohmann::json doc = {
      {"asset", {{"version", "2.0"}}},
      {"scene", 0},
      {"scenes", {{{"nodes", {0}}}}},
      {"nodes", {{{"mesh", 0}}}},
      {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}, {"NORMAL", 1}}}, {"indices", 2}, {"material", 0}}}}}}},
      {"materials",
       {{{"pbrMetallicRoughness",
          {{"baseColorFactor", {rgb[0], rgb[1], rgb[2], 1.0}}, {"metallicFactor", 0.0}, {"roughnessFactor", 0.6}}}}}},
      {"buffers", {{{"byteLength", bin.size()}}}},
      {"bufferViews",
       {{{"buffer", 0}, {"byteOffset", pos_offset}, {"byteLength", mesh.positions.size() * 4}},
        {{"buffer", 0}, {"byteOffset", normal_offset}, {"byteLength", mesh.normals.size() * 4}},
        {{"buffer", 0}, {"byteOffset", index_offset}, {"byteLength", mesh.indices.size() * 2}}}},
      {"accessors",
       {{{"bufferView", 0}, {"componentType", 5126}, {"count", count}, {"type", "VEC3"},
         {"min", {lo[0], lo[1], lo[2]}}, {"max", {hi[0], hi[1], hi[2]}}},
        {{"bufferView", 1}, {"componentType", 5126}, {"count", count}, {"type", "VEC3"}},
        {{"bufferView", 2}, {"componentType", 5123}, {"count", mesh.indices.size()}, {"type", "SCALAR"}}}},
  };
  // GLB chunks are padded to four bytes: the JSON with spaces, the binary with zeros.
  std::string json = doc.dump();
  while (json.size() % 4 != 0) json.push_back(' ');
  std::string glb;
  auto u32 = [&](std::uint32_t v) { glb.append(reinterpret_cast<const char*>(&v), 4); };
  glb.append("glTF");
  u32(2);
  // The total counts the 12-byte file header and an 8-byte header for each of the two chunks.
  u32(static_cast<std::uint32_t>(12 + 8 + json.size() + 8 + bin.size()));
  u32(static_cast<std::uint32_t>(json.size()));
  glb.append("JSON");
  glb += json;
  u32(static_cast<std::uint32_t>(bin.size()));
  // The explicit length takes in the literal's closing zero, which is the fourth byte of the chunk
  // type.
  glb.append("BIN", 4);
  glb += bin;
  write_bytes(path, glb);
}

// A Spine skeleton of one root bone and one slot showing a `w` by `h` region
// of a white 8x8 page, in Spine's JSON form, with its atlas beside it.
struct SpineFixture {
  fs::path skeleton;
  // Set even when write_spine was told to write no atlas, so the path may name no file.
  fs::path atlas;
};

// The region name "white" must match the attachment in one_region_skeleton.
inline std::string spine_atlas_text(const std::string& page) {
  return page + "\nsize: 8, 8\nformat: RGBA8888\nfilter: Linear, Linear\nrepeat: none\nwhite\n  bounds: 0, 0, 8, 8\n";
}

inline SpineFixture write_spine(const fs::path& folder, const std::string& stem, const nlohmann::json& skeleton,
                                bool with_atlas = true) {
  SpineFixture f{folder / (stem + ".skel"), folder / (stem + ".atlas")};
  // The page name is fixed, so fixtures in one folder share this image.
  write_solid_png(folder / "white.png", 8, 8, 0xFFFFFFFFu);
  if (with_atlas) write_bytes(f.atlas, spine_atlas_text("white.png"));
  write_bytes(f.skeleton, skeleton.dump(1));
  return f;
}

// One slot with a `width` by `height` region tinted `color` ("RRGGBBAA").
inline nlohmann::json one_region_skeleton(const std::string& color, float width = 100, float height = 100) {
  return {
      {"skeleton", {{"spine", "4.1.0"}}},
      {"bones", {{{"name", "root"}}}},
      {"slots", {{{"name", "body"}, {"bone", "root"}, {"attachment", "white"}, {"color", color}}}},
      {"skins", {{{"name", "default"}, {"attachments", {{"body", {{"white", {{"width", width}, {"height", height}}}}}}}}}},
  };
}

}  // namespace tw2::thumb_worker::testing
