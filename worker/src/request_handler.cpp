/*
 * Answers requests read one per line, with one reply for each line that is not empty. serve()
 * announces readiness and hands each line to handle_request_line(), which parses it, lets
 * dispatch() choose the renderer and turns the outcome or an exception into reply text. A bad
 * request therefore costs one failed reply and the loop goes on. It ends with 0 when input runs
 * out and with 1 when a write fails.
 */
#include "tw2/thumb_worker/request_handler.hpp"

#include <cstdint>
#include <exception>
#include <istream>
#include <ostream>

#include "tw2/thumb_worker/cineware_preview.hpp"
#include "tw2/thumb_worker/memory_footprint.hpp"
#include "tw2/thumb_worker/spine_render.hpp"

namespace tw2::thumb_worker {
namespace {

struct Outcome {
  bool ok = false;
  std::string error;
};

Outcome dispatch(const Request& request, ModelRenderer& models) {
  // Only the low 32 bits count, read as signed: 4294967552 is taken as 256.
  const auto size = static_cast<std::int32_t>(static_cast<std::uint32_t>(request.size));
  if (size < kMinSize || size > kMaxSize)
    return {false, "size out of range: " + std::to_string(size) + " (1 to 4096)"};
  const std::string& src = request.src;
  // Tested before kind, so a .skel file goes to the Spine renderer even when the request says
  // "cineware".
  if (src.size() >= 5 && src.ends_with(".skel")) {
    std::string error;
    bool ok = renderSpineToPng(src, request.out, size, error);
    return {ok, ok ? std::string() : error};
  }
  if (request.kind == "cineware") {
    int result = cineware_extract_preview(src.c_str(), request.out.c_str(), size);
    if (result == 0) return {true, {}};
    return {false, "cineware preview unavailable"};
  }
  auto rendered = models.render(src, request.out, size, request.hdri);
  if (!rendered) return {false, rendered.error()};
  return {true, {}};
}

}  // namespace

std::optional<std::string> handle_request_line(std::string_view line, ModelRenderer& models) {
  if (line.empty()) return std::nullopt;
  auto request = parse_request(line);
  if (!request) return reply(request.error().id, false, request.error().text, memory_footprint());
  Outcome outcome;
  try {
    outcome = dispatch(*request, models);
  } catch (const std::exception& e) {
    outcome = {false, e.what()};
  } catch (...) {
    outcome = {false, "unknown failure"};
  }
  // The footprint is taken after the render released its memory.
  return reply(request->id, outcome.ok, outcome.error, memory_footprint());
}

int serve(std::istream& in, std::ostream& out, ModelRenderer& models) {
  out << kReadyLine << std::flush;
  std::string line;
  while (std::getline(in, line)) {
    // Stays empty for an empty line, which gets no reply.
    std::optional<std::string> answer;
    try {
      answer = handle_request_line(line, models);
    } catch (const std::exception& e) {
      // Out of memory while parsing or replying: still one reply per line.
      answer = reply(-1, false, e.what(), memory_footprint());
    }
    // A reply that cannot be written has no reader left to ask for more.
    if (answer && !(out << *answer << std::flush)) return 1;
  }
  return 0;
}

}  // namespace tw2::thumb_worker
