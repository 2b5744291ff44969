#include "tw2/web_shell/web_shell.hpp"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "dialogs_gtk.hpp"
#include "tw2/logging/contained.hpp"
#include "tw2/logging/event.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace tw2::web_shell {

// Every callback that GLib, GTK or WebKit calls runs our code through
// logging::run_contained: an exception unwinding into their C frames would
// end the process.
using logging::run_contained;

// --- replies -----------------------------------------------------------------

struct Reply::State {
  std::mutex mutex;  // guards `answered`
  bool answered = false;
  // Owned references, touched on the main thread only; released there with
  // the answer, else by the destructor.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  ~State() {
    // The last owner may be on any thread; the references belong to the main thread.
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    if (r || c)
      Shell::post([r, c] {
        if (r) webkit_script_message_reply_unref(r);
        if (c) g_object_unref(c);
      });
  }
};

namespace {

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

// A text reply is the envelope's JSON text. A byte reply (always a success)
// is a text too, since the reply reaches the page by a copy that keeps texts
// whole but turns byte arrays into plain objects: STX, then one character
// per byte (U+0000 to U+00FF), which the page turns back into bytes.
void send_reply(const std::shared_ptr<Reply::State>& state, std::string envelope, bool bytes = false) {
  {
    std::lock_guard lock(state->mutex);
    if (state->answered) return;
    state->answered = true;
  }
  Shell::post([state, envelope = std::move(envelope), bytes]() mutable {
    if (!state->reply || !state->context) return;
    JSCValue* value = nullptr;
    if (bytes) {
      // Sized, so the NUL characters stay in.
      GBytes* text = g_bytes_new(envelope.data(), envelope.size());
      value = jsc_value_new_string_from_bytes(state->context, text);
      g_bytes_unref(text);
    } else {
      value = jsc_value_new_string(state->context, envelope.c_str());
    }
    webkit_script_message_reply_return_value(state->reply, value);
    g_object_unref(value);
    // Let the references go here, on the main thread, so that the state's
    // last owner (often a worker) has nothing left to send back: one wake-up
    // of the main loop per reply instead of two.
    webkit_script_message_reply_unref(std::exchange(state->reply, nullptr));
    g_object_unref(std::exchange(state->context, nullptr));
  });
}

}  // namespace

Reply::~Reply() {
  if (state_ && pending()) reject(json_quote("the command ended without a reply"));
}

void Reply::resolve(std::string value_json) {
  if (state_) send_reply(state_, "{\"ok\":true,\"value\":" + value_json + "}");
}

void Reply::resolve_bytes(std::string bytes) {
  if (!state_) return;
  std::string text = "\x02";
  text.reserve(1 + bytes.size() * 2);
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      text += static_cast<char>(b);
    } else {
      text += static_cast<char>(0xC0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  send_reply(state_, std::move(text), true);
}

void Reply::reject(std::string error_json) {
  if (state_) send_reply(state_, "{\"ok\":false,\"error\":" + error_json + "}");
}

bool Reply::pending() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->answered;
}

// --- shell -------------------------------------------------------------------

struct WindowRecord {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::set<std::string> events;
  bool focused = false;
  Shell::Impl* impl = nullptr;
  // The drag from another program over the view: the file addresses it
  // offers (asked for as it enters) and, once dropped there, where.
  // Held, so that a later drag cannot come with the same address.
  GdkDragContext* drag = nullptr;
  std::vector<std::string> drag_paths;
  std::optional<std::pair<int, int>> dropped_at;
  // The page's process ended and the page put back since has not finished
  // loading: a page that takes its process down as it loads is not put back
  // again and again.
  bool restoring = false;

  WindowRecord() = default;
  WindowRecord(const WindowRecord&) = delete;
  WindowRecord& operator=(const WindowRecord&) = delete;
  ~WindowRecord() { follow_drag(nullptr); }
  // Starts following `context` (none: stops), forgetting the last drag.
  void follow_drag(GdkDragContext* context) {
    if (drag) g_object_unref(drag);
    drag = context ? GDK_DRAG_CONTEXT(g_object_ref(context)) : nullptr;
    drag_paths.clear();
    dropped_at.reset();
  }
};

struct Shell::Impl {
  ShellDelegate delegate;
  GtkAccelGroup* accelerators = nullptr;
  std::vector<std::unique_ptr<std::pair<Impl*, std::string>>> menu_items;  // closure data, live with the shell
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<WindowRecord>> windows;
  std::optional<std::uint32_t> badge;
  std::optional<std::string> badge_window;  // the window whose urgency hint shows `badge`
  std::vector<guint> end_signal_sources;

  WindowRecord* find(const std::string& label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
};

namespace {

const std::string kPrefix = std::string(kPageOrigin) + "/";

bool is_own_page(const char* uri) { return uri && std::string_view(uri).starts_with(kPrefix); }

// The absolute path of a "tw2-file:" address, decoded; none for any other
// form (a host, a relative path, a NUL byte).
std::optional<std::string> file_scheme_path(const std::string& uri) {
  const std::string prefix = std::string(kFileScheme) + "://";
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string rest = uri.substr(prefix.size());
  if (auto cut = rest.find_first_of("?#"); cut != std::string::npos) rest.resize(cut);
  if (!rest.starts_with("/")) return std::nullopt;
  char* decoded = g_uri_unescape_string(rest.c_str(), nullptr);
  if (!decoded) return std::nullopt;
  std::string path(decoded);
  g_free(decoded);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

void serve_request(WebKitURISchemeRequest* request, Shell::Impl* impl) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<SchemeResponse> response;
  if (uri.starts_with(kPrefix) && impl->delegate.serve)
    if (!run_contained("serve", [&] { response = impl->delegate.serve(uri.substr(kPrefix.size() - 1)); }))
      response.reset();
  bool file_response = false;
  if (impl->delegate.serve_file)
    if (auto path = file_scheme_path(uri)) {
      if (!run_contained("serve file", [&] { response = impl->delegate.serve_file(*path); })) response.reset();
      file_response = response.has_value();
    }
  if (!response) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = nullptr;
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (!response->file.empty()) {
    const int fd = ::open(response->file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      if (fd >= 0) ::close(fd);
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    stream = g_unix_input_stream_new(fd, TRUE);
    length = static_cast<gint64>(info.st_size);
  } else {
    bytes = g_bytes_new(response->body.data(), response->body.size());
    stream = g_memory_input_stream_new_from_bytes(bytes);
    length = static_cast<gint64>(response->body.size());
  }
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(r, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(r, response->content_type.c_str());
  // The header set replaces the response's own, so it carries the type too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
  if (!response->content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Files are read by the program's own pages only (a model for the 3D view).
  if (file_response) soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
  webkit_uri_scheme_response_set_http_headers(r, headers);
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
  if (bytes) g_bytes_unref(bytes);
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  // A request left unfinished would hang the page's load.
  if (!run_contained("scheme request", [&] { serve_request(request, static_cast<Shell::Impl*>(data)); })) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "the request failed");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

void handle_script_message(WindowRecord* record, JSCValue* value, const std::shared_ptr<Reply::State>& state,
                           Reply& out) {
  const char* uri = webkit_web_view_get_uri(record->view);
  InvokeRequest request;
  request.window = record->label;
  request.webview = record->label;
  request.local = is_own_page(uri);
  request.page_url = uri ? uri : "";
  if (!jsc_value_is_string(value)) {
    out.reject(json_quote("invalid invoke message"));
    return;
  }
  char* text = jsc_value_to_string(value);
  // The message is {"cmd": ..., "args": {...}}, parsed by the delegate's side
  // into command and arguments; here only the envelope is split off.
  std::string message = text ? text : "";
  g_free(text);
  JSCValue* parsed = jsc_value_new_from_json(state->context, message.c_str());
  if (!parsed || !jsc_value_is_object(parsed)) {
    if (parsed) g_object_unref(parsed);
    out.reject(json_quote("invalid invoke message"));
    return;
  }
  JSCValue* cmd = jsc_value_object_get_property(parsed, "cmd");
  JSCValue* args = jsc_value_object_get_property(parsed, "args");
  const bool has_cmd = cmd && jsc_value_is_string(cmd);
  if (has_cmd) {
    char* c = jsc_value_to_string(cmd);
    request.command = c;
    g_free(c);
  }
  request.message_json = message;
  if (args && jsc_value_is_object(args)) {
    char* a = jsc_value_to_json(args, 0);
    request.args_json = a ? a : "{}";
    g_free(a);
  } else {
    request.args_json = "{}";
  }
  if (cmd) g_object_unref(cmd);
  if (args) g_object_unref(args);
  g_object_unref(parsed);
  if (!has_cmd) {
    out.reject(json_quote("invalid invoke message"));
    return;
  }
  if (record->impl->delegate.invoke) record->impl->delegate.invoke(std::move(request), std::move(out));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto state = std::make_shared<Reply::State>();
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // A reply the failed handler still held answers the page when it goes.
  Reply out(state);
  run_contained("invoke", [&] { handle_script_message(static_cast<WindowRecord*>(data), value, state, out); });
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    // Pages never leave the program's own address inside a window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_page(webkit_uri_request_get_uri(req))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  // Committed: from here on every message of the view comes from the new page.
  if (event == WEBKIT_LOAD_COMMITTED && record->impl->delegate.page_replaced)
    run_contained("page replaced", [&] { record->impl->delegate.page_replaced(record->label); });
  if (event == WEBKIT_LOAD_FINISHED) record->restoring = false;
  if (event == WEBKIT_LOAD_FINISHED && record->impl->delegate.page_loaded)
    run_contained("page loaded", [&] { record->impl->delegate.page_loaded(record->label); });
}

const char* termination_cause(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "ran out of memory";
    default: return "was ended";
  }
}

// The page's process died (killed for memory, a crash in WebKit) while the
// program goes on. The view would stay blank for good and the old page's
// channels would keep sending into nothing, so the page counts as replaced
// at once and is loaded again; a page that dies again before it has loaded
// gets a short page that says so and offers the reload instead.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  logging::log(logging::Level::Warn, "web_shell",
               "the page process of window " + record->label + " " + termination_cause(reason));
  if (record->impl->delegate.page_process_ended)
    run_contained("page process ended", [&] { record->impl->delegate.page_process_ended(record->label); });
  if (record->impl->delegate.page_replaced)
    run_contained("page replaced", [&] { record->impl->delegate.page_replaced(record->label); });
  const char* uri = webkit_web_view_get_uri(view);
  const std::string page = is_own_page(uri) ? uri : std::string(kPageOrigin) + "/";
  if (!record->restoring) {
    record->restoring = true;
    webkit_web_view_load_uri(view, page.c_str());
    return;
  }
  std::string href;
  for (char ch : page) {
    if (ch == '&') href += "&amp;";
    else if (ch == '"') href += "&quot;";
    else if (ch == '<') href += "&lt;";
    else href += ch;
  }
  const std::string html =
      "<!DOCTYPE html><html><body style=\"font-family: sans-serif; padding: 2em\">"
      "<p>This window's page stopped unexpectedly and could not be restored.</p>"
      "<p><a id=\"tw2-reload\" href=\"" + href + "\">Reload</a></p></body></html>";
  webkit_web_view_load_alternate_html(view, html.c_str(), page.c_str(), nullptr);
}

// WebKit gives a page no files for a drop from another program, so the
// view's own drag signals are watched here (before WebKit's handlers, which
// still run: the page sees the drag and the drop as usual). Drags that start
// in the program itself carry no files of another program and are left alone.
void deliver_drop(WindowRecord* record) {
  if (!record->dropped_at) return;
  FileDrop drop{record->label, std::move(record->drag_paths), record->dropped_at->first, record->dropped_at->second};
  record->follow_drag(nullptr);
  if (drop.paths.empty() || !record->impl->delegate.files_dropped) return;
  run_contained("files dropped", [&] { record->impl->delegate.files_dropped(std::move(drop)); });
}

void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint, gpointer p) {
  auto* record = static_cast<WindowRecord*>(p);
  if (gtk_drag_get_source_widget(context)) return;
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  if (record->drag != context) record->follow_drag(context);
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = uris; *uri; ++uri) {
      gchar* host = nullptr;
      gchar* path = g_filename_from_uri(*uri, &host, nullptr);
      // A file on another host is no file of this machine.
      if (path && (!host || std::strcmp(host, "localhost") == 0)) paths.emplace_back(path);
      g_free(path);
      g_free(host);
    }
    g_strfreev(uris);
  }
  record->drag_paths = std::move(paths);
  deliver_drop(record);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer p) {
  auto* record = static_cast<WindowRecord*>(p);
  if (gtk_drag_get_source_widget(context)) return FALSE;
  // When the addresses have not come yet, they are delivered when they do.
  if (record->drag != context) record->follow_drag(context);
  record->dropped_at = std::pair{x, y};
  if (!record->drag_paths.empty()) deliver_drop(record);
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  auto& d = record->impl->delegate;
  bool keep = false;
  // A delegate that failed to decide lets GTK close the window as usual.
  if (d.close_requested) run_contained("close requested", [&] { keep = !d.close_requested(record->label); });
  return keep ? TRUE : FALSE;  // FALSE: GTK destroys the window
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  Shell::Impl* impl = record->impl;
  std::string label = record->label;
  auto it = impl->windows.find(label);
  if (it == impl->windows.end()) return;
  auto owned = std::move(it->second);
  impl->windows.erase(it);
  if (impl->delegate.destroyed) run_contained("window destroyed", [&] { impl->delegate.destroyed(label); });
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->focused = event->in != 0;
  if (record->impl->delegate.focus_changed)
    run_contained("focus changed", [&] { record->impl->delegate.focus_changed(record->label, record->focused); });
  return FALSE;
}

// The thread that initialised GTK and runs its loop; none before that.
std::atomic<std::thread::id> g_main_thread{};

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  run_contained("posted task", *task);
  return G_SOURCE_REMOVE;
}

}  // namespace

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() {
  while (!impl_->windows.empty()) gtk_widget_destroy(impl_->windows.begin()->second->window);
  // The destroy requests wait in the display connection's buffer until the
  // main loop runs again: send them now, so the windows leave the screen
  // with the shell.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  // The last source of a signal gone, GLib puts its default action back.
  for (guint source : impl_->end_signal_sources) g_source_remove(source);
  if (impl_->accelerators) g_object_unref(impl_->accelerators);
  if (impl_->context) g_object_unref(impl_->context);
}

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellDelegate delegate) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open a display");
  g_main_thread.store(std::this_thread::get_id());
  auto impl = std::make_unique<Impl>();
  impl->delegate = std::move(delegate);
  // Ended by the signal's default action, the program would leave its
  // children (git, converters, shells) running and its stores unflushed.
  if (impl->delegate.end_requested)
    for (int number : {SIGTERM, SIGINT, SIGHUP})
      impl->end_signal_sources.push_back(g_unix_signal_add(
          number,
          [](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->delegate.end_requested();
            return G_SOURCE_CONTINUE;
          },
          impl.get()));
  impl->context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(impl->context, "app", serve_scheme, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(impl->context, kFileScheme, serve_scheme, impl.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kFileScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kFileScheme);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

void Shell::run() {
  if (quit_requested_) return;
  gtk_main();
}
void Shell::quit() {
  if (gtk_main_level() > 0) gtk_main_quit();
  else quit_requested_ = true;
}

void Shell::run_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

bool Shell::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // A timer source wakes the blocking iteration, so expiry is noticed even
  // when nothing else happens.
  bool expired = false;
  guint timer = g_timeout_add_full(
      G_PRIORITY_HIGH, static_cast<guint>(std::max<std::int64_t>(limit.count(), 0)),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  while (!done()) {
    if (expired) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!expired) g_source_remove(timer);
  return true;
}

void Shell::post(std::function<void()> task) {
  // The main thread runs its own task at once. Any other thread queues it:
  // invoking through the main context would run it on the calling thread
  // whenever that thread can take the context, which it can while the main
  // thread is between loop iterations, and window and web-view calls would
  // then race the main thread's.
  if (std::this_thread::get_id() == g_main_thread.load()) {
    task();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)), nullptr);
}

namespace {
gboolean on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto* item = static_cast<std::pair<Shell::Impl*, std::string>*>(data);
  if (item->first->delegate.menu_selected)
    run_contained("menu item", [&] { item->first->delegate.menu_selected(item->second); });
  return TRUE;
}
}  // namespace

void Shell::set_menu(std::vector<MenuItem> items) {
  if (!impl_->accelerators) impl_->accelerators = gtk_accel_group_new();
  for (auto& item : items) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(item.accelerator.c_str(), &key, &mods);
    if (key == 0) continue;
    impl_->menu_items.push_back(std::make_unique<std::pair<Impl*, std::string>>(impl_.get(), item.id));
    GClosure* closure = g_cclosure_new(G_CALLBACK(on_accelerator), impl_->menu_items.back().get(), nullptr);
    gtk_accel_group_connect(impl_->accelerators, key, mods, GTK_ACCEL_VISIBLE, closure);
  }
  for (auto& [_, w] : impl_->windows) gtk_window_add_accel_group(GTK_WINDOW(w->window), impl_->accelerators);
}

std::expected<void, std::string> Shell::create_window(const WindowOptions& o) {
  if (impl_->windows.contains(o.label)) return std::unexpected("a window labelled " + o.label + " exists");
  auto record = std::make_unique<WindowRecord>();
  record->label = o.label;
  record->impl = impl_.get();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  record->window = window;
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window), o.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = o.min_width;
    hints.min_height = o.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (o.x && o.y) gtk_window_move(GTK_WINDOW(window), *o.x, *o.y);
  gtk_window_set_decorated(GTK_WINDOW(window), o.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), o.resizable);
  gtk_window_set_keep_above(GTK_WINDOW(window), o.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), o.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), o.focus);
  if (o.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tw2", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tw2", G_CALLBACK(on_script_message), record.get());
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  record->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GdkRGBA bg{o.background[0] / 255.0, o.background[1] / 255.0, o.background[2] / 255.0,
             o.transparent ? 0.0 : o.background[3] / 255.0};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), record.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), record.get());
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), record.get());
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), record.get());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  if (impl_->accelerators) gtk_window_add_accel_group(GTK_WINDOW(window), impl_->accelerators);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), record.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), record.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), record.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), record.get());
  std::string page = o.page.starts_with('/') ? o.page : "/" + o.page;
  webkit_web_view_load_uri(view, (std::string(kPageOrigin) + page).c_str());
  impl_->windows[o.label] = std::move(record);
  if (o.visible) gtk_widget_show(window);
  return {};
}

bool Shell::has_window(const std::string& label) const { return impl_->find(label) != nullptr; }

std::vector<std::string> Shell::labels() const {
  std::vector<std::string> out;
  for (const auto& [label, _] : impl_->windows) out.push_back(label);
  return out;
}

bool Shell::show(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return false;
  gtk_widget_show(w->window);
  return true;
}

bool Shell::hide(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return false;
  gtk_widget_hide(w->window);
  return true;
}

bool Shell::focus(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return false;
  gtk_window_present(GTK_WINDOW(w->window));
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return true;
}

bool Shell::set_badge_count(const std::string& label, std::optional<std::uint32_t> count) {
  auto* w = impl_->find(label);
  if (!w) return false;
  if (count == 0u) count.reset();
  impl_->badge = count;
  // The badge belongs to the application, not to a window: a window that
  // showed it before stays marked for nothing otherwise.
  if (impl_->badge_window && *impl_->badge_window != label) {
    if (auto* before = impl_->find(*impl_->badge_window))
      gtk_window_set_urgency_hint(GTK_WINDOW(before->window), FALSE);
  }
  impl_->badge_window = count ? std::optional(label) : std::nullopt;
  gtk_window_set_urgency_hint(GTK_WINDOW(w->window), count.has_value());
  return true;
}

std::optional<std::uint32_t> Shell::badge_count() const { return impl_->badge; }

bool Shell::urgency_hint(const std::string& label) const {
  auto* w = impl_->find(label);
  return w && gtk_window_get_urgency_hint(GTK_WINDOW(w->window));
}

bool Shell::set_geometry(const std::string& label, int x, int y, int width, int height) {
  auto* w = impl_->find(label);
  if (!w) return false;
  gtk_window_move(GTK_WINDOW(w->window), x, y);
  if (width > 0 && height > 0) gtk_window_resize(GTK_WINDOW(w->window), width, height);
  return true;
}

void Shell::set_clipboard_text(const std::string& text) {
  GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(board, text.c_str(), static_cast<gint>(text.size()));
  gtk_clipboard_store(board);
}

std::optional<std::string> Shell::clipboard_text() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (!text) return std::nullopt;
  std::string out = text;
  g_free(text);
  return out;
}

std::expected<void, std::string> Shell::open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string message = error ? error->message : "no application opens it";
  if (error) g_error_free(error);
  return std::unexpected(message);
}

std::expected<void, std::string> Shell::open_file(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string message = error ? error->message : "the path is not absolute";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  auto opened = open_uri(uri);
  g_free(uri);
  return opened;
}

bool Shell::unminimize(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return false;
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return true;
}

bool Shell::minimize(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return false;
  gtk_window_iconify(GTK_WINDOW(w->window));
  return true;
}

bool Shell::close(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return false;
  if (gtk_widget_get_realized(w->window)) {
    gtk_window_close(GTK_WINDOW(w->window));
    return true;
  }
  // GTK sends no close request to a window that was never shown (a start
  // minimized): ask the delegate as the request would, then destroy it.
  auto& d = impl_->delegate;
  if (d.close_requested && !d.close_requested(label)) return true;
  // The delegate may have destroyed it already.
  if (auto* still = impl_->find(label)) gtk_widget_destroy(still->window);
  return true;
}

bool Shell::destroy(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return false;
  gtk_widget_destroy(w->window);
  return true;
}

bool Shell::is_visible(const std::string& label) const {
  auto* w = impl_->find(label);
  return w && gtk_widget_get_visible(w->window);
}

bool Shell::is_minimized(const std::string& label) const {
  auto* w = impl_->find(label);
  if (!w) return false;
  GdkWindow* gw = gtk_widget_get_window(w->window);
  return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
}

bool Shell::is_focused(const std::string& label) const {
  auto* w = impl_->find(label);
  return w && w->focused;
}

bool Shell::set_title(const std::string& label, const std::string& title) {
  auto* w = impl_->find(label);
  if (!w) return false;
  gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  return true;
}

bool Shell::set_urgent(const std::string& label, bool urgent) {
  auto* w = impl_->find(label);
  if (!w) return false;
  gtk_window_set_urgency_hint(GTK_WINDOW(w->window), urgent);
  return true;
}

bool Shell::move_resize(const std::string& label, const WindowGeometry& g) {
  auto* w = impl_->find(label);
  if (!w) return false;
  gtk_window_move(GTK_WINDOW(w->window), g.x, g.y);
  gtk_window_resize(GTK_WINDOW(w->window), g.width, g.height);
  return true;
}

std::optional<WindowGeometry> Shell::geometry(const std::string& label) const {
  auto* w = impl_->find(label);
  if (!w) return std::nullopt;
  WindowGeometry g;
  gtk_window_get_position(GTK_WINDOW(w->window), &g.x, &g.y);
  gtk_window_get_size(GTK_WINDOW(w->window), &g.width, &g.height);
  return g;
}

std::optional<std::string> Shell::title(const std::string& label) const {
  auto* w = impl_->find(label);
  if (!w) return std::nullopt;
  const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
  return std::string(t ? t : "");
}

std::optional<std::string> Shell::page_url(const std::string& label) const {
  auto* w = impl_->find(label);
  if (!w) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(w->view);
  return std::string(uri ? uri : "");
}

std::optional<Monitor> primary_monitor(const std::vector<Monitor>& monitors) {
  for (const auto& m : monitors)
    if (m.primary) return m;
  if (monitors.empty()) return std::nullopt;
  return monitors.front();
}

std::vector<Monitor> Shell::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  // Some displays name no primary monitor; `primary_monitor` then takes the first.
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle geo, work;
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &work);
    const char* model = gdk_monitor_get_model(m);
    out.push_back(Monitor{model ? model : "", geo.x, geo.y, geo.width, geo.height, work.x, work.y, work.width,
                          work.height, static_cast<double>(gdk_monitor_get_scale_factor(m)), m == primary});
  }
  return out;
}

void Shell::listen(const std::string& label, const std::string& event) {
  if (auto* w = impl_->find(label)) w->events.insert(event);
}

void Shell::unlisten(const std::string& label, const std::string& event) {
  if (auto* w = impl_->find(label)) w->events.erase(event);
}

void Shell::emit(const std::string& event, const std::string& payload_json, const std::optional<std::string>& label) {
  std::string script = "window.dispatchEvent(new CustomEvent('tw2:event', {detail: {event: " + json_quote(event) +
                       ", payload: " + payload_json + "}}));";
  for (const auto& [l, w] : impl_->windows) {
    if (label && *label != l) continue;
    if (!w->events.contains(event)) continue;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

namespace {

using Done = std::function<void(std::expected<std::string, std::string>)>;

void finish_evaluation(GObject* source, GAsyncResult* result, std::unique_ptr<Done> done) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string message = error ? error->message : "evaluation failed";
    if (error) g_error_free(error);
    (*done)(std::unexpected(message));
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  std::string out = json ? json : "null";
  g_free(json);
  g_object_unref(value);
  (*done)(out);
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  run_contained("evaluation", [&] { finish_evaluation(source, result, std::move(done)); });
}

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void finish_snapshot(GObject* source, GAsyncResult* result, std::unique_ptr<Done> done) {
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    std::string message = error ? error->message : "snapshot failed";
    if (error) g_error_free(error);
    (*done)(std::unexpected(message));
    return;
  }
  std::string png;
  cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_png, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return (*done)(std::unexpected(std::string("cannot encode the snapshot")));
  (*done)(std::move(png));
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  run_contained("snapshot", [&] { finish_snapshot(source, result, std::move(done)); });
}

}  // namespace

void Shell::evaluate(const std::string& label, const std::string& function_body, Done done) {
  auto* w = impl_->find(label);
  if (!w) return done(std::unexpected("no window " + label));
  webkit_web_view_call_async_javascript_function(w->view, function_body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_evaluated, new Done(std::move(done)));
}

void Shell::snapshot(const std::string& label, Done done) {
  auto* w = impl_->find(label);
  if (!w) return done(std::unexpected("no window " + label));
  webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, new Done(std::move(done)));
}

}  // namespace tw2::web_shell

namespace tw2::web_shell {

void Shell::file_dialog(const std::string& parent, const FileDialogOptions& options,
                        std::function<void(std::vector<std::string>)> done) {
  WindowRecord* r = impl_->find(parent);
  run_file_dialog(r ? GTK_WINDOW(r->window) : nullptr, options, std::move(done));
}

void Shell::message_dialog(const std::string& parent, const MessageDialogOptions& options,
                           std::function<void(bool)> done) {
  WindowRecord* r = impl_->find(parent);
  run_message_dialog(r ? GTK_WINDOW(r->window) : nullptr, options, std::move(done));
}

}  // namespace tw2::web_shell
