/*
 * Exercises the creation of a branch in a repository's stores: the rule for names, the refusals,
 * the records and metadata blob a success leaves, dry runs, and what happens to names and ids that
 * already exist. The fixture seeds a parent branch, request() builds a request that is valid as it
 * stands and that tests then alter, and create() runs it to its end in the fixture's call context.
 * Tests read claims, records and blobs back through the repository fixture and events through
 * created_events(). Stored state carries over between several creations in one test, but not from
 * one test to another.
 */
#include <gtest/gtest.h>

#include "branch_test_fixture.hpp"
#include "call_context.hpp"
#include "vossel/branch/branch_archive.hpp"
#include "vossel/branch/branch_errors.hpp"
#include "vossel/branch_create/create_state.hpp"

namespace vossel::branch::test {
namespace {

constexpr BranchId kParent{0x50, 0x41};
constexpr BranchId kNew{0x4E, 0x45, 0x57};
constexpr Hash32 kPoint{0xB0, 0x01};

class CreateStateTest : public ::testing::Test {
 protected:
  BranchRepo repo{/*with_remote=*/false};
  state::test::CallContext call;

  void SetUp() override { repo.make_branch(kParent, "main", kPoint); }

  BranchCreateRequest request(std::string name = "feature", BranchId id = kNew) {
    BranchCreateRequest r;
    r.repository = repo.handle;
    r.name = std::move(name);
    r.category = "team";
    r.creator = "ada";
    r.id = id;
    r.created = 1'700'000'000'000;
    // The first entry is the direct parent and the starting point. The tests expect the latest
    // revision, the stored parent and the stored branch point to come from it, here {kPoint,
    // kParent}. The second entry is a farther ancestor that is just kept in the stored stack.
    r.stack = {BranchPoint{kPoint, kParent}, BranchPoint{Hash32{0x0F}, BranchId{0x0E}}};
    r.default_branch = []() -> asio::awaitable<BranchResult<BranchId>> { co_return kParent; };
    return r;
  }
  // Runs the creation to its end before returning, so a temporary passed as `r`, as in
  // create(request(name)), outlives the coroutine that refers to it.
  BranchResult<BranchCreateOutcome> create(const BranchCreateRequest& r) { return call.run(create_branch_state(r)); }
  // The caller owns `store` because the returned pointers lead to the payloads of the events in
  // it. Keep it alive and unchanged while they are in use.
  std::vector<const BranchCreatedEvent*> created_events(std::vector<storage::EngineEvent>& store) {
    store = call.events();
    std::vector<const BranchCreatedEvent*> out;
    for (const auto& e : store)
      if (e.kind == kBranchCreatedEvent) out.push_back(e.payload_as<BranchCreatedEvent>());
    return out;
  }
};

// The limit of 1000 characters is inclusive, and 32 hex digits of either case are refused because
// they read as an id. Thirty-two zeros are the exception, as the zero id names no branch.
TEST(BranchNameRule, LengthAndIdLikeNames) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"", false},
      {std::string(1000, 'a'), true},
      {std::string(1001, 'a'), false},
      {"0123456789abcdef0123456789ABCDEF", false},
      {std::string(32, '0'), true},
      {"0123456789abcdef0123456789abcde", true},  // 31 digits: a name
      {"feature/x", true},
  };
  // The failure text shows the length and at most 40 characters, so a name of 1001 does not flood
  // the output.
  for (const auto& c : cases) EXPECT_EQ(is_valid_branch_name(c.name), c.valid) << c.name.size() << " " << c.name.substr(0, 40);
}

TEST_F(CreateStateTest, InvalidNamesAndZeroIdsAreRefusedBeforeAnyWrite) {
  // Each name breaks another rule: empty, one character past the limit, and 32 hex digits.
  for (const std::string& name : {std::string(), std::string(1001, 'x'), std::string("ffffffffffffffffffffffffffffffff")}) {
    auto refused = create(request(name));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is<error_set::InvalidArguments>());
    EXPECT_EQ(refused.error().display(), "invalid arguments: the branch name " + name + " is not valid");
  }
  // The name is valid here, so the refusal can come from nothing but the id.
  auto zero = create(request("feature", BranchId{}));
  ASSERT_FALSE(zero);
  EXPECT_NE(zero.error().display().find("the id of the new branch feature is zero"), std::string::npos);
  EXPECT_EQ(repo.claim("feature"), std::nullopt);
}

TEST_F(CreateStateTest, ANewBranchGetsItsBlobClaimAndHead) {
  auto created = create(request());
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->latest, kPoint);
  EXPECT_FALSE(created->staged_changed);

  EXPECT_EQ(repo.claim("feature"), kNew);
  EXPECT_EQ(repo.record(kBranchHeadRecord, kNew), kPoint);
  // The metadata record holds the blob's address, not the metadata itself, hence the two reads.
  const MetadataBlock block = repo.read_blob(repo.record(kBranchMetadataRecord, kNew));
  EXPECT_EQ(read_branch_name(block).value(), "feature");
  EXPECT_EQ(read_branch_category(block).value(), "team");
  EXPECT_EQ(read_branch_creator(block).value(), "ada");
  EXPECT_EQ(read_branch_created_time(block), 1'700'000'000'000u);
  EXPECT_EQ(get_metadata_id16_value(block, kMetaId).value(), kNew);
  EXPECT_EQ(read_metadata_bool_entry(block, kMetaProtect).value(), false);
  const auto stack = decode_branch_stack(find_metadata_value(block, kMetaStack).value());
  ASSERT_EQ(stack.size(), 2u);
  EXPECT_EQ(stack[0], (BranchPoint{kPoint, kParent}));
  // Parent and branch point are also stored as entries of their own, beside the stack, and have to
  // agree with its first entry.
  EXPECT_EQ(get_metadata_id16_value(block, kMetaParent).value(), kParent);
  EXPECT_EQ(read_branch_point_metadata(block).value(), kPoint);

  std::vector<storage::EngineEvent> store;
  auto events = created_events(store);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->name, "feature");
  EXPECT_EQ(events[0]->revision, kPoint);
  EXPECT_FALSE(events[0]->moved_by_links);
}

TEST_F(CreateStateTest, ADryRunWritesNothingAndReportsTheBranchPoint) {
  auto r = request();
  r.dry_run = true;
  auto created = create(r);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->latest, kPoint);
  EXPECT_EQ(repo.claim("feature"), std::nullopt);
  // A zero hash is how the fixture reports a record that was not written.
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kNew), Hash32{});
  EXPECT_EQ(repo.record(kBranchHeadRecord, kNew), Hash32{});
  std::vector<storage::EngineEvent> store;
  auto events = created_events(store);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->revision, kPoint);
  EXPECT_FALSE(events[0]->moved_by_links);
}

TEST_F(CreateStateTest, TakenNamesAndClaimedIdsAreAlreadyExists) {
  // "taken" belongs to another id and kNew is free, so this refusal is about the name alone.
  repo.make_branch(BranchId{0x99}, "taken");
  auto name_taken = create(request("taken"));
  ASSERT_FALSE(name_taken);
  ASSERT_TRUE(name_taken.error().is<error_set::BranchAlreadyExists>());
  EXPECT_EQ(name_taken.error().display(), "Branch taken already exists, use switch instead");

  // The id already has metadata under another name and no head: nothing to
  // restore under the new name, and the id is not claimed again.
  repo.put(kBranchMetadataRecord, BranchId{0x77}, repo.blob("elsewhere"));
  auto id_taken = create(request("fresh", BranchId{0x77}));
  ASSERT_FALSE(id_taken);
  ASSERT_TRUE(id_taken.error().is<error_set::BranchAlreadyExists>());
  EXPECT_EQ(id_taken.error().display(), "Branch " + branch_hex(BranchId{0x77}) + " already exists, use switch instead");
  EXPECT_EQ(repo.claim("fresh"), std::nullopt);
}

TEST_F(CreateStateTest, AStaleNameMappingIsTakenOver) {
  repo.put_claim("orphan", BranchId{0x66});  // an id without metadata
  auto created = create(request("orphan"));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(repo.claim("orphan"), kNew);
}

TEST_F(CreateStateTest, APersonalParentIsRefused) {
  // The parent gets a metadata record and nothing else, so its category is what the creation has
  // to find.
  repo.put(kBranchMetadataRecord, BranchId{0x55}, repo.blob("mine", {{kMetaCategory, "personal"}}));
  auto r = request();
  r.stack = {BranchPoint{kPoint, BranchId{0x55}}};
  auto refused = create(r);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<error_set::InvalidArguments>());
  EXPECT_NE(refused.error().display().find("is personal"), std::string::npos);
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kNew), Hash32{});
}

TEST_F(CreateStateTest, AZeroParentRevisionOnlyOnTheDefaultBranch) {
  auto r = request();
  // 0x44 is not the id that the default_branch callback answers, which makes the zero revision an
  // error.
  r.stack = {BranchPoint{Hash32{}, BranchId{0x44}}};
  auto refused = create(r);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("which isn't the default branch"), std::string::npos);
  // Same name and id as the refused attempt: this succeeds because that attempt claimed neither.
  r.stack = {BranchPoint{Hash32{}, kParent}};
  auto created = create(r);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->latest, Hash32{});
  // No latest revision: no event.
  std::vector<storage::EngineEvent> store;
  EXPECT_TRUE(created_events(store).empty());
}

TEST_F(CreateStateTest, CreatingAnArchivedBranchsIdRestoresIt) {
  ASSERT_TRUE(create(request("old")));
  ArchiveServices services;
  // Neither callback answers kNew, so the branch about to be archived is neither the current nor
  // the default one.
  services.current_branch = []() -> asio::awaitable<BranchResult<BranchId>> { co_return kParent; };
  services.default_branch = []() -> asio::awaitable<BranchResult<BranchId>> { co_return kParent; };
  ASSERT_TRUE(call.run(update_branch_lifecycle(repo.handle, services, kNew)));
  EXPECT_EQ(repo.claim("old"), std::nullopt);
  (void)call.events();

  // The events of the first creation were taken just above, so the empty list checked at the end
  // speaks for the restoration alone.
  auto restored = create(request("renamed"));
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(restored->latest, Hash32{});  // restored: nothing else decided
  EXPECT_EQ(repo.claim("renamed"), kNew);
  // The head is the one from before the archiving, although the outcome reports a zero latest
  // revision.
  EXPECT_EQ(repo.record(kBranchHeadRecord, kNew), kPoint);
  std::vector<storage::EngineEvent> store;
  EXPECT_TRUE(created_events(store).empty());
}

}  // namespace
}  // namespace vossel::branch::test
