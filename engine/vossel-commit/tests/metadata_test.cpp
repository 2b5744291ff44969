/*
 * Calls add_commit_metadata_entries on a metadata block in memory and checks which entries come
 * out, in what order, and what a refusal leaves behind. Each test goes through add(), which joins
 * a repository handle, a request from plain() or with_extras(), and an environment made from a
 * map. The block is input as well as output: entries put there beforehand act as staged or
 * inherited metadata. entries_of then decodes the block independently of the code that wrote it,
 * so the tests see the stored type numbers and bytes.
 */
#include "vossel/commit/metadata.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "vossel/base/byte_codec.hpp"
#include "vossel/service_client/testing/fake_revision_service.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/store_handles/metadata_values.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::commit {
namespace {

using service_client::testing::FakeRevisionService;
using store_handles::MetadataValueType;
using vossel::testing::run_await;
using Bytes = std::vector<std::uint8_t>;

// The id's remaining bytes are zero, and the whole array is compared with the stored entry, so
// those must be written too.
constexpr branch::BranchId kBranch{0xAA, 0xBB, 0xCC};

// The type is kept as the raw number from the blob, so that a test pins the stored code and not
// merely an enum name.
struct Entry {
  std::string key;
  std::uint32_t type;
  Bytes value;
  bool operator==(const Entry&) const = default;
};

// Every entry of a blob, in order, after the format checks of the state code.
std::vector<Entry> entries_of(const Bytes& blob) {
  // Checked first because the loop below relies on the lengths it finds in the blob.
  EXPECT_TRUE(state::validate_metadata_blob(blob).has_value());
  std::vector<Entry> out;
  // Entries begin at offset 8. Each has three little-endian 32-bit words (key length, value
  // length, type), then the key and the value. A bool under "x" at offset 8 reads 1, 1, 2 and
  // takes 12 + 1 + 1 = 14 bytes, so the next entry starts at 22.
  std::size_t at = 8;
  while (at + 12 <= blob.size()) {
    const auto k = *base::load_le<std::uint32_t>(blob, at);
    const auto v = *base::load_le<std::uint32_t>(blob, at + 4);
    const auto t = *base::load_le<std::uint32_t>(blob, at + 8);
    out.push_back({std::string(blob.begin() + at + 12, blob.begin() + at + 12 + k), t,
                   Bytes(blob.begin() + at + 12 + k, blob.begin() + at + 12 + k + v)});
    at += 12 + k + v;
  }
  return out;
}

// Order and repeated keys are kept, so comparing the result checks both.
std::vector<std::string> keys_of(const Bytes& blob) {
  std::vector<std::string> keys;
  for (const auto& e : entries_of(blob)) keys.push_back(e.key);
  return keys;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A name missing from the map gives nullopt, while one mapped to "" gives an empty string; the
// changelist test needs the two apart. The reader owns its map, so it can be used after the
// argument is gone.
base::EnvReader env_with(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

branch::RepositoryHandle without_remote() { return branch::RepositoryHandle{}; }

// Connecting hands out the same shared fake every time, so flags a test sets on the server, such
// as requires_identity, are seen through the handle.
branch::RepositoryHandle with_remote(std::shared_ptr<FakeRevisionService> server) {
  branch::RepositoryHandle handle;
  handle.connect = [server]() -> asio::awaitable<service_client::TransportResult<
                                  std::shared_ptr<service_client::RemoteConnection>>> {
    co_return std::static_pointer_cast<service_client::RemoteConnection>(server);
  };
  return handle;
}

// A remote is configured but connecting fails, which is a different case from having no remote at
// all.
branch::RepositoryHandle unreachable_remote() {
  branch::RepositoryHandle handle;
  handle.connect = []() -> asio::awaitable<service_client::TransportResult<
                            std::shared_ptr<service_client::RemoteConnection>>> {
    co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
  };
  return handle;
}

// An empty identity means an anonymous commit. The extra lists are left unset.
CommitMetadataRequest plain(std::string message, std::string identity = "") {
  CommitMetadataRequest request;
  request.branch = kBranch;
  request.message = std::move(message);
  request.identity = std::move(identity);
  return request;
}

// The lists stay optional so that a test can tell an absent list from an empty one.
CommitMetadataRequest with_extras(std::optional<std::vector<std::string>> keys,
                                  std::optional<std::vector<std::uint32_t>> formats,
                                  std::optional<std::vector<std::string>> values) {
  CommitMetadataRequest request = plain("m");
  request.extra_keys = std::move(keys);
  request.extra_formats = std::move(formats);
  request.extra_values = std::move(values);
  return request;
}

// The environment comes from the map and is empty by default, so a changelist variable set on the
// machine running the tests does not alter the entry counts.
std::expected<void, CommitError> add(const branch::RepositoryHandle& repo, Bytes& block,
                                     const CommitMetadataRequest& request,
                                     std::map<std::string, std::string> env = {}) {
  return run_await(add_commit_metadata_entries(repo, block, request, env_with(std::move(env))));
}

TEST(CommitMetadata, AnonymousCommitWithoutRemoteWritesTheBaseEntries) {
  Bytes block;
  // Taken before and after the call to bracket the stored timestamp. Both bounds are inclusive,
  // since all three readings can fall in the same millisecond.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(add(without_remote(), block, plain("first")).has_value());
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const auto entries = entries_of(block);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (Entry{"branch", 3, Bytes(kBranch.begin(), kBranch.end())}));
  EXPECT_EQ(entries[1].key, "timestamp");
  EXPECT_EQ(entries[1].type, 5u);
  // Type 5 is stored as an eight-byte little-endian number, here milliseconds since the epoch.
  const auto stamp = *base::load_le<std::uint64_t>(entries[1].value, 0);
  EXPECT_GE(stamp, static_cast<std::uint64_t>(before));
  EXPECT_LE(stamp, static_cast<std::uint64_t>(after));
  EXPECT_EQ(entries[2], (Entry{"message", 6, text_bytes("first")}));
  EXPECT_EQ(*store_handles::read_metadata_text(block, "message"), "first");
}

// Without an identity, a commit passes if there is no remote or if the remote does not ask for
// one. A remote that cannot be reached is treated like one that requires it. A given identity
// passes even with the strict server and adds two entries at the end.
TEST(CommitMetadata, IdentityAndTheRemoteDecide) {
  auto lenient = std::make_shared<FakeRevisionService>();
  auto strict = std::make_shared<FakeRevisionService>();
  strict->requires_identity = true;
  const struct {
    const char* name;
    branch::RepositoryHandle repo;
    std::string identity;
    bool ok;
    std::vector<std::string> keys;
  } cases[] = {
      {"no remote, no identity", without_remote(), "", true, {"branch", "timestamp", "message"}},
      {"lenient remote", with_remote(lenient), "", true, {"branch", "timestamp", "message"}},
      {"remote requires identity", with_remote(strict), "", false, {}},
      {"remote unreachable", unreachable_remote(), "", false, {}},
      {"identity given", with_remote(strict), "ann", true,
       {"branch", "timestamp", "message", "created-by", "committed-by"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes block;
    auto result = add(c.repo, block, plain("m", c.identity));
    ASSERT_EQ(result.has_value(), c.ok);
    // Both refused rows must give the same error and text, so an unreachable remote shows up as a
    // missing identity and not as a transport error.
    if (!c.ok) {
      EXPECT_TRUE(result.error().is<error_set::MissingIdentity>());
      EXPECT_EQ(result.error().display(),
                "No commit identity configured; pass --identity or set identity in .vossel/config.toml");
      continue;
    }
    EXPECT_EQ(keys_of(block), c.keys);
  }
}

// "bo" commits on top of whatever creator is already in the block. One staged by "ann" stays,
// while an empty one counts as absent and is replaced. The committer is "bo" in every row.
TEST(CommitMetadata, CreatorIsKeptUnlessEmpty) {
  const struct {
    const char* name;
    std::optional<std::string> staged_creator;
    std::vector<Entry> creators;  // every "created-by" afterwards
  } cases[] = {
      {"none staged", std::nullopt, {{"created-by", 6, text_bytes("bo")}}},
      {"staged by ann", "ann", {{"created-by", 6, text_bytes("ann")}}},
      {"staged empty", "", {{"created-by", 6, text_bytes("bo")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes block;
    if (c.staged_creator) {
      ASSERT_TRUE(store_handles::append_metadata_entry(block, "created-by", text_bytes(*c.staged_creator),
                                                       MetadataValueType::Text)
                      .has_value());
    }
    ASSERT_TRUE(add(without_remote(), block, plain("m", "bo")).has_value());
    // Collects every match and not just the first, so an empty creator left beside the new one
    // would fail the comparison.
    std::vector<Entry> creators;
    for (const auto& e : entries_of(block)) {
      if (e.key == "created-by") creators.push_back(e);
      if (e.key == "committed-by") {
        EXPECT_EQ(e.value, text_bytes("bo"));
      }
    }
    EXPECT_EQ(creators, c.creators);
  }
}

// Only a variable that is set, non-empty and valid text adds an entry. The bytes 0xff 0xfe are not
// valid UTF-8, and they are skipped without failing the commit.
TEST(CommitMetadata, ChangelistFromTheEnvironment) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool written;
  } cases[] = {
      {"unset", {}, false},
      {"empty", {{kP4ChangelistVariable, ""}}, false},
      {"not text", {{kP4ChangelistVariable, "\xff\xfe"}}, false},
      {"set", {{kP4ChangelistVariable, "4711"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes block;
    ASSERT_TRUE(add(without_remote(), block, plain("m"), c.env).has_value());
    const auto entries = entries_of(block);
    // Three base entries, plus the changelist when it is written. It then comes last.
    EXPECT_EQ(entries.size(), c.written ? 4u : 3u);
    if (c.written) {
      EXPECT_EQ(entries.back(), (Entry{"p4-changelist", 6, text_bytes("4711")}));
    }
  }
}

// Each row sends one text under the key "x" with a format number, and expects either the stored
// type and bytes or a refusal. Format 0 is stored as type 3, the others under their own number. A
// bool is never refused: "true" and "1" store 1, while "True" and "yes" store 0.
TEST(CommitMetadata, ExtraValuesByFormat) {
  const std::string hash_hex(64, 'a');
  const std::string id_hex = "000102030405060708090a0b0c0d0e0f";
  // 64 digits of 'a' decode to 32 bytes of 0xaa.
  Bytes hash(32, 0xaa);
  Bytes id;
  for (int i = 0; i < 16; ++i) id.push_back(static_cast<std::uint8_t>(i));
  // An address is the 32-byte hash followed by a 16-byte id, 48 bytes in all. A text with no id
  // part gets 16 zero bytes there; a trailing "-" with nothing after it is refused.
  Bytes address = hash;
  address.insert(address.end(), 16, 0);
  Bytes address_with_id = hash;
  address_with_id.insert(address_with_id.end(), id.begin(), id.end());
  // 42 in little-endian order puts the value in the first byte and zeros in the other seven.
  Bytes forty_two(8, 0);
  forty_two[0] = 42;
  // Eight bytes of 0xff are 18446744073709551615, the largest 64-bit value. The next number up
  // must be refused and must not wrap to 0.
  Bytes max(8, 0xff);

  const struct {
    std::uint32_t format;
    std::string text;
    std::optional<Entry> stored;  // nullopt: refused
    // Expected on the error's last frame. Rows that name no context use this default; the unknown
    // format 7 overrides it.
    std::string_view context = kFailedSettingRevisionMetadata;
  } cases[] = {
      {0, id_hex, Entry{"x", 3, id}},
      {3, id_hex, Entry{"x", 3, id}},
      {3, id_hex + "0", std::nullopt},
      {3, "zz" + id_hex.substr(2), std::nullopt},
      {1, hash_hex, Entry{"x", 1, address}},
      {1, hash_hex + "-" + id_hex, Entry{"x", 1, address_with_id}},
      {1, hash_hex + "-" + id_hex + "-", std::nullopt},
      {1, hash_hex + "-", std::nullopt},
      {2, "true", Entry{"x", 2, {1}}},
      {2, "1", Entry{"x", 2, {1}}},
      {2, "True", Entry{"x", 2, {0}}},
      {2, "yes", Entry{"x", 2, {0}}},
      {4, hash_hex, Entry{"x", 4, hash}},
      {4, id_hex, std::nullopt},
      {5, "+42", Entry{"x", 5, forty_two}},
      {5, "18446744073709551615", Entry{"x", 5, max}},
      {5, "18446744073709551616", std::nullopt},
      {5, "-1", std::nullopt},
      {5, "+", std::nullopt},
      {5, "", std::nullopt},
      {5, "4x", std::nullopt},
      {6, "free text", Entry{"x", 6, text_bytes("free text")}},
      {7, "anything", std::nullopt, kUnsupportedMetadataType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " " + c.text);
    Bytes block;
    auto result = add(without_remote(), block,
                      with_extras(std::vector<std::string>{"x"}, std::vector<std::uint32_t>{c.format},
                                  std::vector<std::string>{c.text}));
    if (!c.stored) {
      ASSERT_FALSE(result.has_value());
      const auto& frames = result.error().trace().locations;
      // Guards the dereference on the next line, as a frame may carry no context.
      ASSERT_TRUE(frames.back().context);
      EXPECT_EQ(*frames.back().context, c.context);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Extras are written after the base entries, so the one under test is the last.
    EXPECT_EQ(entries_of(block).back(), *c.stored);
  }
}

// If one list is absent, the extras are ignored as a whole and the commit still succeeds with its
// three base entries. If all are present, their lengths must match. A repeated key adds a single
// entry, so {"a", "a"} ends with 3 + 1 = 4.
TEST(CommitMetadata, ExtraListsMustAllBePresentAndAlike) {
  using Keys = std::optional<std::vector<std::string>>;
  using Formats = std::optional<std::vector<std::uint32_t>>;
  using Texts = std::vector<std::string>;
  using Codes = std::vector<std::uint32_t>;
  const struct {
    const char* name;
    Keys keys;
    Formats formats;
    Keys values;
    bool ok;
    std::size_t entries;
  } cases[] = {
      {"formats absent", Texts{"a"}, std::nullopt, Texts{"v"}, true, 3},
      {"all empty", Texts{}, Codes{}, Texts{}, true, 3},
      {"keys repeated, the last stays", Texts{"a", "a"}, Codes{6, 6}, Texts{"v", "w"}, true, 4},
      {"fewer values", Texts{"a", "b"}, Codes{6, 6}, Texts{"v"}, false, 0},
      {"more formats", Texts{"a"}, Codes{6, 6}, Texts{"v"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes block;
    auto result = add(without_remote(), block,
                      with_extras(c.keys, c.formats, c.values));
    ASSERT_EQ(result.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(entries_of(block).size(), c.entries);
    } else {
      EXPECT_TRUE(result.error().is<error_set::InvalidArguments>());
      // The lengths are compared before anything is written, so a refusal here leaves the block as
      // it was.
      EXPECT_TRUE(block.empty());
    }
  }
}

// A key is stored once: the caller's extra entry replaces the engine's own,
// and this commit's changelist replaces one inherited from a picked revision.
TEST(CommitMetadata, LaterEntriesReplaceEarlierOnesUnderTheSameKey) {
  // Replacing means removing the old entry and appending the new one, which explains the order
  // below. The inherited changelist goes from the front to behind "message"; then the extra
  // "message" displaces the engine's own and lands after the changelist.
  Bytes block;
  ASSERT_TRUE(store_handles::append_metadata_entry(block, "p4-changelist", text_bytes("1"), MetadataValueType::Text)
                  .has_value());
  ASSERT_TRUE(add(without_remote(), block,
                  with_extras(std::vector<std::string>{"message"}, std::vector<std::uint32_t>{6},
                              std::vector<std::string>{"mine"}),
                  {{kP4ChangelistVariable, "4711"}})
                  .has_value());
  EXPECT_EQ(keys_of(block), (std::vector<std::string>{"branch", "timestamp", "p4-changelist", "message"}));
  EXPECT_EQ(*store_handles::read_metadata_text(block, "message"), "mine");
  EXPECT_EQ(*store_handles::read_metadata_text(block, "p4-changelist"), "4711");
}

TEST(CommitMetadata, OversizedMessageIsRefusedWithContext) {
  Bytes block;
  // The text alone is 1,048,576 bytes, to which the entry's key and length words still have to be
  // added.
  auto result = add(without_remote(), block, plain(std::string(1'048'576, 'm')));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<error_set::Oversized>());
  EXPECT_EQ(*result.error().trace().locations.back().context, kFailedSettingRevisionMetadata);
  // Branch and timestamp were written before the message was refused and are not rolled back, so
  // after this kind of failure a caller must not take the block to be unchanged.
  EXPECT_EQ(keys_of(block), (std::vector<std::string>{"branch", "timestamp"}));
}

}  // namespace
}  // namespace vossel::commit
