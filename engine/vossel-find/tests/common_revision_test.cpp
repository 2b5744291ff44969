/*
 * Checks which revision of a target branch an incoming revision should be merged against, given
 * the local latest, the server's latest and how their lines relate. A table covers equal,
 * one-sided, merged and diverged lines, and run_case turns each entry into stored states, branch
 * records and an execution context before asking. Later tests cover a branch merged with itself
 * and failures on the way to the server. A failure to learn the server's latest or to fetch its
 * state ends the call, whereas a failure while walking back from a latest that is held locally
 * leaves the choice to what is already known.
 */
#include "vossel/find/common_revision.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "find_test_support.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::find {
namespace {

using namespace test;

// The lines of one case: what the local store and the server hold, and
// each side's latest.
struct Lines {
  std::vector<Revision> local;
  std::vector<Revision> server;
  // An empty optional means that no record is written at all, which is different from a record
  // holding zero.
  std::optional<Hash32> local_latest;
  std::optional<Hash32> server_latest;
  Hash32 expected{};  // when the case succeeds
};

// Lets the cases spell out a history as a sum of lines. The left side is taken by value, so the
// shared constants stay unchanged, and repeated revisions are kept.
std::vector<Revision> operator+(std::vector<Revision> a, const std::vector<Revision>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The order of these constants matters: objects in one source file are initialized from top to
// bottom, and the lines below read the last identifier of this one.
const std::vector<Revision> kCommon = make_line(1, 5);
// The salts 1 and 2 keep the two lines apart. Both begin with number 6 on the same parent, so with
// equal salts their headers, and thus their identifiers, would be identical and nothing would have
// diverged.
const std::vector<Revision> kLocalOnTop = make_line(6, 7, kCommon.back().id, 1);
const std::vector<Revision> kServerOnTop = make_line(6, 8, kCommon.back().id, 2);
// A server revision that merged the local latest in, beside the common line.
const Revision kMergedLocal = make_revision(8, kServerOnTop[1].id, 3, kLocalOnTop.back().id);

struct Case {
  const char* name;
  // A function and not a value, so a case's vectors are built only when that case runs.
  std::function<Lines()> lines;
  BranchId incoming = kMain;
  bool local_only = false;
  const char* error = nullptr;    // the failure's display text
  const char* context = nullptr;  // a context frame the failure carries
  // The default is -1 because 0 is a real expectation: it demands that no listing was made.
  int lists = -1;                 // listings asked of the server, when checked
};

// Members left out at the end of an entry keep their defaults: same branch on both sides, server
// allowed, success expected and listings not checked.
const Case kCases[] = {
    {"equal latest: no search", [] { return Lines{kCommon, kCommon, kCommon.back().id, kCommon.back().id, kCommon.back().id}; },
     kMain, false, nullptr, nullptr, 0},
    {"server ahead", [] {
       // The local latest, 5, is an ancestor of the server's latest, 8, so the later of the two is
       // chosen.
       return Lines{kCommon, kCommon + kServerOnTop, kCommon.back().id, kServerOnTop.back().id, kServerOnTop.back().id};
     }},
    {"local ahead", [] {
       // The mirror image: the server's 5 lies below the local 7, so the local latest is the
       // answer.
       return Lines{kCommon + kLocalOnTop, kCommon, kLocalOnTop.back().id, kCommon.back().id, kLocalOnTop.back().id};
     }},
    {"server merged the local latest", [] {
       // The server's 8 has revision 7 of its own line as first parent and the local 7 as second
       // parent. The local latest is therefore contained in the server's line, though it is not on
       // the chain of first parents.
       return Lines{kCommon + kLocalOnTop, kCommon + kServerOnTop + std::vector<Revision>{kMergedLocal},
                    kLocalOnTop.back().id, kMergedLocal.id, kMergedLocal.id};
     }},
    {"diverged, same branch: the server's latest", [] {
       // The lines part after 5, so neither the local 7 nor the server's 8 contains the other. The
       // incoming branch equals the target here, and that settles it in the server's favour.
       return Lines{kCommon + kLocalOnTop, kCommon + kServerOnTop, kLocalOnTop.back().id, kServerOnTop.back().id,
                    kServerOnTop.back().id};
     }},
    {"diverged, other branch", [] {
       // These are the lines of the previous case. Only the incoming branch differs, and with it
       // the result turns from a choice into an error; the empty expected value is not read.
       return Lines{kCommon + kLocalOnTop, kCommon + kServerOnTop, kLocalOnTop.back().id, kServerOnTop.back().id, {}};
     },
     kFeature, false, "locating divergent source revision: no revision found", "locating divergent source revision"},
    {"only on the server", [] { return Lines{{}, kCommon, std::nullopt, kCommon.back().id, kCommon.back().id}; }},
    {"only local", [] { return Lines{kCommon, {}, kCommon.back().id, std::nullopt, kCommon.back().id}; }, kMain,
     false, nullptr, nullptr, 0},
    {"local-only call ignores the server", [] {
       // The server is ahead with 8, but the answer stays at the local 5 because the context
       // forbids asking.
       return Lines{kCommon, kCommon + kServerOnTop, kCommon.back().id, kServerOnTop.back().id, kCommon.back().id};
     },
     kMain, true, nullptr, nullptr, 0},
    {"nowhere, no metadata", [] { return Lines{}; }, kMain, false, "Branch not found"},
};

// Sets up one case and asks for the merge revision. Records are written for kMain only, which is
// always the target; `incoming` and `to_merge` are handed over as bare identifiers, and nothing is
// stored on their behalf.
BranchResult<MergeRevisionInfo> run_case(Repo& repo, const Lines& lines, const Hash32& to_merge,
                                         const BranchId& incoming, bool local_only) {
  repo.store_locally(lines.local);
  repo.put_on_server(lines.server);
  if (lines.local_latest) repo.set_head(kMain, *lines.local_latest);
  if (lines.server_latest) repo.server->set_branch(kMain, *lines.server_latest);
  auto context = std::make_shared<storage::ExecutionContext>();
  context->local_only = local_only;
  // The scope has to be opened before the lookup is wrapped on the next line, and it stays open
  // until run() has returned.
  storage::ExecutionContextScope scope(context);
  return run(storage::carry_execution_context(find_common_branch_revision(to_merge, kMain, incoming, repo.handle)));
}

TEST(CommonRevision, ChoiceOfTheMergeRevision) {
  // This identifier belongs to no revision of the cases, so it cannot equal a latest and set off
  // the check against merging a branch with itself.
  const Hash32 to_merge{0x99};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    const Lines lines = c.lines();
    auto info = run_case(repo, lines, to_merge, c.incoming, c.local_only);
    if (c.error) {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error().display(), c.error);
      if (c.context) {
        EXPECT_TRUE(has_context(info.error(), c.context));
      }
    } else {
      ASSERT_TRUE(info.has_value()) << info.error().display();
      EXPECT_EQ(info->merge_revision, lines.expected);
      EXPECT_EQ(info->revision_to_merge, to_merge);
      EXPECT_EQ(info->target_branch, kMain);
      EXPECT_EQ(info->incoming_branch, c.incoming);
      // The expected number is taken from the case's own revisions, so the table does not have to
      // repeat it. A revision present on both sides appears twice here, which is harmless since
      // equal identifiers come with equal numbers.
      const auto all = lines.local + lines.server;
      const auto merged = std::find_if(all.begin(), all.end(), [&](const Revision& r) { return r.id == lines.expected; });
      ASSERT_NE(merged, all.end());
      EXPECT_EQ(info->merge_revision_number, merged->number);
    }
    if (c.lists >= 0) {
      EXPECT_EQ(repo.server->lists, c.lists);
    }
    if (c.local_only) {
      EXPECT_EQ(repo.server->connects, 0);
    }
  }
}

TEST(CommonRevision, KnownBranchWithoutRevisionsMergesAgainstTheEmptyState) {
  Repo repo;
  // The metadata record makes the difference from the table's last case: the branch is known, so
  // having no revisions gives zero and number 0 instead of an error.
  repo.set_metadata(kMain);
  auto info = run_case(repo, Lines{}, Hash32{1}, kMain, false);
  ASSERT_TRUE(info.has_value()) << info.error().display();
  EXPECT_EQ(info->merge_revision, Hash32{});
  EXPECT_EQ(info->merge_revision_number, 0u);
}

TEST(CommonRevision, BranchCannotBeMergedWithItself) {
  Repo repo;
  const Hash32 latest = kCommon.back().id;
  // Two things together cause the refusal: the revision to merge is the target's latest, and the
  // incoming branch is the target itself.
  auto info = run_case(repo, Lines{kCommon, kCommon, latest, latest}, latest, kMain, false);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().display(), "Cannot merge a branch with itself");

  Repo other;
  // Only the incoming branch has changed, and that is enough for the same revision to be accepted.
  info = run_case(other, Lines{kCommon, kCommon, latest, latest}, latest, kFeature, false);
  EXPECT_TRUE(info.has_value()) << "another branch may bring the same revision";
}

TEST(CommonRevision, ServerFailuresReachTheCaller) {
  for (auto kind : kServerFailures) {
    SCOPED_TRACE(error_set::kind_name(kind));
    Repo unreachable;  // the connection itself
    // Replacing the connect function makes the failure happen before there is a connection to ask
    // anything on. The coroutine reads `kind` from its closure, which stays alive inside the
    // handle for the whole call.
    unreachable.handle.connect = [kind]()
        -> asio::awaitable<branch::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
      co_return std::unexpected(transport_error(kind));
    };
    auto refused = run_case(unreachable, Lines{kCommon, {}, kCommon.back().id, std::nullopt}, Hash32{1}, kMain, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), kind);
    const auto& frames = refused.error().trace().locations;
    ASSERT_FALSE(frames.empty());
    ASSERT_TRUE(frames.back().context);
    EXPECT_EQ(std::string(*frames.back().context), "acquiring remote") << "the shown context names the connection";
    // The absence of this frame shows that the call ended at the connection and never went on to
    // the question about the branch.
    EXPECT_FALSE(has_context(refused.error(), "loading remote branch latest"));

    Repo asking;  // for the branch's latest
    asking.server->fail_branch_get(transport_error(kind));
    auto info = run_case(asking, Lines{kCommon, {}, kCommon.back().id, std::nullopt}, Hash32{1}, kMain, false);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().kind(), kind);
    EXPECT_TRUE(has_context(info.error(), "loading remote branch latest"));

    Repo listing;  // for the server's line the local store lacks
    // The server's latest, 8, is not held here, so its state has to be fetched with a listing.
    // Unlike in the next test, this failure cannot be passed over.
    listing.server->fail_list(transport_error(kind));
    info = run_case(listing,
                    Lines{kCommon, kCommon + kServerOnTop, kCommon.back().id, kServerOnTop.back().id},
                    Hash32{1}, kMain, false);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().kind(), kind);
  }
}

TEST(CommonRevision, FailedWalkOfTheServerLineLeavesTheDecisionToTheLocalLine) {
  // The server's latest is held here but its parents are not, so walking the
  // server's line has to list them.
  const Lines lines{kCommon + kLocalOnTop + std::vector<Revision>{kServerOnTop.back()}, kCommon + kServerOnTop,
                    kLocalOnTop.back().id, kServerOnTop.back().id, kServerOnTop.back().id};
  for (auto kind : kServerFailures) {
    SCOPED_TRACE(error_set::kind_name(kind));
    Repo same;
    same.server->fail_list(transport_error(kind));
    auto info = run_case(same, lines, Hash32{1}, kMain, false);
    // Revision 8 itself can be read locally; only the step back to 7 fails. The search through the
    // local line finds no 8 either, so the lines count as diverged.
    ASSERT_TRUE(info.has_value()) << info.error().display();
    EXPECT_EQ(info->merge_revision, lines.expected) << "diverged lines of one branch: the server's latest";
    // Without this check the test would also pass if the server's line had never been walked and
    // the failure never met.
    EXPECT_GT(same.server->lists, 0) << "the server's line was walked";

    Repo other;
    other.server->fail_list(transport_error(kind));
    info = run_case(other, lines, Hash32{1}, kFeature, false);
    ASSERT_FALSE(info.has_value());
    // The text is the one that diverged lines give with a working server, so the listing's own
    // failure does not show through here.
    EXPECT_EQ(info.error().display(), "locating divergent source revision: no revision found");
  }
}

// Without a local line there is nothing to look for in it: a failed walk of
// the server's line still gives the server's latest, never the empty state.
TEST(CommonRevision, NoLocalLatestAndAFailedWalkMergeAgainstTheServersLatest) {
  // The server's latest merged another line in and is held here; its parents
  // are not, so walking past it has to list them.
  const Lines lines{{kMergedLocal}, kCommon + kServerOnTop + kLocalOnTop + std::vector<Revision>{kMergedLocal},
                    std::nullopt, kMergedLocal.id, kMergedLocal.id};
  for (auto kind : kServerFailures) {
    SCOPED_TRACE(error_set::kind_name(kind));
    Repo repo;
    repo.server->fail_list(transport_error(kind));
    auto info = run_case(repo, lines, Hash32{1}, kMain, false);
    ASSERT_TRUE(info.has_value()) << info.error().display();
    EXPECT_EQ(info->merge_revision, kMergedLocal.id);
    // The number, 8, can still be given although every listing fails, because the header of this
    // one revision is held locally.
    EXPECT_EQ(info->merge_revision_number, kMergedLocal.number);
    EXPECT_GT(repo.server->lists, 0) << "the server's line was walked";
  }
}

}  // namespace
}  // namespace vossel::find
