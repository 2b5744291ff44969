/*
 * Lists real temporary folders and checks the names, kinds, modes and sizes that come back. Most
 * cases go through the awaitable driver call, which takes a listing by value and hands it back
 * filled, so one listing can serve several folders. The filter case calls the blocking function
 * directly, because it also passes a name filter and a status mode. Entries are looked up by name,
 * as a folder has no fixed order.
 */
#include "vossel/io/directory_listing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "io_test_support.hpp"

namespace vossel::io::test {
namespace {

// The entry's text is reached through the listing, so the key is copied into a string of its own.
// A repeated name is dropped by emplace, which makes the map smaller than the listing and so
// reveals duplicates.
std::map<std::string, ListedEntry> by_name(const DirectoryListing& listing) {
  std::map<std::string, ListedEntry> out;
  for (const auto& entry : listing.entries) out.emplace(std::string(listing.name(entry)), entry);
  return out;
}

TEST(DirectoryListing, EveryEntryWithItsOwnStatus) {
  TempDir dir;
  write_file(dir / "plain", "12345");
  write_file(dir / "tool", "x");
  ASSERT_EQ(::chmod((dir / "tool").c_str(), 0755), 0);
  fs::create_directory(dir / "sub");
  fs::create_symlink("plain", dir / "link");
  fs::create_symlink("nowhere", dir / "dangling");
  // Enough long names to need several getdents64 reads.
  for (int i = 0; i < 600; ++i) write_file(dir / (std::string(100, 'n') + std::to_string(i)), "");

  auto listed = run_await(io_driver_list_dir(default_io_driver(), dir.path(), DirectoryListing{}));
  ASSERT_TRUE(listed.has_value());
  // 600 long names plus plain, tool, sub, link and dangling make 605. The same count in the map
  // shows that no name came twice across the reads.
  ASSERT_EQ(listed->entries.size(), 605u);
  const auto entries = by_name(*listed);
  ASSERT_EQ(entries.size(), 605u);
  EXPECT_EQ(entries.at("plain").status.kind, FileKind::File);
  EXPECT_EQ(entries.at("plain").status.size, 5u);
  EXPECT_EQ(entries.at("plain").status.mode & 0100, 0);
  EXPECT_NE(entries.at("tool").status.mode & 0100, 0);
  EXPECT_EQ(entries.at("sub").status.kind, FileKind::Directory);
  for (const char* link : {"link", "dangling"}) {
    ASSERT_TRUE(entries.at(link).has_status) << link;
    EXPECT_EQ(entries.at(link).status.kind, FileKind::Other) << link;  // not followed
    EXPECT_TRUE(S_ISLNK(entries.at(link).status.mode)) << link;
  }
  EXPECT_FALSE(entries.contains(".") || entries.contains(".."));

  // A reused listing holds only the new folder's entries.
  TempDir other;
  write_file(other / "one", "1");
  // The listing moved in still holds 605 entries, so anything not cleared would show up in the
  // count below.
  auto again = run_await(io_driver_list_dir(default_io_driver(), other.path(), std::move(*listed)));
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->entries.size(), 1u);
  EXPECT_EQ(again->name(again->entries[0]), "one");
}

TEST(DirectoryListing, FilterSkipsNamesAndTypeOnlyTakesTheListingsType) {
  TempDir dir;
  write_file(dir / "ab", "12345");
  fs::create_directory(dir / "cd");
  fs::create_symlink("cd", dir / "ef");
  write_file(dir / "skipped", "x");
  // Keeps "ab", "cd" and "ef" and rejects the seven letters of "skipped", which leaves three
  // entries in both modes.
  const ListedNameFilter two_letters = [](std::string_view name) { return name.size() == 2; };
  for (const auto mode : {ListedStatus::Full, ListedStatus::TypeOnly}) {
    DirectoryListing listing;
    ASSERT_TRUE(list_directory_into(dir.path().native(), listing, two_letters, mode).has_value());
    const auto entries = by_name(listing);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_FALSE(entries.contains("skipped"));
    EXPECT_EQ(entries.at("ab").status.kind, FileKind::File);
    EXPECT_EQ(entries.at("cd").status.kind, FileKind::Directory);
    EXPECT_TRUE(S_ISLNK(entries.at("ef").status.mode));  // links are not followed either way
    // Only the full form queries the size.
    EXPECT_EQ(entries.at("ab").status.size, mode == ListedStatus::Full ? 5u : 0u);
  }
}

TEST(DirectoryListing, MissingFolderAndFileAreErrors) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto missing = run_await(io_driver_list_dir(default_io_driver(), dir / "gone", DirectoryListing{}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
  // A path that exists but is no folder keeps its own system error and is not reported as missing.
  auto file = run_await(io_driver_list_dir(default_io_driver(), dir / "file", DirectoryListing{}));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().os_error, ENOTDIR);
}

}  // namespace
}  // namespace vossel::io::test
