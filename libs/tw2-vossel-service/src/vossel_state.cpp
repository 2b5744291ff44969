/*
 * Guards the parts of a project's state that are kept outside the slices, with separate mutexes so
 * that work on one does not hold up another. Getters hand out copies or a shared pointer, and
 * callers use the result without a lock. Where a whole map, list, index or text is replaced, the
 * new value is swapped in, and the old one is freed after the lock is released. Slice changes
 * leave through publish_changes to the one registered listener.
 */
#include "tw2/vossel_service/vossel_state.hpp"

#include "tw2/vossel_service/status_record.hpp"

namespace tw2::vossel_service {
namespace {

// Shared by both ways of storing heads, so the map holds no empty key and no empty or absent id. A
// missing key is then the one sign that a head is not known.
bool keeps_remote_head(const std::string& key, const std::string& id) {
  return !key.empty() && !id.empty() && !is_absent_id(id);
}

}  // namespace

VosselBranchInfo branch_info_from_status(const VosselStatus& status) {
  VosselBranchInfo b;
  b.name = status.branch_name;
  b.id = status.branch_id;
  b.local_revision_number = status.local_revision_number;
  b.remote_revision_number = status.remote_revision_number;
  b.divergence = status.divergence;
  // A count is kept only when one side is ahead; a status that is InSync but carries a 4 gives 0.
  // The snapshot codec writes the count under the same condition.
  const bool counted =
      status.divergence == VosselDivergence::RemoteAhead || status.divergence == VosselDivergence::LocalAhead;
  b.divergence_count = counted ? status.divergence_count : 0;
  b.merge_in_progress = status.merge_in_progress;
  b.has_local_head_elsewhere = status.has_local_head_elsewhere;
  return b;
}

ChangeListener state_event_listener(std::function<void(SliceKind)> publish) {
  return [publish = std::move(publish)](std::span<const std::uint8_t> slices) {
    for (std::uint8_t n : slices) {
      // Tested before the cast, so that a number above Sparse does not become a SliceKind. A kind
      // numbered after Sparse would be skipped here until this bound is moved.
      if (n > static_cast<std::uint8_t>(SliceKind::Sparse)) continue;
      const auto kind = static_cast<SliceKind>(n);
      if (kind == SliceKind::RepoInfo || kind == SliceKind::Sparse) continue;
      publish(kind);
    }
  };
}

VosselState::VosselState(std::filesystem::path root) : root_(std::move(root)) {}

std::map<std::string, std::string> VosselState::read_remote_heads() const {
  std::shared_lock lock(heads_mutex_);
  return remote_heads_;
}

std::optional<std::string> VosselState::remote_head_for(const std::string& branch_key) const {
  std::shared_lock lock(heads_mutex_);
  auto it = remote_heads_.find(branch_key);
  if (it == remote_heads_.end()) return std::nullopt;
  return it->second;
}

void VosselState::set_remote_head(const std::string& branch_key, const std::string& id) {
  // A refused id leaves the branch's earlier head in place; it does not remove it.
  if (!keeps_remote_head(branch_key, id)) return;
  std::unique_lock lock(heads_mutex_);
  remote_heads_[branch_key] = id;
}

void VosselState::replace_remote_heads(const std::map<std::string, std::string>& heads) {
  // Filtered before the lock is taken, so readers wait only for the swap and see either the old
  // heads or the new ones. An empty input clears the map.
  std::map<std::string, std::string> kept;
  for (const auto& [key, id] : heads)
    if (keeps_remote_head(key, id)) kept.emplace(key, id);
  std::unique_lock lock(heads_mutex_);
  remote_heads_.swap(kept);
}

std::optional<std::vector<VosselRevisionEntry>> VosselState::cached_parent_revisions(const std::string& key) const {
  std::shared_lock lock(parents_mutex_);
  if (!parent_revisions_ || parent_revisions_->first != key) return std::nullopt;
  return parent_revisions_->second;
}

// Answers with the cached list whatever key it was stored under, for callers that can do with a
// list of another key.
std::optional<std::vector<VosselRevisionEntry>> VosselState::any_cached_parent_revisions() const {
  std::shared_lock lock(parents_mutex_);
  if (!parent_revisions_) return std::nullopt;
  return parent_revisions_->second;
}

// There is room for one entry: after "a" and then "b" are stored, a lookup of "a" misses.
void VosselState::store_parent_revisions(std::string key, std::vector<VosselRevisionEntry> list) {
  auto entry = std::make_optional(std::pair{std::move(key), std::move(list)});
  std::unique_lock lock(parents_mutex_);
  parent_revisions_.swap(entry);
}

void VosselState::set_tree_index(std::set<std::string> paths) {
  // The set is const and shared, so a reader that already took the index keeps its own unchanged
  // while the next one is swapped in.
  TreeIndex next = std::make_shared<const std::set<std::string>>(std::move(paths));
  std::lock_guard lock(tree_index_mutex_);
  tree_index_.swap(next);
}

TreeIndex VosselState::tree_index() const {
  std::lock_guard lock(tree_index_mutex_);
  // Gives an empty set before the first index is stored, so callers need no null test.
  return tree_index_ ? tree_index_ : std::make_shared<const std::set<std::string>>();
}

void VosselState::set_view_text(std::string text) {
  std::lock_guard lock(view_text_mutex_);
  view_text_.swap(text);
}

std::string VosselState::view_text() const {
  std::lock_guard lock(view_text_mutex_);
  return view_text_;
}

void VosselState::set_change_listener(ChangeListener listener) {
  std::unique_lock lock(listener_mutex_);
  change_listener_ = std::move(listener);
}

void VosselState::publish_changes(std::span<const std::uint8_t> slices) const {
  // The listener runs under the shared lock, so set_change_listener waits for running calls and
  // the old listener is not called once it returns. A listener must not replace itself from inside
  // a call, as it would wait for its own lock.
  std::shared_lock lock(listener_mutex_);
  if (change_listener_) change_listener_(slices);
}

std::optional<std::string> VosselState::current_branch_name() const {
  // Comes from the checkout position and not from the current_branch slice, so one can be known
  // while the other is not.
  auto position = checkout_position.read();
  if (!position) return std::nullopt;
  return std::move(position->branch);
}

std::optional<std::string> VosselState::pinned_revision() const {
  auto position = checkout_position.read();
  if (!position) return std::nullopt;
  return std::move(position->revision);
}

std::vector<std::string> VosselState::stopped_exclusion_paths() const {
  std::lock_guard lock(exclusion_mutex_);
  return stopped_exclusion_paths_;
}

void VosselState::set_stopped_exclusion_paths(std::vector<std::string> paths) {
  std::lock_guard lock(exclusion_mutex_);
  stopped_exclusion_paths_.swap(paths);
}

}  // namespace tw2::vossel_service
