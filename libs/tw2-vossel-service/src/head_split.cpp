/*
 * Finds the revisions that only the local head or only the remote head can reach. walk_heads works
 * on the ancestry known so far and names the first revision it lacks; head_split fetches a batch
 * from there and starts the walk again, keeping the map. The answer for the last pair of heads is
 * cached.
 */
#include "tw2/vossel_service/head_split.hpp"

#include <map>
#include <utility>

#include "tw2/vossel_service/status_record.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

constexpr std::uint32_t kFetchBatch = 100;
constexpr std::size_t kPopsPerAttempt = 1000;
// Bits that add up: 3 means reached from both heads, and kStale marks what lies below such a
// revision.
constexpr std::uint8_t kLocal = 1;
constexpr std::uint8_t kRemote = 2;
constexpr std::uint8_t kStale = 4;

struct AncestryEntry {
  std::vector<std::string> parents;
  std::uint64_t order = 0;
};

using AncestryMap = std::map<std::string, AncestryEntry>;

enum class AttemptEnd { Finished, GaveUp, NeedsFetch };

// fetch_from is set only for NeedsFetch, and the split is whole only for Finished.
struct Attempt {
  AttemptEnd end = AttemptEnd::Finished;
  std::string fetch_from;
  HeadSplit split;
};

// One walk over what the ancestry map knows; stops at the first revision it
// lacks so that the caller fetches and starts again.
Attempt walk_heads(const AncestryMap& ancestry, const std::string& local_head, const std::string& remote_head) {
  Attempt a;
  std::map<std::string, std::uint8_t> seen;
  // Largest ordering number first; then the byte-wise larger id (a longer id
  // before its own prefix).
  std::set<std::pair<std::uint64_t, std::string>> queue;
  auto needs = [&](const std::string& id) {
    a.end = AttemptEnd::NeedsFetch;
    a.fetch_from = id;
    return a;
  };
  for (const auto& [head, flag] : {std::pair{&local_head, kLocal}, std::pair{&remote_head, kRemote}}) {
    auto known = ancestry.find(*head);
    if (known == ancestry.end()) return needs(*head);
    // If both heads are the same revision, it is queued once and carries both bits.
    std::uint8_t& flags = seen[*head];
    if (flags == 0) queue.emplace(known->second.order, *head);
    flags |= flag;
  }
  std::size_t popped = 0;
  for (;;) {
    // Once only stale revisions are queued, all that remains is shared and the walk can end.
    bool live = false;
    for (const auto& [order, id] : queue)
      if (!(seen[id] & kStale)) {
        live = true;
        break;
      }
    if (!live) return a;
    if (popped == kPopsPerAttempt) {
      a.end = AttemptEnd::GaveUp;
      return a;
    }
    ++popped;
    const auto top = std::prev(queue.end());
    const std::string id = top->second;
    queue.erase(top);
    const std::uint8_t f = seen[id];
    std::uint8_t passed = f;
    if ((f & 3) == kLocal) a.split.local_only.insert(id);
    if ((f & 3) == kRemote) a.split.remote_only.insert(id);
    // Example: L (order 5) and R (order 4) share the parent B (order 3). L and R are popped first
    // and go into their sets; B then has 1 | 2 = 3, enters neither set, and passes 7 to its
    // parents.
    if ((f & 3) == 3) passed |= kStale;
    auto known = ancestry.find(id);
    if (known == ancestry.end()) return needs(id);
    for (const std::string& parent : known->second.parents) {
      auto parent_known = ancestry.find(parent);
      if (parent_known == ancestry.end()) return needs(parent);
      std::uint8_t& p = seen[parent];
      if (passed & ~p) {
        // Queued on first sight only; later bits are added to the same entry.
        if (p == 0) queue.emplace(parent_known->second.order, parent);
        p |= passed;
      }
    }
  }
}

}  // namespace

std::optional<HeadSplitCache::Entry> HeadSplitCache::read() const {
  std::lock_guard lock(mutex_);
  return entry_;
}

void HeadSplitCache::store(Entry entry) {
  std::lock_guard lock(mutex_);
  entry_ = std::move(entry);
}

asio::awaitable<std::expected<std::shared_ptr<const HeadSplit>, vcs::VcsError>> head_split(
    HeadSplitCache& cache, AncestorsFrom ancestors, std::string local_head, std::string remote_head) {
  // A stored null split matches too, so a walk that gave up is not repeated for the same heads.
  if (auto cached = cache.read(); cached && cached->local_head == local_head && cached->remote_head == remote_head)
    co_return cached->split;
  AncestryMap ancestry;
  for (;;) {
    Attempt attempt = walk_heads(ancestry, local_head, remote_head);
    if (attempt.end == AttemptEnd::NeedsFetch) {
      auto fetched = co_await ancestors(attempt.fetch_from, kFetchBatch);
      if (!fetched) co_return std::unexpected(std::move(fetched.error()));
      for (VosselRevisionEntry& e : *fetched) {
        AncestryEntry entry;
        entry.order = e.order;
        for (const std::optional<std::string>& parent : {std::optional<std::string>(e.parent), e.merge_parent})
          if (parent && !is_absent_id(*parent)) entry.parents.push_back(*parent);
        ancestry.insert_or_assign(e.id, std::move(entry));
      }
      // Without this check the next walk would ask for the same revision again, endlessly.
      if (!ancestry.contains(attempt.fetch_from))
        co_return std::unexpected(
            vcs::VcsError::internal("vossel: revision " + attempt.fetch_from + " not in its own history"));
      continue;
    }
    std::shared_ptr<const HeadSplit> split;
    // GaveUp leaves the pointer null; callers must test it.
    if (attempt.end == AttemptEnd::Finished) split = std::make_shared<const HeadSplit>(std::move(attempt.split));
    cache.store({std::move(local_head), std::move(remote_head), split});
    co_return split;
  }
}

}  // namespace tw2::vossel_service
