#pragma once
// Work a test binary's shared fixtures do when the binary ends. The tests'
// main ends the process with _Exit once the results are written, so static
// destructors never run: a fixture built once per binary (a server, a
// folder of sample repositories) registers its clean-up here instead.

#include <functional>

namespace vossel::testing {

// Runs after the last test, newest first.
void at_test_exit(std::function<void()> work);

}  // namespace vossel::testing
