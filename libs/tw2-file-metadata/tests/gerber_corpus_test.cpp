// Walks the example layers that the gerbv package installs: every Gerber or
// drill file must give a picture (or be one of the listed refusals), and
// every layer we draw must match gerbv's own drawing of it (coverage masks in
// the same frame and size) in at least 98% of the pixels.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tw2/file_metadata/extractors/gerber/board_picture.hpp"
#include "vossel/testing/test_support.hpp"

namespace tw2::file_metadata::gerber {
namespace {

namespace fs = std::filesystem;
const fs::path kExamples = "/usr/share/doc/gerbv/examples";

std::string read_corpus_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<fs::path> example_files() {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(kExamples))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::span<const std::uint8_t> corpus_bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string extension_of(const fs::path& p) {
  auto e = p.extension().string();
  return e.empty() ? e : e.substr(1);
}

// gerbv's picture of `file` for the frame, white on black, as an on/off mask.
std::optional<std::vector<bool>> gerbv_mask(const fs::path& file, const BoardFrame& f, std::uint32_t w,
                                            std::uint32_t h, const fs::path& png) {
  char cmd[2048];
  std::snprintf(cmd, sizeof cmd,
                "gerbv -x png -o '%s' --border=0 --origin=%.6fx%.6f --window=%ux%u --dpi=%.6f --background=#000000 "
                "--foreground=#FFFFFFFF '%s' >/dev/null 2>&1",
                png.c_str(), f.x / 25.4, f.y / 25.4, w, h, w / (f.width / 25.4), file.c_str());
  if (std::system(cmd) != 0) return std::nullopt;
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS || cairo_image_surface_get_width(s) != static_cast<int>(w) ||
      cairo_image_surface_get_height(s) != static_cast<int>(h)) {
    cairo_surface_destroy(s);
    return std::nullopt;
  }
  std::vector<bool> mask(static_cast<std::size_t>(w) * h);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t v;
      std::memcpy(&v, data + y * stride + 4 * x, 4);
      mask[y * w + x] = ((v >> 8) & 0xFF) > 127;  // green channel of white
    }
  cairo_surface_destroy(s);
  return mask;
}

// Where gerbv misreads a file: the bound does not apply, and our reading is
// checked instead.
struct KnownDifference {
  const char* file;
  const char* reason;
  void (*check)(const GerberLayer& layer);
} kKnownDifferences[] = {
    {"ekf2/drill20.exc",
     "its holes follow T0, which unloads the tool: they are not drawn and the layer says so; gerbv cannot read the "
     "header's T0C0.006 and keeps drilling with the last tool of the header (T27, 3.2 mm: changing its size changes "
     "gerbv's picture)",
     [](const GerberLayer& layer) {
       ASSERT_FALSE(layer.messages.empty());
       EXPECT_EQ(layer.messages[0].text, "a hole or path is drilled with no tool selected");
       EXPECT_EQ(layer.objects.size(), 6u);  // the holes drilled with T1
     }},
    {"amacro-ref/jj1.drl",
     "three routed slots (G00, M15, G01 ..., M16) cut with their tool's width; gerbv does not support rout mode "
     "(it warns of the unsupported G00, G01, M15 and M16) and draws holes instead",
     [](const GerberLayer& layer) {
       ASSERT_EQ(layer.objects.size(), 3u);
       for (const auto& o : layer.objects) EXPECT_TRUE(std::holds_alternative<StrokeShape>(o.shape));
     }},
};

// Files that pass the format tests yet rightly give no picture.
struct Refusal {
  const char* file;
  const char* reason;
} kRefusals[] = {
    {"Mentor-BoardStation/README.txt", "prose that quotes %MOIN*%: read as Gerber, it draws nothing"},
    {"numpres/numpres.pcb.output_unplated-drill.grb", "a drill header with four tools and no hole: nothing to draw"},
};

bool refused(const fs::path& file) {
  for (const auto& r : kRefusals)
    if (file.string().ends_with(r.file)) return true;
  return false;
}

const KnownDifference* known_difference(const fs::path& file) {
  for (const auto& k : kKnownDifferences)
    if (file.string().ends_with(k.file)) return &k;
  return nullptr;
}

TEST(GerberCorpusTest, ExamplesReadAndMatchGerbv) {
  ASSERT_TRUE(fs::is_directory(kExamples)) << "the gerbv package's examples are missing: run scripts/bootstrap";
  vossel::testing::TempDir dir;
  std::size_t layers = 0, compared = 0;
  std::vector<std::pair<double, std::string>> worst;
  for (const auto& file : example_files()) {
    const std::string content = read_corpus_file(file);
    // A file under an extension the previews are not registered for (the
    // drill files .cnc, .ncd, .tap, .txt, .grb) is read by its content.
    const std::string ext_text = extension_of(file);
    std::string lower = ext_text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto& registered = gerber_preview_extensions();
    const bool known = std::find(registered.begin(), registered.end(), lower) != registered.end();
    const std::optional<std::string_view> ext = known ? std::optional<std::string_view>(ext_text) : std::nullopt;
    const auto preview = render_gerber_preview(corpus_bytes_of(content), 256, file.string(), ext).value_or(ExtractOutput{});
    const bool readable = is_gerber_file(corpus_bytes_of(content)) || is_drill_file(corpus_bytes_of(content));
    if (refused(file)) {
      EXPECT_TRUE(readable && !preview.thumbnail) << file;
    } else if (preview.thumbnail) {
      EXPECT_EQ(preview.thumbnail->format, "webp");
      EXPECT_EQ(std::max(preview.thumbnail->width, preview.thumbnail->height), 256u) << file;
    } else if (readable) {
      ADD_FAILURE() << "no picture of " << file;
    }
    auto classified = classify_gerber_layers(corpus_bytes_of(content), ext);
    if (!classified) continue;
    ++layers;
    auto bounds = layer_bounds(classified->layer.objects);
    if (!bounds || classified->layer.stopped) continue;
    const BoardFrame frame = frame_around(*bounds);
    const auto [w, h] = picture_size(800, frame.width, frame.height);
    auto ours = rasterize_layer(classified->layer, frame, w, h);
    ASSERT_TRUE(ours) << file;
    auto theirs = gerbv_mask(file, frame, w, h, dir / "gerbv.png");
    if (!theirs) continue;  // gerbv itself cannot read this one
    ++compared;
    std::vector<bool> mine(static_cast<std::size_t>(w) * h);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) mine[y * w + x] = ours->pixel(x, y)[3] > 127;
    // The two renderers place pixel centres half a pixel apart and round
    // anti-aliased edges differently: a pixel differs only when no pixel of
    // the other mask within one pixel agrees with it, in either direction.
    auto agrees = [&](const std::vector<bool>& other, std::uint32_t x, std::uint32_t y, bool v) {
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const std::int64_t xx = static_cast<std::int64_t>(x) + dx, yy = static_cast<std::int64_t>(y) + dy;
          if (xx >= 0 && yy >= 0 && xx < w && yy < h && other[yy * w + xx] == v) return true;
        }
      return false;
    };
    std::size_t differ = 0;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        differ += !agrees(*theirs, x, y, mine[y * w + x]) || !agrees(mine, x, y, (*theirs)[y * w + x]);
    const double share = static_cast<double>(differ) / (static_cast<double>(w) * h);
    worst.emplace_back(share, file.string());
    if (const auto* known = known_difference(file)) {
      SCOPED_TRACE(std::string(known->file) + ": " + known->reason);
      known->check(classified->layer);
    } else {
      EXPECT_LE(share, 0.02) << file;
    }
  }
  std::sort(worst.rbegin(), worst.rend());
  double total = 0;
  for (const auto& w : worst) total += w.first;
  if (!worst.empty()) std::printf("mean differing share %.4f%% over %zu layers\n", 100 * total / worst.size(), worst.size());
  for (std::size_t k = 0; k < std::min<std::size_t>(5, worst.size()); ++k)
    std::printf("differs in %.3f%% of pixels: %s\n", 100 * worst[k].first, worst[k].second.c_str());
  EXPECT_GT(layers, 50u);
  EXPECT_GT(compared, 40u);
}

}  // namespace
}  // namespace tw2::file_metadata::gerber
