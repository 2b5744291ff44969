/*
 * Runs the 3D preview commands through a command harness on a temporary project and checks both
 * the JSON replies and the files left under the data directory's conversions folder. The fixture
 * binds a MediaState to the harness, installs the commands and collects log messages, so a case
 * tells a conversion from a cache hit by counting log lines. Where timing matters, a shell script
 * takes the place of usdcat and can be held until a chosen file appears. The last case drives the
 * progress throttle by itself, on a clock it sets by hand.
 */
#include "tw2/commands/media/three_d_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/media/preview_keys.hpp"
#include "tw2/commands/media/three_d_tasks.hpp"
#include "media_test_support.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A whole ASCII STL solid with one facet. The failure case uses a solid without facets to get an
// error instead.
constexpr const char* kTriangle =
    "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid t\n";

using test_support::make_glb;

class ThreeDCommands : public ::testing::Test {
 protected:
  // The state shares the harness's registry, so the project registered after the commands are
  // installed is still visible to them.
  void SetUp() override {
    state = std::make_shared<MediaState>();
    state->data_dir = h.context.data_dir;
    state->registry = h.context.registry;
    // The callback holds a raw `this`, so a command must have ended before the fixture goes away.
    // The cases that start commands on other threads collect their futures before they return.
    state->emit = [this](const std::string& name, const json& payload) { h.context.emit(name, payload, std::nullopt); };
    install_three_d_commands(h.dispatcher(), state);
    root = h.dir.path() / "proj";
    fs::create_directories(root);
    std::ofstream(root / "tri.stl") << kTriangle;
    auto p = std::make_shared<OpenProject>();
    // One id goes to both the project and the fixture, so that args() names the project that was
    // registered.
    p->id = id = vcs::new_uuid_v4();
    p->root = root;
    h.context.registry->replace(p);
    logs = std::make_shared<test_support::MessageLog>();
    ASSERT_TRUE(logging::install_collector(logs));
  }
  // Uninstalling goes by address, so `logs` must still point at the collector that is installed. A
  // case that swaps the collector has to update `logs` too.
  void TearDown() override { logging::uninstall_collector(logs.get()); }

  json args(const std::string& rel, const std::string& request) {
    return {{"projectId", id}, {"relPath", rel}, {"requestId", request}};
  }
  // A USD tool whose `usdcat` copies `glb` to its output, after `wait_for`
  // appears when one is given.
  void usd_tool(const fs::path& glb, std::optional<fs::path> wait_for = std::nullopt) {
    auto tools = h.dir.path() / "usd";
    fs::create_directories(tools / "bin");
    std::string body = "#!/bin/sh\n";
    // Polls every 10 ms. With a path that is never created the script runs until something else
    // ends it, which is what the cancel case needs.
    if (wait_for) body += "while [ ! -e " + wait_for->string() + " ]; do /bin/sleep 0.01; done\n";
    // The script takes its fourth argument as the output path, so it depends on the order in which
    // the command passes arguments to usdcat.
    body += "/bin/cp " + glb.string() + " \"$4\"\n";
    std::ofstream(tools / "bin" / "usdcat") << body;
    // The stream above was a temporary and is closed by now. A script still open for writing could
    // not be executed on Linux.
    fs::permissions(tools / "bin" / "usdcat", fs::perms::owner_all);
    state->usd_dir = tools;
  }
  fs::path conversions() const { return h.context.data_dir / "conversions"; }
  // Directory iteration has no defined order, hence the sort. The iterator throws when the folder
  // is absent, so call this after a request or the test itself has created it.
  std::vector<std::string> cache_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(conversions())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Asks the condition before looking at the clock, so one that already holds costs no wait. The
  // 20 s limit bounds a hang and is not an expected duration.
  template <typename F>
  static bool eventually(F done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Declared first and so destroyed last, after the state whose callback reaches into it.
  testing::CommandHarness h;
  std::shared_ptr<MediaState> state;
  fs::path root;
  std::string id;
  std::shared_ptr<test_support::MessageLog> logs;
};

TEST_F(ThreeDCommands, PreparesAMeshOnceAndServesItFromTheCache) {
  auto reply = h.ok("three_d_prepare", args("tri.stl", vcs::new_uuid_v4()));
  // The same function that names the cache files predicts them here: <key>-static.glb for the
  // model and <key>-manifest.json for its animation names.
  auto key = three_d_cache_key(root / "tri.stl", std::nullopt);
  ASSERT_TRUE(key);
  EXPECT_EQ(reply["glb_path"], (conversions() / (*key + "-static.glb")).string());
  EXPECT_EQ(reply["animations"], json::array());
  EXPECT_GT(reply["glb_bytes"].get<std::uint64_t>(), 20u);
  EXPECT_EQ(cache_names(), (std::vector<std::string>{*key + "-manifest.json", *key + "-static.glb"}));
  EXPECT_EQ(logs->count("3d preview converted"), 1);
  EXPECT_EQ(logs->count("3d preview conversion stages"), 1);

  // The request id is new, yet the whole reply matches, so the id is no part of the cache key, and
  // path, size and animations all survive the way through the cache.
  EXPECT_EQ(h.ok("three_d_prepare", args("tri.stl", vcs::new_uuid_v4())), reply);
  EXPECT_EQ(logs->count("3d preview cache hit"), 1);
  EXPECT_EQ(logs->count("3d preview converted"), 1);

  // A malformed manifest converts again and is rewritten.
  std::ofstream(conversions() / (*key + "-manifest.json")) << "{\"x\":1}";
  EXPECT_EQ(h.ok("three_d_prepare", args("tri.stl", vcs::new_uuid_v4())), reply);
  // A GLB without its manifest: the GLB stays, the manifest comes back.
  fs::remove(conversions() / (*key + "-manifest.json"));
  EXPECT_EQ(h.ok("three_d_prepare", args("tri.stl", vcs::new_uuid_v4())), reply);
  // One conversion for the first request, one for the malformed manifest and one for the missing
  // manifest make three. The cache hit in between added none.
  EXPECT_EQ(logs->count("3d preview converted"), 3);
  EXPECT_EQ(cache_names().size(), 2u) << "no temporary file is left";
}

// An ASCII FBX of one triangle whose one take is named `take`.
std::string fbx_with_take(const std::string& take) {
  // The take name goes in byte for byte, so a caller can pass bytes that are not UTF-8. The last
  // index of a polygon is stored as its bitwise complement: -3 is vertex 2 and closes the
  // triangle. The connections tie curve 6 to node 5, node 5 to layer 4 and layer 4 to stack 3, and
  // node 5 also drives the model's translation, so the take really animates something.
  return "; FBX 7.4.0 project file\n"
         "FBXHeaderExtension:  {\n FBXHeaderVersion: 1003\n FBXVersion: 7400\n}\n"
         "Objects:  {\n"
         " Geometry: 1, \"Geometry::\", \"Mesh\" {\n"
         "  Vertices: *9 {\n   a: 0,0,0,1,0,0,0,1,0\n  }\n"
         "  PolygonVertexIndex: *3 {\n   a: 0,1,-3\n  }\n"
         " }\n"
         " Model: 2, \"Model::tri\", \"Mesh\" {\n }\n"
         " AnimationStack: 3, \"AnimStack::" + take + "\", \"\" {\n }\n"
         " AnimationLayer: 4, \"AnimLayer::\", \"\" {\n }\n"
         " AnimationCurveNode: 5, \"AnimCurveNode::T\", \"\" {\n"
         "  Properties70:  {\n   P: \"d|X\", \"Number\", \"\", \"A\", 0\n  }\n"
         " }\n"
         " AnimationCurve: 6, \"AnimCurve::\", \"\" {\n"
         "  KeyTime: *2 {\n   a: 0,46186158000\n  }\n"
         "  KeyValueFloat: *2 {\n   a: 0,1\n  }\n"
         " }\n"
         "}\n"
         "Connections:  {\n"
         " C: \"OO\",1,2\n C: \"OO\",2,0\n C: \"OO\",4,3\n C: \"OO\",5,4\n"
         " C: \"OP\",5,2, \"Lcl Translation\"\n C: \"OP\",6,5, \"d|X\"\n"
         "}\n";
}

TEST_F(ThreeDCommands, TakeNamesThatAreNotUtf8ReachTheManifestAsText) {
  std::ofstream(root / "take.fbx", std::ios::binary) << fbx_with_take("Caf\xE9");
  auto reply = h.ok("three_d_prepare", args("take.fbx", vcs::new_uuid_v4()));
  // A lone 0xE9 starts a UTF-8 sequence that is not completed, so it becomes U+FFFD, which is EF
  // BF BD in UTF-8. The JSON library throws when it serialises invalid UTF-8, so the replacement
  // must come before the manifest is written.
  EXPECT_EQ(reply["animations"], json::array({"Caf\xEF\xBF\xBD"}));
  auto key = three_d_cache_key(root / "take.fbx", std::nullopt);
  ASSERT_TRUE(key);
  std::ifstream in(conversions() / (*key + "-manifest.json"), std::ios::binary);
  std::stringstream manifest;
  manifest << in.rdbuf();
  // The manifest is a bare, compact JSON array of the animation names, compared byte for byte.
  EXPECT_EQ(manifest.str(), "[\"Caf\xEF\xBF\xBD\"]");
  EXPECT_EQ(h.ok("three_d_prepare", args("take.fbx", vcs::new_uuid_v4())), reply);
  EXPECT_EQ(logs->count("3d preview cache hit"), 1) << "the second request is served from the cache";
}

TEST_F(ThreeDCommands, IdenticalRequestsConvertOnce) {
  auto glb = h.dir.path() / "scene.glb";
  std::ofstream(glb, std::ios::binary) << make_glb(R"({"meshes":[{"primitives":[{}]}],"animations":[{"name":"Run"}]})");
  auto go = h.dir.path() / "go";
  // The tool blocks until `go` exists, so neither request can finish its conversion before both
  // have been launched.
  usd_tool(glb, go);
  std::ofstream(root / "scene.usd") << "#usda";
  auto a = std::async(std::launch::async, [&] { return h.call("three_d_prepare", args("scene.usd", vcs::new_uuid_v4())); });
  auto b = std::async(std::launch::async, [&] { return h.call("three_d_prepare", args("scene.usd", vcs::new_uuid_v4())); });
  std::ofstream(go) << "";
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.ok) << ra.value.dump();
  ASSERT_TRUE(rb.ok) << rb.value.dump();
  EXPECT_EQ(ra.value, rb.value);
  EXPECT_EQ(ra.value["animations"], json::array({"Run"}));
  EXPECT_EQ(logs->count("3d preview converted"), 1);
  // The second request may join the running conversion or arrive after it and find the cached
  // file, depending on thread timing. Either is right, so the two counts are added and must come
  // to one.
  EXPECT_EQ(logs->count("3d preview conversion coalesced") + logs->count("3d preview cache hit"), 1);
}

TEST_F(ThreeDCommands, ACancelBeforeASlotRepliesNullWithoutConverting) {
  // Both slots are held here so that the request below has to wait for one and cannot start
  // converting.
  auto s1 = state->three_d_slots->acquire();
  auto s2 = state->three_d_slots->acquire();
  ASSERT_TRUE(s1 && s2);
  const auto request = vcs::new_uuid_v4();
  auto call = std::async(std::launch::async, [&] { return h.call("three_d_prepare", args("tri.stl", request)); });
  // The cancel must not be sent before the request has registered. An unknown id is ignored, so an
  // early cancel would be lost and the file would be converted.
  ASSERT_TRUE(eventually([&] { return state->cancels->is_registered(request); }));
  // The request id may come in any letter case.
  std::string upper = request;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(h.ok("three_d_cancel", {{"requestId", upper}}), json(nullptr));
  // A free slot lets the waiting request go on. It must then notice the cancel and give up instead
  // of using the slot.
  s1->release();
  auto r = call.get();
  ASSERT_TRUE(r.ok) << r.value.dump();
  // A cancelled request succeeds with null; it is not reported as an error.
  EXPECT_EQ(r.value, json(nullptr));
  EXPECT_EQ(logs->count("3d preview converted"), 0);
  EXPECT_FALSE(state->cancels->is_registered(request)) << "the registration ends with the command";
  EXPECT_EQ(h.ok("three_d_cancel", {{"requestId", vcs::new_uuid_v4()}}), json(nullptr)) << "unknown ids do nothing";
}

TEST_F(ThreeDCommands, ACancelDuringTheConversionLeavesNoFile) {
  auto glb = h.dir.path() / "scene.glb";
  std::ofstream(glb, std::ios::binary) << make_glb(R"({"meshes":[{"primitives":[{}]}]})");
  // Nothing creates this file, so the tool cannot finish by itself and the cancel has to end the
  // conversion.
  usd_tool(glb, h.dir.path() / "never");
  std::ofstream(root / "scene.usd") << "#usda";
  const auto request = vcs::new_uuid_v4();
  auto call = std::async(std::launch::async, [&] { return h.call("three_d_prepare", args("scene.usd", request)); });
  auto key = three_d_cache_key(root / "scene.usd", std::nullopt);
  // Waits for the conversions folder as well as the registration, so the cancel comes once the
  // command has started on its output, and cache_names() below has a folder to list. The
  // error_code form keeps exists() from throwing while polling.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::exists(conversions(), ec) && state->cancels->is_registered(request);
  }));
  h.ok("three_d_cancel", {{"requestId", request}});
  auto r = call.get();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, json(nullptr));
  EXPECT_TRUE(cache_names().empty());
}

TEST_F(ThreeDCommands, AnimationPreviewsKeepOneGlbPerName) {
  auto glb = h.dir.path() / "scene.glb";
  std::ofstream(glb, std::ios::binary) << make_glb(R"({"meshes":[{"primitives":[{}]}],"animations":[{"name":"A"}]})");
  usd_tool(glb);
  std::ofstream(root / "scene.usd") << "#usda";
  auto a = args("scene.usd", vcs::new_uuid_v4());
  a["animation"] = "Walk";
  auto reply = h.ok("three_d_convert_anim", a);
  // The animation name is part of the key, so previews of different animations of one source do
  // not overwrite each other.
  auto key = three_d_cache_key(root / "scene.usd", std::string("Walk"));
  EXPECT_EQ(reply, json({{"glb_path", (conversions() / (*key + "-anim.glb")).string()},
                         {"glb_bytes", fs::file_size(conversions() / (*key + "-anim.glb"))}}));
  EXPECT_EQ(cache_names(), std::vector<std::string>{*key + "-anim.glb"}) << "no manifest";
  // The same arguments are sent again, request id included, so a finished id can be used again.
  EXPECT_EQ(h.ok("three_d_convert_anim", a), reply);
  EXPECT_EQ(logs->count("3d preview cache hit"), 1);
}

TEST_F(ThreeDCommands, FailuresReportTheirTextAndLeaveNothing) {
  std::ofstream(root / "model.glb") << "glTF";
  EXPECT_EQ(h.error("three_d_prepare", args("model.glb", vcs::new_uuid_v4())),
            "USD sidecar is not bundled - USD conversion unavailable")
      << "a GLB source goes the usdcat way";
  EXPECT_TRUE(cache_names().empty());
  // The message carries the full path and the system's own text, since the source is looked up
  // before any conversion.
  EXPECT_EQ(h.error("three_d_prepare", args("none.stl", vcs::new_uuid_v4())),
            "stat " + (root / "none.stl").string() + ": No such file or directory");
  EXPECT_EQ(h.error("three_d_prepare", args("../outside.stl", vcs::new_uuid_v4())),
            "path ../outside.stl is outside the project");
  auto outside = h.dir.path() / "outside.stl";
  std::ofstream(outside) << kTriangle;
  auto a = args("tri.stl", vcs::new_uuid_v4());
  // absPath takes precedence over relPath: tri.stl is a valid file of the project, but the request
  // is judged by the outside path.
  a["absPath"] = outside.string();
  EXPECT_EQ(h.error("three_d_prepare", a), "path " + outside.string() + " is outside the open projects");
  // Adding exactly this path to the picked files turns the refusal above into a conversion, with
  // the same arguments.
  state->picked->add(outside);
  EXPECT_TRUE(h.ok("three_d_prepare", a).is_object()) << "a file the user picked";

  std::ofstream(root / "bad.stl") << "solid x\nendsolid x\n";
  auto text = h.error("three_d_prepare", args("bad.stl", vcs::new_uuid_v4()));
  EXPECT_FALSE(text.empty());
  state->three_d_slots->close();
  // A source not converted before, so the request has to ask for a slot and meets the closed
  // semaphore. A cached one might not get that far.
  std::ofstream(root / "other.stl") << kTriangle << " ";
  EXPECT_EQ(h.error("three_d_prepare", args("other.stl", vcs::new_uuid_v4())), "semaphore closed");
  auto bad = h.call("three_d_prepare", {{"projectId", id}, {"relPath", 5}, {"requestId", vcs::new_uuid_v4()}});
  EXPECT_FALSE(bad.ok);
}

TEST_F(ThreeDCommands, AJobThatThrowsAfterWritingLeavesNoTemporaryFile) {
  // The job's stage line is logged once the GLB is written; a collector
  // that throws there ends the job abnormally with its output on disk.
  logging::uninstall_collector(logs.get());
  logs = std::make_shared<test_support::MessageLog>([](const logging::Event&, std::string_view message) {
    // Throws for this one message and records the others.
    if (message == "3d preview conversion stages") throw std::runtime_error("collector broke");
    return true;
  });
  ASSERT_TRUE(logging::install_collector(logs));
  auto text = h.error("three_d_prepare", args("tri.stl", vcs::new_uuid_v4()));
  EXPECT_NE(text.find("collector broke"), std::string::npos) << text;
  // Neither a temporary file nor a finished GLB may remain. The listing covers both.
  EXPECT_TRUE(cache_names().empty());
}

TEST_F(ThreeDCommands, AManifestThatCannotBeWrittenFailsWithTheSystemsText) {
  // Writes to /dev/full fail with ENOSPC. The device is not present on every system, so the case
  // is skipped without it.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no full device";
  // The id is chosen in advance because the temporary manifest's name contains it, and the link
  // must carry that exact name.
  const auto request = vcs::new_uuid_v4();
  auto key = three_d_cache_key(root / "tri.stl", std::nullopt);
  ASSERT_TRUE(key);
  fs::create_directories(conversions());
  // The manifest is written beside itself first; a full device refuses it.
  fs::create_symlink("/dev/full", conversions() / (*key + "-manifest.json." + request + ".tmp.json"));
  EXPECT_EQ(h.error("three_d_prepare", args("tri.stl", request)), "No space left on device");
  // The GLB is in place before the manifest is written, so it outlives the failure. The link
  // standing in for the temporary manifest is gone too.
  EXPECT_EQ(cache_names(), std::vector<std::string>{*key + "-static.glb"}) << "the GLB stays";
  EXPECT_TRUE(h.ok("three_d_prepare", args("tri.stl", vcs::new_uuid_v4()))["animations"].is_array());
  // The failed request did not log this line, so it is logged after the manifest is stored, and
  // the single count belongs to the second request, whose new id avoids the link.
  EXPECT_EQ(logs->count("3d preview converted"), 1) << "the next request converts again";
}

TEST(ConversionProgress, ThrottlesPerStageAndSendsTheFractionAsGiven) {
  std::vector<json> sent;
  // The context reads this variable as its clock, so the intervals below are exact and nothing has
  // to sleep.
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ConversionContext ctx([&](const std::string& name, const json& p) {
    EXPECT_EQ(name, "three_d:progress");
    sent.push_back(p);
  }, flag, "6F1D1C1E-0000-4000-8000-00000000000A", [&] { return t; });
  using S = convert3d::ConversionStage;
  ctx.report_progress(S::Load, 0.5f);
  t += std::chrono::milliseconds(10);
  ctx.report_progress(S::Load, 0.504f);  // same per-cent
  t += std::chrono::milliseconds(10);
  ctx.report_progress(S::Load, 0.6f);  // too early
  ctx.report_progress(S::Write, 0.6f);  // a new stage goes at once
  t += std::chrono::milliseconds(60);
  ctx.report_progress(S::Write, 1.7f);
  t += std::chrono::milliseconds(60);
  // Goes out unclamped, but counts as 0 per cent when the next Load report is compared with it.
  ctx.report_progress(S::Load, -0.2f);
  t += std::chrono::milliseconds(60);
  ctx.report_progress(S::Load, std::numeric_limits<float>::quiet_NaN());  // counts as 0: same per-cent
  // First report of its stage, so it is sent. JSON has no infinity and the fraction becomes null.
  ctx.report_progress(S::Convert, std::numeric_limits<float>::infinity());
  // Eight reports, three held back: 0.504 is still 50 per cent, 0.6 for Load comes 20 ms after the
  // last one sent, and NaN repeats 0 per cent.
  ASSERT_EQ(sent.size(), 5u);
  // The request id is sent in lower case although it was given in upper case.
  EXPECT_EQ(sent[0], json({{"requestId", "6f1d1c1e-0000-4000-8000-00000000000a"}, {"stage", "reading"}, {"fraction", 0.5}}));
  EXPECT_EQ(sent[1]["stage"], "writing");
  // Comparing the text catches a float widened to double, which would print as 1.7000000476837158.
  EXPECT_EQ(sent[2]["fraction"].dump(), "1.7");
  EXPECT_EQ(sent[3]["fraction"].dump(), "-0.2");
  EXPECT_EQ(sent[4]["stage"], "building");
  EXPECT_TRUE(sent[4]["fraction"].is_null());
  EXPECT_FALSE(ctx.is_cancelled());
  flag->store(true);
  EXPECT_TRUE(ctx.is_cancelled());
}

}  // namespace
}  // namespace tw2::commands::media
