/*
 * Runs the PATH search against a temporary tree of runnable, non-runnable and misplaced files, one
 * table row per form of search value. The working directory is moved into that tree for the
 * duration, because relative entries mean something only in relation to it.
 */
#include "tw2/child_state/program_on_path.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tw2/testing/temp_dir.hpp"

namespace tw2::child_state {
namespace {

namespace fs = std::filesystem;

void write_program(const fs::path& path, fs::perms perms) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written before the
  // permissions change.
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  fs::permissions(path, perms);
}

// Only absolute entries are searched, in order; a folder of the wanted name
// or a file that cannot run is passed over.
TEST(ProgramOnPath, TakesTheFirstRunnableFileOfAnAbsoluteEntry) {
  tw2::testing::TempDir tmp;
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  // This file and the one under rel can both run, so an empty, "." or "rel" entry would find a
  // program here if the search did not skip it.
  write_program(tmp / "tool", fs::perms::owner_all);
  write_program(tmp / "rel" / "tool", fs::perms::owner_all);
  write_program(tmp / "first" / "tool", fs::perms::owner_all);
  write_program(tmp / "second" / "tool", fs::perms::owner_all);
  write_program(tmp / "plain" / "tool", fs::perms::owner_read | fs::perms::owner_write);
  // A folder usually has its execute bit set and passes the access check, so only the regular-file
  // check rejects it.
  fs::create_directories(tmp / "folder" / "tool");
  const std::string a = (tmp / "first").native(), b = (tmp / "second").native();
  const std::string plain = (tmp / "plain").native(), folder = (tmp / "folder").native();
  const struct {
    const char* name;
    // No value becomes a null pointer, which is a different case from an empty string.
    std::optional<std::string> search;
    std::string program;
    std::optional<fs::path> found;
  } cases[] = {
      {"unset", std::nullopt, "tool", std::nullopt},
      {"empty", "", "tool", std::nullopt},
      {"dot", ".", "tool", std::nullopt},
      {"dot first", ".:" + b, "tool", tmp / "second" / "tool"},
      {"empty first", ":" + b, "tool", tmp / "second" / "tool"},
      {"empty last", b + ":", "tool", tmp / "second" / "tool"},
      {"empty between", plain + "::" + b, "tool", tmp / "second" / "tool"},
      {"relative", "rel:" + b, "tool", tmp / "second" / "tool"},
      {"order", a + ":" + b, "tool", tmp / "first" / "tool"},
      {"folder of that name", folder + ":" + b, "tool", tmp / "second" / "tool"},
      {"not runnable only", plain, "tool", std::nullopt},
      {"a path is no name", b, "rel/tool", std::nullopt},
      {"no name", b, "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(program_on_path(c.program, c.search ? c.search->c_str() : nullptr), c.found) << c.name;
  // The working directory belongs to the whole process, so it is put back before the temporary
  // folder is removed. EXPECT_EQ does not end the test, so a mismatch still reaches this line.
  fs::current_path(cwd);
}

}  // namespace
}  // namespace tw2::child_state
