#include "vossel/clone/clone_entry.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "repository_fixture.hpp"
#include "stage_and_commit.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/service_client/testing/fake_revision_service.hpp"
#include "vossel/state/testing/fragment_server.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::clone {
namespace {

namespace fs = std::filesystem;
using repository::SharedRepository;
using repository::test::RepositoryCall;
using service_client::testing::FakeRevisionService;

// A server: the repository "team/game" (a committed tree in `server`), its
// revision service with the default branch at that revision, and its
// storage side serving the fragments.
struct CloneEntries : ::testing::Test {
  RepositoryCall call;
  fs::path server = call.dir / "server";
  fs::path target = call.dir / "clone";
  state::Hash32 signature{};
  RemoteRepositoryRecord record;
  std::shared_ptr<FakeRevisionService> revisions = std::make_shared<FakeRevisionService>();
  std::optional<error_set::TransportError> lookup_failure;

  void SetUp() override {
    fs::create_directories(server / "art" / "maps");
    ASSERT_TRUE(call.create(server).ok());
    vossel::testing::write_file(server / "art" / "maps" / "level1.map", std::string(90'000, 'm'));
    vossel::testing::write_file(server / "art" / "logo.svg", "<svg/>");
    vossel::testing::write_file(server / "build.sh", "#!/bin/sh\n");
    const auto committed = repository::test::stage_and_commit_all(call, server);
    ASSERT_TRUE(committed);
    signature = committed->revision;
    record.id = committed->id;
    record.name = "team/game";
    record.default_branch = {0x11, 0x22};
    record.default_branch_name = "main";
    revisions->set_branch(record.default_branch, signature);
    clear_storage_session_cache();
    set_storage_session_opener(
        [this](const std::string&, const state::RepositoryId&)
            -> asio::awaitable<std::expected<std::shared_ptr<session::StorageSession>, error_set::TransportError>> {
          auto opened = co_await repository::open_repository_for_reading(server);
          if (!opened) co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
          co_return std::static_pointer_cast<session::StorageSession>(
              std::make_shared<state::testing::FragmentServer>((*opened)->record->stores.immutable, record.id));
        });
    (void)call.events();
  }
  void TearDown() override {
    set_storage_session_opener({});
    clear_storage_session_cache();
  }

  CloneRemote remote() {
    CloneRemote out;
    out.connection = revisions;
    out.get_repository = [this](const std::string&, const RemoteRepositorySelector& selector)
        -> asio::awaitable<std::expected<RemoteRepositoryRecord, error_set::TransportError>> {
      if (lookup_failure) co_return std::unexpected(*lookup_failure);
      if ((selector.by_id && selector.id == record.id) || (!selector.by_id && selector.name == record.name))
        co_return record;
      co_return std::unexpected(error_set::TransportError::make(error_set::NotFound{}));
    };
    return out;
  }

  repository::CallOutcome clone(std::string url, fs::path into) {
    VosselRepositoryCloneArgs args;
    args.repository_url = std::move(url);
    auto outcome = call.run(clone_repository(args, into, {}, remote()));
    (void)call.run(base::drain_background_tasks());
    return outcome;
  }
};

TEST_F(CloneEntries, AnEmptyFolderBecomesAWorkingCopyOfTheServersTree) {
  auto outcome = clone("vossel://server.example/team/game", target);
  ASSERT_EQ(outcome.code, 0) << outcome.message.value_or("");
  EXPECT_EQ(vossel::testing::working_tree_listing(target), vossel::testing::working_tree_listing(server));
  auto anchor = call.with_repository<repository::CurrentAnchorRecord>(
      target, [](SharedRepository repo) -> asio::awaitable<repository::CurrentAnchorRecord> {
        auto loaded = co_await repository::load_current_anchor_record(*repo);
        co_return loaded ? *loaded : repository::CurrentAnchorRecord{};
      });
  EXPECT_EQ(anchor.revision, signature);
  EXPECT_EQ(anchor.branch, record.default_branch);
  std::vector<storage::EngineEvent> events = call.events();
  const CloneStartedEvent* started = nullptr;
  const CloneFinishedEvent* finished = nullptr;
  for (auto& e : events) {
    if (e.kind == kCloneStartedEvent) started = std::any_cast<CloneStartedEvent>(&e.payload);
    if (e.kind == kCloneFinishedEvent) finished = std::any_cast<CloneFinishedEvent>(&e.payload);
  }
  ASSERT_TRUE(started && finished);
  EXPECT_EQ(started->repository, record.id);
  EXPECT_EQ(started->revision, signature);
  EXPECT_EQ(finished->revision, signature);
  EXPECT_EQ(finished->counters.files_done, 3u);
  EXPECT_EQ(finished->counters.done, 1u);
}

TEST_F(CloneEntries, ANameOf32HexDigitsIsLookedUpAgainAsAnId) {
  std::string hex;
  char buf[3];
  for (auto b : record.id) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  auto outcome = clone("vossel://server.example/" + hex, target);
  ASSERT_EQ(outcome.code, 0) << outcome.message.value_or("");
  EXPECT_EQ(vossel::testing::read_file(target / "build.sh"), "#!/bin/sh\n");
}

TEST_F(CloneEntries, RefusalsAsATable) {
  fs::create_directories(call.dir / "taken" / ".vossel");
  struct Case {
    const char* name;
    std::string url;
    fs::path into;
    bool dry_run;
    std::optional<error_set::TransportError> lookup;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"repository folder present", "vossel://s.example/team/game", call.dir / "taken", false, {},
       "Repository already exist in path"},
      {"unknown repository", "vossel://s.example/team/other", call.dir / "c1", false, {}, "Not found"},
      {"server unreachable", "vossel://s.example/team/game", call.dir / "c2", false,
       error_set::TransportError::make(error_set::Disconnected{}), "Disconnected"},
  };
  for (const Case& c : cases) {
    lookup_failure = c.lookup;
    call.call.context->dry_run = c.dry_run;
    auto outcome = clone(c.url, c.into);
    call.call.context->dry_run = false;
    EXPECT_NE(outcome.code, 0) << c.name;
    EXPECT_NE(outcome.message.value_or("").find(c.message_part), std::string::npos) << c.name << ": " << outcome.message.value_or("");
  }
  lookup_failure.reset();
  EXPECT_TRUE(fs::is_empty(call.dir / "taken" / ".vossel"));
}

TEST_F(CloneEntries, ADryRunLeavesNoFolderBehind) {
  call.call.context->dry_run = true;
  auto outcome = clone("vossel://server.example/team/game", call.dir / "preview");
  call.call.context->dry_run = false;
  EXPECT_FALSE(fs::exists(call.dir / "preview")) << outcome.message.value_or("");
}

TEST_F(CloneEntries, ForceReplacesAPlainRepositoryFolderButNotInADryRun) {
  fs::create_directories(target / ".vossel");
  vossel::testing::write_file(target / ".vossel" / "stale", "old");
  call.call.context->filter_bypass = true;
  call.call.context->dry_run = true;
  auto preview = clone("vossel://server.example/team/game", target);
  call.call.context->dry_run = false;
  EXPECT_NE(preview.message.value_or("").find("--dry-run with --force would replace the repository in " + target.string() +
                                              ", clone to another path to preview it"),
            std::string::npos)
      << preview.message.value_or("");
  EXPECT_TRUE(fs::exists(target / ".vossel" / "stale"));
  auto forced = clone("vossel://server.example/team/game", target);
  call.call.context->filter_bypass = false;
  ASSERT_EQ(forced.code, 0) << forced.message.value_or("");
  EXPECT_FALSE(fs::exists(target / ".vossel" / "stale"));
  EXPECT_EQ(vossel::testing::working_tree_listing(target), vossel::testing::working_tree_listing(server));
}

TEST_F(CloneEntries, AnEmptyDefaultBranchClonesNothingAndSaysSo) {
  revisions->set_branch(record.default_branch, state::Hash32{});
  vossel::testing::LogCapture log(base::kLogError);
  auto outcome = clone("vossel://server.example/team/game", target);
  ASSERT_EQ(outcome.code, 0) << outcome.message.value_or("");
  EXPECT_EQ(log.count("Cloned an empty repository without revisions - did you forget to push?"), 1u);
  EXPECT_EQ(vossel::testing::working_tree_listing(target).size(), 0u);
}

TEST(CloneArguments, LongArraysShowTheirCount) {
  VosselRepositoryCloneArgs args;
  args.root_files.assign(16, "f");
  args.dependency_tags.assign(17, "t");
  const std::string text = args.debug();
  EXPECT_NE(text.find("root_files: [\"f\", \"f\""), std::string::npos) << text;
  EXPECT_NE(text.find("dependency_tags: [17 items...]"), std::string::npos) << text;
}

}  // namespace
}  // namespace vossel::clone
