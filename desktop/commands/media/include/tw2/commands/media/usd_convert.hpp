#pragma once
// Models the built-in converter does not read become GLB files through the
// bundled `usdcat` tool: run with a fixed command line and an empty
// environment but for its own folders, watched for exit, cancel and a
// time-out, then its GLB is repaired for the viewer (mipmapped sampling,
// skinned nodes at the scene root) and its animations listed.
//
// Blocking: the caller's thread polls the child every `poll` step. One reader
// thread per call drains the child's standard error. A child that exits is
// waited for together with its reader; a killed child is reaped but its
// reader is left to finish alone, since a helper that left the child's
// process group may hold the pipe open for as long as it runs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tw2::commands::media {

struct UsdcatLimits {
  std::chrono::milliseconds timeout{180'000};  // exactly this much is not yet a time-out
  std::chrono::milliseconds poll{50};
};

// The animation names of the GLB written to `output`, or the message:
// "USD sidecar is not bundled - USD conversion unavailable", "path segment
// contains separator `:`", "usdcat spawn: {}", "stderr reader panicked",
// "usdcat failed (exit: {}): {}", "cancelled", "usd conversion timed out", or
// one of the GLB messages.
// A source beginning with "-" is passed as "./..." so it is never an option.
std::expected<std::vector<std::string>, std::string> convert_usd_with_usdcat(
    const std::filesystem::path& source, const std::filesystem::path& output,
    const std::optional<std::filesystem::path>& tool_folder, const std::function<bool()>& cancelled,
    UsdcatLimits limits = {});

// The 20 bytes a GLB starts with ("glTF", version 2, the total length, the
// JSON length, "JSON") for a JSON chunk of `json_length` bytes followed by
// `rest_length` bytes; "GLB too large: {} bytes of JSON and {} bytes after it
// do not fit its 32-bit length" when the total does not fit 32 bits.
std::expected<std::string, std::string> glb_container_head(std::uint64_t json_length, std::uint64_t rest_length);

// Rewrites the GLB in place. Errors: the system's text, "output is not a
// GLB", "GLB JSON chunk out of bounds", "GLB JSON parse: {}", "the USD
// stage flattened to no geometry - referenced layers or textures are
// probably not available locally" and "GLB too large: {}" (the file is then
// left untouched).
std::expected<void, std::string> fix_up_usd_glb(const std::filesystem::path& path);

// "name" of each animation, "Animation {n}" (from 1) where it has none.
std::expected<std::vector<std::string>, std::string> read_glb_animation_names(const std::filesystem::path& path);

}  // namespace tw2::commands::media
