# A build with clang 16 against Debian's libstdc++ 12 and asio (not in CI;
# the fuzz targets use it):
#   cmake -S . -B build-clang -G Ninja --toolchain cmake/clang-16.cmake -DTW2_BUILD_BENCH=OFF
# libstdc++ 12 offers <expected> only above the concepts level clang 16
# announces, though clang 16 handles what the header uses; asio does not
# detect clang's coroutines on its own; g++ has sized deallocation on by
# default, clang 16 not; the unity batches' g++-only warning switch is not
# clang's.
# Measured for CI and not taken: a cold build of the whole tree at CI's flags
# took 23% more compiler CPU than with g++ 12 (151 against 124 min, both
# at once on one machine); with the test code at -O0 instead of clang's -O1
# (g++'s -Og) it would be an estimated 7% less, short of what a second compiler
# for CI and the benchmarks is worth.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_CXX_FLAGS_INIT "-U__cpp_concepts -D__cpp_concepts=202002L -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1 -fsized-deallocation -Wno-unknown-warning-option")
