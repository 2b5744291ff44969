#pragma once
// `spine_prepare`: the Spine editor's binary export of a project's Spine
// file, made once per file version into "spine-previews" (one folder per
// key, coalesced per key) and listed for the page; without an installed
// editor the reply says so. `spine_seed_preview` is refused in this build.

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/media/media_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/file_metadata/extractors/spine_export.hpp"

namespace tw2::commands::media {

void install_spine_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<MediaState> state);

// Empties `output` (a link in its place is removed, not followed), creates
// it again ("mkdir: {}") and runs the Spine editor's export into it (the
// file-metadata library's export, first existing editor of `editors`, the
// standard places when empty); the export's error unchanged, and "spine
// export produced no .skel" when it succeeds without one.
std::expected<void, file_metadata::SpineExportError> export_spine_project(
    const std::vector<std::filesystem::path>& editors, const std::filesystem::path& project,
    const std::filesystem::path& output);

struct SpinePreviewEntry {
  std::timespec modified{};
  std::uint64_t size = 0;  // the regular files directly inside
  std::filesystem::path path;
};
// One listing entry of the store: a folder (not a link to one) with a
// readable modification time; none otherwise.
std::optional<SpinePreviewEntry> read_spine_preview_entry(const std::filesystem::directory_entry& entry);

// Export folders of the store, oldest first, until 80 % of the ceiling
// remains; never the newest. Loose files and links are neither counted nor
// removed.
void prune_spine_previews(const CacheFolder& store);

}  // namespace tw2::commands::media
