// The main road of a local Vossel project in the real window, as a person
// takes it through the page: a project made from a folder of files (a
// picture, a text and a small binary) lists them as changes with a thumbnail,
// commits from the page with the commit's operation followed, shows a changed
// file with its change, commits again, lists both commits in the history and
// restores the first version of the text file, checked on disk; a commit
// cancelled from the page while it runs, then tried again; and presses that
// come faster than their answers (two previews, Revert, Restore, a question's
// answer, More), which act once and on the latest choice.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vossel/testing/env_guard.hpp>
#include <vossel/testing/temp_dir.hpp>

#include "test_options.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"
#include "window_test_base.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string project_view_read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void project_view_write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A small picture with a gradient, so its thumbnail has something to show.
void project_view_png(const fs::path& file) {
  fs::create_directories(file.parent_path());
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 48);
  cairo_t* cr = cairo_create(s);
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 64, 48);
  cairo_pattern_add_color_stop_rgb(p, 0, 0.9, 0.2, 0.1);
  cairo_pattern_add_color_stop_rgb(p, 1, 0.1, 0.3, 0.9);
  cairo_set_source(cr, p);
  cairo_paint(cr);
  cairo_pattern_destroy(p);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, file.c_str());
  cairo_surface_destroy(s);
}

class ProjectViewWindowTest : public test::WindowTestBase {
 protected:
  ProjectViewWindowTest() : WindowTestBase(400) {}

  void SetUp() override {
    WindowTestBase::SetUp();
    env_.set("VOSSEL_GLOBAL_PATH", (work_.path() / "global").string());
  }

  void start() {
    start_program();
    // Every "op:" event as the page receives it, in order.
    js("window.__opEvents = []; window.addEventListener('tw2:event', (e) => {"
       " const name = e.detail && e.detail.event;"
       " if (name && name.startsWith('op:')) window.__opEvents.push([name, e.detail.payload.id]); });");
  }
  // The "op:" events the page received for each operation, by id; fails
  // unless each operation starts with "op:started", ends with exactly one of
  // "op:finished" and "op:failed", and is cancelled, if at all, in between.
  [[nodiscard]] ::testing::AssertionResult op_events_in_order(std::map<std::string, std::vector<std::string>>& by_id) {
    by_id.clear();
    for (const auto& e : js("return window.__opEvents;")) by_id[e[1].get<std::string>()].push_back(e[0]);
    for (const auto& [id, names] : by_id) {
      std::string seen;
      for (const auto& n : names) seen += n + " ";
      if (names.size() < 2 || names.front() != "op:started" ||
          (names.back() != "op:finished" && names.back() != "op:failed"))
        return ::testing::AssertionFailure() << id << ": " << seen;
      for (std::size_t i = 1; i + 1 < names.size(); ++i)
        if (names[i] != "op:progress" && names[i] != "op:cancelled")
          return ::testing::AssertionFailure() << id << ": " << seen;
    }
    return ::testing::AssertionSuccess();
  }
  // A wait that does not end names its condition and what the page shows.
  [[nodiscard]] ::testing::AssertionResult until(const std::string& condition) {
    return wait_for(condition, "", std::chrono::seconds(45),
                    "return [...document.querySelectorAll('.error:not([hidden]), .restore-status')]"
                    ".map(e => e.id + ': ' + e.textContent).join(' | ') + ' || changes: ' +"
                    " document.getElementById('changes-list').textContent;");
  }
  void screenshot(const std::string& name) {
    screenshot_to(fs::path(TW2_ARTEFACT_DIR) / ("project-view-" + name + ".png"));
  }
  // The rows of a list as [path, status] pairs.
  json rows(const std::string& list) {
    return js("return [...document.querySelectorAll('" + list +
              " li')].map(li => [li.dataset.path, li.querySelector('.status').textContent]);");
  }
  // Types the message and presses Commit as a person would, then waits for
  // the commit to end.
  void commit_from_page(const std::string& message) {
    js("const m = document.getElementById('commit-message'); m.value = " + json(message).dump() +
       "; m.dispatchEvent(new Event('input'));"
       "delete document.getElementById('tab-changes').dataset.commit;"
       "document.getElementById('commit-button').click();");
    ASSERT_TRUE(until("['done', 'failed'].includes(document.getElementById('tab-changes').dataset.commit)"));
    ASSERT_EQ(js("return document.getElementById('tab-changes').dataset.commit;"), "done")
        << js("return document.getElementById('commit-error').textContent;");
  }

  vossel::testing::TempDir work_;
  vossel::testing::EnvGuard env_;
};

TEST_F(ProjectViewWindowTest, CreateCommitChangeCommitBrowseAndRestore) {
  const fs::path folder = work_.path() / "Poster";
  project_view_png(folder / "poster.png");
  const std::string first_text = "Title: Poster\nColours: red, blue\n";
  project_view_write(folder / "notes.txt", first_text);
  const std::string binary("\x00\x01\x02\xff\xfe\x00tw2", 9);
  project_view_write(folder / "data.bin", binary);
  start();

  // A new project from the folder, through the page's form.
  submit_new_project("Poster", folder);
  ASSERT_TRUE(until("document.body.dataset.page === 'project' && document.getElementById('page-project').dataset.opened === '1'"
        " || !document.getElementById('create-error').hidden || !document.getElementById('project-error').hidden"));
  ASSERT_EQ(js("return document.getElementById('create-error').textContent;"), "");
  ASSERT_EQ(js("return document.getElementById('project-error').textContent;"), "");

  // The changes: every file of the folder, new, with the picture's thumbnail.
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 3 || !document.getElementById('changes-error').hidden"));
  ASSERT_EQ(js("return document.getElementById('changes-error').textContent;"), "");
  EXPECT_EQ(rows("#changes-list"),
            json::parse(R"([["data.bin","untracked"],["notes.txt","untracked"],["poster.png","untracked"]])"));
  ASSERT_TRUE(until("document.querySelector('#changes-list li[data-path=\"poster.png\"] .thumb').dataset.thumbnail"));
  EXPECT_EQ(js("return document.querySelector('#changes-list li[data-path=\"poster.png\"] .thumb').dataset.thumbnail;"),
            "shown");
  ASSERT_TRUE(until("document.querySelector('#changes-list li[data-path=\"poster.png\"] .thumb').naturalWidth > 0"));
  EXPECT_EQ(js("return document.getElementById('changes-count').textContent;"), "3 of 3 selected");
  screenshot("changes");

  // The first commit, followed through its operation.
  ASSERT_NO_FATAL_FAILURE(commit_from_page("First poster"));
  EXPECT_NE(js("return document.getElementById('tab-changes').dataset.commitOperation || '';"), "")
      << "the page did not follow the commit's operation";
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 0"));
  EXPECT_EQ(js("return document.getElementById('changes-empty').hidden;"), false);

  // A change of the text file: listed as modified, its preview marks the new line.
  const std::string second_text = "Title: Poster\nColours: red, blue, gold\n";
  project_view_write(folder / "notes.txt", second_text);
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 1"));
  EXPECT_EQ(rows("#changes-list"), json::parse(R"([["notes.txt","modified"]])"));
  js("document.querySelector('#changes-list li[data-path=\"notes.txt\"]').click();");
  ASSERT_TRUE(until("document.getElementById('changes-preview').dataset.ready === '1'"));
  EXPECT_EQ(js("return document.querySelector('#changes-preview .preview-error').textContent;"), "");
  EXPECT_EQ(js("return [...document.querySelectorAll('#changes-preview .line-added')].map(l => l.textContent);"),
            json::array({"+ Colours: red, blue, gold\n"}));
  EXPECT_EQ(js("return [...document.querySelectorAll('#changes-preview .line-removed')].map(l => l.textContent);"),
            json::array({"- Colours: red, blue\n"}));
  screenshot("change-preview");
  ASSERT_NO_FATAL_FAILURE(commit_from_page("Gold added"));
  {
    // The project's creation and both commits, each announced in order and finished.
    std::map<std::string, std::vector<std::string>> ops;
    ASSERT_TRUE(op_events_in_order(ops));
    EXPECT_GE(ops.size(), 2u);
    const std::string commit_id = js("return document.getElementById('tab-changes').dataset.commitOperation || '';");
    ASSERT_TRUE(ops.contains(commit_id)) << commit_id;
    EXPECT_EQ(ops[commit_id].back(), "op:finished");
  }
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 0"));

  // The history: both commits, newest first, with their author and time.
  js("document.querySelector('#project-tabs button[data-tab=history]').click();");
  ASSERT_TRUE(until("document.querySelectorAll('#history-list li').length === 2 || !document.getElementById('history-error').hidden"));
  ASSERT_EQ(js("return document.getElementById('history-error').textContent;"), "");
  EXPECT_EQ(js("return [...document.querySelectorAll('#history-list .commit-message')].map(m => m.textContent);"),
            json::array({"Gold added", "First poster"}));
  EXPECT_EQ(js("return [...document.querySelectorAll('#history-list .commit-time')].every(t => t.textContent !== '');"), true);

  // The first commit's details with its files; its version of the text file
  // restored into the working copy, which then lists it as changed.
  js("document.querySelectorAll('#history-list li')[1].click();");
  ASSERT_TRUE(until("document.getElementById('commit-details').dataset.ready === '1'"));
  EXPECT_EQ(js("return document.getElementById('commit-details-message').textContent;"), "First poster");
  EXPECT_NE(js("return document.getElementById('commit-details-meta').textContent;"), "");
  EXPECT_EQ(js("return document.getElementById('commit-details-error').textContent;"), "");
  EXPECT_EQ(rows("#commit-files"),
            json::parse(R"([["data.bin","added"],["notes.txt","added"],["poster.png","added"]])"));
  screenshot("history");
  js("document.querySelector('#commit-files li[data-path=\"notes.txt\"] .commit-file-restore').click();");
  ASSERT_TRUE(until("document.querySelector('#commit-details .restore-status') &&"
                    " document.querySelector('#commit-details .restore-status').dataset.done"));
  ASSERT_EQ(js("return document.querySelector('#commit-details .restore-status').dataset.done;"), "1")
      << js("return document.querySelector('#commit-details .restore-status').textContent;");
  EXPECT_EQ(project_view_read(folder / "notes.txt"), first_text);
  EXPECT_EQ(project_view_read(folder / "data.bin"), binary);
  js("document.querySelector('#project-tabs button[data-tab=changes]').click();");
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 1"));
  EXPECT_EQ(rows("#changes-list"), json::parse(R"([["notes.txt","modified"]])"));
  screenshot("restored");

  // The Files tab: the picture's preview (the file itself where the preview
  // commands give no picture), the text file's versions, and the newest one
  // restored over the first.
  js("document.querySelector('#project-tabs button[data-tab=files]').click();");
  ASSERT_TRUE(until("document.querySelector('#folder li[data-path=\"notes.txt\"]') || !document.getElementById('files-error').hidden"));
  ASSERT_EQ(js("return document.getElementById('files-error').textContent;"), "");
  EXPECT_EQ(js("return [...document.querySelectorAll('#folder li')].map(li => li.textContent);"),
            json::array({"data.bin", "notes.txt", "poster.png"}));
  js("document.querySelector('#folder li[data-path=\"poster.png\"]').click();");
  ASSERT_TRUE(until("document.getElementById('files-preview').dataset.path === 'poster.png' &&"
                    " document.querySelector('#files-preview .preview-image') &&"
                    " document.querySelector('#files-preview .preview-image').naturalWidth > 0 ||"
                    " !document.querySelector('#files-preview .preview-error').hidden"));
  EXPECT_EQ(js("return document.querySelector('#files-preview .preview-image').naturalWidth;"), 64);
  screenshot("picture-preview");
  js("document.querySelector('#folder li[data-path=\"notes.txt\"]').click();");
  ASSERT_TRUE(until("document.getElementById('files-preview').dataset.path === 'notes.txt' &&"
                    " document.getElementById('files-preview').dataset.ready === '1'"));
  EXPECT_EQ(js("return document.querySelector('#files-preview .preview-text').textContent;"), first_text);
  // The restore above may still redraw the preview, which takes its Versions
  // button with it: a new button is pressed again.
  ASSERT_TRUE(until("(() => { const b = document.querySelector('#files-preview .preview-versions-button');"
                    " if (b && !b.dataset.pressed) { b.dataset.pressed = '1'; b.click(); }"
                    " return document.querySelectorAll('#files-preview .version').length === 2 ||"
                    " !document.querySelector('#files-preview .preview-error').hidden; })()"));
  EXPECT_EQ(js("return [...document.querySelectorAll('#files-preview .version-message')].map(m => m.textContent);"),
            json::array({"Gold added", "First poster"}));
  screenshot("versions");
  js("document.querySelectorAll('#files-preview .version-restore')[0].click();");
  ASSERT_TRUE(until("document.querySelector('#files-preview .restore-status') &&"
                    " document.querySelector('#files-preview .restore-status').dataset.done"));
  ASSERT_EQ(js("return document.querySelector('#files-preview .restore-status').dataset.done;"), "1")
      << js("return document.querySelector('#files-preview .restore-status').textContent;");
  EXPECT_EQ(project_view_read(folder / "notes.txt"), second_text);
  ASSERT_TRUE(until("document.querySelector('#files-preview .preview-text') &&"
                    " document.querySelector('#files-preview .preview-text').textContent === " + json(second_text).dump()));

  // Back at the newest version, nothing is changed.
  js("document.querySelector('#project-tabs button[data-tab=changes]').click();");
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 0"));
  EXPECT_EQ(js("return document.getElementById('changes-empty').hidden;"), false);

  // A commit without a message is not sent; one whose change is gone by the
  // time it runs fails with the command's words, not its record.
  project_view_write(folder / "notes.txt", "for a moment\n");
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 1"));
  js("document.getElementById('commit-message').value = '  ';"
     "document.getElementById('commit-button').click();");
  EXPECT_EQ(js("return document.getElementById('commit-error').textContent;"),
            "Write a message that says what you changed.");
  project_view_write(folder / "notes.txt", second_text);
  js("document.getElementById('commit-message').value = 'Too late';"
     "delete document.getElementById('tab-changes').dataset.commit;"
     "document.getElementById('commit-button').click();");
  ASSERT_TRUE(until("['done', 'failed'].includes(document.getElementById('tab-changes').dataset.commit)"));
  EXPECT_EQ(js("return document.getElementById('tab-changes').dataset.commit;"), "failed");
  EXPECT_EQ(js("return document.getElementById('commit-error').textContent;"), "Nothing to commit — no staged changes");
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 0"));
  EXPECT_EQ(js("return document.getElementById('changes-preview').childElementCount;"), 0)
      << "the preview of a change that is gone stayed";
  screenshot("commit-error");
}

// A commit cancelled from the page while it runs: its words in the page, the
// files still listed as changes and nothing in the history.
// The data folder's thumbnail cache on a file system mounted read-only: the
// program keeps its thumbnails in a private cache for the session, and the
// page shows them from there. Mounting needs the right to mount: without it
// the test is skipped.
TEST_F(ProjectViewWindowTest, ThumbnailsShowWhenTheirCacheFolderIsReadOnly) {
  const fs::path thumbnails = data_.path() / "thumbnails";
  fs::create_directories(thumbnails);
  if (::mount("tmpfs", thumbnails.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a read-only file system: " << std::strerror(errno);
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{thumbnails};
  const fs::path folder = work_.path() / "Poster";
  project_view_png(folder / "poster.png");
  start();
  submit_new_project("Poster", folder);
  const std::string thumb = "document.querySelector('#changes-list li[data-path=\"poster.png\"] .thumb')";
  ASSERT_TRUE(until(thumb + " && " + thumb + ".dataset.thumbnail"));
  ASSERT_EQ(js("return " + thumb + ".dataset.thumbnail;"), "shown") << js("return " + thumb + ".title;");
  const std::string shown = thumb + ".complete && " + thumb + ".naturalWidth > 0";
  ASSERT_TRUE(until(thumb + ".complete"));
  EXPECT_EQ(js("return " + shown + ";"), true) << js("return " + thumb + ".src;");
  EXPECT_TRUE(fs::is_empty(thumbnails)) << "the read-only folder was written";
}

TEST_F(ProjectViewWindowTest, ACommitCancelledFromThePageLeavesTheChanges) {
  const fs::path folder = work_.path() / "Film";
  std::string frames(96u << 20, '\0');
  for (std::size_t i = 0; i < frames.size(); i += 8) frames[i] = static_cast<char>((i * 2654435761u) >> 24);
  project_view_write(folder / "frames.raw", frames);
  start();
  submit_new_project("Film", folder);
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 1"));
  js("document.getElementById('commit-message').value = 'Frames';"
     "document.getElementById('commit-button').click();");
  ASSERT_TRUE(until("document.getElementById('tab-changes').dataset.commitOperation &&"
                    " !document.getElementById('commit-cancel').disabled ||"
                    " document.getElementById('tab-changes').dataset.commit !== 'running'"));
  js("document.getElementById('commit-cancel').click();");
  ASSERT_TRUE(until("['done', 'failed'].includes(document.getElementById('tab-changes').dataset.commit)"));
  if (js("return document.getElementById('tab-changes').dataset.commit;") == "done") {
    // The cancel came once the commit call had started, which nothing stops:
    // the page tells the commit that was made.
    ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 0"));
    js("document.querySelector('#project-tabs button[data-tab=history]').click();");
    ASSERT_TRUE(until("document.querySelectorAll('#history-list li').length === 1"));
    EXPECT_EQ(project_view_read(folder / "frames.raw") == frames, true);
    return;
  }
  EXPECT_EQ(js("return document.getElementById('tab-changes').dataset.commit;"), "failed");
  EXPECT_EQ(js("return document.getElementById('commit-error').textContent;"), "Operation cancelled");
  {
    const std::string commit_id = js("return document.getElementById('tab-changes').dataset.commitOperation || '';");
    std::map<std::string, std::vector<std::string>> ops;
    ASSERT_TRUE(op_events_in_order(ops));
    ASSERT_TRUE(ops.contains(commit_id)) << commit_id;
    const auto& names = ops[commit_id];
    EXPECT_NE(std::find(names.begin(), names.end(), "op:cancelled"), names.end());
    EXPECT_EQ(names.back(), "op:failed");
  }
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 1"));
  EXPECT_EQ(rows("#changes-list"), json::parse(R"([["frames.raw","untracked"]])"));
  EXPECT_EQ(fs::file_size(folder / "frames.raw"), frames.size());
  js("document.querySelector('#project-tabs button[data-tab=history]').click();");
  ASSERT_TRUE(until("document.getElementById('tab-history').dataset.loaded"));
  EXPECT_EQ(js("return document.querySelectorAll('#history-list li').length;"), 0);

  // Tried again, the commit goes through.
  js("document.querySelector('#project-tabs button[data-tab=changes]').click();");
  ASSERT_NO_FATAL_FAILURE(commit_from_page("Frames"));
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 0"));
  js("document.querySelector('#project-tabs button[data-tab=history]').click();");
  ASSERT_TRUE(until("document.querySelectorAll('#history-list li').length === 1"));
  EXPECT_EQ(project_view_read(folder / "frames.raw") == frames, true);
}

// The history comes in pages of the back end's size: a full first page keeps
// "more" offered, and the pages joined list every commit once, newest first.
TEST_F(ProjectViewWindowTest, HistoryLoadsEveryPageOnce) {
  constexpr int kPageSize = 50;
  const fs::path folder = work_.path() / "Takes";
  project_view_write(folder / "take.txt", "take 0\n");
  start();
  submit_new_project("Takes", folder);
  ASSERT_TRUE(until("document.body.dataset.page === 'project' &&"
                    " document.getElementById('page-project').dataset.opened === '1'"
        " || !document.getElementById('create-error').hidden"));
  ASSERT_EQ(js("return document.getElementById('create-error').textContent;"), "");
  const std::string id = js("return document.getElementById('page-project').dataset.projectId;");
  struct Case {
    int commits;      // in the project when the history is shown
    int first_shown;  // rows before "more"
    bool more_first;  // "more" offered after the first page
  };
  const Case cases[] = {{kPageSize - 1, kPageSize - 1, false},
                        {kPageSize, kPageSize, true},
                        {kPageSize + 1, kPageSize, true}};
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commits);
    for (; made < c.commits; ++made) {
      project_view_write(folder / "take.txt", "take " + std::to_string(made + 1) + "\n");
      auto done = invoke_from_page("commit", {{"projectId", id},
                                              {"message", "Take " + std::to_string(made + 1)},
                                              {"selection", {{"mode", "all"}, {"excluded", json::array()}}}});
      ASSERT_EQ(done["ok"], true) << done.dump();
    }
    js("document.getElementById('tab-history').dataset.loaded = '';"
       "document.querySelector('#project-tabs button[data-tab=changes]').click();"
       "document.querySelector('#project-tabs button[data-tab=history]').click();");
    ASSERT_TRUE(until("document.getElementById('tab-history').dataset.loaded && "
                      "document.querySelectorAll('#history-list li').length === " + std::to_string(c.first_shown)));
    EXPECT_EQ(js("return !document.getElementById('history-more').hidden;"), c.more_first);
    if (c.more_first) {
      // The page after the last full one is short, which ends the offer.
      js("document.getElementById('history-more').click();");
      ASSERT_TRUE(until("document.getElementById('history-more').hidden"));
    }
    json want = json::array();
    for (int i = c.commits; i >= 1; --i) want.push_back("Take " + std::to_string(i));
    EXPECT_EQ(js("return [...document.querySelectorAll('#history-list .commit-message')]"
                 ".map(m => m.textContent);"),
              want);
  }
}

// A message of several paragraphs, typed with blank lines around it: the
// history row shows its first line, the details show it as it was stored,
// paragraphs and line breaks on the screen as well.
TEST_F(ProjectViewWindowTest, CommitDetailsShowEveryLineOfTheMessage) {
  const fs::path folder = work_.path() / "Lines";
  project_view_write(folder / "notes.txt", "Title: Poster\n");
  start();
  submit_new_project("Lines", folder);
  ASSERT_TRUE(until("document.body.dataset.page === 'project' &&"
                    " document.getElementById('page-project').dataset.opened === '1'"
                    " || !document.getElementById('create-error').hidden"));
  ASSERT_EQ(js("return document.getElementById('create-error').textContent;"), "");
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 1"));
  const std::string message = "Poster colours \u00e9\u2728\n\nRed now,\tblue later.\nGold for the frame.";
  ASSERT_NO_FATAL_FAILURE(commit_from_page("\n  " + message + "\n\n"));

  js("document.querySelector('#project-tabs button[data-tab=history]').click();");
  ASSERT_TRUE(until("document.querySelectorAll('#history-list li').length === 1"));
  EXPECT_EQ(js("return document.querySelector('#history-list .commit-message').textContent;"),
            "Poster colours \u00e9\u2728");
  js("document.querySelector('#history-list li').click();");
  ASSERT_TRUE(until("document.getElementById('commit-details').dataset.ready === '1'"));
  EXPECT_EQ(js("return document.getElementById('commit-details-message').textContent;"), message);
  // innerText is the text as laid out: folded white space would join the
  // paragraphs into one line.
  EXPECT_EQ(js("return document.getElementById('commit-details-message').innerText;"), message);
  screenshot("commit-details-lines");
}

// A page asked for before the history changed answers for the old history:
// joined to the reloaded listing it would leave a commit out.
TEST_F(ProjectViewWindowTest, HistoryDropsAPageOfTheHistoryBeforeAReload) {
  const fs::path folder = work_.path() / "Drafts";
  project_view_write(folder / "draft.txt", "draft 0\n");
  start();
  submit_new_project("Drafts", folder);
  ASSERT_TRUE(until("document.body.dataset.page === 'project' &&"
                    " document.getElementById('page-project').dataset.opened === '1'"
        " || !document.getElementById('create-error').hidden"));
  ASSERT_EQ(js("return document.getElementById('create-error').textContent;"), "");
  const std::string id = js("return document.getElementById('page-project').dataset.projectId;");
  auto commit = [&](int n) {
    project_view_write(folder / "draft.txt", "draft " + std::to_string(n) + "\n");
    return invoke_from_page("commit", {{"projectId", id},
                                       {"message", "Draft " + std::to_string(n)},
                                       {"selection", {{"mode", "all"}, {"excluded", json::array()}}}});
  };
  for (int n = 1; n <= 51; ++n) ASSERT_EQ(commit(n)["ok"], true);
  js("document.querySelector('#project-tabs button[data-tab=history]').click();");
  ASSERT_TRUE(until("document.querySelectorAll('#history-list li').length === 50"));

  // The next page's answer is held back until the history has moved on;
  // later pages go straight through.
  js("const h = window.webkit.messageHandlers.tw2; const real = h.postMessage.bind(h);"
     "h.postMessage = (m) => { const asked = JSON.parse(m);"
     " if (asked.cmd !== 'get_timeline_commits' || !asked.args.skip || window.__release) return real(m);"
     " const answer = real(m); return new Promise((resolve) => { window.__release = () => {"
     "  answer.then(resolve); answer.then(() => setTimeout(() => { window.__settled = true; }, 0)); }; }); };");
  js("document.getElementById('history-more').click();");
  ASSERT_TRUE(until("window.__release"));
  ASSERT_EQ(commit(52)["ok"], true);
  ASSERT_TRUE(until("document.querySelector('#history-list .commit-message').textContent === 'Draft 52' && "
                    "document.querySelectorAll('#history-list li').length === 50"));
  js("window.__release();");
  ASSERT_TRUE(until("window.__settled"));
  if (js("return !document.getElementById('history-more').hidden;") == true) {
    js("document.getElementById('history-more').click();");
    ASSERT_TRUE(until("document.getElementById('history-more').hidden"));
  }
  json want = json::array();
  for (int n = 52; n >= 1; --n) want.push_back("Draft " + std::to_string(n));
  EXPECT_EQ(js("return [...document.querySelectorAll('#history-list .commit-message')]"
               ".map(m => m.textContent);"),
            want);
}

// Presses that come faster than the answers: of two files clicked in a row
// only the second is previewed, whichever answer comes last; and Revert, with
// Commit, waits while the revert it started asks and runs.
TEST_F(ProjectViewWindowTest, QuickPressesActOnTheLatestAndOnlyOnce) {
  const fs::path folder = work_.path() / "Letters";
  project_view_write(folder / "a.txt", "a v1\n");
  project_view_write(folder / "b.txt", "b v1\n");
  start();
  submit_new_project("Letters", folder);
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 2"));
  ASSERT_NO_FATAL_FAILURE(commit_from_page("Letters"));

  // Files tab: the first file's versions never join the second one's preview.
  js("document.querySelector('#project-tabs button[data-tab=files]').click();");
  ASSERT_TRUE(until("document.getElementById('tab-files').dataset.locks &&"
                    " document.querySelector('#folder li[data-path=\"b.txt\"]')"));
  js("document.querySelector('#folder li[data-path=\"a.txt\"]').click();"
     "document.querySelector('#folder li[data-path=\"b.txt\"]').click();");
  ASSERT_TRUE(until("document.getElementById('files-preview').dataset.ready === '1' &&"
                    " document.querySelector('#files-preview .preview-text')"));
  EXPECT_EQ(js("return document.getElementById('files-preview').dataset.path;"), "b.txt");
  EXPECT_EQ(js("return document.querySelector('#files-preview .preview-text').textContent;"), "b v1\n");
  EXPECT_EQ(js("return document.querySelectorAll('#files-preview .preview-versions-button').length;"), 1);

  // Changes tab: a changed file waits for the last commit before its preview;
  // a new file clicked meanwhile is the one shown.
  project_view_write(folder / "a.txt", "a v2\n");
  project_view_write(folder / "c.txt", "c v1\n");
  js("document.querySelector('#project-tabs button[data-tab=changes]').click();");
  ASSERT_TRUE(until("document.querySelector('#changes-list li[data-path=\"a.txt\"][data-status=modified]') &&"
                    " document.querySelector('#changes-list li[data-path=\"c.txt\"]')"));
  js("document.querySelector('#changes-list li[data-path=\"a.txt\"]').click();"
     "document.querySelector('#changes-list li[data-path=\"c.txt\"]').click();");
  ASSERT_TRUE(until("document.getElementById('changes-preview').dataset.ready === '1' &&"
                    " document.querySelector('#changes-preview .preview-text')"));
  // The changed file's wait for the last commit, asked again: once it is
  // answered, the first click's answer is in too.
  const json head = invoke_from_page(
      "get_timeline_commits",
      {{"projectId", js("return document.getElementById('page-project').dataset.projectId;")}, {"skip", 0}});
  ASSERT_EQ(head["ok"], true) << head.dump();
  EXPECT_EQ(js("return document.getElementById('changes-preview').dataset.path;"), "c.txt");
  EXPECT_EQ(js("return document.querySelector('#changes-preview .preview-text').textContent;"), "c v1\n");
  EXPECT_EQ(js("return document.querySelector('#changes-list li.current').dataset.path;"), "c.txt");

  // Revert of the changed file only: both buttons wait while it asks.
  js("const box = document.querySelector('#changes-list li[data-path=\"c.txt\"] .change-select');"
     " if (box.checked) box.click();");
  js("document.getElementById('changes-revert').click();");
  ASSERT_TRUE(until("!document.getElementById('prompt').hidden || !document.getElementById('changes-error').hidden"));
  ASSERT_EQ(js("return document.getElementById('prompt').hidden;"), false) << text_of("#changes-error");
  EXPECT_EQ(js("return document.getElementById('changes-revert').disabled;"), true);
  EXPECT_EQ(js("return document.getElementById('commit-button').disabled;"), true);
  js("document.querySelector('#prompt .prompt-continue').click();");
  ASSERT_TRUE(until("['done', 'failed'].includes(document.getElementById('tab-changes').dataset.revert)"));
  ASSERT_EQ(js("return document.getElementById('tab-changes').dataset.revert;"), "done") << text_of("#changes-error");
  EXPECT_EQ(project_view_read(folder / "a.txt"), "a v1\n");
  EXPECT_EQ(project_view_read(folder / "c.txt"), "c v1\n");
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 1 &&"
                    " !document.getElementById('changes-revert').disabled"));

  // A file changed after the list was drawn is not reverted with the rows shown.
  project_view_write(folder / "a.txt", "a v3\n");
  js("document.getElementById('changes-refresh').click();");
  ASSERT_TRUE(until("document.querySelector('#changes-list li[data-path=\"a.txt\"][data-status=modified]') &&"
                    " !document.getElementById('changes-revert').disabled"));
  js("const box = document.querySelector('#changes-list li[data-path=\"c.txt\"] .change-select');"
     " if (box.checked) box.click();");
  project_view_write(folder / "b.txt", "b v2\n");
  js("delete document.getElementById('tab-changes').dataset.revert;"
     "document.getElementById('changes-revert').click();");
  ASSERT_TRUE(until("!document.getElementById('prompt').hidden || !document.getElementById('changes-error').hidden"));
  ASSERT_EQ(js("return document.getElementById('prompt').hidden;"), false) << text_of("#changes-error");
  js("document.querySelector('#prompt .prompt-continue').click();");
  ASSERT_TRUE(until("document.getElementById('tab-changes').dataset.revert"));
  ASSERT_EQ(js("return document.getElementById('tab-changes').dataset.revert;"), "done") << text_of("#changes-error");
  EXPECT_EQ(project_view_read(folder / "a.txt"), "a v1\n");
  EXPECT_EQ(project_view_read(folder / "b.txt"), "b v2\n");

  // Restore of a commit's file: its button waits for the restore's answer.
  js("document.querySelector('#project-tabs button[data-tab=history]').click();");
  ASSERT_TRUE(until("document.querySelectorAll('#history-list li').length === 1"));
  js("document.querySelector('#history-list li').click();");
  ASSERT_TRUE(until("document.getElementById('commit-details').dataset.ready === '1'"));
  const std::string restore = "#commit-files li[data-path=\"b.txt\"] .commit-file-restore";
  EXPECT_EQ(js("const b = document.querySelector('" + restore + "'); b.click(); return b.disabled;"), true);
  ASSERT_TRUE(until("document.querySelector('#commit-details .restore-status')?.dataset.done"));
  EXPECT_EQ(js("return document.querySelector('#commit-details .restore-status').dataset.done;"), "1")
      << text_of("#commit-details .restore-status");
  EXPECT_EQ(project_view_read(folder / "b.txt"), "b v1\n");
  EXPECT_EQ(js("return document.querySelector('" + restore + "').disabled;"), false);
}

// An operation that ends while the list of running operations is still on
// its way is not drawn again from that list: a finished or cancelled one
// leaves no row, a failed one keeps its failure.
TEST_F(ProjectViewWindowTest, AnOperationEndedWhileListedStaysEnded) {
  struct Case {
    std::string end;
    bool row_stays;
    std::string id;
  };
  for (const Case& c : {Case{"op:finished", false, "0b6f3c52-7d0e-4f7a-9c61-000000000001"},
                        Case{"op:cancelled", false, "0b6f3c52-7d0e-4f7a-9c61-000000000002"},
                        Case{"op:failed", true, "0b6f3c52-7d0e-4f7a-9c61-000000000003"}}) {
    SCOPED_TRACE(c.end);
    const std::string& id = c.id;
    const json op = {{"id", id}, {"projectId", nullptr}, {"projectName", ""}, {"repo", ""}, {"kind", "commit"},
                     {"title", "Commit"}, {"description", nullptr}, {"progress", nullptr}, {"cancelable", true}};
    // The page asks for the list once, as it starts; the list answers on a
    // worker, so it is held there until the operation has ended in the page,
    // with the operation in it as the program took it while it still ran.
    std::mutex m;
    std::condition_variable cv;
    bool asked = false, answer = false;
    auto app = DesktopApp::create(test_options(data_.path(), false),
                                  app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    record_page_log();
    app_->dispatcher().set_body("list_operations", [&](const dispatch::CommandArgs&) -> dispatch::CommandResult {
      std::unique_lock lock(m);
      asked = true;
      cv.wait(lock, [&] { return answer; });
      return json::array({op});
    });
    auto release = [&] {
      std::lock_guard lock(m);
      answer = true;
      cv.notify_all();
    };
    struct Release {
      decltype(release)& r;
      ~Release() { r(); }
    } released{release};
    web_shell::Shell::run_until([&] {
      std::lock_guard lock(m);
      return asked;
    });
    const std::string row = "document.querySelector('#operations li[data-operation-id=\"" + id + "\"]')";
    app_->emit("op:started", op);
    ASSERT_TRUE(wait_for(row, "", std::chrono::seconds(45)));
    json ended = {{"id", id}};
    if (c.end == "op:failed") ended["error"] = "The disk is full";
    app_->emit(c.end, ended);
    ASSERT_TRUE(wait_for(c.row_stays ? row + ".classList.contains('failed')" : "!" + row, "",
                         std::chrono::seconds(45)));
    release();
    wait_until_ready();
    EXPECT_EQ(js("return Boolean(" + row + ");"), c.row_stays);
    if (c.row_stays) {
      EXPECT_EQ(js("return " + row + ".querySelector('.op-cancel').hidden;"), true);
      EXPECT_EQ(js("return " + row + ".querySelector('.op-error').textContent;"), "The disk is full");
    }
    app_.reset();
    logged_.clear();
  }
}

// A question's answer pressed twice answers it once: the question queued
// behind it stays on view until it is answered itself.
TEST_F(ProjectViewWindowTest, ADoublePressedAnswerLeavesTheNextQuestionOpen) {
  const fs::path folder = work_.path() / "Questions";
  project_view_write(folder / "q.txt", "q\n");
  start();
  submit_new_project("Questions", folder);
  ASSERT_TRUE(until("document.getElementById('page-project').dataset.opened === '1'"));
  const json id = js("return document.getElementById('page-project').dataset.projectId;");
  ASSERT_TRUE(id.is_string());
  for (const auto& [question, title] : {std::pair{901, "First question"}, std::pair{902, "Second question"}})
    app_->emit("vcs://prompt",
               {{"projectId", id}, {"id", question}, {"prompt", {{"type", "confirm"}, {"title", title}}}});
  ASSERT_TRUE(until("!document.getElementById('prompt').hidden &&"
                    " document.querySelector('#prompt .prompt-title').textContent === 'First question'"));
  js("const b = document.querySelector('#prompt .prompt-continue'); b.click(); b.click();");
  ASSERT_TRUE(until("document.querySelector('#prompt .prompt-title').textContent === 'Second question'"));
  // Both presses' answers are in once a later command has answered.
  ASSERT_EQ(invoke_from_page("list_projects")["ok"], true);
  EXPECT_EQ(js("return document.getElementById('prompt').hidden;"), false);
  EXPECT_EQ(js("return document.querySelector('#prompt .prompt-error').hidden;"), true)
      << text_of("#prompt .prompt-error");
  click("#prompt .prompt-continue");
  ASSERT_TRUE(until("document.getElementById('prompt').hidden"));
}

// More pressed twice reads the next page of the history once.
TEST_F(ProjectViewWindowTest, MorePressedTwiceListsEachCommitOnce) {
  const fs::path folder = work_.path() / "Diary";
  project_view_write(folder / "day.txt", "day 0\n");
  start();
  submit_new_project("Diary", folder);
  ASSERT_TRUE(until("document.querySelectorAll('#changes-list li').length === 1"));
  const json id = js("return document.getElementById('page-project').dataset.projectId;");
  // One commit past the history's first page.
  const int total = 51;
  for (int day = 1; day <= total; ++day) {
    project_view_write(folder / "day.txt", "day " + std::to_string(day) + "\n");
    const json done = invoke_from_page("commit", {{"projectId", id}, {"message", "Day " + std::to_string(day)},
                                                  {"selection", {{"mode", "all"}, {"excluded", json::array()}}}});
    ASSERT_EQ(done["ok"], true) << done.dump();
  }
  js("document.querySelector('#project-tabs button[data-tab=history]').click();");
  ASSERT_TRUE(until("document.querySelectorAll('#history-list li').length === 50 &&"
                    " !document.getElementById('history-more').hidden"));
  // The commits' own history events may draw the list again meanwhile,
  // which drops the page read for the list before: pressed again then.
  for (int tries = 0; tries < 5 && js("return document.getElementById('history-more').hidden;") == false; ++tries) {
    js("const b = document.getElementById('history-more'); b.click(); b.click();");
    ASSERT_TRUE(until("!document.getElementById('history-more').disabled"));
  }
  ASSERT_EQ(js("return document.getElementById('history-more').hidden;"), true);
  // A second page's answer would be in once a later command has answered.
  ASSERT_EQ(invoke_from_page("get_timeline_commits", {{"projectId", id}, {"skip", 50}})["ok"], true);
  EXPECT_EQ(js("return document.querySelectorAll('#history-list li').length;"), total);
  EXPECT_EQ(js("return new Set([...document.querySelectorAll('#history-list li')]"
               ".map(li => li.dataset.commitId)).size;"),
            total);
}

}  // namespace
}  // namespace tw2::desktop
