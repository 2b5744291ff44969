/*
 * Builds the request a status diff runs on: two states read through one store access, a filter, an
 * optional subtree and an opener for linked states. The shorter builder hands the repository's own
 * access to the longer one, so their settings cannot drift apart. The file probe is made
 * separately.
 */
#include "vossel/status/status_repository.hpp"

#include "vossel/diff/filter_adapter.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/status/collected_changes.hpp"

namespace vossel::status {

std::shared_ptr<const state::RepositoryFilter> status_walk_filter(const repository::Repository& repository) {
  if (!repository.filter) return state::admit_all_filter();
  return std::make_shared<diff::RuleSetFilter>(repository.filter);
}

std::shared_ptr<state_data::FileProbe> status_file_probe(const repository::Repository& repository, bool read_only) {
  auto probe = repository::make_file_probe(repository);
  // A read-only probe gets a fresh pending store in place of the one it was made with.
  if (read_only) probe->pending = std::make_shared<state::RecordsStore>();
  return probe;
}

diff::StateDiffRequest status_diff_request(const repository::Repository& repository, state::SharedState from,
                                           state::SharedState to, std::optional<state::PathValue> below) {
  return status_diff_request_through(repository, repository.access, std::move(from), std::move(to), std::move(below));
}

diff::StateDiffRequest status_diff_request_through(const repository::Repository& repository,
                                                   std::shared_ptr<const state::StoreAccess> access,
                                                   state::SharedState from, state::SharedState to,
                                                   std::optional<state::PathValue> below) {
  diff::StateDiffRequest request;
  // Copied here and moved on the next line; swapped, this side would get a null access.
  request.from = diff::DiffSide{access, std::move(from)};
  request.to = diff::DiffSide{std::move(access), std::move(to)};
  // The root counts as no path, so below stays unset for both.
  if (below && !below->is_root()) request.below = std::move(below);
  request.filter = status_walk_filter(repository);
  request.filter_mode = state::filter_mode::Both;
  request.options = kStatusDiffOptions;
  request.authorize = [](const state::RepositoryId&) { return true; };
  request.open_link = state::local_store_link_opener(repository.record->stores.immutable);
  return request;
}

}  // namespace vossel::status
