#pragma once
// Loads a GLB with tinygltf, an independent reader, for the tests; our own
// container check and validator must accept it too.

#include <gtest/gtest.h>
#include <tiny_gltf.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tw2/convert3d/gltf_document.hpp"

namespace tw2::convert3d::testing {

inline tinygltf::Model load_glb(const std::string& path) {
  tinygltf::TinyGLTF loader;
  tinygltf::Model model;
  std::string err, warn;
  bool ok = loader.LoadBinaryFromFile(&model, &err, &warn, path);
  EXPECT_TRUE(ok) << path << ": " << err;
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto json = glb_json_chunk(bytes);
  EXPECT_TRUE(json) << path << ": " << json.error().detail;
  if (json) {
    auto valid = validate_gltf(Json::parse(json->begin(), json->end()));
    EXPECT_TRUE(valid) << path << ": " << valid.error().detail;
  }
  return model;
}

}  // namespace tw2::convert3d::testing
