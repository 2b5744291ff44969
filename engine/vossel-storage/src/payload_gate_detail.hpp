#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace vossel::storage::detail {

// Gate sides are 0 and 1; anything else is a caller's broken invariant.
[[noreturn]] inline void side_out_of_bounds(std::size_t side) {
  std::fprintf(stderr, "index out of bounds: the len is 2 but the index is %zu\n", side);
  std::abort();
}

}  // namespace vossel::storage::detail
