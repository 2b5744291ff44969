/*
 * Runs load_tree against scripted listings and checks what it puts into the service state: the
 * tree, its index, the view filter text and the loading_from_cache flag. load() carries one load
 * to its end, and node() then looks a path up in the published tree. The overlap test instead
 * steps one io_context by hand and holds listings open, so that it can choose which of two loads
 * finishes first.
 */
#include "tw2/vossel_service/tree_load.hpp"

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tw2/git_service/arena_tree.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::vossel_service {
namespace {

namespace fs = std::filesystem;

vossel::DumpEntry listed_file(std::string path, std::string address, std::uint64_t size = 3, std::uint16_t flags = 1) {
  return {std::move(path), std::move(address), 0, 0, 0, size, flags};
}
// The second slot holds an integer where a file has its address string; the first test expects
// such an entry to become a directory without a blob_id.
vossel::DumpEntry listed_folder(std::string path) { return {std::move(path), std::uint64_t{2}, 0, 0, 0, 0, 0}; }

// Answers each listing call with `listing`; with `hold` set, a call waits
// until the test releases it.
class FakeListing : public TreeListingProvider {
 public:
  std::vector<vossel::DumpEntry> entries;
  std::vector<std::optional<std::string>> asked;
  bool hold = false;
  std::vector<std::shared_ptr<asio::steady_timer>> gates;

  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing_call(
      std::optional<std::string> revision) {
    asked.push_back(revision);
    std::vector<vossel::DumpEntry> answer = entries;  // what the revision held when the call started
    if (hold) {
      // A timer set to the latest possible time does not expire by itself, so the call sleeps
      // until a test cancels it. redirect_error puts the cancellation into ec; without it the
      // await would throw instead of going on to the answer.
      auto gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
      gates.push_back(gate);
      std::error_code ec;
      co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return answer;
  }
  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(
      std::optional<std::string> revision) override {
    auto r = co_await listing_call(std::move(revision));
    co_return r;
  }
};

class TreeLoad : public ::testing::Test {
 protected:
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  FakeListing provider;
  const std::string address = std::string(64, 'c') + "-" + std::string(32, 'd');

  void load() {
    asio::io_context io;
    auto f = asio::co_spawn(io, load_tree(service, provider), asio::use_future);
    io.run();
    ASSERT_TRUE(f.get().has_value());
  }
  // The result points into held_, which the next call replaces, so finish with one node before
  // asking for another. Null means no tree or no such path.
  const git_service::TreeNode* node(const std::string& path) {
    held_ = service.state().tree.read();
    return held_ ? git_service::arena_tree_lookup_path(*held_, path) : nullptr;
  }
  std::optional<ArenaTree> held_;
};

TEST_F(TreeLoad, ListingBecomesTheTreeTheIndexAndNoFilterMarks) {
  // Of the three files, art\b.png alone reaches tree_index, spelled with a forward slash: its
  // flags are 72, while c.txt has the additional bit 16 and art/a.png has 1.
  provider.entries = {listed_folder("art"), listed_file("art/a.png", address), listed_file("art\\b.png", std::string(64, '0'), 5, 72),
                      listed_file("c.txt", std::string(64, '0'), 1, 72 | 16)};
  service.state().loading_from_cache = true;
  load();
  EXPECT_FALSE(service.state().loading_from_cache);
  const auto* a = node("art/a.png");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->blob_id, address);
  EXPECT_EQ(a->thumbnail_key, "ver:" + address + "|art/a.png");
  EXPECT_TRUE(a->is_binary);
  EXPECT_FALSE(a->is_sparse);
  const auto* folder = node("art");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->kind, git::TreeNodeKind::Directory);
  EXPECT_FALSE(folder->blob_id.has_value());
  EXPECT_EQ(*service.state().tree_index(), std::set<std::string>{"art/b.png"});
  EXPECT_EQ(service.state().view_text(), "");
  EXPECT_EQ(provider.asked, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(TreeLoad, APinnedRevisionIsListed) {
  service.state().checkout_position.update_if_changed({"feature", std::string(64, 'e')});
  load();
  EXPECT_EQ(provider.asked.back(), std::string(64, 'e'));
}

TEST_F(TreeLoad, TheViewFilterMarksSparseAndPartialFolders) {
  fs::create_directories(dir.path() / ".vossel");
  // The temporary stream closes at the end of the statement, so the text is written out before
  // load() reads it. /art hides a.png and b.png and !/art/keep shows k.png again, so art is
  // partial; music is partial because new.wav stays visible beside old.wav.
  std::ofstream(dir.path() / ".vossel" / "view") << "/art\n!/art/keep\n/music/old.wav\n";
  provider.entries = {listed_file("art/a.png", address), listed_file("art/keep/k.png", address),
                      listed_file("art/b.png", address), listed_file("music/old.wav", address),
                      listed_file("music/new.wav", address), listed_file("code/main.c", address)};
  load();
  EXPECT_EQ(service.state().view_text(), "/art\n!/art/keep\n/music/old.wav\n");
  EXPECT_TRUE(node("art/a.png")->is_sparse);
  EXPECT_FALSE(node("art/keep/k.png")->is_sparse);
  EXPECT_TRUE(node("art")->is_partial);
  EXPECT_FALSE(node("art")->is_sparse);
  EXPECT_TRUE(node("music")->is_partial);
  EXPECT_FALSE(node("code")->is_sparse || node("code")->is_partial);
  // Same listing, shorter filter: with the keep rule gone all of art is hidden, so the folder
  // turns from partial to sparse. Equal entries must not keep a load from applying a changed
  // filter.
  std::ofstream(dir.path() / ".vossel" / "view") << "/art\n";
  load();
  EXPECT_TRUE(node("art/keep")->is_sparse);
  EXPECT_TRUE(node("art")->is_sparse);
  EXPECT_FALSE(node("art")->is_partial);
}

TEST_F(TreeLoad, AnUnchangedListingSignalsOnce) {
  provider.entries = {listed_file("a.txt", address)};
  load();
  const auto version = service.state().tree.version();
  load();
  EXPECT_EQ(service.state().tree.version(), version);
}

TEST_F(TreeLoad, OverlappingLoadsLeaveTheNewerResult) {
  provider.hold = true;
  asio::io_context io;
  provider.entries = {listed_file("old.txt", address)};
  asio::co_spawn(io, load_tree(service, provider), asio::detached);
  // poll() runs what is ready and returns, which leaves the load parked at its gate; run() would
  // block on the timer. The first call already holds its copy with old.txt, so the new entries
  // reach the second load alone.
  io.poll();
  provider.entries = {listed_file("new.txt", address)};
  asio::co_spawn(io, load_tree(service, provider), asio::detached);
  io.poll();
  ASSERT_EQ(provider.gates.size(), 2u);
  provider.gates[1]->cancel();  // the newer load finishes first
  io.poll();
  // The older load now answers with old.txt; it finishes last but was started first, so its result
  // must be dropped.
  provider.gates[0]->cancel();
  io.poll();
  EXPECT_NE(node("new.txt"), nullptr);
  EXPECT_EQ(node("old.txt"), nullptr);
  provider.gates.clear();  // the timers go before the context they belong to
}

TEST_F(TreeLoad, AFailedListingChangesNothing) {
  class Failing : public TreeListingProvider {
    asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(std::optional<std::string>) override {
      co_return std::unexpected(vcs::VcsError::internal("dump failed"));
    }
  } failing;
  service.state().loading_from_cache = true;
  asio::io_context io;
  auto f = asio::co_spawn(io, load_tree(service, failing), asio::use_future);
  io.run();
  EXPECT_FALSE(f.get().has_value());
  EXPECT_TRUE(service.state().loading_from_cache);
  EXPECT_FALSE(service.state().tree_loaded());
}

}  // namespace
}  // namespace tw2::vossel_service
