/*
 * Builds small revision histories and places them, piece by piece, on either side of a test
 * repository. make_line chains calls of make_revision, each new header naming the identifier of
 * the one before, and Repo then writes the bytes to its local store or hands them to the fake
 * server. States and branch records are set separately, so a test can name a latest whose state
 * nobody holds. The remaining helpers run coroutines to their end, make transport errors of a
 * given kind and look for context in an error's trace.
 */
#pragma once
// A repository for the lookup tests: a real local content store in a
// temporary folder, an in-memory mutable store, and the in-process revision
// service as its remote. Revisions are real 320-byte state headers whose
// identifier is their BLAKE3 hash; a line is stored locally, on the server,
// or split between them.

#include <blake3.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vossel/branch/branch_records.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/service_client/testing/fake_revision_service.hpp"
#include "vossel/state/headers.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::find::test {

using branch::BranchId;
using branch::Hash32;
using service_client::testing::FakeRevisionService;

// The three identifiers differ within their first four bytes, and the rest is zero. Tests compare
// error texts with the hex form of kMain, so changing it means changing those texts.
inline constexpr branch::RepositoryId kRepository{0x46, 0x49, 0x4e, 0x44};
inline constexpr BranchId kMain{0x4d, 0x41, 0x49, 0x4e};
inline constexpr BranchId kFeature{0x46, 0x45, 0x41, 0x54};

template <class T>
T run(asio::awaitable<T> aw) {
  return vossel::testing::run_await(std::move(aw));
}

// `number` and `parent` repeat what the header in `bytes` already says, so tests need not decode
// it. The identifier is the hash of `bytes`, so none of these may be changed on its own after
// make_revision.
struct Revision {
  Hash32 id{};
  std::vector<std::uint8_t> bytes;
  std::uint64_t number = 0;
  Hash32 parent{};
};

inline Hash32 blake3_of(std::span<const std::uint8_t> bytes) {
  Hash32 out{};
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  // BLAKE3 gives as many bytes as it is asked for; the size of `out` makes that 32.
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

// A committed revision's header; `salt` tells apart revisions of diverged
// lines that share number and parent.
inline Revision make_revision(std::uint64_t number, const Hash32& parent, std::uint8_t salt = 0,
                              const Hash32& second = {}, std::uint32_t flags = 0, const Hash32& metadata = {}) {
  state::StateHeader header;
  header.magic = state::kStateHeaderMagic;
  header.version = state::kStateHeaderVersion;
  header.flags = flags;
  header.revision_number = number;
  header.base_state = parent;
  header.second_state = second;
  header.revision_metadata = metadata;
  // The salt goes into a field that the hash covers, so another salt gives another identifier. The
  // second byte keeps only the low eight bits of the number, 300 becoming 44, which loses nothing
  // because revision_number holds it in full.
  header.tree[0] = salt;
  header.tree[1] = static_cast<std::uint8_t>(number);
  const auto encoded = state::encode_state_header(header);
  Revision r;
  r.bytes.assign(encoded.begin(), encoded.end());
  // The hash has to be taken from the encoded bytes once every field is set, as the store computes
  // the same hash when the revision is saved.
  r.id = blake3_of(r.bytes);
  r.number = number;
  r.parent = parent;
  return r;
}

// Revisions numbered from..to (inclusive) on top of `parent`, oldest first.
inline std::vector<Revision> make_line(std::uint64_t from, std::uint64_t to, Hash32 parent = {},
                                       std::uint8_t salt = 0) {
  std::vector<Revision> line;
  // `parent` is a copy that moves along with the loop: for 1 to 3, revision 1 gets the given
  // parent, 2 gets the identifier of 1, and 3 that of 2. If `from` is above `to` the line is
  // empty, and callers must not ask for its back().
  for (std::uint64_t n = from; n <= to; ++n) {
    line.push_back(make_revision(n, parent, salt));
    parent = line.back().id;
  }
  return line;
}

// A real local content store in `root`.
inline std::shared_ptr<store::ImmutableStorage> open_store(const std::filesystem::path& root) {
  // The path is a by-value parameter, so the coroutine's frame owns a copy and does not depend on
  // `root`.
  return run([](std::filesystem::path at) -> asio::awaitable<std::shared_ptr<store::ImmutableStorage>> {
    // A named options value: g++ 12 mishandles temporaries with destructors
    // inside a co_await expression.
    store::StoreOptions options{at, store::kDefaultTuning, {}};
    auto opened = co_await store::open_local_immutable_store(std::move(options));
    if (!opened) {
      // The ASSERT macros leave with a plain return, which a coroutine does not allow. ADD_FAILURE
      // marks the test as failed and lets the function hand back a null store.
      ADD_FAILURE() << opened.error().display();
      co_return nullptr;
    }
    opened->claim.reset();
    co_return opened->store;
  }(root));
}

class Repo {
 public:
  // Declared before the handle on purpose: members are destroyed in reverse order, so the handle
  // lets go of the store before the folder it lives in is removed.
  vossel::testing::TempDir dir;
  std::shared_ptr<FakeRevisionService> server = std::make_shared<FakeRevisionService>();
  branch::RepositoryHandle handle;

  explicit Repo(bool with_remote = true) {
    mutable_store::MutableStoreOptions in_memory;
    auto mutable_store = run(mutable_store::open_local_mutable_store(in_memory));
    EXPECT_TRUE(mutable_store.has_value());
    auto store = open_store(dir / "store");
    handle.id = kRepository;
    handle.access = state::local_store_access(store, kRepository);
    handle.mutable_store = mutable_store->store;
    if (with_remote) {
      // The closure holds its own shared pointer to the server and not `this`, so it stays usable
      // without the Repo. Without a remote the function is left unset, which is how a handle says
      // that it has none.
      handle.connect = [server = server]()
          -> asio::awaitable<branch::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
        co_return std::static_pointer_cast<service_client::RemoteConnection>(server);
      };
    }
  }

  void store_locally(const Revision& r) {
    auto stored = run(state::store_state_record(*handle.access, r.bytes));
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    // A failed ASSERT leaves only this helper. The test is marked as failed, but its next lines
    // still run.
    ASSERT_EQ(*stored, r.id) << "a state is stored under the hash of its 320 bytes";
  }
  void store_locally(const std::vector<Revision>& line) {
    for (const auto& r : line) store_locally(r);
  }
  void put_on_server(const std::vector<Revision>& line) {
    // Revision remembers only its first parent, so the second parent of a merge reaches the server
    // solely inside the header bytes.
    for (const auto& r : line) server->put_state(r.id, {r.bytes, r.parent, {}, r.number});
  }
  bool held_locally(const Hash32& id) {
    std::array<std::uint8_t, state::kStateHeaderSize> buffer{};
    // Tries a real read into a buffer of exactly one header and throws the bytes away; any failure
    // counts as not held.
    return run(state::read_immutable_into_buffer(*handle.access, id, buffer)).has_value();
  }
  void set_record(std::string_view record, const BranchId& branch, const Hash32& value) {
    // The record's name is part of the key, so the head and the metadata of one branch do not
    // overwrite each other.
    const auto key = branch::derive_branch_record_key(record, kRepository, branch);
    auto stored = run(handle.mutable_store->store(kRepository, key.hash, value, static_cast<std::uint32_t>(key.kind)));
    ASSERT_TRUE(stored.has_value());
  }
  void set_head(const BranchId& branch, const Hash32& head) { set_record(branch::kBranchHeadRecord, branch, head); }
  void set_metadata(const BranchId& branch) {
    // The value names no stored blob. These tests need only the presence of the record, which
    // marks the branch as known.
    set_record(branch::kBranchMetadataRecord, branch, Hash32{0x11});
  }
};

// Turns a kind into an error that carries it. A kind added to the list below needs a case here
// too, otherwise it arrives as an internal error and the tests that compare kinds fail.
inline error_set::TransportError transport_error(error_set::KindId kind) {
  using error_set::TransportError;
  switch (kind) {
    case error_set::KindId::Disconnected: return TransportError::make(error_set::Disconnected{});
    case error_set::KindId::SlowDown: return TransportError::make(error_set::SlowDown{});
    case error_set::KindId::NotAuthorized: return TransportError::make(error_set::NotAuthorized{});
    case error_set::KindId::NotAuthenticated: return TransportError::make(error_set::NotAuthenticated{});
    case error_set::KindId::Maintenance: return TransportError::make(error_set::Maintenance{});
    case error_set::KindId::NotFound: return TransportError::make(error_set::NotFound{});
    default: return TransportError::internal("unexpected kind in a test");
  }
}

// Every failure a server or the way to it can answer with, but not-found.
inline constexpr error_set::KindId kServerFailures[] = {
    error_set::KindId::Disconnected, error_set::KindId::SlowDown, error_set::KindId::NotAuthorized,
    error_set::KindId::NotAuthenticated, error_set::KindId::Maintenance};

// Whether the trace carries `message` as a context frame.
template <class E>
bool has_context(const E& error, std::string_view message) {
  // The text must match a whole frame, not a part of it, and the frame's position does not count.
  // Frames without context are skipped before the optional is read.
  for (const auto& frame : error.trace().locations)
    if (frame.context && *frame.context == message) return true;
  return false;
}

}  // namespace vossel::find::test
