// A whole commit end to end on a repository without a remote: a tree of
// 1,024 files of 1 MiB is written, staged and committed, one byte of one
// file is changed and committed again, and the working copy is synchronised
// to each revision in turn and read back byte for byte.

#include <gtest/gtest.h>

#include <fstream>

#include "local_commit.hpp"
#include "vossel/history/history_listing.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/store_handles/metadata_values.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::sync::test {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 1024;
constexpr std::size_t kFileSize = 1 << 20;
// An odd index, so the changed file is one of the repetitive text files; the offset below lies
// well inside its 1,048,576 bytes.
constexpr int kChangedFile = 517;
constexpr std::size_t kChangedOffset = 123457;

// Integer division puts 32 files in each folder, d0 to d31: file 517 becomes d16/f517.bin.
fs::path file_path(int i) { return fs::path("d" + std::to_string(i / 32)) / ("f" + std::to_string(i) + ".bin"); }

// Even files are random bytes, odd ones repetitive text.
std::string file_content(int i, bool changed) {
  std::string out;
  if (i % 2 == 0) {
    // The seed depends on the index alone, so the same bytes can be generated again for the
    // comparison instead of keeping 1 GiB in memory, and each even file gets a seed of its own.
    const auto bytes = vossel::testing::noise(kFileSize, static_cast<std::uint64_t>(i) + 1);
    out.assign(bytes.begin(), bytes.end());
  } else {
    const std::string line = "line of file " + std::to_string(i) + " repeated until the file is full\n";
    out.reserve(kFileSize);
    while (out.size() < kFileSize) out += line;
    // The last appended line can run past the end, so the text is cut to the exact size.
    out.resize(kFileSize);
  }
  // XOR with a nonzero value changes the byte whatever it was, and the length stays the same, so
  // the second commit can't be told from the first by file size.
  if (changed && i == kChangedFile) out[kChangedOffset] = static_cast<char>(out[kChangedOffset] ^ 0x5A);
  return out;
}

std::string read_all(const fs::path& p) { return vossel::testing::read_file(p); }

// Files below the working copy apart from the engine folder.
std::size_t working_files(const fs::path& work) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".vossel") {
      // Must come before `continue`: the loop's increment would otherwise descend into the engine
      // folder and count its files.
      it.disable_recursion_pending();
      continue;
    }
    n += it->is_regular_file() ? 1 : 0;
  }
  return n;
}

TEST(CommitRoundtrip, TwoCommitsReadBackByteForByte) {
  vossel::testing::TempDir dir;
  LocalInstance instance(dir / "work", {repository::RepositoryId{0x45, 0x32, 0x45}, repository::InstanceId{0x31}});
  ASSERT_TRUE(instance.created());
  const fs::path& work = instance.work();

  for (int i = 0; i < kFiles; ++i) {
    fs::create_directories((work / file_path(i)).parent_path());
    vossel::testing::write_file(work / file_path(i), file_content(i, false));
  }
  ASSERT_EQ(instance.stage_all(), "");
  auto first = instance.commit("first tree");
  ASSERT_TRUE(first) << first.error().display();

  // Only this file is written again; the other 1,023 stay untouched between the two commits.
  vossel::testing::write_file(work / file_path(kChangedFile), file_content(kChangedFile, true));
  ASSERT_EQ(instance.stage_all(), "");
  auto second = instance.commit("one byte changed");
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_NE(*first, *second);

  struct Expected {
    const char* specifier;
    state::Hash32 revision;
    std::uint64_t number;
    state::Hash32 parent;
    const char* message;
    bool changed;
  };
  // Oldest first, and the order matters: the working copy stands at the second revision after the
  // commits, so syncing to "1" goes back and syncing to "2" goes forward, and both have a byte to
  // change. A zero parent marks the first revision.
  const Expected revisions[] = {
      {"1", *first, 1, {}, "first tree", false},
      {"2", *second, 2, *first, "one byte changed", true},
  };
  for (const auto& expected : revisions) {
    SCOPED_TRACE(expected.specifier);
    SyncRequest request;
    request.revision = expected.specifier;
    auto synced = instance.sync(request);
    ASSERT_TRUE(synced) << synced.error().display();
    EXPECT_EQ(instance.with_repository<state::Hash32>(
                  [](repository::SharedRepository repo) -> asio::awaitable<state::Hash32> {
                    auto anchor = co_await repository::load_current_anchor_record(*repo);
                    // An anchor that fails to load becomes a zero hash, which shows up as a
                    // mismatch in the comparison.
                    co_return anchor ? anchor->revision : state::Hash32{};
                  }),
              expected.revision);
    // The loop below reads only the expected paths; this count is what would reveal an extra file
    // left behind.
    EXPECT_EQ(working_files(work), static_cast<std::size_t>(kFiles));
    int mismatched = 0;
    for (int i = 0; i < kFiles; ++i)
      if (read_all(work / file_path(i)) != file_content(i, expected.changed)) ++mismatched;
    // Mismatches are counted so that a failure prints a number and not megabytes of file content.
    EXPECT_EQ(mismatched, 0);
  }

  // The listing from the latest revision: both, newest first, each with its
  // number, parent and the metadata the commit wrote.
  struct Listed {
    std::vector<history::HistoryRevisionEvent> revisions;
    std::vector<std::string> messages;
    std::vector<BranchId> branches;
  };
  const Listed listed = instance.with_repository<Listed>(
      [&](repository::SharedRepository repo) -> asio::awaitable<Listed> {
        Listed out;
        const auto handle = branch_handle_of(*repo, {});
        history::VosselRevisionHistoryArgs args;
        // The listing starts from the full hexadecimal hash here, where the syncs above used
        // revision numbers.
        args.revision = error_set::to_lower_hex(second->data(), second->size());
        auto result = co_await history::list_revision_history(handle, args, nullptr);
        // Inside this coroutine the checks are EXPECT, since the ASSERT macros leave with a plain
        // `return`, which a coroutine may not contain.
        EXPECT_TRUE(result) << result.error().display();
        // The listing delivers its revisions as events on the instance's call. The kind is checked
        // before the payload is read as a revision event, because other kinds carry other types.
        for (const auto& e : instance.call().events())
          if (e.kind == static_cast<std::uint32_t>(history::kHistoryRevisionEvent))
            out.revisions.push_back(*e.payload_as<history::HistoryRevisionEvent>());
        for (const auto& r : out.revisions) {
          auto opened = co_await state::open_state_header(*repo->access, r.revision);
          EXPECT_TRUE(opened);
          if (!opened) continue;
          auto blob = co_await state::read_metadata_blob(*repo->access, (*opened)->header().revision_metadata);
          EXPECT_TRUE(blob);
          if (!blob) continue;
          auto message = store_handles::read_metadata_text(*blob, "message");
          // A missing message or branch still adds an entry, so the entries keep the same index as
          // their revision.
          out.messages.emplace_back(message ? *message : "");
          auto branch = store_handles::read_metadata_id16(*blob, "branch");
          out.branches.push_back(branch ? *branch : BranchId{});
        }
        co_return out;
      });
  // Stops the test before the loop below indexes two entries.
  ASSERT_EQ(listed.revisions.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The listing is newest first and the table oldest first, so the index is mirrored: entry 0 is
    // checked against revisions[1], the second commit.
    const Expected& expected = revisions[1 - i];
    EXPECT_EQ(listed.revisions[i].revision, expected.revision);
    EXPECT_EQ(listed.revisions[i].number, expected.number);
    EXPECT_EQ(listed.revisions[i].parent, expected.parent);
    EXPECT_EQ(listed.messages[i], expected.message);
    EXPECT_EQ(listed.branches[i], LocalInstance::kBranch);
  }
}

}  // namespace
}  // namespace vossel::sync::test
