#pragma once
// Test support for behaviour across real processes: the test binary re-runs
// itself as a child in a chosen role (the VOSSEL_BASE_TEST_CHILD variable).

#include <filesystem>
#include <string>
#include <vector>

#include "vossel/testing/child_process.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::base::test {

inline constexpr const char* kChildRoleVariable = "VOSSEL_BASE_TEST_CHILD";

using testing::TempDir;
using testing::wait_for_stdin_eof;

template <class Body>
bool run_child_role(const char* role, Body body) {
  return testing::run_child_role(kChildRoleVariable, role, body);
}

// A child run of this binary (or of `exe_path`) in `role` (may be null).
class Child : public testing::ChildProcess {
 public:
  Child(const char* role, const std::vector<std::string>& extra_env, const std::filesystem::path& cwd)
      : ChildProcess(options(std::nullopt, role, extra_env, cwd)) {}
  Child(const std::filesystem::path& exe_path, const char* role, const std::vector<std::string>& extra_env,
        const std::filesystem::path& cwd)
      : ChildProcess(options(exe_path, role, extra_env, cwd)) {}

 private:
  static testing::ChildOptions options(std::optional<std::filesystem::path> exe, const char* role,
                                       const std::vector<std::string>& extra_env, const std::filesystem::path& cwd) {
    testing::ChildOptions o;
    o.role_variable = kChildRoleVariable;
    o.role = role;
    o.env = extra_env;
    // A child started without a role must not inherit the parent's.
    if (role == nullptr) o.env.push_back(std::string(kChildRoleVariable) + "=");
    o.exe = std::move(exe);
    o.cwd = cwd;
    return o;
  }
};

}  // namespace vossel::base::test
