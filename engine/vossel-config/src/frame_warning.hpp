#pragma once
// g++ 12 reports asio's coroutine frames as freed by a mismatched operator
// delete once it inlines the frame's destroy path into the body (asio's
// awaitable_frame_base allocates and frees through its own matched pair; the
// report is a known false positive for large frames). Included last by the
// files that define coroutines returning configuration results.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
