#include "tw2/commands/records/vcs_records.hpp"

#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::commands {
namespace {

using nlohmann::ordered_json;
using dispatch::lossy_text;

ordered_json opt_text(const std::optional<std::string>& v) { return v ? ordered_json(lossy_text(*v)) : ordered_json(nullptr); }

ordered_json paths(const std::vector<std::string>& v) {
  ordered_json out = ordered_json::array();
  for (const auto& p : v) out.push_back(lossy_text(p));
  return out;
}

ordered_json path_reasons(const std::vector<git::PathReason>& v) {
  ordered_json out = ordered_json::array();
  for (const auto& r : v) {
    ordered_json e;
    e["path"] = lossy_text(r.path);
    e["reason"] = std::string(git::kept_reason_text(r.reason));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

ordered_json changed_file_entry_json(const git::ChangedFileEntry& e) {
  ordered_json j;
  j["path"] = lossy_text(e.path);
  j["old_path"] = opt_text(e.old_path);
  j["status"] = e.status;
  j["additions"] = e.additions;
  j["deletions"] = e.deletions;
  j["is_binary"] = e.is_binary;
  j["thumbnail_key"] = opt_text(e.thumbnail_key);
  j["display_name"] = opt_text(e.display_name);
  j["object_class"] = opt_text(e.object_class);
  j["is_sparse"] = e.is_sparse;
  j["is_submodule"] = e.is_submodule;
  j["old_commit"] = opt_text(e.old_commit);
  j["new_commit"] = opt_text(e.new_commit);
  return j;
}

ordered_json changed_file_entries_json(const std::vector<git::ChangedFileEntry>& entries) {
  ordered_json out = ordered_json::array();
  for (const auto& e : entries) out.push_back(changed_file_entry_json(e));
  return out;
}

ordered_json pull_state_json(const git::PullStateInfo& s) {
  ordered_json j;
  j["commits_to_pull"] = s.commits_to_pull;
  j["commits_to_push"] = s.commits_to_push;
  j["files_to_pull"] = paths(s.files_to_pull);
  j["files_to_push"] = paths(s.files_to_push);
  j["conflicting_paths"] = paths(s.conflicting_paths);
  j["has_conflicting_pending_changes"] = s.has_conflicting_pending_changes;
  j["recommended_strategy"] = std::string(git::pull_strategy_name(s.recommended_strategy));
  j["timed_out"] = s.timed_out;
  j["unpublished"] = s.unpublished;
  return j;
}

ordered_json stash_entry_json(const git::StashEntry& e) {
  ordered_json j;
  j["index"] = static_cast<std::uint64_t>(e.index);
  j["message"] = lossy_text(e.message);
  j["branch"] = opt_text(e.branch);
  j["parent_sha"] = e.parent_sha;
  j["timestamp"] = e.timestamp;
  return j;
}

ordered_json submodule_update_report_json(const git::SubmoduleUpdateReport& r) {
  ordered_json j;
  j["skipped"] = path_reasons(r.skipped);
  ordered_json failed = ordered_json::array();
  for (const auto& f : r.failed) {
    ordered_json e;
    e["path"] = lossy_text(f.path);
    e["error"] = lossy_text(f.error);
    failed.push_back(std::move(e));
  }
  j["failed"] = std::move(failed);
  j["detached"] = paths(r.detached);
  j["keptSparse"] = paths(r.kept_sparse);
  if (!r.kept_removed.empty()) j["keptRemoved"] = path_reasons(r.kept_removed);
  return j;
}

}  // namespace tw2::commands
