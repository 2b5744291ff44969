/*
 * Finds the latest revision of a branch by setting the remote's answer beside the locally stored
 * branch head. The pair loader fills the sides the caller asks for and leaves a side empty when it
 * has nothing to offer; the resolver announces the lookup, loads the pair and picks one hash from
 * it. When both hashes exist and differ, the branch point between them decides. A zero hash as the
 * result means that neither side supplied a revision.
 */
#include "vossel/history/branch_latest.hpp"

#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/history/history_line.hpp"
#include "vossel/state/headers.hpp"

namespace vossel::history {

namespace {

// An absent side and a zero hash count the same, and a true result also means the optional may be
// dereferenced.
bool known(const std::optional<Hash32>& side) { return side && !state::is_zero_hash(*side); }

}  // namespace

void emit_revision_lookup(const RepositoryId& repository, const BranchId& branch, RevisionLookupKind kind,
                          std::uint64_t number, const Hash32& revision, LookupSides sides) {
  storage::emit_engine_event(storage::make_engine_event(
      kRevisionLookupEvent, RevisionLookupEvent{repository, branch, static_cast<std::uint8_t>(kind), number,
                                                revision, sides.remote, sides.local}));
}

asio::awaitable<BranchResult<BranchLatestPair>> load_branch_latest_pair(const RepositoryHandle& repository,
                                                                        const BranchId& branch, LookupSides sides) {
  BranchLatestPair pair;
  if (sides.remote) {
    auto connection = co_await repository.acquire_remote();
    if (!connection) {
      // Having no remote leaves pair.remote empty and goes on to the local side; a different
      // connection error ends the load.
      if (!connection.error().is<error_set::NoRemote>())
        co_return std::unexpected(BranchError(std::move(connection).error()).context("connecting to the remote"));
    } else {
      auto latest = co_await find::query_remote_branch(**connection, repository.id, branch);
      if (latest)
        pair.remote = *latest;
      else if (!find::is_not_on_remote(latest.error()))
        co_return std::unexpected(std::move(latest).error().context("loading remote branch latest"));
    }
  }
  // The local side comes second because its error handling looks at pair.remote: a SlowDown is
  // returned only when no usable remote latest is in hand, and other read errors just leave
  // pair.local empty.
  if (sides.local) {
    auto head = co_await branch::load_branch_record(repository, branch::kBranchHeadRecord, branch);
    if (head) {
      pair.local = *head;
    } else if (!known(pair.remote) && head.error().is<error_set::SlowDown>()) {
      co_return std::unexpected(std::move(head).error().context("loading branch latest"));
    }
  }
  co_return pair;
}

asio::awaitable<BranchResult<Hash32>> resolve_branch_latest_revision(const RepositoryHandle& repository,
                                                                     const BranchId& branch, LookupSides sides) {
  emit_revision_lookup(repository.id, branch, RevisionLookupKind::Latest, 0, Hash32{}, sides);
  auto pair = co_await load_branch_latest_pair(repository, branch, sides);
  if (!pair) co_return std::unexpected(std::move(pair).error());
  if (!known(pair->remote)) co_return known(pair->local) ? *pair->local : Hash32{};
  if (!known(pair->local) || *pair->remote == *pair->local) co_return *pair->remote;

  const Hash32 remote = *pair->remote;
  const Hash32 local = *pair->local;
  // The remote goes in as the left side. With local at revision 5 and remote at 7 on one line,
  // left_beyond is non-empty and right_beyond is empty, so the remote is chosen below; if both
  // have revisions of their own, local is kept.
  auto point = co_await find_history_branch_point(repository, remote, local);
  if (!point) {
    VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget,
               "Failed to find branch point between local " + find::revision_hex(local) + " and remote " +
                   find::revision_hex(remote) + ", falling back to local: " + point.error().display());
    co_return local;
  }
  if (!point->left_beyond.empty() && point->right_beyond.empty()) {
    VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget,
               "Remote latest " + find::revision_hex(remote) + " is ahead of local latest " +
                   find::revision_hex(local) + " and convergent, using remote");
    co_return remote;
  }
  co_return local;
}

}  // namespace vossel::history
