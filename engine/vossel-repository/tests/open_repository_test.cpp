// The repository open's choices: the identity a call acts as, the in-memory
// store pair, the stores' maintenance thresholds, the modified-time records,
// the upgrade of an untyped mutable store, the handle's behaviour, and what a
// dry run leaves on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "repository_fixture.hpp"
#include "vossel/config/remote_names.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/repository/in_memory_stores.hpp"
#include "vossel/repository/open_remote_hooks.hpp"
#include "vossel/state/modified_time_table.hpp"
#include "vossel/state/testing/read_only_remote.hpp"
#include "vossel/store/local_immutable_store.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::repository::open_test {
namespace {

namespace fs = std::filesystem;
using test::RepositoryCall;

// The .invalid top-level domain is reserved and never resolves, so no test can reach a real server
// through this address. It goes into config.toml, and remote_folder_name derives a shared store's
// folder from it.
constexpr const char* kRemote = "vossels://vossel.example.invalid/team/repo";
// Most repositories here are created with this one pair. Where a test makes two working copies
// from it, the path is what tells them apart, not the ids. A test that needs a different
// repository supplies its own pair.
const InstanceIds kIds{RepositoryId{7, 1}, InstanceId{7, 2}};

// Binary mode keeps the bytes as they are on disk, which matters for the mutable store's version
// file with its zero bytes. A file that cannot be opened gives an empty string, so a caller that
// cares about existence checks that separately.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reads config.toml back from disk instead of asking a handle, because an identity can be held in
// memory without being saved. A file that does not parse and a file without an identity both give
// nullopt.
std::optional<std::string> saved_identity(const fs::path& work) {
  auto config = config::RepositoryConfig::from_toml(file_text(work / ".vossel" / "config.toml"));
  if (!config) return std::nullopt;
  return config->identity;
}

// Installs `hooks` for one test and puts the previous ones back.
class HooksInstalled {
 public:
  // Installing returns the hooks that were in force, and they are kept for the destructor. The
  // tests declare this guard after their RepositoryCall, so it is destroyed first and the previous
  // hooks are back before the call goes away.
  explicit HooksInstalled(OpenRemoteHooks hooks) : previous_(install_open_remote_hooks(std::move(hooks))) {}
  ~HooksInstalled() { install_open_remote_hooks(std::move(previous_)); }

 private:
  OpenRemoteHooks previous_;
};

// A sign-in that answers `identity`, or fails as an unreachable server when
// there is none, and counts the questions.
OpenRemoteHooks signing_in_as(std::optional<std::string> identity, std::shared_ptr<std::atomic<int>> asked) {
  OpenRemoteHooks hooks;
  // The lambda is a coroutine, and its captures live in the closure, not in the coroutine frame.
  // The closure must therefore outlive the awaitable it returned. The counter is shared with the
  // test, which reads it after the open.
  hooks.signed_in_identity = [identity, asked](std::string, RepositoryId)
      -> asio::awaitable<std::expected<std::string, error_set::TransportError>> {
    // Counted before the outcome is decided, so a question that ends in Disconnected counts as
    // well. The case "a remote out of reach leaves none" relies on this: no identity results, yet
    // asks_remote is true.
    ++*asked;
    if (!identity) co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
    co_return *identity;
  };
  return hooks;
}

// Opens the way a call does: a writing call takes the write token first and passes it on, while
// Read and NoDisk pass an empty one. A refusal is recorded as a test failure and comes back as
// nullptr, so callers assert on the result before using it. The lambda captures by reference,
// which works because its temporary lives until call.run returns.
SharedRepository open_with(RepositoryCall& call, const fs::path& work, AccessMode mode) {
  return call.run([&]() -> asio::awaitable<SharedRepository> {
    SharedWriteToken token;
    if (mode == AccessMode::Write) token = co_await acquire_repository_write_token(work);
    auto opened = co_await open_repository_for_call(token, work, mode);
    if (!opened) {
      // ASSERT_ macros leave through a plain return, which a coroutine may not contain. The
      // failure is therefore added without leaving, and the co_return below ends the coroutine.
      ADD_FAILURE() << opened.error().display();
      co_return nullptr;
    }
    co_return *opened;
  }());
}

// The same steps as open_with, but the error is handed back instead of failing the test. It serves
// the tests that expect a refusal or check its text.
RepositoryResult<SharedRepository> try_open(RepositoryCall& call, const fs::path& work, AccessMode mode) {
  return call.run([&]() -> asio::awaitable<RepositoryResult<SharedRepository>> {
    SharedWriteToken token;
    if (mode == AccessMode::Write) token = co_await acquire_repository_write_token(work);
    co_return co_await open_repository_for_call(token, work, mode);
  }());
}

struct IdentityCase {
  const char* name;
  // Copied into the call context's given_identity before the open. None means that the call named
  // nobody, which lets the configuration or the sign-in decide.
  std::optional<std::string> given;
  const char* config;                     // config.toml's text
  std::optional<std::string> signed_in;   // none: the remote is out of reach
  AccessMode mode;
  bool dry_run;
  // Keeps the call from asking the remote who is signed in, even though a remote is configured and
  // the hook would answer.
  bool local_only;
  // Expected both on the handle and in the context's identity slot, since the slot starts out
  // empty in these cases.
  std::optional<std::string> identity;    // what the handle acts as
  const char* logged;                     // the info line, or "" for none
  std::optional<std::string> saved;       // config.toml's identity afterwards
  // Compared with whether the hook ran at all, not with how many times it ran.
  bool asks_remote;
};

// These two strings must stay above the case table. Its config fields hold their c_str() pointers,
// and globals of one source file are initialised in the order they are defined. Being const and
// global, the strings keep those pointers valid while the tests run.
const std::string kRemoteLine = std::string("remote_url = \"") + kRemote + "\"\n";
const std::string kRemoteAndCarl = kRemoteLine + "identity = \"carl\"\n";

// Together the rows fix the order: a given identity, then the configured one, then the signed-in
// one. The question is asked only if the first two are missing, a remote is configured and the
// call is not local. Only a writing call that is not a dry run saves the answer. An empty sign-in
// is not the same as an unanswered one, but both leave the handle without an identity.
const IdentityCase kIdentityCases[] = {
    {"given wins", "gina", kRemoteAndCarl.c_str(), "hank", AccessMode::Write, false, false, "gina",
     "Using given identity: gina", "carl", false},
    {"configured wins over signed in", std::nullopt, kRemoteAndCarl.c_str(), "hank", AccessMode::Write, false, false,
     "carl", "Using repository config identity: carl", "carl", false},
    {"signed in, saved by a writing call", std::nullopt, kRemoteLine.c_str(), "hank", AccessMode::Write, false, false,
     "hank", "Using cached auth identity: hank", "hank", true},
    {"signed in, not saved by a reading call", std::nullopt, kRemoteLine.c_str(), "hank", AccessMode::Read, false,
     false, "hank", "Using cached auth identity: hank", std::nullopt, true},
    {"signed in, not saved by a dry run", std::nullopt, kRemoteLine.c_str(), "hank", AccessMode::Write, true, false,
     "hank", "Using cached auth identity: hank", std::nullopt, true},
    {"a local call does not ask", std::nullopt, kRemoteLine.c_str(), "hank", AccessMode::Write, false, true,
     std::nullopt, "", std::nullopt, false},
    {"a remote out of reach leaves none", std::nullopt, kRemoteLine.c_str(), std::nullopt, AccessMode::Write, false,
     false, std::nullopt, "", std::nullopt, true},
    {"an empty sign-in leaves none", std::nullopt, kRemoteLine.c_str(), "", AccessMode::Write, false, false,
     std::nullopt, "", std::nullopt, true},
    {"no remote, no question", std::nullopt, "", "hank", AccessMode::Write, false, false, std::nullopt, "",
     std::nullopt, false},
};

TEST(OpenRepositoryIdentity, GivenThenConfiguredThenSignedIn) {
  for (const auto& c : kIdentityCases) {
    SCOPED_TRACE(c.name);
    RepositoryCall call;
    const fs::path work = call.dir / "w";
    ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
    // Replaces the configuration that creation left, so the case's text is all the open finds. In
    // the last row it is empty, and without a remote_url there is nobody to ask.
    vossel::testing::write_file(work / ".vossel" / "config.toml", c.config);
    auto asked = std::make_shared<std::atomic<int>>(0);
    HooksInstalled hooks(signing_in_as(c.signed_in, asked));
    // The open reads its choices from the context, so these must be set before open_with runs.
    call.call.context->given_identity = c.given;
    call.call.context->dry_run = c.dry_run;
    call.call.context->local_only = c.local_only;
    // Started after the repository was created, so lines logged by the creation do not disturb the
    // counts below.
    vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::repository");

    auto repository = open_with(call, work, c.mode);
    ASSERT_TRUE(repository);
    EXPECT_EQ(repository->identity, c.identity);
    EXPECT_EQ(call.call.context->identity_slot->get(), c.identity);
    EXPECT_EQ(*asked > 0, c.asks_remote);
    // A row without an expected line demands that nothing containing "Using " was logged, which
    // covers all three wordings at once. Other rows want their own line exactly once.
    const bool logged = std::string(c.logged).empty() ? log.count("Using ") == 0 : log.count(c.logged) == 1;
    EXPECT_TRUE(logged) << ::testing::PrintToString(log.texts());
    // Read from disk after the open. In the first row this is "carl" although the handle acts as
    // "gina": a given identity does not overwrite the configured one.
    EXPECT_EQ(saved_identity(work), c.saved);
  }
}

// The slot belongs to the call and takes the first identity it is offered, while the handle
// follows its own repository's configuration. After this open the two differ: the handle acts as
// "carl" and the slot still says "first".
TEST(OpenRepositoryIdentity, ASlotTheCallFilledAlreadyKeepsItsIdentity) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
  vossel::testing::write_file(work / ".vossel" / "config.toml", kRemoteAndCarl);
  ASSERT_TRUE(call.call.context->identity_slot->fill_if_empty("first"));
  auto repository = open_with(call, work, AccessMode::Read);
  ASSERT_TRUE(repository);
  EXPECT_EQ(repository->identity, std::optional<std::string>("carl"));
  EXPECT_EQ(call.call.context->identity_slot->get(), std::optional<std::string>("first"));
}

TEST(OpenRepositoryStores, InMemoryStoresAreOpenedOnceAndKeptWithoutRecords) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
  call.call.context->in_memory_stores = true;
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::repository");
  // An owning pointer, not a raw address. If the first store had been freed, a new one could land
  // on the same address and make the comparison below pass by accident.
  std::shared_ptr<mutable_store::MutableStorage> first_store;
  {
    auto first = open_with(call, work, AccessMode::Write);
    ASSERT_TRUE(first);
    // In-memory stores come without a modified-time table, on the open that creates the pair as
    // well as on the one that reuses it.
    EXPECT_FALSE(first->modified_time_table);
    first_store = first->record->stores.mutable_store;
  }
  EXPECT_EQ(log.count("Reusing cached in-memory stores"), 0u);
  // Every handle of the first call is gone; the pair is still kept.
  auto second = open_with(call, work, AccessMode::Read);
  ASSERT_TRUE(second);
  EXPECT_EQ(log.count("Reusing cached in-memory stores"), 1u);
  EXPECT_EQ(second->record->stores.mutable_store, first_store);
  EXPECT_FALSE(second->modified_time_table);
}

// The in-memory pair is looked up by the engine folder. An open with NoDisk takes no access guard
// and leaves nothing under that key, so the reading open that follows is the one whose pair is
// found there.
TEST(OpenRepositoryStores, AnOpenWithoutDiskAccessKeepsNoPair) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
  call.call.context->in_memory_stores = true;
  auto without_disk = open_with(call, work, AccessMode::NoDisk);
  ASSERT_TRUE(without_disk);
  EXPECT_FALSE(without_disk->access_guard);
  EXPECT_FALSE(find_in_memory_stores(work / ".vossel"));
  auto reading = open_with(call, work, AccessMode::Read);
  ASSERT_TRUE(reading);
  auto kept = find_in_memory_stores(work / ".vossel");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->mutable_store, reading->record->stores.mutable_store);
}

TEST(OpenRepositoryStores, HalfAKeptPairIsNoPair) {
  // Supplies keys that belong to no repository. The lookup works on the path alone, so the test
  // can cache pairs under names where no folder exists.
  vossel::testing::TempDir dir;
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
  auto repository = open_with(call, work, AccessMode::Read);
  ASSERT_TRUE(repository);
  // Only the mutable half is missing here. The lookup must answer with nothing, because a caller
  // that received this pair would have no mutable store to work with.
  cache_in_memory_stores(dir / "half", {repository->record->stores.immutable, nullptr});
  EXPECT_FALSE(find_in_memory_stores(dir / "half"));
  cache_in_memory_stores(dir / "whole", repository->record->stores);
  auto whole = find_in_memory_stores(dir / "whole");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->immutable, repository->record->stores.immutable);
  EXPECT_FALSE(find_in_memory_stores(dir / "elsewhere"));
}

// The marker decides, when the folder's access is first taken, whether its
// records reach the disk; handles of one folder share one record set.
TEST(OpenRepositoryRecords, TheNoStoreMarkerKeepsTheRecordsInMemory) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  // Goes through call.create, unlike most tests here, because this one needs the records/no-store
  // marker. The assertion below confirms that the marker is there before anything is concluded
  // from it.
  ASSERT_TRUE(call.create(work).ok());
  const fs::path marker = work / ".vossel" / "records" / "no-store";
  ASSERT_TRUE(fs::exists(marker));
  {
    auto marked = open_with(call, work, AccessMode::Read);
    ASSERT_TRUE(marked && marked->modified_time_table);
    // stored() tells whether the table is backed by the disk. With the marker present it is false,
    // and the second handle gets the very same table object, not a second one with equal content.
    EXPECT_FALSE(marked->modified_time_table->stored());
    auto beside = open_with(call, work, AccessMode::Read);
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->modified_time_table, marked->modified_time_table);
  }
  // Removed only after both handles went out of scope. The choice is made when the folder's access
  // is first taken, so a handle still open would keep the in-memory table in use and the marker's
  // absence would go unnoticed.
  fs::remove(marker);
  auto unmarked = open_with(call, work, AccessMode::Read);
  ASSERT_TRUE(unmarked && unmarked->modified_time_table);
  EXPECT_TRUE(unmarked->modified_time_table->stored());
}

// Both handles are open at the same time and must hold the same guard object, not two guards for
// one folder. Otherwise a call started inside the working copy and one given its full path would
// not exclude each other.
TEST(OpenRepositoryAccess, RelativeAndAbsolutePathsShareOneFolderLock) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
  auto absolute = open_with(call, work, AccessMode::Read);
  auto relative = open_with(call, fs::relative(work), AccessMode::Read);
  ASSERT_TRUE(absolute && relative);
  ASSERT_TRUE(absolute->access_guard);
  EXPECT_EQ(absolute->access_guard, relative->access_guard);
  // Compared with fs::canonical because the temporary directory may itself be reached through a
  // symbolic link, in which case the path as written would differ from the resolved one.
  EXPECT_EQ(absolute->access_guard->canonical_folder, fs::canonical(work / ".vossel"));
}

TEST(OpenRepositoryFolder, AKvtFolderWinsOverAVosselFolder) {
  RepositoryCall call;
  // Differs from kIds so that the ids on the handle reveal which of the two folders was read. The
  // folder name alone would not show where the ids came from.
  const InstanceIds kvt{RepositoryId{0x4b}, InstanceId{0x4c}};
  ASSERT_TRUE(call.run(create_repository_instance(call.dir / "a", kvt)));
  ASSERT_TRUE(call.run(create_repository_instance(call.dir / "b", kIds)));
  const fs::path work = call.dir / "w";
  fs::create_directories(work);
  // Each folder is first created as a regular repository elsewhere and then moved in under its
  // final name. Both are therefore complete, and the choice between them is not decided by one
  // being broken.
  fs::rename(call.dir / "a" / ".vossel", work / ".kvt");
  fs::rename(call.dir / "b" / ".vossel", work / ".vossel");
  auto repository = open_with(call, work, AccessMode::Read);
  ASSERT_TRUE(repository);
  EXPECT_EQ(repository->engine_folder.filename(), ".kvt");
  EXPECT_EQ(repository->ids.repository, kvt.repository);
  EXPECT_EQ(repository->ids.instance, kvt.instance);
}

TEST(OpenRepositoryInstance, AMissingInstanceFileNeedsAnOpenWithDiskAccess) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
  fs::remove(work / ".vossel" / "instance");
  // Without an instance file an id has to be found or chosen and then written down. NoDisk may not
  // do that, so it refuses and names the remedy in its message.
  auto refused = try_open(call, work, AccessMode::NoDisk);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("Repository requires migration, open with disk access first"),
            std::string::npos);

  vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::repository");
  auto reading = open_with(call, work, AccessMode::Read);
  ASSERT_TRUE(reading);
  EXPECT_EQ(log.count("Instance ID set to: " + id_hex(reading->ids.instance)), 1u);
  // A reading call writes this file too. AccessMode::Read limits what the call does to the
  // repository's content, but it does not stop the open from completing a missing instance id.
  EXPECT_TRUE(fs::exists(work / ".vossel" / "instance"));
  const InstanceId chosen = reading->ids.instance;
  // The id is copied out first and the handle released, so the following NoDisk open has to get
  // the id from the file and not from a handle that is still open.
  reading.reset();
  auto without_disk = try_open(call, work, AccessMode::NoDisk);
  ASSERT_TRUE(without_disk) << without_disk.error().display();
  EXPECT_EQ((*without_disk)->ids.instance, chosen);
}

TEST(OpenRepositoryDryRun, WritesNoInstanceFileConfigurationOrRegistration) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
  fs::remove(work / ".vossel" / "instance");
  vossel::testing::write_file(work / ".vossel" / "config.toml", kRemoteLine);
  auto asked = std::make_shared<std::atomic<int>>(0);
  HooksInstalled hooks(signing_in_as("hank", asked));
  // Taken after the instance file is gone and the remote is configured, right before the dry run,
  // so the later comparison covers the dry run alone.
  const std::string config_before = file_text(work / ".vossel" / "config.toml");

  call.call.context->dry_run = true;
  {
    vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::repository");
    auto dry = open_with(call, work, AccessMode::Write);
    ASSERT_TRUE(dry);
    // A dry run still needs an id to work with, so it sets one and logs it. What it leaves out is
    // the file and the registration, as the checks after this block show.
    EXPECT_EQ(log.count("Instance ID set to: "), 1u);
    // The sign-in is asked and its answer used as in a real call. Only the saving is skipped,
    // which the unchanged config.toml confirms below.
    EXPECT_EQ(dry->identity, std::optional<std::string>("hank"));
  }
  EXPECT_FALSE(fs::exists(work / ".vossel" / "instance"));
  EXPECT_EQ(file_text(work / ".vossel" / "config.toml"), config_before);

  // Nothing registered the instance for its path: the next open finds none.
  call.call.context->dry_run = false;
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::repository");
  // The real open, with the same hook still installed. It does what the dry run left out: it
  // generates an id, writes the instance file and saves "hank". The id is kept so that the last
  // part can recognise it.
  const InstanceId registered = call.with_repository<InstanceId>(
      work, [](SharedRepository real) -> asio::awaitable<InstanceId> { co_return real->ids.instance; });
  EXPECT_EQ(log.count("No matching instance found, generating new instance ID"), 1u);
  EXPECT_TRUE(fs::exists(work / ".vossel" / "instance"));
  EXPECT_EQ(saved_identity(work), std::optional<std::string>("hank"));

  // That open registered it: without the file the id is found by path.
  fs::remove(work / ".vossel" / "instance");
  // Empties the capture. The "No matching instance found" line counted above would otherwise still
  // be there and break the zero expected below.
  log.take();
  auto found = open_with(call, work, AccessMode::Read);
  ASSERT_TRUE(found);
  EXPECT_EQ(log.count("No matching instance found"), 0u);
  EXPECT_EQ(found->ids.instance, registered);
}

TEST(OpenRepositoryDryRun, LeavesALegacySharedStoreConfigurationInPlace) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
  fs::remove_all(work / ".vossel" / "mutable");  // the shared store holds it
  const fs::path stores = call.dir / "stores";
  vossel::testing::write_file(work / ".vossel" / "config.toml",
                              kRemoteLine + "[shared_store_to_use]\nuse_shared_store = true\nshared_store_path = \"" +
                                  stores.string() + "\"\n");
  // The shared store sits in a folder named after the remote, below the configured
  // shared_store_path. The test derives the name with the same function as the product code, so it
  // does not depend on how that name is spelled.
  const fs::path root = stores / config::remote_folder_name(kRemote).value() / "shared_store";
  fs::create_directories(root);
  // The legacy form keeps its settings in global.toml. The shared_store.toml next to it is the
  // current name, and it is deliberately not created here.
  vossel::testing::write_file(root / "global.toml", kRemoteLine);

  call.call.context->dry_run = true;
  call.call.context->local_only = true;
  // Both modes run against the same folder without a reset. The checks after the loop therefore
  // show that neither open renamed or rewrote the legacy file.
  for (const AccessMode mode : {AccessMode::Read, AccessMode::Write}) {
    auto dry = try_open(call, work, mode);
    ASSERT_TRUE(dry) << dry.error().display();
  }
  EXPECT_EQ(file_text(root / "global.toml"), kRemoteLine);
  EXPECT_FALSE(fs::exists(root / "shared_store.toml"));
}

// Only something that is there in the repository's own "mutable" clashes
// with the configured shared store; a link to nothing is not a store.
TEST(OpenRepositoryStores, AnOwnMutableStoreBesideASharedStoreIsRefused) {
  struct Case {
    const char* name;
    bool folder;       // a real "mutable" folder
    bool dangling;     // a link "mutable" to nothing
    bool refused;
  };
  const Case cases[] = {
      {"no own mutable store", false, false, false},
      {"an own mutable store", true, false, true},
      {"a link to nothing", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepositoryCall call;
    const fs::path work = call.dir / "w";
    ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
    const fs::path own = work / ".vossel" / "mutable";
    // Creation may leave a "mutable" folder behind, so every case starts by removing it and then
    // puts back only what it wants to test.
    fs::remove_all(own);
    if (c.folder) fs::create_directories(own);
    // A symbolic link may point to a target that does not exist. A check that follows the link
    // finds nothing, while one that looks at the link itself finds an entry. The expected result
    // of this case is the first view.
    if (c.dangling) fs::create_symlink(call.dir / "gone", own);
    const fs::path stores = call.dir / "stores";
    vossel::testing::write_file(work / ".vossel" / "config.toml",
                                kRemoteLine + "[shared_store_to_use]\nuse_shared_store = true\nshared_store_path = \"" +
                                    stores.string() + "\"\n");
    const fs::path root = stores / config::remote_folder_name(kRemote).value() / "shared_store";
    fs::create_directories(root);
    vossel::testing::write_file(root / "shared_store.toml", kRemoteLine);
    call.call.context->local_only = true;
    auto opened = try_open(call, work, AccessMode::Read);
    if (!c.refused) {
      // The streamed message is evaluated only if the expectation fails. That matters because
      // error() may not be called on a result that holds a value.
      EXPECT_TRUE(opened) << opened.error().display();
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().display().find(
                  "This repository has a local mutable store but is configured to use a shared store. Reclone the "
                  "repository with `vossel clone --use-shared-store` to use the shared mutable store."),
              std::string::npos)
        << opened.error().display();
  }
}

struct BehaviourCase {
  const char* name;
  const char* config;
  bool keep_uploaded_payloads;
  // Listed in the order local changes, evictable payloads, direct write, flush write. The "one
  // file switch" row shows the last two apart: flush_write alone gives false, true.
  RepositoryBehaviour expected;
};

TEST(OpenRepositoryBehaviour, FixedFromTheCallAndTheConfiguration) {
  // Uploaded payloads are evictable unless the call keeps them or the store caches them, so either
  // one turns the second value to false. An explicit cache_payloads = false gives the same result
  // as leaving it out. The two file switches pass through independently of each other.
  const BehaviourCase cases[] = {
      {"defaults", "", false, {true, true, false, false}},
      {"the call keeps payloads", "", true, {true, false, false, false}},
      {"the store caches payloads", "[store]\ncache_payloads = true\n", false, {true, false, false, false}},
      {"the store does not cache payloads", "[store]\ncache_payloads = false\n", false, {true, true, false, false}},
      {"file switches", "[file]\ndirect_write = true\nflush_write = true\n", false, {true, true, true, true}},
      {"one file switch", "[file]\nflush_write = true\n", false, {true, true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepositoryCall call;
    const fs::path work = call.dir / "w";
    ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
    vossel::testing::write_file(work / ".vossel" / "config.toml", c.config);
    call.call.context->keep_uploaded_payloads = c.keep_uploaded_payloads;
    auto repository = open_with(call, work, AccessMode::Read);
    ASSERT_TRUE(repository);
    EXPECT_EQ(repository->behaviour.keeps_changes_local, c.expected.keeps_changes_local);
    EXPECT_EQ(repository->behaviour.uploaded_payloads_evictable, c.expected.uploaded_payloads_evictable);
    EXPECT_EQ(repository->behaviour.direct_write, c.expected.direct_write);
    EXPECT_EQ(repository->behaviour.flush_write, c.expected.flush_write);
  }
}

struct ThresholdCase {
  const char* name;
  const char* config;
  AccessMode mode;
  bool dry_run;
  bool limits_off;
  bool in_memory;
  std::uint64_t compaction;  // the size limit
  std::uint64_t eviction;    // the capacity
};

TEST(OpenRepositoryStores, TheStoreMaintenanceThresholdsFollowTheConfiguration) {
  // The defaults apply only when there is no [store] table: 10 times 2^30 bytes, which is
  // 10,737,418,240, and a capacity of 2,000,000. Once the table exists, a limit it does not name
  // is 0, so max_size = 4096 alone gives 4096 and 0, and cache_payloads alone gives 0 and 0.
  // Reading calls, dry runs, switched-off limits and in-memory stores get 0 for both.
  const ThresholdCase cases[] = {
      {"no store settings: the defaults", "", AccessMode::Write, false, false, false, 10'737'418'240ull, 2'000'000},
      {"configured limits", "[store]\nmax_capacity = 1500000\nmax_size = 123456789\n", AccessMode::Write, false,
       false, false, 123456789, 1'500'000},
      {"a size alone", "[store]\nmax_size = 4096\n", AccessMode::Write, false, false, false, 4096, 0},
      {"settings without limits mean none", "[store]\ncache_payloads = false\n", AccessMode::Write, false, false,
       false, 0, 0},
      {"a reading call", "", AccessMode::Read, false, false, false, 0, 0},
      {"a dry run", "", AccessMode::Write, true, false, false, 0, 0},
      {"limits switched off", "[store]\nmax_size = 4096\n", AccessMode::Write, false, true, false, 0, 0},
      {"in-memory stores", "", AccessMode::Write, false, false, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepositoryCall call;
    const fs::path work = call.dir / "w";
    ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
    vossel::testing::write_file(work / ".vossel" / "config.toml", c.config);
    call.call.context->dry_run = c.dry_run;
    call.call.context->store_limits_off = c.limits_off;
    call.call.context->in_memory_stores = c.in_memory;
    auto repository = open_with(call, work, c.mode);
    ASSERT_TRUE(repository);
    // The thresholds are not part of the ImmutableStorage interface used by the handle, so the
    // concrete type is needed. The cast has to succeed in every row, including the one with
    // in-memory stores.
    auto local = std::dynamic_pointer_cast<store::LocalImmutableStore>(repository->record->stores.immutable);
    ASSERT_TRUE(local);
    // The size limit drives compaction and the capacity drives eviction. The row with 123456789
    // and 1'500'000 uses two distinct numbers, so swapping them would be noticed.
    EXPECT_EQ(local->maintenance()->compaction.threshold.load(), c.compaction);
    EXPECT_EQ(local->maintenance()->eviction.threshold.load(), c.eviction);
  }
}

TEST(OpenRepositoryStores, TheConfigurationTurnsOnWriteVerification) {
  struct Case {
    const char* name;
    const char* config;
    AccessMode mode;
    bool dry_run;
    bool verifies;
  };
  // Write verification follows other rules than the thresholds. A reading call takes it over from
  // the configuration although it gets no limits, while a dry run that opens its own pair leaves
  // it off.
  const Case cases[] = {
      {"no store settings", "", AccessMode::Write, false, false},
      {"verification on", "[store]\nverify_write = true\n", AccessMode::Write, false, true},
      {"verification off", "[store]\nverify_write = false\n", AccessMode::Write, false, false},
      {"a reading call", "[store]\nverify_write = true\n", AccessMode::Read, false, true},
      {"a dry run's own pair", "[store]\nverify_write = true\n", AccessMode::Write, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepositoryCall call;
    const fs::path work = call.dir / "w";
    ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
    vossel::testing::write_file(work / ".vossel" / "config.toml", c.config);
    call.call.context->dry_run = c.dry_run;
    auto repository = open_with(call, work, c.mode);
    ASSERT_TRUE(repository);
    auto local = std::dynamic_pointer_cast<store::LocalImmutableStore>(repository->record->stores.immutable);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->verify_write(), c.verifies);
  }
}

// A call that reuses the stores another writing call opened keeps their
// thresholds, whatever limits it would have given them itself.
TEST(OpenRepositoryStores, AReusedStoreKeepsTheThresholdsItWasOpenedWith) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
  vossel::testing::write_file(work / ".vossel" / "config.toml", "[store]\nmax_size = 4096\nmax_capacity = 12\n");
  // Kept open to the end of the test, so the two later opens find its stores alive and reuse them.
  auto writer = open_with(call, work, AccessMode::Write);
  ASSERT_TRUE(writer);
  call.call.context->dry_run = true;
  // A reading call or a dry run that opened the store itself would set both thresholds to 0, as
  // the threshold table above shows. Here both conditions hold and the limits still stay at 4096
  // and 12.
  auto dry = open_with(call, work, AccessMode::Read);
  ASSERT_TRUE(dry);
  call.call.context->dry_run = false;
  auto reader = open_with(call, work, AccessMode::Read);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->record->stores.immutable.get(), writer->record->stores.immutable.get());
  // All three handles are checked at the end, after the last open, so a later open that reset the
  // limits on the shared store would show up through the writer's handle as well.
  for (const auto& handle : {writer, dry, reader}) {
    auto local = std::dynamic_pointer_cast<store::LocalImmutableStore>(handle->record->stores.immutable);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->maintenance()->compaction.threshold.load(), 4096u);
    EXPECT_EQ(local->maintenance()->eviction.threshold.load(), 12u);
  }
}

TEST(OpenRepositoryStores, AReuseOfTheCachedStoresLogsBothStores) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::repository");
  auto first = open_with(call, work, AccessMode::Write);
  ASSERT_TRUE(first);
  // Used as a baseline, since the first open may log reuse lines of its own. What counts is that
  // the second open adds exactly one line for each store.
  const std::size_t immutable_before = log.count("Reusing cached immutable store");
  const std::size_t mutable_before = log.count("Reusing cached mutable store");
  EXPECT_EQ(immutable_before, mutable_before);
  auto second = open_with(call, work, AccessMode::Read);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->record->stores.mutable_store, first->record->stores.mutable_store);
  EXPECT_EQ(log.count("Reusing cached immutable store"), immutable_before + 1);
  EXPECT_EQ(log.count("Reusing cached mutable store"), mutable_before + 1);
}

// The loops' start lines of a store opened with `capacity` and `size`.
struct MaintenanceLines {
  std::string evictor;
  std::string compactor;
  // The numbers go into the text searched for, which makes them the store's mark in the log. Tests
  // give each working copy its own values so that one capture can tell their loops apart.
  MaintenanceLines(std::uint64_t capacity, std::uint64_t size)
      : evictor("Store evictor enforcing max capacity of " + std::to_string(capacity)),
        compactor("Store compactor enforcing max size of " + std::to_string(size)) {}
  // The smaller of the two counts, so a start is counted only when both loops have reported. With
  // the evictor's line logged once and the compactor's not yet, the result is 0 and a poll waiting
  // for 1 goes on.
  std::size_t started(const vossel::testing::LogCapture& log) const {
    return std::min(log.count(evictor), log.count(compactor));
  }
};

// One maintenance task per opened store: a call that reuses the cached store
// starts none, and an open after the store closed starts a fresh one.
TEST(OpenRepositoryStores, EachOpenedStoreStartsItsMaintenanceOnce) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  const fs::path other = call.dir / "o";
  ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
  ASSERT_TRUE(call.run(create_repository_instance(other, kIds)));
  vossel::testing::write_file(work / ".vossel" / "config.toml", "[store]\nmax_capacity = 3000017\nmax_size = 777001\n");
  vossel::testing::write_file(other / ".vossel" / "config.toml", "[store]\nmax_capacity = 3000029\nmax_size = 777003\n");
  const MaintenanceLines mine(3000017, 777001);
  const MaintenanceLines theirs(3000029, 777003);
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_storage::maintenance");

  auto writer = open_with(call, work, AccessMode::Write);
  ASSERT_TRUE(writer);
  // The start lines do not have to be there when the open returns, so the test waits for them.
  // Checking at once would depend on timing.
  ASSERT_TRUE(vossel::testing::poll_until([&] { return mine.started(log) == 1; }));
  auto reader = open_with(call, work, AccessMode::Read);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->record->stores.immutable.get(), writer->record->stores.immutable.get());
  // A store opened after the reuse: its loops start after anything the
  // reuse would have started.
  auto neighbour = open_with(call, other, AccessMode::Write);
  ASSERT_TRUE(neighbour);
  ASSERT_TRUE(vossel::testing::poll_until([&] { return theirs.started(log) == 1; }));
  // A missing second start cannot be waited for directly. The neighbour's loops were started later
  // and have already reported, so a start caused by the reuse should be in the log by now.
  EXPECT_EQ(log.count(mine.evictor), 1u);
  EXPECT_EQ(log.count(mine.compactor), 1u);

  // A weak pointer, because an owning one would keep the store open and the reopening below would
  // find it still alive.
  std::weak_ptr<store::ImmutableStorage> first = writer->record->stores.immutable;
  writer.reset();
  reader.reset();
  // Releasing the handles does not have to destroy the store at once. Opening again before it is
  // gone could hand back the old object with its running task, and the second pair of start lines
  // would never come.
  ASSERT_TRUE(vossel::testing::poll_until([&] { return first.expired(); }));
  auto again = open_with(call, work, AccessMode::Write);
  ASSERT_TRUE(again);
  // The capture covers the whole test, so 2 stands for the first store's start plus the fresh one.
  // The neighbour stayed open throughout and keeps its single line.
  ASSERT_TRUE(vossel::testing::poll_until([&] { return mine.started(log) == 2; }));
  EXPECT_EQ(log.count(theirs.evictor), 1u);
}

// An immutable store that outlived its mutable partner is the same store
// object when the pair is opened again: it keeps its one maintenance task.
TEST(OpenRepositoryStores, AStoreThatStayedAliveStartsNoSecondMaintenance) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  const fs::path other = call.dir / "o";
  ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
  ASSERT_TRUE(call.run(create_repository_instance(other, kIds)));
  vossel::testing::write_file(work / ".vossel" / "config.toml", "[store]\nmax_capacity = 3000037\nmax_size = 777011\n");
  vossel::testing::write_file(other / ".vossel" / "config.toml", "[store]\nmax_capacity = 3000041\nmax_size = 777013\n");
  const MaintenanceLines mine(3000037, 777011);
  const MaintenanceLines theirs(3000041, 777013);
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_storage::maintenance");

  auto writer = open_with(call, work, AccessMode::Write);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(vossel::testing::poll_until([&] { return mine.started(log) == 1; }));
  // Holds the immutable store alone. Once the writer is released, the mutable store can go while
  // this one stays, and the pair is then only half alive.
  std::shared_ptr<store::ImmutableStorage> kept = writer->record->stores.immutable;
  std::weak_ptr<mutable_store::MutableStorage> partner = writer->record->stores.mutable_store;
  writer.reset();
  // The reopening must find the mutable store gone. If it were still alive, the whole pair could
  // be reused and the case of a surviving half would not be tested.
  ASSERT_TRUE(vossel::testing::poll_until([&] { return partner.expired(); }));
  auto again = open_with(call, work, AccessMode::Write);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->record->stores.immutable, kept);
  // Loops started after anything the second open would have started.
  auto neighbour = open_with(call, other, AccessMode::Write);
  ASSERT_TRUE(neighbour);
  ASSERT_TRUE(vossel::testing::poll_until([&] { return theirs.started(log) == 1; }));
  EXPECT_EQ(log.count(mine.evictor), 1u);
  EXPECT_EQ(log.count(mine.compactor), 1u);
}

// The size limit counts the bytes a store's packfiles hold when an opening
// with limits loads them: past the limit one triggered compaction runs (its
// "Store compactor done"), within it none starts.
TEST(OpenRepositoryStores, BytesPastTheSizeLimitStartOneTriggeredCompaction) {
  struct Case {
    const char* name;
    std::uint64_t max_size;
    bool started;
  };
  // The payload is 64 KiB, or 65,536 bytes. That is above the limit of 4,096 and below that of 1u
  // << 20, which is 1,048,576, so the same data crosses one limit and stays within the other.
  const Case cases[] = {{"past the limit", 4096, true}, {"within the limit", 1u << 20, false}};
  constexpr std::size_t kPayload = 64 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepositoryCall call;
    const fs::path work = call.dir / "w";
    ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
    vossel::testing::write_file(work / ".vossel" / "config.toml",
                                "[store]\nmax_size = " + std::to_string(c.max_size) + "\n");
    storage::Address address;
    address.hash[0] = 0x21;
    address.hash[1] = 0x5e;
    address.tail[0] = 0x7a;
    std::vector<std::uint8_t> payload(kPayload);
    // A xorshift generator with a fixed start value gives the same noise on each run. Noise hardly
    // compresses, so the stored bytes cannot shrink below the limit. The start value must not be
    // 0, because xorshift would then yield nothing but zeros.
    std::uint32_t x = 2654435761u;
    for (auto& byte : payload) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      byte = static_cast<std::uint8_t>(x);
    }
    std::weak_ptr<store::ImmutableStorage> first;
    const bool put = call.with_repository<bool>(work, [&](SharedRepository repository) -> asio::awaitable<bool> {
      // Remembered weakly, so the test can see when the store that took the payload is gone
      // without keeping it open.
      first = repository->record->stores.immutable;
      const storage::Fragment header{0, static_cast<std::uint32_t>(kPayload), kPayload};
      auto done = co_await repository->record->stores.immutable->put_fragment({}, address, header, payload, false);
      if (!done) ADD_FAILURE() << done.error().display();
      co_return done.has_value();
    });
    ASSERT_TRUE(put);
    // The reopening has to load the packfiles from disk. A store that was still alive would be
    // reused together with its counters, and the bytes found on loading would not be what is
    // measured.
    ASSERT_TRUE(vossel::testing::poll_until([&] { return first.expired(); }));

    vossel::testing::LogCapture log(base::kLogInfo, "vossel_storage::maintenance");
    auto reopened = open_with(call, work, AccessMode::Write);
    ASSERT_TRUE(reopened);
    auto store = reopened->record->stores.immutable;
    // Reading the payload back loads the group's packfiles, which counts their bytes.
    auto read = call.run(store->get_fragment({}, address));
    ASSERT_TRUE(read.has_value()) << read.error().display();
    auto local = std::dynamic_pointer_cast<store::LocalImmutableStore>(store);
    ASSERT_TRUE(local);
    // At least the payload's size, not exactly it, since a packfile may hold more bytes than the
    // payload alone.
    EXPECT_GE(local->maintenance()->compaction.pending_bytes.load(), kPayload);
    // Read right after the load, without waiting, so the decision whether to compact has been made
    // by the time the payload has come back.
    EXPECT_EQ(local->maintenance()->compaction.started.load() != 0, c.started);
    if (c.started) {
      // The compaction runs on its own after it was triggered, so its closing line is waited for.
      // In the other case nothing was started and the absence can be checked at once.
      ASSERT_TRUE(vossel::testing::poll_until([&] { return log.count("Store compactor done") == 1; }));
    } else {
      EXPECT_EQ(log.count("Store compactor done"), 0u);
    }
    EXPECT_EQ(read->payload, payload);
  }
}

// A remote that holds nothing: every item the typing walk asks about is
// one of the local store's or untyped.
class EmptyRemote final : public state::testing::ReadOnlyRemote {
 public:
  // Answers that the address is not known, which differs from a lost connection: the typing walk
  // gets a definite reply and can go on.
  asio::awaitable<session::TransportResult<std::array<std::byte, 16>>> get_metadata(storage::Address address) override {
    co_return std::unexpected(error_set::TransportError::make(error_set::AddressNotFound{{address.hash, address.tail}}));
  }
  asio::awaitable<session::TransportResult<std::vector<std::uint8_t>>> query(
      std::uint32_t, std::span<const storage::Address> addresses) override {
    // The reply has one entry per address asked about, so its length matches the request whatever
    // the walk sends.
    co_return std::vector<std::uint8_t>(addresses.size(), 1);
  }
  asio::awaitable<session::TransportResult<session::RemoteFragment>> get(std::uint32_t,
                                                                        storage::Address address) override {
    co_return std::unexpected(error_set::TransportError::make(error_set::AddressNotFound{{address.hash, address.tail}}));
  }
};

// Makes the working copy's mutable store look as an older client left it:
// an index of buckets and the initial version.
void make_store_untyped(RepositoryCall& call, const fs::path& work) {
  (void)call.with_repository<int>(work, [](SharedRepository repository) -> asio::awaitable<int> {
    // An item is stored first because a store without content may have no index file, and an index
    // is part of what the open has to find. The assertion below checks that it was written.
    mutable_store::Key32 key{};
    key[0] = 0x31;
    mutable_store::Value32 value{};
    value[0] = 0x99;
    (void)co_await repository->record->stores.mutable_store->store(repository->id(), key, value, 0);
    co_return 0;
  });
  ASSERT_TRUE(fs::exists(work / ".vossel" / "mutable" / "index"));
  // The length of 4 is given explicitly. Built from the literal alone, the string would end at the
  // first zero byte and hold a single byte. The version is overwritten last, after the repository
  // has been used, so the open above does not see it.
  vossel::testing::write_file(work / ".vossel" / "mutable" / "version", std::string("\x01\0\0\0", 4));
}

struct UpgradeRefusal {
  const char* name;
  const char* config;
  bool local_only;
  // True in the first two rows, where the remote would answer if asked. Their refusal therefore
  // comes from the configuration or from the local-only call, not from a failed connection.
  bool remote_reachable;
  int connects;  // how often the open tries the remote
};

TEST(OpenRepositoryUpgrade, AnUntypedStoreWithoutAConnectionIsRefused) {
  const UpgradeRefusal cases[] = {
      {"no remote configured", "", false, true, 0},
      {"a local-only call", kRemoteLine.c_str(), true, true, 0},
      {"the remote out of reach", kRemoteLine.c_str(), false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepositoryCall call;
    const fs::path work = call.dir / "w";
    ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
    make_store_untyped(call, work);
    // Written after the helper has opened the repository, so that opening still runs without the
    // case's remote. The connections counted below belong to the open under test.
    vossel::testing::write_file(work / ".vossel" / "config.toml", c.config);
    auto connects = std::make_shared<std::atomic<int>>(0);
    OpenRemoteHooks installed;
    installed.connect_storage = [connects, reachable = c.remote_reachable](std::string remote, RepositoryId)
        -> asio::awaitable<std::expected<RemoteLink, error_set::TransportError>> {
      // Incremented before the reachability check, so an attempt that fails is counted too. The
      // third row expects exactly one, which also means the open does not try again.
      ++*connects;
      if (!reachable) co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
      co_return RemoteLink{std::make_shared<EmptyRemote>(), remote, ""};
    };
    HooksInstalled hooks(installed);
    call.call.context->local_only = c.local_only;
    vossel::testing::LogCapture log(base::kLogInfo);
    auto refused = try_open(call, work, AccessMode::Write);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find(
                  "Unable to upgrade local store to current client, need a connection to server"),
              std::string::npos)
        << refused.error().display();
    // The first line announces the attempt and appears even when no connection can be had. The
    // second belongs to the conversion itself and must be missing, since nothing may be changed
    // without the remote.
    EXPECT_EQ(log.count("Upgrading local mutable store"), 1u);
    EXPECT_EQ(log.count("Upgrading mutable store from initial to typed items"), 0u);
    EXPECT_EQ(*connects, c.connects);
    // The refused open leaves the version as it was. A changed version would make the store look
    // upgraded while its items are still untyped.
    EXPECT_EQ(file_text(work / ".vossel" / "mutable" / "version"), std::string("\x01\0\0\0", 4));
  }
}

// The connection's identity reaches the handle's configuration either way;
// only a writing call saves it.
TEST(OpenRepositoryUpgrade, AConnectionLetsTheOpenTypeTheItemsOnce) {
  // The typing has to succeed in both modes. They differ only in what reaches config.toml: "uma"
  // after the writing call, nothing after the reading one.
  const struct {
    AccessMode mode;
    std::optional<std::string> saved;
  } cases[] = {{AccessMode::Write, "uma"}, {AccessMode::Read, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    RepositoryCall call;
    const fs::path work = call.dir / "w";
    ASSERT_TRUE(call.run(create_repository_instance(work, kIds)));
    make_store_untyped(call, work);
    vossel::testing::write_file(work / ".vossel" / "config.toml", kRemoteLine);
    OpenRemoteHooks installed;
    installed.connect_storage = [](std::string remote,
                                   RepositoryId) -> asio::awaitable<std::expected<RemoteLink, error_set::TransportError>> {
      co_return RemoteLink{std::make_shared<EmptyRemote>(), remote, "uma"};
    };
    HooksInstalled hooks(installed);
    {
      // Captures without naming a log target, because the checks below look for lines at both info
      // and warning level and should not depend on which part logs them.
      vossel::testing::LogCapture log(base::kLogInfo);
      auto upgraded = open_with(call, work, c.mode);
      ASSERT_TRUE(upgraded);
      EXPECT_TRUE(log.contains(base::kLogInfo, "Upgrading local mutable store"));
      EXPECT_TRUE(log.contains(base::kLogWarn, "Upgrading mutable store from initial to typed items"));
      EXPECT_TRUE(log.contains(base::kLogInfo, "Upgraded local mutable store"));
      auto store = std::dynamic_pointer_cast<mutable_store::LocalMutableStore>(upgraded->record->stores.mutable_store);
      ASSERT_TRUE(store);
      EXPECT_FALSE(store->needs_item_typing());
      // The link's third value is the identity the connection was made as. It shows up in the
      // handle's configuration in both modes, before the check on disk separates them.
      EXPECT_EQ(upgraded->config.identity, std::optional<std::string>("uma"));
    }
    // The version moves from 1 to 3 on disk in the reading case as well, so typing the items is
    // not reserved for writing calls.
    EXPECT_EQ(file_text(work / ".vossel" / "mutable" / "version"), std::string("\x03\0\0\0", 4));
    EXPECT_EQ(saved_identity(work), c.saved);
    vossel::testing::LogCapture log(base::kLogInfo);
    // The first handle was released with its block. This open finds the version already raised and
    // does not announce an upgrade, which is the "once" in the test's name.
    auto again = open_with(call, work, AccessMode::Read);
    ASSERT_TRUE(again);
    EXPECT_EQ(log.count("Upgrading local mutable store"), 0u);
  }
}

}  // namespace
}  // namespace vossel::repository::open_test
