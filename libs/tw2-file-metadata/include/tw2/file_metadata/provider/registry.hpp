#pragma once
// The registry that routes every file to its extractor by extension: a preview
// table (thumbnail and, where possible, metadata) and a property table
// (metadata only). Built once at start-up, then read without locks from any
// thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tw2/file_metadata/provider/extractor.hpp"
#include "tw2/file_metadata/provider/mediainfo_library.hpp"
#include "tw2/file_metadata/worker/thumbnail_worker_pool.hpp"

namespace tw2::file_metadata {

// One extractor object of the tables; each row of the tables names one.
enum class ExtractorKind {
  common_image,
  camera_raw,
  svg_drawing,
  high_dynamic_range,
  layered_image,
  embedded_preview,
  blender,
  cad_drawing,
  freecad,
  altium_schematic,
  kicad,
  eagle_schematic,
  gerber_board,
  audio,
  compound_document,
  clip_studio,
  zbrush,
  game_package,
  system_thumbnail,
  image_property,
  model_3d,
  spine,
  cinema_4d,
  media_property,
  usd,
};

// One row: the extensions handed to one extractor object.
struct FileKindRow {
  ExtractorKind kind;
  std::vector<std::string> extensions;
};

// Rows of the preview table that every start-up registers, in insertion order
// (the 3D rows of a worker folder and the USD row come after; see
// build_file_kind_tables).
const std::vector<FileKindRow>& preview_table_rows();
// The 65 Gerber and drill extensions, in table order.
const std::vector<std::string>& gerber_extensions();

// Makes the extractor object of a row; null while that kind has no extractor
// in this build (its extensions then stay unregistered). `media` is set only
// for `media_property` with MediaInfo loaded (null there: the ffmpeg fallback);
// `worker` is the worker executable when it exists.
struct ExtractorContext {
  // The worker folder when one was given, whether or not the worker is in it
  // (the 3D, Spine and Cinema 4D rows are registered either way).
  std::optional<std::filesystem::path> worker_folder;
  std::optional<std::filesystem::path> worker;
  // The worker pool over `worker`; null without a worker or when its reaper
  // could not be started (the extractors then run one-shot workers).
  std::shared_ptr<ThumbnailWorkerPool> pool;
  std::shared_ptr<MediaInfoLibrary> media;
};
using ExtractorFactory = std::function<SharedExtractor(ExtractorKind, const ExtractorContext&)>;

// The factory of this build's own extractors.
SharedExtractor make_builtin_extractor(ExtractorKind kind, const ExtractorContext& context);

struct FileKindTableOptions {
  std::optional<std::filesystem::path> worker_folder;     // holds "tw-thumb-worker"
  std::optional<std::filesystem::path> mediainfo_folder;  // holds the MediaInfo library
  // Without a loaded MediaInfo library, register the media-property
  // extractor on ffmpeg's demuxers instead of leaving media files without
  // properties.
  bool media_fallback = false;
};

class ExtractorRegistry {
 public:
  // Lower-cases `extension` (full Unicode) and looks it up; null when absent.
  SharedExtractor preview_extractor_for(std::string_view extension) const;
  SharedExtractor property_extractor_for(std::string_view extension) const;

  std::size_t preview_size() const { return preview_.size(); }
  std::size_t property_size() const { return property_.size(); }
  // The worker executable found at start-up, if any.
  const std::optional<std::filesystem::path>& worker_executable() const { return worker_; }
  bool has_mediainfo() const { return media_ != nullptr; }

 private:
  friend ExtractorRegistry build_file_kind_tables(const FileKindTableOptions&, const ExtractorFactory&);
  std::unordered_map<std::string, SharedExtractor> preview_;
  std::unordered_map<std::string, SharedExtractor> property_;
  std::optional<std::filesystem::path> worker_;
  std::shared_ptr<MediaInfoLibrary> media_;
};

// Fills both tables; a later row for the same extension replaces an earlier
// one. A missing worker or MediaInfo library never fails start-up.
ExtractorRegistry build_file_kind_tables(const FileKindTableOptions& options,
                                         const ExtractorFactory& factory = make_builtin_extractor);

// Full Unicode lower-casing of UTF-8 text (invalid bytes become U+FFFD).
std::string fold_extension(std::string_view extension);

// True when `kMediaInfoLibraryFile` exists in `folder`.
bool mediainfo_library_present(const std::filesystem::path& folder);

// "kicad_sch" or "kicad_pcb", ASCII case ignored.
bool is_kicad_extension(std::string_view extension);
// The KiCad extensions, "sch" and the 65 Gerber and drill extensions, ASCII
// case ignored.
bool is_electronics_drawing_extension(std::string_view extension);

}  // namespace tw2::file_metadata
