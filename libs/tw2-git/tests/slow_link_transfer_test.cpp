// Git's network roads over a slow but working link: a relay that delays every
// chunk and paces the bytes stands between git and the loopback HTTP host.
// A clone, a push and a fetch of a few MiB arrive whole with moving progress;
// a cancel given while a slow clone runs ends it before its bytes are in.

#include <mutex>
#include <random>
#include <set>

#include "test_support.hpp"
#include "tw2/git/clone.hpp"
#include "tw2/git/fetch.hpp"
#include "tw2/git/push.hpp"
#include "tw2/tools/git_http_host.hpp"
#include "vossel/testing/slow_link.hpp"

namespace tw2::git::test {
namespace {

using vossel::testing::SlowLink;

// Bytes no compression shrinks, so the link carries all of them.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

// Every percentage and message a transfer offers; `on_update` may act on one.
class Recorder final : public ProgressSink {
 public:
  std::function<void(const ProgressUpdate&)> on_update;
  bool offer(ProgressUpdate update) override {
    if (on_update) on_update(update);
    std::lock_guard lock(mutex_);
    if (update.kind == ProgressUpdate::Kind::Percent) percents_.insert(update.percent);
    return true;
  }
  std::size_t distinct_percents() const {
    std::lock_guard lock(mutex_);
    return percents_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::uint8_t> percents_;
};

struct SlowHostedProject {
  TempDir tmp;
  std::optional<tools::GitHttpHost> host;
  std::optional<SlowLink> link;
  fs::path bare = tmp / "hosted" / "project.git";
  std::string content = noise(3u << 20, 1);

  SlowHostedProject() {
    fs::create_directories(tmp / "hosted");
    host.emplace(tmp / "hosted", tools::GitHttpHostOptions{});
    const std::string direct = host->url("project.git");
    const auto port = std::stoi(direct.substr(direct.rfind(':') + 1));
    link.emplace(static_cast<std::uint16_t>(port), SlowLink::Pace{std::chrono::milliseconds(40), 1'500'000});
    git_ok(tmp.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
    const fs::path src = make_repo(tmp / "src");
    write_file(src / "big.bin", content);
    commit_all(src, "a few MiB");
    git_ok(src, {"push", "-q", bare.string(), "HEAD:main"});
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(link->port()) + "/project.git"; }

  GitExpected<void> clone(const fs::path& destination, const ProgressRelay& relay) const {
    CloneRequest request;
    request.handles = new_handles();
    request.url = url();
    request.destination = destination;
    request.context = relay;
    return git_clone_with_progress(request);
  }
};

TEST(SlowLinkTransfer, CloneFetchAndPushOfAFewMibArriveWithMovingProgress) {
  SlowHostedProject p;
  const fs::path wc = p.tmp / "wc";
  auto cloning = std::make_shared<Recorder>();
  const std::uint64_t down_before = p.link->bytes_down();
  auto cloned = p.clone(wc, ProgressRelay{vcs::CancellationToken(), cloning, nullptr});
  ASSERT_TRUE(cloned) << cloned.error().display();
  EXPECT_GE(p.link->bytes_down() - down_before, p.content.size()) << "the clone did not come over the slow link";
  EXPECT_TRUE(read_file(wc / "big.bin") == p.content);
  EXPECT_GE(cloning->distinct_percents(), 2u) << "the clone's progress did not move";

  // A second copy, made before the push, fetches it later.
  const fs::path other = p.tmp / "other";
  git_ok(p.tmp.path(), {"clone", "-q", p.bare.string(), other.string()});
  git_ok(other, {"remote", "set-url", "origin", p.url()});

  const std::string pushed_content = noise(2u << 20, 2);
  write_file(wc / "more.bin", pushed_content);
  commit_all(wc, "more");
  auto pushing = std::make_shared<Recorder>();
  const std::uint64_t up_before = p.link->bytes_up();
  auto pushed = git_push_with_upstream(new_handles(), wc, PushRequest{}, ProgressRelay{{}, pushing, nullptr});
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_GE(p.link->bytes_up() - up_before, pushed_content.size()) << "the push did not go over the slow link";
  EXPECT_EQ(git_ok(p.bare, {"rev-parse", "main"}), git_ok(wc, {"rev-parse", "HEAD"}));

  // The fetch the way the program runs it, with its time-out and low-speed
  // limits on.
  const std::uint64_t fetch_before = p.link->bytes_down();
  auto fetching = std::make_shared<Recorder>();
  auto fetched = git_fetch_with_progress(new_handles(), other, FetchOptions{"origin", false, false, true},
                                         ProgressRelay{vcs::CancellationToken(), fetching, nullptr});
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_GE(p.link->bytes_down() - fetch_before, pushed_content.size()) << "the fetch did not come over the slow link";
  EXPECT_EQ(git_ok(other, {"rev-parse", "origin/main"}), git_ok(wc, {"rev-parse", "HEAD"}));
}

TEST(SlowLinkTransfer, ACancelEndsASlowCloneBeforeItsBytesAreIn) {
  SlowHostedProject p;
  vcs::CancellationToken cancel;
  auto recorder = std::make_shared<Recorder>();
  const std::uint64_t before = p.link->bytes_down();
  std::atomic<bool> met = false;
  recorder->on_update = [&](const ProgressUpdate&) {
    // Once a part of the pack is on its way: the transfer is running.
    if (met || p.link->bytes_down() - before < (256u << 10)) return;
    met = true;
    cancel.cancel();
  };
  auto cloned = p.clone(p.tmp / "cancelled", ProgressRelay{cancel, recorder, nullptr});
  ASSERT_TRUE(met) << "no progress came while the clone ran";
  ASSERT_FALSE(cloned) << "a cancelled clone answered that it cloned";
  EXPECT_TRUE(cloned.error().is<vcs::vcs_errors::Cancelled>()) << cloned.error().display();
  EXPECT_LT(p.link->bytes_down() - before, p.content.size()) << "the clone ran on to its end";
}

}  // namespace
}  // namespace tw2::git::test
