#pragma once
// g++ 12 reports asio's coroutine frames as freed by a mismatched operator
// delete once it inlines a frame's destroy path into the body (seen in
// sanitizer builds); asio allocates and frees frames through its own matched
// pair, so the report is a false positive. Included last by the files that
// define coroutines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
