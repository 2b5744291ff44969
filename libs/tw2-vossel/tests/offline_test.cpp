/*
 * Checks how a call comes to run without the server, from the network addresses of the machine and
 * the configured remote up to the final decision. Address literals go straight through the
 * predicates, the probe cache is fed hand-made clock values, and the repository tests write real
 * state folders into a temporary directory. The closing fixture joins these parts in
 * call_must_run_local_only. That decision also reads a forced offline answer and unreachable marks
 * that are set outside any object, so the fixture sets a known state before each test and undoes
 * it afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "vossel/testing/temp_dir.hpp"
#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel/offline.hpp"

namespace tw2::vossel {
namespace {

namespace fs = std::filesystem;
using Family = NetworkInterfaceAddress::Family;

NetworkInterfaceAddress v4(std::array<std::uint8_t, 4> b, bool up = true, bool loopback = false) {
  NetworkInterfaceAddress a;
  a.up_and_running = up;
  a.loopback = loopback;
  a.family = Family::IPv4;
  // An IPv4 address fills only the first four of the sixteen bytes; the others keep their default
  // value.
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}

NetworkInterfaceAddress v6(std::array<std::uint8_t, 16> b, bool up = true) {
  NetworkInterfaceAddress a;
  a.up_and_running = up;
  a.family = Family::IPv6;
  a.bytes = b;
  return a;
}

TEST(OnlineAddress, Table) {
  struct Case {
    const char* name;
    NetworkInterfaceAddress address;
    bool usable;
  };
  // The family stays at its default here. The address is marked up and running so that the missing
  // family, not a down interface, makes the row unusable.
  NetworkInterfaceAddress none;
  none.up_and_running = true;
  NetworkInterfaceAddress other = none;
  other.family = Family::Other;
  const std::vector<Case> cases = {
      {"routable v4", v4({192, 0, 2, 2}), true},
      {"down interface", v4({192, 0, 2, 2}, false), false},
      {"loopback interface", v4({10, 0, 0, 1}, true, true), false},
      {"unspecified v4", v4({0, 0, 0, 0}), false},
      {"127/8", v4({127, 1, 2, 3}), false},
      {"169.254/16", v4({169, 254, 9, 9}), false},
      {"169.253 is fine", v4({169, 253, 9, 9}), true},
      {"global v6", v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), true},
      {"fe80::/10", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {"febf is link-local too", v6({0xfe, 0xbf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {"fec0 is not", v6({0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), true},
      {"::", v6({}), false},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {"no address", none, false},
      {"other family", other, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_usable_online_address(c.address), c.usable) << c.name;
  const std::vector<NetworkInterfaceAddress> loopback_and_link_local = {
      v4({127, 0, 0, 1}, true, true), v4({169, 254, 1, 1}), v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})};
  EXPECT_TRUE(offline_from_interfaces(loopback_and_link_local));
  auto with_one = loopback_and_link_local;
  // A single usable address is enough to turn the answer to online, whatever stands beside it.
  with_one.push_back(v4({192, 0, 2, 9}));
  EXPECT_FALSE(offline_from_interfaces(with_one));
}

TEST(OfflineProbeCache, ProbesOncePerSecond) {
  int listed = 0;
  // The list is present but empty, which means that listing worked and found nothing. That counts
  // as offline, unlike a missing list.
  OfflineProbeCache cache([&] {
    ++listed;
    return std::optional<std::vector<NetworkInterfaceAddress>>(std::vector<NetworkInterfaceAddress>{});
  });
  // Time is passed in as a value, so the test crosses the one-second limit without sleeping.
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  EXPECT_TRUE(cache.is_offline(t0));
  EXPECT_TRUE(cache.is_offline(t0 + std::chrono::milliseconds(999)));
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(cache.probe_count(), 1u);
  // The limit is exact: an answer 999 ms old is reused, one 1000 ms old is probed again, which
  // takes the count from 1 to 2.
  EXPECT_TRUE(cache.is_offline(t0 + std::chrono::seconds(1)));
  EXPECT_EQ(listed, 2);
}

// A caller that read the clock before waiting out another caller's probe
// shares that probe's answer.
TEST(OfflineProbeCache, ACallerBehindTheCachedProbeSharesIt) {
  int listed = 0;
  OfflineProbeCache cache([&] {
    ++listed;
    return std::optional<std::vector<NetworkInterfaceAddress>>(std::vector<NetworkInterfaceAddress>{});
  });
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // The probe is stored at t0 + 500 ms and the next question comes with t0, so its age is -500 ms.
  // A negative age must count as fresh; in an unsigned subtraction it would become huge and cause
  // a second probe.
  EXPECT_TRUE(cache.is_offline(t0 + std::chrono::milliseconds(500)));
  EXPECT_TRUE(cache.is_offline(t0));
  EXPECT_EQ(listed, 1);
}

TEST(OfflineProbeCache, UnlistableInterfacesCountAsOnline) {
  // An empty optional means the interfaces could not be listed. The answer is then online, so a
  // failed listing alone does not keep calls from the server.
  OfflineProbeCache cache([] { return std::optional<std::vector<NetworkInterfaceAddress>>(); });
  EXPECT_FALSE(cache.is_offline(std::chrono::steady_clock::now()));
}

TEST(OfflineProbe, MachineInterfacesCanBeListed) {
  const auto listed = list_network_interface_addresses();
  ASSERT_TRUE(listed.has_value());
  bool loopback = false;
  for (const auto& a : *listed) loopback = loopback || a.loopback;
  EXPECT_TRUE(loopback) << "every Linux machine has a loopback interface";
}

// Replaces the whole file and creates missing parent folders. The stream closes on return, so a
// read right after it sees all the bytes; binary mode and the explicit size keep zero bytes
// intact.
void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(ConfiguredRemoteUrl, ConfigurationTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"quoted url", "remote_url = \"vossel://host:9/repo\"\n", "vossel://host:9/repo"},
      {"no spaces", "remote_url=\"grpcs://h/r\"\n", "grpcs://h/r"},
      {"local pseudo-remote", "remote_url = \"vossel://localhost\"\n", std::nullopt},
      {"local pseudo-remote, literal string", "remote_url = 'vossel://localhost'\n", std::nullopt},
      {"unquoted is not TOML", "remote_url = vossel://localhost\n", std::nullopt},
      {"longer key first", "remote_urlx = \"a\"\nremote_url = \"vossel://h/r\"\n", "vossel://h/r"},
      {"a commented line does not count", "# remote_url = \"vossel://old\"\nremote_url = \"vossel://new\"\n",
       "vossel://new"},
      {"key in a table is not the remote", "[store]\nremote_url = \"vossel://h/r\"\n", std::nullopt},
      {"empty value", "remote_url = \"\"\n", std::nullopt},
      {"missing key", "identity = \"me\"\n", std::nullopt},
      {"wrong type", "remote_url = 5\n", std::nullopt},
      {"damaged file", "remote_url = \"vossel://h", std::nullopt},
  };
  ::vossel::testing::TempDir dir;
  for (const auto& c : cases) {
    // All rows overwrite one file in one folder, so the url must be read anew on each call. An
    // answer remembered per folder would already fail the second row.
    write_bytes(dir / ".vossel" / "config.toml", c.text);
    EXPECT_EQ(configured_remote_url(dir.path()), c.url) << c.name;
  }
}

TEST(RepositoryFiles, StateFolderConfigAndId) {
  ::vossel::testing::TempDir dir;
  const fs::path root = dir / "repo";
  fs::create_directories(root);
  // Without a state folder each lookup gives an empty result instead of throwing.
  EXPECT_EQ(repository_state_folder(root), std::nullopt);
  EXPECT_EQ(configured_remote_url(root), std::nullopt);
  EXPECT_EQ(read_repository_id_hex(root), std::nullopt);

  write_bytes(root / ".vossel" / "config.toml", "remote_url = \"vossel://new/r\"\n");
  fs::create_directories(root / "sub" / "deeper");
  EXPECT_EQ(repository_state_folder(root), root / ".vossel");
  EXPECT_EQ(configured_remote_url(root), "vossel://new/r");
  // A folder inside the working copy belongs to its repository.
  EXPECT_EQ(configured_remote_url(root / "sub"), "vossel://new/r");
  EXPECT_EQ(configured_remote_url(root / "sub" / "deeper"), "vossel://new/r");

  // With both folders the engine works in the older ".kvt"; so does the desktop.
  write_bytes(root / ".kvt" / "config.toml", "remote_url = \"vossel://old/r\"\n");
  EXPECT_EQ(repository_state_folder(root), root / ".kvt");
  EXPECT_EQ(configured_remote_url(root), "vossel://old/r");
  EXPECT_EQ(configured_remote_url(root / "sub"), "vossel://old/r");

  EXPECT_EQ(read_repository_id_hex(root), std::nullopt) << "no id file";
  write_bytes(root / ".kvt" / "id", "");
  // An empty id file is not a missing one: the hex form is a present, empty string, while the
  // typed read refuses it because it needs sixteen bytes.
  EXPECT_EQ(read_repository_id_hex(root), "");
  EXPECT_EQ(read_repository_id(root), std::nullopt);

  std::string sixteen;
  // Multiplying by 17 repeats the hex digit: 1 gives 0x11 and 15 gives 255, which is 0xff. The
  // first byte is zero, so the content must be carried by length, not as a C string.
  for (int i = 0; i < 16; ++i) sixteen += static_cast<char>(i * 17);
  write_bytes(root / ".kvt" / "id", sixteen);
  EXPECT_EQ(read_repository_id_hex(root), "00112233445566778899aabbccddeeff");
  std::array<std::uint8_t, 16> expected{};
  for (int i = 0; i < 16; ++i) expected[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(read_repository_id(root), expected);

  write_bytes(root / ".kvt" / "id", sixteen + "\x01");
  // Seventeen bytes give 34 digits: the hex form reports any length, and only the typed read
  // insists on sixteen bytes.
  EXPECT_EQ(read_repository_id_hex(root)->size(), 34u);
  EXPECT_EQ(read_repository_id(root), std::nullopt);
}

TEST(RepositoryFiles, AnUnreadableIdFileGivesNone) {
  ::vossel::testing::TempDir dir;
  fs::create_directories(dir / "repo" / ".vossel" / "id");  // opens, but cannot be read
  EXPECT_EQ(read_repository_id_hex(dir / "repo"), std::nullopt);
  EXPECT_EQ(read_repository_id(dir / "repo"), std::nullopt);
}

TEST(RepositoryFiles, ANamedPipeInPlaceOfTheIdFileDoesNotHoldTheCaller) {
  ::vossel::testing::TempDir dir;
  fs::create_directories(dir / "repo" / ".vossel");
  // Opening a pipe for reading normally blocks until some process opens it for writing, and nobody
  // does here. A reader that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "repo" / ".vossel" / "id").c_str(), 0600), 0);
  // Both no value and an empty string pass, since what matters is that the call returns.
  EXPECT_EQ(read_repository_id_hex(dir / "repo").value_or(""), "");
  EXPECT_EQ(read_repository_id(dir / "repo"), std::nullopt);
}

TEST(ConfiguredRemoteUrl, AnUnreadableConfigurationRunsLocalOnly) {
  ::vossel::testing::TempDir dir;
  fs::create_directories(dir / "repo" / ".vossel" / "config.toml");  // opens, but cannot be read
  EXPECT_EQ(configured_remote_url(dir / "repo"), std::nullopt);
  EXPECT_TRUE(call_must_run_local_only(dir / "repo"));
}

TEST(ParseId16Hex, Table) {
  // Upper-case digits are accepted. The rows below have 31 digits, then 32 characters ending in a
  // non-hex g, then none.
  EXPECT_TRUE(parse_id16_hex("00112233445566778899AABBCCDDEEFF").has_value());
  EXPECT_FALSE(parse_id16_hex("00112233445566778899aabbccddeef").has_value());
  EXPECT_FALSE(parse_id16_hex("00112233445566778899aabbccddeefg").has_value());
  EXPECT_FALSE(parse_id16_hex("").has_value());
}

class LocalOnlyDecision : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forces the online answer so that the results do not depend on the network of the machine
    // running the tests.
    set_machine_offline_for_testing(false);
    root_ = dir_ / "repo";
    write_bytes(root_ / ".vossel" / "config.toml", "remote_url = \"vossel://example.invalid:1/r\"\n");
  }
  void TearDown() override {
    // Runs even after a failed expectation, so neither the forced answer nor the mark on this url
    // reaches a later test.
    set_machine_offline_for_testing(std::nullopt);
    mark_remote_reachable("vossel://example.invalid:1/r");
  }
  ::vossel::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(LocalOnlyDecision, OnlineWithAReachableRemoteTalksToTheServer) {
  // Reachable means only that the url is not marked: names under .invalid never resolve, yet the
  // call is still sent to the server.
  EXPECT_FALSE(call_must_run_local_only(root_));
}

TEST_F(LocalOnlyDecision, EachReasonForLocalOnly) {
  set_machine_offline_for_testing(true);
  EXPECT_TRUE(call_must_run_local_only(root_)) << "offline";
  set_machine_offline_for_testing(false);

  // The mark is kept by url, so this text must equal the one that SetUp wrote to the
  // configuration.
  mark_remote_unreachable("vossel://example.invalid:1/r");
  EXPECT_TRUE(is_remote_marked_unreachable("vossel://example.invalid:1/r"));
  EXPECT_TRUE(call_must_run_local_only(root_)) << "marked unreachable";
  mark_remote_reachable("vossel://example.invalid:1/r");
  EXPECT_FALSE(is_remote_marked_unreachable("vossel://example.invalid:1/r"));
  EXPECT_FALSE(call_must_run_local_only(root_));

  {
    // The override ends with its block, so the next check starts without it.
    LocalOnlyOverrideScope scope(true);
    EXPECT_TRUE(call_must_run_local_only(root_)) << "override true";
  }
  {
    LocalOnlyOverrideScope scope(false);
    EXPECT_FALSE(call_must_run_local_only(root_)) << "override false decides nothing";
  }

  write_bytes(root_ / ".vossel" / "config.toml", "remote_url = \"vossel://localhost\"\n");
  EXPECT_TRUE(call_must_run_local_only(root_)) << "pseudo-remote";
  // Only the file goes; the state folder stays, and a repository without a configured remote is
  // local only.
  fs::remove(root_ / ".vossel" / "config.toml");
  EXPECT_TRUE(call_must_run_local_only(root_)) << "no configuration";
}

}  // namespace
}  // namespace tw2::vossel
