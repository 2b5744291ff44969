#pragma once
// The drawing walk: every entity kind of a drawing becomes scene primitives
// or a counted outcome, block references and dimensions expand their block
// content (nesting bounded at depth 32; expansions share the primitive
// budget), and compound entities expand into simpler ones. One walk runs on
// one thread with its own caches.

#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "tw2/cad/dxf_document.hpp"
#include "tw2/cad/geometry.hpp"
#include "tw2/cad/outcome.hpp"
#include "tw2/cad/scene.hpp"
#include "tw2/cad/styles.hpp"
#include "tw2/cad/text/fonts.hpp"

namespace tw2::cad {

inline constexpr std::uint64_t kMaxBlockDepth = 32;
// Entities visited inside block content and expansions may number this many
// times the budget: a large block of entities that draw nothing (points,
// hidden layers) inserted as a big array would otherwise be walked for hours.
inline constexpr std::uint64_t kVisitsPerBudgetUnit = 16;

struct WalkState {
  WalkState(const DxfDocument& d, SceneBuilder& b, std::uint64_t budget_,
            const FontDatabase& fonts_db = FontDatabase::system())
      : doc(d), builder(b), fonts(fonts_db), budget(budget_) {}

  const DxfDocument& doc;
  SceneBuilder& builder;
  FontCache fonts;
  LinetypeCache linetypes;
  HatchWork hatch_work;
  std::uint64_t drawn = 0;
  std::uint64_t diagnostics = 0;
  std::uint64_t top_level = 0;
  std::uint64_t handle = 0;  // current top-level entity
  std::uint64_t depth = 0;
  std::uint64_t expansions = 0;
  std::uint64_t visits = 0;  // entities met inside block content and expansions
  std::uint64_t budget;

  // True once the primitives, the expansions or the visits are spent; the
  // walk then ends quietly and its caller reports the drawing over budget.
  bool exhausted() const {
    return builder.stopped() || expansions > budget || visits / kVisitsPerBudgetUnit > budget;
  }
};

// Draws `entity` and records its outcome in the counts. `in_block` is false
// only for top-level model-space entities.
void draw_entity(WalkState& walk, const DxfEntity& entity, const Affine2& transform, const BlockContext& context,
                 bool in_block);

// Simpler entities a compound entity stands for (HELIX, LEADER, MULTILEADER,
// MLINE, MESH, mesh POLYLINEs, DIMENSION without a block). The expansion owns
// the groups its entities point into.
struct Expansion {
  std::vector<DxfEntity> entities;
  std::deque<std::vector<DxfGroup>> storage;
};
Expansion expand_entity(const DxfEntity& entity);

// Text entity handlers.
EntityOutcome draw_text(WalkState& walk, const DxfEntity& e, const Affine2& t, const DrawStyle& style,
                        bool attribute);
EntityOutcome draw_mtext(WalkState& walk, const DxfEntity& e, const Affine2& t, const DrawStyle& style);

}  // namespace tw2::cad
