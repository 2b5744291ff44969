#include "tw2/cad/text/fonts.hpp"

#include <gtest/gtest.h>
#include <vossel/testing/test_support.hpp>

#include <algorithm>
#include <fstream>

#include "font_fixture.hpp"

namespace tw2::cad {
namespace {

using testing::dejavu;
namespace fs = std::filesystem;

TEST(Fonts, StyleFilesAndFamiliesResolveWithFallbacks) {
  vossel::testing::TempDir dir;
  fs::create_symlink(dejavu("DejaVuSans.ttf"), dir / "arial.ttf");
  vossel::testing::write_file(dir / "broken.ttf", "not a font at all");
  FontDatabase db({{(dir / "broken.ttf").string(), 0, {"Romans"}},
                   {(dir / "arial.ttf").string(), 0, {"Arial"}},
                   {dejavu("DejaVuSerif.ttf"), 0, {"Times New Roman"}}});
  FontCache cache(db);
  auto arial = cache.resolve_text_font("", "C:\\Fonts\\ARIAL.TTF");
  ASSERT_TRUE(arial);
  EXPECT_EQ(cache.resolve_text_font("", "txt.shx"), arial);       // first fallback family
  EXPECT_EQ(cache.resolve_text_font("", "romans"), arial);        // corrupt face skipped
  auto serif = cache.resolve_text_font("  times new roman ", "");
  ASSERT_TRUE(serif);
  EXPECT_NE(serif, arial);
  EXPECT_EQ(cache.resolve_text_font("Times New Roman", "x.shx"), serif);  // one parsed copy per face
}

// A listed face whose file has since become a folder is passed over, as a
// damaged one is, whether it was asked for by file or by family.
TEST(Fonts, AFaceWhoseFileIsNowAFolderIsPassedOver) {
  vossel::testing::TempDir dir;
  fs::create_directories(dir / "gone.ttf");
  FontDatabase db({{(dir / "gone.ttf").string(), 0, {"Gone"}}, {dejavu("DejaVuSans.ttf"), 0, {"Some Sans"}}}, 1);
  const struct {
    const char* face_name;
    const char* font_file;
  } cases[] = {{"", "gone.ttf"}, {"Gone", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.face_name) + "|" + c.font_file);
    FontCache cache(db);
    auto face = cache.resolve_text_font(c.face_name, c.font_file);
    ASSERT_TRUE(face);
    EXPECT_EQ(face, cache.resolve_text_font("Some Sans", ""));
  }
}

TEST(Fonts, SansSerifAndEmptyDatabase) {
  FontDatabase db({{dejavu("DejaVuSerif.ttf"), 0, {"Serif Only"}}, {dejavu("DejaVuSans.ttf"), 0, {"Some Sans"}}}, 1);
  FontCache cache(db);
  auto face = cache.resolve_text_font("Nowhere", "");
  ASSERT_TRUE(face);
  EXPECT_GT(face->glyph(U'A')->advance, 0);
  FontDatabase none({});
  FontCache empty(none);
  EXPECT_EQ(empty.resolve_text_font("Arial", "arial.ttf"), nullptr);
}

// Width decides before style and weight: a regular condensed face listed
// first loses to the normal-width one, even an italic or bold one.
TEST(Fonts, BestFaceHasNormalWidth) {
  FontFaceInfo condensed{"/condensed.ttf", 0, {"Sans"}, 400, false, 87};
  const std::pair<FontFaceInfo, const char*> cases[] = {
      {{"/normal.ttf", 0, {"SANS"}, 400, false, 100}, "/normal.ttf"},
      {{"/italic.ttf", 0, {"Sans"}, 700, true, 100}, "/italic.ttf"},
      {{"/wide.ttf", 0, {"Sans"}, 400, false, 125}, "/condensed.ttf"},
  };
  for (const auto& [other, expected] : cases) {
    FontDatabase db({condensed, other});
    auto id = db.find_family_face("sans");
    ASSERT_TRUE(id);
    EXPECT_EQ(db.faces()[*id].path, expected) << other.path;
  }
}

TEST(Fonts, SystemDatabaseFindsDejaVu) {
  const FontDatabase& db = FontDatabase::system();
  auto id = db.find_family_face("dejavu sans");
  ASSERT_TRUE(id);
  EXPECT_EQ(fs::path(db.faces()[*id].path).filename(), "DejaVuSans.ttf");
  EXPECT_TRUE(db.font_file_index().contains("dejavusans.ttf"));
  const auto condensed = db.font_file_index().find("dejavusanscondensed.ttf");
  ASSERT_NE(condensed, db.font_file_index().end());
  EXPECT_LT(db.faces()[condensed->second].stretch, 100);
}

TEST(Fonts, GlyphsAreOutlinedOnceAndMissesCached) {
  auto face = LoadedFace::parse(
      [] {
        std::ifstream in(dejavu("DejaVuSans.ttf"), std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
      }(),
      0);
  ASSERT_TRUE(face);
  EXPECT_NEAR(face->capital_height(), 0.7 * 2048, 1e-9);  // no version-2 OS/2 table: 0.7 em
  EXPECT_LT(face->descender(), 0);
  EXPECT_EQ(face->glyph(0x10FFFD), nullptr);
  EXPECT_EQ(face->glyph(0x10FFFD), nullptr);
  EXPECT_EQ(face->glyph_loads(), 1u);
  auto o = face->glyph(U'o');
  ASSERT_TRUE(o);
  EXPECT_EQ(o->contours.size(), 2u);
  EXPECT_TRUE(o->contours[0].closed);
  auto space = face->glyph(U' ');
  ASSERT_TRUE(space);
  EXPECT_TRUE(space->contours.empty());
  EXPECT_GT(space->advance, 0);
  EXPECT_EQ(LoadedFace::parse({1, 2, 3}, 0), nullptr);
}

// Glyph data that does not parse still leaves the glyph its advance, so the
// character keeps its place as a blank instead of being substituted.
TEST(Fonts, GlyphWhoseOutlineFailsKeepsItsAdvance) {
  std::ifstream in(dejavu("DejaVuSans.ttf"), std::ios::binary);
  std::vector<unsigned char> font(std::istreambuf_iterator<char>(in), {});
  auto u32 = [&](std::size_t at) {
    return std::uint32_t{font[at]} << 24 | std::uint32_t{font[at + 1]} << 16 | std::uint32_t{font[at + 2]} << 8 | font[at + 3];
  };
  auto sound = LoadedFace::parse(font, 0);
  ASSERT_TRUE(sound);
  for (std::size_t i = 0, n = std::size_t{font[4]} << 8 | font[5]; i < n; ++i) {
    const std::size_t entry = 12 + 16 * i;
    if (std::string(font.begin() + entry, font.begin() + entry + 4) == "glyf")
      std::fill_n(font.begin() + u32(entry + 8), u32(entry + 12), 0xFF);
  }
  auto broken = LoadedFace::parse(std::move(font), 0);
  ASSERT_TRUE(broken);
  auto glyph = broken->glyph(U'A');
  ASSERT_TRUE(glyph);
  EXPECT_TRUE(glyph->contours.empty());
  EXPECT_EQ(glyph->advance, sound->glyph(U'A')->advance);
  EXPECT_GT(glyph->advance, 0);
  EXPECT_EQ(broken->glyph(0x10FFFD), nullptr);  // no glyph id: still no glyph
}

}  // namespace
}  // namespace tw2::cad
