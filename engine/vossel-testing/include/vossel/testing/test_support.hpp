#pragma once
// Helpers shared by the engine's tests: a unique temporary folder per test and
// small file helpers. Coroutines: await.hpp; logs: log_capture.hpp; child
// processes: child_process.hpp.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/testing/await.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// One bulk copy of the file's buffer: test code is built with little
// optimisation, where a character iterator over a large file costs seconds.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// Every entry below `root` but the engine folder ".vossel": relative path ->
// the file's bytes, or "<dir>" for a folder.
inline std::map<std::string, std::string> working_tree_listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (rel == ".vossel") {
      it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_directory() ? std::string("<dir>") : read_file(it->path());
  }
  return out;
}

// Whether a traced error's chain holds the context message `text`.
template <class TracedError>
bool has_context(const TracedError& error, std::string_view text) {
  for (const auto& frame : error.trace().locations)
    if (frame.context && *frame.context == text) return true;
  return false;
}

// Deterministic bytes that neither repeat nor compress.
inline std::vector<std::uint8_t> noise(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace vossel::testing
