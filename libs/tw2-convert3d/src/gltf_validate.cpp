// Reading side of the glTF document: the container check and the validator
// that lets later code index the document without checking again.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "tw2/convert3d/gltf_document.hpp"
#include "tw2/convert3d/gltf_repack.hpp"

#include "file_extension.hpp"
#include "regular_file.hpp"

namespace tw2::convert3d {

namespace {

// Walks the document once and keeps the first fault.
class GltfValidator {
 public:
  // Keeps only a reference, so the document must outlive the validator.
  explicit GltfValidator(const Json& root) : root_(root) {}

  // The member lookups need an object, hence the test before check_root. A fault reads like "glTF
  // accessors[3].count: required member missing".
  std::expected<void, ConvertError> run() {
    if (!root_.is_object()) return std::unexpected(ConvertError::load("glTF document is not an object"));
    check_root();
    if (!fault_.empty()) return std::unexpected(ConvertError::load("glTF " + fault_));
    return {};
  }

 private:
  // The lists that must be arrays when present. count_of and each treat a list of another type as
  // absent, so without this table such a list would not be reported itself.
  static constexpr const char* kLists[] = {"accessors", "animations", "buffers", "bufferViews", "cameras",
                                           "images",    "materials",  "meshes",  "nodes",       "samplers",
                                           "scenes",    "skins",      "textures"};

  // Checking goes on after a fault and later messages are dropped. Each check must therefore cope
  // with values that have already been reported as wrong.
  void fail(const std::string& where, const char* what) {
    if (fault_.empty()) fault_ = where + ": " + what;
  }
  // Builds the path shown in messages: "meshes[2]" and "primitives" give "meshes[2].primitives",
  // and an empty where gives just the key. The overload below appends a list position.
  static std::string at(const std::string& where, const char* key) { return where.empty() ? key : where + "." + key; }
  static std::string at(const std::string& where, std::size_t i) { return where + "[" + std::to_string(i) + "]"; }

  // An absent list counts 0 entries, so every index into it is out of range.
  std::size_t count_of(const char* list) const {
    auto it = root_.find(list);
    return it != root_.end() && it->is_array() ? it->size() : 0;
  }

  // The member when present; a missing required one is a fault.
  const Json* member(const Json& obj, const char* key, const std::string& where, bool required) {
    auto it = obj.find(key);
    // Points into the document itself, so nothing is copied, and it holds while the document is
    // unchanged.
    if (it != obj.end()) return &*it;
    if (required) fail(at(where, key), "required member missing");
    return nullptr;
  }
  // Null means absent or of the wrong type; in the second case the fault is already recorded, so
  // callers just skip the contents. An optional member that is present must still have the right
  // type.
  const Json* object_member(const Json& obj, const char* key, const std::string& where, bool required) {
    const Json* v = member(obj, key, where, required);
    if (v && !v->is_object()) fail(at(where, key), "not an object");
    return v && v->is_object() ? v : nullptr;
  }
  const Json* array_member(const Json& obj, const char* key, const std::string& where, bool required) {
    const Json* v = member(obj, key, where, required);
    if (v && !v->is_array()) fail(at(where, key), "not an array");
    return v && v->is_array() ? v : nullptr;
  }
  // The parser stores a non-negative integer literal as unsigned, so both -1 and 3.0 fail here.
  void unsigned_member(const Json& obj, const char* key, const std::string& where, bool required) {
    const Json* v = member(obj, key, where, required);
    if (v && !v->is_number_unsigned()) fail(at(where, key), "not a non-negative integer");
  }
  void number_member(const Json& obj, const char* key, const std::string& where, bool required) {
    const Json* v = member(obj, key, where, required);
    if (v && !v->is_number()) fail(at(where, key), "not a number");
  }
  void string_member(const Json& obj, const char* key, const std::string& where, bool required) {
    const Json* v = member(obj, key, where, required);
    if (v && !v->is_string()) fail(at(where, key), "not a string");
  }

  // The type is tested before the value is read, since reading a number out of another type
  // throws. limit is the size of the target list, so with 4 entries the last valid index is 3.
  void index_value(const Json& v, const std::string& where, std::size_t limit) {
    if (!v.is_number_unsigned()) fail(where, "index is not a non-negative integer");
    else if (v.get<std::uint64_t>() >= limit) fail(where, "index out of range");
  }
  void index_member(const Json& obj, const char* key, const std::string& where, std::size_t limit, bool required) {
    if (const Json* v = member(obj, key, where, required)) index_value(*v, at(where, key), limit);
  }
  // Each bad element is reported with its own path, such as "nodes[4].children[1]". An empty list
  // passes.
  void index_list(const Json& obj, const char* key, const std::string& where, std::size_t limit, bool required) {
    if (const Json* list = array_member(obj, key, where, required))
      for (std::size_t i = 0; i < list->size(); ++i) index_value((*list)[i], at(at(where, key), i), limit);
  }
  // Every value of an object member (attributes, morph targets) names an accessor.
  void accessor_map(const Json& map, const std::string& where) {
    for (const auto& [name, v] : map.items()) index_value(v, where + "." + name, count_of("accessors"));
  }

  // Calls `check` on each entry of a top-level list, which must hold objects.
  template <class Check>
  void each(const char* list, Check check) {
    // Entries that are not objects are reported here and do not reach check, so the lambdas below
    // can look up members at once.
    auto it = root_.find(list);
    if (it == root_.end() || !it->is_array()) return;
    for (std::size_t i = 0; i < it->size(); ++i) {
      const Json& entry = (*it)[i];
      const std::string where = at(list, i);
      if (!entry.is_object()) fail(where, "not an object");
      else check(entry, where);
    }
  }

  // Every list is checked for member types and for indices that stay inside the list they point
  // to. The sizes come from the document itself, so the order of the lists decides only which
  // fault is found first.
  void check_root() {
    if (const Json* asset = object_member(root_, "asset", "", true)) string_member(*asset, "version", "asset", true);
    // Done before the index checks, so a list of the wrong type is named itself; otherwise an
    // index into it would be blamed as out of range.
    for (const char* list : kLists)
      if (root_.contains(list) && !root_[list].is_array()) fail(list, "not an array");
    index_member(root_, "scene", "", count_of("scenes"), false);

    each("accessors", [&](const Json& a, const std::string& where) {
      unsigned_member(a, "componentType", where, true);
      unsigned_member(a, "count", where, true);
      string_member(a, "type", where, true);
      // Optional, since glTF lets an accessor have no view and start as zeros. Whether the
      // elements fit inside the view is left to check_accessor_ranges.
      index_member(a, "bufferView", where, count_of("bufferViews"), false);
      // Once sparse is present, both its indices and its values are required, each with a view of
      // its own.
      if (const Json* sparse = object_member(a, "sparse", where, false)) {
        const std::string s = at(where, "sparse");
        unsigned_member(*sparse, "count", s, true);
        if (const Json* indices = object_member(*sparse, "indices", s, true)) {
          index_member(*indices, "bufferView", at(s, "indices"), count_of("bufferViews"), true);
          unsigned_member(*indices, "componentType", at(s, "indices"), true);
        }
        if (const Json* values = object_member(*sparse, "values", s, true))
          index_member(*values, "bufferView", at(s, "values"), count_of("bufferViews"), true);
      }
    });
    each("animations", [&](const Json& a, const std::string& where) {
      // Channels refer to the samplers of their own animation, not to the document's top-level
      // list, so the limit is counted here.
      const Json* samplers = array_member(a, "samplers", where, true);
      const std::size_t sampler_count = samplers ? samplers->size() : 0;
      if (const Json* channels = array_member(a, "channels", where, true)) {
        for (std::size_t i = 0; i < channels->size(); ++i) {
          const Json& c = (*channels)[i];
          const std::string cw = at(at(where, "channels"), i);
          if (!c.is_object()) {
            fail(cw, "not an object");
            continue;
          }
          index_member(c, "sampler", cw, sampler_count, true);
          if (const Json* target = object_member(c, "target", cw, true)) {
            string_member(*target, "path", at(cw, "target"), true);
            // glTF lets a channel leave out its node, while the path stays required.
            index_member(*target, "node", at(cw, "target"), count_of("nodes"), false);
          }
        }
      }
      // sampler_count is 0 when samplers is null, so the pointer is not followed in that case.
      for (std::size_t i = 0; i < sampler_count; ++i) {
        const Json& s = (*samplers)[i];
        const std::string sw = at(at(where, "samplers"), i);
        if (!s.is_object()) {
          fail(sw, "not an object");
          continue;
        }
        index_member(s, "input", sw, count_of("accessors"), true);
        index_member(s, "output", sw, count_of("accessors"), true);
      }
    });
    each("buffers", [&](const Json& b, const std::string& where) { unsigned_member(b, "byteLength", where, true); });
    each("bufferViews", [&](const Json& v, const std::string& where) {
      index_member(v, "buffer", where, count_of("buffers"), true);
      unsigned_member(v, "byteLength", where, true);
    });
    each("cameras", [&](const Json& c, const std::string& where) {
      string_member(c, "type", where, true);
      // The projection the type names carries its required numbers. The type
      // is looked at in place: copying a deeply nested value recurses per level.
      const auto type = c.find("type");
      // A type that is no string compares unequal, so neither projection becomes required;
      // string_member has already recorded that fault.
      const bool perspective = type != c.end() && *type == "perspective";
      const bool orthographic = type != c.end() && *type == "orthographic";
      // The projection that the type does not name may be absent, but one that is present must be
      // complete as well.
      if (const Json* p = object_member(c, "perspective", where, perspective)) {
        number_member(*p, "yfov", at(where, "perspective"), true);
        number_member(*p, "znear", at(where, "perspective"), true);
      }
      if (const Json* o = object_member(c, "orthographic", where, orthographic))
        for (const char* key : {"xmag", "ymag", "zfar", "znear"}) number_member(*o, key, at(where, "orthographic"), true);
    });
    each("images", [&](const Json& img, const std::string& where) {
      // An image lives either at a URI or in a buffer view, which then needs its type.
      const bool in_view = img.contains("bufferView");
      // The two flags are equal when both members are there or both are missing, and either is a
      // fault.
      if (in_view == img.contains("uri")) fail(where, "needs exactly one of uri and bufferView");
      string_member(img, "uri", where, false);
      index_member(img, "bufferView", where, count_of("bufferViews"), false);
      string_member(img, "mimeType", where, in_view);
    });
    each("materials", [&](const Json& m, const std::string& where) {
      // The texture object is optional, but once present it needs an index into textures. owner is
      // the material itself or its pbrMetallicRoughness part, and w is the matching path.
      auto texture_info = [&](const Json& owner, const char* key, const std::string& w) {
        if (const Json* info = object_member(owner, key, w, false))
          index_member(*info, "index", at(w, key), count_of("textures"), true);
      };
      if (const Json* pbr = object_member(m, "pbrMetallicRoughness", where, false)) {
        texture_info(*pbr, "baseColorTexture", at(where, "pbrMetallicRoughness"));
        texture_info(*pbr, "metallicRoughnessTexture", at(where, "pbrMetallicRoughness"));
      }
      for (const char* key : {"normalTexture", "occlusionTexture", "emissiveTexture"}) texture_info(m, key, where);
    });
    each("meshes", [&](const Json& mesh, const std::string& where) {
      const Json* primitives = array_member(mesh, "primitives", where, true);
      // Leaves the lambda for this mesh only; each goes on with the next one.
      if (!primitives) return;
      for (std::size_t i = 0; i < primitives->size(); ++i) {
        const Json& p = (*primitives)[i];
        const std::string pw = at(at(where, "primitives"), i);
        if (!p.is_object()) {
          fail(pw, "not an object");
          continue;
        }
        if (const Json* attributes = object_member(p, "attributes", pw, true)) accessor_map(*attributes, at(pw, "attributes"));
        index_member(p, "indices", pw, count_of("accessors"), false);
        index_member(p, "material", pw, count_of("materials"), false);
        // Triangle counts depend on the mode; a value outside the seven modes has none.
        if (const Json* mode = member(p, "mode", pw, false); mode && !(mode->is_number_unsigned() && *mode <= 6))
          fail(at(pw, "mode"), "not a primitive mode");
        // A morph target has the same shape as attributes, names mapped to accessor indices, so
        // accessor_map serves both.
        if (const Json* targets = array_member(p, "targets", pw, false)) {
          for (std::size_t t = 0; t < targets->size(); ++t) {
            const std::string tw = at(at(pw, "targets"), t);
            if (!(*targets)[t].is_object()) fail(tw, "not an object");
            else accessor_map((*targets)[t], tw);
          }
        }
      }
    });
    // Only the ranges of the indices are checked here; check_node_trees looks for loops, shared
    // children and depth.
    each("nodes", [&](const Json& n, const std::string& where) {
      index_member(n, "camera", where, count_of("cameras"), false);
      index_list(n, "children", where, count_of("nodes"), false);
      index_member(n, "skin", where, count_of("skins"), false);
      index_member(n, "mesh", where, count_of("meshes"), false);
    });
    each("scenes", [&](const Json& s, const std::string& where) { index_list(s, "nodes", where, count_of("nodes"), false); });
    each("skins", [&](const Json& s, const std::string& where) {
      index_list(s, "joints", where, count_of("nodes"), true);
      index_member(s, "inverseBindMatrices", where, count_of("accessors"), false);
      index_member(s, "skeleton", where, count_of("nodes"), false);
    });
    each("textures", [&](const Json& t, const std::string& where) {
      index_member(t, "sampler", where, count_of("samplers"), false);
      index_member(t, "source", where, count_of("images"), false);
    });
  }

  const Json& root_;
  // Empty means no fault so far; fail relies on this to keep the first message.
  std::string fault_;
};

// Values as a little-endian host reads them from the file, and the same ones glb_bytes writes.
constexpr std::uint32_t kGlbMagic = 0x46546C67, kJsonChunk = 0x4E4F534A, kBinChunk = 0x004E4942;

// The array member `key` of `root`, or null when it is absent or no array.
const Json* array_member(const Json& root, const char* key) {
  // Unlike the validator's method of this name, it records no fault: the range checks below skip
  // what they cannot use.
  const auto it = root.find(key);
  return it != root.end() && it->is_array() ? &*it : nullptr;
}

// An unsigned member, or `fallback` when it is absent or of another type.
std::optional<std::uint64_t> unsigned_member(const Json& obj, const char* key, std::optional<std::uint64_t> fallback) {
  // The fallback carries the meaning of absence: nullopt for "unknown, skip it", 0 for members
  // such as byteOffset that default to zero. With a fallback of 0 the result holds a value, so
  // callers dereference it directly.
  const auto it = obj.find(key);
  return it != obj.end() && it->is_number_unsigned() ? std::optional(it->get<std::uint64_t>()) : fallback;
}

}  // namespace

std::expected<void, ConvertError> validate_gltf(const Json& root) { return GltfValidator(root).run(); }

// Makes sure the nodes form separate trees, so a walk down the children ends and meets each node
// once. The first pass records one parent per node, the second finds loops and depths, and the
// third checks that scenes list only roots. It does not rely on validate_gltf having run: entries
// of the wrong type are skipped.
std::expected<void, ConvertError> check_node_trees(const Json& root) {
  auto fault = [](const std::string& where, const std::string& what) {
    return std::unexpected(ConvertError::load("glTF " + where + ": " + what));
  };
  auto at = [](const char* list, std::size_t i, const char* key, std::size_t k) {
    return std::string(list) + "[" + std::to_string(i) + "]." + key + "[" + std::to_string(k) + "]";
  };
  if (!root.is_object()) return {};
  const auto nodes = root.find("nodes");
  const std::size_t n = nodes != root.end() && nodes->is_array() ? nodes->size() : 0;
  // The largest size_t cannot be a real position, so it can mark both "no parent" and, further
  // down, "no scene yet".
  constexpr std::size_t kNoParent = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> parent(n, kNoParent);
  for (std::size_t i = 0; i < n; ++i) {
    const Json& node = (*nodes)[i];
    const auto children = node.is_object() ? node.find("children") : node.end();
    if (!node.is_object() || children == node.end() || !children->is_array()) continue;
    for (std::size_t k = 0; k < children->size(); ++k) {
      const Json& c = (*children)[k];
      // Unlike a missing children list, a bad index is a fault, as the value is used to index
      // parent just below.
      if (!c.is_number_unsigned()) return fault(at("nodes", i, "children", k), "index is not a non-negative integer");
      if (c.get<std::uint64_t>() >= n) return fault(at("nodes", i, "children", k), "index out of range");
      const auto child = static_cast<std::size_t>(c.get<std::uint64_t>());
      // This also catches one list naming a child twice: [3, 3] fails at its second entry.
      if (parent[child] != kNoParent)
        return fault(at("nodes", i, "children", k), "node " + std::to_string(child) + " already has a parent");
      parent[child] = i;
    }
  }
  // Depths are found walking up the single parent links; each node's depth is
  // set once, so the whole check is linear in the number of nodes.
  enum : std::uint8_t { kUnseen, kOnWalk, kKnown };
  // kOnWalk marks nodes of the current walk, and kKnown those whose depth is final.
  std::vector<std::uint8_t> state(n, kUnseen);
  std::vector<std::size_t> depth(n, 0), walk;
  // If 0 is a child of 1 and 1 of 2, the walk from 0 collects 0, 1, 2, and unwinding sets the
  // depths 3, 2 and 1. Starting later from 1 or 2 finds a known node at once and does nothing.
  for (std::size_t i = 0; i < n; ++i) {
    walk.clear();
    std::size_t at_node = i;
    while (state[at_node] == kUnseen) {
      state[at_node] = kOnWalk;
      walk.push_back(at_node);
      // A root ends the walk while still marked kOnWalk; the parent test after the loop keeps it
      // from being taken for a closed loop.
      if (parent[at_node] == kNoParent) break;
      at_node = parent[at_node];
    }
    // The walk went on past a node only when it had a parent: meeting one of
    // its own nodes again closes a loop.
    if (state[at_node] == kOnWalk && parent[at_node] != kNoParent)
      return fault("nodes[" + std::to_string(at_node) + "]", "node is its own ancestor");
    // Runs backwards from the topmost node, so a parent's depth is there before its child needs
    // it.
    for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
      depth[*it] = parent[*it] == kNoParent ? 1 : depth[parent[*it]] + 1;
      state[*it] = kKnown;
      // Roots count as level 1, and a node at exactly kMaxNodeDepth still passes.
      if (depth[*it] > kMaxNodeDepth)
        return fault("nodes[" + std::to_string(*it) + "]", "deeper than " + std::to_string(kMaxNodeDepth) + " levels");
    }
  }
  const auto scenes = root.find("scenes");
  if (scenes == root.end() || !scenes->is_array()) return {};
  // Remembers the last scene that listed each node. This finds a repeat within one scene without
  // clearing between scenes, and lets two scenes share a root.
  std::vector<std::size_t> listed_in(n, kNoParent);
  for (std::size_t s = 0; s < scenes->size(); ++s) {
    const Json& scene = (*scenes)[s];
    const auto roots = scene.is_object() ? scene.find("nodes") : scene.end();
    if (!scene.is_object() || roots == scene.end() || !roots->is_array()) continue;
    for (std::size_t k = 0; k < roots->size(); ++k) {
      const Json& r = (*roots)[k];
      if (!r.is_number_unsigned()) return fault(at("scenes", s, "nodes", k), "index is not a non-negative integer");
      if (r.get<std::uint64_t>() >= n) return fault(at("scenes", s, "nodes", k), "index out of range");
      const auto node = static_cast<std::size_t>(r.get<std::uint64_t>());
      // Needs the complete parent table, so the scenes come after all nodes.
      if (parent[node] != kNoParent)
        return fault(at("scenes", s, "nodes", k), "node " + std::to_string(node) + " is a child, not a root");
      if (listed_in[node] == s)
        return fault(at("scenes", s, "nodes", k), "node " + std::to_string(node) + " listed twice");
      listed_in[node] = s;
    }
  }
  return {};
}

// Compares the sizes declared in the JSON without reading any data: first views against buffers,
// then accessors against views. An entry that lacks a needed number, or has it in another type, is
// skipped and not reported.
std::expected<void, ConvertError> check_accessor_ranges(const Json& root) {
  using Wide = unsigned __int128;
  auto fault = [](const std::string& where, const std::string& what) {
    return std::unexpected(ConvertError::load("glTF " + where + ": " + what));
  };
  auto list = [&](const char* key) { return array_member(root, key); };
  if (!root.is_object()) return {};
  const Json* buffers = list("buffers");
  const Json* views = list("bufferViews");
  const Json* accessors = list("accessors");
  const std::size_t buffer_count = buffers ? buffers->size() : 0, view_count = views ? views->size() : 0;
  for (std::size_t v = 0; v < view_count; ++v) {
    const Json& view = (*views)[v];
    if (!view.is_object()) continue;
    const auto buffer = unsigned_member(view, "buffer", std::nullopt);
    const auto length = unsigned_member(view, "byteLength", std::nullopt);
    // The order matters: the values are proved present before they are dereferenced, and the index
    // is in range before the buffer is looked up.
    if (!buffer || !length || *buffer >= buffer_count || !(*buffers)[*buffer].is_object()) continue;
    const auto capacity = unsigned_member((*buffers)[*buffer], "byteLength", std::nullopt);
    // The sum is formed in 128 bits, so a huge offset cannot wrap around to a small number. A view
    // ending exactly at the buffer's end passes: offset 8 and length 4 fit a buffer of 12.
    if (capacity && Wide{*unsigned_member(view, "byteOffset", 0)} + *length > *capacity)
      return fault("bufferViews[" + std::to_string(v) + "]", "runs past buffers[" + std::to_string(*buffer) + "]");
  }
  const std::size_t accessor_count = accessors ? accessors->size() : 0;
  for (std::size_t a = 0; a < accessor_count; ++a) {
    const Json& accessor = (*accessors)[a];
    if (!accessor.is_object()) continue;
    const auto view = unsigned_member(accessor, "bufferView", std::nullopt);
    const auto count = unsigned_member(accessor, "count", std::nullopt);
    const auto component = unsigned_member(accessor, "componentType", std::nullopt);
    const auto type = accessor.find("type");
    // A count of 0 must leave here, because count - 1 below would wrap to the largest number.
    if (!view || !count || *count == 0 || !component || type == accessor.end() || !type->is_string()) continue;
    if (*view >= view_count || !(*views)[*view].is_object()) continue;
    // Bytes per component. An unlisted code gives 0, and the accessor is then skipped; the
    // component count below works the same way.
    const std::uint64_t component_bytes = *component == 5120 || *component == 5121   ? 1
                                          : *component == 5122 || *component == 5123 ? 2
                                          : *component == 5125 || *component == 5126 ? 4
                                                                                     : 0;
    // Borrows the string without a copy; it was tested to be a string just above.
    const std::string& name = type->get_ref<const std::string&>();
    const std::uint64_t components = name == "SCALAR" ? 1
                                     : name == "VEC2" ? 2
                                     : name == "VEC3" ? 3
                                     : name == "VEC4" || name == "MAT2" ? 4
                                     : name == "MAT3" ? 9
                                     : name == "MAT4" ? 16
                                                      : 0;
    const Json& target = (*views)[*view];
    const auto length = unsigned_member(target, "byteLength", std::nullopt);
    if (component_bytes == 0 || components == 0 || !length) continue;
    const std::uint64_t element = component_bytes * components;
    const std::uint64_t declared_stride = unsigned_member(target, "byteStride", 0).value_or(0);
    // No stride, or a stride of 0, means elements packed one after the other: 12 bytes apart for a
    // VEC3 of 4-byte components.
    const std::uint64_t stride = declared_stride == 0 ? element : declared_stride;
    // The last element needs only its own bytes, not a full stride. With offset 4, stride 16,
    // count 3 and 12-byte elements the end is 4 + 32 + 12 = 48. Even the largest 64-bit inputs do
    // not overflow 128 bits here.
    const Wide end = Wide{*unsigned_member(accessor, "byteOffset", 0)} + Wide{stride} * (*count - 1) + element;
    if (end > *length)
      return fault("accessors[" + std::to_string(a) + "]",
                   "count " + std::to_string(*count) + " runs past bufferViews[" + std::to_string(*view) + "]");
  }
  return {};
}

// Reads the stored indices and compares the largest one of each primitive with its vertex count.
// buffer_bytes finds the data, largest scans one view, and accessor_largest adds the sparse
// values. bin is the GLB's binary chunk, empty if there is none, and folder is where file
// references start. Indices whose bytes cannot be reached are passed over without a fault.
std::expected<void, ConvertError> check_index_ranges(const Json& root, std::span<const std::uint8_t> bin,
                                                     const std::optional<std::filesystem::path>& folder) {
  using Wide = unsigned __int128;
  auto list = [&](const char* key) { return array_member(root, key); };
  if (!root.is_object()) return {};
  const Json* meshes = list("meshes");
  const Json* accessors = list("accessors");
  const Json* views = list("bufferViews");
  const Json* buffers = list("buffers");
  if (!meshes || !accessors) return {};
  const std::size_t view_count = views ? views->size() : 0, buffer_count = buffers ? buffers->size() : 0;

  // Buffers are loaded when an index first needs them, and only once.
  std::vector<std::optional<std::vector<std::uint8_t>>> loaded(buffer_count);
  // Kept apart from loaded, so a buffer that failed to load is not read again for the next
  // accessor.
  std::vector<bool> tried(buffer_count, false);
  auto buffer_bytes = [&](std::uint64_t b) -> std::optional<std::span<const std::uint8_t>> {
    if (b >= buffer_count || !(*buffers)[b].is_object()) return std::nullopt;
    const auto uri = (*buffers)[b].find("uri");
    // Only buffer 0 may have its data in the GLB's binary chunk; any other buffer without a uri
    // has no bytes to read.
    if (uri == (*buffers)[b].end()) {
      if (b == 0 && !bin.empty()) return bin;
      return std::nullopt;
    }
    if (!uri->is_string()) return std::nullopt;
    if (!tried[b]) {
      tried[b] = true;
      const std::string& text = uri->get_ref<const std::string&>();
      // A data URI needs no folder, so the empty path passed in that case goes unused. A file
      // reference without a folder stays unread.
      if (text.starts_with("data:") || folder) {
        if (auto bytes = resolve_uri(folder.value_or(std::filesystem::path()), text)) loaded[b] = std::move(*bytes);
      }
    }
    if (!loaded[b]) return std::nullopt;
    // The span stays valid for the whole check: loaded is not resized, and each buffer is filled
    // at most once.
    return std::span<const std::uint8_t>(*loaded[b]);
  };
  // The largest of `count` unsigned indices of `component` type at `offset`
  // in the view, or nothing when the bytes are not there to read.
  auto largest = [&](std::uint64_t view, std::uint64_t offset, std::uint64_t count,
                     std::uint64_t component) -> std::optional<std::uint64_t> {
    // Only the unsigned component types can hold indices; any other gives 0 and no result.
    const std::uint64_t size = component == 5121 ? 1 : component == 5123 ? 2 : component == 5125 ? 4 : 0;
    if (size == 0 || count == 0 || view >= view_count || !(*views)[view].is_object()) return std::nullopt;
    const Json& target = (*views)[view];
    const auto buffer = unsigned_member(target, "buffer", std::nullopt);
    if (!buffer) return std::nullopt;
    const auto bytes = buffer_bytes(*buffer);
    if (!bytes) return std::nullopt;
    const std::uint64_t declared_stride = unsigned_member(target, "byteStride", 0).value_or(0);
    const std::uint64_t stride = declared_stride == 0 ? size : declared_stride;
    const Wide start = Wide{*unsigned_member(target, "byteOffset", 0)} + offset;
    // Measured against the bytes really at hand, not the declared length, and before the pointer
    // is formed. Six 2-byte indices from offset 8 need 8 + 2 * 5 + 2 = 20 bytes. count is at least
    // 1 here, so count - 1 cannot wrap.
    if (start + Wide{stride} * (count - 1) + size > bytes->size()) return std::nullopt;
    std::uint64_t top = 0;
    const std::uint8_t* at = bytes->data() + static_cast<std::size_t>(start);
    // Built byte by byte, so neither the alignment of the data nor the host's byte order matters:
    // 2C 01 gives 300.
    for (std::uint64_t i = 0; i < count; ++i, at += stride) {
      std::uint64_t value = at[0];
      if (size >= 2) value |= std::uint64_t{at[1]} << 8;
      if (size == 4) value |= std::uint64_t{at[2]} << 16 | std::uint64_t{at[3]} << 24;
      top = std::max(top, value);
    }
    return top;
  };
  // The largest index an accessor can yield: its base data and, when sparse,
  // the values put in its place (the larger of both, whichever wins).
  auto accessor_largest = [&](const Json& accessor) -> std::optional<std::uint64_t> {
    const auto component = unsigned_member(accessor, "componentType", std::nullopt);
    const auto count = unsigned_member(accessor, "count", std::nullopt);
    if (!component || !count) return std::nullopt;
    std::optional<std::uint64_t> top;
    if (const auto view = unsigned_member(accessor, "bufferView", std::nullopt))
      top = largest(*view, *unsigned_member(accessor, "byteOffset", 0), *count, *component);
    const auto sparse = accessor.find("sparse");
    if (sparse != accessor.end() && sparse->is_object()) {
      const auto values = sparse->find("values");
      const auto sparse_count = unsigned_member(*sparse, "count", std::nullopt);
      if (values != sparse->end() && values->is_object() && sparse_count) {
        if (const auto view = unsigned_member(*values, "bufferView", std::nullopt)) {
          const auto offset = *unsigned_member(*values, "byteOffset", 0);
          const auto substituted = largest(*view, offset, *sparse_count, *component);
          // Without a readable base the comparison starts at 0, which is also what a sparse
          // accessor without a view holds before its replacements.
          if (substituted) top = std::max(top.value_or(0), *substituted);
        }
      }
    }
    return top;
  };
  // An accessor shared by many primitives is decoded once.
  std::vector<std::optional<std::uint64_t>> largest_of(accessors->size());
  // A separate flag is needed because an empty largest_of entry is also a valid outcome, "not
  // readable", and would otherwise be worked out again.
  std::vector<bool> decoded(accessors->size(), false);
  for (std::size_t m = 0; m < meshes->size(); ++m) {
    const Json& mesh = (*meshes)[m];
    const auto primitives = mesh.is_object() ? mesh.find("primitives") : mesh.end();
    if (!mesh.is_object() || primitives == mesh.end() || !primitives->is_array()) continue;
    for (std::size_t p = 0; p < primitives->size(); ++p) {
      const Json& primitive = (*primitives)[p];
      if (!primitive.is_object()) continue;
      const auto indices = unsigned_member(primitive, "indices", std::nullopt);
      const auto attributes = primitive.find("attributes");
      if (!indices || *indices >= accessors->size() || !(*accessors)[*indices].is_object()) continue;
      if (attributes == primitive.end() || !attributes->is_object()) continue;
      // The smallest count among the attributes, since an index must be valid in each of them: 24
      // positions with 20 normals leave 20 usable vertices.
      std::optional<std::uint64_t> vertices;
      for (const auto& [name, a] : attributes->items()) {
        if (!a.is_number_unsigned() || a.get<std::uint64_t>() >= accessors->size()) continue;
        const Json& attribute = (*accessors)[a.get<std::uint64_t>()];
        if (!attribute.is_object()) continue;
        if (const auto count = unsigned_member(attribute, "count", std::nullopt))
          vertices = std::min(vertices.value_or(*count), *count);
      }
      // No attribute gave a count, so there is nothing to compare with.
      if (!vertices) continue;
      if (!decoded[*indices]) {
        decoded[*indices] = true;
        largest_of[*indices] = accessor_largest((*accessors)[*indices]);
      }
      const auto top = largest_of[*indices];
      // Indices start at 0, so one equal to the vertex count is already too large: 24 vertices
      // allow 0 to 23.
      if (top && *top >= *vertices)
        return std::unexpected(ConvertError::load("glTF meshes[" + std::to_string(m) + "].primitives[" +
                                                  std::to_string(p) + "]: index " + std::to_string(*top) +
                                                  " is past the " + std::to_string(*vertices) + " vertices"));
    }
  }
  return {};
}

// Recognises a GLB by its first bytes and a .gltf by its extension, then runs the three checks on
// the parsed JSON. A file of another kind, or one that cannot be opened, read or parsed, returns
// success. Success thus means that no fault was found, not that the file is valid glTF.
std::expected<void, ConvertError> check_gltf_file(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return {};
  // Closes the file on each of the early returns below.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(*opened, std::fclose);
  char head[20] = {};
  // Twenty bytes are the 12-byte GLB header plus the first chunk's length at 12 and type at 16. A
  // shorter file falls through to the extension test.
  const std::size_t got = std::fread(head, 1, sizeof head, in.get());
  std::string text;
  std::vector<std::uint8_t> bin;
  std::optional<std::filesystem::path> folder;
  if (got == sizeof head && std::memcmp(head, "glTF", 4) == 0) {
    if (std::memcmp(head + 16, "JSON", 4) != 0) return {};
    std::uint32_t length = 0;
    std::memcpy(&length, head + 12, 4);
    struct stat st {};
    if (::fstat(::fileno(in.get()), &st) != 0) return {};
    // Tested before text is resized, so a false length cannot demand gigabytes of memory. The 20
    // header bytes were just read, so the subtraction does not go below zero.
    if (length > static_cast<std::uint64_t>(st.st_size) - sizeof head) return {};
    text.resize(length);
    if (std::fread(text.data(), 1, length, in.get()) != length) return {};
    // The binary chunk, when one follows, holds the first buffer; a cut one is
    // read as far as it goes and its indices beyond are left to the reader.
    char chunk[8] = {};
    std::uint32_t bin_length = 0;
    if (std::fread(chunk, 1, sizeof chunk, in.get()) == sizeof chunk && std::memcmp(chunk + 4, "BIN\0", 4) == 0) {
      std::memcpy(&bin_length, chunk, 4);
      // Everything subtracted here has already been read from the file, so left is what really
      // follows the chunk header; a larger declared length is cut down to it.
      const std::uint64_t left = static_cast<std::uint64_t>(st.st_size) - sizeof head - length - sizeof chunk;
      bin.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bin_length, left)));
      // Shrinks to the bytes fread delivered, so no zero filling is taken for index data.
      bin.resize(std::fread(bin.data(), 1, bin.size(), in.get()));
    }
  } else if (extension_lower(path) == "gltf") {
    // The first bytes were consumed while looking for a GLB header and must go back in front of
    // the rest.
    text.assign(head, got);
    char piece[1 << 16];
    for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, in.get())) > 0;) text.append(piece, n);
  } else {
    return {};
  }
  // With exceptions off, a syntax error comes back as a discarded value, tested on the next line.
  const Json root = Json::parse(text, nullptr, false);
  if (root.is_discarded()) return {};
  // Buffers in files lie beside the document, for a GLB as for a .gltf.
  folder = path.parent_path();
  // The checks that need only the JSON come first; the last one may have to load buffer files. The
  // first fault found is returned.
  if (auto trees = check_node_trees(root); !trees) return trees;
  if (auto ranges = check_accessor_ranges(root); !ranges) return ranges;
  return check_index_ranges(root, bin, folder);
}

// Checks the header and both chunk headers, then returns a view into bytes, which the caller must
// keep alive. With a total of 44 and a JSON length of 8, rest is 16: a BIN header of 8 bytes and
// up to 8 of data.
std::expected<std::span<const std::uint8_t>, ConvertError> glb_json_chunk(std::span<const std::uint8_t> bytes) {
  // Copies the bytes because a position need not be aligned for a 32-bit read. It tests no bounds,
  // so each use must come after a size check that covers at + 4.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto bad = [](const char* why) { return std::unexpected(ConvertError::load(std::string("GLB container: ") + why)); };
  if (bytes.size() < 12 || u32(0) != kGlbMagic) return bad("no glTF header");
  if (u32(4) != 2) return bad("version is not 2");
  const std::uint64_t total = u32(8);
  // The minimum of 20 is what allows the reads at 16 and 12 below, and keeps total - 20 from
  // wrapping.
  if (total != bytes.size() || total < 20) return bad("total length does not match the file");
  if (u32(16) != kJsonChunk) return bad("first chunk is not JSON");
  const std::uint64_t json_length = u32(12);
  if (json_length > total - 20) return bad("JSON chunk runs past the total length");
  const std::uint64_t rest = total - 20 - json_length;
  if (rest != 0) {
    // At least 8 bytes must remain before the second chunk's header is read. A rest of 0 skips
    // this, since a GLB may hold JSON alone.
    if (rest < 8 || u32(20 + json_length + 4) != kBinChunk) return bad("second chunk is not BIN");
    if (u32(20 + json_length) > rest - 8) return bad("BIN chunk runs past the total length");
  }
  // The chunk is returned at its full declared length, including any spaces that pad the JSON.
  return bytes.subspan(20, json_length);
}

}  // namespace tw2::convert3d
