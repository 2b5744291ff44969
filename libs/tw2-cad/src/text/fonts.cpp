/*
 * Turns the font names found in a drawing into parsed faces and glyph outlines. FontDatabase lists
 * the installed faces through fontconfig, and a position in that list serves as the face's id from
 * then on. FontCache picks candidate ids for a text style, reads and parses the first one that
 * works, and remembers the answer. LoadedFace then hands out outlines in unscaled font units
 * through FreeType, one cached entry per code point, so scaling is left to the callers.
 */
#include "tw2/cad/text/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "tw2/cad/dxf_document.hpp"

namespace tw2::cad {

namespace {

std::string file_name_lower(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // Font file names are matched fully lower-cased; ASCII covers the names
  // that occur in drawings and on this platform.
  return ascii_lower(name);
}

// The casts to unsigned char matter: std::isspace is undefined for negative values, which a plain
// char holds for non-ASCII bytes on many platforms.
std::string_view trim_space(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::vector<unsigned char>> read_file(const std::string& path) {
  // The font list outlives the files: one may since have become a folder,
  // which would open and then throw on the first read.
  std::error_code ec;
  // With the error_code overload, a missing or unreachable path gives false here instead of an
  // exception.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return data;
}

}  // namespace

// try_emplace keeps the first entry for a name, so when two paths end in the same file name, or
// one collection file holds several faces, the lowest position wins. The positions stored here
// index faces_, so the list must not be reordered afterwards.
FontDatabase::FontDatabase(std::vector<FontFaceInfo> faces, std::optional<std::size_t> sans_serif)
    : faces_(std::move(faces)), sans_serif_(sans_serif) {
  for (std::size_t i = 0; i < faces_.size(); ++i) file_index_.try_emplace(file_name_lower(faces_[i].path), i);
}

const FontDatabase& FontDatabase::system() {
  // Built once, on first use; the language makes the initialisation of a local static thread-safe.
  // If fontconfig cannot start, the database is simply empty.
  static const FontDatabase db = [] {
    std::vector<FontFaceInfo> faces;
    std::optional<std::size_t> sans;
    if (!FcInit()) return FontDatabase({});
    FcPattern* pat = FcPatternCreate();
    FcObjectSet* os = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_WEIGHT, FC_SLANT, FC_WIDTH, nullptr);
    FcFontSet* set = FcFontList(nullptr, pat, os);
    if (set) {
      for (int i = 0; i < set->nfont; ++i) {
        FcPattern* f = set->fonts[i];
        FcChar8* file = nullptr;
        // The string still belongs to the pattern, so it is copied into info before
        // FcFontSetDestroy releases the set.
        if (FcPatternGetString(f, FC_FILE, 0, &file) != FcResultMatch) continue;
        FontFaceInfo info;
        info.path = reinterpret_cast<const char*>(file);
        FcPatternGetInteger(f, FC_INDEX, 0, &info.index);
        FcChar8* fam = nullptr;
        for (int k = 0; FcPatternGetString(f, FC_FAMILY, k, &fam) == FcResultMatch; ++k)
          info.families.emplace_back(reinterpret_cast<const char*>(fam));
        // A failed FcPatternGetInteger leaves its target untouched, so these starting values stand
        // for a face that doesn't state the property.
        int w = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN, width = FC_WIDTH_NORMAL;
        FcPatternGetInteger(f, FC_WEIGHT, 0, &w);
        FcPatternGetInteger(f, FC_SLANT, 0, &slant);
        FcPatternGetInteger(f, FC_WIDTH, 0, &width);
        // Converts to the OpenType scale, where regular is 400, the value best_face measures
        // against.
        info.weight = FcWeightToOpenType(w);
        info.italic = slant != FC_SLANT_ROMAN;
        info.stretch = width;
        faces.push_back(std::move(info));
      }
      FcFontSetDestroy(set);
    }
    FcObjectSetDestroy(os);
    FcPatternDestroy(pat);
    // Keep the order stable between runs.
    std::stable_sort(faces.begin(), faces.end(), [](const auto& a, const auto& b) {
      return std::tie(a.path, a.index) < std::tie(b.path, b.index);
    });
    // The default sans-serif face is looked up after the sort, because sans stores a position in
    // the sorted list. It stays empty if the matched file is not among the listed faces.
    FcPattern* q = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    FcConfigSubstitute(nullptr, q, FcMatchPattern);
    FcDefaultSubstitute(q);
    FcResult res;
    if (FcPattern* m = FcFontMatch(nullptr, q, &res)) {
      FcChar8* file = nullptr;
      int index = 0;
      if (FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch) {
        FcPatternGetInteger(m, FC_INDEX, 0, &index);
        for (std::size_t i = 0; i < faces.size(); ++i)
          if (faces[i].path == reinterpret_cast<const char*>(file) && faces[i].index == index) sans = i;
      }
      FcPatternDestroy(m);
    }
    FcPatternDestroy(q);
    return FontDatabase(std::move(faces), sans);
  }();
  return db;
}

// The lowest score wins, and width outweighs slant, which outweighs weight. At normal width an
// upright bold face (700) scores 300 and a regular italic 1000, so the bold one is taken; an
// upright regular face of width 75 scores 250000. The strict comparison gives ties to the face
// listed first.
std::optional<std::size_t> FontDatabase::best_face(std::string_view family) const {
  std::string key = ascii_lower(family);
  std::optional<std::size_t> best;
  long best_score = 0;
  for (std::size_t i = 0; i < faces_.size(); ++i) {
    bool match = false;
    for (const auto& f : faces_[i].families) match |= ascii_lower(f) == key;
    if (!match) continue;
    // Weight differences stay below 1000 and style below one percent of width.
    const long score = std::abs(faces_[i].stretch - 100) * 10000L + (faces_[i].italic ? 1000 : 0) +
                       std::abs(faces_[i].weight - 400);
    if (!best || score < best_score) best = i, best_score = score;
  }
  return best;
}

// The first face carrying the name only proves that the family exists; best_face then scans the
// whole list again for its most regular member.
std::optional<std::size_t> FontDatabase::find_family_face(std::string_view family) const {
  std::string key = ascii_lower(family);
  for (const auto& face : faces_)
    for (const auto& f : face.families)
      if (ascii_lower(f) == key) return best_face(f);
  return std::nullopt;
}

// FT_New_Memory_Face does not copy the bytes, so data must live as long as face. The destructor
// body runs before the members are destroyed, which guarantees that, and it releases the face
// before the library that owns it.
struct LoadedFace::Impl {
  std::vector<unsigned char> data;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~Impl() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

LoadedFace::~LoadedFace() = default;

// Returns null for any failure. Early returns need no cleanup, since Impl releases just the
// handles that were set.
std::shared_ptr<LoadedFace> LoadedFace::parse(std::vector<unsigned char> data, int index) {
  std::shared_ptr<LoadedFace> face(new LoadedFace());
  face->impl_ = std::make_unique<Impl>();
  Impl& im = *face->impl_;
  im.data = std::move(data);
  // One library per face: faces are used by different walks on different threads.
  if (FT_Init_FreeType(&im.library) != 0) return nullptr;
  if (FT_New_Memory_Face(im.library, im.data.data(), static_cast<FT_Long>(im.data.size()), index, &im.face) != 0)
    return nullptr;
  // Bitmap-only fonts have no outlines to draw, and a zero em size would later be a divisor when
  // MTEXT is scaled.
  if (!FT_IS_SCALABLE(im.face) || im.face->units_per_EM == 0) return nullptr;
  face->units_per_em_ = im.face->units_per_EM;
  // The capital height exists in the OS/2 table from version 2 on. Without it 0.7 em is assumed,
  // which is 1433.6 units for an em of 2048.
  auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(im.face, FT_SFNT_OS2));
  face->capital_height_ = os2 && os2->version >= 2 && os2->sCapHeight > 0 ? double(os2->sCapHeight)
                                                                          : 0.7 * im.face->units_per_EM;
  face->descender_ = im.face->descender;
  return face;
}

namespace {

// Receives the FreeType outline callbacks. FreeType reports no end of contour, so finish() runs at
// each move and once more after the decomposition; contours without any segment are dropped.
struct Collector {
  std::vector<Contour> contours;
  Contour current;
  bool open = false;

  Point2 last() const { return current.commands.empty() ? current.start : current.commands.back().end; }
  void finish() {
    if (open && !current.commands.empty()) {
      current.closed = true;  // outline contours are closed by definition
      contours.push_back(std::move(current));
    }
    current = {};
    open = false;
  }
};

Point2 pt(const FT_Vector* v) { return {double(v->x), double(v->y)}; }

}  // namespace

// A missing glyph is cached as null, so it is looked up once per face. The cache is filled without
// a lock although the method is const, so a face must not be used by two threads at the same time.
std::shared_ptr<const GlyphOutline> LoadedFace::glyph(std::uint32_t cp) const {
  if (auto it = glyphs_.find(cp); it != glyphs_.end()) return it->second;
  ++loads_;
  std::shared_ptr<const GlyphOutline> result;
  FT_Face f = impl_->face;
  FT_UInt gid = FT_Get_Char_Index(f, cp);
  constexpr FT_Int32 load_flags = FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;
  if (gid == 0) {
    // No glyph: the caller substitutes one.
  } else if (FT_Load_Glyph(f, gid, load_flags) != 0) {
    // Outline data that does not parse still leaves the glyph its advance:
    // the character keeps its place as a blank.
    auto out = std::make_shared<GlyphOutline>();
    FT_Fixed adv = 0;
    if (FT_Get_Advance(f, gid, load_flags, &adv) == 0 && adv >= 0 && adv <= 65535) out->advance = double(adv);
    result = std::move(out);
  } else {
    auto out = std::make_shared<GlyphOutline>();
    if (f->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
      Collector col;
      FT_Outline_Funcs funcs{};
      funcs.move_to = [](const FT_Vector* to, void* u) {
        auto* c = static_cast<Collector*>(u);
        c->finish();
        c->current.start = pt(to);
        c->open = true;
        return 0;
      };
      funcs.line_to = [](const FT_Vector* to, void* u) {
        static_cast<Collector*>(u)->current.commands.push_back(ContourCommand::line(pt(to)));
        return 0;
      };
      funcs.conic_to = [](const FT_Vector* q, const FT_Vector* to, void* u) {
        auto* c = static_cast<Collector*>(u);
        Point2 s = c->last(), k = pt(q), p = pt(to);
        // Raises the quadratic curve to an equal cubic: each control point lies two thirds of the
        // way from an end point to the quadratic's control. From (0,0) over (3,6) to (6,0) the
        // controls become (2,4) and (4,4).
        c->current.commands.push_back(ContourCommand::cubic({s.x + (k.x - s.x) * 2 / 3, s.y + (k.y - s.y) * 2 / 3},
                                                            {p.x + (k.x - p.x) * 2 / 3, p.y + (k.y - p.y) * 2 / 3},
                                                            p));
        return 0;
      };
      funcs.cubic_to = [](const FT_Vector* a, const FT_Vector* b, const FT_Vector* to, void* u) {
        static_cast<Collector*>(u)->current.commands.push_back(ContourCommand::cubic(pt(a), pt(b), pt(to)));
        return 0;
      };
      FT_Outline_Decompose(&f->glyph->outline, &funcs, &col);
      // The last contour has no following move to close it.
      col.finish();
      out->contours = std::move(col.contours);
    }
    double adv = double(f->glyph->metrics.horiAdvance);
    out->advance = adv >= 0 && adv <= 65535 ? adv : 0;
    result = std::move(out);
  }
  glyphs_.emplace(cp, result);
  return result;
}

// The face name wins over the font file. Without one, "C:\fonts\Arial.TTF" becomes the file key
// "arial.ttf", "Romans" a family key, and an empty or .shx name the shared NoFace key, which goes
// straight to the fallbacks.
std::shared_ptr<LoadedFace> FontCache::resolve_text_font(std::string_view face_name, std::string_view font_file) {
  enum Kind { Family = 0, FileName = 1, NoFace = 2 };
  std::pair<int, std::string> key;
  std::string_view name = trim_space(face_name);
  if (!name.empty()) {
    key = {Family, std::string(name)};
  } else {
    std::string_view file = trim_space(font_file);
    std::size_t slash = file.find_last_of("/\\");
    std::string_view component = slash == std::string_view::npos ? file : file.substr(slash + 1);
    std::string lower = ascii_lower(component);
    if (lower.empty() || lower.ends_with(".shx")) key = {NoFace, {}};
    else if (lower.ends_with(".ttf") || lower.ends_with(".otf") || lower.ends_with(".ttc")) key = {FileName, lower};
    else key = {Family, std::string(component)};
  }
  if (auto it = styles_.find(key); it != styles_.end()) return it->second;

  std::vector<std::size_t> candidates;
  auto push = [&](std::optional<std::size_t> id) {
    if (id && std::find(candidates.begin(), candidates.end(), *id) == candidates.end()) candidates.push_back(*id);
  };
  if (key.first == FileName) {
    const auto& index = db_.font_file_index();
    if (auto it = index.find(key.second); it != index.end()) push(it->second);
    // The file's stem is also tried as a family, so "arial.ttf" can still find Arial when its file
    // has another name here.
    push(db_.find_family_face(key.second.substr(0, key.second.rfind('.'))));
  } else if (key.first == Family) {
    push(db_.find_family_face(key.second));
  }
  for (const char* fallback : {"Arial", "Helvetica", "Segoe UI", "DejaVu Sans", "Liberation Sans"})
    push(db_.find_family_face(fallback));
  push(db_.sans_serif());
  // The last resort is the first listed face, so null comes back only when no candidate can be
  // read and parsed.
  if (!db_.faces().empty()) push(std::size_t{0});

  std::shared_ptr<LoadedFace> found;
  for (std::size_t id : candidates) {
    // Loaded faces are shared by id, so styles that lead to the same face also share its glyph
    // cache.
    if (auto it = faces_.find(id); it != faces_.end()) {
      found = it->second;
      break;
    }
    const FontFaceInfo& info = db_.faces()[id];
    auto data = read_file(info.path);
    if (!data) continue;
    if (auto face = LoadedFace::parse(std::move(*data), info.index)) {
      faces_.emplace(id, face);
      found = std::move(face);
      break;
    }
  }
  // A null result is stored as well, so a failed lookup is not repeated for later texts of that
  // style.
  styles_.emplace(std::move(key), found);
  return found;
}

}  // namespace tw2::cad
