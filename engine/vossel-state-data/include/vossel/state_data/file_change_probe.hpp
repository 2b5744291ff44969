#pragma once
// Whether a working file still holds its node's content, cheapest test first:
// the size, then the modified time remembered for the path, and only then the
// content. After a content comparison that found the file unchanged, the
// file's time is remembered, so the next scan accepts it without reading it.
//
// A time is remembered only while it is earlier than the file system's clock
// (the probe time, read once per working tree through ".vossel/mtime-probe"):
// a file changed again within the clock's resolution keeps the same time and
// must not be accepted by it. With the call's `records_off` switch no time is
// read or remembered.
//
// Thread-safe: any number of probes of one `FileProbe` run at once; each reads
// and writes only its own path's record.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "vossel/state/modified_time_records.hpp"
#include "vossel/state/node.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/storage/async_mutex.hpp"
#include "vossel/write/stored_fragment.hpp"

namespace vossel::state_data {

// The probe's answer; the numbers are the codes callers count by.
enum class ProbeOutcome : std::uint8_t {
  AcceptedByTime = 0,  // unchanged without reading: the remembered time matched
  SameContent = 1,     // content compared, equal
  SameUnsettled = 2,   // content compared, could not be settled; taken as unchanged
  SizeChanged = 3,     // changed: the size differs (nothing read)
  ContentChanged = 4,  // changed: content compared, different
};

constexpr bool probe_outcome_unchanged(ProbeOutcome outcome) {
  return outcome == ProbeOutcome::AcceptedByTime || outcome == ProbeOutcome::SameContent ||
         outcome == ProbeOutcome::SameUnsettled;
}
// Whether the probe read the file's content.
constexpr bool probe_outcome_compared(ProbeOutcome outcome) {
  return outcome == ProbeOutcome::SameContent || outcome == ProbeOutcome::SameUnsettled ||
         outcome == ProbeOutcome::ContentChanged;
}

// A content comparison's outcomes.
enum class ContentComparison : std::uint8_t {
  Equal = 0,
  Different = 1,
  Unsettled = 2,  // the file could not be read to the end (gone, unreadable)
  Skipped = 3,    // the comparer chose not to look
};

// Compares the working file at `path` with `node`'s content. Errors are the
// result (the probe adds "Failed to compare the file to the node").
using ContentComparer =
    std::function<asio::awaitable<state::StateResult<ContentComparison>>(const state::Node&, const state::PathValue&)>;

// The comparison against stored content, reading the file below
// `working_tree` and the stored fragments through `source`.
ContentComparer stored_content_comparer(write::StoredContentSource source, std::filesystem::path working_tree);

// The probe time of one working tree, computed by the first caller; the
// others wait for it. None when it cannot be read (no engine folder, a
// failed write, `records_off`): a later caller tries again.
class ProbeTimeCell {
 public:
  asio::awaitable<std::optional<std::uint64_t>> get(const state::ModifiedTimeRepository& repository);

 private:
  storage::AsyncMutex lock_;
  std::atomic<bool> ready_{false};
  std::uint64_t time_ = 0;  // written once under lock_, before ready_
};

// What probes of one scan share.
struct FileProbe {
  // The store handle, the partition (the state's 16-byte id), the records
  // cache and the engine folder.
  state::ModifiedTimeRepository records;
  // The operation's pending records; none: times are written to the store
  // at once.
  std::shared_ptr<state::RecordsStore> pending;
  std::shared_ptr<ProbeTimeCell> probe_time = std::make_shared<ProbeTimeCell>();
  ContentComparer compare;
  // Content comparisons made (a test hook: an unchanged tree with warm
  // records is scanned without any).
  std::atomic<std::uint64_t> content_reads{0};
};

struct FileProbeRequest {
  std::uint64_t disk_time = 0;  // milliseconds; 0 when it could not be read
  std::uint64_t disk_size = 0;
  state::Node node;
  state::PathValue path;
  // The node's content equals the reference state's for the path: it is
  // not yet known as modified. Also asks for the record refresh.
  bool same_as_reference = false;
};

// Decides as the file comment says. A remembered time is read only with
// `same_as_reference`; without a usable time (flag clear, or a disk time of
// 0) the content is compared, never taken as unchanged. After `SameContent`
// with the flag set, the disk time is remembered unless it is not earlier
// than the probe time; failures to remember are dropped. Errors: a failed
// record read, as the store gave it; the comparison's, with the context
// "Failed to compare the file to the node".
asio::awaitable<state::StateResult<ProbeOutcome>> probe_path_and_refresh_store_records(FileProbe& probe,
                                                                                        const FileProbeRequest& request);

}  // namespace vossel::state_data
