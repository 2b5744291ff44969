// Text the person did not write, in the real window: file and folder names,
// a commit message and a branch name made of markup are shown as the words
// they are, on every tab that shows them; a picture whose name holds the
// characters an address gives meaning to ("?", "#", "%", "..") still shows.
#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vossel/testing/env_guard.hpp>

#include "window_test_base.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void outside_write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes a real picture of 32 by 24 pixels, so that a preview can prove it was decoded by having a
// width.
void outside_png(const fs::path& file) {
  fs::create_directories(file.parent_path());
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 32, 24);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.8, 0.3, 0.1);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, file.c_str());
  cairo_surface_destroy(s);
}

// Every element the names below would make if they were read as markup, and
// the inline scripts (the pages' own are counted apart).
constexpr const char* kInjected =
    "return document.querySelectorAll('.injected, #injected, img[src=\"x\"], svg[onload], iframe, object, embed,"
    " script:not([src])').length;";

// Projects are made under work_, and the helpers reach the page through the base class's js and
// wait_for.
class OutsideTextWindowTest : public test::WindowTestBase {
 protected:
  OutsideTextWindowTest() : WindowTestBase(300) {}

  void SetUp() override {
    WindowTestBase::SetUp();
    // Set before a test calls start_program, so that the program uses a folder inside the test's
    // own directory.
    env_.set("VOSSEL_GLOBAL_PATH", (work_.path() / "global").string());
  }
  // Waits up to 60 seconds. The script passed last reads the page's name and the first 2000
  // characters of its main text, to tell where a failed wait was stuck.
  [[nodiscard]] ::testing::AssertionResult until(const std::string& condition,
                                                 const std::string& error_selector = "") {
    return wait_for(condition, error_selector, std::chrono::seconds(60),
                    "return document.body.dataset.page + ' ' +"
                    " document.querySelector('main').innerText.slice(0, 2000);");
  }
  // Compares the path in script rather than building a selector from it, since quotes and brackets
  // in these names would break the selector. Dumping the path as JSON makes it a quoted script
  // string. A missing row returns false and fails here.
  void click_row(const std::string& path) {
    ASSERT_EQ(js("const li = [...document.querySelectorAll('#changes-list li')].find(li => li.dataset.path === " +
                 json(path).dump() + "); if (!li) return false; li.click(); return true;"),
              true)
        << path;
  }
  // The inline scripts the pages carry themselves.
  int own_inline_scripts() { return js("return document.querySelectorAll('script:not([src])').length;").get<int>(); }

  vossel::testing::TempDir work_;
  vossel::testing::EnvGuard env_;
};

TEST_F(OutsideTextWindowTest, NamesMessagesAndBranchesOfMarkupAreShownAsText) {
  const fs::path folder = work_.path() / "Hostile";
  const std::string picture = "<img src=x onerror=alert(1) class=injected>.png";
  // The leading quote and bracket would close an attribute and its tag. The slash in the closing
  // tag makes this a folder and a file on disk, which the list shows joined again as one path.
  const std::string text = "\"><b id=injected>x</b>.txt";
  const std::string inner = "<svg onload=alert(1) class=injected>";
  // Put into an address as it stands, the question mark would start a query, the hash a fragment,
  // %2e%2e would read as two dots, and the last percent sign begins no valid escape.
  const std::string odd = "a?b#c%2e%2e 100%.png";
  outside_png(folder / picture);
  outside_png(folder / odd);
  outside_write(folder / text, "<script>document.title='ran'</script>\n");
  outside_write(folder / inner / "deep.txt", "deep\n");
  start_program();
  // Counted before the project is opened, while none of the names is on the page, so that later
  // counts can subtract it.
  const int own = own_inline_scripts();
  auto injected = [&] { return js(kInjected).get<int>() - own; };

  submit_new_project("<i class=injected>Hostile</i>", folder);
  // Four rows, one for each file written above; the folders have no rows of their own.
  ASSERT_TRUE(until("document.getElementById('page-project').dataset.opened === '1' && "
                    "document.querySelectorAll('#changes-list li').length === 4",
                    "#create-error"));
  EXPECT_EQ(injected(), 0);
  EXPECT_EQ(js("return document.getElementById('project-name').textContent;"), "<i class=injected>Hostile</i>");
  json paths = js("return [...document.querySelectorAll('#changes-list li')].map(li => li.dataset.path).sort();");
  json want = json::array({text, inner + "/deep.txt", picture, odd});
  // Both sides are sorted, so the test does not depend on the order of the list.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(paths, want);

  // Both pictures' previews load by their names.
  for (const auto& name : {picture, odd}) {
    click_row(name);
    // An image element alone proves little: its natural width stays 0 until the picture has been
    // fetched and decoded.
    ASSERT_TRUE(until("document.querySelector('#changes-preview img.preview-image') && "
                      "document.querySelector('#changes-preview img.preview-image').naturalWidth > 0"))
        << name;
    EXPECT_EQ(injected(), 0) << name;
  }
  click_row(text);
  ASSERT_TRUE(until("document.getElementById('changes-preview').dataset.ready === '1'"));
  // The tag has to be found in the text itself; had it been read as markup, textContent would
  // leave it out.
  EXPECT_NE(js("return document.getElementById('changes-preview').textContent;").get<std::string>().find("<script>"),
            std::string::npos);
  EXPECT_EQ(injected(), 0);

  const std::string message = "<script>document.title='ran'</script><b class=injected>bold</b>";
  // Setting the value from script fires no input event, so one is sent by hand. The commit mark is
  // removed first, so the wait below can only see the mark of this commit.
  js("const m = document.getElementById('commit-message'); m.value = " + json(message).dump() +
     "; m.dispatchEvent(new Event('input')); delete document.getElementById('tab-changes').dataset.commit;"
     "document.getElementById('commit-button').click();");
  ASSERT_TRUE(until("document.getElementById('tab-changes').dataset.commit === 'done'", "#commit-error"));

  js("document.querySelector('#project-tabs button[data-tab=history]').click();");
  ASSERT_TRUE(until("document.querySelectorAll('#history-list li').length === 1", "#history-error"));
  // Equality with the whole message shows that no tag was taken out of it.
  EXPECT_EQ(js("return document.querySelector('#history-list .commit-message').textContent;"), message);
  js("document.querySelector('#history-list li').click();");
  ASSERT_TRUE(until("document.getElementById('commit-details').dataset.ready === '1'"));
  EXPECT_EQ(js("return document.getElementById('commit-details-message').textContent;"), message);
  EXPECT_EQ(injected(), 0);

  js("document.querySelector('#project-tabs button[data-tab=files]').click();");
  // The folder's name is itself markup, and this tab gives it a row of its own.
  ASSERT_TRUE(until("[...document.querySelectorAll('#tab-files li')].some(li => li.dataset.path === " +
                    json(inner).dump() + ")"));
  EXPECT_EQ(injected(), 0);

  const std::string branch = "\"><b class=injected>x";
  js("document.querySelector('#project-tabs button[data-tab=branches]').click();");
  ASSERT_TRUE(until("document.getElementById('branch-new-name')"));
  // The switch box is ticked, so the new branch also becomes the current one, whose name is read
  // from the project's header below.
  js("document.getElementById('branch-new-name').value = " + json(branch).dump() +
     "; document.getElementById('branch-new-switch').checked = true;"
     "document.getElementById('branch-create-submit').click();");
  // The space between the tag's parts becomes a dash, the name's one change.
  ASSERT_TRUE(until("[...document.querySelectorAll('#branch-list li')].some(li => li.dataset.branch === " +
                        json("\"><b-class=injected>x").dump() + ")", "#branches-error"));
  EXPECT_EQ(text_of("#project-branch"), "\"><b-class=injected>x");
  EXPECT_EQ(injected(), 0);
  // Checked last because the text file and the commit message both hold a script that would set
  // this title, whichever tab ran it.
  EXPECT_NE(js("return document.title;"), "ran");
}

}  // namespace
}  // namespace tw2::desktop
