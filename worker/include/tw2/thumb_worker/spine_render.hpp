#pragma once
// Spine skeleton thumbnails drawn without a graphics interface: the posed
// skeleton's triangles are rasterised into a floating-point canvas of
// S = 4·max(size, 256) pixels a side, box-filtered down to `size` and written
// as an RGBA PNG.

#include <cstdint>
#include <string>
#include <vector>

#include "tw2/thumb_worker/spine_skeleton.hpp"

namespace tw2::thumb_worker {

// The skeleton at `src` (Spine's JSON form, whatever its extension) with the
// atlas beside it ("<src stem>.atlas", else the first "*.atlas" of its
// folder) is drawn at `size` by `size` pixels into the PNG `out`. Returns
// false with `error` set to "atlas/texture load failed: <atlas path>",
// "skeleton load failed: <reason>", "empty skeleton bounds" or
// "png write failed: <out>". `size` must lie in 1..4096 (the caller checks);
// may throw std::bad_alloc, and std::filesystem::filesystem_error when the
// atlas's name cannot be looked up for another reason than its absence.
bool renderSpineToPng(const std::string& src, const std::string& out, int size, std::string& error);

// One transformed vertex: canvas position, page coordinates, vertex colour.
struct Vtx {
  float x, y, u, v, r, g, b, a;
};

// The rasteriser and reduction on their own, for the tests: draws `commands`
// placed by `bounds` and returns size·size RGBA bytes (not premultiplied).
std::vector<std::uint8_t> rasterise_skeleton(const std::vector<RenderCommand>& commands, const SkeletonBounds& bounds,
                                             int size);

}  // namespace tw2::thumb_worker
