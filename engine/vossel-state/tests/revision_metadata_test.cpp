/*
 * Stores metadata blobs and reads them back through two functions that treat the same bytes
 * differently. A blob goes from metadata_blob into the store, and the value store_state_record
 * returns is put in the header of a State that both readers receive. read_revision_metadata fills
 * a struct and skips single entries it cannot use, while read_revision_metadata_branch wants the
 * branch alone and fails if it is absent or malformed. A damaged blob header makes both fail, each
 * with its own error contexts.
 */
#include "vossel/state/revision_metadata.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state_test_support.hpp"
#include "vossel/base/byte_codec.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;

struct BlobEntry {
  std::string key;
  std::string value;
};

// Builds an 8-byte header of two little-endian words, then for each entry a 12-byte head followed
// by the raw key and value, without terminator or padding. The head starts with the key length and
// the value length. An entry message = one takes 12 + 7 + 3 = 22 bytes.
std::vector<std::uint8_t> metadata_blob(const std::vector<BlobEntry>& entries) {
  std::vector<std::uint8_t> out(8);
  base::store_le<std::uint32_t>(out, 0, 0x6D657461);
  base::store_le<std::uint32_t>(out, 4, 1);
  for (const auto& e : entries) {
    std::uint8_t head[12]{};
    base::store_le<std::uint32_t>(head, 0, static_cast<std::uint32_t>(e.key.size()));
    base::store_le<std::uint32_t>(head, 4, static_cast<std::uint32_t>(e.value.size()));
    // The same word goes with every entry, whether its value is text, an id or a timestamp.
    base::store_le<std::uint32_t>(head, 8, 6);
    out.insert(out.end(), head, head + 12);
    out.insert(out.end(), e.key.begin(), e.key.end());
    out.insert(out.end(), e.value.begin(), e.value.end());
  }
  return out;
}

// Gives the 16 bytes as they stand in a blob; id_of below gives the same bytes as the id expected
// back.
std::string id_text(char fill) { return std::string(16, fill); }
BranchId16 id_of(char fill) {
  BranchId16 out{};
  out.fill(static_cast<std::uint8_t>(fill));
  return out;
}

// Frames without a context are left out and the rest keep their trace order, so comparing the
// whole list also catches an extra context.
std::vector<std::string> contexts_of(const StateErrorSet& error) {
  std::vector<std::string> out;
  for (const auto& frame : error.trace().locations)
    if (frame.context) out.push_back(*frame.context);
  return out;
}

TEST(RevisionMetadata, BlobsThroughBothReaders) {
  vossel::testing::TempDir dir;
  auto access = local_store_access(test::open_store(dir / "store"), kRepository);
  // When `branch` is set, the branch read has to succeed, and `error` and `missing` are not looked
  // at.
  struct Case {
    const char* name;
    std::optional<std::vector<BlobEntry>> entries;  // none: no metadata at all
    RevisionMetadata metadata;
    std::optional<BranchId16> branch;  // none: the branch read fails with `error`
    std::string error;
    bool missing = false;  // the failure is a revision that records no branch
  };
  RevisionMetadata later;
  later.message = "two";
  later.branch = id_of('B');
  // The first case stores this number as the bytes 08 07 06 05 04 03 02 01, least significant
  // first.
  later.timestamp = 0x0102030405060708;
  RevisionMetadata skipped;
  skipped.committed_by = "ann";
  RevisionMetadata text_only;
  text_only.message = "hello";
  // No message is expected here: its bytes are not UTF-8, and the entry Message does not replace
  // it because keys are matched by case.
  RevisionMetadata picked;
  picked.branch = id_of('C');
  // The optional needs a value before fill can write through it.
  picked.cherry_picked_from = Hash32{};
  picked.cherry_picked_from->fill(7);
  const std::vector<Case> cases{
      {"later entries replace earlier ones; the branch read takes the first",
       std::vector<BlobEntry>{{"message", "one"},
                              {"branch", id_text('A')},
                              {"message", "two"},
                              {"timestamp", std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)},
                              {"branch", id_text('B')}},
       later, id_of('A'), ""},
      {"values of the wrong length are skipped, and fail the branch read",
       std::vector<BlobEntry>{{"branch", std::string(15, 'A')}, {"timestamp", "1234567"}, {"committed-by", "ann"}},
       skipped, std::nullopt, "metadata type mismatch"},
      {"text that is not UTF-8 is skipped",
       std::vector<BlobEntry>{{"message", "\xFF\xFE"}, {"branch", id_text('C')},
                              {"cherry-picked-from", std::string(32, '\x07')}, {"Message", "no"}},
       picked, id_of('C'), ""},
      {"no branch entry", std::vector<BlobEntry>{{"message", "hello"}}, text_only, std::nullopt, "metadata key", true},
      {"no metadata", std::nullopt, RevisionMetadata{}, std::nullopt, "metadata key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without entries the header keeps its default, which is not an error for the first reader: it
    // returns an empty struct. The branch read reports a missing branch instead.
    StateHeader header;
    if (c.entries)
      header.revision_metadata = run_on_pool(store_state_record(*access, metadata_blob(*c.entries))).value();
    const State state(header, Hash32{}, false);
    auto metadata = run_on_pool(read_revision_metadata(state, *access));
    ASSERT_TRUE(metadata) << metadata.error().display();
    EXPECT_EQ(*metadata, c.metadata);
    auto branch = run_on_pool(read_revision_metadata_branch(state, *access));
    if (c.branch) {
      ASSERT_TRUE(branch) << branch.error().display();
      EXPECT_EQ(*branch, *c.branch);
      continue;
    }
    ASSERT_FALSE(branch);
    EXPECT_NE(branch.error().display().find(c.error), std::string::npos) << branch.error().display();
    EXPECT_EQ(contexts_of(branch.error()), std::vector<std::string>{"reading the branch a revision records"});
    // True for a blob without a branch entry and for no metadata at all, but false for a branch of
    // the wrong length, which is present yet unusable.
    EXPECT_EQ(is_missing_revision_branch(branch.error()), c.missing);
  }
}

TEST(RevisionMetadata, DamagedBlobFailsBothReadersWithTheirContexts) {
  vossel::testing::TempDir dir;
  auto access = local_store_access(test::open_store(dir / "store"), kRepository);
  auto blob = metadata_blob({{"branch", id_text('A')}});
  blob[0] ^= 0xFF;  // bad header
  StateHeader header;
  header.revision_metadata = run_on_pool(store_state_record(*access, blob)).value();
  const State state(header, Hash32{}, false);

  auto metadata = run_on_pool(read_revision_metadata(state, *access));
  ASSERT_FALSE(metadata);
  EXPECT_EQ(contexts_of(metadata.error()), std::vector<std::string>{"Failed to deserialize metadata"});
  auto branch = run_on_pool(read_revision_metadata_branch(state, *access));
  ASSERT_FALSE(branch);
  // The branch reader adds its own context after the one both readers share. The context about
  // reading the branch is absent because the failure comes before any entry is looked up.
  EXPECT_EQ(contexts_of(branch.error()),
            (std::vector<std::string>{"Failed to deserialize metadata", "deserializing revision metadata"}));
  // An unreadable blob must not pass for a revision that merely records no branch.
  EXPECT_FALSE(is_missing_revision_branch(branch.error()));
}

}  // namespace
}  // namespace vossel::state
