#pragma once
// The clone's per-file step: what stands at a file's target path decides
// whether the node's content is written there.
// - Nothing there (a real "not found"): the parent folder is made (once per
//   folder and clone) and the content written.
// - A file identical to the node (same size and the recorded modified time,
//   or the same content): left as it is, its executable bit set to the
//   node's, and its time recorded when it is earlier than the file system's
//   probe time.
// - Anything else (a different file, a folder, a link): refused with
//   "File already exist in file system: {path}", or, with the call's force
//   switch, deleted (retried with back-off, 11 attempts) and rewritten; its
//   parent folder is checked first, so a target reached through a linked
//   folder is never deleted.
// - A target whose status cannot be read for another reason than "not
//   found" fails the file: it is never taken for an absent one.
// With the call's dry-run switch nothing is deleted, created or written;
// only the counters move.
//
// Runs inside an engine call (its ExecutionContext gives force and dry run);
// any number of tasks of one clone run at once and share `CloneProgress`.

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/read/read_context.hpp"
#include "vossel/working_copy/fs/filesystem_operation.hpp"
#include "vossel/state/node.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state_data/file_change_probe.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::clone {

using error_set::CloneError;
template <class T>
using CloneResult = std::expected<T, CloneError>;

inline constexpr const char* kCloneLogTarget = "vossel_revision::repository::clone";

// Permits awaited by tasks; a closed semaphore gives no permit. Shared by
// any number of tasks.
class PermitSemaphore {
 public:
  explicit PermitSemaphore(std::size_t permits) : free_(permits) {}
  // True with a permit held; false once closed.
  asio::awaitable<bool> acquire();
  void release();
  // Adds `count` new permits.
  void add_permits(std::size_t count);
  void close();
  bool closed() const;
  std::size_t available() const;

 private:
  mutable std::mutex lock_;
  std::size_t free_;     // guarded by lock_
  bool closed_ = false;  // guarded by lock_
  storage::WakeAllNotification freed_;
};

// The most file writes one clone keeps in flight: 10,000, or fewer when the
// process's open-file limit leaves less room (each write may hold a file).
std::size_t clone_file_task_limit();

// The counters a clone's tasks share; relaxed atomic additions, read one by
// one (a report is a snapshot of each counter, not of the whole record).
// `file_inflight` starts without permits: the materializer grants them as
// it goes. The set of created parent folders is keyed by the XXH3-64 hash
// (seed 0) of a folder's path text; `parents_lock` guards only that set and
// the creations in progress, and is never held across an await.
struct CloneProgress {
  std::shared_ptr<PermitSemaphore> file_inflight = std::make_shared<PermitSemaphore>(0);
  std::atomic<std::uint64_t> files_queued{0};
  std::atomic<std::uint64_t> bytes_queued{0};
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> files_unchanged{0};
  std::atomic<std::uint64_t> files_replaced{0};
  std::atomic<std::uint64_t> bytes_written{0};
  std::atomic<std::uint64_t> files_in_flight{0};
  std::atomic<bool> done{false};  // the walk has ended

  bool parent_created(std::uint64_t key) const;
  void add_created_parent(std::uint64_t key);

  // One task makes a parent folder while the others that need it wait for
  // its outcome, rather than all of them trying at once and failing on each
  // other. A claim is given back (its waiters woken) when it is destroyed.
  class ParentClaim {
   public:
    ParentClaim() = default;
    ParentClaim(ParentClaim&& other) noexcept
        : owner_(other.owner_), key_(other.key_), gate_(std::move(other.gate_)) {}
    ParentClaim& operator=(ParentClaim&& other) noexcept;
    ~ParentClaim() { give_back(); }

   private:
    friend struct CloneProgress;
    struct Gate;
    void give_back();
    CloneProgress* owner_ = nullptr;
    std::uint64_t key_ = 0;
    std::shared_ptr<Gate> gate_;
  };
  // The claim on making folder `key`, or none once it has been made. Waits
  // while another task holds the claim; that task failing hands the claim
  // to the next one.
  asio::awaitable<std::optional<ParentClaim>> claim_parent(std::uint64_t key);

 private:
  mutable std::mutex parents_lock;
  std::unordered_set<std::uint64_t> created_parents;  // guarded by parents_lock
  std::unordered_map<std::uint64_t, std::shared_ptr<ParentClaim::Gate>> parent_claims;  // guarded by parents_lock
};

// One file to materialise. The task's builder counts it in flight.
struct CloneFileTask {
  state::PathValue path;  // below the working-copy root
  state::Node node;       // a file node
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  working_copy::ModifiedTimeKeyForm key_form;
  read::ReadContext store;
  std::shared_ptr<state_data::FileProbe> probe;
  bool keep_existing = false;  // an existing target is left alone, uncounted
  std::shared_ptr<CloneProgress> progress;
};

// Materialises the node's file at the target path (see the file comment);
// the modified time queued into the operation's records, if any. Whatever
// the result, the task is counted out of flight. Errors: "File already
// exist in file system: {}", "Failed to force delete existing file {}"
// (over "Clone cancelled" when the call or the coroutine was cancelled
// between attempts), "Failed to read the target {}" (a failed status),
// "Failed to create directory {} as parent of {}", and the provider's write
// and executable-bit failures with their frames.
asio::awaitable<CloneResult<std::optional<std::uint64_t>>> check_clone_target_files(CloneFileTask task);

// The XXH3-64 key of a parent folder's path text.
std::uint64_t parent_folder_key(std::string_view path_text);

}  // namespace vossel::clone
