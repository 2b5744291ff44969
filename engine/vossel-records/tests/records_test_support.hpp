#pragma once
// Drives one coroutine to its end from the test thread.

#include "vossel/testing/await.hpp"

namespace vossel::records::test {

using vossel::testing::run_await;

}  // namespace vossel::records::test
