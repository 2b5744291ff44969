// Two working copies sharing one repository through the host's QUIC storage:
// a tree of files pushed by one, fetched byte for byte by the other (its own
// connection), a change pushed back and synced, with and without 5% of the
// host's datagrams lost; and a host that falls silent mid-way.
//
// The "tree" is a manifest fragment naming each file's fragment, the branch
// head a mutable key moved by compare-and-swap; the engine's real trees and
// revisions are built by the layers above.

#include <gtest/gtest.h>

#include <map>

#include "quic_host_fixture.hpp"

namespace vossel::quic {
namespace {

using vossel::testing::run_await;

constexpr std::size_t kFiles = 24;  // scaled down for CI
constexpr std::size_t kFileBytes = 100'000;

std::vector<std::uint8_t> file_bytes(std::size_t index, std::uint8_t generation) {
  std::vector<std::uint8_t> out(kFileBytes);
  std::uint32_t x = static_cast<std::uint32_t>(index * 2654435761u + generation);
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = index % 2 == 0 ? static_cast<std::uint8_t>(x >> 24) : static_cast<std::uint8_t>('a' + (x >> 24) % 26);
  }
  return out;
}

storage::Address file_address(std::size_t index, std::uint8_t generation) {
  storage::Address a;
  a.hash[0] = static_cast<std::uint8_t>(index);
  a.hash[1] = generation;
  a.hash[31] = 0xe2;
  return a;
}

using Tree = std::map<std::size_t, storage::Address>;
const transport::MutableKey kHead = [] {
  transport::MutableKey k{};
  k.fill(0x4d);
  return k;
}();

struct WorkingCopy {
  std::shared_ptr<transport::StorageTransport> storage;
  transport::SessionId session = 0;
  std::map<std::size_t, std::vector<std::uint8_t>> files;
  Tree tree;
  std::optional<transport::MutableValue> head;

  WorkingCopy(testing::QuicHost& h, const char* name) : WorkingCopy(h, name, h.options()) {}
  WorkingCopy(testing::QuicHost& h, const char* name, QuicStorageOptions options) {
    storage = h.connect(std::move(options));
    auto s = storage ? run_await(storage->open_session(testing::repository(0xab), name))
                     : TransportResult<transport::SessionId>(std::unexpected(TransportError::make(error_set::Disconnected{})));
    EXPECT_TRUE(s) << s.error().display();
    session = s.value_or(0);
  }

  // Uploads the changed files and a manifest, then moves the head from what
  // this copy last saw.
  TransportResult<void> push(const std::vector<std::size_t>& changed, std::uint8_t generation) {
    for (std::size_t index : changed) {
      auto bytes = std::make_shared<const std::vector<std::uint8_t>>(files.at(index));
      const auto address = file_address(index, generation);
      const auto n = static_cast<std::uint32_t>(bytes->size());
      auto put = run_await(storage->put(session, address, storage::Fragment{0, n, n}, bytes));
      if (!put) return put;
      tree[index] = address;
    }
    auto manifest = std::make_shared<std::vector<std::uint8_t>>();
    for (const auto& [index, a] : tree) {
      manifest->push_back(static_cast<std::uint8_t>(index));
      manifest->insert(manifest->end(), a.hash.begin(), a.hash.end());
    }
    transport::MutableValue revision{};
    revision[0] = generation;
    revision[31] = 0x77;
    const auto n = static_cast<std::uint32_t>(manifest->size());
    auto put = run_await(storage->put(session, storage::Address{revision, {}}, storage::Fragment{0, n, n}, manifest));
    if (!put) return put;
    auto moved = run_await(storage->mutable_cas(session, kHead, head.value_or(transport::MutableValue{}), revision, 1));
    if (!moved) return std::unexpected(moved.error());
    head = revision;
    return {};
  }

  TransportResult<void> sync() {
    auto latest = run_await(storage->mutable_load(session, kHead, 1));
    if (!latest) return std::unexpected(latest.error());
    if (!*latest) return {};
    auto manifest = run_await(storage->get(session, storage::Address{**latest, {}}));
    if (!manifest) return std::unexpected(manifest.error());
    Tree next;
    const auto& m = *manifest->payload;
    for (std::size_t at = 0; at + 33 <= m.size(); at += 33) {
      storage::Address a;
      std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(at + 1), 32, a.hash.begin());
      next[m[at]] = a;
    }
    for (const auto& [index, address] : next) {
      if (tree.contains(index) && tree.at(index) == address) continue;
      auto file = run_await(storage->get(session, address));
      if (!file) return std::unexpected(file.error());
      files[index] = *file->payload;
    }
    tree = std::move(next);
    head = *latest;
    return {};
  }
};

class QuicEndToEnd : public ::testing::TestWithParam<double> {};

TEST_P(QuicEndToEnd, TwoWorkingCopiesShareARepository) {
  testing::QuicHost h;
  h.host.quic_loss(GetParam());
  // A lossy link can lose a handshake flight twice over; the program's own
  // handshake limit holds here, not the fixture's short one.
  QuicStorageOptions lossy = h.options();
  lossy.handshake_timeout = QuicStorageOptions{}.handshake_timeout;
  WorkingCopy first(h, "first", lossy);
  ASSERT_TRUE(first.storage);
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < kFiles; ++i) {
    first.files[i] = file_bytes(i, 1);
    all.push_back(i);
  }
  auto pushed = first.push(all, 1);
  ASSERT_TRUE(pushed) << pushed.error().display();

  WorkingCopy second(h, "second", lossy);
  ASSERT_TRUE(second.storage);
  auto cloned = second.sync();
  ASSERT_TRUE(cloned) << cloned.error().display();
  EXPECT_EQ(second.files, first.files);
  EXPECT_EQ(second.tree, first.tree);

  for (std::size_t i : {std::size_t{2}, std::size_t{5}}) second.files[i] = file_bytes(i, 2);
  auto again = second.push({2, 5}, 2);
  ASSERT_TRUE(again) << again.error().display();
  auto synced = first.sync();
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(first.files, second.files);
  EXPECT_EQ(first.head, second.head);
}

INSTANTIATE_TEST_SUITE_P(Loss, QuicEndToEnd, ::testing::Values(0.0, 0.05));

TEST(QuicEndToEndSilent, AHostThatStopsAnsweringFailsTheCallAndKeepsLocalData) {
  testing::QuicHost h;
  auto options = h.options();
  options.reconnect_attempts = 2;
  WorkingCopy first(h, "first", options);
  ASSERT_TRUE(first.storage);
  for (std::size_t i = 0; i < 4; ++i) first.files[i] = file_bytes(i, 1);
  ASSERT_TRUE(first.push({0, 1, 2, 3}, 1));
  const auto before = first.files;
  const auto head_before = first.head;
  h.host.quic_silent(true);
  const auto started = std::chrono::steady_clock::now();
  first.files[0] = file_bytes(0, 3);
  auto failed = first.push({0}, 3);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<error_set::Disconnected>()) << failed.error().display();
  // The idle time-out (3 s here), then two reconnect attempts with handshake
  // time-outs of 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(first.files.at(1), before.at(1));
  EXPECT_EQ(first.files.at(0), file_bytes(0, 3));
  EXPECT_EQ(first.head, head_before);
}

}  // namespace
}  // namespace vossel::quic
