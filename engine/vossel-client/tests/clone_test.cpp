// A clone through the public interface from the loopback host: a repository
// made on the host, committed to and pushed by one working copy, cloned
// into a new folder with its files; the clone's refusals.

#include <atomic>
#include <future>
#include <memory>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "client_fixture.hpp"
#include "remote_wiring.hpp"
#include "vossel/clone/clone_tree.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/host/host_process.hpp"

namespace vossel::client::test {
namespace {

struct Clone : ClientFixture {
  vossel::host::HostProcess host{VOSSEL_HOST_PROGRAM, dir / "host"};
  fs::path origin = dir / "origin";
  std::string url = host.grpc_url() + "/proj";

  static VosselGlobals online(const fs::path& work) { return globals_for(work.string(), "tester"); }

  // The copy's own newest revision, as its history's first entry gives it.
  void newest_revision(const fs::path& copy, std::string& out) {
    const Ran current = run([&](VosselEventCallback cb) {
      return revision::history(online(copy), revision::VosselRevisionHistoryArgs{.length = 1}, cb);
    });
    ASSERT_EQ(current.status, 0) << current.message();
    for (const auto& e : current.events)
      if (auto r = e.payload_as<HistoryRevisionEvent>()) out = hex_of(r->revision);
    ASSERT_FALSE(out.empty());
  }
  // Publishes, clones into `copy` (its newest revision `from`), then the
  // origin commits a change of a.txt and pushes it (revision `to`).
  void clone_then_server_moves_on(const fs::path& copy, std::string& from, std::string& to) {
    ASSERT_NO_FATAL_FAILURE(publish());
    ASSERT_EQ(clone_into(copy, url).status, 0);
    ASSERT_NO_FATAL_FAILURE(newest_revision(copy, from));
    vossel::testing::write_file(origin / "a.txt", "changed on the server");
    to = hex_of(commit_everything(origin, "second", online(origin)));
    const Ran pushed = run([&](VosselEventCallback cb) { return branch::push(online(origin), {}, cb); });
    ASSERT_EQ(pushed.status, 0) << pushed.message();
  }
  // The paths a successful diff of the copy between two revisions names.
  void diffed_paths(const fs::path& copy, const std::string& from, const std::string& to,
                    std::vector<std::string>& paths) {
    const Ran diffed = run([&](VosselEventCallback cb) {
      return revision::diff(online(copy), revision::VosselRevisionDiffArgs{from, to, {}}, cb);
    });
    ASSERT_EQ(diffed.status, 0) << diffed.message();
    for (const auto& e : diffed.events)
      if (auto d = e.payload_as<RevisionDiffEvent>()) paths.emplace_back(d->path.view());
  }

  // The last requests and items the host received: where a stuck call waits.
  std::string unresolved_notes() override {
    std::string out = "the host's last requests:";
    try {
      const auto record = host.record();
      const std::size_t from = record.size() > 40 ? record.size() - 40 : 0;
      for (std::size_t i = from; i < record.size(); ++i) {
        out += "\n  " + record[i].value("method", "") + " " + record[i].value("path", "");
        for (const auto& kv : record[i].value("form", nlohmann::json::array()))
          if (kv.size() == 2 && kv[0].is_string() && kv[1].is_string() &&
              !kv[0].get<std::string>().ends_with("-bin") && kv[1].get<std::string>().size() < 200)
            out += " " + kv[0].get<std::string>() + "=" + kv[1].get<std::string>();
      }
    } catch (const std::exception& e) {
      out += " none read: " + std::string(e.what());
    }
    return out;
  }

  Ran clone_into(repository::VosselRepositoryCloneArgs args, VosselGlobals globals) {
    return run([&](VosselEventCallback cb) { return repository::clone(globals, args, cb); });
  }
  Ran clone_into(const fs::path& target, std::string repository_url) {
    return clone_into(repository::VosselRepositoryCloneArgs{.repository_url = std::move(repository_url)},
                      online(target));
  }

  // The origin: made on the host, two files committed and pushed.
  void publish() {
    fs::create_directories(origin);
    const Ran created = run([&](VosselEventCallback cb) {
      return repository::create(online(origin), repository::VosselRepositoryCreateArgs{.repository_url = url}, cb);
    });
    ASSERT_EQ(created.status, 0) << created.message();
    vossel::testing::write_file(origin / "a.txt", "published");
    fs::create_directories(origin / "sub");
    vossel::testing::write_file(origin / "sub" / "b.txt", "below");
    commit_everything(origin, "first", online(origin));
    const Ran pushed = run([&](VosselEventCallback cb) { return branch::push(online(origin), {}, cb); });
    ASSERT_EQ(pushed.status, 0) << pushed.message();
  }
};

TEST_F(Clone, MakesAWorkingCopyWithThePushedFiles) {
  ASSERT_NO_FATAL_FAILURE(publish());
  const fs::path copy = dir / "copy";
  const Ran cloned = clone_into(copy, url);
  ASSERT_EQ(cloned.status, 0) << cloned.message();
  EXPECT_EQ(cloned.count(134), 1u);
  EXPECT_EQ(cloned.count(136), 1u);
  EXPECT_GE(cloned.count(event_kind::kCloneProgress), 1u);
  EXPECT_EQ(vossel::testing::read_file(copy / "a.txt"), "published");
  EXPECT_EQ(vossel::testing::read_file(copy / "sub" / "b.txt"), "below");

  // The copy is a working copy of its own, on the pushed revision.
  const Ran dumped = run([&](VosselEventCallback cb) {
    VosselGlobals g = online(copy);
    g.local = 1;
    return repository::dump(g, {}, cb);
  });
  ASSERT_EQ(dumped.status, 0) << dumped.message();
  std::set<std::string> paths;
  for (const auto& e : dumped.events)
    if (auto node = e.payload_as<StateDumpNodeEvent>()) paths.insert(std::string(node->path.view()));
  EXPECT_EQ(paths, (std::set<std::string>{"a.txt", "sub/", "sub/b.txt"}));

  // A second clone into the same folder is refused and changes nothing.
  const Ran again = clone_into(copy, url);
  EXPECT_EQ(again.status, 58);
  EXPECT_EQ(again.message().rfind("Repository already exist in path", 0), 0u) << again.message();
  EXPECT_EQ(vossel::testing::read_file(copy / "a.txt"), "published");
}

TEST_F(Clone, SwitchesToABranchKnownOnlyOnTheServer) {
  ASSERT_NO_FATAL_FAILURE(publish());
  const fs::path copy = dir / "copy";
  ASSERT_EQ(clone_into(copy, url).status, 0);

  // The origin makes "feature" with a file of its own and pushes it.
  const Ran created = run([&](VosselEventCallback cb) {
    return branch::create(online(origin), branch::VosselBranchCreateArgs{.branch = "feature"}, cb);
  });
  ASSERT_EQ(created.status, 0) << created.message();
  vossel::testing::write_file(origin / "c.txt", "on feature");
  commit_everything(origin, "on feature", online(origin));
  const Ran pushed = run([&](VosselEventCallback cb) { return branch::push(online(origin), {}, cb); });
  ASSERT_EQ(pushed.status, 0) << pushed.message();

  // The copy finds the branch on the server and brings its files through it.
  const Ran switched = run([&](VosselEventCallback cb) {
    return branch::switch_branch(online(copy), branch::VosselBranchSwitchArgs{.branch = "feature"}, cb);
  });
  ASSERT_EQ(switched.status, 0) << switched.message();
  EXPECT_EQ(vossel::testing::read_file(copy / "c.txt"), "on feature");
  EXPECT_EQ(vossel::testing::read_file(copy / "a.txt"), "published");
  EXPECT_EQ(switched.count(77), 1u);
  EXPECT_EQ(switched.count(78), 1u);

  // Kept local, the copy knows the branch it took from the server, and no
  // other.
  VosselGlobals local = online(copy);
  local.local = 1;
  const Ran again = run([&](VosselEventCallback cb) {
    return branch::switch_branch(local, branch::VosselBranchSwitchArgs{.branch = "feature"}, cb);
  });
  EXPECT_EQ(again.status, 0) << again.message();
  const Ran offline = run([&](VosselEventCallback cb) {
    return branch::switch_branch(local, branch::VosselBranchSwitchArgs{.branch = "elsewhere"}, cb);
  });
  EXPECT_NE(offline.status, 0);
}

// A copy that has not pulled the server's newest revision diffs its own
// revision against it: the server's states are read as a sync reads its
// target. Kept local, the copy has no such revision to read.
TEST_F(Clone, DiffsItsRevisionAgainstAServerRevisionItHasNotPulled) {
  const fs::path copy = dir / "copy";
  std::string from, to;
  ASSERT_NO_FATAL_FAILURE(clone_then_server_moves_on(copy, from, to));

  std::vector<std::string> paths;
  ASSERT_NO_FATAL_FAILURE(diffed_paths(copy, from, to, paths));
  EXPECT_EQ(paths, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(vossel::testing::read_file(copy / "a.txt"), "published") << "a diff touches no file";

  vossel::testing::write_file(origin / "a.txt", "changed again");
  const std::string third = hex_of(commit_everything(origin, "third", online(origin)));
  ASSERT_EQ(run([&](VosselEventCallback cb) { return branch::push(online(origin), {}, cb); }).status, 0);
  VosselGlobals local = online(copy);
  local.local = 1;
  const Ran kept_local = run([&](VosselEventCallback cb) {
    return revision::diff(local, revision::VosselRevisionDiffArgs{from, third, {}}, cb);
  });
  EXPECT_NE(kept_local.status, 0);
}

// The copy lists the server's line before it diffs (as a window showing the
// server's history does): the listing keeps the new revision's header here,
// but nothing below it, and the diff still reads the rest from the server.
TEST_F(Clone, DiffsAgainstAServerRevisionOnlyItsListingBroughtIn) {
  const fs::path copy = dir / "copy";
  std::string from, to;
  ASSERT_NO_FATAL_FAILURE(clone_then_server_moves_on(copy, from, to));

  host.clear_record();
  const Ran listed = run([&](VosselEventCallback cb) {
    return revision::history(online(copy), revision::VosselRevisionHistoryArgs{.revision = to, .length = 50}, cb);
  });
  ASSERT_EQ(listed.status, 0) << listed.message();
  std::set<std::string> revisions;
  for (const auto& e : listed.events)
    if (auto r = e.payload_as<HistoryRevisionEvent>()) revisions.insert(hex_of(r->revision));
  ASSERT_EQ(revisions, (std::set<std::string>{from, to})) << "the history goes on from the server's revision";
  bool from_server = false;
  for (const auto& r : host.record()) from_server |= r.value("method", "") == "RevisionList";
  ASSERT_TRUE(from_server) << "the server listed it";

  std::vector<std::string> paths;
  ASSERT_NO_FATAL_FAILURE(diffed_paths(copy, from, to, paths));
  EXPECT_EQ(paths, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(vossel::testing::read_file(copy / "a.txt"), "published") << "a diff touches no file";
}

// The same listing, then a dump of each revision: the server's one is read
// from the server below the header its listing kept; the copy's own is read
// from the local store alone.
TEST_F(Clone, DumpsAServerRevisionOnlyItsListingBroughtIn) {
  const fs::path copy = dir / "copy";
  std::string from, to;
  ASSERT_NO_FATAL_FAILURE(clone_then_server_moves_on(copy, from, to));
  const Ran listed = run([&](VosselEventCallback cb) {
    return revision::history(online(copy), revision::VosselRevisionHistoryArgs{.revision = to, .length = 50}, cb);
  });
  ASSERT_EQ(listed.status, 0) << listed.message();

  auto dumped_paths = [&](const std::string& revision) {
    const Ran dumped = run([&](VosselEventCallback cb) {
      return repository::dump(online(copy), repository::VosselRepositoryDumpArgs{revision, "", 0}, cb);
    });
    EXPECT_EQ(dumped.status, 0) << revision << ": " << dumped.message();
    std::set<std::string> paths;
    for (const auto& e : dumped.events)
      if (auto node = e.payload_as<StateDumpNodeEvent>()) paths.insert(std::string(node->path.view()));
    return paths;
  };
  const std::set<std::string> tree{"a.txt", "sub/", "sub/b.txt"};
  EXPECT_EQ(dumped_paths(to), tree);
  host.clear_record();
  EXPECT_EQ(dumped_paths(from), tree);
  for (const auto& r : host.record())
    EXPECT_NE(r.value("method", ""), "Get") << "a state the copy holds is read from its own store";
}

TEST_F(Clone, RefusalsLeaveNoFolderBehind) {
  ASSERT_NO_FATAL_FAILURE(publish());
  struct Case {
    const char* name;
    repository::VosselRepositoryCloneArgs args;
    bool dry_run;
    std::int32_t status;  // 0: any failure
    const char* text;     // part of the message or of a frame's
  };
  const std::vector<Case> cases{
      {"unknown repository", {.repository_url = host.grpc_url() + "/nosuch"}, false, 0, "Failed to resolve repository"},
      {"an unknown layer", {.repository_url = url, .layer = "art"}, false, 0, "Failed to resolve given layer repository"},
      {"no server", {.repository_url = "proj"}, false, 0, "Invalid repository URL"},
      {"dry run", {.repository_url = url}, true, -2, ""},
      {"FUSE without a service", {.repository_url = url, .vfs = repository::VosselVfs::Fuse}, false,
       kStatusServiceUnavailable, "A FUSE clone is mounted by the Vossel service"},
  };
  for (const auto& c : cases) {
    const fs::path target = dir / (std::string("target ") + c.name);
    VosselGlobals g = online(target);
    g.dry_run = c.dry_run ? 1 : 0;
    const Ran ran = clone_into(c.args, g);
    if (c.status == -2) {
      EXPECT_EQ(ran.status, 0) << c.name << ": " << ran.message();
    } else if (c.status != 0) {
      EXPECT_EQ(ran.status, c.status) << c.name << ": " << ran.message();
    } else {
      EXPECT_NE(ran.status, 0) << c.name;
    }
    std::string told = ran.message();
    for (const auto& frame : ran.completion().trace) told += "\n" + frame.message;
    EXPECT_NE(told.find(c.text), std::string::npos) << c.name << ": " << told;
    if (c.dry_run) {
      EXPECT_FALSE(fs::exists(target)) << c.name << ": a dry run left its folder";
    } else {
      EXPECT_FALSE(fs::exists(target / ".vossel")) << c.name << ": a refused clone left a repository";
    }
  }
}

// A repository record that names no repository (its id left out, or shorter
// than an id) is refused in words before anything is made on disk.
TEST_F(Clone, ARepositoryRecordWithoutItsIdIsRefused) {
  ASSERT_NO_FATAL_FAILURE(publish());
  struct Case {
    std::string name;
    std::string answer_hex;  // a RepositoryGetResponse
  };
  const std::vector<Case> cases{{"a name and no id", "0a06120470726f6a"},
                                {"a three-byte id", "0a0e0a03abcdef120770726f6a656374"},
                                {"an empty record", "0a00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.grpc_fault({{"method", "RepositoryGet"}, {"answer_hex", c.answer_hex}});
    const fs::path target = dir / ("target " + c.name);
    const Ran ran = clone_into(target, url);
    EXPECT_NE(ran.status, 0);
    EXPECT_NE(ran.message().find("the server sent an answer this version does not understand"), std::string::npos)
        << ran.message();
    EXPECT_FALSE(fs::exists(target / ".vossel")) << "a refused clone left a repository";
  }
  host.grpc_reset();
  const Ran cloned = clone_into(dir / "copy", url);
  ASSERT_EQ(cloned.status, 0) << cloned.message();
  EXPECT_EQ(vossel::testing::read_file(dir / "copy" / "a.txt"), "published");
}

// The storage sessions a clone opened end with it: the next use of its
// remote opens a session of its own instead of finding the clone's.
TEST_F(Clone, TheStorageSessionsOfACloneEndWithIt) {
  ASSERT_NO_FATAL_FAILURE(publish());
  ASSERT_EQ(clone_into(dir / "copy", url).status, 0);
  std::atomic<int> opened{0};
  clone::set_storage_session_opener(
      [&opened](const std::string& remote, const state::RepositoryId& repository)
          -> asio::awaitable<std::expected<std::shared_ptr<session::StorageSession>, error_set::TransportError>> {
        ++opened;
        auto opening = detail::open_remote_storage_session(remote, repository);
        co_return co_await std::move(opening);
      });
  auto context = std::make_shared<storage::ExecutionContext>();
  asio::thread_pool pool(1);
  auto session = asio::co_spawn(pool,
                                storage::carry_detail::run_with_context<clone::CloneResult<std::shared_ptr<session::StorageSession>>>(
                                    context, clone::get_remote_storage_session(host.grpc_url(), state::RepositoryId{})),
                                asio::use_future)
                     .get();
  pool.join();
  EXPECT_EQ(opened.load(), 1) << "the clone's session was still cached";
  clone::clear_storage_session_cache();
  // Later clones of this process take the interface's own opener again.
  clone::set_storage_session_opener(
      [](const std::string& remote, const state::RepositoryId& repository)
          -> asio::awaitable<std::expected<std::shared_ptr<session::StorageSession>, error_set::TransportError>> {
        auto opening = detail::open_remote_storage_session(remote, repository);
        co_return co_await std::move(opening);
      });
  EXPECT_EQ(clone_into(dir / "second", url).status, 0);
}

// A clone cancelled by its caller once its tree phase has begun: the walk
// stops, the call fails with "Clone cancelled", the working copy records no
// anchor (it stands on no revision and holds none of the files).
TEST_F(Clone, ACloneCancelledInItsTreePhaseFailsAndRecordsNoAnchor) {
  ASSERT_NO_FATAL_FAILURE(publish());
  // Not cancelled, the clone completes (and the interface's own session
  // opener is installed before the test puts its own in place).
  const Ran whole = clone_into(dir / "whole", url);
  ASSERT_EQ(whole.status, 0) << whole.message();
  EXPECT_EQ(vossel::testing::read_file(dir / "whole" / "a.txt"), "published");

  const fs::path copy = dir / "cancelled";
  auto handle = std::make_shared<std::promise<VosselCall>>();
  std::shared_future<VosselCall> started = handle->get_future().share();
  auto opened = std::make_shared<std::atomic<int>>(0);
  // The tree phase opens its storage session first: the cancel comes there,
  // after the target was made and before the walk looks at its token.
  clone::set_storage_session_opener(
      [started, opened](const std::string& remote, const state::RepositoryId& repository)
          -> asio::awaitable<std::expected<std::shared_ptr<session::StorageSession>, error_set::TransportError>> {
        if (opened->fetch_add(1) == 0) {
          VosselCall call = started.get();
          call.cancel();
        }
        auto opening = detail::open_remote_storage_session(remote, repository);
        co_return co_await std::move(opening);
      });
  const Ran cancelled = run([&](VosselEventCallback cb) {
    VosselCall call = repository::clone(online(copy), repository::VosselRepositoryCloneArgs{.repository_url = url}, cb);
    handle->set_value(call);
    return call;
  });
  clone::set_storage_session_opener(
      [](const std::string& remote, const state::RepositoryId& repository)
          -> asio::awaitable<std::expected<std::shared_ptr<session::StorageSession>, error_set::TransportError>> {
        auto opening = detail::open_remote_storage_session(remote, repository);
        co_return co_await std::move(opening);
      });
  EXPECT_GE(opened->load(), 1);
  EXPECT_NE(cancelled.status, 0);
  EXPECT_EQ(cancelled.message(), clone::kCloneCancelledText);
  EXPECT_FALSE(fs::exists(copy / "a.txt"));
  EXPECT_FALSE(fs::exists(copy / "sub" / "b.txt"));
  const Ran dumped = run([&](VosselEventCallback cb) {
    VosselGlobals g = online(copy);
    g.local = 1;
    return repository::dump(g, {}, cb);
  });
  for (const auto& e : dumped.events)
    if (auto node = e.payload_as<StateDumpNodeEvent>())
      ADD_FAILURE() << "the cancelled clone stands on a revision holding " << node->path.view();
}

}  // namespace
}  // namespace vossel::client::test
