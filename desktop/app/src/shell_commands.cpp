// The window shell's own commands that the program's pages use. Each one
// replies once; a command that the access table allows but this shell does
// not implement says so.
#include <algorithm>
#include <fstream>
#include <memory>

#include "tw2/desktop/desktop_app.hpp"
#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::desktop {

using nlohmann::json;

namespace {

// Nests the flat fields into position, size and workArea objects. Both the monitor list and the
// single-monitor answers go through here, so pages get one shape from either.
json monitor_json(const web_shell::Monitor& m) {
  return json{{"name", m.name},
              {"position", {{"x", m.x}, {"y", m.y}}},
              {"size", {{"width", m.width}, {"height", m.height}}},
              {"workArea",
               {{"position", {{"x", m.workarea_x}, {"y", m.workarea_y}}},
                {"size", {{"width", m.workarea_width}, {"height", m.workarea_height}}}}},
              {"scaleFactor", m.scale_factor}};
}

// A missing key, a null and a value of another type all give an empty text, so a caller cannot
// tell "absent" from "empty". Callers that need a value test for empty.
std::string text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON boolean counts: with absent = true, a missing key, 0 or "false" all give true.
bool flag_arg(const json& args, const char* key, bool absent) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() ? it->get<bool>() : absent;
}

// The dialog plugin's options: under "options", or the arguments themselves.
const json& dialog_options(const json& args) {
  auto it = args.find("options");
  // The result refers into args or is args itself, so it is valid only as long as args lives.
  return it != args.end() && it->is_object() ? *it : args;
}

// Saving outranks the other choices: with save set, {"directory": true, "multiple": true} still
// gives a Save dialog, and multiple keeps its default.
web_shell::FileDialogOptions file_dialog_options(const json& o, bool save) {
  web_shell::FileDialogOptions out;
  out.kind = save ? web_shell::FileDialogKind::Save
                  : flag_arg(o, "directory", false) ? web_shell::FileDialogKind::OpenFolder : web_shell::FileDialogKind::Open;
  out.title = text_arg(o, "title");
  if (!save) out.multiple = flag_arg(o, "multiple", false);
  // An empty path counts as no path, and default_path is then left unset.
  if (auto p = text_arg(o, "defaultPath"); !p.empty()) out.default_path = p;
  out.can_create_folders = flag_arg(o, "canCreateDirectories", true);
  if (auto f = o.find("filters"); f != o.end() && f->is_array())
    for (const auto& filter : *f) {
      // A filter that is not an object is skipped without failing the dialog. One without an
      // extensions array is still added, with an empty list.
      if (!filter.is_object()) continue;
      web_shell::FileFilter ff{text_arg(filter, "name"), {}};
      if (auto e = filter.find("extensions"); e != filter.end() && e->is_array())
        for (const auto& ext : *e)
          if (ext.is_string()) ff.extensions.push_back(ext.get<std::string>());
      out.filters.push_back(std::move(ff));
    }
  return out;
}

web_shell::MessageDialogOptions message_dialog_options(const json& o, web_shell::MessageButtons buttons) {
  web_shell::MessageDialogOptions out;
  out.title = text_arg(o, "title");
  out.message = text_arg(o, "message");
  const std::string kind = text_arg(o, "kind");
  // Any kind other than "error" or "warning", a missing one included, shows as Info.
  out.kind = kind == "error" ? web_shell::MessageKind::Error
             : kind == "warning" ? web_shell::MessageKind::Warning : web_shell::MessageKind::Info;
  out.buttons = buttons;
  // The labels are set only when a text was given; otherwise the dialog options keep their own
  // defaults.
  if (auto l = text_arg(o, "okButtonLabel"); !l.empty()) out.ok_label = l;
  if (auto l = text_arg(o, "cancelButtonLabel"); !l.empty()) out.cancel_label = l;
  return out;
}

}  // namespace

// Picks the branch by plugin, then by command. A handled command returns right after its reply, or
// after handing the reply to a callback. An unknown command drops out of its plugin's block,
// matches no later one and reaches the refusal at the end, so a new branch must return to avoid a
// second reply.
void DesktopApp::shell_command(const std::string& plugin, const std::string& command,
                               const web_shell::InvokeRequest& request, web_shell::Reply reply) {
  // With exceptions off, broken JSON parses to a discarded value. That is not an object, so it
  // becomes {} like an array or a number would, and the lookups below can rely on an object.
  json args = json::parse(request.args_json, nullptr, false);
  if (!args.is_object()) args = json::object();
  // A window command names its target with "label"; without it, the caller.
  std::string label = text_arg(args, "label");
  // An empty label is treated like a missing one and also means the calling window.
  if (label.empty()) label = request.window;
  // A text may quote a path that is not UTF-8: it is written with its bad
  // bytes replaced, so the caller always gets its answer.
  auto ok = [&](const json& value) { reply.resolve(value.dump(-1, ' ', false, json::error_handler_t::replace)); };
  // The error goes out as a JSON string, in the same encoding as an answer, so the page can parse
  // either.
  auto fail = [&](const std::string& text) {
    reply.reject(json(text).dump(-1, ' ', false, json::error_handler_t::replace));
  };
  // A label that is not a text names no window; taken as absent it would
  // turn the command on the calling window instead.
  auto label_is_text = [&] {
    // A null label passes as absent. For {"label": 5} the failure is sent here, so the caller must
    // return without replying again.
    auto it = args.find("label");
    if (it == args.end() || it->is_null() || it->is_string()) return true;
    fail("invalid args `label` for command `" + command + "`: " + dispatch::type_error_text(*it, "a string"));
    return false;
  };
  // Sends its own failure too: on false the reply is already used.
  auto window_exists = [&] {
    if (!label_is_text()) return false;
    if (shell_->has_window(label)) return true;
    fail("window not found");
    return false;
  };

  if (plugin == "event") {
    std::string event = text_arg(args, "event");
    // Checked ahead of the command name, so every event command needs a non-empty event.
    if (event.empty()) return fail("missing event name");
    if (command == "listen") {
      // Listening is tied to the window that sent the request; a "label" argument has no effect
      // here.
      shell_->listen(request.window, event);
      return ok(nullptr);
    }
    if (command == "unlisten") {
      shell_->unlisten(request.window, event);
      return ok(nullptr);
    }
    json payload = args.contains("payload") ? args["payload"] : json(nullptr);
    // Runs before the event is passed on, and gets the raw message along with the parsed payload.
    if (event == "auth-changed" && (command == "emit" || command == "emit_to"))
      on_auth_changed(payload, request.message_json);
    if (command == "emit") {
      emit(event, payload);
      return ok(nullptr);
    }
    if (command == "emit_to") {
      std::string target = text_arg(args, "target");
      if (target.empty()) return fail("missing target");
      emit(event, payload, target);
      return ok(nullptr);
    }
  }
  if (plugin == "app") {
    const auto& pkg = context_.package;
    if (command == "name") return ok(pkg.name);
    if (command == "version") return ok(pkg.version_text);
    if (command == "identifier") return ok(context_.configuration.identifier);
    if (command == "shell_version") return ok("1.0.0");
    if (command == "bundle_type") return ok(nullptr);
    if (command == "supports_multiple_windows") return ok(true);
  }
  if (plugin == "window") {
    // The commands above the window check concern no single window, so they answer even when the
    // label is wrong.
    if (command == "get_all_windows") return ok(shell_->labels());
    if (command == "available_monitors") {
      json all = json::array();
      for (const auto& m : shell_->monitors()) all.push_back(monitor_json(m));
      return ok(all);
    }
    if (command == "primary_monitor" || command == "current_monitor") {
      // Both commands give the primary monitor, whichever one the window is on, and null when
      // there is none.
      auto primary = web_shell::primary_monitor(shell_->monitors());
      return ok(primary ? monitor_json(*primary) : json(nullptr));
    }
    if (command == "scale_factor") {
      auto primary = web_shell::primary_monitor(shell_->monitors());
      return ok(primary ? primary->scale_factor : 1.0);
    }
    // Everything below works on one existing window. The title and geometry results are
    // dereferenced without a test of their own, so those commands must stay below this check.
    if (!window_exists()) return;
    if (command == "title") return ok(*shell_->title(label));
    if (command == "is_visible") return ok(shell_->is_visible(label));
    if (command == "is_focused") return ok(shell_->is_focused(label));
    if (command == "is_minimized") return ok(shell_->is_minimized(label));
    if (command == "is_maximized" || command == "is_fullscreen") return ok(false);
    if (command == "is_decorated" || command == "is_resizable" || command == "is_closable" ||
        command == "is_maximizable" || command == "is_minimizable" || command == "is_enabled")
      return ok(true);
    if (command == "inner_size" || command == "outer_size") {
      auto g = shell_->geometry(label);
      return ok(json{{"width", g->width}, {"height", g->height}});
    }
    if (command == "inner_position" || command == "outer_position") {
      auto g = shell_->geometry(label);
      return ok(json{{"x", g->x}, {"y", g->y}});
    }
    if (command == "set_focus") return ok(shell_->focus(label) ? json(nullptr) : json(nullptr));
    // The comma runs the call first and then hands nullptr to ok, so the page gets null once the
    // call has returned.
    if (command == "minimize") return ok((shell_->minimize(label), nullptr));
    if (command == "close") return ok((shell_->close(label), nullptr));
    if (command == "theme") return ok("dark");
  }
  if (plugin == "webview") {
    if (command == "get_all_webviews") return ok(shell_->labels());
    // Focuses the calling window, even if the arguments carry another label.
    if (command == "set_webview_focus") return ok((shell_->focus(request.window), nullptr));
  }
  if (plugin == "clipboard-manager") {
    if (command == "write_text") return ok((shell_->set_clipboard_text(text_arg(args, "text")), nullptr));
    if (command == "read_text") {
      auto text = shell_->clipboard_text();
      return text ? ok(*text) : fail("the clipboard holds no text");
    }
  }
  if (plugin == "opener") {
    if (command == "open_url") {
      // Web addresses only: a page must not start local programs through this.
      const std::string url = text_arg(args, "url");
      if (!url.starts_with("https://") && !url.starts_with("http://") && !url.starts_with("mailto:"))
        return fail("opening " + url + " is not allowed");
      auto opened = shell_->open_uri(url);
      return opened ? ok(nullptr) : fail(opened.error());
    }
    if (command == "open_path") {
      const std::string path = text_arg(args, "path");
      // The path must pass the local_files check before the shell sees it; a missing path is
      // checked as an empty text.
      if (!state_.local_files.allows(path)) return fail("opening " + path + " is not allowed");
      auto opened = shell_->open_file(path);
      return opened ? ok(nullptr) : fail(opened.error());
    }
  }
  if (plugin == "dialog") {
    const json& o = dialog_options(args);
    if (command == "open" || command == "save") {
      auto options = file_dialog_options(o, command == "save");
      // Copied out so that the callback holds its own value and not a reference to this call's
      // locals.
      const bool many = options.multiple;
      // The callback must be copyable; the one reply is shared into it.
      auto answer = std::make_shared<web_shell::Reply>(std::move(reply));
      // The reply has been moved into answer, and ok and fail still refer to the moved-from one:
      // from here on only answer may be used.
      shell_->file_dialog(request.window, options, [answer, many](std::vector<std::string> paths) {
        // No chosen path answers null. With many set, one path still comes as an array, ["/a"];
        // otherwise it is the plain text "/a".
        if (paths.empty()) return answer->resolve("null");
        answer->resolve(many ? json(paths).dump() : json(paths.front()).dump());
      });
      return;
    }
    if (command == "message" || command == "ask" || command == "confirm") {
      auto buttons = command == "message" ? web_shell::MessageButtons::Ok
                     : command == "ask"   ? web_shell::MessageButtons::YesNo
                                          : web_shell::MessageButtons::OkCancel;
      // "message" has nothing to decide and answers null; "ask" and "confirm" answer true or
      // false.
      const bool answers = command != "message";
      auto answer = std::make_shared<web_shell::Reply>(std::move(reply));
      shell_->message_dialog(request.window, message_dialog_options(o, buttons), [answer, answers](bool yes) {
        answer->resolve(answers ? json(yes).dump() : "null");
      });
      return;
    }
  }
  if (plugin == "process") {
    if (command == "restart") {
      // Set before the quit event, so that the flag is already in place while the quit is handled.
      // "exit" sends the same event without it.
      restart_requested_ = true;
      return ok((handle_menu_event("quit-tarnwick"), nullptr));
    }
    if (command == "exit") return ok((handle_menu_event("quit-tarnwick"), nullptr));
  }
  if (plugin == "updater") {
    if (command == "check") {
      auto version = ready_slot_.version();
      return ok(version ? json{{"version", *version}} : json(nullptr));
    }
    if (command == "install" || command == "download_and_install") {
      // As `install_update`: unpacking and swapping the install folder would
      // freeze every window if it ran here on the event loop.
      auto answer = std::make_shared<web_shell::Reply>(std::move(reply));
      // Returns to the event loop at once; the page's answer comes from the task when the
      // installer has finished. The task holds its own share of the reply, since this call's
      // locals are gone by then.
      runtime_->spawn_blocking([this, answer] {
        auto installed = run_update_installer();
        if (installed)
          answer->resolve("null");
        else
          answer->reject(json(installed.error()).dump(-1, ' ', false, json::error_handler_t::replace));
      });
      return;
    }
  }
  if (plugin == "window-state") {
    if (command == "filename") return ok(".window-state.json");
    if (command == "save_window_state") return ok((save_window_state(), nullptr));
    if (command == "restore_state") {
      // Only the label's type is checked, not whether such a window exists.
      if (!label_is_text()) return;
      return ok((restore_window_state(label), nullptr));
    }
  }
  // With crash reporting off the whole block is skipped, and these commands are refused as
  // unsupported.
  if (plugin == "sentry" && options_.crash_reporting) {
    if (command == "breadcrumb") return ok((record_breadcrumb(args), nullptr));
    if (command == "envelope" || command == "event") {
      auto sent = forward_crash_envelope(args);
      return sent ? ok(nullptr) : fail(sent.error());
    }
  }
  // Names the command in full, for example "plugin:app|hide is not supported by this shell".
  fail("plugin:" + plugin + "|" + command + " is not supported by this shell");
}

}  // namespace tw2::desktop
