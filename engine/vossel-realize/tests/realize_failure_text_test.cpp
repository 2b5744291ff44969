/*
 * Runs a table of file errors through realize_failure_text and compares each result with the exact
 * text expected, for a single error and for two joined ones.
 */
#include "vossel/realize/realize_failure_text.hpp"

#include <gtest/gtest.h>

namespace vossel::realize {
namespace {

using error_set::FileError;

TEST(RealizeFailureText, DisplaysEachKindAndJoinsASecondError) {
  const FileError missing = FileError::make(error_set::FileNotFound{"a.txt"});
  const FileError local = FileError::make(error_set::LocalModifications{});
  const FileError bare = FileError::internal("disk full");
  const FileError framed = FileError::internal("disk full").context("renaming").context("moving b");
  FileError bare_newest = FileError::internal("disk full").context("renaming");
  // This frame carries a location but no message and sits on top of "renaming", so the text must
  // come from the frame below it.
  bare_newest.push_frame(error_set::Location::here());
  struct Case {
    const char* name;
    const FileError* first;
    const FileError* second;
    std::string text;
  };
  // The rows point at the errors above, so those must outlive the table; a null second pointer
  // means that there is nothing to join.
  const Case cases[] = {
      {"a kind with its field", &missing, nullptr, "file not found: a.txt"},
      {"a kind without a field", &local, nullptr, "Local modifications prevent synchronization"},
      {"internal without a frame message", &bare, nullptr, "disk full"},
      {"internal shows its newest frame message", &framed, nullptr, "moving b: disk full"},
      {"a newest frame without a message is passed over", &bare_newest, nullptr, "renaming: disk full"},
      {"a second error is joined",
       &missing,
       &framed,
       "file not found: a.txt, and the destination cannot be told apart from the source: moving b: disk full"},
  };
  for (const Case& c : cases) EXPECT_EQ(realize_failure_text(*c.first, c.second), c.text) << c.name;
}

}  // namespace
}  // namespace vossel::realize
