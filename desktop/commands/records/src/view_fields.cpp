/*
 * Builds ordered JSON for folder, stash, submodule, sparse and worktree records; ordered_json
 * keeps insertion order, so the assignments here fix the key order. Names, paths, branches and
 * error messages pass through lossy_text, since dump() throws on bytes that are not UTF-8. An
 * absent optional or an empty variant becomes JSON null.
 */
#include "tw2/commands/records/view_fields.hpp"

#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::commands {
namespace {

using nlohmann::ordered_json;
using dispatch::lossy_text;

ordered_json opt_text(const std::optional<std::string>& v) { return v ? ordered_json(lossy_text(*v)) : ordered_json(nullptr); }

}  // namespace

ordered_json folders_json(const std::vector<FolderSummary>& folders) {
  ordered_json out = ordered_json::array();
  for (const auto& f : folders) {
    ordered_json j;
    j["name"] = lossy_text(f.name);
    j["path"] = lossy_text(f.path);
    j["file_count"] = f.file_count;
    ordered_json counts = ordered_json::array();
    for (const auto& c : f.status_counts) {
      ordered_json e;
      e["status"] = c.status;
      e["count"] = c.count;
      counts.push_back(std::move(e));
    }
    j["status_counts"] = std::move(counts);
    out.push_back(std::move(j));
  }
  return out;
}

ordered_json stash_conflict_json(const std::optional<StashConflictInfo>& conflict) {
  if (!conflict) return nullptr;
  ordered_json j;
  j["branch"] = opt_text(conflict->branch);
  ordered_json paths = ordered_json::array();
  for (const auto& p : conflict->paths) paths.push_back(lossy_text(p));
  j["paths"] = std::move(paths);
  return j;
}

ordered_json submodule_load_state_json(SubmoduleLoadState state) {
  // The enumerator's numeric value is the index, so these strings must follow the declaration
  // order of SubmoduleLoadState. An enumerator added without its string would read past the array.
  static constexpr const char* names[] = {"loaded", "sparse", "notLoaded", "disconnected", "error"};
  return names[static_cast<int>(state)];
}

ordered_json sparse_mode_json(SparseMode mode) {
  static constexpr const char* names[] = {"disabled", "cone", "noncone"};
  return names[static_cast<int>(mode)];
}

ordered_json worktree_removal_json(const WorktreeRemoval& removal) {
  // With monostate ruled out here and the finished case tested next, the std::get below can only
  // meet WorktreeRemovalFailed.
  if (std::holds_alternative<std::monostate>(removal)) return nullptr;
  ordered_json j;
  if (const auto* done = std::get_if<WorktreeRemovalDone>(&removal))
    j["outcome"] = done->leftovers_on_disk ? "leftoversOnDisk" : "complete";
  else
    j["error"] = lossy_text(std::get<WorktreeRemovalFailed>(removal).message);
  return j;
}

}  // namespace tw2::commands
