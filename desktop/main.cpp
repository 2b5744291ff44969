// tw2-desktop: the program's entry. Prepares what must exist before the first
// window (data folder, task runtime, application context) and hands the main
// thread to the window shell's event loop.
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "tw2/app_context/app_context.hpp"
#include "tw2/desktop/analytics_start.hpp"
#include "tw2/desktop/crash_start.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/desktop/environment.hpp"
#include "tw2/desktop/single_instance.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/logging/log_router.hpp"
#include "tw2/projects/project_database.hpp"
#include "tw2/settings/application_settings.hpp"
#include "tw2/core/app_folder.hpp"
#include "vossel/base/allocator.hpp"
#include "vossel/base/allocator_global.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/client/delegation.hpp"
#include "tw2/desktop/cli_path_setup.hpp"

// Every operator new of the process, the libraries' included, goes through the
// engine's allocator, so VOSSEL_ALLOCATOR and VOSSEL_MEMORY_STATS govern and
// count the program's C++ allocations. Without it the operators of the
// mimalloc library (which replaces them when linked) would serve them uncounted.
VOSSEL_INSTALL_GLOBAL_ALLOCATOR()

namespace {

// The engine runs inside this process for the program's whole life: the
// engine keeps the first answer it gives, so it is asked now, before any
// thread could make an engine call, while the variable says "0". The user's
// own value is put back for child processes.
void pin_engine_in_process() { (void)vossel::client::settle_in_process_for_this_process(); }

[[noreturn]] void stop_start_up(const std::string& message) {
  std::fprintf(stderr, "tw2-desktop: %s\n", message.c_str());
  std::exit(1);
}

int run_program(int argc, char** argv) {
  // Before any other work, so that "cold_start_ms" covers the whole start-up.
  const auto cold_start = std::chrono::steady_clock::now();
  // mimalloc serves every library's malloc in this process (libwebp's and
  // cairo's too), not only the engine's. Its settings are made with the
  // engine's backend; made now, previews get them from the first one on
  // instead of handing their freed work buffers back between pictures.
  vossel::base::mimalloc_backend();
  std::vector<std::string> args(argv, argv + argc);
  std::error_code exe_error;
  const std::string exe_path = std::filesystem::read_symlink("/proc/self/exe", exe_error).string();
  auto data_dir = tw2::desktop::resolve_app_data_dir();
  if (!data_dir) stop_start_up(*&data_dir.error());
  if (auto made = tw2::core::ensure_app_folder(*data_dir); !made)
    stop_start_up("cannot create the data folder " + made.error());

  auto start = tw2::desktop::parse_start_arguments(args);
  // With crash reports switched off a process started as the crash-report
  // server is an ordinary instance.
  const bool crash_reports =
      tw2::settings::load_application_settings(*data_dir / tw2::settings::kApplicationIniName).crash_reports.value_or(true);
  if (crash_reports && start.crash_reporter_server) return tw2::desktop::run_crash_reporter_server_process(*data_dir);
  // The environment is changed and put back before the crash reporter's
  // threads, which read it, start.
  pin_engine_in_process();
  // One program per user, except in the test environment. A later start
  // hands over before it sets up anything of its own (crash-report server,
  // log files, the database), which the running program already has.
  std::atomic<tw2::desktop::DesktopApp*> running{nullptr};
  std::unique_ptr<tw2::desktop::SingleInstance> instance;
  if (!tw2::desktop::is_test_environment()) {
    auto guard = tw2::desktop::SingleInstance::acquire(
        tw2::desktop::default_instance_socket(), args, [&running](std::vector<std::string> second) {
          if (!tw2::desktop::should_show_for_second_instance(second)) return;
          tw2::web_shell::Shell::post([&running] {
            if (auto* app = running.load()) app->show_main_window();
          });
        });
    if (guard && guard->handed_over) return 0;
    if (guard) instance = std::move(guard->guard);
    else std::fprintf(stderr, "tw2-desktop: running without the single-instance guard: %s\n", guard.error().c_str());
  }
  if (crash_reports) tw2::desktop::start_crash_reporting(*data_dir);
  if (auto forced = tw2::desktop::start_force_crash(args); !forced) stop_start_up(forced.error());
  // Log files for this run (crash reports attach the newest of each channel).
  std::optional<tw2::logging::LogRouter> log_router;
  if (auto router = tw2::logging::init_log_router(tw2::logging::application_log_router_config(*data_dir)); router)
    log_router.emplace(std::move(*router));
  else
    std::fprintf(stderr, "tw2-logging init failed: %s\n", router.error().message().c_str());

  {
    struct utsname machine {};
    const std::string arch = ::uname(&machine) == 0 ? machine.machine : "";
    // The processors this process may run on (its affinity mask), as the
    // engine and the thumbnail workers size themselves, not all that are online.
    const std::uint64_t threads = vossel::base::available_processors().value_or(0);
    tw2::logging::log(tw2::logging::Level::Info, "tw2_desktop::state", "tw2 started",
                      {{"version", "1.0.0"}, {"os", "linux"}, {"arch", arch}, {"threads", threads}});
  }
  // A file standing where a folder of the program belongs is moved aside.
  for (const char* folder : {"db", "thumbnails"})
    if (auto made = tw2::core::ensure_app_folder(*data_dir / folder); !made)
      stop_start_up("failed to initialize app state: " + made.error());
  auto database = tw2::projects::ProjectDatabase::open(*data_dir / "db" / "projects.db");
  if (!database) stop_start_up("failed to initialize app state: " + database.error().message);

  auto telemetry = tw2::desktop::init_telemetry_client(*data_dir, tw2::desktop::built_in_analytics_endpoint());
  tw2::desktop::AppOptions options;
  options.telemetry = telemetry.client;
  options.cold_start = cold_start;
  options.data_dir = *data_dir;
  options.database = *database;
  options.started_minimized = tw2::desktop::decide_started_minimized(start.minimized, *data_dir);
  options.test_environment = tw2::desktop::is_test_environment();
  options.crash_reporting = crash_reports;
  options.install_id = telemetry.install_id;
  if (const char* quadrant = std::getenv("TW2_TEST_WINDOW_QUADRANT")) options.window_quadrant = quadrant;
  const auto updater = tw2::app_context::built_in_updater_settings();
  options.updater.endpoint = updater.endpoint;
  options.updater.pubkey = updater.pubkey;
  options.updater.current_version = "1.0.0";

  std::optional<tw2::app_context::GeneratedAppContext> context;
  // A creation that throws leaves `context` empty and is reported below.
  auto built = tw2::desktop::run_on_large_stack([&] {
    tw2::app_context::create_context_thread(tw2::frontend_assets::asset_table(), updater,
                                            {data_dir->string() + "/**"}, context);
  });
  if (!built) stop_start_up(built.error());
  if (!context) {
    std::fprintf(stderr, "tw2-desktop: the generated application context panicked during creation\n");
    return 101;
  }

  tw2::desktop::start_cli_path_thread(*data_dir);

  auto app = tw2::desktop::DesktopApp::create(options, std::move(*context));
  if (!app) stop_start_up(app.error());
  // Test hook: an engine drain that never ends, with this deadline (ms).
  if (const char* hang = std::getenv("TW2_TEST_HANGING_ENGINE_DRAIN"); hang && options.test_environment)
    (*app)->set_quit_settings({[] {
                                 std::promise<void> never;
                                 never.get_future().wait();
                               },
                               std::chrono::milliseconds(100), std::chrono::milliseconds(std::atoi(hang))});
  running = app->get();
  (*app)->run();
  running = nullptr;
  const bool restart = (*app)->restart_requested();
  const bool abandoned = (*app)->engine_abandoned();
  app->reset();
  if (restart) {
    // The updated program takes this one's place, with the same arguments.
    instance.reset();
    log_router.reset();
    std::vector<char*> again;
    for (auto& a : args) again.push_back(a.data());
    again.push_back(nullptr);
    // A descriptor some library left without close-on-exec (a store's lock
    // above all, which the new program would then find taken) and this
    // thread's signal mask stay here. SIGPIPE stays ignored until the exec:
    // threads of the old program may still write to pipes, and the new one
    // ignores it too.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // The path, not /proc/self/exe: that still names the replaced file.
    ::execv(exe_path.c_str(), again.data());
    std::fprintf(stderr, "tw2-desktop: restarting after the update failed\n");
    return 1;
  }
  if (abandoned) {
    // The engine's threads still run: destructors of statics could wait for
    // them forever. The logs are written out, then the process ends here.
    log_router.reset();
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int code = run_program(argc, argv);
  // Every object of the run is gone by now; what is left are the statics of
  // the libraries. gRPC's reconnect threads outlive main and still use
  // OpenSSL, whose exit handler frees its tables under them: the process ends
  // here instead of running the exit handlers.
  std::fflush(nullptr);
  std::_Exit(code);
}
