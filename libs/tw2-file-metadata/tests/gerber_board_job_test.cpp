/*
 * Checks how a board job and the files beside it become one picture, and how loose outline strokes
 * become a closed board shape. The fixture writes a small board into a temporary folder with one
 * fixed modification time; read() then adds a job with a time of its own, so the gap between the
 * two is under the test's control. The shape tests need no folder: they hand strokes to
 * build_board_shape, count closed contours and compare an extreme coordinate with the frame's to
 * tell a real shape from the fallback rectangle.
 */
#include "tw2/file_metadata/extractors/gerber/board_job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "tw2/file_metadata/extractors/gerber/board_picture.hpp"
#include "tw2/file_metadata/extractors/gerber/board_shape.hpp"
#include "vossel/testing/test_support.hpp"

namespace tw2::file_metadata::gerber {
namespace {

namespace fs = std::filesystem;

// Views the text without copying it, so the span is good only while the string lives. A temporary
// passed inline lasts until the end of the full expression, which is enough for the calls here.
std::span<const std::uint8_t> job_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void write_job_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Sets access and modification time to the same whole second. Writing a file stamps it with the
// current time, so this has to come after the last write to it.
void set_time(const fs::path& p, std::int64_t seconds) {
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ::utimes(p.c_str(), tv);
}

// Path and function go into the JSON text unescaped, so a caller that needs a backslash or a NUL
// in a name passes the JSON escape itself: the C++ literal "\\\\x" arrives here as two backslashes
// and an x, which JSON reads as one backslash and an x.
std::string job_of(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string j = R"({"FilesAttributes": [)";
  for (std::size_t k = 0; k < files.size(); ++k)
    j += (k ? "," : "") + std::string(R"({"Path": ")") + files[k].first + R"(", "FileFunction": ")" + files[k].second + "\"}";
  return j + "]}";
}

// Coordinates carry six decimals, so X20000000 is 20 mm. The strokes run round a rectangle of 20
// by 10 mm and end on the corner they started from.
constexpr const char* kOutline =
    "%FSLAX26Y26*%%MOMM*%%ADD10C,0.1*%D10*X0Y0D02*X20000000Y0D01*X20000000Y10000000D01*X0Y10000000D01*X0Y0D01*M02*";
// One 4 by 4 mm pad flashed at (10, 5), the middle of the board, so copper covers x 8..12 and y
// 3..7.
constexpr const char* kCopper = "%FSLAX26Y26*%%MOMM*%%ADD10R,4X4*%D10*X10000000Y5000000D03*M02*";

class BoardJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_job_file(dir_ / "board-Edge_Cuts.gm1", kOutline);
    write_job_file(dir_ / "board-F_Cu.gtl", kCopper);
    // A 1 mm hole in the middle of the pad: it takes away the copper within 0.5 mm of (10, 5).
    write_job_file(dir_ / "board.drl", "M48\nMETRIC\nT1C1.0\n%\nT1\nX10.0Y5.0\nM30\n");
    for (auto* f : {"board-Edge_Cuts.gm1", "board-F_Cu.gtl", "board.drl"}) set_time(dir_ / f, 1'700'000'000);
  }
  // Writes the job, dates it and reads it from that place. The default time equals that of the
  // board files, so a test that gives no time has no gap between them.
  std::expected<BoardLayers, std::string> read(const std::string& job, std::int64_t job_time = 1'700'000'000) {
    write_job_file(dir_ / "board-job.gbrjob", job);
    set_time(dir_ / "board-job.gbrjob", job_time);
    return read_gerber_job(job_bytes(job), dir_ / "board-job.gbrjob", false);
  }
  vossel::testing::TempDir dir_;
};

TEST_F(BoardJobTest, ReadsSlotsDrillsAndDrawsTheBoard) {
  // The third entry repeats the second with other case and spacing. The same file listed again for
  // the same function is accepted; Refusals lists it for two different functions and gets no
  // board.
  const auto job = job_of({{"board-Edge_Cuts.gm1", "Profile,NP"}, {"board-F_Cu.gtl", "Copper,L1,Top"},
                           {"board-F_Cu.gtl", " copper , l1 , top "}});
  auto board = read(job);
  ASSERT_TRUE(board);
  EXPECT_TRUE(board->outline);
  EXPECT_TRUE(board->copper);
  // The job does not list board.drl, so the one drill file was found by its name next to the job.
  EXPECT_EQ(board->drills.size(), 1u);
  auto result = render_gerber_preview(job_bytes(job), 300, (dir_ / "board-job.gbrjob").string(), "gbrjob");
  ASSERT_TRUE(result) << result.error().text();
  const ExtractOutput& out = *result;
  ASSERT_TRUE(out.thumbnail);
  int w = 0, h = 0;
  std::uint8_t* rgba = WebPDecodeRGBA(out.thumbnail->bytes.data(), out.thumbnail->bytes.size(), &w, &h);
  ASSERT_NE(rgba, nullptr);
  // Turns a board position into a pixel; y is flipped because row 0 is the top of the picture. At
  // 300 by 200 pixels (10, 5) gives column 15 / 30 * 300 = 150 and row 10 / 20 * 200 = 100.
  auto at = [&](double x_mm, double y_mm) {
    // Frame: -5..25 mm by -5..15 mm.
    const int px = static_cast<int>((x_mm + 5) / 30 * w), py = static_cast<int>((15 - y_mm) / 20 * h);
    const std::uint8_t* p = rgba + (static_cast<std::size_t>(py) * w + px) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(at(10, 5), (std::array<int, 3>{0x1F, 0x21, 0x24}));   // the drill hole
  // 1.5 mm from the centre is past the hole's radius of 0.5 mm and still inside the pad, which
  // ends at x = 12.
  EXPECT_EQ(at(11.5, 5), (std::array<int, 3>{0xC8, 0x83, 0x3C}));  // copper around it
  EXPECT_EQ(at(3, 3), (std::array<int, 3>{0x5A, 0x4E, 0x2E}));     // bare substrate
  EXPECT_EQ(at(-3, -3), (std::array<int, 3>{0x1F, 0x21, 0x24}));   // outside the board
  // The decoder allocated this buffer and at() reads from it, so it is released after the last
  // sample.
  WebPFree(rgba);
  auto unplaced = render_gerber_preview(job_bytes(job), 300, std::nullopt, "gbrjob");
  ASSERT_TRUE(unplaced) << "a job without its folder is no error";
  EXPECT_FALSE(unplaced->thumbnail);
}

TEST_F(BoardJobTest, Refusals) {
  struct Case {
    // The row with ./board-F_Cu.gtl names a present, drawable file, so the spelling of a path
    // alone is enough for a refusal.
    std::string job;
    // Modification time of the job file. A job 61 seconds older than the file it lists is refused,
    // while the one 59 seconds older after the loop is accepted.
    std::int64_t job_time;
  } cases[] = {
      {job_of({{"../board-F_Cu.gtl", "Copper,L1,Top"}}), 1'700'000'000},
      {job_of({{"/etc/passwd", "Copper,L1,Top"}}), 1'700'000'000},
      {job_of({{"\\\\x", "Copper,L1,Top"}}), 1'700'000'000},
      {job_of({{"C:x.gtl", "Copper,L1,Top"}}), 1'700'000'000},
      {job_of({{"a/../board-F_Cu.gtl", "Copper,L1,Top"}}), 1'700'000'000},
      {job_of({{"./board-F_Cu.gtl", "Copper,L1,Top"}}), 1'700'000'000},
      // The system cuts a name at its first NUL: the file opened would not be the one listed.
      {job_of({{"board-F_Cu.gtl\\u0000x", "Copper,L1,Top"}}), 1'700'000'000},
      {job_of({{"board-F_Cu.gtl", "Copper,L1,Top"}, {"board-F_Cu.gtl", "Copper,L2,Inr"}}), 1'700'000'000},
      {job_of({{"board-F_Cu.gtl", "Copper,L1,Top"}}), 1'700'000'000 - 61},
      {job_of({{"nothing.gtl", "Copper,L1,Top"}}), 1'700'000'000},
      {job_of({{"sub", "Copper,L1,Top"}}), 1'700'000'000},
      {job_of({{"outside.gtl", "Copper,L1,Top"}}), 1'700'000'000},
      {R"({"FilesAttributes": 3})", 1'700'000'000},
      {"not json", 1'700'000'000},
  };
  // A listed name that exists but is a directory. It has to be there before the loop runs, or the
  // case would only repeat the one for a missing file.
  fs::create_directory(dir_ / "sub");
  vossel::testing::TempDir elsewhere;
  // The link's target holds good copper data, so its content gives no reason for the refusal; what
  // is wrong is that the link leads out of the job's folder.
  write_job_file(elsewhere / "secret.gtl", kCopper);
  fs::create_symlink(elsewhere / "secret.gtl", dir_ / "outside.gtl");
  for (const auto& c : cases) EXPECT_FALSE(read(c.job, c.job_time)) << c.job;
  EXPECT_TRUE(read(job_of({{"board-F_Cu.gtl", "Copper,L1,Top"}}), 1'700'000'000 - 59));
  EXPECT_TRUE(read_gerber_job(job_bytes(job_of({{"board-F_Cu.gtl", "Copper,L1,Top"}})), dir_ / "board-job.gbrjob", true));

  // The parser gets bytes and no folder, so this refusal comes from the list of 257 entries and
  // not from a file on disk.
  std::string many = R"({"FilesAttributes": [)";
  for (int k = 0; k < 257; ++k) many += (k ? "," : "") + std::string(R"({"Path": "board-F_Cu.gtl"})");
  EXPECT_FALSE(parse_gerber_job(job_bytes(many + "]}")));
  // The Excellon entry is dropped without failing the job. The other one stays although its format
  // is in capitals, and its polarity is recognised with spaces around it.
  auto skipped = parse_gerber_job(job_bytes(R"({"FilesAttributes": [{"Path": "a.drl", "FileFormat": "Excellon"},
      {"Path": "b.gbr", "FileFormat": "GERBER", "FilePolarity": " Negative "}]})"));
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->size(), 1u);
  EXPECT_EQ(skipped->at(0).file_polarity, 1);
}

// The kernel answers a read of a process's own memory at offset 0 with an I/O
// error, so the listed file opens and then fails to read.
TEST(BoardJobReadErrorTest, AListedFileThatFailsToReadRefusesTheJob) {
  const std::string job = job_of({{"mem", "Copper,L1,Top"}});
  // A default-made expected holds a value, so the check for an error below passes only if the call
  // really assigned one.
  std::expected<BoardLayers, std::string> board;
  EXPECT_NO_THROW(board = read_gerber_job(job_bytes(job), "/proc/self/board-job.gbrjob", true));
  ASSERT_FALSE(board);
  EXPECT_EQ(board.error(), "no board, mem cannot be drawn");
}

TEST_F(BoardJobTest, SlotsAndDrillFiles) {
  struct Case {
    const char* function;
    std::optional<BoardSlot> slot;
  } cases[] = {{"Profile", BoardSlot::outline},      {"Profile,NP", BoardSlot::outline},
               {"Copper,L2,Bot", std::nullopt},      {"Soldermask,Bot", std::nullopt},
               {"Copper,L1,Top", BoardSlot::copper}, {"SolderMask,Top", BoardSlot::mask},
               {"Legend,Top", BoardSlot::silkscreen}, {"SolderPaste,Top", std::nullopt}};
  // Only the top side has slots: copper needs both L1 and Top, and solder paste has no slot even
  // on top.
  for (const auto& c : cases) EXPECT_EQ(board_slot_from_file_function(c.function), c.slot) << c.function;

  // This name continues after "board" with a dash and is picked up, while boardx.drl continues
  // with a letter and is not. The expected list is in name order, where a dash sorts before a dot.
  write_job_file(dir_ / "board-NPTH.drl", "M48\n");
  write_job_file(dir_ / "boardx.drl", "M48\n");
  auto drills = gerber_file_role(dir_ / "board-job.gbrjob");
  ASSERT_TRUE(drills);
  EXPECT_EQ(*drills, (std::vector<fs::path>{dir_ / "board-NPTH.drl", dir_ / "board.drl"}));
  // Fifteen more matches make 17 with the two above. The result is then no list at all, not a
  // shortened one.
  for (int k = 0; k < 15; ++k) write_job_file(dir_ / ("board-" + std::to_string(k) + ".xln"), "M48\n");
  EXPECT_FALSE(gerber_file_role(dir_ / "board-job.gbrjob"));
}

TEST(BoardShapeTest, ChainsOutlineStrokes) {
  const BoardFrame frame{-5, -5, 30, 20};
  auto shape_of = [&](const std::string& body) {
    auto layer = interpret_gerber_file("%FSLAX26Y26*%%MOMM*%%ADD10C,0.1*%D10*" + body + "M02*");
    return build_board_shape(&layer, frame);
  };
  // Gives -1 for a missing path, so that it cannot be taken for a path without a close.
  auto closes = [](const std::optional<Path>& p) {
    return p ? std::count(p->verbs.begin(), p->verbs.end(), PathVerb::close) : -1;
  };
  // Four strokes in scrambled order and direction: one closed contour.
  auto scrambled = shape_of("X20000000Y0D02*X20000000Y10000000D01*X0Y0D02*X20000000Y0D01*"
                            "X0Y10000000D02*X0Y0D01*X0Y10000000D02*X20000000Y10000000D01*");
  EXPECT_EQ(closes(scrambled), 1);
  // The frame rectangle would reach -5 + 30 = 25, so 20 proves that the strokes made the shape.
  EXPECT_FLOAT_EQ(scrambled->max_x, 20.0f);
  // Drawn twice, the second time backwards from the same corner: still one.
  const std::string ring = "X0Y0D02*X20000000Y0D01*X20000000Y10000000D01*X0Y10000000D01*X0Y0D01*";
  const std::string back = "X0Y0D02*X0Y10000000D01*X20000000Y10000000D01*X20000000Y0D01*X0Y0D01*";
  EXPECT_EQ(closes(shape_of(ring + back)), 1);
  // Gaps: 0.009 mm joins, 0.011 mm leaves an open chain and the frame rectangle.
  auto gap = [&](const char* x) {
    // The last stroke ends at x instead of 0, which leaves a gap of that size to the first point:
    // "9000" is 0.009 mm.
    return shape_of(std::string("X0Y0D02*X20000000Y0D01*X20000000Y10000000D01*X0Y10000000D01*X") + x + "Y0D01*");
  };
  EXPECT_FLOAT_EQ(gap("9000")->min_x, 0.0f);
  EXPECT_FLOAT_EQ(gap("11000")->min_x, -5.0f);
  // A clear stroke is ignored; no outline layer gives the frame.
  EXPECT_FLOAT_EQ(shape_of("%LPC*%" + ring)->min_x, -5.0f);
  EXPECT_FLOAT_EQ(build_board_shape(nullptr, frame)->max_y, 15.0f);
  // A frame without width cannot serve as the fallback either, so there is no shape.
  EXPECT_FALSE(build_board_shape(nullptr, BoardFrame{0, 0, 0, 1}));
}

// Leaves the path open: a ring has to repeat its first point at the end. The list must hold at
// least one point, since the first is read unchecked.
Path polyline(std::initializer_list<PathPoint> points) {
  PathBuilder b;
  b.move_to(points.begin()->x, points.begin()->y);
  for (auto p = points.begin() + 1; p != points.end(); ++p) b.line_to(p->x, p->y);
  return *b.finish();
}

TEST(BoardShapeTest, WholeContoursCutOutsRegionsAndTheContourCap) {
  const BoardFrame frame{-5, -5, 30, 20};
  auto closes = [](const std::optional<Path>& p) {
    return p ? std::count(p->verbs.begin(), p->verbs.end(), PathVerb::close) : -1;
  };
  auto stroke = [](Path p) { return DrawObject{Polarity::dark, StrokeShape{0.1f, std::move(p)}}; };
  const Path ring = polyline({{0, 0}, {20, 0}, {20, 10}, {0, 10}, {0, 0}});
  // Backwards from the same corner is a duplicate; from another corner it is
  // a second, coinciding contour.
  GerberLayer twice;
  twice.objects = {stroke(ring), stroke(polyline({{0, 0}, {0, 10}, {20, 10}, {20, 0}, {0, 0}})),
                   stroke(polyline({{20, 0}, {20, 10}, {0, 10}, {0, 0}, {20, 0}}))};
  EXPECT_EQ(closes(build_board_shape(&twice, frame)), 2);
  // Far-off edges whose keys leave the 64-bit range: mirror images stay distinct.
  GerberLayer far;
  // If positions out of range fell together on one key, the right and left edge would pass for one
  // edge drawn twice and the count would be 1.
  far.objects = {stroke(polyline({{1e17f, 0}, {2e17f, 0}, {2e17f, 10}, {1e17f, 10}, {1e17f, 0}})),
                 stroke(polyline({{-1e17f, 0}, {-2e17f, 0}, {-2e17f, 10}, {-1e17f, 10}, {-1e17f, 0}}))};
  EXPECT_EQ(closes(build_board_shape(&far, frame)), 2);
  // An inner cut-out and a filled region join the edge; the region unchanged.
  GerberLayer holed;
  // The region's path has no close of its own, so the two closes counted below belong to the edge
  // and the triangular cut-out.
  holed.objects = {DrawObject{Polarity::dark, FillShape{FillRule::non_zero, polyline({{1, 1}, {3, 1}, {3, 2}})}},
                   stroke(ring), stroke(polyline({{5, 5}, {6, 5}, {6, 6}, {5, 5}}))};
  auto shape = build_board_shape(&holed, frame);
  ASSERT_TRUE(shape);
  EXPECT_EQ(closes(shape), 2);
  EXPECT_EQ(std::vector<PathPoint>(shape->points.begin(), shape->points.begin() + 3),
            (std::vector<PathPoint>{{1, 1}, {3, 1}, {3, 2}}));
  // The region takes up verbs 0 to 2, a move and two lines. A move right after them shows that
  // nothing was appended to it.
  EXPECT_EQ(shape->verbs[3], PathVerb::move);
  // More than 50,000 contours: the frame, even with a closed edge among them.
  GerberLayer crowded;
  crowded.objects.push_back(stroke(ring));
  PathBuilder dashes;
  // Counts up to and including the cap, so the dashes alone are one contour too many. Each move_to
  // starts a new contour inside the same stroke object.
  for (std::size_t k = 0; k <= kMaxOutlineContours; ++k) {
    dashes.move_to(0.001 * k, 1);
    dashes.line_to(0.001 * k, 2);
  }
  crowded.objects.push_back(stroke(*dashes.finish()));
  EXPECT_FLOAT_EQ(build_board_shape(&crowded, frame)->min_x, -5.0f);
  // Without the dashes the same layer gives the ring, so it was their number that forced the
  // frame.
  crowded.objects.pop_back();
  EXPECT_FLOAT_EQ(build_board_shape(&crowded, frame)->min_x, 0.0f);
}

}  // namespace
}  // namespace tw2::file_metadata::gerber
