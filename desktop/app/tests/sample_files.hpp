#pragma once
// Small files of the kinds the previews show, made by the window tests
// themselves: a GLB model, a DXF drawing, a Gerber layer and a WAV sound.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace tw2::desktop::test_samples {

inline void append_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A tetrahedron of four triangles in one orange material.
inline std::string tetrahedron_glb() {
  std::string bin;
  const float points[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (float f : points) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    append_le(bin, u, 4);
  }
  for (int i : {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3}) append_le(bin, static_cast<std::uint32_t>(i), 2);
  using nlohmann::json;
  std::string text = json{
      {"asset", {{"version", "2.0"}}},
      {"scene", 0},
      {"scenes", {{{"nodes", {0}}}}},
      {"nodes", {{{"mesh", 0}}}},
      {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}}}, {"indices", 1}, {"material", 0}}}}}}},
      {"materials", {{{"pbrMetallicRoughness", {{"baseColorFactor", {0.9, 0.5, 0.2, 1.0}}}}}}},
      {"buffers", {{{"byteLength", bin.size()}}}},
      {"bufferViews", {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 48}, {"target", 34962}},
                       {{"buffer", 0}, {"byteOffset", 48}, {"byteLength", 24}, {"target", 34963}}}},
      {"accessors", {{{"bufferView", 0}, {"componentType", 5126}, {"count", 4}, {"type", "VEC3"},
                      {"min", {0, 0, 0}}, {"max", {1, 1, 1}}},
                     {{"bufferView", 1}, {"componentType", 5123}, {"count", 12}, {"type", "SCALAR"}}}},
  }.dump();
  while (text.size() % 4) text.push_back(' ');
  std::string out = "glTF";
  append_le(out, 2, 4);
  append_le(out, static_cast<std::uint32_t>(12 + 8 + text.size() + 8 + bin.size()), 4);
  append_le(out, static_cast<std::uint32_t>(text.size()), 4);
  out += "JSON" + text;
  append_le(out, static_cast<std::uint32_t>(bin.size()), 4);
  out += std::string("BIN\0", 4) + bin;
  return out;
}

// A plate outline with a hole, in the drawing exchange format.
inline std::string plate_dxf() {
  std::string out = "0\nSECTION\n2\nENTITIES\n";
  const double corners[][2] = {{0, 0}, {120, 0}, {120, 60}, {0, 60}};
  for (int i = 0; i < 4; ++i) {
    const auto& a = corners[i];
    const auto& b = corners[(i + 1) % 4];
    out += "0\nLINE\n8\n0\n10\n" + std::to_string(a[0]) + "\n20\n" + std::to_string(a[1]) + "\n30\n0.0\n11\n" +
           std::to_string(b[0]) + "\n21\n" + std::to_string(b[1]) + "\n31\n0.0\n";
  }
  out += "0\nCIRCLE\n8\n0\n10\n60.0\n20\n30.0\n30\n0.0\n40\n15.0\n";
  return out + "0\nENDSEC\n0\nEOF\n";
}

// A board outline with a track and a pad, as a Gerber (RS-274X) layer.
inline constexpr const char* kBoardGerber =
    "%FSLAX26Y26*%\n%MOMM*%\n%ADD10C,0.500*%\n%ADD11R,4.000X2.000*%\n%LPD*%\n"
    "D10*\nX0Y0D02*\nX40000000Y0D01*\nX40000000Y20000000D01*\nX0Y20000000D01*\nX0Y0D01*\n"
    "X5000000Y10000000D02*\nX35000000Y10000000D01*\nD11*\nX20000000Y10000000D03*\nM02*\n";

}  // namespace tw2::desktop::test_samples
