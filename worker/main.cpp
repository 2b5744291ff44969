// tw-thumb-worker: renders thumbnails for the desktop program, one JSON
// request per line on standard input (server mode), or extracts one Cinema 4D
// preview named on the command line (one-shot mode, result in the exit code).
#include <signal.h>

#include <exception>
#include <iostream>
#include <span>

#include "tw2/thumb_worker/cineware_preview.hpp"
#include "tw2/thumb_worker/command_line.hpp"
#include "tw2/thumb_worker/render_3d.hpp"
#include "tw2/thumb_worker/request_handler.hpp"

int main(int argc, char** argv) {
  using namespace tw2::thumb_worker;
  std::span<const char* const> args(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
  if (auto one_shot = parse_one_shot(args)) {
    try {
      return cineware_extract_preview(one_shot->src.c_str(), one_shot->out.c_str(), one_shot->size);
    } catch (...) {
      return 1;  // the document could not be loaded
    }
  }
  // Replies whose reader has gone must end the worker through its own loop,
  // which removes its private folder, not by the signal.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    auto renderer = VtkModelRenderer::create();
    if (!renderer) {
      std::cerr << "worker init failed: " << renderer.error() << '\n';
      return 1;
    }
    std::ios::sync_with_stdio(false);
    return serve(std::cin, std::cout, **renderer);
  } catch (const std::exception& e) {
    std::cerr << "worker init failed: " << e.what() << '\n';
    return 1;
  }
}
