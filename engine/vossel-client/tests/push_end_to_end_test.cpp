// Two working copies of one repository against the loopback host, through
// the public interface (branch creation and switching, which it does not
// offer, through the engine's own calls): a commit pushed from one is
// synchronised into the other, a push of a line that diverged from the
// server's is refused and changes nothing, so is a push answer that names
// no revision, branches are listed and described from the server,
// archiving a branch deletes it there, and a file's history starts at the
// server's head.

#include <gtest/gtest.h>

#include "server_copies_fixture.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/revision.hpp"
#include "sync_wiring.hpp"
#include "vossel/branch_push/push_target.hpp"
#include "vossel/branch_create/branch_create.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/grpc/repository_client.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/repository/write_token.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/switch/branch_switch.hpp"
#include "vossel/testing/log_capture.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <future>

namespace vossel::client::test {
namespace {

struct PushEndToEnd : ServerCopies {
  std::array<std::uint8_t, 32> commit_all(const fs::path& work, const std::string& message, bool may_reach_server = false) {
    const Ran staged = run([&](VosselEventCallback cb) {
      return file::stage(local_globals(work), file::VosselFileStageArgs{{work.string()}, 1, 0}, cb);
    });
    EXPECT_EQ(staged.status, 0) << staged.message();
    revision::VosselRevisionCommitWithMetadataArgs args;
    args.message = message;
    const Ran committed = run([&](VosselEventCallback cb) {
      return revision::commit_with_metadata(may_reach_server ? online(work) : local_globals(work), args, cb);
    });
    EXPECT_EQ(committed.status, 0) << committed.message();
    for (const auto& e : committed.events)
      if (auto stored = e.payload_as<vossel::storage::RevisionCommittedEvent>()) return stored->revision;
    ADD_FAILURE() << "no event 161";
    return {};
  }

  vossel::repository::CallOutcome engine_call(asio::awaitable<vossel::repository::CallOutcome> aw) {
    auto context = std::make_shared<vossel::storage::ExecutionContext>();
    context->local_only = true;
    asio::thread_pool pool(2);
    auto future = asio::co_spawn(
        pool, vossel::storage::carry_detail::run_with_context<vossel::repository::CallOutcome>(context, std::move(aw)),
        asio::use_future);
    auto outcome = future.get();
    pool.join();
    return outcome;
  }

  Ran push(const fs::path& work, std::uint8_t fast_forward = 0) {
    return run([&](VosselEventCallback cb) {
      return branch::push(online(work), branch::VosselBranchPushArgs{"", fast_forward}, cb);
    });
  }

  std::array<std::uint8_t, 32> server_revision(const fs::path& work) {
    const Ran info = run([&](VosselEventCallback cb) {
      return branch::info(online(work), branch::VosselBranchInfoArgs{"main", ""}, cb);
    });
    EXPECT_EQ(info.status, 0) << info.message();
    for (const auto& e : info.events)
      if (auto event = e.payload_as<branch::VosselBranchInfoEvent>()) return event->server_revision;
    ADD_FAILURE() << "no event 19";
    return {};
  }
};

TEST_F(PushEndToEnd, ACommitPushedFromOneCopyIsSyncedIntoTheOther) {
  vossel::testing::write_file(a / "a.txt", "alpha");
  vossel::testing::write_file(a / "big.txt", std::string(200'000, 'b'));
  const auto first = commit_all(a, "first");

  const Ran pushed = push(a);
  ASSERT_EQ(pushed.status, 0) << pushed.message();
  EXPECT_EQ(pushed.count(65), 1u);
  EXPECT_GE(pushed.count(75), 1u);
  EXPECT_EQ(server_revision(a), first);
  EXPECT_EQ(grpc::testing::calls_of(host.host, "BranchPush").size(), 1u);

  const Ran synced = run([&](VosselEventCallback cb) { return revision::sync(online(b), {}, cb); });
  ASSERT_EQ(synced.status, 0) << synced.message();
  EXPECT_EQ(vossel::testing::read_file(b / "a.txt"), "alpha");
  EXPECT_TRUE(vossel::testing::read_file(b / "big.txt") == std::string(200'000, 'b'));

  // The synced copy works on from there: a change, a commit on the pushed
  // revision, a push, and the first copy syncs it.
  vossel::testing::write_file(b / "a.txt", "alpha from b");
  fs::create_directories(b / "sub");
  vossel::testing::write_file(b / "sub" / "deep.txt", "deep");
  const auto second = commit_all(b, "second", true);
  ASSERT_NE(second, first);
  const Ran pushed_back = push(b);
  ASSERT_EQ(pushed_back.status, 0) << pushed_back.message();
  EXPECT_EQ(server_revision(b), second);
  const Ran synced_back = run([&](VosselEventCallback cb) { return revision::sync(online(a), {}, cb); });
  ASSERT_EQ(synced_back.status, 0) << synced_back.message();
  EXPECT_EQ(vossel::testing::read_file(a / "a.txt"), "alpha from b");
  EXPECT_EQ(vossel::testing::read_file(a / "sub" / "deep.txt"), "deep");

  // The server's listing names the branch at the last pushed revision.
  VosselGlobals remote = online(a);
  remote.remote = 1;
  const Ran listed = run([&](VosselEventCallback cb) { return branch::list(remote, {}, cb); });
  ASSERT_EQ(listed.status, 0) << listed.message();
  bool seen = false;
  for (const auto& e : listed.events)
    if (auto entry = e.payload_as<vossel::storage::BranchListEntry>()) {
      EXPECT_TRUE(entry->remote);
      if (entry->name == "main") seen = entry->head == second;
    }
  EXPECT_TRUE(seen);
}

// The bytes a push uploaded, from its upload-end events.
std::uint64_t uploaded_bytes(const Ran& ran) {
  std::uint64_t total = 0;
  for (const auto& e : ran.events)
    if (e.kind == branch_push::kUploadEndEvent)
      if (auto upload = e.payload_as<branch_push::FragmentUploadEndEvent>()) total += upload->bytes_done;
  return total;
}

// A copy that has not synced the server's newest revision still starts a
// file's history there, also when it asks the server alone.
TEST_F(PushEndToEnd, FileHistoryStartsAtTheServersHead) {
  vossel::testing::write_file(a / "f.txt", "one");
  commit_all(a, "first");
  ASSERT_EQ(push(a).status, 0);
  const Ran synced = run([&](VosselEventCallback cb) { return revision::sync(online(b), {}, cb); });
  ASSERT_EQ(synced.status, 0) << synced.message();
  vossel::testing::write_file(a / "f.txt", "two");
  const auto second = commit_all(a, "second");
  ASSERT_EQ(push(a).status, 0);

  VosselGlobals remote_only = online(b);
  remote_only.remote = 1;
  struct Case {
    std::string name;
    VosselGlobals globals;
    std::string revision;
  };
  const std::vector<Case> cases{{"both sides", online(b), ""},
                                {"remote only", remote_only, ""},
                                {"a revision number only the server knows", online(b), "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran history = run([&](VosselEventCallback cb) {
      return file::history(c.globals, file::VosselFileHistoryArgs{"f.txt", c.revision, "", 0, 0}, cb);
    });
    EXPECT_EQ(history.status, 0) << history.message();
    std::vector<std::array<std::uint8_t, 32>> versions;
    for (const auto& e : history.events)
      if (auto entry = e.payload_as<vossel::storage::FileHistoryEntryEvent>()) versions.push_back(entry->revision);
    EXPECT_EQ(versions.size(), 2u);
    if (!versions.empty()) {
      EXPECT_EQ(versions.front(), second);
    }
  }
}

TEST_F(PushEndToEnd, ASecondPushAfterAOneByteChangeUploadsOnlyTheNewChunks) {
  constexpr std::size_t kSize = 1 << 20;
  std::string content(kSize, '\0');
  std::uint32_t x = 12345;
  for (auto& c : content) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  vossel::testing::write_file(a / "large.bin", content);
  commit_all(a, "first");
  const Ran first = push(a);
  ASSERT_EQ(first.status, 0) << first.message();
  EXPECT_GE(uploaded_bytes(first), kSize) << "the first push uploads the whole file";

  content[kSize / 2] ^= 0x5a;
  vossel::testing::write_file(a / "large.bin", content);
  commit_all(a, "one byte");
  const Ran second = push(a);
  ASSERT_EQ(second.status, 0) << second.message();
  EXPECT_GT(uploaded_bytes(second), 0u);
  EXPECT_LT(uploaded_bytes(second), kSize) << "only the changed chunks go up";
}

TEST_F(PushEndToEnd, ADivergedLineIsRefusedAndChangesNothing) {
  vossel::testing::write_file(a / "a.txt", "alpha");
  const auto first = commit_all(a, "first");
  ASSERT_EQ(push(a).status, 0);

  // The other copy made its own line from the empty repository.
  vossel::testing::write_file(b / "b.txt", "theirs");
  const auto theirs = commit_all(b, "theirs");
  ASSERT_NE(theirs, first);
  const Ran refused = push(b);
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.message(), "Branch has diverged, sync to merge remote changes");
  EXPECT_EQ(refused.count(65), 1u) << "the diverged line is announced";
  EXPECT_EQ(server_revision(a), first) << "the server keeps its line";
  EXPECT_EQ(grpc::testing::calls_of(host.host, "BranchPush").size(), 1u);
}

// A push answer that says the revision was taken, or merged, without naming
// the revision is refused: the local branch keeps its head, nothing is
// announced as renumbered, and a later push sends the line again.
TEST_F(PushEndToEnd, APushAnswerThatNamesNoRevisionIsRefused) {
  struct Case {
    std::string name;
    std::string answer_hex;  // a BranchPushResponse
  };
  const std::vector<Case> cases{{"merged by the server, no signature", "1801"},
                                {"numbered by the server, no signature", "1007"},
                                {"merged and numbered, a short signature", "0a03abcdef10071801"}};
  std::array<std::uint8_t, 32> head{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vossel::testing::write_file(a / "a.txt", c.name);
    head = commit_all(a, c.name);
    host.host.grpc_fault({{"method", "BranchPush"}, {"answer_hex", c.answer_hex}});
    const Ran refused = push(a);
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.message().find("the server sent an answer this version does not understand"), std::string::npos)
        << refused.message();
    EXPECT_EQ(refused.count(branch_push::kRevisionRenumberedEvent), 0u);
    const Ran info = run([&](VosselEventCallback cb) {
      return branch::info(online(a), branch::VosselBranchInfoArgs{"main", ""}, cb);
    });
    ASSERT_EQ(info.status, 0) << info.message();
    bool described = false;
    for (const auto& e : info.events)
      if (auto event = e.payload_as<branch::VosselBranchInfoEvent>()) {
        described = true;
        EXPECT_EQ(hex_of(event->local_revision), hex_of(head));
      }
    EXPECT_TRUE(described);
  }
  host.host.grpc_reset();
  const Ran pushed = push(a);
  ASSERT_EQ(pushed.status, 0) << pushed.message();
  EXPECT_EQ(hex_of(server_revision(a)), hex_of(head));
}

// However many of the server's revisions the pushing copy does not hold,
// the server's line is listed back to its start and the push is refused as
// diverged (the copies' lines share no revision).
TEST_F(PushEndToEnd, ALineDivergedByServerRevisionsNotHeldHereIsRefused) {
  vossel::testing::write_file(b / "b.txt", "theirs");
  commit_all(b, "theirs");
  for (const char* text : {"one", "two", "three"}) {
    vossel::testing::write_file(a / "a.txt", text);
    commit_all(a, text);
    ASSERT_EQ(push(a).status, 0);
  }
  const Ran refused = push(b);
  EXPECT_EQ(refused.message(), "Branch has diverged, sync to merge remote changes");
  EXPECT_EQ(grpc::testing::calls_of(host.host, "BranchPush").size(), 3u);
}

TEST_F(PushEndToEnd, ArchivingABranchDeletesItOnTheServer) {
  vossel::testing::write_file(a / "a.txt", "alpha");
  commit_all(a, "first");
  ASSERT_EQ(push(a).status, 0);
  auto created = engine_call(vossel::branch::create(vossel::branch::VosselBranchCreateArgs{"topic", "", std::nullopt}, a));
  ASSERT_TRUE(created.ok()) << created.message.value_or("");
  const Ran pushed = run([&](VosselEventCallback cb) {
    return branch::push(online(a), branch::VosselBranchPushArgs{"topic", 0}, cb);
  });
  ASSERT_EQ(pushed.status, 0) << pushed.message();
  EXPECT_EQ(grpc::testing::calls_of(host.host, "BranchCreate").size(), 1u) << "main came with the repository";
  vossel::sync::VosselBranchSwitchArgs to_main;
  to_main.branch = "main";
  auto switched = engine_call(branch_switch::switch_branch_call(to_main, a, detail::local_sync_services()));
  ASSERT_TRUE(switched.ok()) << switched.message.value_or("");
  const Ran archived = run([&](VosselEventCallback cb) {
    return branch::archive(online(a), branch::VosselBranchArchiveArgs{"topic"}, cb);
  });
  ASSERT_EQ(archived.status, 0) << archived.message();
  EXPECT_EQ(grpc::testing::calls_of(host.host, "BranchDelete").size(), 1u);
}

// Branch information of a local-only call comes from this copy alone: the
// server, which knows the branch, hears nothing of the call, and no
// connection to it is begun.
TEST_F(PushEndToEnd, LocalOnlyBranchInformationNeverReachesTheServer) {
  vossel::testing::write_file(a / "a.txt", "alpha");
  const auto first = commit_all(a, "first");
  ASSERT_EQ(push(a).status, 0);
  ASSERT_EQ(server_revision(a), first);
  const auto heard_nothing = [&](std::size_t heard_before, const vossel::testing::LogCapture& log) {
    std::string heard;
    const auto record = host.host.record();
    for (std::size_t i = heard_before; i < record.size(); ++i) heard += " " + record[i].value("method", "?");
    EXPECT_EQ(record.size(), heard_before) << "the server heard:" << heard;
    // Nor is a connection (its sign-in included) as much as begun.
    for (const auto& line : log.lines())
      EXPECT_FALSE(line.target.starts_with("vossel_transport")) << line.target << ": " << line.message;
  };
  {
    SCOPED_TRACE("info");
    const std::size_t heard_before = host.host.record().size();
    vossel::testing::LogCapture log(base::kLogTrace);
    const Ran info = run([&](VosselEventCallback cb) {
      return branch::info(local_globals(a), branch::VosselBranchInfoArgs{"main", ""}, cb);
    });
    ASSERT_EQ(info.status, 0) << info.message();
    ASSERT_EQ(info.count(branch::kBranchInfoEventKind), 1u);
    const auto* event = info.events.front().payload_as<branch::VosselBranchInfoEvent>();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->local_revision, first);
    EXPECT_EQ(event->server_revision, (std::array<std::uint8_t, 32>{}));
    heard_nothing(heard_before, log);
  }
  {
    SCOPED_TRACE("list");
    const std::size_t heard_before = host.host.record().size();
    vossel::testing::LogCapture log(base::kLogTrace);
    const Ran listed = run([&](VosselEventCallback cb) {
      return branch::list(local_globals(a), branch::VosselBranchListArgs{}, cb);
    });
    ASSERT_EQ(listed.status, 0) << listed.message();
    EXPECT_GE(listed.events.size(), 2u) << "the branch and the completion";
    heard_nothing(heard_before, log);
  }
}

// A branch name arrives as interface text: bytes that are no UTF-8 read as
// the replacement character, as the branch's creation read them.
TEST_F(PushEndToEnd, ABranchNameIsReadAsLossyText) {
  vossel::testing::write_file(a / "a.txt", "alpha");
  commit_all(a, "first");
  ASSERT_EQ(push(a).status, 0);
  auto created =
      engine_call(vossel::branch::create(vossel::branch::VosselBranchCreateArgs{"topic\xff", "", std::nullopt}, a));
  ASSERT_TRUE(created.ok()) << created.message.value_or("");
  const Ran pushed = run([&](VosselEventCallback cb) {
    return branch::push(online(a), branch::VosselBranchPushArgs{"topic\xff", 0}, cb);
  });
  ASSERT_EQ(pushed.status, 0) << pushed.message();
  EXPECT_EQ(grpc::testing::calls_of(host.host, "BranchCreate").size(), 1u) << "the branch is made on the server";
}

// The names and ids of a branch listing's entries.
std::vector<std::pair<std::string, vossel::storage::Id16>> listed_branches(const Ran& listed) {
  std::vector<std::pair<std::string, vossel::storage::Id16>> out;
  for (const auto& e : listed.events)
    if (auto entry = e.payload_as<vossel::storage::BranchListEntry>()) out.emplace_back(entry->name, entry->id);
  return out;
}

// The kinds of the listing events of `ran` and the remote flag of each.
std::vector<std::pair<std::uint32_t, bool>> listing_events(const Ran& ran) {
  std::vector<std::pair<std::uint32_t, bool>> out;
  for (const auto& e : ran.events) {
    if (auto start = e.payload_as<vossel::storage::BranchListStartEvent>()) out.emplace_back(e.kind, start->remote);
    if (auto entry = e.payload_as<vossel::storage::BranchListEntry>()) out.emplace_back(e.kind, entry->remote);
    if (auto end = e.payload_as<vossel::storage::BranchListPassEvent>()) out.emplace_back(e.kind, end->remote);
  }
  return out;
}

// A working copy whose current anchor cannot be loaded (its branch record
// gone, no legacy file) still lists the server's branches, which mark no
// current one; its own listing starts and then fails on the anchor.
TEST_F(PushEndToEnd, TheServerListingDoesNotReadTheCurrentAnchor) {
  vossel::testing::write_file(a / "a.txt", "alpha");
  commit_all(a, "first");
  ASSERT_EQ(push(a).status, 0);
  auto context = std::make_shared<vossel::storage::ExecutionContext>();
  context->local_only = true;
  const std::optional<std::string> broken = vossel::testing::run_on_pool(
      vossel::storage::carry_detail::run_with_context<std::string>(context, [](fs::path path) -> asio::awaitable<std::string> {
        auto token = co_await vossel::repository::acquire_repository_write_token(path);
        auto opened = co_await vossel::repository::open_repository_for_call(token, path);
        if (!opened) co_return opened.error().display();
        std::error_code ec;
        fs::remove((*opened)->engine_folder / vossel::repository::kLegacyCurrentAnchorFile, ec);
        auto cleared = co_await vossel::repository::store_current_anchor_branch(**opened, vossel::repository::BranchId{});
        if (!cleared) co_return cleared.error().display();
        auto flushed = co_await vossel::repository::flush_repository_stores((*opened)->record->stores, "flushing");
        co_return flushed ? std::string() : flushed.error().display();
      }(a)));
  ASSERT_EQ(broken.value_or("did not finish"), "");

  const Ran local = run([&](VosselEventCallback cb) { return branch::list(local_globals(a), {}, cb); });
  EXPECT_NE(local.status, 0);
  EXPECT_EQ(listing_events(local), (std::vector<std::pair<std::uint32_t, bool>>{{14, false}})) << local.message();

  VosselGlobals remote = online(a);
  remote.remote = 1;
  const Ran listed = run([&](VosselEventCallback cb) { return branch::list(remote, {}, cb); });
  ASSERT_EQ(listed.status, 0) << listed.message();
  EXPECT_EQ(listing_events(listed),
            (std::vector<std::pair<std::uint32_t, bool>>{{14, true}, {15, true}, {16, true}}));
}

// A copy on no branch follows the default branch from the metadata record;
// with its pointer to the record gone, the repository service supplies it.
TEST_F(PushEndToEnd, ACopyWithoutTheMetadataPointerAsksTheServerForIt) {
  vossel::testing::write_file(a / "f.txt", "one");
  const auto first = commit_all(a, "first");
  ASSERT_EQ(push(a).status, 0);
  struct Dropped {
    vossel::storage::Id16 id{};
    vossel::storage::Hash32 address{};
  } dropped;
  auto context = std::make_shared<vossel::storage::ExecutionContext>();
  context->local_only = true;
  const std::optional<std::string> broken = vossel::testing::run_on_pool(
      vossel::storage::carry_detail::run_with_context<std::string>(
          context, [](fs::path path, Dropped* out) -> asio::awaitable<std::string> {
            auto token = co_await vossel::repository::acquire_repository_write_token(path);
            auto opened = co_await vossel::repository::open_repository_for_call(token, path);
            if (!opened) co_return opened.error().display();
            const auto& repo = **opened;
            auto address = co_await vossel::repository::load_repository_metadata(repo);
            if (!address) co_return address.error().display();
            *out = {repo.id(), *address};
            auto cleared = co_await vossel::repository::store_current_anchor_branch(repo, vossel::repository::BranchId{});
            if (!cleared) co_return cleared.error().display();
            const auto key =
                vossel::repository::derive_mutable_store_key(vossel::repository::kRepositoryMetadataRecord, repo.id());
            auto gone = co_await repo.record->stores.mutable_store->store(repo.id(), key.key, {},
                                                                          static_cast<std::uint32_t>(key.key_class));
            if (!gone) co_return "pointer not dropped";
            auto flushed = co_await vossel::repository::flush_repository_stores(repo.record->stores, "flushing");
            co_return flushed ? std::string() : flushed.error().display();
          }(a, &dropped)));
  ASSERT_EQ(broken.value_or("did not finish"), "");
  auto service = vossel::testing::run_on_pool(grpc::connect_repository_client(
      grpc::ServiceClientOptions{host.host.grpcs_url(), {}, "server", "repository", false, {}}));
  ASSERT_TRUE(service && *service);
  auto recorded = vossel::testing::run_on_pool((**service)->repository_metadata_set(dropped.id, {}, dropped.address));
  ASSERT_TRUE(recorded && *recorded && (*recorded)->applied);

  // A copy on no branch follows the default branch named by the record.
  const Ran history = run([&](VosselEventCallback cb) {
    return file::history(online(a), file::VosselFileHistoryArgs{"f.txt", "", "", 0, 0}, cb);
  });
  ASSERT_EQ(history.status, 0) << history.message();
  std::vector<std::array<std::uint8_t, 32>> versions;
  for (const auto& e : history.events)
    if (auto entry = e.payload_as<vossel::storage::FileHistoryEntryEvent>()) versions.push_back(entry->revision);
  EXPECT_EQ(versions, (std::vector<std::array<std::uint8_t, 32>>{first}));
  EXPECT_FALSE(grpc::testing::calls_of(host.host, "RepositoryGet").empty());
}

// A branch the other copy pushed, which this copy never fetched, is found
// on the server by the merge start and merged, its parents taken from the
// server's record of it.
TEST_F(PushEndToEnd, MergingABranchOnlyTheServerHasFindsItThere) {
  vossel::testing::write_file(a / "a.txt", "alpha");
  commit_all(a, "first");
  ASSERT_EQ(push(a).status, 0);
  const Ran synced = run([&](VosselEventCallback cb) { return revision::sync(online(b), {}, cb); });
  ASSERT_EQ(synced.status, 0) << synced.message();
  auto created =
      engine_call(vossel::branch::create(vossel::branch::VosselBranchCreateArgs{"feature", "", std::nullopt}, b));
  ASSERT_TRUE(created.ok()) << created.message.value_or("");
  vossel::testing::write_file(b / "f.txt", "from feature");
  commit_all(b, "feature work", true);
  const Ran pushed = run([&](VosselEventCallback cb) {
    return branch::push(online(b), branch::VosselBranchPushArgs{"feature", 0}, cb);
  });
  ASSERT_EQ(pushed.status, 0) << pushed.message();
  VosselGlobals remote = online(a);
  remote.remote = 1;
  const Ran listed = run([&](VosselEventCallback cb) { return branch::list(remote, {}, cb); });
  ASSERT_EQ(listed.status, 0) << listed.message();
  std::optional<vossel::storage::Id16> feature;
  for (const auto& [name, id] : listed_branches(listed))
    if (name == "feature") feature = id;
  ASSERT_TRUE(feature);

  const std::size_t asked_before = grpc::testing::calls_of(host.host, "BranchGet").size();
  branch::VosselBranchMergeStartArgs args;
  args.branch = "feature";
  args.message = "merge feature";
  const Ran merged = run([&](VosselEventCallback cb) { return branch::merge_start(online(a), args, cb); });
  ASSERT_EQ(merged.status, 0) << merged.message();
  EXPECT_GT(grpc::testing::calls_of(host.host, "BranchGet").size(), asked_before) << "the name is asked of the server";
  EXPECT_EQ(vossel::testing::read_file(a / "f.txt"), "from feature");
}

// A branch only the server has (the other copy pushed it) is deleted there,
// by its name or its id, and the copy that archived it keeps no record of it;
// a name neither side knows, or a server that cannot answer, deletes nothing.
TEST_F(PushEndToEnd, ArchivingABranchOnlyTheServerHasDeletesItThereAlone) {
  vossel::testing::write_file(a / "a.txt", "alpha");
  commit_all(a, "first");
  ASSERT_EQ(push(a).status, 0);
  auto server_branches = [&] {
    VosselGlobals remote = online(a);
    remote.remote = 1;
    const Ran listed = run([&](VosselEventCallback cb) { return branch::list(remote, {}, cb); });
    EXPECT_EQ(listed.status, 0) << listed.message();
    return listed_branches(listed);
  };
  auto on_server = [&](const std::string& name) {
    for (const auto& [listed, id] : server_branches())
      if (listed == name) return std::optional<vossel::storage::Id16>(id);
    return std::optional<vossel::storage::Id16>();
  };

  struct Case {
    const char* name;
    bool by_id;
    bool server_down;
    std::int32_t status;
  } cases[] = {
      {"by-name", false, false, 0},
      {"by-id", true, false, 0},
      // Kept as the outage it is, so that the back end can tell it apart.
      {"server-down", false, true, 28},
  };
  std::size_t deletes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = engine_call(vossel::branch::create(vossel::branch::VosselBranchCreateArgs{c.name, "", std::nullopt}, a));
    ASSERT_TRUE(created.ok()) << created.message.value_or("");
    const Ran pushed = run([&](VosselEventCallback cb) {
      return branch::push(online(a), branch::VosselBranchPushArgs{c.name, 0}, cb);
    });
    ASSERT_EQ(pushed.status, 0) << pushed.message();
    const auto id = on_server(c.name);
    ASSERT_TRUE(id);
    if (c.server_down) host.host.grpc_fault({{"method", "BranchGet"}, {"code", 14}, {"message", "unreachable"}, {"count", -1}});
    const std::string reference = c.by_id ? vossel::branch::branch_hex(*id) : std::string(c.name);
    const Ran archived = run([&](VosselEventCallback cb) {
      return branch::archive(online(b), branch::VosselBranchArchiveArgs{reference}, cb);
    });
    host.host.grpc_reset();
    EXPECT_EQ(archived.status, c.status) << archived.message();
    if (!c.server_down) ++deletes;
    EXPECT_EQ(grpc::testing::calls_of(host.host, "BranchDelete").size(), deletes);
    EXPECT_EQ(on_server(c.name).has_value(), c.server_down);
  }
  const Ran unknown = run([&](VosselEventCallback cb) {
    return branch::archive(online(b), branch::VosselBranchArchiveArgs{"nowhere"}, cb);
  });
  EXPECT_EQ(unknown.status, 87);
  EXPECT_EQ(unknown.message(), "branch not found: nowhere");
  EXPECT_EQ(grpc::testing::calls_of(host.host, "BranchDelete").size(), deletes);

  // Nothing of the server's branches was taken in by the copy that archived
  // them: no name, no record, archived or not.
  const Ran local = run([&](VosselEventCallback cb) {
    return branch::list(local_globals(b), branch::VosselBranchListArgs{1}, cb);
  });
  ASSERT_EQ(local.status, 0) << local.message();
  for (const auto& [name, id] : listed_branches(local)) EXPECT_EQ(name, "main");
}

// A push whose call the server carried out but whose answer was lost is
// sent again by the call frame; meeting its own first send, it succeeds, and
// the server holds the branch once.
TEST_F(PushEndToEnd, APushWhoseAnswerWasLostSucceedsAndLeavesOneBranch) {
  vossel::testing::write_file(a / "a.txt", "alpha");
  commit_all(a, "first");
  ASSERT_EQ(push(a).status, 0);
  grpc::SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  const struct {
    const char* method;
    const char* branch;
  } cases[] = {{"BranchCreate", "topic"}, {"BranchPush", "other"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto created =
        engine_call(vossel::branch::create(vossel::branch::VosselBranchCreateArgs{c.branch, "", std::nullopt}, a));
    ASSERT_TRUE(created.ok()) << created.message.value_or("");
    vossel::testing::write_file(a / "a.txt", std::string("on ") + c.branch);
    const auto committed = commit_all(a, c.branch);
    const std::size_t sent = grpc::testing::calls_of(host.host, c.method).size();
    host.host.grpc_fault({{"method", c.method}, {"code", 14}, {"message", "answer lost"}, {"after_apply", true}});
    const Ran pushed = run([&](VosselEventCallback cb) {
      return branch::push(online(a), branch::VosselBranchPushArgs{c.branch, 0}, cb);
    });
    EXPECT_EQ(pushed.status, 0) << pushed.message();
    EXPECT_EQ(grpc::testing::calls_of(host.host, c.method).size(), sent + 2);
    VosselGlobals remote = online(a);
    remote.remote = 1;
    const Ran listed = run([&](VosselEventCallback cb) { return branch::list(remote, {}, cb); });
    ASSERT_EQ(listed.status, 0) << listed.message();
    int named = 0;
    for (const auto& e : listed.events)
      if (auto entry = e.payload_as<vossel::storage::BranchListEntry>(); entry && entry->name == c.branch) {
        ++named;
        EXPECT_EQ(entry->head, committed);
      }
    EXPECT_EQ(named, 1);
  }
  grpc::SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000),
                                                      std::chrono::milliseconds(30000));
}

// The storage calls of a push carry the push's call identifier as their
// correlation id: the caller's, else a new UUID version 4 for each call.
TEST_F(PushEndToEnd, StorageCallsCarryTheCallsIdentifierAsTheirCorrelationId) {
  auto correlation_of_last_put = [&] {
    const auto puts = grpc::testing::calls_of(host.host, "Put");
    return puts.empty() ? std::string() : grpc::testing::metadata_of(puts.back(), "x-morrane-correlation-id");
  };
  std::vector<std::string> made;
  int round = 0;
  for (const std::string given : {"", "push-call-7", ""}) {
    SCOPED_TRACE(given);
    vossel::testing::write_file(a / "a.txt", "round " + std::to_string(++round));
    commit_all(a, "round " + std::to_string(round));
    VosselGlobals globals = online(a);
    globals.call_id = given;
    const Ran pushed = run([&](VosselEventCallback cb) { return branch::push(globals, branch::VosselBranchPushArgs{}, cb); });
    ASSERT_EQ(pushed.status, 0) << pushed.message();
    const std::string sent = correlation_of_last_put();
    if (!given.empty()) {
      EXPECT_EQ(sent, given);
      continue;
    }
    ASSERT_EQ(sent.size(), 36u) << sent;
    EXPECT_EQ(sent[14], '4') << sent;
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(sent[at], '-') << sent;
    EXPECT_NE(std::string("89ab").find(sent[19]), std::string::npos) << sent;
    made.push_back(sent);
  }
  ASSERT_EQ(made.size(), 2u);
  EXPECT_NE(made[0], made[1]) << "each call gets its own";
}

}  // namespace
}  // namespace vossel::client::test

namespace vossel::client::test {
namespace {

// The host ends while a sync waits on its stored content: the sync fails in
// words, the copy keeps its files, and once the host is back on the same
// folder and addresses a sync takes the change in.
TEST_F(PushEndToEnd, AHostThatEndsDuringASyncFailsItInWordsAndLosesNothing) {
  vossel::testing::write_file(a / "a.txt", "alpha");
  commit_all(a, "first");
  ASSERT_EQ(push(a).status, 0);
  ASSERT_EQ(run([&](VosselEventCallback cb) { return revision::sync(online(b), {}, cb); }).status, 0);
  vossel::testing::write_file(a / "a.txt", "beta");
  commit_all(a, "second");
  ASSERT_EQ(push(a).status, 0);
  vossel::testing::write_file(b / "mine.txt", "not committed");

  const auto ports = host.host.ports();
  // The reconnect attempts keep their number; only their waits shrink.
  grpc::SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  host.host.grpc_fault({{"method", "Get"}, {"item_delay_ms", 600000}, {"count", -1}});
  host.host.clear_record();
  auto syncing = std::async(std::launch::async, [&] {
    return run([&](VosselEventCallback cb) { return revision::sync(online(b), {}, cb); });
  });
  while (grpc::testing::calls_of(host.host, "Get/item").empty())
    ASSERT_EQ(syncing.wait_for(std::chrono::milliseconds(5)), std::future_status::timeout);
  host.host.stop();
  const Ran cut = syncing.get();
  grpc::SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000),
                                                      std::chrono::milliseconds(30000));
  EXPECT_NE(cut.status, 0);
  EXPECT_EQ(cut.message(), "Disconnected from server");
  EXPECT_EQ(vossel::testing::read_file(b / "a.txt"), "alpha");
  EXPECT_EQ(vossel::testing::read_file(b / "mine.txt"), "not committed");

  vossel::host::HostProcess again(VOSSEL_HOST_PROGRAM, host.folder.path(), ports);
  const Ran synced = run([&](VosselEventCallback cb) { return revision::sync(online(b), {}, cb); });
  ASSERT_EQ(synced.status, 0) << synced.message();
  EXPECT_EQ(vossel::testing::read_file(b / "a.txt"), "beta");
  EXPECT_EQ(vossel::testing::read_file(b / "mine.txt"), "not committed");
}

}  // namespace
}  // namespace vossel::client::test
