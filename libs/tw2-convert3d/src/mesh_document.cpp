/*
 * Wraps one SimpleMesh in a fresh GltfDocument holding a single mesh, primitive, node and scene
 * root, with an optional neutral material. Accessors are pushed first because the primitive's JSON
 * stores the values those pushes return.
 */
#include "tw2/convert3d/gltf_document.hpp"
#include "tw2/convert3d/simple_mesh.hpp"
#include "utf8.hpp"

namespace tw2::convert3d {

Json default_preview_material() {
  Json m = Json::object();
  m["name"] = "TW2 Preview Default";
  Json pbr = Json::object();
  pbr["baseColorFactor"] = Json::array({0.6, 0.6, 0.64, 1.0});
  pbr["metallicFactor"] = 0.0;
  pbr["roughnessFactor"] = 0.55;
  m["pbrMetallicRoughness"] = std::move(pbr);
  m["doubleSided"] = true;
  return m;
}

GltfDocument build_mesh_document(SimpleMesh mesh, const std::filesystem::path& input, bool preview_adjustments) {
  std::string name = input.stem().string();
  // The stem becomes JSON text, which must be UTF-8, so an empty or undecodable stem falls back to
  // a fixed name.
  if (name.empty() || !valid_utf8(name)) name = "mesh";
  GltfDocument doc;
  // Turns fixed-size arrays into one run of floats: 5 positions of 3 give 15.
  auto flat = [](const auto& list) {
    std::vector<float> out;
    out.reserve(list.size() * std::tuple_size_v<typename std::decay_t<decltype(list)>::value_type>);
    for (const auto& v : list) out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  Json attributes = Json::object();
  attributes["POSITION"] = push_float_accessor(doc, flat(mesh.positions), 3, "VEC3", true, true);
  attributes["NORMAL"] = push_float_accessor(doc, flat(mesh.normals), 3, "VEC3", false, true);
  if (mesh.colors) attributes["COLOR_0"] = push_float_accessor(doc, flat(*mesh.colors), 4, "VEC4", false, true);
  Json prim = Json::object();
  prim["attributes"] = std::move(attributes);
  prim["indices"] = push_index_accessor(doc, mesh.indices);
  if (preview_adjustments) {
    doc.materials.push_back(default_preview_material());
    // Index 0 is right because the document started empty, as for the mesh and node indices below.
    prim["material"] = 0u;
  }
  doc.meshes.push_back(Json{{"name", name}, {"primitives", Json::array({prim})}});
  doc.nodes.push_back(Json{{"name", name}, {"mesh", 0u}});
  doc.scene_nodes.push_back(0);
  return doc;
}

}  // namespace tw2::convert3d
