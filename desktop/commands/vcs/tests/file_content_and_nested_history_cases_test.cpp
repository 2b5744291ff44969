// The edges of reading files outside the project and at revisions, and of
// the history and stash commands aimed at a nested repository: its paths,
// the titles of its operations and what never leaves it.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "nested_fixture.hpp"
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace content_nested_cases {

constexpr const char* kNestedProjectId = "33333333-3333-4444-8555-666666666666";
constexpr std::string_view kModelPointer =
    "version https://git-lfs.github.com/spec/v1\n"
    "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n"
    "size 12345\n";

// Sets access and modification time, splitting ms into whole seconds and nanoseconds: 2750 gives 2
// s and 750,000,000 ns. ms must not be negative, since a negative remainder is no valid nanosecond
// count. A failed ASSERT ends only this helper, not the test that called it.
void set_mtime_ms(const fs::path& file, std::int64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

using ContentCasesTest = VcsCommandTest;

TEST_F(ContentCasesTest, ExternalFilesByLinkBackslashAndModificationTime) {
  const auto dir = clones.tmp.path() / "outside";
  fs::create_directories(dir);
  // On POSIX a backslash is an ordinary character in a file name, so this is one file directly in
  // outside. The reply turns it into a slash in path and in the thumbnail key but keeps it in
  // filename.
  const auto file = dir / "back\\slash.txt";
  write_file(file, "twelve bytes");
  set_mtime_ms(file, 750);
  auto info = h.ok("describe_external_file", {{"path", file.string()}});
  std::string slashed = file.string();
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  EXPECT_EQ(info, json({{"path", slashed}, {"filename", "back\\slash.txt"}, {"thumbnail_key", "wc:12_750:" + slashed},
                        {"size", 12}}));
  set_mtime_ms(file, 2750);
  EXPECT_EQ(h.ok("describe_external_file", {{"path", file.string()}})["thumbnail_key"], "wc:12_2750:" + slashed)
      << "a new modification time is a new key";

  const auto link = dir / "link.txt";
  fs::create_symlink(file, link);
  info = h.ok("describe_external_file", {{"path", link.string()}});
  EXPECT_EQ(info["filename"], "link.txt");
  EXPECT_EQ(info["size"], 12) << "the link's target is described";
  EXPECT_EQ(h.ok("read_external_file_text", {{"path", link.string()}})["content"], "twelve bytes");

  const auto empty = dir / "empty.txt";
  write_file(empty, "");
  EXPECT_EQ(h.ok("read_external_file_text", {{"path", empty.string()}}),
            json({{"content", ""}, {"is_binary", false}, {"size", 0}}));
  const auto big = dir / "big.png";
  // The size is 2 MiB plus one byte. The content is plain letters, so neither a NUL nor broken
  // UTF-8 makes the reply binary, and the size still comes back in full.
  write_file(big, std::string(2'097'153, 'p'));
  EXPECT_EQ(h.ok("read_external_file_text", {{"path", big.string()}}),
            json({{"content", nullptr}, {"is_binary", true}, {"size", 2'097'153}}));
  EXPECT_EQ(h.error("read_external_file_text", {{"path", dir.string()}}), "Is a directory");
  EXPECT_TRUE(h.error("describe_external_file", {{"path", (dir / "none").string()}})
                  .starts_with("cannot read " + (dir / "none").string() + ": "));
}

// A path is taken whole: what follows a NUL byte names no other file than
// the one before it.
TEST_F(ContentCasesTest, PathsWithANulByteAreRefusedNotCutShort) {
  const auto file = clones.tmp.path() / "outside.txt";
  write_file(file, "outside");
  // Cut at its NUL, the third case's path would name this file and the read would succeed. Its
  // length of 12 is ten characters, the NUL and the x.
  write_file(clones.mine / "inside.txt", "inside");
  // The NUL is added as a counted string, because a plain literal holding just a NUL would append
  // nothing. Cut there, the path would name outside.txt, which exists, so a cut would show as a
  // success.
  const std::string outside = file.string() + std::string(1, '\0') + ".png";
  struct Case {
    const char* command;
    json args;
    std::string error;
  } const cases[] = {
      {"describe_external_file", {{"path", outside}}, "cannot read " + outside + ": Invalid argument"},
      {"read_external_file_text", {{"path", outside}}, "Invalid argument"},
      {"get_working_copy_file", git_args({{"path", std::string("inside.txt\0x", 12)}}), "Invalid argument"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.error(c.command, c.args), c.error) << c.command;
}

// One name is read as committed and as it lies on disk: the revision gives the 12345 from the
// pointer, the working copy the 16 bytes of its text. Both contents are plain text, so it is not
// their bytes that make them binary.
TEST_F(ContentCasesTest, FileAtRevisionKeepsLfsPointersOfBinaryNames) {
  write_file(clones.mine / "model.fbx", kModelPointer);
  commit_all(clones.mine, "pointer");
  write_file(clones.mine / "model.fbx", "real content now");
  EXPECT_EQ(h.ok("get_file_at_rev", git_args({{"rev", "HEAD"}, {"path", "model.fbx"}})),
            json({{"content", nullptr}, {"is_binary", true}, {"size", 12345}}))
      << "an LFS file at a revision is its pointer's size, nothing downloaded";
  EXPECT_EQ(h.ok("get_working_copy_file", git_args({{"path", "model.fbx"}})),
            json({{"content", nullptr}, {"is_binary", true}, {"size", 16}}))
      << "fetched content counts with its own length";
  EXPECT_EQ(h.error("get_working_copy_file", git_args({{"path", "./model.fbx"}})), "Invalid project path: ./model.fbx");
  fs::create_directories(clones.mine / "art");
  EXPECT_EQ(h.error("get_working_copy_file", git_args({{"path", "art"}})), "Is a directory");
}

// A folder at a revision is no file: its stored tree never comes back as a
// binary file's content, whatever the folder's name.
TEST_F(ContentCasesTest, FileAtRevisionRefusesAFolder) {
  write_file(clones.mine / "docs" / "a.txt", "a\n");
  write_file(clones.mine / "art.psd" / "layer.txt", "l\n");
  write_file(clones.mine / "data.raw", std::string("r\0w", 3));
  commit_all(clones.mine, "folders");
  struct Case {
    const char* path;
    std::optional<json> reply;  // none: refused
  };
  // The folder art.psd is named like a binary file, while data.raw shows that a real file with
  // binary content still gets its size.
  const Case cases[] = {
      {"docs", std::nullopt},
      {"art.psd", std::nullopt},
      {"docs/a.txt", json({{"content", "a\n"}, {"is_binary", false}, {"size", 2}})},
      {"data.raw", json({{"content", nullptr}, {"is_binary", true}, {"size", 3}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const json args = git_args({{"rev", "HEAD"}, {"path", c.path}});
    if (c.reply) {
      EXPECT_EQ(h.ok("get_file_at_rev", args), *c.reply);
    } else {
      const std::string text = h.error("get_file_at_rev", args);
      EXPECT_NE(text.find("command failed"), std::string::npos) << text;
    }
  }
}

TEST_F(ContentCasesTest, DiffContentRefusesAPathOutsideThePlainComponents) {
  for (const char* bad : {"../x.png", "/etc/x.png", "./x.png", "art/../../x.png"}) {
    SCOPED_TRACE(bad);
    // The good side comes first, so the bad one must be found before any fetch for the first
    // begins.
    const json sides = {{{"rel_path", "README.md"}, {"fetch_rev", "HEAD"}}, {{"rel_path", bad}, {"fetch_rev", "HEAD"}}};
    EXPECT_EQ(h.error("load_diff_content", git_args({{"filename", "x.png"}, {"sides", sides}})),
              std::string("Invalid project path: ") + bad);
  }
  EXPECT_EQ(h.ok("load_diff_content", git_args({{"filename", "x.png"}, {"sides", {{{"rel_path", "../x.png"}}}}})),
            json(nullptr))
      << "a side without a revision is not looked at";
  EXPECT_EQ(count_events("op:started"), 0u);
}

// Adds a second open project whose work tree holds a nested repository at libs/mid. The base class
// is constructed first, so clones.tmp exists when the nested project is made below it, and the
// project is opened in the body, once nested.work is known.
class NestedCasesTest : public VcsCommandTest {
 protected:
  NestedCasesTest() : nested(make_nested_project(clones.tmp.path() / "nested")) {
    open(kNestedProjectId, ProjectKind::Git, nested.work);
  }
  json args(json extra) {
    extra["projectId"] = kNestedProjectId;
    extra["repo"] = "libs/mid";
    return extra;
  }
  std::string started_titles() {
    std::string titles;
    for (const auto& e : h.events())
      if (e.name == "op:started") titles += e.payload.dump() + "\n";
    return titles;
  }
  NestedProject nested;
};

TEST_F(NestedCasesTest, CheckoutStashFilesOfANestedRepository) {
  const std::string committed = read_file(nested.mid() / "mid.txt");
  write_file(nested.mid() / "mid.txt", "stashed\n");
  // The stash puts mid.txt back to its committed text, so the stashed text found later can only
  // come from the checkout.
  git_ok(nested.mid(), {"stash", "push", "-q", "-m", "s"});
  // Paths count from the project's root, not from the nested repository. The path libs/mid names
  // the repository itself and no file inside it, and libs/mid/../x.png has the right prefix but
  // leaves it again.
  for (const char* outside : {"../x.png", "/abs/x.png", "libs/mid", "art/a.txt", "libs/mid/../x.png"}) {
    SCOPED_TRACE(outside);
    const std::string text = h.error("checkout_stash_files", args({{"index", 0}, {"paths", {outside}}}));
    EXPECT_EQ(text, std::string(outside) + " is not inside mid");
  }
  EXPECT_EQ(count_events("op:started"), 0u) << "refused before any operation";
  EXPECT_EQ(h.ok("checkout_stash_files", args({{"index", 0}, {"paths", {"libs/mid/mid.txt"}}})), json(nullptr));
  EXPECT_EQ(read_file(nested.mid() / "mid.txt"), "stashed\n");
  EXPECT_NE(started_titles().find("mid: Checkout Stash Files"), std::string::npos) << started_titles();
  EXPECT_EQ(git_line(nested.mid(), {"stash", "list", "--format=%s"}), "On main: s") << "the stash stays";
  // Guards the content check above: had the committed text been the same, reading it back would
  // prove nothing.
  EXPECT_NE(committed, "stashed\n");
}

TEST_F(NestedCasesTest, HistoryRewritesOfANestedRepositoryKeepItsPaths) {
  const std::string oid(64, 'd');
  write_file(nested.mid() / "art" / "m.fbx",
             "version https://git-lfs.github.com/spec/v1\noid sha256:" + oid + "\nsize 5\n");
  write_file(nested.mid() / "notes.txt", "n\n");
  const std::string local = commit_all(nested.mid(), "local in mid");
  EXPECT_EQ(h.ok("lfs_files_in_unpushed_commits", args({{"oids", {oid}}})),
            json::array({{{"path", "art/m.fbx"}, {"oid", oid}, {"size", 5}}}))
      << "paths stay relative to the nested repository";

  if (!git_run(nested.mid(), {"rev-parse", "--verify", "-q", "@{upstream}"}))
    git_ok(nested.mid(), {"branch", "-q", "--set-upstream-to=origin/main"});
  // This command takes paths from the project's root, unlike the reply above, which gives them
  // from the nested repository. The file leaves the commit but stays on disk.
  EXPECT_EQ(h.ok("remove_files_from_unpushed_commits", args({{"paths", {"libs/mid/notes.txt"}}})), json(nullptr));
  EXPECT_TRUE(fs::exists(nested.mid() / "notes.txt"));
  EXPECT_EQ(git_run(nested.mid(), {"cat-file", "-e", "HEAD:notes.txt"}).has_value(), false);
  EXPECT_NE(started_titles().find("mid: Remove files from commits"), std::string::npos) << started_titles();

  auto broker = h.context.registry->get(kNestedProjectId)->prompts;
  // Answers a prompt with Continue as soon as it is forwarded, so the dissolve does not wait for a
  // user.
  broker->set_forwarder([broker](const commands::PromptRequest& r) { broker->respond(r.id, commands::PromptResponse::Continue); });
  // Removing the file rewrote the commit, so the id in local no longer names the tip and the
  // dissolve needs the new one.
  const std::string rewritten = git_line(nested.mid(), {"rev-parse", "HEAD"});
  EXPECT_NE(rewritten, local);
  EXPECT_EQ(h.ok("dissolve_commits", args({{"commitIds", {rewritten}}})), true);
  EXPECT_NE(started_titles().find("mid: Dissolve"), std::string::npos) << started_titles();
  // The dissolved commit's change is left staged. Only the pointer is listed, since notes.txt had
  // already been taken out of the commit.
  EXPECT_EQ(git_line(nested.mid(), {"diff", "--cached", "--name-only"}), "art/m.fbx");
}


// One git-lfs run per repository and revision, the root repository first,
// each run filling its share of the bar by weight; every repository's bar
// starts again from 0.
TEST_F(NestedCasesTest, DiffContentGroupsFetchesByRepositoryAndRevision) {
  const auto bin = clones.tmp.path() / "bin";
  const auto calls = clones.tmp.path() / "lfs-calls";
  fs::create_directories(bin);
  // Git and the script share one folder, and git_path points there, so that this git-lfs is the
  // one that runs.
  fs::create_symlink(git::test::git_config()->git_path, bin / "git");
  // The script answers the version question and exits before it logs, so the log holds only the
  // fetches, each with the folder it ran in. Its two progress lines, 50% and 100%, go to stderr.
  write_file(bin / "git-lfs", "#!/bin/sh\n"
                              "if [ \"$1\" = version ]; then echo 'git-lfs/3.3.0 (GitHub; linux amd64)'; exit 0; fi\n"
                              "echo \"$(basename \"$PWD\") $*\" >> '" + calls.string() + "'\n"
                              "echo 'Downloading LFS objects:  50% (1/2), 5 B' >&2\n"
                              "echo 'Downloading LFS objects: 100% (2/2), 10 B' >&2\n");
  fs::permissions(bin / "git-lfs", fs::perms::owner_all);
  // A copy, so that the new git_path does not reach the shared test configuration.
  auto config = std::make_shared<git::GitRunnerConfig>(*git::test::git_config());
  config->git_path = bin / "git";
  const std::string project = "44444444-3333-4444-8555-666666666666";
  auto p = std::make_shared<OpenProject>();
  p->id = project;
  p->root = nested.work;
  p->kind = ProjectKind::Git;
  p->name = "Stand-in";
  p->git_handles = git::GitRunnerHandles::create(config);
  h.context.registry->insert_if_absent(p);

  // Sides come as arrays of path, revision and size or as objects. The nested repository is listed
  // first yet must be fetched last, and art/b.txt has no revision and is skipped.
  const json sides = {{"libs/mid/mid.txt", "HEAD", nullptr},
                      {{"rel_path", "README.md"}, {"fetch_rev", "HEAD"}, {"size", 300}},
                      {"art/a.txt", "main", 100},
                      {"art/b.txt", nullptr, 5},
                      {"libs/mid/mid.txt", "HEAD", 0}};
  EXPECT_EQ(h.ok("load_diff_content", {{"projectId", project}, {"filename", "a.txt"}, {"sides", sides}}),
            json(nullptr));
  EXPECT_EQ(read_file(calls),
            "work fetch origin HEAD -I README.md\n"
            "work fetch origin main -I art/a.txt\n"
            "mid fetch origin HEAD -I mid.txt,mid.txt\n");
  std::vector<std::string> progress;
  for (const auto& e : h.events()) {
    if (e.name != "op:progress") continue;
    const auto& u = e.payload["update"];
    if (u.value("description", "") == "Downloading file versions") progress.emplace_back("start");
    if (u.contains("progress")) progress.push_back(std::to_string(std::lround(u["progress"].get<double>() * 100)));
  }
  // The root's weights are 300 and 100. Half of the first run is 150 of 400, 37.5, rounded to 38,
  // and its end 75; half of the second is 350 of 400, 87.5, rounded to 88, and its end 100. The
  // nested repository has a single run, so it shows 50 and 100 whatever its weight. Each bar
  // closes with one more 100.
  EXPECT_EQ(progress, (std::vector<std::string>{"start", "38", "75", "88", "100", "100", "start", "50", "100", "100"}));
  EXPECT_EQ(count_events("op:started"), 1u);
  EXPECT_NE(started_titles().find("\"title\":\"Loading a.txt\""), std::string::npos) << started_titles();
}

}  // namespace content_nested_cases
}  // namespace tw2::commands::vcs::test
