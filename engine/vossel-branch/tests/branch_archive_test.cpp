#include "vossel/branch/branch_archive.hpp"

#include <gtest/gtest.h>

#include "branch_test_fixture.hpp"
#include "call_context.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::branch {
namespace {

using test::BranchRepo;
using test::run_await;

constexpr BranchId kArchiveMain{0x3A};
constexpr BranchId kArchiveFeature{0x3B};

// "main" (default, no stack) and "feature" (started on main), both claimed.
struct ArchiveRepo : BranchRepo {
  BranchId current{};
  ArchiveServices services;

  ArchiveRepo() : BranchRepo(/*with_remote=*/false) {
    make_branch(kArchiveMain, "main", Hash32{0x01});
    MetadataBlock block;
    EXPECT_TRUE(set_metadata_text(block, kMetaName, "feature"));
    const BranchPoint point{Hash32{0x01}, kArchiveMain};
    EXPECT_TRUE(set_metadata_entry(block, kMetaStack, encode_branch_stack({&point, 1}), kMetadataRaw));
    put(kBranchMetadataRecord, kArchiveFeature, store_block(block));
    put_claim("feature", kArchiveFeature);
    put(kBranchHeadRecord, kArchiveFeature, Hash32{0x02});
    services.current_branch = [this]() -> asio::awaitable<BranchResult<BranchId>> { co_return current; };
    services.default_branch = []() -> asio::awaitable<BranchResult<BranchId>> { co_return kArchiveMain; };
  }
  BranchResult<void> archive(const BranchId& id) { return run_await(update_branch_lifecycle(handle, services, id)); }
  MetadataBlock metadata(const BranchId& id) { return read_blob(record(kBranchMetadataRecord, id)); }
};

// Another writer that acts once, just before a later swap of a
// "branch-metadata" record (after `pass` swaps went through), through a
// handle that bypasses it.
class SwapInterloper : public mutable_store::testing::ForwardingMutableStorage {
 public:
  using ForwardingMutableStorage::ForwardingMutableStorage;
  int pass = 0;
  std::function<asio::awaitable<void>()> act;
  mutable_store::MutableFuture<mutable_store::Value32> compare_and_swap(mutable_store::Partition16 p,
                                                                        mutable_store::Key32 k,
                                                                        mutable_store::Value32 expected,
                                                                        mutable_store::Value32 desired,
                                                                        std::uint32_t kind) override {
    if (kind == static_cast<std::uint32_t>(MutableKeyKind::BranchMetadata) && act && pass-- == 0)
      co_await std::exchange(act, nullptr)();
    co_return co_await inner().compare_and_swap(p, k, expected, desired, kind);
  }
};

struct ContendedRepo : ArchiveRepo {
  RepositoryHandle direct = handle;
  std::shared_ptr<SwapInterloper> interloper = std::make_shared<SwapInterloper>(handle.mutable_store);
  ContendedRepo() { handle.mutable_store = interloper; }

  asio::awaitable<std::pair<Hash32, MetadataBlock>> current() {
    auto at = co_await load_branch_record(direct, kBranchMetadataRecord, kArchiveFeature);
    auto block = co_await load_branch_metadata_blob(direct, at.value());
    co_return std::pair{*at, block.value()};
  }
  // The other writer sets "category" on the feature branch's blob.
  std::function<asio::awaitable<void>()> set_category() {
    return [this]() -> asio::awaitable<void> {
      auto [at, block] = co_await current();
      EXPECT_TRUE(set_metadata_text(block, kMetaCategory, "late"));
      EXPECT_TRUE(co_await store_branch_metadata_block(direct, kArchiveFeature, block, at));
    };
  }
  // The other reader settles the restore it finds as unfinished.
  std::function<asio::awaitable<void>()> settle_restore() {
    return [this]() -> asio::awaitable<void> {
      auto [at, block] = co_await current();
      const std::string restoring(read_restoring_entry(block).value_or(""));
      auto settled = co_await settle_unfinished_restore(direct, kArchiveFeature, block, at, restoring);
      EXPECT_TRUE(settled && settled->second == SettleOutcome::NameReleased);
    };
  }
};

BranchRestoreRequest restore_of(const BranchId& id, std::string name) {
  BranchRestoreRequest request;
  request.id = id;
  request.name = std::move(name);
  return request;
}

TEST(BranchArchive, Refusals) {
  ArchiveRepo repo;
  repo.current = kArchiveFeature;
  auto current = repo.archive(kArchiveFeature);
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().display(), "Cannot delete the current branch: 3b000000000000000000000000000000");
  repo.current = kArchiveMain;
  repo.services.current_branch = nullptr;
  auto main = repo.archive(kArchiveMain);
  ASSERT_FALSE(main);
  EXPECT_EQ(main.error().display(), "Unable to delete default branch: main");

  // A protected branch; then a branch without a stack that is not the default.
  const Hash32 before = repo.record(kBranchMetadataRecord, kArchiveFeature);
  MetadataBlock protect = repo.metadata(kArchiveFeature);
  const std::uint8_t on = 1;
  ASSERT_TRUE(set_metadata_entry(protect, kMetaProtect, {&on, 1}, kMetadataFlag));
  repo.put(kBranchMetadataRecord, kArchiveFeature, repo.store_block(protect));
  auto protected_branch = repo.archive(kArchiveFeature);
  ASSERT_FALSE(protected_branch);
  EXPECT_EQ(protected_branch.error().display(), "Unable to delete a protected branch: feature");
  repo.put(kBranchMetadataRecord, kArchiveFeature, before);
  repo.services.default_branch = nullptr;
  auto rootless = repo.archive(kArchiveMain);
  ASSERT_FALSE(rootless);
  EXPECT_TRUE(rootless.error().is<error_set::DeleteDefault>());
  EXPECT_FALSE(is_branch_archived(repo.metadata(kArchiveMain)));
  EXPECT_EQ(repo.claim("main"), kArchiveMain);
}

TEST(BranchArchive, ArchivesAndGivesUpTheName) {
  ArchiveRepo repo;
  state::test::CallContext call;
  call.context->event_level = 2;
  auto archived = call.run(update_branch_lifecycle(repo.handle, repo.services, kArchiveFeature));
  ASSERT_TRUE(archived) << archived.error().display();
  EXPECT_TRUE(is_branch_archived(repo.metadata(kArchiveFeature)));
  EXPECT_FALSE(repo.claim("feature").has_value());
  EXPECT_EQ(repo.record(kBranchHeadRecord, kArchiveFeature), Hash32{0x02});  // never erased
  const auto events = call.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, kBranchArchivedEvent);
  EXPECT_EQ(events[0].payload_as<BranchArchivedEvent>()->name, "feature");

  // Archived once, the name no longer leads to it.
  auto again = repo.archive(kArchiveFeature);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "branch not found: feature");
}

TEST(BranchArchive, DryRunWritesNothing) {
  ArchiveRepo repo;
  state::test::CallContext call;
  call.context->dry_run = true;
  const Hash32 before = repo.record(kBranchMetadataRecord, kArchiveFeature);
  ASSERT_TRUE(call.run(update_branch_lifecycle(repo.handle, repo.services, kArchiveFeature)));
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kArchiveFeature), before);
  EXPECT_EQ(repo.claim("feature"), kArchiveFeature);
  EXPECT_TRUE(call.events().empty()) << "below event level 2 nothing is sent";

  // The event level asks for it: the dry run still reports the archive.
  call.context->event_level = 2;
  ASSERT_TRUE(call.run(update_branch_lifecycle(repo.handle, repo.services, kArchiveFeature)));
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kArchiveFeature), before);
  const auto events = call.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, kBranchArchivedEvent);
  EXPECT_EQ(events[0].payload_as<BranchArchivedEvent>()->name, "feature");
}

TEST(BranchRestore, SameNameNewNameAndNothing) {
  ArchiveRepo repo;
  BranchRestoreRequest request{kArchiveFeature, "feature", "team", "me", 5};
  EXPECT_FALSE(run_await(restore_archived_branch(repo.handle, restore_of(BranchId{0x99}, "x"), false)).value());

  ASSERT_TRUE(repo.archive(kArchiveFeature));
  {
    vossel::testing::LogCapture log;
    ASSERT_TRUE(run_await(restore_archived_branch(repo.handle, request, false)).value());
    EXPECT_EQ(log.count("Restoring deleted branch 'feature' (3b000000000000000000000000000000)"), 1u);
  }
  MetadataBlock live = repo.metadata(kArchiveFeature);
  EXPECT_FALSE(is_branch_archived(live));
  EXPECT_FALSE(read_restoring_entry(live).has_value());
  EXPECT_EQ(read_branch_category(live).value(), "team");  // filled in
  EXPECT_EQ(repo.claim("feature"), kArchiveFeature);

  // Archive again and restore under a new name: the revisions stay, the old
  // name no longer leads to the branch.
  ASSERT_TRUE(repo.archive(kArchiveFeature));
  request.name = "revived";
  {
    vossel::testing::LogCapture log;
    ASSERT_TRUE(run_await(restore_archived_branch(repo.handle, request, false)).value());
    EXPECT_EQ(log.count("Restoring deleted branch 'feature' as 'revived' (3b000000000000000000000000000000)"), 1u);
  }
  EXPECT_EQ(read_branch_name(repo.metadata(kArchiveFeature)).value(), "revived");
  EXPECT_EQ(repo.claim("revived"), kArchiveFeature);
  EXPECT_FALSE(repo.claim("feature").has_value());
  EXPECT_EQ(repo.record(kBranchHeadRecord, kArchiveFeature), Hash32{0x02});
}

// A name with a quote, a backslash or a line break stays inside its quotes
// and on its log line.
TEST(BranchRestore, TheLoggedNamesAreEscaped) {
  ArchiveRepo repo;
  ASSERT_TRUE(repo.archive(kArchiveFeature));
  BranchRestoreRequest request{kArchiveFeature, "re\"vi\\ved\nINFO forged", "team", "me", 5};
  vossel::testing::LogCapture log;
  ASSERT_TRUE(run_await(restore_archived_branch(repo.handle, request, false)).value());
  EXPECT_EQ(log.count("Restoring deleted branch 'feature' as 're\\\"vi\\\\ved\\nINFO forged' "
                      "(3b000000000000000000000000000000)"),
            1u)
      << ::testing::PrintToString(log.texts());
  for (const std::string& text : log.texts()) EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

TEST(BranchRestore, NameTakenByAnotherBranch) {
  ArchiveRepo repo;
  ASSERT_TRUE(repo.archive(kArchiveFeature));
  repo.make_branch(BranchId{0x3C}, "other");
  auto taken = run_await(restore_archived_branch(repo.handle, restore_of(kArchiveFeature, "other"), false));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "Branch other already exists, use switch instead");
  EXPECT_TRUE(is_branch_archived(repo.metadata(kArchiveFeature)));
  // A dry run decides without writing.
  const Hash32 before = repo.record(kBranchMetadataRecord, kArchiveFeature);
  EXPECT_TRUE(run_await(restore_archived_branch(repo.handle, restore_of(kArchiveFeature, "feature"), true)).value());
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kArchiveFeature), before);
}

// A creation request naming a live branch by its own id is refused, in a dry
// run too, and the branch's metadata and claims stay as they were: under its
// own name the name is held by a branch that never gave it up; under a new
// name the branch is still reached by its old one, which a rename would leave
// claimed.
TEST(BranchRestore, ALiveBranchIsNotRestoredOver) {
  struct Case {
    const char* name;
    const char* log;
  };
  const Case cases[] = {
      {"feature", "Branch name feature already exists with ID 3b000000000000000000000000000000"},
      {"renamed", "Branch ID 3b000000000000000000000000000000 already exists under name 'feature'"},
  };
  for (const Case& c : cases) {
    for (const bool dry_run : {false, true}) {
      ArchiveRepo repo;
      const Hash32 before = repo.record(kBranchMetadataRecord, kArchiveFeature);
      vossel::testing::LogCapture log;
      auto live = run_await(restore_archived_branch(repo.handle, restore_of(kArchiveFeature, c.name), dry_run));
      ASSERT_FALSE(live) << c.name << " " << dry_run;
      EXPECT_EQ(live.error().display(), "Branch feature already exists, use switch instead") << c.name << " " << dry_run;
      EXPECT_EQ(log.count(c.log), 1u) << c.name << " " << dry_run;
      EXPECT_EQ(repo.record(kBranchMetadataRecord, kArchiveFeature), before) << c.name << " " << dry_run;
      EXPECT_EQ(repo.claim("feature"), kArchiveFeature) << c.name << " " << dry_run;
      EXPECT_FALSE(repo.claim("renamed").has_value()) << c.name << " " << dry_run;
    }
  }
}

// Another writer changes the blob between the archive's read and its swap:
// the archive reads again and archives the new blob.
TEST(BranchArchive, ASwapLostToAnotherWriterArchivesTheNewBlob) {
  ContendedRepo repo;
  const Hash32 read = repo.record(kBranchMetadataRecord, kArchiveFeature);
  repo.interloper->act = repo.set_category();
  vossel::testing::LogCapture log;
  ASSERT_TRUE(repo.archive(kArchiveFeature));
  EXPECT_EQ(log.count("Branch 3b000000000000000000000000000000 changed since the archive read it as " +
                      error_set::to_lower_hex(read.data(), read.size())),
            1u);
  const MetadataBlock archived = repo.metadata(kArchiveFeature);
  EXPECT_TRUE(is_branch_archived(archived));
  EXPECT_EQ(read_branch_category(archived).value(), "late");
  EXPECT_FALSE(repo.claim("feature").has_value());
}

// The restore's last swap (settling itself, after the swap that recorded it)
// loses. To a writer that left the recorded restore as it was, the settle is
// repeated on the new blob; to a reader that settled the restore as
// unfinished, the restore fails and the name is free again.
TEST(BranchRestore, ALostLastSwapRepeatsOrGivesTheNameUp) {
  for (const bool settled_by_reader : {false, true}) {
    ContendedRepo repo;
    ASSERT_TRUE(repo.archive(kArchiveFeature));
    repo.interloper->pass = 1;
    repo.interloper->act = settled_by_reader ? repo.settle_restore() : repo.set_category();
    vossel::testing::LogCapture log;
    auto restored = run_await(restore_archived_branch(repo.handle, restore_of(kArchiveFeature, "revived"), false));
    const MetadataBlock now = repo.metadata(kArchiveFeature);
    if (settled_by_reader) {
      ASSERT_FALSE(restored);
      EXPECT_TRUE(restored.error().is<error_set::BranchAlreadyExists>()) << restored.error().display();
      EXPECT_FALSE(repo.claim("revived").has_value());
      EXPECT_TRUE(is_branch_archived(now));
      EXPECT_EQ(read_branch_name(now).value(), "feature");
    } else {
      ASSERT_TRUE(restored) << restored.error().display();
      EXPECT_EQ(log.count("Branch 3b000000000000000000000000000000 changed since its restore recorded itself"), 1u);
      EXPECT_EQ(repo.claim("revived"), kArchiveFeature);
      EXPECT_FALSE(is_branch_archived(now));
      EXPECT_EQ(read_branch_name(now).value(), "revived");
      EXPECT_EQ(read_branch_category(now).value(), "late");
    }
  }
}

TEST(BranchNames, EqualIgnoringCase) {
  EXPECT_TRUE(names_equal_ignoring_case("Feature", "fEATURE"));
  EXPECT_FALSE(names_equal_ignoring_case("feature", "features"));
  EXPECT_TRUE(names_equal_ignoring_case("\xC3\x84rger", "\xC3\xA4RGER"));  // Ärger / äRGER
  EXPECT_FALSE(names_equal_ignoring_case("\xC3\x84rger", "arger"));
}

// A restore that another reader settled as unfinished leaves the branch
// archived with "released" naming the name it was restored under; its claim
// is cleared, or still names the branch when the settle could not clear it.
// Restoring it again under that name takes the name either way.
TEST(BranchRestore, ASettledUnfinishedRestoreCanBeRestoredAgain) {
  struct Case {
    const char* released;
    bool claim_still_held;
  };
  for (const Case& c : {Case{"feature", false}, Case{"feature", true}, Case{"FEATURE", false}}) {
    ArchiveRepo repo;
    ASSERT_TRUE(repo.archive(kArchiveFeature));
    MetadataBlock settled = repo.metadata(kArchiveFeature);
    ASSERT_TRUE(set_metadata_text(settled, kMetaReleased, c.released));
    repo.put(kBranchMetadataRecord, kArchiveFeature, repo.store_block(settled));
    if (c.claim_still_held) repo.put_claim("feature", kArchiveFeature);

    auto restored = run_await(restore_archived_branch(repo.handle, restore_of(kArchiveFeature, "feature"), false));
    ASSERT_TRUE(restored) << c.released << " " << c.claim_still_held << ": " << restored.error().display();
    EXPECT_TRUE(*restored);
    EXPECT_EQ(repo.claim("feature"), kArchiveFeature) << c.released << " " << c.claim_still_held;
    const MetadataBlock live = repo.metadata(kArchiveFeature);
    EXPECT_FALSE(is_branch_archived(live));
    EXPECT_FALSE(read_released_entry(live).has_value());
  }
}

// Every swap of "branch-metadata" meets another writer's value: the archive
// and the restore each give up after a bounded number of attempts with the
// conflict, never loop on.
TEST(BranchLifecycle, ArchiveAndRestoreRetriesAreBounded) {

  for (const bool restore : {false, true}) {
    ArchiveRepo repo;
    if (restore) {
      ASSERT_TRUE(repo.archive(kArchiveFeature));
    }
    const Hash32 before = repo.record(kBranchMetadataRecord, kArchiveFeature);
    auto losing = std::make_shared<test::LosingMetadataSwaps>(repo.handle.mutable_store);
    repo.handle.mutable_store = losing;
    BranchResult<bool> result = true;
    if (restore) {
      result = run_await(restore_archived_branch(repo.handle, restore_of(kArchiveFeature, "feature"), false));
    } else if (auto archived = repo.archive(kArchiveFeature); !archived) {
      result = std::unexpected(std::move(archived).error());
    }
    ASSERT_FALSE(result) << restore;
    EXPECT_TRUE(result.error().is<error_set::BranchAlreadyExists>()) << result.error().display();
    EXPECT_GE(losing->lost, 2u) << restore;
    EXPECT_LE(losing->lost, static_cast<std::size_t>(2 * kLifecycleSwapAttempts)) << restore;
    EXPECT_EQ(repo.record(kBranchMetadataRecord, kArchiveFeature), before) << restore;
  }
}

}  // namespace
}  // namespace vossel::branch
