#pragma once
// The JSON forms the front end reads of the submodule overview's rows and of
// one submodule's card. Fields appear in the order the front end documents;
// absent values are null. The card's `info` is the tree's SubmoduleInfo form.

#include <nlohmann/json.hpp>

#include "tw2/git/repo_rows.hpp"
#include "tw2/git/submodule_card.hpp"

namespace tw2::git_service {

nlohmann::ordered_json repo_row_json(const git::RepoRow& row);
nlohmann::ordered_json submodule_card_json(const git::SubmoduleCard& card);

}  // namespace tw2::git_service
