#pragma once
// The parallel directory walk: walk threads take directories from a shared
// stack (last in, first out, so the walk goes depth first), run the walk's
// visitor on each, and push the subdirectories the visitor queues. The walk
// runs on the calling thread plus extra threads named "vossel-io-clone" whose
// slots are borrowed from a syscall pool, so walks and syscall workers share
// one thread budget.
//
// The first visitor error stops the walk and is its result; an interrupted
// error gives way to a later error of any kind, every other later error is
// dropped. A failure of a walk thread outside the visitor is also returned as
// the walk's error; it never ends the process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/io/walk_error.hpp"

namespace vossel::base {
class SyscallPool;
}

namespace vossel::io {

// Device and inode of a directory when it was queued, so that a directory
// replaced before it is listed is recognised.
struct DirectoryIdentity {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DirectoryIdentity&) const = default;
};

// One directory to list. Owned by the walk's stack until a thread takes it.
struct WalkItem {
  std::optional<DirectoryIdentity> identity;  // absent on root items
  std::string relative_path;                  // below the walk's roots; empty for the root
  // Clone walks only: subdirectories whose filter decision is 1 are first
  // tried as whole-directory clones.
  bool try_whole_directories = false;
  // Clone walks only: this item's destination directory was created by the walk.
  bool created_by_walk = false;
};

// Processes one item; appends the subdirectories to walk to `batch`. Called
// concurrently on every walk thread, without the walk's lock.
using WalkVisitor = std::function<WalkResult<void>(const WalkItem& item, std::vector<WalkItem>& batch)>;

// The threads a walk may add to the calling thread. Called outside the walk's
// lock, from any walk thread.
class WalkThreadBudget {
 public:
  virtual ~WalkThreadBudget() = default;
  // Grants up to `wanted` thread slots; returns the number granted.
  virtual std::size_t acquire_threads(std::size_t wanted) = 0;
  // Returns one granted slot whose thread could not be started.
  virtual void release_thread() = 0;
};

// A budget of 0: the walk runs on the calling thread alone.
class CallerOnlyBudget final : public WalkThreadBudget {
 public:
  std::size_t acquire_threads(std::size_t) override { return 0; }
  void release_thread() override {}
};

// Borrows slots from `pool` (at most half its limit, shared with every other
// walk); every slot still held is returned when the budget is destroyed.
// Lock: the loan's own lock, taken before the pool's.
class PoolBackedBudget final : public WalkThreadBudget {
 public:
  explicit PoolBackedBudget(std::shared_ptr<base::SyscallPool> pool);
  ~PoolBackedBudget() override;
  std::size_t acquire_threads(std::size_t wanted) override;
  void release_thread() override;
  std::size_t held() const;

 private:
  struct Loan;
  std::unique_ptr<Loan> loan_;
};

// Walks from `root` until the stack is empty and no thread visits, or until
// the first error. Blocks until every walk thread has exited; returns success
// or the walk's first error. `budget` must outlive the call.
WalkResult<void> run_parallel_walk(WalkItem root, WalkVisitor visitor, WalkThreadBudget& budget);

// The budget for a walk that uses `pool`, or runs on the caller alone when
// `pool` is null.
std::unique_ptr<WalkThreadBudget> make_walk_budget(std::shared_ptr<base::SyscallPool> pool);

// Path buffers from this thread's cache (fresh ones while the cached set is
// taken, e.g. in a nested walk), so that listing directories stops allocating
// path storage once the buffers have grown. Given back cleared of content.
struct WalkPathBuffers {
  std::string source;
  std::string relative;
  std::string destination;  // clone walks only
};
WalkPathBuffers take_walk_path_buffers();
void give_back_walk_path_buffers(WalkPathBuffers buffers);

// `root` joined with `relative` into `out` ("root/relative"; the root alone
// when `relative` is empty).
void join_walk_path(std::string& out, std::string_view root, std::string_view relative);

// The name given to walk threads.
inline constexpr std::string_view kWalkThreadName = "vossel-io-clone";
inline constexpr std::size_t kWalkThreadStackSize = 2 * 1024 * 1024;

}  // namespace vossel::io
