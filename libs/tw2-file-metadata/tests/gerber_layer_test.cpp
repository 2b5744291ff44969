/*
 * Runs whole Gerber files, given as strings, through interpret_gerber_file and checks the returned
 * layer: its objects, messages, attributes and stopped flag. A table pairs faulty files with the
 * messages they must bring and the number of objects still drawn. The tests after it follow rules
 * that span several statements, such as the repeated operation, units and notation, the end of
 * reading and the limits. A fault is reported and reading goes on, whereas passing a limit on
 * nesting or command size stops the drawing for good.
 */
#include "tw2/file_metadata/extractors/gerber/layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tw2::file_metadata::gerber {
namespace {

// Coordinates are absolute with six decimals in millimetres, so 1000000 is 1 mm. Setting both
// format and unit keeps the messages about a missing FS or MO out of the cases that start with it.
constexpr const char* kHead = "%FSLAX26Y26*%%MOMM*%\n";

std::vector<std::string> layer_texts(const GerberLayer& l) {
  std::vector<std::string> out;
  for (const auto& m : l.messages) out.push_back(m.text);
  return out;
}

// Compares the whole text, not a part of it, so the wording and the quoted command must match
// exactly.
bool has(const GerberLayer& l, std::string_view text) {
  auto t = layer_texts(l);
  return std::find(t.begin(), t.end(), text) != t.end();
}

// std::get throws if the object is not a filled shape, which fails the test at that point.
const FillShape& fill(const DrawObject& o) { return std::get<FillShape>(o.shape); }

TEST(GerberLayerTest, MessageTable) {
  struct Case {
    std::string file;
    std::vector<std::string> want;  // every one must be among the messages
    // Exact number of objects, so it also shows what survives the fault: an aperture selected
    // before its definition still flashes once, and an SR left open at M02 still gives both
    // copies.
    std::size_t objects;
  } cases[] = {
      {"", {"no M02 at the end; the file may be cut short"}, 0},
      {std::string(kHead) + "X100Y100*M02*", {"coordinates without an operation: `X100Y100`"}, 0},
      {std::string(kHead) + "D01*M02*", {"D01 with no aperture selected"}, 0},
      {std::string(kHead) + "D5*M02*", {"D05 is reserved and was ignored"}, 0},
      {std::string(kHead) + "D10*%ADD10C,0.1*%X0Y0D03*M02*", {"D10 is used before its definition"}, 1},
      {std::string(kHead) + "D11*X0Y0D03*M02*", {"D11 is not defined"}, 0},
      {std::string(kHead) + "%ADD10C,0.1*%D10*G36*X0Y0D02*X100Y0D01*X100Y100D01*X0Y0D03*G37*M02*",
       {"a flash inside a region is ignored"}, 1},
      {std::string(kHead) + "%ABD10*%%SRX2Y1I5J0*%%AB*%M02*",
       {"`%SRX2Y1I5J0%` ignored: an aperture block may not hold an SR"}, 0},
      {std::string(kHead) + "%SRX0Y1*%M02*", {"unreadable `SRX0Y1`; what follows is drawn once"}, 0},
      {std::string(kHead) + "%SR*%M02*", {"`%SR%` closes no open SR"}, 0},
      {std::string(kHead) + "%AB*%M02*", {"`%AB%` closes no open block"}, 0},
      {std::string(kHead) + "%ABX10*%%AB*%M02*", {"unreadable `ABX10`; the block is dropped"}, 0},
      {std::string(kHead) + "%abx10*%%AB*%M02*", {"unreadable `abx10`; the block is dropped"}, 0},
      {std::string(kHead) + "%ADD9C,1*%M02*", {"AD ignored: D9 is reserved and cannot be an aperture"}, 0},
      {std::string(kHead) + "%ADD10*%M02*", {"AD ignored: D10 names no aperture template"}, 0},
      {std::string(kHead) + "%ADD10c,0.5*%M02*", {"AD ignored: `c` is neither a standard template nor a macro"}, 0},
      {std::string(kHead) + "%ADD13R,1X1X0.2X0.2X7*%M02*", {"D13: 1 parameters after the hole are ignored"}, 0},
      {std::string(kHead) + "%ADD10C,1*%%ADD10C,2*%M02*", {"D10 is defined again; the new definition applies from here"}, 0},
      {std::string(kHead) + "Q12*M02*", {"unknown command `Q12`"}, 0},
      {std::string(kHead) + "G99*M07*M02*", {"G99 ignored", "M07 ignored"}, 0},
      {std::string(kHead) + "%MOIN*%M02*", {"a second, different MO is ignored; the first one applies"}, 0},
      {std::string(kHead) + "%FSLAX24Y24*%M02*", {"a second, different FS is ignored; the first one applies"}, 0},
      {std::string(kHead) + "%FSLAX99Y26*%M02*", {"unreadable `FSLAX99Y26`"}, 0},
      {std::string(kHead) + "G91*M02*", {"G91 ignored: FS sets the notation"}, 0},
      {"%MOMM*%G70*M02*", {"G70 ignored: MO sets the unit"}, 0},
      {"G71*G70*M02*", {"G70 ignored: the first G70/G71 sets the unit"}, 0},
      {"%ADD10C,1*%D10*X0Y0D03*M02*",
       {"no FS: coordinates are read as FSLAX26Y26", "no MO: the unit is taken to be inch"}, 1},
      {std::string(kHead) + "%IRX*%%MIA1*%%OFA0B0*%%SFA1B1*%%ASAYBX*%%LSX*%%XX1*%M02*",
       {"`%IRX%` ignored: image transformations are not applied", "`%MIA1%` ignored: image transformations are not applied",
        "`%ASAYBX%` ignored: image transformations are not applied", "`LSX` ignored: the scale must be positive",
        "`%XX1%` ignored"}, 0},
      {std::string(kHead) + "%ADD10C,1*%D10*G36*X0Y0D02*X1000000Y0D01*X1000000Y1000000D01*",
       {"the file is cut off inside a region; its unfinished contour is not drawn"}, 0},
      {std::string(kHead) + "G36*X0Y0D02*X1000000Y0D01*X1000000Y1000000D01*M02*", {"the file ends inside a region; it is closed there"}, 1},
      {std::string(kHead) + "%ABD10*%M02*", {"the file ends inside an aperture block; the block is dropped"}, 0},
      {std::string(kHead) + "%ADD10C,1*%D10*%SRX2Y1I5J0*%X0Y0D03*M02*", {"the file ends inside an SR; it is closed there"}, 2},
      {std::string(kHead) + "%AMX*1,1,$1,0,0*%%AMX*1,1,1,0,0*%M02*", {"macro X is defined again; the first definition applies"}, 0},
      {std::string(kHead) + "%AM*%M02*", {"AM ignored: the AM command has no macro name"}, 0},
      {std::string(kHead) + "%ADD10R,1X1*%D10*X0Y0D01*X100Y100D01*M02*", {}, 2},
  };
  // Two cases differ in little but their end: an open contour is dropped when the file breaks off
  // without M02, yet closed and drawn, as one object, when M02 ends the file.
  for (const auto& c : cases) {
    auto layer = interpret_gerber_file(c.file);
    for (const auto& w : c.want) EXPECT_TRUE(has(layer, w)) << c.file << "\nwanted: " << w << "\ngot: " << ::testing::PrintToString(layer_texts(layer));
    EXPECT_EQ(layer.objects.size(), c.objects) << c.file;
  }
  auto empty = interpret_gerber_file("");
  // The table lets extra messages pass, so the empty file is checked again for an exact list: it
  // brings no word about the missing FS or MO.
  EXPECT_EQ(layer_texts(empty), std::vector<std::string>{"no M02 at the end; the file may be cut short"});
}

TEST(GerberLayerTest, ModalD01AndCurrentPoint) {
  auto layer = interpret_gerber_file(std::string(kHead) + "%ADD10C,1*%D10*X0Y0D02*X1000000Y0D01*X2000000Y0*M02*");
  // The last coordinates carry no D code and repeat the D01 before them, so there are two strokes.
  // Without an earlier D01 the same form only gives a message, as the table shows.
  ASSERT_EQ(layer.objects.size(), 2u);
  const auto& s = std::get<StrokeShape>(layer.objects[1].shape);
  // The second stroke starts where the first one ended; the current point moves on with each
  // operation.
  EXPECT_FLOAT_EQ(s.path.points[0].x, 1.0f);
  EXPECT_FLOAT_EQ(s.path.points[1].x, 2.0f);
  EXPECT_FLOAT_EQ(s.width, 1.0f);
}

TEST(GerberLayerTest, UnitsFormatAndNotation) {
  // Inch, FS at the very end of the file still governs earlier coordinates.
  auto inch = interpret_gerber_file("%MOIN*%%ADD10C,0.5*%D10*X10000Y0D03*M02*");
  ASSERT_EQ(inch.objects.size(), 1u);
  // Without an FS six decimals apply, so X10000 is 0.01 inch. The radius of 0.25 inch is added,
  // and both are converted to millimetres.
  EXPECT_NEAR(fill(inch.objects[0]).path.max_x, 0.01 * 25.4 + 0.25 * 25.4, 1e-4);
  auto late = interpret_gerber_file("%MOMM*%%ADD10C,1*%D10*X10000Y0D03*%FSLAX24Y24*%M02*");
  // With the four decimals of the late FS, X10000 is 1 mm and the left edge lies at 1 - 0.5. With
  // six decimals it would be at -0.49, so the format has to be known before coordinates are
  // converted.
  EXPECT_NEAR(fill(late.objects.at(0)).path.min_x, 0.5, 1e-5);
  EXPECT_FALSE(has(late, "no FS: coordinates are read as FSLAX26Y26"));
  // No FS: G91 makes later coordinates relative.
  auto inc = interpret_gerber_file("%MOMM*%%ADD10C,1*%D10*G91*X1000000Y0D03*X1000000Y0D03*M02*");
  ASSERT_EQ(inc.objects.size(), 2u);
  // The second flash lies at 1 + 1 = 2 mm and its left edge at 1.5; read as absolute it would stay
  // at 0.5.
  EXPECT_NEAR(fill(inc.objects[1]).path.min_x, 1.5, 1e-5);
  // Two MO statements: millimetres throughout, message at the second's line.
  auto two = interpret_gerber_file("%MOMM*%\n%FSLAX24Y24*%\n%MOIN*%\n%ADD10C,1*%D10*X10000Y0D03*M02*");
  // In inches the edge would be at 12.7 mm.
  EXPECT_NEAR(fill(two.objects.at(0)).path.min_x, 0.5, 1e-5);
  ASSERT_FALSE(two.messages.empty());
  // Lines count from 1, and the second MO stands on the third.
  EXPECT_EQ(two.messages[0].line, 3u);
}

TEST(GerberLayerTest, MessagesAreBounded) {
  std::string file = kHead;
  for (int k = 0; k < 150; ++k) file += "G99*";
  file += "M02*";
  auto layer = interpret_gerber_file(file);
  // Equal messages are not merged. The list stops at 100 entries while the total goes on counting,
  // so a reader can still tell how many there were. An ignored G code is not counted as a loss.
  EXPECT_EQ(layer.messages.size(), 100u);
  EXPECT_EQ(layer.message_total, 150u);
  EXPECT_EQ(layer.loss_total, 0u);
}

TEST(GerberLayerTest, ReadingEndsAtM02) {
  auto layer = interpret_gerber_file(std::string(kHead) + "%ADD10C,1*%D10*M02*X0Y0D03*G99*M02*");
  // The first M02 ends reading: the flash after it is not drawn, and the G99 brings no message.
  EXPECT_TRUE(layer.objects.empty());
  EXPECT_TRUE(layer.messages.empty());
}

TEST(GerberLayerTest, FileAttributes) {
  auto layer = interpret_gerber_file(
      "%TF.FileFunction,Copper,L2,Inr*%\nG04 #@! TF.FileFunction,Legend,Top*\n%TF.FilePolarity,bogus*%"
      "G04 #@! TF.FilePolarity,Negative*\n%IPNEG*%M02*");
  // An attribute may stand in a TF command or in a G04 comment that begins with `#@!`. The first
  // FileFunction stays, so the later Legend does not replace it.
  EXPECT_EQ(layer.file_function, "Copper,L2,Inr");
  // The unreadable value `bogus` does not take the place of the polarity; the valid one after it
  // is still accepted.
  EXPECT_EQ(layer.file_polarity, 1);
  EXPECT_TRUE(layer.negative);
  // The attribute follows the comment's own G code, also after other codes.
  for (const char* word : {"G04 #@! TF.FileFunction,Copper,L1,Top*", "G54G04#@!TF.FileFunction,Copper,L1,Top*",
                           "g004 #@!TF.FileFunction,Copper,L1,Top*"})
    EXPECT_EQ(interpret_gerber_file(std::string(word) + "M02*").file_function, "Copper,L1,Top") << word;
}

TEST(GerberLayerTest, NestedBlocksStopDrawing) {
  std::string file = std::string(kHead) + "%ADD11C,1*%";
  // Opens 33 blocks inside one another, D20 to D52, one more than the limit of 32; the next loop
  // closes them all again.
  for (int k = 0; k < 33; ++k) file += "%ABD" + std::to_string(20 + k) + "*%";
  for (int k = 0; k < 33; ++k) file += "%AB*%";
  file += "D11*X0Y0D03*M02*";
  auto layer = interpret_gerber_file(file);
  EXPECT_TRUE(layer.stopped);
  const auto all = layer_texts(layer);
  EXPECT_EQ(std::count(all.begin(), all.end(), "aperture blocks nested deeper than 32; nothing more is drawn"), 1);
  // The flash comes after the last block is closed and uses a valid aperture, yet it is not drawn:
  // leaving the nesting does not lift the stop.
  EXPECT_TRUE(layer.objects.empty());
}

TEST(GerberLayerTest, OversizedCommandStops) {
  // The command is one byte longer than 1 MiB, the smallest size that is refused. Three limits
  // share the message, so its text does not tell which one was passed.
  auto layer = interpret_gerber_file(std::string(kHead) + std::string((1u << 20) + 1, 'X') + "*M02*");
  EXPECT_TRUE(layer.stopped);
  EXPECT_TRUE(has(layer, "a command of more than 1 MiB, or a block of more than 65536 words or 16 MiB, is not read; "
                         "nothing more is drawn"));
}

}  // namespace
}  // namespace tw2::file_metadata::gerber
