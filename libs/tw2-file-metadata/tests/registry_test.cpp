/*
 * Checks how file extensions lead to extractors, and how the optional worker and MediaInfo folders
 * change the tables. Most registries are built with every_kind as the factory, which makes a
 * KindExtractor for whatever kind a row asks for, and kind_of reads that kind back from the lookup
 * result. With that factory a null lookup means that the tables hold no row for the extension. The
 * last two tests use the default factory and so can only ask whether an extractor is there.
 */
#include "tw2/file_metadata/provider/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vossel/testing/test_support.hpp"

namespace tw2::file_metadata {
namespace {

// Stands in for every extractor kind so each row of the tables can be seen.
class KindExtractor : public FileExtractor {
 public:
  explicit KindExtractor(ExtractorKind kind) : kind_(kind) {}
  ExtractorKind kind() const { return kind_; }
  // Lookups by extension still succeed with this empty list, so the tables take their extensions
  // from their own rows and not from the extractor.
  std::vector<std::string> extensions() const override { return {}; }
  ExtractResult extract(std::span<const std::uint8_t>, std::uint32_t, std::optional<std::string_view>,
                        std::optional<std::string_view>) const override {
    // The tests only look extractors up; one that is run by mistake gives an error instead of an
    // empty success.
    return std::unexpected(ExtractError::unsupported());
  }

 private:
  ExtractorKind kind_;
};

// Accepts every kind and ignores the context, so a missing extractor can't be blamed on the
// factory.
SharedExtractor every_kind(ExtractorKind kind, const ExtractorContext&) {
  return std::make_shared<KindExtractor>(kind);
}

// The cast is unchecked: pass only extractors made by every_kind, since one from the default
// factory would be undefined behaviour. Null maps to nullopt so that a missing row can stand as an
// expected value in a table.
std::optional<ExtractorKind> kind_of(const SharedExtractor& e) {
  if (!e) return std::nullopt;
  return static_cast<const KindExtractor&>(*e).kind();
}

TEST(ExtractErrorTest, TextsAreExact) {
  EXPECT_EQ(ExtractError::unsupported().text(), "unsupported format");
  EXPECT_EQ(ExtractError::panicked().text(), "extractor panicked");
  EXPECT_EQ(ExtractError::crashed().text(), "extractor crashed");
  EXPECT_EQ(ExtractError::failed("no layers").text(), "extraction failed: no layers");
  EXPECT_EQ(ExtractError::io("No such file").text(), "io error: No such file");
}

TEST(RegistryTest, EveryPreviewExtensionFindsItsRow) {
  vossel::testing::TempDir dir;
  // The folder is empty, but naming it is enough to bring in the rows that need a worker.
  auto registry = build_file_kind_tables({.worker_folder = dir.path(), .mediainfo_folder = std::nullopt}, every_kind);
  for (const auto& row : preview_table_rows())
    for (const auto& ext : row.extensions) {
      // An extension beginning with "usd" must reach the usd kind even if the row that lists it
      // has another kind.
      auto want = ext.starts_with("usd") ? ExtractorKind::usd : row.kind;
      EXPECT_EQ(kind_of(registry.preview_extractor_for(ext)), want) << ext;
    }
  // Pins the size of the list, so an extension added or dropped by accident shows up; gm16 and
  // gm17 below probe one end of it.
  EXPECT_EQ(gerber_extensions().size(), 65u);
  struct Case {
    const char* ext;
    std::optional<ExtractorKind> kind;
  } cases[] = {
      {"JPG", ExtractorKind::common_image}, {"Jpg", ExtractorKind::common_image}, {".jpg", std::nullopt},
      {"usdz", ExtractorKind::usd},        {"USDA", ExtractorKind::usd},          {"fbx", ExtractorKind::model_3d},
      {"spine", ExtractorKind::spine},     {"c4d", ExtractorKind::cinema_4d},     {"GBRJOB", ExtractorKind::gerber_board},
      {"gm16", ExtractorKind::gerber_board}, {"gm17", std::nullopt},              {"KICAD_PCB", ExtractorKind::kicad},
      {"dxf", ExtractorKind::cad_drawing}, {"unknown", std::nullopt},             {"", std::nullopt},
      // Full Unicode lower-casing: the Kelvin sign folds to "k".
      {"\xE2\x84\xAA" "icad_sch", ExtractorKind::kicad}, {"SCHDOC", ExtractorKind::altium_schematic},
  };
  // A leading dot is not stripped, so "jpg" in any letter case is found while ".jpg" is not.
  for (const auto& c : cases) EXPECT_EQ(kind_of(registry.preview_extractor_for(c.ext)), c.kind) << c.ext;
  EXPECT_EQ(kind_of(registry.property_extractor_for("TGA")), ExtractorKind::image_property);
  EXPECT_EQ(registry.property_extractor_for("wav"), nullptr);  // no MediaInfo given
  // Preview and property tables are separate: wav keeps its preview row while its property row is
  // absent.
  EXPECT_EQ(kind_of(registry.preview_extractor_for("wav")), ExtractorKind::audio);
  EXPECT_FALSE(registry.worker_executable().has_value());
}

TEST(RegistryTest, UnicodeFoldingLowersBeyondAscii) {
  EXPECT_EQ(fold_extension("\xC3\x89PS"), "\xC3\xA9ps");        // ÉPS
  // Three bytes shrink to one, so folding can't be done in place byte by byte or assume an equal
  // length.
  EXPECT_EQ(fold_extension("\xE2\x84\xAA"), "k");               // KELVIN SIGN
  EXPECT_EQ(fold_extension("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // ΣΑ
  EXPECT_EQ(fold_extension("PnG"), "png");
}

TEST(RegistryTest, WorkerAndMediaFoldersAreOptional) {
  auto plain = build_file_kind_tables({}, every_kind);
  EXPECT_EQ(plain.preview_extractor_for("fbx"), nullptr);  // 3D rows need a worker folder
  EXPECT_EQ(kind_of(plain.preview_extractor_for("usd")), ExtractorKind::usd);
  EXPECT_FALSE(plain.has_mediainfo());

  vossel::testing::TempDir dir;
  // The temporary stream closes at the end of the statement, so the file is there before the
  // tables are built. One byte of content is enough for it to be reported as the worker.
  std::ofstream(dir / "tw-thumb-worker") << "x";
  std::ofstream(dir / kMediaInfoLibraryFile) << "not a library";
  // Presence is judged by the file alone; whether it loads is what has_mediainfo tells, and the
  // two differ for this file.
  EXPECT_TRUE(mediainfo_library_present(dir.path()));
  auto with = build_file_kind_tables({.worker_folder = dir.path(), .mediainfo_folder = dir.path()}, every_kind);
  EXPECT_EQ(with.worker_executable(), dir / "tw-thumb-worker");
  EXPECT_FALSE(with.has_mediainfo());  // a file that does not load is passed over
  EXPECT_EQ(with.property_extractor_for("mp4"), nullptr);
  EXPECT_FALSE(mediainfo_library_present(dir / "nowhere"));
}

TEST(RegistryTest, ElectronicsExtensionTests) {
  for (const char* yes : {"GBR", "Gm16", "gbrjob", "kicad_sch", "KiCad_PCB", "sch", "drl", "G1", "gp16"})
    EXPECT_TRUE(is_electronics_drawing_extension(yes)) << yes;
  // The whole extension must match: a longer word, a leading dot or a number past the range fails,
  // and schdoc belongs to another kind.
  for (const char* no : {"gm17", "g17", "kicad_mod", "", "gbrjobx", ".gbr", "schdoc"})
    EXPECT_FALSE(is_electronics_drawing_extension(no)) << no;
  EXPECT_TRUE(is_kicad_extension("KICAD_SCH"));
  // "sch" counts as an electronics drawing but not as KiCad, so the two tests are not
  // interchangeable.
  EXPECT_FALSE(is_kicad_extension("sch"));
}

TEST(RegistryTest, WorkerRowsAreRegisteredWhenTheFolderLacksTheWorker) {
  vossel::testing::TempDir dir;  // no tw-thumb-worker in it
  auto registry = build_file_kind_tables({.worker_folder = dir.path(), .mediainfo_folder = std::nullopt});
  EXPECT_EQ(registry.worker_executable(), std::nullopt);
  // The rows depend on a folder being given, not on what it holds; without one the c4d row is
  // gone, as the last check shows.
  for (const auto& ext : {"fbx", "obj", "glb", "laz", "spine", "c4d"})
    EXPECT_NE(registry.preview_extractor_for(ext), nullptr) << ext;
  EXPECT_EQ(build_file_kind_tables({}).preview_extractor_for("c4d"), nullptr);
}

TEST(RegistryTest, BuiltinTablesOnlyHoldBuiltExtractors) {
  auto registry = build_file_kind_tables({});
  // A null here means that the default tables offer no preview for video, with neither folder
  // given.
  for (const auto& ext : {"mp4", "wmv"}) EXPECT_EQ(registry.preview_extractor_for(ext), nullptr) << ext;
  for (const auto& ext : {"dwg", "dxf", "gbr", "kicad_pcb", "sch", "schdoc", "png", "JPG", "tiff", "psd", "psb", "blend", "svg", "max", "clip", "exr", "hdr"})
    EXPECT_NE(registry.preview_extractor_for(ext), nullptr) << ext;
}

}  // namespace
}  // namespace tw2::file_metadata
