/*
 * Feeds short drill programs, written as strings, to read_drill_file and checks the layer that
 * comes back: its objects, its messages and whether reading stopped. A drilled hole comes back as
 * a filled shape and a cut between two different points as a stroke, so the tests tell them apart
 * by the variant an object holds. Two helpers reduce a layer to hole centres or message texts, so
 * that one comparison covers number, order and values.
 */
#include "tw2/file_metadata/extractors/gerber/drill.hpp"

#include <gtest/gtest.h>

#include "tw2/file_metadata/extractors/gerber/aperture.hpp"
#include "tw2/file_metadata/extractors/gerber/raster.hpp"

namespace tw2::file_metadata::gerber {
namespace {

// Centre x of each hole (fill object), in millimetres.
std::vector<double> hole_xs(const GerberLayer& l) {
  // Strokes are passed over, so a layer with slots or routed cuts gives fewer values than it has
  // objects.
  std::vector<double> out;
  for (const auto& o : l.objects)
    if (auto* f = std::get_if<FillShape>(&o.shape)) out.push_back((f->path.min_x + f->path.max_x) / 2.0);
  return out;
}

std::vector<std::string> texts(const GerberLayer& l) {
  std::vector<std::string> out;
  for (const auto& m : l.messages) out.push_back(m.text);
  return out;
}

// Expected values are in millimetres, so inch cases carry a factor of 25.4: 0.15 in is 3.81.
// Without a stated format the zeros decide how digits are counted. With TZ they count from the
// right, so 1000 under 000.000 is 1.000; with LZ they count from the left, so 01 is 1 in, and 001
// under 3:3 is 1 mm.
TEST(DrillTest, NumberFormatsAndZeroGuess) {
  struct Case {
    std::string file;
    double want_x;
  } cases[] = {
      {"T1C0.01\nX0015Y0010\nX0020Y0030\n", 3.81},       // leading zeros present: 0.15 in
      {"T1C0.01\nX15Y10\nX20Y30\n", 0.0381},              // counted from the right: 0.0015 in
      {"M48\nMETRIC,TZ,000.000\nT1C0.1\n%\nT1\nX1000Y0\n", 1.0},
      {"M48\nMETRIC\nT1C0.1\n%\nT1\nX1.5Y0\n", 1.5},
      {"M48\nINCH,LZ\nT1C0.01\n%\nT1\nX01Y0\n", 25.4},
      {";FILE_FORMAT=3:3\nM48\nMETRIC,LZ\nT1C0.1\n%\nT1\nX001Y0\n", 1.0},
      // Too small for a double: still a number, read as 0.
      {"M48\nMETRIC\nT1C0.1\n%\nT1\nX0." + std::string(400, '0') + "1Y0\n", 0.0},
  };
  for (const auto& c : cases) {
    auto layer = read_drill_file(c.file);
    auto xs = hole_xs(layer);
    ASSERT_FALSE(xs.empty()) << c.file;
    EXPECT_NEAR(xs[0], c.want_x, 1e-4) << c.file;
  }
}

TEST(DrillTest, ToolsAndMessages) {
  // Defining T1 in the header does not select it, so the hole at 1.0 has no tool. T1 then drills
  // 2.0, and T0 unloads it again before 3.0 and 4.0. The three holes without a tool share one
  // message.
  auto header_only = read_drill_file("M48\nMETRIC\nT1C0.8\n%\nX1.0Y0\nT1\nX2.0Y0\nT0\nX3.0Y0\nX4.0Y0\n");
  EXPECT_EQ(hole_xs(header_only), (std::vector<double>{2.0}));
  EXPECT_EQ(texts(header_only), (std::vector<std::string>{"a hole or path is drilled with no tool selected"}));

  auto zero = read_drill_file("M48\nMETRIC\nT1C0\n%\nT1\nX1.0Y0\nX2.0Y0\nT2\nX1.0Y0\nT3C20000\nX1.0Y0\n");
  // T1 is used for two holes but reported once. T3 is defined and selected by the same line in the
  // body.
  EXPECT_EQ(texts(zero), (std::vector<std::string>{"tool T1 has no diameter", "tool T2 is not defined",
                                                   "tool T3 is wider than a picture can use"}));
  // A tool defined before the unit is read in the unit in force when used.
  auto late_unit = read_drill_file("T1C1.0\nM71\nX1.0Y0\n");
  const auto& hole = std::get<FillShape>(late_unit.objects.at(0).shape).path;
  // The hole's width shows which unit was used: 1.0 read as inches would be 25.4 mm wide.
  EXPECT_NEAR(hole.max_x - hole.min_x, 1.0, 1e-5);

  auto odd = read_drill_file("M48\nFOO\nX1Q2\nX1Y1Z\nM02\nG04\nM99\nT1C-1\nM30\nX1Y1\n");
  // Messages come in file order, and a bad line does not end reading. M30 does, so the hole after
  // it adds nothing to the list.
  EXPECT_EQ(texts(odd), (std::vector<std::string>{"unknown command `FOO`", "unknown word `Q` in `X1Q2`",
                                                  "unrecognised line `X1Y1Z`", "pattern command `M02`",
                                                  "unsupported G04 in `G04`", "unsupported M99 in `M99`",
                                                  "unreadable tool diameter in `T1C-1`"}));

  // The quote keeps 40 characters whole, never part of a multi-byte one.
  const std::string first39 = "X1Y1Z" + std::string(34, 'A');
  auto long_line = read_drill_file("M48\nMETRIC\n%\n" + first39 + "\xC3\xA9\xE2\x80\xA6\n");
  // Thirty-nine ASCII characters and one two-byte letter make forty. Counting bytes instead would
  // cut that letter in half; the three-byte character after it is dropped whole.
  EXPECT_EQ(texts(long_line), (std::vector<std::string>{"unrecognised line `" + first39 + "\xC3\xA9`"}));
}

TEST(DrillTest, SlotsRoutsAndRepeats) {
  const std::string head = "M48\nMETRIC\nT1C1.0\n%\nT1\n";
  auto slot = read_drill_file(head + "X0Y0G85X5.0Y0\n");
  ASSERT_EQ(slot.objects.size(), 1u);
  const auto& s = std::get<StrokeShape>(slot.objects[0].shape);
  EXPECT_FLOAT_EQ(s.width, 1.0f);
  // The path is the centre line of the slot, so it ends at 5.0 and not at 5.5, where the tool's
  // edge would be.
  EXPECT_FLOAT_EQ(s.path.max_x, 5.0f);
  // A slot whose two ends coincide has no length and becomes a round hole.
  EXPECT_TRUE(std::holds_alternative<FillShape>(read_drill_file(head + "X1.0Y0G85X1.0Y0\n").objects.at(0).shape));

  auto rout = read_drill_file(head + "G00X0Y0\nM15\nG01X10.0Y0\nM16\n");
  ASSERT_EQ(rout.objects.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<StrokeShape>(rout.objects[0].shape));
  // M16 lifts the tool, so the G01 after it moves without cutting. Positioning with G00 alone
  // leaves no mark either.
  EXPECT_TRUE(read_drill_file(head + "G00X0Y0\nM16\nG01X10.0Y0\nG05\n").objects.empty());
  EXPECT_TRUE(read_drill_file(head + "G00X0Y0\nG05\n").objects.empty());
  // After G00 a G01 cuts even without M15. This one goes nowhere, so it leaves a hole the size of
  // the tool.
  auto plunge = read_drill_file(head + "G00X2.0Y0\nG01X2.0Y0\nG05\n");
  ASSERT_EQ(plunge.objects.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<FillShape>(plunge.objects[0].shape));

  auto arc = read_drill_file(head + "G00X0Y0\nG03X2.0Y0I1.0J0\nG05\n");
  ASSERT_EQ(arc.objects.size(), 1u);
  // Unlike the path's own extent, these bounds include the stroke's width: the lowest point is the
  // radius of 1 plus half the width, 1.5 below zero.
  auto b = object_bounds(arc.objects[0]);
  EXPECT_NEAR(b->y1, 0.5, 1e-3);  // the half turn runs below y = 0; half the width shows above
  EXPECT_NEAR(b->y0, -1.5, 1e-3);

  // A straight cut reads no centre data, readable or not.
  auto straight = read_drill_file(head + "G00X0Y0\nG01X5.0Y0I1..0A+\nG05\n");
  EXPECT_TRUE(straight.messages.empty());
  ASSERT_EQ(straight.objects.size(), 1u);
  EXPECT_FLOAT_EQ(std::get<StrokeShape>(straight.objects[0].shape).path.max_x, 5.0f);

  auto repeat = read_drill_file(head + "X0Y0\nR3X1.0\n");
  // R3 adds three copies to the hole already drilled, each 1 mm further on, which makes four.
  EXPECT_EQ(hole_xs(repeat), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(hole_xs(read_drill_file(head + "X1.0Y0\nM30\nX2.0Y0\n")), (std::vector<double>{1}));
}

TEST(DrillTest, UnreadableCoordinatesKeepTheLinesMCodes) {
  const std::string head = "M48\nMETRIC\nT1C1.0\n%\nT1\n";
  // The coordinates are lost but the M30 on the same line still counts, so the hole at 2.0 is
  // never reached.
  auto ended = read_drill_file(head + "X1..0Y0M30\nX2.0Y0\n");
  EXPECT_TRUE(ended.objects.empty());
  ASSERT_EQ(ended.messages.size(), 1u);
  EXPECT_EQ(ended.messages[0].text, "unreadable coordinates in `X1..0Y0M30`");
  EXPECT_EQ(ended.messages[0].severity, 1);
  // The tool goes up although the cut's coordinates were unreadable.
  EXPECT_TRUE(read_drill_file(head + "G00X0Y0\nG01X1..0M16\nX5.0Y0\nG05\n").objects.empty());
}

TEST(DrillTest, BudgetStopsReading) {
  std::string file = "M48\nMETRIC\nT1C0.1\n%\nT1\nX0Y0\nR2000000X0.001\nX5.0Y5.0\nG99\n";
  auto layer = read_drill_file(file);
  EXPECT_TRUE(layer.stopped);
  // Repeats are added one by one until the next hole would not fit whole, hence the integer
  // division. The 13 points are one move and four cubics of three points each.
  EXPECT_EQ(layer.objects.size(), kMaxLayerPoints / 13);  // a hole holds 13 path points
  // The budget message is the last one: G99, which stands after the stop, is no longer read.
  EXPECT_EQ(texts(layer).back(), "the file needs more holes and paths than a picture may hold; nothing more is drawn");
}

}  // namespace
}  // namespace tw2::file_metadata::gerber
