#pragma once
// Cross-process helpers for the lock tests: the test binary re-runs itself as
// a child in a role named by VOSSEL_STORE_LOCK_TEST_CHILD, talking to the
// parent over its stdin and stdout.

#include <filesystem>
#include <string>

#include "vossel/testing/child_process.hpp"

namespace vossel::store_lock::test {

inline constexpr const char* kRoleVariable = "VOSSEL_STORE_LOCK_TEST_CHILD";
inline constexpr const char* kDirVariable = "VOSSEL_STORE_LOCK_TEST_DIR";

using testing::tell_parent;
using testing::wait_for_stdin_eof;

template <class Body>
bool run_child_role(const char* role, Body body) {
  return testing::run_child_role(kRoleVariable, role, body);
}

// A child run of this binary in `role`, with `dir` in kDirVariable.
class Child : public testing::ChildProcess {
 public:
  Child(const char* role, const std::filesystem::path& dir) : ChildProcess(options(role, dir)) {}

 private:
  static testing::ChildOptions options(const char* role, const std::filesystem::path& dir) {
    testing::ChildOptions o;
    o.role_variable = kRoleVariable;
    o.role = role;
    o.env.push_back(std::string(kDirVariable) + "=" + dir.string());
    return o;
  }
};

}  // namespace vossel::store_lock::test
