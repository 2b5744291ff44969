/*
 * Sums the process's anonymous, shared and swapped memory from /proc/self/status, in bytes,
 * leaving file-backed pages out; 0 means that no figure could be read.
 */
#include "tw2/thumb_worker/memory_footprint.hpp"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace tw2::thumb_worker {

std::uint64_t memory_footprint() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 0;
  std::uint64_t kib = 0;
  bool seen = false;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    for (const char* key : {"RssAnon:", "RssShmem:", "VmSwap:"}) {
      std::size_t n = std::strlen(key);
      if (std::strncmp(line, key, n) == 0) {
        unsigned long long value = 0;
        if (std::sscanf(line + n, "%llu", &value) == 1) {
          kib += value;
          seen = true;
        }
      }
    }
  }
  std::fclose(f);
  // The kernel's kB are 1024 bytes: a sum of 300 gives 307200.
  return seen ? kib * 1024 : 0;
}

}  // namespace tw2::thumb_worker
