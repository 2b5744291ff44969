#include "tw2/desktop/desktop_app.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>

#include <future>

#include <asio/io_context.hpp>

#include "tw2/asset_table/asset_table.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/dispatch/command_table.hpp"
#include "tw2/commands/browser/browser_commands.hpp"
#include "tw2/commands/feedback/feedback_commands.hpp"
#include "tw2/commands/log/log_commands.hpp"
#include "tw2/commands/media/media_commands.hpp"
#include "tw2/commands/timeline/submodules.hpp"
#include "tw2/thumbnail_hooks/startup_replay.hpp"
#include "tw2/thumbnail_hooks/vossel_promotion.hpp"
#include "tw2/commands/timeline/sparse_views.hpp"
#include "tw2/vcs/uuid_text.hpp"
#include "tw2/commands/timeline/timeline_env.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/commands/media/thumbnail_commands.hpp"
#include "tw2/desktop/capture_windows.hpp"
#include "tw2/commands/projects/project_commands.hpp"
#include "tw2/vossel_service/auth_changed.hpp"
#include "tw2/vossel_service/project_opener.hpp"
#include "tw2/commands/prompts/prompt_commands.hpp"
#include "tw2/commands/settings/settings_commands.hpp"
#include "tw2/settings/application_settings.hpp"
#include "tw2/commands/vcs/vcs_commands.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/commands/workspace/workspace_commands.hpp"
#include "tw2/commands/branches/branch_commands.hpp"
#include "tw2/commands/merge/conflict_commands.hpp"
#include "tw2/commands/merge/in_progress_commands.hpp"
#include "tw2/commands/merge/working_copy_status.hpp"
#include "tw2/commands/merge_store/merge_store_commands.hpp"
#include "tw2/commands/stacked/stacked_commands.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/operations/operation_commands.hpp"
#include "tw2/vossel_bridge/vossel_bridge.hpp"
#include "tw2/desktop/dropped_files.hpp"
#include "tw2/desktop/local_pictures.hpp"
#include "vossel_watches.hpp"
#include "tw2/git_service/repo_state.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/operations/environment.hpp"
#include "tw2/desktop/environment.hpp"
#include "tw2/desktop/login_item.hpp"
#include "tw2/desktop/remote_web_url.hpp"
#include "tw2/desktop/system_notifications.hpp"
#include "tw2/desktop/main_commands.hpp"
#include "tw2/desktop/media_commands.hpp"
#include "tw2/desktop/terminal_commands.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/logging/log_bus.hpp"
#include "tw2/logging/scrub.hpp"

namespace tw2::desktop {

namespace {

// Thumbnails follow a Vossel project's files across its commits: each opened
// project gets the promotion hook, and the promotions an earlier run left
// pending are replayed in the background once the project has opened.
void install_vossel_thumbnail_hooks(const vossel_bridge::VosselBridge& bridge,
                                    const commands::media::PreviewServices& previews,
                                    std::shared_ptr<projects::ProjectDatabase> db) {
  if (!bridge.set_commit_hook_factory || !previews.cache) return;
  auto rows = [db]() -> std::expected<std::vector<thumbnail_hooks::ProjectRowRef>, std::string> {
    if (!db) return std::unexpected(std::string("no project database"));
    auto listed = db->list_project_rows();
    if (!listed) return std::unexpected(listed.error().message);
    std::vector<thumbnail_hooks::ProjectRowRef> out;
    for (const auto& row : *listed) out.push_back({row.id, row.path});
    return out;
  };
  bridge.set_commit_hook_factory([cache = previews.cache, scheduler = previews.scheduler,
                                  rows](const vossel_bridge::ProjectHookInputs& inputs) {
    auto hook = std::make_shared<thumbnail_hooks::VosselThumbnailHook>(inputs.state, inputs.write_content, cache,
                                                                       scheduler, rows);
    hook->set_revision_files(inputs.list_revision_files);
    vossel_bridge::ProjectHooks hooks;
    hooks.commit_hook = hook;
    hooks.pending_promotions = [hook, root = inputs.root] { return thumbnail_hooks::pending_vossel_replays(hook, root); };
    return hooks;
  });
}

}  // namespace

using nlohmann::json;

bool is_user_window(std::string_view label) {
  return label != "tw-notice-popup" && !label.starts_with("tw-screenshot-");
}

std::optional<std::string> primary_window(const std::vector<std::string>& labels) {
  std::optional<std::string> primary;
  for (const auto& label : labels)
    if (is_user_window(label) && (label == "main" || !primary)) primary = label;
  return primary;
}

DesktopApp::DesktopApp(AppOptions options, app_context::GeneratedAppContext context)
    : options_(std::move(options)), context_(std::move(context)), observer_(options_.event_observer) {}

DesktopApp::~DesktopApp() {
  {
    std::unique_lock lock(live_->mutex);
    live_->alive = false;
  }
  log_streams_.reset();
  vossel_watches_.reset();
  // Tasks may still reply through the shell: stop them first, then let the
  // windows go without treating that as the user closing them.
  if (runtime_) runtime_->stop();
  closing_ = true;
  shell_.reset();
}

std::expected<std::unique_ptr<DesktopApp>, std::string> DesktopApp::create(AppOptions options,
                                                                           app_context::GeneratedAppContext context) {
  std::unique_ptr<DesktopApp> app(new DesktopApp(std::move(options), std::move(context)));
  auto runtime = TaskRuntime::create();
  if (!runtime) return std::unexpected(runtime.error());
  app->runtime_ = std::move(*runtime);
  app->dispatcher_ = std::make_unique<dispatch::Dispatcher>(
      [runtime = app->runtime_.get()](std::function<void()> task) { runtime->spawn(std::move(task)); });

  DesktopApp* self = app.get();
  web_shell::ShellDelegate delegate;
  delegate.serve = [self](const std::string& path) -> std::optional<web_shell::SchemeResponse> {
    auto resolved = asset_table::resolve_request(*self->context_.assets, path);
    if (!resolved) return std::nullopt;
    web_shell::SchemeResponse r{resolved->content_type, std::move(resolved->body), {}, {}};
    if (resolved->key.ends_with(".html"))
      r.content_security_policy = asset_table::content_security_policy(*self->context_.assets, resolved->key);
    return r;
  };
  delegate.serve_file = [self](const std::string& path) {
    auto picture = serve_local_picture(self->state_.local_files, path);
    return picture ? picture : serve_dropped_file(self->state_.dropped_files, path);
  };
  // The page where the files landed imports them: it reads them by their
  // paths, which the drop makes readable.
  delegate.files_dropped = [self](web_shell::FileDrop drop) {
    auto accepted = self->state_.dropped_files.accept(drop.paths);
    self->emit("tw2://drag-drop",
               json{{"paths", accepted.paths}, {"refused", accepted.refused},
                    {"position", {{"x", drop.x}, {"y", drop.y}}}},
               drop.window);
  };
  delegate.invoke = [self](web_shell::InvokeRequest request, web_shell::Reply reply) {
    self->handle_invoke(std::move(request), std::move(reply));
  };
  delegate.focus_changed = [self](const std::string& label, bool focused) {
    if (focused && is_user_window(label)) self->clear_unseen_notices_on_focus();
  };
  delegate.menu_selected = [self](const std::string& id) { self->handle_menu_event(id); };
  delegate.end_requested = [self] { self->handle_menu_event("quit-tarnwick"); };
  delegate.close_requested = [self](const std::string& label) { return self->close_requested(label); };
  delegate.page_replaced = [pages = app->pages_](const std::string& label) {
    std::lock_guard lock(pages->mutex);
    pages->current[label] = ++pages->last;
  };
  // The questions the dead page showed are not shown again on the page that
  // follows it, and an operation must not wait for an answer for ever.
  delegate.page_process_ended = [self](const std::string& label) {
    if (!self->closing_) commands::abandon_window_prompts(self->commands_, label);
  };
  delegate.destroyed = [self](const std::string& label) {
    {
      std::lock_guard lock(self->pages_->mutex);
      self->pages_->current.erase(label);
    }
    if (self->capture_windows_) self->capture_windows_->window_destroyed(label);
    if (self->closing_) return;
    // Nobody can answer the questions asked from a window that is gone.
    commands::abandon_window_prompts(self->commands_, label);
    self->state_.auto_fetch.forget_window(label);
    // Only once the popup and overlays are gone too, so it runs once.
    if (!self->shell_->labels().empty()) return;
    self->end_window_work();
    self->quit();
  };
  auto shell = web_shell::Shell::create(std::move(delegate));
  if (!shell) return std::unexpected("building the application failed: " + shell.error());
  app->shell_ = std::move(*shell);

  app->state_.tools = resolve_tool_folders(tool_overrides_from_environment(), app->options_.resource_dir);
  log_tool_folders(app->state_.tools);
  // Set-up: the shared states this build registers, the bodies it has, the
  // main window hidden, then shown unless the program starts minimized.
  using dispatch::StateKind;
  for (auto kind : {StateKind::AppState, StateKind::Background, StateKind::NoticePopup, StateKind::NoticeRoute,
                    StateKind::ReadySlot, StateKind::Capture, StateKind::Telemetry, StateKind::VideoServer,
                    StateKind::VosselAuth, StateKind::LogBus})
    app->dispatcher_->manage(kind);
  app->connect_commands();
  app->install_bodies();
  // Clicks arrive on the main thread.
  app->notification_center_ = notifications::NotificationCenter::create(
      app->options_.data_dir / "notifications.jsonl", [self](const std::string& identifier) {
        auto id = parse_notification_identifier(identifier, notification_process_tag());
        self->open_notice_route(id ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*id)) : std::nullopt);
      });
  app->shell_->set_menu({{"quit-tarnwick", "<Control>q"}, {"select-all", "<Control>a"}});
  app->state_.local_files.allow_folder(app->options_.data_dir);
  for (const auto& w : app->context_.configuration.windows) {
    web_shell::WindowOptions o;
    o.label = w.label;
    o.page = "/" + w.page;
    o.title = w.title;
    o.width = w.width;
    o.height = w.height;
    o.min_width = w.min_width;
    o.min_height = w.min_height;
    o.visible = false;
    o.background[0] = w.background.red;
    o.background[1] = w.background.green;
    o.background[2] = w.background.blue;
    o.background[3] = w.background.alpha;
    if (auto created = app->shell_->create_window(o); !created) return std::unexpected(created.error());
    app->restore_window_state(w.label);
  }
  app->place_window_in_quadrant();
  if (!app->options_.started_minimized) app->show_main_window();
  if (app->options_.install_dir.empty()) {
    std::error_code ec;
    app->options_.install_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  }
  if (!app->options_.test_environment && !app->options_.updater.endpoint.empty()) app->start_update_checker();
  // The open-at-login choice is always "no" in this build: a start outside
  // the test environment removes an entry left by an earlier one.
  app->apply_autostart_setting(OpenAtLogin::No);
  tw2::telemetry::Properties started = tw2::telemetry::Properties::object();
  started["cold_start_ms"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::steady_clock::now() - app->options_.cold_start)
                                                            .count());
  tw2::telemetry::capture_telemetry_event(app->options_.telemetry, "app_started", started);
  return app;
}

std::optional<web_shell::WindowGeometry> quadrant_geometry(std::string_view value, int width, int height) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  // Checked digit by digit: leading zeros make a long text that is still a
  // small number.
  std::uint64_t q = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    q = q * 10 + static_cast<std::uint64_t>(c - '0');
    if (q > UINT32_MAX) return std::nullopt;
  }
  if (width <= 0 || height <= 0) return std::nullopt;
  return web_shell::WindowGeometry{(q & 1) ? width / 2 : 0, (q / 2) != 0 ? height / 2 : 0, width / 2, height / 2};
}

std::vector<std::string> window_state_excluded_labels(bool quadrant) {
  if (quadrant) return {"tw-notice-popup", "main"};
  return {"tw-notice-popup"};
}

void DesktopApp::place_window_in_quadrant() {
  if (!options_.window_quadrant || !shell_->has_window("main")) return;
  auto monitors = shell_->monitors();
  auto at = shell_->geometry("main");
  auto primary = web_shell::primary_monitor(monitors);
  if (!primary || !at) return;
  const web_shell::Monitor* monitor = &*primary;
  for (const auto& m : monitors)
    if (at->x >= m.x && at->x < m.x + m.width && at->y >= m.y && at->y < m.y + m.height) monitor = &m;
  auto g = quadrant_geometry(*options_.window_quadrant, monitor->width, monitor->height);
  if (g) shell_->set_geometry("main", monitor->x + g->x, monitor->y + g->y, g->width, g->height);
}

void DesktopApp::on_auth_changed(const json& payload, std::string_view sent_text) {
  // The page's payload is read strictly: a wrong shape is no sign-in, and
  // neither is a message that names a field twice (which value it meant is
  // unknown).
  if (tw2::vossel_service::names_a_field_twice(sent_text)) return;
  auto parsed = tw2::vossel_service::parse_auth_changed_payload(payload);
  if (!parsed) return;
  tw2::vossel_service::handle_auth_changed({options_.install_id, alias_sent_, options_.telemetry}, *parsed);
}

void DesktopApp::apply_autostart_setting(OpenAtLogin mode) {
  if (options_.test_environment) return;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  LoginItemJob job{context_.configuration.product_name, ec ? std::nullopt : std::optional(exe), mode};
  // File work: on a worker it would wait behind long commands.
  runtime_->spawn_blocking([job] {
    if (auto done = update_login_item(job); !done)
      tw2::logging::log(tw2::logging::Level::Warn, "app", "updating the autostart entry failed",
                        {{"error", done.error()}});
  });
}

void DesktopApp::quit() {
  if (loop_ended_) return;
  loop_ended_ = true;
  shell_->quit();
}

std::size_t DesktopApp::running_log_streams() {
  return log_streams_ ? static_cast<commands::LogStreams*>(log_streams_.get())->running() : 0;
}

void DesktopApp::set_event_observer(std::function<void(const std::string&, const json&)> observer) {
  observer_ = std::move(observer);
}

void DesktopApp::post_to_main(std::function<void()> task) { post_while_alive(live_, std::move(task)); }

void DesktopApp::post_while_alive(const std::shared_ptr<Liveness>& live, std::function<void()> task) {
  // The app is destroyed on the main thread, where this runs: no lock is
  // held while the task runs (it may reach the guarded callbacks again).
  web_shell::Shell::post([live, task = std::move(task)] {
    bool alive = false;
    {
      std::shared_lock lock(live->mutex);
      alive = live->alive;
    }
    if (alive) task();
  });
}

void DesktopApp::emit(const std::string& event, const json& payload, std::optional<std::string> label) {
  // Serialised here, where a failure can still be reported: a text that is
  // not UTF-8 makes the writer throw, and nothing may throw inside the main
  // loop's callbacks.
  std::string text;
  try {
    text = payload.dump();
  } catch (const json::exception& e) {
    tw2::logging::log(tw2::logging::Level::Warn, "app", event + " payload did not serialize, dropping: " + e.what());
    return;
  }
  emit_text(event, payload, std::move(text), std::move(label));
}

void DesktopApp::emit_text(const std::string& event, json payload, std::string text, std::optional<std::string> label) {
  post_to_main([this, event, payload = std::move(payload), text = std::move(text), label = std::move(label)] {
    if (observer_) observer_(event, payload);
    if (event == "vossel-notification") popup_server_notice(payload);
    if (event.starts_with("op:")) follow_sync_for_notices(event, payload);
    shell_->emit(event, text, label);
  });
}

std::optional<std::string> DesktopApp::show_main_window() { return show_windows(shell_->labels()); }

std::optional<std::string> DesktopApp::show_windows(const std::vector<std::string>& snapshot) {
  for (const auto& label : snapshot) {
    if (!is_user_window(label)) continue;
    shell_->unminimize(label);
    if (shell_->show(label)) {
      set_window_hidden(label, false);
    } else {
      tw2::logging::log(tw2::logging::Level::Warn, "app", "showing a window failed",
                        {{"label", label}, {"error", "the window does not exist"}});
    }
  }
  auto primary = primary_window(snapshot);
  if (primary) shell_->focus(*primary);
  // While quitting the windows only stay in view for the shutdown flush;
  // the pages are not told to come back to life.
  if (!quitting_.load(std::memory_order_acquire)) emit("app://window-shown", nullptr);
  clear_unseen_notices_on_focus();
  return primary;
}

namespace {

json read_window_state(const std::filesystem::path& file) {
  std::ifstream in(file);
  json state;
  // A folder of that name opens, and its first read throws even from the
  // parser that reports by value.
  try {
    state = json::parse(in, nullptr, false);
  } catch (const std::ios_base::failure&) {
    return json::object();
  }
  return state.is_object() ? state : json::object();
}

}  // namespace

bool DesktopApp::keeps_window_state(const std::string& label) const {
  const auto excluded = window_state_excluded_labels(options_.window_quadrant.has_value());
  return is_user_window(label) && std::find(excluded.begin(), excluded.end(), label) == excluded.end();
}

void DesktopApp::save_window_state() {
  const auto file = options_.data_dir / ".window-state.json";
  // Windows closed earlier keep their saved places, and so do hidden ones:
  // a window never shown has no place of its own yet.
  json state = read_window_state(file);
  for (const auto& l : shell_->labels()) {
    if (!keeps_window_state(l) || !shell_->is_visible(l)) continue;
    auto g = shell_->geometry(l);
    if (!g) continue;
    // Another build of the program reads and writes this file too, and may
    // keep more of a window than its place and size: those keys stay.
    json& entry = state[l];
    if (!entry.is_object()) entry = json::object();
    entry["x"] = g->x;
    entry["y"] = g->y;
    entry["width"] = g->width;
    entry["height"] = g->height;
  }
  const auto tmp = file.string() + ".tmp";
  std::error_code ec;
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << state.dump();
    out.close();
    // A file that was not written whole must not take the saved places' spot.
    if (!out) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec) std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    tw2::logging::log(tw2::logging::Level::Warn, "app", "saving the window state failed", {{"error", ec.message()}});
  }
}

void DesktopApp::restore_window_state(const std::string& label) {
  if (!keeps_window_state(label)) return;
  json state = read_window_state(options_.data_dir / ".window-state.json");
  if (!state.contains(label) || !state[label].is_object()) return;
  const json& g = state[label];
  // A number past int's range would wrap to some other place or size; it
  // counts as missing.
  auto number = [&](const char* key) {
    if (!g.contains(key) || !g[key].is_number_integer()) return 0;
    const json& v = g[key];
    using limits = std::numeric_limits<int>;
    const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::uint64_t(limits::max())
                                             : v.get<std::int64_t>() >= limits::min() &&
                                                   v.get<std::int64_t>() <= limits::max();
    return fits ? static_cast<int>(v.get<std::int64_t>()) : 0;
  };
  // An entry without a size would shrink the window to nothing.
  if (number("width") <= 0 || number("height") <= 0) return;
  shell_->set_geometry(label, number("x"), number("y"), number("width"), number("height"));
}

void DesktopApp::hide_closed_window(const std::string& label) {
  if (!shell_->hide(label)) {
    tw2::logging::log(tw2::logging::Level::Warn, "app", "hiding a closed window failed",
                      {{"label", label}, {"error", "the window does not exist"}});
    return;
  }
  set_window_hidden(label, true);
}

void DesktopApp::set_window_hidden(const std::string& label, bool hidden) {
  state_.auto_fetch.set_hidden(label, hidden);
}

namespace {

std::optional<dispatch::RawRequest> raw_request_of(const json& args) {
  if (!args.is_object()) return std::nullopt;
  auto body = args.find("body");
  auto headers = args.find("headers");
  if (body == args.end() || !body->is_string()) return std::nullopt;
  dispatch::RawRequest raw;
  if (headers != args.end()) {
    if (!headers->is_object()) return std::nullopt;
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return std::nullopt;
      raw.headers.emplace_back(name, value.get<std::string>());
    }
  }
  const std::string& text = body->get_ref<const std::string&>();
  if (text.size() % 4 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  raw.body.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=') return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = k >= 4 - pad ? 0 : digit(text[i + k]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    raw.body.push_back(static_cast<char>(v >> 16));
    if (pad < 2) raw.body.push_back(static_cast<char>(v >> 8 & 0xff));
    if (pad < 1) raw.body.push_back(static_cast<char>(v & 0xff));
  }
  return raw;
}

}  // namespace

void DesktopApp::handle_invoke(web_shell::InvokeRequest request, web_shell::Reply reply) {
  auto access = app_context::resolve_command_access(context_.access, request.command, request.window, request.webview,
                                                    {request.local, request.page_url});
  if (!access) return reply.reject(json(access.error()).dump());
  // The arguments as the page sent them: the shell's own reading holds
  // numbers as JavaScript does, so a whole number past 2^53 that the page
  // wrote out in its digits (an unsigned 64-bit setting kept as stored) would
  // arrive rounded, or be refused as a fraction.
  json payload;
  json sent = json::parse(request.message_json, nullptr, false);
  if (sent.is_object() && sent.contains("args") && sent["args"].is_object()) {
    payload = std::move(sent["args"]);
  } else {
    // Arguments that do not parse fail the invoke: reading them as no
    // arguments would run the command on values the page never sent.
    try {
      payload = json::parse(request.args_json);
    } catch (const json::exception& e) {
      return reply.reject(json(std::string("invalid args for command `") + request.command + "`: " + e.what())
                              .dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }
  if (!access->program_command) return shell_command(access->plugin, access->command, request, std::move(reply));
  auto shared = std::make_shared<web_shell::Reply>(std::move(reply));
  dispatch::Invoke invoke;
  invoke.command = request.command;
  invoke.payload = std::move(payload);
  // A page's message carries text only: a command that reads a raw body gets
  // it as {"headers": {name: value}, "body": base64}; anything else stays
  // JSON, which such a command refuses.
  if (const auto* entry = dispatch::find_command(request.command); entry && entry->raw_body)
    if (auto raw = raw_request_of(std::get<json>(invoke.payload))) invoke.payload = std::move(*raw);
  invoke.window = request.window;
  invoke.from_window_webview = !request.window.empty() && request.webview == request.window;
  // Here, on the thread that also learns of reloads: the body runs later, and
  // by then the page that sent the invoke may have given way to another.
  if (commands_.page_of) invoke.page = commands_.page_of(request.window);
  invoke.reply = dispatch::IpcReply([shared](bool ok, nlohmann::ordered_json value) {
    // A byte buffer (the CAD geometry) goes to the page as bytes, not as a
    // JSON array of numbers.
    if (ok && value.is_binary()) {
      const auto& bytes = value.get_binary();
      return shared->resolve_bytes(std::string(bytes.begin(), bytes.end()));
    }
    auto text = dispatch::reply_json_text(value);
    // A reply the writer refuses (a text that is not UTF-8) still answers.
    if (!text) return shared->reject(std::move(text.error()));
    if (ok) shared->resolve(std::move(*text));
    else shared->reject(std::move(*text));
  });
  if (!dispatcher_->dispatch_ipc_command(invoke))
    invoke.reply.error(dispatch::Dispatcher::not_found_text(request.command));
}

void DesktopApp::connect_commands() {
  DesktopApp* self = this;
  auto& c = commands_;
  c.data_dir = options_.data_dir;
  c.registry = state_.projects;
  // Read once here; from now on only the settings command changes them.
  const auto stored = settings::load_application_settings(options_.data_dir / "application.ini");
  state_.performance_optimizations->store(stored.performance_optimizations.value_or(true));
  c.performance_optimizations = state_.performance_optimizations;
  c.application_settings->replace_switches(commands::switches_from_settings(stored));
  std::error_code ec;
  if (options_.database) {
    c.db = options_.database;
  } else if (std::filesystem::create_directories(options_.data_dir / "db", ec);
             auto db = projects::ProjectDatabase::open(options_.data_dir / "db" / "projects.db")) {
    c.db = *db;
  } else {
    tw2::logging::log(tw2::logging::Level::Error, "app", "opening the project database failed",
                      {{"error", db.error().message}});
  }
  c.emit = self->guarded([](DesktopApp* app, const std::string& event, const json& payload,
                            std::optional<std::string> window) { app->emit(event, payload, std::move(window)); });
  // The shell answers on the main thread; a program going away answers no.
  // These wait for the main thread, so they check the app's life without
  // `guarded`: holding its lock over the wait would stall the destructor,
  // which runs on that thread, until the wait gave up.
  c.window_exists = [self, live = live_](const std::string& label) {
    if (std::shared_lock lock(live->mutex); !live->alive) return false;
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    post_while_alive(live, [self, label, answer] { answer->set_value(self->shell_->has_window(label)); });
    return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready && future.get();
  };
  c.send_channel = [window_exists = c.window_exists, emit = c.emit](const std::string& channel, const std::string& window,
                                                                   const json& message) {
    if (!window_exists(window)) return false;
    emit("tw2://channel", json{{"channel", channel}, {"message", message}}, window);
    return true;
  };
  c.page_of = [pages = pages_](const std::string& window) -> std::uint64_t {
    std::lock_guard lock(pages->mutex);
    auto found = pages->current.find(window);
    return found == pages->current.end() ? 0 : found->second;
  };
  c.spawn = guarded([](DesktopApp* app, std::function<void()> task) { app->runtime_->spawn(std::move(task)); });
  c.telemetry = options_.telemetry;
  operations_ = operations::OperationRegistry::create(
      self->guarded([](DesktopApp* app, const std::string& event, const json& payload) { app->emit(event, payload); }));
  c.operations = operations_;
  if (auto git = tw2::git::discover_git_runner_config()) c.git = *git;
  c.project_opened = [self](const commands::OpenProject& project) {
    self->state_.local_files.allow_folder(project.root);
    if (self->vossel_watches_) self->vossel_watches_->watch(project);
  };
  c.apply_autostart = guarded([](DesktopApp* app, std::uint8_t mode) {
    app->apply_autostart_setting(mode == 2 ? OpenAtLogin::Minimized : mode == 1 ? OpenAtLogin::Yes : OpenAtLogin::No);
  });
  // What the main window shows, as the web view draws it.
  c.capture_main_window = [self, live = live_]() -> std::expected<std::string, std::string> {
    if (std::shared_lock lock(live->mutex); !live->alive)
      return std::unexpected(std::string("main window not found"));
    auto answer = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto future = answer->get_future();
    post_while_alive(live, [self, answer] {
      if (!self->shell_->has_window("main")) return answer->set_value(std::unexpected(std::string("main window not found")));
      self->shell_->snapshot("main", [answer](std::expected<std::string, std::string> png) {
        if (png) answer->set_value(std::move(*png));
        else answer->set_value(std::unexpected("screen capture failed: " + png.error()));
      });
    });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return std::unexpected(std::string("screen capture failed: no answer from the window"));
    return future.get();
  };
  c.forget_project = [self](const std::string& id) {
    self->state_.auto_fetch.forget_project(id);
    self->state_.forget_viewed_branches(id);
    self->state_.terminals.close_terminal_session(id);
    if (self->vossel_watches_) self->vossel_watches_->forget(id);
  };
}

void DesktopApp::install_bodies() {
  using dispatch::CommandArgs;
  using dispatch::CommandResult;
  auto& d = *dispatcher_;
  // One environment for every version-control command group and the
  // timeline commands: one Git service per opened repository, so they all
  // see one state of it.
  // The Vossel back end and service: the project commands' side and the
  // version-control commands' side share the open projects' services.
  auto vossel = vossel_bridge::make_vossel_bridge({options_.data_dir});
  commands_.vossel = vossel.backend;
  // The sign-in state: a login page goes to the windows ("vossel-login-url")
  // and to the user's browser, which the shell opens on its main thread.
  commands_.vossel_auth = std::make_shared<commands::VosselAuthState>(
      vossel.sign_in, guarded([](DesktopApp* app, const std::string& event, const json& payload) { app->emit(event, payload); }),
      guarded([](DesktopApp* app, const std::string& url) -> std::expected<void, std::string> {
        app->post_to_main([app, url] {
          if (!app->shell_) return;
          if (auto opened = app->shell_->open_uri(url); !opened)
            tw2::logging::log(tw2::logging::Level::Warn, "app", "opening the Vossel login page failed: " + opened.error());
        });
        return {};
      }));
  auto vcs_env = commands::vcs::make_vcs_command_env(commands_, operations_, vossel.side);
  state_.prepare_git_project = [repos = std::weak_ptr(vcs_env->projects)](commands::OpenProject& project) {
    commands::vcs::attach_git_snapshot_hooks(repos, project);
  };
  // Files changed outside the program: the project's changes are scanned
  // again and the pages told, as after a commit.
  vossel_watches_ = std::make_shared<VosselProjectWatches>(
      runtime_->context().get_executor(),
      [runtime = runtime_.get()](std::function<void()> task) { runtime->spawn(std::move(task)); },
      [refresh = vossel.refresh_after_file_events, ops = vcs_env->operations](const std::string& id,
                                                                             const vcs::WatchBatch& batch) {
        auto publish = [ops, id](std::uint8_t slice) {
          operations::publish_state_slice(*ops, id, "", static_cast<git_service::SliceKind>(slice));
        };
        auto taken = vossel_service::watcher_batch_from(batch);
        if (!refresh(id, std::move(taken.paths), taken.rescan, publish))
          tw2::logging::log(tw2::logging::Level::Debug, "app", "vossel: file events of a project not open",
                            {{"project", id}});
      });
  d.set_body("app_capabilities", [](const CommandArgs&) -> CommandResult { return json{{"cloud", false}, {"git", false}}; });
  d.set_body("app_version", [](const CommandArgs&) -> CommandResult { return "1.0.0"; });
  d.set_body("remote_web_url", [](const CommandArgs& a) -> CommandResult {
    auto web = remote_web_url(a.get("url")->get<std::string>());
    return web ? json(*web) : json(nullptr);
  });
  d.set_body("get_background_status", [this](const CommandArgs&) -> CommandResult {
    // No tray in this build: the set-up step leaves the tray status at "none used".
    return nlohmann::ordered_json{{"trayAvailable", false},
                                  {"trayReason", nullptr},
                                  {"devInstance", options_.test_environment},
                                  {"notificationsBlocked", false},
                                  {"popupsSupported", false}};
  });
  d.set_body("track_event", [this](const CommandArgs& a) -> CommandResult {
    static const std::set<std::string, std::less<>> accepted = {
        "settings_opened",     "view_mode_changed",   "git_commit_opened",
        "vossel_revision_opened", "git_file_diff_opened", "vossel_file_diff_opened"};
    std::string name = a.get("name")->get<std::string>();
    if (!accepted.contains(name)) {
      tw2::logging::log(tw2::logging::Level::Debug, "app", "track_event: unknown event dropped", {{"event", name}});
      return nullptr;
    }
    const json* props = a.get("props");
    tw2::telemetry::capture_telemetry_event(options_.telemetry, name,
                                            props ? tw2::telemetry::Properties(*props)
                                                  : tw2::telemetry::Properties::object());
    return nullptr;
  });
  d.set_body("set_auto_fetch_project", [this](const CommandArgs& a) -> CommandResult {
    state_.auto_fetch.show_project(a.window, a.get("projectId")->get<std::string>(), a.get("shown")->get<bool>());
    return nullptr;
  });
  history_flights_ = vcs_env->file_history_flights;
  d.set_body("cancel_file_history_prefetch", [flights = vcs_env->file_history_flights](const CommandArgs& a) -> CommandResult {
    // The history command keys its requests by the id's lower-case form.
    auto id = tw2::vcs::parse_uuid_text(a.get("projectId")->get<std::string>());
    if (id) commands::cancel_file_history_prefetch(*flights, *id, a.get("path")->get<std::string>());
    return nullptr;
  });
  d.set_body("log_snapshot", [](const CommandArgs&) -> CommandResult {
    // Each record keeps its own key order; only its "fields" are sorted.
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const auto& r : tw2::logging::LogBus::global().snapshot())
      records.push_back(tw2::logging::log_record_json(r));
    return records;
  });
  d.set_body("log_clear", [](const CommandArgs&) -> CommandResult {
    tw2::logging::LogBus::global().clear();
    return nullptr;
  });
  d.set_body("stop_bundled_git", [](const CommandArgs&) -> CommandResult { return nullptr; });
  d.set_body("pending_update", [this](const CommandArgs&) -> CommandResult {
    auto version = ready_slot_.version();
    return version ? json(*version) : json(nullptr);
  });
  // Installing writes files and swaps the install folder: it runs on the
  // blocking pool, so an install never holds one of the runtime's few workers.
  // A job dropped at shutdown answers through the dropped finish.
  d.set_deferred_body("install_update", [this](const CommandArgs&, dispatch::Finish finish) {
    runtime_->spawn_blocking([this, finish = std::move(finish)] {
      auto installed = run_update_installer();
      finish(installed ? CommandResult(nullptr) : std::unexpected(json(installed.error())));
    });
  });
  d.set_body("get_video_server", [](const CommandArgs&) -> CommandResult { return nullptr; });
  d.set_body("notice_popup_list", [this](const CommandArgs&) -> CommandResult {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    if (!dispatcher_->managed(dispatch::StateKind::NoticePopup)) return out;
    for (const auto& n : notice_popup_.snapshot()) out.push_back(to_json(n));
    return out;
  });
  // Window work belongs to the main thread; the reply, posted after it, arrives after it.
  d.set_body("notice_popup_open", [this](const CommandArgs& a) -> CommandResult {
    auto id = a.get("id")->get<std::uint32_t>();
    post_to_main([this, id] {
      open_notice_route(id);
      manage_notice_popup_window(id, 0);
    });
    return nullptr;
  });
  d.set_body("notice_popup_close", [this](const CommandArgs& a) -> CommandResult {
    auto id = a.get("id")->get<std::uint32_t>();
    post_to_main([this, id] { manage_notice_popup_window(id, 0); });
    return nullptr;
  });
  d.set_body("notice_popup_fit", [this](const CommandArgs& a) -> CommandResult {
    double requested = a.get("height")->get<double>();
    post_to_main([this, requested] {
      if (!shell_->has_window("tw-notice-popup")) return;
      if (auto h = fit_height(requested, notice_popup_.size())) place_popup(*h);
    });
    return nullptr;
  });
  TerminalEnvironment terminal;
  terminal.data_dir = options_.data_dir;
  terminal.resource_dir = options_.resource_dir;
  std::error_code ec;
  terminal.executable_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  terminal.telemetry = options_.telemetry;
  // Channel messages go to the calling page as "tw2://channel" events. Once
  // that page is gone (reloaded, or its window closed) the channel refuses
  // them and the reader ends: the window's next page numbers its channels
  // from one again, and would take the shell's output into one of its own.
  terminal.open_channel = [this](const std::string& channel, const dispatch::CommandArgs& invoke) {
    const std::string window = invoke.window;
    const std::uint64_t page = invoke.calling_page(commands_.page_of);
    return tw2::terminal::TerminalChannel(
        guarded([channel, window, page](DesktopApp* app, const std::string& message) {
          if (app->commands_.page_of(window) != page) return false;
          app->emit("tw2://channel", json{{"channel", channel}, {"message", json::parse(message)}}, window);
          return true;
        }));
  };
  install_terminal_commands(d, state_, std::move(terminal));
  VosselMediaReads vossel_media;
  vossel_media.write = vossel.write_stored_file;
  vossel_media.address = [side = vossel.side](const std::string& project_id, const std::string& revision,
                                              const std::string& path) -> std::expected<std::string, std::string> {
    operations::RepoHandle handle;
    handle.kind = commands::ProjectKind::Vossel;
    handle.project_id = project_id;
    auto address = side->resolve_blob_address(handle, revision, path);
    if (!address) return std::unexpected(address.error().display());
    return std::move(*address);
  };
  install_media_commands(d, state_, vcs_env->projects, options_.data_dir, std::move(vossel_media));
  {
    // The preview commands share the application state's registries; they
    // live as long as the app, so the handles do not own them.
    auto media = std::make_shared<commands::media::MediaState>();
    media->data_dir = options_.data_dir;
    media->usd_dir = state_.tools.usd;
    media->registry = state_.projects;
    media->cancels = std::shared_ptr<tw2::command_helpers::ConversionCancelRegistry>(std::shared_ptr<void>(),
                                                                                     &state_.conversion_cancels);
    media->locks = std::shared_ptr<tw2::git::KeyedLockTable>(std::shared_ptr<void>(), &state_.media_locks);
    if (!state_.cad_render_slots) state_.cad_render_slots = std::make_shared<commands::media::ConversionSlots>(2);
    media->cad_render_slots = state_.cad_render_slots;
    // The runtime stops (waiting for its blocking jobs) before the app goes.
    media->spawn_blocking = [runtime = runtime_.get()](std::function<void()> job) {
      runtime->spawn_blocking(std::move(job));
    };
    media->emit = guarded([](DesktopApp* app, const std::string& event, const json& payload) { app->emit(event, payload); });
    media->send_channel = [this](const std::string& channel, const std::string& window, const json& message) {
      return commands_.send_channel && commands_.send_channel(channel, window, message);
    };
    media->page_of = commands_.page_of;
    media->operations = commands_.operations;
    media->nested_repositories = [projects = vcs_env->projects](const commands::OpenProject& project) {
      return projects->nested_repo_ids(project.id);
    };
    // The thumbnails read, and resolved asset metadata goes into, the
    // repositories' published states: a Git repository's service (whose
    // listener publishes the tree), a Vossel project's state (no nested
    // repositories).
    media->open_repository = [projects = vcs_env->projects, slots = vossel.tree_slots](
                                 const commands::OpenProject& project, const std::string& repo_key)
        -> std::expected<commands::media::ProjectRepository, std::string> {
      auto handle = projects->resolve_project_repo(
          project.id, repo_key.empty() ? std::nullopt : std::optional<std::string>(repo_key));
      if (!handle) {
        const auto* text = std::get_if<std::string>(&handle.error());
        return std::unexpected(text ? *text : std::get<tw2::vcs::VcsError>(handle.error()).display());
      }
      commands::media::ProjectRepository repo;
      if (handle->git) {
        repo.root = handle->git->root();
        repo.git = handle->git;
        return repo;
      }
      auto state = slots ? slots(project.id) : std::nullopt;
      if (!state) return std::unexpected(commands::not_open_text(project.id));
      repo.root = state->root;
      repo.vossel = commands::media::ProjectRepository::StateSlots{state->tree, state->changes, state->publish_tree};
      return repo;
    };
    media->read_revision_file = [read = vossel.read_stored_file](const commands::OpenProject& project,
                                                                 const std::string& revision, const std::string& path)
        -> std::expected<std::string, std::string> {
      if (!read) return std::unexpected(std::string(commands::kNoVosselBackendText));
      return read(project.id, revision, path);
    };
    // The picker belongs to the main thread; the command's task waits for it.
    media->pick_file = [this](const std::string& filter, const std::vector<std::string>& extensions)
        -> std::optional<std::filesystem::path> {
      auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
      auto future = answer->get_future();
      post_to_main([this, answer, filter, extensions] {
        web_shell::FileDialogOptions options;
        options.kind = web_shell::FileDialogKind::Open;
        options.filters.push_back({filter, extensions});
        shell_->file_dialog("main", options, [answer](std::vector<std::string> paths) {
          answer->set_value(paths.empty() ? std::nullopt : std::optional<std::filesystem::path>(paths.front()));
        });
      });
      return future.get();
    };
    tw2::file_metadata::FileKindTableOptions kinds;
    // MediaInfo where it is installed (the bundled one, else the system's);
    // ffmpeg's demuxers otherwise, so media files always get their properties.
    kinds.mediainfo_folder = state_.tools.mediainfo;
    if (!kinds.mediainfo_folder) {
      kinds.mediainfo_folder = tw2::file_metadata::system_mediainfo_folder();
      if (kinds.mediainfo_folder)
        tw2::logging::log(tw2::logging::Level::Info, "app", "MediaInfo metadata extractor registered",
                          {{"dir", kinds.mediainfo_folder->string()}});
    }
    kinds.media_fallback = true;
    std::error_code exe_ec;
    const auto exe_dir = std::filesystem::read_symlink("/proc/self/exe", exe_ec).parent_path();
    for (const auto& folder : {exe_dir, exe_dir.parent_path() / "worker"})
      if (std::filesystem::exists(folder / "tw-thumb-worker", exe_ec)) {
        kinds.worker_folder = folder;
        break;
      }
    if (auto previews = commands::media::open_preview_services(options_.data_dir, kinds)) {
      media->previews = *previews;
      // A cache that could not be opened in the data folder (a read-only
      // one) is kept in a temporary folder, whose pictures the pages load
      // by path like those of the data folder.
      if ((*previews)->private_cache) state_.local_files.allow_folder((*previews)->cache->image_folder());
      install_vossel_thumbnail_hooks(vossel, **previews, commands_.db);
      // Each Git repository of a project replays the promotions an earlier
      // run left pending for it once its service is made.
      vcs_env->projects->set_pending_promotions(
          [cache = (*previews)->cache, scheduler = (*previews)->scheduler](
              const std::string& project_id, const std::string& repo_id, const std::filesystem::path& workdir,
              const git::GitRunnerHandles& handles) {
            auto hook = std::make_shared<thumbnail_hooks::GitThumbnailHook>(thumbnail_hooks::parse_project_id(project_id),
                                                                           cache, handles, scheduler, repo_id);
            return thumbnail_hooks::pending_git_replays(std::move(hook), workdir);
          });
      // Every repository of a Git project promotes its commits' thumbnails.
      vcs_env->projects->set_commit_hook_factory(
          [cache = (*previews)->cache, scheduler = (*previews)->scheduler](
              const std::string& project_id, const std::string& repo_id, const git::GitRunnerHandles& handles) {
            return std::make_shared<thumbnail_hooks::GitThumbnailHook>(thumbnail_hooks::parse_project_id(project_id),
                                                                       cache, handles, scheduler, repo_id);
          });
      // File histories tell the pages which files get thumbnails: the
      // extensions with a preview extractor.
      vcs_env->makes_thumbnails = [kinds = (*previews)->file_kinds](std::string_view extension) {
        return kinds && kinds->preview_extractor_for(extension) != nullptr;
      };
    } else {
      tw2::logging::log(tw2::logging::Level::Error, "app", "the preview cache could not be opened",
                        {{"error", previews.error()}});
    }
    capture_windows_ = std::make_shared<ShellCaptureWindows>(
        shell_.get(), guarded([](DesktopApp* app, std::function<void()> task) { app->post_to_main(std::move(task)); }),
        guarded([](DesktopApp* app, const std::string& event, const json& payload, std::optional<std::string> window) {
          app->emit(event, payload, std::move(window));
        }));
    media->capture_windows = capture_windows_;
    auto timeline_metadata = media->previews ? media->previews->provider : nullptr;
    // The timeline, sparse-view, submodule and Vossel-specific commands.
    auto timeline = std::make_shared<commands::timeline::TimelineEnv>();
    media->include_in_view = [timeline](const std::string& project_id, const std::vector<std::string>& paths,
                                        const std::vector<bool>& is_dir, commands::OperationContext& context) {
      return commands::timeline::include_dropped_paths_in_view(*timeline, project_id, paths, is_dir, context);
    };
    commands::media::install_media_preview_commands(d, std::move(media));
    timeline->ops = vcs_env->operations;
    timeline->vossel = vossel.timeline;
    timeline->vossel_auth = commands_.vossel_auth;
    timeline->nested_repos = [projects = vcs_env->projects](const std::string& project_id) {
      return projects->nested_repo_ids(project_id);
    };
    timeline->metadata = timeline_metadata;
    timeline->db = commands_.db;
    timeline->row_cache = std::make_shared<commands::timeline::RepoRowCache>();
    timeline->project_roots = [registry = state_.projects] {
      std::vector<std::filesystem::path> roots;
      for (const auto& project : registry->all()) roots.push_back(project->root);
      return roots;
    };
    timeline->emit = guarded([](DesktopApp* app, const std::string& event, const json& payload,
                                std::optional<std::string> window) { app->emit(event, payload, std::move(window)); });
    commands::timeline::install_timeline_commands(d, timeline);
  }
  install_main_commands(d, state_,
                        MainCommandEnv{vcs_env->operations, std::make_shared<const vossel_bridge::VosselBridge>(vossel)});
  commands_.upstream_candidates = [projects = vcs_env->projects](const std::string& project_id,
                                                                  const std::string& repo_id) {
    auto handle = projects->resolve_project_repo(
        project_id, repo_id.empty() ? std::nullopt : std::optional<std::string>(repo_id));
    if (!handle || !handle->git) return std::vector<std::string>{};
    return git_service::upstream_candidates_on_branch(handle->git->state(), handle->git->provider());
  };
  commands::install_project_commands(d, commands_);
  commands::install_settings_commands(d, commands_);
  // A Git project's listings come from its repositories' services.
  commands::BrowserGitRepos browser_git;
  browser_git.service = [projects = vcs_env->projects](const std::string& project_id, const std::string& repo_id)
      -> std::expected<std::shared_ptr<git_service::GitRepoService>, std::string> {
    auto handle = projects->resolve_project_repo(
        project_id, repo_id.empty() ? std::nullopt : std::optional<std::string>(repo_id));
    if (!handle) {
      const auto* text = std::get_if<std::string>(&handle.error());
      return std::unexpected(text ? *text : std::get<tw2::vcs::VcsError>(handle.error()).display());
    }
    return handle->git;
  };
  browser_git.registered = [projects = vcs_env->projects](const std::string& project_id) {
    return projects->nested_repo_ids(project_id);
  };
  commands::install_browser_commands(d, commands_, std::move(browser_git));
  commands::install_prompt_commands(d, commands_);
  commands::install_workspace_commands(d, commands_);
  commands::install_feedback_commands(d, commands_);
  commands::vcs::install_vcs_commands(d, vcs_env);
  commands::merge_store::install_merge_store_commands(d, vcs_env);
  commands::merge::install_working_copy_status_command(d, vcs_env);
  commands::merge::install_conflict_commands(d, vcs_env);
  commands::merge::install_in_progress_commands(d, vcs_env);
  commands::branches::install_branch_commands(d, vcs_env);
  commands::stacked::install_stacked_commands(d, vcs_env);
  operations::install_operation_commands(d, operations_);
  log_streams_ = commands::install_log_commands(d, commands_);
  d.set_body("log_frontend", [](const CommandArgs& a) -> CommandResult {
    const std::string level = a.get("level")->get<std::string>();
    auto lvl = level == "error" ? tw2::logging::Level::Error
               : level == "info" ? tw2::logging::Level::Info
                                 : tw2::logging::Level::Warn;
    // The front end's texts can hold tokens and addresses with credentials.
    auto scrubbed = [&](const char* key) {
      const json* v = a.get(key);
      return v ? tw2::logging::scrub_text(v->get<std::string>()) : std::string();
    };
    tw2::logging::log(lvl, "app", scrubbed("message"), {{"scope", scrubbed("scope")}, {"detail", scrubbed("detail")}});
    return nullptr;
  });
}

}  // namespace tw2::desktop
