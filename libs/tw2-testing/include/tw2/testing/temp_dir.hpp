#pragma once
// The application libraries' tests use the engine tests' temporary folder.

#include "vossel/testing/temp_dir.hpp"

namespace tw2::testing {

// A new, empty folder under the system's temporary folder, named after the
// running test, removed with everything in it on destruction; its path is
// canonical.
using ::vossel::testing::TempDir;

}  // namespace tw2::testing
