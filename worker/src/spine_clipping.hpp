#pragma once
// Clipping of render commands by a clipping attachment's polygon: the
// polygon (any simple polygon, either winding) is cut into triangles, and
// each triangle of a command is clipped against each of them, so concave
// polygons clip exactly and no area is drawn twice.

#include <array>
#include <vector>

#include "tw2/thumb_worker/spine_skeleton.hpp"

namespace tw2::thumb_worker {

class SpineClipper {
 public:
  // `polygon`: x, y pairs in the commands' coordinates. Fewer than three
  // points clips everything away.
  explicit SpineClipper(const std::vector<float>& polygon);

  // Replaces the command's triangles by their parts inside the polygon;
  // page coordinates are interpolated, the colour is kept.
  void clip(RenderCommand& cmd) const;

 private:
  std::vector<std::array<float, 6>> pieces_;  // counter-clockwise triangles
};

}  // namespace tw2::thumb_worker
