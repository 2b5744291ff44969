// Damaged, truncated and hostile inputs for every reader: each must come
// back with a result (possibly empty or refused), never crash, and stay
// within its budgets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tw2/file_metadata/extractors/gerber/aperture.hpp"
#include "tw2/file_metadata/extractors/gerber/board_job.hpp"
#include "tw2/file_metadata/extractors/gerber/board_picture.hpp"
#include "tw2/file_metadata/extractors/gerber/drill.hpp"
#include "tw2/file_metadata/extractors/gerber/layer.hpp"
#include "tw2/file_metadata/extractors/eagle/preview.hpp"
#include "tw2/file_metadata/extractors/kicad/kicad_preview.hpp"
#include "tw2/file_metadata/extractors/schdoc/schdoc_preview.hpp"
#include "tw2/file_metadata/extractors/kicad/sexpr.hpp"

namespace tw2::file_metadata {
namespace {

// The view borrows the string's memory, so the string must outlive it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A file that cannot be opened gives an empty string, which the caller below reports as missing.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Builds one shared list for all readers. Inputs are made in memory, from short statements with
// extreme values up to megabytes of repeated items, followed by random noise and cut-off board
// files from the installed packages.
std::vector<std::string> hostile_inputs() {
  // The first entries are empty or 65536 copies of one byte that opens a string, block or list in
  // some format. The handwritten ones aim at single limits: a step-and-repeat asking for nearly
  // 10^18 copies, numbers near the end of the double range, symbols that extend themselves or each
  // other, XML entities that multiply, and nesting that is not closed.
  std::vector<std::string> out = {
      "",
      std::string(1 << 16, '\0'),
      std::string(1 << 16, '%'),
      std::string(1 << 16, '('),
      std::string(1 << 16, '"'),
      "%FSLAX26Y26*%%MOMM*%%ADD10C,1*%D10*%SRX999999999Y999999999I1J1*%X0Y0D03*%SR*%M02*",
      "%FSLAX77Y77*%%MOIN*%%ADD10C,1e308*%D10*X99999999999999Y99999999999999D03*M02*",
      "%AMX*" + std::string(20000, '(') + "1*%%ADD10X*%D10*X0Y0D03*M02*",
      "%FSLAX26Y26*%G36*" + std::string(100000, 'X') + "*",
      "M48\nT1C99999999999\n%\nT1\nX1Y1\nR4294967295X0.0001\n",
      "M48\nMETRIC\nT1C1\n%\nG00X0Y0\nM15\nG02X0Y0I0.000001J0\nG03X1e300Y1A-1\n",
      "(kicad_sch" + std::string(300, '(') + std::string(300, ')'),
      "(kicad_pcb \"\\777\\x\\",
      R"({"FilesAttributes": [{"Path": "a.gbr"}, 7]})",
      "(kicad_sch (lib_symbols (symbol \"a\" (extends \"a\")) (symbol \"b\" (extends \"a\"))) (symbol (lib_id \"b\") (at 0 0)))",
      "(kicad_pcb (gr_line (start -1e6 -1e6) (end 1e6 1e6) (layer \"F.Cu\") (width 1e6)) (via (at 0 0) (size 1e300)))",
      "(kicad_sch (paper \"User\" 1e308 1e308) (junction (at 1e308 -1e308)))",
      "<?xml version=\"1.0\"?><eagle><drawing><schematic><sheets><sheet><plain><frame x1=\"0\" y1=\"0\" x2=\"1e300\" "
      "y2=\"1\" columns=\"99999\" rows=\"99999\" layer=\"1\"/><polygon><vertex x=\"0\" y=\"0\" curve=\"1e-300\"/>"
      "</polygon></plain></sheet></sheets></schematic></drawing></eagle>",
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><eagle>&b;</eagle>",
      "\xEF\xBB\xBF<eagle><drawing><schematic><parts><part name=\"P\" library=\"L\"/></parts><sheets><sheet>"
      "<instances><instance part=\"P\" gate=\"G\" rot=\"SMR1e999\"/></instances></sheet></sheets></schematic></drawing>",
      "(kicad_sch (image (at 0 0) (data \"iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB/////wgGAAAAH/FUTUVORA==\")))",
      "\xEF\xBB\xBF{\"FilesAttributes\": [[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]}",
  };
  {
    // 400000 well-formed wires test the item budget rather than the syntax checks.
    std::string wires = "(kicad_sch ";
    for (int i = 0; i < 400000; ++i) wires += "(wire (pts (xy 0 0) (xy 1 1)))";
    out.push_back(wires + ")");
    // One pad with 20000 custom outlines: a limit that counts pads or footprints alone would not
    // notice this work.
    std::string prims = "(kicad_pcb (footprint \"f\" (at 0 0) (pad \"1\" smd custom (at 0 0) (size 1 1) (layers \"*.Cu\") (primitives ";
    for (int i = 0; i < 20000; ++i) prims += "(gr_poly (pts (xy 0 0) (xy 1 0) (xy 1 1) (xy 0 1)) (width 0.1))";
    out.push_back(prims + "))))");
    // 100000 words in a box a billionth of a unit wide make line wrapping the expensive part.
    std::string words;
    for (int i = 0; i < 100000; ++i) words += "w ";
    out.push_back("(kicad_sch (text_box \"" + words + "\" (at 0 0) (size 1e-9 1e6)))");
    // The elements are not closed, so a reader that recurses per level would go 100000 calls deep
    // and could exhaust the stack.
    std::string deep = "<?xml version=\"1.0\"?><eagle>";
    for (int i = 0; i < 100000; ++i) deep += "<x>";
    out.push_back(deep);
  }
  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int k = 0; k < 8; ++k) {
    // Sizes double from 4096 bytes at k = 0 to 524288 at k = 7.
    std::string noise(4096 << k, '\0');
    for (auto& c : noise) c = static_cast<char>(rng() & 0xFF);
    out.push_back(std::move(noise));
  }
  // Real files cut short at several points.
  for (const char* file : {"/usr/share/doc/gerbv/examples/am-test/am-test.gbx",
                           "/usr/share/doc/gerbv/examples/ekf2/drill20.exc",
                           "/usr/share/kicad/demos/video/video.kicad_pcb",
                           "/usr/share/kicad/demos/video/rams.kicad_sch"}) {
    const std::string content = read_file(file);
    // This has to be EXPECT, since ASSERT returns without a value and does not compile in a
    // function returning a vector. With empty content the cuts below still work: size() - 1 wraps
    // to a huge length, which substr limits to what is there.
    EXPECT_FALSE(content.empty()) << file << " is missing: run scripts/bootstrap";
    // The last cut drops a single byte, typically leaving a nearly complete file that lacks its
    // end.
    for (std::size_t cut : {content.size() / 7, content.size() / 3, content.size() / 2, content.size() - 1})
      out.push_back(content.substr(0, cut));
  }
  return out;
}

TEST(HostileInputTest, EveryReaderReturnsWithinItsBudgets) {
  // Each input goes to all the readers, whatever format it was written for, because a file's name
  // or extension may not match its content.
  for (const auto& input : hostile_inputs()) {
    const auto layer = gerber::interpret_gerber_file(bytes(input));
    // Layer and drill results can be checked against fixed limits. For the readers below, coming
    // back at all is the test, so their results are discarded.
    EXPECT_LE(layer.objects.size(), gerber::kMaxLayerObjects);
    EXPECT_LE(layer.messages.size(), gerber::kMaxStoredMessages);
    const auto drill = gerber::read_drill_file(bytes(input));
    EXPECT_LE(drill.objects.size(), gerber::kMaxLayerObjects);
    (void)gerber::parse_gerber_job(bytes(input));
    (void)kicad::read_kicad_sexpr(bytes(input));
    (void)kicad::extract_kicad_picture(bytes(input), 64);
    (void)eagle::render_eagle_preview(bytes(input), 64);
    (void)schdoc::render_schdoc_preview(bytes(input), 64);
    (void)schdoc::read_schdoc_records(bytes(input));
    // The extension is varied because it is passed along with the bytes and may lead to a
    // different reader for the same content.
    for (const char* ext : {"gbr", "drl", "gbrjob"})
      (void)gerber::render_gerber_preview(bytes(input), 64, std::nullopt, ext);
  }
}

}  // namespace
}  // namespace tw2::file_metadata
