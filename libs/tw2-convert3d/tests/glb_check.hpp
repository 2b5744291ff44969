#pragma once
// Loads a GLB with tinygltf, an independent reader, for the tests.

#include <gtest/gtest.h>
#include <tiny_gltf.h>

#include <string>

namespace tw2::convert3d::testing {

inline tinygltf::Model load_glb(const std::string& path) {
  tinygltf::TinyGLTF loader;
  tinygltf::Model model;
  std::string err, warn;
  bool ok = loader.LoadBinaryFromFile(&model, &err, &warn, path);
  EXPECT_TRUE(ok) << path << ": " << err;
  return model;
}

}  // namespace tw2::convert3d::testing
