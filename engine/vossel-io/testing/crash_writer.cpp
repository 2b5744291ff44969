// Test helper: replaces one file's whole content over and over until killed.
// Usage: vossel-io-crash-writer <whole|buffers|replace> <target> <size>
// Each version is <size> bytes of one letter, alternating A and B. Writes
// "ready\n" on standard output after the first version is in place.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vossel/io/psync_backend.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const std::string target = argv[2];
  const std::size_t size = std::strtoull(argv[3], nullptr, 10);
  vossel::io::PsyncBackend backend;
  for (std::uint64_t i = 0;; ++i) {
    vossel::io::Bytes data(size, static_cast<std::uint8_t>(i % 2 == 0 ? 'A' : 'B'));
    bool ok = false;
    if (mode == "whole") {
      ok = backend.write_whole_file(target, data, false).has_value();
    } else if (mode == "replace") {
      ok = backend.replace_file(target, target + ".tmp", data, std::nullopt, true).has_value();
    } else {
      ok = backend
               .write_buffers(target, vossel::io::FileOpenOptions::create_truncate(),
                              vossel::io::WriteBuffers(std::move(data)), false, {})
               .has_value();
    }
    if (!ok) return 3;
    if (i == 0) {
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
    }
  }
}
