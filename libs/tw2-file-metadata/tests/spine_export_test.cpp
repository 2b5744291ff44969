/*
 * Runs the Spine export against a shell script that plays the editor, first through
 * run_spine_export and then through SpineExtractor with a worker pool. The fixture writes the
 * script and a small WebP picture, which the script hands out as the exported skeleton. The name
 * given to run picks the script's branch, and the script logs the settings of each launch so that
 * retries can be counted. The cases cover error texts, the time limit, leftover files and the
 * settings themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tw2/file_metadata/extractors/spine_export.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::file_metadata {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in Spine editor: behaviour by the project's file name; every run
// appends the settings' maxWidth to "runs" next to it.
struct SpineEditor : ::testing::Test {
  // Must stay the first member: editor and picture are built from its path, and members are
  // initialised in order of declaration.
  tw2::testing::TempDir dir;
  fs::path editor = dir.path() / "Spine";
  fs::path picture = dir.path() / "picture.webp";
  SpineExportOptions options;
  void SetUp() override {
    RgbaPicture p;
    p.width = 80, p.height = 40;
    // Four bytes per pixel, all 120; only the 80 by 40 size matters later.
    p.pixels.assign(80 * 40 * 4, 120);
    auto encoded = encode_thumbnail_webp(p, 80);
    ASSERT_TRUE(encoded);
    std::ofstream(picture, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded->bytes.data()), static_cast<std::streamsize>(encoded->bytes.size()));
    std::ofstream s(editor);
    // The script takes the project, output folder and settings file from its fourth, sixth and
    // eighth arguments, so the export's argument order is part of what is tested. The first
    // matching pattern wins, and a name that matches none exports normally. The octal escapes make
    // printf emit raw bytes: valid UTF-8 for umlaut, invalid sequences for overlong and surrogate.
    s << "#!/bin/sh\n"
      << "input=\"$4\"; out=\"$6\"; settings=\"$8\"\n"
      << "grep -o '\"maxWidth\": [0-9]*' \"$settings\" | grep -o '[0-9]*' >> '" << (dir.path() / "runs").string() << "'\n"
      << "grep -o '\"pot\": [a-z]*' \"$settings\" | grep -o '[a-z]*$' >> '" << (dir.path() / "pots").string() << "'\n"
      << "case \"$input\" in\n"
      << "  *fit*) echo 'ERROR: Image does not fit within max page size'; exit 1;;\n"
      << "  *pro*) echo 'Spine Professional is required' >&2; exit 1;;\n"
      << "  *err*) printf 'working\\nERROR:  Broken \"mesh\" \\\\ here \\nmore lines\\n'; exit 1;;\n"
      << "  *umlaut*) printf 'ERROR: zu gro\\303\\237 \\360\\237\\226\\274\\n'; exit 1;;\n"
      << "  *overlong*) printf 'ERROR: bad \\300\\257\\n'; exit 1;;\n"
      << "  *surrogate*) printf 'ERROR: bad \\355\\240\\200\\n'; exit 1;;\n"
      << "  *slow*) sleep 30;;\n"
      << "  *noskel*) touch \"$out/a.atlas\" \"$out/a.png\";;\n"
      << "  *dirout*) cp '" << picture.string() << "' \"$out/dirout.skel\";;\n"
      << "  *) cp '" << picture.string() << "' \"$out/hero.skel\"; touch \"$out/hero.atlas\";;\n"
      << "esac\n";
    // Flushes the script and lets go of it; Linux refuses to execute a file that is still open for
    // writing.
    s.close();
    fs::permissions(editor, fs::perms::owner_all);
    // The missing path comes first to show that the export moves on to the next candidate.
    options.editors = {dir.path() / "missing", editor};
  }
  std::expected<void, SpineExportError> run(const std::string& name) {
    const fs::path project = dir.path() / (name + ".spine");
    std::ofstream(project) << "x";
    const fs::path out = dir.path() / (name + "-export");
    fs::create_directories(out);
    return run_spine_export(project, out, options);
  }
  // A log that was never written reads as an empty list, because getline fails at once.
  std::vector<std::string> lines(const std::string& file) {
    std::ifstream in(dir.path() / file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(SpineEditor, ExportsAndTheirFailures) {
  ASSERT_TRUE(run("hero"));
  EXPECT_FALSE(fs::exists(dir.path() / "hero-export/_export_settings.json"));
  EXPECT_EQ(find_exported_skeleton(dir.path() / "hero-export"), dir.path() / "hero-export/hero.skel");
  // The hero run has already been logged, so both logs are cleared to leave only the launches for
  // "fit".
  fs::remove(dir.path() / "runs");
  fs::remove(dir.path() / "pots");
  auto big = run("fit");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().debug(), "Failed(\"Image does not fit within max page size\")");
  // A page that is too small is retried at the next size, 2048, 3072, then 4096; after the last
  // one the editor's message becomes the error.
  EXPECT_EQ(lines("runs"), (std::vector<std::string>{"2048", "3072", "4096"}));
  // Only the first attempt asks for "pot"; both larger ones turn it off.
  EXPECT_EQ(lines("pots"), (std::vector<std::string>{"true", "false", "false"}));
  // This message goes to stderr while the others go to stdout, so both streams have to be read.
  EXPECT_EQ(run("pro").error().kind, SpineExportError::Kind::ProfessionalRequired);
  // Only the ERROR line counts: the lines around it are dropped and the blanks at its ends are
  // trimmed. The extra backslashes come from debug(), which escapes quotes and backslashes.
  EXPECT_EQ(run("err").error().debug(), "Failed(\"Broken \\\"mesh\\\" \\\\ here\")");
  EXPECT_EQ(run("umlaut").error().debug(), "Failed(\"zu gro\xC3\x9F \xF0\x9F\x96\xBC\")");
  // Output that is not UTF-8 counts as none.
  for (const char* name : {"overlong", "surrogate"})
    EXPECT_EQ(run(name).error().debug(), "Failed(\"unknown Spine export error\")") << name;
  // Far below the script's 30 second sleep, so the run ends by the limit and not by itself.
  options.limit = 2s;
  EXPECT_EQ(run("slow").error().kind, SpineExportError::Kind::Timeout);
  options.editors = {dir.path() / "missing"};
  EXPECT_EQ(run("hero").error().kind, SpineExportError::Kind::NotInstalled);
}

// The settings file is the editor's input, not part of the export: however
// the run ends, the export folder holds only what the editor wrote.
TEST_F(SpineEditor, NoSettingsFileStaysInTheExportFolder) {
  const fs::path refused = dir.path() / "not-executable";
  std::ofstream(refused) << "#!/bin/sh\n";
  // The file exists but can't be executed, which tests the cleanup when the editor fails to start,
  // unlike a path that is simply missing.
  fs::permissions(refused, fs::perms::owner_read | fs::perms::owner_write);
  const struct {
    std::string name;
    std::vector<fs::path> editors;
    std::vector<std::string> left;
  } cases[] = {
      {"hero", {editor}, {"hero.atlas", "hero.skel"}},
      {"fit", {editor}, {}},
      {"pro", {editor}, {}},
      {"err", {editor}, {}},
      {"noskel", {editor}, {"a.atlas", "a.png"}},
      {"refused", {refused}, {}},
  };
  for (const auto& c : cases) {
    options.editors = c.editors;
    const auto exported = run(c.name);
    // An export without a .skel still succeeds at this level; the extractor is what turns it into
    // an error.
    EXPECT_EQ(bool(exported), c.name == "hero" || c.name == "noskel") << c.name;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path() / (c.name + "-export")))
      left.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before comparing.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.name;
  }
}

TEST_F(SpineEditor, TheSettingsFollowTheTemplate) {
  // ordered_json keeps the keys as written; the plain json type would sort them and make the check
  // for the first key meaningless.
  auto settings = nlohmann::ordered_json::parse(spine_export_settings(3072));
  EXPECT_EQ(settings.begin().key(), "class");
  EXPECT_EQ(settings["packAtlas"]["maxWidth"], 3072);
  EXPECT_EQ(settings["packAtlas"]["pot"], false);
  EXPECT_EQ(settings["packAtlas"]["scaleSuffix"], nlohmann::ordered_json::array({""}));
  EXPECT_TRUE(settings["packAtlas"]["webp"].is_null());
  // Checks the raw text, because parsing would hide the line breaks and the two-space indent.
  EXPECT_NE(spine_export_settings(2048).find("\n  \"extension\": \".skel\""), std::string::npos);
}

TEST_F(SpineEditor, TheExtractorRendersTheExportedSkeleton) {
  const fs::path project = dir.path() / "hero.spine";
  std::ofstream(project) << "x";
  // Without a worker pool the extractor answers "unsupported", even though the editor and the
  // project are both usable.
  EXPECT_EQ(SpineExtractor(nullptr, options).extract({}, 32, "spine", project.string()).error(),
            ExtractError::unsupported());
  auto pool = ThumbnailWorkerPool::create(TW2_THUMB_WORKER_STAND_IN);
  ASSERT_TRUE(pool);
  SpineExtractor extractor(*pool, options);
  auto out = extractor.extract({}, 32, "spine", project.string());
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->thumbnail);
  // The 80 by 40 picture fitted to an edge of 32 gives 32 by 16.
  EXPECT_EQ(out->thumbnail->width, 32u);
  EXPECT_EQ(out->thumbnail->height, 16u);
  const fs::path empty = dir.path() / "noskel.spine";
  std::ofstream(empty) << "x";
  EXPECT_EQ(extractor.extract({}, 32, "spine", empty.string()).error(),
            ExtractError::failed("spine export produced no .skel"));
  const fs::path pro = dir.path() / "pro.spine";
  std::ofstream(pro) << "x";
  EXPECT_EQ(extractor.extract({}, 32, "spine", pro.string()).error(),
            ExtractError::failed("spine export: ProfessionalRequired"));
  // A renderer that leaves a folder where the picture belongs.
  const fs::path folder_out = dir.path() / "dirout.spine";
  std::ofstream(folder_out) << "x";
  // The export itself succeeds here; the failure comes afterwards, when the renderer's output
  // turns out to be a folder, and is reported as an io error.
  out = extractor.extract({}, 32, "spine", folder_out.string());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ExtractErrorKind::io);
  EXPECT_TRUE(out.error().detail.ends_with(": not a regular file")) << out.error().detail;
}

}  // namespace
}  // namespace tw2::file_metadata
