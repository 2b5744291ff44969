#pragma once
// Where the local head and the server's head of a branch part: the revisions
// reachable from one head but not from the other, down to where the two
// lines meet. Both lines are walked at once over parent links fetched in
// batches; the last result is kept in the service so that file-history
// requests between two syncs do not walk again.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/vossel_state.hpp"

namespace tw2::vossel_service {

struct HeadSplit {
  std::set<std::string> local_only;
  std::set<std::string> remote_only;
  bool operator==(const HeadSplit&) const = default;
};

// The last split of a service: (local head, remote head, split), where no
// split records a walk that was given up. One lock, held only to read or
// replace it. Thread-safe.
class HeadSplitCache {
 public:
  struct Entry {
    std::string local_head;
    std::string remote_head;
    std::shared_ptr<const HeadSplit> split;  // null: given up
  };
  std::optional<Entry> read() const;
  void store(Entry entry);

 private:
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;  // guarded by mutex_
};

// The revisions reachable from `revision` (itself included), at most `limit`,
// as the back end's "ancestors-from" operation gives them.
using AncestorsFrom = std::function<asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>>(
    std::string revision, std::uint32_t limit)>;

// The split of two different heads; null when the walk was given up (more
// than 1000 revisions in one attempt). Reuses the cached split of the same
// two heads without fetching. Fails with the fetch's error, or with
// "vossel: revision {} not in its own history" when a fetch does not return
// the revision it started from; nothing is cached then. `ancestors` is held
// by the coroutine (a caller's temporary may be gone when it resumes).
asio::awaitable<std::expected<std::shared_ptr<const HeadSplit>, vcs::VcsError>> head_split(
    HeadSplitCache& cache, AncestorsFrom ancestors, std::string local_head, std::string remote_head);

}  // namespace tw2::vossel_service
