/*
 * Drives the commands that read file contents (working copy, git revision, file outside a project)
 * and the one that loads diff versions, and checks the exact replies and errors. The tests share
 * the fixture's clone and command harness: they put files on disk or in git, call a command by
 * name and compare the JSON. Contents come back as text, as null with is_binary set, or as null
 * for text above 2,097,152 bytes, with the size told in each case. The diff tests also count
 * operation events, and some tests hold a call on a second thread with FIFOs.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "tw2/commands/vcs/file_content.hpp"
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

// A git-lfs pointer as it lies in a working copy that has not downloaded the object. The recorded
// size, 12345, differs from the length of this text, so a reply shows which of the two was taken.
constexpr std::string_view kPointer =
    "version https://git-lfs.github.com/spec/v1\n"
    "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n"
    "size 12345\n";

// 0xE9 alone is no valid UTF-8, and the JSON library throws on such bytes when it dumps them
// strictly. The reply carries U+FFFD (EF BF BD) in its place, while the size stays at the 4 bytes
// of the file, not the 6 of the replaced text.
TEST(FileContentReply, TextThatIsNotUtf8IsSentWithReplacements) {
  EXPECT_EQ(file_content_json(FileContent{std::string("caf\xe9"), 4, false}).dump(),
            "{\"content\":\"caf\xef\xbf\xbd\",\"is_binary\":false,\"size\":4}");
}

TEST_F(VcsCommandTest, WorkingCopyFileContents) {
  write_file(clones.mine / "notes.txt", "hello\n");
  write_file(clones.mine / "model.fbx", kPointer);
  write_file(clones.mine / "render..final.png", "png");
  // Well above the text limit: the content is left out, but the file still counts as text because
  // it holds no sign of binary data.
  write_file(clones.mine / "big.txt", std::string(3'000'000, 'x'));
  EXPECT_EQ(h.ok("get_working_copy_file", git_args({{"path", "notes.txt"}})),
            json({{"content", "hello\n"}, {"is_binary", false}, {"size", 6}}));
  EXPECT_EQ(h.ok("get_working_copy_file", git_args({{"path", "model.fbx"}})),
            json({{"content", nullptr}, {"is_binary", true}, {"size", 12345}}))
      << "an LFS pointer counts with the size it records";
  EXPECT_EQ(h.error("get_working_copy_file", git_args({{"path", "render..final.png"}})), "invalid path: render..final.png")
      << "two dots anywhere in the text are refused, also inside a name";
  EXPECT_EQ(h.ok("get_working_copy_file", git_args({{"path", "big.txt"}})),
            json({{"content", nullptr}, {"is_binary", false}, {"size", 3000000}}));
  // Builds UTF-16 text of odd length: the mark plus two-byte units grows to 3,000,002 bytes and is
  // then cut to 3,000,001, which leaves half a unit at the end. The explicit length 2 is needed
  // because a plain literal would stop at its NUL.
  std::string odd_mark = "\xFF\xFE";
  while (odd_mark.size() < 3'000'001) odd_mark += std::string_view("a\0", 2);
  odd_mark.resize(3'000'001);
  write_file(clones.mine / "wide.txt", odd_mark);
  EXPECT_EQ(h.ok("get_working_copy_file", git_args({{"path", "wide.txt"}})),
            json({{"content", nullptr}, {"is_binary", false}, {"size", 3'000'001}}))
      << "above the limit a byte-order mark decides, whatever the length";
  // The wording tells which check refused the path: a whole ".." segment gives this message, while
  // two dots inside a name gave "invalid path" above.
  EXPECT_EQ(h.error("get_working_copy_file", git_args({{"path", "docs/../secret.txt"}})),
            "Invalid project path: docs/../secret.txt");
  EXPECT_EQ(h.error("get_working_copy_file", git_args({{"path", "/etc/passwd"}})), "Invalid project path: /etc/passwd");
  // The project is looked up before the path is read: a closed one is named as such.
  EXPECT_EQ(h.error("get_working_copy_file", {{"projectId", kClosedProject}, {"path", "../x"}}),
            std::string("project ") + kClosedProject + " is not open");
  // The same path rule holds for a Vossel project, and a "." segment is refused as well as "..".
  EXPECT_EQ(h.error("get_working_copy_file", {{"projectId", kVosselProject}, {"path", "a/./b"}}),
            "Invalid project path: a/./b");
  // Only the system's part of the message is compared, as the rest of the wording is not fixed
  // here.
  EXPECT_NE(h.error("get_working_copy_file", git_args({{"path", "missing.txt"}})).find("No such file"), std::string::npos);
}

TEST_F(VcsCommandTest, FileAtRevisionAndResolvedRevisions) {
  write_file(clones.mine / "README.md", "changed\n");
  // The expected text is taken from git itself, with the final newline put back that git_line
  // leaves off. The edit above is not committed, so HEAD and the disk differ.
  auto old = git_line(clones.mine, {"show", "HEAD:README.md"}) + "\n";
  EXPECT_EQ(h.ok("get_file_at_rev", git_args({{"rev", "HEAD"}, {"path", "README.md"}}))["content"], old);
  // Staging makes the index differ from HEAD, so the next call can tell the two apart: HEAD still
  // has the old text, the index has "changed\n".
  git_ok(clones.mine, {"add", "README.md"});
  EXPECT_EQ(h.ok("get_file_at_rev", git_args({{"rev", ""}, {"path", "README.md"}}))["content"], "changed\n")
      << "an empty revision reads the index";
  EXPECT_NE(h.error("get_file_at_rev", git_args({{"rev", "HEAD"}, {"path", "nope.txt"}})).find("command failed"),
            std::string::npos);
  // Git would take a revision with a leading dash for an option, so it is refused by name and does
  // not end as a failed git command.
  EXPECT_EQ(h.error("get_file_at_rev", git_args({{"rev", "--output=x"}, {"path", "README.md"}})),
            "invalid revision: --output=x");
  EXPECT_EQ(h.ok("resolve_ref", git_args({{"rev", "HEAD"}})), git_line(clones.mine, {"rev-parse", "HEAD"}));
  EXPECT_NE(h.error("resolve_ref", git_args({{"rev", "HEAD:missing.txt"}})).find("command failed"), std::string::npos);
  // A Vossel revision comes back as it was given; naming a submodule for such a project is an
  // error.
  EXPECT_EQ(h.ok("resolve_ref", {{"projectId", kVosselProject}, {"rev", "r12"}}), "r12");
  EXPECT_EQ(h.error("resolve_ref", {{"projectId", kVosselProject}, {"rev", "r1"}, {"repo", "a"}}),
            "Vossel projects have no submodules.");
}

// The limit is inclusive: 2 * 1024 * 1024 = 2,097,152 bytes are shown, and one byte more leaves
// the content null. Size and is_binary are reported on both sides of it.
TEST_F(VcsCommandTest, FileAtRevisionUpToTheTextLimit) {
  struct Case {
    std::size_t bytes;
    bool shown;
  };
  for (const Case& c : {Case{2'097'152, true}, Case{2'097'153, false}}) {
    write_file(clones.mine / "limit.txt", std::string(c.bytes, 'a'));
    git_ok(clones.mine, {"add", "limit.txt"});
    git_ok(clones.mine, {"commit", "-q", "-m", "limit"});
    // Overwrites the disk copy after the commit, so a reply read from the working copy would show
    // 6 bytes and fail.
    write_file(clones.mine / "limit.txt", "later\n");
    const json reply = h.ok("get_file_at_rev", git_args({{"rev", "HEAD"}, {"path", "limit.txt"}}));
    EXPECT_EQ(reply["content"].is_string(), c.shown) << c.bytes;
    if (c.shown) {
      // Being a string is not enough: a text cut short would pass that check, so the length is
      // compared too.
      EXPECT_EQ(reply["content"].get_ref<const std::string&>().size(), c.bytes);
    }
    EXPECT_EQ(reply["is_binary"], false) << c.bytes;
    EXPECT_EQ(reply["size"], c.bytes);
  }
}

TEST_F(VcsCommandTest, ExternalFiles) {
  const auto file = clones.tmp.path() / "outside.txt";
  write_file(file, "twelve bytes");
  auto info = h.ok("describe_external_file", {{"path", file.string()}});
  EXPECT_EQ(info["filename"], "outside.txt");
  EXPECT_EQ(info["size"], 12);
  // The key holds the file size (12) at its start and the full path at its end. The part between
  // them is left open by the test.
  EXPECT_TRUE(info["thumbnail_key"].get<std::string>().starts_with("wc:12_"));
  EXPECT_TRUE(info["thumbnail_key"].get<std::string>().ends_with(":" + file.string()));
  EXPECT_EQ(h.error("describe_external_file", {{"path", clones.tmp.path().string()}}),
            clones.tmp.path().string() + " is not a file");
  EXPECT_EQ(h.ok("read_external_file_text", {{"path", file.string()}}),
            json({{"content", "twelve bytes"}, {"is_binary", false}, {"size", 12}}));
  // The same inclusive limit as for revisions, tried on one file that is rewritten with one byte
  // more.
  const auto exact = clones.tmp.path() / "exact.txt";
  write_file(exact, std::string(2'097'152, 'a'));
  EXPECT_TRUE(h.ok("read_external_file_text", {{"path", exact.string()}})["content"].is_string());
  write_file(exact, std::string(2'097'153, 'a'));
  EXPECT_TRUE(h.ok("read_external_file_text", {{"path", exact.string()}})["content"].is_null());
  EXPECT_FALSE(h.error("read_external_file_text", {{"path", (clones.tmp.path() / "none").string()}}).empty());
  // Above the limit the head decides: a UTF-16 text (NUL bytes after its
  // byte-order mark, even length) is text, a file the name marks binary is binary.
  struct Large {
    // The name is part of the case, because "rig.spine" is judged by its extension: its bytes are
    // all printable.
    const char* name;
    // Heads with NUL bytes are built with an explicit length, or the string would end at the first
    // NUL.
    std::string head;
    bool binary;
  } const large[] = {
      {"utf16.txt", std::string("\xFF\xFEh\0i\0", 6), false},
      {"utf16be.txt", std::string("\xFE\xFF\0h\0i", 6), false},
      {"zeros.txt", std::string("a\0b", 3), true},
      {"rig.spine", "{}", true},
      {"plain.txt", "text", false},
  };
  for (const auto& c : large) {
    const auto big = clones.tmp.path() / c.name;
    std::string bytes = c.head;
    // Pads with NUL where the head has one and with 'a' otherwise, so that the filling does not
    // change the kind of the head. The total is even and two bytes above the limit, so the UTF-16
    // cases consist of whole units.
    bytes.resize(2'097'154, c.head.find('\0') == std::string::npos ? 'a' : '\0');
    write_file(big, bytes);
    EXPECT_EQ(h.ok("read_external_file_text", {{"path", big.string()}}),
              json({{"content", nullptr}, {"is_binary", c.binary}, {"size", 2'097'154}}))
        << c.name;
  }
}

// A FIFO would block the read until a writer came, a device might never end:
// both are refused. A read that still blocks is released by opening the FIFO
// for writing, so that a failure cannot hang the run.
TEST_F(VcsCommandTest, FileReadsRefuseWhatIsNotAFile) {
  // One FIFO lies outside the clone and one inside, since one command takes an absolute path and
  // the other a path relative to the project.
  const auto outside = clones.tmp.path() / "pipe";
  ASSERT_EQ(::mkfifo(outside.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((clones.mine / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* command;
    json args;
    // The FIFO to open if the call hangs; empty for the device, where the open below simply fails.
    fs::path fifo;
    std::string error;
  } const cases[] = {
      {"read_external_file_text", {{"path", outside.string()}}, outside, outside.string() + " is not a file"},
      {"read_external_file_text", {{"path", "/dev/null"}}, {}, "/dev/null is not a file"},
      {"get_working_copy_file", git_args({{"path", "pipe"}}), clones.mine / "pipe", "pipe is not a file"},
  };
  for (const auto& c : cases) {
    // The call runs on its own thread so that the wait can have a time limit. The future from
    // std::async also waits in its destructor, so a blocked reader must be released before the
    // loop goes on.
    auto reply = std::async(std::launch::async, [&] { return h.call(c.command, c.args); });
    if (reply.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
      ADD_FAILURE() << c.command << " blocked on " << c.fifo;
      // With O_NONBLOCK this open fails at once if nobody has the FIFO open for reading, where a
      // plain open would block the test as well. Closing the writer then gives the reader its end
      // of file.
      const int writer = ::open(c.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    const auto r = reply.get();
    EXPECT_FALSE(r.ok) << c.command << " " << r.value.dump();
    EXPECT_EQ(r.value, json(c.error)) << c.command;
  }
}

TEST_F(VcsCommandTest, DiffContentWithoutDownloadsStartsNoOperation) {
  // Three ways to have nothing to download: no sides, a side without fetch_rev, and a Vossel
  // project even with a fetch_rev. Each replies null, and the event count after them covers all
  // three.
  EXPECT_EQ(h.ok("load_diff_content", git_args({{"filename", "a"}, {"sides", json::array()}})), json(nullptr));
  EXPECT_EQ(h.ok("load_diff_content", git_args({{"filename", "a"}, {"sides", {{{"rel_path", "README.md"}}}}})),
            json(nullptr));
  EXPECT_EQ(h.ok("load_diff_content", {{"projectId", kVosselProject}, {"filename", "a"},
                                       {"sides", {{{"rel_path", "x.exr"}, {"fetch_rev", "r1"}}}}}),
            json(nullptr));
  EXPECT_EQ(count_events("op:started"), 0u);
  EXPECT_EQ(h.error("load_diff_content", {{"projectId", kClosedProject}, {"filename", "a"},
                                          {"sides", {{"README.md", "HEAD", nullptr}}}}),
            std::string("project ") + kClosedProject + " is not open");
  // A side without its path is refused, and the error names the field that is lacking.
  EXPECT_NE(h.error("load_diff_content", git_args({{"filename", "a"}, {"sides", {{{"fetch_rev", "HEAD"}}}}}))
                .find("rel_path"),
            std::string::npos);
}

TEST_F(VcsCommandTest, DiffContentFetchesRevisionSidesInOneOperation) {
  auto reply = h.call("load_diff_content",
                      git_args({{"filename", "README.md"},
                                {"sides", {{{"rel_path", "README.md"}, {"fetch_rev", "HEAD"}, {"size", 3}}}}}));
  EXPECT_EQ(count_events("op:started"), 1u);
  // Kept in a local, as the iterator found below points into it.
  const auto events = h.events();
  auto started = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "op:started"; });
  ASSERT_NE(started, events.end());
  EXPECT_NE(started->payload.dump().find("Loading README.md"), std::string::npos) << started->payload.dump();
  // Whether the fetch works is left open here. Either way the operation must end once, with the
  // event that matches the reply.
  EXPECT_EQ(count_events(reply.ok ? "op:finished" : "op:failed"), 1u) << reply.value.dump();
}

// Without a remote nothing can be downloaded: the operation fails rather than
// reporting the versions as loaded.
TEST_F(VcsCommandTest, DiffContentFailsWithoutARemote) {
  git_ok(clones.mine, {"remote", "remove", "origin"});
  // The side is written as an array here, path then revision, where the test before used an object
  // with named fields.
  const auto text = h.error("load_diff_content",
                            git_args({{"filename", "README.md"}, {"sides", {{"README.md", "HEAD", nullptr}}}}));
  EXPECT_NE(text.find("fatal: this repository has no remote to download the file versions from"), std::string::npos)
      << text;
  EXPECT_EQ(count_events("op:started"), 1u);
  EXPECT_EQ(count_events("op:failed"), 1u);
  EXPECT_EQ(count_events("op:finished"), 0u);
}

// A cancelled load ends as cancelled, not as loaded: git-lfs is held until
// the command has answered, so only the cancellation can end it, as it must
// end a download whose server has stopped answering.
TEST_F(VcsCommandTest, CancelledDiffContentIsNotReportedAsLoaded) {
  const auto ready = clones.tmp.path() / "lfs-ready";
  const auto release = clones.tmp.path() / "lfs-release";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // Opening a FIFO for both reading and writing does not wait for the other end on Linux. It also
  // keeps a reader on "ready" and a writer on "release", so the script can open both without
  // blocking.
  const int ready_fd = ::open(ready.c_str(), O_RDWR | O_CLOEXEC);
  const int release_fd = ::open(release.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(ready_fd, 0);
  ASSERT_GE(release_fd, 0);
  // git finds a git-lfs that lies beside the git it was started as.
  const auto bin = clones.tmp.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(git::test::git_config()->git_path, bin / "git");
  // The script opens "release" on descriptor 3, writes to "ready" to tell that it runs, and then
  // sits in cat until "release" has no writer left. Its version line, which git waits for, comes
  // only after that.
  write_file(bin / "git-lfs", "#!/bin/sh\nexec 3<'" + release.string() + "'\necho go > '" + ready.string() +
                                  "'\ncat <&3 >/dev/null\necho 'git-lfs/3.3.0 (GitHub; linux amd64)'\n");
  // Git can start the script only if it is executable, which a freshly written file is not.
  fs::permissions(bin / "git-lfs", fs::perms::owner_all);
  // A copy, so that the configuration shared with the other tests keeps its own git path.
  auto config = std::make_shared<git::GitRunnerConfig>(*git::test::git_config());
  config->git_path = bin / "git";
  const std::string project = "12121212-2222-4333-8444-555555555555";
  // A second project on the same clone, since the runner handles are created from a configuration
  // and the fixture's project was not given this one.
  auto p = std::make_shared<OpenProject>();
  p->id = project;
  p->root = clones.mine;
  p->kind = ProjectKind::Git;
  p->name = "Held";
  p->git_handles = git::GitRunnerHandles::create(config);
  h.context.registry->insert_if_absent(p);

  // The call cannot return while git-lfs is held, so it runs on another thread and leaves this one
  // free to cancel.
  auto reply = std::async(std::launch::async, [&] {
    return h.call("load_diff_content", {{"projectId", project}, {"filename", "README.md"},
                                        {"sides", {{"README.md", "HEAD", nullptr}}}});
  });
  cancel_once_ready(ready_fd, "the fetch reached git-lfs");
  // The reply must be in before release_fd is closed. Closing it earlier would end the script's
  // cat, and the load could then end without the cancellation.
  const auto r = reply.get();
  ::close(release_fd);
  ::close(ready_fd);
  EXPECT_FALSE(r.ok) << r.value.dump();
  EXPECT_NE(r.value.dump().find("cancel"), std::string::npos) << r.value.dump();
  EXPECT_EQ(count_events("op:finished"), 0u);
}

}  // namespace
}  // namespace tw2::commands::vcs::test
