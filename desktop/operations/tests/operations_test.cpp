#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/operations/operation_commands.hpp"
#include "tw2/operations/registry.hpp"
#include "tw2/operations/scoped.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::operations {
namespace {

using nlohmann::json;

constexpr const char* kProject = "6f0d7a4e-1c1b-4a43-9d7e-6a9c2b1f0e11";
constexpr const char* kOther = "0a4b8c2d-3e4f-4a1b-8c9d-0e1f2a3b4c5d";

struct Ops : ::testing::Test {
  commands::testing::CommandHarness h;
  Ops() { install_operation_commands(h.dispatcher(), h.operations); }
  OperationRecord record(std::string kind, std::string title = "T", std::string project = kProject) {
    return new_operation_record(std::move(kind), "sync", std::move(title), std::move(project), "Proj");
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : h.events()) out.push_back(e.name);
    return out;
  }
};

TEST_F(Ops, OneOperationPerProjectRule) {
  struct Case {
    const char* running;
    const char* starting;
    bool same_project;
    bool exclusive;
    bool starts;
  } cases[] = {
      {"commit", "commit", true, true, false},         {"push", "commit", true, true, true},
      {"commit", "push", true, true, false},           {"push_submodule", "commit_repositories", true, true, true},
      {"push", "fetch", true, true, false},            {"commit", "commit", false, true, true},
      {"commit", "commit", true, false, true},
  };
  for (const auto& c : cases) {
    auto first = h.operations->begin(record(c.running, "First"));
    ASSERT_TRUE(first);
    auto second_record = record(c.starting, "Second", c.same_project ? kProject : kOther);
    second_record.exclusive = c.exclusive;
    auto second = h.operations->begin(second_record);
    EXPECT_EQ(second.has_value(), c.starts) << c.running << " then " << c.starting;
    if (!second) {
      auto e = json::parse(second.error());
      EXPECT_EQ(e["message"], "Another operation is running in this project (First). Try again when it has finished.");
      EXPECT_EQ(second.error(), R"({"message":")" + e["message"].get<std::string>() +
                                    R"(","category":"nothing_to_do","metadata":{},"retriable":false})");
    } else {
      h.operations->finish(**second);
    }
    h.operations->finish(**first);
  }
  EXPECT_TRUE(h.operations->list().empty());
}

TEST_F(Ops, UnscopedAndNonExclusiveNeverBlock) {
  auto unscoped = h.operations->begin_unscoped(record("feedback"));
  auto loose = record("preview");
  loose.exclusive = false;
  ASSERT_TRUE(h.operations->begin(loose));
  ASSERT_TRUE(h.operations->begin(record("commit")));
  EXPECT_EQ(h.operations->list().size(), 3u);
  (void)unscoped;
}

TEST_F(Ops, StartedPayloadAndUpdates) {
  auto op = h.operations->begin(with_operation_detail(record("commit", "Commit"), "main"));
  ASSERT_TRUE(op);
  auto started = h.events().at(0);
  ASSERT_EQ(started.name, "op:started");
  const auto& p = started.payload;
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // nlohmann's default object sorts keys; the set of members is what the page reads.
  EXPECT_EQ(keys.size(), 13u);
  EXPECT_EQ(p["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(vcs::parse_uuid_text(p["id"].get<std::string>()));
  EXPECT_EQ(p["projectId"], kProject);
  EXPECT_EQ(p["repo"], "");
  EXPECT_EQ(p["icon"], json({{"type", "builtin"}, {"name", "sync"}}));
  EXPECT_TRUE(p["description"].is_null());
  EXPECT_TRUE(p["progress"].is_null());
  EXPECT_EQ(p["descriptionWraps"], true);
  EXPECT_EQ(p["cancelable"], false);
  EXPECT_EQ(p["autoOpen"], true);
  EXPECT_EQ(p["startedAt"].get<std::string>().back(), 'Z');

  h.operations->set_cancelable((*op)->id, false);
  h.operations->update((*op)->id, {});
  OperationUpdate not_finite;
  not_finite.progress = std::optional<float>(std::nanf(""));
  h.operations->update((*op)->id, not_finite);
  auto ev = h.events();
  EXPECT_EQ(ev.at(1).payload, json({{"id", (*op)->id}, {"update", {{"cancelable", false}}}}));
  EXPECT_EQ(ev.at(2).payload, json({{"id", (*op)->id}, {"update", json::object()}}));
  EXPECT_TRUE(ev.at(3).payload["update"]["progress"].is_null());
  h.operations->finish(**op);
  h.operations->finish(**op);  // an id no longer registered still gets its event
  EXPECT_EQ(names(), (std::vector<std::string>{"op:started", "op:progress", "op:progress", "op:progress",
                                               "op:finished", "op:finished"}));
}

TEST_F(Ops, StartTimeUsesFewestExactFractionDigits) {
  using namespace std::chrono;
  sys_days day = 2026y / 12 / 28;
  EXPECT_EQ(rfc3339_utc(day + 5s), "2026-12-28T00:00:05Z");
  EXPECT_EQ(rfc3339_utc(day + 5s + 120ms), "2026-12-28T00:00:05.120Z");
  EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(day + 5s + 7us)), "2026-12-28T00:00:05.000007Z");
}

TEST_F(Ops, ErrorTextOfErrors) {
  EXPECT_EQ(json::parse(command_error_to_ipc_error(vcs::VcsError(vcs::vcs_errors::Timeout{})))["retriable"], true);
  EXPECT_EQ(command_error_to_ipc_error(std::string("plain")), "plain");
  const std::string printed = "fatal: unable to access 'https://ann:hunter2@example.com/r.git/'";
  const json failed = json::parse(command_error_to_ipc_error(vcs::VcsError(vcs::vcs_errors::CommandFailed{128, printed, nullptr})));
  EXPECT_EQ(failed["message"], "fatal: unable to access 'https://[REDACTED]@example.com/r.git/'");
}

TEST_F(Ops, FrameRelaysProgressBeforeTheEnd) {
  auto result = h.operations->run(record("commit"), [](OperationContext& c) -> std::expected<json, CommandError> {
    vcs::try_send_progress(c.progress, vcs::progress_updates::Message{"one"});
    vcs::try_send_progress(c.progress, vcs::progress_updates::MessageNoWrap{"two"});
    vcs::try_send_progress(c.progress, vcs::progress_updates::Percent{50});
    vcs::try_send_progress(c.progress, vcs::progress_updates::Cancelable{true});
    return json("done");
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "done");
  auto ev = h.events();
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[1].payload["update"], json({{"description", "one"}, {"descriptionWraps", true}}));
  EXPECT_EQ(ev[2].payload["update"], json({{"description", "two"}, {"descriptionWraps", false}}));
  EXPECT_EQ(ev[3].payload["update"], json({{"progress", 0.5}}));
  EXPECT_EQ(ev[4].payload["update"], json({{"cancelable", true}}));
  EXPECT_EQ(ev[5].name, "op:finished");
  EXPECT_TRUE(h.operations->list().empty());
}

TEST_F(Ops, PercentagesReadAsTheirShortDecimal) {
  auto result = h.operations->run(record("commit"), [](OperationContext& c) -> std::expected<json, CommandError> {
    for (std::uint8_t p : {37, 3, 101}) vcs::try_send_progress(c.progress, vcs::progress_updates::Percent{p});
    return json(nullptr);
  });
  ASSERT_TRUE(result);
  auto ev = h.events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[1].payload.dump(), json({{"id", ev[0].payload["id"]}, {"update", {{"progress", 0.37}}}}).dump());
  EXPECT_EQ(ev[2].payload["update"]["progress"].dump(), "0.03");
  EXPECT_EQ(ev[3].payload["update"]["progress"].dump(), "1.01");
}

TEST_F(Ops, FrameWithoutProgressAndAConflict) {
  auto blocker = h.operations->begin(record("commit", "Blocker"));
  auto refused = h.operations->run(record("commit"), [](OperationContext&) -> std::expected<json, CommandError> {
    ADD_FAILURE() << "the body ran";
    return json(nullptr);
  });
  EXPECT_FALSE(refused);
  EXPECT_EQ(h.events().size(), 1u);
  h.operations->finish(**blocker);
  auto plain = h.operations->run(record("commit"), [](OperationContext&) -> std::expected<json, CommandError> {
    return json(1);
  });
  ASSERT_TRUE(plain);
  EXPECT_EQ(names(), (std::vector<std::string>{"op:started", "op:finished", "op:started", "op:finished"}));
}

TEST_F(Ops, AbandonedFrameRemovesItsEntryAtOnce) {
  EXPECT_THROW((void)h.operations->run(record("commit"),
                                       [](OperationContext&) -> std::expected<json, CommandError> {
                                         throw std::runtime_error("gone");
                                       }),
               std::runtime_error);
  EXPECT_TRUE(h.operations->list().empty());
  ASSERT_EQ(h.events().back().name, "op:failed");
  EXPECT_EQ(h.events().back().payload["error"], "The operation ended unexpectedly");
  EXPECT_TRUE(h.operations->begin(record("commit")));
}

// A failure text holding a file name that is not UTF-8 still goes out, so
// the window sees the operation end.
TEST_F(Ops, AFailureTextThatIsNotUtf8IsSentReplaced) {
  auto op = h.operations->begin(record("commit"));
  ASSERT_TRUE(op);
  h.operations->fail((*op)->id, "cannot read caf\xe9.txt");
  ASSERT_EQ(h.events().back().name, "op:failed");
  EXPECT_EQ(h.events().back().payload["error"], "cannot read caf\xEF\xBF\xBD.txt");
  EXPECT_NO_THROW((void)h.events().back().payload.dump());
}

// A command that ends its operation itself: a throw from its body fails the
// operation as the frame does; a defused guard leaves the ending to the command.
TEST_F(Ops, AnUnwindingCommandFailsItsOperation) {
  try {
    auto op = h.operations->begin(record("clone"));
    ASSERT_TRUE(op);
    commands::FailOnUnwind unwind(*h.operations, (*op)->id);
    throw std::runtime_error("gone");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(h.operations->list().empty());
  ASSERT_EQ(h.events().back().name, "op:failed");
  EXPECT_EQ(h.events().back().payload["error"], "The operation ended unexpectedly");

  auto op = h.operations->begin(record("clone"));
  ASSERT_TRUE(op);
  {
    commands::FailOnUnwind unwind(*h.operations, (*op)->id);
    unwind.defuse();
  }
  EXPECT_EQ(h.operations->list().size(), 1u);
  h.operations->finish(**op);
  EXPECT_EQ(h.events().back().name, "op:finished");
}

// A body that waits for its cancellation, so the test can cancel through the command.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
};

TEST_F(Ops, CancelKeepsTheEntryUntilTheBodyEnds) {
  Gate gate;
  auto rec = record("pull", "Pulling");
  rec.cancelable = true;
  auto body_result = std::async(std::launch::async, [&] {
    return h.operations->run(rec, [&](OperationContext& c) -> std::expected<json, CommandError> {
      {
        std::unique_lock lock(gate.m);
        gate.started = true;
        gate.cv.notify_all();
        gate.cv.wait(lock, [&] { return gate.release; });
      }
      if (c.token.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
      return json(nullptr);
    });
  });
  {
    std::unique_lock lock(gate.m);
    gate.cv.wait(lock, [&] { return gate.started; });
  }
  auto listed = h.ok("list_operations");
  ASSERT_EQ(listed.size(), 1u);
  std::string id = listed[0]["id"];
  EXPECT_TRUE(h.ok("cancel_operation", {{"id", id}}).is_null());
  EXPECT_TRUE(h.ok("cancel_operation", {{"id", id}}).is_null());
  EXPECT_TRUE(h.operations->cancelling(id));
  EXPECT_EQ(h.ok("list_operations").size(), 1u);
  // still counted by the rule while the old work winds down
  EXPECT_FALSE(h.operations->begin(record("commit")));
  {
    std::lock_guard lock(gate.m);
    gate.release = true;
    gate.cv.notify_all();
  }
  auto result = body_result.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(json::parse(result.error())["category"], "cancelled");
  EXPECT_EQ(names(), (std::vector<std::string>{"op:started", "op:cancelled", "op:cancelled", "op:failed"}));
  EXPECT_EQ(h.events().back().payload["error"], result.error());
  EXPECT_EQ(h.ok("list_operations"), json::array());
  EXPECT_TRUE(h.operations->begin(record("commit")));
}

TEST_F(Ops, ABodyThatIgnoresCancellationStillReportsAndFinishes) {
  auto rec = record("fetch");
  rec.cancelable = true;
  auto result = h.operations->run(rec, [&](OperationContext& c) -> std::expected<json, CommandError> {
    EXPECT_TRUE(h.ok("cancel_operation", {{"id", h.ok("list_operations")[0]["id"]}}).is_null());
    EXPECT_TRUE(c.token.is_cancelled());
    vcs::try_send_progress(c.progress, vcs::progress_updates::Message{"still here"});
    return json(nullptr);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(names(), (std::vector<std::string>{"op:started", "op:cancelled", "op:progress", "op:finished"}));
  EXPECT_TRUE(h.operations->list().empty());
}

TEST_F(Ops, CancelCommandRefusesAndReportsUnknownIds) {
  auto op = h.operations->begin(record("submit"));
  ASSERT_TRUE(op);
  EXPECT_EQ(h.error("cancel_operation", {{"id", (*op)->id}}), "This operation cannot be cancelled");
  EXPECT_FALSE((*op)->cancel.is_cancelled());
  auto unknown = vcs::new_uuid_v4();
  EXPECT_TRUE(h.ok("cancel_operation", {{"id", unknown}}).is_null());
  EXPECT_EQ(h.events().back().payload, json({{"id", unknown}}));
  EXPECT_NE(h.error("cancel_operation", {{"id", "nope"}}), "");
}

TEST(OperationEvents, AFailingWindowShellNeverStopsTheOperation) {
  auto registry = OperationRegistry::create([](const std::string&, const json&) { throw std::runtime_error("gone"); });
  auto op = registry->begin(new_operation_record("commit", "pencil", "Commit", kProject, "P"));
  ASSERT_TRUE(op);
  registry->progress(**op, "step");
  EXPECT_EQ(registry->list().at(0).description, "step");
  registry->finish(**op);
  EXPECT_TRUE(registry->list().empty());
}

// However the body ends, its relayed progress reaches the page before the
// end: a late "op:progress" would show the operation working after it ended.
TEST(OperationEvents, EveryEndFollowsItsOperationsProgress) {
  enum class Ending { Value, Error, Throw };
  struct Case {
    const char* name;
    Ending ending;
    const char* end_event;
  };
  const Case cases[] = {
      {"value", Ending::Value, "op:finished"},
      {"error", Ending::Error, "op:failed"},
      {"throw", Ending::Throw, "op:failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> seen;  // event, id
    auto registry = OperationRegistry::create([&](const std::string& event, const json& payload) {
      std::lock_guard lock(m);
      seen.emplace_back(event, payload.at("id").get<std::string>());
    });
    for (int run = 0; run < 50; ++run) {
      try {
        (void)registry->run(new_operation_record("commit", "pencil", "Commit", kProject, "P"),
                            [&](OperationContext& context) -> std::expected<json, CommandError> {
                              for (std::uint8_t p = 10; p <= 90; p += 10)
                                vcs::try_send_progress(context.progress, vcs::progress_updates::Percent{p});
                              if (c.ending == Ending::Throw) throw std::runtime_error("gone");
                              if (c.ending == Ending::Error) return std::unexpected(CommandError(std::string("no")));
                              return json(nullptr);
                            });
      } catch (const std::runtime_error&) {
      }
    }
    registry.reset();  // joins the relays' thread: every progress it held is out
    std::map<std::string, std::vector<std::string>> by_id;
    for (const auto& [event, id] : seen) by_id[id].push_back(event);
    ASSERT_EQ(by_id.size(), 50u);
    for (const auto& [id, events] : by_id) {
      ASSERT_GE(events.size(), 3u);
      EXPECT_EQ(events.front(), "op:started");
      EXPECT_EQ(events.back(), c.end_event);
      EXPECT_EQ(std::count(events.begin(), events.end(), c.end_event), 1);
      EXPECT_EQ(std::count(events.begin(), events.end(), "op:progress"), static_cast<long>(events.size()) - 2);
    }
  }
}

TEST_F(Ops, ListIsEmptyWithoutOperations) { EXPECT_EQ(h.ok("list_operations").dump(), "[]"); }

// A title or description that quotes a name which is not UTF-8 still lists,
// its bad bytes replaced, and the progress event carries the same text.
TEST_F(Ops, TextsThatAreNotUtf8StillList) {
  auto rec = record("commit", "Committing \xff.psd");
  auto op = h.operations->begin(rec);
  ASSERT_TRUE(op);
  OperationUpdate update;
  update.description = std::optional<std::string>("Uploading b\xfe.psd");
  h.operations->update((*op)->id, update);
  const json listed = h.ok("list_operations");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "Committing \xef\xbf\xbd.psd");
  EXPECT_EQ(listed[0]["description"], "Uploading b\xef\xbf\xbd.psd");
  EXPECT_EQ(h.events().back().payload["update"]["description"], "Uploading b\xef\xbf\xbd.psd");
  h.operations->finish(**op);
}

// A nested repository's id is its folder and a project's name may be one, both
// bytes on disk: the operation still lists and announces itself, each shown as
// the project's other replies show it.
TEST_F(Ops, RepositoryAndProjectNamesThatAreNotUtf8StillList) {
  struct Case {
    const char* project_name;
    const char* repo;
    const char* shown_name;
    const char* shown_repo;
  };
  const Case cases[] = {
      {"Proj", "art/caf\xe9", "Proj", "art/caf\xef\xbf\xbd"},
      {"Caf\xe9", "", "Caf\xef\xbf\xbd", ""},
      {"\xff", "\xfe/sub", "\xef\xbf\xbd", "\xef\xbf\xbd/sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    commands::OpenProject project;
    project.id = kProject;
    project.name = c.project_name;
    auto op = h.operations->begin(new_scoped_operation(project, c.repo, "commit", "commit", "Commit"));
    ASSERT_TRUE(op);
    const json listed = h.ok("list_operations");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["projectName"], c.shown_name);
    EXPECT_EQ(listed[0]["repo"], c.shown_repo);
    const json started = json::parse(h.events().back().payload.dump());
    EXPECT_EQ(started["repo"], c.shown_repo);
    EXPECT_EQ((*op)->record.repo, c.repo);  // the operation itself works on the folder as it is
    h.operations->finish(**op);
  }
}

// An icon path that is not UTF-8 cannot be written: the listing fails with
// the JSON writer's text instead of answering a broken array.
TEST_F(Ops, ListFailsOnARecordThatCannotBeWritten) {
  auto rec = record("commit");
  rec.icon_is_file = true;
  rec.icon = "icons/\xff.png";
  auto op = h.operations->begin(rec);
  ASSERT_TRUE(op);
  std::string writer_text;
  try {
    (void)json(rec.icon).dump();
  } catch (const json::exception& e) {
    writer_text = e.what();
  }
  ASSERT_FALSE(writer_text.empty());
  EXPECT_EQ(h.error("list_operations"), writer_text);
  h.operations->finish(**op);
}

TEST_F(Ops, ScopedRecords) {
  commands::OpenProject git;
  git.id = kProject;
  git.name = "Proj";
  auto nested = new_scoped_operation(git, "art/textures", "commit", "commit", "Commit");
  EXPECT_EQ(nested.title, "textures: Commit");
  EXPECT_EQ(nested.repo, "art/textures");
  auto root = new_scoped_operation(git, "", "commit", "commit", "Commit");
  EXPECT_EQ(root.title, "Commit");
  EXPECT_EQ(root.repo, "");
  EXPECT_TRUE(root.exclusive);
  EXPECT_FALSE(root.cancelable);
  EXPECT_EQ(root.project_id, kProject);

  for (auto kind : {commands::ProjectKind::Git, commands::ProjectKind::Vossel}) {
    commands::OpenProject p = git;
    p.kind = kind;
    EXPECT_TRUE(ensure_no_running_operation(*h.operations, p));
    auto push = h.operations->begin(new_scoped_operation(p, "", "push", "push", "Pushing"));
    ASSERT_TRUE(push);
    auto blocked = ensure_no_running_operation(*h.operations, p);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code(), "nothing_to_do");
    // a Vossel working copy takes one exclusive operation too; a commit still may join a push
    EXPECT_FALSE(h.operations->begin(new_scoped_operation(p, "", "revert", "undo", "Reverting")));
    auto commit = h.operations->begin(new_scoped_operation(p, "", "commit", "commit", "Committing"));
    ASSERT_TRUE(commit);
    h.operations->finish(**commit);
    h.operations->finish(**push);
  }
}

}  // namespace
}  // namespace tw2::operations
