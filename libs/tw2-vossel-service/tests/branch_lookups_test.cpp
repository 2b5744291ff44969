#include "tw2/vossel_service/branch_lookups.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tw2::vossel_service {
namespace {

class FakeBranches : public BranchLookupProvider {
 public:
  std::vector<VosselBranchSummary> local, remote;
  std::map<std::string, std::vector<VosselRevisionEntry>> walks;
  int walked = 0;
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> local_branches() override { co_return local; }
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> remote_branches() override { co_return remote; }
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> ancestors(std::string from) override {
    ++walked;
    if (!walks.contains(from)) co_return std::unexpected(vcs::VcsError::internal("no such revision"));
    co_return walks[from];
  }
};

VosselRevisionEntry walked_rev(std::string id, std::uint64_t order, std::optional<std::string> merge = std::nullopt) {
  VosselRevisionEntry e;
  e.id = std::move(id);
  e.order = order;
  e.merge_parent = std::move(merge);
  return e;
}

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
  service.state().branches.update_if_changed({feature});
  // No server head known: the local head.
  EXPECT_EQ(finish(merge_source_head(service, branches, "feature")).value(), local);
  // The server is ahead and contains the local head.
  service.state().set_remote_head("F", server);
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
  EXPECT_EQ(branches.walked, walks);
}

TEST(BranchLookups, ServerOnlyBranchesAndMissingOnes) {
  VosselService service(std::make_shared<VosselState>("/p"), nullptr);
  FakeBranches branches;
  branches.remote = {{"R", "remote-only", std::string(64, 'r'), false}, {"E", "empty", std::string(64, '0'), false}};
  EXPECT_EQ(finish(merge_source_head(service, branches, "remote-only")).value(), std::string(64, 'r'));
  EXPECT_EQ(branches.walked, 0);
  EXPECT_EQ(finish(merge_source_head(service, branches, "empty")).error().display(), "branch `empty` has no revision");
  EXPECT_EQ(finish(merge_source_head(service, branches, "nowhere")).error().display(), "branch `nowhere` not found");
}

TEST(BranchLookups, MergeBaseTakesTheNewestSharedRevision) {
  FakeBranches branches;
  branches.walks["a"] = {walked_rev("a", 9), walked_rev("x", 5), walked_rev("y", 5), walked_rev("root", 1)};
  branches.walks["b"] = {walked_rev("b", 8), walked_rev("x", 5), walked_rev("y", 5), walked_rev("root", 1)};
  EXPECT_EQ(finish(merge_base_revision(branches, "a", "b")).value(), "y");
  branches.walks["c"] = {walked_rev("c", 3)};
  EXPECT_EQ(finish(merge_base_revision(branches, "a", "c")).value(), std::nullopt);
  EXPECT_FALSE(finish(merge_base_revision(branches, "a", "missing")).has_value());
}

TEST(BranchLookups, MovedFilesAndCachedBranches) {
  VosselState state("/p");
  EXPECT_TRUE(read_moved_files(state).empty());
  ChangesState changes;
  changes.renames = {{"new.png", "old.png"}};
  state.changes.update_if_changed(changes);
  EXPECT_EQ(read_moved_files(state), (std::map<std::string, std::string>{{"new.png", "old.png"}}));
  EXPECT_EQ(cached_branch_by_name(state, "main"), std::nullopt);
}

}  // namespace
}  // namespace tw2::vossel_service
