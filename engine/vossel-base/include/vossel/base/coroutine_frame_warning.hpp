#pragma once
// g++ 12 reports asio's coroutine frames as freed by a mismatched operator
// delete once it inlines a frame's destroy path into a coroutine body (large
// frames, loops of awaits, recursion, sanitizer builds); asio allocates and
// frees frames through its own matched pair, so the report is a false
// positive. Included last, and only by source files that define coroutines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
