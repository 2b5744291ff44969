/*
 * Runs a Git host with LFS turned on in the test process and checks it from two sides: real git
 * and git-lfs pushing and cloning, and hand-made HTTP requests to the batch and object addresses.
 * The fixture makes a bare repository inside the hosted folder before it starts the host, so the
 * tests can compare what a client was told with what lies on disk. Each test runs once over HTTP
 * and once over HTTPS, where the test CA reaches git through the process environment and is taken
 * out again afterwards.
 */
#include <sys/stat.h>

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "test_support.hpp"
#include "tw2/tools/git_http_host.hpp"
#include "tw2/tools/test_ca.hpp"

namespace tw2::git::test {
namespace {

// Bytes that differ per name, so every file is an object of its own.
std::string content_for(const std::string& name, std::size_t size) {
  std::string out(size, '\0');
  // The name is folded into a 32-bit state, which the loop below then steps once for each output
  // byte. The same name and size give the same bytes again, so tests recompute the expected
  // content instead of keeping it.
  std::uint32_t x = 2166136261u;
  for (char c : name) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// The oid in a git-lfs pointer text.
std::string oid_in(const std::string& pointer) {
  const auto at = pointer.find("oid sha256:");
  // The marker "oid sha256:" is 11 characters long and the hash after it has 64 hex digits. Text
  // without the marker gives an empty string, which is why callers check for a size of 64.
  return at == std::string::npos ? std::string() : pointer.substr(at + 11, 64);
}

fs::path object_file(const fs::path& bare, const std::string& oid) {
  // An oid starting "abcd" lies at lfs/objects/ab/cd/ under its full name. The second substr
  // throws for an oid shorter than two characters, so check the oid before coming here.
  return bare / "lfs" / "objects" / oid.substr(0, 2) / oid.substr(2, 2) / oid;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  // Zero stands for a file that cannot be examined, so a caller comparing two results must first
  // rule out zero, or two missing files would pass as the same one.
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Everything below the repository's object folder that is not an object:
// a temporary file left behind.
std::vector<std::string> leftovers(const fs::path& bare) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code given, a missing objects folder yields an empty walk instead of an
  // exception. An object's file name is its 64-digit oid, so a regular file with a name of another
  // length is counted as left behind.
  for (const auto& e : fs::recursive_directory_iterator(bare / "lfs" / "objects", ec))
    if (e.is_regular_file() && e.path().filename().string().size() != 64) out.push_back(e.path().string());
  return out;
}

// The host over plain HTTP, or over HTTPS with a test CA that git and git-lfs
// are told to trust.
class LfsHttpHostTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "hosted");
    git_ok(tmp_.path(), {"init", "-q", "--bare", "-b", "main", bare_.string()});
    tools::GitHttpHostOptions options;
    options.lfs = true;
    if (GetParam()) {
      const auto certs = tools::write_test_certificates(tmp_ / "certs", "lfs host test CA");
      options.cert_file = certs.cert_file;
      options.key_file = certs.key_file;
      ca_file_ = certs.ca_file;
      // git and git-lfs take the CA from here before any configuration.
      if (const char* was = ::getenv("GIT_SSL_CAINFO")) saved_ca_env_ = was;
      ::setenv("GIT_SSL_CAINFO", ca_file_.c_str(), 1);
    }
    // The host starts last, when the repository and any certificate files it is given already
    // exist.
    host_.emplace(tmp_ / "hosted", options);
  }
  void TearDown() override {
    // The plain HTTP run never touched the variable. After HTTPS it gets its former value back, or
    // is removed if it was not set, so later tests in this process do not inherit the test CA.
    if (!GetParam()) return;
    if (saved_ca_env_) ::setenv("GIT_SSL_CAINFO", saved_ca_env_->c_str(), 1);
    else ::unsetenv("GIT_SSL_CAINFO");
  }

  // A working copy with `files` tracked by git-lfs, pushed to the host.
  fs::path pushed_working_copy(const std::vector<std::pair<std::string, std::size_t>>& files) {
    const fs::path wc = tmp_ / "wc";
    fs::create_directories(wc);
    git_ok(wc, {"init", "-q", "-b", "main"});
    git_ok(wc, {"lfs", "track", "*.bin"});
    for (const auto& [name, size] : files) write_file(wc / name, content_for(name, size));
    // One file outside the *.bin pattern travels as an ordinary git blob beside the LFS objects.
    write_file(wc / "notes.txt", "plain git\n");
    commit_all(wc, "objects");
    git_ok(wc, {"remote", "add", "origin", host_->url("project.git")});
    git_ok(wc, {"push", "-q", "origin", "main"});
    return wc;
  }

  httplib::Client client() const {
    const std::string base = host_->url("");
    // The client wants scheme, host and port without a path, so the last character of the base
    // address, its slash, is cut off.
    httplib::Client c(base.substr(0, base.size() - 1));
    if (!ca_file_.empty()) c.set_ca_cert_path(ca_file_.c_str());
    return c;
  }
  std::string objects_path(const std::string& oid) const { return "/project.git/info/lfs/objects/" + oid; }
  // The batch answer's entry for one object (null when the answer is not 200).
  nlohmann::json batch(const std::string& operation, const std::string& oid, std::size_t size) {
    // The nested braces matter: "objects" must become an array holding one object, and "transfers"
    // an array holding one string.
    const nlohmann::json request = {{"operation", operation},
                                    {"transfers", {"basic"}},
                                    {"objects", {{{"oid", oid}, {"size", size}}}}};
    auto c = client();
    auto res = c.Post("/project.git/info/lfs/objects/batch", request.dump(), "application/vnd.git-lfs+json");
    if (!res || res->status != 200) return nullptr;
    // Parsing with exceptions off turns a malformed body into a discarded value, so it ends as
    // null here and fails the caller's is_object check.
    const auto answer = nlohmann::json::parse(res->body, nullptr, false);
    if (answer.is_discarded() || !answer.contains("objects") || answer["objects"].size() != 1) return nullptr;
    return answer["objects"][0];
  }

  TempDir tmp_;
  fs::path bare_ = tmp_ / "hosted" / "project.git";
  fs::path ca_file_;
  std::optional<std::string> saved_ca_env_;
  // Declared last and so destroyed first, before tmp_, whose folder it serves.
  std::optional<tools::GitHttpHost> host_;
};

TEST_P(LfsHttpHostTest, PushStoresTheObjectsAndACloneGetsThemBack) {
  // The sizes run from a single byte to 3 MiB, with one of 1048577 bytes, just past 1 MiB, and one
  // file in a subfolder.
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"a.bin", 3 << 20}, {"dir/b.bin", 1000}, {"one.bin", 1}, {"c.bin", (1 << 20) + 1}};
  const fs::path wc = pushed_working_copy(files);
  for (const auto& [name, size] : files) {
    // git show prints the blob as committed, without the smudge filter, so this is the pointer and
    // not the content.
    const std::string oid = oid_in(git_ok(wc, {"show", "HEAD:" + name}));
    ASSERT_EQ(oid.size(), 64u) << name;
    EXPECT_TRUE(read_file(object_file(bare_, oid)) == content_for(name, size)) << name;
  }
  EXPECT_EQ(leftovers(bare_), std::vector<std::string>{});
  // The clients have exited: their connections are counted and closed.
  EXPECT_GT(host_->served_cpu_seconds(), 0.0);

  // Everything again, now that the host holds it: no object is written anew.
  const std::string first = oid_in(git_ok(wc, {"show", "HEAD:a.bin"}));
  // Equal bytes would not reveal a rewrite, but a new file renamed into place would change the
  // inode.
  const ino_t before = inode_of(object_file(bare_, first));
  ASSERT_NE(before, 0u);
  git_ok(wc, {"lfs", "push", "--all", "origin", "main"});
  EXPECT_EQ(inode_of(object_file(bare_, first)), before);

  git_ok(tmp_.path(), {"clone", "-q", host_->url("project.git"), (tmp_ / "copy").string()});
  for (const auto& [name, size] : files)
    EXPECT_TRUE(read_file(tmp_ / "copy" / name) == content_for(name, size)) << name;
  EXPECT_EQ(read_file(tmp_ / "copy" / "notes.txt"), "plain git\n");
}

TEST_P(LfsHttpHostTest, BatchOffersOnlyWhatIsMissingOrHeld) {
  const fs::path wc = pushed_working_copy({{"held.bin", 5000}});
  const std::string held = oid_in(git_ok(wc, {"show", "HEAD:held.bin"}));
  write_file(tmp_ / "absent", content_for("absent", 700));
  // This computes the oid from a local file and sends nothing, so the host has never seen the
  // object.
  const std::string absent = oid_in(git_ok(tmp_.path(), {"lfs", "pointer", "--file=absent"}));

  const auto upload_held = batch("upload", held, 5000);
  ASSERT_TRUE(upload_held.is_object());
  // An upload entry without actions tells the client that there is nothing to send.
  EXPECT_FALSE(upload_held.contains("actions"));
  const auto upload_absent = batch("upload", absent, 700);
  ASSERT_TRUE(upload_absent.is_object());
  EXPECT_EQ(upload_absent["actions"]["upload"]["href"], host_->url("project.git/info/lfs/objects/" + absent));
  const auto download_held = batch("download", held, 5000);
  ASSERT_TRUE(download_held.is_object());
  EXPECT_EQ(download_held["actions"]["download"]["href"], host_->url("project.git/info/lfs/objects/" + held));
  const auto download_absent = batch("download", absent, 700);
  ASSERT_TRUE(download_absent.is_object());
  EXPECT_FALSE(download_absent.contains("actions"));
  // The refusal belongs to the single object: batch() has already required status 200 for the
  // answer as a whole.
  EXPECT_EQ(download_absent["error"]["code"], 404);

  auto c = client();
  auto got = c.Get(objects_path(held));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body == content_for("held.bin", 5000));
  auto missing = c.Get(objects_path(absent));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // The oid is one the host does hold, so the 404 can come only from the repository's name.
  auto no_repository = c.Get("/elsewhere.git/info/lfs/objects/" + held);
  ASSERT_TRUE(no_repository);
  EXPECT_EQ(no_repository->status, 404);
}

TEST_P(LfsHttpHostTest, RefusesAnUploadThatIsNotTheObject) {
  const std::string body = content_for("upload", 4096);
  write_file(tmp_ / "upload", body);
  const std::string oid = oid_in(git_ok(tmp_.path(), {"lfs", "pointer", "--file=upload"}));
  ASSERT_EQ(oid.size(), 64u);
  ASSERT_TRUE(batch("upload", oid, body.size()).is_object());  // announces its size

  std::string flipped = body;
  // The length stays at 4096, so a size check alone could not catch this body.
  flipped[2000] ^= 1;
  struct Case {
    const char* what;
    std::string sent;
  };
  // Against the announced 4096 bytes these send 4096, 4000, 4097 and 0. After each refusal the
  // object must still be absent, so a later case cannot profit from an earlier one.
  for (const Case& c : {Case{"one bit flipped", flipped}, Case{"short", body.substr(0, 4000)},
                        Case{"long", body + "x"}, Case{"empty", std::string()}}) {
    auto res = client().Put(objects_path(oid), c.sent, "application/octet-stream");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 400) << c.what;
    EXPECT_FALSE(fs::exists(object_file(bare_, oid))) << c.what;
  }
  EXPECT_EQ(leftovers(bare_), std::vector<std::string>{});
  EXPECT_EQ(batch("download", oid, body.size())["error"]["code"], 404);

  // The refused attempts must not block the oid: the right bytes are accepted afterwards.
  auto right = client().Put(objects_path(oid), body, "application/octet-stream");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
  EXPECT_TRUE(read_file(object_file(bare_, oid)) == body);
  EXPECT_EQ(leftovers(bare_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Transports, LfsHttpHostTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

}  // namespace
}  // namespace tw2::git::test
