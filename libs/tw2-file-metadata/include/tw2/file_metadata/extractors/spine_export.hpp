#pragma once
// Spine projects (".spine"): the Spine editor installed on the machine
// exports the project to a binary skeleton with a packed atlas, the render
// worker draws that skeleton, and the picture becomes the thumbnail. The
// export is shared with the Spine preview command.
//
// Both block their caller: up to three editor runs of up to 120 s, then up
// to 120 s for the render. Each extraction works in its own folder.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tw2/file_metadata/provider/extractor.hpp"
#include "tw2/file_metadata/worker/thumbnail_worker_pool.hpp"

namespace tw2::file_metadata {

struct SpineExportError {
  enum class Kind { NotInstalled, ProfessionalRequired, Failed, Timeout };
  Kind kind = Kind::Failed;
  std::string text;  // Failed
  // "NotInstalled", "ProfessionalRequired", "Failed(\"...\")", "Timeout".
  std::string debug() const;
};

// "/Applications/Spine.app/Contents/MacOS/Spine", then the same below $HOME.
std::vector<std::filesystem::path> spine_editor_candidates();

// The export settings for a maximum page size (pow-of-two pages at 2048).
std::string spine_export_settings(std::uint32_t max_page);

struct SpineExportOptions {
  std::vector<std::filesystem::path> editors = spine_editor_candidates();
  std::chrono::seconds limit{120};  // a run longer than limit - 1 whole seconds is killed
};

// Runs the first editor that exists; retries with 3072 and 4096 pages when
// the images do not fit. Errors: NotInstalled, ProfessionalRequired,
// Failed ("write settings: ...", "spawn Spine: ...", "wait Spine: ...", the
// text after "ERROR:", "unknown Spine export error"), Timeout.
std::expected<void, SpineExportError> run_spine_export(const std::filesystem::path& project,
                                                       const std::filesystem::path& export_folder,
                                                       const SpineExportOptions& options = {});

// The first entry of the listing whose extension is exactly ".skel".
std::optional<std::filesystem::path> find_exported_skeleton(const std::filesystem::path& export_folder);

class SpineExtractor final : public FileExtractor {
 public:
  explicit SpineExtractor(std::shared_ptr<ThumbnailWorkerPool> pool, SpineExportOptions options = {})
      : pool_(std::move(pool)), options_(std::move(options)) {}
  std::vector<std::string> extensions() const override { return {"spine"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;

 private:
  std::shared_ptr<ThumbnailWorkerPool> pool_;
  SpineExportOptions options_;
};

}  // namespace tw2::file_metadata
