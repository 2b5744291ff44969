#pragma once
// Scenes built by hand, so tests need no importer.

#include <assimp/scene.h>

#include <memory>

namespace tw2::convert3d::testing {

// One triangle in the XY plane, with texture coordinates when `uvs`.
inline aiMesh* one_triangle_mesh(bool uvs) {
  auto* mesh = new aiMesh;
  mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
  mesh->mNumVertices = 3;
  mesh->mVertices = new aiVector3D[3]{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  if (uvs) {
    mesh->mTextureCoords[0] = new aiVector3D[3]{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh->mNumUVComponents[0] = 2;
  }
  mesh->mNumFaces = 1;
  mesh->mFaces = new aiFace[1];
  mesh->mFaces[0].mNumIndices = 3;
  mesh->mFaces[0].mIndices = new unsigned[3]{0, 1, 2};
  return mesh;
}

// One textured triangle on node `node_name` below the root; no material.
inline std::unique_ptr<aiScene> one_triangle_scene(const char* node_name) {
  auto scene = std::make_unique<aiScene>();
  scene->mRootNode = new aiNode("root");
  auto* node = new aiNode(node_name);
  node->mParent = scene->mRootNode;
  scene->mRootNode->mChildren = new aiNode*[1]{node};
  scene->mRootNode->mNumChildren = 1;
  node->mMeshes = new unsigned[1]{0};
  node->mNumMeshes = 1;
  scene->mMeshes = new aiMesh*[1]{one_triangle_mesh(true)};
  scene->mNumMeshes = 1;
  return scene;
}

}  // namespace tw2::convert3d::testing
