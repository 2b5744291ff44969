#include "vossel/store/group_layout.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "vossel/base/byte_codec.hpp"
#include "vossel/base/open_retrying.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/index/level_files.hpp"
#include "vossel/storage/store_file_helpers.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::store {

using index::GroupLevel;

bool layout_needs_bucket_probe(const GroupResults& results) {
  bool any_marker = false;
  bool any_files = false;
  for (const auto& r : results) {
    if (!r) continue;
    any_marker |= r->kind == GroupLevel::Kind::Marker;
    any_files |= r->kind == GroupLevel::Kind::BucketFilesWithoutMarker;
  }
  return !any_marker && any_files;
}

IndexLayout derive_index_layout(const GroupResults& results, std::uint64_t fifth_tuning,
                                bool current_bucket_format) {
  IndexLayout layout;
  layout.results = results;
  layout.loaded.fill(true);
  const bool old_format = layout_needs_bucket_probe(results) && !current_bucket_format;
  layout.store_version = old_format ? 4 : 5;
  layout.default_bucket_count = old_format ? 256 : fifth_tuning;
  for (std::size_t g = 0; g < index::kGroupCount; ++g) {
    const auto& r = results[g];
    if (r && r->kind == GroupLevel::Kind::Marker)
      layout.counts[g] = {r->bucket_count, r->bucket_count};
    else if (r && r->kind == GroupLevel::Kind::BucketFilesWithoutMarker)
      layout.counts[g] = {256, 0};
    else
      layout.counts[g] = {layout.default_bucket_count, 0};
  }
  return layout;
}

namespace {

// What the group tasks share with the collector. Lock: `mutex` guards
// `results` and `first_error`.
struct GroupJoin {
  std::mutex mutex;
  GroupResults results{};
  std::optional<storage::StoreError> first_error;
  std::atomic<std::size_t> remaining{0};
  storage::WakeAllNotification finished;

  void record_error(storage::StoreError error) {
    std::lock_guard lk(mutex);
    if (!first_error) first_error.emplace(std::move(error));
  }
  void task_done() {
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) finished.notify_waiters();
  }
};

// Groups one task opens. Per group the open is a few microseconds of system
// calls; a task and an I/O job per group cost several times that, so each
// task takes a run of groups, and the runs still open side by side.
constexpr std::size_t kGroupsPerTask = 16;

asio::awaitable<void> group_task(std::shared_ptr<GroupJoin> join, std::filesystem::path store_directory,
                                 std::vector<std::uint8_t> groups) {
  std::vector<std::filesystem::path> dirs;
  dirs.reserve(groups.size());
  for (auto g : groups) dirs.push_back(index::group_directory(store_directory, g));
  auto levels = co_await index::open_group_levels(std::move(dirs));
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (levels[i]) {
      std::lock_guard lk(join->mutex);
      join->results[groups[i]] = *levels[i];
    } else {
      join->record_error(std::move(levels[i].error()));
    }
  }
}

bool starts_below_four(const std::string& path) {
  const int fd = base::open_retrying(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::uint8_t head[4];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n != 4) return false;
  return base::load_le<std::uint32_t>(head, 0).value_or(4) < 4;
}

bool any_bucket_file_below_four(const std::filesystem::path& group_dir) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(group_dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != 8 || name.rfind("index_", 0) != 0) continue;
    if (!storage::parse_hex_byte_name(name.substr(6))) continue;
    if (starts_below_four(it->path().string())) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<const GroupResults>, storage::StoreError>> load_group_results(
    std::filesystem::path store_directory) {
  const auto index_dir = index::index_directory(store_directory);
  auto present = co_await index::list_group_folders(index_dir);
  auto join = std::make_shared<GroupJoin>();
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::vector<std::uint8_t>> runs;
  for (std::size_t g = 0; g < index::kGroupCount; ++g) {
    if (present && !(*present)[g]) continue;
    if (runs.empty() || runs.back().size() == kGroupsPerTask) runs.emplace_back();
    runs.back().push_back(static_cast<std::uint8_t>(g));
  }
  join->remaining.store(runs.size() + 1);  // the extra one is released after spawning, so no early wake
  for (auto& run : runs) {
    asio::co_spawn(executor, group_task(join, store_directory, std::move(run)), [join](std::exception_ptr failure) {
      if (failure) join->record_error(storage::StoreError::internal("task failed").context("level marker task"));
      join->task_done();
    });
  }
  auto registration = join->finished.register_waiter();
  join->task_done();
  if (join->remaining.load(std::memory_order_acquire) != 0) co_await join->finished.wait(registration);
  std::lock_guard lk(join->mutex);
  if (join->first_error) co_return std::unexpected(std::move(*join->first_error));
  co_return std::make_shared<const GroupResults>(join->results);
}

asio::awaitable<bool> probe_bucket_format(std::filesystem::path store_directory, std::shared_ptr<const GroupResults> results) {
  std::vector<std::filesystem::path> dirs;
  for (std::size_t g = 0; g < index::kGroupCount; ++g) {
    if ((*results)[g] && (*results)[g]->kind == GroupLevel::Kind::BucketFilesWithoutMarker)
      dirs.push_back(index::group_directory(store_directory, static_cast<std::uint8_t>(g)));
  }
  std::move_only_function<bool()> op = [dirs = std::move(dirs)] {
    for (const auto& d : dirs) {
      if (any_bucket_file_below_four(d)) return true;
    }
    return false;
  };
  auto found = co_await base::run_syscall<bool>(*base::io_pool(), std::move(op));
  co_return found.value_or(false);
}

void warn_bucket_files_without_marker(std::uint8_t group) {
  VOSSEL_LOG(base::kLogWarn, "vossel_storage::local::immutable_store",
             "Group " + index::hex_byte(group) + " has bucket files but no level marker; reading it as 256 buckets");
}

asio::awaitable<std::expected<std::shared_ptr<const IndexLayout>, storage::StoreError>> load_index_layout(
    std::filesystem::path store_directory, std::uint64_t fifth_tuning) {
  auto results = co_await load_group_results(store_directory);
  if (!results) co_return std::unexpected(std::move(results.error()));
  bool current_format = true;
  if (layout_needs_bucket_probe(**results)) current_format = co_await probe_bucket_format(store_directory, *results);
  auto layout = std::make_shared<const IndexLayout>(derive_index_layout(**results, fifth_tuning, current_format));
  // In a current store every group folder gets a marker with its first
  // bucket; bucket files without one mean an interrupted or foreign write.
  if (layout->store_version == 5)
    for (std::size_t g = 0; g < index::kGroupCount; ++g)
      if ((**results)[g] && (**results)[g]->kind == GroupLevel::Kind::BucketFilesWithoutMarker)
        warn_bucket_files_without_marker(static_cast<std::uint8_t>(g));
  co_return layout;
}

asio::awaitable<std::expected<std::shared_ptr<const IndexLayout>, storage::StoreError>> load_index_layout_lazily(
    std::filesystem::path store_directory, std::uint64_t fifth_tuning) {
  // Group 00 before any listing: in a store of more than a few objects it has
  // a folder, and its marker settles the format, so the opening reads no
  // folder. Each other group then reads its level on first use, where a
  // missing folder reads as an empty group, as the listing would have told.
  // Anything else there (no folder, no marker, a failed read) is decided by
  // the listing below, as if this look had not been taken.
  {
    std::vector<std::filesystem::path> dirs{index::group_directory(store_directory, 0)};
    auto levels = co_await index::open_group_levels(std::move(dirs));
    if (levels.front() && levels.front()->kind == GroupLevel::Kind::Marker) {
      GroupResults results{};
      results[0] = *levels.front();
      IndexLayout layout = derive_index_layout(results, fifth_tuning, true);
      for (std::size_t g = 1; g < index::kGroupCount; ++g) layout.loaded[g] = false;
      co_return std::make_shared<const IndexLayout>(std::move(layout));
    }
  }
  auto present = co_await index::list_group_folders(index::index_directory(store_directory));
  if (!present) co_return co_await load_index_layout(std::move(store_directory), fifth_tuning);
  std::size_t first = 0;
  while (first < index::kGroupCount && !(*present)[first]) ++first;
  if (first == index::kGroupCount)
    co_return std::make_shared<const IndexLayout>(derive_index_layout(GroupResults{}, fifth_tuning, true));
  const auto number = static_cast<std::uint8_t>(first);
  std::vector<std::filesystem::path> dirs{index::group_directory(store_directory, number)};
  auto levels = co_await index::open_group_levels(std::move(dirs));
  if (!levels.front()) co_return std::unexpected(std::move(levels.front().error()));
  if (levels.front()->kind != GroupLevel::Kind::Marker)
    co_return co_await load_index_layout(std::move(store_directory), fifth_tuning);
  GroupResults results{};
  results[first] = *levels.front();
  IndexLayout layout = derive_index_layout(results, fifth_tuning, true);
  for (std::size_t g = first + 1; g < index::kGroupCount; ++g) layout.loaded[g] = !(*present)[g];
  co_return std::make_shared<const IndexLayout>(std::move(layout));
}

}  // namespace vossel::store
