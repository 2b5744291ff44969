/*
 * Drives the dispatcher as a shell would: build an Invoke, dispatch it, run what was spawned and
 * look at the replies. TaskQueue stands in for the spawner and holds tasks until a test runs them
 * on a worker thread, which lets a test tell an answer given during the dispatch from one given
 * later. Replies records each answer with its thread. The first tests check the command table
 * itself, the later ones argument errors, implicit arguments, throwing and deferred bodies, page
 * numbers and reply text. Many of them rely on the real table, so a change to a command's
 * declaration can call for a change here.
 */
#include "tw2/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::dispatch {
namespace {

using nlohmann::json;

// Spawned tasks wait here until the test runs them, on another thread.
struct TaskQueue {
  // Has no lock: the test's thread fills the queue, and the worker drains it while that thread
  // waits in join().
  std::deque<std::function<void()>> tasks;
  // The returned function keeps this queue's address, so the queue must outlive the dispatcher it
  // is given to. The tests declare it first for that reason.
  Spawner spawner() {
    return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
  void run_all_on_a_worker() {
    std::thread worker([this] {
      while (!tasks.empty()) {
        // Moved out and removed before it runs, so a task may queue further ones; the loop picks
        // those up too.
        auto t = std::move(tasks.front());
        tasks.pop_front();
        t();
      }
    });
    // After the join the test may read the replies without taking their mutex.
    worker.join();
  }
};

// Records each answer's success flag, value and thread. The channels keep a pointer to this
// object, and a dropped channel answers too, so queued tasks have to run before it goes out of
// scope.
struct Replies {
  std::mutex mutex;
  std::vector<std::tuple<bool, json, std::thread::id>> got;
  IpcReply channel() {
    // Taking a plain json sorts object members by key. Tests that care about member order install
    // their own sink.
    return IpcReply([this](bool ok, json v) {
      std::lock_guard lock(mutex);
      got.emplace_back(ok, std::move(v), std::this_thread::get_id());
    });
  }
};

// The shell's side of dispatching: a name outside the table is rejected.
bool handle(Dispatcher& d, Invoke& invoke) {
  if (d.dispatch_ipc_command(invoke)) return true;
  // The invoke is still whole here, because a failed look-up does not move it.
  invoke.reply.error(Dispatcher::not_found_text(invoke.command));
  return false;
}

Dispatcher managed_dispatcher(TaskQueue& q) {
  Dispatcher d(q.spawner());
  // Counts on the kinds running without gaps from 0 to LogBus as the last. A kind added after it
  // would stay unmanaged, and commands that need it would be refused.
  for (int k = 0; k <= static_cast<int>(StateKind::LogBus); ++k) d.manage(static_cast<StateKind>(k));
  return d;
}

// The commands that answer inside the dispatch. The table test compares this set for equality, so
// changing a command's mode means changing it here as well.
const std::set<std::string_view> kCallingThread = {
    "app_capabilities", "app_version",       "get_background_status", "notice_popup_list", "pending_update",
    "get_video_server", "stop_bundled_git",  "set_auto_fetch_project", "remote_web_url",   "log_snapshot",
    "log_clear",        "log_frontend",      "track_event",           "cancel_file_history_prefetch"};

TEST(CommandTable, HoldsTheCommandsOnce) {
  auto table = command_table();
  // An exact count: adding or removing a command has to be matched here and in the reply test
  // below.
  ASSERT_EQ(table.size(), 218u);
  std::set<std::string_view> calling;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& c = table[i];
    if (i > 0) {
      // Strictly less proves two things at once: no name occurs twice, and the order is the one
      // find_command needs for its binary search.
      EXPECT_LT(table[i - 1].name, c.name);
    }
    EXPECT_GE(c.name.size(), 4u);
    EXPECT_LE(c.name.size(), 34u);
    // With lowercase ASCII letters and underscores alone, a name has one spelling and its byte
    // order is plain.
    EXPECT_TRUE(std::all_of(c.name.begin(), c.name.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '_'; }))
        << c.name;
    if (c.mode == Mode::CallingThread) calling.insert(c.name);
  }
  EXPECT_EQ(calling, kCallingThread);
}

// Required arguments whose check stays with the body: records and variants it
// decodes itself, and values whose errors it words itself. Every other
// required argument has its type here, so the dispatcher checks it in full
// before it looks at the next.
const std::set<std::string> kRequiredLeftToTheBody = {
    "audio_peaks.startS", "audio_peaks.endS", "audio_peaks.buckets", "cad_geometry.path", "cad_open.path",
    "cad_open_changes.oldPath", "cad_open_changes.newPath", "cad_render_view.path", "cad_render_view.view",
    "cad_render_view.width", "cad_render_view.height", "cad_render_view.pixelRatio", "checkout_stash_files.index",
    "commit.selection", "download.options", "finish_region_capture.monitor", "finish_region_capture.selection",
    "get_commit_plan.checked", "get_stash_files.index", "get_timeline_section.section", "include_dropped_paths.isDir",
    "load_diff_content.sides", "make_sparse.options", "merge_store_record_resolved.blobs",
    "restore_commit_files.selection", "revert_files.selection", "set_application_settings.settings",
    "set_custom_thumbnail.imageData", "set_project_settings.settings", "set_user_settings.settings",
    "share_shown_thumbnails.requests", "spine_seed_preview.srcDir", "stash_apply.index", "stash_drop.index",
    "stash_pop.index", "sync.selection", "take_side.side",
};

// The sets must be equal, so the test fails both ways: when a new required argument is declared
// `Any` without being listed, and when a listed one has since been given a type. Optional
// arguments are not collected.
TEST(CommandTable, RequiredArgumentsCarryTheTypeTheBodyReads) {
  std::set<std::string> left;
  for (const auto& c : command_table())
    for (const auto& a : c.args)
      if (!a.optional && a.type == ArgType::Any) left.insert(std::string(c.name) + "." + std::string(a.key));
  EXPECT_EQ(left, kRequiredLeftToTheBody);
}

TEST(Dispatcher, EveryCommandRepliesOnceInItsMode) {
  TaskQueue q;
  Dispatcher d = managed_dispatcher(q);
  Replies replies;
  // replies_at_return is the running total right after the dispatch; the step from one entry to
  // the next tells whether that command answered at once.
  struct Sent {
    const CommandEntry* command;
    std::size_t replies_at_return;
  };
  std::vector<Sent> sent;
  for (const auto& command : command_table()) {
    // An empty object as payload and no bodies installed, so each command ends in an error whose
    // text can be worked out from the table.
    Invoke invoke{std::string(command.name), json::object(), "main", true, replies.channel()};
    ASSERT_TRUE(handle(d, invoke)) << command.name;
    sent.push_back({&command, replies.got.size()});
  }
  // Calling-thread commands answered inside the dispatch; spawned ones wait for their task.
  std::size_t before = 0;
  for (const auto& s : sent) {
    bool calling = s.command->mode == Mode::CallingThread;
    // Unsigned subtraction is fine here since the total cannot shrink. A step of 1 means an answer
    // during the dispatch, 0 one still waiting in the queue.
    EXPECT_EQ(s.replies_at_return - before, calling ? 1u : 0u) << s.command->name;
    before = s.replies_at_return;
  }
  // The 218 commands less the 14 that run on the calling thread.
  EXPECT_EQ(q.tasks.size(), 204u);
  auto main_thread = std::this_thread::get_id();
  // Taken before the queue runs: the replies from this index on are those of spawned commands.
  std::size_t calling_replies = replies.got.size();
  q.run_all_on_a_worker();
  ASSERT_EQ(replies.got.size(), 218u);
  for (std::size_t i = calling_replies; i < replies.got.size(); ++i)
    EXPECT_NE(std::get<2>(replies.got[i]), main_thread);

  // No body is installed: the first required key is missing, or the command is not available.
  std::map<std::string, json> by_text;
  // The replies lie in two runs, first the calling-thread commands and then the spawned ones, each
  // in table order because the queue is first in, first out. One cursor for each run pairs a
  // command with its reply.
  std::size_t calling_i = 0, spawned_i = calling_replies;
  for (const auto& command : command_table()) {
    auto& [ok, value, thread] = replies.got[command.mode == Mode::CallingThread ? calling_i++ : spawned_i++];
    EXPECT_FALSE(ok) << command.name;
    // Optional arguments are passed over as the dispatcher does, so the first required one in
    // declaration order is the one named.
    const ArgDecl* first_required = nullptr;
    for (const auto& a : command.args)
      if (!a.optional) {
        first_required = &a;
        break;
      }
    // The order of these choices follows read_arguments and run: the raw body is tested before any
    // key, and a body is looked for last.
    std::string expected =
        command.raw_body ? "expected a raw body"
        : first_required
            ? tw2::dispatch::fill("command {} missing required key {}", {command.name, first_required->key})
            : Dispatcher::not_available_text(command.name);
    EXPECT_EQ(value, expected) << command.name;
  }
}

// A value the dispatcher takes for `arg`.
json value_of(const ArgDecl& arg) {
  switch (arg.type) {
    case ArgType::Record:
      // Tries a few shapes and takes the first in which the argument's own check finds no fault:
      // an empty list, a bare word, a tagged selection, a tagged action. A record that accepts
      // none of them needs its own shape added here.
      for (json v : {json::array(), json("overwrite"), json{{"mode", "all"}, {"excluded", json::array()}},
                     json{{"kind", "disable_all"}}})
        if (!arg.check(v)) return v;
      return nullptr;
    case ArgType::Text:
    // `Any` is not checked by the dispatcher, so a word will do; the bodies in these tests do not
    // read it.
    case ArgType::Any: return "text";
    case ArgType::Bool: return true;
    case ArgType::Number:
    case ArgType::UInt:
    case ArgType::U8:
    case ArgType::U16:
    case ArgType::U32:
    // 1 fits every integer width as well as the plain number type.
    case ArgType::USize: return 1;
    case ArgType::Object: return json::object();
    case ArgType::Array:
    case ArgType::TextList:
    case ArgType::PathList: return json::array();
    case ArgType::ProjectId: return "00000000-0000-0000-0000-000000000001";
    // The prefix alone is not enough; a channel number has to follow.
    case ArgType::Channel: return "__CHANNEL__:1";
  }
  return nullptr;
}

TEST(Dispatcher, OtherSpellingsAreNotFound) {
  TaskQueue q;
  Dispatcher d = managed_dispatcher(q);
  // Other case, added spaces, a prefix of a real name, a longer name and the empty string: the
  // look-up takes exact names only.
  for (std::string name : {"Commit", "commit ", " commit", "stash", "", "COMMIT", "vossel_sub", "commitx"}) {
    Replies replies;
    Invoke invoke{name, json::object(), "main", true, replies.channel()};
    EXPECT_FALSE(handle(d, invoke)) << name;
    // An unknown name spawns nothing. Running the queue anyway makes the count of one reply cover
    // later answers too.
    q.run_all_on_a_worker();
    ASSERT_EQ(replies.got.size(), 1u) << name;
    EXPECT_EQ(std::get<1>(replies.got[0]), "Command " + name + " not found");
  }
  // Names sharing a prefix reach their own bodies.
  std::vector<std::string> ran;
  std::mutex m;
  for (auto name : {"vossel_submit", "vossel_sync_working_copy", "commit"})
    d.set_body(name, [&, name](const CommandArgs&) -> CommandResult {
      std::lock_guard lock(m);
      ran.push_back(name);
      return json(name);
    });
  for (std::string name : {"vossel_submit", "vossel_sync_working_copy"}) {
    Replies replies;
    json args = {{"projectId", "00000000-0000-0000-0000-000000000001"}};
    Invoke invoke{name, args, "main", true, replies.channel()};
    // Fill every required key so the body runs.
    auto* command = find_command(name);
    // Optional keys are filled in too, and projectId is overwritten with a value that is just as
    // valid.
    for (const auto& a : command->args) std::get<json>(invoke.payload)[std::string(a.key)] = value_of(a);
    ASSERT_TRUE(handle(d, invoke));
    q.run_all_on_a_worker();
    ASSERT_EQ(replies.got.size(), 1u);
    EXPECT_EQ(std::get<1>(replies.got[0]), name) << std::get<1>(replies.got[0]).dump();
  }
}

TEST(Dispatcher, ArgumentErrors) {
  TaskQueue q;
  Dispatcher d = managed_dispatcher(q);
  bool body_ran = false;
  for (auto name : {"log_frontend", "terminal_resize", "request_thumbnails", "track_event", "set_auto_fetch_project",
                    "get_commit_offset", "delete_branch", "lock_files", "get_commit_files", "vossel_submit",
                    "init_link_submodules"})
    d.set_body(name, [&](const CommandArgs& a) -> CommandResult {
      body_ran = true;
      return a.values;
    });
  // Already in the form the identifier parser gives back, so an echo of it would compare equal.
  const std::string id = "9b2e3f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  struct Case {
    std::string command;
    std::variant<json, RawRequest> payload;
    bool ok;
    json reply;
  } cases[] = {
      {"log_frontend", json{{"scope", "s"}, {"message", "m"}}, false, "command log_frontend missing required key level"},
      {"log_frontend", json{{"level", 1}, {"scope", 2}}, false,
       "invalid args `level` for command `log_frontend`: invalid type: integer `1`, expected a string"},
      {"log_frontend", json::array({1}), false, "command log_frontend missing required key level"},
      // A payload without keys: an optional argument is absent, not missing.
      {"terminal_resize", json::array({24, 80}), false, "command terminal_resize missing required key rows"},
      {"init_link_submodules", json("imported"), true, json::object()},
      {"init_link_submodules", json::array({true}), true, json::object()},
      {"log_frontend", RawRequest{{}, "bytes"}, false,
       "command log_frontend expected a value for key level but the IPC call used a bytes payload"},
      {"log_frontend", json{{"level", "info"}, {"scope", "s"}, {"message", "m"}, {"detail", nullptr}}, true,
       json{{"level", "info"}, {"scope", "s"}, {"message", "m"}}},
      {"terminal_resize", json{{"rows", 70000}, {"cols", 80}}, false,
       "invalid args `rows` for command `terminal_resize`: invalid value: integer `70000`, expected u16"},
      {"terminal_resize", json{{"rows", -1}, {"cols", 80}}, false,
       "invalid args `rows` for command `terminal_resize`: invalid value: integer `-1`, expected u16"},
      {"terminal_resize", json{{"rows", 1.5}, {"cols", 80}}, false,
       "invalid args `rows` for command `terminal_resize`: invalid type: floating point `1.5`, expected u16"},
      {"terminal_resize", json{{"rows", "24"}, {"cols", 80}}, false,
       "invalid args `rows` for command `terminal_resize`: invalid type: string \"24\", expected u16"},
      {"terminal_resize", json{{"rows", 24}, {"cols", 80}}, true, json{{"rows", 24}, {"cols", 80}}},
      {"set_auto_fetch_project", json{{"projectId", "nope"}, {"shown", true}}, false,
       "invalid args `projectId` for command `set_auto_fetch_project`: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1"},
      {"track_event", json{{"name", "x"}, {"props", "not an object"}}, false,
       "invalid args `props` for command `track_event`: invalid type: string \"not an object\", expected a map"},
      // Each argument is checked in full before the next is looked at: a
      // mistyped early one is reported, not a later one that is missing.
      {"get_commit_offset", json{{"projectId", id}, {"commitSha", 5}}, false,
       "invalid args `commitSha` for command `get_commit_offset`: invalid type: integer `5`, expected a string"},
      {"get_commit_offset", json{{"projectId", id}, {"commitSha", "HEAD"}}, false,
       "command get_commit_offset missing required key branchRef"},
      {"delete_branch", json{{"projectId", id}, {"name", "b"}, {"force", "yes"}, {"repo", 1}}, false,
       "invalid args `force` for command `delete_branch`: invalid type: string \"yes\", expected a boolean"},
      {"lock_files", json{{"projectId", id}, {"paths", json::array({"a", 2})}}, false,
       "invalid args `paths` for command `lock_files`: invalid type: integer `2`, expected a string"},
      {"get_commit_files", json{{"projectId", id}, {"commitId", "c"}, {"offset", -1}}, false,
       "invalid args `offset` for command `get_commit_files`: invalid value: integer `-1`, expected usize"},
      // A record is decoded here as its body decodes it.
      {"vossel_submit", json{{"projectId", id}, {"selection", {{"mode", "paths"}}}}, false,
       "command vossel_submit missing required key message"},
      {"vossel_submit",
       json{{"projectId", id}, {"message", "m"}, {"selection", {{"mode", "paths"}}}, {"ignoreAccept", 1}}, false,
       "invalid args `selection` for command `vossel_submit`: missing field `paths`"},
      {"request_thumbnails",
       json{{"projectId", id}, {"requests", json::array()}, {"resolution", "s"}, {"caller", "c"}, {"priority", 1},
            {"readOnly", true}, {"channel", "chan-1"}},
       false, "invalid channel value `chan-1`, expected a string in the `__CHANNEL__:ID` format"},
      // The requests are decoded in full before `resolution` is looked at.
      {"request_thumbnails", json{{"projectId", id}, {"requests", json::array({42})}}, false,
       "invalid args `requests` for command `request_thumbnails`: invalid type: integer `42`, expected struct "
       "ThumbnailRequest"},
      {"request_thumbnails", json{{"projectId", id}, {"requests", json::array({{{"key", "k"}}})}}, false,
       "invalid args `requests` for command `request_thumbnails`: missing field `rel_path`"},
  };
  for (auto& c : cases) {
    Replies replies;
    // Reset for each row, since all rows share one dispatcher and one flag.
    body_ran = false;
    Invoke invoke{c.command, c.payload, "main", true, replies.channel()};
    // True even for rows that are refused: the command exists, and bad arguments are reported
    // through the reply.
    ASSERT_TRUE(handle(d, invoke));
    q.run_all_on_a_worker();
    ASSERT_EQ(replies.got.size(), 1u) << c.command;
    EXPECT_EQ(std::get<0>(replies.got[0]), c.ok) << c.command;
    EXPECT_EQ(std::get<1>(replies.got[0]), c.reply) << c.command;
    // A refused invoke must not reach its body, and an accepted one must.
    EXPECT_EQ(body_ran, c.ok) << c.command;
  }
}

TEST(Dispatcher, ImplicitArgumentsFollowTheirDeclarationOrder) {
  const std::string id = "9b2e3f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  // An empty selection gets through because this argument is `Any` in the table and left to the
  // body, which here does not look at it.
  const json commit = {{"projectId", id}, {"message", "m"}, {"selection", json::object()}};
  const std::string window_error = "current webview is not a WebviewWindow";
  auto state_error = [](std::string_view field, std::string_view command) {
    return fill("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                {field, command});
  };
  // `unmanaged` lists the states withheld from the dispatcher. A row that breaks two things at
  // once shows which is reported first: without Telemetry and without a window, `commit` names the
  // state.
  struct Case {
    const char* name;
    std::string command;
    json payload;
    std::vector<StateKind> unmanaged;
    bool from_window;
    bool ok;
    json reply;
  } cases[] = {
      {"all there", "commit", commit, {}, true, true, nullptr},
      {"not a window's own web view", "commit", commit, {}, false, false, window_error},
      // commit: state, application handle, analytics client, calling window.
      {"the analytics client comes before the window", "commit", commit, {StateKind::Telemetry}, false, false,
       state_error("telemetry", "commit")},
      {"a payload value comes before all of them", "commit", json{{"projectId", id}}, {StateKind::AppState}, false,
       false, "command commit missing required key message"},
      // set_auto_fetch_project: the calling window, then the application state.
      {"the window comes before the state", "set_auto_fetch_project", json{{"projectId", id}, {"shown", true}},
       {StateKind::AppState}, false, false, window_error},
      {"then the state", "set_auto_fetch_project", json{{"projectId", id}, {"shown", true}}, {StateKind::AppState},
       true, false, state_error("state", "set_auto_fetch_project")},
      {"a command without the window reader", "list_projects", json::object(), {}, false, true, nullptr},
      {"a command that only reads its arguments still takes the state", "share_shown_thumbnails",
       json{{"projectId", id}, {"requests", json::array()}}, {StateKind::AppState}, true, false,
       state_error("state", "share_shown_thumbnails")},
      {"closing a dropped file takes the state", "import_drop_close", json{{"handle", id}, {"discard", true}},
       {StateKind::AppState}, true, false, state_error("state", "import_drop_close")},
      {"the workspace projects list takes the state", "list_workspace_settings_projects", json{{"workspaceId", id}},
       {StateKind::AppState}, false, false, state_error("state", "list_workspace_settings_projects")},
      {"the workspace members list takes the state", "list_workspace_settings_members", json{{"workspaceId", id}},
       {StateKind::AppState}, false, false, state_error("state", "list_workspace_settings_members")},
      {"the workspace roles list takes the state", "list_workspace_settings_roles", json{{"workspaceId", id}},
       {StateKind::AppState}, false, false, state_error("state", "list_workspace_settings_roles")},
      {"the workspace id comes before the state", "list_workspace_settings_roles", json{{"workspaceId", "abc"}},
       {StateKind::AppState}, false, false,
       "invalid args `workspaceId` for command `list_workspace_settings_roles`: UUID parsing failed: invalid length: "
       "expected length 32 for simple format, found 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskQueue q;
    // Made anew for each row, because a state can be marked as managed but not taken back.
    Dispatcher d(q.spawner());
    for (int k = 0; k <= static_cast<int>(StateKind::LogBus); ++k)
      if (std::find(c.unmanaged.begin(), c.unmanaged.end(), static_cast<StateKind>(k)) == c.unmanaged.end())
        d.manage(static_cast<StateKind>(k));
    bool body_ran = false;
    // Returns null, the reply that the accepted rows expect.
    d.set_body(c.command, [&](const CommandArgs&) -> CommandResult {
      body_ran = true;
      return nullptr;
    });
    Replies replies;
    Invoke invoke{c.command, c.payload, "main", c.from_window, replies.channel()};
    ASSERT_TRUE(handle(d, invoke));
    q.run_all_on_a_worker();
    ASSERT_EQ(replies.got.size(), 1u);
    EXPECT_EQ(std::get<0>(replies.got[0]), c.ok);
    EXPECT_EQ(std::get<1>(replies.got[0]), c.reply);
    EXPECT_EQ(body_ran, c.ok);
  }
}

TEST(Dispatcher, UnmanagedStateAndThrowingBodies) {
  TaskQueue q;
  Dispatcher d(q.spawner());
  // The body is installed, so the refusal below comes from the unmanaged state and not from a
  // missing body.
  d.set_body("list_projects", [](const CommandArgs&) -> CommandResult { return json::array(); });
  {
    Replies replies;
    Invoke invoke{"list_projects", json::object(), "main", true, replies.channel()};
    handle(d, invoke);
    q.run_all_on_a_worker();
    ASSERT_EQ(replies.got.size(), 1u);
    EXPECT_EQ(std::get<1>(replies.got[0]),
              "state not managed for field `state` on command `list_projects`. You must call `.manage()` before using "
              "this command");
  }
  // Managed states are looked up when the arguments are read, so this takes effect from the next
  // invoke on.
  d.manage(StateKind::AppState);
  d.set_body("app_version", [](const CommandArgs&) -> CommandResult { throw std::runtime_error("boom"); });
  // Replaces the body set above. One command runs on the calling thread and the other in a spawned
  // task, so the exception is caught on both paths.
  d.set_body("list_projects", [](const CommandArgs&) -> CommandResult { throw std::runtime_error("spawned boom"); });
  for (auto [name, text] : {std::pair{"app_version", "boom"}, std::pair{"list_projects", "spawned boom"}}) {
    Replies replies;
    Invoke invoke{name, json::object(), "main", true, replies.channel()};
    handle(d, invoke);
    q.run_all_on_a_worker();
    ASSERT_EQ(replies.got.size(), 1u) << name;
    EXPECT_FALSE(std::get<0>(replies.got[0]));
    EXPECT_EQ(std::get<1>(replies.got[0]), text);
  }
}

// The notice list takes no state reader: without its state it is an empty
// list, not the state error.
TEST(Dispatcher, TheNoticeListLooksItsStateUpItself) {
  TaskQueue q;
  Dispatcher d(q.spawner());
  // The body asks the dispatcher itself, so it runs and gives an empty list where a declared state
  // would have been refused before it.
  d.set_body("notice_popup_list", [&d](const CommandArgs&) -> CommandResult {
    return d.managed(StateKind::NoticePopup) ? json::array({json{{"id", 1}}}) : json::array();
  });
  // False has to come first, as a managed state cannot be withdrawn.
  for (bool managed : {false, true}) {
    SCOPED_TRACE(managed);
    if (managed) d.manage(StateKind::NoticePopup);
    Replies replies;
    Invoke invoke{"notice_popup_list", json::object(), "main", true, replies.channel()};
    handle(d, invoke);
    // No queue to run: this command answers on the calling thread, before handle() returns.
    ASSERT_EQ(replies.got.size(), 1u);
    EXPECT_TRUE(std::get<0>(replies.got[0]));
    EXPECT_EQ(std::get<1>(replies.got[0]).size(), managed ? 1u : 0u);
  }
}

// A deferred body answers from wherever it handed its work; its first result
// is the reply, and one that drops its finish still gets an answer.
TEST(Dispatcher, DeferredBodiesAnswerLaterAndOnce) {
  TaskQueue q;
  Dispatcher d = managed_dispatcher(q);
  Finish kept;
  d.set_deferred_body("list_projects", [&](const CommandArgs& a, Finish finish) {
    EXPECT_EQ(a.command->name, "list_projects");
    // Holding finish beyond the body's return also holds the reply channel, so the channel is not
    // dropped and sends no error yet.
    kept = std::move(finish);
  });
  // The unused finish is destroyed with the call. Once run() gives up its own hold as well, the
  // channel goes away unanswered and sends its closing error.
  d.set_deferred_body("app_version", [](const CommandArgs&, Finish) {});
  Replies replies;
  Invoke deferred{"list_projects", json::object(), "main", true, replies.channel()};
  handle(d, deferred);
  q.run_all_on_a_worker();
  EXPECT_TRUE(replies.got.empty()) << "no answer before the work ends";
  std::thread([&] {
    kept(json::array({1}));
    // The first result took the sink, so this one is discarded without an error.
    kept(std::unexpected(json("late")));
  }).join();
  // Lets go of the last hold on the channel. It has been answered, so its destructor adds nothing,
  // as the total of two replies below confirms.
  kept = nullptr;
  Invoke dropped{"app_version", json::object(), "main", true, replies.channel()};
  handle(d, dropped);
  ASSERT_EQ(replies.got.size(), 2u);
  EXPECT_EQ(std::get<0>(replies.got[0]), true);
  EXPECT_EQ(std::get<1>(replies.got[0]), json::array({1}));
  EXPECT_EQ(std::get<1>(replies.got[1]), "the command ended without a reply");
}

// The page that sent an invoke is the one the window showed when it arrived,
// however late the body runs; without one the body asks what it shows now.
TEST(Dispatcher, ABodyLearnsThePageTheInvokeArrivedFrom) {
  TaskQueue q;
  Dispatcher d = managed_dispatcher(q);
  std::uint64_t shown = 8;  // what the window shows when the body runs
  // Knows the window `main` alone; other windows would give 0, the value for no page.
  auto page_of = [&shown](const std::string& window) { return window == "main" ? shown : 0; };
  std::vector<std::uint64_t> pages;
  d.set_body("list_projects", [&](const CommandArgs& a) -> CommandResult {
    pages.push_back(a.calling_page(page_of));
    pages.push_back(a.calling_page(nullptr));
    return nullptr;
  });
  Replies replies;
  // The trailing 7 is the page recorded on arrival; the next invoke has none.
  Invoke numbered{"list_projects", json::object(), "main", true, replies.channel(), 7};
  Invoke unnumbered{"list_projects", json::object(), "main", true, replies.channel()};
  handle(d, numbered);
  handle(d, unnumbered);
  q.run_all_on_a_worker();
  // The numbered invoke gives 7 whether or not a look-up function is passed. The other gives 8
  // from the look-up and 0 without one.
  EXPECT_EQ(pages, (std::vector<std::uint64_t>{7, 7, 8, 0}));
}

// Records are built member by member in their documented order; the reply
// text keeps that order, also for a body that answers later.
TEST(Dispatcher, RepliesKeepTheOrderTheBodyGaveTheirMembers) {
  TaskQueue q;
  Dispatcher d = managed_dispatcher(q);
  // Neither the outer nor the nested keys are in alphabetical order, so a detour through a sorting
  // json would show: `nested` would come first, and `new` before `old`.
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["source"] = "a.step";
  record["scene_key"] = "k";
  record["nested"] = nlohmann::ordered_json::object({{"old", 1}, {"new", 2}});
  d.set_body("app_version", [&](const CommandArgs&) -> CommandResult { return record; });
  d.set_deferred_body("list_projects", [&](const CommandArgs&, Finish finish) { finish(record); });
  std::vector<std::string> texts;
  for (const char* name : {"app_version", "list_projects"}) {
    // Has its own sink that takes an ordered_json, because the one in Replies would sort the
    // members.
    Invoke invoke{name, json::object(), "main", true,
                  IpcReply([&](bool ok, nlohmann::ordered_json v) {
                    EXPECT_TRUE(ok);
                    texts.push_back(reply_json_text(v).value());
                  })};
    handle(d, invoke);
    q.run_all_on_a_worker();
  }
  const std::string expected = R"({"source":"a.step","scene_key":"k","nested":{"old":1,"new":2}})";
  EXPECT_EQ(texts, (std::vector<std::string>{expected, expected}));
}

// A file name that is not UTF-8 in an error, returned or thrown, reaches the
// page with U+FFFD in its place; the rest of the error stays as it was.
TEST(Dispatcher, AnErrorQuotingABadFileNameStillReachesThePage) {
  TaskQueue q;
  Dispatcher d = managed_dispatcher(q);
  d.set_body("app_version", [](const CommandArgs&) -> CommandResult {
    // 0xff is not valid anywhere in UTF-8, and the hex escape ends at the dot, so the bad byte is
    // that one alone.
    return std::unexpected(json("cannot read /p/a\xff.psd"));
  });
  d.set_body("list_projects", [](const CommandArgs&) -> CommandResult {
    // The bad text sits in a member here, which makes the repair go into the object. A plain json
    // sorts its keys, so `category` precedes `message` in the expected text.
    return std::unexpected(json{{"message", "cannot read /p/a\xff.psd"}, {"category", "internal"}});
  });
  // Here the text comes from what() of a library exception. Its wording varies between libraries,
  // so the expected text below is built from the same exception with U+FFFD, the bytes EF BF BD,
  // in the path.
  d.set_body("get_keep_locks", [](const CommandArgs&) -> CommandResult {
    throw std::filesystem::filesystem_error("cannot read", std::filesystem::path("/p/a\xff.psd"),
                                            std::make_error_code(std::errc::permission_denied));
  });
  const struct {
    const char* command;
    std::string text;
  } cases[] = {
      {"app_version", R"("cannot read /p/a\uFFFD.psd")"},
      {"list_projects", R"({"category":"internal","message":"cannot read /p/a\uFFFD.psd"})"},
      {"get_keep_locks", "\"" + std::string(std::filesystem::filesystem_error(
                                   "cannot read", std::filesystem::path("/p/a\xEF\xBF\xBD.psd"),
                                   std::make_error_code(std::errc::permission_denied)).what()) + "\""},
  };
  for (const auto& c : cases) {
    std::vector<std::expected<std::string, std::string>> texts;
    // All three commands get the same payload; keys a command does not declare are not looked at.
    Invoke invoke{c.command, json{{"projectId", "9b2e3f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b"}}, "main", true,
                  IpcReply([&](bool ok, nlohmann::ordered_json v) {
                    EXPECT_FALSE(ok);
                    // Text that is not UTF-8 would leave an error here instead of a value, which
                    // the assertion below reports.
                    texts.push_back(reply_json_text(v));
                  })};
    handle(d, invoke);
    q.run_all_on_a_worker();
    ASSERT_EQ(texts.size(), 1u) << c.command;
    ASSERT_TRUE(texts[0].has_value()) << c.command << ": " << texts[0].error();
    EXPECT_EQ(nlohmann::ordered_json::parse(*texts[0]), nlohmann::ordered_json::parse(c.text)) << c.command;
  }
}

TEST(IpcReply, AnswersOnceAndDroppedChannelsStillAnswer) {
  Replies replies;
  {
    IpcReply r = replies.channel();
    r.success(1);
    // The first success took the sink, so neither this nor the next call reaches it, and leaving
    // the scope sends nothing more.
    r.error("late");
    r.success(2);
  }
  { IpcReply dropped = replies.channel(); }
  // One answer from `r` and one from the channel that was dropped without use.
  ASSERT_EQ(replies.got.size(), 2u);
  EXPECT_EQ(std::get<1>(replies.got[0]), 1);
  EXPECT_FALSE(std::get<0>(replies.got[1]));
  EXPECT_EQ(std::get<1>(replies.got[1]), "the command ended without a reply");
}

}  // namespace
}  // namespace tw2::dispatch
