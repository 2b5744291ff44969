/*
 * Tests the creation of a repository, from the whole call down to the instance mount: what a new
 * one holds on disk and in its metadata, what is refused, and what a refusal leaves untouched. The
 * tests steer a call through its context: local_only makes it offline, filter_bypass lets it
 * replace a repository already there (the force of the test names) and dry_run makes it change
 * nothing. These flags stay set until a test clears them. For the online path a FakeServer is
 * shared by a fake connector, connection and service, which refuse a chosen step or keep the
 * request.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "repository_fixture.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/create.hpp"
#include "vossel/repository/dump.hpp"
#include "vossel/repository/instances.hpp"
#include "vossel/repository/open_remote_hooks.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/store_handles/metadata_entries.hpp"

namespace vossel::repository {
namespace {

namespace fs = std::filesystem;
using test::RepositoryCall;

std::string message_of(const CallOutcome& outcome) { return outcome.message.value_or(""); }

TEST(Create, ADescriptionThatIsNotUtf8IsStoredAsText) {
  RepositoryCall call;
  const fs::path target = call.dir / "lossy";
  fs::create_directories(target);
  // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
  // one.
  ASSERT_TRUE(call.create(target, {.description = "a\xff" "b"}).ok());
  auto stored = call.with_repository<std::optional<std::string>>(
      target, [](SharedRepository repo) -> asio::awaitable<std::optional<std::string>> {
        auto address = co_await load_repository_metadata(*repo);
        if (!address) co_return std::nullopt;
        auto record = co_await read_repository_metadata(*repo, *address);
        if (!record) co_return std::nullopt;
        co_return record->description;
      });
  // The byte 0xff cannot occur in UTF-8 and comes back as U+FFFD, three bytes long: 3 bytes in, 5
  // bytes out.
  EXPECT_EQ(stored, std::optional<std::string>("a\xEF\xBF\xBD" "b"));
}

TEST(Create, AnOfflineRepositoryIsNamedAfterItsFolderOnBranchMain) {
  RepositoryCall call;
  const fs::path target = call.dir / "art-assets";
  fs::create_directories(target);
  auto outcome = call.create(target, {.description = "textures"});
  ASSERT_TRUE(outcome.ok()) << message_of(outcome);

  const fs::path folder = target / ".vossel";
  // The identifiers are kept as 16 raw bytes, not as 32 hex digits.
  EXPECT_EQ(fs::file_size(folder / "id"), 16u);
  EXPECT_EQ(fs::file_size(folder / "instance"), 16u);
  EXPECT_EQ(fs::file_size(folder / "records" / "no-store"), 0u);
  EXPECT_TRUE(fs::exists(folder / "config.toml"));
  // The store limits are written out, so a later change of the built-in
  // defaults leaves this repository as it was made.
  auto settings = config::RepositoryConfig::from_toml(vossel::testing::read_file(folder / "config.toml"));
  ASSERT_TRUE(settings.has_value());
  ASSERT_TRUE(settings->store.has_value());
  EXPECT_EQ(settings->store->max_capacity, 2'000'000u);
  EXPECT_EQ(settings->store->max_size, 10'737'418'240ull);
  EXPECT_EQ(settings->store->compaction_delay, 30u);
  EXPECT_EQ(settings->store->eviction_delay, 50u);
  // The creation writes out the four limits above but gives these two optional settings no value.
  EXPECT_FALSE(settings->store->verify_write.has_value());
  EXPECT_FALSE(settings->store->cache_payloads.has_value());

  // Event 133 names the repository and its path; event 2 ends the call.
  auto events = call.events();
  const RepositoryCreatedEvent* created = nullptr;
  bool finished = false;
  for (const auto& e : events) {
    if (e.kind == kRepositoryCreatedEvent) created = e.payload_as<RepositoryCreatedEvent>();
    if (e.kind == kCallOutcomeEvent) finished = e.payload_as<CallOutcome>()->ok();
  }
  ASSERT_TRUE(created);
  EXPECT_EQ(created->name.view(), "art-assets");
  EXPECT_EQ(created->path.view(), target.string());
  EXPECT_TRUE(finished);

  // Holds copies, since the checks run after with_repository has returned and no longer have the
  // handle.
  struct Seen {
    RepositoryMetadataRecord record;
    CurrentAnchor anchor;
    std::size_t instances = 0;
  };
  auto seen = call.with_repository<std::optional<Seen>>(
      target, [](SharedRepository repo) -> asio::awaitable<std::optional<Seen>> {
        auto address = co_await load_repository_metadata(*repo);
        if (!address) co_return std::nullopt;
        auto record = co_await read_repository_metadata(*repo, *address);
        auto anchor = co_await poll_load_current_anchor(*repo);
        auto listed = co_await list_instances(*repo);
        // One missing part gives no result at all, so the checks below never compare half of a
        // reading.
        if (!record || !anchor || !listed) co_return std::nullopt;
        co_return Seen{*record, *anchor, listed->size()};
      });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->record.name, "art-assets");
  EXPECT_EQ(seen->record.description, "textures");
  EXPECT_EQ(seen->record.default_branch_name, "main");
  EXPECT_EQ(seen->record.default_branch, branch::derive_branch_id_from_name("main"));
  // The call named no identity, so the creator is an empty text.
  EXPECT_EQ(seen->record.creator, "");
  EXPECT_GT(seen->record.created, 0u);
  EXPECT_EQ(seen->anchor.branch, branch::derive_branch_id_from_name("main"));
  EXPECT_EQ(seen->anchor.anchor, state::Hash32{});
  EXPECT_EQ(seen->instances, 1u);
}

TEST(Create, AMetadataEntryOfAnotherKindIsRefused) {
  RepositoryCall call;
  const fs::path target = call.dir / "kinds";
  fs::create_directories(target);
  ASSERT_TRUE(call.create(target).ok());

  using store_handles::MetadataValueType;
  struct Row {
    const char* key;
    MetadataValueType kind;
    std::vector<std::uint8_t> bytes;
  };
  // Eight bytes are the length of a U64 and sixteen that of an identifier, and both values are
  // also plain text. So neither length nor characters give a row away, and the refusal must come
  // from the kind stored with the entry.
  const std::vector<std::uint8_t> ascii8{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  const std::vector<std::uint8_t> ascii16(16, 'x');
  const std::vector<Row> rows{{"name", MetadataValueType::U64, ascii8},
                              {"default-branch", MetadataValueType::Text, ascii16}};
  for (const auto& row : rows) {
    auto message = call.with_repository<std::string>(
        target, [&row](SharedRepository repo) -> asio::awaitable<std::string> {
          auto address = co_await load_repository_metadata(*repo);
          if (!address) co_return "no address";
          // The entries a row does not replace are taken from the record that was just read, so
          // that nothing else in the new blob can be the cause of a refusal.
          auto good = co_await read_repository_metadata(*repo, *address);
          if (!good) co_return "unreadable";
          auto text = [](const std::string& s) {
            return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
          };
          std::array<std::uint8_t, 8> created{};
          std::vector<std::uint8_t> blob;
          auto add = [&](const char* key, std::span<const std::uint8_t> value, MetadataValueType kind) {
            // One side is a string_view, so the texts are compared; two bare pointers would
            // compare addresses.
            if (row.key == std::string_view(key)) {
              (void)store_handles::append_metadata_entry(blob, key, row.bytes, row.kind);
            } else {
              (void)store_handles::append_metadata_entry(blob, key, value, kind);
            }
          };
          add("name", text(good->name), MetadataValueType::Text);
          add("description", text(good->description), MetadataValueType::Text);
          add("default-branch", good->default_branch, MetadataValueType::Id);
          add("default-branch-name", text(good->default_branch_name), MetadataValueType::Text);
          add("creator", text(good->creator), MetadataValueType::Text);
          add("created", created, MetadataValueType::U64);
          // The changed record is stored under an address of its own and read back through that
          // address, not through the repository's pointer.
          auto written = co_await state::poll_write_metadata(*repo->access, blob);
          if (!written) co_return "not written";
          auto read = co_await read_repository_metadata(*repo, *written);
          // Like the other early ends of this coroutine, this text lacks the expected phrase, so
          // it fails the check below and says where the run stopped.
          if (read) co_return "accepted";
          co_return read.error().display();
        });
    EXPECT_NE(message.find("Failed to deserialize repository metadata"), std::string::npos) << row.key << ": " << message;
  }
}

TEST(Create, AWorkingCopyWithoutTheMetadataPointerAsksTheServerUntilItKeepsTheAnswer) {
  RepositoryCall call;
  const fs::path target = call.dir / "pointerless";
  fs::create_directories(target);
  ASSERT_TRUE(call.create(target).ok());

  state::Hash32 server_address{};
  // Byte 0x5a is 90 in decimal, so a load that reached the server gives the text "90".
  server_address.fill(0x5a);
  // Shared with the copy captured by the hook, so the calls it counts can be read here.
  auto asked = std::make_shared<int>(0);
  OpenRemoteHooks server;
  server.repository_metadata = [server_address, asked](std::string remote, RepositoryId)
      -> asio::awaitable<std::expected<std::array<std::uint8_t, 32>, error_set::TransportError>> {
    // Counted before the remote is compared, so that a question with a wrong remote counts too.
    ++*asked;
    if (remote != "vossels://vossel.example.invalid/team/pointerless")
      co_return std::unexpected(error_set::TransportError::make(error_set::NoRemote{}));
    co_return server_address;
  };
  OpenRemoteHooks unreachable;
  unreachable.repository_metadata = [](std::string, RepositoryId)
      -> asio::awaitable<std::expected<std::array<std::uint8_t, 32>, error_set::TransportError>> {
    co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
  };

  // Loads with the remote set on the handle; the text is the address's first
  // byte, or the failure's last context.
  auto load = [&](AccessMode mode, const OpenRemoteHooks& hooks, bool drop_pointer) {
    // The install returns what was installed before, and that is put back after the load so that
    // other tests find it unchanged.
    auto previous = install_open_remote_hooks(hooks);
    auto seen = call.with_repository<std::string>(
        target,
        [drop_pointer](SharedRepository repo) -> asio::awaitable<std::string> {
          if (drop_pointer) {
            const auto key = derive_mutable_store_key(kRepositoryMetadataRecord, repo->id());
            // Storing a value of zeros under the pointer's key stands for a missing pointer in the
            // loads that follow.
            auto dropped = co_await repo->record->stores.mutable_store->store(
                repo->id(), key.key, mutable_store::Value32{}, static_cast<std::uint32_t>(key.key_class));
            if (!dropped) co_return "not dropped";
          }
          // The remote is set on this handle alone and not saved, so each load sets it again.
          repo->config.remote_url = "vossels://vossel.example.invalid/team/pointerless";
          auto address = co_await load_repository_metadata(*repo);
          if (!address) {
            const auto& frames = address.error().trace().locations;
            co_return frames.empty() || !frames.back().context ? address.error().display() : *frames.back().context;
          }
          co_return std::to_string((*address)[0]);
        },
        mode);
    install_open_remote_hooks(std::move(previous));
    return seen;
  };

  const std::string answer = std::to_string(0x5a);
  // A read-only handle takes the answer without keeping it.
  const std::string local_failure = "Failed to load repository metadata";
  // The order of the loads matters. This one removes the pointer for all that follow, which needs
  // write access, and since no server answers it ends with the local failure and not with that of
  // the connection.
  EXPECT_EQ(load(AccessMode::Write, unreachable, true), local_failure);
  EXPECT_EQ(load(AccessMode::Read, server, false), answer);
  // Hooks without a function ask nobody, so a failure here shows that the read before kept
  // nothing.
  EXPECT_EQ(load(AccessMode::Read, {}, false), local_failure);
  // A writing handle keeps it: the next load needs no server.
  EXPECT_EQ(load(AccessMode::Write, server, false), answer);
  // One question from the reading load and one from the writing load; the unreachable hook does
  // not count.
  EXPECT_EQ(*asked, 2);
  EXPECT_EQ(load(AccessMode::Read, {}, false), answer);
  EXPECT_EQ(*asked, 2);
}

// Holds a folder immutable (not even its owner may remove what it holds) and
// lets it go again, so that the temporary folder can be removed.
class ImmutableFolder {
 public:
  // SETFLAGS replaces the whole set of flags, so the present ones are read and the immutable bit
  // is added to them. When the open or either ioctl fails, for lack of the privilege or of support
  // in the file system, held_ stays false and nothing has changed.
  explicit ImmutableFolder(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY)) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    held_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  // Takes the flag off only if the constructor put it on, but closes the descriptor whenever the
  // open succeeded.
  ~ImmutableFolder() {
    int flags = 0;
    if (held_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // Two copies would close the same descriptor twice, and the first to go would release the folder
  // under the other.
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

TEST(Create, ARecordsFolderThatCannotBeClearedFailsTheInstanceMount) {
  RepositoryCall call;
  const fs::path target = call.dir / "stuck";
  const fs::path pinned = target / ".vossel" / "records" / "pinned";
  fs::create_directories(pinned);
  vossel::testing::write_file(pinned / "old", "stale");
  // Declared after call, so it is destroyed first and the folder can be removed again by the time
  // the fixture goes. The file "old" is written before, as an immutable folder takes no new file.
  ImmutableFolder hold(pinned);
  if (!hold.held()) GTEST_SKIP() << "this user or file system cannot make a folder immutable";
  // The closure is a temporary whose captures the coroutine uses; it lives to the end of this full
  // expression, and by then run() has brought the coroutine to its end.
  auto failure = call.run([&]() -> asio::awaitable<std::optional<std::string>> {
    // The mount takes the write token of its target from the caller, so it is acquired first.
    auto token = co_await acquire_repository_write_token(target);
    InstanceMountRequest request{target, RepositoryId{7}, branch::derive_branch_id_from_name("main"), "main",
                                 config::RepositoryConfig{}, false, {}};
    auto mounted = co_await create_instance_mount(std::move(request), token);
    if (mounted) co_return std::nullopt;
    co_return mounted.error().display();
  }());
  ASSERT_TRUE(failure) << "the instance was made beside the old records";
  EXPECT_NE(failure->find("Failed to write local repository state: failed to mark the records"), std::string::npos)
      << *failure;
  EXPECT_FALSE(fs::exists(target / ".vossel" / "config.toml"));
}

// The save's own failure text and its one context frame, not two.
TEST(Create, AConfigurationThatCannotBeSavedFailsTheInstanceMountOnce) {
  RepositoryCall call;
  const fs::path target = call.dir / "blocked";
  // A folder stands where the configuration belongs, so the rename that should put the saved file
  // in its place fails.
  fs::create_directories(target / ".vossel" / "config.toml" / "occupied");
  auto failure = call.run([&]() -> asio::awaitable<std::optional<RepositoryError>> {
    auto token = co_await acquire_repository_write_token(target);
    InstanceMountRequest request{target, RepositoryId{7}, branch::derive_branch_id_from_name("main"), "main",
                                 config::RepositoryConfig{}, false, {}};
    auto mounted = co_await create_instance_mount(std::move(request), token);
    if (mounted) co_return std::nullopt;
    co_return std::move(mounted).error();
  }());
  ASSERT_TRUE(failure) << "the mount succeeded without its configuration";
  EXPECT_NE(failure->display().find("failed to rename "), std::string::npos) << failure->display();
  std::size_t saves = 0;
  for (const auto& frame : failure->trace().locations)
    if (frame.context && *frame.context == "Failed to save config file") ++saves;
  EXPECT_EQ(saves, 1u);
}

TEST(Create, ARequestedIdIsUsedAndAZeroIdIsNot) {
  RepositoryCall call;
  const std::string wanted = "0123456789abcdef0123456789abcdef";
  // "zeros" has the right length but a value that is no identifier, and "short" is one digit short
  // with 31. Both calls succeed, with a generated identifier instead of the one asked for.
  for (const auto& [folder, id] : std::vector<std::pair<std::string, std::string>>{
           {"given", wanted}, {"zeros", std::string(32, '0')}, {"short", wanted.substr(1)}}) {
    const fs::path target = call.dir / folder;
    fs::create_directories(target);
    ASSERT_TRUE(call.create(target, {.id = id}).ok()) << folder;
    const std::string bytes = vossel::testing::read_file(target / ".vossel" / "id");
    ASSERT_EQ(bytes.size(), 16u);
    RepositoryId got{};
    std::copy(bytes.begin(), bytes.end(), got.begin());
    if (folder == "given") {
      EXPECT_EQ(id_hex(got), wanted);
    } else {
      EXPECT_FALSE(is_zero_id(got)) << folder;
      // The version of a UUID is the upper half of its seventh byte: 0x7c shifted right by 4 is 7.
      EXPECT_EQ(got[6] >> 4, 7) << folder << ": a version-7 id";
    }
  }
}

TEST(Create, RefusalsAsATable) {
  RepositoryCall call;
  const fs::path existing = call.dir / "existing";
  fs::create_directories(existing);
  ASSERT_TRUE(call.create(existing).ok());
  const fs::path nested = existing / "inner";
  fs::create_directories(nested);

  struct Case {
    const char* name;
    fs::path target;
    VosselRepositoryCreateArgs args;
    bool offline;
    std::int32_t code;
    std::string message;
  };
  // The rows that do not need a repository in place share this folder; since none of them may
  // write there, one check after the loop covers them.
  const fs::path plain = call.dir / "plain";
  fs::create_directories(plain);
  // Starts with a space: the quoted name goes in front of it, as in '/assets' followed by this
  // text.
  const std::string name_text =
      " is not a valid repository name, names may hold letters, digits, '/', '-', '_' and '.'; include a scheme such as "
      "vossel:// to name a remote";
  // Names are judged part by part between slashes, so an empty part and a part that starts with a
  // dot are refused although '/' and '.' are allowed characters. The row with 1001 bytes and the
  // creation with 1000 bytes at the end fix the length limit from both sides.
  const std::vector<Case> cases = {
      {"existing repository", existing, {}, true, 58, "Repository already exist in path " + existing.string()},
      {"nested swfs instance",
       nested,
       {.vfs = VosselVfsChoice::Swfs},
       true,
       3,
       "invalid arguments: unable to put an instance at " + nested.string() + " inside the repository at " +
           existing.string() + ": an instance cannot be nested in another repository"},
      {"leading slash", plain, {.repository_url = "/assets"}, true, -1, "'/assets'" + name_text},
      {"empty part", plain, {.repository_url = "team//assets"}, true, -1, "'team//assets'" + name_text},
      {"hidden part", plain, {.repository_url = "team/.hidden"}, true, -1, "'team/.hidden'" + name_text},
      {"space", plain, {.repository_url = "my assets"}, true, -1, "'my assets'" + name_text},
      {"too long", plain, {.repository_url = std::string(1001, 'a')}, true, -1,
       "'" + std::string(1001, 'a') + "'" + name_text},
      {"online single word",
       plain,
       {.repository_url = "assets"},
       false,
       3,
       "invalid arguments: repository URL 'assets' must include a host name, pass --offline to create a local "
       "repository named 'assets'"},
      {"online without URL",
       plain,
       {},
       false,
       3,
       "invalid arguments: a repository URL is required, pass --offline to create a local repository named after the "
       "current directory"},
      {"swfs with shared store disabled",
       plain,
       {.vfs = VosselVfsChoice::Swfs, .use_shared_store = VosselSharedStoreChoice::Disabled},
       true,
       3,
       "invalid arguments: An instance with the swfs VFS always uses a shared store, so it can't be made with the "
       "shared store disabled"},
      {"fuse", plain, {.vfs = VosselVfsChoice::Fuse, .use_shared_store = VosselSharedStoreChoice::Enabled}, true, -1,
       "creating local repository on disk: FUSE instances are only supported on Linux"},
  };
  for (const Case& c : cases) {
    // The rows call repository::create directly and set the offline flag themselves; it is cleared
    // after the call because the context serves the next row and the creation at the end.
    call.call.context->local_only = c.offline;
    auto outcome = call.run(repository::create(c.args, c.target));
    call.call.context->local_only = false;
    EXPECT_EQ(outcome.code, c.code) << c.name << ": " << message_of(outcome);
    EXPECT_EQ(message_of(outcome), c.message) << c.name;
  }
  // Nothing was written into the plain folder.
  EXPECT_FALSE(fs::exists(plain / ".vossel"));

  // A name of 1000 bytes is fine.
  const fs::path long_name = call.dir / "long";
  fs::create_directories(long_name);
  EXPECT_TRUE(call.create(long_name, {.repository_url = std::string(1000, 'a')}).ok());
}

// The server side as a table: each step may refuse; what the service was
// asked is kept.
struct FakeServer {
  // A test sets it before the call; the connector, connection and service each compare it with
  // their own step.
  std::string refuse;  // "connect", "service", "create", or nothing
  std::string user = "sam";
  // Stays empty until a create is accepted, so an empty value shows that no request got through.
  std::optional<RemoteRepositoryCreate> asked;
};

class FakeService final : public RemoteRepositoryService {
 public:
  explicit FakeService(std::shared_ptr<FakeServer> server) : server_(std::move(server)) {}
  asio::awaitable<RepositoryResult<void>> create(RemoteRepositoryCreate request) override {
    if (server_->refuse == "create") co_return std::unexpected(RepositoryError::internal("create refused"));
    server_->asked = std::move(request);
    co_return RepositoryResult<void>{};
  }

 private:
  std::shared_ptr<FakeServer> server_;
};

class FakeConnection final : public RemoteRepositoryConnection {
 public:
  explicit FakeConnection(std::shared_ptr<FakeServer> server) : server_(std::move(server)) {}
  std::string user_name() const override { return server_->user; }
  asio::awaitable<RepositoryResult<std::shared_ptr<RemoteRepositoryService>>> repository_service() override {
    if (server_->refuse == "service") co_return std::unexpected(RepositoryError::internal("no service"));
    co_return std::make_shared<FakeService>(server_);
  }

 private:
  std::shared_ptr<FakeServer> server_;
};

// The state is read when the connection is asked for, and the URL is not looked at. All fakes made
// from this connector share the one server, where the test finds what was asked.
RemoteRepositoryConnector fake_connector(std::shared_ptr<FakeServer> server) {
  return [server](std::string) -> asio::awaitable<RepositoryResult<std::shared_ptr<RemoteRepositoryConnection>>> {
    if (server->refuse == "connect") co_return std::unexpected(RepositoryError::internal("unreachable"));
    co_return std::make_shared<FakeConnection>(server);
  };
}

TEST(Create, EachServerStepFailsWithItsOwnContextAndWritesNothingLocally) {
  RepositoryCall call;
  struct Case {
    const char* refuse;
    std::string message;
  };
  // The refused step is also the folder's name, so each case has a folder of its own and one that
  // writes by mistake cannot affect the next.
  for (const Case& c : {Case{"connect", "connecting to remote: unreachable"},
                        Case{"service", "acquiring repository service: no service"},
                        Case{"create", "creating repository on server: create refused"}}) {
    const fs::path target = call.dir / c.refuse;
    fs::create_directories(target);
    auto server = std::make_shared<FakeServer>();
    server->refuse = c.refuse;
    // local_only is not set, so the call takes the online path through the connector.
    auto outcome = call.run(repository::create({.repository_url = "host.example/team/assets"}, target, {},
                                               std::nullopt, fake_connector(server)));
    EXPECT_EQ(message_of(outcome), c.message) << c.refuse;
    EXPECT_FALSE(server->asked) << c.refuse;
    EXPECT_FALSE(fs::exists(target / ".vossel")) << c.refuse;
  }
}

// A repository folder made while the creation talked to the server (by
// another creation or clone) is neither written over nor taken for this one.
TEST(Create, ARepositoryFolderMadeWhileTheServerWasAskedIsLeftAsItIs) {
  RepositoryCall call;
  const fs::path target = call.dir / "raced";
  fs::create_directories(target);
  auto server = std::make_shared<FakeServer>();
  // The folder appears from inside the connector, that is, when the call has found the target free
  // and has begun to talk to the server but has not written yet. The connection is then made by
  // plain as in the other tests.
  RemoteRepositoryConnector racing =
      [&, plain = fake_connector(server)](
          std::string url) -> asio::awaitable<RepositoryResult<std::shared_ptr<RemoteRepositoryConnection>>> {
    fs::create_directories(target / ".vossel");
    vossel::testing::write_file(target / ".vossel" / "instance", "the other one");
    co_return co_await plain(std::move(url));
  };
  auto outcome =
      call.run(repository::create({.repository_url = "host.example/team/assets"}, target, {}, std::nullopt, racing));
  (void)call.run(base::drain_background_tasks());
  EXPECT_NE(message_of(outcome).find("Repository already exist in path " + target.string()), std::string::npos)
      << message_of(outcome);
  EXPECT_EQ(vossel::testing::read_file(target / ".vossel" / "instance"), "the other one");
  // The one entry is the file written above: no id, configuration or store was added beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(target / ".vossel"), fs::directory_iterator()), 1);
}

// The server records the connection's user as the creator; locally the
// call's identity is the creator and the configured user, the connection's
// user standing in for the latter when the call names none.
TEST(Create, TheConnectionsUserIsTheServersCreatorAndTheFallbackUser) {
  RepositoryCall call;
  struct Case {
    const char* folder;
    std::optional<std::string> identity;
    std::string configured_user;
    std::string local_creator;
  };
  // Without an identity the configured user falls back to "sam" while the local creator stays
  // empty; with "ada" both are "ada". The server gets "sam" in both cases.
  for (const Case& c : {Case{"anonymous", std::nullopt, "sam", ""}, Case{"named", "ada", "ada", "ada"}}) {
    const fs::path target = call.dir / c.folder;
    fs::create_directories(target);
    auto server = std::make_shared<FakeServer>();
    auto outcome = call.run(repository::create({.repository_url = "host.example/team/assets", .description = "art"},
                                               target, {}, c.identity, fake_connector(server)));
    ASSERT_TRUE(outcome.ok()) << c.folder << ": " << message_of(outcome);
    (void)call.run(base::drain_background_tasks());
    ASSERT_TRUE(server->asked) << c.folder;
    EXPECT_EQ(server->asked->creator, "sam") << c.folder;
    // The host is cut off the front: "host.example/team/assets" leaves "team/assets".
    EXPECT_EQ(server->asked->name, "team/assets") << c.folder;
    EXPECT_EQ(server->asked->description, "art") << c.folder;
    EXPECT_EQ(server->asked->default_branch_name, "main") << c.folder;
    auto settings = config::RepositoryConfig::from_toml(vossel::testing::read_file(target / ".vossel" / "config.toml"));
    ASSERT_TRUE(settings.has_value()) << c.folder;
    EXPECT_EQ(settings->identity.value_or(""), c.configured_user) << c.folder;
    auto record = call.with_repository<std::optional<RepositoryMetadataRecord>>(
        target, [](SharedRepository repo) -> asio::awaitable<std::optional<RepositoryMetadataRecord>> {
          auto address = co_await load_repository_metadata(*repo);
          if (!address) co_return std::nullopt;
          auto read = co_await read_repository_metadata(*repo, *address);
          if (!read) co_return std::nullopt;
          co_return *read;
        });
    ASSERT_TRUE(record) << c.folder;
    EXPECT_EQ(record->creator, c.local_creator) << c.folder;
  }
}

// A relative shared-store folder is taken from the current directory; when
// that is gone the call fails before anything is written.
TEST(Create, ASharedStoreFolderThatCannotBeMadeAbsoluteFailsTheCall) {
  RepositoryCall call;
  const fs::path target = call.dir / "shared";
  fs::create_directories(target);
  const fs::path gone = call.dir / "gone";
  fs::create_directories(gone);
  // The current directory belongs to the whole process, so it is remembered and put back before
  // the checks; later tests would otherwise start in a folder that no longer exists.
  const fs::path previous = fs::current_path();
  fs::current_path(gone);
  // Linux lets a process stay in a removed folder; asking for the current directory's path then
  // fails, and the relative "stores" needs that path.
  fs::remove(gone);
  call.call.context->local_only = true;
  auto outcome = call.run(repository::create(
      {.use_shared_store = VosselSharedStoreChoice::Enabled, .shared_store_path = "stores"}, target));
  call.call.context->local_only = false;
  fs::current_path(previous);
  // rfind with position 0 can match at the very start alone, so this asks whether the message
  // begins with the text.
  EXPECT_EQ(message_of(outcome).rfind("resolving shared store config: ", 0), 0u) << message_of(outcome);
  EXPECT_FALSE(fs::exists(target / ".vossel"));
}

// A shared store is named after the remote: a creation that has none fails
// before anything is written, so the same call can run again once a remote
// is given or the shared store is turned off.
TEST(Create, ASharedStoreWithoutARemoteFailsBeforeAnythingIsWritten) {
  RepositoryCall call;
  const fs::path target = call.dir / "lonely";
  fs::create_directories(target);
  // A first attempt that left a ".vossel" would make the second fail with another message, that a
  // repository already exists.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto outcome = call.create(target, {.use_shared_store = VosselSharedStoreChoice::Enabled});
    EXPECT_EQ(message_of(outcome), "creating local repository on disk: no remote url");
    EXPECT_FALSE(fs::exists(target / ".vossel"));
  }
  EXPECT_TRUE(call.create(target, {.use_shared_store = VosselSharedStoreChoice::Disabled}).ok());
}

// A global configuration that cannot be read fails every creation, also one
// whose shared-store choice does not need its default.
TEST(Create, AnUnreadableGlobalConfigurationFailsEveryChoice) {
  for (const auto choice : {VosselSharedStoreChoice::Inherit, VosselSharedStoreChoice::Enabled,
                            VosselSharedStoreChoice::Disabled}) {
    SCOPED_TRACE(static_cast<int>(choice));
    // The global configuration is looked for below the fixture's folder, so a new fixture for each
    // choice starts with none.
    RepositoryCall call;
    fs::create_directories(call.dir / "global" / "config");
    // The array is never closed, so the text is not valid TOML.
    vossel::testing::write_file(call.dir / "global" / "config" / "config.toml", "use_shared_store_automatically = [\n");
    const fs::path target = call.dir / "repo";
    fs::create_directories(target);
    auto outcome = call.create(target, {.use_shared_store = choice});
    EXPECT_EQ(message_of(outcome).rfind("loading global config: ", 0), 0u) << message_of(outcome);
    EXPECT_FALSE(fs::exists(target / ".vossel"));
  }
}

TEST(Create, ForceReplacesAnOrdinaryRepositoryAndADryRunChangesNothing) {
  RepositoryCall call;
  const fs::path target = call.dir / "again";
  fs::create_directories(target);
  ASSERT_TRUE(call.create(target).ok());
  // A creation without a requested id generates a new one, so equal bytes later mean that the
  // repository was not replaced.
  const std::string first_id = vossel::testing::read_file(target / ".vossel" / "id");

  call.call.context->filter_bypass = true;
  call.call.context->dry_run = true;
  ASSERT_TRUE(call.create(target).ok());
  EXPECT_EQ(vossel::testing::read_file(target / ".vossel" / "id"), first_id);
  bool announced = false;
  for (const auto& e : call.events()) announced = announced || e.kind == kRepositoryCreatedEvent;
  EXPECT_TRUE(announced);

  call.call.context->dry_run = false;
  ASSERT_TRUE(call.create(target).ok());
  EXPECT_NE(vossel::testing::read_file(target / ".vossel" / "id"), first_id);

  // A ".kvt" folder counts as a repository; force replaces it with ".vossel".
  const fs::path older = call.dir / "older";
  // Even an empty folder of this name is enough for the refusal with 58, the code of an existing
  // ".vossel" repository.
  fs::create_directories(older / ".kvt");
  call.call.context->filter_bypass = false;
  EXPECT_EQ(call.create(older).code, 58);
  call.call.context->filter_bypass = true;
  ASSERT_TRUE(call.create(older).ok());
  EXPECT_FALSE(fs::exists(older / ".kvt"));
  EXPECT_TRUE(fs::exists(older / ".vossel" / "id"));

  // With both folders there, both go: nothing of the old ".vossel" stays
  // beside the new instance.
  const fs::path both = call.dir / "both";
  fs::create_directories(both);
  ASSERT_TRUE(call.create(both).ok());
  const std::string both_id = vossel::testing::read_file(both / ".vossel" / "id");
  fs::create_directories(both / ".kvt");
  // A file that no creation makes; it could survive only if the old folder were written into
  // rather than removed.
  vossel::testing::write_file(both / ".vossel" / "left-over", "old");
  ASSERT_TRUE(call.create(both).ok());
  EXPECT_FALSE(fs::exists(both / ".kvt"));
  EXPECT_FALSE(fs::exists(both / ".vossel" / "left-over"));
  EXPECT_NE(vossel::testing::read_file(both / ".vossel" / "id"), both_id);
}

// A handle still open in this process keeps the old folder's stores and lock:
// removed under it, the folder would come back half made and the call fail.
TEST(Create, ForceRefusesARepositoryOpenInThisProcessAndKeepsIt) {
  RepositoryCall call;
  const fs::path target = call.dir / "open";
  fs::create_directories(target);
  ASSERT_TRUE(call.create(target).ok());
  const std::string first_id = vossel::testing::read_file(target / ".vossel" / "id");
  // Holding the handle beyond the coroutine is the condition under test; a null pointer stands for
  // a failed open.
  SharedRepository held = call.run([&]() -> asio::awaitable<SharedRepository> {
    auto opened = co_await open_repository_for_reading(target);
    if (!opened) co_return nullptr;
    co_return *opened;
  }());
  ASSERT_TRUE(held);
  (void)call.events();  // the first creation's
  call.call.context->filter_bypass = true;
  // The dry run comes first and has to be refused as the real run is, or it would promise a
  // replacement that cannot happen.
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run);
    call.call.context->dry_run = dry_run;
    auto outcome = call.create(target);
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(message_of(outcome),
              "the repository in " + target.string() + " is open in this program; close it before replacing it");
    EXPECT_EQ(vossel::testing::read_file(target / ".vossel" / "id"), first_id);
  }
  call.call.context->dry_run = false;
  // The events of the first creation were taken out before the loop, so what is listed here comes
  // from the two refused calls.
  for (const auto& e : call.events()) EXPECT_NE(e.kind, kRepositoryCreatedEvent);
  // The id file alone would not show whether the stores are intact, so the repository is opened
  // once more while the first handle is still held.
  auto reopened = call.run([&]() -> asio::awaitable<bool> {
    co_return (co_await open_repository_for_reading(target)).has_value();
  }());
  EXPECT_TRUE(reopened);

  // The background tasks are drained as well, since they may hold on to the stores after the last
  // handle has gone.
  held.reset();
  (void)call.run(base::drain_background_tasks());
  ASSERT_TRUE(call.create(target).ok());
  EXPECT_NE(vossel::testing::read_file(target / ".vossel" / "id"), first_id);
}

// A target no instance can be made in is refused before the forced
// replacement removes the repository there or the server is asked.
TEST(Create, ATargetThatIsNotUtf8IsRefusedBeforeForceRemovesAnything) {
  RepositoryCall call;
  // 0xe9 would open a three-byte sequence in UTF-8 and nothing follows it here, so the path is not
  // valid text; the message shows U+FFFD in its place.
  const fs::path target = call.dir / "caf\xe9";
  fs::create_directories(target / ".vossel");
  // A ".vossel" folder with an empty configuration is enough here: the file must still be there
  // after the calls.
  vossel::testing::write_file(target / ".vossel" / "config.toml", "");
  call.call.context->filter_bypass = true;
  const std::string refused = "invalid path: " + (call.dir / "caf\xef\xbf\xbd").string();
  for (const bool offline : {true, false}) {
    SCOPED_TRACE(offline);
    auto server = std::make_shared<FakeServer>();
    call.call.context->local_only = offline;
    auto outcome = call.run(repository::create({.repository_url = "host.example/team/assets"}, target, {},
                                               std::nullopt, fake_connector(server)));
    call.call.context->local_only = false;
    EXPECT_EQ(outcome.code, 4);
    EXPECT_EQ(message_of(outcome), refused);
    EXPECT_FALSE(server->asked);
    EXPECT_TRUE(fs::exists(target / ".vossel" / "config.toml"));
  }
}

// No virtual-filesystem instance can be mounted in this process: a forced
// call keeps the repository it would replace and asks no server.
TEST(Create, AVirtualFilesystemInstanceIsRefusedBeforeForceRemovesAnything) {
  RepositoryCall call;
  const fs::path target = call.dir / "mounted";
  fs::create_directories(target);
  ASSERT_TRUE(call.create(target).ok());
  const std::string first_id = vossel::testing::read_file(target / ".vossel" / "id");
  call.call.context->filter_bypass = true;
  struct Case {
    VosselVfsChoice vfs;
    const char* message;
  };
  // Both choices are tried offline and online and give the same message either way, so the refusal
  // does not depend on the server.
  for (const Case& c : {Case{VosselVfsChoice::Fuse, "FUSE instances are only supported on Linux"},
                        Case{VosselVfsChoice::Swfs, "Attempting to create a virtual-filesystem instance outside the service"}}) {
    for (const bool offline : {true, false}) {
      SCOPED_TRACE(std::string(c.message) + (offline ? " offline" : " online"));
      auto server = std::make_shared<FakeServer>();
      call.call.context->local_only = offline;
      auto outcome = call.run(repository::create({.repository_url = "vossel://host.example/team/assets", .vfs = c.vfs},
                                                 target, {}, std::nullopt, fake_connector(server)));
      call.call.context->local_only = false;
      EXPECT_EQ(message_of(outcome), std::string("creating local repository on disk: ") + c.message);
      EXPECT_FALSE(server->asked);
      EXPECT_EQ(vossel::testing::read_file(target / ".vossel" / "id"), first_id);
    }
  }
}

// Force replaces a repository folder, never a file that merely holds its
// name: the user's file stays and the call fails.
// The system would stop reading the target at its NUL and make the folders
// of the creation at the shorter path, beside the user's own files.
TEST(Create, ATargetHoldingANulIsRefusedBeforeAnythingIsMade) {
  RepositoryCall call;
  const fs::path prefix = call.dir / "fresh";
  // std::string(1, '\0') puts one real NUL into the path; a C string would end there, leaving the
  // path "fresh".
  const fs::path target(prefix.string() + std::string(1, '\0') + "x");
  auto outcome = call.create(target, {.repository_url = "assets"});
  EXPECT_EQ(outcome.code, 4) << message_of(outcome);
  EXPECT_EQ(message_of(outcome), "invalid path: " + target.string());
  EXPECT_FALSE(fs::exists(prefix));
}

// The mount is public: a caller that skipped its own check must not get the
// repository folder made at the path before the NUL.
TEST(Create, TheInstanceMountRefusesATargetThatIsNotUtf8OrHoldsANul) {
  RepositoryCall call;
  const fs::path prefix = call.dir / "mounted";
  // The first keeps its bytes in valid UTF-8 but holds a NUL; the second holds none but ends in a
  // lone 0xe9.
  const std::vector<fs::path> targets{fs::path(prefix.string() + std::string(1, '\0') + "x"),
                                      fs::path(prefix.string() + "\xe9")};
  for (const fs::path& target : targets) {
    auto failure = call.run([&]() -> asio::awaitable<std::optional<RepositoryError>> {
      auto token = co_await acquire_repository_write_token(target);
      InstanceMountRequest request{target, RepositoryId{7}, branch::derive_branch_id_from_name("main"), "main",
                                   config::RepositoryConfig{}, false, {}};
      auto mounted = co_await create_instance_mount(std::move(request), token);
      if (mounted) co_return std::nullopt;
      co_return std::move(mounted).error();
    }());
    ASSERT_TRUE(failure) << "an instance was mounted at " << target;
    // The number is taken from an error made here, so the test depends on the kind and not on a
    // fixed code.
    EXPECT_EQ(failure->code(), RepositoryError::make(error_set::InvalidPath{""}).code()) << failure->display();
    EXPECT_EQ(failure->display().rfind("invalid path: ", 0), 0u) << failure->display();
  }
  // For the first target the name before the NUL is checked, since the system could not look
  // beyond it; the second is checked under its full name.
  EXPECT_FALSE(fs::exists(prefix));
  EXPECT_FALSE(fs::exists(targets[1]));
}

TEST(Create, ForceDoesNotRemoveAFileInPlaceOfTheRepositoryFolder) {
  RepositoryCall call;
  const fs::path target = call.dir / "file";
  fs::create_directories(target);
  vossel::testing::write_file(target / ".vossel", "notes");
  call.call.context->filter_bypass = true;
  auto outcome = call.create(target);
  // Error 20 is ENOTDIR on Linux: the removal treats the name as a folder and the system refuses.
  EXPECT_EQ(message_of(outcome),
            "removing previous repository in path " + target.string() + ": Not a directory (os error 20)");
  EXPECT_EQ(vossel::testing::read_file(target / ".vossel"), "notes");
  for (const auto& e : call.events()) EXPECT_NE(e.kind, kRepositoryCreatedEvent);
}

// The arguments go into the call's log: a text with a quote, a backslash or a
// line break stays inside its field and on its line.
TEST(CallArguments, CreateAndDumpFormsEscapeTheirTexts) {
  // In the raw strings a backslash is itself, so \n there means the two characters an escaped line
  // break must turn into. The choices are printed as numbers, both 0 here, and an absent text as
  // None. In the dump row the byte 0xff becomes U+FFFD, as in stored texts.
  const struct {
    std::string form;
    std::string expected;
  } cases[] = {
      {VosselRepositoryCreateArgs{"a\"b", "line\nINFO forged", "c\\d", VosselVfsChoice::None,
                                  VosselSharedStoreChoice::Inherit, "s\rt"}.debug(),
       R"(VosselRepositoryCreateArgs { repository_url: "a\"b", description: "line\nINFO forged", id: "c\\d", )"
       R"(vfs: 0, use_shared_store: 0, shared_store_path: "s\rt" })"},
      {VosselRepositoryDumpArgs{"r\"\n", std::string("p\\\xFF"), 2}.debug(),
       "VosselRepositoryDumpArgs { revision: Some(\"r\\\"\\n\"), path: Some(\"p\\\\\xEF\xBF\xBD\"), max_depth: 2 }"},
      {VosselRepositoryDumpArgs{std::nullopt, std::nullopt, 0}.debug(),
       "VosselRepositoryDumpArgs { revision: None, path: None, max_depth: 0 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.form, c.expected);
    // The form is one log entry and must stay on one line, so neither kind of line break may be
    // left in it.
    EXPECT_EQ(c.form.find_first_of("\r\n"), std::string::npos) << c.form;
  }
}

}  // namespace
}  // namespace vossel::repository
