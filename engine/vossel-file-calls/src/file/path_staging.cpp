/*
 * Prepares what staging needs from an open repository and stages one path with it.
 * make_staging_repository builds the shared record; stage_path_from combines that record, the
 * run's shared trackers and one target into a request. A target with another store access than the
 * record's gets an adjusted copy, so that the shared record stays as it is.
 */
#include "path_staging.hpp"

#include "vossel/filter/repository_filter.hpp"
#include "vossel/stage/stage_path.hpp"
#include "vossel/repository/file_probe.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

stage::StageResult<std::string> require_working_tree_path(const repository::Repository& repository) {
  if (repository.working_tree.empty())
    return std::unexpected(error_set::StageError::internal("repository context has no working-tree path"));
  return repository.working_tree.string();
}

stage::SharedStagingRepository make_staging_repository(const repository::Repository& repository) {
  auto staging = std::make_shared<stage::StagingRepository>();
  staging->access = repository.access;
  staging->filter = repository.filter;
  staging->probe = repository::make_file_probe(repository);
  staging->open_link = state::local_store_link_opener(repository.record->stores.immutable);
  // A linked repository's rules are the ignore file of its own folder; the
  // view and instance rule files belong to the top repository.
  staging->linked_filter = [root = repository.working_tree](const state::RepositoryId&, const state::PathValue& mount)
      -> stage::StageResult<std::shared_ptr<const filter::RepositoryFilter>> {
    // Each call reads the ignore text again. With the root /w and the mount lib/a it comes from
    // /w/lib/a; the two empty arguments take the place of the view and instance rules.
    auto rules = filter::compose_repository_filter(
        filter::read_working_copy_ignore_text(root / std::string(path::path_ref_as_str(mount))), {}, {});
    if (!rules)
      return std::unexpected(error_set::StageError(std::move(rules).error()).context("Failed to load repository filter"));
    return std::make_shared<const filter::RepositoryFilter>(std::move(*rules));
  };
  staging->working_tree = repository.working_tree.string();
  return staging;
}

asio::awaitable<stage::StageResult<StagedPath>> stage_path_from(const PathStagingRun& run, PathStagingTarget target,
                                                                StageOptions options) {
  stage::PathStageRequest request;
  request.repository = run.staging;
  // Compares pointers, not contents: a second access object for the same store also counts as
  // different.
  if (target.access != run.staging->access) {
    auto layer = std::make_shared<stage::StagingRepository>(*run.staging);
    layer->access = target.access;
    // A fresh cache, so that reference states read through the run's own access are not used for
    // this target.
    layer->base = std::make_shared<state::ReferenceStateCache>();
    request.repository = std::move(layer);
  }
  request.state = target.state;
  request.prefix = std::move(target.prefix);
  request.start = target.start;
  request.path = std::move(target.path);
  request.operation = run.operation;
  request.tally = run.tally;
  request.touched = run.touched;
  request.resolved_prefixes = run.resolved_prefixes;
  // Again object identity. A layer's target gets neither the discard list nor the left-out
  // folders, so staging can enter the layer's own folder, which left_out would close to it.
  const bool own_tree = target.state == run.discard_state;
  request.discard = own_tree ? run.discards : nullptr;
  if (own_tree) request.left_out = run.left_out;
  request.options = options;
  auto staged = co_await stage::stage_single_path(std::move(request));
  if (!staged) co_return std::unexpected(std::move(staged).error());
  co_return StagedPath{staged->node, staged->state};
}

}  // namespace vossel::file
