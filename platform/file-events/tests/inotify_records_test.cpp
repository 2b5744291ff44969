/*
 * Feeds the record decoder with buffers built in memory, so damaged input can be tried without an
 * inotify descriptor. append_record writes records back to back, decode runs the decoder and keeps
 * copies of what it visited, and the tests compare both the records and the returned flag.
 */
#include "../src/inotify_records.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tw2::file_events {
namespace {

// Appends one record as the kernel lays it out, with `len` bytes for the name.
void append_record(std::vector<char>& out, int wd, std::uint32_t mask, std::uint32_t cookie,
                   const std::string& name, std::uint32_t len) {
  inotify_event header{};
  header.wd = wd;
  header.mask = mask;
  header.cookie = cookie;
  header.len = len;
  const auto* bytes = reinterpret_cast<const char*>(&header);
  out.insert(out.end(), bytes, bytes + sizeof header);
  std::vector<char> padded(len, '\0');
  // A name longer than `len` is cut: "x" with `len` 0 writes a bare header.
  std::copy_n(name.begin(), std::min<std::size_t>(name.size(), len), padded.begin());
  out.insert(out.end(), padded.begin(), padded.end());
}

struct Seen {
  int wd;
  std::uint32_t mask;
  std::uint32_t cookie;
  // Owned, because the record's name is a view into the buffer.
  std::string name;
  bool operator==(const Seen&) const = default;
};

std::pair<bool, std::vector<Seen>> decode(const std::vector<char>& bytes) {
  std::vector<Seen> seen;
  const bool whole = for_each_inotify_record(bytes, [&](const InotifyRecord& r) {
    seen.push_back(Seen{r.wd, r.mask, r.cookie, std::string(r.name)});
  });
  return {whole, seen};
}

TEST(InotifyRecords, DecodesRecordsWithPaddedAndUnpaddedNames) {
  std::vector<char> bytes;
  append_record(bytes, 1, IN_CREATE, 0, "a.txt", 16);
  append_record(bytes, 2, IN_MOVED_FROM, 7, "", 0);
  append_record(bytes, 3, IN_MOVED_TO, 7, "exactly8", 8);  // no terminating NUL
  const auto [whole, seen] = decode(bytes);
  EXPECT_TRUE(whole);
  EXPECT_EQ(seen, (std::vector<Seen>{{1, IN_CREATE, 0, "a.txt"},
                                     {2, IN_MOVED_FROM, 7, ""},
                                     {3, IN_MOVED_TO, 7, "exactly8"}}));
}

TEST(InotifyRecords, StopsAtDamagedOrTruncatedRecords) {
  std::vector<char> good;
  append_record(good, 1, IN_CREATE, 0, "a", 16);

  struct Case {
    const char* what;
    std::vector<char> bytes;
    std::size_t whole_records;
  };
  std::vector<Case> cases;
  {
    std::vector<char> b = good;
    // 15 bytes follow the whole record, one short of a 16-byte header, so the first record is
    // still visited.
    b.resize(b.size() + sizeof(inotify_event) - 1, '\0');  // header cut short
    cases.push_back({"truncated header", b, 1});
  }
  {
    std::vector<char> b = good;
    append_record(b, 2, IN_DELETE, 0, "name", 16);
    // 31 bytes are left: 16 of header and 15 for a name that claims 16.
    b.resize(b.size() - 1);  // name cut short
    cases.push_back({"truncated name", b, 1});
  }
  {
    std::vector<char> b;
    append_record(b, 2, IN_DELETE, 0, "x", 0);
    inotify_event header;
    std::memcpy(&header, b.data(), sizeof header);
    // Added to the 16-byte header in 32 bits this would wrap to 0; the decoder compares it with
    // the 0 bytes left instead.
    header.len = 0xFFFFFFF0u;  // length far past the buffer
    std::memcpy(b.data(), &header, sizeof header);
    cases.push_back({"oversized length", b, 0});
  }
  cases.push_back({"empty buffer", {}, 0});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [whole, seen] = decode(c.bytes);
    // Among these only the empty buffer ends on a record boundary.
    EXPECT_EQ(whole, c.bytes.empty());
    EXPECT_EQ(seen.size(), c.whole_records);
  }
}

}  // namespace
}  // namespace tw2::file_events
