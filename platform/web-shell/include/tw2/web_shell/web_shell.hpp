#pragma once
// Our window shell: GTK 3 windows with one WebKitGTK web view each, pages
// served from the program under its own "app://localhost/" address, invokes
// from pages through a script message handler and events back to pages.
//
// Threads: `Shell` lives on the main thread, which runs `run()`. Only `post`
// and `Reply` may be used from any thread; every other member must be called
// on the main thread (post there first). The delegate's callbacks run on the
// main thread.
//
// No GTK or WebKit type appears here: libraries above see plain values.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tw2/web_shell/dialogs.hpp"

namespace tw2::web_shell {

inline constexpr const char* kPageOrigin = "app://localhost";
// Pages load local pictures (thumbnails, previews) as "tw2-file:///<absolute
// path>"; the delegate's `serve_file` decides which files they may read.
inline constexpr const char* kFileScheme = "tw2-file";

struct WindowOptions {
  std::string label;
  std::string page = "/index.html";  // path and query under the program's address
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  std::optional<int> x, y;
  bool visible = false;
  bool decorations = true;
  bool resizable = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
  std::uint8_t background[4] = {0xff, 0xff, 0xff, 0xff};  // RGBA
};

// One invoke of a page. `local` is true only for the program's own pages
// (the web view shows an address under kPageOrigin).
struct InvokeRequest {
  std::string window;
  std::string webview;
  bool local = false;
  std::string page_url;
  std::string command;
  std::string args_json;  // a JSON object
  // The message as the page sent it: parsing it for `args_json` keeps only
  // the last of a field named twice.
  std::string message_json;
};

// The one reply an invoke gets. Move-only; the first `resolve` or `reject`
// wins and later ones are ignored; dropping a Reply that never answered
// rejects the invoke with "the command ended without a reply", so a page
// never waits forever. Usable from any thread.
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  ~Reply();
  void resolve(std::string value_json);
  // A success whose value is `bytes` as they are, not JSON: the page gets a
  // text of STX then one character (U+0000 to U+00FF) per byte.
  void resolve_bytes(std::string bytes);
  void reject(std::string error_json);
  // True while no answer was sent through this reply.
  bool pending() const;

 private:
  std::shared_ptr<State> state_;
};

struct SchemeResponse {
  std::string content_type;
  std::string body;
  std::string content_security_policy;  // empty: none
  // When set, the body is this regular file's content (`body` unused),
  // streamed as the page reads it so that a large file never sits in
  // memory whole. A link at that place or a file that is not regular
  // answers 404.
  std::string file;
};

// Files dropped on a window from another program: their absolute paths (as
// the drag source gave them, "file:" addresses only) and where the drop
// landed, in the page's coordinates.
struct FileDrop {
  std::string window;
  std::vector<std::string> paths;
  int x = 0, y = 0;
};

struct Monitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;  // logical pixels
  int workarea_x = 0, workarea_y = 0, workarea_width = 0, workarea_height = 0;
  double scale_factor = 1.0;
  bool primary = false;  // the one the display reports as primary
};

// The primary monitor of a listing: the one marked primary, else the first;
// nothing for an empty listing.
std::optional<Monitor> primary_monitor(const std::vector<Monitor>& monitors);

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

struct ShellDelegate {
  // A request for "app://localhost/<path and query>"; nothing answers 404.
  std::function<std::optional<SchemeResponse>(const std::string& path_and_query)> serve;
  // A request for "tw2-file://<absolute path>" (percent-decoded, query
  // dropped); nothing answers 404. Unset: every such request is refused.
  std::function<std::optional<SchemeResponse>(const std::string& path)> serve_file;
  std::function<void(InvokeRequest, Reply)> invoke;
  // The user asked to close a window; return false to keep it open.
  std::function<bool(const std::string& label)> close_requested;
  std::function<void(const std::string& label)> destroyed;
  std::function<void(const std::string& label, bool focused)> focus_changed;
  std::function<void(const std::string& label)> page_loaded;
  // A window's page gave way to a new one (a reload or a navigation): what
  // the old page held, its channels above all, went with it, though the
  // window stays.
  std::function<void(const std::string& label)> page_replaced;
  // The process that ran a window's page died under it (before the page is
  // counted as replaced and loaded again): nothing the dead page was shown
  // reaches the page that follows, so whatever waits on it has to give up.
  std::function<void(const std::string& label)> page_process_ended;
  // Files were dropped on a window from another program. The page gets the
  // drop as ever but without the files, so whoever imports them needs this.
  std::function<void(FileDrop)> files_dropped;
  // An item of the application menu was chosen (by its accelerator).
  std::function<void(const std::string& item_id)> menu_selected;
  // The process was asked to end (SIGTERM, SIGINT or SIGHUP), on the main
  // thread. Unset, or once the shell is gone, such a signal ends the process
  // at once.
  std::function<void()> end_requested;
};

// One item of the application menu: its id and its accelerator in GTK's
// notation ("<Control>q").
struct MenuItem {
  std::string id;
  std::string accelerator;
};

class Shell {
 public:
  // Initialises GTK; fails when no display can be opened.
  static std::expected<std::unique_ptr<Shell>, std::string> create(ShellDelegate delegate);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the main loop until `quit`; a quit asked for before the loop runs
  // makes `run` return at once.
  void run();
  void quit();
  // Queues `task` to run on the main thread. Any thread; never blocks. On the
  // main thread (the one that created a shell) it runs at once; elsewhere it
  // never runs on the calling thread, also while the main loop is idle.
  static void post(std::function<void()> task);
  // Handles main-loop events (waiting for each) until `done` returns true.
  // Main thread only; for tests and tools that drive the shell step by step.
  static void run_until(const std::function<bool()>& done);
  // The same, giving up after `limit`: false when `done` never held. Tests
  // use it so that a lost event ends in a failure, not a hang.
  static bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // The application menu's items; windows created afterwards carry their accelerators.
  void set_menu(std::vector<MenuItem> items);

  // Windows by label. Creating an existing label fails.
  std::expected<void, std::string> create_window(const WindowOptions& options);
  bool has_window(const std::string& label) const;
  std::vector<std::string> labels() const;
  bool show(const std::string& label);
  bool hide(const std::string& label);
  bool focus(const std::string& label);
  // The application badge (no dock here): the shell keeps the count and
  // marks `label`'s window as wanting attention while it is above 0; the
  // window that showed it before loses its mark. Nothing removes it. False
  // when the window does not exist.
  bool set_badge_count(const std::string& label, std::optional<std::uint32_t> count);
  std::optional<std::uint32_t> badge_count() const;
  bool urgency_hint(const std::string& label) const;
  // The desktop's clipboard (text only). Main thread.
  void set_clipboard_text(const std::string& text);
  std::optional<std::string> clipboard_text();
  // Opens a URI with the user's default application. Main thread.
  std::expected<void, std::string> open_uri(const std::string& uri);
  // Opens a file by its absolute path, as open_uri does. The address is made
  // here: "#", "?" and "%" in a name would otherwise name another file.
  std::expected<void, std::string> open_file(const std::string& path);
  bool unminimize(const std::string& label);
  bool minimize(const std::string& label);
  bool close(const std::string& label);    // as if the user closed it (asks the delegate)
  bool destroy(const std::string& label);  // without asking
  bool is_visible(const std::string& label) const;
  bool is_minimized(const std::string& label) const;
  bool is_focused(const std::string& label) const;
  bool set_title(const std::string& label, const std::string& title);
  bool set_urgent(const std::string& label, bool urgent);
  bool move_resize(const std::string& label, const WindowGeometry& geometry);
  std::optional<WindowGeometry> geometry(const std::string& label) const;
  // Moves and (for sizes above 0) resizes; false when the window does not exist.
  bool set_geometry(const std::string& label, int x, int y, int width, int height);
  std::optional<std::string> title(const std::string& label) const;
  std::optional<std::string> page_url(const std::string& label) const;
  std::vector<Monitor> monitors() const;

  // A file chooser over the window `parent` (none when it does not exist).
  // `done` gets the chosen absolute paths (one unless `multiple`), or an
  // empty list when the user cancelled.
  void file_dialog(const std::string& parent, const FileDialogOptions& options,
                   std::function<void(std::vector<std::string>)> done);
  // A message box; `done` gets true for OK/Yes, false for Cancel/No or a
  // box closed otherwise.
  void message_dialog(const std::string& parent, const MessageDialogOptions& options, std::function<void(bool)> done);

  // Events: a page receives an event only after it listened for its name.
  void listen(const std::string& label, const std::string& event);
  void unlisten(const std::string& label, const std::string& event);
  // To one window (`label`) or to all.
  void emit(const std::string& event, const std::string& payload_json,
            const std::optional<std::string>& label = std::nullopt);

  // Runs `function_body` as an async function in the page; the callback gets
  // its JSON-encoded result or the error text. For tests and tools.
  void evaluate(const std::string& label, const std::string& function_body,
                std::function<void(std::expected<std::string, std::string>)> done);
  // A PNG of what the window's web view shows.
  void snapshot(const std::string& label, std::function<void(std::expected<std::string, std::string>)> done);

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  bool quit_requested_ = false;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw2::web_shell
