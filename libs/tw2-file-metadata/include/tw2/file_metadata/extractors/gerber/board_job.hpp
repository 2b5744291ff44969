#pragma once
// Gerber job files (".gbrjob", JSON): the fabrication files of one board with
// their functions, read into the layers the board picture draws. Listed
// paths must stay inside the job's folder, also after symbolic links are
// resolved; a file that leads elsewhere counts as missing. Refusals are one
// line on standard error: "[tw2-file-metadata] gerber job: no board, {reason}".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/file_metadata/extractors/gerber/layer.hpp"

namespace tw2::file_metadata::gerber {

inline constexpr std::size_t kMaxJobBytes = 1u << 20;
inline constexpr std::size_t kMaxJobEntries = 256;
inline constexpr std::size_t kMaxDrillFiles = 16;

struct JobFileEntry {
  std::string path;
  std::optional<std::string> file_function;
  std::uint8_t file_polarity = 2;  // 0 positive, 1 negative, 2 not given
};

struct BoardLayers {
  std::vector<GerberLayer> drills;
  std::optional<GerberLayer> outline, copper, mask, silkscreen;
  bool mask_openings = true;  // the mask file draws the openings
  std::uint64_t objects_left = 2'000'000;
  std::uint64_t points_left = 20'000'000;
};

enum class BoardSlot { outline, copper, mask, silkscreen };

// Non-empty entry list, or nothing.
std::optional<std::vector<JobFileEntry>> parse_gerber_job(std::span<const std::uint8_t> bytes);
std::optional<BoardSlot> board_slot_from_file_function(std::string_view file_function);
// Folded fields: trimmed, ASCII lower case, "solderpaste" -> "paste", "profile" -> "profile,np".
std::string normalise_file_function(std::string_view file_function);
// Takes the layer's objects and points from the board's budget when they fit.
bool charge_board_budget(BoardLayers& board, const GerberLayer& layer);
// Drill files ("drl", "xln", "exc", ASCII case ignored) beside the job whose
// stem is the job's (without one trailing "-job") or that followed by "-",
// sorted by path. Empty when the job's stem is missing or not UTF-8; nothing
// when the folder cannot be listed, a matching entry's metadata cannot be
// read, or a 17th file matches. Opens no file.
std::optional<std::vector<std::filesystem::path>> find_job_drill_files(const std::filesystem::path& job_path);
inline std::optional<std::vector<std::filesystem::path>> gerber_file_role(const std::filesystem::path& job_path) {
  return find_job_drill_files(job_path);
}

// Reads the job and every file it names. `skip_time_test` drops the rule
// that listed files may be at most 60 seconds newer than the job. Fails with
// "not a Gerber job file", "the job's time cannot be read" or "no board,
// {reason}" (the refusal that standard error shows).
std::expected<BoardLayers, std::string> read_gerber_job(std::span<const std::uint8_t> bytes,
                                                        const std::filesystem::path& job_path, bool skip_time_test);

}  // namespace tw2::file_metadata::gerber
