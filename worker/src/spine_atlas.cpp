/*
 * Reads a Spine atlas text into pages and regions and loads the page images. parse_spine_atlas()
 * works line by line and needs no files; load_spine_atlas() reads the text, parses it, loads each
 * page through the StbTextureLoader and then computes the region UVs again, because they depend on
 * page sizes that a loaded image replaces. A text that cannot be read or parsed gives an empty
 * atlas. A page image that fails instead sets the loader's failed_ flag, and the other pages are
 * still loaded.
 */
#include "tw2/thumb_worker/spine_atlas.hpp"

#include <charconv>
#include <climits>
#include <filesystem>

#include <stb_image.h>

#include "tw2/convert3d/gltf_repack.hpp"

namespace tw2::thumb_worker {
namespace {

// A carriage return is stripped only at the end, where a CRLF line leaves it after the split at
// the newline.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Returns at least one element even for empty text, so callers may read values[0] unchecked. "1,
// 2," gives "1", "2" and "".
std::vector<std::string_view> split_values(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto comma = s.find(',');
    out.push_back(trim(s.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// The whole text must be the number: "12px" and "" fail, and so does "+5", because from_chars
// takes no plus sign.
bool to_int(std::string_view s, int& value) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Values beyond count are ignored. A failure may leave out partly written, which is why the parser
// reads into a scratch array and copies to the region only on success.
bool ints(const std::vector<std::string_view>& values, std::size_t count, int* out) {
  if (values.size() < count) return false;
  for (std::size_t i = 0; i < count; ++i)
    if (!to_int(values[i], out[i])) return false;
  return true;
}

// A page size that is not positive counts as 1, which avoids a division by zero while the size is
// unknown. On a 256 by 128 page, a 64 by 32 region at (0, 64) turned by 90 covers 32 by 64 pixels,
// so u2 is 32/256 = 0.125 and v2 is 128/128 = 1.
void set_region_uvs(const AtlasPage& page, AtlasRegion& region) {
  float pw = page.width > 0 ? static_cast<float>(page.width) : 1.0f;
  float ph = page.height > 0 ? static_cast<float>(page.height) : 1.0f;
  // A rotated region occupies height by width pixels on the page.
  int w = region.degrees == 90 ? region.height : region.width;
  int h = region.degrees == 90 ? region.width : region.height;
  region.u = static_cast<float>(region.x) / pw;
  region.v = static_cast<float>(region.y) / ph;
  region.u2 = static_cast<float>(region.x + w) / pw;
  region.v2 = static_cast<float>(region.y + h) / ph;
}

void finish_region(const SpineAtlas& atlas, AtlasRegion& region, bool had_original) {
  // With neither "offsets" nor "orig" given, nothing was trimmed and the original size is the
  // packed one.
  if (!had_original) {
    region.original_width = region.width;
    region.original_height = region.height;
  }
  set_region_uvs(atlas.pages[region.page], region);
}

}  // namespace

// The first of several regions with one name wins. The pointer leads into regions and holds only
// while that vector is unchanged.
const AtlasRegion* SpineAtlas::find(std::string_view name) const {
  for (const auto& region : regions)
    if (region.name == name) return &region;
  return nullptr;
}

std::expected<SpineAtlas, std::string> parse_spine_atlas(std::string_view text) {
  SpineAtlas atlas;
  // Points into atlas.regions, where a push_back may move the elements, so close_region() runs
  // before each new region is added.
  AtlasRegion* region = nullptr;
  bool had_original = false;
  bool expect_page = true;
  std::size_t line_no = 0;
  auto close_region = [&] {
    if (region != nullptr) finish_region(atlas, *region, had_original);
    region = nullptr;
    had_original = false;
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    std::string_view line = trim(raw);
    if (line.empty()) {
      close_region();
      // After a blank line the next line without a colon names a page; otherwise such a line names
      // a region of the current page.
      expect_page = true;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      close_region();
      if (expect_page || atlas.pages.empty()) {
        atlas.pages.push_back(AtlasPage{std::string(line), 0, 0, nullptr});
        expect_page = false;
      } else {
        atlas.regions.push_back(AtlasRegion{});
        region = &atlas.regions.back();
        region->name = std::string(line);
        region->page = atlas.pages.size() - 1;
      }
      continue;
    }
    std::string_view key = trim(line.substr(0, colon));
    auto values = split_values(line.substr(colon + 1));
    int n[4] = {0, 0, 0, 0};
    auto bad = [&] { return std::unexpected("atlas line " + std::to_string(line_no) + ": bad value of " + std::string(key)); };
    if (region == nullptr) {
      if (key == "size") {
        if (!ints(values, 2, n)) return bad();
        atlas.pages.back().width = n[0];
        atlas.pages.back().height = n[1];
      }
      continue;  // format, filter, repeat, pma, scale: not needed to draw
    }
    if (key == "bounds") {
      if (!ints(values, 4, n)) return bad();
      region->x = n[0]; region->y = n[1]; region->width = n[2]; region->height = n[3];
    } else if (key == "xy") {
      if (!ints(values, 2, n)) return bad();
      region->x = n[0]; region->y = n[1];
    } else if (key == "size") {
      if (!ints(values, 2, n)) return bad();
      region->width = n[0]; region->height = n[1];
    } else if (key == "offsets") {
      if (!ints(values, 4, n)) return bad();
      region->offset_x = static_cast<float>(n[0]); region->offset_y = static_cast<float>(n[1]);
      region->original_width = n[2]; region->original_height = n[3];
      had_original = true;
    } else if (key == "offset") {
      if (!ints(values, 2, n)) return bad();
      region->offset_x = static_cast<float>(n[0]); region->offset_y = static_cast<float>(n[1]);
    } else if (key == "orig") {
      if (!ints(values, 2, n)) return bad();
      region->original_width = n[0]; region->original_height = n[1];
      had_original = true;
    } else if (key == "rotate") {
      if (values[0] == "true") region->degrees = 90;
      else if (values[0] == "false") region->degrees = 0;
      else if (!to_int(values[0], region->degrees)) return bad();
      // Other angles reject the whole atlas, since set_region_uvs() knows only upright and
      // quarter-turned regions.
      if (region->degrees != 0 && region->degrees != 90) return bad();
    }
  }
  // The last region has no later name or blank line to finish it.
  close_region();
  return atlas;
}

void StbTextureLoader::load(AtlasPage& page, const std::string& path) {
  // Not stb's own open: a pipe named like a page would hold it for good.
  auto bytes = tw2::convert3d::read_whole_file(path);
  // stb takes the length as an int, so a larger file could not be passed on.
  if (!bytes || bytes->size() > static_cast<std::size_t>(INT_MAX)) {
    failed_ = true;
    return;
  }
  int width = 0, height = 0, channels = 0;
  // A page's header may claim a picture far larger than its bytes, and a
  // picture of one colour compresses a thousandfold: stb would expand it
  // whole, and the copy below doubles that.
  if (!stbi_info_from_memory(bytes->data(), static_cast<int>(bytes->size()), &width, &height, &channels) ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxPagePixels) {
    failed_ = true;
    return;
  }
  // Four channels are requested, so the pixels are RGBA whatever the file holds; channels still
  // reports the file's own count and must not be used for the buffer size.
  stbi_uc* pixels =
      stbi_load_from_memory(bytes->data(), static_cast<int>(bytes->size()), &width, &height, &channels, 4);
  if (pixels == nullptr) {
    failed_ = true;
    return;
  }
  auto texture = std::make_unique<PageTexture>();
  texture->width = width;
  texture->height = height;
  texture->rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * height * 4);
  stbi_image_free(pixels);
  // The image's real size replaces the one from the text, even when the text gave one.
  page.width = width;
  page.height = height;
  page.texture = std::move(texture);
}

SpineAtlas load_spine_atlas(const std::string& path, StbTextureLoader& loader) {
  auto bytes = tw2::convert3d::read_whole_file(path);
  if (!bytes) return {};
  auto atlas = parse_spine_atlas(std::string(bytes->begin(), bytes->end()));
  if (!atlas) return {};
  // Joined as text: path's operator/ would let an absolute page name leave
  // the atlas folder.
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  for (auto& page : atlas->pages) loader.load(page, folder + page.name);
  // Page sizes come from the images when the text gives none.
  for (auto& region : atlas->regions) set_region_uvs(atlas->pages[region.page], region);
  // Moved explicitly because the local is the std::expected around the atlas, so a plain return of
  // *atlas would not move it.
  return std::move(*atlas);
}

}  // namespace tw2::thumb_worker
