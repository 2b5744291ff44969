/*
 * Poses a Spine JSON skeleton at the first frame of its first animation and emits one textured
 * triangle list per drawn slot. read_skeleton turns the JSON into bones, slots and skins,
 * apply_first_frame lays the animation's opening keys over copies of the setup values, and
 * update_world then composes the bone matrices. pose_spine_skeleton walks the slots in order,
 * looks up each attachment, converts it to y-down positions and page coordinates, and clips it
 * where a clipping attachment is active. Malformed data is thrown as Failure from any depth and
 * returned as an error text.
 */
#include "tw2/thumb_worker/spine_skeleton.hpp"

#include "spine_clipping.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <nlohmann/json.hpp>

namespace tw2::thumb_worker {
namespace {

// Animations are chosen by their place in the file, so key order must stay.
using Json = nlohmann::ordered_json;

// The default is opaque white, the neutral value when slot and attachment colours are multiplied.
struct Color {
  float r = 1, g = 1, b = 1, a = 1;
};

// Setup pose of a bone relative to its parent. A root has parent -1; any other parent index is
// smaller than the bone's own.
struct BoneData {
  std::string name;
  int parent = -1;
  float x = 0, y = 0, rotation = 0, scale_x = 1, scale_y = 1, shear_x = 0, shear_y = 0;
};

// A slot's position in the list is its drawing position, and skins and clips refer to slots by
// that index. Without an attachment nothing is drawn.
struct SlotData {
  std::string name;
  int bone = 0;
  Color color;
  std::optional<std::string> attachment;
  SpineBlendMode blend = SpineBlendMode::Normal;
};

// The region pointer leads into the caller's atlas and is set for regions and meshes only; the
// other types leave it null and must not reach the vertex builders.
struct Attachment {
  enum class Type { Region, Mesh, Clipping, Other } type = Type::Other;
  const AtlasRegion* region = nullptr;
  Color color;
  float x = 0, y = 0, rotation = 0, scale_x = 1, scale_y = 1, width = 32, height = 32;
  std::vector<float> uvs;
  std::vector<std::uint16_t> triangles;
  std::vector<float> vertices;  // bone-local pairs, or weighted records
  bool weighted = false;
  std::size_t vertex_count = 0;  // meshes and clipping polygons
  std::string end_slot;          // clipping: the last slot it clips
};

// Keyed by slot index and the attachment's key in the skin, which may differ from the region name
// it draws.
struct SkinEntry {
  int slot = 0;
  std::string name;
  Attachment attachment;
};

struct Skin {
  std::string name;
  std::vector<SkinEntry> entries;
  // The result points into entries, so it holds only while the skin lists stay unchanged; null
  // means the skin has nothing for that slot.
  const Attachment* find(int slot, const std::string& name) const {
    for (const auto& entry : entries)
      if (entry.slot == slot && entry.name == name) return &entry.attachment;
    return nullptr;
  }
};

// The first seven values are local to the parent. The rest is the world transform filled by
// update_world: a local point (x, y) lands at (a * x + b * y + world_x, c * x + d * y + world_y).
struct BonePose {
  float x, y, rotation, scale_x, scale_y, shear_x, shear_y;
  float a = 1, b = 0, c = 0, d = 1, world_x = 0, world_y = 0;
};

// Carries a message up to pose_spine_skeleton, which catches it; it does not derive from
// std::exception.
struct Failure {
  std::string text;
};

// Quarter turns are exact, so a zero-width attachment on an unrotated bone
// keeps bounds of width 0 instead of a rounding error's width.
float cos_deg(float degrees) {
  double turns = static_cast<double>(degrees) / 90.0;
  if (turns == std::floor(turns)) {
    static constexpr float kQuarter[4] = {1, 0, -1, 0};
    // The inner fmod keeps the sign, so 4 is added and wrapped again to get an index from 0 to 3.
    // For -90 degrees turns is -1, then 3, and the result is 0; for 180 it is 2, and the result is
    // -1.
    return kQuarter[static_cast<long long>(std::fmod(std::fmod(turns, 4.0) + 4.0, 4.0))];
  }
  return static_cast<float>(std::cos(static_cast<double>(degrees) * std::numbers::pi / 180.0));
}

// Shifting by a quarter turn keeps the exact values: sin_deg(180) is cos_deg(90), which is 0.
float sin_deg(float degrees) { return cos_deg(degrees - 90.0f); }

// A key of the wrong type counts as absent, so a stray string or null yields the fallback instead
// of an exception.
float number(const Json& object, const char* key, float fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return fallback;
  return it->get<float>();
}

std::string text(const Json& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// "RRGGBBAA" (or "RRGGBB"); anything else keeps `fallback`.
Color parse_color(const Json& object, const char* key, Color fallback) {
  std::string hex = text(object, key, "");
  if (hex.size() != 8 && hex.size() != 6) return fallback;
  // std::stoul throws when a pair does not start with a number, and the catch below then keeps the
  // whole fallback. "FF8000" gives 1, 0.502 and 0 with the fallback's alpha.
  auto channel = [&](std::size_t at) {
    return static_cast<float>(std::stoul(hex.substr(at, 2), nullptr, 16)) / 255.0f;
  };
  try {
    Color c{channel(0), channel(2), channel(4), hex.size() == 8 ? channel(6) : fallback.a};
    return c;
  } catch (const std::exception&) {
    return fallback;
  }
}

int index_of(const std::vector<BoneData>& bones, const std::string& name) {
  for (std::size_t i = 0; i < bones.size(); ++i)
    if (bones[i].name == name) return static_cast<int>(i);
  return -1;
}

int slot_index(const std::vector<SlotData>& slots, const std::string& name) {
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i].name == name) return static_cast<int>(i);
  return -1;
}

// A missing array reads as empty, but a single non-number inside one is fatal: skipping it would
// shift all later values into the wrong place.
std::vector<float> floats(const Json& object, const char* key) {
  std::vector<float> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_number()) throw Failure{std::string("attachment ") + key + " holds a value that is not a number"};
    out.push_back(v.get<float>());
  }
  return out;
}

// Weighted records: bone count, then per bone its index, x, y and weight.
void check_vertices(const Attachment& att, const std::string& name, std::size_t bone_count) {
  if (!att.weighted) {
    if (att.vertices.size() != att.vertex_count * 2) throw Failure{"attachment " + name + ": bad vertices"};
    return;
  }
  std::size_t at = 0, count = 0;
  while (at < att.vertices.size()) {
    float n = att.vertices[at++];
    // Compared before any integer product: four values per bone of a huge
    // count would wrap the length to a small one.
    if (!(n >= 0) || std::floor(static_cast<double>(n)) * 4 > static_cast<double>(att.vertices.size() - at))
      throw Failure{"attachment " + name + ": bad weighted vertices"};
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      float bone = att.vertices[at + i * 4];
      // With 3 bones the indices 0 to 2 pass and 3 is refused.
      if (bone < 0 || bone >= static_cast<float>(bone_count)) throw Failure{"attachment " + name + ": bad bone index"};
    }
    at += static_cast<std::size_t>(n) * 4;
    ++count;
  }
  // world_positions reads exactly vertex_count records, so fewer would send it past the end of the
  // list.
  if (count != att.vertex_count) throw Failure{"attachment " + name + ": vertex count differs"};
}

// Fills only what the type needs and validates it, so drawing can rely on region pointers, indices
// and vertex records. An entry without a type is a region.
Attachment read_attachment(const Json& json, const std::string& name, const SpineAtlas& atlas, std::size_t bone_count) {
  Attachment attachment;
  std::string type = text(json, "type", "region");
  if (type == "clipping") {
    attachment.type = Attachment::Type::Clipping;
    attachment.vertices = floats(json, "vertices");
    float count = number(json, "vertexCount", 0);
    if (count < 0 || count > 65535) throw Failure{"clipping " + name + ": bad vertex count"};
    attachment.vertex_count = static_cast<std::size_t>(count);
    // The file has no flag for weights; the length decides. Four vertices with 8 numbers are plain
    // pairs, any other length is taken as weighted records and then checked as such.
    attachment.weighted = attachment.vertices.size() != attachment.vertex_count * 2;
    attachment.end_slot = text(json, "end", "");
    check_vertices(attachment, name, bone_count);
    return attachment;
  }
  if (type == "region") {
    attachment.type = Attachment::Type::Region;
  } else if (type == "mesh") {
    attachment.type = Attachment::Type::Mesh;
  } else {
    return attachment;  // bounding boxes, points, paths, linked meshes: not drawn
  }
  // The region is looked up by "path", else by "name", else by the key in the skin.
  std::string path = text(json, "path", text(json, "name", name));
  attachment.region = atlas.find(path);
  // This fails the whole skeleton even if the skin concerned would not be chosen, as every skin is
  // read before one is picked.
  if (attachment.region == nullptr) throw Failure{"region not found in atlas: " + path};
  attachment.color = parse_color(json, "color", Color{});
  attachment.x = number(json, "x", 0);
  attachment.y = number(json, "y", 0);
  attachment.rotation = number(json, "rotation", 0);
  attachment.scale_x = number(json, "scaleX", 1);
  attachment.scale_y = number(json, "scaleY", 1);
  attachment.width = number(json, "width", 32);
  attachment.height = number(json, "height", 32);
  if (attachment.type == Attachment::Type::Mesh) {
    attachment.uvs = floats(json, "uvs");
    attachment.vertices = floats(json, "vertices");
    // Indices are stored in 16 bits; with at most 65535 vertices the highest index is 65534 and
    // the narrowing below loses nothing.
    if (attachment.uvs.size() % 2 != 0 || attachment.uvs.size() / 2 > 65535)
      throw Failure{"mesh " + name + ": bad uvs"};
    attachment.vertex_count = attachment.uvs.size() / 2;
    for (float t : floats(json, "triangles")) {
      if (t < 0 || t >= static_cast<float>(attachment.vertex_count))
        throw Failure{"mesh " + name + ": triangle index out of range"};
      attachment.triangles.push_back(static_cast<std::uint16_t>(t));
    }
    // There are two uvs per vertex, so an equal number of vertex values means plain x, y pairs.
    attachment.weighted = attachment.vertices.size() != attachment.uvs.size();
    check_vertices(attachment, name, bone_count);
  }
  return attachment;
}

// Needs the complete slot list, since names become indices here. An unknown slot is an error,
// while values that are not objects are passed over.
void read_skin_slots(const Json& slots_json, Skin& skin, const std::vector<SlotData>& slots, const SpineAtlas& atlas,
                     std::size_t bone_count) {
  if (!slots_json.is_object()) return;
  for (const auto& [slot_name, attachments] : slots_json.items()) {
    int slot = slot_index(slots, slot_name);
    if (slot < 0) throw Failure{"skin " + skin.name + ": unknown slot " + slot_name};
    if (!attachments.is_object()) continue;
    for (const auto& [name, json] : attachments.items()) {
      if (!json.is_object()) continue;
      skin.entries.push_back(SkinEntry{slot, name, read_attachment(json, name, atlas, bone_count)});
    }
  }
}

// The first key of a timeline when it stands at time 0; before a later first
// key the setup value holds.
const Json* first_key(const Json& timeline) {
  if (!timeline.is_array() || timeline.empty() || !timeline[0].is_object()) return nullptr;
  // A key without a time stands at 0. A first key at 0.5 yields null, and the caller leaves the
  // value as it is.
  if (number(timeline[0], "time", 0) > 0) return nullptr;
  return &timeline[0];
}

struct Skeleton {
  std::vector<BoneData> bones;
  std::vector<SlotData> slots;
  std::vector<Skin> skins;
  // Points into the parsed JSON document, which must therefore outlive this struct.
  const Json* first_animation = nullptr;
};

// Works on copies initialised from the setup pose. Bone keys are relative to setup: rotation 30
// with a key of 15 gives 45, scale 2 with a key of 0.5 gives 1. Slot colours and attachments are
// replaced outright. Unknown bones, slots and timeline kinds are ignored.
void apply_first_frame(const Json& animation, const Skeleton& data, std::vector<BonePose>& bones,
                       std::vector<Color>& slot_colors, std::vector<std::optional<std::string>>& slot_attachments) {
  if (auto it = animation.find("bones"); it != animation.end() && it->is_object()) {
    for (const auto& [bone_name, timelines] : it->items()) {
      int bone = index_of(data.bones, bone_name);
      if (bone < 0 || !timelines.is_object()) continue;
      BonePose& pose = bones[static_cast<std::size_t>(bone)];
      const BoneData& setup = data.bones[static_cast<std::size_t>(bone)];
      for (const auto& [kind, timeline] : timelines.items()) {
        const Json* key = first_key(timeline);
        if (key == nullptr) continue;
        if (kind == "rotate") {
          // The angle may stand under either of two key names; "value" wins if both are present.
          pose.rotation = setup.rotation + number(*key, "value", number(*key, "angle", 0));
        } else if (kind == "translate") {
          pose.x = setup.x + number(*key, "x", 0);
          pose.y = setup.y + number(*key, "y", 0);
        } else if (kind == "translatex") {
          pose.x = setup.x + number(*key, "value", 0);
        } else if (kind == "translatey") {
          pose.y = setup.y + number(*key, "value", 0);
        } else if (kind == "scale") {
          pose.scale_x = setup.scale_x * number(*key, "x", 1);
          pose.scale_y = setup.scale_y * number(*key, "y", 1);
        } else if (kind == "scalex") {
          pose.scale_x = setup.scale_x * number(*key, "value", 1);
        } else if (kind == "scaley") {
          pose.scale_y = setup.scale_y * number(*key, "value", 1);
        } else if (kind == "shear") {
          pose.shear_x = setup.shear_x + number(*key, "x", 0);
          pose.shear_y = setup.shear_y + number(*key, "y", 0);
        }
      }
    }
  }
  if (auto it = animation.find("slots"); it != animation.end() && it->is_object()) {
    for (const auto& [slot_name, timelines] : it->items()) {
      int slot = slot_index(data.slots, slot_name);
      if (slot < 0 || !timelines.is_object()) continue;
      auto s = static_cast<std::size_t>(slot);
      for (const auto& [kind, timeline] : timelines.items()) {
        const Json* key = first_key(timeline);
        if (key == nullptr) continue;
        if (kind == "attachment") {
          // A key whose name is null or absent empties the slot, so nothing is drawn for it.
          auto name = key->find("name");
          if (name != key->end() && name->is_string()) slot_attachments[s] = name->get<std::string>();
          else slot_attachments[s].reset();
        } else if (kind == "rgba" || kind == "color") {
          slot_colors[s] = parse_color(*key, "color", slot_colors[s]);
        } else if (kind == "rgb") {
          Color c = parse_color(*key, "color", slot_colors[s]);
          // Alpha is carried over, so separate rgb and alpha timelines give the same result in
          // whichever order the file lists them.
          slot_colors[s] = Color{c.r, c.g, c.b, slot_colors[s].a};
        } else if (kind == "alpha") {
          slot_colors[s].a = number(*key, "value", slot_colors[s].a);
        }
      }
    }
  }
}

// One pass is enough because a parent's matrix is finished before a child reads it. It must follow
// apply_first_frame, whose changes touch only the local values.
void update_world(const Skeleton& data, std::vector<BonePose>& bones) {
  for (std::size_t i = 0; i < bones.size(); ++i) {
    BonePose& p = bones[i];
    // la, lc is the bone's x axis and lb, ld its y axis, each turned by its own shear. Rotation 90
    // at scale 1 gives la 0, lb -1, lc 1, ld 0: the x axis points up.
    float la = cos_deg(p.rotation + p.shear_x) * p.scale_x;
    float lb = cos_deg(p.rotation + 90 + p.shear_y) * p.scale_y;
    float lc = sin_deg(p.rotation + p.shear_x) * p.scale_x;
    float ld = sin_deg(p.rotation + 90 + p.shear_y) * p.scale_y;
    int parent = data.bones[i].parent;
    if (parent < 0) {
      p.a = la; p.b = lb; p.c = lc; p.d = ld;
      p.world_x = p.x;
      p.world_y = p.y;
    } else {
      // Parents come before their children in the bone list.
      const BonePose& q = bones[static_cast<std::size_t>(parent)];
      p.a = q.a * la + q.b * lc;
      p.b = q.a * lb + q.b * ld;
      p.c = q.c * la + q.d * lc;
      p.d = q.c * lb + q.d * ld;
      // The position goes through the parent's matrix alone. Under a root at (10, 0) turned by 90
      // degrees, a child at x = 5 stands at (10, 5).
      p.world_x = q.a * p.x + q.b * p.y + q.world_x;
      p.world_y = q.c * p.x + q.d * p.y + q.world_y;
    }
  }
}

// Layout is 0xAARRGGBB, the order rasterise_skeleton unpacks. Colour (1, 0.5, 0) at alpha 1 rounds
// 127.5 up to 128 and gives 0xFFFF8000.
std::uint32_t pack(Color c) {
  auto byte = [](float v) { return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
  return byte(c.a) << 24 | byte(c.r) << 16 | byte(c.g) << 8 | byte(c.b);
}

// World positions (y up) of a region attachment: bottom-left, top-left,
// top-right, bottom-right, with their page coordinates.
void region_vertices(const Attachment& att, const BonePose& bone, RenderCommand& cmd) {
  const AtlasRegion& r = *att.region;
  float ow = r.original_width > 0 ? static_cast<float>(r.original_width) : 1.0f;
  float oh = r.original_height > 0 ? static_cast<float>(r.original_height) : 1.0f;
  // Sizes refer to the original image, of which the packed region may cover a part. Width 100 over
  // original 50 gives scale 2; with offset 5 and packed width 40, left is -50 + 10 = -40 and right
  // is -40 + 80 = 40.
  float region_scale_x = att.width / ow * att.scale_x;
  float region_scale_y = att.height / oh * att.scale_y;
  float left = -att.width / 2 * att.scale_x + r.offset_x * region_scale_x;
  float bottom = -att.height / 2 * att.scale_y + r.offset_y * region_scale_y;
  float right = left + static_cast<float>(r.width) * region_scale_x;
  float top = bottom + static_cast<float>(r.height) * region_scale_y;
  float cs = cos_deg(att.rotation), sn = sin_deg(att.rotation);
  const float corners[4][2] = {{left, bottom}, {left, top}, {right, top}, {right, bottom}};
  for (const auto& corner : corners) {
    // The attachment's own rotation and offset come first, then the bone's world matrix.
    float lx = corner[0] * cs - corner[1] * sn + att.x;
    float ly = corner[0] * sn + corner[1] * cs + att.y;
    cmd.positions.push_back(bone.a * lx + bone.b * ly + bone.world_x);
    cmd.positions.push_back(bone.c * lx + bone.d * ly + bone.world_y);
  }
  // Page v grows downwards; a 90-degree region is packed turned clockwise.
  const float plain[8] = {r.u, r.v2, r.u, r.v, r.u2, r.v, r.u2, r.v2};
  const float turned[8] = {r.u, r.v, r.u2, r.v, r.u2, r.v2, r.u, r.v2};
  const float* uv = r.degrees == 90 ? turned : plain;
  cmd.uvs.assign(uv, uv + 8);
  cmd.indices = {0, 1, 2, 2, 3, 0};
}

// World positions (y up) of a mesh's or clipping polygon's vertices.
void world_positions(const Attachment& att, const BonePose& slot_bone, const std::vector<BonePose>& bones,
                     std::vector<float>& out) {
  if (!att.weighted) {
    for (std::size_t i = 0; i < att.vertex_count; ++i) {
      float lx = att.vertices[i * 2], ly = att.vertices[i * 2 + 1];
      out.push_back(slot_bone.a * lx + slot_bone.b * ly + slot_bone.world_x);
      out.push_back(slot_bone.c * lx + slot_bone.d * ly + slot_bone.world_y);
    }
    return;
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < att.vertex_count; ++i) {
    // Each bone places the vertex in world space and the results are added by weight: (0, 0) and
    // (10, 0) at 0.5 each give (5, 0). Weights are used as stored, and the slot's bone plays no
    // part.
    auto n = static_cast<std::size_t>(att.vertices[at++]);
    float wx = 0, wy = 0;
    for (std::size_t k = 0; k < n; ++k, at += 4) {
      const BonePose& b = bones[static_cast<std::size_t>(att.vertices[at])];
      float vx = att.vertices[at + 1], vy = att.vertices[at + 2], w = att.vertices[at + 3];
      wx += (b.a * vx + b.b * vy + b.world_x) * w;
      wy += (b.c * vx + b.d * vy + b.world_y) * w;
    }
    out.push_back(wx);
    out.push_back(wy);
  }
}

void mesh_vertices(const Attachment& att, const BonePose& slot_bone, const std::vector<BonePose>& bones,
                   RenderCommand& cmd) {
  const AtlasRegion& r = *att.region;
  world_positions(att, slot_bone, bones, cmd.positions);
  for (std::size_t i = 0; i < att.vertex_count; ++i) {
    float s = att.uvs[i * 2], t = att.uvs[i * 2 + 1];
    if (r.degrees == 90) {
      // Matches the turned corners of region_vertices: the mesh's bottom-left, s = 0 and t = 1,
      // maps to (u, v), and its top-left, s = 0 and t = 0, to (u2, v).
      cmd.uvs.push_back(r.u2 - t * (r.u2 - r.u));
      cmd.uvs.push_back(r.v + s * (r.v2 - r.v));
    } else {
      cmd.uvs.push_back(r.u + s * (r.u2 - r.u));
      cmd.uvs.push_back(r.v + t * (r.v2 - r.v));
    }
  }
  cmd.indices = att.triangles;
}

// The order bones, slots, skins is required, as each step resolves names against the lists before
// it. A missing section leaves its list empty.
Skeleton read_skeleton(const Json& root, const SpineAtlas& atlas) {
  if (!root.is_object()) throw Failure{"the skeleton is not a JSON object"};
  Skeleton data;
  if (auto it = root.find("bones"); it != root.end() && it->is_array()) {
    for (const auto& json : *it) {
      BoneData bone;
      bone.name = text(json, "name", "");
      std::string parent = text(json, "parent", "");
      if (!parent.empty()) {
        // Only bones already read are searched, so a parent listed after its child is an error;
        // update_world relies on that order.
        bone.parent = index_of(data.bones, parent);
        if (bone.parent < 0) throw Failure{"bone " + bone.name + ": parent not found: " + parent};
      }
      bone.x = number(json, "x", 0);
      bone.y = number(json, "y", 0);
      bone.rotation = number(json, "rotation", 0);
      bone.scale_x = number(json, "scaleX", 1);
      bone.scale_y = number(json, "scaleY", 1);
      bone.shear_x = number(json, "shearX", 0);
      bone.shear_y = number(json, "shearY", 0);
      data.bones.push_back(std::move(bone));
    }
  }
  if (auto it = root.find("slots"); it != root.end() && it->is_array()) {
    for (const auto& json : *it) {
      SlotData slot;
      slot.name = text(json, "name", "");
      std::string bone = text(json, "bone", "");
      slot.bone = index_of(data.bones, bone);
      if (slot.bone < 0) throw Failure{"slot " + slot.name + ": bone not found: " + bone};
      slot.color = parse_color(json, "color", Color{});
      if (auto a = json.find("attachment"); a != json.end() && a->is_string()) slot.attachment = a->get<std::string>();
      std::string blend = text(json, "blend", "normal");
      slot.blend = blend == "additive" ? SpineBlendMode::Additive
                   : blend == "multiply" ? SpineBlendMode::Multiply
                   : blend == "screen"   ? SpineBlendMode::Screen
                                         : SpineBlendMode::Normal;
      data.slots.push_back(std::move(slot));
    }
  }
  if (auto it = root.find("skins"); it != root.end()) {
    // Skins come in two shapes: an array of objects with a name and "attachments", or an object
    // whose keys are the skin names.
    if (it->is_array()) {
      for (const auto& json : *it) {
        Skin skin;
        skin.name = text(json, "name", "");
        if (auto a = json.find("attachments"); a != json.end())
          read_skin_slots(*a, skin, data.slots, atlas, data.bones.size());
        data.skins.push_back(std::move(skin));
      }
    } else if (it->is_object()) {
      for (const auto& [name, json] : it->items()) {
        Skin skin;
        skin.name = name;
        read_skin_slots(json, skin, data.slots, atlas, data.bones.size());
        data.skins.push_back(std::move(skin));
      }
    }
  }
  // Without animations the pointer stays null and the setup pose is drawn.
  if (auto it = root.find("animations"); it != root.end() && it->is_object() && !it->empty())
    data.first_animation = &it->begin().value();
  return data;
}

// Picks the skin with the most entries other than "default"; on a tie the earlier one stays. With
// default 10, A 2 and B 5 the choice is B. Starting from -1 lets even an empty named skin win over
// the default, which draw_slot consults as a fallback anyway.
const Skin* choose_skin(const std::vector<Skin>& skins) {
  const Skin* chosen = nullptr;
  long best = -1;
  for (const auto& skin : skins) {
    if (skin.name == "default") continue;
    auto count = static_cast<long>(skin.entries.size());
    if (count > best) {
      best = count;
      chosen = &skin;
    }
  }
  if (chosen == nullptr && !skins.empty()) chosen = &skins.front();
  return chosen;
}

}  // namespace

std::expected<PosedSkeleton, std::string> pose_spine_skeleton(std::string_view json_text, const SpineAtlas& atlas) {
  // With exceptions off, a syntax error comes back as a discarded value, tested on the next line.
  Json root = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return std::unexpected(std::string("the skeleton is not valid JSON"));
  try {
    Skeleton data = read_skeleton(root, atlas);
    const Skin* skin = choose_skin(data.skins);
    const Skin* default_skin = nullptr;
    for (const auto& s : data.skins)
      if (s.name == "default") default_skin = &s;

    std::vector<BonePose> bones;
    for (const auto& b : data.bones)
      bones.push_back(BonePose{b.x, b.y, b.rotation, b.scale_x, b.scale_y, b.shear_x, b.shear_y});
    std::vector<Color> slot_colors;
    std::vector<std::optional<std::string>> slot_attachments;
    for (const auto& s : data.slots) {
      slot_colors.push_back(s.color);
      slot_attachments.push_back(s.attachment);
    }
    if (data.first_animation != nullptr) apply_first_frame(*data.first_animation, data, bones, slot_colors, slot_attachments);
    update_world(data, bones);

    PosedSkeleton posed;
    // The limits start inverted, so the first vertex sets all four, and min_x > max_x still tells
    // at the end that nothing was drawn.
    float min_x = std::numeric_limits<float>::max(), min_y = min_x;
    float max_x = std::numeric_limits<float>::lowest(), max_y = max_x;
    // A clipping attachment clips the slots after it up to and including its
    // end slot; one clip at a time.
    std::optional<SpineClipper> clipper;
    std::size_t clip_end = 0;
    auto draw_slot = [&](std::size_t s) {
      if (!slot_attachments[s]) return;
      const Attachment* att = nullptr;
      if (skin != nullptr) att = skin->find(static_cast<int>(s), *slot_attachments[s]);
      if (att == nullptr && default_skin != nullptr) att = default_skin->find(static_cast<int>(s), *slot_attachments[s]);
      if (att == nullptr || att->type == Attachment::Type::Other) return;
      const BonePose& bone = bones[static_cast<std::size_t>(data.slots[s].bone)];
      if (att->type == Attachment::Type::Clipping) {
        int end = slot_index(data.slots, att->end_slot);
        // While one clip is active a second is passed over, as is one whose end slot does not
        // exist.
        if (clipper || end < 0) return;
        std::vector<float> polygon;
        world_positions(*att, bone, bones, polygon);
        // The commands are flipped to y-down before clipping, so the polygon must be flipped too
        // or it would cut the mirrored area.
        for (std::size_t i = 1; i < polygon.size(); i += 2) polygon[i] = -polygon[i];
        clipper.emplace(polygon);
        clip_end = static_cast<std::size_t>(end);
        return;
      }
      RenderCommand cmd;
      if (att->type == Attachment::Type::Region) region_vertices(*att, bone, cmd);
      else mesh_vertices(*att, bone, bones, cmd);
      // World y grows upwards; the canvas's grows downwards.
      for (std::size_t i = 1; i < cmd.positions.size(); i += 2) cmd.positions[i] = -cmd.positions[i];
      // The bounds are those of the unclipped attachments.
      for (std::size_t i = 0; i + 1 < cmd.positions.size(); i += 2) {
        min_x = std::min(min_x, cmd.positions[i]);
        max_x = std::max(max_x, cmd.positions[i]);
        min_y = std::min(min_y, cmd.positions[i + 1]);
        max_y = std::max(max_y, cmd.positions[i + 1]);
      }
      const Color& sc = slot_colors[s];
      const Color& ac = att->color;
      std::uint32_t color = pack(Color{sc.r * ac.r, sc.g * ac.g, sc.b * ac.b, sc.a * ac.a});
      // Set before clipping, while there is one colour for each original vertex.
      cmd.colors.assign(cmd.positions.size() / 2, color);
      if (clipper) clipper->clip(cmd);
      cmd.blend = data.slots[s].blend;
      // A borrowed pointer: the atlas keeps ownership and must outlive the returned commands.
      cmd.texture = atlas.pages[att->region->page].texture.get();
      posed.commands.push_back(std::move(cmd));
    };
    for (std::size_t s = 0; s < data.slots.size(); ++s) {
      draw_slot(s);
      // Tested after drawing, so the end slot itself is still clipped and the next one is not.
      if (clipper && s == clip_end) clipper.reset();
    }
    if (min_x <= max_x) posed.bounds = SkeletonBounds{min_x, min_y, max_x - min_x, max_y - min_y};
    return posed;
  } catch (const Failure& failure) {
    return std::unexpected(failure.text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tw2::thumb_worker
