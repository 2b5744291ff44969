#pragma once
// Font faces for drawing text: the installed fonts (through fontconfig), the
// face a text style resolves to with its fallbacks, and glyph outlines as
// contours in font units. SHX shape fonts are not read; their texts use the
// fallback faces.
//
// Threads: the system database is built once and then read-only. A
// `FontCache` and the `LoadedFace`s it hands out belong to one walk on one
// thread (the glyph cache is not locked).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tw2/cad/scene.hpp"

namespace tw2::cad {

struct GlyphOutline {
  std::vector<Contour> contours;  // font units, y up
  double advance = 0;             // font units
};

struct FontFaceInfo {
  std::string path;  // the font file
  int index = 0;     // face index within the file
  std::vector<std::string> families;
  int weight = 400;  // OpenType scale
  bool italic = false;
  int stretch = 100;  // width in percent of normal (fontconfig's scale)
};

// Installed faces in a fixed order, with best-face queries.
class FontDatabase {
 public:
  explicit FontDatabase(std::vector<FontFaceInfo> faces, std::optional<std::size_t> sans_serif = std::nullopt);

  // Every face fontconfig knows, built on first use.
  static const FontDatabase& system();

  const std::vector<FontFaceInfo>& faces() const { return faces_; }
  // The face of `family` (ASCII case-insensitive) closest to regular upright
  // at normal width; width counts before style, style before weight.
  std::optional<std::size_t> best_face(std::string_view family) const;
  // The face the generic sans-serif family resolves to, if any.
  std::optional<std::size_t> sans_serif() const { return sans_serif_; }
  // Lower-cased file name -> first face id from that file.
  const std::unordered_map<std::string, std::size_t>& font_file_index() const { return file_index_; }
  // The first face having `family` decides; then its best regular face.
  std::optional<std::size_t> find_family_face(std::string_view family) const;

 private:
  std::vector<FontFaceInfo> faces_;
  std::optional<std::size_t> sans_serif_;
  std::unordered_map<std::string, std::size_t> file_index_;
};

// One parsed face, shared by every style that resolves to it.
class LoadedFace {
 public:
  // Nothing when the bytes do not parse as a face at `index`.
  static std::shared_ptr<LoadedFace> parse(std::vector<unsigned char> data, int index);
  ~LoadedFace();
  LoadedFace(const LoadedFace&) = delete;
  LoadedFace& operator=(const LoadedFace&) = delete;

  double capital_height() const { return capital_height_; }
  double descender() const { return descender_; }
  double units_per_em() const { return units_per_em_; }
  // Cached per code point, misses included; null when the face has no glyph.
  std::shared_ptr<const GlyphOutline> glyph(std::uint32_t code_point) const;
  // How many code points were looked up in the face itself (cache misses).
  std::size_t glyph_loads() const { return loads_; }

 private:
  LoadedFace() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  double capital_height_ = 0;
  double descender_ = 0;
  double units_per_em_ = 1000;
  mutable std::map<std::uint32_t, std::shared_ptr<const GlyphOutline>> glyphs_;
  mutable std::size_t loads_ = 0;
};

inline std::shared_ptr<const GlyphOutline> glyph_outline(const LoadedFace& face, std::uint32_t code_point) {
  return face.glyph(code_point);
}

// Style-to-face resolution for one drawing.
class FontCache {
 public:
  explicit FontCache(const FontDatabase& db = FontDatabase::system()) : db_(db) {}

  // `face_name`: a family asked for directly; `font_file`: a style's font
  // file, possibly with a path. Falls back through "Arial", "Helvetica",
  // "Segoe UI", "DejaVu Sans", "Liberation Sans", sans-serif, the first face.
  std::shared_ptr<LoadedFace> resolve_text_font(std::string_view face_name, std::string_view font_file);

 private:
  const FontDatabase& db_;
  std::map<std::pair<int, std::string>, std::shared_ptr<LoadedFace>> styles_;
  std::unordered_map<std::size_t, std::shared_ptr<LoadedFace>> faces_;
};

inline std::shared_ptr<LoadedFace> resolve_text_font(FontCache& cache, std::string_view face_name,
                                                     std::string_view font_file) {
  return cache.resolve_text_font(face_name, font_file);
}

}  // namespace tw2::cad
