/*
 * Checks the helpers that name and find cached previews on disk: the hash behind the keys, the
 * keys made from a file's path and metadata, and the lookups of cached 3D models, Spine exports
 * and video proxies. The hash is tested first against fixed values, because the later key tests
 * only compare keys with each other and would not notice a change in the numbers themselves. The
 * file tests work on real files in a temporary folder, setting sizes and times there to see which
 * changes alter a key or turn a hit into a miss.
 */
#include "tw2/commands/media/preview_keys.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

#include "media_test_support.hpp"
#include "tw2/commands/media/media_paths.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;

using test_support::write_file;

// Hashes one run of bytes; `c` and `d` select the variant by its rounds per word and its final
// rounds. The defaults, 1-3 with zero keys, are expected to match a default-constructed SipHasher.
std::uint64_t sip(std::string_view bytes, int c = 1, int d = 3, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  SipHasher h(k0, k1, c, d);
  h.write(bytes);
  return h.finish();
}

TEST(SipHash, MatchesReferenceValues) {
  // Fifteen bytes, 0 to 14, are one full 8-byte word and 7 left over, so both the word loop and
  // the handling of the tail are covered.
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(char(i));
  // The reference vector of the 2-4 variant (key 00..0f) checks the rounds.
  EXPECT_EQ(sip(fifteen, 2, 4, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull), 0xa129ca6149be45e5ull);
  // The 1-3 variant with zero keys, as a widely used runtime computes it.
  EXPECT_EQ(sip("a"), 0x407448d2b89b1813ull);
  EXPECT_EQ(sip("hello world"), 0xb1b1f2e707e4ac8aull);
  EXPECT_EQ(sip(fifteen), 0xf30eb725bb91c9eaull);
  // Writing in pieces is the same stream.
  SipHasher h;
  // The cut after 5 bytes falls inside the first 8-byte word, so the hasher has to carry the
  // partial word over to the next write.
  h.write("hello");
  h.write(" world");
  EXPECT_EQ(h.finish(), sip("hello world"));
  // Leading zeros are kept, so a key's text has 16 digits whatever its value.
  EXPECT_EQ(key_text(0xabcull), "0000000000000abc");
}

std::uint64_t path_hash(std::string_view path) {
  SipHasher h;
  h.write_path(path);
  return h.finish();
}

// Doubled slashes, `.` parts and a trailing slash do not change the hash, but `..` does: it is not
// folded away, since with symbolic links `x/..` need not lead back to the same folder. In the last
// pair both paths have the letters `abc` and differ only in where the parts are cut.
TEST(SipHash, PathsHashByTheirComponents) {
  EXPECT_EQ(path_hash("/a/b/c"), path_hash("/a//b/c"));
  EXPECT_EQ(path_hash("/a/b/c"), path_hash("/a/./b/c"));
  EXPECT_EQ(path_hash("/a/b/c"), path_hash("/a/b/c/"));
  EXPECT_EQ(path_hash("/a/b"), path_hash("/a/b/."));
  EXPECT_NE(path_hash("/a/b/c"), path_hash("/a/x/../b/c"));
  EXPECT_NE(path_hash("/ab/c"), path_hash("/a/bc")) << "the length word separates the runs";
}

class PreviewKeys : public ::testing::Test {
 protected:
  tw2::testing::TempDir dir;
};

TEST_F(PreviewKeys, KeysFollowPathSizeAndSecondsOfTheFile) {
  auto f = dir.path() / "model.fbx";
  write_file(f, "abc");
  fs::last_write_time(f, fs::file_time_type::clock::now());
  auto key = three_d_cache_key(f, std::nullopt);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 16u);
  EXPECT_EQ(three_d_cache_key(dir.path() / "." / "model.fbx", std::nullopt), key);
  EXPECT_EQ(three_d_cache_key(f, std::string()), key) << "no name and the empty name are alike";
  EXPECT_NE(three_d_cache_key(f, std::string("Walk")), key);
  // The same file gets different keys for its 3D and its Spine preview.
  EXPECT_NE(spine_cache_key(f), key);

  auto t = fs::last_write_time(f);
  // Starting from a whole second keeps both offsets, 1 ms and 700 ms, inside it. From a time
  // ending in .900, adding 700 ms would already reach the next second and change the key.
  auto same_second = std::chrono::floor<std::chrono::seconds>(t);
  fs::last_write_time(f, same_second + std::chrono::milliseconds(1));
  auto k1 = three_d_cache_key(f, std::nullopt);
  fs::last_write_time(f, same_second + std::chrono::milliseconds(700));
  EXPECT_EQ(three_d_cache_key(f, std::nullopt), k1) << "within one second";
  fs::last_write_time(f, same_second + std::chrono::seconds(5));
  EXPECT_NE(three_d_cache_key(f, std::nullopt), k1);
  write_file(f, "abcd");
  fs::last_write_time(f, same_second + std::chrono::seconds(5));
  EXPECT_NE(three_d_cache_key(f, std::nullopt), k1);

  // Before the epoch counts as 0: two such times give one key.
  auto set_seconds = [&](time_t s) {
    // The two entries are the access and the modification time; utimensat takes plain seconds
    // since the epoch, so negative ones can be set directly.
    struct timespec times[2] = {{s, 0}, {s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  };
  // Thirty hours before the epoch, then two hours before it, then the epoch itself: all three must
  // give one key.
  set_seconds(-108000);
  auto before = three_d_cache_key(f, std::nullopt);
  set_seconds(-7200);
  EXPECT_EQ(three_d_cache_key(f, std::nullopt), before);
  set_seconds(0);
  EXPECT_EQ(three_d_cache_key(f, std::nullopt), before);

  auto missing = three_d_cache_key(dir.path() / "none.fbx", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "stat " + (dir.path() / "none.fbx").string() + ": No such file or directory");
}

// The system reads a path only up to a NUL byte; "model.fbx\0x" must not
// be keyed, sized or reused as the file "model.fbx".
TEST_F(PreviewKeys, APathHoldingANulByteNamesNoFile) {
  const auto real = dir.path() / "model.fbx";
  write_file(real, "abc");
  write_file(dir.path() / "k-manifest.json", "[]");
  // The length 2 has to be given, as a string built from the bare literal would end at the NUL
  // byte and name the real file.
  const fs::path cut = real.native() + std::string("\0x", 2);
  const std::string expected = "stat " + path_text(cut) + ": Invalid argument";
  for (const auto& key : {three_d_cache_key(cut, std::nullopt), spine_cache_key(cut)}) {
    ASSERT_FALSE(key) << *key;
    EXPECT_EQ(key.error(), expected);
  }
  EXPECT_EQ(file_size_or_zero(cut), 0u);
  EXPECT_FALSE(nonempty_regular_file_size(cut));
  // Model and manifest both exist under their plain names, so a miss here can only come from the
  // NUL byte, first in the model's path and then in the manifest's.
  EXPECT_FALSE(read_cached_glb(cut, dir.path() / "k-manifest.json"));
  EXPECT_FALSE(read_cached_glb(real, fs::path((dir.path() / "k-manifest.json").native() + std::string("\0", 1))));
  EXPECT_TRUE(read_cached_glb(real, dir.path() / "k-manifest.json")) << "the plain names still hit";
}

TEST_F(PreviewKeys, ManifestMustBeAnArrayOfTexts) {
  auto glb = dir.path() / "k-static.glb";
  auto manifest = dir.path() / "k-manifest.json";
  write_file(glb, "12345");
  // The manifest is a view with its own length so that a case can contain NUL bytes.
  struct Case {
    std::string_view manifest;
    bool hit;
    std::vector<std::string> names;
  };
  // A miss is the answer to anything but one JSON array of strings with nothing but JSON
  // whitespace around it. An empty array is a hit for a model without animations. In the last case
  // the text takes 8 bytes and the two zeros bring it to 10.
  const Case cases[] = {
      {"[\"Walk\",\"Run\"]", true, {"Walk", "Run"}},
      {" \t\r\n[] \n", true, {}},
      {"[1]", false, {}},
      {"{}", false, {}},
      {"[]x", false, {}},
      {"", false, {}},
      {"\xEF\xBB\xBF[]", false, {}},  // a byte-order mark is not JSON whitespace
      {"\f[]", false, {}},
      {std::string_view("[\"Walk\"]\0\0", 10), false, {}},  // a torn write padded with zeros
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    write_file(manifest, std::string(c.manifest));
    auto r = read_cached_glb(glb, manifest);
    ASSERT_EQ(r.has_value(), c.hit);
    if (!r) continue;
    EXPECT_EQ(r->animations, c.names);
    EXPECT_EQ(r->glb_bytes, 5u);
    EXPECT_EQ(r->glb_path, glb.string());
  }
  // With a valid manifest but no model file the lookup must still miss.
  fs::remove(glb);
  write_file(manifest, "[]");
  EXPECT_FALSE(read_cached_glb(glb, manifest)) << "no GLB";
}

TEST(PreviewHelpers, NativeFormatsAndNames) {
  // Only the last extension counts, in any letter case: `a.fbx.bak` is not native, and `fbx` has
  // no extension at all.
  for (const char* p : {"a.fbx", "b/A.FBX", "c.LaZ", "d.obj", "e.stl", "f.ply", "g.las", "h.gltf"})
    EXPECT_TRUE(is_native_3d_format(p)) << p;
  for (const char* p : {"a.glb", "a.usdz", "a.fbx.bak", "fbx", "", "a.usd"}) EXPECT_FALSE(is_native_3d_format(p)) << p;
  EXPECT_EQ(temp_glb_name("0123456789abcdef", "static", "6f1d1c1e-0000-4000-8000-000000000001"),
            "0123456789abcdef-static.6f1d1c1e-0000-4000-8000-000000000001.tmp.glb");
  // A leading dot starts a hidden file's name, not an extension, and a dot at the end leaves
  // nothing after it; both give no value rather than an empty text.
  EXPECT_EQ(lowercase_extension(".bashrc"), std::nullopt);
  EXPECT_EQ(lowercase_extension("name."), std::nullopt);
  EXPECT_EQ(lowercase_extension("noext"), std::nullopt);
  EXPECT_EQ(lowercase_extension("dir/ARCHIVE.TAR.GZ"), "gz");
  EXPECT_EQ(video_preference(std::string("webm")), VideoPreference::Webm);
  EXPECT_EQ(video_preference(std::string("MP4")), VideoPreference::Any);
  EXPECT_EQ(video_preference(std::nullopt), VideoPreference::Any);
}

TEST_F(PreviewKeys, SpineExportFolderListsSkeletonsWithTheirAtlasAndPages) {
  auto f = dir.path();
  // Only `hero` has a skeleton and an atlas. `villain` has no atlas and neither has `HERO`, so
  // they are left out, while `hero2.png` is claimed because its name starts with `hero`.
  for (const char* name : {"hero.skel", "hero.atlas", "hero.png", "hero2.png", "villain.png", "villain.skel", "HERO.SKEL"})
    write_file(f / name, "x");
  EXPECT_TRUE(folder_has_skel(f));
  auto scan = scan_spine_export_folder(f);
  ASSERT_EQ(scan.skeletons.size(), 1u);
  EXPECT_EQ(scan.skeletons[0].skel_path, (f / "hero.skel").string());
  EXPECT_EQ(scan.skeletons[0].atlas_path, (f / "hero.atlas").string());
  auto pages = scan.skeletons[0].page_paths;
  // Folder listings come in no fixed order, so the pages are sorted before comparing.
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::vector<std::string>{(f / "hero.png").string(), (f / "hero2.png").string()}));
  auto json = to_json(scan);
  EXPECT_EQ(json["export_version"], "4.3.XX");
  EXPECT_EQ(json["spine_installed"], true);

  EXPECT_FALSE(folder_has_skel(f / "none"));
  EXPECT_TRUE(scan_spine_export_folder(f / "none").skeletons.empty());
}

// Pages are claimed by the bytes of the skeleton's name, UTF-8 or not.
TEST_F(PreviewKeys, SpinePagesFollowTheSkeletonNameByteForByte) {
  // The byte 0xFF never occurs in valid UTF-8, so a scan that converted names to text and back
  // could lose or alter these files.
  const struct {
    std::string skeleton;
    std::vector<std::string> pages, claimed;
  } cases[] = {
      {"h\xffro", {"h\xffro.png", "h\xffro2.png", "other.png"}, {"h\xffro.png", "h\xffro2.png"}},
      {"hero", {"hero\xff.png", "other\xff.png"}, {"hero\xff.png"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own folder; in a shared one, pages of one skeleton would turn up in the
    // scan of the other.
    const fs::path f = dir.path() / std::to_string(n++);
    fs::create_directories(f);
    for (const auto& name : c.pages) write_file(f / name, "x");
    write_file(f / (c.skeleton + ".skel"), "x");
    write_file(f / (c.skeleton + ".atlas"), "x");
    auto scan = scan_spine_export_folder(f);
    ASSERT_EQ(scan.skeletons.size(), 1u) << c.skeleton;
    auto pages = scan.skeletons[0].page_paths;
    std::sort(pages.begin(), pages.end());
    std::vector<std::string> expected;
    for (const auto& name : c.claimed) expected.push_back(path_text(f / name));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pages, expected) << c.skeleton;
  }
}

TEST_F(PreviewKeys, VideoProxyPrefersTheAskedContainer) {
  auto f = dir.path();
  write_file(f / "k.mp4", "mp4");
  write_file(f / "k.webm", "webm!");
  // With both files present, no preference gives the mp4, and asking for webm gives the 5 bytes of
  // `webm!`.
  EXPECT_EQ(find_cached_video_proxy(f, "k", VideoPreference::Any)->path, f / "k.mp4");
  EXPECT_EQ(find_cached_video_proxy(f, "k", VideoPreference::Webm)->size, 5u);
  write_file(f / "k.mp4", "");
  // The preference is no filter: with the mp4 emptied, a request for mp4 gets the webm.
  EXPECT_EQ(find_cached_video_proxy(f, "k", VideoPreference::Mp4)->path, f / "k.webm") << "an empty file is no proxy";
  EXPECT_FALSE(find_cached_video_proxy(f, "other", VideoPreference::Any));
  // Comparing the dumped text also fixes the order of the fields, which is not alphabetical.
  EXPECT_EQ(video_proxy_reply(f / "k.webm", 5).dump(),
            "{\"status\":\"ready\",\"proxy_path\":\"" + (f / "k.webm").string() + "\",\"bytes\":5}");
  EXPECT_FALSE(nonempty_regular_file_size(f)) << "a folder";
}

}  // namespace
}  // namespace tw2::commands::media
