#pragma once
// Small steps the entry, path and directory staging share.

#include <expected>

#include "vossel/error_set/context_steps.hpp"
#include "vossel/stage/stage_entry.hpp"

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

}  // namespace vossel::stage::detail

namespace vossel::stage {
namespace flags = state::node_flags;
using detail::fail;
using detail::filter_or_none;
using detail::kLogAlways;
using error_set::StageError;
}  // namespace vossel::stage
