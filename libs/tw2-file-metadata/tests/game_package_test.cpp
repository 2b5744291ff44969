#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tw2/file_metadata/extractors/game_package.hpp"

namespace tw2::file_metadata::game_package {
namespace {

struct Writer {
  std::vector<std::uint8_t> out;
  template <class T>
  void put(T v) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
  }
  void str(const std::string& s) {
    if (s.empty()) return put<std::int32_t>(0);
    put<std::int32_t>(static_cast<std::int32_t>(s.size() + 1));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
};

std::string base64(const std::vector<std::uint8_t>& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += a[v >> 18], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += a[v & 63];
  }
  if (i + 1 == in.size()) {
    const std::uint32_t v = in[i] << 16;
    out += a[v >> 18], out += a[(v >> 12) & 63], out += "==";
  } else if (i + 2 == in.size()) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += a[v >> 18], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += "=";
  }
  return out;
}

std::string descriptor(double qx, double qy, double qz, double qw, const std::string& label) {
  Writer w;
  w.put<std::uint32_t>(1);
  w.out.resize(w.out.size() + 20 + 4);
  for (int i = 0; i < 4; ++i) w.str("s" + std::to_string(i));
  const std::size_t strings_end = w.out.size();
  w.out.resize(w.out.size() + 16);
  for (double d : {qx, qy, qz, qw, 1.0, 2.0, 3.0, 1.0, 1.0, 1.0}) w.put<double>(d);
  w.out.resize(strings_end + 164);
  w.str(label);
  w.out.resize(w.out.size() + 2);
  w.str("Props/Chairs");
  return base64(w.out);
}

TEST(GamePackage, EngineStrings) {
  Writer w;
  w.str("hello");
  w.put<std::int32_t>(-3);
  for (std::uint16_t u : {0x48, 0xE9, 0}) w.put<std::uint16_t>(u);
  w.put<std::int32_t>(5000);
  std::size_t at = 0;
  EXPECT_EQ(read_engine_string(w.out, at), "hello");
  EXPECT_EQ(read_engine_string(w.out, at), "H\xC3\xA9");
  EXPECT_FALSE(read_engine_string(w.out, at));
  std::size_t past = w.out.size() - 2;
  EXPECT_FALSE(read_engine_string(w.out, past));
}

TEST(GamePackage, RotationsAndDescriptors) {
  const Rotation quarter = rotation_from_quaternion(0, 0, 0.7071068, 0.7071068);
  EXPECT_NEAR(quarter.yaw, 90, 1e-4);
  EXPECT_NEAR(quarter.pitch, 0, 1e-4);
  EXPECT_NEAR(quarter.roll, 0, 1e-4);
  auto actor = decode_actor_descriptor("  " + descriptor(0, 0, 0.7071068, 0.7071068, "Chair") + "\n");
  ASSERT_TRUE(actor);
  EXPECT_EQ(actor->label, "Chair");
  EXPECT_EQ(actor->folder, "Props/Chairs");
  EXPECT_EQ(actor->location[2], 3.0);
  EXPECT_FALSE(decode_actor_descriptor(descriptor(0, 0, 0, 1.01, "Chair")));
  EXPECT_FALSE(decode_actor_descriptor("!!not base64"));
}

TEST(GamePackage, LabelsActorsAndPlacedAssets) {
  using Tags = std::map<std::string, std::string>;
  EXPECT_TRUE(is_actor_package("/Script/Engine.StaticMeshActor", "/Game/L.L:PersistentLevel.Chair", {}));
  EXPECT_FALSE(is_actor_package("/Script/Engine.ActorFolder", "/Game/L:PersistentLevel.F", {}));
  EXPECT_FALSE(is_actor_package("/Game/BP_Door.BP_DoorBlueprint", "/Game/L:PersistentLevel.D", {}));
  EXPECT_EQ(derive_actor_label("/Script/Engine.StaticMeshActor", "/Game/L:PersistentLevel.StaticMeshActor_UAID_00AB", {}),
            "StaticMeshActor");
  EXPECT_EQ(derive_actor_label("/Script/Engine.ActorFolder", "/Game/L.F", Tags{{"FolderIsDeleted", "1"}}),
            "Unnamed folder");
  EXPECT_EQ(derive_actor_label("/Script/Engine.ActorFolder", "/Game/L.F", Tags{{"OuterPackageName", "/Game/Maps/Level1"}}),
            "Level1");
  EXPECT_EQ(derive_actor_label("/Script/Engine.StaticMesh", "/Game/Meshes/Rock.Rock", {}), std::nullopt);
  EXPECT_EQ(find_placed_asset("/Game/BP_Lamp.BP_Lamp_C", {}, ""), "/Game/BP_Lamp.BP_Lamp_C");
  EXPECT_EQ(find_placed_asset("/Script/Engine.StaticMeshActor",
                              {"/Script/Engine", "/Game/Materials/M_Wood", "/Game/Props/SM_Chair"}, "/Game/L"),
            "/Game/Props/SM_Chair");
  EXPECT_EQ(find_placed_asset("/Script/Engine.StaticMeshActor", {"/Game/Materials/M_Wood", "/Game/Props/Thing"}, ""),
            "/Game/Props/Thing");
  EXPECT_EQ(find_placed_asset("/Script/Engine.PointLight", {"/Game/Props/Thing"}, ""), std::nullopt);
}

TEST(GamePackage, TheMetadataOfAnActorPackage) {
  Writer w;
  w.out.resize(10);
  PackageSummary summary;
  summary.asset_registry_offset = 10;
  summary.file_version = 522;
  summary.actor_version = 5;
  summary.imports = {"/Script/Engine", "/Game/Props/SM_Chair"};
  w.put<std::int64_t>(0);
  w.put<std::int32_t>(1);
  w.str("/Game/Level:PersistentLevel.Chair_UAID_1");
  w.str("/Script/Engine.StaticMeshActor");
  w.put<std::int32_t>(3);
  w.str("ActorMetaData");
  w.str(descriptor(0, 0, 0.7071068, 0.7071068, "Chair"));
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
  EXPECT_EQ((*meta)["actor_label"], "Chair");
  EXPECT_FALSE((*meta)["tags"].contains("Empty"));
  EXPECT_EQ((*meta)["imports"].size(), 2u);
  summary.asset_registry_offset = 0;
  EXPECT_FALSE(read_package_metadata(summary, w.out));
}

}  // namespace
}  // namespace tw2::file_metadata::game_package
