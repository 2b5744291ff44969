#pragma once
// The CAD viewer's scenes of EAGLE schematics, Gerber jobs (a whole board)
// and single Gerber or drill files, drawn from the bytes the drawing load
// read. Failures are "nothing to draw" (nothing drawable, or a file its
// reader refuses) or `TooLarge`. Stateless; any thread.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "tw2/commands/media/cad_jobs.hpp"

namespace tw2::commands::media {

// Every placed sheet on a white ground, y flipped to the viewer's.
DrawingLoadOutcome eagle_schematic_scene(const std::vector<std::uint8_t>& bytes);
// Board, top copper, top solder mask, top silkscreen and drills, in that
// order; the job's layer files are read beside `job_path`.
DrawingLoadOutcome gerber_job_scene(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& job_path);
// One layer in its kind's colour; `extension` lower case.
DrawingLoadOutcome gerber_file_scene(const std::vector<std::uint8_t>& bytes, std::string_view extension);

}  // namespace tw2::commands::media
