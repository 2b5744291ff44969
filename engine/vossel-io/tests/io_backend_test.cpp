/*
 * Checks which values of VOSSEL_IO_BACKEND are accepted and what the process does with a refused
 * one. The selection function takes the value as an argument and is tested in place. The
 * process-wide io_backend() keeps its first answer, so its tests run in child processes that set
 * the variable before the first call.
 */
#include "vossel/io/io_backend.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace vossel::io {
namespace {

TEST(IoBackendSelection, AcceptedAndRefusedValues) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> error;
  };
  // An error text marks a refused value. Case is folded before the lookup, so "URING" is reported
  // as "uring", but blanks are not trimmed.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"auto", std::nullopt},
      {"AUTO", std::nullopt},
      {"psync", std::nullopt},
      {"PSync", std::nullopt},
      {" psync", "unsupported VOSSEL_IO_BACKEND \" psync\" (supported: auto, psync)"},
      {"clonefile", "unsupported VOSSEL_IO_BACKEND \"clonefile\" (supported: auto, psync)"},
      {"URING", "unsupported VOSSEL_IO_BACKEND \"uring\" (supported: auto, psync)"},
      {"", "unsupported VOSSEL_IO_BACKEND \"\" (supported: auto, psync)"},
  };
  for (const auto& c : cases) {
    auto got = select_io_backend_for(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << *c.value;
      EXPECT_EQ(got.error().kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(got.error().display(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_NE(got->get(), nullptr);
    }
  }
}

class IoBackendSlot : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program anew for the child, so no backend chosen earlier
  // is inherited.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(IoBackendSlot, UnsupportedValueWarnsOnceAndFallsBack) {
  EXPECT_EXIT(
      {
        setenv("VOSSEL_IO_BACKEND", "Clonefile", 1);
        auto first = io_backend();
        setenv("VOSSEL_IO_BACKEND", "psync", 1);
        auto second = io_backend();
        std::_Exit(first && first == second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^vossel-io: unsupported VOSSEL_IO_BACKEND \"clonefile\" \\(supported: auto, psync\\); using the probed "
      "backend instead\n$");
}

TEST_F(IoBackendSlot, SupportedValueIsSilent) {
  EXPECT_EXIT(
      {
        setenv("VOSSEL_IO_BACKEND", "PSYNC", 1);
        std::_Exit(io_backend() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace vossel::io
