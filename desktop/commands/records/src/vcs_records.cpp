/*
 * Builds JSON replies from plain records, field by field. The ordered JSON type keeps keys in the
 * order of assignment, so moving a line changes the output. Text that may hold bad bytes is
 * converted before it is stored, because the library's default dump throws on invalid UTF-8. Small
 * helpers cover optional text and lists, and larger records nest the smaller builders: the working
 * copy status uses those for path status and running operation, the timeline those for commits and
 * tags. The functions share no mutable state.
 */
#include "tw2/commands/records/vcs_records.hpp"

#include <cmath>

#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::commands {
namespace {

using nlohmann::ordered_json;
using dispatch::lossy_text;

// An absent value becomes null while an empty string stays "", so a reader can tell them apart.
// Both branches are spelled as JSON values to give the conditional one type.
ordered_json opt_text(const std::optional<std::string>& v) { return v ? ordered_json(lossy_text(*v)) : ordered_json(nullptr); }

ordered_json paths(const std::vector<std::string>& v) {
  // A default JSON value is null; starting from an array makes an empty list come out as [].
  ordered_json out = ordered_json::array();
  for (const auto& p : v) out.push_back(lossy_text(p));
  return out;
}

ordered_json path_reasons(const std::vector<git::PathReason>& v) {
  ordered_json out = ordered_json::array();
  for (const auto& r : v) {
    ordered_json e;
    e["path"] = lossy_text(r.path);
    // The reason is sent as its text, not as the enum's number, so reordering the enum does not
    // change the reply.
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
  // The fixed 64-bit type keeps the stored number the same on every platform.
  j["index"] = static_cast<std::uint64_t>(e.index);
  j["message"] = lossy_text(e.message);
  j["branch"] = opt_text(e.branch);
  j["parent_sha"] = e.parent_sha;
  j["timestamp"] = e.timestamp;
  return j;
}

// The two-word keys are camelCase here, unlike the snake_case of the neighbouring records.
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
  // Readers must take a missing key as an empty list; the other lists are present even when empty.
  if (!r.kept_removed.empty()) j["keptRemoved"] = path_reasons(r.kept_removed);
  return j;
}

// A missing operation and the explicit None variant give the same object, {"type":"None"}, so
// callers need not care which one they hold. The object is never null.
ordered_json in_progress_op_json(const std::optional<git::InProgressOp>& op) {
  ordered_json j;
  if (!op) {
    j["type"] = "None";
    return j;
  }
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        namespace ops = git::in_progress_ops;
        if constexpr (std::is_same_v<T, ops::None>) {
          j["type"] = "None";
        } else if constexpr (std::is_same_v<T, ops::Merge>) {
          j["type"] = "Merge";
          j["source_branch"] = lossy_text(v.source_branch);
          j["target_branch"] = lossy_text(v.target_branch);
          j["conflict_paths"] = paths(v.conflict_paths);
        } else if constexpr (std::is_same_v<T, ops::Rebase>) {
          j["type"] = "Rebase";
          j["source_branch"] = lossy_text(v.source_branch);
          j["target_branch"] = lossy_text(v.target_branch);
          j["commit_subject"] = lossy_text(v.commit_subject);
          j["current_step"] = v.current_step;
          j["total_steps"] = v.total_steps;
          j["conflict_paths"] = paths(v.conflict_paths);
        } else if constexpr (std::is_same_v<T, ops::Stale>) {
          j["type"] = "Stale";
          j["conflict_paths"] = paths(v.conflict_paths);
        } else {
          // The last branch serves both remaining variants, which have the same fields. A new
          // variant with these fields would compile and be labelled Revert, so give it a branch of
          // its own above.
          j["type"] = std::is_same_v<T, ops::CherryPick> ? "CherryPick" : "Revert";
          // Read raw from git's marker file, which need not hold a clean id.
          j["commit_sha"] = lossy_text(v.commit_sha);
          j["commit_subject"] = lossy_text(v.commit_subject);
          j["current_step"] = v.current_step;
          j["total_steps"] = v.total_steps;
          j["conflict_paths"] = paths(v.conflict_paths);
        }
      },
      *op);
  return j;
}

ordered_json path_status_json(const git::WorkingCopyFileStatus& s) {
  using Kind = git::WorkingCopyFileStatus::Kind;
  // Indexed by the enum's numeric value, so the names must stay in the order of the enum's
  // declaration, with an entry added for every new kind.
  static constexpr const char* names[] = {"Unchanged", "Modified", "Added", "Deleted", "Renamed",
                                          "Copied", "Untracked", "Ignored", "Conflicted"};
  const char* name = names[static_cast<int>(s.kind)];
  // Modified gives the plain string "Modified", while Renamed from a.txt gives
  // {"Renamed":{"from":"a.txt"}}. Only these two kinds use the source path.
  if (s.kind != Kind::Renamed && s.kind != Kind::Copied) return name;
  ordered_json from;
  from["from"] = lossy_text(s.from);
  ordered_json j;
  j[name] = std::move(from);
  return j;
}

ordered_json working_copy_status_json(const git::WorkingCopyStatus& s,
                                      const std::map<std::string, ConflictFileMetadata>& conflicts) {
  ordered_json entries = ordered_json::array();
  for (const auto& e : s.entries) {
    ordered_json entry;
    entry["path"] = lossy_text(e.path);
    entry["index_status"] = path_status_json(e.index_status);
    entry["worktree_status"] = path_status_json(e.worktree_status);
    // Null marks an entry without submodule state, which differs from an object whose three flags
    // are all false.
    if (e.submodule_state) {
      ordered_json sub;
      sub["commit_changed"] = e.submodule_state->commit_changed;
      sub["has_tracked_changes"] = e.submodule_state->has_tracked_changes;
      sub["has_untracked_changes"] = e.submodule_state->has_untracked_changes;
      entry["submodule_state"] = std::move(sub);
    } else {
      entry["submodule_state"] = nullptr;
    }
    entry["head_oid"] = opt_text(e.head_object_id);
    entries.push_back(std::move(entry));
  }
  ordered_json j;
  j["entries"] = std::move(entries);
  j["branch"] = opt_text(s.branch);
  j["is_detached"] = s.is_detached;
  j["is_unborn"] = s.is_unborn;
  // Mind the names: this key carries the status's own head_oid, while the head_oid key inside an
  // entry comes from that entry's head_object_id.
  j["head_commit"] = opt_text(s.head_oid);
  j["in_progress"] = in_progress_op_json(s.in_progress);
  j["is_merging"] = s.is_merging;
  j["is_rebasing"] = s.is_rebasing;
  // Made an object up front so that a call without conflicts, the default, writes {} and not null.
  ordered_json meta = ordered_json::object();
  for (const auto& [path, m] : conflicts) {
    ordered_json v;
    v["thumbnail_key"] = opt_text(m.thumbnail_key);
    v["object_class"] = opt_text(m.object_class);
    v["display_name"] = opt_text(m.display_name);
    v["is_submodule"] = m.is_submodule;
    // The key gets the same conversion as the entry paths, so a reader can look up metadata by the
    // path it received, even for a name with bad bytes.
    meta[lossy_text(path)] = std::move(v);
  }
  j["conflict_metadata"] = std::move(meta);
  if (s.conflict_side_revs) {
    ordered_json revs;
    revs["ours_rev"] = lossy_text(s.conflict_side_revs->ours_rev);
    revs["theirs_rev"] = lossy_text(s.conflict_side_revs->theirs_rev);
    j["conflict_side_revs"] = std::move(revs);
  } else {
    j["conflict_side_revs"] = nullptr;
  }
  j["needs_sync"] = s.needs_sync;
  return j;
}

ordered_json commit_info_json(const git::CommitInfo& c) {
  ordered_json j;
  j["id"] = c.id;
  j["message"] = lossy_text(c.message);
  j["author"] = lossy_text(c.author);
  j["author_email"] = lossy_text(c.author_email);
  j["author_timestamp"] = c.author_timestamp;
  j["committer"] = lossy_text(c.committer);
  j["committer_email"] = lossy_text(c.committer_email);
  j["committer_timestamp"] = c.committer_timestamp;
  // Parent ids reuse the path list helper, which only converts text; a root commit gives [].
  j["parents"] = paths(c.parents);
  j["author_id"] = opt_text(c.author_id);
  j["branch"] = opt_text(c.branch);
  return j;
}

ordered_json commit_tag_json(const git::CommitTag& t) {
  ordered_json j;
  j["name"] = lossy_text(t.name);
  j["oid"] = t.oid;
  j["is_annotated"] = t.is_annotated;
  // The three annotation fields are forced to null for a lightweight tag, even if the record holds
  // values for them. The timestamp below does not depend on the tag's kind.
  j["annotation"] = t.is_annotated ? opt_text(t.annotation) : ordered_json(nullptr);
  j["tagger"] = t.is_annotated ? opt_text(t.tagger) : ordered_json(nullptr);
  j["tagger_email"] = t.is_annotated ? opt_text(t.tagger_email) : ordered_json(nullptr);
  j["timestamp"] = t.timestamp ? ordered_json(*t.timestamp) : ordered_json(nullptr);
  return j;
}

ordered_json timeline_commits_json(const std::vector<git::TimelineCommit>& commits) {
  ordered_json out = ordered_json::array();
  for (const auto& c : commits) {
    ordered_json j;
    j["commit"] = commit_info_json(c.commit);
    j["is_local_only"] = c.is_local_only;
    j["is_remote_only"] = c.is_remote_only;
    j["is_server_merge"] = c.is_server_merge;
    // A commit without tags still carries an empty array.
    ordered_json tags = ordered_json::array();
    for (const auto& t : c.tags) tags.push_back(commit_tag_json(t));
    j["tags"] = std::move(tags);
    out.push_back(std::move(j));
  }
  return out;
}

ordered_json lane_sets_json(const std::optional<LaneSets>& lanes) {
  if (!lanes) return nullptr;
  const auto& l = *lanes;
  ordered_json j;
  j["branch_id"] = opt_text(l.branch_id);
  j["parent_id"] = opt_text(l.parent_id);
  j["pending_count"] = l.pending_count;
  ordered_json names = ordered_json::object();
  // The source map is unordered, so these inner keys come in no fixed order, unlike the keys
  // around them.
  for (const auto& [k, v] : l.branch_names) names[lossy_text(k)] = lossy_text(v);
  j["branch_names"] = std::move(names);
  j["branch_only"] = paths(l.branch_only);
  j["parent_only"] = paths(l.parent_only);
  j["parent_ref"] = lossy_text(l.parent_ref);
  j["truncated"] = l.truncated;
  j["parent_merged"] = paths(l.parent_merged);
  j["parent_walk_base"] = opt_text(l.parent_walk_base);
  j["behind_only"] = l.behind_only;
  return j;
}

ordered_json cad_open_result_json(const CadOpenResult& r) {
  // NaN and the infinities have no JSON number form, so they become null already in the value, not
  // only when it is dumped.
  auto number = [](double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); };
  ordered_json j;
  j["source"] = lossy_text(r.source);
  j["scene_key"] = opt_text(r.scene_key);
  if (r.sheet) {
    ordered_json sheet = ordered_json::array();
    // A bad coordinate is replaced in place, which keeps the array at four items: {0, NaN, 10, 5}
    // gives [0.0,null,10.0,5.0].
    for (double v : *r.sheet) sheet.push_back(number(v));
    j["sheet"] = std::move(sheet);
  } else {
    j["sheet"] = nullptr;
  }
  j["points"] = r.points ? ordered_json(*r.points) : ordered_json(nullptr);
  // Null here covers both an absent scale and one that is not finite; a reader cannot tell which.
  j["metres_per_unit"] = r.metres_per_unit ? number(*r.metres_per_unit) : ordered_json(nullptr);
  return j;
}

}  // namespace tw2::commands
