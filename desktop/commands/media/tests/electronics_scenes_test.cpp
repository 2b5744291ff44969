// The CAD viewer's scenes of EAGLE schematics, Gerber jobs and single Gerber
// layers, loaded from files as the drawing load reads them.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>

#include "tw2/commands/media/cad_jobs.hpp"
#include "tw2/file_metadata/extractors/gerber/board_picture.hpp"
#include "vossel/testing/memory_cap.hpp"
#include "vossel/testing/test_support.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using Kind = DrawingLoadOutcome::Kind;

class ElectronicsScenes : public ::testing::Test {
 protected:
  fs::path put(const std::string& name, const std::string& text, std::int64_t seconds = 1'700'000'000) {
    const fs::path file = dir_.path() / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
    ::utimes(file.c_str(), tv);
    return file;
  }
  static std::vector<std::string> layer_names(const cad::CadScene& scene) { return scene.layer_names; }
  vossel::testing::TempDir dir_;
};

constexpr const char* kTrackFrom03To122 =
    "%FSLAX26Y26*%%MOMM*%%ADD10C,0.1*%D10*X300000Y1000000D02*X12200000Y1000000D01*X12200000Y4000000D01*M02*";

TEST_F(ElectronicsScenes, ASingleGerberLayerIsDrawnInItsKindsColourOnAFiveMillimetreGrid) {
  auto loaded = render_drawing_by_extension(put("board-F_Cu.GTL", kTrackFrom03To122), false);
  ASSERT_EQ(loaded.kind, Kind::Scene) << loaded.message;
  ASSERT_TRUE(loaded.drawing.scene);
  const auto& scene = *loaded.drawing.scene;
  EXPECT_EQ(loaded.drawing.metres_per_unit, 0.001);
  EXPECT_EQ(scene.bounds.min_x, -5);
  EXPECT_EQ(scene.bounds.max_x, 15);
  // The 0.1 mm track reaches 0.05 mm beyond its path: past the margin below
  // and above.
  EXPECT_EQ(scene.bounds.min_y, -5);
  EXPECT_EQ(scene.bounds.max_y, 10);
  ASSERT_FALSE(scene.primitives.empty());
  const auto colour = file_metadata::gerber::layer_kind_colour(file_metadata::gerber::BoardLayerKind::copper);
  EXPECT_EQ(scene.primitives[0].colour, (cad::Rgb{colour.r, colour.g, colour.b}));
  EXPECT_EQ(layer_names(scene),
            std::vector<std::string>{std::string(file_metadata::gerber::layer_kind_name(file_metadata::gerber::BoardLayerKind::copper))});
  EXPECT_EQ(scene.groups.size(), 1u);

  // Files with nothing to draw say so.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"empty.gbr", "%FSLAX26Y26*%%MOMM*%M02*"}, {"noise.gtl", "not a gerber file at all"}}) {
    auto none = render_drawing_by_extension(put(name, text), false);
    EXPECT_EQ(none.kind, Kind::Failed) << name;
    EXPECT_EQ(none.message, "nothing to draw") << name;
  }
}


// A job file far past a job file's limit: sparse, it costs no space. The load
// runs in a child whose address space allows 512 MiB more than it holds, so
// reading the file whole fails there; the child reports whether the job was
// refused as one past its limit is.
TEST_F(ElectronicsScenes, AHugeJobFileIsRefusedWithoutBeingReadWhole) {
  for (const char* name : {"board.gbrjob", "BOARD.GBRJOB"}) {
    SCOPED_TRACE(name);
    const fs::path job = put(name, R"({"Header":{},"FilesAttributes":[)");
    fs::resize_file(job, 2ull << 30);
    EXPECT_TRUE(vossel::testing::holds_within_extra_memory(512ull << 20, [&] {
      const auto loaded = render_drawing_by_extension(job, false);
      return loaded.kind == Kind::Failed && loaded.message == "nothing to draw";
    }));
  }
}

TEST_F(ElectronicsScenes, TheViewOfAGerberLayerHoldsWhatItPaints) {
  struct Case {
    const char* name;
    std::string text;
    std::array<double, 4> view;  // min x, min y, max x, max y
  };
  const std::string head = "%FSLAX26Y26*%%MOMM*%";
  for (const auto& c : std::vector<Case>{
           // A 3 mm track from x 1 to 9 at y 1 covers -0.5 to 10.5 and -0.5 to 2.5.
           {"wide-track.gtl", head + "%ADD10C,3*%D10*X1000000Y1000000D02*X9000000Y1000000D01*M02*", {-5, -5, 15, 5}},
           // A 2 mm dot whose macro also erases a 10 mm disc around it: only
           // the dot counts.
           {"erasing-macro.gtl", head + "%AMDOT*1,1,2,0,0*1,0,10,0,0*%%ADD10DOT*%D10*X5000000Y5000000D03*M02*",
            {0, 0, 10, 10}},
       }) {
    auto loaded = render_drawing_by_extension(put(c.name, c.text), false);
    ASSERT_EQ(loaded.kind, Kind::Scene) << c.name << ": " << loaded.message;
    const auto& b = loaded.drawing.scene->bounds;
    EXPECT_EQ((std::array{b.min_x, b.min_y, b.max_x, b.max_y}), c.view) << c.name;
  }
}

TEST_F(ElectronicsScenes, ANegativeGerberLayerFillsItsFrameAndItsDarkShapesCut) {
  // A 4 mm pad at (10, 5): the frame is 5 to 15 by 0 to 10.
  const std::string head = "%FSLAX26Y26*%%MOMM*%";
  const std::string pad = "%ADD10R,4X4*%D10*X10000000Y5000000D03*M02*";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint8_t> erase;  // per primitive, in drawing order
  };
  for (const auto& c : std::vector<Case>{
           {"positive.gtl", head + pad, {0}},
           {"negative.gtl", head + "%IPNEG*%" + pad, {0, 1}},
           {"negative-clear.gtl", head + "%IPNEG*%%LPC*%" + pad, {0, 0}},
       }) {
    auto loaded = render_drawing_by_extension(put(c.name, c.text), false);
    ASSERT_EQ(loaded.kind, Kind::Scene) << c.name << ": " << loaded.message;
    const auto& scene = *loaded.drawing.scene;
    std::vector<std::uint8_t> erase;
    for (const auto& p : scene.primitives) erase.push_back(p.erase);
    EXPECT_EQ(erase, c.erase) << c.name;
    if (c.erase.size() < 2) continue;
    const auto& fill = scene.primitives[0].bounds;
    EXPECT_EQ((std::array{fill.min_x, fill.min_y, fill.max_x, fill.max_y}), (std::array{5.0, 0.0, 15.0, 10.0})) << c.name;
  }
}

TEST_F(ElectronicsScenes, AKicadDrawingOverItsBudgetIsTooLarge) {
  // A board zone whose edges cross each other everywhere: a star of 3001
  // points, each joined to the one almost opposite.
  std::string star =
      "(kicad_pcb (version 20221018) (zone (net 0) (layer \"F.Cu\") (filled_polygon (layer \"F.Cu\") (pts";
  for (int k = 0; k < 3001; ++k) {
    const double a = 2 * 3.141592653589793 * double(k * 1500 % 3001) / 3001;
    star += " (xy " + std::to_string(50 + 50 * std::cos(a)) + " " + std::to_string(50 + 50 * std::sin(a)) + ")";
  }
  star += "))))";
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
  };
  for (const auto& c : std::vector<Case>{
           {"long-note.kicad_sch",
            "(kicad_sch (version 20231120) (paper \"A4\") (text \"" + std::string(60'000, 'W') +
                "\" (at 10 10 0) (effects (font (size 1.27 1.27)))))",
            Kind::TooLarge},
           {"star.kicad_pcb", star, Kind::TooLarge},
           // Within budget but empty: nothing to draw.
           {"empty.kicad_pcb", "(kicad_pcb (version 20221018))", Kind::Failed},
       }) {
    auto loaded = render_drawing_by_extension(put(c.name, c.text), false);
    EXPECT_EQ(loaded.kind, c.kind) << c.name << ": " << loaded.message;
    EXPECT_EQ(loaded.message, c.kind == Kind::Failed ? "nothing to draw" : "") << c.name;
  }
}

TEST_F(ElectronicsScenes, AGerberJobDrawsItsBoardLayersInOrder) {
  put("board-Edge_Cuts.gm1",
      "%FSLAX26Y26*%%MOMM*%%ADD10C,0.1*%D10*X0Y0D02*X20000000Y0D01*X20000000Y10000000D01*X0Y10000000D01*X0Y0D01*M02*");
  put("board-F_Cu.gtl", "%FSLAX26Y26*%%MOMM*%%ADD10R,4X4*%D10*X10000000Y5000000D03*M02*");
  put("board-F_Silkscreen.gto", "%FSLAX26Y26*%%MOMM*%%ADD10C,0.2*%D10*X2000000Y2000000D02*X6000000Y2000000D01*M02*");
  put("board.drl", "M48\nMETRIC\nT1C1.0\n%\nT1\nX10.0Y5.0\nM30\n");
  const fs::path job = put("board-job.gbrjob",
                           R"({"FilesAttributes": [{"Path": "board-Edge_Cuts.gm1", "FileFunction": "Profile,NP"},)"
                           R"({"Path": "board-F_Cu.gtl", "FileFunction": "Copper,L1,Top"},)"
                           R"({"Path": "board-F_Silkscreen.gto", "FileFunction": "Legend,Top"}]})");
  auto loaded = render_drawing_by_extension(job, false);
  ASSERT_EQ(loaded.kind, Kind::Scene) << loaded.message;
  const auto& scene = *loaded.drawing.scene;
  // No solder mask in the job: no mask layer.
  EXPECT_EQ(layer_names(scene), (std::vector<std::string>{"Board", "Top copper", "Top silkscreen", "Drills"}));
  std::vector<cad::Rgb> colours;
  for (const auto& p : scene.primitives)
    if (colours.empty() || !(colours.back() == p.colour)) colours.push_back(p.colour);
  EXPECT_EQ(colours, (std::vector<cad::Rgb>{{90, 78, 46}, {200, 131, 60}, {240, 240, 240}, {31, 33, 36}}));
  EXPECT_LE(scene.bounds.min_x, 0);
  EXPECT_GE(scene.bounds.max_x, 20);

  // Layer files written after the job still draw (only pictures refuse them).
  const auto later = fs::last_write_time(job) + std::chrono::seconds(120);
  for (const char* name : {"board-Edge_Cuts.gm1", "board-F_Cu.gtl", "board-F_Silkscreen.gto"})
    fs::last_write_time(job.parent_path() / name, later);
  auto redrawn = render_drawing_by_extension(job, false);
  EXPECT_EQ(redrawn.kind, Kind::Scene) << redrawn.message;
}

TEST_F(ElectronicsScenes, AnEagleSchematicIsDrawnOnWhiteAndOtherSchFilesAreRefused) {
  const std::string eagle =
      R"(<?xml version="1.0" encoding="utf-8"?><eagle version="9.6.2"><drawing><layers>)"
      R"(<layer number="91" name="Nets" color="2"/><layer number="94" name="Symbols" color="4"/></layers>)"
      R"(<schematic><libraries/><parts/><sheets><sheet><plain>)"
      R"(<wire x1="0" y1="0" x2="50" y2="20" width="0.254" layer="94"/>)"
      R"(</plain></sheet></sheets></schematic></drawing></eagle>)";
  auto loaded = render_drawing_by_extension(put("amp.sch", eagle), false);
  ASSERT_EQ(loaded.kind, Kind::Scene) << loaded.message;
  const auto& scene = *loaded.drawing.scene;
  EXPECT_EQ(scene.background, (cad::Rgb{255, 255, 255}));
  EXPECT_FALSE(scene.primitives.empty());
  EXPECT_EQ(loaded.drawing.metres_per_unit, 0.001);

  for (const std::string& text : {std::string("(kicad_sch (version 1))"), std::string("<?xml version=\"1.0\"?><svg/>")}) {
    auto refused = render_drawing_by_extension(put("other.sch", text), false);
    EXPECT_EQ(refused.kind, Kind::Failed) << text;
    EXPECT_EQ(refused.message, "nothing to draw") << text;
  }
}

}  // namespace
}  // namespace tw2::commands::media
