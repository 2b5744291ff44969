/*
 * Keeps the books of a staging run: change counters, node ids to discard, and per repository its
 * staged state and touched flag. The discard list has one lock, while the touched set locks one
 * shard at a time. Walks over the whole set therefore do not see it at a single instant.
 */
#include "vossel/stage/staging_run.hpp"

#include <algorithm>

namespace vossel::stage {

// File wins if both bits are set; a node with neither bit is a directory.
StagedKind staged_kind_of(std::uint16_t node_flags) {
  if ((node_flags & state::node_flags::File) != 0) return StagedKind::File;
  if ((node_flags & state::node_flags::Link) != 0) return StagedKind::Link;
  return StagedKind::Directory;
}

// The code is used as an offset from the first counter of its kind, so the Counter entries must
// keep the order of the change codes. Code 2 for a file lands two places after FilesModified.
void StagingTally::count_change(StagedKind kind, std::int32_t code) {
  if (code == kNoChange) return;
  const bool known = code >= kModified && code <= kMoved;
  switch (kind) {
    case StagedKind::Directory:
      add(known ? static_cast<Counter>(DirectoriesModified + code) : DirectoriesOther);
      break;
    case StagedKind::File:
      add(known ? static_cast<Counter>(FilesModified + code) : FilesOther);
      break;
    case StagedKind::Link:
      // Links have no catch-all counter: a code outside this range is dropped, where directories
      // and files would count it as Other.
      if (code >= kModified && code <= kDeleted) add(static_cast<Counter>(LinksModified + code));
      break;
  }
}

void StagingTally::count_visit(StagedKind kind) {
  // Links count as directory visits.
  add(kind == StagedKind::File ? FilesVisited : DirectoriesVisited);
}

// Slot 8 totals the eight slots before it, without link or Other counts. Two modified files and
// one added directory give out[4] = 2, out[1] = 1 and out[8] = 3. The total adds the values
// already read, so it agrees with the slots.
std::array<std::uint64_t, 9> StagingTally::snapshot() const {
  static constexpr Counter kShown[8] = {DirectoriesModified, DirectoriesAdded, DirectoriesDeleted, DirectoriesMoved,
                                        FilesModified,       FilesAdded,       FilesDeleted,       FilesMoved};
  std::array<std::uint64_t, 9> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = get(kShown[i]);
    out[8] += out[i];
  }
  return out;
}

void DiscardList::append(NodeId id) {
  std::lock_guard guard(lock_);
  ids_.push_back(id);
}

// Empties the list under the lock and sorts outside it, so appenders wait only for the swap.
// Sorting must come first because `unique` drops only neighbouring duplicates: 7, 3, 7 becomes 3,
// 7.
std::vector<NodeId> DiscardList::take_sorted() {
  std::vector<NodeId> ids;
  {
    std::lock_guard guard(lock_);
    ids.swap(ids_);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void append_to_discard_list(DiscardList& list, NodeId id) { list.append(id); }

// The first staged state stored for a repository wins, and callers must go on with the returned
// one, which may not be the one they passed. An entry made by `flag` has no state yet, so it is
// filled here and keeps its touched mark.
state::SharedState TouchedSet::upsert(const RepositoryId& repository, state::SharedState staged, NodeId node) {
  Shard& shard = shard_of(repository);
  std::unique_lock guard(shard.lock);
  // The entry takes a copy of `staged`, which leaves the argument intact for the move below.
  auto [it, inserted] = shard.entries.try_emplace(repository, Entry{false, staged, node});
  if (!inserted && !it->second.staged) {
    it->second.staged = std::move(staged);
    it->second.node = node;
  }
  return it->second.staged;
}

// Null means either an unknown repository or one that was only flagged.
state::SharedState TouchedSet::find(const RepositoryId& repository) const {
  const Shard& shard = shard_of(repository);
  std::shared_lock guard(shard.lock);
  auto it = shard.entries.find(repository);
  return it == shard.entries.end() ? nullptr : it->second.staged;
}

void TouchedSet::flag(const RepositoryId& repository) {
  Shard& shard = shard_of(repository);
  std::unique_lock guard(shard.lock);
  // Creates an entry without a state if there is none; an existing state and node are left alone.
  shard.entries[repository].touched = true;
}

bool TouchedSet::is_touched(const RepositoryId& repository) const {
  const Shard& shard = shard_of(repository);
  std::shared_lock guard(shard.lock);
  auto it = shard.entries.find(repository);
  return it != shard.entries.end() && it->second.touched;
}

std::vector<TouchedSet::LinkedState> TouchedSet::linked_states() const {
  std::vector<LinkedState> out;
  for (const Shard& shard : shards_) {
    std::shared_lock guard(shard.lock);
    for (const auto& [id, entry] : shard.entries)
      if (entry.staged) out.push_back(LinkedState{id, entry.staged, entry.node});
  }
  return out;
}

bool TouchedSet::any_touched() const {
  for (const Shard& shard : shards_) {
    std::shared_lock guard(shard.lock);
    for (const auto& [id, entry] : shard.entries)
      if (entry.touched) return true;
  }
  return false;
}

// A null set means the caller does not track touched repositories.
void flag_touched_repository(TouchedSet* touched, const state::StoreAccess& access) {
  if (touched != nullptr) touched->flag(access.repository_id);
}

}  // namespace vossel::stage
