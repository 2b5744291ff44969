#pragma once
// The worker's 3D renderer: one offscreen render window for the worker's
// whole life, each request loading one model into an emptied scene.
// glTF and GLB files are imported directly; every other format the project's
// 3D conversion reads is converted to a temporary GLB first.
//
// Rendering needs an X display (the system's VTK renders through GLX only;
// tests and headless hosts run the worker under Xvfb). Without one the
// renderer is still made, and each render fails with a message saying so.

#include <expected>
#include <memory>
#include <string>

#include "tw2/thumb_worker/request_handler.hpp"

namespace tw2::thumb_worker {

class VtkModelRenderer final : public ModelRenderer {
 public:
  // Makes the window with ambient lighting from the environment image,
  // ambient occlusion, anti-aliasing and tone mapping on, and no grid or
  // overlays. Silences the library's own messages.
  static std::expected<std::unique_ptr<VtkModelRenderer>, std::string> create();
  ~VtkModelRenderer() override;

  // Frames the model (bounds, zoom 0.9, then 20 degrees azimuth and 20
  // elevation), renders it over the background and writes a PNG at `out`
  // whatever its extension. The scene is emptied afterwards, also on failure.
  std::expected<void, std::string> render(const std::string& src, const std::string& out, int size,
                                          const std::string& hdri) override;

 private:
  struct Impl;
  explicit VtkModelRenderer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw2::thumb_worker
