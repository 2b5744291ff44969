#pragma once
// What the parts of a status take from the opened repository: its filter in
// the form the walks use, its file probe, and its states as diff sides.

#include <memory>

#include "vossel/diff/state_diff.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/state_data/file_change_probe.hpp"

namespace vossel::status {

// The repository's ignore and view rules for the state walks.
std::shared_ptr<const state::RepositoryFilter> status_walk_filter(const repository::Repository& repository);

// The probe that compares working files with nodes. With `read_only` the
// modified times it learns are kept in a pending list that is never stored,
// so a read-only status writes no record.
std::shared_ptr<state_data::FileProbe> status_file_probe(const repository::Repository& repository, bool read_only);

// A diff between `from` and `to` of the repository below `below` (none: the
// whole states), with the status's options and filter; linked repositories
// are entered through the local store.
diff::StateDiffRequest status_diff_request(const repository::Repository& repository, state::SharedState from,
                                           state::SharedState to, std::optional<state::PathValue> below);
// The same through another store access (a layer's repository).
diff::StateDiffRequest status_diff_request_through(const repository::Repository& repository,
                                                   std::shared_ptr<const state::StoreAccess> access,
                                                   state::SharedState from, state::SharedState to,
                                                   std::optional<state::PathValue> below);

}  // namespace vossel::status
