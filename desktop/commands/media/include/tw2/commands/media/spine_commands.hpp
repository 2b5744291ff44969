#pragma once
// `spine_prepare`: the Spine editor's binary export of a project's Spine
// file, made once per file version into "spine-previews" (one folder per
// key, coalesced per key) and listed for the page; without an installed
// editor the reply says so. `spine_seed_preview` is refused in this build.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/media/media_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands::media {

void install_spine_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<MediaState> state);

struct SpineExportOutcome {
  enum class Kind { Exported, NotInstalled, Failed };
  Kind kind = Kind::Failed;
  std::string message;
};

// Runs the first existing editor of `editors` with "--update 4.3.XX --input
// {project} --output {folder} --export {settings}", retrying with a larger
// atlas page while the editor reports that an image does not fit.
SpineExportOutcome run_spine_export(const std::vector<std::filesystem::path>& editors,
                                    const std::filesystem::path& project, const std::filesystem::path& output);

// Clears and recreates `output` ("mkdir: {}"), then exports into it.
SpineExportOutcome run_spine_export_job(const std::vector<std::filesystem::path>& editors,
                                        const std::filesystem::path& project, const std::filesystem::path& output);

// Folders of the preview folder, oldest first, until 80 % of the ceiling
// remains; never the newest.
void trim_spine_preview_folder(const CacheFolder& folder);

}  // namespace tw2::commands::media
