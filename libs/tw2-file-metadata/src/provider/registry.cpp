/*
 * Maps file extensions to the extractor that makes a preview and to the one that reads properties.
 * build_file_kind_tables asks the caller's factory for an extractor per row and files it under the
 * extensions of that row, in one of the registry's two tables. Inserts run in order and a later
 * row replaces an earlier one for the same extension, so the order of inserts is the order of
 * preference. Lookups fold the extension first and then search by exact key, so keys have to be
 * lower case and without a dot.
 */
#include "tw2/file_metadata/provider/registry.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <system_error>

#include "tw2/file_metadata/extractors/cad_drawing.hpp"

namespace tw2::file_metadata {

namespace {

std::vector<std::string> make_gerber_extensions() {
  std::vector<std::string> out = {"gbr", "ger", "pho", "art", "gtl", "gbl", "gts",
                                  "gbs", "gto", "gbo", "gtp", "gbp", "gko"};
  // Gives gm1 to gm16, g1 to g16 and gp1 to gp16, so the whole list holds 13 + 48 + 4 = 65
  // entries.
  for (const char* prefix : {"gm", "g", "gp"})
    for (int i = 1; i <= 16; ++i) out.push_back(prefix + std::to_string(i));
  for (const char* ext : {"drl", "xln", "exc", "gbrjob"}) out.emplace_back(ext);
  return out;
}

// Only `text` is folded. `lower` must already be lower case, since a capital in it could never
// match. Bytes outside A to Z are compared unchanged.
bool ascii_iequal(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// "PNG" finds the row for "png", but ".png" finds nothing, because folding keeps the dot. Null
// means that no extractor is registered.
SharedExtractor lookup(const std::unordered_map<std::string, SharedExtractor>& table, std::string_view ext) {
  auto it = table.find(fold_extension(ext));
  return it == table.end() ? nullptr : it->second;
}

// A null extractor leaves the table as it was, so an earlier row for the same extensions stays in
// force. Otherwise the new row wins; a plain insert would keep the first one and reverse the
// preference. The extensions of a row share one extractor object.
void insert_row(std::unordered_map<std::string, SharedExtractor>& table, const SharedExtractor& extractor,
                const std::vector<std::string>& extensions) {
  if (!extractor) return;
  for (const auto& ext : extensions) table.insert_or_assign(ext, extractor);
}

}  // namespace

const std::vector<std::string>& gerber_extensions() {
  static const std::vector<std::string> list = make_gerber_extensions();
  return list;
}

// Built once, on first use. Should two rows name the same extension, the later row gets it.
const std::vector<FileKindRow>& preview_table_rows() {
  static const std::vector<FileKindRow> rows = {
      {ExtractorKind::common_image, {"png", "jpg", "jpeg", "gif", "bmp", "tiff", "tif", "tga", "webp", "ico"}},
      {ExtractorKind::camera_raw, {"cr2", "nef", "arw", "dng", "orf", "pef", "rw2", "srw", "raf"}},
      {ExtractorKind::svg_drawing, {"svg"}},
      {ExtractorKind::high_dynamic_range, {"exr", "hdr"}},
      {ExtractorKind::layered_image, {"psd", "psb"}},
      {ExtractorKind::embedded_preview, {"sketch"}},
      {ExtractorKind::embedded_preview, {"cdr"}},
      {ExtractorKind::embedded_preview, {"afdesign", "afphoto", "afpub", "af", "fig", "orbx", "xd", "sbsar"}},
      {ExtractorKind::blender, {"blend", "blend1"}},
      {ExtractorKind::cad_drawing, cad_extractor_extensions()},
      {ExtractorKind::freecad, {"fcstd", "fcstd1"}},
      {ExtractorKind::altium_schematic, {"schdoc"}},
      {ExtractorKind::kicad, {"kicad_sch", "kicad_pcb"}},
      {ExtractorKind::eagle_schematic, {"sch"}},
      {ExtractorKind::gerber_board, gerber_extensions()},
      {ExtractorKind::audio, {"wav", "mp3", "flac", "aac", "m4a", "aiff", "aif", "ogg", "oga", "caf"}},
      {ExtractorKind::compound_document, {"max"}},
      {ExtractorKind::clip_studio, {"clip"}},
      {ExtractorKind::zbrush, {"zbr", "ztl", "zpr", "zmo", "zmt"}},
      {ExtractorKind::game_package, {"gasset", "gmap"}},
      {ExtractorKind::system_thumbnail,
       {"ttf", "otf", "ttc", "otc", "lnk", "sldprt", "sldasm", "slddrw", "heic", "heif", "doc", "docx", "xls",
        "xlsx", "ppt", "pptx", "pur"}},
  };
  return rows;
}

// Pure ASCII is folded byte by byte and skips the conversion to UTF-16 and back that other text
// needs.
std::string fold_extension(std::string_view extension) {
  bool ascii = true;
  for (unsigned char c : extension) ascii = ascii && c < 0x80;
  std::string out;
  if (ascii) {
    out.assign(extension);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(extension.data(), static_cast<int32_t>(extension.size())));
  // The root locale keeps the result independent of the user's language: under Turkish rules "I"
  // would become a dotless letter and miss its key.
  text.toLower(icu::Locale::getRoot());
  text.toUTF8String(out);
  return out;
}

// With the error_code overload a folder that can't be examined counts as "not present" instead of
// throwing.
bool mediainfo_library_present(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::exists(folder / kMediaInfoLibraryFile, ec);
}

bool is_kicad_extension(std::string_view extension) {
  return ascii_iequal(extension, "kicad_sch") || ascii_iequal(extension, "kicad_pcb");
}

bool is_electronics_drawing_extension(std::string_view extension) {
  if (is_kicad_extension(extension) || ascii_iequal(extension, "sch")) return true;
  for (const auto& ext : gerber_extensions())
    if (ascii_iequal(extension, ext)) return true;
  return false;
}

SharedExtractor ExtractorRegistry::preview_extractor_for(std::string_view extension) const {
  return lookup(preview_, extension);
}

SharedExtractor ExtractorRegistry::property_extractor_for(std::string_view extension) const {
  return lookup(property_, extension);
}

// The factory may return null for a kind it can't serve; insert_row then skips that row.
ExtractorRegistry build_file_kind_tables(const FileKindTableOptions& options, const ExtractorFactory& factory) {
  ExtractorRegistry registry;
  ExtractorContext context;
  if (options.worker_folder) {
    context.worker_folder = options.worker_folder;
    std::error_code ec;
    auto worker = *options.worker_folder / "tw-thumb-worker";
    // The worker is recorded only if it exists on disk. A pool that can't be created leaves
    // context.pool unset while context.worker stays set.
    if (std::filesystem::exists(worker, ec)) {
      context.worker = worker;
      if (auto pool = ThumbnailWorkerPool::create(worker)) context.pool = *pool;
    }
  }
  registry.worker_ = context.worker;

  for (const auto& row : preview_table_rows()) insert_row(registry.preview_, factory(row.kind, context), row.extensions);
  insert_row(registry.property_, factory(ExtractorKind::image_property, context), {"exr", "hdr", "tga", "ico"});

  // These rows depend on the folder being configured, not on the worker having been found in it.
  if (options.worker_folder) {
    insert_row(registry.preview_, factory(ExtractorKind::model_3d, context),
               {"obj", "fbx", "glb", "gltf", "usd", "usda", "usdc", "usdz", "stl", "ply", "step", "stp", "iges",
                "abc", "3ds", "dae", "3mf", "las", "laz", "vdb"});
    insert_row(registry.preview_, factory(ExtractorKind::spine, context), {"spine"});
    insert_row(registry.preview_, factory(ExtractorKind::cinema_4d, context), {"c4d"});
  }

  static const std::vector<std::string> media_extensions = {
      "mp4", "mov", "webm", "avi", "mkv", "ogv", "m4v", "3gp", "mpg", "mpeg", "wmv", "flv", "mxf",
      "m2ts", "vob", "asf", "wav", "mp3", "flac", "aac", "m4a", "aiff", "aif", "ogg", "oga", "caf",
      "png", "jpg", "jpeg", "gif", "webp", "bmp", "avif", "heic", "heif", "tiff", "tif"};
  if (options.mediainfo_folder) {
    if (auto media = MediaInfoLibrary::load(*options.mediainfo_folder)) {
      ExtractorContext media_context = context;
      media_context.media = media;
      // media_ is set only once the library has loaded and the factory has accepted it, because
      // the fallback below takes an empty media_ to mean that neither happened.
      if (auto extractor = factory(ExtractorKind::media_property, media_context)) {
        registry.media_ = media;
        insert_row(registry.property_, extractor, media_extensions);
      }
    }
  }
  // Reached without a folder, after a failed load or after a null extractor. The plain context is
  // passed, so this extractor gets no media library.
  if (!registry.media_ && options.media_fallback)
    insert_row(registry.property_, factory(ExtractorKind::media_property, context), media_extensions);

  // Must stay after the model_3d row, which also lists these four extensions. A usd extractor
  // replaces it for them, while "glb" and the rest keep model_3d; if the factory returns null
  // here, model_3d keeps them all.
  insert_row(registry.preview_, factory(ExtractorKind::usd, context), {"usd", "usda", "usdc", "usdz"});
  return registry;
}

}  // namespace tw2::file_metadata
