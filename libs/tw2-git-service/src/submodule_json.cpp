#include "tw2/git_service/submodule_json.hpp"

#include "tw2/git/text.hpp"
#include "tw2/git_service/arena_tree.hpp"

namespace tw2::git_service {
namespace {

using Json = nlohmann::ordered_json;

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

Json lossy_or_null(const std::optional<std::string>& value) { return value ? Json(git::utf8_lossy(*value)) : Json(); }

// Subjects and author names come raw from git log: one commit with bytes that
// are not UTF-8 must not fail the whole card.
Json commit_summaries_json(const std::vector<git::SubmoduleCommitSummary>& commits) {
  Json out = Json::array();
  for (const auto& c : commits) {
    Json j;
    j["id"] = git::utf8_lossy(c.id);
    j["subject"] = git::utf8_lossy(c.subject);
    j["author"] = git::utf8_lossy(c.author);
    j["timestamp"] = c.timestamp;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

Json submodule_commits_json(const std::optional<git::SubmoduleCommitList>& commits) {
  if (!commits) return nullptr;
  Json out;
  out["present"] = commits->present;
  out["added"] = commit_summaries_json(commits->added);
  out["removed"] = commit_summaries_json(commits->removed);
  out["truncated"] = commits->truncated;
  return out;
}

Json submodule_conflict_json(const std::optional<git::SubmoduleConflictSides>& sides) {
  if (!sides) return nullptr;
  Json out;
  out["ours"] = lossy_or_null(sides->ours);
  out["theirs"] = lossy_or_null(sides->theirs);
  return out;
}

Json repo_row_json(const git::RepoRow& row) {
  Json out;
  // Folder and branch names are bytes on disk: one repository whose name is
  // not UTF-8 must not make the whole list unwritable.
  out["path"] = git::utf8_lossy(row.path);
  out["name"] = git::utf8_lossy(row.name);
  out["depth"] = row.depth;
  out["state"] = git::submodule_row_state_text(row.state);
  out["branch"] = lossy_or_null(row.branch);
  out["detached"] = row.detached;
  out["head"] = lossy_or_null(row.head);
  out["commitsToPull"] = row.commits_to_pull;
  out["commitsToPush"] = row.commits_to_push;
  out["hasChanges"] = row.has_changes;
  out["relation"] = git::submodule_relation_text(row.relation);
  out["recorded"] = lossy_or_null(row.recorded);
  out["versionAhead"] = row.version_ahead;
  out["versionBehind"] = row.version_behind;
  out["merging"] = row.merging;
  out["fetchPaused"] = lossy_or_null(row.fetch_paused);
  out["hasRemote"] = row.has_remote;
  out["section"] = row.section;
  return out;
}

Json submodule_card_json(const git::SubmoduleCard& card) {
  Json out;
  out["name"] = git::utf8_lossy(card.name);
  out["path"] = git::utf8_lossy(card.path);
  // .gitmodules bytes, like the commit texts: they must not make the whole
  // card unwritable.
  out["url"] = lossy_or_null(card.url);
  out["webUrl"] = lossy_or_null(card.web_url);
  out["configuredBranch"] = lossy_or_null(card.configured_branch);
  out["info"] = card.info ? submodule_info_json(*card.info) : Json();
  out["active"] = card.active;
  out["from"] = text_or_null(card.from);
  out["to"] = text_or_null(card.to);
  out["commits"] = submodule_commits_json(card.commits);
  out["conflict"] = submodule_conflict_json(card.conflict);
  return out;
}

}  // namespace tw2::git_service
