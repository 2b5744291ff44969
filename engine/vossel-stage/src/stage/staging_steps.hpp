#pragma once
// Small steps the entry, path and directory staging share.

#include <expected>

#include "vossel/error_set/context_steps.hpp"
#include "vossel/stage/stage_entry.hpp"
#include "vossel/stage/staging_run.hpp"

namespace vossel::stage::detail {

// Lines the user has to act on go to the log sink past the level filter.
inline constexpr std::uint32_t kLogAlways = 5;

// `error` with the frame `context`.
template <class T>
StageResult<T> fail(error_set::StageError error, const char* context) {
  return error_set::add_context<error_set::StageError>(StageResult<T>(std::unexpected(std::move(error))), context);
}

// The repository's filter, or one without rules.
inline const filter::RepositoryFilter& filter_or_none(const StagingRepository& repository) {
  static const filter::RepositoryFilter kNone;
  return repository.filter ? *repository.filter : kNone;
}

// Holds the directories-in-progress gauge raised for one directory walk and
// lowers it however the walk ends: a task that throws is reported by the run
// while it goes on showing the gauge.
class DirectoryInProgress {
 public:
  explicit DirectoryInProgress(StagingTally& tally) : tally_(tally) { tally_.enter_directory(); }
  ~DirectoryInProgress() { tally_.leave_directory(); }
  DirectoryInProgress(const DirectoryInProgress&) = delete;
  DirectoryInProgress& operator=(const DirectoryInProgress&) = delete;

 private:
  StagingTally& tally_;
};

}  // namespace vossel::stage::detail

namespace vossel::stage {
namespace flags = state::node_flags;
using detail::DirectoryInProgress;
using detail::fail;
using detail::filter_or_none;
using detail::kLogAlways;
using error_set::StageError;
}  // namespace vossel::stage
