#include "tw2/commands/media/capture.hpp"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include "media_test_support.hpp"
#include "vossel/testing/env_guard.hpp"
#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/vcs/uuid_text.hpp"
#include "xvfb_fixture.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Width, height and the RGB of pixel (x, y) of a PNG file.
struct Png {
  // Both stay 0 when the file cannot be read, so a size check fails before any pixel is looked up.
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB
};
Png read_png(const std::string& path) {
  Png out;
  // Cairo returns a surface object even on failure, with the error in its status. It therefore
  // needs the status check and has to be destroyed on both paths.
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    out.width = cairo_image_surface_get_width(s);
    out.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    // Rows start a stride apart, which can be more than width * 4 bytes. The mask drops the top
    // byte, which holds alpha or nothing defined, so pixels compare as plain 0xRRGGBB.
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x)
        out.pixels.push_back(reinterpret_cast<const std::uint32_t*>(data + y * stride)[x] & 0xffffff);
  }
  cairo_surface_destroy(s);
  return out;
}

// Keeps window state in memory and logs the calls that change it. The hooks run inside a call,
// after the state has changed, so a test can cancel or look around at that exact moment.
class RecordingWindows : public CaptureWindows {
 public:
  // Matches the 320 by 200 virtual display, so monitor coordinates and screen pixels agree.
  std::vector<Monitor> monitor_list{{0, 0, 320, 200, 1}};
  // The map hands out labels in alphabetical order, so main is hidden before project-b. The cancel
  // tests depend on that order.
  std::map<std::string, bool> visible{{"main", true}, {"project-b", true}, {"tw-notice-popup", true}, {"hidden", false}};
  std::string focused = "main";
  std::vector<std::string> log;
  std::vector<std::tuple<std::string, json, std::optional<std::string>>> events;
  // Holds the open overlays with the callback to run when one is destroyed. A test calls it to
  // play an overlay that vanished by itself.
  std::map<std::string, std::function<void()>> overlays;
  WindowGeometry main_geometry{20, 10, 100, 60, 1};

  std::expected<std::vector<Monitor>, std::string> monitors() override { return monitor_list; }
  // Leaves the overlays out, so a capture does not find its own overlay among the windows to hide.
  std::vector<std::string> window_labels() override {
    std::vector<std::string> out;
    for (const auto& [l, v] : visible) out.push_back(l);
    return out;
  }
  bool exists(const std::string& label) override { return visible.contains(label) || overlays.contains(label); }
  std::expected<bool, std::string> is_visible(const std::string& label) override { return visible[label]; }
  std::expected<bool, std::string> is_focused(const std::string& label) override { return label == focused; }
  std::expected<void, std::string> hide(const std::string& label) override {
    log.push_back("hide " + label);
    // Set before the hook runs: a cancel made from on_hide must already see this window as hidden,
    // or it would not be a window to bring back.
    visible[label] = false;
    if (on_hide) on_hide(label);
    return {};
  }
  std::function<void(const std::string&)> on_hide;
  void show(const std::string& label) override {
    log.push_back("show " + label);
    visible[label] = true;
    if (on_show) on_show();
  }
  std::function<void()> on_show;
  std::optional<std::string> focus_error;
  std::expected<void, std::string> focus(const std::string& label) override {
    // The attempt is logged even when focus_error makes it fail, and focused stays as it was.
    log.push_back("focus " + label);
    if (focus_error) return std::unexpected(*focus_error);
    return {};
  }
  // Removes the overlay without running its destroyed callback, so closing by the program and
  // vanishing by itself remain two separate cases.
  void close(const std::string& label) override {
    log.push_back("close " + label);
    overlays.erase(label);
  }
  std::expected<void, std::string> open_overlay(const std::string& label, const std::string& page, const std::string&,
                                                const Monitor&, bool, std::function<void()> destroyed) override {
    log.push_back("overlay " + label + " " + page);
    // The overlay is registered before on_overlay runs, so a cancel from inside the hook can find
    // it and close it.
    overlays[label] = std::move(destroyed);
    if (on_overlay) on_overlay(label);
    return {};
  }
  std::function<void(const std::string&)> on_overlay;
  std::expected<WindowGeometry, std::string> geometry(const std::string&) override { return main_geometry; }
  // An empty window means that the event goes to every web view; a label sends it to that window.
  void emit(const std::string& event, const json& payload, std::optional<std::string> window) override {
    events.emplace_back(event, payload, window);
  }
};

// Gives the tests a display, a command harness and the recording windows. TMPDIR points into the
// harness folder, so saved pictures can be found there and disappear with it.
class Captures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.started()) << "Xvfb (bootstrap) is needed";
    // Red covers columns 40 to 89 and blue columns 90 to 99, both in rows 30 to 49. Together they
    // form a 60 by 20 rectangle at (40, 30) whose two colours show any shift or wrong size.
    xvfb.fill(40, 30, 50, 20, 0xff0000);
    xvfb.fill(90, 30, 10, 20, 0x0000ff);
    state = std::make_shared<MediaState>();
    state->data_dir = h.context.data_dir;
    state->registry = h.context.registry;
    windows = std::make_shared<RecordingWindows>();
    capture = std::make_shared<CaptureState>();
    h.dispatcher().manage(dispatch::StateKind::Capture);
    install_capture_commands(h.dispatcher(), state, capture, windows);
    ::setenv("TMPDIR", h.dir.path().c_str(), 1);
  }
  // Runs before the harness folder is deleted, so later tests do not inherit a TMPDIR that no
  // longer exists.
  void TearDown() override { ::unsetenv("TMPDIR"); }
  // Declared first and therefore destroyed last: the display outlives everything that may still
  // use it.
  screen_capture::testing_support::Xvfb xvfb{320, 200};
  testing::CommandHarness h;
  std::shared_ptr<MediaState> state;
  std::shared_ptr<RecordingWindows> windows;
  std::shared_ptr<CaptureState> capture;
};

TEST_F(Captures, APictureHoldsExactlyTheChosenRegion) {
  EXPECT_EQ(h.ok("start_picture_capture"), json(nullptr));
  EXPECT_EQ(h.error("start_picture_capture"), "a thumbnail capture is already in progress");
  EXPECT_FALSE(windows->visible["main"]);
  EXPECT_TRUE(windows->visible["tw-notice-popup"]) << "the popup stays";
  ASSERT_TRUE(windows->overlays.contains("tw-screenshot-0"));
  // The overlay page is twice the display's size: its rectangle halves.
  json selection = {{"x", 80}, {"y", 60}, {"width", 120}, {"height", 40}, {"viewportWidth", 640}, {"viewportHeight", 400}};
  // The page measures 640 by 400 and the display 320 by 200, so the selection 80, 60, 120, 40
  // becomes 40, 30, 60, 20, exactly the coloured rectangle.
  auto path = h.ok("finish_region_capture", {{"monitor", 0}, {"selection", selection}});
  ASSERT_TRUE(path.is_string()) << path.dump();
  EXPECT_TRUE(path.get<std::string>().starts_with((h.dir.path() / "tw2-picture-").string()));
  auto png = read_png(path.get<std::string>());
  ASSERT_EQ(png.width, 60);
  ASSERT_EQ(png.height, 20);
  // Checking every pixel catches a shift of a single column, which the size alone would not show:
  // column 49 must be red and column 50 blue.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 60; ++x) ASSERT_EQ(png.pixels[y * 60 + x], x < 50 ? 0xff0000u : 0x0000ffu) << x << "," << y;
  EXPECT_TRUE(windows->visible["main"]) << "shown again";
  ASSERT_FALSE(windows->events.empty());
  auto& [event, payload, window] = windows->events.back();
  EXPECT_EQ(event, "picture://captured");
  EXPECT_EQ(payload, json({{"path", path}, {"origin", "main"}}));
  EXPECT_EQ(window, "main");
  // The first finish ended the session, so the same call has nothing left to finish.
  EXPECT_EQ(h.error("finish_region_capture", {{"monitor", 0}, {"selection", selection}}), "no thumbnail capture in progress");
}

TEST_F(Captures, TheFinishReadsItsArgumentsLikeEveryCommand) {
  // A selection may also be sent as an array: x, y, width, height, viewport width, viewport
  // height.
  const json selection = {0, 0, 10, 10, 320, 200};
  struct Case {
    json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"selection", selection}}, "command finish_region_capture missing required key monitor"},
      {{{"monitor", 0}}, "command finish_region_capture missing required key selection"},
      {{{"monitor", -1}, {"selection", selection}}, "invalid value: integer `-1`, expected usize"},
      {{{"monitor", "0"}, {"selection", selection}}, "invalid type: string \"0\", expected usize"},
  };
  h.ok("start_picture_capture");
  for (const Case& c : cases) {
    // The reason is searched for inside the message, because some of these texts come with words
    // around them.
    const std::string text = h.error("finish_region_capture", c.args);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
  // A refused call leaves the capture in progress; a huge monitor is one that is gone.
  EXPECT_EQ(h.error("finish_region_capture", {{"monitor", std::uint64_t{1} << 63}, {"selection", selection}}),
            "monitor 9223372036854775808 is gone");
}

TEST_F(Captures, EmptyBlankAndGoneRegions) {
  h.ok("start_picture_capture");
  // A viewport width of 0 gives no scale, so nothing is captured. The answer is null and not an
  // error, and the session ends, as the next start shows.
  EXPECT_EQ(h.ok("finish_region_capture", {{"monitor", 0}, {"selection", {0, 0, 10, 10, 0, 400}}}), json(nullptr));
  EXPECT_TRUE(windows->events.empty()) << "nothing captured sends nothing";
  h.ok("start_picture_capture");
  // Nothing is drawn at (200, 100), so the 40 by 40 region is a single colour and counts as blank.
  // Unlike an empty selection this is a failure, and it is announced by an event.
  EXPECT_EQ(h.error("finish_region_capture", {{"monitor", 0}, {"selection", {200, 100, 40, 40, 320, 200}}}),
            std::string(kBlankCaptureText));
  EXPECT_EQ(std::get<0>(windows->events.back()), "picture://capture-failed");
  h.ok("start_picture_capture");
  // With one display the valid index is 0. The start that follows succeeds, so this error has
  // ended the session too.
  EXPECT_EQ(h.error("finish_region_capture", {{"monitor", 1}, {"selection", {0, 0, 10, 10, 320, 200}}}), "monitor 1 is gone");
  h.ok("start_picture_capture");
  windows->overlays.at("tw-screenshot-0")();  // the overlay went away
  EXPECT_EQ(h.error("finish_region_capture", {{"monitor", 0}, {"selection", {0, 0, 10, 10, 320, 200}}}),
            "no thumbnail capture in progress");
  h.ok("start_picture_capture");
  h.ok("cancel_region_capture");
  EXPECT_TRUE(windows->visible["main"] && windows->visible["project-b"]);
  EXPECT_FALSE(windows->visible["hidden"]) << "an invisible window stays invisible";
}

// A viewport too narrow to divide by scales by infinity: the left edge (0
// times infinity) starts at the display's edge and the width is cut there.
TEST_F(Captures, ADenormalViewportTakesTheDisplaysWholeWidth) {
  h.ok("start_picture_capture");
  // 320 / 1e-320 is beyond the largest double (about 1.8e308) and becomes infinity. Zero times
  // infinity is not a number, so the left edge needs care, and the width of 10 turns infinite
  // before it is cut to 320. The height scales by 1 as usual.
  auto path = h.ok("finish_region_capture", {{"monitor", 0}, {"selection", {0, 30, 10, 20, 1e-320, 200}}});
  ASSERT_TRUE(path.is_string()) << path.dump();
  auto png = read_png(path.get<std::string>());
  ASSERT_EQ(png.width, 320);
  ASSERT_EQ(png.height, 20);
  // The picture starts at row 30, so its first row already crosses the coloured areas; column 40
  // is the first red one and column 95 lies in the blue.
  EXPECT_EQ(png.pixels[40], 0xff0000u);
  EXPECT_EQ(png.pixels[95], 0x0000ffu);
}

// A picture that could not be written whole leaves no cut-off file behind.
TEST_F(Captures, AFailedPictureSaveLeavesNoFile) {
  // The file-size limit makes the write fail part-way, as a full disk would.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with EFBIG, which the test needs.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit goes down. The hard limit stays, so the old value can be restored without
  // special rights.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The picture of 1,048,576 bytes is far over the limit of 4096. Limit and signal are put back
  // before the first assertion, as a failed one leaves the test at once and would hand both on to
  // later tests.
  auto saved_picture = save_captured_picture(CaptureOutcome(std::optional<std::string>(std::string(1 << 20, 'x'))));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(saved_picture);
  EXPECT_EQ(saved_picture.error(), "could not save the screenshot: " + std::error_code(EFBIG, std::generic_category()).message());
  for (const auto& entry : fs::directory_iterator(h.dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("tw2-picture-")) << entry.path();
}

// The picture lies in the shared temporary folder and shows whatever was on
// the screen: nobody else may read it, whatever the umask.
TEST_F(Captures, APictureIsTheUsersAloneUnderEveryUmask) {
  // With a mask of 000 the system removes no permission bits, so the mode has to be requested as
  // 0600 by the code that creates the file.
  for (const mode_t mask : {mode_t{000}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const mode_t saved = ::umask(mask);
    auto saved_picture =
        save_captured_picture(CaptureOutcome(std::optional<std::string>(std::string("picture bytes"))));
    ::umask(saved);
    ASSERT_TRUE(saved_picture) << saved_picture.error();
    ASSERT_TRUE(*saved_picture);
    struct stat st {};
    ASSERT_EQ(::stat((*saved_picture)->c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits besides the permissions, so an extra bit
    // there would fail as well.
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    std::ifstream in(**saved_picture, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "picture bytes");
  }
}

// A capture cancelled while the start is still hiding windows brings back
// the ones hidden before the cancel.
TEST_F(Captures, ACancelWhileWindowsAreHiddenShowsTheOnesHiddenSoFar) {
  // The cancel arrives from within the hiding of project-b. By then main is hidden, and the start
  // has yet to learn that its session is over.
  windows->on_hide = [&](const std::string& label) {
    if (label == "project-b") h.ok("cancel_region_capture");
  };
  EXPECT_EQ(h.error("start_picture_capture"), "the capture overlay closed before it was ready");
  // Cleared so that no later hide runs the cancel again.
  windows->on_hide = nullptr;
  EXPECT_TRUE(windows->visible["main"]) << "hidden before the cancel";
  const auto& log = windows->log;
  EXPECT_NE(std::find(log.begin(), log.end(), "focus main"), log.end()) << "the focused window gets the focus back";
}

// A start whose session ends before it has hidden or opened everything must
// not strand a hidden window or an overlay that no session remembers.
TEST_F(Captures, AStartWhoseSessionEndedLeavesNothingBehind) {
  // A second display leaves work undone when the first overlay's hook cancels: the start must not
  // go on to open the other overlay and leave it there.
  windows->monitor_list = {{0, 0, 320, 200, 1}, {320, 0, 320, 200, 1}};
  // The first stage ends the session while project-b is still visible, the second once the windows
  // are hidden and one overlay is open.
  for (const std::string stage : {"hide main", "overlay tw-screenshot-0"}) {
    SCOPED_TRACE(stage);
    auto cancel_at = [&](const std::string& what) {
      if (what == stage) h.ok("cancel_region_capture");
    };
    windows->on_hide = [&](const std::string& label) { cancel_at("hide " + label); };
    windows->on_overlay = [&](const std::string& label) { cancel_at("overlay " + label); };
    EXPECT_EQ(h.error("start_picture_capture"), "the capture overlay closed before it was ready");
    // Both hooks must go before the start below, which would otherwise be cancelled at the same
    // stage. They also refer to cancel_at, which ends with this round of the loop.
    windows->on_hide = nullptr;
    windows->on_overlay = nullptr;
    EXPECT_TRUE(windows->overlays.empty()) << "no overlay stays open";
    EXPECT_TRUE(windows->visible["main"] && windows->visible["project-b"]) << "every hidden window is back";
    EXPECT_FALSE(windows->visible["hidden"]);
    // A new start succeeds only if the aborted one left no session; otherwise it would be told
    // that a capture is already in progress.
    EXPECT_EQ(h.ok("start_picture_capture"), json(nullptr)) << "no session is left behind";
    h.ok("cancel_region_capture");
  }
}

TEST_F(Captures, AThumbnailCaptureStoresThePinUnderTheWorkingCopyKey) {
  auto previews = open_preview_services(h.context.data_dir, {}, 1);
  ASSERT_TRUE(previews);
  state->previews = *previews;
  auto root = h.dir.path() / "proj";
  fs::create_directories(root);
  test_support::write_file(root / "a.png", "x");
  auto p = std::make_shared<OpenProject>();
  p->id = vcs::new_uuid_v4();
  p->root = root;
  h.context.registry->replace(p);
  // The key is checked when the capture starts, before any window is hidden.
  EXPECT_EQ(h.error("start_region_capture", {{"key", "bad"}, {"projectId", p->id}, {"relPath", "a.png"}}),
            "invalid thumbnail key: bad");
  // A "ver:" key names a stored version, but the pin belongs to the file in the working folder, so
  // the event must carry a "wc:" key instead.
  h.ok("start_region_capture", {{"key", "ver:abc|a.png"}, {"projectId", p->id}, {"relPath", "a.png"}});
  auto path = h.ok("finish_region_capture", {{"monitor", 0}, {"selection", {40, 30, 60, 20, 320, 200}}});
  ASSERT_TRUE(path.is_string()) << path.dump();
  auto& [event, payload, window] = windows->events.back();
  EXPECT_EQ(event, "thumbnail://custom-set");
  EXPECT_TRUE(payload["key"].get<std::string>().starts_with("wc:")) << payload.dump();
  EXPECT_EQ(payload["relPath"], "a.png");
  EXPECT_FALSE(window) << "to every web view";
  file_metadata::FileThumbnailRef file{"a.png", {}};
  auto text = p->id;
  // Without its hyphens the id is 32 hex digits, and two digits make one byte: i = 1 reads
  // characters 2 and 3. The cache looks a file up by these 16 bytes and its relative path.
  std::erase(text, '-');
  for (std::size_t i = 0; i < 16; ++i) file.project[i] = std::uint8_t(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  EXPECT_EQ(state->previews->cache->has_overrides({file}), (std::vector<bool>{true})) << "pinned";
  // Stops the scheduler while the fixture's folder and state still exist.
  state->previews->scheduler->shutdown();
}

// The hidden windows come back right after the grab, before the picture is
// written or pinned.
TEST_F(Captures, HiddenWindowsAreShownBeforeThePictureIsStored) {
  auto previews = open_preview_services(h.context.data_dir, {}, 1);
  ASSERT_TRUE(previews);
  state->previews = *previews;
  auto root = h.dir.path() / "proj";
  fs::create_directories(root);
  test_support::write_file(root / "a.png", "x");
  auto p = std::make_shared<OpenProject>();
  p->id = vcs::new_uuid_v4();
  p->root = root;
  h.context.registry->replace(p);
  file_metadata::FileThumbnailRef file{"a.png", project_id_bytes(p->id)};
  // Answers whether the result has been stored yet: for a thumbnail by asking the cache for the
  // pin, for a picture by looking for its file in the temporary folder.
  auto stored = [&](bool thumbnail) {
    if (thumbnail) {
      auto pinned = state->previews->cache->has_overrides({file});
      return pinned && pinned->front();
    }
    for (const auto& entry : fs::directory_iterator(h.dir.path()))
      if (entry.path().filename().string().starts_with("tw2-picture-")) return true;
    return false;
  };
  // The picture round leaves its file in the folder. The thumbnail round asks the cache, so that
  // file cannot count as stored there.
  for (bool thumbnail : {false, true}) {
    SCOPED_TRACE(thumbnail ? "thumbnail" : "picture");
    std::vector<bool> stored_at_show;
    // Notes at the moment a window returns whether the result exists already. Checking after the
    // command would be too late, as both would then be done.
    windows->on_show = [&] { stored_at_show.push_back(stored(thumbnail)); };
    if (thumbnail)
      h.ok("start_region_capture", {{"key", "wc:1_2:a.png"}, {"projectId", p->id}, {"relPath", "a.png"}});
    else
      h.ok("start_picture_capture");
    auto path = h.ok("finish_region_capture", {{"monitor", 0}, {"selection", {40, 30, 60, 20, 320, 200}}});
    ASSERT_TRUE(path.is_string()) << path.dump();
    EXPECT_TRUE(stored(thumbnail)) << "stored after all";
    // The size matters as well as the values: two entries mean that main and project-b were shown,
    // while the popup and the hidden window were not.
    EXPECT_EQ(stored_at_show, (std::vector<bool>{false, false})) << "main and project-b, each before the store";
  }
  windows->on_show = nullptr;
  state->previews->scheduler->shutdown();
}

TEST_F(Captures, AFailedFullSizePinGivesTheCachesOwnText) {
  auto previews = open_preview_services(h.context.data_dir, {}, 1);
  ASSERT_TRUE(previews);
  state->previews = *previews;
  // This project is not open. A "wc:" key is already a working-copy key and needs no look at the
  // project, so the call gets as far as decoding the bytes.
  const CaptureTarget target{"wc:1_2:a.png", "a.png", vcs::new_uuid_v4()};
  auto pinned = pin_captured_region(*state, target, CaptureOutcome(std::optional<std::string>("not a picture")));
  ASSERT_FALSE(pinned);
  EXPECT_TRUE(pinned.error().starts_with("custom thumbnail decode: ")) << pinned.error();
  state->previews->scheduler->shutdown();
}

// A "ver:" or "blob:" key is re-keyed from the project's file on disk, so
// the project must be open and the page's path must stay inside it.
TEST_F(Captures, AVersionKeyIsPinnedOnlyForAFileInsideAnOpenProject) {
  auto previews = open_preview_services(h.context.data_dir, {}, 1);
  ASSERT_TRUE(previews);
  state->previews = *previews;
  const fs::path root = h.dir.path() / "proj";
  fs::create_directories(root);
  test_support::write_file(h.dir.path() / "outside.png", "x");
  // The link lies inside the project and its target exists outside, so a check of the path's text
  // alone would let it through.
  fs::create_symlink(h.dir.path() / "outside.png", root / "link.png");
  auto p = std::make_shared<OpenProject>();
  p->id = vcs::new_uuid_v4();
  p->root = root;
  h.context.registry->replace(p);
  // A fresh id that is never put in the registry stands for a closed project.
  const std::string closed = vcs::new_uuid_v4();
  const struct {
    CaptureTarget target;
    std::string error;
  } cases[] = {
      {{"ver:abc|a.png", "a.png", closed}, "project " + closed + " is not open"},
      {{"blob:abc", "../outside.png", p->id}, "path ../outside.png is outside the project"},
      {{"ver:abc|link.png", "link.png", p->id}, "path link.png is outside the project"},
  };
  for (const auto& c : cases) {
    // The bytes are no picture either. Getting the project or path message, and not a decoding
    // error, shows that these checks come first.
    auto pinned = pin_captured_region(*state, c.target, CaptureOutcome(std::optional<std::string>("png")));
    ASSERT_FALSE(pinned) << c.target.rel_path;
    EXPECT_EQ(pinned.error(), c.error);
  }
  state->previews->scheduler->shutdown();
}

TEST_F(Captures, TheScreenshotIsTheMainWindowsRectangle) {
  // Places the main window exactly over the coloured rectangle, so the first pixel must be red and
  // the last one blue.
  windows->main_geometry = {40, 30, 60, 20, 1};
  auto path = h.ok("take_screenshot");
  ASSERT_TRUE(path.is_string()) << path.dump();
  EXPECT_TRUE(path.get<std::string>().ends_with("/tw2-screenshot.png"));
  EXPECT_NE(fs::path(path.get<std::string>()).parent_path(), h.dir.path()) << "a private folder, not the shared one";
  auto png = read_png(path.get<std::string>());
  ASSERT_EQ(png.width, 60);
  ASSERT_EQ(png.height, 20);
  EXPECT_EQ(png.pixels.front(), 0xff0000u);
  EXPECT_EQ(png.pixels.back(), 0x0000ffu);
  // A window reaching past the display is cut to its part on the display.
  const struct {
    WindowGeometry window;
    int width, height;
  } cuts[] = {
      {{300, 190, 100, 60, 1}, 20, 10},  // centre on no display: the first one, cut at its edges
      {{-10, 30, 60, 20, 1}, 50, 20},    // past the left edge
      {{40, -5, 60, 20, 1}, 60, 15},     // past the top edge
  };
  for (const auto& c : cuts) {
    windows->main_geometry = c.window;
    // Read at once, because the next screenshot writes to the same file. The sizes are what
    // remains on the display: 320 - 300 = 20 by 200 - 190 = 10, then 60 - 10 = 50 wide, then 20 -
    // 5 = 15 high.
    auto cut = read_png(h.ok("take_screenshot").get<std::string>());
    EXPECT_EQ(cut.width, c.width) << c.window.x << "," << c.window.y;
    EXPECT_EQ(cut.height, c.height) << c.window.x << "," << c.window.y;
    if (c.window.x < 0) {
      // The cut window ends at display column 49, which is red.
      EXPECT_EQ(cut.pixels.back(), 0xff0000u) << "the window's own right edge";
    }
  }
  const fs::path folder = fs::path(path.get<std::string>()).parent_path();
  // Four screenshots have been taken by now, and a single file shows that each replaced the one
  // before.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary file is left";
  // A main window that cannot take the focus gives the shell's text and no file.
  fs::remove(path.get<std::string>());
  windows->focus_error = "window main could not be focused";
  EXPECT_EQ(h.error("take_screenshot"), "window main could not be focused");
  // The earlier picture was removed before this call, so a file found here could only come from
  // the failed one.
  EXPECT_FALSE(fs::exists(path.get<std::string>()));
  // A cleaner that removed the private folder does not end the screenshots.
  windows->focus_error.reset();
  // The folder is remembered between screenshots, so the next one has to notice that it is gone
  // and make another.
  fs::remove_all(folder);
  auto again = h.ok("take_screenshot");
  ASSERT_TRUE(again.is_string()) << again.dump();
  EXPECT_EQ(read_png(again.get<std::string>()).width, 60);
  EXPECT_FALSE(read_selection(json::array({1, 2, 3})));
  EXPECT_FALSE(read_selection(json{{"x", 1}}));
}

// The screenshot folder is the program's own: it goes with the program,
// however many screenshots were taken and whether a cleaner took it between.
TEST_F(Captures, NoScreenshotFolderOutlivesTheProgram) {
  windows->main_geometry = {40, 30, 60, 20, 1};
  // A temporary folder of its own keeps folders made through the fixture's harness out of the
  // count.
  const fs::path tmp = h.dir.path() / "tmp";
  const struct {
    std::string name;
    int screenshots;
    bool cleaner_between;
  } cases[] = {
      {"none", 0, false},
      {"one", 1, false},
      {"three", 3, false},
      {"one after a cleaner took the first folder", 2, true},
  };
  const auto screenshot_folders = [&tmp] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("tw2-screenshot-")) names.push_back(e.path().filename().string());
    return names;
  };
  for (const auto& c : cases) {
    fs::create_directories(tmp);
    // Declared outside the inner block, so TMPDIR still has this value while the program is being
    // taken down.
    vossel::testing::EnvGuard env;
    env.set("TMPDIR", tmp.string());
    {
      // The harness stands for one run of the program, and the end of the inner block is its exit.
      // It gets its own CaptureState, so no folder remembered by an earlier case is reused.
      testing::CommandHarness program;
      program.dispatcher().manage(dispatch::StateKind::Capture);
      install_capture_commands(program.dispatcher(), state, std::make_shared<CaptureState>(), windows);
      for (int i = 0; i < c.screenshots; ++i) {
        auto path = program.ok("take_screenshot");
        ASSERT_TRUE(path.is_string()) << c.name << ": " << path.dump();
        // Removing the folder after the first screenshot makes the second create a new one, and
        // that replacement must be cleaned up on exit too.
        if (c.cleaner_between && i == 0) fs::remove_all(fs::path(path.get<std::string>()).parent_path());
      }
      // One folder is expected after one screenshot and after three. In the cleaner case the first
      // is gone and the second has taken its place, so the count is 1 again; without screenshots
      // none is made.
      EXPECT_EQ(screenshot_folders().size(), c.screenshots > 0 ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(screenshot_folders(), std::vector<std::string>{}) << c.name;
    fs::remove_all(tmp);
  }
}

// The rectangle is read like every other record argument: the length error
// names what was expected, and a member of the wrong type is reported before
// a missing one.
// A saved picture's path reaches the front end: it must be absolute, and in a
// folder that exists.
TEST(SystemTempFolder, TmpdirCountsWhenItIsAnAbsoluteFolder) {
  tw2::testing::TempDir tmp;
  // The folder "rel" really exists under the current folder set below, so that value is refused
  // for being relative and not for being missing.
  fs::create_directories(tmp.path() / "rel");
  std::ofstream(tmp.path() / "a-file") << "x";
  const fs::path cwd = fs::current_path();
  // The current folder belongs to the whole process. It is set back at the end, before tmp is
  // deleted, and the loop uses EXPECT so that a mismatch does not skip that step.
  fs::current_path(tmp.path());
  const struct {
    std::optional<std::string> value;
    fs::path folder;
  } cases[] = {
      {tmp.path().native(), tmp.path()}, {std::nullopt, "/tmp"}, {"", "/tmp"}, {"rel", "/tmp"},
      {(tmp.path() / "missing").native(), "/tmp"}, {(tmp.path() / "a-file").native(), "/tmp"},
  };
  for (const auto& c : cases) {
    vossel::testing::EnvGuard env;
    // An empty optional stands for a variable that is not set, which is a different case from one
    // set to empty text.
    env.set("TMPDIR", c.value);
    EXPECT_EQ(system_temp_folder(), c.folder) << c.value.value_or("(unset)");
  }
  fs::current_path(cwd);
}

// Arrays are read by position and need exactly six numbers; objects are read by name. In the
// object {"y": "a"} both faults are present, x is missing and y is text, and the wrong type is the
// one reported.
TEST(SelectionReader, GivesTheRecordReadersTexts) {
  const struct {
    json value;
    std::string error;
  } cases[] = {
      {json::array({1, 2, 3}), "invalid length 3, expected struct Selection with 6 elements"},
      {json::array({1, 2, 3, 4, 5, 6, 7}), "invalid length 7, expected fewer elements in array"},
      {json::array({1, 2, 3, 4, 5, "6"}), "invalid type: string \"6\", expected f64"},
      {json{{"x", 1}}, "missing field `y`"},
      {json{{"y", "a"}}, "invalid type: string \"a\", expected f64"},
      {json("x"), "invalid type: string \"x\", expected struct Selection"},
  };
  for (const auto& c : cases) {
    auto selection = read_selection(c.value);
    ASSERT_FALSE(selection) << c.value.dump();
    EXPECT_EQ(selection.error(), c.error) << c.value.dump();
  }
  // Fields may come in any order, whole numbers are accepted where f64 is expected, and a name the
  // record does not know is passed over.
  auto ok = read_selection(json{{"viewportHeight", 6}, {"x", 1.5}, {"y", 2}, {"width", 3}, {"height", 4},
                                {"viewportWidth", 5}, {"other", "ignored"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->x, 1.5);
  EXPECT_EQ(ok->viewport_height, 6);
}

}  // namespace
}  // namespace tw2::commands::media
