/*
 * Runs the walk that gives untyped mutable entries a kind, judging by what each value points at,
 * against a real local store and a fake remote session. Entries are put in as untyped, the walk is
 * run, and each is then looked up under the kind it should have. Further checks cover the log
 * lines, the order of entries inside a bucket, a reopened store, remote failures and the typed
 * metadata reads. Records that identify an id have to be in the store before the walk starts.
 */
#include "vossel/store_handles/mutable_key_typing.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "vossel/state/fragment_expansion.hpp"
#include "vossel/state/headers.hpp"
#include "vossel/state/staged_anchor.hpp"
#include "vossel/state/testing/read_only_remote.hpp"
#include "vossel/store_handles/handles.hpp"
#include "vossel/store_handles/metadata_values.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::store_handles {
namespace {

using testing::run_await;
using testing::TempDir;

const state::RepositoryId kTypedRepository{4, 4, 4};

// The repository's storage session as the typing walk sees it: its query
// answers whether the remote holds an item, from a set of held items, and
// fails for chosen items (`questions` counts the queries). Nothing else of
// the remote is served.
class FakeStorageSession final : public state::testing::ReadOnlyRemote {
 public:
  // The sets and the counter share one lock, which the coroutines below take as well.
  void hold(const Hash32& hash) {
    std::lock_guard guard(lock_);
    held_.insert(hash);
  }
  void fail_for(const Hash32& hash) {
    std::lock_guard guard(lock_);
    failing_.insert(hash);
  }
  int questions() const {
    std::lock_guard guard(lock_);
    return questions_;
  }

  asio::awaitable<session::TransportResult<std::array<std::byte, 16>>> get_metadata(storage::Address address) override {
    // The answer is worked out in a lambda called on the spot, so the lock is released before the
    // coroutine returns and is not held across a suspension.
    const auto answer = [&]() -> session::TransportResult<std::array<std::byte, 16>> {
      std::lock_guard guard(lock_);
      if (failing_.contains(address.hash)) return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
      if (held_.contains(address.hash)) return std::array<std::byte, 16>{};
      return std::unexpected(error_set::TransportError::make(error_set::AddressNotFound{{address.hash, address.tail}}));
    }();
    co_return answer;
  }
  // The question goes through the session's query: byte 0 says held.
  asio::awaitable<session::TransportResult<std::vector<std::uint8_t>>> query(
      std::uint32_t, std::span<const storage::Address> addresses) override {
    const auto answer = [&]() -> session::TransportResult<std::vector<std::uint8_t>> {
      std::lock_guard guard(lock_);
      // Counts calls, not addresses: one query for several addresses adds one.
      ++questions_;
      std::vector<std::uint8_t> bytes;
      for (const auto& address : addresses) {
        // One failing address fails the whole query, and the answers already gathered for the
        // others are dropped. The call has been counted by then.
        if (failing_.contains(address.hash)) return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
        bytes.push_back(held_.contains(address.hash) ? 0 : 1);
      }
      return bytes;
    }();
    co_return answer;
  }
  // Only whether an item is held is asked; no item is served.
  asio::awaitable<session::TransportResult<session::RemoteFragment>> get(std::uint32_t,
                                                                        storage::Address address) override {
    co_return std::unexpected(error_set::TransportError::make(error_set::AddressNotFound{{address.hash, address.tail}}));
  }

 private:
  mutable std::mutex lock_;
  std::set<Hash32> held_;
  std::set<Hash32> failing_;
  int questions_ = 0;
};

// The kind is the one expected after the walk. It is not used when the entry is put into the
// store, where all entries start with kind 0.
struct Entry {
  std::string name;
  Key32 key{};
  Value32 value{};
  MutableKeyKind kind = MutableKeyKind::Untyped;
};

// The first byte picks the group, as the bucket test shows by loading group 0x40 for its keys. The
// serial in byte 3 tells entries of one group apart, and bytes 1 and 2 stay zero.
Key32 key_in(std::uint8_t group, std::uint8_t serial) {
  Key32 key{};
  key[0] = group;
  key[3] = serial;
  key[31] = 0x5A;
  return key;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

struct BlobEntry {
  std::string key;
  MetadataValueType type;
  std::string value;
};

// Writes the blob layout by hand, so it can hold values that do not suit their type, such as an Id
// of 15 bytes or text that is not UTF-8. Lowest byte first, the first number comes out as 61 74 65
// 6d. An empty list still gives the 8 byte header.
std::vector<std::uint8_t> metadata_blob(const std::vector<BlobEntry>& entries) {
  std::vector<std::uint8_t> out;
  put_u32(out, 0x6D657461);
  put_u32(out, 1);
  for (const auto& e : entries) {
    put_u32(out, static_cast<std::uint32_t>(e.key.size()));
    put_u32(out, static_cast<std::uint32_t>(e.value.size()));
    put_u32(out, static_cast<std::uint32_t>(e.type));
    out.insert(out.end(), e.key.begin(), e.key.end());
    out.insert(out.end(), e.value.begin(), e.value.end());
  }
  return out;
}

// Fills the first 16 bytes and leaves the other 16 zero, the form in which an id sits in a 32 byte
// value.
Value32 id_value(std::uint8_t fill) {
  Value32 value{};
  for (int i = 0; i < 16; ++i) value[i] = fill;
  return value;
}

// Holds one local store, one fake remote and the access object that joins them. Tests put entries
// directly into the local mutable store and pass the access object to the walk for reading
// immutable items and asking the remote.
class MutableKeyTypingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stores = run_await(open_repository_stores(dir_ / "store"));
    ASSERT_TRUE(stores.has_value()) << stores.error().display();
    stores_ = std::move(*stores);
    // The cast gives null if the opened store is of another class, so it is checked before use.
    // The local class is needed for loaded_group, which the bucket test calls.
    local_ = std::dynamic_pointer_cast<mutable_store::LocalMutableStore>(stores_.mutable_store);
    ASSERT_NE(local_, nullptr);
    remote_ = std::make_shared<FakeStorageSession>();
    access_.store = stores_.immutable;
    access_.repository_id = kTypedRepository;
    // Access and tests share the same fake, so items held or failures set later in a test still
    // take effect.
    access_.connection = remote_;
  }

  // Stores the bytes as an immutable item and returns its address, which is what a mutable entry
  // then holds as its value. If storing fails, the check records it and a zero value is returned
  // so that the test can go on.
  Value32 stored_item(std::span<const std::uint8_t> bytes) {
    auto address = run_await(state::store_state_record(access_, bytes));
    EXPECT_TRUE(address.has_value());
    return address.value_or(Value32{});
  }
  void put(const Entry& entry) {
    ASSERT_TRUE(run_await(local_->store(kTypedRepository, entry.key, entry.value, 0)).has_value()) << entry.name;
  }
  // The value under the entry's key with `kind` in its kind byte, if any.
  std::optional<Value32> read(const Entry& entry, MutableKeyKind kind) {
    auto got = run_await(local_->get(kTypedRepository, entry.key, static_cast<std::uint32_t>(kind)));
    if (!got) return std::nullopt;
    return *got;
  }

  TempDir dir_;
  RepositoryStores stores_;
  std::shared_ptr<mutable_store::LocalMutableStore> local_;
  std::shared_ptr<FakeStorageSession> remote_;
  state::StoreAccess access_;
};

TEST_F(MutableKeyTypingTest, EveryUntypedEntryGetsTheKindItsValueShows) {
  const branch::BranchId branch_id{0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0};
  const auto repository_id = id_value(0xC0);
  state::StateHeader header;
  header.magic = state::kStateHeaderMagic;
  header.version = state::kStateHeaderVersion;
  header.revision_number = 3;
  const auto encoded_header = state::encode_state_header(header);
  Value32 remote_only{};
  // Only the remote knows this item; the local store has no bytes from which to tell a kind.
  remote_only.fill(0x77);
  remote_->hold(remote_only);
  Value32 unknown{};
  unknown.fill(0x66);
  Value32 short_value{};
  // Bytes from the ninth on are all zero. The value is neither a full hash nor an id, as the
  // walk's silence about it shows further down.
  short_value[0] = 9;

  // Used twice: as the value of an ordinary entry and as the value of the branch's metadata
  // record, which ties the id 0xB0 to a branch.
  const auto branch_blob = stored_item(metadata_blob({{"protect", MetadataValueType::Bool, std::string(1, '\1')}}));
  // The pairs matter. "protect" counts as branch metadata only when it is a flag, not as text.
  // 0xB0 and 0xC0 have the same form as 0xD0 but differ in having a record under a key derived
  // from the id. The repository metadata record itself stays untyped because its value shows
  // nothing, yet it is enough to identify 0xC0.
  std::vector<Entry> entries{
      {"protect as a flag", key_in(1, 1), branch_blob, MutableKeyKind::BranchMetadata},
      {"protect as text", key_in(2, 1), stored_item(metadata_blob({{"protect", MetadataValueType::Text, "1"}})),
       MutableKeyKind::Untyped},
      {"category", key_in(3, 1), stored_item(metadata_blob({{"category", MetadataValueType::Text, "feature"}})),
       MutableKeyKind::BranchMetadata},
      {"description", key_in(4, 1), stored_item(metadata_blob({{"description", MetadataValueType::Text, "d"}})),
       MutableKeyKind::RepositoryMetadata},
      {"state header", key_in(5, 1), stored_item(encoded_header), MutableKeyKind::BranchLatestPointer},
      {"branch id", key_in(6, 1), id_value(0xB0), MutableKeyKind::BranchId},
      {"repository id", key_in(7, 1), repository_id, MutableKeyKind::RepositoryId},
      {"id without records", key_in(8, 1), id_value(0xD0), MutableKeyKind::Untyped},
      {"zeros beyond 8 bytes", key_in(9, 1), short_value, MutableKeyKind::Untyped},
      {"held by the remote only", key_in(10, 1), remote_only, MutableKeyKind::Untyped},
      {"held nowhere", key_in(11, 1), unknown, MutableKeyKind::Untyped},
      // The id's records: the branch's metadata record names the branch blob.
      {"branch metadata record", branch::derive_branch_record_key(branch::kBranchMetadataRecord, kTypedRepository, branch_id).hash,
       branch_blob, MutableKeyKind::BranchMetadata},
      {"repository metadata record", state::instance_record_key("repository-metadata", branch::BranchId{0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0}),
       short_value, MutableKeyKind::Untyped},
  };
  // All entries go in first, since the ids can be told apart only if their records are already in
  // the store.
  for (const auto& entry : entries) put(entry);

  testing::LogCapture logs(base::kLogInfo, kMutableTypingLogTarget);
  auto typed = run_await(classify_mutable_entries(*local_, access_));
  ASSERT_TRUE(typed.has_value()) << typed.error().display();
  for (const auto& entry : entries) {
    EXPECT_EQ(read(entry, entry.kind), entry.value) << entry.name;
    // A typed entry must be moved, not copied: the old untyped key may no longer answer.
    if (entry.kind != MutableKeyKind::Untyped) {
      EXPECT_FALSE(read(entry, MutableKeyKind::Untyped)) << entry.name;
    }
  }
  // Compares only the start of each message, so an empty second argument matches any finding
  // logged for that key. The last check below uses this to show that there is none.
  auto found = [&logs](const Key32& key, const std::string& what) {
    const std::string line = "Mutable key " + storage::hex_text(key) + " found to be " + what;
    for (const auto& l : logs.lines()) {
      if (l.message.starts_with(line)) return true;
    }
    return false;
  };
  EXPECT_TRUE(found(key_in(10, 1), "immutable untyped: " + storage::hex_text(remote_only)));
  EXPECT_TRUE(found(key_in(11, 1), "non-immutable untyped: " + storage::hex_text(unknown)));
  EXPECT_TRUE(found(key_in(8, 1), "non-immutable untyped: "));
  EXPECT_TRUE(found(key_in(6, 1), "branch name -> ID: " + storage::hex_text(branch_id)));
  EXPECT_FALSE(found(key_in(9, 1), "")) << "a value of zeros beyond its first 8 bytes logs nothing";

  // Typed entries survive a flush and a fresh, strict reading of their
  // buckets, which refuses a bucket whose entries are out of key order.
  ASSERT_TRUE(run_await(local_->flush(true, false)).has_value());
  const int questions = remote_->questions();
  // Gives up both of the fixture's references to the mutable store before the directory is opened
  // again, so the second store reads its entries from disk and not from the first one's memory.
  local_.reset();
  stores_ = {};
  mutable_store::MutableStoreOptions options;
  options.root = dir_ / "store";
  options.fail_on_corrupt = true;
  auto reopened = run_await(mutable_store::open_local_mutable_store(options));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  local_ = reopened->store;
  for (const auto& entry : entries) EXPECT_EQ(read(entry, entry.kind), entry.value) << entry.name;
  // A second walk finds nothing left to type and asks nothing.
  auto again = run_await(classify_mutable_entries(*local_, access_));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // Six entries are still untyped, but just the values filled with 0x77 and 0x66 lead to a query.
  // The text blob is found locally, and the id and the short values are not asked about. Two calls
  // also show that the values are not sent together in one query.
  EXPECT_EQ(remote_->questions(), questions + 2) << "only the two untyped values the remote was asked about";
}

TEST_F(MutableKeyTypingTest, TypedBucketsKeepKeyOrderWithTiesInPlace) {
  const auto description = stored_item(metadata_blob({{"description", MetadataValueType::Text, "d"}}));
  const auto category = stored_item(metadata_blob({{"category", MetadataValueType::Text, "c"}}));
  // One bucket: typing moves the first entry behind the others.
  std::vector<Entry> entries{
      {"repository metadata", key_in(0x40, 1), description, MutableKeyKind::RepositoryMetadata},
      {"plain", key_in(0x40, 2), id_value(0xE0), MutableKeyKind::Untyped},
      {"branch metadata", key_in(0x40, 3), category, MutableKeyKind::BranchMetadata},
  };
  for (const auto& entry : entries) put(entry);
  ASSERT_TRUE(run_await(classify_mutable_entries(*local_, access_)).has_value());

  auto loaded = run_await(local_->loaded_group(0x40));
  ASSERT_TRUE(loaded.has_value());
  auto& group = **loaded;
  // The keys share bytes 0 to 2 and end up in the same bucket, slot 0 of the group.
  auto& table = group.slot(0).bucket.table;
  std::vector<std::uint8_t> serials;
  // The order table holds indexes into the item table, so sorted order is read through it. Walking
  // the items directly would show where they are kept, not how they sort.
  for (std::uint64_t i = 0; i < table.order.length(); ++i) {
    const auto& item = table.items.get(table.order.get(i));
    serials.push_back(item.first_key[3]);
  }
  // Serial 1 comes last although it is the lowest, so the kind weighs more than the serial in the
  // key order: untyped first, then branch metadata, then repository metadata.
  EXPECT_EQ(serials, (std::vector<std::uint8_t>{2, 3, 1}));
  EXPECT_TRUE(base::check_mutable_bucket(table).has_value());
  // No flush has run since the entries changed, so the bucket must still be marked as needing one.
  EXPECT_EQ(group.dirty[0].load(), 1);
}

TEST_F(MutableKeyTypingTest, AFailedRemoteQuestionFailsTheWalkAndTypesNothingWrong) {
  Value32 asked{};
  asked.fill(0x31);
  // The value is also absent from the local store, so the walk has to turn to the remote and meets
  // the failure.
  remote_->fail_for(asked);
  const Entry entry{"asked", key_in(0x20, 1), asked, MutableKeyKind::Untyped};
  put(entry);
  auto typed = run_await(classify_mutable_entries(*local_, access_));
  ASSERT_FALSE(typed.has_value());
  // The remote's error comes out of the walk with its own type, so a caller can tell a lost
  // connection from an item that is not held.
  EXPECT_TRUE(typed.error().is<error_set::Disconnected>()) << typed.error().display();
  EXPECT_EQ(read(entry, MutableKeyKind::Untyped), asked) << "the entry keeps its untyped key";

  // The same failure through the single question, and a repository without
  // a remote, whose items the remote cannot hold.
  auto answer = run_await(query_remote_item(access_, asked));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().is<error_set::Disconnected>());
  state::StoreAccess local_only = access_;
  local_only.connection = nullptr;
  local_only.connection_error = error_set::TransportError::make(error_set::NoRemote{});
  // With no remote configured the answer is a plain "not held". A result carrying an error does
  // not compare equal to false, so this also proves that an answer was given.
  EXPECT_EQ(run_await(query_remote_item(local_only, asked)), false);
  // The connection is null in both cases; the stored error alone decides between an answer and a
  // failure.
  local_only.connection_error = error_set::TransportError::make(error_set::Disconnected{});
  EXPECT_FALSE(run_await(query_remote_item(local_only, asked)).has_value()) << "a failed connection is no answer";
}

TEST(MetadataValues, TypedReadsCheckLengthsAndTypes) {
  const auto blob = metadata_blob({{"parent", MetadataValueType::Id, std::string(16, 'p')},
                                   {"short", MetadataValueType::Id, std::string(15, 's')},
                                   {"protect", MetadataValueType::Bool, std::string(1, '\0')},
                                   {"flagtext", MetadataValueType::Text, "1"},
                                   {"bad", MetadataValueType::Text, "\xff"}});
  EXPECT_TRUE(read_metadata_id16(blob, "parent").has_value());
  // An Id must have exactly 16 bytes. 15 bytes under the right tag give the same error as a value
  // of another type.
  EXPECT_EQ(read_metadata_id16(blob, "short").error().display(), "metadata type mismatch");
  // The stored flag is a zero byte, so false here is a value that was read. A failed read would
  // not compare equal to it.
  EXPECT_EQ(read_metadata_bool(blob, "protect"), false);
  EXPECT_EQ(read_metadata_bool(blob, "flagtext").error().display(), "metadata type mismatch");
  EXPECT_EQ(read_metadata_text(blob, "flagtext"), "1");
  // The entry is found and has the text type, but the byte 0xff is not valid UTF-8, so the text
  // read fails.
  EXPECT_FALSE(read_metadata_text(blob, "bad").has_value());
  EXPECT_TRUE(find_metadata_value(blob, "missing").error().is<error_set::FileNotFound>());
  // An entry announcing more bytes than remain ends the search.
  auto cut = blob;
  // Takes away the one value byte of "bad", the last entry. Its head still announces that byte,
  // while "parent" lies whole in front of it and stays readable.
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(find_metadata_value(cut, "bad").has_value());
  EXPECT_TRUE(find_metadata_value(cut, "parent").has_value());
  // Ten bytes are the header and 2 bytes of the first head, too few to read any length pair from.
  EXPECT_FALSE(find_metadata_value(std::span<const std::uint8_t>(blob).first(10), "parent").has_value());
}

}  // namespace
}  // namespace vossel::store_handles
