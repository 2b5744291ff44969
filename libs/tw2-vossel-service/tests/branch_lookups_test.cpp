/*
 * Checks which head a merge takes from a branch, which revision two histories share as their base,
 * and how the ancestor walk covers merged and long lines. The first tests replace the whole lookup
 * interface with canned walks, so only the choice between heads and revisions is exercised. The
 * later ones put the real lookups over a fake provider, so the walk itself is under test. Each
 * coroutine is run to its end on a context of its own.
 */
#include "tw2/vossel_service/branch_lookups.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "loads_fixture.hpp"

namespace tw2::vossel_service {
namespace {

// Walks are keyed by their starting revision. A start without an entry is an error, not an empty
// history.
class FakeBranches : public BranchLookupProvider {
 public:
  std::vector<VosselBranchSummary> local, remote;
  std::map<std::string, std::vector<VosselRevisionEntry>> walks;
  int walked = 0;
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> local_branches() override { co_return local; }
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> remote_branches() override { co_return remote; }
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> ancestors(std::string from) override {
    // Counted before the check, so failed walks count too.
    ++walked;
    // Tested with contains first because operator[] would insert an empty walk for an unknown
    // start.
    if (!walks.contains(from)) co_return std::unexpected(vcs::VcsError::internal("no such revision"));
    co_return walks[from];
  }
};

// The order ranks revisions by age, higher being newer. The parent keeps its default; the
// long-line test fills it in itself.
VosselRevisionEntry walked_rev(std::string id, std::uint64_t order, std::optional<std::string> merge = std::nullopt) {
  VosselRevisionEntry e;
  e.id = std::move(id);
  e.order = order;
  e.merge_parent = std::move(merge);
  return e;
}

// The context is new for each call and is run until the coroutine ends, so get() finds the result
// ready or rethrows what escaped.
template <class T>
T finish(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

TEST(BranchLookups, MergeSourceHead) {
  VosselService service(std::make_shared<VosselState>("/p"), nullptr);
  FakeBranches branches;
  const std::string local(64, 'l'), server(64, 's');
  git::BranchInfo feature;
  feature.name = "feature";
  feature.id = "F";
  feature.head = local;
  // The local head comes from the service's cached branches; the fake's own branch lists stay
  // empty in this test. The id "F" ties the server head set below to this branch.
  service.state().branches.update_if_changed({feature});
  // No server head known: the local head.
  EXPECT_EQ(finish(merge_source_head(service, branches, "feature")).value(), local);
  // The server is ahead and contains the local head.
  service.state().set_remote_head("F", server);
  // The server's walk reaches the local head, so taking the server head loses no local revision.
  branches.walks[server] = {walked_rev(server, 2), walked_rev(local, 1)};
  EXPECT_EQ(finish(merge_source_head(service, branches, "feature")).value(), server);
  // The server lacks the local revisions.
  branches.walks[server] = {walked_rev(server, 2)};
  EXPECT_EQ(finish(merge_source_head(service, branches, "feature")).value(), local);
  // A failed walk falls back to the local head.
  branches.walks.clear();
  EXPECT_EQ(finish(merge_source_head(service, branches, "feature")).value(), local);
  // Equal heads: no walk.
  service.state().set_remote_head("F", local);
  const int walks = branches.walked;
  EXPECT_EQ(finish(merge_source_head(service, branches, "feature")).value(), local);
  // The count is taken just before the call, so the walks of the earlier cases do not matter.
  EXPECT_EQ(branches.walked, walks);
}

TEST(BranchLookups, ServerOnlyBranchesAndMissingOnes) {
  VosselService service(std::make_shared<VosselState>("/p"), nullptr);
  FakeBranches branches;
  branches.remote = {{"R", "remote-only", std::string(64, 'r'), false}, {"E", "empty", std::string(64, '0'), false}};
  EXPECT_EQ(finish(merge_source_head(service, branches, "remote-only")).value(), std::string(64, 'r'));
  // With no local head to compare, the server's head is taken without a walk.
  EXPECT_EQ(branches.walked, 0);
  EXPECT_EQ(finish(merge_source_head(service, branches, "empty")).error().display(), "branch `empty` has no revision");
  EXPECT_EQ(finish(merge_source_head(service, branches, "nowhere")).error().display(), "branch `nowhere` not found");
}

// The starts, with orders 9 and 8, are not shared. Of the shared revisions x and y tie at 5, above
// root at 1, and y is expected: it comes later in both walks and has the greater id.
TEST(BranchLookups, MergeBaseTakesTheNewestSharedRevision) {
  FakeBranches branches;
  branches.walks["a"] = {walked_rev("a", 9), walked_rev("x", 5), walked_rev("y", 5), walked_rev("root", 1)};
  branches.walks["b"] = {walked_rev("b", 8), walked_rev("x", 5), walked_rev("y", 5), walked_rev("root", 1)};
  EXPECT_EQ(finish(merge_base_revision(branches, "a", "b")).value(), "y");
  branches.walks["c"] = {walked_rev("c", 3)};
  // Histories with nothing in common give a success holding no revision, while an unknown start
  // below gives an error.
  EXPECT_EQ(finish(merge_base_revision(branches, "a", "c")).value(), std::nullopt);
  EXPECT_FALSE(finish(merge_base_revision(branches, "a", "missing")).has_value());
}

// The engine walks first parents only; the lookups also walk the lines that
// merges brought in, each revision once, so a merge base on a merged line is
// found.
TEST(BranchLookups, TheAncestorWalkFollowsMergedLinesOnce) {
  auto provider = std::make_shared<test::FakeProvider>();
  const std::string m(64, 'm'), a(64, 'a'), b(64, 'b'), x(64, 'x'), y(64, 'y'), root(64, 'r');
  // m merges y into a; y's line rejoins at root; x (a criss-cross) merges a.
  provider->ancestry[m] = {walked_rev(m, 5, y), walked_rev(a, 3), walked_rev(root, 1)};
  // The walk from m lists m, a and root, then follows its merge parent y. There root is already
  // known, and y's own merge parent a is known as well, so only y and x are added and two provider
  // calls suffice.
  provider->ancestry[y] = {walked_rev(y, 4, a), walked_rev(x, 2, std::string(64, '0')), walked_rev(root, 1)};
  provider->ancestry[b] = {walked_rev(b, 6)};
  ProviderBranchLookups lookups(provider);
  auto walked = finish(lookups.ancestors(m));
  ASSERT_TRUE(walked.has_value()) << walked.error().display();
  std::vector<std::string> ids;
  for (const auto& e : *walked) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{m, a, root, y, x})) << "each revision once, merged lines after";
  EXPECT_EQ(provider->ancestry_calls, 2) << "a merge parent already walked is not walked again";

  // The newest revision both sides reach is the base, also when it lies on
  // a merged line only.
  provider->ancestry[b] = {walked_rev(b, 6), walked_rev(x, 2), walked_rev(root, 1)};
  auto base = finish(merge_base_revision(lookups, m, b));
  ASSERT_TRUE(base.has_value()) << base.error().display();
  // Both sides reach x (order 2) and root (order 1), so x wins, although m reaches it only through
  // y.
  EXPECT_EQ(*base, std::optional<std::string>(x));

  provider->ancestry.erase(y);
  EXPECT_FALSE(finish(lookups.ancestors(m)).has_value()) << "a failed walk of a merged line fails the walk";
}

// The engine ends an unlimited walk after 100 revisions of a line; the walk
// goes on from there, so a base further back is still found.
TEST(BranchLookups, ALongLineIsWalkedPastTheEnginesBatch) {
  auto provider = std::make_shared<test::FakeProvider>();
  // Pads with 'a' to 64 characters, so id(150) is 61 letters followed by "150".
  auto id = [](int n) {
    std::string text = std::to_string(n);
    return std::string(64 - text.size(), 'a') + text;
  };
  std::vector<VosselRevisionEntry> first, second;
  // Gives 100 revisions, 150 down to 51. The last one names id(50) as its parent, which is the key
  // of the second batch and the link the walk has to follow.
  for (int n = 150; n > 50; --n) {
    first.push_back(walked_rev(id(n), static_cast<std::uint64_t>(n)));
    first.back().parent = id(n - 1);
  }
  for (int n = 50; n >= 1; --n) {
    second.push_back(walked_rev(id(n), static_cast<std::uint64_t>(n)));
    second.back().parent = n > 1 ? id(n - 1) : std::string(64, '0');
  }
  provider->ancestry[id(150)] = first;
  provider->ancestry[id(50)] = second;
  const std::string other(64, 'b');
  provider->ancestry[other] = {walked_rev(other, 200), walked_rev(id(10), 10)};
  ProviderBranchLookups lookups(provider);
  auto walked = finish(lookups.ancestors(id(150)));
  ASSERT_TRUE(walked.has_value()) << walked.error().display();
  EXPECT_EQ(walked->size(), 150u);
  auto base = finish(merge_base_revision(lookups, id(150), other));
  ASSERT_TRUE(base.has_value()) << base.error().display();
  // The shared id(10) lies in the second batch only, so stopping after the first 100 revisions
  // would find no base.
  EXPECT_EQ(*base, std::optional<std::string>(id(10)));
}

TEST(BranchLookups, MovedFilesAndCachedBranches) {
  VosselState state("/p");
  // Before any changes are loaded the answer is an empty map. Afterwards each new path maps to its
  // old one.
  EXPECT_TRUE(read_moved_files(state).empty());
  ChangesState changes;
  changes.renames = {{"new.png", "old.png"}};
  state.changes.update_if_changed(changes);
  EXPECT_EQ(read_moved_files(state), (std::map<std::string, std::string>{{"new.png", "old.png"}}));
  // No branches were ever stored in this state, and the lookup answers with nothing instead of
  // failing.
  EXPECT_EQ(cached_branch_by_name(state, "main"), std::nullopt);
}

}  // namespace
}  // namespace tw2::vossel_service
