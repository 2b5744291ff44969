/*
 * Opens stores in temporary folders, in memory and from several processes, and checks what an
 * opening writes, reads, claims and reports. Tests of changes by others follow one path: the
 * parent opens a store, gives up its claim, lets a child process change the folder, and then
 * claims or reads again, which makes the store reload. The child roles are set up by constants at
 * namespace scope and get the root through an environment variable. Later tests check that a
 * group's level is read on first use, unless the opening had to read it already.
 */
#include "vossel/store/open_store.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "obliterate_test_support.hpp"
#include "store_test_support.hpp"
#include "vossel/metrics/immutable_store_metrics.hpp"
#include "vossel/store_lock/store_lock.hpp"
#include "vossel/testing/log_capture.hpp"
#include "loaded_group_support.hpp"

namespace vossel::store {
namespace {

namespace fs = std::filesystem;
using testing::run_await;

// The result carries the claim as well as the store. A test that lets another process in, or wants
// to see a fresh claim, has to reset the claim first.
OpenedStore open_store_at(const fs::path& root) {
  auto opened = run_await(open_local_immutable_store(StoreOptions{root, kDefaultTuning, {}}));
  if (!opened) ADD_FAILURE() << opened.error().display();
  return std::move(*opened);
}

// Contexts come out innermost first, the order in which they were added on the way up, so the last
// one belongs to the outermost call. Frames without a context are left out, which means positions
// here aren't positions in the trace.
std::vector<std::string> error_contexts(const storage::StoreError& error) {
  std::vector<std::string> out;
  for (const auto& frame : error.trace().locations)
    if (frame.context) out.push_back(*frame.context);
  return out;
}

// Child: opens the store under the root and exits 0 on success.
const bool kOpener = test::run_child_role("open", [] {
  // The exit code is all the parent learns from the child, so success and failure are folded into
  // 0 and 1.
  auto opened = testing::run_await(open_local_immutable_store(StoreOptions{fs::path(std::getenv(test::kRootVariable)), kDefaultTuning, {}}));
  return opened ? 0 : 1;
});

// Child: claims the store's lock for writing (a change other processes see)
// and replaces or removes the info file as told by the role.
int change_store(const char* info_action) {
  const fs::path store_dir = fs::path(std::getenv(test::kRootVariable)) / "immutable";
  auto handle = store_lock::open_store_lock_directory(store_dir, true);
  // Each step that can fail has its own exit code, so a parent that expected 0 shows which one
  // went wrong: 2 for the lock directory, 3 for the claim.
  if (!handle) return 2;
  // The guard lives until the function returns, so the files below are changed while the claim is
  // held.
  auto guard = testing::run_await(store_lock::claim_store_lock(*handle, true));
  if (!guard) return 3;
  if (std::string(info_action) == "delete") fs::remove(store_dir / "info");
  if (std::string(info_action) == "corrupt") testing::write_file(store_dir / "info", "not an info file");
  if (std::string(info_action) == "level") {
    fs::create_directories(store_dir / "index/20");
    testing::write_file(store_dir / "index/20/level", test::level_header(1));
  }
  return 0;
}
const bool kDeleter = test::run_child_role("delete-info", [] { return change_store("delete"); });
// Stands in for a newer engine: a level marker in group 20 makes the layout current.
const bool kMarker = test::run_child_role("mark-level", [] { return change_store("level"); });

// Parent and child both derive the address and the payload from this number, so the parent can
// check what the child stored without any data passing between them.
constexpr std::uint32_t kChildSerial = 777;
storage::Address child_address() { return test::address_of(9, 0x33, kChildSerial); }

// Child: puts one fragment into group 9 through its own store and flushes.
const bool kPutter = test::run_child_role("put-in-group-9", [] {
  auto opened = testing::run_await(open_local_immutable_store(StoreOptions{fs::path(std::getenv(test::kRootVariable)), kDefaultTuning, {}}));
  if (!opened) return 1;
  // Gives up the claim from the opening, so the put and the flush below run on claims they take
  // themselves.
  opened->claim.reset();
  auto put = testing::run_await(opened->store->put_fragment({}, child_address(), test::plain_header(100),
                                                      test::payload_of(kChildSerial, 100), false));
  if (!put) return 2;
  // The parent sees only files, so the put has to be flushed before the child ends.
  return testing::run_await(opened->store->flush_store(0, 0)) ? 0 : 3;
});
const bool kCorrupter = test::run_child_role("corrupt-info", [] { return change_store("corrupt"); });

// A first opening writes just the info file. The index folder isn't made until there is something
// to store, and the groups exist in memory with their default size.
TEST(OpenStoreTest, EmptyRootGetsAnInfoFileAndNoIndex) {
  testing::TempDir dir;
  auto opened = open_store_at(dir.path());
  ASSERT_TRUE(opened.store);
  // The length is given because the text contains NUL bytes, at which a plain literal would end.
  // The file is three words of four bytes, 12 in all.
  EXPECT_EQ(testing::read_file(dir / "immutable/info"),
            std::string("\x49\x53\x5F\x49\0\0\0\0\xFF\xFF\xFF\xFF", 12));
  // The temporary name must be gone once the info file is in place.
  EXPECT_FALSE(fs::exists(dir / "immutable/info.tmp"));
  EXPECT_FALSE(fs::exists(dir / "immutable/index"));
  ASSERT_TRUE(opened.claim.has_value());
  EXPECT_TRUE(opened.claim->held());
  ASSERT_TRUE(opened.store->store_lock());
  EXPECT_EQ(opened.store->store_version(), 5u);
  EXPECT_EQ(test::loaded_index_group(*opened.store, 0).bucket_count.load(), 1u);  // the fifth tuning number
  EXPECT_EQ(run_await(opened.store->count_entries()), std::optional<std::uint64_t>(0));
  EXPECT_EQ(opened.store->info(), StoreInfo{});
}

// Without a root there is nothing to lock, so claiming succeeds with the outcome NoLock instead of
// failing. The calls that would touch the disk must work as well, and a lookup in the empty store
// gives an ordinary AddressNotFound.
TEST(OpenStoreTest, WithoutRootTheStoreLivesInMemoryWithoutLock) {
  auto opened = run_await(open_local_immutable_store(StoreOptions{std::nullopt, kDefaultTuning, {}}));
  ASSERT_TRUE(opened.has_value());
  auto& store = *opened->store;
  EXPECT_FALSE(opened->claim.has_value());
  EXPECT_FALSE(store.store_lock());
  EXPECT_FALSE(store.join_held_lock().has_value());
  auto claimed = run_await(claim_store(opened->store, ClaimMode::Exclusive));
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->kind, ClaimOutcome::Kind::NoLock);
  EXPECT_TRUE(run_await(store.load_index()).has_value());
  EXPECT_TRUE(store.index_loaded());
  // Loading an index that is already loaded is allowed and succeeds again.
  EXPECT_TRUE(run_await(store.load_index()).has_value());
  EXPECT_EQ(store.info(), StoreInfo{});
  EXPECT_TRUE(run_await(store.notify({}, {})).has_value());
  auto absent = run_await(store.get_fragment({}, {}));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), error_set::KindId::AddressNotFound);
}

// Every meter request of a poisoned provider logs one line, so the lines
// count the store's instrument registrations: one set of eight per store.
TEST(OpenStoreTest, AStoreRegistersItsInstrumentsOnce) {
  // The provider poisoned on the next line is this new one, so the previous one can be put back
  // intact at the end.
  auto previous = metrics::set_global_meter_provider(std::make_shared<metrics::MeterProvider>());
  metrics::poison_global_meter_provider();
  std::size_t requests = 0;
  {
    // Captures only for the length of this block and only from the metrics target, so other errors
    // can't add to the count.
    testing::LogCapture logs(base::kLogError, "vossel_telemetry::metrics");
    auto opened = run_await(open_local_immutable_store(StoreOptions{std::nullopt, kDefaultTuning, {}}));
    ASSERT_TRUE(opened.has_value());
    for (const auto& line : logs.lines())
      if (line.message == "Failed to obtain read lock for meter provider, returning a no-op one") ++requests;
  }
  metrics::set_global_meter_provider(previous);
  EXPECT_EQ(requests, 8u);
}

// Values from 1 to 99 are kept and everything else becomes 70: 0, 100 and 250 are replaced, while
// 1 and 99 stay. Both percentages follow the same rule.
TEST(OpenStoreTest, TuningPercentagesOutsideOneToNinetyNineBecomeSeventy) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 70}, {100, 70}, {250, 70}, {99, 99}, {1, 1}};
  for (auto [given, expected] : cases) {
    TuningRecord tuning = kDefaultTuning;
    tuning.compaction_target_percentage = given;
    tuning.eviction_target_percentage = given;
    auto opened = run_await(open_local_immutable_store(StoreOptions{std::nullopt, tuning, {}}));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->store->tuning().compaction_target_percentage, expected) << given;
    EXPECT_EQ(opened->store->tuning().eviction_target_percentage, expected) << given;
    // A setting next to the corrected ones has to come through unchanged.
    EXPECT_EQ(opened->store->tuning().write_back_delay_seconds, 5u);
  }
}

// Write verification is on if the flag is set or the variable holds an accepted word. The flag
// wins: with "no" in the variable and flag 1 it is still on.
TEST(OpenStoreTest, VerifyWriteComesFromTheFlagOrTheEnvironment) {
  const char* name = "VOSSEL_IMMUTABLE_STORE_VERIFY_WRITE";
  const char* saved = std::getenv(name);
  // Copied at once, because the pointer from getenv may no longer be valid after the setenv calls
  // below.
  const std::string saved_value = saved ? saved : "";
  struct Case {
    const char* value;  // nullptr: unset
    std::uint8_t flag;
    bool expected;
  };
  // "1", "TRUE" and "True" switch it on; "yes" and "0" don't. An unset variable leaves the
  // decision to the flag.
  const Case cases[] = {{nullptr, 0, false}, {"TRUE", 0, true}, {"1", 0, true},   {"True", 0, true},
                        {"yes", 0, false},   {"0", 0, false},   {nullptr, 1, true}, {"no", 1, true}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv(name, c.value, 1);
    else
      ::unsetenv(name);
    StoreFlags flags;
    flags.verify_write = c.flag;
    auto opened = run_await(open_local_immutable_store(StoreOptions{std::nullopt, kDefaultTuning, flags}));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->store->verify_write(), c.expected) << (c.value ? c.value : "(unset)") << int(c.flag);
  }
  // The environment belongs to the whole process, so a changed or removed variable would reach the
  // tests that run after this one.
  if (saved)
    ::setenv(name, saved_value.c_str(), 1);
  else
    ::unsetenv(name);
}

// A group is a folder named by two lower-case hex digits. The decoys carry 64 buckets and the real
// folder 32, so a decoy taken for a group shows up in the counts.
TEST(OpenStoreTest, OnlyLowerCaseTwoDigitFoldersAreGroups) {
  testing::TempDir dir;
  const auto index_dir = dir / "immutable/index";
  fs::create_directories(index_dir / "AB");
  fs::create_directories(index_dir / "abc");
  testing::write_file(index_dir / "AB/level", test::level_header(64));
  testing::write_file(index_dir / "abc/level", test::level_header(64));
  testing::write_file(index_dir / "ac", test::level_header(64));  // a file, not a folder
  fs::create_directories(index_dir / "ab");
  testing::write_file(index_dir / "ab/level", test::level_header(32));
  auto results = run_await(load_group_results(dir / "immutable"));
  ASSERT_TRUE(results.has_value());
  // Besides 0xab no group may have a result, which covers 0xac too: that name is right, but it is
  // a file.
  for (std::size_t g = 0; g < index::kGroupCount; ++g) {
    if (g == 0xab) continue;
    EXPECT_FALSE((**results)[g].has_value()) << g;
  }
  // 171 is 0xab, the folder "ab".
  ASSERT_TRUE((**results)[171].has_value());
  EXPECT_EQ((**results)[171]->kind, index::GroupLevel::Kind::Marker);
  EXPECT_EQ((**results)[171]->bucket_count, 32u);

  auto opened = open_store_at(dir.path());
  EXPECT_EQ(test::loaded_index_group(*opened.store, 171).bucket_count.load(), 32u);
  // The marker gives both numbers: the buckets in use and the count that is committed on disk.
  EXPECT_EQ(test::loaded_index_group(*opened.store, 171).committed_bucket_count.load(), 32u);
  // The file named "ac" is ignored, so the group starts with the default single bucket.
  EXPECT_EQ(test::loaded_index_group(*opened.store, 0xac).bucket_count.load(), 1u);
}

// With no level marker anywhere, the first word of a bucket file tells the format: 2 means version
// 5 and 7 means version 4. The version then sets the size of the groups that have no files, 1
// bucket in version 5 and 256 in version 4.
TEST(OpenStoreTest, BucketFilesWithoutMarkersDecideTheFormat) {
  struct Case {
    std::uint32_t first_word;
    std::uint32_t version;
    std::uint64_t default_count;
  };
  const Case cases[] = {{2, 5, 1}, {7, 4, 256}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto group_dir = dir / "immutable/index/10";
    fs::create_directories(group_dir);
    std::string bucket(16, '\0');
    // Writes the word lowest byte first, so 7 becomes 07 00 00 00.
    for (int i = 0; i < 4; ++i) bucket[i] = static_cast<char>(c.first_word >> (8 * i));
    testing::write_file(group_dir / "index_00", bucket);
    testing::LogCapture log;
    auto opened = open_store_at(dir.path());
    EXPECT_EQ(opened.store->store_version(), c.version);
    // Only a current store has a marker in every group folder it wrote.
    EXPECT_EQ(log.contains(std::to_string(base::kLogWarn) +
                                     " Group 10 has bucket files but no level marker; reading it as 256 buckets"),
              c.version == 5);
    // A group with bucket files but no marker is read as 256 buckets in both formats. Its
    // committed count stays 0, since no marker has recorded one.
    EXPECT_EQ(test::loaded_index_group(*opened.store, 0x10).bucket_count.load(), 256u);
    EXPECT_EQ(test::loaded_index_group(*opened.store, 0x10).committed_bucket_count.load(), 0u);
    EXPECT_EQ(test::loaded_index_group(*opened.store, 0x11).bucket_count.load(), c.default_count);
  }
}

// An info file with the wrong first word must fail the opening with a readable chain of errors,
// and the failed opening must not keep the lock.
TEST(OpenStoreTest, WrongMagicFailsTheRepositoryStore) {
  testing::TempDir dir;
  fs::create_directories(dir / "immutable");
  testing::write_file(dir / "immutable/info", std::string("\x01\0\0\0\0\0\0\0\0\0\0\0", 12));
  auto created = run_await(create_repository_immutable_store(dir.path(), {}, kDefaultTuning, {}));
  ASSERT_FALSE(created.has_value());
  const auto frames = error_contexts(created.error());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], "Failed to load store info file");
  EXPECT_EQ(frames[1], "Failed to create data store for repository.");
  // The first four bytes 01 00 00 00 are read lowest first, which gives the value 0x00000001 in
  // the message.
  EXPECT_NE(created.error().display().find("Info file has invalid magic 0x00000001"), std::string::npos);
  // Every claim of the failed opening was given up.
  EXPECT_TRUE(run_await(open_local_immutable_store(StoreOptions{std::nullopt, kDefaultTuning, {}})).has_value());
  auto handle = store_lock::open_store_lock_directory(dir / "immutable", true);
  ASSERT_TRUE(handle.has_value());
  // Asks the lock directory's state directly, so a claim kept by the failed opening would show
  // here even though its store is gone.
  EXPECT_FALSE((*handle)->state()->holds_lock_file());
}

// The system reads a path only up to its first NUL, so such a root would put
// the store's lock files into the folder named by the part before it.
TEST(OpenStoreTest, ARootWithANulByteFailsAtTheLockAndWritesNothing) {
  testing::TempDir dir;
  fs::create_directories(dir / "a");
  // The length 2 keeps the NUL and the "b" after it; without it the added string would be empty
  // and the root would be the plain folder "a".
  const fs::path root((dir / "a").native() + std::string("\0b", 2));
  auto created = run_await(create_repository_immutable_store(root, {}, kDefaultTuning, {}));
  ASSERT_FALSE(created.has_value());
  const auto frames = error_contexts(created.error());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], "Failed to open the store's lock directory");
  EXPECT_EQ(frames[1], "Failed to create data store for repository.");
  // Nothing may appear in "a", the folder the system would have used after cutting the path at the
  // NUL.
  EXPECT_TRUE(fs::is_empty(dir / "a"));
}

// A temporary info file left from an interrupted creation is replaced: the opening still writes a
// full info file of 12 bytes, and the leftover is gone afterwards.
TEST(OpenStoreTest, LeftoverTemporaryInfoFromACrashDoesNotBlockCreation) {
  testing::TempDir dir;
  fs::create_directories(dir / "immutable");
  testing::write_file(dir / "immutable/info.tmp", "crash");
  auto opened = open_store_at(dir.path());
  EXPECT_EQ(testing::read_file(dir / "immutable/info").size(), 12u);
  EXPECT_FALSE(fs::exists(dir / "immutable/info.tmp"));
}

// The size limit becomes the compaction threshold. The capacity isn't given, and the eviction
// threshold is then 0.
TEST(OpenStoreTest, RepositoryStoreCarriesTheLimits) {
  testing::TempDir dir;
  auto created = run_await(create_repository_immutable_store(
      dir.path(),
      StoreLimits{.max_capacity = std::nullopt, .max_size = 100, .compaction_delay = 30, .eviction_delay = 50},
      kDefaultTuning, {}));
  ASSERT_TRUE(created.has_value());
  // The repository result holds the store through its general interface; the cast reaches the
  // thresholds, which only the local store has.
  auto local = std::dynamic_pointer_cast<LocalImmutableStore>(created->storage);
  ASSERT_TRUE(local);
  EXPECT_EQ(created->storage->type_identity(), LocalImmutableStore::kTypeIdentity);
  EXPECT_EQ(local->maintenance()->compaction.threshold.load(), 100u);
  EXPECT_EQ(local->maintenance()->eviction.threshold.load(), 0u);
  EXPECT_TRUE(created->claim.has_value());
}

TEST(OpenStoreTest, TheCapacityBecomesTheEvictionThreshold) {
  testing::TempDir dir;
  auto created = run_await(create_repository_immutable_store(
      dir.path(),
      StoreLimits{.max_capacity = 2'000'000,
                  .max_size = 10'737'418'240ull,
                  .compaction_delay = std::nullopt,
                  .eviction_delay = std::nullopt},
      kDefaultTuning, {}));
  ASSERT_TRUE(created.has_value());
  auto local = std::dynamic_pointer_cast<LocalImmutableStore>(created->storage);
  ASSERT_TRUE(local);
  // The two limits go to different triggers, capacity to eviction and size to compaction, and the
  // different values would reveal a swap.
  EXPECT_EQ(local->maintenance()->eviction.threshold.load(), 2'000'000u);
  // This size is above 4,294,967,295, so it would also show a limit cut down to 32 bits on the
  // way.
  EXPECT_EQ(local->maintenance()->compaction.threshold.load(), 10'737'418'240ull);
}

// A second opening while the store is alive shares the object; its own
// (absent) limits must not switch off the first opener's triggers.
TEST(OpenStoreTest, JoiningALiveStoreKeepsItsThresholds) {
  testing::TempDir dir;
  auto first = run_await(create_repository_immutable_store(
      dir.path(),
      StoreLimits{.max_capacity = 9, .max_size = 77, .compaction_delay = std::nullopt, .eviction_delay = std::nullopt},
      kDefaultTuning, {}));
  ASSERT_TRUE(first.has_value());
  first->claim.reset();
  auto second = run_await(create_repository_immutable_store(dir.path(), StoreLimits{}, kDefaultTuning, {}));
  ASSERT_TRUE(second.has_value());
  // Compares the objects themselves. The threshold checks below say something about joining only
  // if the second opening really got the first one's store.
  ASSERT_EQ(second->storage.get(), first->storage.get());
  auto local = std::dynamic_pointer_cast<LocalImmutableStore>(second->storage);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->maintenance()->compaction.threshold.load(), 77u);
  EXPECT_EQ(local->maintenance()->eviction.threshold.load(), 9u);
  second->claim.reset();
  // `local` owns the store too, so it has to go along with both results. Any handle left would
  // make the third opening join the old object, with its thresholds of 77 and 9.
  local.reset();
  second->storage.reset();
  first->storage.reset();
  // Once every handle is gone, the next opening builds a new object with its own limits.
  auto third = run_await(create_repository_immutable_store(dir.path(), StoreLimits{}, kDefaultTuning, {}));
  ASSERT_TRUE(third.has_value());
  local = std::dynamic_pointer_cast<LocalImmutableStore>(third->storage);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->maintenance()->compaction.threshold.load(), 0u);
  EXPECT_EQ(local->maintenance()->eviction.threshold.load(), 0u);
}

// Two paths to one folder, one of them through a symbolic link, must give the same object, so the
// folder itself decides and not the spelling of its path. The process keeps no owner of its own:
// the object ends with its last user.
TEST(OpenStoreTest, OneStoreObjectPerFolderInAProcess) {
  testing::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto first = open_store_at(dir / "real");
  auto second = open_store_at(dir / "link");
  EXPECT_EQ(first.store, second.store);
  EXPECT_TRUE(second.claim.has_value());
  // Watches the object without keeping it alive, so that its end can be seen below.
  std::weak_ptr<LocalImmutableStore> weak = first.store;
  first = {};
  second = {};
  // Both openings have let go by now. If the registry of open stores held a strong reference, the
  // store would still be alive here.
  EXPECT_TRUE(weak.expired());
  auto third = open_store_at(dir / "real");
  EXPECT_TRUE(third.store);
}

// Three processes race to create the same info file. Whoever comes first, all must succeed, and
// the folder must end up with one complete file and no temporary one. The race is run three times,
// each in a new folder.
TEST(OpenStoreTest, ProcessesOpeningAFreshRootTogetherLeaveOneValidInfo) {
  for (int round = 0; round < 3; ++round) {
    testing::TempDir dir;
    test::Child a("open", dir.path());
    test::Child b("open", dir.path());
    test::Child c("open", dir.path());
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(c.wait(), 0);
    EXPECT_EQ(testing::read_file(dir / "immutable/info"),
              std::string("\x49\x53\x5F\x49\0\0\0\0\xFF\xFF\xFF\xFF", 12));
    EXPECT_FALSE(fs::exists(dir / "immutable/info.tmp"));
  }
}

// A claim already held answers a new request only if it is at least as strong. Shared satisfies
// shared, but exclusive has to be granted separately, and after that it covers both modes.
TEST(OpenStoreTest, ClaimStoreTakesTheFastPathOnlyWhenTheHeldClaimCovers) {
  testing::TempDir dir;
  { auto created = open_store_at(dir.path()); }  // the info file exists from now on
  auto opened = open_store_at(dir.path());
  ASSERT_TRUE(opened.claim.has_value());
  auto shared = run_await(claim_store(opened.store, ClaimMode::Shared));
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->kind, ClaimOutcome::Kind::AlreadyHeld);
  auto exclusive = run_await(claim_store(opened.store, ClaimMode::Exclusive));
  ASSERT_TRUE(exclusive.has_value());
  EXPECT_EQ(exclusive->kind, ClaimOutcome::Kind::Granted);  // only a shared claim was held
  // `exclusive` is still in scope and keeps its claim, which is why this request and the next one
  // find it already held.
  auto again = run_await(claim_store(opened.store, ClaimMode::Shared));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kind, ClaimOutcome::Kind::AlreadyHeld);
  auto exclusive_again = run_await(claim_store(opened.store, ClaimMode::Exclusive));
  ASSERT_TRUE(exclusive_again.has_value());
  EXPECT_EQ(exclusive_again->kind, ClaimOutcome::Kind::AlreadyHeld);
}

// If another process removed the info file, the reload succeeds and the store falls back to the
// default info instead of keeping its old value.
TEST(OpenStoreTest, ReloadAfterAnotherProcessDeletedInfoKeepsTheDefault) {
  testing::TempDir dir;
  auto opened = open_store_at(dir.path());
  // Sets a value other than the default; otherwise the check after the reload couldn't tell a
  // reset from info that was never touched.
  opened.store->set_info(StoreInfo{kStoreInfoMagic, 0, 5});
  opened.claim.reset();  // lets the other process in
  test::Child child("delete-info", dir.path());
  ASSERT_EQ(child.wait(), 0);
  auto claimed = run_await(acquire_store_claim(opened.store, ClaimMode::Shared));
  ASSERT_TRUE(claimed.has_value()) << claimed.error().display();
  EXPECT_EQ(opened.store->info(), StoreInfo{});
  EXPECT_FALSE(fs::exists(dir / "immutable/info"));  // a reload writes nothing
  // Releases the claim, so the next call really has to claim again instead of joining this one.
  claimed = {};
  auto next = run_await(acquire_store_claim(opened.store, ClaimMode::Shared));
  ASSERT_TRUE(next.has_value());
  // The reload was completed and acknowledged, so the same change isn't reported a second time.
  EXPECT_FALSE(next->claim->changed());
}

// A reload that fails must fail the claim as well and give it back. The change stays
// unacknowledged, so trying again meets the same error and not an outdated store.
TEST(OpenStoreTest, ReloadOfACorruptInfoFailsAndHoldsNoClaim) {
  testing::TempDir dir;
  auto opened = open_store_at(dir.path());
  opened.claim.reset();
  test::Child child("corrupt-info", dir.path());
  ASSERT_EQ(child.wait(), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {  // unacknowledged: the next claim reloads again
    auto claimed = run_await(acquire_store_claim(opened.store, ClaimMode::Shared));
    ASSERT_FALSE(claimed.has_value());
    const auto frames = error_contexts(claimed.error());
    ASSERT_GE(frames.size(), 2u);
    // Counted from the end, because deeper calls may have put contexts of their own in front.
    EXPECT_EQ(frames[frames.size() - 2], "Failed to load store info file");
    EXPECT_EQ(frames.back(), "Failed to reload a store another process changed");
    EXPECT_EQ(opened.store->store_lock()->state()->claim_count(), 0u);
  }
}

// The flush's own claim is part of the flush: its failure says which call failed.
TEST(OpenStoreTest, AFlushWhoseClaimFailsSaysItFailedToFlush) {
  testing::TempDir dir;
  auto opened = open_store_at(dir.path());
  auto& pending = test::loaded_index_group(*opened.store, 6).flush_pending[3];
  pending.store(1);  // access times to write, so the flush claims (and keeps no lock file for them)
  opened.claim.reset();
  test::Child child("corrupt-info", dir.path());
  ASSERT_EQ(child.wait(), 0);
  auto flushed = run_await(opened.store->flush_store(0, 0));
  // Cleared before the first ASSERT that follows, since a failing ASSERT would leave the test with
  // the mark still set.
  pending.store(0);
  ASSERT_FALSE(flushed.has_value());
  const auto frames = error_contexts(flushed.error());
  ASSERT_GE(frames.size(), 2u);
  // Three levels are visible in order: the reload inside the claim, the claim inside the flush,
  // and the flush itself last.
  EXPECT_EQ(frames[frames.size() - 2], "Failed to reload a store another process changed");
  EXPECT_EQ(frames.back(), "Failed to flush store to disk");
}

// A reload replaces what the store knows about its groups, except where memory holds changes that
// disk doesn't have yet. Group 5 has a dirty bucket and group 6 a pending flush, so both keep
// their state; group 7 has neither and takes the new layout.
TEST(OpenStoreTest, ReloadNeverDropsAGroupWithUnwrittenBuckets) {
  testing::TempDir dir;
  auto opened = open_store_at(dir.path());
  auto& store = *opened.store;
  test::loaded_index_group(store, 5).dirty[0].store(1);
  test::loaded_index_group(store, 6).flush_pending[3].store(1);
  EXPECT_TRUE(store.has_dirty_buckets());
  EXPECT_TRUE(store.keeps_lock_file());
  GroupResults results{};
  // The new layout gives all three groups 32 buckets, so a group that was replaced shows 32 and
  // one that was kept still shows 1.
  for (std::uint8_t g : {5, 6, 7}) results[g] = index::GroupLevel{index::GroupLevel::Kind::Marker, 32};
  auto layout = std::make_shared<const IndexLayout>(derive_index_layout(results, 1, true));
  auto installed = run_await(store.install_reloaded_state(layout, StoreInfo{kStoreInfoMagic, 0, 9}));
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(test::loaded_index_group(store, 5).bucket_count.load(), 1u);
  EXPECT_EQ(test::loaded_index_group(store, 5).dirty[0].load(), 1u);
  EXPECT_EQ(test::loaded_index_group(store, 6).bucket_count.load(), 1u);
  EXPECT_EQ(test::loaded_index_group(store, 6).flush_pending[3].load(), 1u);
  EXPECT_EQ(test::loaded_index_group(store, 7).bucket_count.load(), 32u);
  // The info is installed even though two groups were held back.
  EXPECT_EQ(store.info().value, 9u);
  // The marks were set by hand and no bucket content stands behind them, so they are taken away
  // before the store closes.
  test::loaded_index_group(store, 5).dirty[0].store(0);
  test::loaded_index_group(store, 6).flush_pending[3].store(0);
}

// The store opens in version 4 because its only bucket file starts with 7. A child then adds a
// level marker, and the reload has to move the store and its groups to version 5, including groups
// the child never touched.
TEST(OpenStoreTest, ReloadInstallsTheFormatVersionOfEveryGroup) {
  testing::TempDir dir;
  const auto group_dir = dir / "immutable/index/10";
  fs::create_directories(group_dir);
  testing::write_file(group_dir / "index_00", std::string("\x07\0\0\0", 4) + std::string(12, '\0'));
  auto opened = open_store_at(dir.path());
  opened.claim.reset();
  ASSERT_EQ(opened.store->store_version(), 4u);
  // Group 0x30 has no files at all and still follows the version of the store.
  ASSERT_EQ(test::loaded_index_group(*opened.store, 0x30).store_version.load(), 4u);
  test::Child child("mark-level", dir.path());
  ASSERT_EQ(child.wait(), 0);
  auto claimed = run_await(acquire_store_claim(opened.store, ClaimMode::Shared));
  ASSERT_TRUE(claimed.has_value()) << claimed.error().display();
  EXPECT_EQ(opened.store->store_version(), 5u);
  // Bucket headers and level decisions follow the format now on disk.
  EXPECT_EQ(test::loaded_index_group(*opened.store, 0x30).store_version.load(), 5u);
  EXPECT_EQ(test::loaded_index_group(*opened.store, 0x20).store_version.load(), 5u);
  // The marker written by the child has a count of 1, which the reload takes as the committed
  // count of group 0x20.
  EXPECT_EQ(test::loaded_index_group(*opened.store, 0x20).committed_bucket_count.load(), 1u);
}

TEST(OpenStoreTest, AGroupFirstUsedAfterAnotherProcessWroteItSeesTheWrite) {
  testing::TempDir dir;
  { auto created = open_store_at(dir.path()); }
  auto opened = open_store_at(dir.path());
  opened.claim.reset();
  auto store = opened.store;
  // Another group is read before, so that group 9 is built only after the reload.
  EXPECT_FALSE(run_await(store->get_fragment({}, test::address_of(0x44, 0x33, 1))).has_value());
  test::Child child("put-in-group-9", dir.path());
  ASSERT_EQ(child.wait(), 0);
  // No claim is taken here by hand. The read has to notice the other process's change itself and
  // load group 9 from the files as they are now.
  auto got = run_await(store->get_fragment({}, child_address()));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->payload, test::payload_of(kChildSerial, 100));
}

// Runs a claim as a coroutine that can be cancelled. `granted` stays empty until the claim has
// ended, so the test can tell a claim still running from one that was refused. The claim itself is
// released when the coroutine returns.
asio::awaitable<void> claim_into(LocalStoreRef store, std::optional<bool>& granted) {
  auto claimed = co_await acquire_store_claim(std::move(store), ClaimMode::Shared);
  granted = claimed.has_value();
}

// A reload that is cut short must not count as done. If it did, group 9 would go on answering from
// the bucket loaded before the child's put, and the stored fragment would seem to be missing.
TEST(OpenStoreTest, ReloadStoppedPartwayFailsAndTheNextClaimReloadsAgain) {
  testing::TempDir dir;
  auto opened = open_store_at(dir.path());
  opened.claim.reset();
  auto store = opened.store;
  // Group 9's bucket is in memory before the other process changes its file.
  EXPECT_FALSE(run_await(store->get_fragment({}, child_address())).has_value());
  test::Child child("put-in-group-9", dir.path());
  ASSERT_EQ(child.wait(), 0);

  // The reload stops at group 5, whose commit lock is held, when cancelled.
  auto commit = test::loaded_index_group(*store, 5).commit_lock.try_lock();
  ASSERT_TRUE(commit.has_value());
  // Serves as a marker: the reload sets it back to 0, which shows from outside that it has started
  // to install.
  store->maintenance()->compaction.pending_bytes.store(1);
  asio::io_context ctx;
  asio::cancellation_signal signal;
  std::optional<bool> granted;
  asio::co_spawn(ctx, claim_into(store, granted), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // The reload has begun installing once it cleared the pending bytes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (store->maintenance()->compaction.pending_bytes.load() != 0 && std::chrono::steady_clock::now() < deadline)
    ctx.run_for(std::chrono::milliseconds(5));
  ASSERT_EQ(store->maintenance()->compaction.pending_bytes.load(), 0u);
  // The context runs only inside run_for on this thread, so nothing is running while the signal is
  // emitted. The loop after it gives the coroutine the time to end.
  signal.emit(asio::cancellation_type::terminal);
  while (!granted && std::chrono::steady_clock::now() < deadline) ctx.run_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(granted.has_value());
  // Refused and not granted: a claim over a store that is only partly reloaded would let its
  // holder read old groups.
  EXPECT_FALSE(*granted);
  EXPECT_EQ(store->store_lock()->state()->claim_count(), 0u);
  // Frees group 5, so the reload started by the next read can get past it.
  commit.reset();

  // Not acknowledged: the next claim reloads every group and sees the put.
  auto got = run_await(store->get_fragment({}, child_address()));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->payload, test::payload_of(kChildSerial, 100));
}

}  // namespace
}  // namespace vossel::store

namespace vossel::store {
namespace {

// The read succeeded and found nothing.
bool reads_absent(std::expected<MetadataResult, storage::StoreError> read) {
  // A failed read gives false, so a damaged group can't be mistaken for an empty one.
  return read.has_value() && read->level == storage::MatchLevel::MatchNone;
}

// Looks for the whole context text at any depth, so a test doesn't depend on how many frames lie
// around it.
bool has_context(const storage::StoreError& error, const std::string& wanted) {
  const auto frames = error_contexts(error);
  return std::find(frames.begin(), frames.end(), wanted) != frames.end();
}

// The first group folder has a marker, which settles the format, so the opening can leave the
// others unread. Each of them loads when it is first used, and a transition left pending is
// finished at that moment, before any bucket is read.
TEST(OpenStoreTest, GroupsReadTheirLevelOnFirstUseAndFinishAPendingTransitionFirst) {
  testing::TempDir dir;
  const auto index_dir = dir / "immutable/index";
  for (const char* name : {"01", "20", "40", "50"}) fs::create_directories(index_dir / name);
  testing::write_file(index_dir / "01/level", test::level_header(1));
  testing::write_file(index_dir / "40/level", test::level_header(1));
  // Group 20 stopped after its commit point; group 50's level is damaged.
  testing::write_file(index_dir / "20/level", test::level_header(1));
  testing::write_file(index_dir / "20/level.pending", test::level_header(32));
  testing::write_file(index_dir / "50/level", "not a level");

  auto opened = open_store_at(dir.path());
  ASSERT_TRUE(opened.store);
  opened.claim.reset();
  auto& store = *opened.store;
  // The open read the first group (its marker settles the format) and no other.
  EXPECT_EQ(store.store_version(), 5u);
  // The counter covers reads on first use only, so it is 0 even though the opening has read group
  // 01.
  EXPECT_EQ(store.group_level_reads(), 0u);
  EXPECT_NE(store.group_if_loaded(0x01), nullptr);
  EXPECT_NE(store.group_if_loaded(0x33), nullptr);  // no folder: known empty
  // Groups with a folder that the opening didn't read must stay unloaded, even the damaged one:
  // its level would fail if read, and the opening succeeded.
  for (std::uint8_t g : {0x20, 0x40, 0x50}) EXPECT_EQ(store.group_if_loaded(g), nullptr) << int(g);
  EXPECT_TRUE(fs::exists(index_dir / "20/level.pending"));

  // A read of one entry loads its group alone.
  EXPECT_TRUE(reads_absent(run_await(store.read_metadata({}, test::address_of(0x40, 0x10, 1)))));
  EXPECT_EQ(store.group_level_reads(), 1u);
  EXPECT_EQ(store.group_if_loaded(0x20), nullptr);
  EXPECT_TRUE(fs::exists(index_dir / "20/level.pending"));

  // The first read of group 20 rolls its transition forward before it reads a bucket.
  EXPECT_TRUE(reads_absent(run_await(store.read_metadata({}, test::address_of(0x20, 0x10, 1)))));
  EXPECT_EQ(store.group_level_reads(), 2u);
  ASSERT_NE(store.group_if_loaded(0x20), nullptr);
  // The pending count of 32 is used and not the 1 in the old level file, since the transition had
  // passed its commit point.
  EXPECT_EQ(store.group_if_loaded(0x20)->bucket_count.load(), 32u);
  EXPECT_EQ(store.group_if_loaded(0x20)->committed_bucket_count.load(), 32u);
  EXPECT_FALSE(fs::exists(index_dir / "20/level.pending"));
  // The pending file has taken the place of the old level, so a later opening finds a finished
  // group.
  EXPECT_EQ(testing::read_file(index_dir / "20/level"), test::level_header(32));
  // Another address in the same group: the group is loaded, so the counter stays at 2.
  EXPECT_TRUE(reads_absent(run_await(store.read_metadata({}, test::address_of(0x20, 0x90, 2)))));
  EXPECT_EQ(store.group_level_reads(), 2u);

  // A damaged level fails every use of its group, and the group stays unloaded.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto read = run_await(store.read_metadata({}, test::address_of(0x50, 0x10, 1)));
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(has_context(read.error(), "Failed to open an index group")) << read.error().display();
    EXPECT_TRUE(has_context(read.error(), "Failed to read level marker for group")) << read.error().display();
    auto put = run_await(store.put_fragment({}, test::address_of(0x50, 0x10, 1), test::plain_header(10),
                                            test::payload_of(1, 10), false));
    EXPECT_FALSE(put.has_value());
  }
  EXPECT_EQ(store.group_if_loaded(0x50), nullptr);
}

// Group 02 comes first but has no marker, so it can't settle the format. The opening then reads
// all the groups and finishes group 30's pending transition itself, with no first use needed.
TEST(OpenStoreTest, AStoreWhoseFirstGroupHasNoMarkerReadsEveryGroupAtOpen) {
  testing::TempDir dir;
  const auto index_dir = dir / "immutable/index";
  fs::create_directories(index_dir / "02");  // a folder whose first bucket was never written
  fs::create_directories(index_dir / "30");
  testing::write_file(index_dir / "30/level", test::level_header(1));
  testing::write_file(index_dir / "30/level.pending", test::level_header(32));
  auto opened = open_store_at(dir.path());
  ASSERT_TRUE(opened.store);
  EXPECT_EQ(opened.store->store_version(), 5u);
  ASSERT_NE(opened.store->group_if_loaded(0x30), nullptr);
  EXPECT_EQ(opened.store->group_if_loaded(0x30)->bucket_count.load(), 32u);
  EXPECT_FALSE(fs::exists(index_dir / "30/level.pending"));
  // The levels were read by the opening, which this counter doesn't include.
  EXPECT_EQ(opened.store->group_level_reads(), 0u);
}

}  // namespace
// With a marker in group 0 the opening needs nothing else, not even a listing of the index folder.
// Group 0x33 is therefore unloaded here although it has no folder, unlike in the test whose first
// marker is in group 01.
TEST(OpenStoreTest, AMarkerInGroupZeroSettlesTheOpenAndEveryOtherGroupReadsItsLevelOnFirstUse) {
  testing::TempDir dir;
  const auto index_dir = dir / "immutable/index";
  for (const char* name : {"00", "20", "40"}) fs::create_directories(index_dir / name);
  testing::write_file(index_dir / "00/level", test::level_header(1));
  testing::write_file(index_dir / "40/level", test::level_header(64));
  testing::write_file(index_dir / "20/level", test::level_header(1));
  testing::write_file(index_dir / "20/level.pending", test::level_header(32));
  // Has the name of a group but is a file, so using group 0x60 meets something that can't be a
  // folder.
  testing::write_file(index_dir / "60", "a file where a group folder would be");

  auto opened = open_store_at(dir.path());
  ASSERT_TRUE(opened.store);
  opened.claim.reset();
  auto& store = *opened.store;
  EXPECT_EQ(store.store_version(), 5u);
  EXPECT_EQ(store.group_level_reads(), 0u);
  ASSERT_NE(store.group_if_loaded(0x00), nullptr);
  for (std::uint8_t g : {0x20, 0x33, 0x40, 0x60}) EXPECT_EQ(store.group_if_loaded(g), nullptr) << int(g);
  EXPECT_TRUE(fs::exists(index_dir / "20/level.pending"));

  struct Case {
    std::uint8_t group;
    std::uint64_t buckets;  // after the first use
  };
  // Three kinds of first use: no folder gives the default of 1 bucket, a plain marker gives its
  // 64, and a pending transition gives its new 32 in place of the old 1.
  const Case cases[] = {{0x33, 1}, {0x40, 64}, {0x20, 32}};
  std::uint64_t reads = 0;
  for (const auto& c : cases) {
    EXPECT_TRUE(reads_absent(run_await(store.read_metadata({}, test::address_of(c.group, 0x10, 1))))) << int(c.group);
    // Each group costs exactly one level read, also the one without a folder, since only looking
    // can tell that it has none.
    EXPECT_EQ(store.group_level_reads(), ++reads) << int(c.group);
    ASSERT_NE(store.group_if_loaded(c.group), nullptr) << int(c.group);
    EXPECT_EQ(store.group_if_loaded(c.group)->bucket_count.load(), c.buckets) << int(c.group);
  }
  EXPECT_FALSE(fs::exists(index_dir / "20/level.pending"));
  // A file in a folder's place fails no opening: its group reads as empty
  // (as a listing would have told) and only its buckets fail to load.
  auto in_file = run_await(store.read_metadata({}, test::address_of(0x60, 0x10, 1)));
  ASSERT_FALSE(in_file.has_value());
  EXPECT_FALSE(has_context(in_file.error(), "Failed to open an index group")) << in_file.error().display();
  ASSERT_NE(store.group_if_loaded(0x60), nullptr);
  EXPECT_EQ(store.group_if_loaded(0x60)->bucket_count.load(), 1u);
  // The fourth read, after the three cases above: the group counts as read although its bucket
  // couldn't be loaded.
  EXPECT_EQ(store.group_level_reads(), ++reads);
  EXPECT_TRUE(fs::is_regular_file(index_dir / "60"));
  // A group once read is not read again.
  EXPECT_TRUE(reads_absent(run_await(store.read_metadata({}, test::address_of(0x33, 0x90, 2)))));
  EXPECT_EQ(store.group_level_reads(), reads);
}

}  // namespace vossel::store
