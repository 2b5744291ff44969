#pragma once
// Helpers of the store tests: child processes of this binary in a role named
// by VOSSEL_STORE_TEST_CHILD, and small file fixtures.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vossel/testing/child_process.hpp"
#include "vossel/testing/test_support.hpp"
#include "vossel/testing/kill_rounds.hpp"

namespace vossel::store::test {

inline constexpr const char* kRoleVariable = "VOSSEL_STORE_TEST_CHILD";
inline constexpr const char* kRootVariable = "VOSSEL_STORE_TEST_ROOT";

template <class Body>
bool run_child_role(const char* role, Body body) {
  return testing::run_child_role(kRoleVariable, role, body);
}

// Starts this binary in `role` with `root` in kRootVariable; wait() gives its exit code.
class Child : public testing::ChildProcess {
 public:
  Child(const char* role, const std::filesystem::path& root) : ChildProcess(options(role, root)) {}

 private:
  static testing::ChildOptions options(const char* role, const std::filesystem::path& root) {
    testing::ChildOptions o;
    o.role_variable = kRoleVariable;
    o.role = role;
    o.env.push_back(std::string(kRootVariable) + "=" + root.string());
    o.pipes = false;
    return o;
  }
};

using vossel::testing::kill_rounds;

// The serials 1..`reported` a kill round reads back: those reported since
// the previous round (after `earlier`), a sample of the ones before, and all
// of them in the last round, so a long run costs linear time, not quadratic.
inline std::vector<std::uint32_t> serials_to_read(std::uint32_t earlier, std::uint32_t reported, bool last,
                                                  std::mt19937& random) {
  std::vector<std::uint32_t> out;
  const std::uint32_t first_new = last ? 1 : earlier + 1;
  for (std::uint32_t s = first_new; s <= reported; ++s) out.push_back(s);
  for (int i = 0; i < 64 && !last && earlier > 0; ++i) out.push_back(1 + random() % earlier);
  return out;
}

// A level marker naming `count` buckets.
inline std::string level_header(std::uint32_t count) {
  std::string out;
  for (std::uint32_t w : {0x4F4E564Cu, 1u, count, 0u})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(w >> (8 * i)));
  return out;
}

}  // namespace vossel::store::test
