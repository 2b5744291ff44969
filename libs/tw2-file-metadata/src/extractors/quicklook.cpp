#include "tw2/file_metadata/extractors/quicklook.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cctype>
#include <future>
#include <memory>
#include <thread>

#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "tw2/file_metadata/worker/tool_runner.hpp"
#include "tw2/vcs/whole_file.hpp"

namespace tw2::file_metadata {

namespace fs = std::filesystem;

void unpremultiply_rgba(std::vector<std::uint8_t>& pixels) {
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    const std::uint32_t a = pixels[i + 3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c)
      pixels[i + c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (pixels[i + c] * 255u + a / 2) / a));
  }
}

namespace {

std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  if (!e.empty()) e.erase(0, 1);
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// A cairo image surface (premultiplied ARGB in native order) as RGBA.
std::expected<QuickLookImage, ExtractError> surface_pixels(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  if (w <= 0 || h <= 0) return std::unexpected(ExtractError::failed("quicklook: empty image"));
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  QuickLookImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  if (!data || static_cast<std::size_t>(stride) * h < out.pixels.size())
    return std::unexpected(ExtractError::failed("quicklook: buffer size mismatch"));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
      std::uint8_t* o = &out.pixels[(std::size_t(y) * w + x) * 4];
      o[0] = (v >> 16) & 0xFF, o[1] = (v >> 8) & 0xFF, o[2] = v & 0xFF, o[3] = v >> 24;
    }
  unpremultiply_rgba(out.pixels);
  return out;
}

// One font's FreeType objects, owned by its cairo font face: cairo keeps the
// face in its font caches after our last reference is gone and keys them by
// the FT_Face address, so freeing the face earlier leaves a dangling face
// that a later font allocated at the same address would be drawn with.
struct FreeTypeFont {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  // The face reads from these bytes for as long as it lives; they go after it.
  std::string bytes;
  ~FreeTypeFont() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

const cairo_user_data_key_t kFreeTypeFontKey{};

// A font file drawn as "Aa" in black on transparency.
std::expected<QuickLookImage, ExtractError> font_sample(const fs::path& path, std::uint32_t size) {
  auto owned = std::make_unique<FreeTypeFont>();
  if (FT_Init_FreeType(&owned->library) != 0) return std::unexpected(ExtractError::unsupported());
  // The font is read into memory first: FreeType opened on the path maps
  // the file, and a tool saving it in place while its glyphs are drawn cuts
  // the map short, a fault that ends the whole program. Bytes read mid-save
  // are checked against their length like those of any other font.
  auto read = vcs::read_whole_file(path);
  if (!read || !*read || (*read)->empty()) return std::unexpected(ExtractError::unsupported());
  owned->bytes = std::move(**read);
  if (FT_New_Memory_Face(owned->library, reinterpret_cast<const FT_Byte*>(owned->bytes.data()),
                         static_cast<FT_Long>(owned->bytes.size()), 0, &owned->face) != 0)
    return std::unexpected(ExtractError::unsupported());
  cairo_font_face_t* font = cairo_ft_font_face_create_for_ft_face(owned->face, 0);
  if (cairo_font_face_set_user_data(font, &kFreeTypeFontKey, owned.get(),
                                    [](void* data) { delete static_cast<FreeTypeFont*>(data); }) != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(font);
    return std::unexpected(ExtractError::unsupported());
  }
  owned.release();
  const int edge = static_cast<int>(std::clamp<std::uint32_t>(size, 1, 4096));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, edge, edge);
  cairo_t* cr = cairo_create(surface);
  cairo_set_font_face(cr, font);
  cairo_set_font_size(cr, edge * 0.5);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, "Aa", &ext);
  cairo_move_to(cr, (edge - ext.width) / 2 - ext.x_bearing, (edge - ext.height) / 2 - ext.y_bearing);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_show_text(cr, "Aa");
  auto out = surface_pixels(surface);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  cairo_font_face_destroy(font);
  return out;
}

// The thumbnail an Office Open XML package carries (docProps/thumbnail.*).
std::expected<QuickLookImage, ExtractError> office_thumbnail(const fs::path& path, std::uint32_t size) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  std::vector<std::uint8_t> bytes;
  if (archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
      if (!name.starts_with("docProps/thumbnail.")) continue;
      const la_int64_t length = archive_entry_size(entry);
      if (length <= 0 || length > (64 << 20)) break;
      bytes.resize(static_cast<std::size_t>(length));
      if (archive_read_data(a, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size())) bytes.clear();
      break;
    }
  }
  archive_read_free(a);
  if (bytes.empty()) return std::unexpected(ExtractError::unsupported());
  auto picture = decode_rendered_picture(bytes);
  if (!picture) return std::unexpected(ExtractError::unsupported());  // an EMF or WMF picture: none to show
  RgbaPicture fitted = box_reduce_to_fit(*picture, size, size);
  return QuickLookImage{fitted.width, fitted.height, std::move(fitted.pixels)};
}

}  // namespace

std::expected<QuickLookImage, ExtractError> render_quicklook_image(const fs::path& path, std::uint32_t size) {
  // Only a path that names no file URL at all is invalid; a file gone
  // before its turn, or a folder, simply has no thumbnail.
  const auto& native = path.native();
  if (native.empty() || native.find('\0') != native.npos)
    return std::unexpected(ExtractError::failed("quicklook: invalid path"));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::unexpected(ExtractError::unsupported());
  const std::string ext = lower_ext(path);
  if (ext == "ttf" || ext == "otf" || ext == "ttc" || ext == "otc") return font_sample(path, size);
  if (ext == "docx" || ext == "xlsx" || ext == "pptx") return office_thumbnail(path, size);
  return std::unexpected(ExtractError::unsupported());
}

std::expected<QuickLookImage, ExtractError> quicklook_thumbnail(const fs::path& path, std::uint32_t size,
                                                                std::chrono::seconds limit) {
  using Result = std::expected<QuickLookImage, ExtractError>;
  auto answer = std::make_shared<std::promise<Result>>();
  auto future = answer->get_future();
  try {
    std::thread([answer, path, size] { answer->set_value(render_quicklook_image(path, size)); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(ExtractError::failed(std::string("quicklook: ") + e.what()));
  }
  if (future.wait_for(limit) != std::future_status::ready)
    return std::unexpected(ExtractError::failed("quicklook timed out (asset too slow to render)"));
  return future.get();
}

std::vector<std::string> QuickLookExtractor::extensions() const {
  return {"ttf", "otf", "ttc", "otc", "lnk", "sldprt", "sldasm", "slddrw", "heic",
          "heif", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "pur"};
}

ExtractResult QuickLookExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                          std::optional<std::string_view> extension,
                                          std::optional<std::string_view> path) const {
  std::string ext = extension && !extension->empty() ? std::string(*extension) : std::string("dat");
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto folder = ExtractionFolder::create();
  if (!folder) return std::unexpected(folder.error());
  auto source = folder->source(path, content, ext);
  if (!source) return std::unexpected(source.error());
  std::error_code ec;
  // An empty path stays empty, so that it is reported as invalid rather than
  // read as the working folder.
  fs::path absolute = source->empty() || source->is_absolute() ? *source : fs::current_path(ec) / *source;
  if (ec) absolute = *source;
  // "." parts and doubled separators go; ".." parts stay, as the file
  // system resolves them (through links) and a lexical step would not.
  fs::path cleaned;
  for (const auto& part : absolute)
    if (part != "." && !part.empty()) cleaned /= part;
  auto image = quicklook_thumbnail(cleaned, edge);
  if (!image) return std::unexpected(image.error());
  auto thumbnail = encode_thumbnail_webp(RgbaPicture{std::move(image->pixels), image->width, image->height}, edge);
  if (!thumbnail) return std::unexpected(ExtractError::failed(thumbnail.error()));
  ExtractOutput out;
  out.thumbnail = std::move(*thumbnail);
  return out;
}

}  // namespace tw2::file_metadata
