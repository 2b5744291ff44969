#pragma once
// Generated inputs of any size that stress a preview's budgets: long rout
// paths, self-crossing regions and zones, files of many identical elements.
// Shared by the tests (small sizes) and bench/preview_limits_bench.cpp (the
// sizes that once crashed or hung).

#include <cstdint>
#include <cstdio>
#include <string>

namespace tw2::file_metadata::large_inputs {

// xorshift64: the same points on every machine.
class Points {
 public:
  // A coordinate in [0, range) with three decimals.
  double next(double range) {
    x_ ^= x_ << 13, x_ ^= x_ >> 7, x_ ^= x_ << 17;
    return static_cast<double>(x_ % static_cast<std::uint64_t>(range * 1000)) / 1000;
  }

 private:
  std::uint64_t x_ = 0x9e3779b97f4a7c15u;
};

inline std::string fixed3(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// An Excellon rout of `segments` linear moves with a 0.5 mm tool: random
// points over a 100 mm board (`spread`), or a walk of 0.1 mm steps.
inline std::string excellon_rout(std::size_t segments, bool spread) {
  std::string out = "M48\nMETRIC\nT1C0.5\n%\nT1\nG00X0Y0\nM15\nG01\n";
  Points p;
  double x = 50, y = 50;
  for (std::size_t i = 0; i < segments; ++i) {
    if (spread) {
      x = p.next(100), y = p.next(100);
    } else {
      x += p.next(0.2) - 0.1, y += p.next(0.2) - 0.1;
    }
    out += "X" + fixed3(x) + "Y" + fixed3(y) + "\n";
  }
  return out + "M16\nM30\n";
}

// One Gerber region through `points` random points (crossing itself everywhere).
inline std::string gerber_region(std::size_t points) {
  std::string out = "%FSLAX46Y46*%\n%MOMM*%\nG01*\nG36*\n";
  Points p;
  for (std::size_t i = 0; i < points; ++i) {
    const auto x = static_cast<long>(p.next(100) * 1e6), y = static_cast<long>(p.next(100) * 1e6);
    out += "X" + std::to_string(x) + "Y" + std::to_string(y) + (i == 0 ? "D02*\n" : "D01*\n");
  }
  return out + "G37*\nM02*\n";
}

// A board with one zone whose filled polygon has `points` random points.
inline std::string kicad_zone(std::size_t points) {
  std::string out = "(kicad_pcb (version 20221018) (generator test)\n (zone (net 0) (layer \"F.Cu\")\n"
                    "  (filled_polygon (layer \"F.Cu\") (pts";
  Points p;
  for (std::size_t i = 0; i < points; ++i) out += " (xy " + fixed3(p.next(100)) + " " + fixed3(p.next(100)) + ")";
  return out + "))))\n";
}

// `count` copies of one board line, or `count` diagonal lines across the board.
inline std::string kicad_lines(std::size_t count, bool diagonal) {
  std::string out = "(kicad_pcb (version 20221018) (generator test)\n";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string a = diagonal ? fixed3(double(i % 1000) / 10) : "0";
    out += " (gr_line (start " + a + " 0) (end 100 " + (diagonal ? std::string("100") : std::string("0")) +
           ") (stroke (width 0.1) (type default)) (layer \"F.Cu\"))\n";
  }
  return out + ")\n";
}

// `count` board texts.
inline std::string kicad_texts(std::size_t count) {
  std::string out = "(kicad_pcb (version 20221018) (generator test)\n";
  for (std::size_t i = 0; i < count; ++i)
    out += " (gr_text \"TEXT" + std::to_string(i % 100) + "\" (at " + fixed3(double(i % 1000) / 10) +
           " 10) (layer \"F.SilkS\") (effects (font (size 1 1) (thickness 0.15))))\n";
  return out + ")\n";
}

// A schematic of `count` wires.
inline std::string kicad_wires(std::size_t count) {
  std::string out = "(kicad_sch (version 20230121) (generator test) (paper \"A4\")\n";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string y = fixed3(double(i % 2000) / 10);
    out += " (wire (pts (xy 10 " + y + ") (xy 200 " + y + ")) (stroke (width 0) (type default)))\n";
  }
  return out + ")\n";
}

// A DXF drawing of `blocks` blocks of one line each, all inserted once.
inline std::string dxf_blocks(std::size_t blocks) {
  std::string out = "0\nSECTION\n2\nBLOCKS\n";
  for (std::size_t i = 0; i < blocks; ++i)
    out += "0\nBLOCK\n2\nB" + std::to_string(i) + "\n10\n0\n20\n0\n0\nLINE\n8\n0\n10\n0\n20\n0\n11\n1\n21\n1\n0\nENDBLK\n";
  out += "0\nENDSEC\n0\nSECTION\n2\nENTITIES\n";
  for (std::size_t i = 0; i < blocks; ++i)
    out += "0\nINSERT\n8\n0\n2\nB" + std::to_string(i) + "\n10\n" + std::to_string(i % 1000) + "\n20\n" +
           std::to_string(i / 1000) + "\n";
  return out + "0\nENDSEC\n0\nEOF\n";
}

// A DXF drawing of one TEXT of `characters` characters.
inline std::string dxf_text(std::size_t characters) {
  return "0\nSECTION\n2\nENTITIES\n0\nTEXT\n8\n0\n10\n0\n20\n0\n40\n1\n1\n" + std::string(characters, 'W') +
         "\n0\nENDSEC\n0\nEOF\n";
}

}  // namespace tw2::file_metadata::large_inputs
