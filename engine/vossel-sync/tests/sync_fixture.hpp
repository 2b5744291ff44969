/*
 * Prepares a repository in a temporary directory, runs sync_to_revision against it and reads back
 * what changed. A test usually builds revisions with commit, puts one in place with check_out,
 * adjusts services or records, calls sync, and then inspects anchor, read_record, disk and
 * events_of. SetUp has to run first, because the helpers use the repo and states it creates.
 * Everything asynchronous is driven to its end through the one CallContext, which also collects
 * the events. The server takes part only after use_remote, and it knows only the revisions given
 * to publish.
 */
#pragma once
// A repository instance on disk for the synchronisation tests: a working tree
// with its engine folder and real stores, revisions built with the
// realization tests' trees (contents in the repository's own partition, so
// the sync reads them back as it would any revision), branch records, an
// in-process revision service as the remote, and a fake merge that records
// its calls. Every sync runs inside an engine call context whose events the
// tests read.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "call_context.hpp"
#include "vossel/base/byte_codec.hpp"
#include "vossel/layer/dependency_blob.hpp"
#include "vossel/state/node_block.hpp"
#include "vossel/state/path_lookup.hpp"
#include "realize_test_trees.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/service_client/testing/fake_revision_service.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/sync/sync.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::sync::test {

namespace fs = std::filesystem;
using realize::test::Tree;
using realize::test::TreeEntry;
using service_client::testing::FakeRevisionService;

// The repository id also serves as the partition that the state builder writes to and that
// set_record derives its keys from, so the three must stay the same.
inline const repository::InstanceIds kIds{repository::RepositoryId{0x53, 0x59, 0x4e}, repository::InstanceId{0x49, 0x31}};
inline constexpr BranchId kMain{0x4d, 0x41, 0x49, 0x4e};
inline constexpr BranchId kFeature{0x46, 0x45, 0x41, 0x54};

// Turns flat paths into a tree that also has an entry for each parent directory. Keys are
// lower-cased while the entry keeps the name as spelled: "keep/B.txt" gives a directory under
// "keep" and a file under "keep/b.txt" named "B.txt". Paths must not end in a slash, or the last
// entry would be a file with an empty name.
inline Tree files(std::map<std::string, std::string> contents) {
  Tree t;
  for (const auto& [path, content] : contents) {
    std::string key;
    for (std::size_t start = 0;;) {
      const auto slash = path.find('/', start);
      const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      key = key.empty() ? realize::test::lower(name) : key + "/" + realize::test::lower(name);
      if (slash == std::string::npos) {
        t[key] = TreeEntry{name, false, content, false, false};
        break;
      }
      // A directory shared by several files is assigned again for each of them; the value is the
      // same as long as its name is spelled alike.
      t[key] = TreeEntry{name, true, {}, false, false};
      start = slash + 1;
    }
  }
  return t;
}

// The revisions and branch one call of the fake merge was asked for, copied out because the
// request is only borrowed during the call.
struct MergeCall {
  Hash32 current{};
  Hash32 target{};
  BranchId branch{};
};

class SyncFixture : public ::testing::Test {
 protected:
  // Declared first because work is initialised from it, and so also destroyed last, after the
  // repository and builder that use files below it.
  vossel::testing::TempDir dir;
  fs::path work = dir / "work";
  state::test::CallContext call;
  repository::SharedRepository repo;
  std::shared_ptr<FakeRevisionService> server = std::make_shared<FakeRevisionService>();
  std::unique_ptr<realize::test::StateBuilder> states;
  std::vector<MergeCall> merges;
  // What the fake merge answers as the merged state; none: the current revision.
  std::optional<Hash32> merged_state;
  // Handed to each sync as it stands at that moment, so a test may replace single functions
  // between two syncs.
  SyncServices services;

  void SetUp() override {
    ASSERT_TRUE(call.run(repository::create_repository_instance(work, kIds)));
    // The coroutine reaches this through the closure, a temporary that lives until the end of the
    // full expression; it must therefore finish inside call.run.
    repo = call.run([this]() -> asio::awaitable<repository::SharedRepository> {
      auto token = co_await repository::acquire_repository_write_token(work);
      auto opened = co_await repository::open_repository_for_call(token, work);
      // A failed open becomes a null pointer, which the assertion after the call reports.
      if (!opened) co_return nullptr;
      co_return *opened;
    }());
    ASSERT_TRUE(repo);
    // The builder writes to the repository's own immutable store, so a later sync finds the
    // contents without a server.
    states = std::make_unique<realize::test::StateBuilder>(repo->record->stores.immutable, kIds.repository,
                                                           kIds.repository);
    services.repository_metadata = [](const repository::Repository&) -> asio::awaitable<SyncResult<RepositoryMetadata>> {
      co_return RepositoryMetadata{kMain, "main"};
    };
    // Merges no trees: it notes the call and answers with merged_state, or with the current
    // revision when the test set none.
    services.merge = [this](const repository::Repository&,
                            const merge::SyncMergeRequest& request) -> asio::awaitable<merge::MergeResult<Hash32>> {
      merges.push_back({request.current_revision, request.target_revision, request.branch});
      co_return merged_state.value_or(request.current_revision);
    };
  }

  branch::RepositoryHandle handle() const { return branch_handle_of(*repo, {}); }

  // The connect function shares ownership of the same server object, so branches and states a test
  // sets on it afterwards are seen by the next sync.
  void use_remote() {
    services.connect = [server = server]()
        -> asio::awaitable<branch::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
      co_return std::static_pointer_cast<service_client::RemoteConnection>(server);
    };
    services.remote_display = "fake://revisions";
  }

  // A committed revision of `tree` on `branch` (its metadata records it),
  // numbered one more than `parent`'s (1 without) unless `number` is given.
  Hash32 commit(const Tree& tree, const Hash32& parent = {}, const BranchId& branch = kMain,
                const Hash32& merged = {}, std::optional<std::uint64_t> number_given = {}) {
    // Capturing by reference is sound because call.run returns only when the coroutine is done.
    // Checks inside are EXPECT, since the ASSERT macros contain a plain return, which a coroutine
    // may not have.
    return call.run([&]() -> asio::awaitable<Hash32> {
      auto built = co_await states->build(tree);
      EXPECT_TRUE(built) << built.error().display();
      std::vector<std::uint8_t> metadata;
      EXPECT_TRUE(store_handles::append_metadata_entry(metadata, "branch", branch, store_handles::MetadataValueType::Id));
      auto digest = co_await state::poll_write_metadata(*repo->access, metadata);
      EXPECT_TRUE(digest);
      std::uint64_t number = 1;
      // The parent has to be in the store already. With a parent numbered 1 this gives 2; a zero
      // parent skips the lookup and keeps 1.
      if (parent != Hash32{}) number = (co_await state::open_state_header(*repo->access, parent)).value()->header().revision_number + 1;
      if (number_given) number = *number_given;
      (*built)->update_header([&](state::StateHeader& h) {
        h.revision_number = number;
        h.base_state = parent;
        h.second_state = merged;
        h.revision_metadata = *digest;
      });
      auto stored = co_await state::store_state(**built, *repo->access);
      EXPECT_TRUE(stored) << stored.error().display();
      co_return *stored;
    }());
  }

  // Like `commit` on kMain, where each (file, dependency, tag) of `links`
  // is an entry of the file's dependency blob (one tag each), and `build`,
  // when not empty, is the revision's "build" metadata value.
  Hash32 commit_with_dependencies(const Tree& tree, const Hash32& parent,
                                  const std::vector<std::tuple<std::string, std::string, std::string>>& links,
                                  const std::string& build = "") {
    // Needs a stored parent, as its number is read without a case for zero. The links are written
    // into the state's file metadata blocks before the header is filled in and the state stored.
    return call.run([&]() -> asio::awaitable<Hash32> {
      auto built = co_await states->build(tree);
      EXPECT_TRUE(built) << built.error().display();
      state::State& st = **built;
      auto node_of = [&](const std::string& path) -> asio::awaitable<state::NodeId> {
        auto found = co_await state::find_node_by_path(st, *repo->access, path, {});
        EXPECT_TRUE(found) << path;
        co_return found ? found->node : state::NodeId{};
      };
      // Each link writes a fresh record to the file's slot, so a file listed twice ends with the
      // later link's blob alone.
      for (const auto& [path, on_path, tag] : links) {
        const state::NodeId file = co_await node_of(path);
        const state::NodeId on = co_await node_of(on_path);
        base::ByteWriter w;
        w.u32(layer::kDependencyBlobMagic);
        w.u32(1);
        w.u32(1);
        w.u32(0);
        w.u32(on);
        w.u16(1);
        w.u16(0);
        w.u16(static_cast<std::uint16_t>(tag.size()));
        w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()));
        // Pads the tag to an even length: "abc" is written with length 3, then three bytes and one
        // zero, while "ab" gets no padding.
        if (tag.size() % 2) w.u8(0);
        std::vector<std::uint8_t> metadata;
        EXPECT_TRUE(store_handles::append_metadata_entry(metadata, layer::kDependenciesKey, w.take(),
                                                         store_handles::MetadataValueType::Bytes));
        auto hash = co_await state::store_state_record(*repo->access, metadata);
        EXPECT_TRUE(hash);
        // The node id splits into a block index and a slot within it: with 100 slots to a block,
        // node 250 would be slot 50 of block 2.
        auto block = co_await state::get_file_metadata_block(st, *repo->access, file / state::kSlotsPerBlock);
        EXPECT_TRUE(block);
        // EXPECT does not stop the coroutine, so this return keeps the failed results from being
        // dereferenced below.
        if (!hash || !block) co_return Hash32{};
        {
          // The record and the dirty flag change together under the exclusive lock, which the
          // braces release before the block is queued.
          std::unique_lock lock((*block)->lock);
          state::NodeFileMetadata record;
          record.metadata = *hash;
          (*block)->image.set_record(file % state::kSlotsPerBlock, record);
          (*block)->dirty = true;
        }
        state::queue_dirty_file_metadata_block(st, *block, file / state::kSlotsPerBlock);
      }
      std::vector<std::uint8_t> metadata;
      EXPECT_TRUE(store_handles::append_metadata_entry(metadata, "branch", kMain, store_handles::MetadataValueType::Id));
      // An empty build adds no entry at all, rather than an entry with an empty value.
      if (!build.empty()) {
        EXPECT_TRUE(store_handles::append_metadata_entry(metadata, "build",
                                                         std::vector<std::uint8_t>(build.begin(), build.end()),
                                                         store_handles::MetadataValueType::Text));
      }
      auto digest = co_await state::poll_write_metadata(*repo->access, metadata);
      const std::uint64_t number =
          (co_await state::open_state_header(*repo->access, parent)).value()->header().revision_number + 1;
      st.update_header([&](state::StateHeader& h) {
        h.revision_number = number;
        h.base_state = parent;
        h.revision_metadata = digest.value_or(Hash32{});
      });
      auto stored = co_await state::store_state(st, *repo->access);
      EXPECT_TRUE(stored) << stored.error().display();
      co_return stored.value_or(Hash32{});
    }());
  }

  // Lists the revision and its ancestors on the server.
  void publish(const Hash32& revision) {
    // Follows base_state until it is zero: publishing revision 2 lists 2 and then 1. A merged
    // second parent is not followed and needs its own call, and no branch latest is set on the
    // server.
    Hash32 at = revision;
    while (at != Hash32{}) {
      std::array<std::uint8_t, state::kStateHeaderSize> bytes{};
      ASSERT_TRUE(call.run(state::read_immutable_into_buffer(*repo->access, at, bytes)));
      const auto header = state::parse_state_header(bytes).value();
      server->put_state(at, {std::vector<std::uint8_t>(bytes.begin(), bytes.end()), header.base_state,
                             header.revision_metadata, header.revision_number});
      at = header.base_state;
    }
  }

  // The working copy holds `tree` and the anchor names `revision` on `branch`.
  void check_out(const Tree& tree, const Hash32& revision, const BranchId& branch = kMain) {
    realize::test::write_tree(tree, work);
    ASSERT_TRUE(call.run(repository::store_current_anchor(*repo, revision)));
    // A zero branch writes no branch record; one left by an earlier check_out stays in place.
    if (branch != BranchId{}) {
      ASSERT_TRUE(call.run(repository::store_current_anchor_branch(*repo, branch)));
    }
  }

  void set_local_latest(const Hash32& revision, const BranchId& branch = kMain) {
    auto h = handle();
    // The store call takes the old head as well as the new one, so the recorded head is read
    // first, with zero standing for a missing record.
    const Hash32 head = read_record("branch-head", branch).value_or(Hash32{});
    ASSERT_TRUE(call.run(branch::store_branch_latest(h, branch, head, revision, /*zero_status=*/true)));
  }
  // Writes straight to the mutable store, past store_branch_latest, so a test can put any value
  // under a record, including a zero head.
  void set_record(std::string_view record, const BranchId& branch, const Hash32& value) {
    const auto key = branch::derive_branch_record_key(record, kIds.repository, branch);
    mutable_store::Value32 v{};
    std::copy(value.begin(), value.end(), v.begin());
    ASSERT_TRUE(call.run([&]() -> asio::awaitable<bool> {
      auto stored = co_await repo->record->stores.mutable_store->store(kIds.repository, key.hash, v,
                                                                       static_cast<std::uint32_t>(key.kind));
      co_return stored.has_value();
    }()));
  }
  // A failed load and an absent record both come back as no value, so an empty answer does not
  // tell them apart.
  std::optional<Hash32> read_record(std::string_view record, const BranchId& branch) {
    auto h = handle();
    auto value = call.run(branch::load_branch_record(h, record, branch));
    if (!value) return std::nullopt;
    return *value;
  }

  repository::CurrentAnchorRecord anchor() { return call.run(repository::load_recorded_current_anchor(*repo)).value(); }

  SyncResult<void> sync(SyncRequest request = {}) { return call.run(sync_to_revision(std::move(request), *repo, services)); }

  // The working copy without the engine folder.
  realize::test::DiskImage disk() {
    return realize::test::disk_image(work, false, ".vossel");
  }

  // Events of `kind` received so far (every event is kept for later asks).
  std::vector<storage::EngineEvent> received;
  // Moves newly arrived events into received and then filters all of them by kind. The pointers
  // lead into events held there, so use them before received is cleared or another call adds to
  // it. To count afresh, drain call.events() as well as clearing received, or events not yet
  // fetched will turn up in the next answer.
  template <class Payload>
  std::vector<const Payload*> events_of(std::uint32_t kind) {
    for (auto& e : call.events()) received.push_back(std::move(e));
    std::vector<const Payload*> out;
    for (const auto& e : received)
      if (e.kind == kind) out.push_back(e.payload_as<Payload>());
    return out;
  }
};

// Two lower-case digits for each byte of the hash, the form in which tests name an explicit
// revision in a SyncRequest.
inline std::string hex_of(const Hash32& h) { return error_set::to_lower_hex(h.data(), h.size()); }

}  // namespace vossel::sync::test
