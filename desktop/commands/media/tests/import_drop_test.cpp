/*
 * Checks how dropped files get their names and reach a project folder. A plan answers each name
 * with a free numbered one, or with null where the name can stay; open then returns a handle, raw
 * writes append to a file kept aside, and the closing write or close command puts the content
 * under its final name. The direct tests call the planner and the handle registry, while the
 * fixture goes through the installed commands, which share one registry of open handles.
 * Throughout, the destination must hold its old state or the complete new content, and refused
 * requests must leave the folder as it was.
 */
#include "tw2/commands/media/import_drop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <random>

#include "media_test_support.hpp"
#include "tw2/commands/media/frontend_commands.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

TEST(DropPlan, PicksTheNextFreeNumberedName) {
  tw2::testing::TempDir dir;
  const auto f = dir.path();
  // The entries mix letter case and digit widths on purpose: Shot_7.PNG counts as a sibling of
  // shot.png, and take_009 and take_9 carry the same number.
  for (const char* n : {"shot.png", "Shot_7.PNG", "take_009.exr", "take_9.exr", "take_010.exr", "a_.txt", ".gitignore", "clip.mov"})
    write_file(f / n, "x");
  fs::create_directory(f / "folder");
  struct Case {
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> answers;
  };
  // Numbering goes on from the highest sibling, not the first gap: 7 is taken for shot, so the
  // answer is 8 although 1 is free. The take files reach 010, giving 011 with the same width. In
  // a_.txt no digits follow the underscore, so it belongs to the base, and .gitignore has no
  // extension to keep. A name the folder does not hold gets nullopt even when repeated, while the
  // second clip.mov must avoid the clip_1.mov just given to the first.
  const Case cases[] = {
      {{"shot.png"}, {"shot_8.png"}},
      {{"take_009.exr"}, {"take_011.exr"}},
      {{"a_.txt"}, {"a__1.txt"}},
      {{".gitignore"}, {".gitignore_1"}},
      {{"folder"}, {"folder_1"}},
      {{"new.txt", "new.txt"}, {std::nullopt, std::nullopt}},
      {{"clip.mov", "clip.mov"}, {"clip_1.mov", "clip_2.mov"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_drop_plan_job(f, c.names), c.answers) << c.names[0];
  tw2::testing::TempDir other;
  write_file(other.path() / "shot.png", "x");
  // With no numbered sibling the count starts at 1.
  EXPECT_EQ(run_drop_plan_job(other.path(), {"shot.png"}), std::vector<std::optional<std::string>>{"shot_1.png"});
  write_file(other.path() / "take_9.exr", "x");
  write_file(other.path() / "take_010.exr", "x");
  // The dropped name has one digit but the answer has three: the width follows the sibling
  // take_010.exr.
  EXPECT_EQ(run_drop_plan_job(other.path(), {"take_9.exr"}), std::vector<std::optional<std::string>>{"take_011.exr"});
  // A folder that does not exist has no taken names, so the dropped name stays and no error is
  // raised.
  EXPECT_EQ(run_drop_plan_job(f / "missing", {"shot.png"}), std::vector<std::optional<std::string>>{std::nullopt});
}

TEST(DropPlan, NumbersAtTheTopGoOnAfterTheWholeName) {
  // 2^64 - 1 has no successor: adding one wrapped to 0, a name that may be taken.
  tw2::testing::TempDir dir;
  const auto f = dir.path();
  for (const char* n : {"a.png", "a_18446744073709551615.png", "b_18446744073709551615.png", "b_00000000000000000000.png",
                        "c.png", "c_18446744073709551614.png", "C_18446744073709551615.png", "c_18446744073709551615_4.png"})
    write_file(f / n, "x");
  struct Case {
    std::string name;
    std::string answer;
  };
  // Once the top number is taken, the whole numbered name becomes the new base and counting starts
  // again behind it: a_18446744073709551615 gives _1. For c.png that base already has a sibling
  // ending in _4, so the answer ends in _5, and it takes the capital C from the entry that holds
  // the top number.
  const Case cases[] = {
      {"a.png", "a_18446744073709551615_1.png"},
      {"b_18446744073709551615.png", "b_18446744073709551615_1.png"},
      {"b_00000000000000000000.png", "b_18446744073709551615_1.png"},
      {"c.png", "C_18446744073709551615_5.png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_drop_plan_job(f, {c.name}), std::vector<std::optional<std::string>>{c.answer}) << c.name;
}

class ImportDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<MediaState>();
    state->data_dir = h.context.data_dir;
    state->registry = h.context.registry;
    state->operations = h.context.operations;
    drops = std::make_shared<OpenDropRegistry>();
    // The commands and the tests share this registry, which keeps a handle alive between separate
    // open, write and close calls.
    install_import_drop_commands(h.dispatcher(), state, drops);
    // The frontend commands are needed too, because preview_op_finish ends the operation that
    // import_drop_start begins.
    install_frontend_commands(h.dispatcher(), state);
    root = h.dir.path() / "proj";
    fs::create_directories(root / "art");
    auto p = std::make_shared<OpenProject>();
    p->id = id = vcs::new_uuid_v4();
    p->root = root;
    p->name = "Proj";
    p->kind = ProjectKind::Vossel;
    h.context.registry->replace(p);
  }
  // Sends one chunk as a raw request, with the handle and the close flag in headers and the bytes
  // as the body, then blocks until the reply arrives. The reply callback refers to the local
  // promise, so the method must not return before it has run; a command that did not reply would
  // hang the test here.
  testing::Reply write(const std::string& handle, std::string body, bool close) {
    std::promise<testing::Reply> promise;
    auto future = promise.get_future();
    dispatch::Invoke invoke;
    invoke.command = "import_drop_write";
    dispatch::RawRequest raw;
    raw.headers.push_back({"x-handle", handle});
    if (close) raw.headers.push_back({"X-Close", "1"});
    raw.body = std::move(body);
    invoke.payload = std::move(raw);
    invoke.window = "main";
    invoke.reply = dispatch::IpcReply([&](bool ok, json v) { promise.set_value({ok, std::move(v), {}}); });
    EXPECT_TRUE(h.dispatcher().dispatch_ipc_command(invoke));
    return future.get();
  }
  std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::CommandHarness h;
  std::shared_ptr<MediaState> state;
  std::shared_ptr<OpenDropRegistry> drops;
  fs::path root;
  std::string id;
};

TEST_F(ImportDrop, ANewFileAppearsOnlyWhenClosed) {
  auto op = h.ok("import_drop_start", {{"projectId", id}, {"title", "Importing 1 file"}});
  ASSERT_TRUE(op.is_string());
  EXPECT_EQ(h.events().at(0).name, "op:started");
  // Null means the name is free and the file keeps it.
  EXPECT_EQ(h.ok("import_drop_plan", {{"projectId", id}, {"folder", "art"}, {"names", {"a.png"}}}), json::array({nullptr}));
  h.ok("import_drop_mkdir", {{"projectId", id}, {"path", "art/sub"}});
  auto handle = h.ok("import_drop_open", {{"projectId", id}, {"path", "art/sub/a.png"}, {"overwrite", false}});
  ASSERT_TRUE(handle.is_string());
  ASSERT_TRUE(write(handle, "hello ", false).ok);
  EXPECT_FALSE(fs::exists(root / "art/sub/a.png")) << "never a partial file under the destination's name";
  ASSERT_TRUE(write(handle, "world", true).ok);
  EXPECT_EQ(read_file(root / "art/sub/a.png"), "hello world");
  // The full listing also shows that the file written aside is gone after the close.
  EXPECT_EQ(names(root / "art/sub"), std::vector<std::string>{"a.png"});
  // The closing write ends the handle's life: a further write fails, whereas the close command
  // below accepts the same handle again.
  EXPECT_EQ(write(handle, "more", false).value, "unknown handle");
  EXPECT_EQ(h.ok("import_drop_close", {{"handle", handle}, {"discard", false}}), json(nullptr)) << "closing again is fine";
  h.ok("preview_op_finish", {{"id", op}});
  EXPECT_EQ(h.events().back().name, "op:finished");

  // Without overwrite, an existing destination is refused at the open, before any bytes are sent.
  auto taken = h.error("import_drop_open", {{"projectId", id}, {"path", "art/sub/a.png"}, {"overwrite", false}});
  EXPECT_EQ(taken, (root / "art/sub/a.png").string() + ": File exists");
}

TEST_F(ImportDrop, OverwritingKeepsTheOldFileUntilTheClose) {
  write_file(root / "art" / "b.txt", "old");
  auto handle = h.ok("import_drop_open", {{"projectId", id}, {"path", "art/b.txt"}, {"overwrite", true}});
  ASSERT_TRUE(write(handle, "new content", false).ok);
  EXPECT_EQ(read_file(root / "art" / "b.txt"), "old");
  // Discarding drops the eleven bytes already written and must leave the destination as it was.
  h.ok("import_drop_close", {{"handle", handle}, {"discard", true}});
  EXPECT_EQ(read_file(root / "art" / "b.txt"), "old");
  EXPECT_EQ(names(root / "art"), std::vector<std::string>{"b.txt"}) << "the temporary file went";

  handle = h.ok("import_drop_open", {{"projectId", id}, {"path", "art/b.txt"}, {"overwrite", true}});
  // An empty chunk is a normal write: it neither closes the handle nor ends the content, and the
  // next chunk still counts.
  ASSERT_TRUE(write(handle, "", false).ok);
  ASSERT_TRUE(write(handle, "replaced", false).ok);
  h.ok("import_drop_close", {{"handle", handle}, {"discard", false}});
  EXPECT_EQ(read_file(root / "art" / "b.txt"), "replaced");
}

// Overwriting a link replaces the link; the file it names, or the name it
// points to where nothing is, stays as it was.
TEST_F(ImportDrop, OverwritingALinkReplacesTheLinkItself) {
  write_file(root / "art" / "kept.txt", "kept");
  struct Case {
    const char* name;
    const char* points_to;
  };
  // The first link leads to an existing file, the second to a name where nothing is; writing
  // through either would change kept.txt or create gone.txt.
  const Case cases[] = {{"to-file.txt", "kept.txt"}, {"dangling.txt", "gone.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(c.points_to, root / "art" / c.name);
    auto handle = h.ok("import_drop_open", {{"projectId", id}, {"path", std::string("art/") + c.name}, {"overwrite", true}});
    ASSERT_TRUE(handle.is_string()) << handle;
    ASSERT_TRUE(write(handle.get<std::string>(), "dropped", true).ok);
    EXPECT_FALSE(fs::is_symlink(root / "art" / c.name));
    EXPECT_EQ(read_file(root / "art" / c.name), "dropped");
    EXPECT_EQ(read_file(root / "art" / "kept.txt"), "kept");
    // symlink_status does not follow links, so this holds only if nothing at all has that name,
    // not even a dangling link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "art" / "gone.txt")));
  }
}

// The file system allows names up to 255 bytes; the bytes written aside
// before the close must not lower that limit.
TEST_F(ImportDrop, NamesAtTheFileSystemLimitImport) {
  // 251 letters and the four bytes of .bin make exactly 255.
  const std::string longest = std::string(251, 'n') + ".bin";
  // The second round repeats the longest name over an existing file. The third name has 239 + 3 +
  // 9 + 2 = 253 bytes, with a three-byte character near the end, where a cut by bytes could split
  // it.
  for (const auto& [name, overwrite] : std::vector<std::pair<std::string, bool>>{
           {longest, false}, {longest, true}, {std::string(239, 'x') + "\xE6\x97\xA5" + std::string(9, 'y') + ".z", false}}) {
    SCOPED_TRACE(name.size());
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the open.
    if (overwrite) std::ofstream(root / "art" / name) << "old";
    auto handle = h.ok("import_drop_open", {{"projectId", id}, {"path", "art/" + name}, {"overwrite", overwrite}});
    ASSERT_TRUE(handle.is_string()) << handle;
    EXPECT_TRUE(write(handle.get<std::string>(), "new", false).ok);
    if (overwrite) {
      EXPECT_EQ(read_file(root / "art" / name), "old") << "kept until the close";
    }
    // An empty closing chunk finishes the file with what the earlier write delivered.
    EXPECT_TRUE(write(handle.get<std::string>(), "", true).ok);
    EXPECT_EQ(read_file(root / "art" / name), "new");
    EXPECT_EQ(names(root / "art"), std::vector<std::string>{name}) << "nothing left aside";
    // The next round lists the whole folder and expects a single name, so this file has to go.
    fs::remove(root / "art" / name);
  }
}

// Keeping both of two files whose name is at the limit: the numbered name
// the plan gives loses the end of its base (never inside a UTF-8 sequence),
// and the numbering goes on among the names of that shorter base.
TEST_F(ImportDrop, KeepingBothOfALongNameGivesANameTheFileSystemTakes) {
  std::string wide;  // 85 three-byte characters: 255 bytes
  for (int i = 0; i < 85; ++i) wide += "\xE6\x97\xA5";
  const std::string n249(249, 'n');
  // The suffix and extension must fit in 255 bytes. For n249_9.bin the next number needs
  // "_10.bin", seven bytes, so 248 letters remain. For the wide name "_1" leaves 253 bytes, but
  // characters take three each, so it is cut to 252 and the result has 254. In the last case the
  // extension is itself too long to keep whole, so the cut and the number go at the end of the
  // full name.
  const struct {
    std::string dropped;
    std::string answer;
  } cases[] = {
      {std::string(251, 'n') + ".bin", n249 + "_2.bin"},  // n249_1.bin is taken
      {n249 + "_9.bin", std::string(248, 'n') + "_10.bin"},
      {wide, wide.substr(0, 252) + "_1"},
      {"a." + std::string(253, 'e'), "a." + std::string(251, 'e') + "_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped);
    write_file(root / "art" / (n249 + "_1.bin"), "taken");
    write_file(root / "art" / c.dropped, "old");
    const json plan = h.ok("import_drop_plan", {{"projectId", id}, {"folder", "art"}, {"names", {c.dropped}}});
    ASSERT_TRUE(plan.is_array() && plan.size() == 1 && plan[0].is_string()) << plan.dump();
    const std::string answer = plan[0].get<std::string>();
    EXPECT_EQ(answer, c.answer);
    // Opening without overwrite shows two things at once: the planned name is free, and the file
    // system accepts its length.
    auto handle = h.call("import_drop_open", {{"projectId", id}, {"path", "art/" + answer}, {"overwrite", false}});
    ASSERT_TRUE(handle.ok && handle.value.is_string()) << handle.value.dump();
    EXPECT_TRUE(write(handle.value.get<std::string>(), "new", true).ok);
    EXPECT_EQ(read_file(root / "art" / answer), "new");
    EXPECT_EQ(read_file(root / "art" / c.dropped), "old");
    // Each round needs its siblings alone in the folder, since leftovers with the same base would
    // move the numbering on.
    fs::remove_all(root / "art");
    fs::create_directories(root / "art");
  }
}

TEST_F(ImportDrop, RefusesPathsNamesAndHandlesFromOutside) {
  // The last path starts inside the project and climbs out of it, so checking the first segment
  // would not be enough.
  for (const char* bad : {"../x", "/etc/x", "art/../../x"})
    EXPECT_EQ(h.error("import_drop_open", {{"projectId", id}, {"path", bad}, {"overwrite", false}}),
              std::string("invalid path: ") + bad);
  // The path link/evil has no ".." and looks like it is inside; only following the link shows that
  // it leaves the project, and the error text differs from the one above.
  fs::create_directory_symlink(h.dir.path(), root / "link");
  EXPECT_EQ(h.error("import_drop_mkdir", {{"projectId", id}, {"path", "link/evil"}}), "path link/evil is outside the project");
  // One bad name fails the whole plan, although the name before it is fine.
  EXPECT_EQ(h.error("import_drop_plan", {{"projectId", id}, {"folder", ""}, {"names", {"ok", "a/b"}}}), "invalid name: a/b");
  EXPECT_EQ(h.error("import_drop_plan", {{"projectId", id}, {"folder", ""}, {"names", {".."}}}), "invalid name: ..");
  // A handle that is not a UUID is reported as if the header were missing; a well-formed one that
  // was not issued gives the other text.
  EXPECT_EQ(write("not-a-uuid", "x", false).value, "missing x-handle header");
  EXPECT_EQ(write(vcs::new_uuid_v4(), "x", false).value, "unknown handle");
  auto other = vcs::new_uuid_v4();
  EXPECT_EQ(h.error("import_drop_mkdir", {{"projectId", other}, {"path", "x"}}), "project " + other + " is not open");
  EXPECT_EQ(h.ok("include_dropped_paths", {{"projectId", id}, {"paths", {"art"}}, {"isDir", {true}}}), json(nullptr));
  EXPECT_EQ(h.error("include_dropped_paths", {{"projectId", id}, {"paths", {"art"}}, {"isDir", json::array()}}),
            "paths and is_dir must be the same length");
  // Lists that do not pair up fail before the paths or the project are looked at.
  for (const auto& [project, bad] : {std::pair{id, "../x"}, std::pair{other, "art"}})
    EXPECT_EQ(h.error("include_dropped_paths", {{"projectId", project}, {"paths", {"art", bad}}, {"isDir", {true}}}),
              "paths and is_dir must be the same length")
        << bad;
  EXPECT_EQ(h.error("include_dropped_paths", {{"projectId", id}, {"paths", {1}}, {"isDir", {true}}}),
            "invalid args `paths` for command `include_dropped_paths`: invalid type: integer `1`, expected path string");
  // The three cases are a value that is no list, a null, and a list with an element of the wrong
  // type; the last message names the element rather than the list.
  const std::pair<json, std::string> bad_flags[] = {
      {"yes", "invalid type: string \"yes\", expected a sequence"},
      {nullptr, "invalid type: null, expected a sequence"},
      {json::array({1}), "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& [flags, reason] : bad_flags)
    EXPECT_EQ(h.error("include_dropped_paths", {{"projectId", id}, {"paths", {"art"}}, {"isDir", flags}}),
              "invalid args `isDir` for command `include_dropped_paths`: " + reason);
}

// The system would cut a path at a NUL byte and write to another file;
// a trailing "/" or "." must not make a folder of the file's name.
TEST_F(ImportDrop, PathsThatNameNoFileTouchNothing) {
  write_file(root / "art" / "b.txt", "old");
  // The lengths keep the bytes after the NUL: 5 + 1 + 1 = 7 for the name, 3 + 1 + 9 = 13 for the
  // folder path and 5 + 1 + 4 = 10 for the file.
  const std::string nul_name("b.txt\0x", 7), nul_folder("sub\0dir/a.png", 13), nul_file("art/n\0.png", 10);
  struct Case {
    std::string path;
    bool overwrite;
    std::string error;
  };
  // A NUL in the last part of the path is reported with the full path in front. One in the folder
  // part gives the bare system text, the same as import_drop_mkdir gives below.
  const Case cases[] = {
      {"art/" + nul_name, true, (root / "art").string() + "/" + nul_name + ": Invalid argument"},
      {"art/" + nul_name, false, (root / "art").string() + "/" + nul_name + ": Invalid argument"},
      {nul_file, false, root.string() + "/" + nul_file + ": Invalid argument"},
      {nul_folder, false, "Invalid argument"},
      {"art/new.png/", false, (root / "art/new.png/").string() + ": No such file or directory"},
      {"art/new.png/.", true, (root / "art/new.png/.").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.path).dump());
    EXPECT_EQ(h.error("import_drop_open", {{"projectId", id}, {"path", c.path}, {"overwrite", c.overwrite}}), c.error);
    // The listings are compared after each refusal, so a cut-off entry such as "sub", a folder
    // named new.png or a leftover file written aside would fail here.
    EXPECT_EQ(names(root), (std::vector<std::string>{"art"}));
    EXPECT_EQ(names(root / "art"), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(read_file(root / "art" / "b.txt"), "old");
  }
  for (const std::string& folder : {std::string("art/") + nul_name, nul_folder})
    EXPECT_EQ(h.error("import_drop_mkdir", {{"projectId", id}, {"path", folder}}), "Invalid argument");
  EXPECT_EQ(names(root / "art"), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(names(root), (std::vector<std::string>{"art"}));
  EXPECT_EQ(h.ok("import_drop_plan", {{"projectId", id}, {"folder", "art"}, {"names", {nul_name, "b.txt"}}}),
            json::array({nullptr, "b_1.txt"}))
      << "a name no entry can have is kept";
  // art holds b.txt, so cutting the folder at its NUL would have produced b_1.txt; null shows that
  // the name was not looked up there.
  EXPECT_EQ(h.ok("import_drop_plan", {{"projectId", id}, {"folder", std::string("art\0x", 5)}, {"names", {"b.txt"}}}),
            json::array({nullptr}));
}

// The check that an overwritten entry is writable never waits for a reader.
TEST_F(ImportDrop, OverwritingAPipeWithoutAReaderFailsAtOnce) {
  const fs::path pipe = root / "art" / "feed.bin";
  // Opening a pipe for writing blocks until something reads it. Opened without blocking it fails
  // at once with ENXIO, whose text is expected below, and the pipe must survive the failed
  // attempt.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
  EXPECT_EQ(h.error("import_drop_open", {{"projectId", id}, {"path", "art/feed.bin"}, {"overwrite", true}}),
            pipe.string() + ": No such device or address");
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_EQ(names(root / "art"), std::vector<std::string>{"feed.bin"});
}

TEST_F(ImportDrop, PlanningAndWritingRunOnTheBlockingPool) {
  std::vector<std::string> pooled;
  std::string running;
  // The hook runs each job inline and notes which command was in progress, so running has to be
  // set before every call.
  state->spawn_blocking = [&](std::function<void()> job) {
    pooled.push_back(running);
    job();
  };
  write_file(root / "art" / "c.txt", "x");
  running = "import_drop_plan";
  EXPECT_EQ(h.ok("import_drop_plan", {{"projectId", id}, {"folder", "art"}, {"names", {"c.txt"}}}), json::array({"c_1.txt"}));
  running = "import_drop_open";
  auto handle = h.ok("import_drop_open", {{"projectId", id}, {"path", "art/d.txt"}, {"overwrite", false}});
  ASSERT_TRUE(handle.is_string());
  running = "import_drop_write";
  ASSERT_TRUE(write(handle, "abc", true).ok);
  EXPECT_EQ(read_file(root / "art" / "d.txt"), "abc");
  // The open is absent from the list: it ran without handing a job to the hook, while planning and
  // writing handed over one job each.
  EXPECT_EQ(pooled, (std::vector<std::string>{"import_drop_plan", "import_drop_write"}));
}

// Another operation of the project refuses a drop, even one with nothing to include.
TEST_F(ImportDrop, ARunningOperationRefusesTheDrop) {
  // The operation is begun directly on the harness, under the project's id; its title Pull is what
  // the refusal quotes.
  auto running = h.operations->begin(operations::new_operation_record("pull", "pull", "Pull", id, "Proj"));
  ASSERT_TRUE(running);
  for (const json& paths : {json::array(), json{"art"}}) {
    // Braces around a single value build a one-element array here, so each flag list is as long as
    // its path list and the length check cannot be what refuses the drop.
    const json flags = paths.empty() ? json::array() : json{true};
    EXPECT_EQ(h.error("include_dropped_paths", {{"projectId", id}, {"paths", paths}, {"isDir", flags}}),
              "Another operation is running in this project (Pull). Try again when it has finished.")
        << paths.dump();
  }
  // Finishing the other operation frees the project, and the same empty drop that was refused now
  // succeeds.
  h.operations->finish(**running);
  EXPECT_EQ(h.ok("include_dropped_paths", {{"projectId", id}, {"paths", json::array()}, {"isDir", json::array()}}),
            json(nullptr));
}

// What the view change reports while it works reaches the drop's operation,
// and its failure text is the command's and the operation's.
TEST_F(ImportDrop, TheViewChangeReportsThroughItsOperation) {
  std::optional<std::string> failure;
  // The callback reads failure by reference at each call, so setting it between the two drops
  // turns the second into a failure without installing another hook.
  state->include_in_view = [&](const std::string&, const std::vector<std::string>&, const std::vector<bool>&,
                               OperationContext& context) -> std::expected<void, std::string> {
    vcs::try_send_progress(context.progress, vcs::progress_updates::Message{"Adding dropped files\u2026"});
    if (failure) return std::unexpected(*failure);
    return {};
  };
  const json drop = {{"projectId", id}, {"paths", {"art"}}, {"isDir", {true}}};
  EXPECT_EQ(h.ok("include_dropped_paths", drop), json(nullptr));
  failure = "The view filter cannot be read";
  EXPECT_EQ(h.error("include_dropped_paths", drop), *failure);
  // Progress texts and endings go into one list, so the comparison also proves their order: each
  // run reports its message before it ends.
  std::vector<std::string> seen;
  for (const auto& e : h.events()) {
    if (e.name == "op:progress") seen.push_back(e.payload["update"].value("description", ""));
    if (e.name == "op:finished") seen.push_back("finished");
    if (e.name == "op:failed") seen.push_back(e.payload["error"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Adding dropped files\u2026", "finished", "Adding dropped files\u2026",
                                            *failure}));
}

TEST(OpenDrops, IdleHandlesExpire) {
  tw2::testing::TempDir dir;
  auto now = std::chrono::steady_clock::now();
  // The registry reads time from this callback, so moving the local variable lets handles expire
  // without any sleeping.
  OpenDropRegistry drops(std::chrono::minutes(1), [&] { return now; });
  auto handle = drops.open(dir.path() / "a.bin", false);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(drops.write(*handle, "abc", false));
  now += std::chrono::seconds(59);
  ASSERT_TRUE(drops.write(*handle, "def", false)) << "use keeps it alive";
  // The limit counts from the last write: 59 seconds were within the minute, and 61 more without
  // use exceed it.
  now += std::chrono::seconds(61);
  // No write has touched the handle since it expired, so the count itself must already leave it
  // out.
  EXPECT_EQ(drops.size(), 0u);
  EXPECT_EQ(drops.write(*handle, "x", true).error(), "unknown handle");
  EXPECT_TRUE(fs::is_empty(dir.path())) << "its temporary file went with it";
}

// A writer killed at any moment of an import (between chunks, inside a
// write, while the file is finished) leaves either nothing or the whole file
// at the destination, never a truncated one. CI runs a small count;
// VOSSEL_KILL_ROUNDS (or TW2_KILL_LOOPS) sets the number of kills.
int drop_kill_rounds() {
  // The first variable that holds a positive number wins; text that atoi reads as zero or less is
  // passed over, so the default still applies.
  for (const char* name : {"TW2_KILL_LOOPS", "VOSSEL_KILL_ROUNDS"})
    if (const char* v = std::getenv(name); v && std::atoi(v) > 0) return std::atoi(v);
  return 10;
}

// Forks one writer per attempt, kills it after a random number of finished chunks and inspects the
// folder it leaves. The child sends one byte through a pipe for each chunk, which ties the kill to
// progress instead of elapsed time.
TEST(OpenDrops, AKilledImportNeverLeavesATruncatedFile) {
  const int rounds = drop_kill_rounds();
  // The fixed seed repeats the same sequence of wait counts in every run; where exactly the kill
  // lands within a chunk still varies.
  std::mt19937 random(7);
  const std::string chunk(65536, 'z');
  // 32 chunks of 65536 bytes make 2097152 bytes, the only size accepted at the destination.
  constexpr int kChunks = 32;
  int kills = 0, complete = 0;
  // A writer may finish before the signal reaches it, and such an attempt does not count. Twice
  // the wanted number of attempts bounds the loop: 10 kills get at most 20 tries.
  for (int attempt = 0; kills < rounds && attempt < 2 * rounds; ++attempt) {
    tw2::testing::TempDir dir;
    const auto dest = dir.path() / "dropped.bin";
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // The registry is created after the fork and belongs to the child alone. Every way out of
      // the child is _exit, which skips destructors and exit handlers, so the copied test process
      // does not run on.
      OpenDropRegistry drops;
      auto handle = drops.open(dest, false);
      if (!handle) ::_exit(2);
      for (int c = 0; c < kChunks; ++c) {
        // The final chunk, where c is 31, also closes the handle, so finishing the file happens
        // inside the last write and before its byte is sent.
        if (!drops.write(*handle, chunk, c + 1 == kChunks)) ::_exit(3);
        char b = 'c';
        if (::write(pipe_fds[1], &b, 1) != 1) ::_exit(4);
      }
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // Before the reply of the last chunk: the child is still importing.
    const int wait_chunks = std::uniform_int_distribution<int>(0, kChunks - 1)(random);
    for (int seen = 0; seen < wait_chunks;) {
      char b;
      // A read that returns no byte means the child has ended. That end is visible only because
      // the parent closed its own copy of the write end; otherwise this loop could block for good.
      if (::read(pipe_fds[0], &b, 1) != 1) break;
      ++seen;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipe_fds[0]);
    // Only a death by the signal counts; a child that had already exited makes the loop try again.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++kills;
    std::error_code ec;
    // Both outcomes are allowed: no destination, or one of full size if the kill came after the
    // file was put in place.
    if (fs::exists(dest, ec)) {
      EXPECT_EQ(fs::file_size(dest), chunk.size() * kChunks) << "attempt " << attempt;
      ++complete;
    }
    // A killed process cannot remove the file it was writing aside, so leftovers are accepted
    // here, but only with the .tmp ending that sets them apart from imported files.
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path() != dest) {
        EXPECT_TRUE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
      }
  }
  EXPECT_EQ(kills, rounds) << "the writers finished before they were killed";
  std::printf("%d kills during an import; %d left the whole file\n", kills, complete);
}

}  // namespace
}  // namespace tw2::commands::media
