#include "tw2/git_service/submodule_json.hpp"

#include "tw2/git_service/arena_tree.hpp"

namespace tw2::git_service {
namespace {

using Json = nlohmann::ordered_json;

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

Json commit_summary_json(const git::SubmoduleCommitSummary& commit) {
  Json out;
  out["id"] = commit.id;
  out["subject"] = commit.subject;
  out["author"] = commit.author;
  out["timestamp"] = commit.timestamp;
  return out;
}

Json commit_list_json(const git::SubmoduleCommitList& list) {
  Json added = Json::array();
  for (const auto& c : list.added) added.push_back(commit_summary_json(c));
  Json removed = Json::array();
  for (const auto& c : list.removed) removed.push_back(commit_summary_json(c));
  Json out;
  out["present"] = list.present;
  out["added"] = std::move(added);
  out["removed"] = std::move(removed);
  out["truncated"] = list.truncated;
  return out;
}

}  // namespace

Json repo_row_json(const git::RepoRow& row) {
  Json out;
  out["path"] = row.path;
  out["name"] = row.name;
  out["depth"] = row.depth;
  out["state"] = git::submodule_row_state_text(row.state);
  out["branch"] = text_or_null(row.branch);
  out["detached"] = row.detached;
  out["head"] = text_or_null(row.head);
  out["commitsToPull"] = row.commits_to_pull;
  out["commitsToPush"] = row.commits_to_push;
  out["hasChanges"] = row.has_changes;
  out["relation"] = git::submodule_relation_text(row.relation);
  out["recorded"] = text_or_null(row.recorded);
  out["versionAhead"] = row.version_ahead;
  out["versionBehind"] = row.version_behind;
  out["merging"] = row.merging;
  out["fetchPaused"] = text_or_null(row.fetch_paused);
  out["hasRemote"] = row.has_remote;
  out["section"] = row.section;
  return out;
}

Json submodule_card_json(const git::SubmoduleCard& card) {
  Json out;
  out["name"] = card.name;
  out["path"] = card.path;
  out["url"] = text_or_null(card.url);
  out["webUrl"] = text_or_null(card.web_url);
  out["configuredBranch"] = text_or_null(card.configured_branch);
  out["info"] = card.info ? Json(submodule_info_json(*card.info)) : Json();
  out["active"] = card.active;
  out["from"] = text_or_null(card.from);
  out["to"] = text_or_null(card.to);
  out["commits"] = card.commits ? commit_list_json(*card.commits) : Json();
  Json conflict;
  if (card.conflict) {
    conflict["ours"] = text_or_null(card.conflict->ours);
    conflict["theirs"] = text_or_null(card.conflict->theirs);
  }
  out["conflict"] = std::move(conflict);
  return out;
}

}  // namespace tw2::git_service
