#pragma once
// Entity styles: visibility and layer of an entity, and the colour,
// lineweight and linetype of the drawing with their ByLayer and ByBlock
// indirections, resolved into the `DrawStyle` the scene builder paints with.
// Pure apart from the linetype cache and the builder's layer table; one walk
// (one thread) owns both.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/cad/dxf_document.hpp"
#include "tw2/cad/scene.hpp"

namespace tw2::cad {

// What an entity inherits from the block reference or expansion holding it.
struct BlockContext {
  std::string linetype = "Continuous";
  std::string layer = "0";
  std::uint16_t lineweight = 25;  // hundredths of a millimetre
  Rgb colour{0, 0, 0};
};

// The 256-entry colour-index palette.
Rgb aci_colour(std::uint8_t index);

// Linetype name (lower-cased) and entity linetype scale (bit for bit) to a
// dash array, null for solid. Lives for one walk.
class LinetypeCache {
 public:
  std::shared_ptr<const std::vector<float>> pattern(const DxfDocument& doc, std::string_view name,
                                                    double entity_scale);

 private:
  std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<const std::vector<float>>> cache_;
  // The last look-up as written: most entities repeat their neighbour's linetype.
  std::string last_name_;
  std::uint64_t last_scale_ = 0;
  std::shared_ptr<const std::vector<float>> last_;
  bool has_last_ = false;
};

// Layer the entity is drawn on, or nothing when it is invisible or its
// layer is off or frozen. Inside blocks, layer "0" takes the inherited layer.
std::optional<std::string_view> effective_layer(const DxfDocument& doc, const DxfEntity& entity,
                                                std::string_view inherited_layer, bool in_block);

Rgb resolve_colour(const DxfDocument& doc, const DxfColour& colour, std::string_view layer, Rgb inherited);
std::int32_t resolve_lineweight(const DxfDocument& doc, const DxfLineweight& lineweight, std::string_view layer,
                                std::uint16_t inherited);
std::string resolve_linetype_name(const DxfDocument& doc, std::string_view name, std::string_view layer,
                                  std::string_view inherited);

// Colour, lineweight and linetype of `entity` resolved in `context`, as a
// device-pixel stroke; `handle` is the top-level entity it belongs to.
DrawStyle resolve_style(const DxfDocument& doc, SceneBuilder& builder, LinetypeCache& linetypes,
                        std::uint64_t handle, const DxfEntity& entity, std::string_view layer,
                        const BlockContext& context);

// The context the content of a block reference (or dimension) inherits.
BlockContext child_context(const DxfDocument& doc, const DxfEntity& entity, std::string_view layer,
                           const BlockContext& parent);

}  // namespace tw2::cad
