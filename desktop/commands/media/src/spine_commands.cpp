#include "tw2/commands/media/spine_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "tw2/commands/media/ffmpeg_tools.hpp"
#include "tw2/commands/media/preview_keys.hpp"
#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::commands::media {

namespace fs = std::filesystem;
using nlohmann::json;
using dispatch::CommandArgs;
using dispatch::CommandResult;

namespace {

std::vector<fs::path> standard_spine_editors() {
  std::vector<fs::path> out{"/Applications/Spine.app/Contents/MacOS/Spine"};
  if (const char* home = std::getenv("HOME"); home && *home)
    out.push_back(fs::path(home) / "Applications/Spine.app/Contents/MacOS/Spine");
  return out;
}

// The editor's export settings: binary skeleton, packed atlas.
std::string export_settings(int page) {
  json s = json::object();
  s["class"] = "export-binary";
  s["extension"] = ".skel";
  s["packAtlas"] = {{"maxWidth", page}, {"maxHeight", page}, {"combineSubdirectories", true}};
  return s.dump();
}

}  // namespace

SpineExportOutcome run_spine_export(const std::vector<fs::path>& editors, const fs::path& project, const fs::path& output) {
  std::optional<fs::path> editor;
  for (const auto& e : editors.empty() ? standard_spine_editors() : editors) {
    std::error_code ec;
    if (fs::exists(e, ec)) {
      editor = e;
      break;
    }
  }
  if (!editor) return {SpineExportOutcome::Kind::NotInstalled, {}};
  const fs::path settings = output / "export.json";
  for (int page = 2048; page <= 16384; page *= 2) {
    {
      std::ofstream out(settings, std::ios::binary | std::ios::trunc);
      out << export_settings(page);
      if (!out) return {SpineExportOutcome::Kind::Failed, "write export settings: " + settings.string()};
    }
    // The runner keeps the output of a failed run in its message.
    auto ran = run_ffmpeg(*editor, {"--update", "4.3.XX", "--input", project.native(), "--output", output.native(),
                                    "--export", settings.native()},
                          FfmpegRunLimits{std::chrono::minutes(10), std::nullopt, nullptr});
    std::string text = ran ? *ran : ran.error().detail;
    if (text.find("Image does not fit within max page size") != std::string::npos) continue;
    if (!ran) {
      if (ran.error().kind == FfmpegError::Kind::CouldNotStart) return {SpineExportOutcome::Kind::Failed, "spawn Spine: " + ran.error().detail};
      if (text.find("Spine Professional") != std::string::npos) return {SpineExportOutcome::Kind::Failed, "Spine Professional is required"};
      auto at = text.find("ERROR:");
      if (at != std::string::npos) return {SpineExportOutcome::Kind::Failed, text.substr(at, text.find('\n', at) - at)};
      return {SpineExportOutcome::Kind::Failed, "unknown Spine export error"};
    }
    std::error_code ec;
    fs::remove(settings, ec);
    if (!folder_has_skel(output)) return {SpineExportOutcome::Kind::Failed, "spine export produced no .skel"};
    return {SpineExportOutcome::Kind::Exported, {}};
  }
  return {SpineExportOutcome::Kind::Failed, "unknown Spine export error"};
}

SpineExportOutcome run_spine_export_job(const std::vector<fs::path>& editors, const fs::path& project,
                                        const fs::path& output) {
  std::error_code ec;
  fs::remove_all(output, ec);
  ec.clear();
  fs::create_directories(output, ec);
  if (ec) return {SpineExportOutcome::Kind::Failed, "mkdir: " + ec.message()};
  return run_spine_export(editors, project, output);
}

void trim_spine_preview_folder(const CacheFolder& folder) {
  struct Entry {
    struct timespec mtime;
    std::uint64_t size;
    fs::path path;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder.path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::uint64_t size = 0;
    std::error_code inner;
    for (fs::directory_iterator f(it->path(), inner); !inner && f != fs::directory_iterator(); f.increment(inner)) {
      struct stat fst {};
      if (::stat(f->path().c_str(), &fst) == 0 && S_ISREG(fst.st_mode)) size += static_cast<std::uint64_t>(fst.st_size);
    }
    entries.push_back({st.st_mtim, size, it->path()});
  }
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  if (total <= folder.max_bytes) return;
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  const std::uint64_t target = folder.max_bytes * 8 / 10;
  std::uint64_t excess = total > target ? total - target : 0;
  for (std::size_t i = 0; i + 1 < entries.size() && excess > 0; ++i) {
    std::error_code rm;
    fs::remove_all(entries[i].path, rm);
    if (!rm) excess -= std::min(excess, entries[i].size);
  }
}

namespace {

CommandResult spine_fail(std::string text) { return std::unexpected(json(std::move(text))); }

CommandResult spine_prepare(MediaState& state, const CommandArgs& a) {
  auto project = dispatch::read_uuid(a, "projectId");
  if (!project) return std::unexpected(project.error());
  auto rel = dispatch::read_string(a, "relPath");
  if (!rel) return std::unexpected(rel.error());
  auto force = dispatch::read_bool(a, "force");
  if (!force) return std::unexpected(force.error());
  auto source = resolve_project_file_path(state, *project, *rel);
  if (!source) return spine_fail(source.error());
  auto key = spine_cache_key(*source);
  if (!key) return spine_fail(key.error());
  auto folder = create_cache_folder(state.data_dir / "conversions" / "spine-previews", kSpineCacheBytes);
  if (!folder) return spine_fail(folder.error());
  const fs::path output = folder->path / *key;
  if (!*force && folder_has_skel(output)) return to_json(scan_spine_export_folder(output));
  auto lock = state.locks->acquire("spine-" + *key);
  std::lock_guard held(*lock);
  if (!*force && folder_has_skel(output)) return to_json(scan_spine_export_folder(output));
  SpineExportOutcome outcome;
  try {
    outcome = run_spine_export_job(state.spine_editors, *source, output);
  } catch (const std::exception& e) {
    return spine_fail(std::string("the Spine export task failed: ") + e.what());
  }
  switch (outcome.kind) {
    case SpineExportOutcome::Kind::Exported:
      trim_spine_preview_folder(*folder);
      return to_json(scan_spine_export_folder(output));
    case SpineExportOutcome::Kind::NotInstalled: {
      SpineExportScan none;
      none.spine_installed = false;
      return to_json(none);
    }
    case SpineExportOutcome::Kind::Failed: break;
  }
  return spine_fail("spine export failed: " + outcome.message);
}

}  // namespace

void install_spine_commands(dispatch::Dispatcher& d, std::shared_ptr<MediaState> state) {
  d.set_body("spine_prepare", [state](const CommandArgs& a) { return spine_prepare(*state, a); });
  d.set_body("spine_seed_preview", [](const CommandArgs& a) -> CommandResult {
    auto project = dispatch::read_uuid(a, "projectId");
    if (!project) return std::unexpected(project.error());
    for (const char* key : {"relPath", "srcDir"}) {
      auto v = dispatch::read_string(a, key);
      if (!v) return std::unexpected(v.error());
    }
    return spine_fail("spine_seed_preview is test-only");
  });
}

}  // namespace tw2::commands::media
