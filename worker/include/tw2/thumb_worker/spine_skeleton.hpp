#pragma once
// Reader of Spine's JSON skeleton format (3.8 and 4.x) and the posing that
// turns a skeleton into textured, coloured triangles.
//
// What it covers: bones with translation, rotation, scale and shear
// (inheriting the full parent transform), slots with colour, setup attachment
// and blend mode, skins (the 4.x list and the 3.x object), region and mesh
// attachments (weighted or not), clipping polygons (convex or not), and the
// first frame of an animation's bone (rotate, translate, scale, shear) and
// slot (attachment, colour) timelines. Not covered: constraints (IK,
// transform, path, physics), bones that inherit less than the whole parent
// transform, deform and draw order timelines, linked meshes. The binary
// ".skel" form is not read.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/thumb_worker/spine_atlas.hpp"

namespace tw2::thumb_worker {

enum class SpineBlendMode { Normal, Additive, Multiply, Screen };

// Triangles of one attachment, in draw order. Positions are in world units
// with y growing downwards (as canvas rows do); one packed colour per vertex:
// alpha in bits 24-31, red 16-23, green 8-15, blue 0-7, the product of the
// skeleton's, the slot's and the attachment's colours.
struct RenderCommand {
  std::vector<float> positions;  // x, y pairs
  std::vector<float> uvs;        // u, v pairs, 0..1 across the page
  std::vector<std::uint32_t> colors;
  std::vector<std::uint16_t> indices;
  SpineBlendMode blend = SpineBlendMode::Normal;
  const PageTexture* texture = nullptr;  // owned by the atlas
};

struct SkeletonBounds {
  float x = 0, y = 0, width = 0, height = 0;
};

struct PosedSkeleton {
  std::vector<RenderCommand> commands;
  // Box around the visible attachments' vertices; width and height are 0 or
  // less when there are none.
  SkeletonBounds bounds;
};

// Reads the skeleton, chooses its skin (the non-"default" skin with most
// attachments, the earlier on equal counts; the first skin when all are
// "default"), poses it in the first frame of its first animation (or its
// setup pose) and collects its render commands. Errors: the reader's text
// (bad JSON, unknown bone or slot, a region the atlas lacks).
std::expected<PosedSkeleton, std::string> pose_spine_skeleton(std::string_view json_text, const SpineAtlas& atlas);

}  // namespace tw2::thumb_worker
