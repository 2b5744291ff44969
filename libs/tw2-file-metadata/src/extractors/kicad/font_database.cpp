/*
 * Picks one sans-serif family through fontconfig, loads its four styles into memory and measures
 * single characters with HarfBuzz. load_font_database does the choosing and loading once per
 * process and hands the same database to each caller. After that only advance touches the faces,
 * under a lock for each face. If fontconfig or FreeType cannot start, or no font is found, the
 * database still exists but has no faces, and advance answers nullopt.
 */
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include <mutex>
#include <utility>
#include <vector>

#include "tw2/file_metadata/extractors/kicad/text_measure.hpp"
#include "tw2/vcs/whole_file.hpp"

namespace tw2::file_metadata::kicad {

// Bundles what one style needs. The destructor of FontDatabase releases font and ft by hand before
// deleting this object, which is when bytes goes.
struct FontDatabase::Face {
  // The face reads from these bytes for as long as it lives; they go after it.
  std::string bytes;
  FT_Face ft = nullptr;
  hb_font_t* font = nullptr;
  // HarfBuzz fonts made from FreeType faces are not safe to shape from
  // several threads at once.
  mutable std::mutex lock;
};

namespace {

// The whole font file. The faces live as long as the process: FreeType
// opened on the path would map the file, and a font saved over in place
// meanwhile would cut the map short under them, a fault that ends the whole
// program at the next measure.
std::string read_font_file(const char* path) {
  auto read = vcs::read_whole_file(path);
  return read && *read ? std::move(**read) : std::string();
}

// Gives back the name as asked for if fontconfig lists at least one font under it, otherwise
// nullopt.
std::optional<std::string> installed_family(const char* family) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
  FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* set = FcFontList(nullptr, pattern, os);
  std::optional<std::string> out;
  if (set && set->nfont > 0) out = family;
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(os);
  FcPatternDestroy(pattern);
  return out;
}

// Also reports through count how many fonts are listed, 0 if the list could not be made; the
// loader uses that to decide whether opening faces is worth trying.
std::optional<std::string> first_family(std::size_t& count) {
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, FC_FILE, nullptr);
  FcFontSet* set = FcFontList(nullptr, pattern, os);
  std::optional<std::string> out;
  count = set ? static_cast<std::size_t>(set->nfont) : 0;
  FcChar8* family = nullptr;
  // family points into the set, so the text is copied into out before the set is destroyed.
  if (set && set->nfont > 0 && FcPatternGetString(set->fonts[0], FC_FAMILY, 0, &family) == FcResultMatch)
    out = reinterpret_cast<const char*>(family);
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(os);
  FcPatternDestroy(pattern);
  return out;
}

}  // namespace

// The order matters: the HarfBuzz font holds its own reference to the FreeType face, the face
// reads from bytes, and the faces belong to the library, which therefore goes last.
FontDatabase::~FontDatabase() {
  for (Face* f : styles_) {
    if (!f) continue;
    if (f->font) hb_font_destroy(f->font);
    if (f->ft) FT_Done_Face(f->ft);
    delete f;
  }
  if (library_) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

std::shared_ptr<const FontDatabase> load_font_database() {
  static std::once_flag once;
  static std::shared_ptr<const FontDatabase> shared;
  // Threads that arrive during the first load wait here until it is done, so shared is set before
  // anyone returns it.
  std::call_once(once, [] {
    std::shared_ptr<FontDatabase> db(new FontDatabase());
    if (!FcInit()) {
      shared = db;
      return;
    }
    std::optional<std::string> first = first_family(db->faces_);
    bool chosen = false;
    // The first installed name wins, so the order is the preference. The first family fontconfig
    // lists is used only when none of these is present.
    for (const char* f : {"Arial", "Liberation Sans", "Helvetica", "DejaVu Sans", "Noto Sans", "Ubuntu"})
      if (auto found = installed_family(f)) {
        db->sans_ = *found;
        chosen = true;
        break;
      }
    if (!chosen && first) db->sans_ = *first;
    FT_Library lib = nullptr;
    if (db->faces_ > 0 && FT_Init_FreeType(&lib) == 0) {
      db->library_ = lib;
      // Bit 0 of style means bold and bit 1 italic, so 3 is both. advance builds its index the
      // same way, and the two must stay in step.
      for (int style = 0; style < 4; ++style) {
        FcPattern* p = FcPatternCreate();
        FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(db->sans_.c_str()));
        FcPatternAddInteger(p, FC_WEIGHT, style & 1 ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
        FcPatternAddInteger(p, FC_SLANT, style & 2 ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        // Fontconfig expects both substitutions before FcFontMatch; without them the configured
        // aliases and defaults would not take part in the match.
        FcConfigSubstitute(nullptr, p, FcMatchPattern);
        FcDefaultSubstitute(p);
        FcResult result;
        FcPattern* match = FcFontMatch(nullptr, p, &result);
        FcChar8* file = nullptr;
        int index = 0;
        // file is owned by match, so match may be destroyed only after the font has been read. A
        // style that fails here stays null and leaves the others unaffected.
        if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
          FcPatternGetInteger(match, FC_INDEX, 0, &index);
          FT_Face face = nullptr;
          std::string bytes = read_font_file(reinterpret_cast<const char*>(file));
          if (!bytes.empty() && FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()),
                                                   static_cast<FT_Long>(bytes.size()), index, &face) == 0) {
            // A size is needed for HarfBuzz to scale advances; 64 pixels per em.
            FT_Set_Pixel_Sizes(face, 64, 64);
            // Line metrics come from the regular style alone, as fractions of the em. The
            // descender is negative in FreeType, so an em of 1000 with 900 and -200 gives 0.9 and
            // 0.2.
            if (style == 0 && face->units_per_EM > 0) {
              db->ascent_ = static_cast<double>(face->ascender) / face->units_per_EM;
              db->descent_ = -static_cast<double>(face->descender) / face->units_per_EM;
            }
            auto* f = new FontDatabase::Face();
            f->bytes = std::move(bytes);  // the buffer the face reads stays where it is
            f->ft = face;
            f->font = hb_ft_font_create_referenced(face);
            // Without hinting the advances are not rounded to whole pixels at this size, so they
            // scale to other text sizes.
            hb_ft_font_set_load_flags(f->font, FT_LOAD_NO_HINTING);
            db->styles_[style] = f;
          }
        }
        if (match) FcPatternDestroy(match);
        FcPatternDestroy(p);
      }
    }
    shared = db;
  });
  return shared;
}

// Returns the width of one character as a fraction of the em. A style that was not loaded is
// measured with the regular face. Since each character is shaped alone, kerning and ligatures with
// its neighbours play no part.
std::optional<double> FontDatabase::advance(char32_t c, bool bold, bool italic) const {
  const Face* f = styles_[(bold ? 1 : 0) | (italic ? 2 : 0)];
  if (!f) f = styles_[0];
  if (!f || !f->font) return std::nullopt;
  std::lock_guard guard(f->lock);
  // Glyph 0 is the missing-glyph box, whose width would say nothing about this character.
  if (FT_Get_Char_Index(f->ft, c) == 0) return std::nullopt;
  hb_buffer_t* buf = hb_buffer_create();
  const std::uint32_t cp = c;
  hb_buffer_add_utf32(buf, &cp, 1, 0, 1);
  hb_buffer_guess_segment_properties(buf);
  hb_shape(f->font, buf, nullptr, 0);
  unsigned int n = 0;
  hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
  int x_scale = 0, y_scale = 0;
  hb_font_get_scale(f->font, &x_scale, &y_scale);
  double total = 0;
  for (unsigned i = 0; i < n; ++i) total += pos[i].x_advance;
  hb_buffer_destroy(buf);
  // Characters without a width of their own, such as many combining marks, also end up as nullopt.
  if (x_scale <= 0 || !(total > 0)) return std::nullopt;
  // Both values use the same font units: at 64 pixels per em the scale is 4096, so an advance of
  // 2048 gives 0.5.
  return total / x_scale;
}

}  // namespace tw2::file_metadata::kicad
