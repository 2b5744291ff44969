#pragma once
// Expanding an added or deleted folder into one change per node below it.
// The walk is depth-first with an explicit stack, sends into the diff's
// bounded channel (waiting for room), applies the repository filter to every
// path (a held-back path is announced as event 102 and not entered) and
// hands subfolders to sub-tasks while the process-wide subtree task budget
// has a free permit; otherwise it walks them itself, so it never waits for a
// permit. Within one task a folder's change precedes those below it
// (pre-order, child-list order); sub-tasks' changes interleave freely.
//
// Node records are read under their block's read lock; nothing here takes a
// write lock.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "vossel/state/diff_stream.hpp"
#include "vossel/state/node_changed.hpp"

namespace vossel::state {

// A counting semaphore that is only ever tried, never waited on.
class SubtreeTaskBudget : public std::enable_shared_from_this<SubtreeTaskBudget> {
 public:
  // Returns its permit to the budget when destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : budget_(std::move(other.budget_)) {}
    Permit& operator=(Permit&& other) noexcept {
      release();
      budget_ = std::move(other.budget_);
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    friend class SubtreeTaskBudget;
    explicit Permit(std::shared_ptr<SubtreeTaskBudget> budget) : budget_(std::move(budget)) {}
    void release() {
      if (budget_) budget_->free_.fetch_add(1, std::memory_order_acq_rel);
      budget_.reset();
    }
    std::shared_ptr<SubtreeTaskBudget> budget_;
  };

  static std::shared_ptr<SubtreeTaskBudget> create(std::size_t permits);
  // A free permit, or an empty one.
  Permit try_acquire();
  std::size_t available() const { return free_.load(std::memory_order_acquire); }

 private:
  explicit SubtreeTaskBudget(std::size_t permits) : free_(permits) {}
  std::atomic<std::size_t> free_;
};

// The process-wide budget: one permit per engine worker thread, at least one.
std::shared_ptr<SubtreeTaskBudget> subtree_task_budget();

// The change flags of a node's flags: Staged, Dirty and the merge states.
std::uint16_t change_flags_from_node_flags(std::uint16_t node_flags);

struct SubtreeExpansion {
  NodeChangeState folder;  // the side whose node is the folder
  NodeChangeState other;
  std::uint16_t action = change_action::Keep;
  DiffSender sender;
  std::uint16_t mode = 0;
  FilterState filter_state;
  bool skip_marked = false;
  std::shared_ptr<SubtreeTaskBudget> budget;     // the process-wide one unless a caller chose another
  std::shared_ptr<ReferenceStateCache> reference;  // shared with sub-tasks
};

// The folder side is the to side for an add, the from side for a delete (the
// to side when the from side has no node). Any other action, or a folder
// side without a node, gives an expansion that sends nothing.
SubtreeExpansion init_subtree_expansion(NodeChangeState from, NodeChangeState to, std::uint16_t action,
                                        DiffSender sender, std::uint16_t mode, FilterState filter_state,
                                        bool skip_marked);

// Runs the expansion and all its sub-tasks to their end. A delete whose
// folder node cannot be read logs "Skipping deletes below {}: node {} could
// not be read: {}" and succeeds; for an add that is the error. A gone
// consumer gives "Diff receiver dropped"; a sub-task that ended abnormally
// "Task failure". The walk's own error wins over sub-task errors; sub-tasks
// are always awaited.
asio::awaitable<StateResult<void>> expand_subtree_changes(SubtreeExpansion expansion);

}  // namespace vossel::state
