// The current anchor with its branch, read and written through the
// repository's records. Instances from before the branch record keep the
// anchor in the engine folder's file "current": the state id, then the
// branch id, 48 bytes (more are ignored).

#include <algorithm>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/io/io_driver.hpp"
#include "in_progress_merge_support.hpp"
#include "vossel/repository/anchor_branch.hpp"

namespace vossel::merge {

namespace {

constexpr const char* kLegacyAnchorFile = "current";
constexpr std::size_t kLegacyAnchorSize = 48;
constexpr const char* kInstanceLogTarget = "vossel_revision::instance";

}  // namespace

asio::awaitable<MergeResult<CurrentAnchor>> poll_load_current_anchor(const repository::Repository& repository) {
  auto record = co_await repository::load_current_anchor_record(repository);
  if (!record) co_return std::unexpected(MergeError(std::move(record).error()));
  CurrentAnchor anchor{record->revision, record->branch};
  if (record->branch_recorded) co_return anchor;

  auto bytes = co_await io::io_driver_read_whole_file(io::default_io_driver(),
                                                      repository.engine_folder / kLegacyAnchorFile);
  // The reader's own complaint (missing file, short file) says less than this.
  if (!bytes || !*bytes || (*bytes)->size() < kLegacyAnchorSize)
    co_return std::unexpected(MergeError::internal("anchor branch is missing"));
  const auto& file = **bytes;
  std::copy_n(file.begin(), anchor.revision.size(), anchor.revision.begin());
  std::copy_n(file.begin() + anchor.revision.size(), anchor.branch.size(), anchor.branch.begin());
  VOSSEL_LOG(base::kLogDebug, kInstanceLogTarget, std::string("Loaded current anchor from legacy file (mutable store keys absent)"));
  co_return anchor;
}

asio::awaitable<MergeResult<void>> store_current_anchor_with_branch(const repository::Repository& repository,
                                                                    const CurrentAnchor& anchor) {
  auto stored = co_await repository::store_current_anchor(repository, anchor.revision);
  if (!stored) co_return std::unexpected(MergeError(std::move(stored).error()));
  auto branch = co_await repository::store_current_anchor_branch(repository, anchor.branch);
  if (!branch) co_return std::unexpected(MergeError(std::move(branch).error()));
  co_return MergeResult<void>{};
}

}  // namespace vossel::merge
