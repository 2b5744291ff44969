/*
 * Builds packages byte by byte in memory and checks what the package reader and thumbnail
 * extractor make of them. A small writer lays down numbers and counted strings, and helpers use it
 * to form actor descriptors and whole packages whose summary holds offsets into the same bytes.
 * The first tests call the string, rotation, label and asset functions directly. Later ones pass
 * bytes and summary together through metadata reading and full extraction, then decode the
 * resulting picture to check pixels. Bytes and summary must stay a matching pair, except where a
 * test shifts an offset or cuts the bytes to provoke a refusal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tw2/file_metadata/extractors/game_package.hpp"
#include "tw2/file_metadata/scheduler/external_actor.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"

namespace tw2::file_metadata::game_package {
namespace {

// Values go out back to back in the machine's own byte order, without padding, so out.size() is
// the offset of the next item at every moment. The builders below rely on this to record offsets.
struct Writer {
  std::vector<std::uint8_t> out;
  template <class T>
  void put(T v) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
  }
  // The count includes the closing zero byte: "hello" is written as 6, five letters and a 0, ten
  // bytes in all. An empty string is the count 0 alone, with no terminator after it.
  void str(const std::string& s) {
    if (s.empty()) return put<std::int32_t>(0);
    put<std::int32_t>(static_cast<std::int32_t>(s.size() + 1));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
};

// Packs three bytes into 24 bits and emits four 6-bit digits. The bytes 01 00 00 give v = 65536,
// so the digits are 0, 16, 0, 0 and the text is "AQAA".
std::string base64(const std::vector<std::uint8_t>& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round to a huge unsigned number for
  // inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += a[v >> 18], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += a[v & 63];
  }
  // The loop leaves zero, one or two bytes. One byte becomes two digits and "==", two bytes become
  // three digits and "=", and a remainder of zero takes neither branch.
  if (i + 1 == in.size()) {
    const std::uint32_t v = in[i] << 16;
    out += a[v >> 18], out += a[(v >> 12) & 63], out += "==";
  } else if (i + 2 == in.size()) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += a[v >> 18], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += "=";
  }
  return out;
}

// Forms the base64 text of an actor descriptor: a leading number, four strings, a section of fixed
// length with the transform, then label and folder. The quaternion is written as passed, not
// normalised, which lets a test hand in a bad one.
std::string descriptor(double qx, double qy, double qz, double qw, const std::string& label) {
  Writer w;
  w.put<std::uint32_t>(1);
  // resize fills the new bytes with zeros, so these 24 bytes are present but carry no value.
  w.out.resize(w.out.size() + 20 + 4);
  for (int i = 0; i < 4; ++i) w.str("s" + std::to_string(i));
  // The transform is placed relative to this point because the strings before it vary in length.
  // Here they take 7 bytes each, so strings_end is 4 + 24 + 28 = 56 and the doubles start at 72.
  const std::size_t strings_end = w.out.size();
  w.out.resize(w.out.size() + 16);
  // The order matters: quaternion x, y, z, w, then the location 1, 2, 3, which the test reads back
  // as location[2] == 3.0, then three ones.
  for (double d : {qx, qy, qz, qw, 1.0, 2.0, 3.0, 1.0, 1.0, 1.0}) w.put<double>(d);
  // The 16 skipped bytes and ten doubles cover 96 of the 164 bytes, so this adds 68 zeros. The
  // label must begin exactly at the end of this section.
  w.out.resize(strings_end + 164);
  w.str(label);
  w.out.resize(w.out.size() + 2);
  w.str("Props/Chairs");
  return base64(w.out);
}

TEST(GamePackage, EngineStrings) {
  Writer w;
  w.str("hello");
  // A negative count announces 16-bit units, again with the terminator counted: -3 covers H,
  // U+00E9 and 0. The reader returns UTF-8, so U+00E9 comes back as the two bytes C3 A9.
  w.put<std::int32_t>(-3);
  for (std::uint16_t u : {0x48, 0xE9, 0}) w.put<std::uint16_t>(u);
  // This count promises 5000 bytes while the buffer ends right after it, so the read must fail.
  w.put<std::int32_t>(5000);
  std::size_t at = 0;
  // The reads share one position, so each success has to leave it at the start of the next string.
  // The first moves it from 0 to 10, the second from 10 to 20.
  EXPECT_EQ(read_engine_string(w.out, at), "hello");
  EXPECT_EQ(read_engine_string(w.out, at), "H\xC3\xA9");
  EXPECT_FALSE(read_engine_string(w.out, at));
  // Two bytes remain from here, fewer than the four that the count itself takes.
  std::size_t past = w.out.size() - 2;
  EXPECT_FALSE(read_engine_string(w.out, past));
}

// Byte runs that only look like UTF-8 (overlong forms, surrogates, code points
// past U+10FFFF) are refused like any other bytes that are not UTF-8.
TEST(GamePackage, EngineStringsThatAreNotUtf8AreRefused) {
  // The last two entries are a continuation byte with no lead and a three-byte character that
  // lacks its final byte.
  for (const std::string bad : {"\xC0\x80", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                "\xF5\x80\x80\x80", "\x80", "a\xE2\x82"}) {
    Writer w;
    w.str(bad);
    std::size_t at = 0;
    EXPECT_FALSE(read_engine_string(w.out, at)) << ::testing::PrintToString(bad);
  }
  Writer w;
  // The counterpart to the refused runs: a valid three-byte character followed by a valid
  // four-byte one must pass unchanged.
  w.str("\xE2\x82\xAC\xF0\x9F\x98\x80");
  std::size_t at = 0;
  EXPECT_EQ(read_engine_string(w.out, at), "\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(GamePackage, RotationsAndDescriptors) {
  // Equal z and w mean a turn about the vertical axis of 2 * atan2(0.7071068, 0.7071068) = 90
  // degrees. The inputs are rounded, hence the tolerances.
  const Rotation quarter = rotation_from_quaternion(0, 0, 0.7071068, 0.7071068);
  EXPECT_NEAR(quarter.yaw, 90, 1e-4);
  EXPECT_NEAR(quarter.pitch, 0, 1e-4);
  EXPECT_NEAR(quarter.roll, 0, 1e-4);
  // Blanks before and a line break after the base64 text must not stop the decoding.
  auto actor = decode_actor_descriptor("  " + descriptor(0, 0, 0.7071068, 0.7071068, "Chair") + "\n");
  ASSERT_TRUE(actor);
  EXPECT_EQ(actor->label, "Chair");
  EXPECT_EQ(actor->folder, "Props/Chairs");
  EXPECT_EQ(actor->location[2], 3.0);
  // A quaternion of length 1.01 is not accepted as a rotation, whereas the rounding in 0.7071068,
  // whose squares sum to about 1.00000006, is.
  EXPECT_FALSE(decode_actor_descriptor(descriptor(0, 0, 0, 1.01, "Chair")));
  EXPECT_FALSE(decode_actor_descriptor("!!not base64"));
}

TEST(GamePackage, LabelsActorsAndPlacedAssets) {
  using Tags = std::map<std::string, std::string>;
  // All three object paths lie in a PersistentLevel, so it is the class path that turns the folder
  // and the blueprint away.
  EXPECT_TRUE(is_actor_package("/Script/Engine.StaticMeshActor", "/Game/L.L:PersistentLevel.Chair", {}));
  EXPECT_FALSE(is_actor_package("/Script/Engine.ActorFolder", "/Game/L:PersistentLevel.F", {}));
  EXPECT_FALSE(is_actor_package("/Game/BP_Door.BP_DoorBlueprint", "/Game/L:PersistentLevel.D", {}));
  // The label is the object name up to "_UAID_"; the identifier behind it is cut off.
  EXPECT_EQ(derive_actor_label("/Script/Engine.StaticMeshActor", "/Game/L:PersistentLevel.StaticMeshActor_UAID_00AB", {}),
            "StaticMeshActor");
  // Both folder calls use the same object path and differ in their tags alone, so the tags decide
  // between the fixed text and the last part of the outer package's name.
  EXPECT_EQ(derive_actor_label("/Script/Engine.ActorFolder", "/Game/L.F", Tags{{"FolderIsDeleted", "1"}}),
            "Unnamed folder");
  EXPECT_EQ(derive_actor_label("/Script/Engine.ActorFolder", "/Game/L.F", Tags{{"OuterPackageName", "/Game/Maps/Level1"}}),
            "Level1");
  EXPECT_EQ(derive_actor_label("/Script/Engine.StaticMesh", "/Game/Meshes/Rock.Rock", {}), std::nullopt);
  // A class that itself lives under /Game is returned as the placed asset, without needing an
  // import.
  EXPECT_EQ(find_placed_asset("/Game/BP_Lamp.BP_Lamp_C", {}, ""), "/Game/BP_Lamp.BP_Lamp_C");
  // The mesh is chosen although the material stands before it in the list, so the result is not
  // simply the first /Game import.
  EXPECT_EQ(find_placed_asset("/Script/Engine.StaticMeshActor",
                              {"/Script/Engine", "/Game/Materials/M_Wood", "/Game/Props/SM_Chair"}, "/Game/L"),
            "/Game/Props/SM_Chair");
  // Without an SM_ name to prefer, the material is still passed over and the remaining asset is
  // taken.
  EXPECT_EQ(find_placed_asset("/Script/Engine.StaticMeshActor", {"/Game/Materials/M_Wood", "/Game/Props/Thing"}, ""),
            "/Game/Props/Thing");
  EXPECT_EQ(find_placed_asset("/Script/Engine.PointLight", {"/Game/Props/Thing"}, ""), std::nullopt);
  // The actor's own package is left out, not every path that merely starts
  // with its name.
  struct Case {
    std::vector<std::string> imports;
    std::optional<std::string> reference;
  };
  // What follows the package name decides: after "/Game/Maps/Forest", a "." or ":" still means the
  // same package, while "/Meshes" or "Props" leads to another one.
  for (const Case& c : std::vector<Case>{
           {{"/Game/Maps/Forest", "/Game/Maps/Forest.Forest", "/Game/Maps/Forest:PersistentLevel"}, std::nullopt},
           {{"/Game/Maps/Forest", "/Game/Maps/Forest/Meshes/SM_Tree"}, "/Game/Maps/Forest/Meshes/SM_Tree"},
           {{"/Game/Maps/Forest.Forest", "/Game/Maps/ForestProps/Rock"}, "/Game/Maps/ForestProps/Rock"},
       })
    EXPECT_EQ(find_placed_asset("/Script/Engine.StaticMeshActor", c.imports, "/Game/Maps/Forest"), c.reference)
        << ::testing::PrintToString(c.imports);
}

TEST(GamePackage, TheMetadataOfAnActorPackage) {
  Writer w;
  w.out.resize(10);
  PackageSummary summary;
  // Must equal the filler length above, since the block is written directly after those bytes.
  summary.asset_registry_offset = 10;
  summary.file_version = 522;
  summary.actor_version = 5;
  summary.imports = {"/Script/Engine", "/Game/Props/SM_Chair"};
  // The block starts with a 64-bit number and an object count of 1, then holds the object path,
  // the class path, the tag count and that many key and value strings. The 3 below has to match
  // the pairs written.
  w.put<std::int64_t>(0);
  w.put<std::int32_t>(1);
  w.str("/Game/Level:PersistentLevel.Chair_UAID_1");
  w.str("/Script/Engine.StaticMeshActor");
  w.put<std::int32_t>(3);
  w.str("ActorMetaData");
  w.str(descriptor(0, 0, 0.7071068, 0.7071068, "Chair"));
  // A tag with an empty value still takes its place in the bytes and in the count, but is left out
  // of the resulting tags.
  w.str("Empty");
  w.str("");
  w.str("Kind");
  w.str("prop");
  auto meta = read_package_metadata(summary, w.out);
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["is_actor"], true);
  EXPECT_NEAR((*meta)["actor"]["rotation"]["yaw"].get<double>(), 90, 1e-4);
  EXPECT_EQ((*meta)["actor"]["label"], "Chair");
  EXPECT_EQ((*meta)["actor"]["reference"], "/Game/Props/SM_Chair");
  // The external-actor thumbnail reads the placed mesh from this metadata.
  EXPECT_EQ(actor_mesh_reference(nlohmann::json::parse(meta->dump())), "/Game/Props/SM_Chair");
  EXPECT_EQ((*meta)["actor_label"], "Chair");
  EXPECT_FALSE((*meta)["tags"].contains("Empty"));
  EXPECT_EQ((*meta)["imports"].size(), 2u);
  summary.imports = {"/Game/Level", "/Game/Level.Level"};  // the actor's own package
  // The bytes are unchanged, so the missing reference comes from the imports alone.
  meta = read_package_metadata(summary, w.out);
  ASSERT_TRUE(meta);
  EXPECT_FALSE((*meta)["actor"].contains("reference"));
  // Offset 0 means there is no asset-registry block, even though the bytes still contain one.
  summary.asset_registry_offset = 0;
  EXPECT_FALSE(read_package_metadata(summary, w.out));
}

// The tag count is bounded by the bytes only: a block of many tags keeps
// them all, one that claims more than it holds gives no metadata.
TEST(GamePackage, ManyTagsAreKeptAndAnOverstatedCountIsRefused) {
  for (const bool overstated : {false, true}) {
    Writer w;
    PackageSummary summary;
    summary.asset_registry_offset = 4;
    summary.file_version = 522;
    w.out.resize(4);
    w.put<std::int64_t>(0);
    w.put<std::int32_t>(1);
    w.str("/Game/Data/Table.Table");
    w.str("/Script/Engine.DataTable");
    constexpr int kTags = 5000;
    // With 5001 claimed and 5000 written, the reader gets through every real pair and then runs
    // out of bytes. It must drop the whole result rather than return the tags read so far.
    w.put<std::int32_t>(overstated ? kTags + 1 : kTags);
    for (int i = 0; i < kTags; ++i) {
      w.str("k" + std::to_string(i));
      w.str("v");
    }
    auto meta = read_package_metadata(summary, w.out);
    if (overstated) {
      EXPECT_FALSE(meta);
      continue;
    }
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["tags"].size(), static_cast<std::size_t>(kTags));
    EXPECT_EQ((*meta)["tags"]["k4999"], "v");
  }
}

// A package laid out as the reader reports it: a thumbnail table of the
// given pictures (width, height, data) and, optionally, an asset-registry
// block naming a static mesh.
struct PackagePicture {
  // Height may be negative: on compressed pictures the sign marks swapped red and blue, and the
  // size is its absolute value.
  std::int32_t width, height;
  std::vector<std::uint8_t> data;
};
struct BuiltPackage {
  std::vector<std::uint8_t> bytes;
  PackageSummary summary;
};
// Writes pictures first, then the table pointing back at them, then the registry block. One raw 64
// x 64 picture starts at 16 and takes 12 + 16384 bytes, which puts the table at 16412. A part that
// is left out keeps its default offset in the summary.
BuiltPackage build_package(const std::vector<PackagePicture>& pictures, bool registry,
                           std::int32_t first_offset_shift = 0) {
  Writer w;
  w.out.resize(16);  // stands for the summary
  BuiltPackage b;
  b.summary.file_version = 522;
  std::vector<std::int32_t> offsets;
  for (const auto& p : pictures) {
    // Taken before the sizes are written, so a table entry points at the width and not at the
    // pixel data.
    offsets.push_back(static_cast<std::int32_t>(w.out.size()));
    w.put<std::int32_t>(p.width);
    w.put<std::int32_t>(p.height);
    w.put<std::int32_t>(static_cast<std::int32_t>(p.data.size()));
    w.out.insert(w.out.end(), p.data.begin(), p.data.end());
  }
  // Changes only the offset recorded in the table; the picture stays where it is. The check is
  // needed because front() on an empty vector is undefined.
  if (!offsets.empty()) offsets.front() += first_offset_shift;
  if (!pictures.empty()) {
    b.summary.thumbnail_table_offset = static_cast<std::int64_t>(w.out.size());
    w.put<std::int32_t>(static_cast<std::int32_t>(pictures.size()));
    for (std::int32_t off : offsets) {
      w.str("StaticMesh");
      w.str("Rock");
      w.put<std::int32_t>(off);
    }
  }
  if (registry) {
    b.summary.asset_registry_offset = static_cast<std::int64_t>(w.out.size());
    w.put<std::int64_t>(0);
    w.put<std::int32_t>(1);
    w.str("/Game/Meshes/Rock.Rock");
    w.str("/Script/Engine.StaticMesh");
    w.put<std::int32_t>(0);
  }
  // The move comes last because the offsets above are read from the size of w.out.
  b.bytes = std::move(w.out);
  return b;
}

// Blue-green-red-alpha pixels of one colour.
std::vector<std::uint8_t> bgra(std::int32_t w, std::int32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::vector<std::uint8_t> out;
  for (std::int32_t i = 0; i < w * h; ++i) out.insert(out.end(), {b, g, r, 255});
  return out;
}

// Uses EXPECT and early returns because ASSERT cannot be used in a function that returns a value.
// On failure the caller gets an empty picture, so callers check the size before indexing pixels.
RgbaPicture thumbnail_of(const ExtractResult& result) {
  EXPECT_TRUE(result) << result.error().text();
  if (!result || !result->thumbnail) return {};
  EXPECT_EQ(result->thumbnail->format, "webp");
  auto decoded = decode_rendered_picture(result->thumbnail->bytes);
  EXPECT_TRUE(decoded) << decoded.error();
  return decoded ? *decoded : RgbaPicture{};
}

TEST(GamePackageExtraction, RawPicturesAreSwappedAndFitted) {
  // The picture is smaller than the 128 limit and must keep its 64 x 64 size instead of being
  // enlarged.
  auto small = build_package({{64, 64, bgra(64, 64, 0x10, 0x20, 0xF0)}}, false);
  ASSERT_EQ(small.bytes.size() > 16384u, true);
  auto picture = thumbnail_of(extract_game_package(small.summary, small.bytes, 128));
  ASSERT_EQ(picture.width, 64u);
  ASSERT_EQ(picture.height, 64u);
  EXPECT_EQ(picture.pixels[0], 0xF0);  // red first
  EXPECT_EQ(picture.pixels[1], 0x20);
  EXPECT_EQ(picture.pixels[2], 0x10);
  auto large = build_package({{256, 256, bgra(256, 256, 0, 0, 0xFF)}}, false);
  auto reduced = thumbnail_of(extract_game_package(large.summary, large.bytes, 128));
  EXPECT_EQ(reduced.width, 128u);
  EXPECT_EQ(reduced.height, 128u);
  // No metadata without an asset-registry block.
  EXPECT_FALSE(extract_game_package(large.summary, large.bytes, 128)->metadata);
}

TEST(GamePackageExtraction, CompressedPicturesAndTheRedBlueMark) {
  RgbaPicture source;
  source.width = source.height = 8;
  for (int i = 0; i < 64; ++i) source.pixels.insert(source.pixels.end(), {0xE0, 0x40, 0x10, 255});
  auto encoded = encode_thumbnail_webp(source, 8);
  ASSERT_TRUE(encoded);
  // Both rounds store identical compressed bytes. Only the sign of the height differs, and -8 must
  // exchange the first and third channel: E0 40 10 comes out as 10 40 E0.
  for (std::int32_t height : {8, -8}) {
    auto package = build_package({{8, height, encoded->bytes}}, false);
    auto picture = thumbnail_of(extract_game_package(package.summary, package.bytes, 128));
    ASSERT_EQ(picture.pixels.size(), 8u * 8u * 4u) << height;
    EXPECT_EQ(picture.pixels[0], height < 0 ? 0x10 : 0xE0) << height;
    EXPECT_EQ(picture.pixels[2], height < 0 ? 0xE0 : 0x10) << height;
  }
  // The registry block is present, yet a picture that is found and cannot be decoded fails the
  // whole extraction instead of leaving the metadata.
  auto broken = build_package({{8, -8, {1, 2, 3, 4, 5}}}, true);
  auto failed = extract_game_package(broken.summary, broken.bytes, 128);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().detail.starts_with("thumb decode: ")) << failed.error().detail;
}

TEST(GamePackageExtraction, TablesEntriesAndWhatIsLeft) {
  // Without a table: the metadata alone.
  auto metadata_only = build_package({}, true);
  auto out = extract_game_package(metadata_only.summary, metadata_only.bytes, 128);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_FALSE(out->thumbnail);
  ASSERT_TRUE(out->metadata);
  EXPECT_EQ((*out->metadata)["object_class"], "/Script/Engine.StaticMesh");
  // An entry whose picture lies past the end is skipped for the next one.
  auto skipped = build_package({{4, 4, bgra(4, 4, 1, 2, 3)}, {2, 2, bgra(2, 2, 9, 9, 9)}}, true, 1 << 20);
  // The first entry was shifted by 1048576, far beyond the file, so the width of 2 shows that the
  // second entry was used.
  auto second = thumbnail_of(extract_game_package(skipped.summary, skipped.bytes, 128));
  EXPECT_EQ(second.width, 2u);
  // A zero-sized raw picture cannot be formed.
  auto empty = build_package({{0, 4, {}}}, true);
  auto refused = extract_game_package(empty.summary, empty.bytes, 128);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "failed to create image buffer");
  // A table past the end of the file, and a package with nothing to show.
  PackageSummary past = metadata_only.summary;
  past.thumbnail_table_offset = 1 << 20;
  auto table = extract_game_package(past, metadata_only.bytes, 128);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().detail, "thumbnail iter: bad table");
  auto nothing = build_package({}, false);
  auto none = extract_game_package(nothing.summary, nothing.bytes, 128);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail, "no thumbnail or metadata");
}

// The reader's import paths are not checked for UTF-8: a bad one still
// leaves the metadata, its bytes replaced, instead of failing the extraction.
TEST(GamePackageExtraction, AnImportThatIsNotUtf8KeepsTheMetadata) {
  auto package = build_package({}, true);
  package.summary.imports = {"/Game/Props/SM_\xff\xfe"};
  // Declared outside the macro because its statement runs in a block of its own. Starting from an
  // error means the later checks cannot pass unless the call assigned a result.
  ExtractResult out = std::unexpected(ExtractError::failed("not run"));
  ASSERT_NO_THROW(out = extract_game_package(package.summary, package.bytes, 128));
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->metadata);
  ASSERT_EQ((*out->metadata)["imports"].size(), 1u);
  // Each of the two bad bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ((*out->metadata)["imports"][0], "/Game/Props/SM_\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(GamePackageExtraction, TheExtractorGoesThroughItsReader) {
  auto package = build_package({{4, 4, bgra(4, 4, 1, 2, 3)}}, true);
  // The reader captures package by reference, so package has to outlive the extractor.
  GamePackageExtractor extractor([&](std::span<const std::uint8_t> bytes) -> std::expected<PackageSummary, std::string> {
    if (bytes.size() < 16) return std::unexpected(std::string("not a package"));
    return package.summary;
  });
  EXPECT_EQ(extractor.extensions(), (std::vector<std::string>{"oasset", "omap"}));
  auto out = extractor.extract(package.bytes, 64, "oasset", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->thumbnail && out->metadata);
  // Three bytes are under the reader's minimum of 16. Its message must reach the caller behind the
  // "oasset parse: " prefix, which stays the same for an omap file.
  const std::vector<std::uint8_t> tiny(3, 0);
  auto refused = extractor.extract(tiny, 64, "omap", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "oasset parse: not a package");
  // An extractor without a reader reports the format as unsupported instead of calling the empty
  // function.
  EXPECT_EQ(GamePackageExtractor(nullptr).extract(package.bytes, 64, "oasset", std::nullopt).error().kind,
            ExtractErrorKind::unsupported);
}

// Every cut of a package, and offsets pointing anywhere, end in an answer or
// a message: no read goes past the bytes it was given.
TEST(GamePackageExtraction, CutAndMisdirectedPackagesAreRefusedInWords) {
  auto package = build_package({{4, 4, bgra(4, 4, 1, 2, 3)}, {2, -2, {1, 2, 3}}}, true);
  // The summary stays that of the full package, so short cuts leave its offsets pointing past the
  // end. The range includes the empty input and the uncut package.
  for (std::size_t cut = 0; cut <= package.bytes.size(); ++cut) {
    // Each cut is copied into a vector of its own, so the bytes after the cut are not simply the
    // rest of the package.
    const std::vector<std::uint8_t> part(package.bytes.begin(), package.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    auto out = extract_game_package(package.summary, part, 64);
    if (!out) {
      EXPECT_FALSE(out.error().detail.empty()) << cut;
    }
  }
  // Covers a negative offset, two that fall inside the 16 filler bytes, and one that does not fit
  // in 32 bits.
  for (std::int64_t offset : {std::int64_t{-1}, std::int64_t{1}, std::int64_t{15}, std::int64_t{1} << 40}) {
    PackageSummary misdirected = package.summary;
    misdirected.thumbnail_table_offset = offset;
    misdirected.asset_registry_offset = offset;
    auto out = extract_game_package(misdirected, package.bytes, 64);
    // Success is allowed here; what must not happen is a failure without a message.
    if (!out) {
      EXPECT_FALSE(out.error().detail.empty()) << offset;
    }
  }
}

}  // namespace
}  // namespace tw2::file_metadata::game_package
