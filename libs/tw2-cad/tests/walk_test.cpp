/*
 * Walks the model space of small generated drawings through draw_entity and compares the counters
 * left in WalkState: entities drawn, diagnostics and block expansions. Block transforms,
 * attributes and dimensions are checked by the bounds of what reaches the scene. Other tests pin
 * the limits that end a runaway walk (depth, expansions, visits) and show that unrepresentable
 * numbers act like plain invalid ones. walk() is the common path, while the budget tests call
 * draw_entity or read_cad_info directly.
 */
#include "tw2/cad/walk.hpp"
#include "tw2/cad/drawing.hpp"

#include <gtest/gtest.h>

#include "dxf_fixture.hpp"
#include "font_fixture.hpp"

namespace tw2::cad {
namespace {

using testing::DxfWriter;
using testing::Groups;

// A line from (0,0) to (1,1) on layer "0", so inside a block it takes on the layer of the insert.
const Groups kLine = {{8, "0"}, {10, "0"}, {20, "0"}, {11, "1"}, {21, "1"}};

struct Walked {
  std::uint64_t drawn, diagnostics, expansions, primitives;
  Bounds bounds;
};

// The budget of 1000 goes to both the builder and the walk and is far above what these drawings
// need, so the counts show the walk's own rules and not a cut-off.
Walked walk(const DxfWriter& w) {
  DxfDocument doc = w.read();
  SceneBuilder b(1000);
  WalkState state(doc, b, 1000);
  for (auto i : *doc.model_space()) draw_entity(state, doc.entities()[i], Affine2::identity(), {}, false);
  auto scene = std::move(b).finish_scene();
  return {state.drawn, state.diagnostics, state.expansions, scene.primitives.size(), scene.bounds};
}

TEST(EntityWalk, SelfInsertingBlockStopsAtDepth32) {
  Walked r = walk(DxfWriter()
                      .block("LOOP", {{10, "0"}, {20, "0"}}, {{"LINE", kLine}, {"INSERT", {{2, "LOOP"}, {10, "1"}, {20, "0"}}}})
                      .entity("INSERT", {{2, "LOOP"}}));
  // Each level draws its line and then inserts itself again, so lines and expansions both equal
  // the depth reached. Stopping at the limit is silent: it adds no diagnostic.
  EXPECT_EQ(r.drawn, 32u);
  EXPECT_EQ(r.expansions, 32u);
  EXPECT_EQ(r.diagnostics, 0u);
}

// Entities that are hidden or have nothing to draw leave both drawn and diagnostics at 0, whereas
// unsupported, unresolved or degenerate ones count as a diagnostic. An expansion is counted once
// the insert itself is visible and its block is found, even if the block then draws nothing: a
// frozen line inside a block still gives 1, a frozen insert gives 0.
TEST(EntityWalk, OutcomesAreCounted) {
  struct Case {
    const char* name;
    DxfWriter drawing;
    // In the "array 3x0" case the column count of 0 is taken as 1, so three rows make 3 cells,
    // each an expansion with one line drawn.
    std::uint64_t drawn, diagnostics, expansions;
  } cases[] = {
      {"missing block", DxfWriter().entity("INSERT", {{2, "NOPE"}}), 0, 1, 0},
      {"xref", DxfWriter().block("X", {{70, "4"}}, {{"LINE", kLine}}).entity("INSERT", {{2, "x"}}), 0, 1, 0},
      {"array 3x0", DxfWriter().block("B", {}, {{"LINE", kLine}}).entity("INSERT", {{2, "B"}, {70, "0"}, {71, "3"}, {45, "5"}}), 3, 0, 3},
      {"frozen in block",
       DxfWriter().table("LAYER", {{{2, "Ice"}, {70, "1"}, {62, "1"}}}).block("B", {}, {{"LINE", {{8, "Ice"}, {10, "0"}, {11, "1"}}}}).entity("INSERT", {{2, "B"}}),
       0, 0, 1},
      {"layer 0 takes the frozen insert layer",
       DxfWriter().table("LAYER", {{{2, "Ice"}, {70, "1"}, {62, "1"}}}).block("B", {}, {{"LINE", kLine}}).entity("INSERT", {{2, "B"}, {8, "Ice"}}),
       0, 0, 0},
      {"3dsolid", DxfWriter().entity("3DSOLID", {{8, "0"}}), 0, 1, 0},
      {"points", DxfWriter().entity("POINT", {{10, "1"}}).entity("POINT", {{10, "2"}}), 0, 0, 0},
      {"empty block", DxfWriter().block("E", {}, {}).entity("INSERT", {{2, "E"}}), 0, 0, 1},
      {"unknown kind", DxfWriter().entity("FANCYTHING", {}), 0, 1, 0},
      {"degenerate", DxfWriter().entity("LINE", {{10, "nan"}, {11, "1"}}), 0, 1, 0},
      {"leader expands", DxfWriter().entity("LEADER", {{10, "0"}, {20, "0"}, {10, "1"}, {20, "0"}, {10, "1"}, {20, "1"}}), 2, 0, 1},
  };
  for (auto& c : cases) {
    Walked r = walk(c.drawing);
    EXPECT_EQ(r.drawn, c.drawn) << c.name;
    EXPECT_EQ(r.diagnostics, c.diagnostics) << c.name;
    EXPECT_EQ(r.expansions, c.expansions) << c.name;
  }
}

TEST(EntityWalk, BlockTransformAndAttributesDrawOnce) {
  testing::dejavu("DejaVuSans.ttf");
  DxfWriter w;
  // Taking off the base point (1,1) leaves (0,0)-(1,0), scaling gives (0,0)-(2,0), turning gives
  // (0,0)-(0,2) and the insertion point moves it to (10,0)-(10,2). The order matters: with the
  // base point taken off last, the line would not start at the insertion point.
  w.block("B", {{10, "1"}, {20, "1"}}, {{"LINE", {{10, "1"}, {20, "1"}, {11, "2"}, {21, "1"}}}})
      .entity("INSERT", {{66, "1"}, {2, "B"}, {10, "10"}, {20, "0"}, {41, "2"}, {42, "2"}, {50, "90"},
                         {70, "2"}, {44, "3"}})
      .entity("ATTRIB", {{10, "100"}, {20, "100"}, {40, "1"}, {1, "Tag"}, {2, "T"}, {70, "0"}})
      .entity("SEQEND", {});
  Walked r = walk(w);
  EXPECT_EQ(r.drawn, 3u);  // two cells and one attribute
  // Block (1,1)-(2,1) scaled by 2, rotated 90 degrees, at (10, 0); second cell 3 units further (rotated).
  EXPECT_NEAR(r.bounds.min_x, 10, 1e-9);
  // This and the check on min_x also guard the attribute. Were the block's transform applied to
  // it, its (100,100) would land at x = 10 - 2 * 99 = -188.
  EXPECT_NEAR(r.bounds.min_y, 0, 1e-9);
  EXPECT_GT(r.bounds.max_x, 100);  // the attribute, at its own position
}

TEST(EntityWalk, DimensionBlockIsTurnedAndScaled) {
  // Block line (1,0)-(2,0), inserted at (10, 5), turned 90 degrees, scaled
  // by 3 in x: it lands on (10, 8)-(10, 11). Only drawings older than DXF
  // 2000 carry the scale in groups 41 and 42.
  struct Case {
    const char* version;
    // With the scale, x from 1 to 2 becomes 3 to 6 and, once turned, y from 5 + 3 = 8 to 5 + 6 =
    // 11. Without it the top is 5 + 2 = 7.
    double max_y;
  } cases[] = {{"AC1009", 11}, {"AC1015", 7}};
  for (const auto& c : cases) {
    // The block's line lies on y = 0, so the 57.5 in group 42 cannot move the bounds, whether or
    // not it is used as a scale.
    Walked r = walk(DxfWriter()
                        .header({{9, "$ACADVER"}, {1, c.version}})
                        .block("*D1", {}, {{"LINE", {{10, "1"}, {20, "0"}, {11, "2"}, {21, "0"}}}})
                        .entity("DIMENSION", {{2, "*D1"}, {12, "10"}, {22, "5"}, {41, "3"}, {42, "57.5"}, {54, "90"}}));
    EXPECT_EQ(r.drawn, 1u) << c.version;
    EXPECT_NEAR(r.bounds.min_x, 10, 1e-9) << c.version;
    EXPECT_NEAR(r.bounds.max_x, 10, 1e-9) << c.version;
    EXPECT_NEAR(r.bounds.max_y, c.max_y, 1e-9) << c.version;
  }
}

TEST(EntityWalk, ExpansionsShareTheBudget) {
  // The insert asks for 100 * 100 = 10 000 cells of an empty block. No primitive is ever added, so
  // the builder's own budget cannot end the loop and the count of expansions has to.
  DxfDocument doc = DxfWriter().block("B", {}, {}).entity("INSERT", {{2, "B"}, {70, "100"}, {71, "100"}}).read();
  SceneBuilder b(50);
  WalkState state(doc, b, 50);
  draw_entity(state, doc.entities()[doc.model_space()->front()], Affine2::identity(), {}, false);
  EXPECT_EQ(state.expansions, 51u);  // stops once the count passes the budget
}

TEST(EntityWalk, VisitsInsideBlocksShareTheBudget) {
  // A block of 100 points draws nothing, so only the visits can end its
  // walk: the budget of 1000 allows some 16 000 of them.
  const std::vector<std::pair<std::string, Groups>> points(100, {"POINT", {{10, "1"}}});
  struct Case {
    const char* cells;
    bool over_budget;
  } cases[] = {{"10", false}, {"30", true}};
  // 10 by 10 cells of 100 points make 10 000 visits, within the limit; 30 by 30 make 90 000,
  // beyond it. Even the 900 expansions of the larger array stay under 1000, so the visits alone
  // decide.
  for (const auto& c : cases) {
    const std::string dxf =
        DxfWriter().block("B", {}, points).entity("INSERT", {{2, "B"}, {70, c.cells}, {71, c.cells}}).str();
    // The span only borrows the bytes of dxf, so the string has to outlive the call.
    auto info = read_cad_info(std::span(reinterpret_cast<const std::uint8_t*>(dxf.data()), dxf.size()), true, 1000);
    EXPECT_EQ(!info && info.error().kind == DrawingError::Kind::OverBudget, c.over_budget) << c.cells;
  }
}

// Integers of a drawing come as any double; one that is NaN or beyond its
// type walks like the invalid value it stands for.
TEST(EntityWalk, UnrepresentableIntegersWalkAsInvalidOnes) {
  // The vertices of a POLYLINE are separate entities that follow it, up to the SEQEND, so the
  // order of these calls is part of the format.
  auto polyline = [](const std::string& flags, const std::vector<Groups>& vertices) {
    DxfWriter w;
    w.entity("POLYLINE", {{8, "0"}, {66, "1"}, {70, flags}});
    for (const auto& v : vertices) w.entity("VERTEX", v);
    w.entity("SEQEND", {});
    return w;
  };
  // Three corners (flags 192) are followed by a face record (flags 128) whose groups 71 to 73 name
  // corners counted from 1, so 0 names none. corner_flags alters just the second corner; the other
  // two stay valid.
  auto polyface = [&](const std::string& corner_flags, const std::string& second, const std::string& third) {
    return polyline("64", {{{10, "0"}, {20, "0"}, {70, "192"}},
                           {{10, "1"}, {20, "0"}, {70, corner_flags}},
                           {{10, "1"}, {20, "1"}, {70, "192"}},
                           {{10, "0"}, {20, "0"}, {70, "128"}, {71, "1"}, {72, second}, {73, third}}});
  };
  // Flag 16 makes the polyline an m by n grid. For the case with 4294967296 twice, the product is
  // 2^64, which wraps to 0 in 64 bits and would then match the 0 vertices given; the sizes have to
  // be rejected before they are multiplied.
  auto mesh_grid = [&](const std::string& m, const std::string& n, int vertices) {
    DxfWriter w;
    w.entity("POLYLINE", {{8, "0"}, {66, "1"}, {70, "16"}, {71, m}, {72, n}});
    for (int i = 0; i < vertices; ++i)
      w.entity("VERTEX", {{10, std::to_string(i)}, {20, std::to_string(i % 2)}, {70, "64"}});
    w.entity("SEQEND", {});
    return w;
  };
  // Group 93 gives the length of the face list: the corner count 3 and then three vertex indices.
  // These count from 0, unlike those of a polyface, so with three vertices 2 is the last valid
  // index and 99 is out of range.
  auto mesh = [](const std::string& vertex_count, const std::string& index) {
    return DxfWriter().entity("MESH", {{8, "0"}, {92, vertex_count}, {10, "0"}, {20, "0"}, {10, "1"}, {20, "0"},
                                       {10, "1"}, {20, "1"}, {93, "4"}, {90, "3"}, {90, "0"}, {90, "1"}, {90, index}});
  };
  auto mline = [](const std::string& elements, const std::string& flags) {
    return DxfWriter().entity("MLINE", {{8, "0"}, {71, flags}, {73, elements}, {11, "0"}, {21, "0"}, {11, "5"},
                                        {21, "0"}, {11, "5"}, {21, "5"}});
  };
  // A count of 0 in either direction still gives one row or column, so the invalid form draws a
  // single line.
  auto insert = [](const std::string& columns, const std::string& rows) {
    return DxfWriter().block("B", {}, {{"LINE", kLine}}).entity("INSERT", {{2, "B"}, {70, columns}, {71, rows}});
  };
  auto attrib = [](const std::string& flags) {
    return DxfWriter().entity("ATTRIB", {{10, "0"}, {20, "0"}, {40, "1"}, {1, "T"}, {2, "T"}, {70, flags}});
  };
  auto lwpolyline = [](const std::string& flags) {
    return DxfWriter().entity("LWPOLYLINE", {{8, "0"}, {90, "3"}, {70, flags}, {10, "0"}, {20, "0"}, {10, "2"},
                                             {20, "0"}, {10, "2"}, {20, "2"}});
  };
  // No knots are given, so degree and flags are the only numbers that vary.
  auto spline = [](const std::string& degree, const std::string& flags) {
    return DxfWriter().entity("SPLINE", {{8, "0"}, {70, flags}, {71, degree}, {10, "0"}, {20, "0"}, {10, "1"},
                                         {20, "1"}, {10, "2"}, {20, "0"}});
  };
  auto face = [](const std::string& hidden) {
    return DxfWriter().entity("3DFACE", {{8, "0"}, {10, "0"}, {20, "0"}, {11, "1"}, {21, "0"}, {12, "1"}, {22, "1"},
                                         {13, "0"}, {23, "1"}, {70, hidden}});
  };
  // One value goes into the generation flags and both alignment groups, so a single case covers
  // all three conversions.
  auto text = [](const std::string& v) {
    return DxfWriter().entity("TEXT", {{8, "0"}, {10, "0"}, {20, "0"}, {40, "1"}, {1, "T"}, {71, v}, {72, v}, {73, v}});
  };
  // The valid attachments are 1 to 9, and the case below expects an unusable one to act like 1,
  // the top left.
  auto mtext = [](const std::string& attach) {
    return DxfWriter().entity("MTEXT", {{8, "0"}, {10, "0"}, {20, "0"}, {40, "1"}, {1, "T"}, {71, attach}});
  };
  // Layer flags, layer colour, entity colour, lineweight and drawing units vary together. A bad
  // reading of the layer flags or colour could hide the line, which the drawn count would show.
  auto styled = [](const std::string& layer_flags, const std::string& layer_colour, const std::string& colour,
                   const std::string& lineweight, const std::string& units) {
    return DxfWriter()
        .header({{9, "$INSUNITS"}, {70, units}})
        .table("LAYER", {{{2, "L"}, {70, layer_flags}, {62, layer_colour}}})
        .entity("LINE", {{8, "L"}, {62, colour}, {370, lineweight}, {10, "0"}, {20, "0"}, {11, "1"}, {21, "1"}});
  };
  // Bit 4 of the block flags marks an external reference, which draws nothing and adds a
  // diagnostic, so NaN must not come out with that bit set.
  auto block_flags = [](const std::string& flags) {
    return DxfWriter().block("B", {{70, flags}}, {{"LINE", kLine}}).entity("INSERT", {{2, "B"}});
  };
  const std::vector<Groups> open_vertices = {{{10, "0"}, {20, "0"}}, {{10, "3"}, {20, "0"}}, {{10, "3"}, {20, "3"}}};
  struct Case {
    const char* name;
    // odd holds the number that its integer type cannot represent, and invalid the ordinary bad
    // value it has to behave like.
    DxfWriter odd, invalid;
  } cases[] = {
      {"array counts that are NaN", insert("nan", "nan"), insert("0", "0")},
      {"array counts beyond any integer", insert("-1e300", "-inf"), insert("0", "0")},
      {"polyline flags", polyline("1e300", open_vertices), polyline("0", open_vertices)},
      {"polyline flags that are NaN", polyline("nan", open_vertices), polyline("0", open_vertices)},
      {"polyface index of the smallest int", polyface("192", "2", "-2147483648"), polyface("192", "2", "0")},
      {"polyface index beyond int", polyface("192", "1e300", "3"), polyface("192", "0", "3")},
      {"polyface vertex flags", polyface("nan", "2", "3"), polyface("0", "2", "3")},
      {"mesh grid sizes", mesh_grid("nan", "1e300", 4), mesh_grid("0", "0", 4)},
      {"mesh grid sizes whose product wraps", mesh_grid("4294967296", "4294967296", 0), mesh_grid("0", "0", 0)},
      {"mesh vertex count", mesh("nan", "2"), mesh("0", "2")},
      {"mesh face index that is NaN", mesh("3", "nan"), mesh("3", "99")},
      {"mesh face index that is negative", mesh("3", "-1"), mesh("3", "99")},
      {"mesh face index beyond any integer", mesh("3", "1e300"), mesh("3", "99")},
      {"mline counts and flags", mline("nan", "1e300"), mline("0", "0")},
      {"attribute flags", attrib("nan"), attrib("0")},
      {"lightweight polyline flags", lwpolyline("nan"), lwpolyline("0")},
      {"spline degree and flags", spline("nan", "1e300"), spline("0", "0")},
      {"face edge flags", face("1e300"), face("0")},
      {"text generation and alignment", text("nan"), text("0")},
      {"mtext attachment", mtext("-1e300"), mtext("1")},
      {"layer flags and colours, lineweight and units", styled("nan", "nan", "nan", "1e300", "nan"),
       styled("0", "1000", "-1", "-2147483648", "0")},
      {"a layer colour of the smallest int", styled("0", "-2147483648", "1", "0", "0"),
       styled("0", "-1000", "1", "0", "0")},
      {"block flags", block_flags("nan"), block_flags("0")},
  };
  for (const auto& c : cases) {
    // The two drawings are compared with each other and not with fixed counts, so a case holds
    // whatever the walk makes of the invalid value, as long as both forms get the same treatment.
    const Walked odd = walk(c.odd), invalid = walk(c.invalid);
    EXPECT_EQ(odd.drawn, invalid.drawn) << c.name;
    EXPECT_EQ(odd.diagnostics, invalid.diagnostics) << c.name;
    EXPECT_EQ(odd.expansions, invalid.expansions) << c.name;
    // Equal counts of entities could still hide different geometry, so the number of primitives is
    // compared as well.
    EXPECT_EQ(odd.primitives, invalid.primitives) << c.name;
  }
  // The invalid forms still draw what they can, so the comparisons above see geometry.
  EXPECT_EQ(walk(insert("0", "0")).drawn, 1u);
  // Corner 3 cannot be named by this index, so the two edges that need it drop out and the edge
  // between corners 1 and 2 remains.
  EXPECT_EQ(walk(polyface("192", "2", "-2147483648")).drawn, 1u);  // the one edge 1-2
  EXPECT_EQ(walk(mesh("3", "99")).drawn, 1u);  // the edge 0-1 of a face whose third corner is missing
}

}  // namespace
}  // namespace tw2::cad
