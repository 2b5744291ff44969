#pragma once
// The JSON forms the front end reads of the submodule overview's rows and of
// one submodule's card. Fields appear in the order the front end documents;
// absent values are null. The card's `info` is the tree's SubmoduleInfo form.

#include <optional>

#include <nlohmann/json.hpp>

#include "tw2/git/repo_rows.hpp"
#include "tw2/git/submodule_card.hpp"

namespace tw2::git_service {

nlohmann::ordered_json repo_row_json(const git::RepoRow& row);
nlohmann::ordered_json submodule_card_json(const git::SubmoduleCard& card);
// The card's "commits" and "conflict" values, null when absent. Texts that are
// not UTF-8 are written with U+FFFD, so these cannot fail a reply.
nlohmann::ordered_json submodule_commits_json(const std::optional<git::SubmoduleCommitList>& commits);
nlohmann::ordered_json submodule_conflict_json(const std::optional<git::SubmoduleConflictSides>& sides);

}  // namespace tw2::git_service
