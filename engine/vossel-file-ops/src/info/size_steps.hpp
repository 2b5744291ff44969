#pragma once
// The join of a size walk's child steps, shared by both walks.

#include <asio/awaitable.hpp>
#include <optional>

#include "vossel/file_ops/size_walks.hpp"
#include "vossel/state/task_group.hpp"

namespace vossel::file_ops {

using SizeSteps = state::TaskGroup<InfoResult<std::uint64_t>>;

// Takes every outcome of `steps`, adding sizes to `total` (modulo 2^64). The
// first error is kept in `failure` (a step that ended abnormally is
// "Internal task failure"); later ones are dropped.
inline asio::awaitable<void> drain_size_steps(SizeSteps& steps, std::uint64_t& total,
                                              std::optional<FileInfoError>& failure) {
  while (auto outcome = co_await steps.next()) {
    if (!*outcome) {
      if (!failure) failure = FileInfoError::internal("task ended abnormally").context(kInternalTaskFailure);
    } else if (!**outcome) {
      if (!failure) failure = std::move(**outcome).error();
    } else {
      total += ***outcome;
    }
  }
}

}  // namespace vossel::file_ops
