#include "vossel/diff/state_diff.hpp"

#include <asio/this_coro.hpp>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vossel/base/log_sink.hpp"
#include "vossel/diff/child_listing.hpp"
#include "vossel/diff/diff_budget.hpp"
#include "vossel/diff/filter_adapter.hpp"
#include "vossel/diff/node_entry.hpp"
#include "vossel/diff/node_pair_change.hpp"
#include "vossel/path/parse_path.hpp"
#include "vossel/state/diff_filter.hpp"
#include "vossel/state/node_changed.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::diff {

namespace {

using state::ChangeRepository;
using state::FilterState;
using state::INVALID_NODE;
using state::Node;
using state::NodeChangeState;
using state::NodeId;
using state::PathValue;
using state::SharedChangeRepository;
using state::StateErrorSet;
using state::StateResult;
namespace action = state::change_action;
namespace nf = state::node_flags;

constexpr std::uint16_t kAsideBits = state::filter_mode::InclusionAside | state::filter_mode::ExclusionAside;

bool has_all(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }
int kind_of(const Node& n) { return n.is_file() ? 1 : n.is_link() ? 2 : 0; }

std::string display_of(const PathValue& p) { return std::string(path::path_ref_as_str(p)); }

// Shared by every task of one diff; read-only but for `failed`.
struct DiffContext {
  std::shared_ptr<const state::RepositoryFilter> filter;
  std::uint16_t mode = 0;
  std::uint8_t options = 0;
  LinkAuthorization authorize;
  state::LinkOpener open_link;
  state::DiffSender sender;
  std::shared_ptr<state::SubtreeTaskBudget> budget;
  std::shared_ptr<state::ReferenceStateCache> reference = std::make_shared<state::ReferenceStateCache>();
  // Set on the first failure, so that the other tasks stop early.
  std::atomic<bool> failed{false};
};
using SharedContext = std::shared_ptr<DiffContext>;

// A pending folder pair; each side keeps its own path (they differ in
// letter case after a case-only rename).
struct PairItem {
  NodeChangeState from;
  NodeChangeState to;
  FilterState from_filter;
  FilterState to_filter;
};

using SubTasks = state::TaskGroup<StateResult<DiffStatistics>>;

// One child as a listing and its record give it.
using Child = ListedChild;

// A pair with equal content and no marks: only its name can differ.
struct QuietPair {
  std::size_t old_index = 0;
  std::size_t new_index = 0;
  bool same_name = false;
};

// Buffers one task reuses from folder pair to folder pair.
struct Scratch {
  // Sized for a typical folder up front, so that a new task grows them once.
  Scratch() {
    olds.reserve(128);
    news.reserve(128);
  }
  std::vector<ListedChild> olds;
  std::vector<ListedChild> news;
  std::vector<QuietPair> quiet;
  std::string names;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};

// Scratch buffers outlive the tasks that use them: a diff runs a task per
// folder pair, and buffers made fresh for each of them cost more in new
// memory than the comparing does. A task holds one only while it compares.
class ScratchPool {
 public:
  std::unique_ptr<Scratch> take() {
    {
      std::lock_guard guard(lock_);
      if (!free_.empty()) {
        auto s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    return std::make_unique<Scratch>();
  }
  void give_back(std::unique_ptr<Scratch> s) {
    if (!s) return;
    // A buffer grown for a huge folder is not kept.
    constexpr std::size_t kKeptChildren = 4096;
    if (s->olds.capacity() > kKeptChildren || s->news.capacity() > kKeptChildren) return;
    std::lock_guard guard(lock_);
    if (free_.size() < kKept) free_.push_back(std::move(s));
  }

 private:
  static constexpr std::size_t kKept = 256;
  std::mutex lock_;
  std::vector<std::unique_ptr<Scratch>> free_;  // guarded by lock_
};

ScratchPool& scratch_pool() {
  static ScratchPool pool;
  return pool;
}

// Everything a folder step needs at hand.
struct Step {
  SharedContext ctx;
  const PairItem* item = nullptr;
  std::vector<PairItem>* stack = nullptr;
  SubTasks* tasks = nullptr;
  DiffStatistics* stats = nullptr;
  Scratch* scratch = nullptr;
};

const state::StoreAccess& access_of(const NodeChangeState& side) { return *side.mapping.repository->access; }
state::State& state_of(const NodeChangeState& side) { return *side.mapping.state; }

void record_first(std::optional<StateErrorSet>& first, SubTasks::Outcome outcome, DiffStatistics& stats) {
  if (!outcome) {
    if (!first) first.emplace(state::internal_error("Task failure"));
  } else if (!*outcome) {
    if (!first) first.emplace(std::move(outcome->error()));
  } else {
    stats += **outcome;
  }
}

// The block of a side's child with its names loaded; children of one folder
// mostly share blocks, so the last one is kept.
struct NamedBlock {
  state::SharedNodeBlock block;
  std::uint32_t index = INVALID_NODE;
};

asio::awaitable<StateResult<const state::NodeBlock*>> named_block(const NodeChangeState& side, NamedBlock& held,
                                                                  NodeId id) {
  const std::uint32_t index = state::block_index_of(id);
  if (held.block && held.index == index) co_return held.block.get();
  auto block = co_await state::get_state_node_block_with_names(state_of(side), access_of(side), index);
  if (!block) co_return std::unexpected(std::move(block).error());
  held.block = std::move(*block);
  held.index = index;
  co_return held.block.get();
}

// The child's path below `parent`, or none when its stored name cannot be
// used (skipped: logged and announced as event 132).
asio::awaitable<StateResult<std::optional<PathValue>>> child_path(const Step& s, const NodeChangeState& parent,
                                                                 NamedBlock& held, const Child& child) {
  auto got = co_await named_block(parent, held, child.id);
  if (!got) co_return std::unexpected(std::move(got).error());
  const state::NodeBlock& block = **got;
  auto name = state::lookup_node_name_in_block(block, state::slot_of(child.id));
  if (!name) {
    const auto raw = state::lookup_stored_node_name_in_block(block, state::slot_of(child.id));
    std::string shown = display_of(parent.mapping.path);
    if (!shown.empty()) shown += '/';
    shown += raw ? *raw : std::string();
    VOSSEL_LOG(base::kLogError, state::kDiffLogTarget,
               "Skipping node " + std::to_string(child.id) + " with invalid name: " + name.error().display());
    storage::emit_engine_event(storage::make_engine_event(storage::EngineEventKind::InvalidPathIgnored,
                                                          storage::InvalidPathIgnoredEvent{storage::EventText::copy(shown)}));
    ++s.stats->names_skipped;
    co_return std::optional<PathValue>{};
  }
  if ((s.ctx->options & diff_option::CheckStoredNames) && state::hash_node_name(*name) != child.node.name_hash) {
    ++s.stats->names_skipped;
    co_return std::optional<PathValue>{};
  }
  co_return std::optional<PathValue>(
      path::new_shared_path_pair(path::vossel_path_join_child_string(parent.mapping.path, std::move(*name))));
}

// The filter's step for a child. `held` when the child is not compared (the
// path was announced then).
struct FilterVerdict {
  FilterState state;
  bool held = false;
};

asio::awaitable<StateResult<FilterVerdict>> decide_child(const Step& s, const FilterState& parent,
                                                        const PathValue& path, const NodeChangeState& side,
                                                        const Node& node, std::uint16_t mode) {
  ++s.stats->filter_evaluations;
  const auto display = path::path_ref_as_str(path);
  const auto outcome = state::advance_filter_state(*s.ctx->filter, parent, display, path::path_entry_as_str(path),
                                                   node.is_directory(), static_cast<std::uint16_t>(mode & ~kAsideBits));
  if (outcome.decision == state::kAdmitted) co_return FilterVerdict{outcome.state, false};
  if (mode & kAsideBits) {
    // Set-aside rules still let a changed node through.
    auto changed = co_await state::check_node_changed(state_of(side), access_of(side), *s.ctx->reference,
                                                      side.mapping.node, node.flags);
    if (!changed) co_return std::unexpected(std::move(changed).error());
    if (*changed) co_return FilterVerdict{outcome.state, false};
  }
  state::announce_filtered_path(display, outcome.decision);
  co_return FilterVerdict{outcome.state, true};
}

asio::awaitable<StateResult<void>> send_pair(const Step& s, NodeChangeState from, NodeChangeState to,
                                             std::uint16_t act, std::uint16_t extra, const FilterState& filter) {
  NodePairChange r;
  r.from = std::move(from);
  r.to = std::move(to);
  r.action = act;
  r.extra_flags = extra;
  r.filter_mode = s.ctx->mode;
  r.filter_state = filter;
  r.budget = s.ctx->budget;
  co_return co_await send_node_pair_change(std::move(r), s.ctx->sender);
}

asio::awaitable<StateResult<DiffStatistics>> diff_states(SharedContext ctx, PairItem item);

asio::awaitable<StateResult<DiffStatistics>> run_subtree_task(SharedContext ctx, PairItem item,
                                                              state::SubtreeTaskBudget::Permit permit) {
  auto result = co_await diff_states(std::move(ctx), std::move(item));
  { state::SubtreeTaskBudget::Permit released = std::move(permit); }
  co_return result;
}

// Hands a folder pair to a task of its own while the budget allows, else to
// this task's stack; then takes the tasks that finished meanwhile.
StateResult<void> spawn_subtree_diff(const Step& s, PairItem item) {
  if (auto permit = s.ctx->budget->try_acquire()) {
    ++s.stats->subtree_tasks;
    s.tasks->spawn(run_subtree_task(s.ctx, std::move(item), std::move(permit)));
  } else {
    s.stack->push_back(std::move(item));
  }
  std::optional<StateErrorSet> first;
  while (!first) {
    auto done = s.tasks->try_next();
    if (!done) break;
    record_first(first, std::move(*done), *s.stats);
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

bool marked(const Step& s, const Node& old_node, const Node& new_node) {
  if (new_node.flags & (nf::Staged | nf::Dirty)) return true;
  return (s.ctx->options & diff_option::OldSideDirty) && (old_node.flags & nf::Dirty);
}

bool same_content(const Node& a, const Node& b) {
  return a.address == b.address && a.mode == b.mode &&
         (!(a.is_link() || b.is_link()) || (a.is_link() && b.is_link() && a.child == b.child));
}

// Equal content, the same kind and no mark: nothing below or at it differs
// but possibly the letter case of its name.
bool unchanged_pair(const Step& s, const Node& a, const Node& b) {
  return kind_of(a) == kind_of(b) && same_content(a, b) && !marked(s, a, b);
}

bool descend_within_filter(const Step& s, const PathValue& path) {
  if (!(s.ctx->options & diff_option::DescendWithinFilter) || !(s.ctx->mode & state::filter_mode::Exclusion))
    return false;
  ++s.stats->filter_evaluations;
  const auto* rules = dynamic_cast<const RuleSetFilter*>(s.ctx->filter.get());
  if (!rules) return false;
  const auto key = path::path_entry_as_str(path);
  return rules->any_rule_may_apply_below(key, key.empty() ? 0 : state::key_path_depth(key));
}

// A link pair that has something to report.
asio::awaitable<StateResult<void>> diff_link_pair(const Step& s, const NodeChangeState& from,
                                                  const NodeChangeState& to, const Node& a, const Node& b,
                                                  std::uint16_t act, bool content_same, const FilterVerdict& fv,
                                                  const FilterVerdict& tv) {
  const std::uint16_t extra = content_same ? 0 : state::change_flags::Modify;
  state::RepositoryId repo{};
  std::copy_n(b.address.begin() + 32, 16, repo.begin());
  const std::string where = display_of(to.mapping.path);
  std::string repo_hex = state::hex_lower(repo);
  if (!s.ctx->authorize || !s.ctx->open_link || !s.ctx->authorize(repo)) {
    VOSSEL_LOG(base::kLogInfo, state::kDiffLogTarget,
               "Diff node " + where + " not descended: caller not authorized for linked repository " + repo_hex);
    co_return co_await send_pair(s, from, to, act, extra, tv.state);
  }
  if (std::equal(a.address.begin(), a.address.end(), b.address.begin())) {
    VOSSEL_LOG(base::kLogInfo, state::kDiffLogTarget, "Diff node " + where + " has no linked changes");
    co_return co_await send_pair(s, from, to, act, extra, tv.state);
  }
  if (s.ctx->options & diff_option::PinsToLinkRegistry) {
    VOSSEL_LOG(base::kLogInfo, state::kDiffLogTarget, "Diff node " + where + " pin left to the link registry");
    co_return co_await send_pair(s, from, to, act, extra, tv.state);
  }
  // Entering reads the old pin's tree as well: a link that was moved to
  // another repository needs the caller's access to that one too.
  state::RepositoryId old_repo{};
  state::Hash32 old_pin{};
  std::copy_n(a.address.begin() + 32, 16, old_repo.begin());
  std::copy_n(a.address.begin(), 32, old_pin.begin());
  if (old_repo != repo && old_pin != state::Hash32{} && !s.ctx->authorize(old_repo)) {
    VOSSEL_LOG(base::kLogInfo, state::kDiffLogTarget,
               "Diff node " + where + " not descended: caller not authorized for linked repository " +
                   state::hex_lower(old_repo));
    co_return co_await send_pair(s, from, to, act, extra, tv.state);
  }
  VOSSEL_LOG(base::kLogInfo, state::kDiffLogTarget, "Diff node " + where + " has linked changes, recurse diff");
  state::Hash32 new_pin{};
  std::copy_n(b.address.begin(), 32, new_pin.begin());
  auto opened_new = co_await s.ctx->open_link(repo, new_pin);
  if (!opened_new) co_return std::unexpected(std::move(opened_new).error().context("Link error"));
  auto opened_old = co_await s.ctx->open_link(old_repo, old_pin);
  if (!opened_old) co_return std::unexpected(std::move(opened_old).error().context("Failed deserializing state"));
  if (act == action::Move) {
    if (auto sent = co_await send_pair(s, from, to, act, extra, tv.state); !sent) co_return sent;
  }
  auto old_repository = std::make_shared<const ChangeRepository>(ChangeRepository{opened_old->access, s.ctx->filter});
  auto new_repository = std::make_shared<const ChangeRepository>(ChangeRepository{opened_new->access, s.ctx->filter});
  PairItem next;
  next.from = co_await open_state_node_entry(old_repository, opened_old->state, from.mapping.path, a.child);
  next.to = co_await open_state_node_entry(new_repository, opened_new->state, to.mapping.path, b.child);
  next.from_filter = fv.state;
  next.to_filter = tv.state;
  co_return spawn_subtree_diff(s, std::move(next));
}

// The last component of a display text.
std::string_view last_display(const PathValue& p) {
  const auto text = path::path_ref_as_str(p);
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// A name present on both sides (paired by name hash).
asio::awaitable<StateResult<void>> diff_state_directory(const Step& s, const Child& a, const Child& b,
                                                        const PathValue& from_path, const PathValue& to_path) {
  const PairItem& item = *s.item;
  const bool content_same = same_content(a.node, b.node);
  const std::uint16_t act = last_display(from_path) == last_display(to_path) ? action::Keep : action::Move;
  const bool is_marked = marked(s, a.node, b.node);
  const bool same_kind = kind_of(a.node) == kind_of(b.node);
  const bool folders = same_kind && a.node.is_directory();
  const bool within_filter = folders && content_same && !is_marked && descend_within_filter(s, to_path);
  if (content_same && same_kind && act == action::Keep && !is_marked && !within_filter) co_return StateResult<void>{};

  NodeChangeState from = node_entry(item.from.mapping.repository, item.from.mapping.state, from_path, a.id, a.node);
  NodeChangeState to = node_entry(item.to.mapping.repository, item.to.mapping.state, to_path, b.id, b.node);
  auto tv = co_await decide_child(s, item.to_filter, to_path, to, b.node, s.ctx->mode);
  if (!tv) co_return std::unexpected(std::move(tv).error());
  FilterVerdict fv = *tv;
  bool old_held = false;
  if (act == action::Move || !same_kind) {
    const auto old_side = state::advance_filter_state(*s.ctx->filter, item.from_filter, path::path_ref_as_str(from_path),
                                                      path::path_entry_as_str(from_path), a.node.is_directory(),
                                                      static_cast<std::uint16_t>(s.ctx->mode & ~kAsideBits));
    fv.state = old_side.state;
    old_held = old_side.decision != state::kAdmitted && !(s.ctx->mode & kAsideBits);
  }
  // A node replaced by one of another kind is gone whatever the filter says
  // of its successor (a rule may hold back folders alone): its removal is
  // still reported unless the filter rules out the old node as well.
  if (tv->held && (same_kind || old_held)) co_return StateResult<void>{};

  if (has_all(b.node.flags, nf::DirtyDelete) || has_all(b.node.flags, nf::StagedDelete))
    co_return co_await send_pair(s, std::move(from), std::move(to), action::Delete, 0, fv.state);
  if (!same_kind) {
    if (auto sent = co_await send_pair(s, from, to, action::Delete, 0, fv.state); !sent) co_return sent;
    if (tv->held) co_return StateResult<void>{};
    co_return co_await send_pair(s, std::move(from), std::move(to), action::Add, 0, tv->state);
  }
  const std::uint16_t extra = content_same ? 0 : state::change_flags::Modify;
  if (a.node.is_file()) {
    co_return co_await send_pair(s, std::move(from), std::move(to), act, extra, tv->state);
  }
  if (a.node.is_link()) {
    co_return co_await diff_link_pair(s, from, to, a.node, b.node, act, content_same, fv, *tv);
  }
  const bool own_record =
      a.node.mode != b.node.mode || act == action::Move || has_all(b.node.flags, nf::StagedMergeConflict) ||
      ((s.ctx->options & diff_option::OldSideDirty) &&
       (has_all(a.node.flags, nf::DirtyAdd) || has_all(a.node.flags, nf::StagedDelete)));
  if (own_record) {
    if (auto sent = co_await send_pair(s, from, to, act, extra, tv->state); !sent) co_return sent;
  }
  if (content_same && !is_marked && !within_filter) co_return StateResult<void>{};
  co_return spawn_subtree_diff(s, PairItem{std::move(from), std::move(to), fv.state, tv->state});
}

// A name present on the new side only.
asio::awaitable<StateResult<void>> diff_one_sided_child(const Step& s, const Child& b, const PathValue& to_path) {
  const PairItem& item = *s.item;
  NodeChangeState to = node_entry(item.to.mapping.repository, item.to.mapping.state, to_path, b.id, b.node);
  std::uint16_t mode = s.ctx->mode;
  if (!(b.node.flags & nf::Staged)) mode &= static_cast<std::uint16_t>(~state::filter_mode::ExclusionAside);
  auto tv = co_await decide_child(s, item.to_filter, to_path, to, b.node, mode);
  if (!tv) co_return std::unexpected(std::move(tv).error());
  if (tv->held) co_return StateResult<void>{};

  if (has_all(b.node.flags, nf::StagedDelete)) {
    co_return co_await send_pair(s, absent_node_entry(item.from.mapping.repository, item.from.mapping.state, to_path),
                                 std::move(to), action::Delete, 0, tv->state);
  }
  if (!has_all(b.node.flags, nf::StagedMove)) {
    co_return co_await send_pair(s, absent_node_entry(item.from.mapping.repository, item.from.mapping.state, to_path),
                                 std::move(to), action::Add, 0, tv->state);
  }
  // A staged move: the from side names the old place, without a node.
  PathValue old_path;
  const auto& from_access = access_of(item.from);
  if (from_access.repository_id == access_of(item.to).repository_id) {
    auto text = co_await state::get_state_node_path(state_of(item.from), from_access, b.id);
    if (text) {
      if (auto parsed = path::parse_repo_relative_path(*text)) old_path = std::move(*parsed);
    }
  }
  NodeChangeState from = absent_node_entry(item.from.mapping.repository, item.from.mapping.state, old_path);
  if (auto sent = co_await send_pair(s, from, to, action::Move, 0, tv->state); !sent) co_return sent;
  if (!b.node.is_directory()) co_return StateResult<void>{};
  // What changed inside a moved folder is reported at its new place.
  auto old_node = co_await try_read_state_node(state_of(item.from), from_access, b.id);
  PairItem next;
  next.from = (old_node && old_node->is_directory() && !old_node->is_discarded())
                  ? node_entry(item.from.mapping.repository, item.from.mapping.state, old_path, b.id, *old_node)
                  : absent_node_entry(item.from.mapping.repository, item.from.mapping.state, old_path);
  next.to = std::move(to);
  next.from_filter = state::filter_match_node_path(*s.ctx->filter, old_path);
  next.to_filter = tv->state;
  if (!old_path.is_root()) {
    next.from_filter = state::advance_filter_state(*s.ctx->filter, next.from_filter, path::path_ref_as_str(old_path),
                                                   path::path_entry_as_str(old_path), true,
                                                   static_cast<std::uint16_t>(s.ctx->mode & ~kAsideBits))
                           .state;
  }
  co_return spawn_subtree_diff(s, std::move(next));
}

// A name present on the old side only.
asio::awaitable<StateResult<void>> diff_old_only_child(const Step& s, const Child& a, const PathValue& from_path) {
  const PairItem& item = *s.item;
  NodeChangeState from = node_entry(item.from.mapping.repository, item.from.mapping.state, from_path, a.id, a.node);
  auto fv = co_await decide_child(s, item.from_filter, from_path, from, a.node, s.ctx->mode);
  if (!fv) co_return std::unexpected(std::move(fv).error());
  if (fv->held) co_return StateResult<void>{};
  if (access_of(item.from).repository_id == access_of(item.to).repository_id) {
    // Moved away: reported where the node now lies.
    auto now = co_await try_read_state_node(state_of(item.to), access_of(item.to), a.id);
    if (now && !now->is_discarded() && has_all(now->flags, nf::StagedMove) && kind_of(*now) == kind_of(a.node) &&
        std::equal(now->address.begin() + 32, now->address.end(), a.node.address.begin() + 32))
      co_return StateResult<void>{};
  }
  co_return co_await send_pair(s, std::move(from),
                               absent_node_entry(item.to.mapping.repository, item.to.mapping.state, from_path),
                               action::Delete, 0, fv->state);
}

asio::awaitable<StateResult<void>> children_of(const Step& s, const NodeChangeState& side, bool staged_last,
                                              std::vector<Child>& out) {
  out.clear();
  if (side.mapping.node == INVALID_NODE) co_return StateResult<void>{};
  // The new side's staged deletes are always listed: their Delete records
  // carry the staged node (its flags mark the change staged, and inverting a
  // change list reads them).
  if (staged_last)
    co_return co_await list_children_sorted_staged_last(state_of(side), access_of(side), side.mapping.node, true, out);
  const bool leave_out_marked = (s.ctx->options & diff_option::CheckStoredNames) != 0;
  co_return co_await list_children_sorted(state_of(side), access_of(side), side.mapping.node, leave_out_marked, out);
}

// The last component of a key text.
std::string_view last_key(const PathValue& p) {
  const auto key = path::path_entry_as_str(p);
  const auto slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// For the pairs that are otherwise unchanged: whether both sides store the
// same name bytes. Names are read block by block, one block lock at a time,
// so a folder costs a few lock round trips instead of two per child.
asio::awaitable<StateResult<void>> compare_names(const PairItem& item, const std::vector<Child>& olds,
                                                 const std::vector<Child>& news, std::vector<QuietPair>& pairs,
                                                 Scratch& scratch) {
  using Blocks = std::vector<std::pair<std::uint32_t, state::SharedNodeBlock>>;
  auto held = [](const Blocks& blocks, std::uint32_t index) {
    for (const auto& b : blocks)
      if (b.first == index) return true;
    return false;
  };
  Blocks old_blocks;
  Blocks new_blocks;
  for (const auto& p : pairs) {
    // Loads only what is not held yet: a call per child would cost more than the names.
    for (const bool old_side : {true, false}) {
      const std::uint32_t index = state::block_index_of(old_side ? olds[p.old_index].id : news[p.new_index].id);
      Blocks& blocks = old_side ? old_blocks : new_blocks;
      if (held(blocks, index)) continue;
      const NodeChangeState& side = old_side ? item.from : item.to;
      auto block = co_await state::get_state_node_block_with_names(state_of(side), access_of(side), index);
      if (!block) co_return std::unexpected(std::move(block).error());
      blocks.emplace_back(index, std::move(*block));
    }
  }
  auto name_bytes = [](const state::NodeBlock& block, const Node& n) -> std::optional<std::string_view> {
    const auto& table = block.content.names;
    if (std::uint64_t{n.name_offset} + n.name_length > table.size()) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(table.data()) + n.name_offset, n.name_length);
  };
  // The old names, copied out.
  std::string& text = scratch.names;
  text.clear();
  auto& spans = scratch.spans;
  spans.assign(pairs.size(), {0, std::string::npos});
  for (const auto& [index, block] : old_blocks) {
    std::shared_lock guard(block->lock);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Node& n = olds[pairs[i].old_index].node;
      if (state::block_index_of(olds[pairs[i].old_index].id) != index) continue;
      if (auto name = name_bytes(*block, n)) {
        spans[i] = {text.size(), name->size()};
        text.append(*name);
      }
    }
  }
  for (const auto& [index, block] : new_blocks) {
    std::shared_lock guard(block->lock);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Node& n = news[pairs[i].new_index].node;
      if (state::block_index_of(news[pairs[i].new_index].id) != index || spans[i].second == std::string::npos)
        continue;
      auto name = name_bytes(*block, n);
      pairs[i].same_name = name && *name == std::string_view(text).substr(spans[i].first, spans[i].second);
    }
  }
  co_return StateResult<void>{};
}

// One folder pair: merge both listings by name hash.
asio::awaitable<StateResult<void>> diff_folder_pair(const Step& s) {
  const PairItem& item = *s.item;
  ++s.stats->pair_diffs;
  if (auto r = co_await children_of(s, item.from, false, s.scratch->olds); !r) co_return r;
  if (auto r = co_await children_of(s, item.to, true, s.scratch->news); !r) co_return r;
  const auto& olds = s.scratch->olds;
  const auto& news = s.scratch->news;

  NamedBlock old_names;
  NamedBlock new_names;
  const bool plain_compare = !(s.ctx->options & diff_option::DescendWithinFilter);

  auto one_sided = [&](const Child& b) -> asio::awaitable<StateResult<void>> {
    auto p = co_await child_path(s, item.to, new_names, b);
    if (!p) co_return std::unexpected(std::move(p).error());
    if (!*p) co_return StateResult<void>{};
    co_return co_await diff_one_sided_child(s, b, **p);
  };
  auto old_only = [&](const Child& a) -> asio::awaitable<StateResult<void>> {
    auto p = co_await child_path(s, item.from, old_names, a);
    if (!p) co_return std::unexpected(std::move(p).error());
    if (!*p) co_return StateResult<void>{};
    co_return co_await diff_old_only_child(s, a, **p);
  };

  // Pairs with equal content and no marks need their names compared only.
  std::vector<QuietPair>& quiet = s.scratch->quiet;
  quiet.clear();
  if (plain_compare) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < olds.size(); ++i) {
      while (k < news.size() && news[k].node.name_hash < olds[i].node.name_hash) ++k;
      if (k < news.size() && news[k].node.name_hash == olds[i].node.name_hash) {
        if (unchanged_pair(s, olds[i].node, news[k].node) && olds[i].node.name_length == news[k].node.name_length)
          quiet.push_back(QuietPair{i, k, false});
        ++k;
      }
    }
    if (auto r = co_await compare_names(item, olds, news, quiet, *s.scratch); !r) co_return r;
  }
  std::size_t next_quiet = 0;

  std::size_t j = 0;
  for (const Child& a : olds) {
    if (s.ctx->failed.load(std::memory_order_relaxed)) co_return StateResult<void>{};
    while (j < news.size() && news[j].node.name_hash < a.node.name_hash) {
      const Child& added = news[j++];
      auto r = co_await one_sided(added);
      if (!r) co_return r;
    }
    if (j < news.size() && news[j].node.name_hash == a.node.name_hash) {
      const Child& b = news[j++];
      if (next_quiet < quiet.size() && &olds[quiet[next_quiet].old_index] == &a) {
        // Nothing to report unless the name changed in letter case.
        if (quiet[next_quiet++].same_name) continue;
      }
      auto from_path = co_await child_path(s, item.from, old_names, a);
      if (!from_path) co_return std::unexpected(std::move(from_path).error());
      auto to_path = co_await child_path(s, item.to, new_names, b);
      if (!to_path) co_return std::unexpected(std::move(to_path).error());
      if (!*from_path || !*to_path) {
        // One name is unusable: the other side stands alone.
        if (*to_path) {
          if (auto r = co_await diff_one_sided_child(s, b, **to_path); !r) co_return r;
        } else if (*from_path) {
          if (auto r = co_await diff_old_only_child(s, a, **from_path); !r) co_return r;
        }
        continue;
      }
      if (last_key(**from_path) != last_key(**to_path)) {
        // Two different names that share a hash.
        if (auto r = co_await diff_old_only_child(s, a, **from_path); !r) co_return r;
        if (auto r = co_await diff_one_sided_child(s, b, **to_path); !r) co_return r;
        continue;
      }
      if (auto r = co_await diff_state_directory(s, a, b, **from_path, **to_path); !r) co_return r;
    } else {
      if (auto r = co_await old_only(a); !r) co_return r;
    }
  }
  while (j < news.size()) {
    const Child& added = news[j++];
    auto r = co_await one_sided(added);
    if (!r) co_return r;
  }
  co_return StateResult<void>{};
}

// The start of a diff below a path that names a file or link on a side:
// compared like a child of its parent folder.
asio::awaitable<StateResult<void>> diff_start_entry(const Step& s) {
  const PairItem& item = *s.item;
  // The old side leaves out a marked node here as its folder listing would.
  auto read = [](const NodeChangeState& side,
                 bool leave_out_marked) -> asio::awaitable<StateResult<std::optional<Child>>> {
    if (side.mapping.node == INVALID_NODE) co_return std::optional<Child>{};
    auto node = co_await state::read_state_node(state_of(side), access_of(side), side.mapping.node);
    if (!node) co_return std::unexpected(std::move(node).error());
    if (leave_out_marked && (node->ext_flags & kMarkedExtFlag)) co_return std::optional<Child>{};
    co_return std::optional<Child>(Child{side.mapping.node, *node});
  };
  auto a = co_await read(item.from, (s.ctx->options & diff_option::CheckStoredNames) != 0);
  if (!a) co_return std::unexpected(std::move(a).error());
  auto b = co_await read(item.to, false);
  if (!b) co_return std::unexpected(std::move(b).error());
  PairItem parent = item;
  parent.from_filter = state::filter_match_node_path(*s.ctx->filter, item.from.mapping.path);
  parent.to_filter = state::filter_match_node_path(*s.ctx->filter, item.to.mapping.path);
  Step at_parent = s;
  at_parent.item = &parent;
  if (*a && *b) co_return co_await diff_state_directory(at_parent, **a, **b, item.from.mapping.path, item.to.mapping.path);
  if (*b) co_return co_await diff_one_sided_child(at_parent, **b, item.to.mapping.path);
  if (*a) co_return co_await diff_old_only_child(at_parent, **a, item.from.mapping.path);
  co_return StateResult<void>{};
}

// The folder pairs of one task, last in first out, then its subtree tasks.
asio::awaitable<StateResult<DiffStatistics>> diff_states(SharedContext ctx, PairItem first) {
  DiffStatistics stats;
  SubTasks tasks(co_await asio::this_coro::executor);
  std::vector<PairItem> stack;
  stack.push_back(std::move(first));
  std::optional<StateErrorSet> failure;
  std::unique_ptr<Scratch> scratch = scratch_pool().take();
  bool top = true;
  while (!failure && !stack.empty() && !ctx->failed.load(std::memory_order_relaxed)) {
    PairItem item = std::move(stack.back());
    stack.pop_back();
    Step s{ctx, &item, &stack, &tasks, &stats, scratch.get()};
    const bool plain_folders = !((item.from.mapping.node != INVALID_NODE && (item.from.flags & (nf::File | nf::Link))) ||
                                 (item.to.mapping.node != INVALID_NODE && (item.to.flags & (nf::File | nf::Link))));
    StateResult<void> r;
    if (top && !plain_folders)
      r = co_await diff_start_entry(s);
    else
      r = co_await diff_folder_pair(s);
    top = false;
    if (!r) failure.emplace(std::move(r).error());
  }
  if (failure) ctx->failed.store(true, std::memory_order_relaxed);
  scratch_pool().give_back(std::move(scratch));
  for (;;) {
    auto done = co_await tasks.next();
    if (!done) break;
    record_first(failure, std::move(*done), stats);
  }
  if (failure) {
    ctx->failed.store(true, std::memory_order_relaxed);
    co_return std::unexpected(std::move(*failure));
  }
  co_return stats;
}

}  // namespace

DiffStatistics& DiffStatistics::operator+=(const DiffStatistics& o) {
  pair_diffs += o.pair_diffs;
  filter_evaluations += o.filter_evaluations;
  names_skipped += o.names_skipped;
  subtree_tasks += o.subtree_tasks;
  return *this;
}

namespace {

// The side's entry below `path`. A path that is not there, or a linked
// state on the way that cannot be opened, leaves the side empty; this side's
// own state failing to load fails, so that its contents are never passed
// off as added or deleted.
asio::awaitable<StateResult<NodeChangeState>> path_side_entry(SharedChangeRepository repository,
                                                              state::SharedState state, PathValue path,
                                                              const state::LinkOpener& open_link) {
  const std::string_view text = path::path_ref_as_str(path);
  if (text.empty()) co_return co_await open_state_node_entry(std::move(repository), std::move(state), std::move(path),
                                                            state::ROOT_NODE);
  bool link_not_opened = false;
  state::LinkOpener noting;
  if (open_link) {
    noting = [&open_link, &link_not_opened](const state::RepositoryId& repo,
                                            const state::Hash32& pin) -> asio::awaitable<StateResult<state::OpenedLink>> {
      auto opened = co_await open_link(repo, pin);
      if (!opened) link_not_opened = true;
      co_return opened;
    };
  }
  auto resolved = co_await state::resolve_path_in_state(*state, *repository->access, text, noting);
  if (!resolved && !link_not_opened && !resolved.error().is<error_set::NodeNotFound>() &&
      !resolved.error().is<error_set::InvalidPath>())
    co_return std::unexpected(std::move(resolved).error());
  if (!resolved || state::is_no_node(resolved->ref.node))
    co_return absent_node_entry(std::move(repository), std::move(state), path);
  // Decided by the crossing, not the repository id: links that lead back
  // into this repository end in another of its states.
  if (!resolved->held.state)
    co_return co_await open_state_node_entry(std::move(repository), std::move(state), std::move(path),
                                             resolved->ref.node);
  const state::NodeRef found = resolved->ref;
  // The node lies in a linked state: the lookup only named it, so it is
  // opened again; a state that cannot be opened now leaves the side empty.
  StateResult<state::OpenedLink> opened = std::unexpected(StateErrorSet::make(error_set::NodeNotFound{}));
  if (open_link) opened = co_await open_link(found.repository, found.state);
  if (!opened) {
    VOSSEL_LOG(base::kLogInfo, state::kDiffLogTarget,
               "Linked state at " + std::string(text) + " not opened: " + opened.error().display());
    co_return absent_node_entry(std::move(repository), std::move(state), path);
  }
  auto linked = std::make_shared<const ChangeRepository>(ChangeRepository{opened->access, repository->filter});
  co_return co_await open_state_node_entry(std::move(linked), opened->state, std::move(path), found.node);
}

}  // namespace

asio::awaitable<NodeChangeState> open_layer_path_entry(SharedChangeRepository repository, state::SharedState state,
                                                       PathValue path, const state::LinkOpener& open_link) {
  auto entry = co_await path_side_entry(repository, state, path, open_link);
  if (entry) co_return std::move(*entry);
  VOSSEL_LOG(base::kLogInfo, state::kDiffLogTarget,
             "Path " + display_of(path) + " not resolved: " + entry.error().display());
  co_return absent_node_entry(std::move(repository), std::move(state), std::move(path));
}

asio::awaitable<StateResult<DiffStatistics>> diff_states_below_path(StateDiffRequest request,
                                                                    state::DiffSender sender) {
  auto ctx = std::make_shared<DiffContext>();
  ctx->filter = request.filter ? request.filter : state::admit_all_filter();
  ctx->mode = request.filter_mode;
  ctx->options = request.options;
  ctx->authorize = request.authorize;
  ctx->open_link = request.open_link;
  ctx->sender = std::move(sender);
  ctx->budget = request.budget ? request.budget : diff_task_budget();

  auto from_repository =
      std::make_shared<const ChangeRepository>(ChangeRepository{request.from.access, ctx->filter});
  auto to_repository = std::make_shared<const ChangeRepository>(ChangeRepository{request.to.access, ctx->filter});
  const PathValue path = request.below ? *request.below : path::empty_vossel_path_value();

  NodeChangeState from;
  NodeChangeState to;
  if (!request.below || request.below->is_root()) {
    from = absent_node_entry(from_repository, request.from.state, path);
    from.mapping.node = state::ROOT_NODE;
    to = absent_node_entry(to_repository, request.to.state, path);
    to.mapping.node = state::ROOT_NODE;
  } else {
    // Only authorised links are crossed on the way to the path; one that is
    // not leaves the side empty.
    const state::LinkOpener opener =
        [ctx](const state::RepositoryId& repo,
              const state::Hash32& pin) -> asio::awaitable<StateResult<state::OpenedLink>> {
      if (!ctx->open_link || !ctx->authorize || !ctx->authorize(repo))
        co_return std::unexpected(StateErrorSet::make(error_set::NodeNotFound{}));
      co_return co_await ctx->open_link(repo, pin);
    };
    auto from_entry = co_await path_side_entry(from_repository, request.from.state, path, opener);
    if (!from_entry) co_return std::unexpected(std::move(from_entry).error());
    auto to_entry = co_await path_side_entry(to_repository, request.to.state, path, opener);
    if (!to_entry) co_return std::unexpected(std::move(to_entry).error());
    from = std::move(*from_entry);
    to = std::move(*to_entry);
  }

  DiffStatistics total;
  // Named, so that they outlive every call they make.
  const state::DiffStatesFn run = [ctx, &total](state::NodePairDiffInput input) -> asio::awaitable<StateResult<void>> {
    PairItem item{std::move(input.from), std::move(input.to), input.from_filter, input.to_filter};
    auto r = co_await diff_states(ctx, std::move(item));
    if (!r) co_return std::unexpected(std::move(r).error());
    total += *r;
    co_return StateResult<void>{};
  };
  const state::NodeChangedFn changed = [ctx](const NodeChangeState& side) -> asio::awaitable<StateResult<bool>> {
    co_return co_await state::check_node_changed(state_of(side), access_of(side), *ctx->reference, side.mapping.node,
                                                 side.flags);
  };
  auto result = co_await state::start_node_pair_diff(from, to, path, 0, ctx->sender, ctx->mode, run, changed);
  ctx->sender = {};
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return total;
}

namespace {

// The stream's producer. A free coroutine: a coroutine lambda would read its
// captures through the lambda object, which the stream does not keep alive.
asio::awaitable<StateResult<void>> produce_state_diff(std::shared_ptr<StateDiffRequest> request,
                                                      state::DiffSender sender) {
  auto r = co_await diff_states_below_path(std::move(*request), std::move(sender));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return StateResult<void>{};
}

}  // namespace

asio::awaitable<state::StateDiffStream> start_state_diff(StateDiffRequest request) {
  auto shared = std::make_shared<StateDiffRequest>(std::move(request));
  state::StreamProducer producer = [shared](state::DiffSender sender) {
    return produce_state_diff(shared, std::move(sender));
  };
  auto stream = co_await state::spawn_state_stream_producer(std::move(producer));
  co_return stream;
}

}  // namespace vossel::diff
