// The file hash call on a real repository: addresses equal what storing the
// file gives, nothing is stored, and failures end the list where they occur.

#include <gtest/gtest.h>

#include "stage_tree_fixture.hpp"
#include "vossel/defrag/buffer_read.hpp"
#include "vossel/file_calls/hash_call.hpp"
#include "vossel/file_ops/file_hash.hpp"
#include "stored_file.hpp"

namespace vossel::file_ops {
namespace {

namespace fs = std::filesystem;
using file::test::kIds;
using file::test::take_record;

// Runs the hash call on files inside and outside the working tree, and can store the same files so
// the two results can be compared.
class FileHashTest : public file::test::StageTreeFixture {
 protected:
  // Only the path is set here; a test that needs the folder creates it.
  fs::path outside = dir / "outside";

  // Returns the code and message. The events stay in `call`, where hash_events reads them; the
  // tests count them per run.
  file::test::CallResult hash(std::vector<std::string> paths) {
    return take_record(call.run(file::hash(work, file::VosselFileHashArgs{std::move(paths)})));
  }

  std::vector<FileHashEvent> hash_events() {
    std::vector<FileHashEvent> out;
    for (auto& e : call.events())
      if (e.kind == kFileHashEventKind) out.push_back(*e.payload_as<FileHashEvent>());
    return out;
  }

  // Stores the file for real, which gives the reference address for the comparison.
  storage::Address store(const fs::path& file) {
    return with_repository<storage::Address>(
        [&](repository::SharedRepository repo) { return test::store_as_working_file(std::move(repo), file); });
  }

  // Tries to read the content back through the immutable store. Any read failure counts as not
  // stored.
  bool stored(const storage::Address& address) {
    return with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      read::ReadContext reading;
      reading.store = repo->record->stores.immutable;
      reading.partition = repo->id();
      auto back = co_await defrag::read_whole_content(reading, address);
      co_return back.has_value();
    });
  }
};

TEST_F(FileHashTest, GivesTheAddressStoringGivesWithoutStoring) {
  fs::create_directories(outside);
  struct Case {
    const char* name;
    std::size_t size;
    bool inside;
  };
  // The sizes cover no content, less than a leaf, exactly one leaf, and 3 * 262144 + 5 = 786437
  // bytes, which is three full leaves and 5 bytes over.
  const Case cases[] = {
      {"empty", 0, true},           {"small", 1000, true},  {"one leaf", 262144, false},
      {"chunked", 3 * 262144 + 5, true}, {"chunked outside", 3 * 262144 + 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded by the case name, so the two chunked cases differ in content. With equal bytes, the
    // later one would find its content already stored by the earlier one.
    const auto bytes = vossel::testing::noise(c.size, std::hash<std::string>{}(c.name));
    const fs::path file = (c.inside ? work : outside) / (std::string(c.name) + ".bin");
    scan::test::put(file, std::string(bytes.begin(), bytes.end()));

    // The same path twice: a repeat is hashed again and gets its own event.
    ASSERT_EQ(hash({file.string(), file.string()}).code, 0);
    const auto events = hash_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].path.view(), file.string());
    EXPECT_EQ(events[0].size, c.size);
    EXPECT_EQ(events[0].address, events[1].address);
    const storage::Address address{events[0].address, kIds.repository};
    if (c.size > 0) {
      EXPECT_FALSE(stored(address)) << "hashing stored content";
    }
    // Has to follow the stored() check, since this puts the content there.
    EXPECT_EQ(store(file).hash, events[0].address);
  }
}

TEST_F(FileHashTest, FailuresEndTheListWithTheirRecord) {
  fs::create_directories(work / "folder");
  fs::create_directories(outside / "folder");
  scan::test::put(work / "a.txt", "a");
  scan::test::put(work / "c.txt", "c");
  const std::string a = (work / "a.txt").string();
  const std::string c = (work / "c.txt").string();
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::int32_t code;
    std::string message_start;
    std::size_t events;
  };
  // The event count is the number of files before the failing path: for "folder inside", a.txt
  // gives one event, the folder ends the call and c.txt is not reached.
  const Case cases[] = {
      {"no paths", {}, 0, "", 0},
      {"folder inside", {a, (work / "folder").string(), c}, 3, "invalid arguments: path is not a file", 1},
      {"folder outside", {(outside / "folder").string(), a}, 3, "invalid arguments: path is not a file", 0},
      {"missing outside", {a, c, (outside / "missing").string()}, 3,
       "invalid arguments: path does not exist or is not accessible: ", 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto result = hash(k.paths);
    EXPECT_EQ(result.code, k.code);
    EXPECT_TRUE(result.message.starts_with(k.message_start)) << result.message;
    EXPECT_EQ(hash_events().size(), k.events);
  }
}

// Inside the tree, an absent path gets the same message as a folder; outside, as the table above
// shows, it is told apart.
TEST_F(FileHashTest, MissingPathInsideIsNotAFile) {
  const auto result = hash({(work / "gone.txt").string()});
  EXPECT_EQ(result.code, 3);
  EXPECT_EQ(result.message, "invalid arguments: path is not a file");
}

}  // namespace
}  // namespace vossel::file_ops
