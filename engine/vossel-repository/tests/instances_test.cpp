/*
 * Checks the records that tie a working copy to its repository: its current and staged anchors,
 * its branch, and the list of registered instances. Most tests create a working copy in a
 * temporary folder, run a coroutine on an opened repository handle and carry plain results out, so
 * that the assertions can run outside the coroutine. The anchor tests cover legacy files in the
 * .vossel folder, which a reading open uses as a fallback and a writing open moves into the
 * mutable store. The instance tests register paths under chosen ids and follow how they are
 * classified, recovered and retired. The last two check key derivation and a rule of the
 * configuration.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "forwarding_mutable_storage.hpp"
#include "repository_fixture.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/instances.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::repository {
namespace {

namespace fs = std::filesystem;
using test::RepositoryCall;

// A full legacy file is 48 bytes: a 32-byte anchor followed by a 16-byte branch id. Only the first
// byte of each part is set, which is enough to tell values apart. The size check keeps the branch
// byte inside the string when a shorter size is asked for.
std::string legacy_bytes(std::uint8_t anchor, std::uint8_t branch, std::size_t size = 48) {
  std::string out(size, '\0');
  out[0] = static_cast<char>(anchor);
  if (size > 32) out[32] = static_cast<char>(branch);
  return out;
}

// Values and error texts are copied out of the coroutine, so a test can examine them after the
// repository handle is gone.
struct Anchors {
  std::optional<CurrentAnchor> current;
  std::string current_error;
  std::optional<state::Hash32> staged;
  // What the anchor-record reader of the file, info and sync calls gives.
  std::optional<CurrentAnchorRecord> record;
  std::string record_error;
};

// The mode matters beyond permissions: opening with Write also migrates legacy files before
// anything is read here, while the default Read leaves them where they are.
Anchors read_anchors(RepositoryCall& call, const fs::path& work, AccessMode mode = AccessMode::Read) {
  return call.with_repository<Anchors>(
      work,
      [](SharedRepository repo) -> asio::awaitable<Anchors> {
        Anchors out;
        auto current = co_await poll_load_current_anchor(*repo);
        if (current) out.current = *current;
        else out.current_error = current.error().display();
        // A failed read leaves the field empty, just as having nothing staged does, so an empty
        // value does not tell the two apart.
        auto staged = co_await poll_load_staged_anchor(*repo);
        if (staged) out.staged = *staged;
        auto record = co_await load_current_anchor_record(*repo);
        if (record) out.record = *record;
        else out.record_error = record.error().display();
        co_return out;
      },
      mode);
}

TEST(LegacyAnchors, AreReadOnlyWhileTheStoreHoldsNoAnchor) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  // The instance is made without the full create call used elsewhere, so the store holds no anchor
  // entry that would hide the legacy files.
  ASSERT_TRUE(call.run(create_repository_instance(work, {RepositoryId{1}, InstanceId{2}})));
  const fs::path folder = work / ".vossel";

  // Neither entry nor file: the current anchor is missing, nothing staged.
  auto none = read_anchors(call, work);
  EXPECT_FALSE(none.current);
  EXPECT_EQ(none.current_error, "anchor branch is missing");
  EXPECT_FALSE(none.record);
  EXPECT_EQ(none.record_error, "anchor branch is missing");
  EXPECT_FALSE(none.staged);

  // A 47-byte file is refused; 60 bytes are fine, the tail ignored.
  vossel::testing::write_file(folder / "current", legacy_bytes(0xA1, 0xB1, 47));
  // At 47 bytes the branch id is one byte short. A reading open reports this as a missing anchor,
  // whereas a writing open fails outright, as the next test shows.
  EXPECT_EQ(read_anchors(call, work).current_error, "anchor branch is missing");
  vossel::testing::write_file(folder / "current", legacy_bytes(0xA1, 0xB1, 60));
  vossel::testing::write_file(folder / "staged", legacy_bytes(0xC1, 0));
  // The capture sits in an optional so that it can end right after the one read it is meant for.
  // The lines are copied out before the reset.
  std::optional<vossel::testing::LogCapture> log(std::in_place, base::kLogTrace, "vossel_revision::instance");
  auto legacy = read_anchors(call, work);
  const auto lines = log->lines();
  log.reset();
  // A fallback every old working copy takes: not worth an info line.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const vossel::testing::LogLine& l) {
    return l.message == "Loaded current anchor from legacy file (mutable store keys absent)";
  }));
  // This loop would pass if no line matched, but the any_of above has already made sure that there
  // is one.
  for (const auto& l : lines)
    if (l.message.starts_with("Loaded current anchor")) {
      EXPECT_EQ(l.level, base::kLogDebug);
    }
  ASSERT_TRUE(legacy.current);
  EXPECT_EQ(legacy.current->anchor[0], 0xA1);
  EXPECT_EQ(legacy.current->branch[0], 0xB1);
  ASSERT_TRUE(legacy.record) << legacy.record_error;
  // The two readers take separate calls to get here, so they are compared with each other and not
  // just with the file.
  EXPECT_EQ(legacy.record->revision, legacy.current->anchor);
  EXPECT_EQ(legacy.record->branch, legacy.current->branch);
  ASSERT_TRUE(legacy.staged);
  EXPECT_EQ((*legacy.staged)[0], 0xC1);

  // A staged file of zeros names nothing.
  vossel::testing::write_file(folder / "staged", legacy_bytes(0, 0));
  // The file has its full length, so it is the zero hash, not a short read, that makes it count as
  // nothing staged.
  EXPECT_FALSE(read_anchors(call, work).staged);
}

// Migration runs once for a store without an anchor. After that the store decides, and a legacy
// file that reappears must not replace the newer value.
TEST(LegacyAnchors, AWritingOpenMigratesThemOnceAndAStaleFileNeverRollsBack) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.run(create_repository_instance(work, {RepositoryId{1}, InstanceId{2}})));
  const fs::path folder = work / ".vossel";
  vossel::testing::write_file(folder / "current", legacy_bytes(0xA1, 0xB1));
  vossel::testing::write_file(folder / "staged", legacy_bytes(0xC1, 0));

  // The migration happens during the open, so the anchors read here already come from the store.
  auto migrated = read_anchors(call, work, AccessMode::Write);
  ASSERT_TRUE(migrated.current) << migrated.current_error;
  EXPECT_EQ(migrated.current->anchor[0], 0xA1);
  EXPECT_FALSE(fs::exists(folder / "current"));
  EXPECT_FALSE(fs::exists(folder / "staged"));
  // The file is kept under a new name, so its bytes remain available after the move.
  EXPECT_TRUE(fs::exists(folder / "current.migrated"));

  // The working copy moves on; an old "current" that turns up again (a
  // restored backup) is set aside, not applied.
  ASSERT_TRUE(call.with_repository<bool>(work, [](SharedRepository repo) -> asio::awaitable<bool> {
    // Only the revision is replaced. The branch keeps its migrated value, which is why 0xB1 is
    // still expected further down.
    state::Hash32 next{};
    next[0] = 0xA2;
    co_return (co_await store_current_anchor(*repo, next)).has_value();
  }));
  vossel::testing::write_file(folder / "current", legacy_bytes(0xA1, 0xB1));
  // The store now holds 0xA2, so the file with 0xA1 is moved out of the way without being applied.
  auto after = read_anchors(call, work, AccessMode::Write);
  ASSERT_TRUE(after.current);
  EXPECT_EQ(after.current->anchor[0], 0xA2);
  EXPECT_EQ(after.current->branch[0], 0xB1);
  EXPECT_FALSE(fs::exists(folder / "current"));

  // A damaged legacy file fails the writing open.
  const fs::path other = call.dir / "other";
  // A separate working copy is needed here: its store has no anchor yet, so the open has to read
  // the damaged file.
  ASSERT_TRUE(call.run(create_repository_instance(other, {RepositoryId{3}, InstanceId{4}})));
  vossel::testing::write_file(other / ".vossel" / "current", legacy_bytes(0xA1, 0xB1, 47));
  auto failed = call.run([&]() -> asio::awaitable<RepositoryResult<SharedRepository>> {
    // The write token is taken first, because the open receives it as an argument along with the
    // path it covers.
    auto token = co_await acquire_repository_write_token(other);
    co_return co_await open_repository_for_call(token, other, AccessMode::Write);
  }());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(vossel::testing::has_context(failed.error(), "Failed to deserialize repository anchor"));
  // The displayed text joins the outer step with the inner reason, so both parts are fixed here.
  EXPECT_EQ(failed.error().display(), "Failed to deserialize repository anchor: anchor file ended before the anchor length");
}

// A directory stands where the file should be, so something exists under that name but cannot be
// read. The open must report that and not carry on as if there were no legacy anchor.
TEST(LegacyAnchors, AnUnreadableFileFailsTheOpenWithItsOwnIoError) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.run(create_repository_instance(work, {RepositoryId{5}, InstanceId{6}})));
  fs::create_directories(work / ".vossel" / "current");  // there, but no file to read
  auto failed = call.run([&]() -> asio::awaitable<RepositoryResult<SharedRepository>> {
    auto token = co_await acquire_repository_write_token(work);
    co_return co_await open_repository_for_call(token, work, AccessMode::Write);
  }());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Failed to deserialize repository anchor: is a directory, not a file");
}

// Loading the anchored state has two stages, reading the anchor and opening the state it names. A
// failure of the second must not carry the context text that belongs to the first.
TEST(Anchors, AStateThatCannotBeOpenedKeepsItsOwnError) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.create(work).ok());
  // The defaults are the failing values: an early return leaves the errors empty and the framed
  // flags true, so the expectations below catch it.
  struct Seen {
    std::string staged_error, current_error;
    bool staged_framed = true, current_framed = true;
  };
  // No state is stored under this hash, so the anchor itself can be saved and read back, but
  // opening it fails.
  const state::Hash32 unknown{0x77, 0x78};
  auto seen = call.with_repository<Seen>(work, [&](SharedRepository repo) -> asio::awaitable<Seen> {
    Seen out;
    if (!co_await store_staged_anchor(*repo, unknown)) co_return out;
    auto staged = co_await load_current_anchor_state(*repo);
    if (!staged) {
      out.staged_error = staged.error().display();
      out.staged_framed = vossel::testing::has_context(staged.error(), "Failed to deserialize anchor");
    }
    // The staged anchor is stored again without a hash before the current one is changed. If the
    // unknown staged hash were still there, the second load could fail on it and say nothing about
    // the current anchor.
    if (!co_await store_staged_anchor_call(*repo) || !co_await store_current_anchor(*repo, unknown)) co_return out;
    auto current = co_await load_current_anchor_state(*repo);
    if (!current) {
      out.current_error = current.error().display();
      out.current_framed = vossel::testing::has_context(current.error(), "Failed to deserialize anchor");
    }
    co_return out;
  });
  // The anchors loaded; only the state open failed, and says so itself.
  EXPECT_FALSE(seen.staged_error.empty());
  EXPECT_FALSE(seen.staged_framed) << seen.staged_error;
  EXPECT_FALSE(seen.current_error.empty());
  EXPECT_FALSE(seen.current_framed) << seen.current_error;
}

using mutable_store::testing::OneKeyUnreadable;

// A branch record that cannot be read is a failure, never a working copy
// that stands on its anchor without a branch.
TEST(Anchors, AnUnreadableBranchRecordFailsTheAnchoredState) {
  // Here the read of the anchor records fails, not the opening of a state, so this time the
  // context text must be present.
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.create(work).ok());
  // Again the defaults are the failing values, so a load that never reported an error could not
  // pass.
  struct Seen {
    bool loaded = true;
    std::string error;
    bool framed = false;
  };
  auto seen = call.with_repository<Seen>(work, [](SharedRepository repo) -> asio::awaitable<Seen> {
    Seen out;
    // This is a reference to the pointer inside the shared record, so assigning to it changes the
    // store for the open repository. The copy in kept keeps the real store alive meanwhile.
    auto& store = repo->record->stores.mutable_store;
    const auto kept = store;
    // The wrapper refuses one key, the branch record of this instance, and is given the real store
    // for the rest.
    store = std::make_shared<OneKeyUnreadable>(
        kept, derive_mutable_store_key("anchor-current-branch", repo->ids.instance).key);
    auto anchors = co_await load_current_anchor_state(*repo);
    // The real store goes back in as soon as the load returns, ahead of whatever else uses the
    // repository before it closes.
    store = kept;
    out.loaded = anchors.has_value();
    if (!anchors) {
      out.error = anchors.error().display();
      out.framed = vossel::testing::has_context(anchors.error(), "Failed to deserialize anchor");
    }
    co_return out;
  });
  EXPECT_FALSE(seen.loaded);
  // The store's own reason has to survive inside the framed error, or the cause of the failure
  // would be lost.
  EXPECT_NE(seen.error.find("bucket file unreadable"), std::string::npos) << seen.error;
  EXPECT_TRUE(seen.framed) << seen.error;
}

// Four different records are tried through one handle opened with Read. Getting the same code each
// time ties the refusal to the handle's mode and not to the kind of record.
TEST(Anchors, AReadingHandleMayNotStore) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.create(work).ok());
  auto codes = call.with_repository<std::vector<std::int32_t>>(
      work,
      [](SharedRepository repo) -> asio::awaitable<std::vector<std::int32_t>> {
        std::vector<std::int32_t> out;
        out.push_back((co_await store_current_anchor(*repo, state::Hash32{1})).error().code());
        out.push_back((co_await store_staged_anchor(*repo, state::Hash32{1})).error().code());
        out.push_back((co_await store_current_anchor_branch(*repo, BranchId{1})).error().code());
        out.push_back((co_await write_instance_metadata(*repo, "/x", InstanceId{9})).error().code());
        co_return out;
      },
      AccessMode::Read);
  EXPECT_EQ(codes, (std::vector<std::int32_t>{19, 19, 19, 19}));
}

// A path stands for one working copy, so registering it under a new id retires the id that held it
// before, along with that id's anchor.
TEST(Instances, ANewRegistrationOfAPathRetiresTheOldOne) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.create(work).ok());
  const InstanceId first{0xF1}, second{0xF2};
  struct Seen {
    std::vector<InstanceRecord> listed;
    std::optional<state::Hash32> first_anchor;
    std::optional<InstanceId> recovered;
  };
  auto seen = call.with_repository<std::optional<Seen>>(work, [&](SharedRepository repo) -> asio::awaitable<std::optional<Seen>> {
    if (!co_await write_instance_metadata(*repo, "/elsewhere/copy", first)) co_return std::nullopt;
    // An anchor of the first instance, which its retirement zeroes.
    auto& store = *repo->record->stores.mutable_store;
    // The key comes from the same record name and instance id that load_keyed_value is given
    // below, so the value written directly is the one it would find.
    const auto key = derive_mutable_store_key(kCurrentAnchorRecord, first);
    (void)co_await store.store(repo->id(), key.key, mutable_store::Value32{7}, 0);
    // The path is spelled differently but means the same folder, since a single dot segment
    // changes nothing.
    if (!co_await write_instance_metadata(*repo, "/elsewhere/./copy", second)) co_return std::nullopt;
    Seen out;
    auto listed = co_await list_instances(*repo);
    if (!listed) co_return std::nullopt;
    out.listed = *listed;
    // A zeroed entry reads as no value, so first_anchor stays empty once the first instance has
    // been retired.
    auto anchor = co_await load_keyed_value(*repo, kCurrentAnchorRecord, first);
    if (anchor) out.first_anchor = *anchor;
    // Recovery by path must lead to the newer registration, even though the older one used exactly
    // this spelling.
    out.recovered = co_await recover_instance_id_by_path(repo->record->stores.mutable_store, repo->access, repo->id(),
                                                         "/elsewhere/copy");
    co_return out;
  });
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->listed.size(), 2u);  // the repository's own and the second
  EXPECT_TRUE(std::none_of(seen->listed.begin(), seen->listed.end(), [&](const auto& r) { return r.id == first; }));
  EXPECT_FALSE(seen->first_anchor.has_value());
  ASSERT_TRUE(seen->recovered);
  EXPECT_EQ(*seen->recovered, second);
}

// Both spellings reduce to /elsewhere/copy: the first by dropping "sub/..", the second by merging
// the doubled slash. The second registration therefore replaces the first.
TEST(Instances, PathsAreComparedAfterResolvingParentSegments) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.create(work).ok());
  const InstanceId first{0xE1}, second{0xE2};
  auto listed = call.with_repository<std::optional<std::vector<InstanceRecord>>>(
      work, [&](SharedRepository repo) -> asio::awaitable<std::optional<std::vector<InstanceRecord>>> {
        if (!co_await write_instance_metadata(*repo, "/elsewhere/sub/../copy", first)) co_return std::nullopt;
        if (!co_await write_instance_metadata(*repo, "/elsewhere//copy", second)) co_return std::nullopt;
        auto out = co_await list_instances(*repo);
        if (!out) co_return std::nullopt;
        co_return *out;
      });
  ASSERT_TRUE(listed);
  EXPECT_TRUE(std::none_of(listed->begin(), listed->end(), [&](const auto& r) { return r.id == first; }));
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const auto& r) { return r.id == second; }));
}

// The named registration is the control. It shows that recovery by path works in this setup, so
// the empty answer for the other one comes from its zero id.
TEST(Instances, ARegistrationWithoutAnIdIsNeverRecovered) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.create(work).ok());
  const InstanceId named{0xD1};
  struct Case {
    const char* path;
    std::optional<InstanceId> expected;
  };
  const std::vector<Case> cases = {{"/elsewhere/nameless", std::nullopt}, {"/elsewhere/named", named}};
  auto recovered = call.with_repository<std::optional<std::vector<std::optional<InstanceId>>>>(
      work, [&](SharedRepository repo) -> asio::awaitable<std::optional<std::vector<std::optional<InstanceId>>>> {
        // A registration whose id decodes to zero names no instance.
        if (!co_await write_instance_metadata(*repo, "/elsewhere/nameless", InstanceId{})) co_return std::nullopt;
        if (!co_await write_instance_metadata(*repo, "/elsewhere/named", named)) co_return std::nullopt;
        std::vector<std::optional<InstanceId>> out;
        // Results are gathered in the order of the cases, which lets the final loop compare the
        // two lists by index.
        for (const Case& c : cases)
          out.push_back(co_await recover_instance_id_by_path(repo->record->stores.mutable_store, repo->access,
                                                             repo->id(), c.path));
        co_return out;
      });
  ASSERT_TRUE(recovered);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*recovered)[i], cases[i].expected) << cases[i].path;
}

// The checks go from nothing on disk to a complete instance file, and then to virtual file
// systems, which are judged by different rules.
TEST(Instances, StatusOfARegisteredWorkingCopy) {
  vossel::testing::TempDir dir;
  vossel::testing::EnvGuard env;
  // The global folder is placed in the temporary directory, so the lookup of external instances
  // finds just the folders made below.
  env.set("VOSSEL_GLOBAL_PATH", (dir / "global").string());
  const InstanceId id{0x11};
  auto status_of = [&](const fs::path& path, InstanceId registered) {
    return *vossel::testing::run_on_pool(check_registered_instance({path.string(), registered, 1}));
  };
  EXPECT_EQ(status_of(dir / "missing", id), InstanceStatus::PathMissing);
  fs::create_directories(dir / "empty");
  EXPECT_EQ(status_of(dir / "empty", id), InstanceStatus::CheckoutMissing);
  fs::create_directories(dir / "short" / ".vossel");
  // An instance id is 16 bytes. With 15 the file names no instance, and the folder counts as
  // having no checkout.
  vossel::testing::write_file(dir / "short" / ".vossel" / "instance", std::string(15, '\x11'));
  EXPECT_EQ(status_of(dir / "short", id), InstanceStatus::CheckoutMissing);
  fs::create_directories(dir / "other" / ".vossel");
  vossel::testing::write_file(dir / "other" / ".vossel" / "instance", std::string(16, '\x22'));
  // The file holds sixteen bytes of 0x22, while the registered id is 0x11 followed by zeros, so
  // another instance has taken the folder over.
  EXPECT_EQ(status_of(dir / "other", id), InstanceStatus::Superseded);
  // The folder is the same one, but a zero id is not compared with the file and the registration
  // stays active.
  EXPECT_EQ(status_of(dir / "other", InstanceId{}), InstanceStatus::Active);
  // With an empty path there is nothing to look at on disk, so the registration is left alone.
  EXPECT_EQ(status_of("", id), InstanceStatus::Active);

  // An swfs instance whose working copy is away stays; a fuse one only
  // while its path exists.
  for (const auto& [kind, missing, checkout] :
       std::vector<std::tuple<std::string, InstanceStatus, InstanceStatus>>{
           {"Swfs", InstanceStatus::Active, InstanceStatus::Active},
           {"Fuse", InstanceStatus::PathMissing, InstanceStatus::Active}}) {
    // The id starts with the first letter of the kind, S or F, which gives the two rounds separate
    // external folders.
    const InstanceId virtual_id{static_cast<std::uint8_t>(kind[0])};
    const fs::path external = dir / "global" / "data" / "external" / id_hex(virtual_id) / ".vossel";
    fs::create_directories(external);
    vossel::testing::write_file(external / "config.toml", "[vfs]\nvfs_type = \"" + kind + "\"\n");
    EXPECT_EQ(status_of(dir / "missing", virtual_id), missing) << kind;
    // The folder has no .vossel of its own, which made an ordinary instance CheckoutMissing above.
    // For a virtual one the external configuration stands in for it.
    EXPECT_EQ(status_of(dir / "empty", virtual_id), checkout) << kind;
  }
}

TEST(Instances, RetiringSkipsAnInstanceWhoseWriterIsBusy) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.create(work).ok());
  // Neither folder is created, so both registrations are stale, and the held token is the one
  // thing that sets them apart.
  const fs::path gone = call.dir / "gone", busy = call.dir / "busy";
  const InstanceId gone_id{0x61}, busy_id{0x62};
  ASSERT_TRUE(call.with_repository<bool>(work, [&](SharedRepository repo) -> asio::awaitable<bool> {
    auto first = co_await write_instance_metadata(*repo, gone.string(), gone_id);
    auto second = co_await write_instance_metadata(*repo, busy.string(), busy_id);
    co_return first.has_value() && second.has_value();
  }));
  // Holding the write token of this path makes its instance look in use. It must stay held until
  // the retiring call has returned.
  auto held = call.run(acquire_repository_write_token(busy));
  vossel::testing::LogCapture log(base::kLogDebug, "vossel_revision::instance");
  auto retired = call.with_repository<std::optional<std::uint32_t>>(
      work, [](SharedRepository repo) -> asio::awaitable<std::optional<std::uint32_t>> {
        auto count = co_await retire_stale_instances(repo);
        if (!count) co_return std::nullopt;
        co_return *count;
      });
  ASSERT_TRUE(retired);
  // The count covers both stale registrations, including the busy one that was skipped, so it is
  // not the number of entries removed. The status events below also number two.
  EXPECT_EQ(*retired, 2u);
  std::vector<std::pair<InstanceId, std::uint8_t>> statuses;
  for (const auto& e : call.events())
    if (auto p = e.payload_as<InstanceStatusEvent>()) statuses.emplace_back(p->instance, p->status);
  EXPECT_EQ(statuses.size(), 2u);
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
    return l.level == base::kLogDebug && l.message.starts_with("Retiring ") &&
           l.message.find(id_hex(gone_id) + " registered at " + gone.string()) != std::string::npos;
  }));
  // The token has done its work by now; whether the busy instance was spared was decided during
  // the call above.
  held.reset();
  auto listed = call.with_repository<std::vector<InstanceRecord>>(
      work, [](SharedRepository repo) -> asio::awaitable<std::vector<InstanceRecord>> {
        // A failed listing turns into an empty one, and the check for the busy id below would then
        // fail.
        co_return (co_await list_instances(*repo)).value_or(std::vector<InstanceRecord>{});
      });
  // The busy one is still registered; the gone one is not.
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& r) { return r.id == busy_id; }));
  EXPECT_TRUE(std::none_of(listed.begin(), listed.end(), [&](const auto& r) { return r.id == gone_id; }));
}

// The switches of the listing: superseded registrations always go, missing
// ones only when asked; the zero id is kept unlooked-at; only retired
// entries carry branch details.
TEST(Instances, ListingRetiresBySwitchAndReportsTheRest) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  ASSERT_TRUE(call.create(work).ok());
  // The three paths cover three states: gone is not created, empty has no .vossel folder, and
  // taken holds the file of another instance.
  const fs::path gone = call.dir / "gone", empty = call.dir / "empty", taken = call.dir / "taken";
  fs::create_directories(empty);
  fs::create_directories(taken / ".vossel");
  vossel::testing::write_file(taken / ".vossel" / "instance", std::string(16, '\x77'));
  const InstanceId gone_id{0x71}, empty_id{0x72}, taken_id{0x73};
  ASSERT_TRUE(call.with_repository<bool>(work, [&](SharedRepository repo) -> asio::awaitable<bool> {
    bool ok = true;
    // The write stands to the left of &&, so it runs even when an earlier one has failed.
    ok = (co_await write_instance_metadata(*repo, gone.string(), gone_id)).has_value() && ok;
    ok = (co_await write_instance_metadata(*repo, empty.string(), empty_id)).has_value() && ok;
    ok = (co_await write_instance_metadata(*repo, taken.string(), taken_id)).has_value() && ok;
    // A missing folder: classified, it would be reported.
    ok = (co_await write_instance_metadata(*repo, (call.dir / "nowhere").string(), InstanceId{})).has_value() && ok;
    co_return ok;
  }));
  struct Listed {
    std::vector<InstanceId> kept;
    // The flag says whether the entry came with branch details.
    std::vector<std::tuple<InstanceId, InstanceStatus, bool>> report;  // with branch details
    std::vector<InstanceId> left;
  };
  // Returns what one call kept and reported, plus what the store still lists afterwards. Comparing
  // the last part with the report shows which entries were really removed.
  auto listing = [&](bool retire_missing) {
    return call.with_repository<Listed>(work, [retire_missing](SharedRepository repo) -> asio::awaitable<Listed> {
      Listed out;
      auto listed = co_await list_registered_instances(*repo, retire_missing, true);
      EXPECT_TRUE(listed.has_value());
      if (!listed) co_return out;
      for (const auto& r : listed->kept) out.kept.push_back(r.id);
      for (const auto& e : listed->report) out.report.emplace_back(e.record.id, e.status, e.branch.has_value());
      // The store is read again instead of relying on the returned lists. value_or gives a vector
      // of its own, which stays alive for the length of the loop.
      for (const auto& r : (co_await list_instances(*repo)).value_or(std::vector<InstanceRecord>{})) out.left.push_back(r.id);
      // The store lists by key, not by registration: compare as sets.
      std::sort(out.kept.begin(), out.kept.end());
      std::sort(out.report.begin(), out.report.end());
      std::sort(out.left.begin(), out.left.end());
      co_return out;
    });
  };
  const InstanceId own = call.with_repository<InstanceId>(
      work, [](SharedRepository repo) -> asio::awaitable<InstanceId> { co_return repo->ids.instance; }, AccessMode::Read);

  vossel::testing::LogCapture log(base::kLogDebug, "vossel_revision::instance");
  const Listed first = listing(false);
  // The working copy's own instance is active, and the zero id is kept although its folder does
  // not exist.
  std::vector<InstanceId> expected_kept{InstanceId{}, own};
  std::sort(expected_kept.begin(), expected_kept.end());
  EXPECT_EQ(first.kept, expected_kept);
  // The report is sorted by id, so 0x71, 0x72 and 0x73 arrive in this order. Only the superseded
  // one was retired in this pass, hence the single true.
  EXPECT_EQ(first.report, (std::vector<std::tuple<InstanceId, InstanceStatus, bool>>{
                              {gone_id, InstanceStatus::PathMissing, false},
                              {empty_id, InstanceStatus::CheckoutMissing, false},
                              {taken_id, InstanceStatus::Superseded, true}}));
  // Compared with the full set of registrations, just taken_id has gone. The two missing ones were
  // reported but stay registered.
  std::vector<InstanceId> expected_left{InstanceId{}, own, gone_id, empty_id};
  std::sort(expected_left.begin(), expected_left.end());
  EXPECT_EQ(first.left, expected_left);
  const auto lines = log.lines();
  // One line matches the one entry that was retired; reporting a missing instance logs no such
  // line.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.message.starts_with("Retiring "); }), 1);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
    return l.message == "Retiring Superseded instance " + id_hex(taken_id) + " registered at " + taken.string();
  }));

  const Listed second = listing(true);
  // The superseded entry left the store in the first pass and is not reported again. The two
  // missing ones are now retired, so they carry branch details.
  EXPECT_EQ(second.report, (std::vector<std::tuple<InstanceId, InstanceStatus, bool>>{
                               {gone_id, InstanceStatus::PathMissing, true},
                               {empty_id, InstanceStatus::CheckoutMissing, true}}));
  // What remains is the same pair that the first pass kept.
  EXPECT_EQ(second.left, expected_kept);
}

TEST(RecordKeys, OneDerivationForEveryRecord) {
  const InstanceId id{0x01, 0x02};
  // The repository and state layers derive this key through separate functions. If the results
  // differed, one layer would not find what the other had stored.
  EXPECT_EQ(derive_mutable_store_key("anchor-current", id).key, state::instance_record_key("anchor-current", id));
  EXPECT_EQ(derive_mutable_store_key("anchor-current", id).key_class, KeyClass::Untyped);
  EXPECT_EQ(derive_mutable_store_key("instance-metadata", id).key_class, KeyClass::Untyped);
  // The class depends on the record name: with the same id, this name gives a typed key and the
  // two above do not.
  EXPECT_EQ(derive_mutable_store_key("repository-metadata", id).key_class, KeyClass::RepositoryMetadata);
  EXPECT_EQ(key_class_name(KeyClass::BranchLatestPointer), "BranchLatestPointer");
}

TEST(RepositoryMetadata, AVirtualFileSystemNeedsASharedStore) {
  config::RepositoryConfig settings;
  // Default settings name no virtual file system, so there is nothing to refuse.
  EXPECT_TRUE(validate_vfs_shared_store(settings));
  settings.vfs = config::VfsConfig{config::VfsType::Fuse, std::nullopt, {}};
  // A shared store section is present but switched off, which shows that having the section is not
  // enough.
  settings.shared_store_to_use = config::SharedStoreToUseConfig{false, std::nullopt, {}};
  auto refused = validate_vfs_shared_store(settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Using the fuse VFS without a shared store");
  // This flag is the single change from the refused settings, so it alone decides the outcome.
  settings.shared_store_to_use->use_shared_store = true;
  EXPECT_TRUE(validate_vfs_shared_store(settings));
}

}  // namespace
}  // namespace vossel::repository
