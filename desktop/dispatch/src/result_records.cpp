/*
 * Turns result structs into the ordered JSON that commands reply with. Members appear in the order
 * they are assigned, since ordered_json keeps insertion order, and an absent optional is written
 * as null rather than left out. Paths, messages and other outside text pass through lossy_text
 * here, because the reply channel mends only errors and sends a success as it is.
 */
#include "tw2/dispatch/result_records.hpp"

#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::dispatch {
namespace {

using nlohmann::ordered_json;

template <typename T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Absent and empty stay apart: no value gives null, an empty string gives "".
ordered_json opt_text(const std::optional<std::string>& v) {
  return v ? ordered_json(lossy_text(*v)) : ordered_json(nullptr);
}

ordered_json texts(const std::vector<std::string>& v) {
  // Begun as an array, so an empty list is written as [] and not as null.
  ordered_json out = ordered_json::array();
  for (const auto& s : v) out.push_back(lossy_text(s));
  return out;
}

}  // namespace

ordered_json to_ordered_json(const FfmpegStatus& r) {
  ordered_json j;
  j["available"] = r.available;
  j["path"] = opt_text(r.path);
  j["version"] = opt_text(r.version);
  j["encoder"] = opt_text(r.encoder);
  j["manual_path"] = opt_text(r.manual_path);
  j["manual_path_valid"] = opt(r.manual_path_valid);
  j["disabled"] = r.disabled;
  return j;
}

ordered_json to_ordered_json(const RestoreCounts& r) {
  ordered_json j;
  j["restored"] = r.restored;
  j["skipped"] = r.skipped;
  return j;
}

ordered_json to_ordered_json(const FileContentReply& r) {
  ordered_json j;
  j["content"] = opt_text(r.content);
  j["is_binary"] = r.is_binary;
  j["size"] = r.size;
  return j;
}

ordered_json to_ordered_json(const SpinePrepareResult& r) {
  ordered_json skeletons = ordered_json::array();
  for (const auto& s : r.skeletons) {
    ordered_json e;
    e["skel_path"] = lossy_text(s.skel_path);
    e["atlas_path"] = lossy_text(s.atlas_path);
    e["page_paths"] = texts(s.page_paths);
    skeletons.push_back(std::move(e));
  }
  ordered_json j;
  j["skeletons"] = std::move(skeletons);
  j["export_version"] = r.export_version;
  j["spine_installed"] = r.spine_installed;
  return j;
}

ordered_json to_ordered_json(const StackedCommitOutcome& r) {
  ordered_json j;
  j["outcome"] = r.outcome;
  j["committed"] = texts(r.committed);
  j["pushed"] = texts(r.pushed);
  // This record mixes in camelCase keys where the others use snake_case; the keys are what the
  // page reads, so they must not be evened out.
  j["failedRepo"] = opt_text(r.failed_repo);
  j["message"] = opt_text(r.message);
  j["errorEnvelope"] = opt_text(r.error_envelope);
  j["conflictingPaths"] = texts(r.conflicting_paths);
  // A default-made json is null, so an outcome that set no submodules still sends an object.
  j["submodules"] = r.submodules.is_null() ? ordered_json::object() : r.submodules;
  return j;
}

ordered_json to_ordered_json(const ChangeSummary& r) {
  ordered_json j;
  j["additions"] = r.additions;
  j["deletions"] = r.deletions;
  j["modified"] = r.modified;
  j["added"] = r.added;
  j["deleted"] = r.deleted;
  j["renamed"] = r.renamed;
  return j;
}

ordered_json to_ordered_json(const CommitFilesPage& r) {
  ordered_json j;
  // An unset list goes out as [] for the same reason: a reader can loop over it without a null
  // test.
  j["entries"] = r.entries.is_null() ? ordered_json::array() : r.entries;
  j["total_count"] = r.total_count;
  j["summary"] = to_ordered_json(r.summary);
  return j;
}

ordered_json stash_apply_result_json(const std::optional<ordered_json>& conflict) {
  ordered_json j;
  // The key is present without a conflict too, holding null.
  j["conflict"] = conflict ? *conflict : ordered_json(nullptr);
  return j;
}

ordered_json commit_file_tree_json(ordered_json folders, ordered_json files) {
  ordered_json j;
  j["folders"] = std::move(folders);
  j["files"] = std::move(files);
  return j;
}

}  // namespace tw2::dispatch
