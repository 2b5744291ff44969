// Release checks against a loopback HTTPS host, signatures, and the swap of
// the install folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <vossel/testing/connect_proxy.hpp>
#include <vossel/testing/env_guard.hpp>
#include <vossel/testing/inherited_state.hpp>
#include <vossel/testing/test_support.hpp>

#include "tw2/tools/update_host.hpp"
#include "tw2/updater/minisign.hpp"
#include "tw2/updater/updater.hpp"

namespace tw2::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Has to equal the fixture's endpoint with "linux" and "x86_64" filled in. The fixture sets
// neither value, so the tests rely on those UpdaterConfig starts with.
const std::string kManifestPath = "/desktop/stable/linux-x86_64/latest.json";

// A gzip tar of a folder holding `files`.
std::string make_archive(const fs::path& work, const std::map<std::string, std::string>& files) {
  const fs::path src = work / "archive-src";
  // A test may build several archives in the same work folder; without this, files of the previous
  // one would end up in the next.
  fs::remove_all(src);
  for (const auto& [name, text] : files) {
    fs::create_directories((src / name).parent_path());
    std::ofstream(src / name) << text;
  }
  const std::string out = (work / "archive.tar.gz").string();
  // Packing "." puts the files at the archive's root, where install_archive looks for the required
  // entry. The single quotes mean the paths must not contain one.
  std::string cmd = "tar -czf '" + out + "' -C '" + src.string() + "' .";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// dir_ is declared before host_ because members are built in that order and the host is given the
// folder's path. Each test gets its own host, key and config.
class Updates : public ::testing::Test {
 protected:
  Updates() : host_(dir_.path()) {
    config_.endpoint = host_.url("/desktop/stable/{{target}}-{{arch}}/latest.json");
    config_.pubkey = signer_.public_key();
    config_.current_version = "1.0.0";
    config_.ca_file = host_.ca_file();
    config_.timeout = std::chrono::seconds(60);
  }
  // Publishes a manifest and an archive. The signature is passed in, not computed, so that a test
  // can pair an archive with a signature that does not fit. The version stays 1.0.1, one step
  // above the configured 1.0.0.
  void offer(const std::string& archive, const std::string& signature, const std::string& platform = "linux-x86_64") {
    json manifest = {{"version", "1.0.1"}, {"notes", "fixes"}, {"pub_date", "2026-12-17T00:00:00Z"},
                     {"platforms", {{platform, {{"url", host_.url("/archive.tar.gz")}, {"signature", signature}}}}}};
    // The path stays the linux one whatever the platform, so an offer for another platform is
    // still fetched and has to fail in the manifest's contents.
    host_.set(kManifestPath, {200, manifest.dump(), "application/json"});
    host_.set("/archive.tar.gz", {200, archive});
  }

  vossel::testing::TempDir dir_;
  tw2::tools::UpdateHost host_;
  tw2::tools::TestSigner signer_;
  UpdaterConfig config_;
};

// Runs one host through a series of answers; each new answer takes the place of the one before at
// the same path.
TEST_F(Updates, NothingOfferedSignedReleaseAndBadOnes) {
  host_.set(kManifestPath, {204, ""});
  auto none = check_and_download_update(config_);
  ASSERT_TRUE(none) << none.error();
  // A 204 is a success that holds no release, unlike the failures further down.
  EXPECT_FALSE(none->has_value());

  const std::string archive = make_archive(dir_.path(), {{"tw2-desktop", "new program"}});
  offer(archive, signer_.sign(archive));
  auto ready = check_and_download_update(config_);
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_TRUE(ready->has_value());
  EXPECT_EQ((*ready)->release.version, "1.0.1");
  EXPECT_EQ((*ready)->payload, archive);

  // Every case differs from a good offer in a single respect, and `what` names it when the
  // expectation fails.
  struct Case {
    const char* what;
    std::string archive_served, signature, platform;
  } bad[] = {
      {"bad signature", archive, signer_.sign("other bytes"), "linux-x86_64"},
      {"wrong target", archive, signer_.sign(archive), "darwin-aarch64"},
      {"truncated archive", archive.substr(0, archive.size() / 2), signer_.sign(archive), "linux-x86_64"},
      {"another key", archive, tw2::tools::TestSigner().sign(archive), "linux-x86_64"},
  };
  // The truncated case carries the signature of the full archive, so the transfer itself succeeds
  // and the verification has to notice the missing half.
  for (const auto& c : bad) {
    offer(c.archive_served, c.signature, c.platform);
    auto got = check_and_download_update(config_);
    EXPECT_FALSE(got) << c.what;
  }
  host_.set(kManifestPath, {500, "oops"});
  EXPECT_FALSE(check_and_download_update(config_));
  // Our CA is the only way in: without it the host is not trusted.
  offer(archive, signer_.sign(archive));
  // The offer just before this is a good one, which leaves the missing CA file as the sole reason
  // for the failure.
  UpdaterConfig untrusted = config_;
  untrusted.ca_file.reset();
  EXPECT_FALSE(check_and_download_update(untrusted));
  // Not newer: nothing to do.
  UpdaterConfig current = config_;
  // The host still offers 1.0.1; an equal version gives an empty result and no error.
  current.current_version = "1.0.1";
  auto same = check_and_download_update(current);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());
}

// A host that accepts the connection and never answers: only the stop token
// can end the check before the transfer timeout.
TEST(Stop, EndsACheckWaitingOnASilentHost) {
  // Plain TCP is enough: the client sends its TLS greeting and waits for a reply that does not
  // come.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in the zeroed address is 0, so the kernel picks a free one; getsockname reads it back
  // for the endpoint.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  std::stop_source stop;
  int accepted = -1;
  // accept returns once the client has connected, so the stop is requested while the check is
  // under way and not before it starts.
  std::thread host([&] {
    accepted = ::accept(listener, nullptr, nullptr);
    stop.request_stop();
  });
  UpdaterConfig config;
  config.endpoint = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/latest.json";
  config.pubkey = tw2::tools::TestSigner().public_key();
  config.current_version = "1.0.0";
  // Long enough that the transfer limit does not end the check first; that would also give another
  // error text than the one expected below.
  config.timeout = std::chrono::seconds(120);
  config.stop = stop.get_token();
  auto got = check_and_download_update(config);
  // The thread writes `accepted`, so it is joined before the value is read.
  host.join();
  EXPECT_GE(accepted, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the update check was cancelled");
  if (accepted >= 0) ::close(accepted);
  ::close(listener);
}

// Behind a proxy that is down the check fails on the proxy, and says so by
// its address rather than leaving the update server blamed.
TEST(Check, AFailureThroughAProxyNamesTheProxy) {
  const std::string down = vossel::testing::ConnectProxy::down_url();
  // All the proxy variables are cleared first, since settings of the machine running the tests
  // could otherwise redirect the request or exempt the host from the proxy.
  vossel::testing::EnvGuard env;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.set(name, std::nullopt);
  for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) {
    env.set(variable, down);
    UpdaterConfig config;
    // Names under .invalid are reserved and do not resolve, so a check that bypassed the proxy
    // would fail with a message about this host.
    config.endpoint = "https://updates.invalid/latest.json";
    config.pubkey = tw2::tools::TestSigner().public_key();
    config.timeout = std::chrono::seconds(20);
    auto got = check_and_download_update(config);
    ASSERT_FALSE(got) << variable;
    EXPECT_NE(got.error().find("127.0.0.1 port " + down.substr(down.rfind(':') + 1)), std::string::npos)
        << variable << ": " << got.error();
    // Unset again so that the next round tests its variable alone.
    env.set(variable, std::nullopt);
  }
}

TEST(Manifest, FormsAndVersions) {
  // The flat form has no "platforms", so the platform argument plays no part.
  auto flat = parse_manifest(R"({"version":"2.0.0","url":"https://x/a","signature":"s"})", "linux-x86_64");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->url, "https://x/a");
  // The refusals in turn: no version, a document that is not an object, and a platforms object
  // without the one asked for.
  EXPECT_FALSE(parse_manifest(R"({"url":"u","signature":"s"})", "linux-x86_64"));
  EXPECT_FALSE(parse_manifest("[]", "linux-x86_64"));
  EXPECT_FALSE(parse_manifest(R"({"version":"2","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
                              "linux-x86_64"));
  // The pairs cover a plain step, equality, an older version, the "v" prefix with 10 against 9, a
  // fourth field, and a short version filled with zeros. The first entry spells out std::tuple so
  // that the braced ones after it have a type to take.
  for (auto [a, b, newer] : {std::tuple{"1.0.1", "1.0.0", true}, {"1.0.0", "1.0.0", false}, {"0.9.9", "1.0.0", false},
                             {"v1.10.0", "1.9.9", true}, {"1.0.0.1", "1.0.0", true}, {"1.0", "1.0.0", false}})
    EXPECT_EQ(version_newer(a, b), newer) << a << " vs " << b;
}

// Starts from a key and signature that verify, then damages one thing at a time, so each refusal
// can be put down to that change.
TEST(Minisign, KeyAndSignatureDamage) {
  tw2::tools::TestSigner signer;
  auto key = parse_public_key(signer.public_key());
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(verify_minisign(*key, signer.sign("data"), "data"));
  EXPECT_FALSE(verify_minisign(*key, signer.sign("data"), "dat4"));
  // An altered trusted comment fails the global signature.
  auto file = *base64_decode(signer.sign("data"));
  auto at = file.find("file:");
  // The replacement has the same length and leaves the data alone; just the letters of the comment
  // change.
  file.replace(at, 5, "FILE:");
  EXPECT_FALSE(verify_minisign(*key, base64_encode(file), "data"));
  EXPECT_FALSE(verify_minisign(*key, "not base64!", "data"));
  // The base64 and the two-line layout are in order, but a key line of four characters is far too
  // short to hold a key.
  EXPECT_FALSE(parse_public_key(base64_encode("untrusted comment: x\nAAAA\n")));
}

// Both failing installs come before the good one, so the check that the old program is still there
// covers the two of them.
TEST(Install, SwapsTheFolderOrLeavesItAlone) {
  vossel::testing::TempDir dir;
  const fs::path install = dir.path() / "tw2";
  fs::create_directories(install);
  std::ofstream(install / "tw2-desktop") << "old program";
  const std::string good = make_archive(dir.path(), {{"tw2-desktop", "new program"}, {"share/x.txt", "x"}});
  const std::string lacking = make_archive(dir.path(), {{"other", "y"}});
  // This archive unpacks without trouble and fails on the required entry; the halved one on the
  // next line already fails in tar.
  EXPECT_FALSE(install_archive(lacking, install, "tw2-desktop"));
  EXPECT_FALSE(install_archive(good.substr(0, good.size() / 2), install, "tw2-desktop"));
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(read(install / "tw2-desktop"), "old program");
  ASSERT_TRUE(install_archive(good, install, "tw2-desktop"));
  EXPECT_EQ(read(install / "tw2-desktop"), "new program");
  // A file in a subfolder shows that the whole tree arrived, not just the required entry.
  EXPECT_TRUE(fs::exists(install / "share" / "x.txt"));
  // Nothing is left beside the install folder.
  std::vector<fs::path> left(fs::directory_iterator(dir.path()), {});
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const fs::path& p) {
              return p.filename().string().starts_with("tw2.new-");
            }),
            0);
}

// A file that cannot be opened reads as an empty string, so a missing program shows up as a failed
// comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Names beside the install folder that an install leaves there.
std::vector<std::string> staging_left(const fs::path& folder) {
  std::vector<std::string> names;
  // Looser than the cleanup's own test: any ending after the prefix counts, so names that the
  // cleanup must leave alone are listed as well.
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("tw2.new-")) names.push_back(entry.path().filename().string());
  return names;
}

// Each rename of the install, with whether the install path held the program
// right before and right after it; `refuse_exchange` plays a file system
// without the exchange.
struct RecordedRenames {
  fs::path install;
  int refuse_exchange = 0;
  std::vector<unsigned> flags;
  bool program_always_in_place = true;

  // The returned function keeps a pointer to this object, which therefore has to outlive the
  // install and stay where it is.
  RenameStep step() {
    return [this](const fs::path& from, const fs::path& to, unsigned f) {
      // Recorded before the refusal, so a refused exchange is in the list too: the fallback reads
      // as one exchange and two plain renames.
      flags.push_back(f);
      program_always_in_place &= fs::exists(install / "tw2-desktop");
      // Returns without touching the disk, as a real refusal would, so the fallback starts from
      // unchanged folders.
      if (f == RENAME_EXCHANGE && refuse_exchange != 0) return refuse_exchange;
      const int done = f == 0 ? ::rename(from.c_str(), to.c_str())
                              : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), f);
      program_always_in_place &= fs::exists(install / "tw2-desktop");
      return done == 0 ? 0 : errno;
    };
  }
};

// A kill between two renames would find no program at the install path; the
// exchange leaves none such instant. The old version goes with the staging.
TEST(Install, ExchangesTheFoldersOrFallsBackToTwoRenames) {
  // EINVAL and ENOSYS are the two errors that install_archive answers with plain renames. The
  // first of these moves the old folder aside, the second moves the new one in.
  const struct {
    const char* what;
    int refuse_exchange;
    std::vector<unsigned> flags;
  } cases[] = {
      {"exchange", 0, {RENAME_EXCHANGE}},
      {"no exchange on this file system", EINVAL, {RENAME_EXCHANGE, 0, 0}},
      {"no exchange in this kernel", ENOSYS, {RENAME_EXCHANGE, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vossel::testing::TempDir dir;
    const fs::path install = dir.path() / "tw2";
    fs::create_directories(install);
    std::ofstream(install / "tw2-desktop") << "old program";
    // Absent from the new archive, so it tells a replaced folder from one that was merely written
    // over.
    std::ofstream(install / "old-only") << "x";
    const std::string good = make_archive(dir.path(), {{"tw2-desktop", "new program"}});
    RecordedRenames renames;
    renames.install = install;
    renames.refuse_exchange = c.refuse_exchange;
    const auto installed = install_archive(good, install, "tw2-desktop", renames.step());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(renames.flags, c.flags);
    // Asserted for the exchange alone: between the two plain renames the install path is empty,
    // and the recorder sees that.
    if (c.refuse_exchange == 0) {
      EXPECT_TRUE(renames.program_always_in_place);
    }
    EXPECT_EQ(read_file(install / "tw2-desktop"), "new program");
    EXPECT_FALSE(fs::exists(install / "old-only"));
    // Covers the old version as well, which sits in the staging folder after either kind of swap
    // and must go with it.
    EXPECT_EQ(staging_left(dir.path()), std::vector<std::string>{});
  }
}

// Without the exchange, a failed move of the new version puts the old folder
// back; when even that fails, the old version waits in the staging folder and
// the next install, failed or not, puts it back before anything else.
TEST(Install, AFailedSecondRenameLeavesTheOldProgramInPlace) {
  for (const bool back_fails : {false, true}) {
    SCOPED_TRACE(back_fails ? "putting back fails too" : "putting back works");
    vossel::testing::TempDir dir;
    const fs::path install = dir.path() / "tw2";
    fs::create_directories(install);
    std::ofstream(install / "tw2-desktop") << "old program";
    const std::string good = make_archive(dir.path(), {{"tw2-desktop", "new program"}});
    // Counts the plain renames: 1 moves the old folder aside, 2 moves the new one in, 3 puts the
    // old one back. Nothing is stranded at the start, so the cleanup adds none.
    int plain = 0;
    const RenameStep failing = [&](const fs::path& from, const fs::path& to, unsigned flags) {
      if (flags == RENAME_EXCHANGE) return EINVAL;
      ++plain;
      // The second rename fails in both rounds; the third fails only in the round where putting
      // back fails too.
      if (plain == 2 || (plain == 3 && back_fails)) return EIO;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    const auto installed = install_archive(good, install, "tw2-desktop", failing);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("cannot move the new version into place")) << installed.error();
    // With the old folder back in place the staging folder is of no further use, so none may be
    // left.
    if (!back_fails) {
      EXPECT_EQ(read_file(install / "tw2-desktop"), "old program");
      EXPECT_EQ(staging_left(dir.path()), std::vector<std::string>{});
      continue;
    }
    EXPECT_NE(installed.error().find("the previous version is kept in"), std::string::npos) << installed.error();
    // One staging folder remains, with the old version in it, and the install path is empty.
    ASSERT_EQ(staging_left(dir.path()).size(), 1u);
    EXPECT_FALSE(fs::exists(install));
    const std::string lacking = make_archive(dir.path(), {{"other", "y"}});
    // Runs with the real renames and an archive that must be refused, so the program found
    // afterwards can only be the old one, put back before the unpacking.
    EXPECT_FALSE(install_archive(lacking, install, "tw2-desktop"));
    EXPECT_EQ(read_file(install / "tw2-desktop"), "old program");
    EXPECT_EQ(staging_left(dir.path()), std::vector<std::string>{});
  }
}

// Staging folders of a killed install go at the next install; only folders
// of exactly the name mkdtemp gives beside the install folder.
TEST(Install, ClearsWhatAKilledInstallLeftAndNothingElse) {
  vossel::testing::TempDir dir;
  const fs::path install = dir.path() / "tw2";
  fs::create_directories(install);
  std::ofstream(install / "tw2-desktop") << "old program";
  // These have the right form and no "previous" inside, so they are simply deleted.
  for (const char* killed : {"tw2.new-a1B2c3", "tw2.new-ZZZZZZ"}) {
    fs::create_directories(dir.path() / killed / "content" / "share");
    std::ofstream(dir.path() / killed / "content" / "tw2-desktop") << "half unpacked";
  }
  // Holds a "previous", but the install path is occupied: nothing is stranded, and the folder is
  // deleted instead of moved back.
  fs::create_directories(dir.path() / "tw2.new-Q9q9Q9" / "previous");
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "k";
  // Near misses: five and seven characters after the prefix, an underscore among six, two other
  // prefixes, and an ending behind six good letters.
  const char* kept[] = {"tw2.new-abc12", "tw2.new-abc1234", "tw2.new-ab_123", "tw3.new-abc123", "tw2.old-abc123",
                        "tw2.new-abcdef.bak"};
  for (const char* name : kept) fs::create_directories(dir.path() / name);
  // The names of this file and of the link after it have the right form, so their type alone has
  // to keep them from being removed.
  std::ofstream(dir.path() / "tw2.new-file00") << "a file, not a folder";
  fs::create_directory_symlink(outside, dir.path() / "tw2.new-link00");

  const std::string good = make_archive(dir.path(), {{"tw2-desktop", "new program"}});
  ASSERT_TRUE(install_archive(good, install, "tw2-desktop"));
  EXPECT_EQ(read_file(install / "tw2-desktop"), "new program");
  // Directory order is unspecified, so the names are sorted; "_" comes before "c", which puts
  // "ab_123" first. The tw3 and tw2.old folders fall outside this listing and are checked
  // separately below.
  std::vector<std::string> left = staging_left(dir.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"tw2.new-ab_123", "tw2.new-abc12", "tw2.new-abc1234", "tw2.new-abcdef.bak",
                                            "tw2.new-file00", "tw2.new-link00"}));
  for (const char* name : kept) EXPECT_TRUE(fs::is_directory(dir.path() / name)) << name;
  // Deleting through the link would have emptied this folder.
  EXPECT_EQ(read_file(outside / "keep"), "k");
}

// Empty and relative PATH entries name folders of wherever the program runs:
// a tar planted there never unpacks the update.
TEST(Install, TarIsFoundOnAbsolutePathEntriesOnly) {
  vossel::testing::TempDir dir;
  // Built while PATH is still the usual one, because make_archive runs tar through the shell.
  const std::string good = make_archive(dir.path(), {{"tw2-desktop", "new program"}});
  const fs::path marker = dir.path() / "planted-ran";
  for (const fs::path& planted : {dir.path() / "work" / "tar", dir.path() / "work" / "bin" / "tar"}) {
    fs::create_directories(planted.parent_path());
    // Running either planted tar would create the marker, which is named by its full path and so
    // does not depend on the folder it runs in.
    std::ofstream(planted) << "#!/bin/sh\ntouch '" << marker.native() << "'\n";
    // Without the execute bit a lookup could pass over the planted files for that reason alone,
    // and the test would prove nothing.
    fs::permissions(planted, fs::perms::owner_all);
  }
  const fs::path cwd = fs::current_path();
  // Relative PATH entries are resolved against the current folder, so that must be the planted
  // one. The setting belongs to the whole process and is put back at the end for the tests that
  // follow.
  fs::current_path(dir.path() / "work");
  const struct {
    const char* path;
    // No value means that the install succeeds with the tar from an absolute entry further along
    // the same PATH.
    std::optional<std::string> error;
  } cases[] = {{".:/usr/bin:/bin", std::nullopt}, {":/usr/bin:/bin", std::nullopt}, {"bin:/usr/bin:/bin", std::nullopt},
               {".", "tar was not found"}, {"bin:", "tar was not found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path install = dir.path() / "tw2";
    // A previous case may have installed the program here; an emptied folder lets the check below
    // speak for this case alone.
    fs::remove_all(install);
    fs::create_directories(install);
    vossel::testing::EnvGuard env;
    env.set("PATH", c.path);
    const auto installed = install_archive(good, install, "tw2-desktop");
    // Compares success and error text at once: an unexpected success, an unexpected failure and a
    // different message all show as a mismatch.
    EXPECT_EQ(installed ? std::nullopt : std::optional(installed.error()), c.error);
    EXPECT_EQ(fs::exists(install / "tw2-desktop"), !c.error);
    EXPECT_FALSE(fs::exists(marker));
  }
  fs::current_path(cwd);
}

// The tar found first on PATH reports what it was handed: no descriptor of
// the program and no signal setting of the installing thread.
TEST(Install, TarHoldsOnlyTheStandardStreamsAndNoSignalSetting) {
  vossel::testing::TempDir dir;
  const fs::path install = dir.path() / "tw2";
  fs::create_directories(install);
  const fs::path tar = dir.path() / "tar";
  vossel::testing::write_state_reporter(tar);
  const fs::path held = dir.path() / "held-open-by-the-program";
  vossel::testing::EnvGuard env;
  // PATH holds this one folder, so the reporter is the tar that install_archive finds.
  env.set("PATH", dir.path().string());
  {
    // The scope limits this state to the install; the report is read after it has ended.
    vossel::testing::CarelessStarterState careless(held);
    ASSERT_TRUE(careless.holds());
    // The stand-in unpacks nothing: the install fails and leaves the folder.
    EXPECT_FALSE(install_archive("not an archive", install, "tw2-desktop"));
  }
  const std::string report = vossel::testing::read_state_report(tar);
  // Shows first that a report was written, since the search for the held file's name would also
  // come up empty in an empty text.
  EXPECT_NE(report.find("SigBlk:"), std::string::npos) << report;
  EXPECT_EQ(report.find(held.filename().string()), std::string::npos) << report;
  EXPECT_EQ(vossel::testing::state_report_mask(report, "SigBlk"), 0u) << report;
  // Of the ignored signals only SIGPIPE's bit is tested, while the mask of blocked ones has to be
  // zero as a whole.
  EXPECT_EQ(vossel::testing::state_report_mask(report, "SigIgn") & vossel::testing::signal_bit(SIGPIPE), 0u) << report;
}

}  // namespace
}  // namespace tw2::updater
