/*
 * Tests the checks on an output path: what may already stand there, whether writing inside the
 * working tree is allowed, and which absolute and tree-relative forms the path takes. The current
 * directory is handed in as text, so the results do not depend on where the tests run.
 */
#include "vossel/reset/file_destination.hpp"

#include <gtest/gtest.h>

namespace vossel::reset {
namespace {

TEST(FileDestination, KindChecks) {
  struct Case {
    std::uint8_t kind;
    bool force;
    bool ok;
  };
  // Force matters for kind 2, which is refused without it and accepted with it; kind 1 is refused
  // either way. Kind 3 is tried only with force.
  for (const auto& c : std::vector<Case>{{0, false, true}, {1, false, false}, {1, true, false}, {2, false, false},
                                         {2, true, true}, {3, true, true}}) {
    const auto got = check_destination_kind(c.kind, "/out/x", c.force);
    EXPECT_EQ(got.has_value(), c.ok) << int(c.kind) << " " << c.force;
    if (!got) {
      EXPECT_EQ(got.error().kind(), error_set::KindId::InvalidPath);
    }
  }
  EXPECT_TRUE(require_file_kind(2));
  for (std::uint8_t kind : {0, 1, 3}) {
    const auto refused = require_file_kind(kind);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "path is not a file");
  }
}

TEST(FileDestination, WriteAccessGuardsTheWorkingTree) {
  struct Case {
    std::string output;
    bool write_access;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{".", false, false},
                                         {"", false, false},
                                         {"/w/a/b.txt", false, false},
                                         {"a.txt", false, false},  // relative to /w
                                         {"/elsewhere/b.txt", false, true},
                                         {"/w/a/b.txt", true, true}}) {
    const auto got = check_destination_write_access("/w", c.output, c.write_access, "/w");
    EXPECT_EQ(got.has_value(), c.ok) << c.output;
    if (!got) {
      EXPECT_EQ(got.error().kind(), error_set::KindId::WriteRequired);
    }
  }
}

TEST(FileDestination, OutputsAreMadeAbsolute) {
  auto absolute = resolve_output_destination("/w", "/tmp/out.bin", "/w/sub");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->absolute, "/tmp/out.bin");
  EXPECT_FALSE(absolute->relative);
  // A relative output is joined to the current directory, not the tree root: out.bin in /w/sub
  // becomes /w/sub/out.bin, which is sub/out.bin seen from /w.
  auto relative = resolve_output_destination("/w", "out.bin", "/w/sub");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->absolute, "/w/sub/out.bin");
  ASSERT_TRUE(relative->relative);
  EXPECT_EQ(path::path_ref_as_str(*relative->relative), "sub/out.bin");
}

}  // namespace
}  // namespace vossel::reset
