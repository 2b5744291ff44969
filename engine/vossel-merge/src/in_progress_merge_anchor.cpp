// The current anchor with its branch. Both records are 32-byte values of the
// instance in the repository's mutable store; the branch record holds the
// 16-byte branch id in its first half. Instances from before the records
// keep the anchor in the engine folder's file "current": the state id, then
// the branch id, 48 bytes (more are ignored).

#include <algorithm>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/io/io_driver.hpp"
#include "in_progress_merge_support.hpp"
#include "vossel/repository/anchors.hpp"

namespace vossel::merge {

namespace {

constexpr std::uint32_t kAnchorRecordKeyClass = 0;
constexpr const char* kLegacyAnchorFile = "current";
constexpr std::size_t kLegacyAnchorSize = 48;
constexpr const char* kInstanceLogTarget = "vossel_revision::instance";

// The record's value; none when it is absent or cannot be read, which the
// anchor loader treats alike.
asio::awaitable<std::optional<mutable_store::Value32>> read_instance_record(const repository::Repository& repository,
                                                                           const char* record) {
  const auto key = state::instance_record_key(record, repository.ids.instance);
  auto value = co_await repository.record->stores.mutable_store->get(repository.id(), key, kAnchorRecordKeyClass);
  if (!value) co_return std::nullopt;
  co_return *value;
}

}  // namespace

asio::awaitable<MergeResult<CurrentAnchor>> poll_load_current_anchor(const repository::Repository& repository) {
  CurrentAnchor anchor;
  if (auto current = co_await read_instance_record(repository, repository::kCurrentAnchorRecord))
    std::copy_n(current->begin(), anchor.revision.size(), anchor.revision.begin());
  if (auto branch = co_await read_instance_record(repository, kCurrentBranchRecord)) {
    std::copy_n(branch->begin(), anchor.branch.size(), anchor.branch.begin());
    co_return anchor;
  }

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
  mutable_store::Value32 value{};
  std::copy(anchor.branch.begin(), anchor.branch.end(), value.begin());
  const auto key = state::instance_record_key(kCurrentBranchRecord, repository.ids.instance);
  auto branch = co_await repository.record->stores.mutable_store->store(repository.id(), key, value, kAnchorRecordKeyClass);
  if (!branch) co_return std::unexpected(MergeError(std::move(branch).error()));
  co_return MergeResult<void>{};
}

}  // namespace vossel::merge
