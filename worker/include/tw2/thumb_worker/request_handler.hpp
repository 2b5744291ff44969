#pragma once
// Dispatch of one request line by file kind, and the server loop around it.
// Single-threaded: one request at a time, one reply per non-empty line, in
// the order of the requests, after the output file is written or the failure
// is known.

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "tw2/thumb_worker/protocol.hpp"

namespace tw2::thumb_worker {

// Renders 3D model files; the worker makes one for its whole life.
class ModelRenderer {
 public:
  virtual ~ModelRenderer() = default;
  // Writes a `size` by `size` PNG of `src` at `out`, lit by `hdri` when that
  // is not empty (an environment image of an earlier call never carries
  // over). The error is the text of the reply.
  virtual std::expected<void, std::string> render(const std::string& src, const std::string& out, int size,
                                                  const std::string& hdri) = 0;
};

// The reply line for `line`, or none for a line with no characters. Sources
// ending in ".skel" (case-sensitive) go to the Spine renderer, then
// `kind` "cineware" to the Cinema 4D preview, everything else to `models`.
// Sizes outside 1..4096 are refused before dispatch. Exceptions of a
// renderer become the request's error reply; the worker stays up.
std::optional<std::string> handle_request_line(std::string_view line, ModelRenderer& models);

// Writes the ready line, then serves `in` line by line (a last line without a
// line feed included) until it ends, flushing each reply. Returns 0, or 1
// when a reply cannot be written (`out` has failed: its reader is gone).
int serve(std::istream& in, std::ostream& out, ModelRenderer& models);

}  // namespace tw2::thumb_worker
