/*
 * Builds branches and revisions in a local repository and connects it to a server that lives in
 * the test process. A test creates the revision service and the ServerStore, then wraps one or
 * more Side objects around them; Side's constructor wires both into the handle that the code under
 * test receives. metadata_blob supplies the metadata address for make_branch and commit, while
 * ServerStore counts calls and keeps content by address so that a test can check afterwards what
 * arrived. Failed setup steps show up as gtest expectation failures.
 */
#pragma once
// Pushes against an in-process server: the lookup tests' repositories (real
// local content stores, in-memory mutable stores) share one revision
// service fake and one storage session fake that keeps what is put and
// serves it back, so a second repository reads what the first one pushed.
// Revisions are real states without a tree whose metadata names their
// branch; a pushed revision's state and metadata travel as fragments.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "call_context.hpp"
#include "find_test_support.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/branch_push/push_target.hpp"
#include "vossel/session/storage_transport.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/metadata_addresses.hpp"

namespace vossel::branch_push::test {

using find::test::kMain;
using find::test::kRepository;
using service_client::testing::FakeRevisionService;

inline constexpr BranchId kTopic{0x54, 0x4f, 0x50, 0x49, 0x43};

// The server's content store as one storage session: puts are kept, queries
// answer 0 for what it keeps, 1 for content it holds "elsewhere" (under
// another repository: a copy links it) and 2 for the rest, gets serve what
// it keeps.
class ServerStore final : public session::StorageSession,
                          public session::StorageTransport,
                          public std::enable_shared_from_this<ServerStore> {
 public:
  // puts and queries count calls to poll_put and query, while copies rises only when a copy
  // succeeds. put_resolved changes none of them. Being atomic, they can be read without taking
  // lock_.
  std::atomic<int> puts{0};
  std::atomic<int> queries{0};
  std::atomic<int> copies{0};
  // Whether a copy of content held elsewhere is refused (the engine uploads then).
  std::atomic<bool> refuse_copies{false};

  // Content the server holds under another repository, by hash.
  void hold_elsewhere(const storage::Hash32& hash, storage::Fragment header, std::vector<std::uint8_t> payload) {
    std::lock_guard guard(lock_);
    elsewhere_[hash] = {header, std::move(payload)};
  }
  // Returns a copy of the poll_put log in call order. An address put twice appears twice here but
  // counts once in size(), and forget() does not shorten the log.
  std::vector<storage::Address> put_addresses() const {
    std::lock_guard guard(lock_);
    return put_;
  }

  bool holds(const storage::Address& address) const {
    std::lock_guard guard(lock_);
    return held_.contains(address);
  }
  std::size_t size() const {
    std::lock_guard guard(lock_);
    return held_.size();
  }
  void forget(const storage::Address& address) {
    std::lock_guard guard(lock_);
    held_.erase(address);
  }

  // From now on the session cannot be resolved: it fails with `failure`.
  void fail_resolution(error_set::StorageError failure) {
    std::lock_guard guard(lock_);
    resolve_failure_ = std::move(failure);
  }

  asio::awaitable<std::expected<session::SessionTransport, error_set::StorageError>> acquire_session_transport()
      override {
    {
      std::lock_guard guard(lock_);
      // Nothing clears the failure, so each later acquire fails the same way. No other method
      // looks at it, so a transport handed out earlier keeps working.
      if (resolve_failure_) co_return std::unexpected(*resolve_failure_);
    }
    // shared_from_this needs an owning shared_ptr to exist already; for a store created on the
    // stack it would throw std::bad_weak_ptr.
    co_return session::SessionTransport{shared_from_this(), 0};
  }
  asio::awaitable<session::TransportResult<void>> poll_put(session::PutRequest request) override {
    ++puts;
    std::lock_guard guard(lock_);
    put_.push_back(request.address);
    // The payload is copied, so what is kept does not depend on the request's buffer. Putting the
    // same address again replaces the earlier entry.
    held_[request.address] = {request.header, std::vector<std::uint8_t>(request.payload.begin(), request.payload.end())};
    co_return session::TransportResult<void>{};
  }
  // Turns content found by hash alone into an entry at the target address. With hash H held
  // elsewhere and target tail T, query answers 1 for {H, T} before the copy and 0 after it. The
  // elsewhere entry stays, so it can be copied again to another tail. Unknown and refused content
  // both give AddressNotFound with the source tail and leave copies unchanged.
  asio::awaitable<session::TransportResult<void>> poll_copy(session::CopyRequest request) override {
    std::lock_guard guard(lock_);
    auto found = elsewhere_.find(request.hash);
    if (found == elsewhere_.end() || refuse_copies.load())
      co_return std::unexpected(error_set::TransportError::make(
          error_set::AddressNotFound{{request.hash, request.source_tail}}));
    ++copies;
    held_[storage::Address{request.hash, request.target_tail}] = found->second;
    co_return session::TransportResult<void>{};
  }
  session::ConnectionStatus current_connection_status() const override { return session::ConnectionStatus::Connected; }

  asio::awaitable<session::TransportResult<session::RemoteFragment>> get(std::uint32_t,
                                                                         storage::Address address) override {
    std::lock_guard guard(lock_);
    auto found = held_.find(address);
    if (found == held_.end())
      co_return std::unexpected(
          error_set::TransportError::make(error_set::AddressNotFound{{address.hash, address.tail}}));
    co_return session::RemoteFragment{found->second.first, found->second.second};
  }
  asio::awaitable<session::TransportResult<bool>> verify(storage::Address, bool) override { co_return false; }
  // Stores like poll_put but skips the puts counter and the put_ log, so content arriving this way
  // is visible to holds(), size(), get and query, not to put_addresses().
  asio::awaitable<session::TransportResult<void>> put_resolved(std::uint32_t, storage::Address address,
                                                               storage::Fragment header,
                                                               std::span<const std::uint8_t> payload,
                                                               storage::Hash32) override {
    std::lock_guard guard(lock_);
    held_[address] = {header, std::vector<std::uint8_t>(payload.begin(), payload.end())};
    co_return session::TransportResult<void>{};
  }
  asio::awaitable<session::TransportResult<std::vector<std::uint8_t>>> query(
      std::uint32_t, std::span<const storage::Address> addresses) override {
    ++queries;
    std::lock_guard guard(lock_);
    std::vector<std::uint8_t> out;
    // Gives one byte per address in request order, so a held, an elsewhere and an unknown address
    // yield {0, 1, 2}. held_ is asked first: content present in both maps answers 0 and needs no
    // copy.
    for (const auto& a : addresses) out.push_back(held_.contains(a) ? 0 : elsewhere_.contains(a.hash) ? 1 : 2);
    co_return out;
  }

 private:
  // Guards the containers and resolve_failure_ below. It is not recursive, so no locking method
  // may call another one, and none may co_await while holding it.
  mutable std::mutex lock_;
  std::map<storage::Address, std::pair<storage::Fragment, std::vector<std::uint8_t>>> held_;
  // Keyed by hash without a tail, because the copy request supplies the tail under which the
  // content is then held.
  std::map<storage::Hash32, std::pair<storage::Fragment, std::vector<std::uint8_t>>> elsewhere_;
  std::vector<storage::Address> put_;
  std::optional<error_set::StorageError> resolve_failure_;
};

// One working copy's repository, reaching the shared server.
struct Side {
  find::test::Repo repo;
  SharedRepository shared;

  Side(std::shared_ptr<FakeRevisionService> server, std::shared_ptr<ServerStore> store,
       std::optional<RepositoryId> id = std::nullopt) {
    // The id has to be replaced before anything below reads it: the store access and the shared
    // handle both take their own copy.
    if (id) repo.handle.id = *id;
    repo.server = server;
    repo.handle.connect = [server]()
        -> asio::awaitable<branch::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
      co_return std::static_pointer_cast<service_client::RemoteConnection>(server);
    };
    // Works on a copy of the access object, so the connection and repository id are set for this
    // side without altering the one that Repo built.
    auto access = std::make_shared<state::StoreAccess>(*repo.handle.access);
    access->connection = store;
    access->repository_id = repo.handle.id;
    repo.handle.access = access;
    // A snapshot taken last, once everything is wired. Later changes to repo.handle's own fields
    // do not reach handle().
    shared = std::make_shared<RepositoryHandle>(repo.handle);
  }
  const RepositoryHandle& handle() const { return *shared; }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return find::test::run(std::move(aw));
  }

  // A metadata blob naming `branch` (and `name` for a branch's own blob).
  Hash32 metadata_blob(const BranchId& branch, std::string_view name = {}, std::uint64_t created = 0,
                       std::optional<branch::BranchPoint> parent = std::nullopt) {
    branch::MetadataBlock block;
    // The branch id goes under "branch" in a revision's blob and under "id" in a branch's own. An
    // empty name selects the revision form, and created and parent are then ignored.
    EXPECT_TRUE(branch::set_metadata_entry(block, name.empty() ? "branch" : "id", branch, branch::kMetadataId16));
    if (!name.empty()) {
      EXPECT_TRUE(branch::set_metadata_text(block, "name", name));
      EXPECT_TRUE(branch::set_metadata_text(block, "creator", "tester"));
      if (created != 0) {
        EXPECT_TRUE(branch::set_metadata_u64(block, "created", created));
      }
      if (parent) {
        // The stack has this single entry, so the given parent is also the branch's first branch
        // point.
        const std::vector<branch::BranchPoint> stack{*parent};
        auto bytes = branch::encode_branch_stack(stack);
        EXPECT_TRUE(branch::set_metadata_entry(block, "stack", bytes, branch::kMetadataRaw));
      }
    }
    auto written = run(branch::write_branch_metadata_blob(handle(), block));
    EXPECT_TRUE(written) << written.error().display();
    return written.value_or(Hash32{});
  }

  // A branch record of this side's repository.
  void set_record(std::string_view record, const BranchId& branch, const Hash32& value) {
    // The repository id is part of the key, so sides with different ids use different keys for the
    // same branch.
    const auto key = branch::derive_branch_record_key(record, repo.handle.id, branch);
    auto stored =
        run(repo.handle.mutable_store->store(repo.handle.id, key.hash, value, static_cast<std::uint32_t>(key.kind)));
    EXPECT_TRUE(stored.has_value());
  }
  void set_head(const BranchId& branch, const Hash32& head) { set_record(branch::kBranchHeadRecord, branch, head); }

  // A local branch: its metadata record and head.
  void make_branch(const BranchId& branch, std::string_view name, const Hash32& head, std::uint64_t created = 1,
                   std::optional<branch::BranchPoint> parent = std::nullopt) {
    // The blob is written first because the record's value is the hash that writing it returns.
    set_record(branch::kBranchMetadataRecord, branch, metadata_blob(branch, name, created, parent));
    // A zero head means that no head record is written, which sets up a branch without one.
    if (head != Hash32{}) set_head(branch, head);
    const auto key = branch::derive_branch_name_key(name);
    mutable_store::Value32 value{};
    // The name record maps the name back to the branch: the id fills the front of the value and
    // the remaining bytes stay zero.
    std::copy(branch.begin(), branch.end(), value.begin());
    auto claimed = run(repo.handle.mutable_store->store(repo.handle.id, key.hash, value, static_cast<std::uint32_t>(key.kind)));
    EXPECT_TRUE(claimed.has_value());
  }

  // A committed revision on `branch` whose parent is `parent`; `salt` tells
  // apart revisions of diverged lines. `metadata` replaces the revision's own
  // metadata address.
  Hash32 commit(const BranchId& branch, const Hash32& parent, std::uint8_t salt = 0, const Hash32& second = {},
               const std::vector<state::StateLink>& links = {}, std::optional<Hash32> metadata = std::nullopt) {
    std::uint64_t number = 1;
    if (parent != Hash32{}) {
      auto opened = run(state::open_state_header(*handle().access, parent));
      EXPECT_TRUE(opened);
      // A root revision gets number 1 and a child its parent's number plus one, so a child of
      // revision 4 becomes 5. Only the first parent counts, even when second is given. The branch
      // head is not moved; callers use set_head for that.
      if (opened) number = (*opened)->header().revision_number + 1;
    }
    state::StateHeader header;
    header.magic = state::kStateHeaderMagic;
    header.version = state::kStateHeaderVersion;
    header.revision_number = number;
    header.base_state = parent;
    header.second_state = second;
    // The flag is set together with the second address, so the header says whether second_state is
    // in use.
    if (second != Hash32{}) header.flags = state::kStateFlagSecondAddress;
    header.revision_metadata = metadata ? *metadata : metadata_blob(branch);
    if (!links.empty()) {
      const auto list = state::encode_link_list(links);
      auto stored_list = run(state::store_state_record(*handle().access, list));
      EXPECT_TRUE(stored_list) << stored_list.error().display();
      header.link_list = stored_list.value_or(Hash32{});
    }
    // Two commits with otherwise equal headers would encode to the same bytes; a different salt
    // keeps them distinct.
    header.reserved_b[0] = salt;
    header.reserved_b[1] = static_cast<std::uint8_t>(number);
    const auto bytes = state::encode_state_header(header);
    auto stored = run(state::store_state_record(*handle().access, bytes));
    EXPECT_TRUE(stored) << stored.error().display();
    return stored.value_or(Hash32{});
  }

  Hash32 head(const BranchId& branch) {
    // A missing record and a failed load both come back as the zero hash, so a caller cannot tell
    // them apart here.
    auto loaded = run(branch::load_branch_record(handle(), branch::kBranchHeadRecord, branch));
    return loaded.value_or(Hash32{});
  }
};

template <class E>
bool has_context(const E& error, std::string_view message) {
  return find::test::has_context(error, message);
}

}  // namespace vossel::branch_push::test
