/*
 * Turns a Spine JSON skeleton and its atlas into a square PNG with a transparent background.
 * renderSpineToPng finds and loads the atlas, has pose_spine_skeleton build textured triangles and
 * hands these to rasterise_skeleton. That paints them in command order on an oversized float
 * canvas, which reduce averages down to the requested size as 8-bit straight alpha. The PNG is
 * encoded in memory before the output file is opened, so an encoding error leaves an existing file
 * untouched.
 */
#include "tw2/thumb_worker/spine_render.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <stb_image_write.h>

#include "tw2/convert3d/gltf_repack.hpp"

namespace tw2::thumb_worker {
namespace {

// Square and row-major, row 0 at the top. Additive blending can push a value above 1; reduce
// clamps it at the end.
struct Canvas {
  int side;
  std::vector<float> rgba;  // premultiplied
};

// Prefers the atlas that shares the skeleton's name, then takes whichever .atlas entry the
// directory iteration yields first. With neither, the preferred path is returned although nothing
// is there, so the load error names the expected file.
std::string find_atlas(const std::string& src) {
  namespace fs = std::filesystem;
  fs::path candidate = fs::path(src).replace_extension(".atlas");
  // Throws on any error but a missing entry: a name the file system refuses
  // must not let another atlas of the folder stand in for it.
  if (fs::symlink_status(candidate).type() != fs::file_type::not_found) return candidate.string();
  fs::path folder = fs::path(src).parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return candidate.string();
  for (const auto& entry : it) {
    if (entry.path().extension() == ".atlas") return entry.path().string();
  }
  return candidate.string();
}

// Bilinear lookup with texel centres at half positions. For a texture 4 wide, u = 0.5 gives fx =
// 1.5, an even mix of columns 1 and 2; u = 0 gives -0.5, where both columns clamp to 0. Width and
// height must be at least 1.
void sample(const PageTexture& tex, float u, float v, float out[4]) {
  float fx = u * static_cast<float>(tex.width) - 0.5f;
  float fy = v * static_cast<float>(tex.height) - 0.5f;
  float x0f = std::floor(fx), y0f = std::floor(fy);
  // A coordinate that overflows to infinity has no fraction; the clamped
  // edge texel stands, rather than a NaN that poisons the canvas pixel.
  float tx = std::isfinite(fx) ? fx - x0f : 0.0f, ty = std::isfinite(fy) ? fy - y0f : 0.0f;
  // Clamped as floats: texture coordinates of a mesh come from the file.
  auto clamp_col = [&](float c) {
    // std::clamp hands a NaN through, and converting that to int is undefined, so NaN becomes
    // column 0 first.
    return static_cast<int>(std::clamp(std::isnan(c) ? 0.0f : c, 0.0f, static_cast<float>(tex.width - 1)));
  };
  auto clamp_row = [&](float r) {
    return static_cast<int>(std::clamp(std::isnan(r) ? 0.0f : r, 0.0f, static_cast<float>(tex.height - 1)));
  };
  int x0 = clamp_col(x0f), x1 = clamp_col(x0f + 1), y0 = clamp_row(y0f), y1 = clamp_row(y0f + 1);
  auto texel = [&](int x, int y, int c) {
    return static_cast<float>(tex.rgba[(static_cast<std::size_t>(y) * tex.width + x) * 4 + c]) / 255.0f;
  };
  for (int c = 0; c < 4; ++c) {
    float top = texel(x0, y0, c) + (texel(x1, y0, c) - texel(x0, y0, c)) * tx;
    float bottom = texel(x0, y1, c) + (texel(x1, y1, c) - texel(x0, y1, c)) * tx;
    out[c] = top + (bottom - top) * ty;
  }
}

void draw_triangle(Canvas& canvas, const PageTexture& tex, SpineBlendMode blend, const Vtx& A, const Vtx& B,
                   const Vtx& C) {
  const int S = canvas.side;
  float area = (B.x - A.x) * (C.y - A.y) - (C.x - A.x) * (B.y - A.y);
  // A sliver without area would make the weights below divide by almost nothing.
  if (!std::isfinite(area) || std::fabs(area) < 1e-6f) return;
  // Clamped as floats first: a vertex far off the canvas must not overflow int.
  const float last = static_cast<float>(S - 1);
  // The limits reach one past the canvas: a triangle beyond the right edge gives col0 = S and col1
  // = S - 1, one beyond the left edge gives col1 = -1, and the loop runs zero times.
  auto low = [&](float v) { return static_cast<int>(std::clamp(std::floor(v), 0.0f, last + 1)); };
  auto high = [&](float v) { return static_cast<int>(std::clamp(std::ceil(v), -1.0f, last)); };
  int col0 = low(std::min({A.x, B.x, C.x}));
  int col1 = high(std::max({A.x, B.x, C.x}));
  int row0 = low(std::min({A.y, B.y, C.y}));
  int row1 = high(std::max({A.y, B.y, C.y}));
  if (row0 > row1) return;
  for (int row = row0; row <= row1; ++row) {
    float py = static_cast<float>(row) + 0.5f;
    for (int col = col0; col <= col1; ++col) {
      float px = static_cast<float>(col) + 0.5f;
      // Dividing by the signed area makes both windings fill.
      float wa = ((C.x - B.x) * (py - B.y) - (px - B.x) * (C.y - B.y)) / area;
      float wb = ((A.x - C.x) * (py - C.y) - (px - C.x) * (A.y - C.y)) / area;
      float wc = ((B.x - A.x) * (py - A.y) - (px - A.x) * (B.y - A.y)) / area;
      if (wa < 0 || wb < 0 || wc < 0) continue;
      float u = A.u * wa + B.u * wb + C.u * wc;
      float v = A.v * wa + B.v * wb + C.v * wc;
      float vertex[4] = {A.r * wa + B.r * wb + C.r * wc, A.g * wa + B.g * wb + C.g * wc,
                         A.b * wa + B.b * wb + C.b * wc, A.a * wa + B.a * wb + C.a * wc};
      float texel[4];
      sample(tex, u, v, texel);
      float src[4];
      for (int c = 0; c < 4; ++c) src[c] = texel[c] * vertex[c];
      float* dst = &canvas.rgba[(static_cast<std::size_t>(row) * S + col) * 4];
      // Additive leaves what lies beneath undimmed; the other modes, Multiply and Screen included,
      // go source-over. With src 0.5 at alpha 0.5 on 0.4, additive gives 0.9 and source-over 0.5 +
      // 0.4 * 0.5 = 0.7.
      if (blend == SpineBlendMode::Additive) {
        for (int c = 0; c < 4; ++c) dst[c] += src[c];
      } else {
        float keep = 1.0f - src[3];
        for (int c = 0; c < 4; ++c) dst[c] = src[c] + dst[c] * keep;
      }
    }
  }
}

// Averages each block while colours are still premultiplied, so empty samples do not darken an
// outline, then divides by alpha because PNG stores straight colour. A block half opaque red, half
// empty averages to (0.5, 0, 0, 0.5) and is written as red 255, alpha 127.
std::vector<std::uint8_t> reduce(const Canvas& canvas, int size) {
  const int S = canvas.side;
  const int k = S / size;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4);
  const float inv = 1.0f / static_cast<float>(k * k);
  for (int i = 0; i < size; ++i) {
    for (int j = 0; j < size; ++j) {
      double sum[4] = {0, 0, 0, 0};
      for (int y = i * k; y < i * k + k; ++y) {
        const float* p = &canvas.rgba[(static_cast<std::size_t>(y) * S + static_cast<std::size_t>(j) * k) * 4];
        for (int x = 0; x < k; ++x, p += 4)
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
      }
      float mean[4];
      for (int c = 0; c < 4; ++c) mean[c] = static_cast<float>(sum[c]) * inv;
      std::uint8_t* px = &out[(static_cast<std::size_t>(i) * size + j) * 4];
      for (int c = 0; c < 3; ++c)
        px[c] = mean[3] > 0.0001f ? static_cast<std::uint8_t>(std::clamp(mean[c] / mean[3] * 255.0f, 0.0f, 255.0f)) : 0;
      px[3] = static_cast<std::uint8_t>(std::clamp(mean[3] * 255.0f, 0.0f, 255.0f));
    }
  }
  return out;
}

void append_bytes(void* context, void* data, int size) {
  auto* bytes = static_cast<std::vector<std::uint8_t>*>(context);
  auto* begin = static_cast<std::uint8_t*>(data);
  bytes->insert(bytes->end(), begin, begin + size);
}

}  // namespace

std::vector<std::uint8_t> rasterise_skeleton(const std::vector<RenderCommand>& commands, const SkeletonBounds& bounds,
                                             int size) {
  // The extra resolution is the antialiasing: size 512 gives a side of 2048 and 4 by 4 samples per
  // pixel, size 128 gives 1024 and 8 by 8.
  Canvas canvas{4 * std::max(size, 256), {}};
  const int S = canvas.side;
  canvas.rgba.assign(static_cast<std::size_t>(S) * S * 4, 0.0f);
  const float side = static_cast<float>(S);
  // The longer side of the bounds fills 1/1.12 of the canvas and the offsets centre the drawing.
  // Bounds 200 by 100 on a side of 1024 give g = 4.57, a drawing about 914 wide and a margin of 55
  // left and right. The longer side must be positive.
  const float g = side / (1.12f * std::max(bounds.width, bounds.height));
  const float off_x = (side - bounds.width * g) / 2 - bounds.x * g;
  const float off_y = (side - bounds.height * g) / 2 - bounds.y * g;
  std::vector<Vtx> vertices;
  for (const auto& cmd : commands) {
    std::size_t count = cmd.positions.size() / 2;
    // sample clamps to width - 1 and height - 1, so an empty texture must not get that far.
    if (cmd.texture == nullptr || count == 0 || cmd.texture->width <= 0 || cmd.texture->height <= 0) continue;
    vertices.clear();
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t c = i < cmd.colors.size() ? cmd.colors[i] : 0xFFFFFFFFu;
      vertices.push_back(Vtx{cmd.positions[i * 2] * g + off_x, cmd.positions[i * 2 + 1] * g + off_y,
                             i * 2 + 1 < cmd.uvs.size() ? cmd.uvs[i * 2] : 0.0f,
                             i * 2 + 1 < cmd.uvs.size() ? cmd.uvs[i * 2 + 1] : 0.0f,
                             static_cast<float>((c >> 16) & 0xFF) / 255.0f, static_cast<float>((c >> 8) & 0xFF) / 255.0f,
                             static_cast<float>(c & 0xFF) / 255.0f, static_cast<float>((c >> 24) & 0xFF) / 255.0f});
    }
    for (std::size_t t = 0; t + 3 <= cmd.indices.size(); t += 3) {
      std::size_t a = cmd.indices[t], b = cmd.indices[t + 1], c = cmd.indices[t + 2];
      if (a >= count || b >= count || c >= count) continue;
      draw_triangle(canvas, *cmd.texture, cmd.blend, vertices[a], vertices[b], vertices[c]);
    }
  }
  return reduce(canvas, size);
}

bool renderSpineToPng(const std::string& src, const std::string& out, int size, std::string& error) {
  std::string atlas_path = find_atlas(src);
  StbTextureLoader loader;
  SpineAtlas atlas = load_spine_atlas(atlas_path, loader);
  if (atlas.pages.empty() || loader.failed()) {
    error = "atlas/texture load failed: " + atlas_path;
    return false;
  }
  // A pipe under a skeleton's name would hold the worker in its open.
  auto bytes = tw2::convert3d::read_whole_file(src);
  if (!bytes) {
    error = "skeleton load failed: cannot read " + src;
    return false;
  }
  std::string body(bytes->begin(), bytes->end());
  auto first = body.find_first_not_of(" \t\r\n");
  // Tells a binary skeleton or a blank file apart here, with a clearer message than a JSON parse
  // error would give.
  if (first == std::string::npos || body[first] != '{') {
    error = "skeleton load failed: only Spine's JSON skeleton format is read";
    return false;
  }
  auto posed = pose_spine_skeleton(body, atlas);
  if (!posed) {
    error = "skeleton load failed: " + posed.error();
    return false;
  }
  // The negated comparison also rejects NaN, which a test for <= 0 would let through to the scale
  // division.
  if (!(posed->bounds.width > 0) || !(posed->bounds.height > 0)) {
    error = "empty skeleton bounds";
    return false;
  }
  std::vector<std::uint8_t> pixels = rasterise_skeleton(posed->commands, posed->bounds, size);
  std::vector<std::uint8_t> png;
  int written = stbi_write_png_to_func(append_bytes, &png, size, size, 4, pixels.data(), size * 4);
  if (written == 0 || png.empty()) {
    error = "png write failed: " + out;
    return false;
  }
  std::ofstream output(out, std::ios::binary | std::ios::trunc);
  // Stream writes are buffered, so a full disk may show up only at the flush; its result counts as
  // well.
  if (!output || !output.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size())) ||
      !output.flush()) {
    error = "png write failed: " + out;
    return false;
  }
  return true;
}

}  // namespace tw2::thumb_worker
