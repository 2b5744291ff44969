#include "tw2/cad/walk.hpp"

#include <gtest/gtest.h>

#include "dxf_fixture.hpp"
#include "font_fixture.hpp"

namespace tw2::cad {
namespace {

using testing::DxfWriter;
using testing::Groups;

const Groups kLine = {{8, "0"}, {10, "0"}, {20, "0"}, {11, "1"}, {21, "1"}};

struct Walked {
  std::uint64_t drawn, diagnostics, expansions, primitives;
  Bounds bounds;
};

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
  EXPECT_EQ(r.drawn, 32u);
  EXPECT_EQ(r.expansions, 32u);
  EXPECT_EQ(r.diagnostics, 0u);
}

TEST(EntityWalk, OutcomesAreCounted) {
  struct Case {
    const char* name;
    DxfWriter drawing;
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
  w.block("B", {{10, "1"}, {20, "1"}}, {{"LINE", {{10, "1"}, {20, "1"}, {11, "2"}, {21, "1"}}}})
      .entity("INSERT", {{66, "1"}, {2, "B"}, {10, "10"}, {20, "0"}, {41, "2"}, {42, "2"}, {50, "90"},
                         {70, "2"}, {44, "3"}})
      .entity("ATTRIB", {{10, "100"}, {20, "100"}, {40, "1"}, {1, "Tag"}, {2, "T"}, {70, "0"}})
      .entity("SEQEND", {});
  Walked r = walk(w);
  EXPECT_EQ(r.drawn, 3u);  // two cells and one attribute
  // Block (1,1)-(2,1) scaled by 2, rotated 90 degrees, at (10, 0); second cell 3 units further (rotated).
  EXPECT_NEAR(r.bounds.min_x, 10, 1e-9);
  EXPECT_NEAR(r.bounds.min_y, 0, 1e-9);
  EXPECT_GT(r.bounds.max_x, 100);  // the attribute, at its own position
}

TEST(EntityWalk, DimensionBlockIsTurnedAndScaled) {
  // Block line (1,0)-(2,0), inserted at (10, 5), turned 90 degrees, scaled
  // by 3 in x: it lands on (10, 8)-(10, 11). Only drawings older than DXF
  // 2000 carry the scale in groups 41 and 42.
  struct Case {
    const char* version;
    double max_y;
  } cases[] = {{"AC1009", 11}, {"AC1015", 7}};
  for (const auto& c : cases) {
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
  DxfDocument doc = DxfWriter().block("B", {}, {}).entity("INSERT", {{2, "B"}, {70, "100"}, {71, "100"}}).read();
  SceneBuilder b(50);
  WalkState state(doc, b, 50);
  draw_entity(state, doc.entities()[doc.model_space()->front()], Affine2::identity(), {}, false);
  EXPECT_EQ(state.expansions, 51u);  // stops once the count passes the budget
}

}  // namespace
}  // namespace tw2::cad
