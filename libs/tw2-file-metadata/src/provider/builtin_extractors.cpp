/*
 * Maps each extractor kind to a newly built extractor object, passing along the parts of the
 * context that the kind needs. Most kinds need nothing; some get a second extractor to fall back
 * on, one gets the media handle, and those that depend on a worker folder come back null when the
 * context has none. A null result is a normal answer here, not an error, so callers have to test
 * for it.
 */
#include "tw2/file_metadata/extractors/audio_waveform.hpp"
#include "tw2/file_metadata/extractors/blender.hpp"
#include "tw2/file_metadata/extractors/cad_drawing.hpp"
#include "tw2/file_metadata/extractors/camera_raw.hpp"
#include "tw2/file_metadata/extractors/cinema_4d.hpp"
#include "tw2/file_metadata/extractors/common_image.hpp"
#include "tw2/file_metadata/extractors/compound_document.hpp"
#include "tw2/file_metadata/extractors/embedded_preview.hpp"
#include "tw2/file_metadata/extractors/high_dynamic_range.hpp"
#include "tw2/file_metadata/extractors/image_properties.hpp"
#include "tw2/file_metadata/extractors/layered_image.hpp"
#include "tw2/file_metadata/extractors/media_properties.hpp"
#include "tw2/file_metadata/extractors/model_3d.hpp"
#include "tw2/file_metadata/extractors/paint_documents.hpp"
#include "tw2/file_metadata/extractors/quicklook.hpp"
#include "tw2/file_metadata/extractors/spine_export.hpp"
#include "tw2/file_metadata/extractors/svg_drawing.hpp"
#include "tw2/file_metadata/extractors/usd_scene.hpp"
#include "tw2/file_metadata/extractors/eagle/preview.hpp"
#include "tw2/file_metadata/extractors/gerber/board_picture.hpp"
#include "tw2/file_metadata/extractors/kicad/kicad_preview.hpp"
#include "tw2/file_metadata/extractors/schdoc/schdoc_preview.hpp"
#include "tw2/file_metadata/provider/registry.hpp"

namespace tw2::file_metadata {

// Kinds whose extractor is not part of this build yet return null, so their
// extensions stay unregistered and look-ups report them as unsupported.
SharedExtractor make_builtin_extractor(ExtractorKind kind, const ExtractorContext& context) {
  // Every call builds a new object, so asking twice for one kind gives two separate extractors.
  // What they have in common comes through the context, such as the pool.
  switch (kind) {
    case ExtractorKind::gerber_board: return std::make_shared<gerber::GerberPreviewExtractor>();
    case ExtractorKind::eagle_schematic: return std::make_shared<eagle::EaglePreviewExtractor>();
    case ExtractorKind::cad_drawing: return std::make_shared<CadDrawingExtractor>();
    case ExtractorKind::altium_schematic: return std::make_shared<schdoc::SchDocPreviewExtractor>();
    case ExtractorKind::common_image: return std::make_shared<CommonImageExtractor>();
    case ExtractorKind::layered_image: return std::make_shared<LayeredImageExtractor>();
    case ExtractorKind::camera_raw: return std::make_shared<CameraRawExtractor>();
    case ExtractorKind::audio: return std::make_shared<AudioWaveformExtractor>();
    // The kinds whose own reading may find no picture hand the file to the
    // system's thumbnail service, as the service would for any other file.
    case ExtractorKind::embedded_preview:
      // The fallback is handed over at construction, so the choice to use it lies with the outer
      // extractor. The freecad and zbrush kinds are wired the same way, each with a
      // QuickLookExtractor of its own.
      return std::make_shared<EmbeddedPreviewExtractor>(std::make_shared<QuickLookExtractor>());
    case ExtractorKind::freecad: return std::make_shared<FreecadExtractor>(std::make_shared<QuickLookExtractor>());
    case ExtractorKind::compound_document: return std::make_shared<CompoundDocumentExtractor>();
    case ExtractorKind::zbrush: return std::make_shared<ZbrushExtractor>(std::make_shared<QuickLookExtractor>());
    case ExtractorKind::clip_studio: return std::make_shared<ClipStudioExtractor>();
    case ExtractorKind::blender: return std::make_shared<BlenderExtractor>();
    case ExtractorKind::svg_drawing: return std::make_shared<SvgDrawingExtractor>();
    case ExtractorKind::image_property: return std::make_shared<ImagePropertyExtractor>();
    case ExtractorKind::high_dynamic_range: return std::make_shared<HighDynamicRangeExtractor>();
    // This is the one kind that receives context.media, and it is passed on here without a check.
    case ExtractorKind::media_property: return std::make_shared<MediaPropertyExtractor>(context.media);
    case ExtractorKind::kicad: return std::make_shared<kicad::KicadPreviewExtractor>();
    case ExtractorKind::model_3d:
      // The folder is optional and is dereferenced just below, so this test has to come first.
      // Without it, an unset folder would be read as if it held a path.
      if (!context.worker_folder) return nullptr;
      return std::make_shared<Model3dExtractor>(*context.worker_folder, context.pool);
    // Here the system's thumbnail service is the extractor itself, rather than the fallback behind
    // another one.
    case ExtractorKind::system_thumbnail: return std::make_shared<QuickLookExtractor>();
    case ExtractorKind::usd: return std::make_shared<UsdSceneExtractor>();
    case ExtractorKind::spine:
      // The constructor takes only the pool, yet the kind is still tied to the worker folder:
      // without one, it is left out just like model_3d and cinema_4d.
      if (!context.worker_folder) return nullptr;
      return std::make_shared<SpineExtractor>(context.pool);
    case ExtractorKind::cinema_4d:
      if (!context.worker_folder) return nullptr;
      return std::make_shared<Cinema4dExtractor>(*context.worker_folder, context.pool);
    // A kind added to the enum without a case here ends up null, and the default label can keep
    // the compiler from warning about it.
    default: return nullptr;
  }
}

}  // namespace tw2::file_metadata
