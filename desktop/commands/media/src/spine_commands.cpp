/*
 * Prepares previews of Spine projects by running the Spine editor into a cache folder named after
 * the project's key. A request first looks for a finished export, then takes a lock for that key,
 * looks again and only then exports. After a successful export the oldest folders are pruned if
 * the store is over its limit, and the new folder is scanned for the reply.
 */
#include "tw2/commands/media/spine_commands.hpp"
#include "tw2/commands/media/blocking_jobs.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "tw2/commands/media/preview_keys.hpp"
#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::commands::media {

namespace fs = std::filesystem;
using nlohmann::json;
using dispatch::CommandArgs;
using dispatch::CommandResult;

// The old output goes first, since a leftover .skel would make an export that wrote nothing look
// successful. Success therefore means that the editor reported success and a .skel is there.
std::expected<void, file_metadata::SpineExportError> export_spine_project(const std::vector<fs::path>& editors,
                                                                          const fs::path& project,
                                                                          const fs::path& output) {
  std::error_code ec;
  fs::remove_all(output, ec);
  ec.clear();
  fs::create_directories(output, ec);
  if (ec)
    return std::unexpected(
        file_metadata::SpineExportError{file_metadata::SpineExportError::Kind::Failed, "mkdir: " + ec.message()});
  file_metadata::SpineExportOptions options;
  // An empty list leaves the editors that the options hold by default.
  if (!editors.empty()) options.editors = editors;
  auto exported = file_metadata::run_spine_export(project, output, options);
  // An editor that exits cleanly but writes nothing has not exported.
  if (exported && !folder_has_skel(output))
    return std::unexpected(file_metadata::SpineExportError{file_metadata::SpineExportError::Kind::Failed,
                                                           "spine export produced no .skel"});
  return exported;
}

// Gives the folder's own modification time and the summed size of the regular files directly
// inside it. Links and the contents of subfolders are not counted.
std::optional<SpinePreviewEntry> read_spine_preview_entry(const fs::directory_entry& entry) {
  // Never through a link: a link to a folder elsewhere is no export of ours.
  struct stat st {};
  if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  SpinePreviewEntry out{st.st_mtim, 0, entry.path()};
  std::error_code ec;
  for (fs::directory_iterator it(entry.path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat file {};
    if (::lstat(it->path().c_str(), &file) == 0 && S_ISREG(file.st_mode))
      out.size += static_cast<std::uint64_t>(file.st_size);
  }
  return out;
}

// Does nothing up to the limit; above it, removes the oldest folders until about 80% is left, so
// that not every export triggers another pruning. With a limit of 100 and folders of 30, 25 and 65
// from old to new, the excess is 120 - 80 = 40; removing 30 and 25 covers it and 65 stays.
void prune_spine_previews(const CacheFolder& store) {
  std::vector<SpinePreviewEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(store.path, ec);
  if (ec) return;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (auto entry = read_spine_preview_entry(*it)) entries.push_back(std::move(*entry));
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  if (total <= store.max_bytes) return;
  std::stable_sort(entries.begin(), entries.end(), [](const SpinePreviewEntry& a, const SpinePreviewEntry& b) {
    return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                  : a.modified.tv_nsec < b.modified.tv_nsec;
  });
  const std::uint64_t target = store.max_bytes * 8 / 10;
  std::uint64_t excess = total > target ? total - target : 0;
  // The bound i + 1 spares the newest folder even when it exceeds the limit by itself, as the
  // export just made may be.
  for (std::size_t i = 0; i + 1 < entries.size() && excess > 0; ++i) {
    std::error_code rm;
    fs::remove_all(entries[i].path, rm);
    // A folder that could not be removed does not lower the excess, so the next one is tried. The
    // min keeps the unsigned value from wrapping below zero.
    if (!rm) excess -= std::min(excess, entries[i].size);
  }
}

namespace {

CommandResult spine_fail(std::string text) { return std::unexpected(json(std::move(text))); }

// The editor's own words where it gave some; the two kinds without a text
// get a sentence of ours.
std::string export_error_text(const file_metadata::SpineExportError& error) {
  switch (error.kind) {
    case file_metadata::SpineExportError::Kind::Failed: return error.text;
    case file_metadata::SpineExportError::Kind::ProfessionalRequired: return "Spine Professional is required";
    case file_metadata::SpineExportError::Kind::Timeout: return "the Spine editor took too long";
    case file_metadata::SpineExportError::Kind::NotInstalled: return "the Spine editor is not installed";
  }
  return {};
}

// With force set, both cache checks are skipped and the export runs again, even if another request
// finished one while this one waited.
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
  // This look needs no lock, so a finished export is served without waiting for others.
  if (!*force && folder_has_skel(output)) return to_json(scan_spine_export_folder(output));
  // The prefix keeps these locks apart from those that the 3D conversions take from the same
  // table.
  auto lock = state.locks->acquire("spine-" + *key);
  std::lock_guard held(*lock);
  // Another request may have exported the same key during the wait for the lock; its result is
  // used instead of starting the editor again.
  if (!*force && folder_has_skel(output)) return to_json(scan_spine_export_folder(output));
  std::expected<void, file_metadata::SpineExportError> exported;
  try {
    exported = export_spine_project(state.spine_editors, *source, output);
  } catch (const std::exception& e) {
    return spine_fail(std::string("the Spine export task failed: ") + e.what());
  }
  if (exported) {
    // Pruning runs before the scan, so the reply describes what is still on disk.
    prune_spine_previews(*folder);
    return to_json(scan_spine_export_folder(output));
  }
  // A missing editor is a normal answer with spine_installed set to false, not an error, so the
  // caller can tell it from a failed export.
  if (exported.error().kind == file_metadata::SpineExportError::Kind::NotInstalled) {
    SpineExportScan none;
    none.spine_installed = false;
    return to_json(none);
  }
  return spine_fail("spine export failed: " + export_error_text(exported.error()));
}

}  // namespace

void install_spine_commands(dispatch::Dispatcher& d, std::shared_ptr<MediaState> state) {
  set_blocking_body(d, "spine_prepare", state, [state](const CommandArgs& a) { return spine_prepare(*state, a); });
  // The arguments are checked as for a real command, so bad ones get their own error; a
  // well-formed call is then refused.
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
