/*
 * Checks drawings from scene key to finished picture, first through free functions on small
 * hand-built scenes, then through the commands on DXF files in a temporary project. A scene key
 * names one state of a drawing file. Opening a file puts its scene in a cache under that key, and
 * render requests send the key with the path, so a scene that has left the cache can be loaded
 * again. A comparison key joins two plain keys, and its scene is rebuilt from paths remembered
 * when the comparison was opened. The last tests cover failures while reading drawings and writing
 * pictures.
 */
#include "tw2/commands/media/cad_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "media_test_support.hpp"
#include "tw2/commands/media/cad_jobs.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An ASCII DXF holding the given lines (x1, y1, x2, y2) on layer "Walls".
std::string dxf_lines(const std::vector<std::array<double, 4>>& lines, int colour = 7) {
  std::ostringstream s;
  // The text is a run of pairs, a group code on one line and its value on the next. A value added
  // without its code would shift the meaning of everything after it.
  s << "0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1009\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n";
  // Codes 10, 20, 30 carry the start point and 11, 21, 31 the end, so {100, 0, 100, 50} is a line
  // from (100, 0) to (100, 50) at height 0. An empty list leaves the ENTITIES section without
  // entities, the case cad_open answers with "nothing to draw in model space".
  for (const auto& l : lines)
    s << "0\nLINE\n8\nWalls\n62\n" << colour << "\n10\n" << l[0] << "\n20\n" << l[1] << "\n30\n0\n11\n" << l[2]
      << "\n21\n" << l[3] << "\n31\n0\n";
  s << "0\nENDSEC\n0\nEOF\n";
  return s.str();
}

// Builds one stroke whose path is relative to its origin: line_primitive(0, 10, 1000, 10) stores
// the points (0, 0) and (1000, 0) with the origin (0, 10). The bounds stay in drawing coordinates,
// because drawing_of merges them across primitives.
cad::ScenePrimitive line_primitive(double x0, double y0, double x1, double y1, cad::Rgb colour = {0, 0, 0}) {
  cad::ScenePrimitive p;
  p.path.verbs.push_back(cad::CompiledPath::Move);
  p.path.verbs.push_back(cad::CompiledPath::Line);
  // The difference is taken in double and narrowed to float afterwards, so a short line far from
  // zero keeps its shape as long as its ends differ in double. The position itself stays in the
  // origin at full precision.
  for (float v : {0.0f, 0.0f, float(x1 - x0), float(y1 - y0)}) p.path.points.push_back(v);
  p.origin = {x0, y0};
  p.bounds.add({x0, y0});
  p.bounds.add({x1, y1});
  p.colour = colour;
  return p;
}

// Wraps the primitives in a scene with a single layer and the union of their bounds. With an empty
// list the bounds stay as a new scene has them, which the empty comparisons below depend on.
OpenDrawing drawing_of(std::vector<cad::ScenePrimitive> prims, cad::Rgb background = {255, 255, 255}) {
  auto scene = std::make_shared<cad::CadScene>();
  scene->layer_names = {"Walls"};
  for (auto& p : prims) {
    // Merged before the move, because p is not to be read once its contents have gone to the
    // scene.
    scene->bounds.merge(p.bounds);
    scene->primitives.push_back(std::move(p));
  }
  scene->background = background;
  return OpenDrawing{std::nullopt, scene};
}

// A plain key is 16 hex digits in either case, with "-forced" as the one suffix accepted here. The
// refused samples are one digit short, one digit long, a cut suffix and a suffix without digits.
TEST(SceneKeys, PlainAndComparisonForms) {
  for (const char* k : {"0123456789abcdef", "0123456789ABCDEF-forced"}) EXPECT_TRUE(is_plain_scene_key(k)) << k;
  for (const char* k : {"0123456789abcde", "0123456789abcdefg", "0123456789abcdef-force", "-forced"})
    EXPECT_FALSE(is_plain_scene_key(k)) << k;
  auto split = split_comparison_key("0123456789abcdef-removed-fedcba9876543210");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->side, ComparisonSide::Removed);
  EXPECT_TRUE(is_valid_scene_key("0123456789abcdef-removed-fedcba9876543210"));
  // Splitting finds the side word and does not insist on a full key before it, so "abc" splits.
  // Validity is the stricter question and refuses the same text because "abc" is not a plain key.
  EXPECT_TRUE(split_comparison_key("abc-removed-0123456789abcdef"));
  EXPECT_FALSE(is_valid_scene_key("abc-removed-0123456789abcdef"));
  EXPECT_EQ(comparison_scene_key("a", ComparisonSide::Added, "b"), "a-added-b");
}

// The job file stays untouched throughout; what changes is the layer file it names. A key made
// from the job file alone would let the viewer go on showing the old copper.
TEST(SceneKeys, AGerberJobsKeyCoversTheFilesItDraws) {
  tw2::testing::TempDir dir;
  test_support::write_file(dir.path() / "board.gbrjob",
                           R"({"FilesAttributes":[{"Path":"top.gtl","FileFunction":"Copper,L1,Top","FilePolarity":"Positive"}]})");
  test_support::write_file(dir.path() / "top.gtl", "G04*");
  auto before = compute_scene_key(dir.path() / "board.gbrjob");
  ASSERT_TRUE(before);
  // Two calls without an edit between them must agree, otherwise the inequality below would prove
  // nothing.
  EXPECT_EQ(compute_scene_key(dir.path() / "board.gbrjob"), before);
  // The new text also differs in length, 12 bytes against 4, so the change does not hang on the
  // resolution of the file system's clock.
  test_support::write_file(dir.path() / "top.gtl", "G04 changed*");
  EXPECT_NE(compute_scene_key(dir.path() / "board.gbrjob"), before);
}

TEST(SceneKeys, APathHoldingANulByteIsNoDrawing) {
  tw2::testing::TempDir dir;
  test_support::write_file(dir.path() / "plan.dxf", dxf_lines({{0, 0, 1, 1}}));
  // The length 5 is needed: built from the literal alone, the string would end at its leading NUL
  // and add nothing. A system call given this path would stop at the same place and find the real
  // plan.dxf, so the key has to be refused before that.
  const fs::path cut = (dir.path() / "plan.dxf").native() + std::string("\0.png", 5);
  auto key = compute_scene_key(cut);
  ASSERT_FALSE(key) << *key;
  EXPECT_EQ(key.error(), "stat " + path_text(cut) + ": Invalid argument");
}

// A lookup counts as a use. After k0 to k7 fill the eight places, reading k0 leaves k1 the oldest,
// so k8 pushes out k1 and not k0.
TEST(SceneCache, KeepsTheEightMostRecentlyUsed) {
  CadSceneCache cache;
  for (int i = 0; i < 8; ++i) cache.insert("k" + std::to_string(i), drawing_of({line_primitive(0, 0, 1, 1)}));
  ASSERT_TRUE(cache.get("k0"));  // now the newest
  cache.insert("k8", drawing_of({}));
  EXPECT_TRUE(cache.get("k0"));
  EXPECT_FALSE(cache.get("k1")) << "the least recently used went";
  cache.insert("k8", drawing_of({}));
  EXPECT_EQ(cache.size(), 8u) << "a replaced key counts once";
  // Generations count up from 1 for a key, and asking for a new one makes the earlier one stale. A
  // render holding generation 1 can thus tell that generation 2 has overtaken it. A key that was
  // never asked for has no latest render.
  EXPECT_EQ(cache.next_render_generation("k"), 1u);
  EXPECT_EQ(cache.next_render_generation("k"), 2u);
  EXPECT_FALSE(cache.is_latest_render("k", 1));
  EXPECT_TRUE(cache.is_latest_render("k", 2));
  EXPECT_FALSE(cache.is_latest_render("never", 1));
  // The last two terms follow the path: 2 verbs of one byte, and 2 points of two 4-byte floats,
  // which make 16.
  EXPECT_EQ(scene_weight(*drawing_of({line_primitive(0, 0, 1, 1)}).scene), 160u + 2 + 16);
}

// The result holds the first drawing's primitives, recoloured by whether the second drawing has a
// match. Faded grey means matched; the flag picks the highlight for the rest, green when true and
// red when false.
TEST(DrawingComparison, MatchesOnTheToleranceGridAndHighlightsTheRest) {
  auto a = drawing_of({line_primitive(0, 0, 1000, 0), line_primitive(0, 10, 1000, 10)});
  auto self = compare_scenes(a, a, true);
  ASSERT_EQ(self.scene->primitives.size(), 2u);
  for (const auto& p : self.scene->primitives) EXPECT_EQ(p.colour, (cad::Rgb{140, 140, 140})) << "faded, none highlighted";

  // The tolerance is a millionth of 1000: 0.001 units.
  auto near = drawing_of({line_primitive(0, 0.0002, 1000, 0.0002), line_primitive(0, 10.002, 1000, 10.002)});
  // On a grid of 0.001, the shift of 0.0002 rounds to the same step as 0, while 10.002 lies two
  // steps from 10. Comparing raw coordinates would report the first line as changed too.
  auto added = compare_scenes(near, a, true);
  EXPECT_EQ(added.scene->primitives[0].colour, (cad::Rgb{140, 140, 140})) << "0.2 steps: unchanged";
  EXPECT_EQ(added.scene->primitives[1].colour, (cad::Rgb{22, 163, 74})) << "2 steps: changed";
  // The highlight follows the background: on black the green is the lighter {74, 222, 128} instead
  // of {22, 163, 74}. The line's own red {200, 0, 0} is replaced, so it cannot be mistaken for the
  // removed colour.
  auto dark = drawing_of({line_primitive(0, 50, 5, 50, {200, 0, 0})}, {0, 0, 0});
  EXPECT_EQ(compare_scenes(dark, a, true).scene->primitives[0].colour, (cad::Rgb{74, 222, 128}));
  EXPECT_EQ(compare_scenes(dark, a, false).scene->primitives[0].colour, (cad::Rgb{248, 113, 113}));

  auto renamed = a;
  // The scene is copied before its layer is renamed, because renamed and a share one scene through
  // their pointers. Layer names match without regard to case, so "WALLS" against "Walls" is no
  // change.
  auto scene = std::make_shared<cad::CadScene>(*a.scene);
  scene->layer_names = {"WALLS"};
  renamed.scene = scene;
  EXPECT_EQ(compare_scenes(renamed, a, true).scene->primitives[0].colour, (cad::Rgb{140, 140, 140}));

  auto erase = drawing_of({line_primitive(0, 0, 4, 3)});
  // Casting const away is allowed here because drawing_of created the scene as a non-const object.
  // Writing to one created const would be undefined.
  std::const_pointer_cast<cad::CadScene>(erase.scene)->primitives[0].erase = 1;
  // A clearing primitive shows no colour of its own, so recolouring it would not mark the change.
  // It stays first and unaltered, and a stroked outline follows it, which makes two primitives out
  // of one.
  auto outlined = compare_scenes(erase, drawing_of({}), true);
  ASSERT_EQ(outlined.scene->primitives.size(), 2u);
  EXPECT_EQ(outlined.scene->primitives[0].colour, (cad::Rgb{0, 0, 0})) << "the erase stays as it was";
  EXPECT_EQ(outlined.scene->primitives[1].stroke.width, 1.5f);
  EXPECT_EQ(outlined.scene->primitives[1].path.verbs.size(), 5u);
  // With no primitives on either side there is no extent to derive a tolerance from; the result
  // must still be an empty scene.
  EXPECT_TRUE(compare_scenes(drawing_of({}), drawing_of({}), false).scene->primitives.empty());
}

// Both lines have the same relative path and differ in the sign of their origin. At a step of
// 0.000001, 1e30 is 1e36 steps, far beyond a 64-bit integer (about 9.2e18), so a plain conversion
// could turn both signs into one value and match lines that lie worlds apart.
TEST(DrawingComparison, FarCoordinatesOfOppositeSignsStayApart) {
  auto far = drawing_of({line_primitive(1e30, 0, 1e30, 1), line_primitive(-1e30, 0, -1e30, 1)});
  const auto& s = *far.scene;
  EXPECT_NE(primitive_fingerprint(s, s.primitives[0], 0.000001), primitive_fingerprint(s, s.primitives[1], 0.000001));
  // The fingerprint must also be repeatable, since matching compares fingerprints made in separate
  // passes.
  EXPECT_EQ(primitive_fingerprint(s, s.primitives[0], 0.000001), primitive_fingerprint(s, s.primitives[0], 0.000001));
}

TEST(OpenRecords, GrowTheSheetAroundTheBoundsAndLeaveSceneFieldsEmptyWithoutAScene) {
  struct Case {
    std::vector<cad::ScenePrimitive> prims;
    std::array<double, 4> sheet;
    std::uint64_t points;
  };
  std::vector<Case> cases;
  // The margin is 2 on every side, a fiftieth of the longer side of 100, and the shorter side of
  // 50 gets the same. Two lines of two points give 4 points.
  cases.push_back({{line_primitive(0, 0, 100, 0), line_primitive(0, 0, 0, 50)}, {-2, -2, 102, 52}, 4});
  // A line of no length has no extent to take a share of, yet its sheet must not be empty: it
  // grows by 1 on every side, from (5, 5) to 4, 4, 6, 6.
  cases.push_back({{line_primitive(5, 5, 5, 5)}, {4, 4, 6, 6}, 2});
  for (auto& c : cases) {
    // The primitives are moved out of the case, which is why the loop variable is not const and
    // why a case can be used once.
    const CadOpenResult record = open_record_for_scene("k", drawing_of(std::move(c.prims)));
    EXPECT_EQ(record.source, "render");
    EXPECT_EQ(record.scene_key, "k");
    EXPECT_EQ(record.sheet, c.sheet);
    EXPECT_EQ(record.points, c.points);
  }
  // Without a scene the source field carries the reason, and the optional fields stay empty
  // instead of holding zeros that could pass for real values.
  const CadOpenResult none = open_record_without_scene("too-large");
  EXPECT_EQ(none.source, "too-large");
  EXPECT_FALSE(none.scene_key || none.sheet || none.points || none.metres_per_unit);
}

TEST(GeometryBuffer, LaysOutEverySectionAligned) {
  // Even an empty scene has 48 bytes: 40 before the styles, and the 8 that follow the
  // per-primitive part whatever the number of primitives.
  auto empty = encode_scene_geometry(cad::CadScene{});
  EXPECT_EQ(empty.size(), 48u);
  EXPECT_EQ(std::string(empty.begin(), empty.begin() + 4), "TWCG");

  auto two = drawing_of({line_primitive(0, 0, 1, 1), line_primitive(2, 2, 3, 3)});
  auto bytes = encode_scene_geometry(*two.scene);
  auto u32 = [&](std::size_t at) { return test_support::u32_at(std::string(bytes.begin(), bytes.end()), at); };
  EXPECT_EQ(u32(4), 2u);
  EXPECT_EQ(u32(8), 2u);   // N
  // Both lines have the same stroke, so they share one 16-byte style record. That is also the
  // length stored at offset 24.
  EXPECT_EQ(u32(12), 1u);  // one shared style
  EXPECT_EQ(u32(16), 4u);  // verbs
  EXPECT_EQ(u32(20), 4u);  // points
  EXPECT_EQ(u32(24), 16u);
  EXPECT_EQ(u32(32), 0xffffffu);
  EXPECT_EQ(u32(36), 0u);
  // The 56 is the 40-byte header plus one style of 16. Two primitives take 60 * 2 + 8 = 128 bytes.
  // Eight floats and four verb bytes make 36, rounded up to 40, so the total is 224.
  const std::size_t expected = 56 + (60 * 2 + 8) + ((8 * 4 + 4 + 7) / 8 * 8);
  EXPECT_EQ(bytes.size(), expected);

  auto dashed = two;
  auto scene = std::make_shared<cad::CadScene>(*two.scene);
  // The dash gives the first primitive a style of its own: 16 bytes plus two 4-byte floats. The
  // second keeps the plain record, so the styles take 40 bytes in all.
  scene->primitives[0].stroke.dash = std::make_shared<const std::vector<float>>(std::vector<float>{2, 1});
  auto d = encode_scene_geometry(*scene);
  EXPECT_EQ(test_support::u32_at(std::string(d.begin(), d.end()), 24), 16u + 24u) << "a dashed record is 24 bytes";

  // One 20-byte record: the groups start after 4 zero bytes. A fill keeps
  // neither width, dash nor cap; a clearing primitive sets bit 0.
  auto odd = std::make_shared<cad::CadScene>(*two.scene);
  odd->primitives.pop_back();
  odd->primitives[0].stroke = {cad::StrokeKind::DrawingUnits, 0.5f,
                               std::make_shared<const std::vector<float>>(std::vector<float>{3}), 1};
  odd->groups.push_back({0, 1, 0.5f});
  auto o = encode_scene_geometry(*odd);
  const std::string os(o.begin(), o.end());
  EXPECT_EQ(test_support::u32_at(os, 24), 20u);
  // The explicit length keeps the zero bytes in the expected text. The first four bytes are the
  // stroke kind, the next four the flags, where bit 1 stands for round ends.
  EXPECT_EQ(os.substr(40, 8), std::string("\x02\0\0\0\x02\0\0\0", 8)) << "drawing units, round ends";
  EXPECT_EQ(test_support::u32_at(os, 60), 0u);
  EXPECT_EQ(test_support::u32_at(os, 64), 0u) << "group first primitive";
  EXPECT_EQ(test_support::u32_at(os, 68), 1u) << "group count";
  // Styles end at 60 and are padded to 64. Then come 16 bytes for the group, 68 for the primitive
  // padded to 72, and 16 + 2 bytes of points and verbs padded to 24: 176 in total.
  EXPECT_EQ(o.size(), 64u + 16 + (60 + 8 + 4) + 24);

  auto clearing = std::make_shared<cad::CadScene>(*two.scene);
  clearing->primitives.pop_back();
  // Width 7, a dash and a cap are set on purpose. A fill has no use for them, and if they reached
  // the record, fills that look alike would end up with different styles.
  clearing->primitives[0].stroke = {cad::StrokeKind::Fill, 7.0f, std::make_shared<const std::vector<float>>(std::vector<float>{3}), 2};
  clearing->primitives[0].erase = 1;
  auto c = encode_scene_geometry(*clearing);
  const std::string cs(c.begin(), c.end());
  EXPECT_EQ(cs.substr(40, 16), std::string("\0\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0", 16));
}

// Runs the commands as the front end would call them, against an open project holding two
// revisions of a plan. The project lies in a subfolder of the harness folder, which leaves room
// beside it for paths that must be refused.
class CadCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<MediaState>();
    state->data_dir = h.context.data_dir;
    state->registry = h.context.registry;
    install_cad_commands(h.dispatcher(), state);
    root = h.dir.path() / "proj";
    fs::create_directories(root);
    auto p = std::make_shared<OpenProject>();
    p->id = vcs::new_uuid_v4();
    p->root = root;
    h.context.registry->replace(p);
    old_dxf = (root / "plan-old.dxf").string();
    new_dxf = (root / "plan.dxf").string();
    test_support::write_file(old_dxf, dxf_lines({{0, 0, 100, 0}, {0, 0, 0, 50}}));
    // The newer plan is the older one plus the line from (100, 0) to (100, 50), so a comparison
    // has exactly one change to find.
    test_support::write_file(new_dxf, dxf_lines({{0, 0, 100, 0}, {0, 0, 0, 50}, {100, 0, 100, 50}}));
  }
  // Gives the arguments of a valid render, which tests then spoil one at a time. The default view
  // is the drawing's own 100 by 50, with the same 2:1 shape as the 64 by 32 frame.
  json render(const std::string& key, const std::string& path, json view = {0, 0, 100, 50}) {
    return {{"sceneKey", key}, {"path", path}, {"view", view}, {"width", 64}, {"height", 32}, {"pixelRatio", 1.0},
            {"caller", "viewer"}};
  }

  testing::CommandHarness h;
  std::shared_ptr<MediaState> state;
  fs::path root;
  std::string old_dxf, new_dxf;
};

TEST_F(CadCommands, OpensOnceAndRendersViewsIntoTheFramesFolder) {
  auto opened = h.ok("cad_open", {{"path", new_dxf}});
  ASSERT_EQ(opened["source"], "render") << opened.dump();
  const std::string key = opened["scene_key"];
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(opened["sheet"], json({-2, -2, 102, 52}));
  EXPECT_EQ(opened["points"], 6);
  EXPECT_EQ(h.ok("cad_open", {{"path", new_dxf}, {"force", true}})["scene_key"], key) << "force keeps the plain key";

  auto path = h.ok("cad_render_view", render(key, new_dxf));
  ASSERT_TRUE(path.is_string());
  EXPECT_TRUE(fs::exists(path.get<std::string>()));
  EXPECT_EQ(fs::path(path.get<std::string>()).parent_path(), h.context.data_dir / "conversions" / "cad-frames");
  EXPECT_EQ(h.ok("cad_render_view", render(key, new_dxf)), path) << "the same view is one file";
  // The file is chosen by the view as it was sent. Swapped corners therefore give another path,
  // although the renderer puts the corners in order and draws the same picture.
  EXPECT_NE(h.ok("cad_render_view", render(key, new_dxf, {100, 50, 0, 0})), path);

  auto geometry = h.ok("cad_geometry", {{"sceneKey", key}, {"path", new_dxf}});
  ASSERT_TRUE(geometry.is_binary());
  EXPECT_EQ(std::string(geometry.get_binary().begin(), geometry.get_binary().begin() + 4), "TWCG");

  auto bad = render(key, new_dxf);
  // The frame has just 819,300 pixels, so it is the length of the side that is refused, not the
  // area.
  bad["width"] = 8193;
  bad["height"] = 100;
  EXPECT_EQ(h.error("cad_render_view", bad), "frame size 8193 x 100 is out of range");
  // Fifteen digits cannot be a key at all. The next key is well formed but does not belong to the
  // file, which gives a different message.
  EXPECT_EQ(h.error("cad_render_view", render("0123456789abcde", new_dxf)),
            "scene key 0123456789abcde is not one cad_open issued");
  EXPECT_EQ(h.error("cad_render_view", render("0123456789ABCDEF", new_dxf)),
            new_dxf + " no longer matches scene key 0123456789ABCDEF; reopen the drawing");

  // A saved file gets a new key; the old one no longer matches.
  fs::last_write_time(new_dxf, fs::last_write_time(new_dxf) + std::chrono::seconds(3));
  // The content is unchanged and the time alone moved by three seconds, so the key must cover the
  // modification time.
  EXPECT_NE(h.ok("cad_open", {{"path", new_dxf}})["scene_key"], key);
  state->cad_scenes = std::make_shared<CadSceneCache>();  // evicted
  // The view is a new one, so that no frame already on disk can answer. The request has to go back
  // to the file, whose key has changed.
  EXPECT_EQ(h.error("cad_render_view", render(key, new_dxf, {1, 2, 3, 4})),
            new_dxf + " no longer matches scene key " + key + "; reopen the drawing");
}

// Names are compared in sequence, not as a set. A plain json object sorts its keys and would put
// metres_per_unit first, so the record has to be written in a form that keeps its order.
TEST_F(CadCommands, EveryOpenWritesTheRecordKeysInTheirOrder) {
  const std::vector<std::string> expected = {"source", "scene_key", "sheet", "points", "metres_per_unit"};
  struct Case {
    const char* what;
    json args;
  };
  // The first open loads the drawing; the others answer from the scene cache.
  for (const auto& c : std::vector<Case>{{"loaded", {{"path", new_dxf}}},
                                         {"cached", {{"path", new_dxf}}},
                                         {"cached, forced", {{"path", new_dxf}, {"force", true}}}}) {
    auto reply = h.call("cad_open", c.args);
    ASSERT_TRUE(reply.ok) << c.what << ": " << reply.value.dump();
    std::vector<std::string> keys;
    for (const auto& [k, v] : reply.sent.items()) keys.push_back(k);
    EXPECT_EQ(keys, expected) << c.what << ": " << reply.sent.dump();
  }
}

TEST_F(CadCommands, AFrameSizeOutsideTheUnsignedRangeIsAWrongValue) {
  struct Case {
    const char* key;
    json value;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{{"width", -1, "invalid value: integer `-1`, expected u32"},
                                         {"height", 4294967296ll, "invalid value: integer `4294967296`, expected u32"},
                                         {"width", 64.5, "invalid type: floating point `64.5`, expected u32"}}) {
    // This key was never opened. The wrong number is still what gets reported, because the
    // arguments are read before the key is looked up.
    auto args = render("0123456789abcdef", new_dxf);
    args[c.key] = c.value;
    EXPECT_EQ(h.error("cad_render_view", args),
              std::string("invalid args `") + c.key + "` for command `cad_render_view`: " + c.reason)
        << c.value.dump();
  }
}

TEST_F(CadCommands, ComparesTwoRevisionsAndRebuildsEvictedComparisons) {
  const std::string old_key = h.ok("cad_open", {{"path", old_dxf}})["scene_key"];
  const std::string new_key = h.ok("cad_open", {{"path", new_dxf}})["scene_key"];
  auto changes = h.ok("cad_open_changes", {{"oldKey", old_key}, {"oldPath", old_dxf}, {"newKey", new_key}, {"newPath", new_dxf}});
  // A comparison key starts with the key of the drawing it shows and ends with the key of the
  // other one, so both sides can be cached together.
  EXPECT_EQ(changes["old"]["scene_key"], old_key + "-removed-" + new_key);
  EXPECT_EQ(changes["new"]["scene_key"], new_key + "-added-" + old_key);
  auto added = state->cad_scenes->get(new_key + "-added-" + old_key);
  ASSERT_TRUE(added);
  int highlighted = 0;
  for (const auto& p : added->scene->primitives) highlighted += p.colour == cad::Rgb{22, 163, 74};
  EXPECT_EQ(highlighted, 1) << "the one new line";

  // A new cache forgets the remembered paths as well as the scenes. The request names the new file
  // alone, so the old one cannot be found.
  state->cad_scenes = std::make_shared<CadSceneCache>();
  EXPECT_EQ(h.error("cad_render_view", render(new_key + "-added-" + old_key, new_dxf)),
            "scene key " + new_key + "-added-" + old_key + " was not opened for a comparison; reopen the drawing");
  h.ok("cad_open_changes", {{"oldKey", old_key}, {"oldPath", old_dxf}, {"newKey", new_key}, {"newPath", new_dxf}});
  state->cad_scenes->insert("filler", drawing_of({}));
  // With "filler" this makes nine inserts into eight places, enough to push out both comparison
  // scenes while the cache object, and the paths it remembers, stay.
  for (int i = 0; i < 8; ++i) state->cad_scenes->insert("f" + std::to_string(i), drawing_of({}));
  auto rebuilt = h.ok("cad_render_view", render(new_key + "-added-" + old_key, new_dxf));
  EXPECT_TRUE(rebuilt.is_string()) << "rebuilt from the remembered path: " << rebuilt.dump();

  EXPECT_EQ(h.error("cad_open_changes", {{"oldKey", "nope"}, {"oldPath", old_dxf}, {"newKey", new_key}, {"newPath", new_dxf}}),
            "scene key nope is not one cad_open issued");
  // This file does not exist either, yet the refusal is about the project: a caller learns nothing
  // about files outside it.
  EXPECT_EQ(h.error("cad_open", {{"path", (h.dir.path() / "elsewhere.dxf").string()}}),
            "path " + (h.dir.path() / "elsewhere.dxf").string() + " is outside the open projects");
  EXPECT_EQ(h.error("cad_open", {{"path", (root / "none.dxf").string()}}),
            "stat " + (root / "none.dxf").string() + ": No such file or directory");
  test_support::write_file(root / "empty.dxf", dxf_lines({}));
  EXPECT_EQ(h.error("cad_open", {{"path", (root / "empty.dxf").string()}}), "nothing to draw in model space");
}

TEST(DrawingLoad, AFileThatCannotBeReadFailsWithTheSystemsText) {
  tw2::testing::TempDir dir;
  // A folder opens like a file; only the read itself refuses it.
  fs::create_directories(dir.path() / "plan.dxf");
  fs::create_directories(dir.path() / "board.kicad_pcb");
  // The folder names end in two different drawing extensions, so the read error is checked for
  // both kinds of drawing.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"none.dxf", "No such file or directory"},
           {"plan.dxf", "Is a directory"},
           {"board.kicad_pcb", "Is a directory"}}) {
    const fs::path path = dir.path() / name;
    auto loaded = render_drawing_by_extension(path, false);
    EXPECT_EQ(loaded.kind, DrawingLoadOutcome::Kind::Failed) << name;
    EXPECT_EQ(loaded.message, "read " + path.string() + ": " + text) << name;
  }
}

TEST(ViewRender, OrdersTheViewAndLetsAnExistingFileWin) {
  tw2::testing::TempDir dir;
  auto d = drawing_of({line_primitive(0, 0, 10, 20)});
  // The view is given with its corners swapped, (10, 20) before (0, 0); the picture must match the
  // ordered one byte for byte.
  ViewRenderJob job{dir.path() / "a.tmp.png", dir.path() / "a.png", d.scene, {10, 20, 0, 0}, 32, 32, 1};
  ASSERT_TRUE(render_view_to_file(job));
  auto reversed = test_support::read_file(dir.path() / "a.png");
  job.view = {0, 0, 10, 20};
  job.final_path = dir.path() / "b.png";
  ASSERT_TRUE(render_view_to_file(job));
  EXPECT_EQ(test_support::read_file(dir.path() / "b.png"), reversed);
  // This second run finds b.png in place. It counts as success and must clear away its temporary
  // file all the same.
  ASSERT_TRUE(render_view_to_file(job)) << "the final file exists already";
  EXPECT_FALSE(fs::exists(job.temp_path));
  job.width = 0;
  EXPECT_EQ(render_view_to_file(job).error(), "empty frame");
  job.width = 32;
  // The temporary file can be written here, and the step that fails is the rename into a missing
  // folder. That is the path on which a leftover could remain.
  job.final_path = dir.path() / "missing" / "c.png";
  auto unplaced = render_view_to_file(job);
  ASSERT_FALSE(unplaced);
  EXPECT_EQ(unplaced.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(job.temp_path)) << "a failed rename leaves no temporary picture";
}

TEST(ViewRender, AFailedWriteOfTheTemporaryFileGivesTheSystemsText) {
  tw2::testing::TempDir dir;
  auto d = drawing_of({line_primitive(0, 0, 10, 20)});
  // A full device refuses the bytes themselves; a missing folder the file.
  for (const auto& [temp, text] : std::vector<std::pair<fs::path, std::string>>{
           {"/dev/full", "No space left on device"},
           {dir.path() / "missing" / "a.tmp.png", "No such file or directory"}}) {
    // Opening /dev/full succeeds and the failure comes with the bytes, so a check of the open
    // alone would miss it. In neither case may the final name appear.
    ViewRenderJob job{temp, dir.path() / "a.png", d.scene, {0, 0, 10, 20}, 32, 32, 1};
    auto rendered = render_view_to_file(job);
    ASSERT_FALSE(rendered) << temp;
    EXPECT_EQ(rendered.error(), text) << temp;
    EXPECT_FALSE(fs::exists(job.final_path)) << temp;
  }
}

}  // namespace
}  // namespace tw2::commands::media
