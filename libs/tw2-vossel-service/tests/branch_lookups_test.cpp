#include "tw2/vossel_service/branch_lookups.hpp"

#include <gtest/gtest.h>

#include "loads_fixture.hpp"

namespace tw2::vossel_service::test {
namespace {

VosselRevisionEntry walked(std::string id, std::uint64_t number, std::optional<std::string> merge = {}) {
  VosselRevisionEntry r;
  r.id = std::move(id);
  r.order = number;
  r.merge_parent = std::move(merge);
  return r;
}

git::BranchInfo cached(std::string name, std::optional<std::string> id, std::optional<std::string> head,
                       bool remote = false) {
  git::BranchInfo b;
  b.name = std::move(name);
  b.id = std::move(id);
  b.head = std::move(head);
  b.is_remote = remote;
  return b;
}

struct BranchLookups : ::testing::Test {
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  FakeProvider provider;
  std::expected<std::string, vcs::VcsError> source(const std::string& name) {
    return run_to_end(merge_source_head(service, provider, name));
  }
};

TEST_F(BranchLookups, ReadOrLoadLoadsOnceAndAnAbsentSlotIsEmpty) {
  int loads = 0;
  BranchListLoad leaves_absent = [&]() -> std::expected<void, vcs::VcsError> {
    ++loads;
    return {};
  };
  EXPECT_TRUE(run_to_end(read_or_load_branches(service, leaves_absent))->empty());
  service.state().branches.update_if_changed({cached("main", "B1", "h")});
  EXPECT_EQ(run_to_end(read_or_load_branches(service, leaves_absent))->size(), 1u);
  EXPECT_EQ(loads, 1);
  BranchListLoad failing = [] { return std::expected<void, vcs::VcsError>(std::unexpected(vcs::VcsError::internal("x"))); };
  service.state().branches.clear();
  EXPECT_FALSE(run_to_end(read_or_load_branches(service, failing)).has_value());
  EXPECT_TRUE(read_moved_files(service.state()).empty());
}

TEST_F(BranchLookups, MergeSourceHeadCases) {
  const std::string local(64, 'l'), server(64, 's'), zero(64, '0');
  // A branch only on the server: its head there, no walk.
  provider.branches = std::vector<vossel::BranchEntry>{};
  provider.remote_branches = std::vector<vossel::BranchEntry>{{"B9", "feature", server, "", 0, false, 0}};
  EXPECT_EQ(source("feature"), server);
  EXPECT_EQ(provider.ancestry_calls, 0);
  EXPECT_EQ(source("missing").error().display(), "branch `missing` not found");
  provider.remote_branches = std::vector<vossel::BranchEntry>{{"B9", "feature", zero, "", 0, false, 0}};
  EXPECT_EQ(source("feature").error().display(), "branch `feature` has no revision");

  // A cached remote entry is looked up in the local listing instead.
  service.state().branches.update_if_changed({cached("feature", "B1", server, true)});
  provider.branches = std::vector<vossel::BranchEntry>{{"B1", "feature", local, "", 0, false, 0}};
  EXPECT_EQ(source("feature"), local);

  // The server is ahead: its head contains the local one.
  service.state().branches.update_if_changed({cached("feature", "B1", local)});
  service.state().set_remote_head("B1", server);
  provider.ancestry[server] = std::vector{walked(server, 3), walked(local, 2)};
  EXPECT_EQ(source("feature"), server);
  // The local line has revisions the server lacks.
  provider.ancestry[server] = std::vector{walked(server, 3), walked("other", 2)};
  EXPECT_EQ(source("feature"), local);
  // A walk that fails keeps the local head.
  provider.ancestry.erase(server);
  EXPECT_EQ(source("feature"), local);
  // The same head on both sides: no walk.
  service.state().set_remote_head("B1", local);
  const int walks = provider.ancestry_calls;
  EXPECT_EQ(source("feature"), local);
  EXPECT_EQ(provider.ancestry_calls, walks);
}

TEST_F(BranchLookups, MergeBaseIsTheNewestCommonAncestorLaterAmongEquals) {
  provider.ancestry["a"] = std::vector{walked("a", 9), walked("x", 5), walked("y", 5), walked("root", 1)};
  provider.ancestry["b"] = std::vector{walked("b", 8), walked("x", 5), walked("y", 5), walked("root", 1)};
  EXPECT_EQ(run_to_end(merge_base_revision(provider, "a", "b")).value(), std::optional<std::string>("y"));
  provider.ancestry["c"] = std::vector{walked("c", 1)};
  EXPECT_EQ(run_to_end(merge_base_revision(provider, "a", "c")).value(), std::nullopt);
  EXPECT_FALSE(run_to_end(merge_base_revision(provider, "a", "nope")).has_value());
}

}  // namespace
}  // namespace tw2::vossel_service::test
