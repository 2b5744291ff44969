#include "tw2/vossel_service/conflict_resolution.hpp"

#include <gtest/gtest.h>

#include "loads_fixture.hpp"

namespace tw2::vossel_service::test {
namespace {

using vossel::ConflictAction;
using vossel::ConflictOperationKind;
using Call = std::pair<ConflictOperationKind, ConflictAction>;

TEST(ConflictResolution, TheOperationThatAppliesRunsAndOnlyChangesArePublished) {
  constexpr auto Mine = ConflictAction::ResolveMine;
  constexpr auto Theirs = ConflictAction::ResolveTheirs;
  constexpr auto M = ConflictOperationKind::Merge;
  constexpr auto C = ConflictOperationKind::CherryPick;
  constexpr auto R = ConflictOperationKind::Revert;
  struct Case {
    const char* name;
    bool revert_active, merge_flag, merged_is_current, theirs;
    std::vector<ConflictOperationKind> invalid;  // kinds the engine answers with "Invalid merge type"
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"revert in conflict, theirs", true, true, false, true, {}, {{R, Theirs}}},
      {"merged is current: sides exchanged", false, true, true, false, {}, {{M, Theirs}}},
      {"merged differs: mine", false, true, false, false, {}, {{M, Mine}}},
      {"no merge flag: cherry-pick", false, false, false, false, {}, {{C, Mine}}},
      {"merge refused: cherry-pick of the same side", false, true, true, false, {M}, {{M, Theirs}, {C, Mine}}},
      {"cherry-pick refused: revert", false, false, false, true, {C}, {{C, Theirs}, {R, Theirs}}},
  };
  for (const Case& c : cases) {
    tw2::testing::TempDir dir;
    VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
    if (c.revert_active) service.set_active_op(ActiveOp{ActiveOp::Kind::Revert, {}, "subject"});
    FakeProvider provider;
    VosselStatus status;
    status.merge_in_progress = c.merge_flag;
    status.revision = "cur";
    status.revision_merged = c.merged_is_current ? "cur" : "other";
    provider.statuses = {status};
    std::vector<std::vector<std::uint8_t>> published;
    service.state().set_change_listener(
        [&](std::span<const std::uint8_t> s) { published.emplace_back(s.begin(), s.end()); });
    std::vector<Call> calls;
    std::size_t guards = 0;
    ConflictCall call = [&](ConflictOperationKind kind, ConflictAction action, const vossel::ConflictCallInputs& in,
                            const vossel::LogScope&) -> std::expected<void, vcs::VcsError> {
      calls.emplace_back(kind, action);
      guards = service.guard_provider().alive();
      EXPECT_EQ(in.paths, (std::vector<std::string>{"a.txt"}));
      if (std::find(c.invalid.begin(), c.invalid.end(), kind) != c.invalid.end())
        return std::unexpected(vcs::VcsError::internal("engine: Invalid merge type"));
      return {};
    };
    auto r = run_to_end(resolve_conflicts_with_side(service, provider, {"a.txt"}, c.theirs, call));
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(guards, 1u) << c.name;
    EXPECT_EQ(service.guard_provider().alive(), 0u);
    EXPECT_EQ(published, (std::vector<std::vector<std::uint8_t>>{{1}})) << c.name;
  }
}

TEST(ConflictResolution, FailuresReturnUnchangedAndPublishNothing) {
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  FakeProvider provider;
  provider.status_error = vcs::VcsError::internal("status broke");
  int calls = 0;
  ConflictCall call = [&](ConflictOperationKind, ConflictAction, const vossel::ConflictCallInputs&,
                          const vossel::LogScope&) -> std::expected<void, vcs::VcsError> {
    ++calls;
    return std::unexpected(vcs::VcsError::internal("disk full"));
  };
  auto r = run_to_end(resolve_conflicts_with_side(service, provider, {"a.txt"}, false, call));
  EXPECT_EQ(r.error().display(), "status broke");
  EXPECT_EQ(calls, 0);
  provider.status_error.reset();
  provider.statuses = {VosselStatus{}};
  r = run_to_end(resolve_conflicts_with_side(service, provider, {"a.txt"}, false, call));
  EXPECT_EQ(r.error().display(), "disk full");
  EXPECT_EQ(calls, 1) << "no fallback for other failures";
  EXPECT_FALSE(service.state().changes.is_loaded());
  VosselStatus merging;
  merging.merge_in_progress = true;
  provider.statuses = {merging};
  EXPECT_EQ(run_to_end(merge_in_progress(provider)), true);
}

}  // namespace
}  // namespace tw2::vossel_service::test
