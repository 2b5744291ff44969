#include "vossel/state_data/file_change_probe.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "vossel/io/io_backend.hpp"
#include "vossel/state/modified_time_table.hpp"
#include "vossel/storage/content_hash.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/write/file_compare.hpp"
#include "vossel/write/write_content.hpp"

namespace vossel::state_data {
namespace {

bool records_off() {
  auto context = storage::try_current_execution_context();
  return context && context->records_off;
}

mutable_store::Value32 time_value(std::uint64_t time) {
  mutable_store::Value32 value{};
  for (int i = 0; i < 8; ++i) value[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(time >> (8 * i));
  return value;
}

ProbeOutcome outcome_of(ContentComparison comparison) {
  switch (comparison) {
    case ContentComparison::Equal:
      return ProbeOutcome::SameContent;
    case ContentComparison::Different:
      return ProbeOutcome::ContentChanged;
    case ContentComparison::Unsettled:
      return ProbeOutcome::SameUnsettled;
    case ContentComparison::Skipped:
      break;
  }
  return ProbeOutcome::AcceptedByTime;
}

// Remembers `time` for `path`; a lost record only costs a content read later.
asio::awaitable<void> remember_time(FileProbe& probe, const state::PathValue& path, std::uint64_t time) {
  const auto& records = probe.records;
  const auto key_text = path::path_entry_as_str(path);
  const auto key = state::modified_time_store_key(records.partition, key_text);
  const auto short_key = state::modified_time_cache_key(key_text);
  if (probe.pending) {
    probe.pending->push_store_write(key, time);
    if (records.cache) probe.pending->push_cache_update(short_key, time);
    co_return;
  }
  // The bucket files answer before the store: an older time kept there
  // would hide this one, and the file would be read at every scan.
  if (records.table) records.table->set_modified_time(short_key, time);
  if (!records.store) co_return;
  auto stored = co_await records.store->store(records.partition, key, time_value(time), state::kModifiedTimeKeyKind);
  if (stored && records.cache) records.cache->insert(short_key, time);
}

// A small file's comparison settled on the calling thread: one open, one
// read and one hash, where the stored comparison would hop to the I/O pool
// for the stat, the open and the read. The stored content of a file this
// small is addressed by the hash of its whole bytes, so that hash alone
// decides. Anything out of the ordinary (a refused path, a failed open or
// read, a file that shrank while read, an empty file) is left to the stored
// comparison, which decides it as before. The descriptor lives only while
// this call blocks its worker, at most one per worker, as a folder listing's.
std::optional<ContentComparison> compare_small_file_now(const std::filesystem::path& root, const state::Node& node,
                                                        const state::PathValue& path) {
  if (node.size == 0 || node.size > write::kWholeHashLimit) return std::nullopt;
  storage::Hash32 expected;
  std::memcpy(expected.data(), node.address.data(), expected.size());
  if (expected == storage::Hash32{}) return std::nullopt;
  auto file = write::join_repo_path_onto_base(root, path::path_ref_as_str(path));
  if (!file) return std::nullopt;
  auto opened = write::open_regular_file_now(*file);
  if (!opened) return std::nullopt;
  if (opened->size != node.size) return ContentComparison::Different;
  std::array<std::uint8_t, write::kWholeHashLimit> buffer;
  const std::size_t size = static_cast<std::size_t>(node.size);
  if (!io::io_backend()->read_into_at(opened->fd.get(), std::span<std::uint8_t>(buffer.data(), size), 0)) return std::nullopt;
  const auto hash = storage::content_hash(std::span<const std::uint8_t>(buffer.data(), size));
  return hash == expected ? ContentComparison::Equal : ContentComparison::Different;
}

asio::awaitable<state::StateResult<ContentComparison>> compare_with_stored(const write::StoredContentSource& source,
                                                                          const std::filesystem::path& root,
                                                                          const state::Node& node,
                                                                          const state::PathValue& path) {
  storage::Address expected;
  std::memcpy(expected.hash.data(), node.address.data(), expected.hash.size());
  std::memcpy(expected.tail.data(), node.address.data() + expected.hash.size(), expected.tail.size());
  write::FileHashCache cache;
  // Named, not temporaries inside co_await: g++ 12 destroys those twice.
  std::string relative(path::path_ref_as_str(path));
  write::StoredContentSource from = source;
  std::filesystem::path below = root;
  auto compared = co_await write::compare_file_to_stored_content(std::move(from), std::move(below),
                                                                 std::move(relative), expected, node.size, cache);
  if (!compared) co_return std::unexpected(state::StateErrorSet(std::move(compared).error()));
  switch (*compared) {
    case write::CompareResult::Same:
      co_return ContentComparison::Equal;
    case write::CompareResult::Differs:
      co_return ContentComparison::Different;
    case write::CompareResult::Undecided:
      break;
  }
  co_return ContentComparison::Unsettled;
}

// A node whose content was never stored (a staged add not yet committed):
// no remembered time can vouch for it, so its path's record is not looked up.
bool content_unknown(const state::Node& node) {
  if (node.size == 0) return false;
  return std::all_of(node.address.begin(), node.address.begin() + 32, [](std::uint8_t b) { return b == 0; });
}

// A file standing for content that was never stored differs from it
// whatever its bytes and size: the stored comparison would only stat it and
// answer "different" for anything it finds. The stat is made here, on the
// calling thread, so that the scan of a folder of freshly staged adds does
// not wait on an I/O pool hop and a file permit per file; a path that cannot
// be stat'ed any more is left to the stored comparison, which decides it as
// before.
std::optional<ContentComparison> compare_unknown_content_now(const std::filesystem::path& root,
                                                             const state::Node& node, const state::PathValue& path) {
  if (!content_unknown(node)) return std::nullopt;
  auto file = write::join_repo_path_onto_base(root, path::path_ref_as_str(path));
  if (!file) return std::nullopt;
  if (!io::io_backend()->file_stat(file->native())) return std::nullopt;
  return ContentComparison::Different;
}

// The time remembered for `path`. A call that turned records off trusts none
// of them, so nothing is read; a store that cannot be read fails the probe
// rather than passing the file on to a content read as if never seen.
asio::awaitable<state::StateResult<std::optional<std::uint64_t>>> remembered_time(const FileProbe& probe,
                                                                                const state::PathValue& path) {
  if (records_off()) co_return std::optional<std::uint64_t>{};
  co_return co_await state::fetch_modified_time_record(probe.records, path);
}

}  // namespace

ContentComparer stored_content_comparer(write::StoredContentSource source, std::filesystem::path working_tree) {
  return [source = std::move(source), root = std::move(working_tree)](
             const state::Node& node,
             const state::PathValue& path) -> asio::awaitable<state::StateResult<ContentComparison>> {
    if (auto decided = compare_small_file_now(root, node, path)) co_return *decided;
    if (auto decided = compare_unknown_content_now(root, node, path)) co_return *decided;
    co_return co_await compare_with_stored(source, root, node, path);
  };
}

asio::awaitable<std::optional<std::uint64_t>> ProbeTimeCell::get(const state::ModifiedTimeRepository& repository) {
  if (ready_.load(std::memory_order_acquire)) co_return time_;
  auto guard = co_await lock_.lock();
  if (!guard) co_return std::nullopt;
  if (ready_.load(std::memory_order_acquire)) co_return time_;
  auto time = co_await state::probe_file_system_time(repository);
  if (!time) co_return std::nullopt;
  time_ = *time;
  ready_.store(true, std::memory_order_release);
  co_return time_;
}

asio::awaitable<state::StateResult<ProbeOutcome>> probe_path_and_refresh_store_records(
    FileProbe& probe, const FileProbeRequest& request) {
  if (request.disk_size != request.node.size) co_return ProbeOutcome::SizeChanged;
  if (request.same_as_reference && request.disk_time != 0 && !content_unknown(request.node)) {
    auto remembered = co_await remembered_time(probe, request.path);
    if (!remembered) co_return std::unexpected(std::move(remembered).error());
    if (*remembered == request.disk_time) co_return ProbeOutcome::AcceptedByTime;
  }
  // A disk time of 0 says nothing about the file (unreadable, or before
  // 1970): only the content can tell.
  if (!probe.compare) co_return std::unexpected(state::internal_error("no content comparison for the probe")
                                                    .context("Failed to compare the file to the node"));
  // The clock is read before the content. A save made after the read, within
  // the tick of the time the caller saw, keeps that time: only a probe time
  // taken before the read is sure to be later than such a time, so that the
  // time is not remembered for bytes that are gone.
  std::optional<std::uint64_t> probe_time;
  if (request.same_as_reference && request.disk_time != 0 && !records_off())
    probe_time = co_await probe.probe_time->get(probe.records);
  probe.content_reads.fetch_add(1, std::memory_order_relaxed);
  auto compared = co_await probe.compare(request.node, request.path);
  if (!compared) co_return std::unexpected(std::move(compared).error().context("Failed to compare the file to the node"));
  const ProbeOutcome outcome = outcome_of(*compared);

  if (!request.same_as_reference || outcome != ProbeOutcome::SameContent) co_return outcome;
  if (request.disk_time == 0) co_return outcome;
  if (!probe_time || request.disk_time >= *probe_time) co_return outcome;
  if (records_off()) co_return outcome;
  co_await remember_time(probe, request.path, request.disk_time);
  co_return outcome;
}

}  // namespace vossel::state_data
