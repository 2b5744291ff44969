// The commands whose bodies come with later work answer, with complete and
// well-typed arguments, exactly "<name> is not available in this build"
// through the running program; the built ones answer otherwise. Commands
// that wait for render slots, and installs of an update, do so without
// holding the runtime's workers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <vossel/testing/test_support.hpp>

#include "sample_files.hpp"
#include "test_options.hpp"
#include "tw2/commands/media/media_state.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;
using tw2::dispatch::ArgType;

// The commands with a body in this build.
const std::set<std::string, std::less<>> kBuilt = {
    "app_capabilities", "app_version", "cancel_file_history_prefetch", "extract_media_at_rev", "finalize_if_resolved",
    "get_background_status", "get_browser_page", "get_video_server", "install_update", "log_clear", "log_frontend",
    "log_snapshot", "notice_popup_close", "notice_popup_fit", "notice_popup_list", "notice_popup_open",
    "pending_update", "preflight_vossel_clone", "remote_web_url", "set_auto_fetch_project", "set_viewed_branch",
    "stop_bundled_git", "terminal_close", "terminal_list_profiles", "terminal_open", "terminal_resize",
    "terminal_write", "track_event", "list_operations", "cancel_operation",
    // projects, settings, browser, prompts, log, workspace and feedback
    "list_projects", "list_workspace_projects", "open_project", "create_project", "set_project_name",
    "set_project_remote_url", "delete_project", "save_project_snapshot", "is_snapshot_loaded",
    "relink_project_folder", "reclone_project_folder", "detect_local_repo", "get_repo_info", "get_project_settings",
    "set_project_settings", "get_user_settings", "set_user_settings", "get_keep_locks", "set_keep_locks",
    "get_application_settings", "set_application_settings", "init_link_submodules", "set_link_submodules",
    "get_vossel_user_name", "get_folder_children", "get_file_entry", "path_exists", "respond_to_prompt",
    "log_subscribe", "list_workspace_settings_projects", "list_workspace_settings_members",
    "list_workspace_settings_roles", "get_contributions", "send_feedback", "send_onboarding",
    // media, previews and captures
    "three_d_prepare", "three_d_convert_anim", "three_d_cancel", "request_thumbnails", "has_pinned_thumbnails",
    "has_explicit_thumbnails", "share_shown_thumbnails", "set_custom_thumbnail", "unpin_thumbnail",
    "resolve_metadata", "cancel_metadata_resolver", "cad_open", "cad_render_view", "cad_geometry",
    "cad_open_changes", "preview_op_start", "preview_op_update", "preview_op_finish", "resolve_drag_paths",
    "pick_image_file", "server_media_path", "import_drop_start", "import_drop_plan", "import_drop_mkdir",
    "import_drop_open", "import_drop_write", "import_drop_close", "include_dropped_paths", "audio_peaks",
    "video_prepare", "video_ffmpeg_status", "video_locate_ffmpeg", "video_clear_ffmpeg_path", "video_cancel",
    "video_thumbnail", "spine_prepare", "spine_seed_preview", "start_region_capture", "start_picture_capture",
    "finish_region_capture", "cancel_region_capture", "take_screenshot",
    // version control
    "commit", "commit_ignore_preflight", "vossel_sync_working_copy", "revert_files", "restore_commit_files", "sync",
    "get_file_history", "restore_file_version", "push", "push_submodule", "merge_or_rebase", "fetch", "create_tag",
    "delete_tag", "get_commit_info", "get_commit_offset", "stash_save", "stash_apply", "stash_pop", "stash_drop",
    "stash_list", "get_stash_files", "checkout_stash_files", "lfs_files_in_unpushed_commits", "get_history_actions",
    "dissolve_commits", "undo_commits", "checkout_commit", "remove_files_from_unpushed_commits", "load_diff_content",
    "describe_external_file", "read_external_file_text", "get_working_copy_file", "get_file_at_rev", "resolve_ref",
    "resolve_conflict",
    // branches, merges, the merge store and stacked changes
    "merge_store_refresh", "merge_store_record_resolved", "merge_store_record_unresolved", "merge_store_clear",
    "working_copy_status", "take_side", "mark_unresolved", "abort_in_progress", "continue_in_progress",
    "list_branches", "refresh_branches", "checkout_branch", "create_branch", "create_branch_here",
    "get_branch_delete_sides", "delete_branch", "rename_branch", "remove_worktree", "merge_branch",
    "get_merge_preview", "list_attach_candidates", "attach_branch", "detach_branch", "commit_repositories",
    "sync_repositories", "revert_repositories", "stash_save_repositories", "list_project_stashes",
    // timeline, changed files, commit files, sparse views, submodules and the Vossel-specific commands
    "get_timeline_commits", "get_timeline_snapshot", "get_timeline_section", "get_merge_commits", "get_lane_sets",
    "get_parent_lane", "get_merge_source_branch", "get_changed_file_entries", "get_changed_paths",
    "get_changed_paths_in_folder", "get_changed_line_stats", "get_changed_file_tree", "get_commit_files",
    "get_multi_commit_files", "get_commit_file_tree", "get_multi_commit_file_tree", "get_submodule_pointer_counts",
    "get_pull_state", "get_commits_since", "vossel_submit", "preflight_sparse", "sparse_check", "get_sparse_state",
    "make_sparse", "disable_sparse", "download", "list_submodules", "get_submodule_card", "get_repo_rows",
    "update_submodule", "connect_submodule", "disconnect_submodule", "add_submodule", "checkout_submodule_folder",
    "clear_submodule_folder", "remove_submodule", "delete_kept_submodule_folder", "get_commit_plan",
    "vossel_clone_repo", "vossel_needs_login", "vossel_login", "vossel_server_connection",
    "clear_file_write_protection", "open_task_manager", "lock_files", "unlock_files", "list_locks"};

// Builds a placeholder argument of the JSON type that a command's table entry asks for, so the
// first test can fill a payload from the table alone. The integer kinds and Number share the value
// 1, which fits even the narrowest of them.
json value_of(ArgType type) {
  switch (type) {
    case ArgType::Text: return "text";
    case ArgType::Bool: return true;
    case ArgType::Number:
    case ArgType::UInt:
    case ArgType::U8:
    case ArgType::U16:
    case ArgType::U32:
    case ArgType::USize: return 1;
    case ArgType::Object: return json::object();
    // The list kinds are sent empty: an empty array has the right type without the test having to
    // choose elements.
    case ArgType::Array:
    case ArgType::TextList:
    case ArgType::PathList: return json::array();
    case ArgType::ProjectId: return "6f1c2a4e-0000-4000-8000-0000000000c3";
    case ArgType::Channel: return "__CHANNEL__:1";
    case ArgType::Any: return "text";
    case ArgType::Record: return nullptr;  // only commands that have their bodies read records
  }
  // Reached only by a value outside the cases above. The switch has no default, so a compiler that
  // checks enum switches can point out a newly added ArgType that has no case here.
  return nullptr;
}

// Walks the whole command table, sends what kBuilt doesn't list and collects the answers by
// command name. A command that gains its body has to be added to kBuilt, or its answer no longer
// matches the text expected at the end.
TEST(WaitingCommands, AnswerNotAvailableWithCompleteArguments) {
  vossel::testing::TempDir data;
  auto app = DesktopApp::create(test_options(data.path(), true),
                                app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
  ASSERT_TRUE(app) << app.error();
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, std::pair<bool, json>> answers;
  std::size_t sent = 0;
  for (const auto& command : dispatch::command_table()) {
    // The set's std::less<> comparator lets contains take the table's name as it is, without first
    // building a std::string.
    if (kBuilt.contains(command.name)) continue;
    dispatch::Invoke invoke;
    invoke.command = std::string(command.name);
    invoke.window = "main";
    // Commands marked raw_body are sent a RawRequest instead of a JSON object, so their argument
    // list isn't filled in.
    if (command.raw_body) {
      invoke.payload = dispatch::RawRequest{};
    } else {
      // Starts as an empty object because a default json is null: a command without arguments
      // would otherwise be sent null instead of {}.
      json payload = json::object();
      for (const auto& arg : command.args) payload[std::string(arg.key)] = value_of(arg.type);
      invoke.payload = payload;
    }
    // The command name is captured by value since invoke ends with this loop pass, while the
    // answer may come later. The other captures refer to the test's locals, which is why the test
    // waits for the answers before it ends.
    invoke.reply = dispatch::IpcReply([&, name = invoke.command](bool ok, json value) {
      std::lock_guard lock(mutex);
      answers.emplace(name, std::pair{ok, std::move(value)});
      cv.notify_all();
    });
    // A true result only says that the command was taken; the outcome itself arrives through the
    // reply. The mutex isn't held here, so a reply that came during this call could still lock it.
    ASSERT_TRUE((*app)->dispatcher().dispatch_ipc_command(invoke)) << command.name;
    ++sent;
  }
  // Taken only after the sending loop, since the replies need the same mutex. The wait gives it up
  // while sleeping and holds it again afterwards, so the checks below read the map under the lock.
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return answers.size() == sent; });
  // Ties the table and kBuilt together. The table must hold 218 commands and every kBuilt name
  // must be among them: a misspelt name in kBuilt skips nothing, so sent comes out one higher than
  // the difference.
  EXPECT_EQ(sent, 218u - kBuilt.size());
  for (const auto& [name, answer] : answers)
    EXPECT_EQ(answer, (std::pair<bool, json>{false, dispatch::Dispatcher::not_available_text(name)})) << name;
}

// Invokes commands as a page does and keeps their answers by a name.
class Answers {
 public:
  // Keeps a reference, and the replies made in send capture this object, so the program must
  // outlive it and it must still exist when an answer arrives.
  explicit Answers(DesktopApp& app) : app_(app) {}
  // The name is the caller's own label, which lets one command be sent many times. Use a new one
  // for each call: emplace keeps the first answer under a name and drops a later one. The ASSERT
  // leaves only this method, so after a refused command the test runs on and the matching wait
  // ends without an answer.
  void send(const std::string& name, const std::string& command, json payload) {
    dispatch::Invoke invoke;
    invoke.command = command;
    invoke.window = "main";
    invoke.payload = std::move(payload);
    invoke.reply = dispatch::IpcReply([this, name](bool ok, json value) {
      std::lock_guard lock(mutex_);
      answers_.emplace(name, std::pair{ok, std::move(value)});
      // Notified with the mutex still held, so a thread woken by this can't go on, and perhaps
      // destroy the condition variable, before the call has returned.
      cv_.notify_all();
    });
    ASSERT_TRUE(app_.dispatcher().dispatch_ipc_command(invoke)) << command;
  }
  // The answer; none when it has not come within a minute (a stuck runtime).
  std::optional<std::pair<bool, json>> wait(const std::string& name) {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so an answer that came earlier is returned at
    // once. It is copied out under the lock and stays in the map, so the same name can be waited
    // for again.
    if (!cv_.wait_for(lock, std::chrono::minutes(1), [&] { return answers_.contains(name); })) return std::nullopt;
    return answers_.at(name);
  }
  // Looks without waiting, for checks that an answer has not come yet.
  bool has(const std::string& name) {
    std::lock_guard lock(mutex_);
    return answers_.contains(name);
  }

 private:
  DesktopApp& app_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<bool, json>> answers_;
};

// Opens a drawing, takes the render slots away, queues one render per worker and then sends a
// cheap command. If a waiting render kept its worker, the cheap command would find none left and
// its wait would run out after a minute.
TEST(WaitingCommands, RendersWaitingForASlotLeaveTheWorkersFree) {
  vossel::testing::TempDir data;
  auto app = DesktopApp::create(test_options(data.path(), true),
                                app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
  ASSERT_TRUE(app) << app.error();
  const auto drawing = (data.path() / "plate.dxf").string();
  std::ofstream(drawing) << test_samples::plate_dxf();
  Answers answers(**app);
  answers.send("open", "cad_open", {{"path", drawing}});
  auto opened = answers.wait("open");
  ASSERT_TRUE(opened && opened->first) << (opened ? opened->second.dump() : "no answer");
  // For an object without this key, operator[] yields null instead of throwing, so the check below
  // fails with the whole answer printed.
  const json key = opened->second["scene_key"];
  ASSERT_TRUE(key.is_string()) << opened->second.dump();

  // Both render slots taken: every render waits for one, as many renders as
  // the runtime has workers.
  auto& slots = *(*app)->app_state().cad_render_slots;
  // Both slots are kept in variables until the explicit release below; the renders must be sent
  // while they are held.
  auto first = slots.acquire();
  auto second = slots.acquire();
  ASSERT_TRUE(first && second);
  const std::size_t workers = (*app)->task_runtime().worker_count();
  // With no workers the loops below would send nothing and their checks would pass without testing
  // anything.
  ASSERT_GT(workers, 0u);
  auto render = [](std::size_t i) { return "render " + std::to_string(i); };
  // The view's width and the caller differ from render to render: with 4 workers, the widths are
  // 100 to 103 and the callers viewer-0 to viewer-3.
  for (std::size_t i = 0; i < workers; ++i)
    answers.send(render(i), "cad_render_view",
                 {{"sceneKey", key}, {"path", drawing}, {"view", {0, 0, 100 + double(i), 50}}, {"width", 64},
                  {"height", 32}, {"pixelRatio", 1}, {"caller", "viewer-" + std::to_string(i)}});
  answers.send("cheap", "list_operations", json::object());
  auto cheap = answers.wait("cheap");
  EXPECT_TRUE(cheap && cheap->first) << "a command behind the waiting renders still gets a worker";
  // Must come before the slots are released. It shows that the cheap command was answered while
  // the renders were really pending, not after they had finished.
  for (std::size_t i = 0; i < workers; ++i) EXPECT_FALSE(answers.has(render(i))) << "still waiting for a slot";

  // Both slots are given back before the first wait, since the renders can't finish without one.
  first->release();
  second->release();
  // Views of one scene supersede each other: a render that finds a newer one
  // asked for when it gets its slot answers null; the newest is drawn.
  std::size_t files = 0;
  for (std::size_t i = 0; i < workers; ++i) {
    auto rendered = answers.wait(render(i));
    ASSERT_TRUE(rendered) << render(i);
    EXPECT_TRUE(rendered->first && (rendered->second.is_string() || rendered->second.is_null()))
        << rendered->second.dump();
    // Adds 1 for a string answer and 0 for null. How many renders are superseded depends on
    // timing, so only a lower bound is checked: with 4 workers, one string and three nulls pass,
    // and so do four strings.
    files += rendered->second.is_string();
  }
  EXPECT_GE(files, 1u);
}

// Replaces the installer with one that blocks, starts one install per worker and checks that
// another command still gets through. Afterwards it lets the installs go and checks that success
// and failure both reach the caller.
TEST(WaitingCommands, InstallsLeaveTheWorkersFree) {
  // Every install is held until the end, as many as the runtime has workers;
  // the first one succeeds, the others fail. The held installs see this
  // state until the program is gone.
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t started = 0;
  bool go_on = false;
  vossel::testing::TempDir data;
  auto app = DesktopApp::create(test_options(data.path(), true),
                                app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
  ASSERT_TRUE(app) << app.error();
  (*app)->set_update_installer([&]() -> std::expected<void, std::string> {
    // The wait gives up the mutex, so the other installs can enter and be counted while this one
    // is held. Counting under the mutex gives each a different number, and the one that gets 0 is
    // the one to succeed.
    std::unique_lock lock(mutex);
    const std::size_t mine = started++;
    cv.notify_all();
    cv.wait(lock, [&] { return go_on; });
    if (mine == 0) return {};
    return std::unexpected(std::string("the update archive could not be unpacked"));
  });
  // Sets the flag under the mutex, so an install that has just checked it can't miss the
  // notification. Calling it again changes nothing, which matters because the test calls it and
  // the guard below does so once more.
  auto let_go = [&] {
    std::lock_guard lock(mutex);
    go_on = true;
    cv.notify_all();
  };
  // The held installs end before the program does, whatever fails first.
  struct LetGoAtEnd {
    std::function<void()> let_go;
    // Runs on every way out of the test, including a failed ASSERT. The guard is declared after
    // app and so is destroyed first; the copied function still works on the test's own flag, since
    // the lambda captured by reference.
    ~LetGoAtEnd() { let_go(); }
  } ending{let_go};
  Answers answers(**app);
  const std::size_t workers = (*app)->task_runtime().worker_count();
  ASSERT_GT(workers, 0u);
  auto install = [](std::size_t i) { return "install " + std::to_string(i); };
  for (std::size_t i = 0; i < workers; ++i) answers.send(install(i), "install_update", json::object());
  {
    std::unique_lock lock(mutex);
    // Waits until all the installs are inside the installer at once. Without this the cheap
    // command could be answered before they had started, and the check below would prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return started == workers; }));
  }
  answers.send("cheap", "list_operations", json::object());
  auto cheap = answers.wait("cheap");
  EXPECT_TRUE(cheap && cheap->first) << "a command behind the held installs still gets a worker";

  let_go();
  std::size_t succeeded = 0;
  // Counts successes instead of expecting one from install 0, because the order in which the
  // installs reached the installer isn't fixed. With 4 workers, one answer is ok with null and
  // three carry the installer's error text.
  for (std::size_t i = 0; i < workers; ++i) {
    auto answer = answers.wait(install(i));
    ASSERT_TRUE(answer) << install(i);
    if (answer->first) {
      EXPECT_EQ(answer->second, json(nullptr));
      ++succeeded;
    } else {
      EXPECT_EQ(answer->second, json("the update archive could not be unpacked"));
    }
  }
  EXPECT_EQ(succeeded, 1u);
}

}  // namespace
}  // namespace tw2::desktop
