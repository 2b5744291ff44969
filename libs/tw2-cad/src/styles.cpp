/*
 * Resolves an entity's layer, colour, lineweight and linetype into a concrete DrawStyle, following
 * ByLayer to the layer table and ByBlock to values inherited from the enclosing block.
 * effective_layer decides whether an entity shows and under which layer name; that name is then
 * the layer argument for the other functions. resolve_style looks the layer up once and hands the
 * record to the *_on helpers, while child_context resolves the same properties into the inherited
 * values for a block's contents. LinetypeCache turns a linetype name and scale into a dash array
 * that entities share.
 */
#include "tw2/cad/styles.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tw2::cad {

namespace {

// Packed as 0xRRGGBB. The 256 entries cover the full range of a uint8 index, so aci_colour needs
// no bounds check.
constexpr std::uint32_t kPalette[256] = {
    0x000000, 0xFF0000, 0xFFFF00, 0x00FF00, 0x00FFFF, 0x0000FF, 0xFF00FF, 0xFFFFFF,
    0x808080, 0xC0C0C0, 0xFF0000, 0xFF7F7F, 0xA50000, 0xA55252, 0x7F0000, 0x7F3F3F,
    0x4C0000, 0x4C2626, 0x260000, 0x261313, 0xFF3F00, 0xFF9F7F, 0xA52900, 0xA56752,
    0x7F1F00, 0x7F4F3F, 0x4C1300, 0x4C2F26, 0x260900, 0x261713, 0xFF7F00, 0xFFBF7F,
    0xA55200, 0xA57C52, 0x7F3F00, 0x7F5F3F, 0x4C2600, 0x4C3926, 0x261300, 0x261C13,
    0xFFBF00, 0xFFDF7F, 0xA57C00, 0xA59152, 0x7F5F00, 0x7F6F3F, 0x4C3900, 0x4C4226,
    0x261C00, 0x262113, 0xFFFF00, 0xFFFF7F, 0xA5A500, 0xA5A552, 0x7F7F00, 0x7F7F3F,
    0x4C4C00, 0x4C4C26, 0x262600, 0x262613, 0xBFFF00, 0xDFFF7F, 0x7CA500, 0x91A552,
    0x5F7F00, 0x6F7F3F, 0x394C00, 0x424C26, 0x1C2600, 0x212613, 0x7FFF00, 0xBFFF7F,
    0x52A500, 0x7CA552, 0x3F7F00, 0x5F7F3F, 0x264C00, 0x394C26, 0x132600, 0x1C2613,
    0x3FFF00, 0x9FFF7F, 0x29A500, 0x67A552, 0x1F7F00, 0x4F7F3F, 0x134C00, 0x2F4C26,
    0x092600, 0x172613, 0x00FF00, 0x7FFF7F, 0x00A500, 0x52A552, 0x007F00, 0x3F7F3F,
    0x004C00, 0x264C26, 0x002600, 0x132613, 0x00FF3F, 0x7FFF9F, 0x00A529, 0x52A567,
    0x007F1F, 0x3F7F4F, 0x004C13, 0x264C2F, 0x002609, 0x132617, 0x00FF7F, 0x7FFFBF,
    0x00A552, 0x52A57C, 0x007F3F, 0x3F7F5F, 0x004C26, 0x264C39, 0x002613, 0x13261C,
    0x00FFBF, 0x7FFFDF, 0x00A57C, 0x52A591, 0x007F5F, 0x3F7F6F, 0x004C39, 0x264C42,
    0x00261C, 0x132621, 0x00FFFF, 0x7FFFFF, 0x00A5A5, 0x52A5A5, 0x007F7F, 0x3F7F7F,
    0x004C4C, 0x264C4C, 0x002626, 0x132626, 0x00BFFF, 0x7FDFFF, 0x007CA5, 0x5291A5,
    0x005F7F, 0x3F6F7F, 0x00394C, 0x26424C, 0x001C26, 0x132126, 0x007FFF, 0x7FBFFF,
    0x0052A5, 0x527CA5, 0x003F7F, 0x3F5F7F, 0x00264C, 0x26394C, 0x001326, 0x131C26,
    0x003FFF, 0x7F9FFF, 0x0029A5, 0x5267A5, 0x001F7F, 0x3F4F7F, 0x00134C, 0x262F4C,
    0x000926, 0x131726, 0x0000FF, 0x7F7FFF, 0x0000A5, 0x5252A5, 0x00007F, 0x3F3F7F,
    0x00004C, 0x26264C, 0x000026, 0x131326, 0x3F00FF, 0x9F7FFF, 0x2900A5, 0x6752A5,
    0x1F007F, 0x4F3F7F, 0x13004C, 0x2F264C, 0x090026, 0x171326, 0x7F00FF, 0xBF7FFF,
    0x5200A5, 0x7C52A5, 0x3F007F, 0x5F3F7F, 0x26004C, 0x39264C, 0x130026, 0x1C1326,
    0xBF00FF, 0xDF7FFF, 0x7C00A5, 0x9152A5, 0x5F007F, 0x6F3F7F, 0x39004C, 0x42264C,
    0x1C0026, 0x211326, 0xFF00FF, 0xFF7FFF, 0xA500A5, 0xA552A5, 0x7F007F, 0x7F3F7F,
    0x4C004C, 0x4C264C, 0x260026, 0x261326, 0xFF00BF, 0xFF7FDF, 0xA5007C, 0xA55291,
    0x7F005F, 0x7F3F6F, 0x4C0039, 0x4C2642, 0x26001C, 0x261321, 0xFF007F, 0xFF7FBF,
    0xA50052, 0xA5527C, 0x7F003F, 0x7F3F5F, 0x4C0026, 0x4C2639, 0x260013, 0x26131C,
    0xFF003F, 0xFF7F9F, 0xA50029, 0xA55267, 0x7F001F, 0x7F3F4F, 0x4C0013, 0x4C262F,
    0x260009, 0x261317, 0x333333, 0x5B5B5B, 0x848484, 0xADADAD, 0xD6D6D6, 0xFFFFFF,
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// isnormal also rejects zero, subnormals, infinity and NaN, so a value that passes can be used as
// a scale or a length.
bool positive_normal(double v) { return std::isnormal(v) && v > 0; }

}  // namespace

// The casts keep the low eight bits after each shift: 0xFF0000 becomes {255, 0, 0}.
Rgb aci_colour(std::uint8_t i) {
  std::uint32_t v = kPalette[i];
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Returns nullopt for an entity that is not to be drawn. Inside a block, layer "0" stands for the
// inherited layer, and the off and frozen tests apply to that replaced name. A layer absent from
// the table counts as visible. The returned view points into entity or inherited_layer, so their
// text must outlive it.
std::optional<std::string_view> effective_layer(const DxfDocument& doc, const DxfEntity& entity,
                                                std::string_view inherited_layer, bool in_block) {
  if (entity.invisible) return std::nullopt;
  std::string_view name = entity.layer;
  if (in_block && name == "0") name = inherited_layer;
  if (const DxfLayer* l = doc.layer(name); l && (l->off || l->frozen)) return std::nullopt;
  return name;
}

namespace {

// The resolutions below with the entity's layer record already looked up
// (null when the layer is not in the table): an entity needs it three times.
Rgb colour_on(const DxfLayer* l, const DxfColour& colour, Rgb inherited) {
  DxfColour c = colour;
  // ByLayer is followed one step only: a layer that itself says ByLayer gives black. With no layer
  // record or no layer colour, index 7 is used; its palette entry is white, which the last test
  // turns into black.
  if (c.kind == ColourKind::ByLayer) {
    if (l && l->colour) {
      c = *l->colour;
      if (c.kind == ColourKind::ByLayer) return {0, 0, 0};
    } else {
      c = {ColourKind::Index, 7, {}};
    }
  }
  Rgb out;
  switch (c.kind) {
    // Returned before the white test; a colour built by child_context has already been through
    // this function.
    case ColourKind::ByBlock: return inherited;
    case ColourKind::Index: out = c.index == 0 ? Rgb{0, 0, 0} : aci_colour(c.index); break;
    case ColourKind::True: out = c.rgb; break;
    default: return {0, 0, 0};
  }
  // Drawings are shown on white paper.
  if (out == Rgb{255, 255, 255}) return {0, 0, 0};
  return out;
}

// Falls back to 25 for a missing layer, a negative value or a kind not handled here, including a
// layer whose own weight is ByLayer. A layer set to ByBlock yields the inherited weight.
std::int32_t lineweight_on(const DxfLayer* l, const DxfLineweight& lineweight, std::uint16_t inherited) {
  DxfLineweight w = lineweight;
  if (w.kind == LineweightKind::ByLayer) {
    if (!l) return 25;
    w = l->lineweight;
  }
  switch (w.kind) {
    case LineweightKind::Value: return w.value >= 0 ? w.value : 25;
    case LineweightKind::ByBlock: return inherited;
    default: return 25;
  }
}

bool by_layer(std::string_view linetype) { return linetype.empty() || equals_ignoring_case(linetype, "ByLayer"); }

std::string linetype_on(const DxfLayer* l, std::string_view name, std::string_view inherited) {
  if (by_layer(name)) return l ? l->linetype : "Continuous";
  if (equals_ignoring_case(name, "ByBlock")) return std::string(inherited);
  return std::string(name);
}

}  // namespace

// The layer is looked up only for ByLayer. Passing null otherwise is harmless, because colour_on
// reads the record in that case alone; the two functions below rely on the same rule.
Rgb resolve_colour(const DxfDocument& doc, const DxfColour& colour, std::string_view layer, Rgb inherited) {
  return colour_on(colour.kind == ColourKind::ByLayer ? doc.layer(layer) : nullptr, colour, inherited);
}

std::int32_t resolve_lineweight(const DxfDocument& doc, const DxfLineweight& lineweight, std::string_view layer,
                                std::uint16_t inherited) {
  return lineweight_on(lineweight.kind == LineweightKind::ByLayer ? doc.layer(layer) : nullptr, lineweight, inherited);
}

std::string resolve_linetype_name(const DxfDocument& doc, std::string_view name, std::string_view layer,
                                  std::string_view inherited) {
  return linetype_on(by_layer(name) ? doc.layer(layer) : nullptr, name, inherited);
}

// A null result means there is no dash pattern: the linetype is unknown or has no elements, a
// scale or length is unusable, or no gap separates drawn parts. The cache key holds only the name
// and entity scale, not doc, so a cache must stay with one document whose linetypes and
// linetype_scale do not change.
std::shared_ptr<const std::vector<float>> LinetypeCache::pattern(const DxfDocument& doc, std::string_view name,
                                                                 double entity_scale) {
  // Comparing bits rather than values lets a NaN scale match itself, so it still hits the cache.
  const std::uint64_t scale_bits = std::bit_cast<std::uint64_t>(entity_scale);
  if (has_last_ && scale_bits == last_scale_ && name == last_name_) return last_;
  auto remember = [&](std::shared_ptr<const std::vector<float>> r) {
    last_name_.assign(name);
    last_scale_ = scale_bits;
    last_ = r;
    has_last_ = true;
    return r;
  };
  // Looked up once per entity: the key's buffer is reused rather than allocated.
  thread_local std::pair<std::string, std::uint64_t> key;
  key.first.assign(name);
  for (char& c : key.first)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  key.second = std::bit_cast<std::uint64_t>(entity_scale);
  if (auto it = cache_.find(key); it != cache_.end()) return remember(it->second);
  std::shared_ptr<const std::vector<float>> result;
  // Null results are stored as well, so an unknown linetype is searched for once. emplace copies
  // the key, leaving its buffer for the next call.
  auto store = [&] {
    cache_.emplace(key, result);
    return remember(result);
  };
  const DxfLinetype* lt = doc.linetype(name);
  if (!lt || lt->elements.empty()) return store();
  // An entity scale that is zero, negative or NaN counts as 1.
  double scale = (entity_scale > 0 ? entity_scale : 1.0) * doc.linetype_scale;
  if (!positive_normal(scale)) return store();
  double total = 0;
  for (double e : lt->elements) total += std::abs(e);
  if (!positive_normal(total)) return store();

  struct Segment {
    bool drawn;
    double length;
  };
  std::vector<Segment> segs;
  for (double e : lt->elements) {
    // Positive elements are drawn, negative ones are blank, and zero is a dot given 1% of the
    // total length. For 12, -6, 0, -6 the total is 24 and the dot is 0.24 long. Neighbours of the
    // same kind are joined, so the list alternates.
    Segment s = e > 0 ? Segment{true, e} : e == 0 ? Segment{true, total * 0.01} : Segment{false, -e};
    if (!segs.empty() && segs.back().drawn == s.drawn) segs.back().length += s.length;
    else segs.push_back(s);
  }
  // The array must start with a drawn length, so a leading blank moves to the end: -3, 6, -2
  // becomes drawn 6, blank 2, blank 3, and then drawn 6, blank 5.
  if (segs.size() > 1 && !segs.front().drawn) {
    segs.push_back(segs.front());
    segs.erase(segs.begin());
    // A trailing blank now meets the moved one: left apart, the lengths would
    // no longer alternate drawn and blank, and a gap would be drawn.
    if (segs[segs.size() - 2].drawn == segs.back().drawn) {
      segs[segs.size() - 2].length += segs.back().length;
      segs.pop_back();
    }
  }
  if (segs.size() <= 1) return store();
  // When the pattern repeats, a drawn end runs into the drawn start, so the two are joined: 4, -2,
  // 4 becomes drawn 8, blank 2. This leaves an even number of lengths.
  if (segs.front().drawn == segs.back().drawn) {
    segs.front().length += segs.back().length;
    segs.pop_back();
    if (segs.size() <= 1) return store();
  }
  auto dash = std::make_shared<std::vector<float>>();
  for (const auto& s : segs) dash->push_back(static_cast<float>(s.length * scale));
  result = std::move(dash);
  return store();
}

// layer should be the name from effective_layer, not entity.layer, so that contents of a block on
// layer "0" take the inherited layer's properties. Calling this also registers the layer name with
// the builder.
DrawStyle resolve_style(const DxfDocument& doc, SceneBuilder& builder, LinetypeCache& linetypes,
                        std::uint64_t handle, const DxfEntity& entity, std::string_view layer,
                        const BlockContext& context) {
  DrawStyle s;
  const DxfLayer* l = doc.layer(layer);
  s.colour = colour_on(l, entity.colour, context.colour);
  std::int32_t lw = lineweight_on(l, entity.lineweight, context.lineweight);
  std::string lt = linetype_on(l, entity.linetype, context.linetype);
  s.dash = linetypes.pattern(doc, lt, entity.linetype_scale);
  s.kind = StrokeKind::DevicePixels;
  // Weights up to 30 share a width of one pixel; above that the width grows in proportion, so 50
  // gives 2.
  s.width = lw <= 30 ? 1.0f : static_cast<float>(lw * 0.04);
  s.cap = 0;
  s.entity_handle = handle;
  s.layer_id = builder.layer_id(layer);
  s.erase = false;
  return s;
}

BlockContext child_context(const DxfDocument& doc, const DxfEntity& entity, std::string_view layer,
                           const BlockContext& parent) {
  BlockContext c;
  c.colour = resolve_colour(doc, entity.colour, layer, parent.colour);
  // The context holds 16 bits, so larger weights are clamped: 70000 becomes 65535, where a bare
  // cast would give 4464.
  c.lineweight = static_cast<std::uint16_t>(
      std::clamp<std::int32_t>(resolve_lineweight(doc, entity.lineweight, layer, parent.lineweight), 0, 65535));
  c.linetype = resolve_linetype_name(doc, entity.linetype, layer, parent.linetype);
  // This becomes the inherited layer for entities on layer "0" inside the block. It is copied, so
  // the context does not depend on the caller's view.
  c.layer = std::string(layer);
  return c;
}

}  // namespace tw2::cad
