// Two working copies sharing one repository through the loopback host over
// every service this library speaks: a tree of files pushed by one, fetched
// byte for byte by the other across a restart of the host, a change pushed
// back, its notification received by the first, locks taken and released,
// branches and revisions listed.
//
// The "tree" here is a manifest fragment naming each file's fragment; the
// engine's real trees and commits are built by the layers above.

#include <gtest/gtest.h>

#include <map>

#include "host_fixture.hpp"
#include "storage_fixture.hpp"
#include "vossel/grpc/lock_client.hpp"
#include "vossel/grpc/notification_client.hpp"
#include "vossel/grpc/repository_client.hpp"
#include "vossel/grpc/revision_client.hpp"

namespace vossel::grpc {
namespace {

using vossel::testing::run_await;

constexpr std::size_t kFiles = 48;       // scaled down for CI
constexpr std::size_t kFileBytes = 65536;

storage::Id16 project_id() {
  storage::Id16 id{};
  id.fill(0xab);
  return id;
}
storage::Id16 main_id() {
  storage::Id16 id{};
  id[0] = 0x4d;
  return id;
}

// A file's fragment address: its index and generation; the manifest's: the
// revision signature.
storage::Address file_address(std::size_t index, std::uint8_t generation) {
  storage::Address a;
  a.hash[0] = static_cast<std::uint8_t>(index);
  a.hash[1] = static_cast<std::uint8_t>(index >> 8);
  a.hash[2] = generation;
  a.hash[31] = 0xf1;
  return a;
}

std::vector<std::uint8_t> file_bytes(std::size_t index, std::uint8_t generation) {
  std::vector<std::uint8_t> out(kFileBytes);
  std::uint32_t x = static_cast<std::uint32_t>(index * 2654435761u + generation);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Half the files random, half text-like.
    x = x * 1103515245u + 12345u;
    out[i] = index % 2 == 0 ? static_cast<std::uint8_t>(x >> 24) : static_cast<std::uint8_t>('a' + (x >> 24) % 26);
  }
  return out;
}

using Tree = std::map<std::size_t, storage::Address>;  // file index -> fragment

transport::Payload manifest_of(const Tree& tree) {
  auto out = std::make_shared<std::vector<std::uint8_t>>();
  for (const auto& [index, address] : tree) {
    out->push_back(static_cast<std::uint8_t>(index));
    out->push_back(static_cast<std::uint8_t>(index >> 8));
    out->insert(out->end(), address.hash.begin(), address.hash.end());
    out->insert(out->end(), address.tail.begin(), address.tail.end());
  }
  return out;
}

Tree tree_of(const std::vector<std::uint8_t>& manifest) {
  Tree tree;
  for (std::size_t at = 0; at + 50 <= manifest.size(); at += 50) {
    storage::Address a;
    std::copy_n(manifest.begin() + static_cast<std::ptrdiff_t>(at + 2), 32, a.hash.begin());
    std::copy_n(manifest.begin() + static_cast<std::ptrdiff_t>(at + 34), 16, a.tail.begin());
    tree[manifest[at] | (manifest[at + 1] << 8)] = a;
  }
  return tree;
}

storage::Address manifest_address(const storage::Hash32& revision) { return storage::Address{revision, {}}; }

// One working copy's view of the server.
struct WorkingCopy {
  std::shared_ptr<transport::StorageTransport> storage;
  transport::SessionId session = 0;
  std::shared_ptr<RevisionServiceClient> revisions;
  std::map<std::size_t, std::vector<std::uint8_t>> files;

  explicit WorkingCopy(const std::string& url) {
    storage = testing::stream_client(url);
    session = *run_await(storage->open_session(project_id(), "wc"));
    auto r = run_await(connect_revision_client(ServiceClientOptions{url, project_id(), "server", "revision", false, {}}));
    EXPECT_TRUE(r) << r.error().display();
    revisions = *r;
  }

  // Uploads the files of `changed` and a manifest, and pushes it.
  TransportResult<BranchPushOutcome> push(Tree& tree, const std::vector<std::size_t>& changed, std::uint8_t generation,
                                          const storage::Hash32& revision) {
    for (std::size_t index : changed) {
      auto bytes = std::make_shared<const std::vector<std::uint8_t>>(files.at(index));
      const auto address = file_address(index, generation);
      auto put = run_await(storage->put(session, address, testing::header_for(bytes->size()), bytes));
      if (!put) return std::unexpected(put.error());
      tree[index] = address;
    }
    auto manifest = manifest_of(tree);
    auto put = run_await(storage->put(session, manifest_address(revision), testing::header_for(manifest->size()),
                                      manifest));
    if (!put) return std::unexpected(put.error());
    return run_await(revisions->branch_push(main_id(), revision, false, false));
  }

  // Fetches the tree of the branch's latest revision and the files that differ.
  TransportResult<Tree> sync(Tree known = {}) {
    auto branch = run_await(revisions->branch_get(main_id(), std::nullopt));
    if (!branch) return std::unexpected(branch.error());
    auto manifest = run_await(storage->get(session, manifest_address(branch->latest)));
    if (!manifest) return std::unexpected(manifest.error());
    Tree tree = tree_of(*manifest->payload);
    for (const auto& [index, address] : tree) {
      if (known.contains(index) && known.at(index) == address) continue;
      auto file = run_await(storage->get(session, address));
      if (!file) return std::unexpected(file.error());
      files[index] = *file->payload;
    }
    return tree;
  }
};

TEST(EndToEnd, TwoWorkingCopiesShareARepositoryAcrossAHostRestart) {
  auto fixture = std::make_unique<testing::HostFixture>();
  const auto folder = fixture->folder.path();
  auto repositories = run_await(connect_repository_client(
      ServiceClientOptions{fixture->host.grpcs_url(), {}, "server", "repository", false, {}}));
  ASSERT_TRUE(repositories);
  ASSERT_TRUE(run_await((*repositories)->repository_create(project_id(), "project", "", main_id(), "main", "")));

  storage::Hash32 first_revision{};
  first_revision.fill(0x01);
  Tree first_tree;
  {
    WorkingCopy a(fixture->host.grpcs_url());
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < kFiles; ++i) {
      a.files[i] = file_bytes(i, 0);
      all.push_back(i);
    }
    auto pushed = a.push(first_tree, all, 0, first_revision);
    ASSERT_TRUE(pushed) << pushed.error().display();
    EXPECT_EQ(pushed->revision_number, 1u);
  }

  // The host restarts: nothing it was given is lost.
  fixture->host.stop();
  vossel::host::HostProcess host(VOSSEL_HOST_PROGRAM, folder);
  set_grpc_extra_ca_file(host.ca_file());
  const auto url = host.grpcs_url();

  WorkingCopy a(url);
  auto a_tree = a.sync();
  ASSERT_TRUE(a_tree) << a_tree.error().display();
  WorkingCopy b(url);
  auto b_tree = b.sync();
  ASSERT_TRUE(b_tree) << b_tree.error().display();
  ASSERT_EQ(b.files.size(), kFiles);
  for (std::size_t i = 0; i < kFiles; ++i) ASSERT_EQ(b.files.at(i), file_bytes(i, 0)) << "file " << i;

  auto notifications = run_await(connect_notification_client(ServiceClientOptions{url, project_id(), "server",
                                                                                   "notification", false, {}}));
  ASSERT_TRUE(notifications);
  auto events = run_await((*notifications)->subscribe(project_id()));
  ASSERT_TRUE(events) << events.error().message;

  // B locks the file it changes, pushes, and releases the lock.
  auto locks = run_await(connect_lock_client(ServiceClientOptions{url, project_id(), "server", "lock", false, {}}));
  ASSERT_TRUE(locks);
  LockResource file3{"file-3", main_id(), file_address(3, 0).hash};
  auto locked = run_await((*locks)->lock(std::vector<LockResource>{file3}, std::nullopt));
  ASSERT_TRUE(locked && locked->size() == 1u);
  b.files[3][100] ^= 0xff;
  storage::Hash32 second_revision{};
  second_revision.fill(0x02);
  auto pushed = b.push(*b_tree, {3}, 1, second_revision);
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_EQ(pushed->revision_number, 2u);
  auto released = run_await((*locks)->unlock(std::vector<LockResource>{file3}));
  ASSERT_TRUE(released && released->size() == 1u);

  // A hears of the push (after the lock) and syncs only what changed.
  std::optional<BranchPushedEvent> heard;
  for (int i = 0; i < 3 && !heard; ++i) {
    auto event = run_await((*events)->next());
    ASSERT_TRUE(event && *event);
    if (const auto* push = std::get_if<BranchPushedEvent>(&(*event)->kind)) heard = *push;
  }
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->revision, second_revision);
  EXPECT_EQ(heard->branch, main_id());
  auto synced = a.sync(*a_tree);
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(a.files.at(3), b.files.at(3));
  EXPECT_NE(a.files.at(3), file_bytes(3, 0));

  auto branches = run_await(a.revisions->branch_list(std::nullopt, false));
  ASSERT_TRUE(branches);
  ASSERT_EQ(branches->size(), 1u);
  EXPECT_EQ((*branches)[0].latest, second_revision);
  auto page = run_await(a.revisions->revision_list(RevisionListFromBranch{main_id(), 0}));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].signature, first_revision);
  EXPECT_EQ(page->items[1].number, 2u);
}

}  // namespace
}  // namespace vossel::grpc
