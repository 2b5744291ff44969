// The media commands in the real window of a local Vossel project: the
// thumbnails of six kinds of file arrive through the page's batch and show
// in the list; a thumbnail pinned from a region of the screen outlives a
// restart; a picture capture holds exactly the region dragged on the
// overlay; a drawing's two revisions are rendered side by side; a file
// dragged from another program onto the Files tab lands in the project.
// Screenshots go to build/test-artefacts/media.
#include <cairo.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vossel/testing/env_guard.hpp>
#include <vossel/testing/temp_dir.hpp>

#include "sample_files.hpp"
#include "tw2/screen_capture/screen_capture.hpp"
#include "window_test_base.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace samples = tw2::desktop::test_samples;

void media_write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string media_read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}



// A board from KiCad's demos where they are installed, else a small one.
std::string media_kicad_board() {
  const fs::path demo = "/usr/share/kicad/demos/test_pads_inside_pads/test_pads_inside_pads.kicad_pcb";
  if (fs::exists(demo)) return media_read(demo);
  return "(kicad_pcb (version 20221018)"
         " (gr_line (start 0 0) (end 40 0) (layer \"Edge.Cuts\")) (gr_line (start 40 0) (end 40 25) (layer \"Edge.Cuts\"))"
         " (gr_line (start 40 25) (end 0 25) (layer \"Edge.Cuts\")) (gr_line (start 0 25) (end 0 0) (layer \"Edge.Cuts\"))"
         " (segment (start 5 12) (end 35 12) (width 1) (layer \"F.Cu\")))";
}

// Colour bands in both directions: no two neighbouring pixels alike.
void media_pattern(cairo_t* cr, int width, int height) {
  for (int x = 0; x < width; x += 6) {
    cairo_set_source_rgb(cr, (x % 60) / 60.0, 0.4, 1.0 - (x % 90) / 90.0);
    cairo_rectangle(cr, x, 0, 6, height);
    cairo_fill(cr);
  }
  for (int y = 0; y < height; y += 10) {
    cairo_set_source_rgba(cr, 0.1, (y % 50) / 50.0, 0.2, 0.5);
    cairo_rectangle(cr, 0, y, width, 4);
    cairo_fill(cr);
  }
}

void media_png(const fs::path& file) {
  fs::create_directories(file.parent_path());
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 96, 64);
  cairo_t* cr = cairo_create(s);
  media_pattern(cr, 96, 64);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, file.c_str());
  cairo_surface_destroy(s);
}

void media_png_solid(const fs::path& file, double red, double green, double blue) {
  fs::create_directories(file.parent_path());
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 48);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, red, green, blue);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, file.c_str());
  cairo_surface_destroy(s);
}

// The file a "tw2-file:" address names.
fs::path media_file_of(std::string url) {
  const std::string prefix = "tw2-file://";
  if (!url.starts_with(prefix)) return {};
  url.erase(0, prefix.size());
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      out.push_back(static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(url[i]);
    }
  }
  return out;
}

// The pixels of a PNG as 0xRRGGBB, row by row; empty when it does not load.
struct MediaPicture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};
MediaPicture media_load_png(const fs::path& file) {
  MediaPicture out;
  cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(s);
    out.width = cairo_image_surface_get_width(s);
    out.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x) {
        std::uint32_t v;
        std::memcpy(&v, data + y * stride + 4 * x, 4);
        out.pixels.push_back(v & 0xffffff);  // premultiplied ARGB; these pictures are opaque
      }
  }
  cairo_surface_destroy(s);
  return out;
}

// Distinct colours inside a rectangle of a picture.
std::size_t media_colours(const MediaPicture& p, int x, int y, int w, int h) {
  std::set<std::uint32_t> seen;
  for (int j = std::max(0, y); j < std::min(p.height, y + h); ++j)
    for (int i = std::max(0, x); i < std::min(p.width, x + w); ++i) seen.insert(p.at(i, j));
  return seen.size();
}

// A window of another kind than the program's on the screen: the colour
// bands, at a fixed place, drawn by this process's own GTK.
class MediaPatternWindow {
 public:
  MediaPatternWindow(int x, int y, int width, int height) : x_(x), y_(y), width_(width), height_(height) {
    window_ = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(window_), x, y);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, width, height);
    g_signal_connect(area, "draw", G_CALLBACK(draw_pattern), nullptr);
    gtk_container_add(GTK_CONTAINER(window_), area);
    gtk_widget_show_all(window_);
  }
  ~MediaPatternWindow() { gtk_widget_destroy(window_); }
  static gboolean draw_pattern(GtkWidget* w, cairo_t* cr, gpointer) {
    media_pattern(cr, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
    return TRUE;
  }
  // Waits until the screen shows the bands where the window stands.
  ::testing::AssertionResult wait_shown() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      auto grab = screen_capture::capture_rect(x_, y_, static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_));
      if (grab) {
        std::set<std::uint32_t> colours;
        for (std::size_t i = 0; i + 3 < grab->pixels.size(); i += 4)
          colours.insert(grab->pixels[i] << 16 | grab->pixels[i + 1] << 8 | grab->pixels[i + 2]);
        if (colours.size() > 20) return ::testing::AssertionSuccess();
      }
      web_shell::Shell::run_until([] { return false; }, std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << "the pattern window never showed on the screen";
  }

 private:
  GtkWidget* window_ = nullptr;
  int x_, y_, width_, height_;
};

class MediaWindowTest : public test::WindowTestBase {
 protected:
  MediaWindowTest() : WindowTestBase(600) {}

  void SetUp() override {
    WindowTestBase::SetUp();
    env_.set("VOSSEL_GLOBAL_PATH", (work_.path() / "global").string());
    env_.set("TMPDIR", (work_.path() / "tmp").string());
    fs::create_directories(work_.path() / "tmp");
  }
  void start() {
    start_program();
    app_->set_event_observer([this](const std::string& event, const json& payload) {
      events_.emplace_back(event, payload);
    });
  }
  [[nodiscard]] ::testing::AssertionResult until(const std::string& condition, int seconds = 90) {
    return wait_for(condition, "", std::chrono::seconds(seconds),
                    "return [...document.querySelectorAll('#changes-list li, #folder li')].map(li => li.dataset.path"
                    " + ':' + (li.querySelector('.thumb') || {dataset: {}}).dataset.thumbnail + ':' +"
                    " (li.querySelector('.thumb') || {}).title).join(' ') + ' | ' +"
                    " (document.getElementById('tab-files').dataset.drop || '') + ' ' +"
                    " document.getElementById('files-error').textContent;");
  }
  fs::path artefact(const std::string& name) { return fs::path(TW2_ARTEFACT_DIR) / "media" / (name + ".png"); }
  MediaPicture screenshot(const std::string& name) {
    screenshot_to(artefact(name));
    return media_load_png(artefact(name));
  }
  // A new local project of the folder, shown with its changes.
  void create_project(const std::string& name, const fs::path& folder, std::size_t files) {
    submit_new_project(name, folder);
    ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === " + std::to_string(files) +
                      " || !document.getElementById('changes-error').hidden"));
    ASSERT_EQ(js("return document.getElementById('changes-error').textContent;"), "");
    project_id_ = js("return document.querySelector('#project-list button').dataset.projectId;").get<std::string>();
  }
  // Every row of the changes list has its thumbnail's answer shown.
  ::testing::AssertionResult thumbnails_answered() {
    return until("[...document.querySelectorAll('#changes-list li .thumb')].every(t => t.dataset.thumbnail &&"
                 " (t.dataset.thumbnail !== 'shown' || (t.complete && t.naturalWidth > 0)))");
  }
  std::string thumb_of(const std::string& path) {
    return "document.querySelector('#changes-list li[data-path=\"" + path + "\"] .thumb')";
  }
  // The thumbnail's rectangle in the window's pixels.
  json rect_of(const std::string& element) {
    return js("const r = " + element + ".getBoundingClientRect(); const s = window.devicePixelRatio;"
              " return {x: Math.round(r.x * s), y: Math.round(r.y * s), w: Math.round(r.width * s),"
              " h: Math.round(r.height * s)};");
  }
  // Sends one batch from the page on a channel of its own and collects the
  // replies into window.mediaReplies.
  void request_batch(const json& requests, const std::string& caller) {
    js("window.mediaReplies = []; const channel = '__CHANNEL__:' + (1e6 + Math.floor(Math.random() * 1e6));"
       "window.addEventListener('tw2:event', (e) => { const d = e.detail;"
       " if (d && d.event === 'tw2://channel' && d.payload && d.payload.channel === channel)"
       " window.mediaReplies.push(d.payload.message); });"
       "const post = (cmd, args) => window.webkit.messageHandlers.tw2.postMessage(JSON.stringify({cmd, args}));"
       "await post('plugin:event|listen', {event: 'tw2://channel'});"
       "const reply = JSON.parse(await post('request_thumbnails', {"
       " projectId: " + json(project_id_).dump() + ", requests: " + requests.dump() + ", resolution: 'thumbnail',"
       " caller: " + json(caller).dump() + ", priority: 1, readOnly: true, channel}));"
       "if (!reply.ok) throw new Error(JSON.stringify(reply.error));");
  }
  std::optional<json> event_payload(const std::string& name) {
    for (const auto& [event, payload] : events_)
      if (event == name) return payload;
    return std::nullopt;
  }
  // Runs xdotool with `args` while the main loop goes on: the windows of
  // this process answer what the input makes other programs ask (a drop
  // target's replies to the drag source).
  static void xdotool(const std::string& args) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", ("exec xdotool " + args).c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) pump_a_turn();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xdotool " << args;
  }
  // Drags from (x0, y0) to (x1, y1) on the screen with the pointer's button 1.
  static void drag_on_screen(int x0, int y0, int x1, int y1) {
    xdotool("mousemove " + std::to_string(x0) + " " + std::to_string(y0) + " mousedown 1 mousemove " +
            std::to_string((x0 + x1) / 2) + " " + std::to_string((y0 + y1) / 2) + " mousemove " +
            std::to_string(x1) + " " + std::to_string(y1) + " mouseup 1");
  }
  ::testing::AssertionResult until_event(const std::string& name, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!event_payload(name)) {
      if (std::chrono::steady_clock::now() > end) return ::testing::AssertionFailure() << "no event " << name;
      pump_a_turn();
    }
    return ::testing::AssertionSuccess();
  }
  // The overlay of the first monitor, loaded and listening.
  ::testing::AssertionResult overlay_ready() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!app_->shell().has_window("tw-screenshot-0")) {
      if (std::chrono::steady_clock::now() > end) return ::testing::AssertionFailure() << "no capture overlay";
      pump_a_turn();
    }
    while (json::parse(run_script("return Boolean(document.getElementById('hint')?.textContent);", "tw-screenshot-0")) != true) {
      if (std::chrono::steady_clock::now() > end) return ::testing::AssertionFailure() << "the overlay never loaded";
      pump_a_turn();
    }
    return ::testing::AssertionSuccess();
  }

  vossel::testing::TempDir work_;
  vossel::testing::EnvGuard env_;
  std::string project_id_;
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(MediaWindowTest, ThumbnailsOfSixKindsArriveThroughTheBatchAndShow) {
  const fs::path folder = work_.path() / "Shelf";
  media_png(folder / "cover.png");
  media_write(folder / "board.gbr", samples::kBoardGerber);
  media_write(folder / "board.kicad_pcb", media_kicad_board());
  media_write(folder / "plate.dxf", samples::plate_dxf());
  media_write(folder / "model.glb", samples::tetrahedron_glb());
  ASSERT_TRUE(fs::exists("/usr/bin/ffmpeg")) << "ffmpeg makes the video";
  const std::string command = "/usr/bin/ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "
                              "testsrc=size=160x120:rate=10 -t 2 -pix_fmt yuv420p -c:v mpeg4 '" +
                              (folder / "clip.avi").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::vector<std::string> files = {"board.gbr", "board.kicad_pcb", "clip.avi", "cover.png", "model.glb", "plate.dxf"};
  start();
  ASSERT_NO_FATAL_FAILURE(create_project("Shelf", folder, files.size()));

  // The list's own batch: every row's answer is a picture.
  ASSERT_TRUE(thumbnails_answered());
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(js("return " + thumb_of(f) + ".dataset.thumbnail;"), "shown") << js("return " + thumb_of(f) + ".title;");
  }
  // What travels on the channel: one reply per request, a picture for each
  // file, and an error (never silence) for a key that names no content.
  json requests = json::array();
  const json entries = invoke_from_page("get_changed_file_entries", {{"projectId", project_id_}, {"sortField", "location"}});
  ASSERT_EQ(entries["ok"], true) << entries.dump();
  for (const auto& e : entries["value"]["entries"]) requests.push_back({{"key", e["thumbnail_key"]}, {"rel_path", e["path"]}});
  ASSERT_EQ(requests.size(), files.size());
  requests.push_back({{"key", "no-locator"}, {"rel_path", "cover.png"}});
  request_batch(requests, "media-test");
  ASSERT_TRUE(until("window.mediaReplies.length >= " + std::to_string(requests.size())));
  const json replies = js("return window.mediaReplies;");
  ASSERT_EQ(replies.size(), requests.size()) << replies.dump();
  for (const auto& request : requests) {
    SCOPED_TRACE(request.dump());
    auto reply = std::find_if(replies.begin(), replies.end(), [&](const json& r) { return r["key"] == request["key"]; });
    ASSERT_NE(reply, replies.end());
    EXPECT_EQ((*reply)["cancelled"], false);
    if (request["key"] == "no-locator") {
      EXPECT_TRUE((*reply)["path"].is_null());
      EXPECT_NE(reply->value("error", ""), "") << reply->dump();
      continue;
    }
    EXPECT_FALSE(reply->contains("error")) << reply->dump();
    ASSERT_TRUE((*reply)["path"].is_string()) << reply->dump();
    EXPECT_GT(fs::file_size((*reply)["path"].get<std::string>()), 0u);
  }

  // The window shows them: no thumbnail's square is one flat colour.
  const MediaPicture shot = screenshot("thumbnails");
  ASSERT_GT(shot.width, 0);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const json r = rect_of(thumb_of(f));
    ASSERT_GT(r["w"].get<int>(), 8) << r.dump();
    EXPECT_GT(media_colours(shot, r["x"], r["y"], r["w"], r["h"]), 4u) << r.dump();
  }

  // A metadata pass over nothing ends and answers.
  const json none = invoke_from_page("resolve_metadata", {{"projectId", project_id_}, {"folderPath", ""},
                                                          {"entries", json::array()}, {"recursive", false},
                                                          {"changesOnly", true}, {"readOnly", true}});
  EXPECT_EQ(none["ok"], true) << none.dump();
}


// A drawing's view is rendered by the CAD commands, and a changed drawing is
// shown beside its committed version: two views whose pictures differ where
// the drawings do.
TEST_F(MediaWindowTest, ADrawingsTwoRevisionsAreRenderedSideBySide) {
  const fs::path folder = work_.path() / "Plates";
  media_write(folder / "plate.dxf", samples::plate_dxf());
  start();
  ASSERT_NO_FATAL_FAILURE(create_project("Plates", folder, 1));
  js("const m = document.getElementById('commit-message'); m.value = 'First';"
     "delete document.getElementById('tab-changes').dataset.commit;"
     "document.getElementById('commit-button').click();");
  ASSERT_TRUE(until("['done', 'failed'].includes(document.getElementById('tab-changes').dataset.commit)"));
  ASSERT_EQ(js("return document.getElementById('tab-changes').dataset.commit;"), "done");
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 0"));
  std::string drawing = samples::plate_dxf();
  drawing.insert(drawing.find("0\nENDSEC"), "0\nLINE\n8\n0\n10\n0.0\n20\n0.0\n30\n0.0\n11\n120.0\n21\n60.0\n31\n0.0\n");
  media_write(folder / "plate.dxf", drawing);
  const std::string row = "document.querySelector('#changes-list li[data-path=\"plate.dxf\"]')";
  ASSERT_TRUE(until(row));
  js(row + ".click();");
  ASSERT_TRUE(until("document.getElementById('changes-preview').dataset.ready === '1'"));
  const std::string views = "[...document.querySelectorAll('#changes-preview .preview-cad-view')]";
  ASSERT_TRUE(until(views + ".length === 2 && " + views + ".every(i => i.complete && i.naturalWidth > 0)"));
  std::vector<MediaPicture> pictures;
  for (int i = 0; i < 2; ++i) {
    const fs::path file = media_file_of(js("return " + views + "[" + std::to_string(i) + "].src;").get<std::string>());
    pictures.push_back(media_load_png(file));
    ASSERT_GT(pictures.back().width, 0) << file;
    EXPECT_GT(media_colours(pictures.back(), 0, 0, pictures.back().width, pictures.back().height), 2u) << file;
  }
  ASSERT_EQ(pictures[0].width, pictures[1].width);
  ASSERT_EQ(pictures[0].height, pictures[1].height);
  EXPECT_NE(pictures[0].pixels, pictures[1].pixels) << "the new diagonal is not drawn";
  screenshot("drawing-compared");
}

// A region of the screen becomes the file's pinned thumbnail; the pin is in
// the preview cache on disk, so the program started again shows it.
TEST_F(MediaWindowTest, AThumbnailPinnedFromTheScreenSurvivesARestart) {
  const fs::path folder = work_.path() / "Pinned";
  media_png_solid(folder / "cover.png", 0.1, 0.7, 0.2);
  media_write(folder / "notes.txt", "notes\n");
  start();
  ASSERT_NO_FATAL_FAILURE(create_project("Pinned", folder, 2));
  ASSERT_TRUE(thumbnails_answered());
  const std::string before = js("return " + thumb_of("cover.png") + ".src;").get<std::string>();
  // The thumbnail's square in the window: how many colours it shows.
  auto thumb_colours = [&](const std::string& name) {
    const MediaPicture shot = screenshot(name);
    const json r = rect_of(thumb_of("cover.png"));
    return media_colours(shot, r["x"], r["y"], r["w"], r["h"]);
  };
  ASSERT_LE(thumb_colours("before-pin"), 8u) << "a plain picture";

  MediaPatternWindow pattern(1180, 620, 320, 240);
  ASSERT_TRUE(pattern.wait_shown());
  js("document.querySelector('#changes-list li[data-path=\"cover.png\"]').click();");
  ASSERT_TRUE(until("document.querySelector('#changes-preview .custom-thumbnail-capture')"));
  click("#changes-preview .custom-thumbnail-capture");
  ASSERT_TRUE(overlay_ready());
  ASSERT_NO_FATAL_FAILURE(drag_on_screen(1200, 640, 1460, 820));
  ASSERT_TRUE(until("document.querySelector('#changes-preview .custom-thumbnail').dataset.done"));
  ASSERT_EQ(js("return document.querySelector('#changes-preview .custom-thumbnail').dataset.done;"), "1")
      << text_of("#changes-preview .custom-thumbnail-status");
  ASSERT_TRUE(event_payload("thumbnail://custom-set"));
  // The list shows the pin at once: the bands, not the plain picture.
  ASSERT_TRUE(until(thumb_of("cover.png") + ".src !== " + json(before).dump() + " && " + thumb_of("cover.png") +
                    ".complete && " + thumb_of("cover.png") + ".naturalWidth > 0"));
  EXPECT_GT(thumb_colours("pinned"), 20u);
  const json asked = {{"projectId", project_id_}, {"relPaths", {"cover.png", "notes.txt"}}};
  EXPECT_EQ(invoke_from_page("has_pinned_thumbnails", asked)["value"], json({true, false}));

  app_.reset();
  start();
  const std::string button = "#project-list button[data-project-id=\"" + project_id_ + "\"]";
  ASSERT_TRUE(until("document.querySelector(" + json(button).dump() + ")", 20))
      << invoke_from_page("list_projects").dump() << " " << js("return document.body.innerText.slice(0, 400);");
  click(button);
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 2"));
  ASSERT_TRUE(thumbnails_answered());
  ASSERT_EQ(js("return " + thumb_of("cover.png") + ".dataset.thumbnail;"), "shown");
  EXPECT_GT(thumb_colours("pinned-after-restart"), 20u) << "the pin is gone";
  EXPECT_EQ(invoke_from_page("has_pinned_thumbnails", asked)["value"], json({true, false}));
}

// A picture capture holds exactly the rectangle dragged on the overlay, as
// the screen shows it.
TEST_F(MediaWindowTest, APictureCaptureHoldsExactlyTheDraggedRegion) {
  start();
  MediaPatternWindow pattern(1100, 500, 360, 260);
  ASSERT_TRUE(pattern.wait_shown());
  const json started = invoke_from_page("start_picture_capture");
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_TRUE(overlay_ready());
  ASSERT_NO_FATAL_FAILURE(drag_on_screen(1130, 530, 1337, 691));
  ASSERT_TRUE(until_event("picture://captured"));
  const fs::path file = (*event_payload("picture://captured"))["path"].get<std::string>();
  EXPECT_TRUE(file.string().starts_with((work_.path() / "tmp").string())) << file;
  const MediaPicture picture = media_load_png(file);
  ASSERT_EQ(picture.width, 207);
  ASSERT_EQ(picture.height, 161);
  auto screen = screen_capture::capture_rect(1130, 530, 207, 161);
  ASSERT_TRUE(screen) << screen.error();
  std::size_t differing = 0;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      const std::uint8_t* p = &screen->pixels[4 * (static_cast<std::size_t>(y) * 207 + x)];
      if (picture.at(x, y) != (static_cast<std::uint32_t>(p[0]) << 16 | p[1] << 8 | p[2])) ++differing;
    }
  EXPECT_EQ(differing, 0u);
  EXPECT_GT(media_colours(picture, 0, 0, picture.width, picture.height), 20u);
  EXPECT_FALSE(app_->shell().has_window("tw-screenshot-0")) << "the overlay closed";
}

// A file dragged from another program onto the Files tab is copied into the
// folder shown, under a free name when its own is taken; a folder dragged
// with it is named as not imported.
TEST_F(MediaWindowTest, AFileDroppedFromAnotherProgramLandsInTheProject) {
  const fs::path folder = work_.path() / "Drops";
  media_write(folder / "readme.txt", "already here\n");
  std::string bytes;
  for (std::uint32_t i = 0, v = 1; i < 2'700'000; ++i) {
    v = v * 1664525u + 1013904223u;
    bytes.push_back(static_cast<char>(v >> 24));
  }
  const fs::path outside = work_.path() / "outside" / "readme.txt";
  media_write(outside, bytes);
  const fs::path album = work_.path() / "outside" / "album";
  fs::create_directories(album);
  start();
  // Every "op:" event as the page receives it, with its payload.
  js("window.mediaOps = []; window.addEventListener('tw2:event', (e) => {"
     " const name = e.detail && e.detail.event;"
     " if (name && name.startsWith('op:')) mediaOps.push([name, e.detail.payload]); });");
  ASSERT_NO_FATAL_FAILURE(create_project("Drops", folder, 1));
  click("#project-tabs button[data-tab=files]");
  ASSERT_TRUE(until("document.querySelectorAll('#folder li').length === 1"));

  // Where the Files tab is on the screen: the pointer put over it says.
  js("window.mediaPointer = null; window.addEventListener('mousemove', (e) => {"
     " window.mediaPointer = {x: e.clientX, y: e.clientY}; }, true);"
     "window.mediaDrags = []; for (const t of ['dragenter', 'dragover', 'drop'])"
     " document.getElementById('tab-files').addEventListener(t, (e) => mediaDrags.push(t + ' ' + e.defaultPrevented + ' '"
     " + [...e.dataTransfer.types].join('+') + ' ' + e.dataTransfer.files.length));");
  const json guess = js("const r = document.querySelector('#folder li').getBoundingClientRect();"
                        " const cx = Math.round(r.x + r.width / 3), cy = Math.round(r.y + r.height / 2);"
                        " return {x: window.screenX + cx, y: window.screenY + cy, cx, cy};");
  int tx = guess["x"], ty = guess["y"];
  ASSERT_NO_FATAL_FAILURE(xdotool("mousemove " + std::to_string(tx) + " " + std::to_string(ty)));
  ASSERT_TRUE(until("window.mediaPointer"));
  const json seen = js("return window.mediaPointer;");
  tx += guess["cx"].get<int>() - seen["x"].get<int>();
  ty += guess["cy"].get<int>() - seen["y"].get<int>();

  // The other program: its window far from the tab, a drag source of the file.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t source = ::fork();
  ASSERT_GE(source, 0);
  if (source == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(MEDIA_DRAG_SOURCE, MEDIA_DRAG_SOURCE, outside.c_str(), "1440", "900", "140", "80", album.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  auto read_until = [&](std::string& said, const std::string& line) {
    char c;
    while (said.find(line) == std::string::npos && ::read(out[0], &c, 1) == 1) said.push_back(c);
    return said.find(line) != std::string::npos;
  };
  std::string said;
  ASSERT_TRUE(read_until(said, "ready\n")) << said;

  // Pressed on the source, moved in steps (the drop protocol answers each
  // position), held over the tab, released.
  std::string drag = "mousemove 1510 940 mousedown 1";
  for (int step = 1; step <= 12; ++step)
    drag += " mousemove " + std::to_string(1510 + (tx - 1510) * step / 12) + " " +
            std::to_string(940 + (ty - 940) * step / 12) + " sleep 0.05";
  for (int step = 1; step <= 4; ++step)
    drag += " mousemove " + std::to_string(tx + 2 * step) + " " + std::to_string(ty + (step % 2)) + " sleep 0.25";
  drag += " mouseup 1";
  ASSERT_NO_FATAL_FAILURE(xdotool(drag));
  const bool dropped = static_cast<bool>(until("mediaDrags.some(d => d.startsWith('drop '))", 30));
  const bool ended = read_until(said, "ended\n");
  ::kill(source, SIGTERM);
  ::waitpid(source, nullptr, 0);
  ::close(out[0]);
  // The drop reached the tab, which took it; the source handed over the
  // file's address.
  ASSERT_TRUE(dropped) << js("return mediaDrags;").dump();
  EXPECT_TRUE(ended);
  EXPECT_NE(said.find("given\n"), std::string::npos) << said;
  const json drags = js("return mediaDrags;");
  EXPECT_TRUE(drags.back().get<std::string>().starts_with("drop true text/uri-list")) << drags.dump();
  ASSERT_TRUE(until("['done', 'failed'].includes(document.getElementById('tab-files').dataset.drop)"));
  ASSERT_EQ(js("return document.getElementById('tab-files').dataset.drop;"), "done") << text_of("#files-error");
  EXPECT_EQ(js("return document.getElementById('tab-files').dataset.dropped;"), "readme_1.txt");
  EXPECT_EQ(text_of("#files-error"), "Only files can be imported, not " + album.string());
  EXPECT_FALSE(fs::exists(folder / "album"));
  EXPECT_EQ(media_read(folder / "readme_1.txt"), bytes);
  EXPECT_EQ(media_read(folder / "readme.txt"), "already here\n");
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  EXPECT_TRUE(until("document.querySelector('#folder li[data-path=\"readme_1.txt\"]')"));

  // The drop made that one file readable to the page, and nothing beside it.
  const fs::path beside = work_.path() / "outside" / "notes.txt";
  media_write(beside, "private\n");
  const auto fetched = [&](const std::string& path) {
    return js("try { const r = await fetch('tw2-file://' + " + json(path).dump() +
              ".split('/').map(encodeURIComponent).join('/')); return r.ok ? (await r.arrayBuffer()).byteLength : -1;"
              " } catch { return -1; }");
  };
  EXPECT_EQ(fetched(outside.string()), static_cast<int>(bytes.size()));
  EXPECT_EQ(fetched(beside.string()), -1);

  // Each import's bar moves forward only and is full before the import ends:
  // the drop above, and more files at once from the page's own import.
  const struct {
    const char* name;
    int copies;  // 0: the drop above
  } imports[] = {{"the drop of one file", 0}, {"three files at once", 3}};
  std::set<std::string> checked;
  for (const auto& c : imports) {
    SCOPED_TRACE(c.name);
    if (c.copies > 0) {
      const std::string ended = "mediaOps.filter((e) => e[0] === 'op:finished').length";
      const int ended_before = js("return " + ended + ";").get<int>();
      const json sources(std::vector<std::string>(c.copies, outside.string()));
      // The module the Files tab loaded, found under its tagged asset name
      // through the modules that import it.
      const json made = js(R"(const named = async (from, name) => {
             const text = await (await fetch(from)).text();
             return new URL(text.match(new RegExp('["\'](/assets/' + name + '-[^"\']*[.]js)'))[1], from).href; };
           const page = document.querySelector('script[type=module]').src;
           const m = await import(await named(await named(page, 'files'), 'drop-import'));)"
                           " return await m.importDropped({id: " + json(project_id_).dump() + "}, '', " +
                           sources.dump() + ");");
      ASSERT_EQ(made.size(), static_cast<std::size_t>(c.copies)) << made.dump();
      ASSERT_TRUE(until(ended + " > " + std::to_string(ended_before)));
    }
    std::string id;
    std::vector<double> shown;
    std::string end;
    for (const auto& [name, payload] : js("return mediaOps;").get<std::vector<std::pair<std::string, json>>>()) {
      if (id.empty() && name == "op:started" && payload.value("kind", "") == "import_files" &&
          !checked.contains(payload.value("id", "")))
        id = payload.value("id", "");
      if (id.empty() || payload.value("id", "") != id) continue;
      if (name == "op:progress" && payload["update"].contains("progress"))
        shown.push_back(payload["update"]["progress"].get<double>());
      if (name == "op:finished" || name == "op:failed") end = name;
    }
    ASSERT_FALSE(id.empty());
    checked.insert(id);
    EXPECT_EQ(end, "op:finished");
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << ::testing::PrintToString(shown);
    EXPECT_GE(shown.front(), 0.0);
    EXPECT_EQ(shown.back(), 1.0) << ::testing::PrintToString(shown);
  }

  // A chunk reaches the command only as a whole base64 body.
  const std::string unknown = "6f1c2a4e-0000-4000-8000-0000000000ee";
  const struct {
    json args;
    const char* error;
  } writes[] = {
      {{{"headers", {{"x-handle", unknown}}}, {"body", "QUJD"}}, "unknown handle"},
      {{{"headers", {{"x-other", unknown}}}, {"body", "QUJD"}}, "missing x-handle header"},
      {{{"headers", {{"x-handle", unknown}}}, {"body", "QUJ"}}, "expected a raw body"},
      {{{"headers", {{"x-handle", unknown}}}, {"body", "QU=D"}}, "expected a raw body"},
      {{{"headers", {{"x-handle", unknown}}}}, "expected a raw body"},
      {{{"handle", unknown}}, "expected a raw body"},
  };
  for (const auto& w : writes) {
    const json reply = invoke_from_page("import_drop_write", w.args);
    EXPECT_EQ(reply["ok"], false) << w.args.dump();
    EXPECT_NE(reply.dump().find(w.error), std::string::npos) << w.args.dump() << " " << reply.dump();
  }
  screenshot("dropped");
}

}  // namespace
}  // namespace tw2::desktop
