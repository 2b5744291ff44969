#pragma once
// Reader of Spine's texture atlas text (the libgdx layout of 3.x with
// `xy`/`size`/`orig`/`offset` lines, and the 4.x layout with `bounds` and
// `offsets`), and the texture loader that decodes its page images.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw2::thumb_worker {

// A decoded page image: RGBA bytes, rows from the top, taken as premultiplied.
struct PageTexture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AtlasPage {
  std::string name;  // image file name, relative to the atlas's folder
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::unique_ptr<PageTexture> texture;  // set by the texture loader
};

struct AtlasRegion {
  std::string name;
  std::size_t page = 0;
  // Packed rectangle on the page, in pixels, unrotated size.
  int x = 0, y = 0, width = 0, height = 0;
  // Whitespace stripped when packing: where the packed rectangle sits in the
  // original image (from its bottom-left corner) and the original size.
  float offset_x = 0, offset_y = 0;
  int original_width = 0, original_height = 0;
  int degrees = 0;  // 0 or 90: packed rotated clockwise
  float u = 0, v = 0, u2 = 0, v2 = 0;  // page coordinates of the packed rectangle
};

struct SpineAtlas {
  std::vector<AtlasPage> pages;
  std::vector<AtlasRegion> regions;
  const AtlasRegion* find(std::string_view name) const;
};

// The largest page decoded: 8192 x 8192, 256 MiB as RGBA8.
inline constexpr std::uint64_t kMaxPagePixels = 64ull << 20;

// Decodes page images with stb_image as RGBA8. A page that fails, or holds
// more than kMaxPagePixels, leaves its texture empty and sets `failed`.
class StbTextureLoader {
 public:
  void load(AtlasPage& page, const std::string& path);
  static void unload(std::unique_ptr<PageTexture>& texture) { texture.reset(); }
  bool failed() const { return failed_; }
 private:
  bool failed_ = false;
};

// Parses atlas text; page sizes missing from the text are taken from the
// decoded images when `loader` loads them.
std::expected<SpineAtlas, std::string> parse_spine_atlas(std::string_view text);

// Reads the atlas at `path` and loads every page image (next to the atlas)
// through `loader`. An unreadable file gives an atlas with no pages.
SpineAtlas load_spine_atlas(const std::string& path, StbTextureLoader& loader);

}  // namespace tw2::thumb_worker
