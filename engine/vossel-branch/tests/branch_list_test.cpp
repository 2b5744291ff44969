/*
 * Checks the events that list_local_branches sends for repositories built from metadata records,
 * name claims and heads. One pass lists the branches that hold a name claim; on request a second
 * lists those known only by their metadata, as archived, and an end event closes a pass with the
 * number of entries it sent. The tests run a listing in a call context, take its events and sort
 * them into entries and end counts. Records are flushed to disk before a listing, which wouldn't
 * see them otherwise. Failing loaders and stores then show where a listing stops.
 */
#include "vossel/branch/branch_list.hpp"

#include <gtest/gtest.h>

#include <map>

#include "branch_test_fixture.hpp"
#include "call_context.hpp"

namespace vossel::branch {
namespace {

using test::BranchRepo;

constexpr BranchId kListMain{0x61};
constexpr BranchId kListFeature{0x62};
constexpr BranchId kListOld{0x63};

// Stores a metadata block and returns its address; the caller still has to put that address in the
// branch's record. The options produce incomplete or fuller blobs: with_creator leaves out the
// creator, id_bytes cuts the id short, and a parent adds a category, a creation time and a stack.
Hash32 full_blob(BranchRepo& repo, const BranchId& id, std::string_view name, bool with_creator = true,
                 std::optional<BranchPoint> parent = std::nullopt, std::size_t id_bytes = 16) {
  MetadataBlock block;
  EXPECT_TRUE(set_metadata_entry(block, kMetaId, std::span<const std::uint8_t>(id.data(), id_bytes), kMetadataRaw));
  EXPECT_TRUE(set_metadata_text(block, kMetaName, name));
  if (with_creator) {
    EXPECT_TRUE(set_metadata_text(block, kMetaCreator, "me"));
  }
  if (parent) {
    EXPECT_TRUE(set_metadata_text(block, kMetaCategory, "team"));
    EXPECT_TRUE(set_metadata_u64(block, kMetaCreated, 77));
    // {&*parent, 1} views the optional's own content as a span of one point, so no separate array
    // is needed.
    EXPECT_TRUE(set_metadata_entry(block, kMetaStack, encode_branch_stack({&*parent, 1}), kMetadataRaw));
  }
  return repo.store_block(block);
}

// Entries are keyed by name, so two events with the same name would leave one entry; comparing the
// counts in ends as well brings such a repeat to light. ends is appended to and never cleared
// here.
std::map<std::string, BranchListEntry> entries_of(const std::vector<storage::EngineEvent>& events,
                                                  std::vector<std::uint64_t>& ends) {
  std::map<std::string, BranchListEntry> out;
  for (const auto& e : events) {
    if (auto entry = e.payload_as<BranchListEntry>()) out[entry->name] = *entry;
    if (e.kind == kBranchListEndEvent) ends.push_back(e.payload_as<BranchListPassEvent>()->entries);
  }
  return out;
}

TEST(BranchList, TwoPasses) {
  BranchRepo repo(false, /*on_disk=*/true);
  repo.put(kBranchMetadataRecord, kListMain, full_blob(repo, kListMain, "main"));
  repo.put_claim("main", kListMain);
  repo.put(kBranchHeadRecord, kListMain, Hash32{0x0A});
  // The order of the fields differs between the two types: a point is given as revision, then
  // branch, while the stack item expected below is branch, then revision.
  const BranchPoint point{Hash32{0x0A}, kListMain};
  repo.put(kBranchMetadataRecord, kListFeature, full_blob(repo, kListFeature, "feature", true, point));
  repo.put_claim("feature", kListFeature);  // no head: listed with a zero head
  repo.put(kBranchMetadataRecord, kListOld, full_blob(repo, kListOld, "old"));  // no claim: archived
  // Stores only 8 of the 16 id bytes and makes no claim, so this branch turns up in the archived
  // pass.
  repo.put(kBranchMetadataRecord, BranchId{0x64}, full_blob(repo, BranchId{0x64}, "short-id", true, std::nullopt, 8));

  ASSERT_TRUE(test::run_await(repo.handle.mutable_store->flush(true, false)));  // listings read the buckets
  state::test::CallContext call;
  auto listed = call.run(list_local_branches(repo.handle, kListMain, true));
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::uint64_t> ends;
  auto events = call.events();
  auto entries = entries_of(events, ends);
  // The names are joined only to show which branches were listed when the count is wrong.
  std::string names;
  for (const auto& [name, entry] : entries) names += name + " ";
  ASSERT_EQ(entries.size(), 4u) << names;
  // main and feature come from the pass over claims, old and short-id from the pass over metadata,
  // which doesn't repeat the claimed ones.
  EXPECT_EQ(ends, (std::vector<std::uint64_t>{2, 2}));
  EXPECT_TRUE(entries["main"].is_current);
  EXPECT_EQ(entries["main"].head, Hash32{0x0A});
  EXPECT_FALSE(entries["main"].archived);
  EXPECT_EQ(entries["main"].category, "");
  EXPECT_EQ(entries["feature"].head, Hash32{});
  EXPECT_EQ(entries["feature"].category, "team");
  EXPECT_EQ(entries["feature"].created, 77u);
  EXPECT_EQ(entries["feature"].stack, (std::vector<BranchListStackItem>{{kListMain, Hash32{0x0A}}}));
  EXPECT_TRUE(entries["old"].archived);
  EXPECT_EQ(entries["old"].id, kListOld);
  EXPECT_EQ(entries["short-id"].id, BranchId{});  // an 8-byte id reads as zero

  // Without archived branches: one pass.
  state::test::CallContext named_only;
  ASSERT_TRUE(named_only.run(list_local_branches(repo.handle, kListMain, false)));
  // entries_of appends, so the counts from the first listing have to be removed before the vector
  // is used again.
  ends.clear();
  EXPECT_EQ(entries_of(named_only.events(), ends).size(), 2u);
  EXPECT_EQ(ends, (std::vector<std::uint64_t>{2}));
}

TEST(BranchList, BlobsWithoutCreatorOrId) {
  BranchRepo repo(false, /*on_disk=*/true);
  repo.put(kBranchMetadataRecord, kListMain, full_blob(repo, kListMain, "main"));
  repo.put_claim("main", kListMain);
  repo.put(kBranchMetadataRecord, kListFeature, full_blob(repo, kListFeature, "feature", /*with_creator=*/false));
  repo.put_claim("feature", kListFeature);
  ASSERT_TRUE(test::run_await(repo.handle.mutable_store->flush(true, false)));
  state::test::CallContext call;
  auto listed = call.run(list_local_branches(repo.handle, BranchId{}, false));
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::uint64_t> ends;
  auto entries = entries_of(call.events(), ends);
  ASSERT_EQ(entries.count("feature"), 1u);
  // A missing creator reads as an empty string and doesn't cost the branch its entry, unlike a
  // missing name.
  EXPECT_EQ(entries["feature"].creator, "");
  EXPECT_EQ(entries["main"].creator, "me");
  EXPECT_EQ(ends, (std::vector<std::uint64_t>{2}));

  // Hands the archived step a blob that has a name but no id. The step must succeed, so one such
  // blob can't fail a whole listing, and the shared count must stay at 0 because there is no entry
  // to send.
  BranchRepo no_id(false);
  MetadataBlock block;
  ASSERT_TRUE(set_metadata_text(block, kMetaName, "anonymous"));
  const Hash32 address = no_id.store_block(block);
  auto shared = std::make_shared<BranchListShared>();
  state::test::CallContext quiet;
  EXPECT_TRUE(quiet.run(list_archived_branch_entry(no_id.handle, address, shared)));
  EXPECT_EQ(shared->entries.load(), 0u);
}

// A branch whose entry cannot be built (no "name", no metadata record) is
// left out of both passes; the others are listed and each pass counts what
// it sent.
TEST(BranchList, ABranchThatCannotBeReadIsLeftOut) {
  BranchRepo repo(false, /*on_disk=*/true);
  repo.put(kBranchMetadataRecord, kListMain, full_blob(repo, kListMain, "main"));
  repo.put_claim("main", kListMain);
  // Has an id but no name. The claim below does spell out a name, yet the listing doesn't fall
  // back on it.
  MetadataBlock nameless;
  ASSERT_TRUE(set_metadata_entry(nameless, kMetaId, std::span<const std::uint8_t>(kListFeature.data(), 16),
                                 kMetadataRaw));
  repo.put(kBranchMetadataRecord, kListFeature, repo.store_block(nameless));
  repo.put_claim("feature", kListFeature);
  repo.put_claim("orphan", kListOld);  // a claim without a metadata record
  ASSERT_TRUE(test::run_await(repo.handle.mutable_store->flush(true, false)));
  state::test::CallContext call;
  auto listed = call.run(list_local_branches(repo.handle, kListMain, true));
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::uint64_t> ends;
  auto entries = entries_of(call.events(), ends);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.count("main"), 1u);
  // Three names are claimed, but the first pass counts only main, the one entry it could build.
  // The second pass counts 0: main was already listed, and the nameless branch can't be listed
  // there either.
  EXPECT_EQ(ends, (std::vector<std::uint64_t>{1, 0}));
}

// The current branch is learnt after the listing has started; a failure to
// learn it ends the listing there.
TEST(BranchList, TheCurrentBranchIsLoadedAfterTheStart) {
  BranchRepo repo(false, /*on_disk=*/true);
  repo.put(kBranchMetadataRecord, kListMain, full_blob(repo, kListMain, "main"));
  repo.put_claim("main", kListMain);
  ASSERT_TRUE(test::run_await(repo.handle.mutable_store->flush(true, false)));
  state::test::CallContext failing;
  std::vector<storage::EngineEvent> before_load;
  // The loader runs in the middle of the listing, so the events it takes are those sent up to that
  // moment. It captures by reference, which works because failing and before_load outlive the run.
  const CurrentBranchLoader unreadable = [&]() -> asio::awaitable<BranchResult<BranchId>> {
    before_load = failing.events();
    co_return std::unexpected(BranchError::internal("anchor unreadable"));
  };
  auto listed = failing.run(list_local_branches(repo.handle, unreadable, false));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "anchor unreadable");
  // Only the start event was out when the current branch was asked for, so no entry was sent
  // before it could be marked as current or not.
  ASSERT_EQ(before_load.size(), 1u);
  EXPECT_EQ(before_load[0].kind, kBranchListStartEvent);
  // events() hands over what has gathered and leaves none of it behind, so this sees only what
  // came after the loader ran. Nothing did: neither an entry nor an end event follows the failure.
  EXPECT_TRUE(failing.events().empty());

  state::test::CallContext call;
  const CurrentBranchLoader main = []() -> asio::awaitable<BranchResult<BranchId>> { co_return kListMain; };
  ASSERT_TRUE(call.run(list_local_branches(repo.handle, main, false)));
  std::vector<std::uint64_t> ends;
  auto entries = entries_of(call.events(), ends);
  ASSERT_EQ(entries.count("main"), 1u);
  EXPECT_TRUE(entries["main"].is_current);
}

// A store whose listing of one kind ends with a failure after its entries.
class FailingListing final : public mutable_store::testing::ForwardingMutableStorage {
 public:
  FailingListing(std::shared_ptr<mutable_store::MutableStorage> inner, MutableKeyKind kind)
      : ForwardingMutableStorage(std::move(inner)), kind_(static_cast<std::uint32_t>(kind)) {}
  mutable_store::MutableFuture<mutable_store::MutableListStream> list(mutable_store::Partition16 p,
                                                                      std::uint32_t kind) override {
    // A listing of another kind, or one that fails from the outset, passes through unchanged. For
    // the chosen kind the real entries are copied first and one failed entry is added at the end,
    // so the reader meets the failure only after good data.
    auto listed = co_await inner().list(p, kind);
    if (!listed || kind != kind_) co_return std::move(listed);
    // The channel is filled before its receiver is returned, while nobody can read from it yet. A
    // bounded one could fill up at this point and lose entries.
    auto [sender, receiver] = storage::make_unbounded_channel<mutable_store::MutableListEntry>();
    while (auto entry = co_await listed->receive()) (void)sender.try_send(std::move(*entry));
    (void)sender.try_send(
        mutable_store::MutableListEntry(std::unexpect, storage::StoreError::internal("bucket unreadable")));
    co_return std::move(receiver);
  }

 private:
  // Compared as a raw integer because list() receives the kind in that form.
  std::uint32_t kind_;
};

// A listing that ends with a failure fails the pass it feeds: no pass ends
// as if it had seen every branch.
TEST(BranchList, AListingThatEndsWithAFailureFailsThePass) {
  struct Case {
    MutableKeyKind failing;
    const char* context;
    std::vector<std::uint64_t> ends;  // passes that ended
  };
  // If the listing of claims fails, the first pass never ends, so no end event is expected. If the
  // listing of metadata fails, the first pass has already ended with its one entry, main, and only
  // the second is cut off: {1}.
  const Case cases[] = {
      {MutableKeyKind::BranchId, "Failed to list branches from store", {}},
      {MutableKeyKind::BranchMetadata, "Failed to list branch metadata from store", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    BranchRepo repo(false, /*on_disk=*/true);
    repo.put(kBranchMetadataRecord, kListMain, full_blob(repo, kListMain, "main"));
    repo.put_claim("main", kListMain);
    ASSERT_TRUE(test::run_await(repo.handle.mutable_store->flush(true, false)));
    // Wrapped only after the records are written and flushed, so the setup runs on the real store
    // and the listing alone meets the failure.
    repo.handle.mutable_store = std::make_shared<FailingListing>(repo.handle.mutable_store, c.failing);
    state::test::CallContext call;
    auto listed = call.run(list_local_branches(repo.handle, kListMain, true));
    ASSERT_FALSE(listed);
    EXPECT_TRUE(test::has_context(listed.error(), c.context));
    // The context tells which listing failed; the store's own text must remain in the message to
    // tell why.
    EXPECT_NE(listed.error().display().find("bucket unreadable"), std::string::npos) << listed.error().display();
    std::vector<std::uint64_t> ends;
    entries_of(call.events(), ends);
    EXPECT_EQ(ends, c.ends);
  }
}

}  // namespace
}  // namespace vossel::branch
