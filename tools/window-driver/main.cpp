// tw2-window-driver: one instance of the program with its window, driven
// from outside as a person would drive it. It runs the program (its own data
// folder, every command and page) on the display in DISPLAY and answers one
// JSON line on standard output for each JSON line read on standard input:
//
//   {"op":"eval","js":BODY}               runs BODY as an async function in the page
//   {"op":"wait","js":COND,"seconds":N}   until Boolean(COND) holds (default 60 s)
//   {"op":"click","selector":CSS}         a real pointer click on the element's centre, checked to reach it
//   {"op":"type","selector":CSS,"text":T} clicks the element, selects its text, types T
//   {"op":"key","keys":K}                 xdotool key K (e.g. "Return")
//   {"op":"invoke","cmd":C,"args":A}      a command as the page sends it; its reply record
//   {"op":"shot","file":PATH}             a PNG of the window
//   {"op":"pixel","selector":CSS}         [r, g, b] of the window's picture at the element's centre
//   {"op":"quit"}
//
// Replies: {"ok":true,"value":...} or {"ok":false,"error":TEXT}. Anything the
// program prints goes to standard error. Usage:
//   tw2-window-driver DATA_DIR
// TW2_DRIVER_RECONNECT_DELAYS_MS="INITIAL,CEILING" shortens the back-off of
// the engine's reconnects to a server (the number of attempts stays), for
// tests that stop the server.
// With VOSSEL_TLS_CA_FILE set, the program's gRPC connections trust that CA
// too, as its HTTPS ones do: a test server's, as if the machine trusted it.
// Test code: it exists to drive the program in end-to-end tests.

#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tw2/app_context/app_context.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"
#include "tw2/web_shell/web_shell.hpp"
#include "vossel/grpc/channel.hpp"

namespace {

using nlohmann::json;
using tw2::web_shell::Shell;

constexpr const char* kLabel = "main";

struct Driver {
  std::unique_ptr<tw2::desktop::DesktopApp> app;
  int offset_x = 0, offset_y = 0;  // screen position minus page position
  std::vector<std::string> page_log;

  // The script's JSON result; the error text when it threw.
  std::expected<json, std::string> eval(const std::string& body) {
    std::optional<std::expected<std::string, std::string>> result;
    app->shell().evaluate(kLabel, body, [&](auto r) { result = std::move(r); });
    Shell::run_until([&] { return result.has_value(); });
    if (!*result) return std::unexpected(result->error());
    const std::string& text = **result;
    if (text.empty()) return json(nullptr);
    auto parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected("not JSON: " + text);
    return parsed;
  }

  // Pumps the main loop between checks: a check run from inside the loop's
  // own callbacks could wait on a source that is being dispatched.
  std::expected<void, std::string> wait(const std::string& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string last;
    for (;;) {
      auto value = eval("return Boolean(" + condition + ");");
      if (value && *value == true) return {};
      if (!value) last = value.error();
      if (std::chrono::steady_clock::now() > deadline)
        return std::unexpected("the page never came to " + condition + (last.empty() ? "" : " (" + last + ")"));
      const auto turn = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      Shell::run_until([&] { return std::chrono::steady_clock::now() > turn; });
    }
  }

  // xdotool on this program's display, while the main loop keeps turning so
  // the window can answer the X server.
  std::expected<void, std::string> xdotool(const std::vector<std::string>& args) {
    std::string command = "xdotool";
    for (const auto& a : args) {
      std::string quoted = "'";
      for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      command += " " + quoted + "'";
    }
    std::optional<int> status;
    std::thread runner([&] {
      const int rc = std::system(command.c_str());
      Shell::post([&status, rc] { status = rc; });
    });
    Shell::run_until([&] { return status.has_value(); });
    runner.join();
    if (*status != 0) return std::unexpected(command + " failed with " + std::to_string(*status));
    return {};
  }

  // Where the page's (0, 0) is on the screen: the pointer is moved to a
  // known spot and the page tells where it saw it.
  std::expected<void, std::string> calibrate() {
    auto installed = eval(
        "window.__driverPointer = null; window.addEventListener('mousemove', (e) => "
        "{ window.__driverPointer = [e.screenX, e.screenY, e.clientX, e.clientY]; }, true); return true;");
    if (!installed) return std::unexpected(installed.error());
    for (int spot = 200; spot < 240; spot += 7) {
      if (auto moved = xdotool({"mousemove", "--sync", std::to_string(spot), std::to_string(spot)}); !moved)
        return moved;
      auto seen = wait("window.__driverPointer && window.__driverPointer[2] >= 0", 2);
      if (!seen) continue;
      auto at = eval("return window.__driverPointer;");
      if (!at || !at->is_array()) continue;
      offset_x = spot - (*at)[2].get<int>();
      offset_y = spot - (*at)[3].get<int>();
      return {};
    }
    return std::unexpected("the page never saw the pointer");
  }

  // A person's click lands where the element is when the button goes down;
  // a page that re-renders between locating it and the press (or between
  // press and release, which drops the click) makes the pointer miss. So the
  // element is located once its box holds still for two frames, and the
  // click counts only when the page saw it reach the element; a click that
  // reached nothing a person could press is tried again.
  std::expected<json, std::string> click(const std::string& selector) {
    const std::string sel = json(selector).dump();
    const std::string find =
        "const box = () => { const el = document.querySelector(" + sel +
        "); if (!el) return null; const r = el.getBoundingClientRect(); "
        "return [r.left + r.width / 2, r.top + r.height / 2, Boolean(el.disabled || el.closest(':disabled')),"
        " el.tagName === 'SELECT']; };"
        "const frame = () => new Promise((done) => { requestAnimationFrame(() => done()); setTimeout(done, 100); });"
        "const el = document.querySelector(" + sel + "); if (!el) return null; el.scrollIntoView({block: 'center'});"
        "let at = box(); for (let i = 0; i < 20; i += 1) { await frame(); await frame(); const now = box();"
        " if (!now) return null; if (now[0] === at[0] && now[1] === at[1]) break; at = now; }"
        "if (!window.__driverClickWatch) { window.__driverClickWatch = true;"
        " document.addEventListener('click', (e) => { const c = window.__driverClick; if (!c || c.hit) return;"
        "  const t = e.target instanceof Element ? e.target : e.target.parentElement;"
        "  if (t && t.closest(c.selector)) { c.hit = 'target'; return; }"
        "  const pressable = t && t.closest('button, a[href], input, select, textarea, label, summary, [role=button], [onclick]');"
        "  c.hit = pressable ? 'other' : 'nothing'; c.what = t ? t.outerHTML.slice(0, 160) : '';"
        " }, true);"
        " document.addEventListener('mousedown', (e) => { const c = window.__driverClick;"
        "  if (c && e.target instanceof Element && e.target.closest(c.selector)) c.down = true; }, true); }"
        "window.__driverClick = {selector: " + sel + ", hit: null, down: false, what: ''}; return at;";
    std::string missed;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto at = eval(find);
      if (!at) return std::unexpected(at.error());
      if (!at->is_array()) return std::unexpected("no element " + selector);
      const int x = static_cast<int>((*at)[0].get<double>()) + offset_x;
      const int y = static_cast<int>((*at)[1].get<double>()) + offset_y;
      if (auto done = xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}); !done)
        return std::unexpected(done.error());
      // A disabled control hears no click, as for a person: nothing to check.
      if ((*at)[2].get<bool>()) return json::array({x, y});
      // A list opens its menu on the press, which then takes the release.
      if ((*at)[3].get<bool>()) {
        if (!wait("window.__driverClick && window.__driverClick.down", 5))
          return std::unexpected("the press at " + selector + " never reached it");
        return json::array({x, y});
      }
      // The page handles the pointer events in its own time.
      if (!wait("window.__driverClick && window.__driverClick.hit", 5)) {
        missed = "no click reached the page";
        std::fprintf(stderr, "tw2-window-driver: click on %s: %s, again\n", selector.c_str(), missed.c_str());
        continue;
      }
      auto seen = eval("return window.__driverClick;");
      if (!seen || !seen->is_object()) return std::unexpected("the page lost the click's record");
      const std::string hit = seen->value("hit", std::string());
      if (hit == "target") return json::array({x, y});
      missed = "the click reached " + seen->value("what", std::string());
      if (hit == "other") return std::unexpected("the click at " + selector + " missed: " + missed);
      std::fprintf(stderr, "tw2-window-driver: click on %s: %s, again\n", selector.c_str(), missed.c_str());
    }
    return std::unexpected("the click at " + selector + " never reached it: " + missed);
  }

  std::expected<json, std::string> type(const std::string& selector, const std::string& text) {
    auto clicked = click(selector);
    if (!clicked) return clicked;
    if (auto focused = wait("document.activeElement === document.querySelector(" + json(selector).dump() + ")", 5);
        !focused)
      return std::unexpected(focused.error());
    if (auto all = xdotool({"key", "ctrl+a"}); !all) return std::unexpected(all.error());
    if (!text.empty())
      if (auto typed = xdotool({"type", "--delay", "2", "--", text}); !typed) return std::unexpected(typed.error());
    // The text is in the field once the page shows it.
    if (auto arrived = wait("document.querySelector(" + json(selector).dump() + ").value === " + json(text).dump(), 10);
        !arrived)
      return std::unexpected(arrived.error());
    return json(nullptr);
  }

  std::expected<json, std::string> invoke(const std::string& cmd, const json& args) {
    // Byte replies are told by their length and first bytes.
    const std::string body = "const r = await window.webkit.messageHandlers.tw2.postMessage(" +
                             json(json{{"cmd", cmd}, {"args", args}}.dump()).dump() +
                             "); if (r.charCodeAt(0) === 2) return {ok: true, value: {byteLength: r.length - 1, "
                             "head: [...r.slice(1, 17)].map((c) => c.charCodeAt(0))}}; return JSON.parse(r);";
    return eval(body);
  }

  std::expected<json, std::string> shot(const std::string& file) {
    std::optional<std::expected<std::string, std::string>> png;
    app->shell().snapshot(kLabel, [&](auto r) { png = std::move(r); });
    Shell::run_until([&] { return png.has_value(); });
    if (!*png) return std::unexpected(png->error());
    errno = 0;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << **png;
    out.close();  // the picture's last bytes reach the file only here
    if (!out) return std::unexpected("cannot write " + file + ": " + std::strerror(errno ? errno : EIO));
    return json(file);
  }

  // What the window shows at the element's centre, read from a picture of
  // the window as the person sees it (not from the page's own pixels).
  std::expected<json, std::string> pixel(const std::string& selector) {
    auto at = eval("const el = document.querySelector(" + json(selector).dump() +
                   "); if (!el) return null; el.scrollIntoView({block: 'center'}); "
                   "const r = el.getBoundingClientRect(); const s = window.devicePixelRatio || 1; "
                   "return [(r.left + r.width / 2) * s, (r.top + r.height / 2) * s];");
    if (!at) return std::unexpected(at.error());
    if (!at->is_array()) return std::unexpected("no element " + selector);
    std::optional<std::expected<std::string, std::string>> png;
    app->shell().snapshot(kLabel, [&](auto r) { png = std::move(r); });
    Shell::run_until([&] { return png.has_value(); });
    if (!*png) return std::unexpected(png->error());
    struct Reading {
      const std::string* bytes;
      std::size_t at = 0;
    } reading{&**png};
    cairo_surface_t* picture = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
          auto* r = static_cast<Reading*>(closure);
          if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
          std::copy_n(r->bytes->data() + r->at, length, data);
          r->at += length;
          return CAIRO_STATUS_SUCCESS;
        },
        &reading);
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> owned(picture, cairo_surface_destroy);
    if (cairo_surface_status(picture) != CAIRO_STATUS_SUCCESS) return std::unexpected("the window's picture is no PNG");
    cairo_surface_flush(picture);
    const int x = static_cast<int>((*at)[0].get<double>()), y = static_cast<int>((*at)[1].get<double>());
    const int width = cairo_image_surface_get_width(picture), height = cairo_image_surface_get_height(picture);
    if (x < 0 || y < 0 || x >= width || y >= height) return std::unexpected(selector + " is outside the window");
    const cairo_format_t format = cairo_image_surface_get_format(picture);
    if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return std::unexpected("unexpected pixel format");
    // Native-endian 32-bit pixels, red in bits 16 to 23.
    std::uint32_t value = 0;
    std::memcpy(&value, cairo_image_surface_get_data(picture) + y * cairo_image_surface_get_stride(picture) + x * 4, 4);
    return json::array({(value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff});
  }

  std::expected<json, std::string> handle(const json& request) {
    const std::string op = request.value("op", std::string());
    if (op == "eval") return eval(request.value("js", std::string()));
    if (op == "wait") {
      auto done = wait(request.value("js", std::string("false")), request.value("seconds", 60.0));
      if (!done) return std::unexpected(done.error());
      return json(nullptr);
    }
    if (op == "click") return click(request.value("selector", std::string()));
    if (op == "type") return type(request.value("selector", std::string()), request.value("text", std::string()));
    if (op == "key") {
      auto done = xdotool({"key", request.value("keys", std::string())});
      if (!done) return std::unexpected(done.error());
      return json(nullptr);
    }
    if (op == "invoke") return invoke(request.value("cmd", std::string()), request.value("args", json::object()));
    if (op == "shot") return shot(request.value("file", std::string()));
    if (op == "pixel") return pixel(request.value("selector", std::string()));
    return std::unexpected("unknown op " + op);
  }
};

// "INITIAL,CEILING" in milliseconds from TW2_DRIVER_RECONNECT_DELAYS_MS.
void shorten_reconnect_delays() {
  const char* raw = std::getenv("TW2_DRIVER_RECONNECT_DELAYS_MS");
  if (raw == nullptr) return;
  unsigned initial = 0, ceiling = 0;
  char end = 0;
  if (std::sscanf(raw, "%u,%u%c", &initial, &ceiling, &end) != 2 || initial == 0 || ceiling < initial) {
    std::fprintf(stderr, "tw2-window-driver: ignoring TW2_DRIVER_RECONNECT_DELAYS_MS=%s\n", raw);
    return;
  }
  vossel::grpc::SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(initial),
                                                              std::chrono::milliseconds(ceiling));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tw2-window-driver DATA_DIR\n");
    return 2;
  }
  shorten_reconnect_delays();
  // Replies own standard output; whatever else prints goes to standard error.
  const int replies = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  FILE* out = ::fdopen(replies, "w");
  if (out == nullptr) return 2;
  auto reply = [out](const json& value) {
    std::fprintf(out, "%s\n", value.dump().c_str());
    std::fflush(out);
  };

  if (const char* ca = std::getenv("VOSSEL_TLS_CA_FILE"); ca != nullptr && *ca != '\0')
    vossel::grpc::set_grpc_extra_ca_file(ca);
  tw2::desktop::AppOptions options;
  options.data_dir = argv[1];
  options.test_environment = true;
  auto app = tw2::desktop::DesktopApp::create(
      options, tw2::app_context::generate_app_context(tw2::frontend_assets::asset_table(), {}, {}));
  if (!app) {
    reply({{"ok", false}, {"error", "the program did not start: " + app.error()}});
    return 1;
  }
  Driver driver;
  driver.app = std::move(*app);
  driver.app->shell().set_geometry(kLabel, 0, 0, 1280, 800);
  driver.app->shell().show(kLabel);
  if (auto ready = driver.wait("document.body && document.body.dataset.ready === '1'", 120); !ready) {
    reply({{"ok", false}, {"error", ready.error()}});
    return 1;
  }
  if (auto calibrated = driver.calibrate(); !calibrated) {
    reply({{"ok", false}, {"error", calibrated.error()}});
    return 1;
  }
  reply({{"ok", true}, {"value", {{"offset", {driver.offset_x, driver.offset_y}}}}});

  // Lines are read on a thread of their own so the window keeps running
  // while the next request is awaited.
  std::optional<std::string> line;
  bool ended = false;
  for (;;) {
    std::thread reader([&] {
      std::string text;
      const bool got = static_cast<bool>(std::getline(std::cin, text));
      Shell::post([&, got, text = std::move(text)] {
        if (got) line = text;
        else ended = true;
      });
    });
    Shell::run_until([&] { return line.has_value() || ended; });
    reader.join();
    if (ended) break;
    const json request = json::parse(*line, nullptr, false);
    line.reset();
    if (request.is_discarded()) {
      reply({{"ok", false}, {"error", "not JSON"}});
      continue;
    }
    if (request.value("op", std::string()) == "quit") {
      reply({{"ok", true}, {"value", nullptr}});
      break;
    }
    auto result = driver.handle(request);
    if (result) reply({{"ok", true}, {"value", *result}});
    else reply({{"ok", false}, {"error", result.error()}});
  }
  driver.app.reset();
  return 0;
}
