// The KiCad extractor end to end, and a walk over every schematic and board
// of the KiCad demo projects (installed by the bootstrap script).
#include "tw2/file_metadata/extractors/kicad/kicad_preview.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tw2/file_metadata/provider/registry.hpp"

namespace tw2::file_metadata::kicad {
namespace {

namespace fs = std::filesystem;
const fs::path kDemos = "/usr/share/kicad/demos";

// The span only points into the text, so the string behind it must stay alive for as long as the
// span is read.
std::span<const std::uint8_t> preview_bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A failed extraction leaves output empty as well, so a missing thumbnail alone does not tell a
// file that gives no picture from an error; error has to be looked at too.
struct Extracted {
  ExtractOutput output;
  std::string error;  // the failure's text, empty on success
  std::string diagnostics;
};

// Runs the extractor with standard error captured, so that what it and the libraries below it
// print can be compared as text. The tests treat edge as the length in pixels of the picture's
// longer side.
Extracted run(std::string_view text, std::uint32_t edge = 256) {
  ::testing::internal::CaptureStderr();
  auto result = extract_kicad_picture(preview_bytes_of(text), edge);
  // Moving the value out leaves the expected still holding a value, so the second test of result
  // takes the success branch and error() is not called on a success.
  Extracted r{result ? std::move(*result) : ExtractOutput{}, result ? "" : result.error().text(), {}};
  // GoogleTest allows one capture of standard error at a time, so it has to end here before the
  // next run can start its own.
  r.diagnostics = ::testing::internal::GetCapturedStderr();
  return r;
}

TEST(KicadPreviewTest, Outcomes) {
  const std::string board_line = R"((gr_line (start 0 0) (end 9 9) (layer "Edge.Cuts")))";
  std::string many_lines = "(kicad_pcb (version 20221018)";
  // One line is 51 bytes, so the board grows to about 20 MB of valid text; it must end without a
  // picture, an error or a message.
  for (int i = 0; i < 400'000; ++i) many_lines += board_line;
  many_lines += ")";
  const struct {
    std::string text;
    bool picture;
    const char* diagnostics;
  } cases[] = {
      {"(kicad_sch (version 20231120) (paper \"A4\"))", true, ""},
      {"(kicad_sch (version 20231120) (frob) (frob) (wire (pts (xy 0 0))))", true,
       "[tw2-file-metadata] kicad: skipped {\"frob\": 2, \"wire\": 1}\n"},
      {"(kicad_pcb (version 20260616) " + board_line + ")", false,
       "[tw2-file-metadata] kicad: skipped kicad11_transform\n"},
      {"(kicad_pcb (version 20221018))", false, ""},
      {"(kicad_pcb (version 20221018) " + board_line + ")", true, ""},
      {many_lines, false, ""},
      {"<?xml version=\"1.0\"?><eagle version=\"9.6\"></eagle>", false, ""},
      {"(kicad_sym)", false, ""},
      {"(kicad_sch (((", false, ""},
      {"\xff\xfe(kicad_sch", false, ""},
  };
  // Whatever cannot be drawn gives no picture and no error.
  for (const auto& c : cases) {
    const Extracted r = run(c.text);
    // The failure message shows just the first 80 characters, since one of the cases is megabytes
    // long.
    EXPECT_EQ(r.error, "") << c.text.substr(0, 80);
    EXPECT_EQ(r.output.thumbnail.has_value(), c.picture) << c.text.substr(0, 80);
    EXPECT_FALSE(r.output.metadata);
    EXPECT_EQ(r.diagnostics, c.diagnostics) << c.text.substr(0, 80);
  }
  const Extracted a4 = run("(kicad_sch (version 20231120))");
  ASSERT_TRUE(a4.output.thumbnail);
  EXPECT_EQ(a4.output.thumbnail->format, "webp");
  // With no paper given the page is 297 by 210, so an edge of 256 gives a height of 210 x 256 /
  // 297 = 181.01, rounded to 181.
  EXPECT_EQ(std::pair(a4.output.thumbnail->width, a4.output.thumbnail->height), std::pair(256u, 181u));
  // The kinds come out sorted by their bytes, so the control character precedes the letter
  // although it was given second. Quotes, backslashes and control characters are escaped as in
  // JSON.
  EXPECT_EQ(format_skipped_kinds({{"a\"b\\", 1}, {"\x01", 2}}), "{\"\\u0001\": 2, \"a\\\"b\\\\\": 1}");
}

TEST(KicadPreviewTest, TruncatedFilesGiveNoPicture) {
  for (const char* file : {"/usr/share/kicad/demos/video/video.kicad_pcb", "/usr/share/kicad/demos/video/rams.kicad_sch"}) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string content = ss.str();
    ASSERT_FALSE(content.empty()) << file << " is missing: run scripts/bootstrap (package kicad-demos)";
    // The cuts fall inside the opening lists, in the middle of the content and two bytes before
    // the end, where nearly the whole tree has already been read.
    for (std::size_t cut : {std::size_t{20}, content.size() / 3, content.size() - 2}) {
      const Extracted r = run(content.substr(0, cut));
      EXPECT_EQ(r.error, "") << file << " cut at " << cut;
      EXPECT_FALSE(r.output.thumbnail) << file << " cut at " << cut;
      EXPECT_EQ(r.diagnostics, "") << file;
    }
  }
}

TEST(KicadPreviewTest, TextsFarLargerThanThePictureWriteNoLibraryWarnings) {
  // Pango cannot make fonts this large on the picture and says so on
  // standard error; the picture is made without it.
  for (const char* size : {"10", "100000"}) {
    // The outline spans one unit each way, so even the smaller text size is ten times the board.
    const std::string board = std::string("(kicad_pcb (version 20221018) (gr_text \"TEXT\" (at 10 10) (layer \"F.SilkS\") "
                                          "(effects (font (size ") + size + " " + size +
                              ") (thickness 0.15)))) (gr_line (start 0 0) (end 1 1) (layer \"Edge.Cuts\")))";
    const Extracted r = run(board);
    EXPECT_TRUE(r.output.thumbnail) << size << ": " << r.error;
    EXPECT_EQ(r.diagnostics, "") << size;
  }
}

TEST(KicadPreviewTest, RegisteredForBothExtensions) {
  const auto registry = build_file_kind_tables({});
  // The upper-case spelling shows that the lookup ignores case. The cast also gives null when the
  // registry finds another extractor or none.
  for (const char* ext : {"kicad_sch", "KICAD_PCB"})
    EXPECT_NE(std::dynamic_pointer_cast<const KicadPreviewExtractor>(registry.preview_extractor_for(ext)), nullptr);
  EXPECT_EQ(KicadPreviewExtractor().extensions(), (std::vector<std::string>{"kicad_sch", "kicad_pcb"}));
}

TEST(KicadPreviewTest, EveryDemoDrawsAPicture) {
  ASSERT_TRUE(fs::is_directory(kDemos)) << kDemos << " is missing: run scripts/bootstrap (package kicad-demos)";
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(kDemos))
    if (e.is_regular_file() && (e.path().extension() == ".kicad_sch" || e.path().extension() == ".kicad_pcb"))
      files.push_back(e.path());
  // Directory iteration has no fixed order; sorting makes the first failing file the same on each
  // run.
  std::sort(files.begin(), files.end());
  // Without a lower bound an almost empty directory would let the loop below pass with nothing
  // tested.
  EXPECT_GE(files.size(), 40u);
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const Extracted r = run(ss.str(), 512);
    ASSERT_TRUE(r.output.thumbnail) << path << ": " << r.error << r.diagnostics;
    // The longer side must match the requested 512 exactly, whichever way round the page or board
    // lies.
    EXPECT_EQ(std::max(r.output.thumbnail->width, r.output.thumbnail->height), 512u) << path;
  }
}

}  // namespace
}  // namespace tw2::file_metadata::kicad
