// The previews of a local Vossel project in the real window, as a person
// opens them from the changes list: a GLB model (the conversion drawn in the
// 3D viewer, or its stand-in where the window has no WebGL), a Gerber job's
// picture, a DXF drawing's rendered view, a WAV's waveform with its player
// and a video's poster with the converted proxy in a player. Then the line
// counts of a changed text file in the list, and the history's thumbnails
// of a picture's two committed versions. Screenshots of each go to
// build/test-artefacts/previews.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vossel/testing/env_guard.hpp>
#include <vossel/testing/temp_dir.hpp>

#include "sample_files.hpp"
#include "test_options.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"
#include "window_test_base.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace samples = tw2::desktop::test_samples;

void previews_write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Half a second of a 440 Hz tone, 8 kHz mono 16-bit PCM.
std::string previews_wav() {
  const std::uint32_t rate = 8000, frames = 4000;
  std::string data;
  for (std::uint32_t i = 0; i < frames; ++i)
    samples::append_le(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440 * i / rate))), 2);
  std::string out = "RIFF";
  samples::append_le(out, static_cast<std::uint32_t>(36 + data.size()), 4);
  out += "WAVEfmt ";
  samples::append_le(out, 16, 4);
  samples::append_le(out, 1, 2);
  samples::append_le(out, 1, 2);
  samples::append_le(out, rate, 4);
  samples::append_le(out, rate * 2, 4);
  samples::append_le(out, 2, 2);
  samples::append_le(out, 16, 2);
  out += "data";
  samples::append_le(out, static_cast<std::uint32_t>(data.size()), 4);
  return out + data;
}



void previews_png(const fs::path& file, double red, double blue) {
  fs::create_directories(file.parent_path());
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 48);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, red, 0.3, blue);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, file.c_str());
  cairo_surface_destroy(s);
}

class PreviewsWindowTest : public test::WindowTestBase {
 protected:
  PreviewsWindowTest() : WindowTestBase(500) {}

  void SetUp() override {
    WindowTestBase::SetUp();
    env_.set("VOSSEL_GLOBAL_PATH", (work_.path() / "global").string());
  }

  void start() {
    start_program();
  }
  [[nodiscard]] ::testing::AssertionResult until(const std::string& condition, int seconds = 90) {
    return wait_for(condition, "", std::chrono::seconds(seconds),
                    "const p = document.getElementById('changes-preview'); return p.dataset.path + ' ' +"
                    " JSON.stringify({...(p.querySelector('.preview-media') || {}).dataset}) + ' ' + p.textContent;");
  }
  void screenshot(const std::string& name) { screenshot_to(fs::path(TW2_ARTEFACT_DIR) / "previews" / (name + ".png")); }
  // Clicks the change's row and waits for its preview to settle; the
  // media box's data (kind, state, ...).
  json open_preview(const std::string& path) {
    const std::string row = "document.querySelector('#changes-list li[data-path=\"" + path + "\"]')";
    EXPECT_TRUE(until(row));
    js(row + ".click();");
    EXPECT_TRUE(until("document.getElementById('changes-preview').dataset.path === '" + path +
                      "' && document.getElementById('changes-preview').dataset.ready === '1'"));
    EXPECT_EQ(js("return document.querySelector('#changes-preview .preview-error').textContent;"), "") << path;
    return js("const box = document.querySelector('#changes-preview .preview-media');"
              " return box ? {...box.dataset} : null;");
  }
  void commit_from_page(const std::string& message) {
    js("const m = document.getElementById('commit-message'); m.value = " + json(message).dump() +
       "; delete document.getElementById('tab-changes').dataset.commit;"
       "document.getElementById('commit-button').click();");
    ASSERT_TRUE(until("['done', 'failed'].includes(document.getElementById('tab-changes').dataset.commit)"));
    ASSERT_EQ(js("return document.getElementById('tab-changes').dataset.commit;"), "done")
        << js("return document.getElementById('commit-error').textContent;");
  }

  vossel::testing::TempDir work_;
  vossel::testing::EnvGuard env_;
};

TEST_F(PreviewsWindowTest, ModelBoardDrawingSoundAndVideoShowInThePane) {
  const fs::path folder = work_.path() / "Gallery";
  previews_write(folder / "model.glb", samples::tetrahedron_glb());
  previews_write(folder / "wedge.obj", "v 0 0 0\nv 2 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n");
  previews_write(folder / "board.gbr", samples::kBoardGerber);
  previews_write(folder / "plate.dxf", samples::plate_dxf());
  previews_write(folder / "tone.wav", previews_wav());
  const bool have_ffmpeg = fs::exists("/usr/bin/ffmpeg");
  if (have_ffmpeg) {
    const std::string command = "/usr/bin/ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "
                                "testsrc=size=160x120:rate=10 -t 2 -pix_fmt yuv420p -c:v mpeg4 '" +
                                (folder / "clip.avi").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  start();
  submit_new_project("Gallery", folder);
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === " + std::to_string(have_ffmpeg ? 6 : 5) +
                    " || !document.getElementById('changes-error').hidden"));
  ASSERT_EQ(js("return document.getElementById('changes-error').textContent;"), "");

  // The models: a GLB as it is, an OBJ through the 3D conversion; each drawn
  // (four triangles) or, without WebGL, said so with the model's picture in
  // its place.
  for (const std::string name : {"model.glb", "wedge.obj"}) {
    SCOPED_TRACE(name);
    json model = open_preview(name);
    ASSERT_TRUE(model.is_object());
    EXPECT_EQ(model.value("kind", ""), "model");
    const std::string glb = model.value("glb", "");
    ASSERT_TRUE(glb.ends_with(".glb")) << "no model to show: " << model.dump();
    if (name != "model.glb") {
      EXPECT_TRUE(glb.starts_with(data_.path().string())) << "not the conversion's output: " << glb;
    }
    const std::string state = model.value("state", "");
    ASSERT_TRUE(state == "drawn" || state == "no-webgl") << model.dump();
    if (state == "drawn") {
      EXPECT_GE(std::stoi(model.value("triangles", "0")), 4);
      EXPECT_EQ(js("return document.querySelectorAll('#changes-preview .preview-3d-canvas').length;"), 1);
    } else {
      EXPECT_NE(js("return document.querySelector('#changes-preview .preview-note').textContent;").get<std::string>().find("WebGL"),
                std::string::npos);
    }
    screenshot(name == "model.glb" ? "model-glb" : "model-converted");
  }

  // The Gerber job: its full-size picture.
  json board = open_preview("board.gbr");
  EXPECT_EQ(board.value("state", ""), "drawn") << board.dump();
  ASSERT_TRUE(until("document.querySelector('#changes-preview .preview-picture').naturalWidth > 0"));
  screenshot("gerber");

  // The drawing: a view rendered by the CAD commands.
  json drawing = open_preview("plate.dxf");
  EXPECT_EQ(drawing.value("state", ""), "drawn") << drawing.dump();
  ASSERT_TRUE(until("document.querySelector('#changes-preview .preview-cad-view').naturalWidth > 0"));
  screenshot("dxf");

  // The sound: its waveform drawn from the audio peaks, and a player of the file.
  json sound = open_preview("tone.wav");
  EXPECT_EQ(sound.value("state", ""), "drawn") << sound.dump();
  EXPECT_EQ(sound.value("buckets", ""), "800");
  // A window built without media playback has no player; it says so.
  if (sound.value("playable", "") == "true") {
    EXPECT_EQ(js("return document.querySelector('#changes-preview .preview-audio').src.startsWith('tw2-file://');"), true);
    // The player either takes the sound, or is taken away with a note that
    // says it cannot play it: never a bare player that shows "Error".
    const std::string audio_box = "document.querySelector('#changes-preview .preview-media[data-kind=audio]')";
    ASSERT_TRUE(until("['ready', 'failed'].includes(" + audio_box + ".dataset.playback)"));
    const json shown = js("const box = " + audio_box + "; return {playback: box.dataset.playback, "
                          "player: !box.querySelector('.preview-audio').hidden, "
                          "note: box.querySelector('.preview-note').textContent};");
    if (shown["playback"] == "failed") {
      EXPECT_EQ(shown["player"], false) << shown.dump();
      EXPECT_NE(shown["note"].get<std::string>().find("This window cannot play the sound."), std::string::npos)
          << shown.dump();
    } else {
      EXPECT_EQ(shown["player"], true) << shown.dump();
    }
  } else {
    EXPECT_NE(js("return document.querySelector('#changes-preview .preview-note').textContent;").get<std::string>().find("cannot play"),
              std::string::npos);
  }
  screenshot("wav");

  if (have_ffmpeg) {
    // The video: its poster, and the converted proxy in the player (or the
    // poster alone where the window cannot play videos).
    // Every status line the pane showed, noted as each was written: the
    // conversion's share done is among them.
    js("window.__videoNotes = []; new MutationObserver(() => {"
       " const n = document.querySelector('#changes-preview .preview-media[data-kind=video] .preview-note');"
       " if (n && window.__videoNotes.at(-1) !== n.textContent) window.__videoNotes.push(n.textContent);"
       "}).observe(document.getElementById('changes-preview'),"
       " {subtree: true, childList: true, characterData: true});");
    const json percent = "return window.__videoNotes.some(t => /^Preparing the video… \\d+%$/.test(t));";
    json video = open_preview("clip.avi");
    EXPECT_NE(video.value("poster", ""), "") << video.dump();
    if (video.value("state", "") == "poster") {
      ASSERT_TRUE(until("document.querySelector('#changes-preview .preview-poster').naturalWidth > 0"));
    } else {
      EXPECT_EQ(video.value("state", ""), "ready") << video.dump();
      EXPECT_EQ(js("return document.querySelector('#changes-preview .preview-video').src.startsWith('tw2-file://');"), true);
      EXPECT_EQ(js("return document.querySelector('#changes-preview .preview-video').poster.startsWith('tw2-file://');"), true);
      EXPECT_EQ(js(percent.get<std::string>()), true) << js("return window.__videoNotes;").dump();
    }
    screenshot("video");

    // A video over the size converted without asking: converted on the
    // person's word, with its share done told meanwhile.
    if (video.value("state", "") != "poster") {
      auto saved = invoke_from_page("set_application_settings", {{"settings", {{"video_auto_convert_max_mb", 0}}}});
      ASSERT_EQ(saved["ok"], true) << saved.dump();
      fs::copy_file(folder / "clip.avi", folder / "big.avi");
      json big = open_preview("big.avi");
      ASSERT_EQ(big.value("state", ""), "too_large") << big.dump();
      // Refused first (the conversions' folder cannot be made): its words,
      // and the button works again.
      const fs::path proxies = data_.path() / "conversions" / "video";
      fs::remove_all(proxies);
      previews_write(proxies, "in the way\n");
      const std::string convert = "document.querySelector('#changes-preview .preview-video-convert')";
      js(convert + ".click();");
      ASSERT_TRUE(until("!" + convert + ".disabled"));
      EXPECT_NE(js("return document.querySelector('#changes-preview .preview-media .preview-note').textContent;"),
                "Preparing the video…");
      fs::remove(proxies);
      js("window.__videoNotes = [];");
      js(convert + ".click();");
      ASSERT_TRUE(until("document.querySelector('#changes-preview .preview-video').src.startsWith('tw2-file://')"));
      EXPECT_EQ(js(percent.get<std::string>()), true) << js("return window.__videoNotes;").dump();
      EXPECT_EQ(js("return " + convert + ".disabled;"), true);
    }
  }
}

// A preview that replaces another while the first one's conversion is still
// answering keeps its share done after the first ends: the two listened to
// the same progress event, and the first one's end let go only of its own.
TEST_F(PreviewsWindowTest, APreviewReplacingAnotherKeepsItsProgressAfterTheFirstEnds) {
  struct Case {
    std::string first, second, prepare, event;
    json progress;
    std::string told;
  };
  const std::string wedge = "v 0 0 0\nv 2 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";
  const fs::path folder = work_.path() / "Pair";
  previews_write(folder / "one.obj", wedge);
  previews_write(folder / "two.obj", wedge + "v 0 0 2\nf 1 2 5\n");
  std::vector<Case> cases = {{"one.obj", "two.obj", "three_d_prepare", "three_d:progress",
                              {{"stage", "building"}, {"fraction", 0.5}}, "Building the 3D view… 50%"}};
  const bool have_ffmpeg = fs::exists("/usr/bin/ffmpeg");
  if (have_ffmpeg) {
    for (const std::string name : {"one.avi", "two.avi"}) {
      const std::string command = "/usr/bin/ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "
                                  "testsrc=size=160x120:rate=10 -t 1 -pix_fmt yuv420p -c:v mpeg4 '" +
                                  (folder / name).string() + "'";
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
    cases.push_back(
        {"one.avi", "two.avi", "video_prepare", "video:progress", {{"fraction", 0.5}}, "Preparing the video… 50%"});
  }
  start();
  submit_new_project("Pair", folder);
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === " + std::to_string(have_ffmpeg ? 4 : 2)));
  // Shared with the observer, which the program may call after this body ends.
  struct Awaited {
    std::string event;
    bool seen = false;
  };
  auto awaited = std::make_shared<Awaited>();
  app_->set_event_observer([awaited](const std::string& event, const json&) {
    awaited->seen = awaited->seen || event == awaited->event;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    // The conversions' answers wait until the test lets each go; each one
    // let go is settled once its preview has finished with it and a later
    // command has come back, so whatever it sent before has been handled.
    // A conversion that has answered sends no more progress of its own.
    js("const h = window.webkit.messageHandlers.tw2; const real = window.__realPost || h.postMessage.bind(h);"
       "window.__realPost = real; window.__held = [];"
       "h.postMessage = (m) => { const asked = JSON.parse(m);"
       " if (asked.cmd !== " + json(c.prepare).dump() + ") return real(m);"
       " const answer = real(m); const held = { id: asked.args.requestId, answered: false, settled: false };"
       " window.__held.push(held); answer.catch(() => {}).finally(() => { held.answered = true; });"
       " return new Promise((resolve, reject) => { held.release = () => { answer.then(resolve, reject);"
       "  answer.catch(() => {}).finally(() => setTimeout(() => real(JSON.stringify({ cmd: 'app_version', args: {} }))"
       "   .finally(() => { held.settled = true; }), 0)); }; }); };");
    const auto row = [](const std::string& path) {
      return "document.querySelector('#changes-list li[data-path=\"" + path + "\"]')";
    };
    js(row(c.first) + ".click();");
    ASSERT_TRUE(until("window.__held.length === 1 ||"
                      " document.querySelector('#changes-preview .preview-media[data-state=poster]')"));
    if (js("return window.__held.length;") == 0) {
      // This window cannot play videos: there is no conversion to follow.
      EXPECT_EQ(c.prepare, "video_prepare");
      continue;
    }
    js(row(c.second) + ".click();");
    ASSERT_TRUE(until("window.__held.length === 2"));
    js("window.__held[0].release();");
    ASSERT_TRUE(until("window.__held[0].settled && window.__held[1].answered"));
    json progress = c.progress;
    progress["requestId"] = js("return window.__held[1].id;");
    *awaited = {c.event, false};
    app_->emit(c.event, progress);
    web_shell::Shell::run_until([&] { return awaited->seen; });
    EXPECT_EQ(js("return [...document.querySelectorAll('#changes-preview .preview-note')].map(n => n.textContent);"),
              json::array({c.told}));
    js("window.__held[1].release();");
    ASSERT_TRUE(until("window.__held[1].settled && document.getElementById('changes-preview').dataset.ready === '1'"));
  }
}

TEST_F(PreviewsWindowTest, LineCountsOfAChangeAndThumbnailsOfCommittedVersions) {
  const fs::path folder = work_.path() / "Notes";
  previews_write(folder / "notes.txt", "one\ntwo\nthree\n");
  previews_png(folder / "cover.png", 0.9, 0.1);
  previews_write(folder / "plate.dxf", samples::plate_dxf());
  start();
  submit_new_project("Notes", folder);
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 3"));
  ASSERT_NO_FATAL_FAILURE(commit_from_page("First"));
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 0"));

  previews_write(folder / "notes.txt", "one\nTWO\nthree\nfour\n");
  previews_png(folder / "cover.png", 0.1, 0.9);
  std::string drawing = samples::plate_dxf();
  drawing.insert(drawing.find("0\nENDSEC"), "0\nLINE\n8\n0\n10\n0.0\n20\n0.0\n30\n0.0\n11\n120.0\n21\n60.0\n31\n0.0\n");
  previews_write(folder / "plate.dxf", drawing);
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 3 &&"
                    " document.querySelector('#changes-list li[data-path=\"notes.txt\"] .line-counts')"));
  EXPECT_EQ(js("return document.querySelector('#changes-list li[data-path=\"notes.txt\"] .line-counts').textContent;"),
            "+2−1");
  EXPECT_EQ(js("return document.querySelector('#changes-list li[data-path=\"cover.png\"] .line-counts');"), nullptr)
      << "a picture has no line counts";
  screenshot("line-counts");

  // The changed drawing beside its committed version, both views rendered.
  json compared = open_preview("plate.dxf");
  EXPECT_EQ(compared.value("compared", ""), "1") << compared.dump();
  EXPECT_EQ(compared.value("state", ""), "drawn") << compared.dump();
  EXPECT_EQ(js("return document.querySelectorAll('#changes-preview .preview-cad-view').length;"), 2);
  ASSERT_TRUE(until("[...document.querySelectorAll('#changes-preview .preview-cad-view')].every(i => i.naturalWidth > 0)"));
  EXPECT_NE(js("return document.querySelectorAll('#changes-preview .preview-cad-view')[0].src;"),
            js("return document.querySelectorAll('#changes-preview .preview-cad-view')[1].src;"));
  screenshot("dxf-compared");
  ASSERT_NO_FATAL_FAILURE(commit_from_page("Second"));

  // Each commit's version of the picture has its own thumbnail.
  js("document.querySelector('#project-tabs button[data-tab=history]').click();");
  ASSERT_TRUE(until("document.querySelectorAll('#history-list li').length === 2"));
  std::vector<std::string> sources;
  for (int i = 0; i < 2; ++i) {
    js("document.querySelectorAll('#history-list li')[" + std::to_string(i) + "].click();");
    const std::string thumb = "document.querySelector('#commit-files li[data-path=\"cover.png\"] .thumb')";
    ASSERT_TRUE(until("document.getElementById('commit-details').dataset.ready === '1' && " + thumb + " && " + thumb +
                      ".dataset.thumbnail"));
    ASSERT_EQ(js("return " + thumb + ".dataset.thumbnail;"), "shown") << js("return " + thumb + ".title;");
    ASSERT_TRUE(until(thumb + ".naturalWidth > 0"));
    sources.push_back(js("return " + thumb + ".src;").get<std::string>());
    screenshot("history-" + std::to_string(i));
  }
  EXPECT_NE(sources[0], sources[1]) << "both versions show one picture";

  // The first commit's drawing, previewed from its own version.
  js("document.querySelectorAll('#history-list li')[1].click();");
  const std::string row = "document.querySelector('#commit-files li[data-path=\"plate.dxf\"]')";
  ASSERT_TRUE(until("document.getElementById('commit-details').dataset.ready === '1' && " + row));
  js(row + ".click();");
  ASSERT_TRUE(until("document.getElementById('history-preview').dataset.path === 'plate.dxf' &&"
                    " document.getElementById('history-preview').dataset.ready === '1'"));
  EXPECT_EQ(js("return document.querySelector('#history-preview .preview-error').textContent;"), "");
  const json old_version = js("return {...document.querySelector('#history-preview .preview-media').dataset};");
  EXPECT_TRUE(old_version.value("extracted", "").starts_with(data_.path().string())) << old_version.dump();
  EXPECT_EQ(old_version.value("state", ""), "drawn") << old_version.dump();
  ASSERT_TRUE(until("document.querySelector('#history-preview .preview-cad-view').naturalWidth > 0"));
  screenshot("dxf-first-version");
}

// Files looked at in the Changes tab, committed, and previewed again from
// the History tab as the commit holds them: a Gerber job's picture and a
// sound's waveform are its own, not another file's of the commit.
TEST_F(PreviewsWindowTest, ASoundAndAGerberJobShowAsTheirCommitHoldsThem) {
  const fs::path folder = work_.path() / "Takes";
  previews_write(folder / "tone.wav", previews_wav());
  previews_write(folder / "board" / "board-Edge_Cuts.gm1",
                 "%FSLAX26Y26*%%MOMM*%%ADD10C,0.1*%D10*X0Y0D02*X20000000Y0D01*X20000000Y10000000D01*X0Y10000000D01*"
                 "X0Y0D01*M02*");
  previews_write(folder / "board" / "board-F_Cu.gtl", "%FSLAX26Y26*%%MOMM*%%ADD10R,4X4*%D10*X10000000Y5000000D03*M02*");
  previews_write(folder / "board" / "board-job.gbrjob",
                 R"({"FilesAttributes": [{"Path": "board-Edge_Cuts.gm1", "FileFunction": "Profile,NP"},)"
                 R"({"Path": "board-F_Cu.gtl", "FileFunction": "Copper,L1,Top"}]})");
  previews_write(folder / "model.glb", samples::tetrahedron_glb());
  previews_write(folder / "plate.dxf", samples::plate_dxf());
  previews_png(folder / "cover.png", 0.9, 0.1);
  start();
  submit_new_project("Takes", folder);
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 7"));
  // Looked at before they are committed, as a person does.
  for (const std::string path : {"board/board-job.gbrjob", "model.glb", "tone.wav", "plate.dxf", "cover.png"})
    open_preview(path);
  ASSERT_NO_FATAL_FAILURE(commit_from_page("Takes"));
  js("document.querySelector('#project-tabs button[data-tab=history]').click();");
  ASSERT_TRUE(until("document.querySelectorAll('#history-list li').length === 1"));
  js("document.querySelector('#history-list li').click();");
  ASSERT_TRUE(until("document.getElementById('commit-details').dataset.ready === '1' &&"
                    " [...document.querySelectorAll('#commit-files .thumb')].every(t => t.dataset.thumbnail)"));

  struct Case {
    std::string path, kind, shown;
  };
  for (const Case& c : {Case{"board/board-job.gbrjob", "electronics",
                             "document.querySelector('#history-preview .preview-picture').naturalWidth > 0"},
                        Case{"tone.wav", "audio",
                             "document.querySelector('#history-preview .preview-media').dataset.buckets === '800'"}}) {
    SCOPED_TRACE(c.path);
    js("document.querySelector('#commit-files li[data-path=\"" + c.path + "\"]').click();");
    ASSERT_TRUE(until("document.getElementById('history-preview').dataset.path === '" + c.path +
                      "' && document.getElementById('history-preview').dataset.ready === '1'"));
    EXPECT_EQ(js("return document.querySelector('#history-preview .preview-error').textContent;"), "");
    const json media = js("return {...document.querySelector('#history-preview .preview-media').dataset};");
    EXPECT_EQ(media.value("kind", ""), c.kind);
    EXPECT_EQ(media.value("state", ""), "drawn")
        << media.dump() << " " << js("return document.getElementById('history-preview').textContent;");
    EXPECT_TRUE(until(c.shown));
  }
}

}  // namespace
}  // namespace tw2::desktop
