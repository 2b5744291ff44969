/*
 * Checks how a USD file becomes a GLB: an external program writes it, then it is repaired in place
 * and its animation names are read. The GlbFixUp tests write small containers to a temporary file,
 * run the repair and compare header, chunks and JSON with what is expected. The Usdcat fixture
 * puts a shell script where the program is looked for, so the script decides output, exit status
 * and lifetime. The process tests also look at what is left running after the call.
 */
#include "tw2/commands/media/usd_convert.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "media_test_support.hpp"
#include "tw2/testing/temp_dir.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/process_leaks.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using namespace test_support;
const auto read_all = read_file;

// The JSON begins at byte 20, after the 12-byte file header and the 8-byte chunk head; the length
// at byte 12 says where it ends.
json glb_json(const fs::path& p) {
  auto b = read_all(p);
  return json::parse(b.substr(20, u32_at(b, 12)));
}

constexpr const char* kMesh = R"({"meshes":[{"primitives":[{"attributes":{}}]}]})";

class GlbFixUp : public ::testing::Test {
 protected:
  tw2::testing::TempDir dir;
  fs::path file = dir.path() / "out.tmp.glb";
};

TEST_F(GlbFixUp, RefusesWhatIsNoGlbOrHasNoGeometry) {
  struct Case {
    std::string bytes, error;
  };
  std::string bad_length = make_glb(kMesh, "");
  // Byte 12 is the low byte of the little-endian JSON length. 0xff makes that at least 255, past
  // the end of this small container, while the magic stays right.
  bad_length[12] = char(0xff);
  const Case cases[] = {
      {"glTF", "output is not a GLB"},
      {std::string(24, 'x'), "output is not a GLB"},
      {bad_length, "GLB JSON chunk out of bounds"},
      {make_glb("{nope", ""), "GLB JSON parse: "},
      {make_glb(R"({"meshes":[{"primitives":[]}]})", ""),
       "the USD stage flattened to no geometry - referenced layers or textures are probably not available locally"},
      {make_glb(R"({"meshes":[]})", ""), "the USD stage flattened"},
  };
  for (const auto& c : cases) {
    write_file(file, c.bytes);
    auto r = fix_up_usd_glb(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_EQ(read_all(file), c.bytes) << "left untouched";
  }
  fs::remove(file);
  EXPECT_FALSE(fix_up_usd_glb(file));
}

// The container's lengths are 32-bit: a rewritten GLB they cannot hold is
// refused instead of getting a wrapped total.
TEST(GlbContainerHead, HoldsLengthsUpTo32BitsAndRefusesLarger) {
  constexpr std::uint64_t kMax = 0xFFFFFFFFULL;
  struct Case {
    std::uint64_t json, rest;
    bool fits;
  };
  // The total is 20 + json + rest. A rest of 2^32 + 5 cut to 32 bits would be 5 and pass as a
  // total of 73. A JSON length of kMax - 19 fits its own field, but the total is 2^32. With 2^64 -
  // 1 the 64-bit sum itself wraps, 20 + (2^64 - 1) giving 19, so a check made after adding would
  // accept it.
  const Case cases[] = {
      {48, 0, true},
      {48, 1000, true},
      {kMax - 20 - 48, 48, true},  // a total of exactly 2^32 - 1
      {48, kMax - 20 - 48 + 1, false},
      {48, (std::uint64_t{1} << 32) + 5, false},
      {(std::uint64_t{1} << 32) + 5, 0, false},
      {kMax - 19, 0, false},
      {std::numeric_limits<std::uint64_t>::max(), 0, false},
      {48, std::numeric_limits<std::uint64_t>::max(), false},
  };
  for (const auto& c : cases) {
    auto head = glb_container_head(c.json, c.rest);
    ASSERT_EQ(head.has_value(), c.fits) << c.json << " + " << c.rest;
    if (!c.fits) {
      EXPECT_EQ(head.error(), "GLB too large: " + std::to_string(c.json) + " bytes of JSON and " +
                                  std::to_string(c.rest) + " bytes after it do not fit its 32-bit length");
      continue;
    }
    ASSERT_EQ(head->size(), 20u);
    EXPECT_EQ(head->substr(0, 4), "glTF");
    EXPECT_EQ(u32_at(*head, 4), 2u);
    EXPECT_EQ(u32_at(*head, 8), 20 + c.json + c.rest);
    EXPECT_EQ(u32_at(*head, 12), c.json);
    EXPECT_EQ(head->substr(16, 4), "JSON");
  }
}

TEST_F(GlbFixUp, AnOutputThatCannotBeReadGivesTheSystemsText) {
  // A folder opens but cannot be read.
  fs::create_directories(file);
  auto fixed = fix_up_usd_glb(file);
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error(), "Is a directory");
  auto names = read_glb_animation_names(file);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error(), "Is a directory");
}

TEST_F(GlbFixUp, AFailedWriteGivesTheSystemsText) {
  write_file(file, make_glb(kMesh, ""));
  // A file size limit below the rewritten file makes the write itself fail.
  struct Limit {
    rlimit old{};
    // This initializer runs before the constructor body, so the signal is already ignored when the
    // limit drops. Its default action would end the test process; ignored, it leaves the write to
    // fail with EFBIG.
    void (*old_handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    Limit() {
      ::getrlimit(RLIMIT_FSIZE, &old);
      rlimit low = old;
      // Even the 20 bytes of GLB head exceed 16. The hard limit stays, so the destructor may raise
      // the soft one again.
      low.rlim_cur = 16;
      ::setrlimit(RLIMIT_FSIZE, &low);
    }
    ~Limit() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, old_handler);
    }
  };
  std::expected<void, std::string> fixed;
  {
    // The limit holds for the whole process, so it is lifted before the assertions, whose output
    // may go to a file too.
    Limit limit;
    fixed = fix_up_usd_glb(file);
  }
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error(), "File too large");
}

TEST_F(GlbFixUp, MipmapsLinearSamplingAndMovesSkinnedNodesToTheRoot) {
  json doc = json::parse(kMesh);
  doc["samplers"] = json::parse(R"([{"minFilter":9729},{"minFilter":9729.0},{"minFilter":9728},{"magFilter":9729}])");
  // Node 1 is the skinned one and hangs below both node 0 and node 3. It has to leave both child
  // lists and lose its own matrix and translation.
  doc["nodes"] = json::parse(R"([{"children":[1,2]},{"skin":0,"mesh":0,"matrix":[1,0,0,0,0,1,0,0,0,0,1,0,5,5,5,1],
      "translation":[1,2,3]},{"name":"keep"},{"children":[1]}])");
  // Scene 0 reaches node 1 through node 0 and so gets it as a new root. Scene 1 already lists it
  // and must not list it twice; scene 2 has no list and gets none.
  doc["scenes"] = json::parse(R"([{"nodes":[0]},{"nodes":[1,0]},{"name":"empty"}])");
  std::string bin = "ABCDEFGH";
  write_file(file, make_glb(doc.dump(), bin));
  ASSERT_TRUE(fix_up_usd_glb(file));

  auto bytes = read_all(file);
  ASSERT_EQ(bytes.compare(0, 4, "glTF"), 0);
  EXPECT_EQ(u32_at(bytes, 4), 2u);
  const auto json_len = u32_at(bytes, 12);
  EXPECT_EQ(json_len % 4, 0u);
  EXPECT_EQ(u32_at(bytes, 8), bytes.size());
  EXPECT_EQ(bytes.substr(16, 4), "JSON");
  EXPECT_EQ(bytes.substr(20 + json_len + 8), bin) << "the BIN chunk is copied unchanged";

  auto out = glb_json(file);
  EXPECT_EQ(out["samplers"][0]["minFilter"], 9987);
  EXPECT_TRUE(out["samplers"][1]["minFilter"].is_number_float());
  EXPECT_EQ(out["samplers"][2]["minFilter"], 9728);
  EXPECT_EQ(out["nodes"][0]["children"], json::parse("[2]"));
  EXPECT_FALSE(out["nodes"][1].contains("matrix"));
  EXPECT_FALSE(out["nodes"][1].contains("translation"));
  // Node 1 was the sole child here, and glTF does not allow an empty children array, so the key
  // goes too.
  EXPECT_FALSE(out["nodes"][3].contains("children"));
  EXPECT_EQ(out["scenes"][0]["nodes"], json::parse("[0,1]"));
  EXPECT_EQ(out["scenes"][1]["nodes"], json::parse("[1,0]"));
  EXPECT_FALSE(out["scenes"][2].contains("nodes"));
}

TEST_F(GlbFixUp, PadsTheJsonWithSpaces) {
  // 13 bytes of compact JSON become 16.
  const std::string text = R"({"meshes":[{"primitives":[1]}]})";
  write_file(file, make_glb(text, "abcd"));
  ASSERT_TRUE(fix_up_usd_glb(file));
  auto bytes = read_all(file);
  const auto len = u32_at(bytes, 12);
  // The text has 31 bytes, so the length becomes (31 + 3) / 4 * 4 = 32, with one space at the end.
  EXPECT_EQ(len, (text.size() + 3) / 4 * 4);
  EXPECT_EQ(bytes.substr(20 + text.size(), len - text.size()), std::string(len - text.size(), ' '));
  EXPECT_EQ(u32_at(bytes, 8), 20 + len + 12);
}

TEST_F(GlbFixUp, ListsAnimationNames) {
  json doc = json::parse(kMesh);
  // A missing name and one that is not a string are replaced by the 1-based position, so index 1
  // becomes "Animation 2". An empty string stays as it is.
  doc["animations"] = json::parse(R"([{"name":"Walk"},{},{"name":5},{"name":""}])");
  write_file(file, make_glb(doc.dump(), ""));
  auto names = read_glb_animation_names(file);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"Walk", "Animation 2", "Animation 3", ""}));
  write_file(file, make_glb(kMesh, ""));
  EXPECT_TRUE(read_glb_animation_names(file)->empty());
}

// A stand-in of the USD tool: a shell script in "bin/usdcat" of a tool folder.
class Usdcat : public ::testing::Test {
 protected:
  // A second call replaces the script, so one test can go through several behaviours. Scripts name
  // programs by absolute path because their PATH holds just the tool's own folders.
  fs::path tool(const std::string& body) {
    fs::create_directories(tools / "bin");
    auto script = tools / "bin" / "usdcat";
    write_file(script, "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return tools;
  }
  std::expected<std::vector<std::string>, std::string> run(const fs::path& src, std::function<bool()> cancel = {},
                                                           UsdcatLimits limits = {}) {
    return convert_usd_with_usdcat(src, out, tools, cancel ? cancel : [] { return false; }, limits);
  }
  tw2::testing::TempDir dir;
  fs::path tools = dir.path() / "usd";
  fs::path out = dir.path() / "k-static.x.tmp.glb";
};

TEST_F(Usdcat, WithoutTheToolFolderTheConversionIsUnavailable) {
  auto r = convert_usd_with_usdcat("a.usd", out, std::nullopt, [] { return false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "USD sidecar is not bundled - USD conversion unavailable");
}

TEST_F(Usdcat, AFolderWithAColonIsRefusedBeforeAnythingRuns) {
  tools = dir.path() / "us:d";
  auto marker = dir.path() / "ran";
  // PATH is a list separated by ':', so this folder would be read as two. The marker file would
  // show that the script ran in spite of the refusal.
  tool("/usr/bin/touch " + marker.string());
  auto r = run("a.usd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path segment contains separator `:`");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Usdcat, RunsWithTheFixedCommandLineAndEnvironment) {
  auto glb = dir.path() / "fixture.glb";
  json doc = json::parse(kMesh);
  doc["animations"] = json::parse(R"([{"name":"Idle"}])");
  write_file(glb, make_glb(doc.dump(), ""));
  auto args = dir.path() / "args";
  tool("for a in \"$@\"; do echo \"$a\"; done > " + args.string() + "\n/usr/bin/env > " + args.string() +
       ".env\n/bin/cp " + glb.string() + " \"$4\"");
  auto r = run("-scene.usd");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::vector<std::string>{"Idle"});
  EXPECT_EQ(read_all(args), "./-scene.usd\n--flatten\n-o\n" + out.string() + "\n")
      << "a source beginning with '-' is never read as an option";
  auto env = read_all(args.string() + ".env");
  EXPECT_NE(env.find("PATH=" + (tools / "bin").string() + ":" + (tools / "lib").string() + ":" +
                     (tools / "python310").string()),
            std::string::npos)
      << env;
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

TEST_F(Usdcat, FailuresCarryTheExitStatusAndTheTailOfStandardError) {
  // seq gives printf 1000 arguments and %.0s prints none of their text, so 1000 x are written.
  // With END that is 1003 bytes, of which the error keeps 300: 297 x and END.
  tool("/usr/bin/printf 'x%.0s' $(/usr/bin/seq 1000) >&2; /usr/bin/printf 'END' >&2; exit 3");
  auto r = run("a.usd");
  ASSERT_FALSE(r);
  const std::string prefix = "usdcat failed (exit: exit status: 3): ";
  ASSERT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  EXPECT_EQ(r.error().size(), prefix.size() + 300);
  EXPECT_TRUE(r.error().ends_with("xxEND"));

  tool("exit 0");
  r = run("a.usd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "usdcat failed (exit: exit status: 0): ") << "no output file";

  // The shell's printf turns the escape into byte 0xFF, which occurs nowhere in UTF-8. The script
  // then kills itself, so a signal is reported in place of an exit status.
  tool("/usr/bin/printf 'bad \\377 byte' >&2; kill -9 $$");
  r = run("a.usd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "usdcat failed (exit: signal: 9 (SIGKILL)): ") << "invalid UTF-8 gives an empty tail";
}

TEST_F(Usdcat, CancelAndTimeOutKillTheChild) {
  auto pid_file = dir.path() / "pid";
  tool("echo $$ > " + pid_file.string() + "\n/bin/sleep 30 & wait");
  std::atomic<int> polls{0};
  // Cancelling waits for the pid file and then for the third poll, which gives the script time to
  // write the number that stoi needs below.
  auto r = run("a.usd", [&] { return fs::exists(pid_file) && ++polls > 2; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  auto pid = std::stoi(read_all(pid_file));
  // Signal 0 checks existence alone and would still succeed for a zombie, so a failure means that
  // the child was waited for.
  EXPECT_NE(::kill(pid, 0), 0) << "the child is reaped, not left running";

  r = run("a.usd", {}, UsdcatLimits{std::chrono::milliseconds(200), std::chrono::milliseconds(20)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "usd conversion timed out");
}

TEST_F(Usdcat, CancelDoesNotWaitForAHelperOutsideTheGroupThatHoldsStandardError) {
  // The helper starts its own session, so killing the child's group leaves it
  // running with the standard-error pipe open.
  auto stray_file = dir.path() / "stray";
  auto finished = dir.path() / "stray-finished";
  // The pid is written under a temporary name and renamed, so whoever sees the stray file also
  // finds the number in it. setsid makes the inner shell the leader of a new group, whose id
  // equals that pid.
  tool("/usr/bin/setsid /bin/sh -c 'echo $$ > " + stray_file.string() + ".tmp; /bin/mv " + stray_file.string() +
       ".tmp " + stray_file.string() + "; /bin/sleep 30; /usr/bin/touch " + finished.string() + "' &\n/bin/sleep 30");
  struct KillStray {
    fs::path file;
    // The negative pid addresses the helper's whole group, its sleep included. A destructor also
    // runs when an assertion leaves the test early, and before the fixture removes the folder with
    // the pid file.
    ~KillStray() {
      std::error_code ec;
      if (fs::exists(file, ec)) ::kill(-std::stoi(read_all(file)), SIGKILL);
    }
  } kill_stray{stray_file};
  auto r = run("a.usd", [&] { return fs::exists(stray_file); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_FALSE(fs::exists(finished)) << "the call waited for the helper to end";
}

// A helper left running in the converter's group would hold standard error
// open: the run ends it rather than wait for it, and leaves no descriptor and
// no child behind.
TEST_F(Usdcat, AnExitedConverterTakesTheHelpersOfItsGroupWithIt) {
  auto helper_file = dir.path() / "helper";
  auto finished = dir.path() / "helper-finished";
  // A shell without job control keeps a background job in its own process group, and $! is that
  // job's pid. The converter then exits at once and leaves the helper with standard error open.
  tool("/bin/sh -c '/bin/sleep 30; /usr/bin/touch " + finished.string() + "' &\necho $! > " + helper_file.string() +
       "\nexit 0");
  struct KillHelper {
    fs::path file;
    ~KillHelper() {
      std::error_code ec;
      if (fs::exists(file, ec)) ::kill(std::stoi(read_all(file)), SIGKILL);
    }
  } kill_helper{helper_file};
  const auto descriptors = vossel::testing::open_descriptors();
  const auto children = vossel::testing::child_processes();
  auto r = run("a.usd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "usdcat failed (exit: exit status: 0): ");
  EXPECT_FALSE(fs::exists(finished)) << "the run waited for the helper to end";
  // Killed: gone, or a zombie until its new parent reaps it. A signal sent
  // is not yet taken: a loaded machine may run the helper a moment longer
  // (well within its own 30 s, after which it would end by itself).
  {
    const std::string helper = read_all(helper_file);
    const std::string stat_path = "/proc/" + helper.substr(0, helper.find('\n')) + "/stat";
    // The stat line begins with pid, name in parentheses and state, and "(sh)" has no blank that
    // would shift the fields. If it cannot be read, the process is gone.
    const auto ended = [&] {
      std::ifstream stat(stat_path);
      std::string pid, name, state;
      return !(stat >> pid >> name >> state) || state == "Z";
    };
    EXPECT_TRUE(vossel::testing::poll_until(ended, std::chrono::seconds(20))) << "the helper still runs";
    EXPECT_FALSE(fs::exists(finished)) << "the helper ended by itself";
  }
  EXPECT_EQ(vossel::testing::added_since(descriptors, vossel::testing::open_descriptors()), std::set<int>{});
  EXPECT_EQ(vossel::testing::added_since(children, vossel::testing::child_processes()), std::set<int>{})
      << "a child is left, running or a zombie";
}

TEST_F(Usdcat, AMissingProgramFailsToStart) {
  fs::create_directories(tools / "bin");
  auto r = run("a.usd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "usdcat spawn: No such file or directory");
}

}  // namespace
}  // namespace tw2::commands::media
