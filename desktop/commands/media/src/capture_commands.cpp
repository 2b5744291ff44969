/*
 * Registers the commands that let the user grab a screen region, as a thumbnail or as a picture,
 * and the one that saves a screenshot of the main window. Starting a region capture installs a
 * session in the shared CaptureState, hides the visible windows and opens one overlay per monitor.
 * Finishing takes that session out, closes the overlays, grabs the region, shows the windows again
 * and then pins or saves the result. Cancelling, or destroying an overlay, takes the session too,
 * so whoever gets it first does the cleanup and the others find nothing left to do.
 */
#include <cstdio>
#include <fstream>

#include "tw2/commands/media/capture.hpp"
#include "tw2/commands/media/blocking_jobs.hpp"
#include "tw2/commands/media/media_paths.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/file_metadata/cache/content_locator.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {

namespace fs = std::filesystem;
using nlohmann::json;
using dispatch::CommandArgs;
using dispatch::CommandResult;

namespace {

CommandResult capture_fail(std::string text) { return std::unexpected(json(std::move(text))); }

// Written beside the file and moved over it: two calls at once never mix
// their pictures, and a failed write keeps the previous one.
std::expected<void, std::string> replace_file(const fs::path& path, const std::string& bytes) {
  // The temporary file lies in the target's own folder because a rename replaces a file in one
  // step only within one file system.
  const fs::path temp = path.parent_path() / (path.filename().native() + "." + vcs::new_uuid_v4() + ".tmp");
  auto failed = [&temp](int code) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected("save: " + std::error_code(code, std::generic_category()).message());
  };
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing writes out what is still buffered, so a full disk may show up only here; that is why
  // the stream is tested after the close.
  out.close();
  if (!out) return failed(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed(errno);
  return {};
}

// Keeps the capture's own overlays, which carry this prefix, and the notice popup out of the
// hiding loop.
bool is_hideable_window_label(const std::string& label) {
  return !label.starts_with("tw-screenshot-") && label != "tw-notice-popup";
}

// Takes plain labels, not a session, so that an overlay the session never recorded can be closed
// too. An overlay that is already gone is skipped.
void close_overlay_windows(CaptureWindows& windows, const std::vector<std::string>& labels) {
  for (const auto& l : labels)
    if (windows.exists(l)) windows.close(l);
}

// The focus comes last: the origin window may itself be among the hidden ones and must be shown
// before it can take the focus.
void restore_hidden_windows(CaptureWindows& windows, const CaptureSession& session) {
  for (const auto& l : session.hidden_windows)
    if (windows.exists(l)) windows.show(l);
  // The capture is over either way; a window that will not take the focus
  // back only leaves it where the desktop put it.
  if (session.origin_label && windows.exists(*session.origin_label)) (void)windows.focus(*session.origin_label);
}

// The session is taken out before any window is closed. Closing an overlay can run its destroy
// callback, which calls this function again; that inner call finds no session and does nothing.
void end_session(CaptureWindows& windows, CaptureState& capture) {
  if (auto session = capture.take()) {
    close_overlay_windows(windows, session->overlay_labels);
    restore_hidden_windows(windows, *session);
  }
}

// A target makes this a thumbnail capture, no target a picture capture. Both callers pass the same
// state twice: by reference for use here, and as a shared pointer from which the overlay callbacks
// get their weak one.
CommandResult open_capture_overlays(CaptureState& capture, std::shared_ptr<CaptureWindows> windows,
                                    std::shared_ptr<CaptureState> shared_capture, std::optional<CaptureTarget> target) {
  if (auto allowed = check_screen_capture_permission(); !allowed) return capture_fail(allowed.error());
  const bool thumbnail = target.has_value();
  const std::string title = thumbnail ? "Select a thumbnail region" : "Select a picture region";
  const std::string purpose = thumbnail ? "thumbnail" : "picture";
  auto monitors = windows->monitors();
  if (!monitors) return capture_fail(monitors.error());
  if (monitors->empty()) return capture_fail("no monitors available");
  // Permission and monitors are checked before this, so those failures leave no session behind.
  // The install is refused while another session is active, and it happens before any window is
  // hidden.
  if (!capture.install(CaptureSession{{}, {}, target, std::nullopt}))
    return capture_fail("a thumbnail capture is already in progress");
  // Each hidden window goes into the session at once: a capture ended while
  // the rest are still being hidden shows the ones hidden so far again. What
  // this call hides or opens after the session ended is undone here, since
  // nothing else would ever show or close it.
  for (const auto& label : windows->window_labels()) {
    if (!is_hideable_window_label(label)) continue;
    auto visible = windows->is_visible(label);
    // A window that is already hidden, or whose state cannot be read, is left out; otherwise the
    // restore would show a window the user had not open.
    if (!visible || !*visible) continue;
    // The focus has to be read before hiding, since a hidden window no longer has it.
    auto focused = windows->is_focused(label);
    const bool origin = focused && *focused;
    const bool hidden = windows->hide(label).has_value();
    const bool kept = capture.update([&](CaptureSession& s) {
      if (origin) s.origin_label = label;
      if (hidden) s.hidden_windows.push_back(label);
    });
    if (!kept) {
      if (hidden) windows->show(label);
      return capture_fail("the capture overlay closed before it was ready");
    }
  }
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    const std::string label = "tw-screenshot-" + std::to_string(i);
    const std::string page = "overlay.html?monitor=" + std::to_string(i) + "&purpose=" + purpose;
    // Destroying any overlay ends the session without an event.
    std::weak_ptr<CaptureState> weak_capture = shared_capture;
    std::weak_ptr<CaptureWindows> weak_windows = windows;
    auto opened = windows->open_overlay(label, page, title, (*monitors)[i], i == 0, [weak_capture, weak_windows] {
      auto c = weak_capture.lock();
      auto w = weak_windows.lock();
      if (c && w) end_session(*w, *c);
    });
    // Ending the session closes the overlays opened so far and shows the hidden windows again.
    if (!opened) {
      end_session(*windows, capture);
      return capture_fail("could not open capture overlay: " + opened.error());
    }
    // The session ended while this overlay was opening, so its label is in no list and it is
    // closed here by name. The check after the loop then reports the failure.
    if (!capture.update([&](CaptureSession& s) { s.overlay_labels.push_back(label); })) {
      close_overlay_windows(*windows, {label});
      break;
    }
  }
  // An update that changes nothing, used only to ask whether the session still exists; it also
  // catches an overlay destroyed after its label was recorded.
  if (!capture.update([](CaptureSession&) {})) return capture_fail("the capture overlay closed before it was ready");
  return json(nullptr);
}

// The window that had the focus at the start gets the event, with its label added as "origin". If
// there was none or it has closed since, the event goes out without a target and without that
// field.
void send_outcome_event(CaptureWindows& windows, const CaptureSession& session, const std::string& event, json payload) {
  if (session.origin_label && windows.exists(*session.origin_label)) {
    payload["origin"] = *session.origin_label;
    windows.emit(event, payload, *session.origin_label);
  } else {
    windows.emit(event, payload, std::nullopt);
  }
}

CommandResult finish_region_capture(MediaState& state, CaptureState& capture, CaptureWindows& windows,
                                    const CommandArgs& a) {
  // Arguments are read before the session is taken, so a malformed call leaves the capture running
  // and the overlays open.
  auto monitor = dispatch::read_usize(a, "monitor");
  if (!monitor) return std::unexpected(std::move(monitor.error()));
  const json* raw_selection = a.get("selection");
  if (!raw_selection)
    return std::unexpected(dispatch::arg_error(a, "selection", "command finish_region_capture missing required key selection"));
  auto selection = read_selection(*raw_selection);
  if (!selection) return std::unexpected(dispatch::arg_error(a, "selection", selection.error()));
  // From here this call owns the session, and a cancel or a destroy callback finds none. The
  // overlays are closed before the grab, or they could appear in the picture.
  auto session = capture.take();
  if (!session) return capture_fail("no thumbnail capture in progress");
  close_overlay_windows(windows, session->overlay_labels);
  // The outcome is not tested here: a failed grab must still bring the windows back, and the pin
  // or save step below takes the outcome as it is.
  auto outcome = capture_selected_region(windows, static_cast<std::size_t>(*monitor), *selection);
  // The user gets the windows back as soon as the screen is grabbed; storing
  // the picture does not need them hidden.
  restore_hidden_windows(windows, *session);
  if (session->target) {
    auto pinned = pin_captured_region(state, *session->target, outcome);
    if (!pinned) {
      send_outcome_event(windows, *session, "thumbnail://custom-failed",
                         json{{"key", session->target->key}, {"message", pinned.error()}});
      return capture_fail(pinned.error());
    }
    // Success without a value: the command replies null and sends no event.
    if (!*pinned) return json(nullptr);
    // A new thumbnail is announced without a target window, whereas a failure is addressed to the
    // window that started the capture.
    windows.emit("thumbnail://custom-set",
                 json{{"key", (*pinned)->first}, {"path", (*pinned)->second}, {"relPath", session->target->rel_path}},
                 std::nullopt);
    return json((*pinned)->second);
  }
  auto saved = save_captured_picture(outcome);
  if (!saved) {
    send_outcome_event(windows, *session, "picture://capture-failed", json{{"message", saved.error()}});
    return capture_fail(saved.error());
  }
  if (!*saved) return json(nullptr);
  send_outcome_event(windows, *session, "picture://captured", json{{"path", **saved}});
  return json(**saved);
}

}  // namespace

// Each body holds shared pointers to what it uses, which keeps those objects alive as long as the
// command is registered. The two commands that grab and store pictures are registered as blocking
// bodies; the others only handle the session and the windows.
void install_capture_commands(dispatch::Dispatcher& d, std::shared_ptr<MediaState> state,
                              std::shared_ptr<CaptureState> capture, std::shared_ptr<CaptureWindows> windows) {
  d.set_body("start_region_capture", [capture, windows](const CommandArgs& a) -> CommandResult {
    auto key = dispatch::read_string(a, "key");
    if (!key) return std::unexpected(key.error());
    auto project = dispatch::read_uuid(a, "projectId");
    if (!project) return std::unexpected(project.error());
    auto rel = dispatch::read_string(a, "relPath");
    if (!rel) return std::unexpected(rel.error());
    // A bad key is refused here, before any window is hidden, and not after the user has drawn a
    // region.
    if (!file_metadata::parse_content_locator(*key)) return capture_fail("invalid thumbnail key: " + *key);
    std::string slashed = *rel;
    // Both kinds of separator end up as slashes, so "parts\gear" is kept as "parts/gear" and comes
    // back that way as "relPath" in the event.
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return open_capture_overlays(*capture, windows, capture, CaptureTarget{*key, slashed, *project});
  });
  d.set_body("start_picture_capture", [capture, windows](const CommandArgs&) {
    return open_capture_overlays(*capture, windows, capture, std::nullopt);
  });
  set_blocking_body(d, "finish_region_capture", state, [state, capture, windows](const CommandArgs& a) {
    return finish_region_capture(*state, *capture, *windows, a);
  });
  // Without a running capture this does nothing and still replies null.
  d.set_body("cancel_region_capture", [capture, windows](const CommandArgs&) -> CommandResult {
    end_session(*windows, *capture);
    return json(nullptr);
  });
  // Created once and held by the closure, so all calls of the command share one folder object.
  auto screenshots = std::make_shared<ScreenshotFolder>();
  set_blocking_body(d, "take_screenshot", state, [windows, screenshots](const CommandArgs&) -> CommandResult {
    auto png = capture_main_window_screenshot(*windows);
    if (!png) return capture_fail(png.error());
    auto path = screenshots->screenshot_path();
    if (!path) return capture_fail(path.error());
    if (auto saved = replace_file(*path, *png); !saved) return capture_fail(saved.error());
    return json(path_text(*path));
  });
}

}  // namespace tw2::commands::media
