/*
 * Checks how the kind of a merge is read from a state header and how load_merge_state finds and
 * vets the state of a merge in progress. The state comes either from the caller or, without one,
 * from the staged anchor, which names a stored record. In both cases its kind must be the expected
 * one. A last test pins the debug text of the merge argument structs.
 */
#include "vossel/find/merge_state.hpp"

#include <gtest/gtest.h>

#include "find_test_support.hpp"

namespace vossel::find {
namespace {

using namespace test;

state::StateHeader header_with(std::uint32_t flags, bool link_merge_state) {
  state::StateHeader h;
  h.magic = state::kStateHeaderMagic;
  h.version = state::kStateHeaderVersion;
  h.flags = flags;
  // One nonzero byte at the very end is enough to make the hash nonzero, so a test for zero has to
  // look at the whole of it.
  if (link_merge_state) h.link_merge_state[31] = 1;
  return h;
}

TEST(MergeKind, FromFlagWordThenLinkMergeState) {
  const struct {
    std::uint32_t flags;
    bool link_merge;
    // When several flags are set, 0x8 wins over 0x10, and both win over 0x4: 0x18 gives 2, 0x14
    // gives 3, 0xC gives 2. The link merge state matters only when none of the three is set, so
    // 0x2 with it gives 1 and 0x2 alone would leave nothing to go by.
    std::uint8_t kind;
  } cases[] = {{0x0, false, 0},  {0x0, true, 1},  {0x4, false, 1}, {0x8, false, 2},
               {0xC, true, 2},   {0x10, false, 3}, {0x14, false, 3}, {0x18, true, 2},
               {0x1, false, 0},  {0x2, true, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(merge_kind_of_state(header_with(c.flags, c.link_merge)), c.kind) << c.flags << " " << c.link_merge;
}

TEST(LoadMergeState, GivenStagedStateIsCheckedForTheExpectedKind) {
  Repo repo;
  state::MutableStagedAnchorStore anchors(repo.handle.mutable_store, kRepository, state::InstanceId{});
  const struct {
    std::uint32_t flags;
    const char* error;  // null: the state is returned
  } cases[] = {{0x4, nullptr}, {0x8, "Invalid merge type"}, {0x10, "Invalid merge type"}, {0x0, "No merge is in progress"}};
  for (const auto& c : cases) {
    auto staged = std::make_shared<state::State>(header_with(c.flags, false), Hash32{}, false);
    // The anchor store stays empty here, so the state can only come from the argument. Kind 0 is
    // reported as no merge at all, while kinds 2 and 3 are merges of the wrong type.
    auto loaded = run(load_merge_state(repo.handle, anchors, staged, kBranchMerge));
    if (!c.error) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
      // The caller's own object comes back, not an equal one loaded again.
      EXPECT_EQ(loaded->get(), staged.get());
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().display(), c.error);
    }
  }
}

TEST(LoadMergeState, WithoutStagedStateTheAnchorNamesIt) {
  Repo repo;
  state::MutableStagedAnchorStore anchors(repo.handle.mutable_store, kRepository, state::InstanceId{7});
  auto none = run(load_merge_state(repo.handle, anchors, std::nullopt, kBranchMerge));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "No merge is in progress");

  // An encoded header stored as a record is enough for loading; the test writes no nodes for it.
  const auto bytes = state::encode_state_header(header_with(0x4, false));
  auto stored = run(state::store_state_record(*repo.handle.access, bytes));
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(run(anchors.store(*stored)).has_value());
  auto merging = run(load_merge_state(repo.handle, anchors, std::nullopt, kBranchMerge));
  ASSERT_TRUE(merging.has_value()) << merging.error().display();
  EXPECT_EQ(merge_kind_of_state((*merging)->header()), kBranchMerge);

  ASSERT_TRUE(run(anchors.store(Hash32{0xEE})).has_value());  // names nothing stored
  // An anchor that names a missing record is an error with its own context, not the plain answer
  // that no merge is in progress.
  auto broken = run(load_merge_state(repo.handle, anchors, std::nullopt, kBranchMerge));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(has_context(broken.error(), "deserializing staged state"));
}

TEST(MergeArgs, DebugFormListsFieldsInOrder) {
  VosselBranchMergeResolveTheirsArgs theirs{{"a.txt", "dir/b"}};
  EXPECT_EQ(debug_form(theirs), R"(VosselBranchMergeResolveTheirsArgs { paths: ["a.txt", "dir/b"] })");
  // The initialisers go by position, so they follow the same field order as the expected text: the
  // empty list before {"l"} is inherit_metadata, the one after it link_messages.
  VosselBranchMergeStartArgs start{"feature", "msg", true, "", false, {}, {"l"}, {}};
  EXPECT_EQ(debug_form(start),
            R"(VosselBranchMergeStartArgs { branch: "feature", message: "msg", no_commit: true, link: "", )"
            R"(ignore_links: false, inherit_metadata: [], link_paths: ["l"], link_messages: [] })");
}

}  // namespace
}  // namespace vossel::find
