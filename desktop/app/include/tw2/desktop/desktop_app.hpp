#pragma once
// The running program: the window shell with its windows, the command
// dispatcher and the task runtime, wired together by `handle_invoke`.
//
// Threads: everything here runs on the main (event-loop) thread unless a
// member says otherwise; `emit` may be called from any thread (it hops to the
// main thread). Other threads post window work there (`web_shell::Shell::post`).

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/app_context/app_context.hpp"
#include "tw2/commands/command_context.hpp"
#include "tw2/desktop/app_state.hpp"
#include "tw2/desktop/login_item.hpp"
#include "tw2/dispatch/dispatcher.hpp"
#include "tw2/desktop/notices.hpp"
#include "tw2/telemetry/telemetry.hpp"
#include "tw2/desktop/task_runtime.hpp"
#include "tw2/desktop/updates.hpp"
#include "tw2/notifications/notification_center.hpp"
#include "tw2/web_shell/web_shell.hpp"

namespace tw2::operations {
class OperationRegistry;
}

namespace tw2::commands {
struct FileHistoryFlights;
}  // namespace tw2::commands

namespace tw2::desktop {

struct AppOptions {
  std::filesystem::path data_dir;
  bool started_minimized = false;
  bool test_environment = false;
  // Crash reporting was armed at start: only then do the pages get the
  // crash-report bridge, so switching reports on later sends nothing of this run.
  bool crash_reporting = true;
  std::shared_ptr<tw2::telemetry::Telemetry> telemetry;  // null: no analytics this run
  // Where updates come from (empty endpoint: no update channel) and the
  // folder an update replaces (default: the executable's folder).
  tw2::updater::UpdaterConfig updater;
  std::filesystem::path install_dir;
  // The program's resource folder (bundled tools); default: none.
  std::optional<std::filesystem::path> resource_dir;
  std::chrono::steady_clock::time_point cold_start = std::chrono::steady_clock::now();
  // The analytics install id (the sign-in listener aliases it once).
  std::string install_id;
  // `TW2_TEST_WINDOW_QUADRANT`: the main window takes a quarter of its
  // monitor, and its geometry is neither restored nor saved.
  std::optional<std::string> window_quadrant;
  // The project database the program opened at its start; null: the
  // program opens "db/projects.db" of the data folder itself.
  std::shared_ptr<tw2::projects::ProjectDatabase> database;
  // Sees every event from the very first (set_event_observer replaces it).
  std::function<void(const std::string&, const nlohmann::json&)> event_observer;
};

// "tw-notice-popup" and "tw-screenshot-*" are not user windows; a label that
// merely begins with "tw-notice-popup" is one.
bool is_user_window(std::string_view label);

// The user window labelled "main"; without one, the first user window in
// `labels`; none when there is no user window.
std::optional<std::string> primary_window(const std::vector<std::string>& labels);

// The quarter of a `width` x `height` monitor that the quadrant value names:
// an unsigned 32-bit decimal (optional leading "+"); its lowest bit picks the
// right half, any higher bit the lower half. Nothing for any other text.
std::optional<web_shell::WindowGeometry> quadrant_geometry(std::string_view value, int width, int height);

// Windows whose geometry is never restored or saved: the notice popup, and
// "main" in quadrant mode.
std::vector<std::string> window_state_excluded_labels(bool quadrant);

class DesktopApp {
 public:
  // Builds the shell and the runtime and runs the set-up step: managed
  // states, command bodies, the main window (hidden; shown unless the
  // program starts minimized).
  static std::expected<std::unique_ptr<DesktopApp>, std::string> create(AppOptions options,
                                                                        app_context::GeneratedAppContext context);
  ~DesktopApp();

  // Runs the event loop until the program quits, then the final shutdown.
  void run();
  // Ends the event loop once; later calls do nothing.
  void quit();

  // Quitting. Closing the last user window starts the quit sequence once: the
  // engine drains on one thread while another waits for it (1 s, then
  // "app://shutdown/flushing" and the windows shown), then every window is
  // destroyed and the loop ends. The whole quit has one deadline, so a drain
  // that hangs cannot keep the process alive.
  struct QuitSettings {
    std::function<void()> engine_drain;  // default: the engine's own shutdown
    std::chrono::milliseconds announce_after{1000};
    std::chrono::milliseconds deadline{15000};
    // How long the last window's clean-up waits for background tasks.
    std::chrono::milliseconds background_stop_limit{5000};
  };
  void set_quit_settings(QuitSettings settings) { quit_settings_ = std::move(settings); }
  // True when the quit gave up waiting for the engine's drain: the process
  // must then end without running static destructors, which could wait for
  // the engine too.
  bool engine_abandoned() const { return engine_abandoned_.load(); }
  // How often the quit sequence started (at most once).
  int quit_sequences_started() const { return quit_sequences_.load(); }

  web_shell::Shell& shell() { return *shell_; }
  dispatch::Dispatcher& dispatcher() { return *dispatcher_; }
  const app_context::GeneratedAppContext& context() const { return context_; }
  app_context::LocalFileScope& local_files() { return state_.local_files; }
  AppState& app_state() { return state_; }
  // The file histories' running requests (foreground and prefetch) per project.
  const std::shared_ptr<commands::FileHistoryFlights>& file_history_flights() const {
    return history_flights_;
  }
  commands::CommandContext& command_context() { return commands_; }
  // The pages' log subscriptions still streaming.
  std::size_t running_log_streams();
  TaskRuntime& task_runtime() { return *runtime_; }

  // Every invoke of a page: the access decision, then the program's
  // dispatcher or the shell's own commands; exactly one reply.
  void handle_invoke(web_shell::InvokeRequest request, web_shell::Reply reply);

  // Brings the program back into view: `show_windows` over the windows open
  // now.
  std::optional<std::string> show_main_window();
  // Unminimizes and shows every user window of `snapshot` (labels as the
  // shell listed them), taking each shown one out of the hidden-window set;
  // a window that cannot be shown (gone since) is logged ("showing a window
  // failed") and stays in the set. Focuses the primary window of the
  // snapshot, emits "app://window-shown" unless the program is quitting and
  // clears the unseen notices. Returns the primary window's label. Every
  // shell refusal but a failed show is dropped.
  std::optional<std::string> show_windows(const std::vector<std::string>& snapshot);
  // A window closed while the program keeps running in the background:
  // hidden and put in the hidden-window set; a window that cannot be hidden
  // is logged ("hiding a closed window failed"). There is no Dock icon to
  // hide here. Main thread.
  void hide_closed_window(const std::string& label);
  // Adds `label` to the hidden-window set (hidden) or takes it out; taking
  // out a label that was there wakes the work waiting for a window to be
  // shown again. Any thread.
  void set_window_hidden(const std::string& label, bool hidden);

  // Sends an event to the windows that listen for it (all, or one). Any thread.
  void emit(const std::string& event, const nlohmann::json& payload, std::optional<std::string> label = {});

  // Adds a notice with its route and refreshes the popup (main thread).
  void post_notice(Notice notice, std::optional<Route> route);
  // Shows the windows and sends the notice's route, once (main thread).
  void open_notice_route(std::optional<std::uint32_t> id);
  NoticePopupState& notice_popup() { return notice_popup_; }
  // Another person's push told by the server while no window of the program
  // is in front: a notice in the popup that opens the project; a newer one
  // of the same project replaces it (main thread).
  void popup_server_notice(const nlohmann::json& payload);
  // A sync that finished took in what the project's server notice told of:
  // the notice leaves the popup. Fed every operation event (main thread).
  void follow_sync_for_notices(const std::string& event, const nlohmann::json& payload);

  // System notifications: posted only while the show-notifications
  // preference is on (it is off in this build unless set here); a click opens
  // the notification's route. Any thread; failures are logged.
  void send_system_notification(const std::string& title, const std::string& body, std::optional<Route> route);
  void set_show_notifications(bool on);
  // The background switches: filled from application.ini at set-up,
  // rewritten by every save of the application settings.
  const std::shared_ptr<commands::ApplicationSettingsState>& application_settings_state() const {
    return commands_.application_settings;
  }
  bool notifications_native() const;

  // Unseen notices: the badge follows the counter; focusing a window resets
  // it. The reset is one exchange, so concurrent resets refresh the badge
  // once per batch of notices; the refresh runs on the main thread. Any
  // thread; `update_dock_badge` main thread.
  void update_dock_badge();
  void clear_unseen_notices_on_focus();
  void add_unseen_notice() { unseen_notices_.fetch_add(1, std::memory_order_acq_rel); }

  // Updates. The check loop runs outside the test environment only (tests
  // start it themselves). Installing takes the ready release, writes the
  // restart marker and swaps the install folder; on success the event loop
  // ends and `restart_requested` is set (main starts the program again). The
  // error is the command's text.
  void start_update_checker(CheckLoopSettings settings = {});
  std::expected<void, std::string> install_ready_update(bool restart);
  ReadySlot& ready_slot() { return ready_slot_; }
  // What `install_update` and the updater plugin's install run instead of
  // install_ready_update(true) (tests hold it there); set before either is
  // first invoked.
  void set_update_installer(std::function<std::expected<void, std::string>()> installer) {
    update_installer_ = std::move(installer);
  }
  bool restart_requested() const { return restart_requested_.load(); }

  // Brings the autostart entry in line with `mode` on the blocking pool
  // (failures are logged); nothing in the test environment. Any thread.
  void apply_autostart_setting(OpenAtLogin mode);

  // Window places, in the data folder's ".window-state.json": saved when a
  // window closes and when the program quits, restored when a window is
  // made. The notice popup never takes part, nor "main" in quadrant mode.
  void save_window_state();
  void restore_window_state(const std::string& label);

  // The application menu: "select-all" tells the pages, "quit-tarnwick"
  // quits through the primary window's close (main thread).
  void handle_menu_event(const std::string& item_id);

  // Sees every event the program emits, on the main thread (tests).
  void set_event_observer(std::function<void(const std::string&, const nlohmann::json&)> observer);

 private:
  DesktopApp(AppOptions options, app_context::GeneratedAppContext context);
  void install_bodies();
  // Fills the command context: database, windows, runtime, back ends.
  void connect_commands();
  // Dismisses `id` and creates, updates or destroys the popup window.
  void manage_notice_popup_window(std::optional<std::uint32_t> dismiss, std::size_t previous_count);
  void place_popup(double logical_height);
  // `emit` with the payload already serialised as `text` (its members in the
  // order `text` gives them; `payload` is what the observer sees).
  void emit_text(const std::string& event, nlohmann::json payload, std::string text, std::optional<std::string> label);
  bool close_requested(const std::string& label);
  void start_quit_sequence(const std::string& closing_label);
  // The last user window is gone: background tasks stop (bounded) and every
  // terminal ends, blocking the main thread.
  void end_window_work();
  void record_breadcrumb(const nlohmann::json& args);
  // The front end's "auth-changed": a signed-in account aliases the install
  // id once per run and is identified each time. `sent_text` is the page's
  // message as sent, which alone shows a field named twice.
  void on_auth_changed(const nlohmann::json& payload, std::string_view sent_text);
  void place_window_in_quadrant();
  bool keeps_window_state(const std::string& label) const;
  std::expected<void, std::string> forward_crash_envelope(const nlohmann::json& args);
  void shell_command(const std::string& plugin, const std::string& command, const web_shell::InvokeRequest& request,
                     web_shell::Reply reply);
  // Runs `task` on the main thread while this app exists. Any thread. Work
  // other threads queue there can outlive the app, so it is dropped once the
  // app is being destroyed.
  void post_to_main(std::function<void()> task);

  AppOptions options_;
  app_context::GeneratedAppContext context_;
  AppState state_;
  // The command layer's view of the program (project database, registry,
  // windows); its log streams end before the rest goes.
  std::shared_ptr<operations::OperationRegistry> operations_;
  commands::CommandContext commands_;
  std::shared_ptr<class ShellCaptureWindows> capture_windows_;  // the screen captures' windows
  std::shared_ptr<void> log_streams_;  // commands::LogStreams
  // The page each window shows, numbered across the run (any thread).
  struct PageNumbers {
    std::mutex mutex;
    std::map<std::string, std::uint64_t> current;  // window label -> page; guarded by mutex
    std::uint64_t last = 0;                        // guarded by mutex
  };
  std::shared_ptr<PageNumbers> pages_ = std::make_shared<PageNumbers>();
  std::unique_ptr<TaskRuntime> runtime_;
  // The open Vossel projects' file watchers; they go before the runtime.
  std::shared_ptr<class VosselProjectWatches> vossel_watches_;
  std::shared_ptr<commands::FileHistoryFlights> history_flights_;
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;
  std::unique_ptr<web_shell::Shell> shell_;
  std::function<void(const std::string&, const nlohmann::json&)> observer_;
  NoticePopupState notice_popup_;
  NoticeRouteState notice_routes_;
  std::map<std::string, std::uint32_t> server_notice_ids_;  // project id -> popup notice (main thread)
  std::map<std::string, std::string> running_syncs_;  // operation id -> project id (main thread)
  std::unique_ptr<notifications::NotificationCenter> notification_center_;
  ReadySlot ready_slot_;
  std::function<std::expected<void, std::string>()> update_installer_;
  // The installation both install commands run on the blocking pool: the test
  // installer when set, an escaping exception as its text.
  std::expected<void, std::string> run_update_installer();
  std::atomic<std::uint32_t> unseen_notices_{0};
  std::deque<nlohmann::json> breadcrumbs_;  // main thread
  std::unique_ptr<UpdateCheckLoop> update_loop_;
  std::atomic<bool> restart_requested_{false};
  // Spent by the first sign-in of the run, whether an alias was sent or not.
  std::shared_ptr<std::atomic<bool>> alias_sent_ = std::make_shared<std::atomic<bool>>(false);
  QuitSettings quit_settings_;
  std::atomic<bool> quit_started_{false};
  std::atomic<bool> engine_stopped_{false};
  std::atomic<bool> engine_abandoned_{false};
  std::atomic<int> quit_sequences_{0};
  std::atomic<bool> quitting_{false};
  bool loop_ended_ = false;
  bool closing_ = false;  // the app itself is being destroyed
  // Cleared first thing on destruction, under the writer's lock. The
  // pointer itself never changes, so any thread may copy it.
  struct Liveness {
    std::shared_mutex mutex;
    bool alive = true;
  };
  const std::shared_ptr<Liveness> live_ = std::make_shared<Liveness>();
  // `post_to_main` for threads that may outlive the app: it reads nothing
  // of the app, only `live`.
  static void post_while_alive(const std::shared_ptr<Liveness>& live, std::function<void()> task);
  // Set when a quit sequence starts (main thread): waits for its engine
  // drain until the quit's deadline; false when the deadline passed first.
  std::function<bool()> wait_for_quit_drain_;

  // `fn(app, args...)` while this app lives, from any thread; a default
  // answer once it is being destroyed. Callbacks handed to work that can
  // outlive the app (its events, the engine's and the services' threads)
  // go through it: their captured app may be freed memory by then, so even
  // reading its members must wait for the check.
  template <class Fn>
  auto guarded(Fn fn) {
    return [live = live_, self = this, fn = std::move(fn)](auto&&... args) {
      std::shared_lock lock(live->mutex);
      using Result = decltype(fn(self, std::forward<decltype(args)>(args)...));
      if (!live->alive) {
        if constexpr (std::is_void_v<Result>) return;
        else return Result{};
      }
      return fn(self, std::forward<decltype(args)>(args)...);
    };
  }
};

}  // namespace tw2::desktop
